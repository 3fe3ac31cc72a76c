// The device-mode client. All driver I/O, message handling and user callbacks run on the worker thread,
// one message at a time. The API threads only queue messages; a synchronous call waits on its own
// record until the worker (or the shutdown's clean-up) answers it.
//
// The instance outlives every API call that uses it: each call holds a reference, and CCDShutdown
// destroys the instance only once the references are gone. Shutdowns run one at a time.
//
// Out of memory, a call returns its failure; no lock is left held and nothing is thrown to the caller.
#include "ccd_client.h"

#include <cfgmgr32.h>
#include <strsafe.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <new>
#include <vector>

namespace {

// The values index MessageName's table, so a new kind needs its name at the same position there.
enum CCDMsgType : uint32_t {
    CCD_MSG_INIT = 1,
    CCD_MSG_SHUTDOWN = 2,
    CCD_MSG_DRIVER_AVAILABLE = 3,
    CCD_MSG_DRIVER_DELETED = 4,
    CCD_MSG_SET_CB = 5,
    CCD_MSG_GET_DEVICE_MODE = 6,
    CCD_MSG_TRIGGER_CB = 7,
    CCD_MSG_SET_REGULATORY_MODE = 8,
    CCD_MSG_GET_REG_MODE_INFO = 9,
};

// A line is printed only when its level is at or below g_threshold; levels 1 to 5 also pick the
// prefix.
enum PrintLevel : int { kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

constexpr size_t kPathChars = 260;
constexpr size_t kPrintBuffer = 1024;
// The driver error for which ReadModeData still closes the driver handle before dropping it.
constexpr DWORD kErrorInvalidHandleState = 1609;

// Set by every CCDInitialize and read from any thread. With no print callback, lines go to stdout,
// and until CCDInitialize runs, levels up to warning pass.
std::atomic<CCDPrintCallback> g_print{nullptr};
std::atomic<int> g_threshold{3};

void CCDDebugPrint(int level, const char* format, ...)
{
    // Example: with threshold 3, info (4) and debug (5) lines are dropped before any formatting; a
    // threshold of 0 drops every line.
    if (level > g_threshold.load())
        return;
    static const char* const kPrefixes[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
    char text[kPrintBuffer];
    int used = 0;
    if (level >= kFatal && level <= kDebug)
        used = snprintf(text, sizeof(text), "[%s]:", kPrefixes[level - 1]);
    va_list args;
    va_start(args, format);
    // The prefix is at most 8 characters ("[FATAL]:"), so `used` stays inside the buffer.
    // vsnprintf cuts a longer message to what is left and terminates it.
    vsnprintf(text + used, sizeof(text) - static_cast<size_t>(used), format, args);
    va_end(args);
    CCDPrintCallback print = g_print.load();
    if (print != nullptr)
        print(text);
    else
        printf("%s", text);
}

const char* StateName(uint32_t state)
{
    static const char* const kNames[] = {"Unknown", "Ready", "NotReady", "NotInitialized", "Failed", "InitFailed",
                                         "Shutdown"};
    // A state value past the table prints as "Unknown".
    return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "Unknown";
}

const char* MessageName(uint32_t type)
{
    static const char* const kNames[] = {"Unknown",         "Init",
                                         "Shutdown",        "Driver_Available",
                                         "Driver_Deleted",  "Set_Mode_Callback",
                                         "Get_Device_Mode", "Trigger_Device_Mode_Callback",
                                         "Set_Regulatory_Mode", "Get_Regulatory_Mode_Info"};
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Unknown";
}

// The caller's argument of a synchronous call.
struct CCDSyncArgs {
    uint32_t kind; // 1 a plain value, 0 a pointer
    uint64_t argument;
    // For a pointer, the size of what it points to; CCDGetRegDeviceModeInfo carries its type here
    // instead.
    uint64_t size;
};

// Lives on the caller's stack for one synchronous call.
struct CCDSyncCall {
    // The caller holds `mutex` from before queuing until it has read the answer, and the worker
    // takes it to answer. The wake-up therefore cannot fall between the caller's test of
    // `answered` and its sleep.
    CONDITION_VARIABLE cv;
    CRITICAL_SECTION mutex;
    CCDSyncArgs args;
    int32_t result;
    // The caller sleeps until this is set, not merely until woken.
    bool answered;
};

// Answers a call that no worker will handle, with the same steps that end HandleSyncCalls.
void Answer(CCDSyncCall* call, int32_t result)
{
    EnterCriticalSection(&call->mutex);
    call->result = result;
    call->answered = true;
    WakeAllConditionVariable(&call->cv);
    LeaveCriticalSection(&call->mutex);
}

struct CCDMsg {
    uint32_t type;
    std::vector<uint8_t> data; // the owned copy
    // Points at the caller's stack record, which stays valid because that caller cannot return
    // from SendSyncMsg before it is answered.
    void* borrowed;            // a CCDSyncCall for the synchronous types
};

bool IsSync(uint32_t type)
{
    // The kinds a caller waits on. PutMsg refuses them during a shutdown, and ReleaseResources
    // answers any it drops.
    return type == CCD_MSG_SET_CB || type == CCD_MSG_GET_DEVICE_MODE || type == CCD_MSG_SET_REGULATORY_MODE ||
           type == CCD_MSG_GET_REG_MODE_INFO;
}

DWORD CALLBACK CCDCMNotifyCB(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                             DWORD size);

class CCDCtx {
public:
    CCDCtx()
    {
        InitializeCriticalSection(&queueMutex_);
        // INVALID_HANDLE_VALUE marks an empty slot; Recount counts filled slots from the front.
        waitHandles_[0] = waitHandles_[1] = INVALID_HANDLE_VALUE;
    }
    ~CCDCtx() { DeleteCriticalSection(&queueMutex_); }
    CCDCtx(const CCDCtx&) = delete;
    CCDCtx& operator=(const CCDCtx&) = delete;

    uint32_t State() const { return state_.load(); }
    // API calls using this instance now; guarded by the instance lock.
    long users = 0;
    // True in every state except not-initialized and failed, so started, shut-down and init-failed
    // instances still accept.
    bool Accepting() const { return State() != CCD_STATE_NOT_INITIALIZED && State() != CCD_STATE_FAILED; }

    // Makes a queue event as wait handle 0, starts the worker, then queues INIT so the worker
    // registers for device notifications. A call made while the instance already accepts only
    // reports the state.
    int Initialize(CCDStateCallback stateCallback, uint32_t* outState)
    {
        if (Accepting()) {
            if (outState != nullptr)
                *outState = State();
            return 1;
        }
        // Unnamed: nothing opens it by name, and a same-named event elsewhere must not take its wake-ups.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            CCDDebugPrint(kError, "CCDCtx.initialize: CreateEvent failed: %d\n", static_cast<int>(GetLastError()));
            ChangeState(CCD_STATE_FAILED);
            return -1;
        }
        if (waitHandles_[0] != INVALID_HANDLE_VALUE)
            CloseHandle(waitHandles_[0]);
        waitHandles_[0] = event;
        // Counted before the thread starts, so the worker's first wait already covers the event.
        Recount();
        thread_ = CreateThread(nullptr, 0, WorkerThread, this, 0, nullptr);
        if (thread_ == nullptr) {
            CCDDebugPrint(kError, "CCDCtx.initialize: Thread creation failed\n");
            ReleaseResources();
            ChangeState(CCD_STATE_FAILED);
            return -1;
        }
        // The worker has nothing to handle until INIT is queued. The state must already be
        // started, an accepting state, or PutMsg would refuse INIT.
        stateCallback_ = stateCallback;
        state_.store(CCD_STATE_STARTED);
        PutMsg(CCDMsg{CCD_MSG_INIT, {}, nullptr});
        if (outState != nullptr)
            *outState = State();
        return 1;
    }

    int Uninitialize()
    {
        if (!Accepting())
            return -1;
        ReleaseResources();
        stateCallback_ = nullptr;
        modeCallback_ = nullptr;
        PrintState(CCD_STATE_NOT_INITIALIZED);
        state_.store(CCD_STATE_NOT_INITIALIZED);
        return 1;
    }

    // Steps 1 and 2 of CCDShutdown: stop the worker and release what the instance holds.
    void Stop()
    {
        // Only an accepting instance has a worker to stop: queue SHUTDOWN and wait for the thread
        // to end.
        if (Accepting()) {
            // Only one caller queues SHUTDOWN; a Stop entered while another is under way returns
            // at once, without waiting.
            if (shuttingDown_.exchange(true)) {
                CCDDebugPrint(kInfo, "CCDCtx.WaitShutdown Shutdown already ongoing\n");
                return;
            }
            // SHUTDOWN is not synchronous, so it passes PutMsg's shutting-down test.
            PutMsg(CCDMsg{CCD_MSG_SHUTDOWN, {}, nullptr});
            if (thread_ != nullptr)
                WaitForSingleObject(thread_, INFINITE);
        }
        // Tested again after the wait. The worker's SHUTDOWN leaves the shut-down state, which
        // still accepts, so the resources are released; an instance that never accepted is left as
        // it is.
        const bool release = Accepting();
        if (release) {
            ReleaseResources();
            stateCallback_ = nullptr;
            modeCallback_ = nullptr;
            PrintState(CCD_STATE_NOT_INITIALIZED);
        }
        // Both under the queue lock, where PutMsg tests them one after the other: a synchronous call
        // must never see the state from before this point with the flag from after it, or it would be
        // queued after the last drain with no worker left to answer it.
        EnterCriticalSection(&queueMutex_);
        if (release)
            state_.store(CCD_STATE_NOT_INITIALIZED);
        shuttingDown_.store(false);
        LeaveCriticalSection(&queueMutex_);
    }

    // Queues a message and wakes the worker. Refused in states 3 and 4, and for synchronous calls once a
    // shutdown began (nothing would answer them).
    bool PutMsg(CCDMsg message)
    {
        // A first test without the lock, so that refusal is quick.
        if (!Accepting())
            return false;
        EnterCriticalSection(&queueMutex_);
        // Tested again under the lock: the shutdown drains the queue under it, so a message queued
        // here is either drained (and a synchronous caller answered) or refused.
        if (!Accepting() || (IsSync(message.type) && (shuttingDown_.load() || State() == CCD_STATE_SHUTDOWN))) {
            LeaveCriticalSection(&queueMutex_);
            return false;
        }
        try {
            // If push_back throws std::bad_alloc, the message is dropped and the caller gets
            // false; a synchronous caller then gets -1.
            queue_.push_back(std::move(message));
        } catch (const std::bad_alloc&) {
            LeaveCriticalSection(&queueMutex_);
            CCDDebugPrint(kError, "CCDCtx.PutMsg No memory for %s\n", MessageName(message.type));
            return false;
        }
        // The event auto-resets, so messages queued before the worker wakes cost one wake-up;
        // ProcessMessages therefore drains the whole queue.
        if (!SetEvent(waitHandles_[0]))
            CCDDebugPrint(kError, "CCDCtx.PutMsg Signalling thread failed %d\n", static_cast<int>(GetLastError()));
        LeaveCriticalSection(&queueMutex_);
        return true;
    }

    // Blocks the caller until the worker or ReleaseResources answers. It returns -1 when the
    // instance does not accept or the message is refused; otherwise it returns the handler's
    // result.
    int SendSyncMsg(uint32_t type, const CCDSyncArgs& args)
    {
        CCDSyncCall call;
        InitializeConditionVariable(&call.cv);
        InitializeCriticalSection(&call.mutex);
        call.args = args;
        call.result = -1;
        call.answered = false;
        // Locked before queuing, so the worker, which must take this lock to answer, cannot answer
        // before this thread sleeps.
        EnterCriticalSection(&call.mutex);
        if (!Accepting()) {
            CCDDebugPrint(kError, "CCDCtx.SendSyncMsg Not initialized yet");
        } else {
            call.result = 0;
            if (!PutMsg(CCDMsg{type, {}, &call})) {
                call.result = -1;
            } else {
                // SleepConditionVariableCS releases the lock while sleeping and retakes it before
                // returning; the loop absorbs spurious wake-ups.
                while (!call.answered)
                    SleepConditionVariableCS(&call.cv, &call.mutex, INFINITE);
            }
        }
        int32_t result = call.result;
        LeaveCriticalSection(&call.mutex);
        // The worker has left the lock before this thread could retake it, and nothing refers to
        // the record any more.
        DeleteCriticalSection(&call.mutex);
        return result;
    }

    // A notification thread's arrival or removal.
    void Notified(CM_NOTIFY_ACTION action, const uint8_t* link, size_t bytes)
    {
        // Runs on the notification thread. The link bytes are copied into the message, which owns
        // them until the worker handles it.
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL)
            PutMsg(CCDMsg{CCD_MSG_DRIVER_AVAILABLE, std::vector<uint8_t>(link, link + bytes), nullptr});
        else
            PutMsg(CCDMsg{CCD_MSG_DRIVER_DELETED, {}, nullptr});
    }

private:
    // Waits on the queue event (index 0) and, once a driver is set up, on the driver's event
    // (index 1). It returns when ProcessMessages reports SHUTDOWN.
    static DWORD WINAPI WorkerThread(LPVOID parameter)
    {
        auto* self = static_cast<CCDCtx*>(parameter);
        for (;;) {
            // The count and handles are read again each round, so an event that SetupDriver adds
            // on this thread is waited on from the next round.
            DWORD result = WaitForMultipleObjects(self->handleCount_, self->waitHandles_, FALSE, INFINITE);
            // A failed wait or any result that is not a signalled index goes back to waiting.
            if (result >= self->handleCount_)
                continue;
            if (self->ProcessMessages(result))
                return 0;
        }
    }

