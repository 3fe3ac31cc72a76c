// The Win32 view of the registry over the shared hive: keys, values and their size protocol, RegGetValue's
// restrictions, enumeration, errors, and change notifications from either view.
#include <gtest/gtest.h>

#include <windows.h>

#include <host/host.h>
#include <host/registry.h>
#include <wdm.h>

#include "host_test.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Kernel-form path of the key most tests use; its first 18 characters are "\Registry\Machine\", so
// kFilterPath + 18 names the same key relative to HKEY_LOCAL_MACHINE, as the W calls below pass
// it.
constexpr char16_t kFilterPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick";
// The same key relative to HKEY_LOCAL_MACHINE for the A calls; the trailing backslash is accepted
// by the opens and creates that use it.
constexpr char kFilterKey[] = "SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick\\";

class Win32Registry : public testing::Test {
protected:
    // Every test starts and ends on an empty hive, so results such as the create disposition in
    // the first test never depend on another test.
    void SetUp() override { host::RegistryClear(); }
    void TearDown() override { host::RegistryClear(); }
};

TEST_F(Win32Registry, CreateOpensOrMakesThePathAndKernelAndUserSeeOneHive)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // SetUp emptied the hive, so this create makes the whole path and reports REG_CREATED_NEW_KEY.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    const char version[] = "1.0.2.3";
    // sizeof(version) is 8 bytes: seven characters plus the terminator.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "QuenmarkVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                                            sizeof(version)));
    // Stored as UTF-16 whichever form wrote it, as the kernel view reads it.
    auto stored = host::RegistryGetValue(kFilterPath, u"QuenmarkVersion");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(static_cast<ULONG>(REG_SZ), stored->type);
    // The 8 narrow bytes become 8 UTF-16 units, 16 bytes, so data.size() / 2 is 8 and the expected
    // string includes the terminator.
    EXPECT_EQ(std::u16string(u"1.0.2.3", 8), std::u16string(reinterpret_cast<const char16_t*>(stored->data.data()),
                                                             stored->data.size() / 2));
    HKEY again = nullptr;
    // Creating a path that exists reports REG_OPENED_EXISTING_KEY and hands out a second, distinct
    // handle.
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    EXPECT_NE(key, again);

    // A key handle is a kernel key handle.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Written");
    ULONG one = 1;
    // Written through the kernel call on one handle and read back through the Win32 call on the
    // other, so both handles reach one key.
    EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(reinterpret_cast<HANDLE>(again), &name, 0, REG_DWORD, &one, sizeof(one)));
    DWORD read = 0;
    DWORD size = sizeof(read);
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Written", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size));
    EXPECT_EQ(1u, read);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(again));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    // A handle already closed is not valid a second time.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    // Closing the predefined root handle reports success.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST_F(Win32Registry, QueryValueSizeProtocolInBothForms)
{
    // Written by the host in the kernel form, so the value is stored as UTF-16.
    host::RegistrySetString(kFilterPath, u"QuenmarkVersion", u"ver");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_READ, &key));

    DWORD size = 0;
    DWORD type = 0;
    // A null data pointer asks only for the size.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"QuenmarkVersion", nullptr, &type, nullptr, &size));
    EXPECT_EQ(8u, size); // UTF-16 with its terminator, as stored
    char16_t wide[8] = {};
    // Six bytes is two short of the eight needed, so the call reports ERROR_MORE_DATA and writes
    // the needed size back.
    size = 6;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, u"QuenmarkVersion", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size));
    EXPECT_EQ(8u, size);
    // size still holds 8 from the failed call, which is exactly enough.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"QuenmarkVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size));
    EXPECT_EQ(std::u16string(u"ver"), wide);

    char narrow[2048] = {};
    size = sizeof(narrow);
    // The A form converts to narrow text: "ver" and its terminator give 4 bytes, half the stored
    // 8.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "QuenmarkVersion", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size));
    EXPECT_EQ(4u, size);
    EXPECT_STREQ("ver", narrow);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "QuenmarkUninstall", nullptr, nullptr, nullptr, &size));
    // A data buffer with no size pointer is rejected.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(key, "QuenmarkVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), nullptr));
    // The handle was opened for reading only.
    DWORD value = 1;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value)));
    RegCloseKey(key);
}

