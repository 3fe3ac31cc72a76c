/*
 * Runs the service's worker. One CStateWork, created on first use, owns five auto-reset events, a
 * polling timer, a power-notification registration and the two MBN event sinks. StartThread
 * launches Work, which waits for the start event, registers the sinks, starts the timer, watches
 * the filter registry key, and then loops on four of the events until the stop event. Timer ticks
 * and interface arrivals signal the interface event, which writes radio state, stops the timer and
 * checks the filter. Power resumes signal the resume event, and key changes answer an uninstall
 * request. The timer and power callbacks and the interface sink only set or reset events, so the
 * event work itself runs on the worker thread.
 */
#include "StateWork.h"

#include "Log.h"
#include "MbnEvents.h"

#include <objbase.h>
#include <string.h>

#include <new>

// Set to 1 when the worker answers an uninstall request and cleared by the next interface removal.
// While it is 1, interface arrivals do not retrigger the filter check.
std::atomic<int> g_uninstallHandled{0};

namespace
{

// Stored only by GetInstance. Current reads it without creating, so the stop path never builds a
// worker.
std::atomic<CStateWork*> g_stateWork{nullptr};

// Both key additions or deletions and value writes count as a change.
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

} // namespace

// Returns null only when the first construction runs out of memory. Nothing is stored then, so a
// later call tries again.
CStateWork* CStateWork::GetInstance()
{
    CStateWork* work = g_stateWork.load(std::memory_order_acquire);
    if (work == nullptr) {
        try {
            work = new CStateWork();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        g_stateWork.store(work, std::memory_order_release);
    }
    return work;
}

CStateWork* CStateWork::Current()
{
    return g_stateWork.load(std::memory_order_acquire);
}

// Handles start as INVALID_HANDLE_VALUE or null so the destructor can tell which were created.
// m_comInitialized is cleared only when CoInitializeEx fails, so CoUninitialize pairs with a
// successful initialisation. The power subscription passes this object to PowerEventCallback as
// its context.
CStateWork::CStateWork()
    : m_thread(INVALID_HANDLE_VALUE), m_startEvent(INVALID_HANDLE_VALUE), m_stopEvent(INVALID_HANDLE_VALUE),
      m_regChangeNotifyEvent(INVALID_HANDLE_VALUE), m_mbbInterfaceMonitorEvent(nullptr),
      m_pwrResumeMonitorEvent(nullptr), m_comInitialized(1), m_radioCookie(0), m_radioContainer(nullptr),
      m_radioPoint(nullptr), m_radioSink(nullptr), m_managerCookie(0), m_managerContainer(nullptr),
      m_managerPoint(nullptr), m_managerSink(nullptr), m_timerQueue(nullptr), m_timer(nullptr), m_timerCreated(0),
      m_powerRegistration(nullptr), m_powerRegistrationResult(0), m_powerSubscription{PowerEventCallback, this}
{
    char module[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    // A cut path names another directory: treated as unreadable.
    if (length != 0 && length < MAX_PATH) {
        char* lastSeparator = strrchr(module, '\\');
        if (lastSeparator != nullptr)
            lastSeparator[1] = '\0';
        // Keeps the trailing backslash: C:\Svc\x.exe becomes C:\Svc\. The field stays empty when
        // the path cannot be read.
        m_runPath = module;
        CLog::GetInstance()->WriteLog(2, "m_runPath:%s", m_runPath.c_str());
    }
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result)) {
        m_comInitialized = 0;
        CLog::GetInstance()->WriteLog(2, "CoInitializeEx Failed(%x)\n", result);
    }
    // The result is kept so the destructor unregisters only a registration that succeeded.
    m_powerRegistrationResult =
        PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &m_powerSubscription, &m_powerRegistration);
}