    void Recount()
    {
        // Example: only the queue event gives 1 and both events give 2; a missing event 0 gives 0,
        // whatever slot 1 holds.
        handleCount_ = waitHandles_[0] == INVALID_HANDLE_VALUE ? 0 : waitHandles_[1] == INVALID_HANDLE_VALUE ? 1 : 2;
    }

    // Takes one message under the queue lock, so the worker never holds that lock while handling a
    // message.
    bool GetMsg(CCDMsg* message)
    {
        EnterCriticalSection(&queueMutex_);
        bool got = !queue_.empty();
        if (got) {
            *message = std::move(queue_.front());
            queue_.pop_front();
        }
        LeaveCriticalSection(&queueMutex_);
        if (!got)
            CCDDebugPrint(kDebug, "CCDCtx.getMsg Queue empty\n");
        return got;
    }

    // Whether the worker is to end.
    bool ProcessMessages(DWORD index)
    {
        // Index 1 is the driver's event: the mode is read again and reported to the mode callback,
        // and the queue is not drained on this wake-up.
        if (index == 1) {
            CCDDebugPrint(kInfo, "CCDCtx.processMessages driverNotify\n");
            ReadModeData(true);
            return false;
        }
        CCDMsg message;
        // The whole queue is drained on each wake-up, stopping early once the state leaves
        // accepting.
        while (Accepting() && GetMsg(&message)) {
            CCDDebugPrint(kInfo, "CCDCtx.processMessages got message %s\n", MessageName(message.type));
            // A message whose handling runs out of memory is dropped; the worker goes on.
            try {
                switch (message.type) {
                case CCD_MSG_INIT:
                    HandleInitMsg();
                    break;
                case CCD_MSG_SHUTDOWN:
                    StopCMNotification();
                    StopDriverNotification();
                    ChangeState(CCD_STATE_SHUTDOWN);
                    // Returning true ends the worker. Messages still queued are left to
                    // ReleaseResources, which answers the synchronous ones with -1.
                    return true;
                case CCD_MSG_DRIVER_AVAILABLE:
                    DriverAvailable(message.data);
                    break;
                case CCD_MSG_DRIVER_DELETED:
                    StopDriverNotification();
                    CCDDebugPrint(kInfo, "stopDriverNotification\n");
                    break;
                case CCD_MSG_SET_CB:
                case CCD_MSG_GET_DEVICE_MODE:
                case CCD_MSG_SET_REGULATORY_MODE:
                case CCD_MSG_GET_REG_MODE_INFO:
                    // The caller is blocked in SendSyncMsg, so the borrowed record is alive here.
                    HandleSyncCalls(message.type, static_cast<CCDSyncCall*>(message.borrowed));
                    break;
                case CCD_MSG_TRIGGER_CB:
                    if (modeCallback_ != nullptr) {
                        // The callback gets a copy, so it cannot change the stored mode data.
                        CCDDeviceModeData data = modeData_;
                        modeCallback_(&data);
                    }
                    break;
                default:
                    break;
                }
            } catch (const std::bad_alloc&) {
                CCDDebugPrint(kError, "CCDCtx.processMessages No memory for %s\n", MessageName(message.type));
            }
        }
        return false;
    }

