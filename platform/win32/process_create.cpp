// Process creation over scripted programs. A new process context (fresh id, its session, environment and
// current directory) runs the program's entry on a Win32 thread; its process and thread handles are
// waitable objects signalled with the exit code when the entry returns.
//
// Where Windows leaves room, this host chooses:
// - The program is the command line's first token (quotes removed). A token with a path names a file
//   (".exe" added when it has no extension); a bare name is searched in the caller's executable's
//   directory, the caller's current directory, C:\Windows\System32 and C:\Windows, in that order.
// - Only the standard handles are inherited: with bInheritHandles and STARTF_USESTDHANDLES the child
//   gets its own handles to the objects behind hStdOutput and hStdError, so a pipe's write end stays open
//   until the child and every other holder have closed it. The child closes them when its entry returns.
// - Arguments are split at blanks outside double quotes; backslashes are taken literally.
#include <fileapi.h>
#include <handleapi.h>
#include <processthreadsapi.h>

#include <host/files.h>
#include <host/host.h>
#include <host/process.h>
#include <host/programs.h>

#include "kernel/executive_internal.h"
#include "kernel/hive.h"
#include "kernel/iomgr.h"
#include "session.h"
#include "win32_internal.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

using host::win32::Fail;
using host::win32::Wide;

namespace host
{
namespace
{

struct ProcessState {
    ProcessState()
    {
        KeInitializeEvent(&processEnded, NotificationEvent, FALSE);
        KeInitializeEvent(&threadEnded, NotificationEvent, FALSE);
    }
    KEVENT processEnded;
    KEVENT threadEnded;
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

std::atomic<long> g_handlesOpen{0};
std::atomic<long> g_running{0};

// A process or thread handle's object: it holds the state, never the running program, so the count of
// these objects is the count of open handles.
struct ProcessHandleObject : Object {
    ProcessHandleObject(std::shared_ptr<ProcessState> state, bool thread) : Object(ObjectKind::Process), state(state)
    {
        ObjectSetBody(this, thread ? &state->threadEnded : &state->processEnded);
        g_handlesOpen++;
    }
    ~ProcessHandleObject() override { g_handlesOpen--; }
    const std::shared_ptr<ProcessState> state;
};

struct Programs {
    std::mutex lock;
    std::map<std::u16string, ProgramEntry> entries; // by upcased full path
    std::map<std::u16string, DWORD> failNext;
    std::vector<ProcessCreation> creations;
};

Programs& P()
{
    static Programs* programs = new Programs;
    return *programs;
}

// The full Windows path of an existing regular file, or empty.
std::u16string ExistingFile(std::u16string_view path)
{
    FilesResolved resolved;
    if (FilesResolve(path, &resolved) != ERROR_SUCCESS || !resolved.exists)
        return {};
    std::error_code error;
    return std::filesystem::is_regular_file(resolved.disk, error) ? resolved.windowsPath : std::u16string();
}

std::u16string Directory(std::u16string_view path)
{
    size_t separator = path.find_last_of(u'\\');
    return std::u16string(separator == std::u16string_view::npos ? std::u16string_view() : path.substr(0, separator));
}

// Finds the executable the first token names; ERROR_FILE_NOT_FOUND when there is none.
DWORD FindExecutable(const std::string& token, const Process& caller, std::u16string* image)
{
    std::u16string name = Wide(token.c_str());
    if (name.empty())
        return ERROR_FILE_NOT_FOUND;
    size_t lastSeparator = name.find_last_of(u"\\/:");
    size_t lastStart = lastSeparator == std::u16string::npos ? 0 : lastSeparator + 1;
    if (name.find(u'.', lastStart) == std::u16string::npos)
        name += u".exe";
    std::vector<std::u16string> candidates;
    if (lastSeparator != std::u16string::npos) {
        candidates.push_back(name);
    } else {
        std::lock_guard<std::mutex> guard(caller.lock);
        for (const std::u16string& directory : {Directory(caller.imagePath), caller.currentDirectory,
                                                std::u16string(u"C:\\Windows\\System32"), std::u16string(u"C:\\Windows")})
            if (!directory.empty())
                candidates.push_back(directory + (directory.ends_with(u'\\') ? u"" : u"\\") + name);
    }
    for (const std::u16string& candidate : candidates) {
        *image = ExistingFile(candidate);
        if (!image->empty())
            return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Reads an environment block ("name=value" strings, an empty one ending the block).
template <class C>
std::vector<std::pair<std::u16string, std::u16string>> ParseEnvironment(const C* block)
{
    std::vector<std::pair<std::u16string, std::u16string>> variables;
    while (*block != 0) {
        std::basic_string<C> entry(block);
        block += entry.size() + 1;
        std::u16string text;
        if constexpr (std::is_same_v<C, char>)
            text = Wide(entry.c_str());
        else
            text = entry;
        size_t equals = text.find(u'=', 1); // "=C:=C:\..." entries start with '='
        if (equals != std::u16string::npos)
            variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

HANDLE InheritedCopy(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    Object* object = nullptr;
    ACCESS_MASK granted = 0;
    if (!NT_SUCCESS(HandleReference(handle, ObjectKind::Any, 0, &object, &granted)))
        return nullptr;
    HANDLE copy = HandleCreate(object, granted);
    ObjectDereference(object);
    return copy;
}

struct Launch {
    ProgramEntry entry;
    ProgramRun run;
    std::shared_ptr<ProcessState> state;
    std::shared_ptr<Process> process;
};

void CloseStandardHandles(const ProgramRun& run)
{
    for (HANDLE handle : {run.standardOutput, run.standardError})
        if (handle != nullptr)
            CloseHandle(handle);
}

// Programs run on Win32 threads kept for reuse: a thread whose program returned waits for the next one,
// so that a run starting a program per step does not start a thread per program. A program starts as on
// a thread of its own: in its process, with no last error, and what it leaves owned (mutexes) is
// abandoned when it returns. Programs running at once have threads of their own. A waiting thread is an
// idle host thread: the clock does not wait for it, and a hand-over counts it runnable at once.
struct ProgramThread {
    exec::ThreadRecord* record = nullptr;
    std::unique_ptr<Launch> launch; // under the dispatcher lock
    DWORD id = 0;
};

// Threads waiting for a program (under the dispatcher lock).
std::vector<ProgramThread*>& IdleProgramThreads()
{
    static auto* idle = new std::vector<ProgramThread*>;
    return *idle;
}

void RunProgram(Launch& launch)
{
    SetCurrentProcess(launch.process);
    SetLastError(ERROR_SUCCESS);
    KIRQL irql;
    int locks;
    CallbackEnter("program", &irql, &locks);
    DWORD code = launch.entry(launch.run);
    CallbackLeave("program", irql, locks);
    win32::AbandonMutexesOf(&exec::Self());
    CloseStandardHandles(launch.run);
    SetCurrentProcess(nullptr);
    launch.state->exitCode = code;
    KeSetEvent(&launch.state->threadEnded, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&launch.state->processEnded, IO_NO_INCREMENT, FALSE);
    g_running--;
}

DWORD WINAPI ProgramThreadMain(LPVOID context)
{
    auto* self = static_cast<ProgramThread*>(context);
    // Read by others only once the thread is idle.
    self->record = &exec::Self();
    self->id = GetCurrentThreadId();
    for (;;) {
        std::unique_ptr<Launch> launch;
        {
            exec::Lock lock(exec::X().lock);
            while (self->launch == nullptr)
                exec::IdleWait(lock, *self->record);
            launch = std::move(self->launch);
        }
        RunProgram(*launch);
        launch.reset();
        exec::Lock lock(exec::X().lock);
        IdleProgramThreads().push_back(self);
    }
}

// Hands `launch` to an idle program thread, or to a new one; the thread's id, or 0 with the error set
// and `launch` left to the caller.
DWORD StartOnProgramThread(std::unique_ptr<Launch>& launch)
{
    {
        exec::Lock lock(exec::X().lock);
        auto& idle = IdleProgramThreads();
        if (!idle.empty()) {
            ProgramThread* thread = idle.back();
            idle.pop_back();
            thread->launch = std::move(launch);
            exec::WakeIdle(thread->record);
            return thread->id;
        }
    }
    auto made = std::make_unique<ProgramThread>();
    made->launch = std::move(launch);
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, ProgramThreadMain, made.get(), 0, &id);
    if (handle == nullptr) {
        launch = std::move(made->launch);
        return 0;
    }
    CloseHandle(handle);
    made.release(); // lives as long as its thread, which waits for programs to the end
    return id;
}

struct Request {
    LPCSTR applicationName;
    LPSTR commandLine;
    BOOL inheritHandles;
    DWORD creationFlags;
    LPVOID environment;
    LPCSTR currentDirectory;
    LPSTARTUPINFOA startup;
    LPPROCESS_INFORMATION information;
    bool asUser;
    ULONG sessionId;
};

DWORD Start(const Request& request, ProcessCreation* record, bool* recorded)
{
    Process& caller = CurrentProcess();
    record->time = ClockNow();
    record->commandLine = request.commandLine != nullptr ? request.commandLine : "";
    record->asUser = request.asUser;
    record->inheritHandles = request.inheritHandles;
    record->creationFlags = request.creationFlags;
    record->sessionId = request.sessionId;
    if (request.startup != nullptr) {
        record->startupFlags = request.startup->dwFlags;
        record->showWindow = request.startup->wShowWindow;
    }
    if (request.applicationName != nullptr || request.commandLine == nullptr || request.startup == nullptr ||
        request.information == nullptr || (request.creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) != 0)
        return ERROR_INVALID_PARAMETER;
    ProgramRun run;
    run.commandLine = record->commandLine;
    run.arguments = ProgramSplitCommandLine(run.commandLine);
    if (run.arguments.empty())
        return ERROR_FILE_NOT_FOUND;
    DWORD error = FindExecutable(run.arguments[0], caller, &record->image);
    if (error != ERROR_SUCCESS)
        return error;
    ProgramEntry entry;
    {
        std::lock_guard<std::mutex> guard(P().lock);
        auto failure = P().failNext.find(io::Upcase(record->image));
        if (failure != P().failNext.end()) {
            error = failure->second;
            P().failNext.erase(failure);
            return error;
        }
        auto bound = P().entries.find(io::Upcase(record->image));
        if (bound == P().entries.end())
            return ERROR_BAD_EXE_FORMAT;
        entry = bound->second;
    }
    if (request.environment != nullptr) {
        record->environment = (request.creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0
                                  ? ParseEnvironment(static_cast<const char16_t*>(request.environment))
                                  : ParseEnvironment(static_cast<const char*>(request.environment));
    } else {
        std::lock_guard<std::mutex> guard(caller.lock);
        record->environment.assign(caller.environment.begin(), caller.environment.end());
    }
    if (request.currentDirectory != nullptr) {
        record->currentDirectory = Wide(request.currentDirectory);
    } else {
        std::lock_guard<std::mutex> guard(caller.lock);
        record->currentDirectory = caller.currentDirectory;
    }

    std::shared_ptr<Process> child = ProcessCreate(record->image);
    child->sessionId = request.sessionId;
    child->currentDirectory = record->currentDirectory;
    for (const auto& [name, value] : record->environment)
        child->environment[name] = value;
    record->processId = child->id;

    auto launch = std::make_unique<Launch>();
    launch->entry = std::move(entry);
    launch->run = std::move(run);
    launch->state = std::make_shared<ProcessState>();
    launch->process = child;
    if (request.inheritHandles && (request.startup->dwFlags & STARTF_USESTDHANDLES) != 0) {
        launch->run.standardOutput = InheritedCopy(request.startup->hStdOutput);
        launch->run.standardError = InheritedCopy(request.startup->hStdError);
    }
    std::shared_ptr<ProcessState> state = launch->state;
    // Recorded before the program runs, so that what it starts itself is recorded after it; counted as
    // running first, so that a recorded program is never seen as ended before it ran.
    g_running++;
    size_t slot = 0;
    {
        std::lock_guard<std::mutex> guard(P().lock);
        slot = P().creations.size();
        P().creations.push_back(*record);
    }
    *recorded = true;
    DWORD threadId = StartOnProgramThread(launch);
    if (threadId == 0) {
        error = GetLastError();
        {
            std::lock_guard<std::mutex> guard(P().lock);
            if (slot < P().creations.size()) // not taken meanwhile
                P().creations[slot].error = error;
        }
        g_running--;
        CloseStandardHandles(launch->run);
        return error;
    }
    auto* process = new ProcessHandleObject(state, false);
    auto* processThread = new ProcessHandleObject(state, true);
    request.information->hProcess = HandleCreate(process, PROCESS_ALL_ACCESS);
    request.information->hThread = HandleCreate(processThread, THREAD_ALL_ACCESS);
    ObjectDereference(process);
    ObjectDereference(processThread);
    request.information->dwProcessId = child->id;
    request.information->dwThreadId = threadId;
    return ERROR_SUCCESS;
}

BOOL Create(const Request& request)
{
    ProcessCreation record;
    bool recorded = false;
    DWORD error = Start(request, &record, &recorded);
    record.error = error;
    if (!recorded) {
        std::lock_guard<std::mutex> guard(P().lock);
        P().creations.push_back(std::move(record));
    }
    if (error != ERROR_SUCCESS)
        return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

void ProgramInstall(std::u16string_view path, ProgramEntry entry)
{
    std::u16string name(path);
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    std::u16string image = ExistingFile(path);
    std::lock_guard<std::mutex> guard(P().lock);
    P().entries[io::Upcase(image.empty() ? name : image)] = std::move(entry);
}

void ProgramsReset()
{
    std::lock_guard<std::mutex> guard(P().lock);
    P().entries.clear();
    P().failNext.clear();
    P().creations.clear();
}

void ProgramFailNextStart(std::u16string_view path, DWORD error)
{
    std::u16string image = ExistingFile(path);
    std::lock_guard<std::mutex> guard(P().lock);
    P().failNext[io::Upcase(image.empty() ? std::u16string(path) : image)] = error;
}

std::vector<std::string> ProgramSplitCommandLine(std::string_view commandLine)
{
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool any = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any)
                arguments.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current.push_back(c);
            any = true;
        }
    }
    if (any)
        arguments.push_back(std::move(current));
    return arguments;
}

void ProgramPrint(HANDLE handle, std::string_view text)
{
    if (handle == nullptr || text.empty())
        return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::vector<ProcessCreation> ProcessCreations()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return P().creations;
}

std::vector<ProcessCreation> ProcessCreationsTake()
{
    std::lock_guard<std::mutex> guard(P().lock);
    return std::exchange(P().creations, {});
}

long ProcessHandlesOpen() { return g_handlesOpen; }

long ProgramsRunning() { return g_running; }

} // namespace host

using namespace host;

extern "C" {

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    return Create({lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment,
                   lpCurrentDirectory, lpStartupInfo, lpProcessInformation, false, CurrentProcess().sessionId});
}

BOOL CreateProcessAsUserA(HANDLE hToken, LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                          LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                          LPPROCESS_INFORMATION lpProcessInformation)
{
    ULONG session = 0;
    if (!win32::TokenSession(hToken, &session))
        return Fail(ERROR_INVALID_HANDLE);
    return Create({lpApplicationName, lpCommandLine, bInheritHandles, dwCreationFlags, lpEnvironment,
                   lpCurrentDirectory, lpStartupInfo, lpProcessInformation, true, session});
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    Object* object = nullptr;
    NTSTATUS status = HandleReference(hProcess, ObjectKind::Process, 0, &object, nullptr);
    if (!NT_SUCCESS(status))
        return Fail(win32::ErrorFromStatus(status));
    if (lpExitCode == nullptr) {
        ObjectDereference(object);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *lpExitCode = static_cast<ProcessHandleObject*>(object)->state->exitCode;
    ObjectDereference(object);
    return TRUE;
}

} // extern "C"
