// The bridge double's filter driver: it sits below the modem driver, answers or keeps each
// device-control request as the dispatch table says, and records what it saw (sim/peers/bridge_double.h).
#include "state.h"

namespace sim::peers::bridge
{
namespace
{

// Every callback reaches the process-wide state through this export, so the filter and the
// host-side object read and write the same table, records and kept list.
State& Shared()
{
    return *BridgeDoubleShared();
}

// The per-device context; DeviceAdd creates it with the device and fills in the timer.
struct DeviceContext {
    WDFTIMER timer; // completes the delayed requests of the device when they are due
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetContext)

// Arms the device's timer for its earliest delayed request (under the state's lock, so a later start
// never pushes back an earlier due time).
void ArmLocked(State& state, WDFDEVICE device)
{
    // Zero stands for none found. Held requests keep due 0 and are skipped, so only delayed
    // completions arm the timer. For example, dues of 500 and 300 on this device give 300.
    ULONGLONG earliest = 0;
    for (const Kept& kept : state.kept)
        if (kept.device == device && kept.due != 0 && (earliest == 0 || kept.due < earliest))
            earliest = kept.due;
    if (earliest == 0)
        return;
    ULONGLONG now = KeQueryInterruptTime();
    // A negative start value is a relative wait in 100 ns units. A due time already passed waits 1
    // unit, so the timer fires at once. For example, earliest 1,000,300 and now 1,000,000 give a
    // wait of 300, started as -300. Restarting the timer replaces its earlier due time.
    LONGLONG wait = earliest > now ? static_cast<LONGLONG>(earliest - now) : 1;
    WdfTimerStart(GetContext(device)->timer, -wait);
}

// Takes the kept requests of `device` that `take` selects off the list.
template <typename Take>
std::vector<Kept> TakeKept(State& state, WDFDEVICE device, Take take)
{
    std::vector<Kept> taken;
    std::lock_guard<std::mutex> guard(state.lock);
    // erase returns the next element, so the loop advances only in the else branch.
    for (auto it = state.kept.begin(); it != state.kept.end();) {
        if (it->device == device && take(*it)) {
            taken.push_back(*it);
            it = state.kept.erase(it);
        } else {
            ++it;
        }
    }
    // Re-arming after the removal keeps a timer running for the delayed requests still on the
    // list.
    ArmLocked(state, device);
    return taken;
}

// Completes what was taken, unless its sender's cancellation got there first (its cancel routine then
// completes it).
void CompleteTaken(const std::vector<Kept>& taken, bool cancel)
{
    // Unmarking fails once the sender's cancellation has begun. That request is then left to
    // Cancel. When `cancel` is true, every request goes out as STATUS_CANCELLED with 0 bytes,
    // whatever was scripted.
    for (const Kept& kept : taken)
        if (NT_SUCCESS(WdfRequestUnmarkCancelable(kept.request)))
            WdfRequestCompleteWithInformation(kept.request, cancel ? STATUS_CANCELLED : kept.status,
                                              cancel ? 0 : kept.information);
}

// The request is unlisted and recorded only if it is still on the list. It is completed either
// way.
void Cancel(WDFREQUEST Request)
{
    State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (auto it = state.kept.begin(); it != state.kept.end(); ++it) {
            if (it->request == Request) {
                state.events.push_back("cancel " + CodeText(it->code));
                state.kept.erase(it);
                break;
            }
        }
    }
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void Due(WDFTIMER Timer)
{
    // DeviceAdd parents the timer to the device, which lets the device be recovered here. Each
    // delayed request whose due time has passed completes with its scripted status and
    // information.
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfTimerGetParentObject(Timer));
    ULONGLONG now = KeQueryInterruptTime();
    CompleteTaken(TakeKept(Shared(), device, [now](const Kept& kept) { return kept.due != 0 && kept.due <= now; }),
                  false);
}

void Keep(WDFDEVICE device, WDFREQUEST request, ULONG code, const BridgeAction& action, bool pull = false)
{
    State& state = Shared();
    // Starts with due 0, so a Hold action ends only through cancellation or release-hardware.
    Kept kept{device, request, code, 0, action.status, action.information, pull};
    if (action.kind == BridgeAction::Complete)
        kept.due = KeQueryInterruptTime() + static_cast<ULONGLONG>(action.delay);
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.kept.push_back(kept);
    }
    // Listed first: a cancellation right after the mark finds it.
    if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, Cancel))) {
        {
            // Marking fails when the request was already cancelled. It is taken off the list so
            // the timer and ServeHeldPull never touch it.
            std::lock_guard<std::mutex> guard(state.lock);
            state.kept.remove_if([request](const Kept& k) { return k.request == request; });
        }
        WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    // The timer is armed only after the mark succeeds. This keeps Due from unmarking a request
    // that was never made cancelable.
    std::lock_guard<std::mutex> guard(state.lock);
    ArmLocked(state, device);
}

