// A function driver for the framework tests. Its behaviour is set by DWORD values under its service's
// Parameters key: FailPrepare, ProbeLower (synchronous pings to the lower filter from the D0
// callbacks), IdleMs (an S0 idle time-out), IdleWake (idle can wake), SxWake, LeakPool (an
// allocation it never frees) and FailCreate (opens refused). Its callbacks are traced as "cb <name>
// <arguments>".
#include <wdf.h>

#include "fxtest.h"

namespace
{

#define TRACE(...) DbgPrint(__VA_ARGS__)

// Each field is a DWORD from the Parameters key. They are read again in each DeviceAdd, so a
// change takes effect when the next device is added. 0 means off.
struct Settings {
    ULONG failPrepare = 0;
    ULONG probeLower = 0;
    ULONG idleMs = 0;
    ULONG idleWake = 0;
    ULONG sxWake = 0;
    ULONG leakPool = 0;
    ULONG failCreate = 0;
};
Settings g_settings;

struct DeviceContext {
    // A manual queue, not power-managed, that IOCTL_FXFUNC_PARK fills and IOCTL_FXFUNC_PURGE
    // empties.
    WDFQUEUE parked;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetDeviceContext)

void Trace(const char* name, WDFDEVICE device, int state)
{
    // The trace carries the power state and, after "a", the system power action the device is
    // going through.
    TRACE("cb %s %d a%d", name, state, (int)WdfDeviceGetSystemPowerAction(device));
}

void Trace(const char* name)
{
    TRACE("cb %s", name);
}

// Pings the lower filter through the default target and traces its answer.
void ProbeLower(WDFDEVICE device, const char* when)
{
    if (!g_settings.probeLower)
        return;
    ULONG answer = 0;
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &answer, sizeof(answer));
    ULONG_PTR returned = 0;
    // Sent to the device's default target, the next lower driver in the stack. The trace shows the
    // status and the answer in hex, then the number of bytes returned.
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(
        WdfDeviceGetIoTarget(device), nullptr, IOCTL_FXLOWER_PING, nullptr, &output, nullptr, &returned);
    TRACE("cb Probe %s %x %x %u", when, (unsigned)status, answer, (unsigned)returned);
}

NTSTATUS PrepareHardware(WDFDEVICE, WDFCMRESLIST Raw, WDFCMRESLIST)
{
    TRACE("cb PrepareHardware %u", WdfCmResourceListGetCount(Raw));
    // A nonzero FailPrepare fails the start with STATUS_DEVICE_CONFIGURATION_ERROR, after the
    // trace.
    return g_settings.failPrepare ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS;
}

NTSTATUS ReleaseHardware(WDFDEVICE, WDFCMRESLIST)
{
    Trace("ReleaseHardware");
    return STATUS_SUCCESS;
}

NTSTATUS D0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    Trace("D0Entry", Device, PreviousState);
    return STATUS_SUCCESS;
}

NTSTATUS D0EntryPost(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    Trace("D0EntryPostInterruptsEnabled", Device, PreviousState);
    // With ProbeLower set, the lower filter is pinged once the device is in D0 with interrupts
    // enabled, and again in D0ExitPre before it leaves D0.
    ProbeLower(Device, "entry");
    return STATUS_SUCCESS;
}

NTSTATUS D0ExitPre(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    Trace("D0ExitPreInterruptsDisabled", Device, TargetState);
    ProbeLower(Device, "exit");
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    Trace("D0Exit", Device, TargetState);
    return STATUS_SUCCESS;
}

NTSTATUS SelfManagedIoInit(WDFDEVICE)
{
    Trace("SelfManagedIoInit");
    return STATUS_SUCCESS;
}

NTSTATUS SelfManagedIoSuspend(WDFDEVICE)
{
    Trace("SelfManagedIoSuspend");
    return STATUS_SUCCESS;
}

NTSTATUS SelfManagedIoRestart(WDFDEVICE)
{
    Trace("SelfManagedIoRestart");
    return STATUS_SUCCESS;
}

void SelfManagedIoFlush(WDFDEVICE)
{
    Trace("SelfManagedIoFlush");
}

void SelfManagedIoCleanup(WDFDEVICE)
{
    Trace("SelfManagedIoCleanup");
}

void SurpriseRemoval(WDFDEVICE)
{
    Trace("SurpriseRemoval");
}

NTSTATUS QueryStop(WDFDEVICE)
{
    Trace("QueryStop");
    return STATUS_SUCCESS;
}

NTSTATUS QueryRemove(WDFDEVICE)
{
    Trace("QueryRemove");
    return STATUS_SUCCESS;
}

NTSTATUS ArmWakeFromS0(WDFDEVICE)
{
    Trace("ArmWakeFromS0");
    return STATUS_SUCCESS;
}

void DisarmWakeFromS0(WDFDEVICE)
{
    Trace("DisarmWakeFromS0");
}

void WakeFromS0Triggered(WDFDEVICE)
{
    Trace("WakeFromS0Triggered");
}

