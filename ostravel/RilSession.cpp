// The library's session of the device: the open thread with its attempts and pauses, and the close that
// ends it. Only Close closes the open event, after the thread has ended: the thread resets it and leaves
// it open, so a close never signals a handle that another thread already closed.
#include "Driver.h"

bool MbimRilSession::Start()
{
    WDFDEVICE device = OstravelRememberDevice(nullptr);
    if (device == nullptr)
        return false;
    PMC_DRIVER_CONTEXT driver = OstravelGetDriverContext(WdfDeviceGetDriver(device));
    if (driver == nullptr)
        return false;
    modemContextHandle = driver->modemContextHandle;
    modemId = driver->modemId;
    openEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (openEvent == nullptr)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "open event: error %lu", GetLastError());
    thread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (thread == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "open thread: error %lu", GetLastError());
        return false;
    }
    return true;
}

DWORD WINAPI MbimRilSession::ThreadProc(LPVOID session)
{
    static_cast<MbimRilSession*>(session)->OpenWithRetry();
    return 0;
}

bool MbimRilSession::OpenWithRetry()
{
    for (int attempt = 1;; attempt++) {
        sessionValue = MBIMRIL_Open(modemContextHandle, 0, 0, openEvent);
        state = RilSessionOpen;
        // What came before the session could be told is told now, ahead of anything later.
        OstravelTellUntold();
        if (sessionValue != 0) {
            if (openEvent != nullptr)
                ResetEvent(openEvent);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "library open: session 0x%x", sessionValue);
            return true;
        }
        if (attempt == OSTRAVEL_OPEN_ATTEMPTS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "library open failed %d times", attempt);
            return false;
        }
        if (MBIMRIL_Close(OSTRAVEL_NO_SESSION, 0) == 0)
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DRIVER, "releasing the library's RIL side failed");
        if (WaitOpenEvent(OSTRAVEL_OPEN_PAUSE_MS))
            return false; // a close ended the pause
    }
}

bool MbimRilSession::WaitOpenEvent(DWORD milliseconds)
{
    if (openEvent == nullptr || WaitForSingleObject(openEvent, milliseconds) != WAIT_OBJECT_0)
        return false;
    ResetEvent(openEvent);
    return true;
}

bool MbimRilSession::Close(int shutdown)
{
    if (thread != nullptr) {
        if (openEvent != nullptr)
            SetEvent(openEvent);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        thread = nullptr;
    }
    if (openEvent != nullptr) {
        CloseHandle(openEvent);
        openEvent = nullptr;
    }
    state = RilSessionClosed;
    bool closed = MBIMRIL_Close(sessionValue, shutdown) != 0;
    sessionValue = 0;
    return closed;
}

bool MbimRilSession::Stop(int shutdown)
{
    Close(shutdown);
    return true;
}
