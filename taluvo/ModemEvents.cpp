// Modem events: the host interface's reports become IPC states, each state change runs its event in a
// framework work item at passive level, and the event handler connects the port functions, sets the
// idle time-out, records the flash and dump status and requests resets.
#include "ModemEvents.h"
#include "ComBus.h"

#include "CurrentDevice.h"
#include "IpcContext.h"
#include "IpcPcie.h"
#include "ModemEventActions.h"
#include "QueueCallback.h"
#include "Registry.h"
#include "Trace.h"

#include <string.h>

namespace
{

// The long S0 idle time-out in milliseconds (7200000 ms is two hours), set by every state change
// except the ready one; the ready event and a completed cold boot set kIdleReadyMs instead.
constexpr ULONG kIdleLongMs = 7200000;
constexpr ULONG kIdleReadyMs = 5000;
// Only IpcNetlinkCrash starts the watchdog with this time-out, so a crash that no later state
// change stops within 10 s is traced by EvtIpcModemInitWatchdog.
constexpr ULONG kCrashWatchdogMs = 10000;

// The reports the host interface sends as text. Unknown is what Match returns for any other text,
// and HandleReport's switch only traces it.
enum class Report {
    NotReady,
    RomReady,
    Ready,
    Reset,
    WarmReset,
    Crash,
    CdReady,
    ColdBootStarted,
    ColdBootCompleted,
    RguResetDelay,
    SsvidResetDelay,
    Minidump,
    Unknown,
};

// One row of kReports: Match compares a report with Text, terminating zero included, and yields
// Kind.
struct REPORT_TEXT {
    const char* Text;
    Report Kind;
};

// Each text appears once, so the first row Match finds is the only one. A report listed here but
// absent from kStateChanges and from HandleReport's switch is only traced as unknown.
const REPORT_TEXT kReports[] = {
    {"MDM_NOT_READY", Report::NotReady},
    {"ROM_READY", Report::RomReady},
    {"MDM_READY", Report::Ready},
    {"RESET", Report::Reset},
    {"WARM_RESET", Report::WarmReset},
    {"CRASH", Report::Crash},
    {"CD_READY", Report::CdReady},
    {"MDM_COLD_BOOT_STARTED", Report::ColdBootStarted},
    {"MDM_COLD_BOOT_COMPLETED", Report::ColdBootCompleted},
    {"RGU_RESET_DELAY", Report::RguResetDelay},
    {"SSVID_RESET_DELAY", Report::SsvidResetDelay},
    {"MINIDUMP", Report::Minidump},
};

// The length counts the terminating zero; only a report of exactly a known string's length can match,
// so the comparison never reads past the shorter of the two.
Report Match(const char* Text, int Length)
{
    // Example: "RESET" gives a size of 6, so only a report of Length 6 reading "RESET" plus its
    // zero matches that row; "WARM_RESET" has Length 11, skips the row and matches its own.
    for (const REPORT_TEXT& known : kReports) {
        size_t size = strlen(known.Text) + 1;
        if ((size_t)Length == size && memcmp(Text, known.Text, size) == 0)
            return known.Kind;
    }
    // Also returned for a report whose Length leaves out the terminating zero, since no row's size
    // can then be equal to it.
    return Report::Unknown;
}

// A state change: the state it sets, whether the idle time-out goes long first, and whether the
// watchdog stops.
struct STATE_CHANGE {
    Report Kind;
    // The IPC state written to Context->State; IpcNetLinkExecute later maps it back to the worker
    // routine that raises the event.
    ULONG State;
    // Only the event handler sets the idle time-out for NotReady and Ready: the not-ready event
    // sets the long one itself, and the ready event sets the short one.
    bool LongIdle;
    bool StopWatchdog;
};

// Only these seven reports change the state. HandleReport acts on the first row of a kind and
// returns, and any other report goes to its switch. RomReady is the only row that leaves the
// watchdog running.
const STATE_CHANGE kStateChanges[] = {
    {Report::NotReady, IpcModemStateNotReady, false, true},
    {Report::RomReady, IpcModemStateRomReady, true, false},
    {Report::Ready, IpcModemStateReady, false, true},
    {Report::Reset, IpcModemStateReset, true, true},
    {Report::WarmReset, IpcModemStateWarmReset, true, true},
    {Report::Crash, IpcModemStateCrash, true, true},
    {Report::CdReady, IpcModemStateCdReady, true, true},
};

// A report that arrived above passive level, run again from a work item.
struct QUEUED_REPORT {
    // Counts the terminating zero, as Match expects. QueueReport drops any report longer than
    // Text's 60 bytes, so Length never exceeds it.
    int Length;
    char Text[60];
};

// What the modem's events made of the device, traced for whoever watches the driver; the power
// callbacks read it from other threads.
void SetDeviceState(PMBB_DEVICE_CONTEXT Context, ULONG State)
{
    WriteULongRelease(&Context->DeviceState, State);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "device state %u", State);
}

