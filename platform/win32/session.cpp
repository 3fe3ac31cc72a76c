// Terminal-services sessions, their users' tokens and environment blocks.
#include <wtsapi32.h>
#include <userenv.h>

#include <host/object.h>
#include <host/process.h>
#include <host/sessions.h>

#include "session.h"
#include "win32_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

using host::win32::Fail;

namespace host
{
namespace
{

// Simulates Terminal Services sessions, the user tokens for those sessions and user environment
// blocks inside the host. A single process-wide Sessions record, guarded by its mutex, holds
// several things: the session table, the console session id, extra variables for each user, an
// injected enumeration error and the set of live environment blocks. Test hooks such as
// SessionsSet, SessionUserEnvironment and SessionsFailEnumeration write that record, and the
// exported WTS and userenv functions read it. WTSQueryUserToken wraps a session's user in a
// TokenObject behind a handle, which CreateEnvironmentBlock and TokenSession later resolve through
// ReferenceToken. SessionTokensOpen and EnvironmentBlocksLive report how many tokens and blocks
// are still unreleased.
struct Sessions {
    std::mutex lock;
    std::vector<Session> sessions;
    ULONG console = 1;
    // Extra variables keyed by exact user name; they are appended after USERNAME in any block
    // built from that user's token.
    std::map<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>> environments;
    // When nonzero, WTSEnumerateSessionsA fails with this code before it allocates anything.
    DWORD enumerationError = 0;
    // Holds every pointer CreateEnvironmentBlock returned that DestroyEnvironmentBlock has not yet
    // freed; DestroyEnvironmentBlock rejects any pointer not found here.
    std::set<void*> blocks;
    Sessions() { Reset(); }
    void Reset()
    {
        // Session 0 is disconnected and has no user, so WTSQueryUserToken fails on it with
        // ERROR_NO_TOKEN; session 1 is the active console with user "user". Reset never touches
        // blocks, so blocks handed out before a reset can still be destroyed.
        sessions = {{0, "Services", WTSDisconnected, u""}, {1, "Console", WTSActive, u"user"}};
        console = 1;
        environments.clear();
        enumerationError = 0;
    }
};

Sessions& S()
{
    // The record is heap-allocated and never deleted, so it outlives static destruction.
    static Sessions* sessions = new Sessions;
    return *sessions;
}

// Raised by each TokenObject constructor and lowered by each destructor; SessionTokensOpen reports
// it.
std::atomic<long> g_tokens{0};

// The handle target that WTSQueryUserToken creates; its session id and user name are fixed at
// construction.
struct TokenObject : Object {
    TokenObject(ULONG session, std::u16string user) : Object(ObjectKind::Other), session(session), user(std::move(user))
    {
        g_tokens++;
    }
    ~TokenObject() override { g_tokens--; }
    const ULONG session;
    const std::u16string user;
};

// The referenced token behind a handle, or null.
TokenObject* ReferenceToken(HANDLE handle)
{
    Object* object = nullptr;
    // HandleReference accepts any object of kind Other, so the dynamic_cast is what rejects
    // objects that are not tokens. On that path the reference just taken is dropped, which means
    // callers only dereference a non-null result.
    if (!NT_SUCCESS(HandleReference(handle, ObjectKind::Other, 0, &object, nullptr)))
        return nullptr;
    auto* token = dynamic_cast<TokenObject*>(object);
    if (token == nullptr)
        ObjectDereference(object);
    return token;
}

} // namespace

// Replaces the whole table and the console id; user environments, the injected error and live
// blocks stay as they are.
void SessionsSet(std::vector<Session> sessions, ULONG consoleSession)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().sessions = std::move(sessions);
    S().console = consoleSession;
}

void SessionsReset()
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().Reset();
}

void SessionUserEnvironment(std::u16string_view user, std::vector<std::pair<std::u16string, std::u16string>> variables)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Overwrites any earlier list for the same user instead of merging with it.
    S().environments[std::u16string(user)] = std::move(variables);
}

void SessionsFailEnumeration(DWORD error)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().enumerationError = error;
}

long SessionTokensOpen() { return g_tokens; }

long EnvironmentBlocksLive()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return static_cast<long>(S().blocks.size());
}

namespace win32
{

bool TokenSession(HANDLE token, ULONG* session)
{
    // On failure *session is left untouched; on success the reference taken here is released
    // before returning.
    TokenObject* object = ReferenceToken(token);
    if (object == nullptr)
        return false;
    *session = object->session;
    ObjectDereference(object);
    return true;
}

} // namespace win32
} // namespace host

using namespace host;