// The pull: served at once from the queues, else held (one at a time) until there is something for it.
void Pull(WDFQUEUE Queue, WDFREQUEST Request)
{
    State& state = Shared();
    NTSTATUS status = STATUS_SUCCESS;
    Element element;
    {
        // pullLock is held across the check and Keep. A ServeHeldPull running at the same time
        // therefore either finds the held pull listed or runs before the check sees an empty
        // queue.
        std::lock_guard<std::mutex> arrive(state.pullLock);
        bool busy;
        bool ready;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            busy = false;
            // Only one pull may be held. A second pull finds it and fails with STATUS_UNSUCCESSFUL
            // and no data, because its element stays empty.
            for (const Kept& kept : state.kept)
                busy = busy || kept.pull;
            ready = !busy && TakeForPullLocked(state.contract, status, element);
        }
        if (busy) {
            status = STATUS_UNSUCCESSFUL;
        } else if (!ready) {
            // Nothing is queued, so the pull is kept with no due time and marked as the pull, for
            // ServeHeldPull to find.
            Keep(WdfIoQueueGetDevice(Queue), Request, IOCTL_IHV_READ_MESSAGE, BridgeAction{BridgeAction::Hold}, true);
            return;
        }
    }
    // Completion happens outside both locks. For a scripted status the element is empty and 0
    // bytes are reported.
    CompletePull(Request, status, element);
}

// A message written down: refused unless it can be queued; queued for the library, which is told.
NTSTATUS Write(ULONG Code, const UCHAR* Input, size_t Length)
{
    State& state = Shared();
    bool vendor = Code == IOCTL_IHV_WRITE_VENDOR_MESSAGE;
    if (!BridgeQueueableInput(Input, Length, vendor))
        return STATUS_INVALID_PARAMETER;
    Element element(Input, Input + Length);
    // The route is read from the element's first four bytes, after BridgeQueueableInput has
    // accepted the input.
    ULONG route = LoadU32(element.data());
    std::lock_guard<std::mutex> guard(state.lock);
    Contract& contract = state.contract;
    if (!vendor) {
        // While FailCidRequests has set a failing status, host commands are refused and nothing is
        // queued.
        if (!NT_SUCCESS(contract.cidRequestStatus))
            return contract.cidRequestStatus;
        contract.cidRequests.push_back(std::move(element));
        TellLocked(contract,
                   route == TransportRouteBoth ? EventKindHostCommandAlsoToModem : EventKindHostCommand);
        return STATUS_SUCCESS;
    }
    // Only vendor messages on the bridge route get their transaction id rewritten. MapBackLocked
    // drops the mapping it uses and gives 0 for an unknown id.
    if (route == TransportRouteBridge)
        StoreU32(element.data() + BRIDGE_ELEMENT_TID_OFFSET,
                 MapBackLocked(contract, LoadU32(element.data() + BRIDGE_ELEMENT_TID_OFFSET)));
    contract.vendorMessages.push_back(std::move(element));
    TellLocked(contract, route == TransportRouteBoth ? EventKindModemMessageCopy : EventKindModemMessage);
    return STATUS_SUCCESS;
}

