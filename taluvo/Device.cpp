// The modem device: add, PnP and power callbacks.
#include "Device.h"

#include <wdmguid.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "CurrentDevice.h"
#include "DeviceIoctl.h"
#include "Driver.h"
#include "IpcContext.h"
#include "IpcPcie.h"
#include "ModemEventActions.h"
#include "ModemEvents.h"
#include "Registry.h"
#include "ResetIdle.h"
#include "Trace.h"

namespace
{

// PCI Express link-state power management.
const GUID kPcieAspmSetting = {0xEE12F906, 0xD277, 0x404B, {0xB6, 0xDA, 0xE5, 0xFA, 0x1A, 0x57, 0x6D, 0xF5}};

// The pause taken at the end of release-hardware when SettlesAfterRelease answers TRUE, and after
// the function-level reset that context cleanup runs on a device that never took the glue.
constexpr ULONG kSettleAfterReleaseMs = 700;
// A bridge that never answers must not hold a power transition.
constexpr ULONG kBridgeIoctlTimeoutSec = 5;
// Creation attempts for the awake request sent after D0 entry; the sleep request before D0 exit
// gets a single attempt.
constexpr ULONG kRequestCreateTries = 10;
// A function-level reset's completion that never comes must not hold release-hardware.
constexpr ULONG kResetCompleteWaitSec = 60;
// Sends give up within a write retry once the device leaves; one stuck elsewhere must not hold it.
constexpr ULONG kSendDrainSteps = 500;
// With 500 steps of 10 ms, LetSendsEnd waits about 5000 ms at most before release-hardware goes on
// regardless.
constexpr ULONG kSendDrainStepMs = 10;

// A non-alertable kernel-mode wait, so callers must run where the thread may block.
void SleepMs(ULONG Ms)
{
    LARGE_INTEGER interval;
    // A negative value in 100-ns units marks a relative wait: 700 ms becomes -7,000,000.
    interval.QuadPart = WDF_REL_TIMEOUT_IN_MS(Ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The device is counted once: add counts it, prepare counts it again after a release took it out,
// release and cleanup take it out only while it is counted.
void CountIn(PMBB_DEVICE_CONTEXT Context)
{
    // Before the first add sets the driver context, nothing can be counted and Counted stays
    // FALSE.
    if (!Context->Counted && g_DriverContextMbb != NULL) {
        MbbDeviceCountAdd(g_DriverContextMbb);
        Context->Counted = TRUE;
    }
}

// Releases only while counted, then clears the flag even with no driver context, so
// release-hardware followed by cleanup takes the device out once: count 1 becomes 0, and the
// second call finds Counted FALSE.
void CountOut(PMBB_DEVICE_CONTEXT Context)
{
    if (Context->Counted && g_DriverContextMbb != NULL)
        MbbDeviceCountRelease(g_DriverContextMbb);
    Context->Counted = FALSE;
}

// Answers 0 before any add has set the driver context; the count is read with acquire semantics.
ULONG DeviceCount(void)
{
    return g_DriverContextMbb != NULL ? (ULONG)ReadAcquire(&g_DriverContextMbb->DeviceCount) : 0;
}

// Asks the current device, which need not be the device whose callback is running.
BOOLEAN CurrentResetPending(void)
{
    return Mbb_IsResetPending();
}

// The device leaves: host sends in progress end with a failure, and none of them is still running
// when the port functions, locks and the device itself go.
void LetSendsEnd(WDFDEVICE Device)
{
    // The leaving flag goes up first, so sends started from now on fail rather than add to
    // SendsInProgress.
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    IpcSetDeviceLeaving(GetIpcContext(Device), TRUE);
    ULONG step = 0;
    // Stops as soon as no send is counted; otherwise it stops after kSendDrainSteps sleeps.
    for (; step < kSendDrainSteps && ReadAcquire(&context->SendsInProgress) > 0; step++)
        SleepMs(kSendDrainStepMs);
    // Reaching the step limit is only traced with the count left; the caller goes on either way.
    if (step == kSendDrainSteps)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%d host sends still in progress",
                    (int)ReadAcquire(&context->SendsInProgress));
}

// A failure of subsystem 1 in the device's callbacks: its final state, then a platform-level reset.
void RequestPlatformReset(PMBB_DEVICE_CONTEXT Context)
{
    // Ready moves to Reset only when the glue is in use and the IPC state is Ready; any other
    // state is left as it is, while PLDR is requested in every case.
    PIPC_CONTEXT ipc = GetIpcContext(Context->Device);
    if (Context->IpcInUse && ipc != NULL && ReadULongAcquire(&ipc->State) == IpcModemStateReady)
        WriteULongRelease(&ipc->State, IpcModemStateReset);
    PLDR(Context);
}

// Tells the bridge that modem I/O wakes or sleeps; the results are only traced.
void SendBridgeIoctl(PMBB_DEVICE_CONTEXT Context, ULONG Code, ULONG Tries)
{
    // The target is stored by prepare-hardware, so a power transition before a successful prepare
    // only traces.
    if (Context->IhvTarget == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no bridge target for 0x%x", Code);
        return;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    // Stops at the first successful creation: at most Tries attempts, which is 10 for awake and 1
    // for sleep.
    WDFREQUEST request = NULL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < Tries && !NT_SUCCESS(status); i++)
        status = WdfRequestCreate(&attributes, Context->IhvTarget, &request);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "request for 0x%x not created: %!STATUS!", Code, status);
        return;
    }
    WDF_REQUEST_REUSE_PARAMS reuse;
    // Sets the fresh request's status to success before it is formatted.
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
    WdfRequestReuse(request, &reuse);
    // An IOCTL with no input or output buffer: only the code carries the message.
    status = WdfIoTargetFormatRequestForIoctl(Context->IhvTarget, request, Code, NULL, NULL, NULL, NULL);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS options;
        // Synchronous with a 5-second timeout; WdfRequestSend's own return is ignored and the
        // request's status is read instead.
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(kBridgeIoctlTimeoutSec));
        WdfRequestSend(request, Context->IhvTarget, &options);
        status = WdfRequestGetStatus(request);
        // A timeout or a cancellation means the bridge did not answer within
        // kBridgeIoctlTimeoutSec.
        if (status == STATUS_IO_TIMEOUT || status == STATUS_CANCELLED)
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "bridge did not answer 0x%x in time", Code);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "bridge 0x%x: %!STATUS!", Code, status);
    // One request per transition would pile up until the device goes.
    WdfObjectDelete(request);
}