CStateWork::~CStateWork()
{
    // Skips both sentinels: INVALID_HANDLE_VALUE from the constructor and null from a failed
    // CreateEventA.
    for (HANDLE event : {m_startEvent, m_stopEvent, m_regChangeNotifyEvent, m_mbbInterfaceMonitorEvent,
                         m_pwrResumeMonitorEvent})
        if (event != nullptr && event != INVALID_HANDLE_VALUE)
            CloseHandle(event);
    if (m_comInitialized == 1)
        CoUninitialize();
    if (m_powerRegistrationResult == ERROR_SUCCESS)
        PowerUnregisterSuspendResumeNotification(m_powerRegistration);
    // Each non-null field holds one reference taken during registration; the sinks are released
    // before the points and containers.
    for (IUnknown* held : std::initializer_list<IUnknown*>{m_radioSink, m_managerSink, m_radioPoint, m_managerPoint,
                                                          m_radioContainer, m_managerContainer})
        if (held != nullptr)
            held->Release();
}

// Creates the five events in the listed order and returns 0 at the first failure. Events already
// made stay in their fields for the destructor. m_thread is set to null first, so it stays null
// until StartThread stores a handle.
int CStateWork::InitWork()
{
    struct {
        HANDLE* event;
        const char* failure;
    } const events[] = {
        {&m_startEvent, "[Fail][CStateWork::InitWork] Create START_EVENT Event Fail."},
        {&m_stopEvent, "[Fail][CStateWork::InitWork] Create STOP_EVENT Event Fail."},
        {&m_regChangeNotifyEvent, "[Fail][CStateWork::InitWork] Create REG_CHANGE_NOTIFY_EVENT Event Fail."},
        {&m_mbbInterfaceMonitorEvent, "[Fail][CStateWork::InitWork] Create MBB_INTERFACE_MONITOR_EVENT Event Fail."},
        {&m_pwrResumeMonitorEvent, "[Fail][CStateWork::InitWork] Create PWR_RESUME_MONITOR_EVENT Event Fail."},
    };
    m_thread = nullptr;
    // Each event is auto-reset and starts unsignalled, so one SetEvent wakes one wait, which then
    // clears it.
    for (const auto& event : events) {
        *event.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (*event.event == nullptr) {
            CLog::GetInstance()->WriteLog(0, "%s", event.failure);
            return 0;
        }
    }
    return 1;
}

void CStateWork::StartThread()
{
    // The start event is set even when thread creation fails. Work waits on it first, so the
    // thread does nothing until the event is set.
    m_thread = CreateThread(nullptr, 0, TheadWork, this, 0, nullptr);
    if (m_thread == nullptr) // the service runs on without its worker: say so
        CLog::GetInstance()->WriteLog(0, "[Fail][CStateWork::StartThread] CreateThread Fail(%lu).", GetLastError());
    SetEvent(m_startEvent);
}

// Sets the stop event first, then waits without a timeout for the worker thread to return from
// Work.
void CStateWork::StopWork()
{
    SetEvent(m_stopEvent);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::StopWork] Wait Thread Stop\n");
    WaitForSingleObject(m_thread, INFINITE);
}

// Runs Work to completion; the thread's exit code is always 1.
DWORD WINAPI CStateWork::TheadWork(LPVOID context)
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::TheadWork] Enter TheadWork.");
    static_cast<CStateWork*>(context)->Work();
    return 1;
}

void CStateWork::ArmFilterKeyNotification(HKEY key)
{
    // An asynchronous, one-shot watch over the key and its subtree: the next change signals
    // m_regChangeNotifyEvent once, and the watch must be armed again after each signal. A failure
    // is only logged, and the key stays unwatched until the next arm.
    LSTATUS error = RegNotifyChangeKeyValue(key, TRUE, kNotifyFilter, m_regChangeNotifyEvent, TRUE);
    if (error != ERROR_SUCCESS)
        CLog::GetInstance()->WriteLog(2, "Error in RegNotifyChangeKeyValue (%d)", error);
}