PIPC_CONTEXT CurrentIpcContext()
{
    // The device is looked up rather than passed in, because neither a direct report nor a queued
    // one carries it; with no current device there is no context and the report is dropped.
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    return device == NULL ? NULL : GetIpcContext(device);
}

void RunQueuedReport(PVOID Argument)
{
    // Argument is the QUEUED_REPORT handed to QueueCallback. Calling IpcNetlinkIndicate again
    // repeats all its checks, so a report queued before the state became Reset is dropped when it
    // runs.
    auto* report = static_cast<QUEUED_REPORT*>(Argument);
    IpcNetlinkIndicate(report->Text, report->Length);
}

// The idle update and the event handler need passive level: a report from higher up is queued whole.
void QueueReport(PIPC_CONTEXT Context, const char* Text, int Length)
{
    QUEUED_REPORT report = {};
    // Example: the longest known text, "MDM_COLD_BOOT_COMPLETED", has a Length of 24 and fits. A
    // Length of exactly 60 still fits, and 61 or more is dropped.
    if ((size_t)Length > sizeof(report.Text)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "report of %d bytes above passive level dropped", Length);
        return;
    }
    report.Length = Length;
    memcpy(report.Text, Text, (size_t)Length);
    // A failed queueing loses the report; only the trace records it.
    NTSTATUS status = QueueCallback(Context->Device, RunQueuedReport, &report, sizeof(report), FALSE, 0);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "report not queued: %!STATUS!", status);
}

NTSTATUS RaiseEvent(PIPC_CONTEXT Context, MODEM_EVENT Event)
{
    // Without a handler every event fails with STATUS_UNSUCCESSFUL. No caller in this file acts on
    // the result.
    if (Context->EventCallback == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "no event handler for event %d", Event);
        return STATUS_UNSUCCESSFUL;
    }
    return Context->EventCallback(Context->Device, Event);
}

// A report from the modem's state thread and one queued from above passive level may run at once, and
// the resume reads the flag: it is written atomically.
void RunOrDefer(PIPC_CONTEXT Context)
{
    // A NULL PciDevice counts as not in D0. Only the flag is kept, not the event: whatever later
    // runs IpcNetLinkExecute picks its routine from the state current at that time.
    if (Context->PciDevice != NULL && ReadULongAcquire(&Context->PciDevice->PowerState) == IPC_PCI_POWER_D0) {
        IpcNetLinkExecute(Context);
        WriteBooleanRelease(&Context->EventDeferred, FALSE);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "device not in D0: state %u deferred",
                    ReadULongAcquire(&Context->State));
        WriteBooleanRelease(&Context->EventDeferred, TRUE);
    }
}

void ChangeState(PIPC_CONTEXT Context, const STATE_CHANGE& Change)
{
    // The order is idle time-out, state, watchdog, event. IpcNetLinkExecute, reached through
    // RunOrDefer, reads the state written here to choose the worker routine.
    if (Change.LongIdle)
        AssignSettings_S0Idle(Context->Device, kIdleLongMs);
    WriteULongRelease(&Context->State, Change.State);
    if (Change.StopWatchdog)
        IpcModemWatchdogStop(Context);
    RunOrDefer(Context);
}