// Must run before WdfDeviceCreate, which consumes DeviceInit.
void RegisterPnpPowerCallbacks(PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = Mbb_EvtDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = Mbb_EvtDeviceReleaseHardware;
    callbacks.EvtDeviceD0Entry = Mbb_EvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = Mbb_EvtDeviceD0Exit;
    callbacks.EvtDeviceD0EntryPostInterruptsEnabled = Mbb_EvtDeviceD0EntryPostInterruptsEnabled;
    callbacks.EvtDeviceD0ExitPreInterruptsDisabled = Mbb_EvtDeviceD0ExitPreInterruptsDisabled;
    callbacks.EvtDeviceSurpriseRemoval = Mbb_EvtDeviceSurpriseRemoval;
    callbacks.EvtDeviceSelfManagedIoInit = Mbb_EvtDeviceSelfManagedIoInit;
    callbacks.EvtDeviceSelfManagedIoCleanup = Mbb_EvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
}

// S0 and Sx share one arm, one disarm and one wake-triggered callback each.
void RegisterPowerPolicyCallbacks(PWDFDEVICE_INIT DeviceInit)
{
    WDF_POWER_POLICY_EVENT_CALLBACKS callbacks;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceArmWakeFromS0 = Mbb_ArmDeviceForWake;
    callbacks.EvtDeviceArmWakeFromSx = Mbb_ArmDeviceForWake;
    callbacks.EvtDeviceDisarmWakeFromS0 = Mbb_EvtDeviceDisarmWake;
    callbacks.EvtDeviceDisarmWakeFromSx = Mbb_EvtDeviceDisarmWake;
    callbacks.EvtDeviceWakeFromS0Triggered = Mbb_EvtDeviceWakeTriggered;
    callbacks.EvtDeviceWakeFromSxTriggered = Mbb_EvtDeviceWakeTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &callbacks);
}


