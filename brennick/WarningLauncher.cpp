/*
 * Starts the warning program in the active user's session and disables the modem devices.
 * GetCurrentSessionID takes the first active session from the terminal-services enumeration.
 * ShowUninstallWarningDiag uses that session to get the user's token and environment block, starts
 * the program named by CStateWork's m_runPath plus kWarningProgram under that token, and waits up
 * to kWarningWaitMs for it. Each step runs only when the one before it succeeded, and the handles
 * obtained are released on every path. DisableTaluvoDriver hands the hardware-id table to
 * cmdDisable and logs the result.
 */
#include "WarningLauncher.h"

#include "DeviceCommands.h"
#include "Log.h"
#include "StateWork.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <stdio.h>

DWORD GetCurrentSessionID()
{
    PWTS_SESSION_INFOA sessions = nullptr;
    DWORD count = 0;
    // On failure the pointer and count are reset, so the loop runs zero times, nothing is freed
    // and the result is 0, the same as when no session is active.
    if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        sessions = nullptr;
        count = 0;
    }
    CLog::GetInstance()->WriteLog(2, "[GetCurrentSessionID] EnumerateSessions SessionCount=%lu", count);
    DWORD chosen = 0;
    for (DWORD i = 0; i < count; i++) {
        const WTS_SESSION_INFOA& session = sessions[i];
        CLog::GetInstance()->WriteLog(2,
                                      "[GetCurrentSessionID] Enum session: si.SessionId=%d , si.State=%d(0=active), "
                                      "pSessionInfo:si.pWinStationName=%s",
                                      session.SessionId, session.State, session.pWinStationName);
        // Only the first active session in enumeration order is taken; sessions in other states
        // are logged and skipped.
        if (session.State == WTSActive) {
            CLog::GetInstance()->WriteLog(2,
                                          "[GetCurrentSessionID] Get active si.SessionId=%d , si.State=%d(0=active), "
                                          "pSessionInfo:si.pWinStationName=%s",
                                          session.SessionId, session.State, session.pWinStationName);
            chosen = session.SessionId;
            break;
        }
    }
    // chosen is a copied id, so it stays valid after the array from WTSEnumerateSessionsA is
    // released.
    if (sessions != nullptr)
        WTSFreeMemory(sessions);
    return chosen;
}

void ShowUninstallWarningDiag()
{
    char commandLine[MAX_PATH] = {};
    // The program is named by its full path in the service's folder, never by its bare name: the search
    // for a bare name goes on through the current folder and the search path, and a copy planted there
    // would be started in the user's session.
    std::string program = CStateWork::GetInstance()->m_runPath + kWarningProgram;
    // The quotes keep a folder name with spaces as one program path; the returned length is
    // checked before CreateProcessAsUserA, not here.
    int length = snprintf(commandLine, sizeof(commandLine), "\"%s\"", program.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    HANDLE token = nullptr;
    LPVOID environment = nullptr;

    // The console session id is only logged; the session actually used comes from
    // GetCurrentSessionID.
    CLog::GetInstance()->WriteLog(2, "[ShowUninstallWarningDiag]GetActiveConsoleSessionId ,sessionID:%d",
                                  WTSGetActiveConsoleSessionId());
    DWORD session = GetCurrentSessionID();
    if (!WTSQueryUserToken(session, &token)) {
        token = nullptr;
        CLog::GetInstance()->WriteLog(2, "[ShowUninstallWarningDiag]WTSQueryUserToken Error,ErrorCode=0x%X",
                                      GetLastError());
    } else if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
        // Cleared so the cleanup skips DestroyEnvironmentBlock; a block from
        // CreateEnvironmentBlock is Unicode, which is why the process is created with
        // CREATE_UNICODE_ENVIRONMENT.
        environment = nullptr;
        CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]CreateEnvironmentBlock Error,ErrorCode=0x%X",
                                      GetLastError());
    } else if (length < 0 || static_cast<size_t>(length) >= sizeof(commandLine)) {
        // A cut path would start another program, or none.
        CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]CreateProcessAsUser Error,ErrorCode=0x%X",
                                      ERROR_FILENAME_EXCED_RANGE);
    } else if (!CreateProcessAsUserA(token, nullptr, commandLine, nullptr, nullptr, FALSE,
                                     CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                                     environment, nullptr, &startup, &process)) {
        // Zeroed so the cleanup finds null handles and closes nothing for a process that was never
        // created.
        process = {};
        CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]CreateProcessAsUser Error,ErrorCode=0x%X",
                                      GetLastError());
    } else {
        // A program still running after the wait is left running.
        switch (WaitForSingleObject(process.hProcess, kWarningWaitMs)) {
        case WAIT_OBJECT_0:
            CLog::GetInstance()->WriteLog(2, "[Info][ShowUninstallWarningDiag]WaitForSingleObject WAIT_OBJECT_0 (OK) ");
            break;
        case WAIT_TIMEOUT:
            // With the header's 15000 ms this logs 15 seconds.
            CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]WaitForSingleObject timeout = %d s",
                                          kWarningWaitMs / 1000);
            break;
        case WAIT_FAILED:
            CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]WaitForSingleObject WAIT_FAILED ");
            break;
        default:
            CLog::GetInstance()->WriteLog(2, "[Error][ShowUninstallWarningDiag]WaitForSingleObject unknown fail");
            break;
        }
    }
    // Every handle and pointer starts null and is reset on failure, so this cleanup releases only
    // what was actually obtained.
    if (process.hProcess != nullptr)
        CloseHandle(process.hProcess);
    if (process.hThread != nullptr)
        CloseHandle(process.hThread);
    if (environment != nullptr)
        DestroyEnvironmentBlock(environment);
    if (token != nullptr)
        CloseHandle(token);
    CLog::GetInstance()->WriteLog(2, "[Info][ShowUninstallWarningDiag] exit done.");
}

void CStateWork::DisableTaluvoDriver()
{
    // The count comes from the table's size, 8 with the header's rows, so adding a row needs no
    // change here.
    constexpr int count = static_cast<int>(sizeof(kModemHardwareIds) / sizeof(kModemHardwareIds[0]));
    // cmdDisable takes non-const char pointers; the table's pointers are cast, not copied, so the
    // strings are not written through.
    char* ids[count];
    for (int i = 0; i < count; i++)
        ids[i] = const_cast<char*>(kModemHardwareIds[i]);
    int result = cmdDisable(nullptr, nullptr, 0, count, ids);
    // The result is only logged; DisableTaluvoDriver returns nothing, so its caller cannot see it.
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable %d", result);
}