    // An arrival is taken only while no interface is held and the state is not-ready.
    void DriverAvailable(const std::vector<uint8_t>& link)
    {
        if (!interfaceRecord_.empty() || State() != CCD_STATE_NOT_READY) {
            CCDDebugPrint(kInfo, "CCDCtx.processMessages Ignoring Driver available msg in state %s\n",
                          StateName(State()));
            return;
        }
        // The path's units up to its NUL, within what was announced; one that does not fit the device
        // path is not kept (the next arrival is then still taken).
        size_t units = 0;
        // Example: a 12-byte link holding four non-zero UTF-16 units and then a zero unit gives 4.
        // Without a zero unit, every whole unit counts, and an odd trailing byte never does.
        while ((units + 1) * 2 <= link.size() && (link[units * 2] != 0 || link[units * 2 + 1] != 0))
            ++units;
        // kPathChars (260) units hold at most 259 characters plus the NUL.
        if (units == 0 || units + 1 > kPathChars) {
            devicePath_[0] = 0;
            CCDDebugPrint(kError, "CCDCtx.processMessages Driver path of %zu bytes not usable\n", link.size());
            return;
        }
        uint32_t size = static_cast<uint32_t>(link.size() + 8);
        // A non-empty record marks a known driver; StopDriverNotification clears it so that a
        // later arrival is taken.
        interfaceRecord_.resize(sizeof(size) + link.size());
        memcpy(interfaceRecord_.data(), &size, sizeof(size));
        memcpy(interfaceRecord_.data() + sizeof(size), link.data(), link.size());
        // Only the units before the NUL are copied, and the path is terminated here because the
        // announced bytes may hold no NUL.
        memcpy(devicePath_, link.data(), units * 2);
        devicePath_[units] = 0;
        SetupDriver();
    }