// Create and close need no per-file state: create completes at once with success, and the
// framework does not keep its object in the file object's FsContext fields.
void ConfigureFileObjects(PWDFDEVICE_INIT DeviceInit)
{
    WDF_FILEOBJECT_CONFIG config;
    WDF_FILEOBJECT_CONFIG_INIT(&config, MbbDeviceEvtCreateFile, MbbDeviceEvtCloseFile, NULL);
    config.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &config, WDF_NO_OBJECT_ATTRIBUTES);
}

// Both interfaces are version 1; a failure to get either is only traced, so the add goes on
// without them.
void QueryResetInterfaces(PMBB_DEVICE_CONTEXT Context)
{
    NTSTATUS status = WdfFdoQueryForInterface(Context->Device, &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                              reinterpret_cast<PINTERFACE>(&Context->ResetInterface),
                                              sizeof(Context->ResetInterface), 1, NULL);
    if (NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "reset types 0x%I64x",
                    (ULONG64)Context->ResetInterface.SupportedResetTypes);
    else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no device-reset interface: %!STATUS!", status);
    status = WdfFdoQueryForInterface(Context->Device, &GUID_REENUMERATE_SELF_INTERFACE_STANDARD,
                                     reinterpret_cast<PINTERFACE>(&Context->ReenumerateInterface),
                                     sizeof(Context->ReenumerateInterface), 1, NULL);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no re-enumerate interface: %!STATUS!", status);
}

// Runs only when neither flashing nor dumping, matching MbbDeviceInitConfig in CreateDevice.
NTSTATUS InitializeMbbCx(WDFDEVICE Device)
{
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, EvtMbbDeviceSendMbimFragment, EvtMbbDeviceReceiveMbimFragment,
                           EvtMbbDeviceSendServiceSessionData, EvtMbbDeviceCreateAdapter);
    return MbbDeviceInitialize(Device, &config);
}

// A wait lock of the device; traced when it cannot be made.
NTSTATUS CreateDeviceWaitLock(WDFDEVICE Device, WDFWAITLOCK* Lock, const char* What)
{
    // The lock is parented to the device, so it is deleted with it.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    NTSTATUS status = WdfWaitLockCreate(&attributes, Lock);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s lock not created: %!STATUS!", What, status);
    return status;
}

// Everything after the device exists; the status of the MBIM port lock decides the add.
NTSTATUS FinishDeviceAdd(WDFDEVICE Device, BOOLEAN Flashing, BOOLEAN Dumping)
{
    // Device is stored first because the helpers below read it from the context. If add fails
    // after this, Counted is already TRUE, so the context cleanup takes the count back.
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    context->Device = Device;
    DriverConfigProperties_Read(context);
    SetCapabilities_Power(Device);
    // The AER flag is read here, but stored and handed to the IPC layer only after the later steps
    // succeed.
    BOOLEAN aer = GetWWANAerDisableUR(Device);
    // Every hand-over of the idle settings takes it: without it the device would never idle.
    NTSTATUS status = CreateDeviceWaitLock(Device, &context->IdleSettingsLock, "idle settings");
    if (!NT_SUCCESS(status))
        return status;
    AssignSettings_S0Idle(Device, MBB_IDLE_TIMEOUT_AT_ADD_MS);
    AssignSettings_SxWake(Device);
    // The link-state policy starts enabled until the power-setting callback reports otherwise.
    context->AspmPolicyEnabled = 1;
    QueryResetInterfaces(context);
    // The driver's child, not the device's: the context cleanup's reset still takes it, then deletes it.
    // Every reset takes it, so a device without it is refused.
    status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &context->ResetLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "reset lock not created: %!STATUS!", status);
        return status;
    }
    // D0 entry and the power-setting callback re-apply the link settings one at a time only with it.
    status = CreateDeviceWaitLock(Device, &context->LinkPowerLock, "link power");
    if (!NT_SUCCESS(status))
        return status;
    // A notification event, initially not signalled; release-hardware waits on it while a reset is
    // pending.
    KeInitializeEvent(&context->ResetCompleteEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&context->AdapterTableLock);

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"GUID_DEVINTERFACE_WWAN_NETADAPTER");
    // A missing interface or queue setup is only traced and does not fail the add.
    status = WdfDeviceCreateDeviceInterface(Device, &GUID_DEVINTERFACE_WWAN_MODEM, &reference);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "device interface not registered: %!STATUS!", status);
    status = MbbDeviceQueueInitialize(Device);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "queues not initialised: %!STATUS!", status);

    // Flashing and dumping devices skip MbbCx, so MbbCxBound stays FALSE and
    // Mbb_IsMbbCxInitialized answers FALSE for them.
    if (!Flashing && !Dumping) {
        status = InitializeMbbCx(Device);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "MbbDeviceInitialize failed: %!STATUS!", status);
            return status;
        }
        context->MbbCxBound = TRUE;
    }
    status = CreateDeviceLocks(context);
    if (!NT_SUCCESS(status))
        return status;
    status = CidTableInit(context);
    if (!NT_SUCCESS(status))
        return status;
    // Its status is kept and returned at the end; the settings below are stored even when it
    // failed.
    status = CreateDeviceWaitLock(Device, &context->MbimPortLock, "MBIM port");

    context->IsFlashing = Flashing;
    context->IsDumping = Dumping;
    context->AerDisableUR = aer;
    // Stays FALSE until prepare-hardware accepts this device as the one served.
    context->IpcInUse = FALSE;
    IpcSetAerDisableURFlag(aer);
    GetFullRAMDumpConfig(Device);
    GetMiniDumpConfig(Device);
    IpcSetBromDLFlag(context->IsFlashing);
    ReadFeatureConfiguration(Device);
    SwitchFriendlyName(Device, context);
    return status;
}

