// The process token's privileges and machine shutdown. The process runs as an administrator's service:
// its token holds the usual privileges, all disabled until adjusted, and the token is one per process,
// so every handle from OpenProcessToken sees the same state. No shutdown is carried out; each request is
// recorded and answered as Windows answers it.
#include <windows.h>

#include <host/object.h>
#include <host/security.h>

#include "win32_internal.h"

#include <cstring>
#include <strings.h>
#include <mutex>
#include <set>

using host::win32::Fail;

namespace host
{
namespace
{

// A privilege's name paired with the low part of its local id; the high part is taken as zero
// wherever a row is matched or handed out.
struct PrivilegeRow {
    const char* name;
    DWORD luid;
};

// The privileges an administrator's token holds, by their local ids.
const PrivilegeRow kPrivileges[] = {
    {"SeTakeOwnershipPrivilege", 9}, {"SeLoadDriverPrivilege", 10},   {"SeSystemtimePrivilege", 12},
    {"SeBackupPrivilege", 17},       {"SeRestorePrivilege", 18},      {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},        {"SeChangeNotifyPrivilege", 23}, {"SeRemoteShutdownPrivilege", 24},
};

// State shared by every token handle and guarded by `lock`. `removed` holds privileges the token
// no longer has and `enabled` those currently on. The two vectors record each adjustment and each
// shutdown request in call order, for later inspection.
struct Security {
    std::mutex lock;
    std::set<std::string> removed;
    std::set<std::string> enabled;
    std::vector<PrivilegeAdjustment> adjustments;
    std::vector<ShutdownRequest> shutdowns;
};

Security& S()
{
    // Allocated once and never freed, so the state stays usable for the whole life of the process,
    // whatever the order of static destruction.
    static Security* security = new Security;
    return *security;
}

// Linear search over the table. An id with a nonzero high part never matches, so a LUID of LowPart
// 19, HighPart 1 yields null.
const PrivilegeRow* PrivilegeByLuid(const LUID& luid)
{
    for (const PrivilegeRow& row : kPrivileges)
        if (luid.HighPart == 0 && luid.LowPart == row.luid)
            return &row;
    return nullptr;
}

struct ProcessToken : Object {
    ProcessToken() : Object(ObjectKind::Other) {}
};

// True only when the handle resolves through HandleReference with `desired` and the object behind
// it is a ProcessToken. The reference taken is released before returning.
bool IsProcessToken(HANDLE handle, ACCESS_MASK desired)
{
    Object* object = nullptr;
    if (!NT_SUCCESS(HandleReference(handle, ObjectKind::Other, desired, &object, nullptr)))
        return false;
    // Other objects share ObjectKind::Other, so only the dynamic type tells a token apart.
    bool token = dynamic_cast<ProcessToken*>(object) != nullptr;
    ObjectDereference(object);
    return token;
}

} // namespace

std::vector<ShutdownRequest> ShutdownRequests()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().shutdowns;
}

std::vector<PrivilegeAdjustment> PrivilegeAdjustments()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().adjustments;
}

bool PrivilegeEnabled(const std::string& privilege)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().enabled.count(privilege) != 0;
}

// Removal also disables the privilege. Later adjustments of that name are still recorded but never
// enable it again.
void PrivilegeRemove(const std::string& privilege)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().removed.insert(privilege);
    S().enabled.erase(privilege);
}

// Empties all four collections under the lock, leaving no privilege enabled or removed and no
// records.
void SecurityReset()
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().removed.clear();
    S().enabled.clear();
    S().adjustments.clear();
    S().shutdowns.clear();
}

} // namespace host

using namespace host;

extern "C" {

// Each call makes a new ProcessToken, but all of them read and write S(), so a privilege enabled
// through one handle shows through every other.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (TokenHandle == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Only the current-process pseudo-handle is accepted; any other process handle fails with
    // ERROR_ACCESS_DENIED.
    if (ProcessHandle != GetCurrentProcess())
        return Fail(ERROR_ACCESS_DENIED);
    auto* token = new ProcessToken;
    *TokenHandle = HandleCreate(token, DesiredAccess);
    ObjectDereference(token);
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    if (lpName == nullptr || lpLuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // A non-empty system name is refused as a network path; null or "" both mean the local system.
    if (lpSystemName != nullptr && lpSystemName[0] != '\0')
        return Fail(ERROR_BAD_NETPATH);
    // Names match without regard to case: "seshutdownprivilege" yields LowPart 19, HighPart 0.
    for (const PrivilegeRow& row : kPrivileges)
        if (strcasecmp(row.name, lpName) == 0) {
            lpLuid->LowPart = row.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState, DWORD,
                           PTOKEN_PRIVILEGES PreviousState, PDWORD)
{
    if (!IsProcessToken(TokenHandle, TOKEN_ADJUST_PRIVILEGES))
        return Fail(ERROR_ACCESS_DENIED);
    // Disabling everything and returning the previous state are not supported, so asking for
    // either is rejected as an invalid parameter.
    if (DisableAllPrivileges || NewState == nullptr || PreviousState != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Every id is checked before anything changes, so a single unknown id leaves both the state
    // and the record untouched.
    for (DWORD i = 0; i < NewState->PrivilegeCount; i++)
        if (PrivilegeByLuid(NewState->Privileges[i].Luid) == nullptr)
            return Fail(ERROR_NO_SUCH_PRIVILEGE);
    bool all = true;
    std::lock_guard<std::mutex> guard(S().lock);
    // Each entry is recorded even when its privilege was removed. Example: enabling
    // SeShutdownPrivilege and a removed SeDebugPrivilege records both and enables only shutdown.
    // The call still returns TRUE, with ERROR_NOT_ALL_ASSIGNED.
    for (DWORD i = 0; i < NewState->PrivilegeCount; i++) {
        std::string name = PrivilegeByLuid(NewState->Privileges[i].Luid)->name;
        bool enable = (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        S().adjustments.push_back({name, enable});
        if (S().removed.count(name) != 0) {
            all = false;
            continue;
        }
        if (enable)
            S().enabled.insert(name);
        else
            S().enabled.erase(name);
    }
    // TRUE either way; only the last error tells whether every change applied.
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL InitiateSystemShutdownExA(LPSTR lpMachineName, LPSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason)
{
    ShutdownRequest request;
    request.machine = lpMachineName != nullptr ? lpMachineName : "";
    request.message = lpMessage != nullptr ? lpMessage : "";
    request.timeout = dwTimeout;
    request.forceAppsClosed = bForceAppsClosed != FALSE;
    request.reboot = bRebootAfterShutdown != FALSE;
    request.reason = dwReason;
    std::lock_guard<std::mutex> guard(S().lock);
    DWORD error = ERROR_SUCCESS;
    // A named machine fails as a bad network path before any privilege is checked. A local request
    // needs SeShutdownPrivilege enabled.
    if (!request.machine.empty())
        error = ERROR_BAD_NETPATH;
    else if (S().enabled.count(SE_SHUTDOWN_NAME) == 0)
        error = ERROR_PRIVILEGE_NOT_HELD;
    request.granted = error == ERROR_SUCCESS;
    // Every request is appended, granted or refused, and `granted` tells which.
    S().shutdowns.push_back(request);
    if (!request.granted)
        return Fail(error);
    return TRUE;
}

} // extern "C"