// Runs on the worker thread from start to stop. Both registrations and the timer are tried even
// when earlier steps fail. Only the timer's result is kept; SetInitRadioState uses it to decide
// whether to retry GetInterfaces.
void CStateWork::Work()
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Enter work function");
    WaitForSingleObject(m_startEvent, INFINITE);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Triger Service Start Event.");

    HRESULT result = RegisterMbnInterfaceMonitorEvent();
    if (FAILED(result))
        CLog::GetInstance()->WriteLog(2, "RegisterMbnInterfaceMonitorEvent Fail(%x)", result);
    else
        CLog::GetInstance()->WriteLog(2, "RegisterMbnInterfaceMonitorEvent success");
    result = RegisterRadioStateCallback();
    if (FAILED(result))
        CLog::GetInstance()->WriteLog(2, "RegisterRadioStateCallback Fail(%x)", result);
    else
        CLog::GetInstance()->WriteLog(2, "RegisterRadioStateCallback Success(%x)", result);
    // The first tick comes at once, with due time 0, so the interface check runs as soon as the
    // loop starts waiting. Ticks then repeat every kInterfacePollMs until a check succeeds and
    // stops the timer.
    m_timerCreated = CreateMbbInterfaceTimer();

    // A key that cannot be opened now stays unwatched for this run.
    HKEY filterKey = nullptr;
    LSTATUS error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_ALL_ACCESS, &filterKey);
    if (error != ERROR_SUCCESS) {
        filterKey = nullptr;
        CLog::GetInstance()->WriteLog(2, "Error in RegOpenKeyEx (%d).\n", error);
    } else {
        ArmFilterKeyNotification(filterKey);
    }
    CLog::GetInstance()->WriteLog(2, "begin wait for event");

    // The order fixes the WAIT_OBJECT_0 + n cases below. Stop is index 0, and the wait reports the
    // lowest signalled index, so stop wins when several events are signalled together.
    const HANDLE events[] = {m_stopEvent, m_regChangeNotifyEvent, m_mbbInterfaceMonitorEvent,
                             m_pwrResumeMonitorEvent};
    for (;;) {
        DWORD signalled = WaitForMultipleObjects(4, events, FALSE, INFINITE);
        if (signalled == WAIT_OBJECT_0) {
            OnStopEvent(filterKey);
            return;
        }
        // An event whose work runs out of memory is given up, logged; the worker waits for the next.
        try {
            switch (signalled) {
            case WAIT_OBJECT_0 + 1:
                OnRegChangeNotifyEvent(filterKey);
                break;
            case WAIT_OBJECT_0 + 2:
                OnMbbInterfaceMonitorEvent();
                break;
            case WAIT_OBJECT_0 + 3:
                OnPwrResumeMonitorEvent();
                break;
            // Only WAIT_FAILED can land here, because events are never abandoned and the wait has
            // no timeout; the loop then waits again.
            default:
                CLog::GetInstance()->WriteLog(
                    2, "[Infomation][CStateWork::Work] Error in WaitForMultipleObjects (%d)", GetLastError());
                break;
            }
        } catch (const std::bad_alloc&) {
            CLog::GetInstance()->WriteLog(0, "[Error][CStateWork::Work] Out of memory, event %lu given up",
                                          signalled);
        }
        CLog::GetInstance()->WriteLog(2, "begin wait for event");
    }
}

// The COM pointers stay: they go with the process.
void CStateWork::OnStopEvent(HKEY filterKey)
{
    // Runs on the worker thread just before Work returns. It closes the watched key, stops the
    // timer with its callbacks drained, and unadvises each sink whose cookie is set.
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Triger Service Stop Event");
    if (filterKey != nullptr)
        RegCloseKey(filterKey);
    DestroyMbbInterfaceTimer();
    // A nonzero cookie comes only from a call to Advise, and that call is made only after the
    // point field has been set.
    if (m_radioCookie != 0)
        m_radioPoint->Unadvise(m_radioCookie);
    if (m_managerCookie != 0)
        m_managerPoint->Unadvise(m_managerCookie);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Exit Success");
}