// Returns the device, or NULL with the status of the step that refused it.
WDFDEVICE CreateDevice(PWDFDEVICE_INIT DeviceInit, BOOLEAN* Flashing, BOOLEAN* Dumping, NTSTATUS* Status)
{
    *Status = NetDeviceInitConfig(DeviceInit);
    // The first step that fails sets Status and returns NULL.
    if (!NT_SUCCESS(*Status))
        return NULL;
    *Flashing = IsFlashingRequested();
    *Dumping = IsRAMDumpRequested();
    // The MbbCx device-init setup is skipped for flashing and dumping, as is MbbDeviceInitialize
    // later.
    if (!*Flashing && !*Dumping) {
        *Status = MbbDeviceInitConfig(DeviceInit);
        if (!NT_SUCCESS(*Status))
            return NULL;
    }
    RegisterPnpPowerCallbacks(DeviceInit);
    RegisterPowerPolicyCallbacks(DeviceInit);
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS netPolicy;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(&netPolicy);
    netPolicy.EvtDevicePreviewBitmapPattern = EvtDevicePreviewBitmapPattern;
    NetDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &netPolicy);
    ConfigureChildList(DeviceInit);
    ConfigureFileObjects(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    // Cleanup runs when the device object is deleted, including after a failed add once the device
    // exists.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = Mbb_EvtDeviceContextCleanup;
    WDFDEVICE device = NULL;
    *Status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    return NT_SUCCESS(*Status) ? device : NULL;
}

// Failure path of prepare-hardware.
NTSTATUS PrepareFailed(PMBB_DEVICE_CONTEXT Context, NTSTATUS Status)
{
    // Requests the platform-level reset, then returns the failing status so prepare-hardware fails
    // with it.
    RequestPlatformReset(Context);
    return Status;
}

// TRUE (settle) when no PCI device is known, or its subsystem vendor is neither of the two named
// ones; those two skip the pause.
BOOLEAN SettlesAfterRelease(WDFDEVICE Device)
{
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    if (ipc == NULL || ipc->PciDevice == NULL)
        return TRUE;
    ULONG vendor = ipc->PciDevice->SubsystemVendorId;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "subsystem vendor 0x%x", vendor);
    return vendor != MBB_SUBSYSTEM_VENDOR_MAIN && vendor != MBB_SUBSYSTEM_VENDOR_SECOND;
}

IPC_PCI_DEVICE* PciDeviceOf(WDFDEVICE Device)
{
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    return ipc != NULL ? ipc->PciDevice : NULL;
}

// D0 entry and the power-setting callback re-apply the link settings from different threads.
void LockLinkPower(PMBB_DEVICE_CONTEXT Context)
{
    // The lock is taken only if it was created during add.
    if (Context->LinkPowerLock != NULL)
        WdfWaitLockAcquire(Context->LinkPowerLock, NULL);
}

