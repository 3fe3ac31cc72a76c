// The service control manager's database as Win32 callers reach it: a service opened through the
// manager, deleted only with DELETE access and only once, its key gone when its last handle is closed.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsvc.h>

#include <host/loader.h>
#include <host/registry.h>

#include <string>

namespace {

// The service's key under the host's services key; creating it is enough for the manager below to
// open the service.
const std::u16string kKey = std::u16string(host::kServicesKey) + u"\\Legacy Svc";

TEST(ScmDatabase, OpenDeleteAndCloseFollowTheServicesKey)
{
    ASSERT_EQ(host::RegistryCreateKey(kKey), STATUS_SUCCESS);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);

    EXPECT_EQ(OpenServiceW(manager, u"Absent Svc", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    // Opened without DELETE access, so the delete below is refused with ERROR_ACCESS_DENIED.
    SC_HANDLE reader = OpenServiceW(manager, u"legacy svc", SERVICE_CONTROL_INTERROGATE);
    ASSERT_NE(reader, nullptr) << "names are matched case-insensitively";
    EXPECT_FALSE(DeleteService(reader));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A manager handle is not a service handle.
    EXPECT_FALSE(DeleteService(manager));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    SC_HANDLE deleter = OpenServiceW(manager, u"Legacy Svc", DELETE);
    ASSERT_NE(deleter, nullptr);
    EXPECT_TRUE(DeleteService(deleter));
    // The first delete only marks the service; deleting it again reports
    // ERROR_SERVICE_MARKED_FOR_DELETE.
    EXPECT_FALSE(DeleteService(deleter));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_TRUE(CloseServiceHandle(deleter));
    EXPECT_TRUE(host::RegistryKeyExists(kKey)) << "another handle is still open";
    EXPECT_TRUE(CloseServiceHandle(reader));
    EXPECT_FALSE(host::RegistryKeyExists(kKey));
    // With its key gone the service no longer opens.
    EXPECT_EQ(OpenServiceW(manager, u"Legacy Svc", DELETE), nullptr);

    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ScmDatabase, OnlyTheLocalActiveDatabaseOpens)
{
    // A remote machine name is refused; only the local active database opens.
    EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
    // An empty machine name counts as local, and the database name matches in lower case.
    SC_HANDLE manager = OpenSCManagerW(u"", u"servicesactive", SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(CloseServiceHandle(manager));
}

} // namespace
