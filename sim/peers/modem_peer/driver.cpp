// ModemPeer: the modem driver's user-mode interface and its power notices, as a framework driver for
// tests (see sim/peers/modem_peer.h for what it does and how its mode is set).
#define MODEM_PEER_DRIVER
#include <wdf.h>

#include "sim/peers/modem_peer.h"

namespace
{

struct DeviceContext {
    // Set when an awake notice went down since the last IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY (interlocked:
    // the parallel queue and the power callbacks use it).
    LONG awakeSent;
};
// The framework allocates this context with each device in DeviceAdd and zero-fills it, so
// awakeSent starts at 0.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetContext)

ULONG ReadMode(WDFDEVICE device)
{
    // A missing key or value, or one that cannot be read, means ModemPeerSucceed. The mode is read
    // again on every call, so a SetMode takes effect at the next request or power transition
    // without a restart.
    ULONG mode = ModemPeerSucceed;
    WDFKEY key;
    if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                             WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return mode;
    UNICODE_STRING name = RTL_CONSTANT_STRING(MODEM_PEER_MODE_VALUE);
    // A failed query may leave mode changed, so the default is put back.
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, &name, &mode)))
        mode = ModemPeerSucceed;
    WdfRegistryClose(key);
    return mode;
}

// A notice to the lower device, synchronously and without buffers; its status is only traced.
void Notify(WDFDEVICE device, ULONG code)
{
    // No request object, no buffers and no options: the call blocks the caller until the lower
    // device completes it.
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(device), nullptr, code, nullptr,
                                                        nullptr, nullptr, nullptr);
    DbgPrint("ModemPeer: notice %x: %x", (unsigned)code, (unsigned)status);
}

NTSTATUS D0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    if (ReadMode(Device) == ModemPeerWake) {
        Notify(Device, IOCTL_IHV_MODEM_AWAKE);
        // The flag is set after the notice has gone, so the next asleep notice in this D0 does not
        // send a second one.
        InterlockedExchange(&GetContext(Device)->awakeSent, 1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    // The flag is not cleared here; only a notice clears it.
    if (ReadMode(Device) == ModemPeerWake)
        Notify(Device, IOCTL_IHV_MODEM_SLEEP);
    return STATUS_SUCCESS;
}

void FileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT)
{
    // Every create succeeds, and no per-file state is kept.
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

NTSTATUS Notice(WDFDEVICE device)
{
    DbgPrint("ModemPeer: modem I/O asleep notice");
    switch (ReadMode(device)) {
    case ModemPeerFail:
        return STATUS_UNSUCCESSFUL;
    case ModemPeerWake:
        // The exchange clears the flag and returns its old value in one step. After a single D0
        // entry, of two parallel notices the first finds 1 and sends nothing, and the second finds
        // 0 and sends an awake notice itself.
        if (InterlockedExchange(&GetContext(device)->awakeSent, 0) == 0)
            Notify(device, IOCTL_IHV_MODEM_AWAKE);
        return STATUS_SUCCESS;
    default:
        return STATUS_SUCCESS;
    }
}

void IoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                     ULONG IoControlCode)
{
    // Checked before the code, so an asleep notice with an empty buffer also fails.
    if (OutputBufferLength == 0 || InputBufferLength == 0) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    NTSTATUS status = IoControlCode == IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY ? Notice(WdfIoQueueGetDevice(Queue))
                                                                         : STATUS_INVALID_DEVICE_REQUEST;
    WdfRequestComplete(Request, status);
}

void IoReadWrite(WDFQUEUE, WDFREQUEST Request, size_t)
{
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0Exit = D0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, FileCreate, nullptr, nullptr);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_UNKNOWN);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // Power-managed: while the device idles in D3 the queue holds new requests and D0Entry runs
    // before they are dispatched.
    config.PowerManaged = WdfTrue;
    config.EvtIoDeviceControl = IoDeviceControl;
    config.EvtIoRead = IoReadWrite;
    config.EvtIoWrite = IoReadWrite;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status))
        return status;

    UNICODE_STRING reference = RTL_CONSTANT_STRING(MODEM_PEER_REFERENCE);
    status = WdfDeviceCreateDeviceInterface(device, &GUID_MODEM_PEER_INTERFACE, &reference);
    // A failed interface registration is only traced; the device is still added and started.
    if (!NT_SUCCESS(status))
        DbgPrint("ModemPeer: interface not registered: %x", (unsigned)status);

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    // The device may idle to D3 but cannot wake itself; IdleTimeout is in milliseconds.
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.IdleTimeout = MODEM_PEER_IDLE_MS;
    return WdfDeviceAssignS0IdleSettings(device, &idle);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