void UnlockLinkPower(PMBB_DEVICE_CONTEXT Context)
{
    if (Context->LinkPowerLock != NULL)
        WdfWaitLockRelease(Context->LinkPowerLock);
}

// LTR is checked whenever a PCI device exists; ASPM is checked only when Aspm is TRUE.
void ApplyLinkPowerSettings(PMBB_DEVICE_CONTEXT Context, BOOLEAN Aspm)
{
    IPC_PCI_DEVICE* pdev = PciDeviceOf(Context->Device);
    if (pdev == NULL)
        return;
    if (Aspm)
        IpcAspmCheckEnable(pdev);
    IpcLtrCheckEnable(pdev);
}

// A power setting's new value; the link settings are re-applied only while the modem is ready.
void ApplyPowerSetting(PMBB_DEVICE_CONTEXT context, LPCGUID Setting, ULONG value)
{
    // Readiness is read once, before the setting is stored, and decides both re-apply steps.
    BOOLEAN ready = ReadULongAcquire(&context->DeviceState) == MBB_DEVICE_STATE_READY;
    // Value 1 with the device ready: the policy is enabled, ASPM is checked, then LTR alone. Value
    // 1 while not ready: stored only, and D0 entry applies it later. Value 0: disabled and no ASPM
    // call, then LTR if ready.
    if (IsEqualGUID(*Setting, kPcieAspmSetting)) {
        context->AspmPolicyEnabled = value != 0;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "link-state power setting %u", value);
        if (value != 0) {
            if (!ready)
                return;
            IPC_PCI_DEVICE* pdev = PciDeviceOf(context->Device);
            if (pdev != NULL)
                IpcAspmCheckEnable(pdev);
        }
    } else {
        // Any other setting re-applies only LTR, and only while ready.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "other power setting");
    }
    if (ready)
        ApplyLinkPowerSettings(context, FALSE);
}

} // namespace

void ConfigureChildList(PWDFDEVICE_INIT DeviceInit)
{
    WDF_CHILD_LIST_CONFIG config;
    // Each child is identified by a WWAN_CHILD_ID_DESCRIPTION, and the FDO's default child list is
    // used.
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(WWAN_CHILD_ID_DESCRIPTION), Wwan_EvtDeviceListCreatePdo);
    config.EvtChildListScanForChildren = Bus_EvtChildListScanForChildren;
    config.EvtChildListDeviceReenumerated = Bus_EvtChildListDeviceReenumerated;
    WdfFdoInitSetDefaultChildListConfig(DeviceInit, &config, WDF_NO_OBJECT_ATTRIBUTES);
}

NTSTATUS CreateDeviceLocks(PMBB_DEVICE_CONTEXT Context)
{
    // The four lists start empty before the device lock that guards them exists; the lock is
    // parented to the device.
    InitializeListHead(&Context->InterfaceList);
    InitializeListHead(&Context->PortFunctionList);
    InitializeListHead(&Context->PeerList);
    InitializeListHead(&Context->RetiredPeerList);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    return WdfSpinLockCreate(&attributes, &Context->DeviceLock);
}

// The count goes up before the device exists. With one modem it reads 1; a second modem added
// meanwhile makes it 2, and that device's prepare-hardware refuses it.
NTSTATUS Mbb_EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    // Every add stores the same driver's context in the global that the count helpers read.
    g_DriverContextMbb = GetDriverContextMbb(Driver);
    g_DriverContextMbb->Driver = Driver;
    ULONG count = MbbDeviceCountAdd(g_DriverContextMbb);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "device add: %u modem device(s)", count);
    BOOLEAN flashing = FALSE;
    BOOLEAN dumping = FALSE;
    NTSTATUS status;
    WDFDEVICE device = CreateDevice(DeviceInit, &flashing, &dumping, &status);
    if (device == NULL) {
        // No device will be released or cleaned up: take the count back.
        MbbDeviceCountRelease(g_DriverContextMbb);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "device add failed: %!STATUS!", status);
        return status;
    }
    // The count was taken directly rather than through CountIn, so the flag is set here to let
    // release or cleanup take it out once.
    GetMbbDeviceContext(device)->Counted = TRUE;
    status = FinishDeviceAdd(device, flashing, dumping);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "device add: %!STATUS!", status);
    return status;
}

