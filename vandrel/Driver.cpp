// The COM port driver's entry, device add and device life (see Driver.h).
#include "Driver.h"

#include <ntstrsafe.h>
#include <wwan_guids.h>

#include "Queue.h"
#include "Trace.h"

#include <string_view>

namespace
{

// The port's symbolic link is this prefix followed by the PortName read from the device's key.
const WCHAR kLinkPrefix[] = u"\\DosDevices\\Global\\";
// Key name under the device map where the port's device name is listed with its port name.
const WCHAR kSerialComm[] = u"SERIALCOMM";

// One row of the per-device table; RuleOf picks a row by hardware id.
struct BufferRule {
    PCWSTR HardwareId; // nullptr: any other
    // Copied to the context; the trace of the device add calls it "reads wait" when TRUE and
    // "reads return" when FALSE.
    BOOLEAN PendReadsWhenEmpty;
    // Name of the driver-key value that gives the ring's size in MiB.
    PCWSTR SizeValue;
    // Largest size accepted in MiB; a value above it, or below 1, falls back to
    // VANDREL_DEFAULT_BUFFER_SIZE.
    ULONG MaxMiB;
};

// By the first hardware id: whether empty reads wait, and where the ring's size comes from.
const BufferRule kBufferRules[] = {
    {u"PCI\\VID_8087&PID_0B60", FALSE, u"ModemTraceSize", 128},
    {u"PCI\\VID_8087&PID_0B61", TRUE, u"FullRAMDumpSize", 24},
    {u"PCI\\VID_8087&PID_0B64", FALSE, u"DefaultLogSize", 6},
    {u"PCI\\VID_8087&PID_0B68", FALSE, u"DefaultLogSize", 6},
    {nullptr, TRUE, u"DefaultLogSize", 6},
};

const BufferRule& RuleOf(PCWSTR hardwareId)
{
    // Rows are tried in order; an exact, case-sensitive match of the whole text wins, and the
    // nullptr row, last in the table, takes every other id. The comparison stops at the first
    // null, so only the first string of a multi-string hardware id counts.
    for (const BufferRule& rule : kBufferRules)
        if (rule.HardwareId == nullptr ||
            std::u16string_view(rule.HardwareId) == std::u16string_view(hardwareId))
            return rule;
    return kBufferRules[ARRAYSIZE(kBufferRules) - 1];
}

// Removes this device's entry from the serial-device map, when it wrote one.
void RemoveSerialCommValue(PDEVICE_CONTEXT context)
{
    // Surprise removal and cleanup both come here; clearing the flag first makes the second one do
    // nothing.
    if (!context->serialCommWritten)
        return;
    context->serialCommWritten = FALSE;
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(kSerialComm);
    // The device may be going away already (its cleanup): the key belongs to the driver.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfDeviceGetDriver(context->Device);
    WDFKEY key;
    NTSTATUS status = WdfDeviceOpenDevicemapKey(context->Device, &keyName, KEY_SET_VALUE, &attributes, &key);
    if (NT_SUCCESS(status)) {
        // The value's name is the device's object name, as VandrelWriteSerialCommValue wrote it.
        status = WdfRegistryRemoveValue(key, &context->deviceName);
        WdfRegistryClose(key);
    }
    // Only logged: the flag is already cleared, so nothing tries again.
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SERIALCOMM value not removed: %!STATUS!", status);
}

// The device is going: nothing more goes down, and the map no longer lists the port. By the device's
// cleanup the framework has already torn its default target down, so only surprise removal stops it.
void StopForGood(PDEVICE_CONTEXT context, bool stopTarget)
{
    // Cancels requests already sent down instead of leaving them pending, as power-down does.
    if (stopTarget && context->ioTarget != nullptr)
        WdfIoTargetStop(context->ioTarget, WdfIoTargetCancelSentIo);
    RemoveSerialCommValue(context);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // Tracing starts first so that every later step can be logged.
    WPP_INIT_TRACING(u"Vandrel");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "Vandrel built %s %s, version 1.0, host process %lu",
                __DATE__, __TIME__, GetCurrentProcessId());
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, VandrelEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = VandrelEvtDriverContextCleanup;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    // With no driver object created its cleanup callback never runs, so tracing ends here.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed: %!STATUS!", status);
        WPP_CLEANUP();
    }
    return status;
}

void VandrelEvtDriverContextCleanup(WDFOBJECT)
{
    // Ends tracing when the driver object goes.
    WPP_CLEANUP();
}