    void HandleInitMsg()
    {
        // The state stays not-ready until SetupDriver reaches ready.
        ChangeState(CCD_STATE_NOT_READY);
        CM_NOTIFY_FILTER filter = {};
        filter.cbSize = sizeof(filter);
        filter.Flags = 0;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_DEVICE_MODE;
        // From here on, arrivals and removals of this interface class reach CCDCMNotifyCB on
        // another thread.
        CONFIGRET result = CM_Register_Notification(&filter, nullptr, CCDCMNotifyCB, &notification_);
        if (result != CR_SUCCESS) {
            notification_ = nullptr;
            CCDDebugPrint(kError, "CCDCtx.handleInitMsg CM_Register_Notification Error: %d\n", static_cast<int>(result));
            ChangeState(CCD_STATE_INIT_FAILED);
            return;
        }
        CCDDebugPrint(kInfo, "CCDCtx.handleInitMsg CM_Register_Notification Successful\n");
        // Covers a device present before registration; without one, the instance waits in
        // not-ready for an arrival.
        if (GetDevicePath())
            SetupDriver();
        else
            CCDDebugPrint(kError, "CCDCtx.initialize: GetDevicePath failed: %d\n", static_cast<int>(GetLastError()));
    }

    bool GetDevicePath()
    {
        GUID guid = GUID_DEVINTERFACE_DEVICE_MODE;
        ULONG length = 0;
        // The size is in WCHARs and includes the list's final extra NUL, so less than 2 means an
        // empty list.
        CONFIGRET result = CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (result != CR_SUCCESS) {
            CCDDebugPrint(kError, "0x%x retrieving device interface list size.\n", static_cast<unsigned>(result));
            return false;
        }
        if (length < 2) {
            CCDDebugPrint(kError, "No active device interfaces found.\n Is the sample driver loaded?");
            return false;
        }
        std::vector<WCHAR> list(length, 0);
        result = CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (result != CR_SUCCESS) {
            CCDDebugPrint(kError, "Error 0x%x retrieving device interface list.\n", static_cast<unsigned>(result));
            return false;
        }
        // A forced terminator keeps the scan below inside the vector, even if the list comes back
        // unterminated.
        list.back() = 0;
        size_t first = 0;
        while (list[first] != 0)
            ++first;
        // The list is a run of NUL-terminated paths ended by an empty one, so a non-zero unit
        // after the first NUL means a second path.
        if (first + 1 < list.size() && list[first + 1] != 0)
            CCDDebugPrint(kWarn, "Warning: More than one device interface instance found. \nSelecting first matching device.\n\n");
        // Only the first path is taken. A path of 260 or more characters fails the copy and leaves
        // the path empty.
        HRESULT copied = StringCchCopyW(devicePath_, kPathChars, list.data());
        if (FAILED(copied)) {
            CCDDebugPrint(kError, "Error: StringCchCopy failed with HRESULT 0x%x", static_cast<unsigned>(copied));
            devicePath_[0] = 0;
            return false;
        }
        CCDDebugPrint(kDebug, "DevicePath: %ws\n", devicePath_);
        return true;
    }

