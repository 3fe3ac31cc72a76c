// RtlGetVersion: the record the caller's size names is filled and nothing past it; other sizes are
// refused untouched; a test can make the host another system.
#include <gtest/gtest.h>

#include <host/os_version.h>
#include <wdm.h>

#include <cstring>

namespace
{

// Fill byte that Marked writes over the whole record, so any byte RtlGetVersion writes shows up as
// one that no longer equals it.
constexpr UCHAR kUntouched = 0xA5;

// An extended record filled with a marker, announcing `size`.
RTL_OSVERSIONINFOEXW Marked(ULONG size)
{
    RTL_OSVERSIONINFOEXW record;
    // The whole extended record is marked, not just the announced size, so that UntouchedFrom can
    // check the bytes beyond a smaller record.
    std::memset(&record, kUntouched, sizeof(record));
    // Set after the fill, so the size field is the one field holding a real value when the call is
    // made.
    record.dwOSVersionInfoSize = size;
    return record;
}

// True when every byte from offset to the end of the extended record still holds the marker; an
// offset equal to sizeof(record) checks nothing and gives true.
bool UntouchedFrom(const RTL_OSVERSIONINFOEXW& record, size_t offset)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    for (size_t i = offset; i < sizeof(record); i++)
        if (bytes[i] != kUntouched)
            return false;
    return true;
}

TEST(OsVersion, TheCallersSizeSaysWhichRecordIsFilled)
{
    // Announcing the extended size asks for every field, and each one is then checked against the
    // host's default values.
    RTL_OSVERSIONINFOEXW full = Marked(sizeof(RTL_OSVERSIONINFOEXW));
    ASSERT_EQ(STATUS_SUCCESS, RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&full)));
    EXPECT_EQ(sizeof(RTL_OSVERSIONINFOEXW), full.dwOSVersionInfoSize);
    EXPECT_EQ(10u, full.dwMajorVersion);
    EXPECT_EQ(0u, full.dwMinorVersion);
    EXPECT_EQ(22631u, full.dwBuildNumber);
    EXPECT_EQ(ULONG(VER_PLATFORM_WIN32_NT), full.dwPlatformId);
    EXPECT_EQ(u'\0', full.szCSDVersion[0]); // no service pack
    EXPECT_EQ(0, full.wServicePackMajor);
    EXPECT_EQ(0, full.wServicePackMinor);
    EXPECT_EQ(VER_SUITE_SINGLEUSERTS, full.wSuiteMask);
    EXPECT_EQ(VER_NT_WORKSTATION, full.wProductType);
    EXPECT_EQ(0, full.wReserved);

    // A base-size record gets the same shared fields as the extended one, compared from
    // dwMajorVersion on to skip the size field, and nothing past the base record is written.
    RTL_OSVERSIONINFOEXW base = Marked(sizeof(RTL_OSVERSIONINFOW));
    ASSERT_EQ(STATUS_SUCCESS, RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&base)));
    EXPECT_EQ(sizeof(RTL_OSVERSIONINFOW), base.dwOSVersionInfoSize);
    EXPECT_EQ(22631u, base.dwBuildNumber);
    EXPECT_EQ(0, std::memcmp(&base.dwMajorVersion, &full.dwMajorVersion,
                             sizeof(RTL_OSVERSIONINFOW) - sizeof(ULONG)));
    EXPECT_TRUE(UntouchedFrom(base, sizeof(RTL_OSVERSIONINFOW)));

    // Zero and sizes one byte outside the two accepted ones are refused; the untouched check
    // starts after the size field, which Marked itself wrote.
    const ULONG oddSizes[] = {0, sizeof(RTL_OSVERSIONINFOW) - 1, sizeof(RTL_OSVERSIONINFOEXW) + 1};
    for (ULONG size : oddSizes) {
        RTL_OSVERSIONINFOEXW odd = Marked(size);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&odd)))
            << size;
        EXPECT_TRUE(UntouchedFrom(odd, sizeof(ULONG))) << size;
    }
    // A null record is refused as well.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RtlGetVersion(nullptr));
}

TEST(OsVersion, ATestCanMakeTheHostAnotherSystem)
{
    // The set record starts from the defaults, so the changed fields alone show that RtlGetVersion
    // reports what was set, while the size returned is still the caller's.
    RTL_OSVERSIONINFOEXW other = host::OsVersionDefault();
    other.dwOSVersionInfoSize = 0; // not looked at
    other.dwBuildNumber = 26100;
    other.wServicePackMajor = 1;
    other.wSuiteMask = 0x0110;
    other.wProductType = 3;
    host::OsVersionSet(other);

    RTL_OSVERSIONINFOEXW seen = Marked(sizeof(RTL_OSVERSIONINFOEXW));
    ASSERT_EQ(STATUS_SUCCESS, RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&seen)));
    EXPECT_EQ(sizeof(RTL_OSVERSIONINFOEXW), seen.dwOSVersionInfoSize);
    EXPECT_EQ(26100u, seen.dwBuildNumber);
    EXPECT_EQ(1, seen.wServicePackMajor);
    EXPECT_EQ(0x0110, seen.wSuiteMask);
    EXPECT_EQ(3, seen.wProductType);

    // Restores the defaults so later tests see the default build; the reused record still
    // announces the extended size.
    host::OsVersionSet(host::OsVersionDefault());
    ASSERT_EQ(STATUS_SUCCESS, RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&seen)));
    EXPECT_EQ(22631u, seen.dwBuildNumber);
}

} // namespace