// Reads the uninstall value from the open filter key. A missing or unreadable value logs its
// status and counts as no request.
bool UninstallRequested(HKEY filterKey)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = REG_NONE;
    LSTATUS error =
        RegQueryValueExA(filterKey, kUninstallValue, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (error != ERROR_SUCCESS) {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] query REG_UNINSTALL_KEY fail:%d", error);
        return false;
    }
    // A shorter value, or one of another type, whose first byte is 1 is not the filter's word.
    return type == REG_DWORD && size == sizeof(value) && value == 1;
}

// Every change under the key while QuenmarkUninstall reads 1 answers the removal again. The watch is
// one-shot: it is armed again before the value is read, so that a change made while the value is read
// or the removal is answered signals again instead of going unseen.
void CStateWork::OnRegChangeNotifyEvent(HKEY filterKey)
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Triger Reg Change Notify Event");
    if (filterKey == nullptr)
        return;
    ArmFilterKeyNotification(filterKey);
    if (UninstallRequested(filterKey)) {
        // Set before the warning and the driver change, so interface arrivals while they run no
        // longer retrigger the filter check.
        g_uninstallHandled = 1;
        ShowUninstallWarningDiag();
        DisableTaluvoDriver();
    }
}

// Entered on timer ticks and interface arrivals. A failed radio read leaves the timer running, so
// the next tick tries again. On success the timer is stopped and the filter check follows.
void CStateWork::OnMbbInterfaceMonitorEvent()
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Triger MBB_INTERFACE_MONITOR_EVENT Event");
    HRESULT result = SetInitRadioState();
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, "SetInitRadioState Fail(%x)\n", result);
        return;
    }
    DestroyMbbInterfaceTimer();
    // A tick that came while the radio was read would run the whole check (perhaps a needless
    // reinstallation) a second time; a real arrival signals again after this.
    ResetEvent(m_mbbInterfaceMonitorEvent);
    CheckFilterInstallation();
}

// After a resume, lists the interfaces with retries, and sets the power-resume flag under the
// filter key only if that succeeds.
void CStateWork::OnPwrResumeMonitorEvent()
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Triger PWR_RESUME_MONITOR_EVENT Event");
    HRESULT result = CheckMbbInterfaceExist();
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] CheckMbbInterfaceExist result(%d)", result);
    if (SUCCEEDED(result)) {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] set power resume key");
        SetPowerResumeKey();
    }
}

// Opens the filter key for each write and closes it afterwards. RegSetKeyValueA creates the subkey
// if needed and writes its default value as a 4-byte DWORD. Each format takes the status as its
// one argument. The returned status is the open's on failure, otherwise the write's.
LSTATUS WriteFilterSubkeyDword(const char* subkey, DWORD value, const char* openFailure, const char* written)
{
    HKEY key = nullptr;
    LSTATUS error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS) {
        CLog::GetInstance()->WriteLog(2, openFailure, error);
        return error;
    }
    error = RegSetKeyValueA(key, subkey, nullptr, REG_DWORD, &value, sizeof(value));
    CLog::GetInstance()->WriteLog(2, written, error);
    RegCloseKey(key);
    return error;
}

void CStateWork::SetPowerResumeKey()
{
    WriteFilterSubkeyDword(kPowerResumeSubkey, 1, "Error in RegOpenKeyEx (%d).", "RegSetValueEx BrennickPowerResume %d");
}

// Writes each interface's radio state. GetInterfaces is retried here only when the timer could not
// be created; with a timer, a failure leaves it running and the next tick serves as the retry.
HRESULT CStateWork::SetInitRadioState()
{
    CLog::GetInstance()->WriteLog(2, "SetInitRadioState Enter");
    return WalkInterfaces(true, m_timerCreated != 1);
}

// Lists the interfaces with retries and writes nothing; the result is the first failure met, or
// success.
HRESULT CStateWork::CheckMbbInterfaceExist()
{
    return WalkInterfaces(false, true);
}