    // Opens the driver and hands it an event to signal, which becomes wait handle 1. It then moves
    // to ready and reads the first mode data and reports them.
    void SetupDriver()
    {
        if (devicePath_[0] == 0) {
            CCDDebugPrint(kError, "CCDCtx.handleInitMsg Driver not found\n");
            return;
        }
        CCDDebugPrint(kInfo, "Calling CreateFile\n");
        driver_ = CreateFileW(devicePath_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        if (driver_ == INVALID_HANDLE_VALUE) {
            CCDDebugPrint(kError, "CCDCtx.setupDriver CreateFile Error: %d\n", static_cast<int>(GetLastError()));
            StopDriverNotification();
            return;
        }
        CCDDebugPrint(kInfo, "CCDCtx.setupDriver Driver Opened at %ws\n", devicePath_);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"DeviceModeNotifyEvent");
        if (event == nullptr) {
            StopDriverNotification();
            CCDDebugPrint(kError, "CCDCtx.initialize: CreateEvent failed: %d\n", static_cast<int>(GetLastError()));
            return;
        }
        // The handle travels as a 64-bit value, whatever the pointer width.
        uint64_t value = reinterpret_cast<uintptr_t>(event);
        DWORD returned = 0;
        if (!DeviceIoControl(driver_, IOCTL_CCD_REGISTER_EVENT, &value, sizeof(value), nullptr, 0, &returned, nullptr)) {
            CCDDebugPrint(kInfo, "CCDCtx.setupDriver Init failed : %ld\n", static_cast<long>(GetLastError()));
            // StopDriverNotification, run next, turns init-failed into not-ready, so the state
            // callback sees both changes.
            ChangeState(CCD_STATE_INIT_FAILED);
            StopDriverNotification();
            CloseHandle(event);
            return;
        }
        CCDDebugPrint(kInfo, "CCDCtx.setupDriver Event Handle given to driver %x\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(event)));
        // An event from an earlier driver is closed before its slot is reused.
        if (waitHandles_[1] != INVALID_HANDLE_VALUE)
            CloseHandle(waitHandles_[1]);
        waitHandles_[1] = event;
        Recount();
        ChangeState(CCD_STATE_READY);
        ReadModeData(true);
    }

    void ReadModeData(bool report)
    {
        // Outside ready there is no open driver, and the stored data stand.
        if (State() != CCD_STATE_READY)
            return;
        CCDDeviceModeData data = {};
        DWORD returned = 0;
        if (!DeviceIoControl(driver_, IOCTL_CCD_GET_DEVICE_MODE, nullptr, 0, &data, sizeof(data), &returned, nullptr)) {
            DWORD error = GetLastError();
            CCDDebugPrint(kError, "CCDCtx.readModeData Read Device mode from Driver Failed : %d \n", static_cast<int>(error));
            // These two errors make the driver unusable: it is dropped and the state falls back to
            // not-ready. Any other error keeps the driver.
            if (error == ERROR_INVALID_HANDLE || error == kErrorInvalidHandleState) {
                // A handle in a bad state is still ours to close; an invalid one is only given up.
                if (error == kErrorInvalidHandleState)
                    CloseHandle(driver_);
                driver_ = INVALID_HANDLE_VALUE;
                StopDriverNotification();
            }
            return;
        }
        // An answer shorter than the record is no mode data: the stored data stand.
        if (returned < sizeof(data)) {
            CCDDebugPrint(kError, "CCDCtx.readModeData Short answer from Driver : %u bytes \n", static_cast<unsigned>(returned));
            return;
        }
        CCDDebugPrint(kInfo, "CCDCtx.readModeData Read Device mode from Driver, CB Report : %d \n", report ? 1 : 0);
        modeData_ = data;
        CCDDebugPrint(kDebug, "CCDCtx.readModeData device_Mode       : %x \n", data.device_Mode);
        CCDDebugPrint(kDebug, "CCDCtx.readModeData BandTable_Index   : %x \n", data.BandTable_Index);
        CCDDebugPrint(kDebug, "CCDCtx.readModeData antennaTableIndex : %x \n", data.antennaTableIndex);
        CCDDebugPrint(kDebug, "CCDCtx.readModeData sarTableIndex     : %x \n", data.sarTableIndex);
        // `report` is false only for CCDGetDeviceMode, which returns the data to its caller
        // instead.
        if (report && modeCallback_ != nullptr) {
            modeCallback_(&data);
            CCDDebugPrint(kInfo, "CCDCtx.readModeData Callback triggered\n");
        }
    }

    // Closes the driver handle and clears the record so a new arrival is taken. It zeroes the mode
    // data, reports them to the mode callback and falls back to not-ready; the driver's event
    // stays as wait handle 1.
    void StopDriverNotification()
    {
        if (driver_ != INVALID_HANDLE_VALUE) {
            CloseHandle(driver_);
            driver_ = INVALID_HANDLE_VALUE;
        }
        interfaceRecord_.clear();
        modeData_ = {};
        if (modeCallback_ != nullptr) {
            CCDDebugPrint(kInfo, "CCDCtx.stopDriverNotification Callback triggered\n");
            CCDDeviceModeData data = modeData_;
            modeCallback_(&data);
        }
        // Skipped when already not-ready, so no state line is printed for a non-change.
        if (State() != CCD_STATE_NOT_READY)
            ChangeState(CCD_STATE_NOT_READY);
    }

    void StopCMNotification()
    {
        if (notification_ == nullptr)
            return;
        CONFIGRET result = CM_Unregister_Notification(notification_);
        if (result != CR_SUCCESS) {
            CCDDebugPrint(kError, "CCDCtx.stopCMNotification CM_Unregister_Notification Error: %d\n", static_cast<int>(result));
            // A failed unregistration makes the state failed; the handle is forgotten either way.
            ChangeState(CCD_STATE_FAILED);
        }
        notification_ = nullptr;
    }

    // Runs on the worker while the caller sleeps in SendSyncMsg; the record's lock is held from
    // before the handler runs until the answer is written.
    void HandleSyncCalls(uint32_t type, CCDSyncCall* call)
    {
        EnterCriticalSection(&call->mutex);
        int32_t result = -1;
        switch (type) {
        case CCD_MSG_SET_CB:
            // A zero argument, as CCDUnRegisterCB sends, clears the callback.
            modeCallback_ = reinterpret_cast<CCDDeviceModeCallback>(static_cast<uintptr_t>(call->args.argument));
            CCDDebugPrint(kDebug, "CCDCtx.handleSyncCalls.CCD_MSG_SET_CB : %p \n",
                          reinterpret_cast<void*>(static_cast<uintptr_t>(call->args.argument)));
            // TRIGGER_CB gives the new callback the current mode data from a later drain step. It
            // is not synchronous, so the worker can queue it even during a shutdown.
            PutMsg(CCDMsg{CCD_MSG_TRIGGER_CB, {}, nullptr});
            result = 1;
            break;
        case CCD_MSG_GET_DEVICE_MODE:
            ReadModeData(false);
            // The stored data are copied even when the read failed or the state is not ready. The
            // caller then gets the last data, or zeroes, with result 1.
            memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(call->args.argument)), &modeData_, sizeof(modeData_));
            result = 1;
            break;
        case CCD_MSG_SET_REGULATORY_MODE:
            result = SetRegulatoryMode(static_cast<uint32_t>(call->args.argument));
            break;
        case CCD_MSG_GET_REG_MODE_INFO:
            result = ReadRegModeData(static_cast<uint32_t>(call->args.size),
                                     reinterpret_cast<CCDRegModeInfo*>(static_cast<uintptr_t>(call->args.argument)));
            break;
        default:
            break;
        }
        call->result = result;
        call->answered = true;
        WakeAllConditionVariable(&call->cv);
        LeaveCriticalSection(&call->mutex);
    }