extern "C" {

DWORD WTSGetActiveConsoleSessionId(void)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().console;
}

// One allocation: the records, then the station names they point to.
BOOL WTSEnumerateSessionsA(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOA* ppSessionInfo,
                           DWORD* pCount)
{
    // Only the current-server handle with Reserved 0 and Version 1 is accepted.
    if (hServer != WTS_CURRENT_SERVER_HANDLE || Reserved != 0 || Version != 1 || ppSessionInfo == nullptr ||
        pCount == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(S().lock);
    if (S().enumerationError != 0)
        return Fail(S().enumerationError);
    // The block holds the record array followed by each station name with its terminator. For
    // example, "Services" and "Console" need 2*sizeof(WTS_SESSION_INFOA) + 9 + 8 bytes.
    size_t size = S().sessions.size() * sizeof(WTS_SESSION_INFOA);
    for (const Session& session : S().sessions)
        size += session.winStationName.size() + 1;
    // An empty table gives size 0; one byte is still allocated so the caller gets a pointer it can
    // pass to WTSFreeMemory, along with a count of 0.
    auto* block = static_cast<char*>(calloc(1, size == 0 ? 1 : size));
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* records = reinterpret_cast<WTS_SESSION_INFOA*>(block);
    char* names = block + S().sessions.size() * sizeof(WTS_SESSION_INFOA);
    for (size_t i = 0; i < S().sessions.size(); i++) {
        const Session& session = S().sessions[i];
        memcpy(names, session.winStationName.c_str(), session.winStationName.size() + 1);
        // Each record's name pointer points into this same block, so a single WTSFreeMemory
        // releases both the records and the names.
        records[i] = {session.id, names, session.state};
        names += session.winStationName.size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(S().sessions.size());
    return TRUE;
}

void WTSFreeMemory(PVOID pMemory) { free(pMemory); }

BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken)
{
    if (phToken == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The user name is copied out under the lock, and the token is then created after the lock is
    // released.
    std::u16string user;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        auto session = std::find_if(S().sessions.begin(), S().sessions.end(),
                                    [&](const Session& candidate) { return candidate.id == SessionId; });
        if (session == S().sessions.end())
            return Fail(ERROR_FILE_NOT_FOUND);
        if (session->user.empty())
            return Fail(ERROR_NO_TOKEN);
        user = session->user;
    }
    // The reference from construction is released once the handle exists; g_tokens keeps counting
    // the object until its last reference goes.
    auto* token = new TokenObject(SessionId, user);
    *phToken = HandleCreate(token, 0xF01FF /* TOKEN_ALL_ACCESS */);
    ObjectDereference(token);
    return TRUE;
}

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit)
{
    if (lpEnvironment == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::pair<std::u16string, std::u16string>> variables;
    // With bInherit, the current process's variables come first, copied while holding that
    // process's lock.
    if (bInherit) {
        Process& process = CurrentProcess();
        std::lock_guard<std::mutex> guard(process.lock);
        variables.assign(process.environment.begin(), process.environment.end());
    }
    // A null hToken adds no user part. A non-null handle must be a token from WTSQueryUserToken;
    // anything else gives ERROR_INVALID_HANDLE.
    if (hToken != nullptr) {
        TokenObject* token = ReferenceToken(hToken);
        if (token == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        std::lock_guard<std::mutex> guard(S().lock);
        variables.emplace_back(u"USERNAME", token->user);
        // operator[] adds an empty entry for a user with no registered variables, so only USERNAME
        // is added for that user.
        for (const auto& variable : S().environments[token->user])
            variables.push_back(variable);
        ObjectDereference(token);
    }
    std::u16string block;
    // Builds the double-null-terminated UTF-16 block. For A=1 and B=2 the units are
    // "A=1\0B=2\0\0"; with no variables the block is a single terminator.
    for (const auto& [name, value] : variables)
        block += name + u"=" + value + u'\0';
    block += u'\0';
    auto* copy = static_cast<char16_t*>(malloc(block.size() * sizeof(char16_t)));
    if (copy == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    memcpy(copy, block.data(), block.size() * sizeof(char16_t));
    // The copy is registered under the session lock so that DestroyEnvironmentBlock accepts only
    // pointers produced here.
    std::lock_guard<std::mutex> guard(S().lock);
    S().blocks.insert(copy);
    *lpEnvironment = copy;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // The pointer is erased before it is freed, so destroying the same pointer a second time fails
    // with ERROR_INVALID_PARAMETER.
    if (S().blocks.erase(lpEnvironment) == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    free(lpEnvironment);
    return TRUE;
}

} // extern "C"
