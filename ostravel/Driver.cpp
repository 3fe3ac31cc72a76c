// The bridge driver's life: DriverEntry, device add (one device per driver instance), the filter device
// with its context, interface, queues and locks, and the PnP and power callbacks that open and close
// the library's session.
#include "Driver.h"

namespace
{

// {159CEC8C-1E8B-40EA-A980-26EDB97CFD10}: registered for the device; nothing in the system opens it.
const GUID kOstravelInterface = {0x159CEC8C, 0x1E8B, 0x40EA, {0xA9, 0x80, 0x26, 0xED, 0xB9, 0x7C, 0xFD, 0x10}};

std::atomic<WDFDEVICE> g_device{nullptr};

EVT_WDF_DEVICE_D0_ENTRY OstravelEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT OstravelEvtDeviceD0Exit;
EVT_WDF_DEVICE_RELEASE_HARDWARE OstravelEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SURPRISE_REMOVAL OstravelEvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP OstravelEvtDeviceContextCleanup;

PMC_DRIVER_CONTEXT DriverContextOf(WDFDEVICE device)
{
    return OstravelGetDriverContext(WdfDeviceGetDriver(device));
}

// The library's session ends with the device's power: the open thread is stopped, the session closed
// and the modem context handle given back.
void EndRilSession(WDFDEVICE device, int shutdown)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(device);
    context->rilSession.Stop(shutdown);
    context->rilStarted = FALSE;
    MBIMRIL_DeInit(DriverContextOf(device)->modemId);
}

bool IsShutdown(POWER_ACTION action)
{
    return action == PowerActionShutdown || action == PowerActionShutdownReset || action == PowerActionShutdownOff;
}

NTSTATUS OstravelEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(Device);
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "D0 entry from %d, system action %d", PreviousState, action);
    if (!context->rilStarted) {
        PMC_DRIVER_CONTEXT driver = DriverContextOf(Device);
        driver->modemId = 0;
        MBIMRIL_Version(1, 1);
        driver->modemContextHandle = MBIMRIL_Init(driver->modemId);
        if (driver->modemContextHandle == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "MBIMRIL_Init failed");
            return STATUS_UNSUCCESSFUL;
        }
        RegisterRilCallbacks();
        context->rilSession.Start();
        context->rilStarted = TRUE;
    }
    CheckPendingMdmRespAndSendEvnt();
    return STATUS_SUCCESS;
}

NTSTATUS OstravelEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(Device);
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    if (action == PowerActionHibernate)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "-->Hiber");
    else if (action == PowerActionNone && TargetState == WdfPowerDeviceD3)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "-->S0Idle");
    if (TargetState == WdfPowerDeviceD3 && action == PowerActionNone) {
        int result = OstravelSendPowerRecord(EventKindModemIoAsleep, static_cast<UCHAR>(OstravelNextSleepSequence()));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "modem I/O asleep reported: %d", result);
    } else if (TargetState == WdfPowerDeviceD3Final && context->rilStarted) {
        EndRilSession(Device, IsShutdown(WdfDeviceGetSystemPowerAction(Device)) ? 1 : 0);
    }
    return STATUS_SUCCESS;
}

// A device counts once: its surprise removal or its cleanup, whichever comes first, gives the count back.
void ReleaseDeviceCount(WDFDEVICE device)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(device);
    if (context->deviceCounted) {
        context->deviceCounted = FALSE;
        DriverContextOf(device)->deviceCount--;
    }
}

void OstravelEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    ReleaseDeviceCount(Device);
    if (OstravelGetDeviceContext(Device)->rilStarted)
        EndRilSession(Device, 0);
}

NTSTATUS OstravelEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    FlushCidReqRespBuffer();
    FlushMbimReqRespBuffer();
    return STATUS_SUCCESS;
}

// The device is going: the library's late callbacks must no longer reach its context, and the driver may
// serve another device. A surprise removal already gave its count back.
void OstravelEvtDeviceContextCleanup(WDFOBJECT Device)
{
    WDFDEVICE expected = static_cast<WDFDEVICE>(Device);
    g_device.compare_exchange_strong(expected, nullptr);
    ReleaseDeviceCount(static_cast<WDFDEVICE>(Device));
}

} // namespace