// Gets the interface list from a fresh manager, then queries IMbnRadio on each element and, when
// asked, writes its software state. The first failing step ends the walk and its HRESULT is
// returned. After the manager and the array are obtained, both are freed on every path.
HRESULT CStateWork::WalkInterfaces(bool writeRadioState, bool retry)
{
    IMbnInterfaceManager* manager = nullptr;
    HRESULT result = CoCreateInstance(CLSID_MbnInterfaceManager, nullptr, CLSCTX_ALL, IID_IMbnInterfaceManager,
                                      reinterpret_cast<void**>(&manager));
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, "CoCreateInstance IID_IMbnInterfaceManager Failed(%x)\n", result);
        return result;
    }
    SAFEARRAY* interfaces = nullptr;
    if (!retry) {
        result = manager->GetInterfaces(&interfaces);
    } else {
        // Every failed try sleeps, including the last, so a run where every try fails sleeps
        // kInterfaceTries times before giving up.
        for (ULONG attempt = 0; attempt < kInterfaceTries; attempt++) {
            result = manager->GetInterfaces(&interfaces);
            if (SUCCEEDED(result)) {
                CLog::GetInstance()->WriteLog(2, "GetInterfaces success(%lu)\n", attempt);
                break;
            }
            CLog::GetInstance()->WriteLog(2, "GetInterfaces Retry(%lu) Fail\n", attempt);
            Sleep(kInterfacePollMs);
        }
    }
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, "GetInterfaces Fail\n");
        manager->Release();
        return result;
    }
    LONG lower = 0;
    // An empty array has bounds 0 and -1, so the loop runs zero times and the walk succeeds. If a
    // bound cannot be read, the failed result also keeps the loop from running.
    LONG upper = -1;
    result = SafeArrayGetLBound(interfaces, 1, &lower);
    if (FAILED(result))
        CLog::GetInstance()->WriteLog(2, "SafeArrayGetLBound Fail\n");
    else if (FAILED(result = SafeArrayGetUBound(interfaces, 1, &upper)))
        CLog::GetInstance()->WriteLog(2, "SafeArrayGetUBound Fail\n");
    else
        CLog::GetInstance()->WriteLog(2, "lLower:%lu-%lu\n", lower, upper);
    // An element that cannot be read, or has no radio interface, ends the walk with that failure,
    // and later interfaces are not visited.
    for (LONG index = lower; SUCCEEDED(result) && index <= upper; index++) {
        IMbnInterface* item = nullptr;
        result = SafeArrayGetElement(interfaces, &index, &item);
        if (FAILED(result)) {
            CLog::GetInstance()->WriteLog(2, "SafeArrayGetElement Fail\n");
            break;
        }
        IMbnRadio* radio = nullptr;
        result = item->QueryInterface(IID_IMbnRadio, reinterpret_cast<void**>(&radio));
        if (FAILED(result)) {
            CLog::GetInstance()->WriteLog(2, "QueryInterface IMbnRadio Fail\n");
            item->Release();
            break;
        }
        if (writeRadioState) {
            // Each interface starts from "off", and only a state that was read is written: a failed
            // read must not become a radio wish that the filter acts on.
            MBN_RADIO software = MBN_RADIO_OFF;
            MBN_RADIO hardware = MBN_RADIO_OFF;
            HRESULT softwareRead = radio->get_SoftwareRadioState(&software);
            // The hardware state is only logged, so its read result is not checked.
            radio->get_HardwareRadioState(&hardware);
            CLog::GetInstance()->WriteLog(2, "CMbnRadioEvents::INIT softRadio(%d)---hardRadio(%d)\n", software,
                                          hardware);
            if (SUCCEEDED(softwareRead))
                WriteFilterSubkeyDword(kRadioStateSubkey, static_cast<DWORD>(software),
                                       "Error in RegOpenKeyEx (%d).\n", "RegSetValueEx REG_RADIO_STATE_KEY %d");
        }
        radio->Release();
        item->Release();
    }
    SafeArrayDestroy(interfaces);
    manager->Release();
    return result;
}

