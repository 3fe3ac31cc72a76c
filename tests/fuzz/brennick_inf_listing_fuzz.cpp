// The service's outside text: the filter's INF (its DriverVer) and the driver-store listing that pnputil
// writes. The input is both: an INF whose version is read, and a listing whose driver-store copies of the
// filter's INF are deleted, with a recording pnputil. Nothing may crash, read past its buffers, take a
// version that is too long or spans lines, or run a deletion command that was cut.
#include "FilterInstall.h"
#include "StateWork.h"

#include <host/files.h>
#include <host/host.h>
#include <host/process.h>
#include <host/programs.h>

#include <cstdint>
#include <cstring>
#include <string>
#include "fuzz_check.h"
#include "fuzz_service_files.h"

using fuzzcheck::Check;

namespace
{

CStateWork* g_work;

// Each deletion runs a program and logs a line on its own: the listing ends with the line that names the
// filter's INF the fourth time, which reaches every sequence of lines more deletions would.
constexpr int kDeletionsPerInput = 4;

std::string Listing(const uint8_t* data, size_t size)
{
    std::string listing(reinterpret_cast<const char*>(data), size);
    std::string lower = listing;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = 0;
    for (int named = 0; named < kDeletionsPerInput; named++) {
        at = lower.find(kFilterInf, at);
        if (at == std::string::npos)
            return listing;
        at += strlen(kFilterInf);
    }
    return listing.substr(0, lower.find('\n', at));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzcheck::ServiceFiles();
    g_work = CStateWork::GetInstance();
    // The deletions only record their command lines.
    host::ProgramInstall(u"C:\\Windows\\System32\\pnputil.exe",
                         [](const host::ProgramRun&) { return DWORD{0}; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HANDLE file = CreateFileA("C:\\Fuzz\\quenmark.inf", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    Check(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    Check(WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size);
    CloseHandle(file);
    std::string version;
    if (ParseWwanFilterInfFile("C:\\Fuzz\\quenmark.inf", version) == 0) {
        Check(version.size() <= kFilterVersionMax);
        Check(version.find_first_of("\r\n") == std::string::npos);
    } else {
        Check(version.empty());
    }

    std::string listing = Listing(data, size);
    bool deleted = g_work->ParaseAndDeleteFilterOemInf(listing);
    auto creations = host::ProcessCreationsTake(); // this input's own
    Check(deleted == !creations.empty());
    const std::string prefix = "pnputil.exe /delete-driver oem";
    const std::string suffix = "inf /reboot /uninstall /force";
    for (size_t i = 0; i < creations.size(); i++) {
        const std::string& line = creations[i].commandLine;
        Check(line.size() < 512);
        Check(line.compare(0, prefix.size(), prefix) == 0);
        Check(line.size() >= prefix.size() + suffix.size() &&
              line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    return 0;
}
