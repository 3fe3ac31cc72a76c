// Host controls of the terminal-services sessions and their users: which sessions exist, their window
// stations and states, who is logged on to each, and that user's environment. Tokens and environment
// blocks handed out are counted, so tests can show they are all released.
#pragma once

#include <wtsapi32.h>

#include <string>
#include <utility>
#include <vector>

namespace host
{

struct Session {
    ULONG id = 0;
    std::string winStationName;
    WTS_CONNECTSTATE_CLASS state = WTSActive;
    std::u16string user; // empty: nobody is logged on
};

// Replaces the sessions (in the order the enumeration reports them) and the console's session. Until the
// first call: session 0 "Services" (disconnected, no user) and session 1 "Console" (active, user "user"),
// the console's.
void SessionsSet(std::vector<Session> sessions, ULONG consoleSession);
// Back to those first sessions, with no user environments and no enumeration failure.
void SessionsReset();
// The variables of a user's environment block (besides USERNAME, which every block carries).
void SessionUserEnvironment(std::u16string_view user, std::vector<std::pair<std::u16string, std::u16string>> variables);
// WTSEnumerateSessionsA fails with this error until it is set back to 0.
void SessionsFailEnumeration(DWORD error);

long SessionTokensOpen();
long EnvironmentBlocksLive();

} // namespace host