void HandleReport(PIPC_CONTEXT Context, Report Kind, const char* Text)
{
    for (const STATE_CHANGE& change : kStateChanges) {
        if (change.Kind != Kind)
            continue;
        // A report of the state already current does not run its event again, except Ready. For
        // example, two "CRASH" reports give one crash event and one "CRASH again" trace.
        if (ReadULongAcquire(&Context->State) != change.State) {
            ChangeState(Context, change);
        } else if (Kind == Report::Ready) {
            // Ready again: the ready event connects only what is not connected yet, so it runs again
            // rather than one that would take the device back to ROM ready.
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "ready again");
            RaiseEvent(Context, ModemEventReady);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "%s again", Text);
        }
        return;
    }
    switch (Kind) {
    case Report::ColdBootStarted:
        // Only a cold boot that starts while ready lengthens the idle time-out; every other
        // state's change or event has already set the long one.
        if (ReadULongAcquire(&Context->State) == IpcModemStateReady)
            AssignSettings_S0Idle(Context->Device, kIdleLongMs);
        Context->MbimOpenDoneSeen = 0;
        IpcSetColdBoot(Context, IPC_COLD_BOOT_RUNNING);
        break;
    case Report::ColdBootCompleted:
        // Sets the short time-out and marks the cold boot done whatever the current IPC state.
        AssignSettings_S0Idle(Context->Device, kIdleReadyMs);
        IpcSetColdBoot(Context, IPC_COLD_BOOT_DONE);
        break;
    case Report::RguResetDelay:
        // Read by EvtMbbDeviceCreateAdapter and Recover. Once it is set, even a successful adapter
        // creation goes through Recover, and a crash is no longer waited on there. Nothing in this
        // file clears it.
        Context->RguResetDelay = TRUE;
        break;
    case Report::SsvidResetDelay:
        Context->SsvidResetDelay = TRUE;
        break;
    case Report::Minidump:
        // Raised directly on this thread rather than through a state change and a work item, so it
        // reaches the handler even when the device is not in D0.
        RaiseEvent(Context, ModemEventMinidump);
        break;
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "unknown report");
        break;
    }
}

PIPC_CONTEXT ContextOf(PVOID Argument)
{
    return static_cast<PIPC_CONTEXT>(Argument);
}

// The port-function types event 3 connects, in order.
const ULONG kReadyFunctions[] = {IPC_FN_MBIM, IPC_FN_AT,       IPC_FN_MD_LOG, IPC_FN_SAP_LOG,
                                 IPC_FN_ADB,  IPC_FN_META_SAP, IPC_FN_GNSS,   IPC_FN_TEST_GNSS,
                                 IPC_FN_NPT,  IPC_FN_META_MD};

// The interface kind of the COM child bus for a port-function type; 0 for none.
ULONG InterfaceKind(ULONG Type)
{
    // Indexed by port-function type. A type past the table's end also gets 0, and IpcFunctionAdd
    // then creates no interface for it.
    static const ULONG kinds[] = {0, 4, 0, 2, 3, 8, 7, 6, 13, 9, 10, 11, 5, 12, 0, 14};
    return Type < ARRAYSIZE(kinds) ? kinds[Type] : 0;
}

// The COM function of a port-function type with a port of its own (its index in Functions), or -1.
int ComFunction(ULONG Type)
{
    PCWWAN_COM_FUNCTION function = WwanComFunctionOfType(Type);
    // ChildId counts from 1, so child 1 maps to Functions[0]. A type with no COM function, or one
    // without a Port, gets -1, and IpcFunctionAdd then never touches Functions for it.
    return function != NULL && function->Port != NULL ? (int)function->ChildId - 1 : -1;
}

// Connects the port function of a type when it is registered and not connected yet.
void AddRegisteredFunction(ULONG Type)
{
    PIPC_PORT_FUNCTION function = IpcGetPortFnContextSio(Type);
    if (function == NULL) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "no port function of type %u", Type);
        return;
    }
    // Because connected or opened functions are skipped here, a repeated ready event connects only
    // what an earlier one missed.
    if (function->State >= IPC_FN_STATE_CONNECTED) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "type %u already in state %u", Type, function->State);
        return;
    }
    IpcFunctionAdd(function);
}

// Guard: a ready modem in use becomes `State`, so that no later report is acted on before the reset.
void Guard(PIPC_CONTEXT Ipc, PMBB_DEVICE_CONTEXT Context, ULONG State)
{
    // Only the Reset state makes IpcNetlinkIndicate drop every later report. The state stays as
    // written until the next write to it.
    if (Ipc != NULL && Context->IpcInUse && ReadULongAcquire(&Ipc->State) == IpcModemStateReady)
        WriteULongRelease(&Ipc->State, State);
}

