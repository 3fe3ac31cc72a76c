/*
 * Simulated system programs for tests: netcfg, cmd and pnputil, installed under the system
 * directory, and a warning program installed at any path. Each program gets a ProgramRun with its
 * arguments and standard handles and returns its exit code. One shared Tools record, guarded by
 * its mutex, carries the test controls across runs: a one-shot netcfg failure, how long each
 * warning program waits, and a record of every warning run. ToolsReset releases waiting warning
 * programs and returns the record and the driver store to their starting state.
 */
#include "system_tools.h"

#include <windows.h>

#include <host/driver_store.h>
#include <host/loader.h>
#include <host/ndis.h>
#include <host/process.h>
#include <host/programs.h>
#include <host/utf.h>

#include <algorithm>
#include <mutex>

namespace peers::tools
{
namespace
{

using host::ProgramPrint;
using host::ProgramRun;

// State shared by every simulated program run and by the test-side controls; each field is read
// and written only under lock.
struct Tools {
    std::mutex lock;
    std::optional<std::pair<NetcfgRun, DWORD>> netcfgFailure;
    // Starts at zero, so a warning program returns at once unless a test sets a wait; nullopt
    // means it waits until released.
    std::optional<DWORD> warningRunsFor = 0;
    std::vector<WarningRun> warningRuns;
    HANDLE warningRelease = nullptr; // manual reset: set, it ends every waiting warning program
};

Tools& T()
{
    // Allocated once and never deleted, so it is never destroyed at exit, even while a program
    // thread still uses it.
    static Tools* tools = new Tools;
    return *tools;
}

bool SameText(std::string_view a, std::string_view b)
{
    // Case-insensitive in ASCII only; the cast to unsigned char keeps tolower defined for bytes
    // above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

// The argument after `option`, or null.
const std::string* OptionValue(const std::vector<std::string>& arguments, std::string_view option)
{
    // Starts at 1 to skip the program name, and stops one short so an option always has a value;
    // "-l" as the last argument yields null.
    for (size_t i = 1; i + 1 < arguments.size(); i++)
        if (SameText(arguments[i], option))
            return &arguments[i + 1];
    return nullptr;
}

bool HasOption(const std::vector<std::string>& arguments, std::string_view option)
{
    // Needs at least the program name in arguments, since the scan starts after it.
    return std::any_of(arguments.begin() + 1, arguments.end(),
                       [&](const std::string& argument) { return SameText(argument, option); });
}

std::string FileName(const std::string& path)
{
    // Takes the text after the last slash or backslash: "C:\x\a.inf" gives "a.inf", and a bare
    // name comes back whole.
    size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::optional<DWORD> TakeNetcfgFailure(NetcfgRun run)
{
    std::lock_guard<std::mutex> guard(T().lock);
    // A failure set for Any matches either kind of run; one set for the other kind stays armed for
    // a later run.
    if (!T().netcfgFailure || (T().netcfgFailure->first != NetcfgRun::Any && T().netcfgFailure->first != run))
        return std::nullopt;
    DWORD exitCode = T().netcfgFailure->second;
    // One-shot: the first matching run consumes the failure.
    T().netcfgFailure.reset();
    return exitCode;
}

DWORD NetcfgInstall(const ProgramRun& run, const std::string& inf, const std::u16string& service)
{
    ProgramPrint(run.standardOutput, "Trying to install " + FileName(inf) + " ...\n");
    DWORD attributes = GetFileAttributesA(inf.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ProgramPrint(run.standardError, "Could not install the component: the INF file was not found.\n");
        return ERROR_FILE_NOT_FOUND;
    }
    // An installed service counts as success without checking the INF or publishing it again.
    if (host::DriverFind(service) != nullptr) {
        ProgramPrint(run.standardOutput, "The component is already installed.\n");
        return 0;
    }
    NTSTATUS status = host::ndis::FilterInstall(service);
    if (!NT_SUCCESS(status)) {
        ProgramPrint(run.standardError, "Could not install the component: the driver failed to load.\n");
        return 1;
    }
    std::string published;
    // Publishing comes after the filter install; if it fails, the filter is uninstalled so nothing
    // is left half installed, and the store's error becomes the exit code.
    if (DWORD error = host::DriverStorePublish(host::utf::ToUtf16(inf), &published); error != 0) {
        host::ndis::FilterUninstall(service);
        ProgramPrint(run.standardError, "Could not install the component: the INF file is not valid.\n");
        return error;
    }
    ProgramPrint(run.standardOutput, "... the component was installed successfully.\n");
    return 0;
}

DWORD NetcfgUninstall(const ProgramRun& run, const std::u16string& service)
{
    ProgramPrint(run.standardOutput, "Trying to remove the component ...\n");
    if (host::DriverFind(service) == nullptr) {
        ProgramPrint(run.standardError, "Could not remove the component: it is not installed.\n");
        return 1;
    }
    host::ndis::FilterUninstall(service);
    ProgramPrint(run.standardOutput, "... the component was removed successfully.\n");
    return 0;
}

DWORD Netcfg(const ProgramRun& run, const std::u16string& service, const std::string& componentId)
{
    const auto& arguments = run.arguments;
    const std::string* inf = OptionValue(arguments, "-l");
    const std::string* install = OptionValue(arguments, "-i");
    const std::string* remove = OptionValue(arguments, "-u");
    // The run kind depends only on whether -u is present, and the armed failure is consumed before
    // usage is checked, so even a malformed command line uses it up.
    if (std::optional<DWORD> failure = TakeNetcfgFailure(remove != nullptr ? NetcfgRun::Uninstall : NetcfgRun::Install)) {
        ProgramPrint(run.standardError, "netcfg: the operation failed.\n");
        return *failure;
    }
    // An install needs both -l and -i, and -i must name the configured component, compared without
    // regard to case.
    if (inf != nullptr && install != nullptr && SameText(*install, componentId))
        return NetcfgInstall(run, *inf, service);
    if (remove != nullptr && SameText(*remove, componentId))
        return NetcfgUninstall(run, service);
    ProgramPrint(run.standardError, "netcfg: unknown component or usage.\n");
    return ERROR_INVALID_PARAMETER;
}

// Splits "X > path" at the last '>' outside quotes; the path loses its quotes.
bool SplitRedirection(std::string_view text, std::string* inner, std::string* path)
{
    bool quoted = false;
    size_t at = std::string_view::npos;
    // Quotes toggle a flag, so a '>' inside quotes is ignored; the last unquoted '>' wins.
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == '>' && !quoted)
            at = i;
    }
    auto trim = [](std::string_view part) {
        size_t first = part.find_first_not_of(" \t");
        size_t last = part.find_last_not_of(" \t");
        return first == std::string_view::npos ? std::string() : std::string(part.substr(first, last - first + 1));
    };
    *inner = trim(text.substr(0, at));
    if (at == std::string_view::npos)
        return false;
    // The target is split like a command line, so a quoted path loses its quotes and only its
    // first word is kept.
    std::vector<std::string> target = host::ProgramSplitCommandLine(text.substr(at + 1));
    *path = target.empty() ? std::string() : target[0];
    return true;
}

DWORD Cmd(const ProgramRun& run)
{
    std::string_view line = run.commandLine;
    size_t option = std::string_view::npos;
    // Keeps the last "/c" that ends the line or is followed by a space; "cmd.exe /c echo hi >
    // out.txt" finds it before " echo hi > out.txt", which splits into "echo hi" and the path
    // "out.txt".
    for (size_t i = 0; i + 1 < line.size(); i++)
        if (line[i] == '/' && (line[i + 1] == 'c' || line[i + 1] == 'C') &&
            (i + 2 == line.size() || line[i + 2] == ' '))
            option = i;
    if (option == std::string_view::npos) {
        ProgramPrint(run.standardError, "cmd: only /c is served.\n");
        return 1;
    }
    std::string inner;
    std::string path;
    bool redirected = SplitRedirection(line.substr(option + 2), &inner, &path);
    HANDLE output = run.standardOutput;
    if (redirected) {
        // CREATE_ALWAYS truncates an existing file, as '>' does.
        output = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            ProgramPrint(run.standardError, "The system cannot find the path specified.\n");
            return 1;
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = run.standardError;
    PROCESS_INFORMATION process{};
    DWORD exitCode = 1;
    // Handles are inherited, so the child writes straight to the redirected file or the caller's
    // output; the exit code stays 1 if the process cannot start.
    if (CreateProcessA(nullptr, inner.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        std::vector<std::string> words = host::ProgramSplitCommandLine(inner);
        ProgramPrint(run.standardError, (words.empty() ? std::string() : words[0]) + ": command not found.\n");
    }
    // Only a handle opened here is closed; the caller's standard output is left open.
    if (redirected)
        CloseHandle(output);
    return exitCode;
}

DWORD Pnputil(const ProgramRun& run)
{
    const auto& arguments = run.arguments;
    // Listing wins when both /enum-drivers and /delete-driver are given.
    if (HasOption(arguments, "/enum-drivers")) {
        std::string listing = "Driver store\n\n";
        for (const host::DriverStoreEntry& entry : host::DriverStore()) {
            std::string version = entry.driverVer;
            // Each comma in the stored version becomes a space for the printed line.
            std::replace(version.begin(), version.end(), ',', ' ');
            listing += "Published Name:     " + entry.publishedName + "\nOriginal Name:      " + entry.originalName +
                       "\nProvider Name:      " + entry.provider + "\nClass Name:         " + entry.className +
                       "\nDriver Version:     " + version + "\nSigner Name:        " + entry.signer + "\n\n";
        }
        ProgramPrint(run.standardOutput, listing);
        return 0;
    }
    if (const std::string* name = OptionValue(arguments, "/delete-driver")) {
        // Any nonzero result is reported as a package missing from the store, with
        // ERROR_FILE_NOT_FOUND as the exit code.
        if (host::DriverStoreRemove(*name) != 0) {
            ProgramPrint(run.standardOutput, "Failed to delete driver package: " + *name + " is not in the store.\n");
            return ERROR_FILE_NOT_FOUND;
        }
        ProgramPrint(run.standardOutput, "Driver package deleted successfully.\n");
        return 0;
    }
    ProgramPrint(run.standardError, "pnputil: unknown command.\n");
    return ERROR_INVALID_PARAMETER;
}

HANDLE WarningReleaseEvent()
{
    std::lock_guard<std::mutex> guard(T().lock);
    // Created on first use, manual reset and not set, so every program that waits on it ends at
    // the same SetEvent.
    if (T().warningRelease == nullptr)
        T().warningRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return T().warningRelease;
}

DWORD Warning(const ProgramRun& run)
{
    // The event is fetched before the run is recorded, so a release that comes after the record is
    // seen by this run.
    HANDLE release = WarningReleaseEvent();
    std::optional<DWORD> runsFor;
    {
        host::Process& process = host::CurrentProcess();
        WarningRun record;
        record.commandLine = run.commandLine;
        {
            // The process fields are copied under the process's own lock, which is let go before
            // the tools lock is taken, so the two locks are never held together.
            std::lock_guard<std::mutex> processGuard(process.lock);
            record.processId = process.id;
            record.sessionId = process.sessionId;
            record.environment.assign(process.environment.begin(), process.environment.end());
        }
        std::lock_guard<std::mutex> guard(T().lock);
        T().warningRuns.push_back(std::move(record));
        runsFor = T().warningRunsFor;
    }
    // A missing duration waits until WarningProgramRelease; with the default of zero the program
    // returns at once.
    WaitForSingleObject(release, runsFor.value_or(INFINITE));
    return 0;
}

} // namespace

void InstallSystemTools(std::u16string filterService, std::string componentId)
{
    std::u16string directory = kSystemDirectory;
    // The service and component id are captured by value, so the installed netcfg keeps them after
    // the caller's strings go.
    host::ProgramInstall(directory + u"\\netcfg.exe", [filterService, componentId](const ProgramRun& run) {
        return Netcfg(run, filterService, componentId);
    });
    host::ProgramInstall(directory + u"\\cmd.exe", Cmd);
    host::ProgramInstall(directory + u"\\pnputil.exe", Pnputil);
}

void InstallWarningProgram(std::u16string_view path)
{
    host::ProgramInstall(path, Warning);
}

void ToolsReset()
{
    // Waiting warning programs are released before the controls are cleared, so none keeps waiting
    // across tests.
    WarningProgramRelease();
    host::DriverStoreReset();
    std::lock_guard<std::mutex> guard(T().lock);
    T().netcfgFailure.reset();
    T().warningRunsFor = 0;
    T().warningRuns.clear();
}

void NetcfgFailNext(NetcfgRun run, DWORD exitCode)
{
    std::lock_guard<std::mutex> guard(T().lock);
    // Replaces any failure still armed; only the latest one applies.
    T().netcfgFailure = std::make_pair(run, exitCode);
}

void WarningProgramRunsFor(std::optional<DWORD> milliseconds)
{
    std::lock_guard<std::mutex> guard(T().lock);
    T().warningRunsFor = milliseconds;
}

// The event stays set for programs already waiting; a fresh one serves later starts.
void WarningProgramRelease()
{
    std::lock_guard<std::mutex> guard(T().lock);
    if (T().warningRelease != nullptr) {
        SetEvent(T().warningRelease);
        CloseHandle(T().warningRelease);
        T().warningRelease = nullptr;
    }
}

std::vector<WarningRun> WarningRuns()
{
    std::lock_guard<std::mutex> guard(T().lock);
    // Returns a copy, so a caller can read it while new runs are still being recorded.
    return T().warningRuns;
}

} // namespace peers::tools