TEST_F(Win32Registry, GetValueRestrictsTypesAndTerminatesStrings)
{
    // Six bytes holding "abc" with no terminator.
    host::RegistrySetValue(kFilterPath, u"Unterminated", REG_SZ, u"abc", 6);
    host::RegistrySetDword(kFilterPath, u"Dword", 7);
    host::RegistrySetString(kFilterPath, u"Path", u"%SystemRoot%\\x", REG_EXPAND_SZ);
    // Lets the REG_EXPAND_SZ value below expand; the variable is removed at the end of the test.
    SetEnvironmentVariableW(u"SystemRoot", u"C:\\Windows");

    DWORD size = 0;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, kFilterKey, "Unterminated", RRF_RT_REG_SZ, &type, nullptr, &size));
    EXPECT_EQ(4u, size); // room for the terminator the stored text lacks
    char text[4] = {'x', 'x', 'x', 'x'};
    // With size 4 from the query, text receives "abc" and a terminator, overwriting all four 'x'
    // bytes.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, kFilterKey, "Unterminated", RRF_RT_REG_SZ, &type, text, &size));
    EXPECT_STREQ("abc", text);
    char16_t small[2];
    size = sizeof(small);
    // small is 4 bytes; the wide form needs the 6 stored bytes plus a 2-byte terminator, 8 in all.
    EXPECT_EQ(ERROR_MORE_DATA, RegGetValueW(HKEY_LOCAL_MACHINE, kFilterPath + 18, u"Unterminated", RRF_RT_ANY, nullptr, small, &size));
    EXPECT_EQ(8u, size);

    DWORD value = 0;
    size = sizeof(value);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, kFilterKey, "Dword", RRF_RT_DWORD, &type, &value, &size));
    EXPECT_EQ(7u, value);
    value = 0xFFFF;
    size = sizeof(value);
    // The stored type is REG_DWORD but only REG_SZ is allowed, so the call fails with
    // ERROR_UNSUPPORTED_TYPE, and RRF_ZEROONFAILURE clears the buffer, turning 0xFFFF into 0.
    EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueA(HKEY_LOCAL_MACHINE, kFilterKey, "Dword", RRF_RT_REG_SZ | RRF_ZEROONFAILURE,
                                                   &type, &value, &size));
    EXPECT_EQ(0u, value);

    char16_t expanded[64];
    size = sizeof(expanded);
    // Restricting to REG_SZ still accepts this REG_EXPAND_SZ value, which is expanded from the
    // environment set above and reported as REG_SZ.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, kFilterPath + 18, u"Path", RRF_RT_REG_SZ, &type, expanded, &size));
    EXPECT_EQ(std::u16string(u"C:\\Windows\\x"), expanded);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    size = sizeof(expanded);
    // RRF_NOEXPAND returns the stored text as written.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, kFilterPath + 18, u"Path", RRF_RT_ANY | RRF_NOEXPAND, &type,
                                          expanded, &size));
    EXPECT_EQ(std::u16string(u"%SystemRoot%\\x"), expanded);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegGetValueW(HKEY_LOCAL_MACHINE, nullptr, u"Path", RRF_RT_REG_EXPAND_SZ, nullptr,
                                                    nullptr, nullptr));
    // A missing key is reported even when no buffers are passed.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Missing", "Dword", RRF_RT_ANY, nullptr,
                                                 nullptr, nullptr));
    // Removes the variable so it does not outlive the test.
    SetEnvironmentVariableW(u"SystemRoot", nullptr);
}