NTSTATUS Mbb_EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw, WDFCMRESLIST Translated)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // Clears the leaving flag that an earlier release or surprise removal set, so sends work again
    // after a restart.
    IpcSetDeviceLeaving(GetIpcContext(Device), FALSE);
    // A restart after a stop comes back here with the device taken out of the count.
    if (context->IpcInUse)
        CountIn(context);
    ULONG count = DeviceCount();
    // Any count other than 1 fails the start and requests a platform reset through PrepareFailed.
    if (count != 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%u modem devices: only one is served", count);
        return PrepareFailed(context, STATUS_UNSUCCESSFUL);
    }
    context->IpcInUse = TRUE;
    SetMbimParameters(context);
    // A missing bridge target fails the start without a platform reset.
    NTSTATUS status = GetIhvIoTarget(Device);
    if (!NT_SUCCESS(status))
        return status;
    status = IpcInit(Device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "IpcInit failed: %!STATUS!", status);
        return PrepareFailed(context, status);
    }
    // The started state is published with release semantics only after IpcInit succeeded.
    WriteULongRelease(&context->DeviceState, MBB_DEVICE_STATE_STARTED);
    GetIpcContext(Device)->EventCallback = IpcEvtModemState;
    // While the current device has a reset pending, the IPC hardware preparation is skipped and
    // the start still succeeds.
    if (!CurrentResetPending()) {
        status = IpcEvtPrepareHardware(Device, Raw, Translated);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "IpcEvtPrepareHardware failed: %!STATUS!", status);
            return PrepareFailed(context, status);
        }
    }
    IpcSmbiosCheck();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "device started");
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "release hardware: in use %u, counted %u",
                context->IpcInUse, context->Counted);
    // Runs for every device, even one refused at prepare, before anything the sends might use is
    // torn down.
    LetSendsEnd(Device);
    // A device that never took the glue (a refused second modem) has nothing to release; its cleanup
    // takes it out of the count.
    if (DeviceCount() == 0 || !context->IpcInUse)
        return STATUS_SUCCESS;
    DisconnectPeers(Device);
    // Purging the bridge target's I/O ends requests the CID thread may be waiting on; the cancel
    // is skipped if the thread was already told to stop.
    if (context->CidThread != NULL) {
        WdfIoTargetPurge(context->IhvTarget, WdfIoTargetPurgeIo);
        if (!ReadBooleanAcquire(&context->CidThreadStop))
            CidprocessingThread_Cancel(context);
    }
    // Decided before IpcCleanup runs; the pause itself is taken at the very end.
    BOOLEAN settle = SettlesAfterRelease(Device);
    NTSTATUS result = STATUS_SUCCESS;
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    // The IPC hardware release runs only if its preparation ran; its status becomes the callback's
    // result.
    if (ipc != NULL && ipc->HardwarePrepared) {
        result = IpcEvtReleaseHardware(Device);
        if (!NT_SUCCESS(result))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "IpcEvtReleaseHardware failed: %!STATUS!", result);
    }
    CountOut(context);
    IpcCleanup(Device);
    context->MbimPortOpened = 0; // the next start opens the MBIM port again
    // A pending function-level reset may complete during the release; the wait is bounded by
    // kResetCompleteWaitSec.
    if (CurrentResetPending()) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = WDF_REL_TIMEOUT_IN_SEC(kResetCompleteWaitSec);
        if (KeWaitForSingleObject(&context->ResetCompleteEvent, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "function-level reset did not complete in time");
            // The thread that asked for it waits on the same completion: it gives up with us.
            KeSetEvent(&context->ResetCompleteEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // A CID thread that ended by itself was not cancelled above; the one that asked for the reset is
    // over once the reset completed.
    ReleaseEndedCidThread(context);
    // Applies to both paths, whether or not the reset wait ran.
    if (settle)
        SleepMs(kSettleAfterReleaseMs);
    return result;
}

// The link settings are re-applied under the link-power lock only while the modem is ready, with
// ASPM following the stored policy.
NTSTATUS Mbb_EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE Previous)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "D0 entry from %u", Previous);
    LockLinkPower(context);
    if (ReadULongAcquire(&context->DeviceState) == MBB_DEVICE_STATE_READY)
        ApplyLinkPowerSettings(context, context->AspmPolicyEnabled != 0);
    UnlockLinkPower(context);
    // Back from D3: a system sleep or hibernate resumes the IPC layer without interrupts, while a
    // wake from S0 idle (no system action) masks the downlink queue.
    if (Previous == WdfPowerDeviceD3) {
        POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
        if (action == PowerActionSleep || action == PowerActionHibernate) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "resume without interrupts after action %u", action);
            IpcEvtResumeNoIrq(Device);
        }
        else if (action == PowerActionNone)
            // The downlink stays masked until the receive queue starts.
            IpcDpmaifDLQMask(TRUE);
    }
    return STATUS_SUCCESS;
}

