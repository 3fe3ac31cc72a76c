// Scripted programs: what CreateProcessA and CreateProcessAsUserA start. A program is an executable
// file in the sandbox bound to an entry that runs on a thread of the new process context (its session,
// environment and current directory), with the handles it inherited as its standard output and error.
// Tests and the simulator install the programs; every creation is recorded in order.
#pragma once

#include <windef.h>
#include <winerror.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

struct ProgramRun {
    std::string commandLine;
    // The command line split as the C runtime splits it (quotes group and are removed); [0] names the
    // program.
    std::vector<std::string> arguments;
    // The inherited standard handles (STARTF_USESTDHANDLES with inheritance), else null. The program's
    // copies are closed when it returns.
    HANDLE standardOutput = nullptr;
    HANDLE standardError = nullptr;
};

// The program's exit code.
using ProgramEntry = std::function<DWORD(const ProgramRun& run)>;

// Creates the executable `path` (an empty file in the sandbox; its directory must exist) and binds it to
// `entry`. A file without a binding fails to start with ERROR_BAD_EXE_FORMAT.
void ProgramInstall(std::u16string_view path, ProgramEntry entry);
// Forgets every binding, pending start failure and creation record (the files stay).
void ProgramsReset();
// The next start of the program at `path` fails with `error` before its process exists.
void ProgramFailNextStart(std::u16string_view path, DWORD error);

// Splits a command line into its arguments (see ProgramRun::arguments).
std::vector<std::string> ProgramSplitCommandLine(std::string_view commandLine);
// Writes `text` to a standard handle (nothing for a null handle).
void ProgramPrint(HANDLE handle, std::string_view text);

struct ProcessCreation {
    std::string commandLine;
    bool asUser = false;
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    DWORD startupFlags = 0;  // STARTUPINFOA::dwFlags
    WORD showWindow = 0;     // STARTUPINFOA::wShowWindow
    std::u16string image;    // the executable found; empty when none
    ULONG sessionId = 0;
    std::u16string currentDirectory;
    std::vector<std::pair<std::u16string, std::u16string>> environment;
    DWORD error = ERROR_SUCCESS; // why the creation failed
    ULONG processId = 0;
    LONGLONG time = 0; // the host clock when the creation was asked for
};
// Every creation since the last ProgramsReset, failed ones included, in order.
std::vector<ProcessCreation> ProcessCreations();
// The same, forgotten here: what a long run asks after each step, without copying all it has made.
std::vector<ProcessCreation> ProcessCreationsTake();
// Process and thread handles that the creations gave out and nobody has closed yet.
long ProcessHandlesOpen();
// Programs whose entry has not returned yet.
long ProgramsRunning();

} // namespace host