NTSTATUS ReadyEvent(PIPC_CONTEXT Ipc, PMBB_DEVICE_CONTEXT Context)
{
    WDFDEVICE device = Context->Device;
    // The dump is checked before flashing. With both flags set, only IsDumping is cleared, and one
    // reset is requested.
    if (Context->IsDumping) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "ready after a dump: reset");
        Context->IsDumping = FALSE;
        SetRAMDumpStatus(0);
        Guard(Ipc, Context, IpcModemStateReset);
        // After the reset request the event still succeeds, but no port is connected and the
        // device state is not changed.
        PLDR(Context);
        return STATUS_SUCCESS;
    }
    if (Context->IsFlashing) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "ready after flashing: reset");
        Context->IsFlashing = FALSE;
        ClearFlashingStatus();
        IpcSetBromDLFlag(FALSE);
        Guard(Ipc, Context, IpcModemStateReset);
        PLDR(Context);
        return STATUS_SUCCESS;
    }
    // COM children are plugged only in the ready state.
    SetDeviceState(Context, MBB_DEVICE_STATE_READY);
    // Connected in kReadyFunctions' order. Each type is looked up on its own, so a missing one
    // does not stop the rest.
    for (ULONG type : kReadyFunctions)
        AddRegisteredFunction(type);
    // The net link comes from the NetLinks list and is connected only when it is exactly
    // registered. The port functions above are also connected from any lower state.
    PIPC_PORT_FUNCTION link = RetrieveIpcLinkFnContext(Ipc->ListLock, &Ipc->NetLinks, IPC_FN_NET_LINK);
    if (link != NULL && link->State == IPC_FN_STATE_REGISTERED)
        IpcFunctionAdd(link);
    // The short idle time-out and the Sx wake settings are set only after every connection has
    // been attempted.
    AssignSettings_S0Idle(device, kIdleReadyMs);
    AssignSettings_SxWake(device);
    return STATUS_SUCCESS;
}

} // namespace

void IpcNetlinkIndicate(const char* Text, int Length)
{
    // The cheap checks come before the IRQL test, so an empty report, a missing context or the
    // Reset state drops the report before any queueing.
    if (Text == NULL || Length <= 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "empty report");
        return;
    }
    PIPC_CONTEXT context = CurrentIpcContext();
    if (context == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "report without an IPC context");
        return;
    }
    // Reset is written by Guard and by a "RESET" report's state change. In that state every
    // report, "MDM_READY" included, is dropped until something rewrites the state.
    if (ReadULongAcquire(&context->State) == IpcModemStateReset) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "report %.*s ignored in reset", Length, Text);
        return;
    }
    // Above passive level the report is neither matched nor handled here. QueueReport hands it to
    // a work item that calls this function again.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        QueueReport(context, Text, Length);
        return;
    }
    Report kind = Match(Text, Length);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "report %.*s in state %u", Length, Text,
                ReadULongAcquire(&context->State));
    // Text reaches HandleReport's "%s again" trace only for a matched kind. Its Length then
    // includes the terminating zero, so the format stops inside the report.
    HandleReport(context, kind, Text);
}

void IpcNetLinkExecute(PIPC_CONTEXT Context)
{
    WORKER_ROUTINE* routine;
    // Any state not listed, including one set outside kStateChanges, runs IpcNetlinkLinkDown.
    switch (ReadULongAcquire(&Context->State)) {
    case IpcModemStateNotReady:
        routine = IpcNetlinkNotReady;
        break;
    case IpcModemStateRomReady:
        routine = IpcNetlinkRomReady;
        break;
    case IpcModemStateReady:
        routine = IpcNetlinkModemReady;
        break;
    case IpcModemStateCrash:
        routine = IpcNetlinkCrash;
        break;
    case IpcModemStateCdReady:
        routine = IpcNetlinkCDReady;
        break;
    case IpcModemStateReset:
        routine = IpcNetlinkReset;
        break;
    case IpcModemStateWarmReset:
        routine = IpcNetlinkWarmReset;
        break;
    default:
        routine = IpcNetlinkLinkDown;
        break;
    }
    // Each event runs as a framework work item with Context as its argument. A failed queueing
    // loses the event, and only the trace records it.
    NTSTATUS status = QueueCallback(Context->Device, routine, Context, 8, TRUE, 0);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "event lost: %!STATUS!", status);
}