// The bridge's own answer to a code the table does not script.
void Contracted(WDFQUEUE Queue, WDFREQUEST Request, const BridgeRequest& request)
{
    State& state = Shared();
    switch (request.code) {
    case IOCTL_IHV_READ_MESSAGE:
        Pull(Queue, Request);
        return;
    case IOCTL_IHV_WRITE_VENDOR_MESSAGE:
    case IOCTL_IHV_WRITE_CID_REQUEST:
        WdfRequestComplete(Request, Write(request.code, static_cast<const UCHAR*>(request.input), request.inputLength));
        return;
    case IOCTL_IHV_MODEM_AWAKE:
    case IOCTL_IHV_MODEM_SLEEP: {
        std::lock_guard<std::mutex> guard(state.lock);
        // These kinds go straight to eventKinds, not through TellLocked, so they are told even
        // while the library is closed.
        state.contract.eventKinds.push_back(request.code == IOCTL_IHV_MODEM_AWAKE ? EventKindModemIoAwake
                                                                                 : EventKindModemIoAsleep);
        break;
    }
    default:
        Keep(WdfIoQueueGetDevice(Queue), Request, request.code, BridgeAction{BridgeAction::Hold});
        return;
    }
    // Only the awake and sleep cases reach this completion.
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void IoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                     ULONG IoControlCode)
{
    State& state = Shared();
    // Recording comes first, so a request's "ioctl" record always precedes its "cancel" record.
    state.Record("ioctl " + CodeText(IoControlCode));
    BridgeRequest request;
    request.code = IoControlCode;
    PVOID buffer = nullptr;
    // A retrieval that fails or has zero length leaves the handler a null buffer with length 0.
    if (InputBufferLength != 0 && NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, 0, &buffer, nullptr))) {
        request.input = buffer;
        request.inputLength = InputBufferLength;
    }
    if (OutputBufferLength != 0 && NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, 0, &buffer, nullptr))) {
        request.output = buffer;
        request.outputLength = OutputBufferLength;
    }
    std::optional<BridgeHandler> handler = state.Lookup(IoControlCode);
    if (!handler) {
        Contracted(Queue, Request, request);
        return;
    }
    // The handler runs on the sender's thread outside the lock, using the copy that Lookup
    // returned.
    BridgeAction action = (*handler)(request);
    if (action.kind == BridgeAction::Complete && action.delay <= 0) {
        // A count beyond the output is reported as 0 bytes. For example, information 16 against an
        // 8-byte output completes with 0.
        ULONG_PTR information = action.information <= OutputBufferLength ? action.information : 0;
        WdfRequestCompleteWithInformation(Request, action.status, information);
        return;
    }
    // The same limit is applied before the request is kept for its delayed completion.
    if (action.information > OutputBufferLength)
        action.information = 0;
    Keep(WdfIoQueueGetDevice(Queue), Request, IoControlCode, action);
}

NTSTATUS PrepareHardware(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST)
{
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    // FailStart sets startStatus. A failing status here keeps the stack from starting.
    return state.startStatus;
}

// Nothing the filter keeps outlives its device's start.
NTSTATUS ReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    // The stop does not wait for a running Due. That is harmless, because each request comes off
    // the list under the lock and is taken only once.
    WdfTimerStop(GetContext(Device)->timer, FALSE);
    // This ends every kept request of the device, including a held pull and delayed completions,
    // as STATUS_CANCELLED.
    CompleteTaken(TakeKept(Shared(), Device, [](const Kept&) { return true; }), true);
    return STATUS_SUCCESS;
}

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    Shared().Record("D0Entry");
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    Shared().Record("D0Exit");
    return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    // As a filter, the framework passes down the request types this driver has no queue callback
    // for.
    WdfFdoInitSetFilter(DeviceInit);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = PrepareHardware;
    pnp.EvtDeviceReleaseHardware = ReleaseHardware;
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0Exit = D0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;

    WDF_TIMER_CONFIG timer;
    WDF_TIMER_CONFIG_INIT(&timer, Due);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting the timer to the device ties its lifetime to the device and lets Due find the
    // device again.
    attributes.ParentObject = device;
    status = WdfTimerCreate(&timer, &attributes, &GetContext(device)->timer);
    if (!NT_SUCCESS(status))
        return status;

    // Not power-managed: the driver above sends its sleep notice while it leaves D0.
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets several requests run the callbacks at once, which is why every access
    // to the shared state takes the lock.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfFalse;
    config.EvtIoDeviceControl = IoDeviceControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

} // namespace

} // namespace sim::peers::bridge

sim::peers::bridge::State* BridgeDoubleShared(void)
{
    // A function-local static is built on the first call, whether that call comes from the filter
    // or from the host side.
    static sim::peers::bridge::State state;
    return &state;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    using namespace sim::peers::bridge;
    WDF_DRIVER_CONFIG config;
    // DeviceAdd is the only callback the driver registers; everything else is set up per device
    // there.
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