TEST_F(Win32Registry, KeyValueEnumerationAndDeletion)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    DWORD one = 1;
    // RegSetKeyValue makes the subkey it writes to.
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueA(key, "BrennickPowerResume", nullptr, REG_DWORD, &one, sizeof(one)));
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueA(key, "BrennickCellular", nullptr, REG_DWORD, &one, sizeof(one)));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"QuenmarkUninstall", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof(one)));
    // RegSetKeyValueA with a null value name wrote the subkey's default value, which the host
    // names by the empty string.
    EXPECT_TRUE(host::RegistryGetValue(std::u16string(kFilterPath) + u"\\BrennickCellular", u"").has_value());

    char name[32];
    DWORD count = sizeof(name);
    // PowerResume was made before Cellular; index 1 being Cellular pins enumeration to creation
    // order, since sorted order would put Cellular first. count returns 16, the name's length
    // without terminator.
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("BrennickCellular", name);
    EXPECT_EQ(16u, count);
    count = 16; // no room for the terminator
    // A count of 16 equals the name length and leaves no room for the terminator.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr));
    count = sizeof(name);
    // Index 2 is one past the two subkeys.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 2, name, &count, nullptr, nullptr, nullptr, nullptr));

    char16_t valueName[32];
    count = 32;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = 2;
    // The key holds one value of its own, QuenmarkUninstall, since the two DWORDs went to subkeys;
    // a 2-byte buffer is short of the DWORD's 4, so the call reports ERROR_MORE_DATA, sets size to
    // 4 and still returns the name.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key, 0, valueName, &count, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(std::u16string(u"QuenmarkUninstall"), valueName);
    count = 32;
    // Index 1 is past the single value.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key, 1, valueName, &count, nullptr, nullptr, nullptr, nullptr));

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "QuenmarkUninstall"));
    // A second delete finds nothing.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "QuenmarkUninstall"));
    HKEY child = nullptr;
    // Opened before the delete so this handle outlives its key.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(key, "BrennickCellular", 0, KEY_READ, &child));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "BrennickCellular"));
    // The handle to the deleted key stays open, but a query through it reports ERROR_KEY_DELETED.
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(child, "", nullptr, nullptr, nullptr, &size));
    RegCloseKey(child);
    // The key is already gone, so the extended delete reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyExA(key, "BrennickCellular", KEY_WOW64_64KEY, 0));
    RegCloseKey(key);
    // A key with subkeys is not deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig"));
}

TEST_F(Win32Registry, MalformedPathsAndHandlesGetClearErrors)
{
    // Starts non-null so the first failing open is seen to write nullptr into it.
    HKEY key = reinterpret_cast<HKEY>(1);
    // A real handle that is not a key, for the "not a key handle" case.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    struct Case {
        const char* name;
        HKEY base;
        const char16_t* path;
        LSTATUS error;
    };
    // A missing key, a path starting with a backslash, an empty component between two backslashes,
    // a base that is not an open key, and a root the host does not provide each give their own
    // error.
    const Case cases[] = {
        {"missing key", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", ERROR_FILE_NOT_FOUND},
        {"leading backslash", HKEY_LOCAL_MACHINE, u"\\SOFTWARE", ERROR_BAD_PATHNAME},
        {"empty component", HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\X", ERROR_INVALID_NAME},
        {"not a key handle", reinterpret_cast<HKEY>(event), u"SOFTWARE", ERROR_INVALID_HANDLE},
        {"closed handle", reinterpret_cast<HKEY>(0x7ff0), u"SOFTWARE", ERROR_INVALID_HANDLE},
        {"unemulated root", HKEY_CURRENT_USER, u"Software", ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case expects the open to fail and leave key null.
        EXPECT_EQ(c.error, RegOpenKeyExW(c.base, c.path, 0, KEY_READ, &key));
        EXPECT_EQ(nullptr, key);
    }
    // Giving no place for the result handle is a parameter error.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr));
    // RegCloseKey refuses a handle that is not a key, so the event is closed with CloseHandle.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(event)));
    CloseHandle(event);
}

TEST_F(Win32Registry, NotificationsAreSelectedByFilterAndDepthFromEitherView)
{
    const std::u16string filter = kFilterPath;
    const std::u16string deep = filter + u"\\Deep\\Deeper";
    struct Case {
        const char* name;
        BOOL subtree;
        DWORD filter;
        std::function<void()> change;
        bool fires;
    };
    // Without subtree only the key itself counts, so a value two levels down or a grandchild stays
    // silent; REG_NOTIFY_CHANGE_NAME ignores value writes; a kernel write signals a Win32 watch;
    // deleting the watched key fires even under LAST_SET alone.
    const Case cases[] = {
        {"value in the key", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { host::RegistrySetDword(filter, u"V", 1); }, true},
        {"value, names only", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { host::RegistrySetDword(filter, u"V", 2); }, false},
        {"value below", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { host::RegistrySetDword(deep, u"V", 1); }, false},
        {"value below, subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, [&] { host::RegistrySetDword(deep, u"V", 2); }, true},
        {"subkey made", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { host::RegistryCreateKey(filter + u"\\New"); }, true},
        {"grandchild made", FALSE, REG_NOTIFY_CHANGE_NAME, [&] { host::RegistryCreateKey(deep + u"\\G"); }, false},
        {"grandchild made, subtree", TRUE, REG_NOTIFY_CHANGE_NAME, [&] { host::RegistryCreateKey(deep + u"\\H"); }, true},
        {"value written by the kernel", FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
         [&] {
             ULONG one = 1;
             EXPECT_EQ(STATUS_SUCCESS, RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, filter.c_str(), u"K", REG_DWORD, &one,
                                                             sizeof(one)));
         },
         true},
        {"the key deleted", FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { host::RegistryDeleteTree(filter); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made again in each pass because a previous case may have deleted the tree; creating deep
        // also makes the filter key above it.
        host::RegistryCreateKey(deep);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_ALL_ACCESS, &key));
        // An auto-reset event: the zero-time wait below consumes the signal, so the second wait
        // can only see a new one.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Asynchronous TRUE makes the call return at once and report later through the event.
        ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, c.subtree, c.filter, event, TRUE));
        c.change();
        // A zero timeout polls without waiting, so a firing change must have signalled the event
        // by the time change() returns.
        EXPECT_EQ(c.fires ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
        if (c.fires) {
            c.change(); // one-shot: a second change says nothing
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
        }
        RegCloseKey(key);
        CloseHandle(event);
    }
}

TEST_F(Win32Registry, NotificationEndsWithTheKeyAndWaitsWhenSynchronous)
{
    host::RegistryCreateKey(kFilterPath);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_ALL_ACCESS, &key));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Asynchronous notification without an event is rejected.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE));
    // An empty filter selects nothing and is rejected.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegNotifyChangeKeyValue(key, FALSE, 0, event, TRUE));
    // The key handle is not an event, so it is refused as the event argument.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, key, TRUE));
    // Armed over the subtree and never triggered; closing the key ends the watch and signals the
    // manual-reset event, which stays set for the poll below.
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE));
    RegCloseKey(key);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_ALL_ACCESS, &key));
    // The writer sleeps 40 ms and then writes a value into the Brennick key, addressed from
    // HKEY_LOCAL_MACHINE through kFilterPath + 18.
    HANDLE writer = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            Sleep(40);
            DWORD one = 1;
            return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kFilterPath + 18, u"QuenmarkUninstall", REG_DWORD, &one, sizeof(one));
        },
        nullptr, 0, nullptr);
    LONGLONG start = host::ClockNow();
    // With no event and asynchronous FALSE, the call blocks until the writer's value write.
    EXPECT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE));
    // The wait lasts the writer's 40 ms sleep, counted as 40 * 10000 ticks of 100 ns.
    EXPECT_EQ(40 * 10000, host::ClockNow() - start);
    // Joins the writer before its handle is closed.
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    RegCloseKey(key);
    CloseHandle(event);
}