WDFDEVICE OstravelRememberDevice(WDFDEVICE device)
{
    if (device != nullptr)
        g_device.store(device);
    return g_device.load();
}

PDEVICE_CONTEXT OstravelCurrentContext()
{
    WDFDEVICE device = g_device.load();
    return device == nullptr ? nullptr : OstravelGetDeviceContext(device);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WPP_INIT_TRACING(u"Ostravel");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "Ostravel built %s %s, version 1.0, host process %lu", __DATE__,
                __TIME__, GetCurrentProcessId());
    g_device.store(nullptr);
    OstravelQueuesReset();
    OstravelSequencesReset();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MC_DRIVER_CONTEXT);
    attributes.EvtCleanupCallback = OstravelEvtDriverContextCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, OstravelEvtDeviceAdd);
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed: %!STATUS!", status);
        WPP_CLEANUP();
    }
    return status;
}

void OstravelEvtDriverContextCleanup(WDFOBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    WPP_CLEANUP();
}

// A refused or failed add gives its count back, and so does a device's cleanup, so a host that serves
// devices one after another accepts each.
NTSTATUS OstravelEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PMC_DRIVER_CONTEXT driver = OstravelGetDriverContext(Driver);
    driver->deviceCount++;
    if (driver->deviceCount > 1) {
        driver->deviceCount--;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "a second device on one driver instance is refused");
        return STATUS_UNSUCCESSFUL;
    }
    return OstravelCreateDevice(DeviceInit);
}

void OstravelSetPnpPowerCallbacks(PWDFDEVICE_INIT deviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = OstravelEvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = OstravelEvtDeviceD0Exit;
    callbacks.EvtDeviceReleaseHardware = OstravelEvtDeviceReleaseHardware;
    callbacks.EvtDeviceSurpriseRemoval = OstravelEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &callbacks);
    WdfDeviceInitSetPowerPolicyOwnership(deviceInit, FALSE);
}

void SetCapabilities_Pnp(WDFDEVICE device, ULONG value)
{
    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.EjectSupported = WdfFalse;
    capabilities.Removable = WdfFalse;
    capabilities.SurpriseRemovalOK = WdfTrue;
    capabilities.Address = value;
    capabilities.UINumber = value;
    WdfDeviceSetPnpCapabilities(device, &capabilities);
}

NTSTATUS OstravelCreateDevice(PWDFDEVICE_INIT deviceInit)
{
    WdfFdoInitSetFilter(deviceInit);
    OstravelSetPnpPowerCallbacks(deviceInit);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = OstravelEvtDeviceContextCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        OstravelGetDriverContext(WdfGetDriver())->deviceCount--;
        return status;
    }
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(device);
    context->deviceCounted = TRUE; // from here on a failure deletes the device, whose cleanup gives it back
    context->rilStarted = FALSE;
    context->tidCounter = BRIDGE_TID_COUNTER_START;
    SetCapabilities_Pnp(device, 0);
    status = WdfDeviceCreateDeviceInterface(device, &kOstravelInterface, nullptr);
    if (NT_SUCCESS(status)) {
        status = OstravelQueueInitialize(device);
        if (!NT_SUCCESS(status))
            return status;
    } else {
        // Without its interface the filter passes every request down: no queues.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "device interface: %!STATUS!", status);
    }
    OstravelRememberDevice(device);
    WDFWAITLOCK* locks[] = {&context->tidLock, &context->cidSignalLock, &context->mdmSignalLock};
    for (WDFWAITLOCK* lock : locks) {
        WDF_OBJECT_ATTRIBUTES lockAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
        lockAttributes.ParentObject = device;
        status = WdfWaitLockCreate(&lockAttributes, lock);
        if (!NT_SUCCESS(status))
            return status; // every lock is taken on the request paths: none may be missing
    }
    return status;
}
