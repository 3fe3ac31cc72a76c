// Terminal-services sessions of the local server: their ids, window stations and connection states, and
// the primary token of a session's user. Sessions are host controls (host/sessions.h).
#pragma once

#include <windef.h>

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOA {
    DWORD SessionId;
    LPSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOA, *PWTS_SESSION_INFOA;

extern "C" {

// The session attached to the physical console; 0xFFFFFFFF while none is.
DWORD WTSGetActiveConsoleSessionId(void);
// Local server only; Reserved 0 and Version 1. The list is freed with WTSFreeMemory.
BOOL WTSEnumerateSessionsA(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOA* ppSessionInfo,
                           DWORD* pCount);
void WTSFreeMemory(PVOID pMemory);
// A primary token of the user logged on to the session, closed with CloseHandle. ERROR_NO_TOKEN when the
// session has no user, ERROR_FILE_NOT_FOUND when there is no such session.
BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

} // extern "C"