// The previous state is stored for later use. The resume is skipped while DeviceState lies in the
// range PLDR_REQUESTED through FLDR_REQUESTED, or while the current device has a reset pending.
NTSTATUS Mbb_EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE Previous)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    context->PreviousPowerState = Previous;
    ULONG state = ReadULongAcquire(&context->DeviceState);
    BOOLEAN resetting = state >= MBB_DEVICE_STATE_PLDR_REQUESTED && state <= MBB_DEVICE_STATE_FLDR_REQUESTED;
    if (!resetting && !CurrentResetPending()) {
        NTSTATUS status = IpcEvtResumeHandler(Device, Previous);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "resume failed: %!STATUS!", status);
            // A failed resume requests a platform reset, yet D0 entry still reports success.
            RequestPlatformReset(context);
        }
    }
    // The bridge is told the modem is awake after every D0 entry, even a skipped or failed resume.
    SendBridgeIoctl(context, IOCTL_IHV_MODEM_AWAKE, kRequestCreateTries);
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE Target)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // The bridge hears about the sleep before the suspend.
    SendBridgeIoctl(context, IOCTL_IHV_MODEM_SLEEP, 1);
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    // Idle only for S0 idle: an idle timeout with no system action and target D3 gives TRUE,
    // hibernate gives FALSE, and removal (D3Final) gives FALSE.
    BOOLEAN idle = Target != WdfPowerDeviceD3Final && action == PowerActionNone;
    WriteBooleanRelease(&context->IsPowerPolicyIdle, idle);
    NTSTATUS status = IpcEvtSuspendHandler(Device, Target, idle);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "suspend failed: %!STATUS!", status);
        RequestPlatformReset(context);
    }
    // A failed suspend requests a platform reset and also fails the power-down with its status.
    return status;
}

NTSTATUS Mbb_EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE Target)
{
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "D0 exit to %u%s", Target,
                action == PowerActionHibernate ? " -->Hiber" : action == PowerActionNone ? " -->S0Idle" : "");
    // Peers are disconnected only when the device powers down for good.
    if (Target == WdfPowerDeviceD3Final)
        DisconnectPeers(Device);
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    // The ASPM setting callback lives from self-managed I/O start until its cleanup.
    return RegisterPowerSettingCallback(Device);
}

void Mbb_EvtDeviceSelfManagedIoCleanup(WDFDEVICE Device)
{
    UnregisterPowerSettingCallback(Device);
}

void Mbb_EvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "surprise removal of %p", Device);
    // Mbb_IsSurpriseRemoved reads this flag on the current device, and the leaving flag makes new
    // sends fail.
    WriteBooleanRelease(&GetMbbDeviceContext(Device)->SurpriseRemoved, TRUE);
    IpcSetDeviceLeaving(GetIpcContext(Device), TRUE);
}

void Mbb_EvtDeviceContextCleanup(WDFOBJECT Object)
{
    WDFDEVICE device = static_cast<WDFDEVICE>(Object);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(device);
    // A device that took the glue only leaves the count.
    if (context->IpcInUse) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "device context cleanup");
        CountOut(context);
    } else {
        // A device that never took the glue (for example a refused second modem) is made current
        // for the function-level reset. If another device was current, it is restored. If none
        // was, passing NULL writes nothing and this device stays current until it is forgotten at
        // the end.
        CountOut(context);
        // The reset runs on this device; the running modem, if any, stays current.
        WDFDEVICE previous = IpcGetCurrentDevice(NULL);
        IpcGetCurrentDevice(device);
        context->Departing = TRUE;
        FLDR(context, TRUE);
        IpcGetCurrentDevice(previous != device ? previous : NULL);
        SleepMs(kSettleAfterReleaseMs);
    }
    // The steps run while this device may still be current; it is forgotten last, and only if it
    // is still the current one.
    ReleasePeerNodes(device);
    // Release-hardware may have returned early (no device counted): the thread is let go here then.
    ReleaseEndedCidThread(context);
    ReleaseResetResources(context);
    IpcForgetCurrentDevice(device);
}

