// RtlGetVersion: the running system's version record.
#include <host/os_version.h>

#include <cstring>
#include <mutex>

namespace host {
namespace {

struct OsVersionState {
    std::mutex lock;
    RTL_OSVERSIONINFOEXW version = OsVersionDefault();
};

OsVersionState& State()
{
    static OsVersionState* state = new OsVersionState;
    return *state;
}

} // namespace

RTL_OSVERSIONINFOEXW OsVersionDefault()
{
    RTL_OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 10;
    version.dwMinorVersion = 0;
    version.dwBuildNumber = 22631;
    version.dwPlatformId = VER_PLATFORM_WIN32_NT;
    version.wSuiteMask = VER_SUITE_SINGLEUSERTS;
    version.wProductType = VER_NT_WORKSTATION;
    return version;
}

void OsVersionSet(const RTL_OSVERSIONINFOEXW& version)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().version = version;
    State().version.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOEXW);
}

} // namespace host

extern "C" {

// The caller's size says how much it passed: the base record or the extended one. Any other size
// would leave us guessing how many bytes are writable, so it is refused and nothing is written
// (Windows documents only these two sizes).
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    if (VersionInformation == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    RTL_OSVERSIONINFOEXW version;
    {
        std::lock_guard<std::mutex> guard(host::State().lock);
        version = host::State().version;
    }
    version.dwOSVersionInfoSize = size;
    std::memcpy(VersionInformation, &version, size);
    return STATUS_SUCCESS;
}

} // extern "C"