void IpcNetlinkNotReady(PVOID Argument)
{
    // Every worker except the crash, ROM-ready and ready ones stops the watchdog before raising
    // its event; the crash worker starts it instead.
    IpcModemWatchdogStop(ContextOf(Argument));
    RaiseEvent(ContextOf(Argument), ModemEventNotReady);
}

void IpcNetlinkRomReady(PVOID Argument)
{
    RaiseEvent(ContextOf(Argument), ModemEventRomReady);
}

void IpcNetlinkModemReady(PVOID Argument)
{
    RaiseEvent(ContextOf(Argument), ModemEventReady);
}

void IpcNetlinkCrash(PVOID Argument)
{
    // Starting is ignored while the watchdog already runs, so a second crash does not push its
    // expiry back.
    IpcModemWatchdogStart(ContextOf(Argument), kCrashWatchdogMs);
    RaiseEvent(ContextOf(Argument), ModemEventCrash);
}

void IpcNetlinkCDReady(PVOID Argument)
{
    IpcModemWatchdogStop(ContextOf(Argument));
    RaiseEvent(ContextOf(Argument), ModemEventCdReady);
}

void IpcNetlinkReset(PVOID Argument)
{
    IpcModemWatchdogStop(ContextOf(Argument));
    RaiseEvent(ContextOf(Argument), ModemEventPlatformReset);
}

void IpcNetlinkWarmReset(PVOID Argument)
{
    IpcModemWatchdogStop(ContextOf(Argument));
    RaiseEvent(ContextOf(Argument), ModemEventFunctionReset);
}

void IpcNetlinkLinkDown(PVOID Argument)
{
    PIPC_CONTEXT context = ContextOf(Argument);
    IpcModemWatchdogStop(context);
    // The Flink test skips a list that was never initialised. The walk only traces which port
    // functions existed when the link went down.
    if (context->SioFunctions.Flink != NULL)
        for (PLIST_ENTRY entry = context->SioFunctions.Flink; entry != &context->SioFunctions;
             entry = entry->Flink)
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "port function type %u",
                        CONTAINING_RECORD(entry, IPC_PORT_FUNCTION, Link)->FunctionType);
    RaiseEvent(context, ModemEventLinkDown);
}

NTSTATUS IpcEvtModemState(WDFDEVICE Device, MODEM_EVENT Event)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    switch (Event) {
    case ModemEventNotReady:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemNotReadyState");
        SetDeviceState(context, MBB_DEVICE_STATE_STARTED);
        AssignSettings_S0Idle(Device, kIdleLongMs);
        return STATUS_SUCCESS;
    case ModemEventLinkDown:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemLinkDownState");
        AssignSettings_S0Idle(Device, kIdleLongMs);
        // A link down always asks for a platform reset. A ready modem in use is first set to
        // Reset, so the reports that follow are dropped.
        Guard(ipc, context, IpcModemStateReset);
        PLDR(context);
        return STATUS_SUCCESS;
    case ModemEventRomReady: {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemRomReadyState");
        // The flash function is connected only when it is exactly registered, and before the
        // device state becomes ROM ready.
        PIPC_PORT_FUNCTION flash = IpcGetPortFnContextSio(IPC_FN_FLASH);
        if (flash != NULL && flash->State == IPC_FN_STATE_REGISTERED)
            IpcFunctionAdd(flash);
        SetDeviceState(context, MBB_DEVICE_STATE_ROM_READY);
        AssignSettings_S0Idle(Device, kIdleLongMs);
        AssignSettings_SxWake(Device);
        // The flashing status is cleared here only when a flash function exists. Otherwise
        // IsFlashing stays set, and the next ready event clears it and requests a reset.
        if (flash != NULL && context->IsFlashing) {
            ClearFlashingStatus();
            context->IsFlashing = FALSE;
            IpcSetBromDLFlag(FALSE);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "ClearFlashStatusAndSetBRomDLFlag");
        }
        return STATUS_SUCCESS;
    }
    case ModemEventReady:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemReadyState");
        return ReadyEvent(ipc, context);
    case ModemEventCrash:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemCrashState");
        SetDeviceState(context, MBB_DEVICE_STATE_CRASH);
        AssignSettings_S0Idle(Device, kIdleLongMs);
        // The next device add starts in dump mode.
        if (GetFullRAMDumpConfig(Device) && !IpcMDLogDump())
            SetRAMDumpStatus(1);
        return STATUS_SUCCESS;
    case ModemEventCdReady: {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtModemCDReadyState");
        // The dump function is connected only when it is exactly registered.
        PIPC_PORT_FUNCTION dump = IpcGetPortFnContextSio(IPC_FN_FULL_RAM_DUMP);
        if (dump != NULL && dump->State == IPC_FN_STATE_REGISTERED)
            IpcFunctionAdd(dump);
        AssignSettings_S0Idle(Device, kIdleLongMs);
        SetDeviceState(context, MBB_DEVICE_STATE_CD_READY);
        // IsDumping is cleared here, so the next ready event connects the ports instead of
        // requesting a reset.
        context->IsDumping = FALSE;
        SetRAMDumpStatus(0);
        return STATUS_SUCCESS;
    }
    case ModemEventMinidump:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "IpcEvtSetMinidumpReg");
        // Nothing in this file clears the minidump status once set.
        SetMiniDumpStatus(1);
        return STATUS_SUCCESS;
    case ModemEventPlatformReset:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "platform reset");
        Guard(ipc, context, IpcModemStateReset);
        // Unlike link down, the reset request's status is returned as the event's result.
        return PLDR(context);
    case ModemEventFunctionReset:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "function reset");
        Guard(ipc, context, IpcModemStateWarmReset);
        // Guarded as WarmReset, which IpcNetlinkIndicate does not drop reports for, and then a
        // function reset is requested with TRUE.
        return FLDR(context, TRUE);
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "event %d not handled", Event);
        return STATUS_UNSUCCESSFUL;
    }
}