    int32_t SetRegulatoryMode(uint32_t mode)
    {
        // Kept before the state test, so a mode set while not ready is remembered even though the
        // call returns -1.
        regulatoryMode_ = mode;
        if (State() != CCD_STATE_READY)
            return -1;
        DWORD returned = 0;
        if (!DeviceIoControl(driver_, IOCTL_CCD_SET_REGULATORY_MODE, &mode, sizeof(mode), nullptr, 0, &returned, nullptr)) {
            CCDDebugPrint(kError, "CCDCtx.setRegulatoryMode Failed : %d \n", static_cast<int>(GetLastError()));
            return -1;
        }
        CCDDebugPrint(kInfo, "CCDCtx.setRegulatoryMode : %d\n", static_cast<int>(mode));
        return 1;
    }

    int32_t ReadRegModeData(uint32_t type, CCDRegModeInfo* out)
    {
        if (State() != CCD_STATE_READY)
            return -1;
        CCDRegModeInfo info = {};
        DWORD returned = 0;
        if (!DeviceIoControl(driver_, IOCTL_CCD_GET_REG_MODE_INFO, &type, sizeof(type), &info, sizeof(info), &returned,
                             nullptr)) {
            CCDDebugPrint(kError, "CCDCtx.readRegModeData Read Reg Device Data from Driver Failed : %d \n",
                          static_cast<int>(GetLastError()));
            return -1;
        }
        // A short answer leaves *out untouched.
        if (returned < sizeof(info)) {
            CCDDebugPrint(kError, "CCDCtx.readRegModeData Short answer from Driver : %u bytes \n", static_cast<unsigned>(returned));
            return -1;
        }
        CCDDebugPrint(kInfo, "CCDCtx.readRegModeData Read Device mode from Driver \n");
        *out = info;
        CCDDebugPrint(kDebug, "CCDCtx.regModeData numSupportedModes   : %d \n", info.numSupportedModes);
        CCDDebugPrint(kDebug, "CCDCtx.regModeData biosTableRevision   : %d \n", info.biosTableRevision);
        return 1;
    }

    void PrintState(uint32_t next)
    {
        CCDDebugPrint(kInfo, "CCDCtx: Old-State: %s New-State  %s\n", StateName(State()), StateName(next));
    }