NTSTATUS ArmWakeFromSx(WDFDEVICE)
{
    Trace("ArmWakeFromSx");
    return STATUS_SUCCESS;
}

void DisarmWakeFromSx(WDFDEVICE)
{
    Trace("DisarmWakeFromSx");
}

void FileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT)
{
    Trace("FileCreate");
    // A nonzero FailCreate refuses each open with STATUS_ACCESS_DENIED. Otherwise the open
    // succeeds.
    WdfRequestComplete(Request, g_settings.failCreate ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
}

void FileCleanup(WDFFILEOBJECT)
{
    Trace("FileCleanup");
}

void FileClose(WDFFILEOBJECT)
{
    Trace("FileClose");
}

// Cleanup of the file object itself, set through its object attributes. This is separate from
// FileCleanup, which handles the cleanup request for the handle.
void FileObjectCleanup(WDFOBJECT)
{
    Trace("FileObjectCleanup");
}

void DeviceCleanup(WDFOBJECT)
{
    Trace("DeviceCleanup");
}

void CancelPending(WDFREQUEST Request)
{
    Trace("EvtRequestCancel");
    // Runs when a pended request is canceled, and completing it here ends it.
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void IoStop(WDFQUEUE, WDFREQUEST Request, ULONG ActionFlags)
{
    TRACE("cb IoStop %x", (unsigned)ActionFlags);
    // Acknowledges without requeueing, so the request stays with the driver until it is completed
    // or canceled. The action flags are traced in hex.
    WdfRequestStopAcknowledge(Request, FALSE);
}

NTSTATUS SendTimed(WDFDEVICE device)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // The send waits at most 100 ms. If the lower driver holds the request longer, the framework
    // cancels it and the send returns a time-out status, which becomes the status of the caller's
    // request.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(
        WdfDeviceGetIoTarget(device), nullptr, IOCTL_FXLOWER_HOLD, nullptr, nullptr, &options, nullptr);
    TRACE("cb SendTimed %x", (unsigned)status);
    return status;
}

void IoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                     ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    switch (IoControlCode) {
    case IOCTL_FXFUNC_ECHO: {
        PVOID input = nullptr;
        PVOID output = nullptr;
        size_t length = 0;
        // The input must be at least one byte and the output at least as long as the input. For a
        // 5-byte input and a 3-byte output, the output retrieval fails and nothing is copied.
        // RtlMoveMemory allows the two buffers to overlap, as buffered input and output do.
        NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &input, &length);
        if (NT_SUCCESS(status))
            status = WdfRequestRetrieveOutputBuffer(Request, InputBufferLength, &output, nullptr);
        if (NT_SUCCESS(status))
            RtlMoveMemory(output, input, length);
        TRACE("cb Echo %x", (unsigned)status);
        WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? length : 0);
        return;
    }
    case IOCTL_FXFUNC_PEND:
        // If the request is already canceled, the cancel routine is not called, so the request is
        // completed here with STATUS_CANCELLED.
        Trace("Pend");
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(Request, CancelPending)))
            WdfRequestComplete(Request, STATUS_CANCELLED);
        return;
    case IOCTL_FXFUNC_SEND_TIMED:
        WdfRequestComplete(Request, SendTimed(device));
        return;
    case IOCTL_FXFUNC_STATUS:
        // The request completes with FXFUNC_INFO_STATUS and no information.
        WdfRequestComplete(Request, FXFUNC_INFO_STATUS);
        return;
    case IOCTL_FXFUNC_PARK: {
        // Forwarded to the parked queue, where it waits until a purge. If the forward fails, the
        // request is completed here with that status.
        NTSTATUS status = WdfRequestForwardToIoQueue(Request, GetDeviceContext(device)->parked);
        Trace("Park");
        if (!NT_SUCCESS(status))
            WdfRequestComplete(Request, status);
        return;
    }
    case IOCTL_FXFUNC_PURGE:
        // Purging cancels each parked request and waits for them. The queue then refuses new
        // requests until it is started again, and starting it lets later parks succeed.
        WdfIoQueuePurgeSynchronously(GetDeviceContext(device)->parked);
        WdfIoQueueStart(GetDeviceContext(device)->parked);
        Trace("Purged");
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    case IOCTL_FXFUNC_COMPLETE_TWICE:
        WdfRequestComplete(Request, STATUS_SUCCESS);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    case IOCTL_FXFUNC_FAIL_RESTART:
        // The request is completed before the device is marked failed, so the caller gets its
        // answer before the framework tears the stack down and tries to restart it.
        WdfRequestComplete(Request, STATUS_SUCCESS);
        WdfDeviceSetFailed(device, WdfDeviceFailedAttemptRestart);
        return;
    case IOCTL_FXFUNC_COMPLETE_WITH: {
        FXFUNC_COMPLETION* completion = nullptr;
        PVOID output = nullptr;
        NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(*completion),
                                                        reinterpret_cast<PVOID*>(&completion), nullptr);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
            return;
        }
        // Buffered input and output share one buffer: read the input before filling the output.
        FXFUNC_COMPLETION wanted = *completion;
        // The caller picks both the completion status and the information count. That many bytes
        // of FXFUNC_FILL go into the output only when the output retrieval for that length
        // succeeds.
        ULONG information = wanted.information;
        if (information != 0 &&
            NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, information, &output, nullptr)))
            RtlFillMemory(output, information, FXFUNC_FILL);
        WdfRequestCompleteWithInformation(Request, wanted.status, information);
        return;
    }
    case IOCTL_FXFUNC_PASS_DOWN:
        FxTestPassDown(Request, device);
        return;
    default:
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
}