void MbbDeviceEvtCreateFile(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT File)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "create %p on %p", File, Device);
    // Every open succeeds at once; close below is only traced.
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void MbbDeviceEvtCloseFile(WDFFILEOBJECT File)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "close %p", File);
}

void SetCapabilities_Power(WDFDEVICE Device)
{
    WDF_DEVICE_POWER_CAPABILITIES caps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
    caps.DeviceD1 = WdfFalse;
    caps.DeviceD2 = WdfFalse;
    caps.WakeFromD0 = WdfTrue;
    caps.WakeFromD1 = WdfFalse;
    caps.WakeFromD2 = WdfFalse;
    caps.WakeFromD3 = WdfTrue;
    // The working state keeps the device in D0; every sleep state puts it in D3.
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Each system state from S1 through shutdown maps to D3, matching the D3 wake capability.
    for (ULONG s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++)
        caps.DeviceState[s] = PowerDeviceD3;
    caps.DeviceWake = PowerDeviceD3;
    caps.SystemWake = PowerSystemWorking;
    WdfDeviceSetPowerCapabilities(Device, &caps);
}

NTSTATUS GetIhvIoTarget(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // The device's default I/O target is the bridge used for the awake and sleep IOCTLs and purged
    // during release.
    context->IhvTarget = WdfDeviceGetIoTarget(Device);
    if (context->IhvTarget == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no bridge target");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void SetMbimParameters(PMBB_DEVICE_CONTEXT Context)
{
    // Skipped when MbbCx was never initialised; both results are only traced.
    if (Context->IsFlashing || Context->IsDumping)
        return;
    MBB_DEVICE_MBIM_PARAMETERS parameters = {sizeof(parameters), 0, 0, 2048};
    NTSTATUS status = MbbDeviceSetMbimParameters(Context->Device, &parameters);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "MBIM parameters: %!STATUS!", status);
    MBB_DEVICE_WAKE_CAPABILITIES wake;
    MBB_DEVICE_WAKE_CAPABILITIES_INIT(&wake);
    wake.PacketState = TRUE;
    wake.RegisterState = TRUE;
    wake.SmsReceive = TRUE;
    wake.UiccChange = TRUE;
    wake.UssdReceive = TRUE;
    status = MbbDeviceSetWakeCapabilities(Context->Device, &wake);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "wake capabilities: %!STATUS!", status);
}

NTSTATUS RegisterPowerSettingCallback(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // This device's context is passed as the callback context, and the handle is kept for
    // unregistering.
    NTSTATUS status = PoRegisterPowerSettingCallback(WdfDeviceWdmGetDeviceObject(Device), &kPcieAspmSetting,
                                                     PcieAspmPowerSettingCallback, context,
                                                     &context->PowerSettingHandle);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "power setting not registered: %!STATUS!", status);
    return status;
}

void UnregisterPowerSettingCallback(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    if (context->PowerSettingHandle != NULL) {
        PoUnregisterPowerSettingCallback(context->PowerSettingHandle);
        // Clearing the handle makes a second unregister do nothing.
        context->PowerSettingHandle = NULL;
    }
}

NTSTATUS PcieAspmPowerSettingCallback(LPCGUID Setting, PVOID Value, ULONG Length, PVOID Context)
{
    PMBB_DEVICE_CONTEXT context = static_cast<PMBB_DEVICE_CONTEXT>(Context);
    // Rejects a missing value, a value that is not exactly one ULONG, or a moment when no device
    // is counted, such as after release took the count to 0.
    if (Value == NULL || context == NULL || Length != sizeof(ULONG) || DeviceCount() == 0)
        return STATUS_INVALID_PARAMETER;
    // Serialised with D0 entry's re-apply by the link-power lock.
    LockLinkPower(context);
    ApplyPowerSetting(context, Setting, *static_cast<const ULONG*>(Value));
    UnlockLinkPower(context);
    return STATUS_SUCCESS;
}