    void ChangeState(uint32_t next)
    {
        PrintState(next);
        // The callback hears only of a real change, and during it State() still returns the old
        // state.
        if (stateCallback_ != nullptr && next != State())
            stateCallback_(next);
        state_.store(next);
    }

    // The worker has ended (or never ran): notifications, driver, handles and the queue go; every
    // synchronous call still queued is answered with -1.
    void ReleaseResources()
    {
        StopCMNotification();
        StopDriverNotification();
        std::deque<CCDMsg> left;
        EnterCriticalSection(&queueMutex_);
        // Swapped out under the queue lock and answered outside it, so no call record's lock is
        // ever taken while the queue lock is held.
        left.swap(queue_);
        LeaveCriticalSection(&queueMutex_);
        for (CCDMsg& message : left)
            if (IsSync(message.type) && message.borrowed != nullptr)
                Answer(static_cast<CCDSyncCall*>(message.borrowed), -1);
        // Both events are closed, and Recount then gives 0.
        for (HANDLE& handle : waitHandles_) {
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
        Recount();
        if (thread_ != nullptr) {
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }

    CCDStateCallback stateCallback_ = nullptr;
    std::atomic<uint32_t> state_{CCD_STATE_NOT_INITIALIZED};
    HCMNOTIFICATION notification_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE waitHandles_[2];
    DWORD handleCount_ = 0;
    std::deque<CCDMsg> queue_;
    CRITICAL_SECTION queueMutex_;
    std::atomic<bool> shuttingDown_{false};
    std::vector<uint8_t> interfaceRecord_; // {u32 size; the path}; empty while no driver is known
    // INVALID_HANDLE_VALUE while no driver is open.
    HANDLE driver_ = INVALID_HANDLE_VALUE;
    // The last complete mode data read; zeroed whenever the driver is dropped.
    CCDDeviceModeData modeData_ = {};
    CCDDeviceModeCallback modeCallback_ = nullptr;
    WCHAR devicePath_[kPathChars] = {};
    uint32_t regulatoryMode_ = 0;
};

// The instance and the lock over it and its users.
struct Instance {
    // Guards ctx and every change to ctx->users; `idle` is signalled under it when users reaches
    // 0.
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE idle;
    CRITICAL_SECTION shutdown; // one CCDShutdown at a time
    CCDCtx* ctx = nullptr;
    Instance()
    {
        InitializeCriticalSection(&lock);
        InitializeConditionVariable(&idle);
        InitializeCriticalSection(&shutdown);
    }
};

Instance& TheInstance()
{
    static Instance* instance = new Instance; // API calls may come from threads that outlive static teardown
    return *instance;
}

// A fresh instance, or null without memory for it.
CCDCtx* NewCtx()
{
    try {
        return new CCDCtx;
    } catch (const std::bad_alloc&) {
        CCDDebugPrint(kError, "CCDCtx: No memory for the instance\n");
        return nullptr;
    }
}

// A use of the instance for the length of one API call; `create` makes one when there is none.
class InstanceRef {
public:
    // Without memory for a new instance, throws std::bad_alloc with the lock left.
    explicit InstanceRef(bool create = true)
    {
        // Counting under the lock means CCDShutdown, which waits under the same lock for users to
        // reach 0, never deletes an instance still in use.
        Instance& instance = TheInstance();
        EnterCriticalSection(&instance.lock);
        if (instance.ctx == nullptr && create)
            instance.ctx = NewCtx();
        ctx_ = instance.ctx;
        if (ctx_ != nullptr)
            ++ctx_->users;
        LeaveCriticalSection(&instance.lock);
        // Thrown after the lock is left, so OrFailure's catch finds no lock held.
        if (ctx_ == nullptr && create)
            throw std::bad_alloc();
    }
    ~InstanceRef()
    {
        if (ctx_ == nullptr)
            return;
        Instance& instance = TheInstance();
        EnterCriticalSection(&instance.lock);
        // The last user wakes a CCDShutdown waiting to delete the instance.
        if (--ctx_->users == 0)
            WakeAllConditionVariable(&instance.idle);
        LeaveCriticalSection(&instance.lock);
    }
    InstanceRef(const InstanceRef&) = delete;
    InstanceRef& operator=(const InstanceRef&) = delete;
    CCDCtx* operator->() const { return ctx_; }
    CCDCtx* get() const { return ctx_; }

private:
    CCDCtx* ctx_;
};

DWORD CALLBACK CCDCMNotifyCB(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data, DWORD size)
{
    // Runs on a system notification thread and always returns ERROR_SUCCESS, so ignored deliveries
    // are simply dropped.
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
        CCDDebugPrint(kInfo, "CCDCMNotifyCB Ignoring unwanted notification %d \n", static_cast<int>(action));
        return ERROR_SUCCESS;
    }
    // The symbolic link begins at this offset; the bytes from here to `size` are handed on as raw
    // UTF-16.
    constexpr DWORD kHeader = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink);
    if (data == nullptr || size < kHeader || !IsEqualGUID(data->u.DeviceInterface.ClassGuid, GUID_DEVINTERFACE_DEVICE_MODE)) {
        CCDDebugPrint(kInfo, "CCDCMNotifyCB Ignoring notification %d \n", static_cast<int>(action));
        return ERROR_SUCCESS;
    }
    // With create false, a notification that arrives after CCDShutdown removed the instance makes
    // no new one and is dropped.
    InstanceRef ctx(false);
    if (ctx.get() != nullptr)
        ctx->Notified(action, reinterpret_cast<const uint8_t*>(data) + kHeader, size - kHeader);
    return ERROR_SUCCESS;
}