NTSTATUS VandrelEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    // Set on DeviceInit before the device is created: nothing may be set on it after
    // WdfDeviceCreate.
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);
    PDEVICE_CONTEXT context = nullptr;
    NTSTATUS status = VandrelDeviceCreate(Driver, DeviceInit, &context);
    if (!NT_SUCCESS(status))
        return status;
    status = VandrelCreatePortInterface(context);
    if (!NT_SUCCESS(status))
        return status;
    // The next lower driver in the stack; D0Entry starts it and D0Exit stops it.
    context->ioTarget = WdfDeviceGetIoTarget(context->Device);
    if (context->ioTarget == nullptr)
        return STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    // One WCHAR of the field is left out of the query, so the framework's zeroed context keeps a
    // terminator after even the longest id.
    status =
        WdfDeviceQueryProperty(context->Device, DevicePropertyHardwareID,
                               sizeof(context->hardwareId) - sizeof(WCHAR), context->hardwareId, &length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "hardware id not read: %!STATUS!", status);
        // An empty id matches no listed row, so the last row applies.
        context->hardwareId[0] = 0;
    }
    const BufferRule& rule = RuleOf(context->hardwareId);
    context->pendReadsWhenEmpty = rule.PendReadsWhenEmpty;
    ULONG mib = VandrelReadInfRegistryValue(context->Device, rule.SizeValue);
    // A row with MaxMiB 6 and a value of 4 gives 4194304 bytes; a value of 0 (absent or
    // unreadable) or 7 gives VANDREL_DEFAULT_BUFFER_SIZE.
    size_t size = mib >= 1 && mib <= rule.MaxMiB ? size_t(mib) * 1048576 : VANDREL_DEFAULT_BUFFER_SIZE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the device, so the ring is freed with it.
    attributes.ParentObject = context->Device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, VANDREL_POOL_TAG, size, &memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    RtlZeroMemory(buffer, size);
    context->receiveBuffer = static_cast<PUCHAR>(buffer);
    context->receiveBufferSize = size;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "port ring %Iu bytes, reads %s when empty", size,
                context->pendReadsWhenEmpty ? "wait" : "return");
    return STATUS_SUCCESS;
}

NTSTATUS VandrelDeviceCreate(WDFDRIVER, PWDFDEVICE_INIT DeviceInit, PDEVICE_CONTEXT* Context)
{
    WDF_FILEOBJECT_CONFIG files;
    // The create and close callbacks keep the port to one user-mode handle; no cleanup callback is
    // given.
    WDF_FILEOBJECT_CONFIG_INIT(&files, ServiceEvtCreateFile, ServiceEvtCloseFile, nullptr);
    files.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    // File callbacks run without the device's lock that the device's own scope below imposes.
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, &fileAttributes);

    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    // D0 entry and exit start and stop the lower target; surprise removal stops it for good.
    callbacks.EvtDeviceD0Entry = VandrelEvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = VandrelEvtDeviceD0Exit;
    callbacks.EvtDeviceSurpriseRemoval = VandrelEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = VandrelEvtDeviceCleanup;
    // Device scope: the framework runs the device's queue callbacks one at a time.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device;
    // WdfDeviceCreate takes DeviceInit, so all configuration on it comes before this call.
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_CONTEXT context = DeviceGetContext(device);
    context->Device = device;
    context->fileOpen = FALSE;
    *Context = context;
    SetCapabilities_Pnp(device);
    // The idle settings' status is the device add's result, so their failure fails the add.
    return VandrelSetIdleSettings(device);
}

NTSTATUS VandrelCreatePortInterface(PDEVICE_CONTEXT Context)
{
    NTSTATUS status =
        WdfDeviceCreateDeviceInterface(Context->Device, &GUID_DEVINTERFACE_WWAN_COM_PORT, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    WDFKEY key;
    // PortName is read from the device's hardware key.
    status = WdfDeviceOpenRegistryKey(Context->Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR portText[VANDREL_PORT_NAME_BYTES / sizeof(WCHAR)] = {};
    // A PortName longer than this buffer makes the query fail, and the device add with it.
    UNICODE_STRING portName = {0, sizeof(portText), portText};
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"PortName");
    status = WdfRegistryQueryUnicodeString(key, &valueName, nullptr, &portName);
    WdfRegistryClose(key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "PortName not read: %!STATUS!", status);
        return status;
    }
    // A name that fits the port-name buffer always fits the link buffer; the check is kept as a guard.
    WCHAR linkText[VANDREL_LINK_CHARS];
    UNICODE_STRING link = {0, sizeof(linkText), linkText};
    if (portName.Length >= 64)
        return STATUS_BUFFER_OVERFLOW;
    // The link text is the prefix followed by the port name; an append that would overflow the
    // buffer fails the add.
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&link, kLinkPrefix)) ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(&link, &portName)))
        return STATUS_INVALID_PARAMETER;
    // The framework removes the link together with the device.
    status = WdfDeviceCreateSymbolicLink(Context->Device, &link);
    if (!NT_SUCCESS(status))
        return status;
    // The device name is needed first: it names the device-map value.
    status = VandrelQueryDeviceName(Context);
    if (!NT_SUCCESS(status))
        return status;
    // Failure is only logged and the port still works through its link; serialCommWritten stays
    // FALSE, so removal leaves the map alone.
    status = VandrelWriteSerialCommValue(&Context->deviceName, &portName, Context->Device);
    if (NT_SUCCESS(status))
        Context->serialCommWritten = TRUE;
    else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SERIALCOMM not written: %!STATUS!", status);
    status = VandrelQueueInitialize(Context);
    if (!NT_SUCCESS(status))
        return status;
    // An empty ring: both indexes at 0.
    Context->readIndex = Context->writeIndex = 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    status = WdfSpinLockCreate(&attributes, &Context->bufferLock);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "buffer lock not created: %!STATUS!", status);
    return STATUS_SUCCESS;
}

