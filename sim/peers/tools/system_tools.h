// The system tools that the filter-management service runs, and the warning program it starts in the
// user's session, as scripted programs of the host (host/programs.h):
// - netcfg "-v -l <INF> -c s -i <id>" puts the INF into the machine's driver store (host/driver_store.h)
//   and installs the filter image
//   through the NDIS emulation (loaded, DriverEntry run, bound above every edge it accepts) before it
//   returns; "-v -u <id>" unbinds and unloads it (its FilterUnload has run when netcfg returns).
// - cmd "/c <command line> [> <path>]" runs the inner program with its standard output into the file.
// - pnputil "/enum-drivers" lists the driver store; "/delete-driver <oemN.inf> ..." removes an entry.
// - The warning program records how it was started and ends after a scripted delay, or only when
//   released.
#pragma once

#include <windef.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peers::tools
{

inline constexpr char16_t kSystemDirectory[] = u"C:\\Windows\\System32";

// Installs netcfg, cmd and pnputil into the system directory; `filterService` is the filter's service
// (its Services key names the image) and `componentId` the component netcfg serves.
void InstallSystemTools(std::u16string filterService = u"Quenmark", std::string componentId = "WwanFilterHardwareId");
// Installs the warning program at `path` (its directory must exist).
void InstallWarningProgram(std::u16string_view path);
// Forgets the driver store, the scripts and the warning program's runs, and releases a waiting one.
void ToolsReset();

// The next netcfg run of that kind fails: it prints an error, changes nothing and exits with `exitCode`.
enum class NetcfgRun { Any, Install, Uninstall };
void NetcfgFailNext(NetcfgRun run = NetcfgRun::Any, DWORD exitCode = 1);

struct WarningRun {
    ULONG processId = 0;
    ULONG sessionId = 0;
    std::vector<std::pair<std::u16string, std::u16string>> environment;
    std::string commandLine;
};
// How long the warning program runs before it ends; nullopt: until released.
void WarningProgramRunsFor(std::optional<DWORD> milliseconds);
// Ends every warning program that is still running.
void WarningProgramRelease();
std::vector<WarningRun> WarningRuns();

} // namespace peers::tools
