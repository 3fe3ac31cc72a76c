// Keeping the installed filter at the version of the package the service carries: the package is
// unpacked beside the executable, the INF's DriverVer compared with the version recorded in the filter
// key, and the filter installed, removed and reinstalled, or only tested for presence, through netcfg
// and pnputil run hidden with their output captured into the log.
#pragma once

#include <string>

// The package beside the executable and what the service needs from it.
constexpr const char* kFilterPackage = "QuenmarkFlz.flz";
constexpr const char* kFilterInf = "quenmark.inf";
constexpr const char* kFilterVersionValue = "QuenmarkVersion";
constexpr const char* kFilterComponentId = "WwanFilterHardwareId";
constexpr const char* kFilterListingFile = "enum_inf.tmp";
constexpr const char* kFilterControlDevice = "\\\\.\\KvWwanFilter";
// The pause between a removal and the installation that follows it.
constexpr unsigned long kReinstallPauseMs = 5000;
// Versions (and stored versions) are handled up to this many characters.
constexpr size_t kFilterVersionMax = 2047;

// Extracts every entry of the package into `runPath` (the executable's directory with its trailing
// backslash). False when the package is missing, its entry list cannot be read, or an entry's data is
// damaged (such a package must not be installed); an entry that only could not be written is logged.
bool unzipWwanFilterFlzFile(const std::string& runPath);
// The text after the first comma following the first "DriverVer", up to a line end or the end of the
// file: 0, or -1 (unreadable file, no DriverVer or comma, a version of kFilterVersionMax + 1 or more).
int ParseWwanFilterInfFile(const char* path, std::string& version);
// Compares `version` with QuenmarkVersion and records it: 0 nothing to install, 1 install only,
// 2 remove and then install.
int ParseRegValueAndReturnResult(const std::string& version);