NTSTATUS VandrelQueryDeviceName(PDEVICE_CONTEXT Context)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    WDFMEMORY memory;
    // The framework allocates the name at its own size, parented to the device.
    NTSTATUS status = WdfDeviceAllocAndQueryProperty(Context->Device, DevicePropertyPhysicalDeviceObjectName,
                                                     NonPagedPoolNx, &attributes, &memory);
    if (!NT_SUCCESS(status))
        return status;
    // Kept in the context: the device's cleanup, which removes the map entry by this name, may come
    // after the framework freed the device's memory.
    size_t size = 0;
    auto* text = static_cast<PCWSTR>(WdfMemoryGetBuffer(memory, &size));
    // A name longer than the context's field fails the copy, and with it the device add.
    NTSTATUS copied = RtlStringCbCopyW(Context->deviceNameText, sizeof(Context->deviceNameText), text);
    // The buffer is freed at once; the name lives on only in the context's copy.
    WdfObjectDelete(memory);
    if (!NT_SUCCESS(copied))
        return copied;
    // deviceName points into the context's own text, not into the freed buffer.
    RtlInitUnicodeString(&Context->deviceName, Context->deviceNameText);
    return STATUS_SUCCESS;
}

NTSTATUS VandrelWriteSerialCommValue(PCUNICODE_STRING DeviceName, PCUNICODE_STRING PortName, WDFDEVICE Device)
{
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(kSerialComm);
    WDFKEY key;
    NTSTATUS status =
        WdfDeviceOpenDevicemapKey(Device, &keyName, KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status))
        return status;
    // The value is named by the device's object name and holds the port name, the form the device
    // map uses to list serial ports.
    status = WdfRegistryAssignUnicodeString(key, DeviceName, PortName);
    WdfRegistryClose(key);
    return status;
}

// Returns 0 for any failure (no key, no value, or one not readable as a ULONG); the device add
// treats 0 as unset.
ULONG VandrelReadInfRegistryValue(WDFDEVICE Device, PCWSTR ValueName)
{
    WDFKEY key;
    if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DRIVER, KEY_READ,
                                             WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG value = 0;
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, &name, &value)))
        value = 0;
    WdfRegistryClose(key);
    return value;
}

// One user-mode handle at a time; kernel-mode opens (the miniport's pushes) always.
void ServiceEvtCreateFile(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);
    // Kernel-mode opens always succeed and are not remembered; a second user-mode open fails while
    // the first is open.
    if (WdfRequestGetRequestorMode(Request) == UserMode) {
        if (context->fileOpen) {
            WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
            return;
        }
        context->fileOpen = TRUE;
        // Kept so that only this handle's close frees the port.
        context->userFile = FileObject;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// Only the user-mode handle's close frees the port: closing the miniport's target must not let a
// second application in.
void ServiceEvtCloseFile(WDFFILEOBJECT FileObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfFileObjectGetDevice(FileObject));
    if (context->fileOpen && context->userFile == FileObject) {
        context->fileOpen = FALSE;
        context->userFile = nullptr;
    }
}

NTSTATUS VandrelEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    // Runs at each entry to D0; a target that fails to start fails the power-up.
    NTSTATUS status = WdfIoTargetStart(DeviceGetContext(Device)->ioTarget);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "I/O target not started: %!STATUS!", status);
    return status;
}

NTSTATUS VandrelEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    // Requests already sent stay pending at the target across the power-down; only surprise
    // removal cancels them.
    WdfIoTargetStop(DeviceGetContext(Device)->ioTarget, WdfIoTargetLeaveSentIoPending);
    return STATUS_SUCCESS;
}

void VandrelEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    StopForGood(DeviceGetContext(Device), true);
}

void VandrelEvtDeviceCleanup(WDFOBJECT Device)
{
    // At cleanup the default target is already gone, so only the map entry is removed, and only if
    // surprise removal has not removed it already.
    StopForGood(DeviceGetContext(static_cast<WDFDEVICE>(Device)), false);
}

void SetCapabilities_Pnp(WDFDEVICE Device)
{
    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    // The device reports itself as neither ejectable nor removable.
    capabilities.EjectSupported = WdfFalse;
    capabilities.Removable = WdfFalse;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(Device, &capabilities);
}

NTSTATUS VandrelSetIdleSettings(WDFDEVICE Device)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    // The device may go idle to D3 while the system runs but cannot wake itself from it. Users may
    // change the setting, the device powers up when the system wakes, the timeout is left to the
    // system and D3cold is allowed.
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCannotWakeFromS0);
    settings.DxState = PowerDeviceD3;
    settings.UserControlOfIdleSettings = IdleAllowUserControl;
    settings.PowerUpIdleDeviceOnSystemWake = WdfTrue;
    settings.IdleTimeoutType = SystemManagedIdleTimeout;
    settings.ExcludeD3Cold = WdfFalse;
    // A failure here returns through VandrelDeviceCreate and fails the device add.
    return WdfDeviceAssignS0IdleSettings(Device, &settings);
}