// Runs an API call's body; out of memory, the call returns `failure`.
template <typename Result, typename Body>
Result OrFailure(Result failure, const char* call, Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        CCDDebugPrint(kError, "%s: out of memory\n", call);
        return failure;
    }
}

CCDSyncArgs PointerArgs(const void* pointer, uint64_t size)
{
    return CCDSyncArgs{0, reinterpret_cast<uintptr_t>(pointer), size};
}

} // namespace

int CCDInitialize(CCDPrintCallback print, int print_level, CCDStateCallback state_callback, uint32_t* state)
{
    // The print settings are stored even when initialization then fails, and the level is clamped
    // to 0..6, so 9 becomes 6.
    g_print.store(print);
    g_threshold.store(print_level < 0 ? 0 : print_level > 6 ? 6 : print_level);
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        return ctx->Initialize(state_callback, state);
    });
}

int CCDRegisterDeviceModeCB(CCDDeviceModeCallback callback)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "CCDRegisterDeviceModeCB : %p \n", reinterpret_cast<void*>(callback));
        // Checked after the reference is taken, so even a rejected call can create the instance.
        if (callback == nullptr)
            return -1;
        // The callback's address travels as the argument, and HandleSyncCalls turns it back into
        // the function pointer.
        return ctx->SendSyncMsg(CCD_MSG_SET_CB,
                                PointerArgs(reinterpret_cast<void*>(callback), sizeof(void*)));
    });
}

int CCDUnRegisterCB(void)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s\n", "CCDUnRegisterCB");
        // A null callback sent through the same message clears it, so the TRIGGER_CB that follows
        // calls nothing.
        return ctx->SendSyncMsg(CCD_MSG_SET_CB, PointerArgs(nullptr, sizeof(void*)));
    });
}

int CCDGetDeviceMode(CCDDeviceModeData* data)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s\n", "CCDGetDeviceMode");
        if (data == nullptr)
            return -1;
        return ctx->SendSyncMsg(CCD_MSG_GET_DEVICE_MODE, PointerArgs(data, sizeof(*data)));
    });
}

int CCDSetRegulatoryMode(uint32_t mode)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s, type : %d \n", "CCDSetRegulatoryMode", static_cast<int>(mode));
        // The mode travels by value (kind 1).
        return ctx->SendSyncMsg(CCD_MSG_SET_REGULATORY_MODE, CCDSyncArgs{1, mode, sizeof(mode)});
    });
}

int CCDGetRegDeviceModeInfo(uint32_t type, CCDRegModeInfo* info)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s ,type : %d \n", "CCDGetRegDeviceModeInfo", static_cast<int>(type));
        if (info == nullptr)
            return -1;
        // The type travels in the size field beside the record's pointer.
        return ctx->SendSyncMsg(CCD_MSG_GET_REG_MODE_INFO, PointerArgs(info, type));
    });
}

uint32_t CCDGetState(void)
{
    // Without memory for an instance, the state reads as failed.
    return OrFailure(static_cast<uint32_t>(CCD_STATE_FAILED), __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s\n", "CCDGetState");
        return ctx->State();
    });
}

int CCDCheckHandle(void* pointer)
{
    return OrFailure(-1, __func__, [&] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s\n", "CCDCheckHandle");
        // Only the pointer is tested; the reference may create an instance, but nothing in it is
        // read.
        return pointer != nullptr ? 1 : -1;
    });
}

int CCDShutdown(void)
{
    // TheInstance allocates on first use; a std::bad_alloc here means no earlier call can have
    // made an instance.
    Instance* made = OrFailure<Instance*>(nullptr, __func__, [] { return &TheInstance(); });
    if (made == nullptr)
        return 1; // no API call ever ran: nothing to stop
    Instance& instance = *made;
    // A second shutdown waits here for the first, then finds a fresh instance with nothing to stop (or,
    // without memory for one, none).
    EnterCriticalSection(&instance.shutdown);
    // If the reference cannot be made for lack of memory, Stop is skipped.
    OrFailure(0, __func__, [] {
        InstanceRef ctx;
        CCDDebugPrint(kDebug, "%s\n", "CCDShutdown");
        ctx->Stop();
        return 0;
    });
    // Calls that come from now on make a fresh instance; the calls still using this one end first.
    int result = 1;
    EnterCriticalSection(&instance.lock);
    CCDCtx* ctx = instance.ctx;
    instance.ctx = nullptr;
    // Null only when making an instance inside the stop above ran out of memory.
    if (ctx == nullptr) {
        CCDDebugPrint(kError, "CCDCtx: Failed to remove CCDPlugin Instance\n");
        result = -1;
    } else {
        // The lock is released while sleeping, so calls still using the instance can drop their
        // references; new calls meanwhile find ctx null and make a fresh instance.
        while (ctx->users > 0)
            SleepConditionVariableCS(&instance.idle, &instance.lock, INFINITE);
        delete ctx;
        CCDDebugPrint(kInfo, "CCDCtx: Destructed\n");
    }
    LeaveCriticalSection(&instance.lock);
    LeaveCriticalSection(&instance.shutdown);
    return result;
}