// A key whose permissions refuse writing: write opens fail, reads still open, and lifting it restores.
TEST_F(Win32Registry, AKeyCanRefuseWriteOpens)
{
    const std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\Dev\\SAR";
    // The key is made in the kernel form under CurrentControlSet.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(path, u"Index", 5));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDenyWrites(path));
    // Opened under ControlSet001; the read open below succeeds on a key made only under
    // CurrentControlSet, so both names reach the same key here.
    const char* key = "SYSTEM\\ControlSet001\\Enum\\PCI\\Dev\\SAR";
    HKEY handle = nullptr;
    // Write access is refused and the handle is left null.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &handle));
    EXPECT_EQ(nullptr, handle);
    // Read access is still granted.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &handle));
    RegCloseKey(handle);
    // A create is an open too, and adds no key below the refusing one.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                                   &handle, nullptr));
    const std::string below = std::string(key) + "\\New\\Deeper";
    // Creating New\Deeper below the refusing key fails even when only KEY_READ is asked for.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, below.c_str(), 0, nullptr, 0, KEY_READ,
                                                   nullptr, &handle, nullptr));
    // Refusing writes on New finds no such key, so the failed create left no partial path.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::RegistryDenyWrites(path + u"\\New"));
    // A create that only opens the existing key for reading succeeds.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_READ, nullptr, &handle,
                                             nullptr));
    RegCloseKey(handle);
    // Passing false lifts the refusal, so write opens succeed again.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDenyWrites(path, false));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &handle));
    RegCloseKey(handle);
    // Refusing writes on a missing key reports STATUS_OBJECT_NAME_NOT_FOUND rather than making the
    // key.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::RegistryDenyWrites(path + u"\\Missing"));
}

} // namespace