void IpcFunctionAdd(PIPC_PORT_FUNCTION Function)
{
    // There are three paths. A COM child already connected gets only the peer link. A type with an
    // interface kind gets its completions and interface first. A type of kind 0 with no connected
    // child gets only the peer link.
    ULONG type = Function->FunctionType;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "connect port function type %u", type);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Function->Device);
    int com = ComFunction(type);
    ULONG kind = InterfaceKind(type);
    // A child's creation sets Connected (and the receive callback) on the PnP manager's thread.
    if (com >= 0 && ReadBooleanAcquire(&context->Functions[com].Connected)) {
        // Its child exists from an earlier start: only the peer link is made again.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "type %u already connected", type);
    } else if (kind != 0) {
        // Set before SetupWwanIFDevice runs, and left in place when it fails.
        Function->Ops.WriteComplete = PortCompleteRequest;
        Function->Ops.RequestComplete = PortCompleteRequest;
        Function->Ops.RequestCompleteSecond = PortCompleteRequestCb;
        NTSTATUS status = SetupWwanIFDevice(Function->Device, (int)kind, (int)type);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "interface of kind %u: %!STATUS!", kind, status);
            // A failed setup skips ConnectPeers, but the state is still raised to connected below.
            goto connected;
        }
        // MIPC and MBIM get read completions instead of a COM receive callback, and they never set
        // Connected.
        if (type == IPC_FN_MIPC)
            Function->Ops.MipcReadComplete = MipcReadComplete;
        else if (type == IPC_FN_MBIM)
            Function->Ops.MbimReadComplete = MbimCpReadComplete;
        else if (com >= 0) {
            // The callback is published with release ordering before Connected is set, so a reader
            // that sees Connected with acquire ordering also sees the callback.
            WritePointerRelease(reinterpret_cast<PVOID*>(&Function->Ops.Receive),
                                reinterpret_cast<PVOID>(WwanComReceiveCallback(type)));
            WriteBooleanRelease(&context->Functions[com].Connected, TRUE);
        }
    }
    ConnectPeers(Function->Device, NULL, Function);
connected:
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "type %u connected", type);
    // One opened meanwhile stays open.
    if (Function->State < IPC_FN_STATE_CONNECTED)
        Function->State = IPC_FN_STATE_CONNECTED;
}

