// Version resources and library loading: the version block the host keeps per path and what the
// version calls answer from it; LoadLibraryW's refusals (the loading itself is shown by the library
// image's suite).
#include <gtest/gtest.h>

#include <windows.h>
#include <winver.h>

#include <host/files.h>
#include <host/version.h>

#include <fstream>
#include <vector>

namespace {

constexpr char16_t kPath[] = u"C:\\Windows\\System32\\Host.exe";

TEST(FileVersion, TheRootBlockCarriesTheFixedInformation)
{
    // Registers the file and product version quads for kPath. They are removed at the end so later
    // tests do not see them.
    host::VersionSet(kPath, {10, 0, 22621, 1}, {10, 1, 2, 3});
    DWORD handle = 7;
    // The lookup matches kPath despite the forward slashes and the different case.
    DWORD size = GetFileVersionInfoSizeW(u"c:/windows/system32/HOST.EXE", &handle);
    ASSERT_NE(size, 0u) << "either separator, any case";
    // The handle argument is set to 0, overwriting the 7.
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    // A buffer one byte short fails with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(GetFileVersionInfoW(kPath, 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(GetFileVersionInfoW(kPath, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each MS word holds the first two parts of a version and each LS word the last two; for
    // example, 22621 << 16 | 1.
    EXPECT_EQ(fixed->dwFileVersionMS, (10u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (22621u << 16) | 1u);
    EXPECT_EQ(fixed->dwProductVersionMS, (10u << 16) | 1u);
    EXPECT_EQ(fixed->dwProductVersionLS, (2u << 16) | 3u);
    // The block carries no string table.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo", reinterpret_cast<LPVOID*>(&fixed), &length));
    std::vector<uint8_t> foreign(size, 0);
    // A zeroed buffer of the same size is not accepted as a version block.
    EXPECT_FALSE(VerQueryValueW(foreign.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    host::VersionRemove(kPath);
}

TEST(FileVersion, AFileWithoutAVersionIsToldFromNoFile)
{
    host::FilesTemporarySandbox sandbox;
    host::FilesResolved resolved;
    ASSERT_EQ(host::FilesResolve(kPath, &resolved), static_cast<ULONG>(ERROR_SUCCESS));
    // The file exists but holds only "MZ". So the error is ERROR_RESOURCE_TYPE_NOT_FOUND, unlike
    // ERROR_FILE_NOT_FOUND for the absent file.
    std::ofstream(resolved.disk) << "MZ";
    EXPECT_EQ(GetFileVersionInfoSizeW(kPath, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Windows\\System32\\Absent.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(LibraryLoader, WhatCannotBeLoadedIsRefused)
{
    host::FilesTemporarySandbox sandbox;
    host::FilesResolved resolved;
    ASSERT_EQ(host::FilesResolve(u"C:\\Windows\\System32\\Text.dll", &resolved), static_cast<ULONG>(ERROR_SUCCESS));
    // The file exists but is not an image, so loading it gives ERROR_BAD_EXE_FORMAT rather than
    // ERROR_MOD_NOT_FOUND.
    std::ofstream(resolved.disk) << "not an image";
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\Absent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(u"Text.dll"), nullptr) << "relative to the current directory";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // No loaded module has this handle.
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "x"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

} // namespace