// Returns 1 with both a queue and a timer, otherwise 0. When only the timer fails, the queue stays
// in m_timerQueue and DestroyMbbInterfaceTimer deletes it. WT_EXECUTEDEFAULT runs the callback on
// a thread-pool thread.
int CStateWork::CreateMbbInterfaceTimer()
{
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::CreateMbbInterfaceTimer] CreateMbbInterfaceTimer");
    m_timerQueue = CreateTimerQueue();
    if (m_timerQueue == nullptr)
        return 0;
    if (!CreateTimerQueueTimer(&m_timer, m_timerQueue, MbbInterfaceTimerCallback, this, 0, kInterfacePollMs,
                               WT_EXECUTEDEFAULT)) {
        m_timer = nullptr;
        CLog::GetInstance()->WriteLog(0, "[Error][CStateWork::CreateMbbInterfaceTimer] CreateTimerQueueTimer fail %d",
                                      GetLastError());
        return 0;
    }
    return 1;
}

void CStateWork::DestroyMbbInterfaceTimer()
{
    if (m_timerQueue == nullptr)
        return;
    if (m_timer != nullptr) {
        // INVALID_HANDLE_VALUE makes the delete wait for a running callback to finish, so no tick
        // can set the event after this returns.
        BOOL deleted = DeleteTimerQueueTimer(m_timerQueue, m_timer, INVALID_HANDLE_VALUE);
        m_timer = nullptr;
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::DestroyMbbInterfaceTimer] DeleteTimerQueueTimer-%d-%d",
                                      deleted, GetLastError());
    }
    BOOL deleted = DeleteTimerQueueEx(m_timerQueue, INVALID_HANDLE_VALUE);
    m_timerQueue = nullptr;
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::DestroyMbbInterfaceTimer] DeleteTimerQueueEx-%d-%d",
                                  deleted, GetLastError());
}

// Runs on a timer thread and only sets the event, so the check itself runs on the worker thread.
void CALLBACK CStateWork::MbbInterfaceTimerCallback(PVOID context, BOOLEAN)
{
    SetEvent(static_cast<CStateWork*>(context)->m_mbbInterfaceMonitorEvent);
}

// Suspend withdraws a resume signal the worker has not taken yet, and PBT_APMRESUMESUSPEND sets
// it. PBT_APMRESUMEAUTOMATIC and other types are only logged. The context is the CStateWork given
// in the constructor's subscription.
ULONG CALLBACK CStateWork::PowerEventCallback(PVOID context, ULONG type, PVOID)
{
    auto* work = static_cast<CStateWork*>(context);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::PowerEventCallback] Enter PowerEventCallback.Type:%lu",
                                  type);
    switch (type) {
    case PBT_APMSUSPEND:
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMSUSPEND(%lu)", type);
        work->TriggerPwrResumeMonitorEvent(0);
        break;
    case PBT_APMRESUMESUSPEND:
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMRESUMESUSPEND(%lu)",
                                      type);
        work->TriggerPwrResumeMonitorEvent(1);
        break;
    case PBT_APMRESUMEAUTOMATIC:
        CLog::GetInstance()->WriteLog(
            2, "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMRESUMEAUTOMATIC(%lu)", type);
        break;
    default:
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::PowerEventCallback] Enter other(%lu)", type);
        break;
    }
    return 0;
}

// Nonzero sets the event for the worker, and zero resets it, withdrawing a signal not yet taken.
// The event is auto-reset, so several sets before the worker wakes lead to one run.
void CStateWork::TriggerMbbInterfaceMonitorEvent(int flag)
{
    if (flag != 0)
        SetEvent(m_mbbInterfaceMonitorEvent);
    else
        ResetEvent(m_mbbInterfaceMonitorEvent);
}

// Follows the same rules as TriggerMbbInterfaceMonitorEvent, for the power-resume event.
void CStateWork::TriggerPwrResumeMonitorEvent(int flag)
{
    if (flag != 0)
        SetEvent(m_pwrResumeMonitorEvent);
    else
        ResetEvent(m_pwrResumeMonitorEvent);
}