void IoRead(WDFQUEUE, WDFREQUEST Request, size_t Length)
{
    PVOID buffer = nullptr;
    // Fills the whole read with FXFUNC_FILL and reports Length bytes. If the buffer retrieval
    // fails, nothing is filled and 0 is reported.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Length, &buffer, nullptr);
    if (NT_SUCCESS(status))
        RtlFillMemory(buffer, Length, FXFUNC_FILL);
    WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? Length : 0);
}

void IoWrite(WDFQUEUE, WDFREQUEST Request, size_t Length)
{
    // Reports every byte as written without looking at the data.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

void ReadSettings(WDFDRIVER driver)
{
    // Each value name maps to one Settings field.
    FxTestReadSettings(driver, {{u"FailPrepare", &g_settings.failPrepare},
                                {u"ProbeLower", &g_settings.probeLower},
                                {u"IdleMs", &g_settings.idleMs},
                                {u"IdleWake", &g_settings.idleWake},
                                {u"SxWake", &g_settings.sxWake},
                                {u"LeakPool", &g_settings.leakPool},
                                {u"FailCreate", &g_settings.failCreate}});
}

NTSTATUS DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    Trace("DeviceAdd");
    ReadSettings(Driver);
    // The returned pointer is dropped, so the 32-byte block tagged FXFUNC_LEAK_TAG stays
    // allocated, as LeakPool asks.
    if (g_settings.leakPool)
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, FXFUNC_LEAK_TAG);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = PrepareHardware;
    pnp.EvtDeviceReleaseHardware = ReleaseHardware;
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = D0EntryPost;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = D0ExitPre;
    pnp.EvtDeviceD0Exit = D0Exit;
    pnp.EvtDeviceSelfManagedIoInit = SelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoSuspend = SelfManagedIoSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = SelfManagedIoRestart;
    pnp.EvtDeviceSelfManagedIoFlush = SelfManagedIoFlush;
    pnp.EvtDeviceSelfManagedIoCleanup = SelfManagedIoCleanup;
    pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
    pnp.EvtDeviceQueryStop = QueryStop;
    pnp.EvtDeviceQueryRemove = QueryRemove;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = ArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = DisarmWakeFromS0;
    policy.EvtDeviceWakeFromS0Triggered = WakeFromS0Triggered;
    policy.EvtDeviceArmWakeFromSx = ArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromSx = DisarmWakeFromSx;
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &policy);
    WDF_FILEOBJECT_CONFIG files;
    // FileCreate decides each open. Close and cleanup are only traced.
    WDF_FILEOBJECT_CONFIG_INIT(&files, FileCreate, FileClose, FileCleanup);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    fileAttributes.EvtCleanupCallback = FileObjectCleanup;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, &fileAttributes);
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_UNKNOWN);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    attributes.EvtCleanupCallback = DeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;

    WDF_IO_QUEUE_CONFIG config;
    // The default queue is parallel and has IoStop, so requests the driver holds, such as pended
    // ones, are reported when the queue stops for a power or PnP change.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = IoDeviceControl;
    config.EvtIoRead = IoRead;
    config.EvtIoWrite = IoWrite;
    config.EvtIoStop = IoStop;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (NT_SUCCESS(status)) {
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        // Not power-managed, so parked requests stay put while the device leaves D0.
        config.PowerManaged = WdfFalse;
        status =
            WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &GetDeviceContext(device)->parked);
    }
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateDeviceInterface(device, &GUID_FXTEST_INTERFACE, nullptr);
    // A nonzero IdleMs powers the device down after that many idle milliseconds, for example 2000
    // for two seconds. IdleWake chooses whether the device arms to wake from S0 idle, which brings
    // in the S0 arm, disarm and triggered callbacks.
    if (NT_SUCCESS(status) && g_settings.idleMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, g_settings.idleWake ? IdleCanWakeFromS0
                                                                              : IdleCannotWakeFromS0);
        idle.IdleTimeout = g_settings.idleMs;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    // A nonzero SxWake applies the default Sx wake settings, which brings in ArmWakeFromSx and
    // DisarmWakeFromSx.
    if (NT_SUCCESS(status) && g_settings.sxWake != 0) {
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
        status = WdfDeviceAssignSxWakeSettings(device, &wake);
    }
    return status;
}

void DriverUnload(WDFDRIVER)
{
    Trace("DriverUnload");
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return FxTestDriverEntry(DriverObject, RegistryPath, DeviceAdd, DriverUnload);
}