NTSTATUS IpcFunctionRemove(PIPC_PORT_FUNCTION Function)
{
    // Removing nothing succeeds and does nothing.
    if (Function == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "no port function to remove");
        return STATUS_SUCCESS;
    }
    // The function is closed before it leaves the device list.
    if (Function->Ops.Close != NULL)
        Function->Ops.Close(Function);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Function->Device);
    WdfSpinLockAcquire(context->DeviceLock);
    // NULL links mark a function as already unlinked, so a second removal leaves the list alone.
    if (Function->DeviceLink.Flink != NULL && Function->DeviceLink.Blink != NULL) {
        RemoveEntryList(&Function->DeviceLink);
        Function->DeviceLink.Flink = Function->DeviceLink.Blink = NULL;
    }
    WdfSpinLockRelease(context->DeviceLock);
    // Only these three types have an interface removed here; other types' interfaces are not
    // touched by this method.
    switch (Function->FunctionType) {
    case IPC_FN_MBIM:
    case IPC_FN_FLASH:
    case IPC_FN_FULL_RAM_DUMP:
        RemoveWwanIFDevice(Function->Device, InterfaceKind(Function->FunctionType));
        break;
    default:
        break;
    }
    if (Function->FunctionType == IPC_FN_FLASH)
        context->Functions[WwanComFlash].PortOpened = FALSE;
    return IpcReleaseDevice(Function);
}

PIPC_PORT_FUNCTION RetrieveIpcLinkFnContext(WDFSPINLOCK Lock, PLIST_ENTRY List, LONG Type)
{
    // Returns NULL when the list was never initialised or holds no function of Type. The first
    // match wins, and its pointer is used after the lock is released.
    PIPC_PORT_FUNCTION found = NULL;
    WdfSpinLockAcquire(Lock);
    if (List->Flink == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "list never initialised");
    } else {
        for (PLIST_ENTRY entry = List->Flink; entry != List; entry = entry->Flink) {
            PIPC_PORT_FUNCTION function = CONTAINING_RECORD(entry, IPC_PORT_FUNCTION, Link);
            if (function->FunctionType == (ULONG)Type) {
                found = function;
                break;
            }
        }
    }
    WdfSpinLockRelease(Lock);
    return found;
}

NTSTATUS PortCompleteRequest(PPORT_REFERENCE Reference)
{
    // Any missing piece gives STATUS_UNSUCCESSFUL without a trace. Otherwise the method only
    // traces, and does not complete the request here.
    if (Reference == NULL || Reference->Block == NULL || Reference->Block->Request == NULL)
        return STATUS_UNSUCCESSFUL;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IPC, "request %p completed: %!STATUS!, %u bytes",
                Reference->Block->Request, Reference->Block->Status, Reference->Block->Length);
    return STATUS_SUCCESS;
}

NTSTATUS PortCompleteRequestCb(PPORT_REFERENCE)
{
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IPC, "second completion");
    return STATUS_SUCCESS;
}

NTSTATUS IpcModemWatchdogInit(PIPC_CONTEXT Context)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtIpcModemInitWatchdog);
    // The expiry only reads the IPC state (a single word) and traces: nothing for the framework to
    // serialise it against.
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the device as parent, the framework deletes the timer together with the device.
    attributes.ParentObject = Context->Device;
    return WdfTimerCreate(&config, &attributes, &Context->WatchdogTimer);
}

void IpcModemWatchdogStart(PIPC_CONTEXT Context, ULONG Milliseconds)
{
    if (Context == NULL)
        return;
    // Only the caller that changes the flag from 0 to 1 starts the timer. The flag is cleared only
    // by IpcModemWatchdogStop.
    if (InterlockedCompareExchange(&Context->WatchdogStarted, 1, 0) == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "watchdog %u ms", Milliseconds);
        WdfTimerStart(Context->WatchdogTimer, WDF_REL_TIMEOUT_IN_MS(Milliseconds));
    }
}

void IpcModemWatchdogStop(PIPC_CONTEXT Context)
{
    if (Context == NULL)
        return;
    // Only the caller that changes the flag from 1 to 0 stops the timer. Passing FALSE means the
    // stop does not wait for an expiry callback already running.
    if (InterlockedCompareExchange(&Context->WatchdogStarted, 0, 1) == 1) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "watchdog stopped");
        WdfTimerStop(Context->WatchdogTimer, FALSE);
    }
}

void EvtIpcModemInitWatchdog(WDFTIMER Timer)
{
    // Expiry only traces; the flag stays set, so a new start waits for a stop.
    PIPC_CONTEXT context = GetIpcContext(WdfTimerGetParentObject(Timer));
    // A NULL context traces the state as 0.
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "modem watchdog expired in state %u",
                context == NULL ? 0 : ReadULongAcquire(&context->State));
}
