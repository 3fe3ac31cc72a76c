// DeviceModePeer: the platform's device-mode driver as a framework driver for tests (see
// sim/peers/device_mode_peer.h for what it does; the host-side control scripts it through the shared
// state this image exports).
#define DEVICE_MODE_PEER_DRIVER
#include <wdf.h>

#include "sim/peers/device_mode_peer/state.h"

#include <string.h>

#include <algorithm>

using device_mode_peer::Answer;
using device_mode_peer::CodeIndex;
using device_mode_peer::Instance;
using device_mode_peer::State;

// The one State that both the host-side control and this image's callbacks reach. The control
// finds it through this exported symbol, and the driver calls it directly.
extern "C" __attribute__((visibility("default"))) State* DeviceModePeerShared()
{
    static State* state = new State; // the control may outlive the image's static teardown
    return state;
}

namespace
{

// The shared slot this device serves, read once in DeviceAdd from the registry value the control
// wrote.
struct DeviceContext {
    ULONG index;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetContext)

Instance& InstanceOf(WDFDEVICE device)
{
    // Every callback reaches its records through the device context, so peers plugged with
    // different indices keep separate records.
    return DeviceModePeerShared()->instances[GetContext(device)->index];
}

NTSTATUS ScriptedFailure(const Instance& instance, ULONG code)
{
    int index = CodeIndex(code);
    // Codes outside the four have no failure slot and are served normally.
    return index >= 0 ? instance.failures[index] : STATUS_SUCCESS;
}

// Completes a read with its scripted answer, when it has one.
bool AnswerScripted(const Instance& instance, WDFREQUEST Request, ULONG code, PVOID output, size_t length)
{
    int index = CodeIndex(code);
    // Without a scripted answer for the code, the caller falls back to the real record.
    if (index < 0 || !instance.answers[index].scripted)
        return false;
    const Answer& answer = instance.answers[index];
    // The copy is cut to the output buffer. For example, 20 scripted bytes into a 16-byte buffer
    // copy 16 and report Information 16, while an empty answer copies nothing and reports 0.
    size_t copied = std::min(answer.bytes.size(), length);
    if (copied != 0)
        memcpy(output, answer.bytes.data(), copied);
    WdfRequestCompleteWithInformation(Request, answer.status, copied);
    return true;
}

// Drops the registered event when `owner` registered it (null: whoever did). Lock held.
void DropEvent(Instance& instance, PVOID owner)
{
    // Releases the reference taken in IoInCallerContext. Clearing event and owner together lets
    // HasEvent and the next registration see no event.
    if (instance.event == nullptr || (owner != nullptr && instance.owner != owner))
        return;
    ObDereferenceObject(instance.event);
    instance.event = nullptr;
    instance.owner = nullptr;
}

ULONG ReadIndex(WDFDEVICE device)
{
    ULONG index = 0;
    WDFKEY key;
    if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return 0;
    UNICODE_STRING name = RTL_CONSTANT_STRING(DEVICE_MODE_PEER_INDEX_VALUE);
    if (!NT_SUCCESS(WdfRegistryQueryULong(key, &name, &index)) || index >= DEVICE_MODE_PEER_INSTANCES)
        index = 0;
    WdfRegistryClose(key);
    return index;
}

void FileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT)
{
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void FileCleanup(WDFFILEOBJECT FileObject)
{
    State* state = DeviceModePeerShared();
    std::lock_guard<std::mutex> guard(state->lock);
    // Only an event registered through this file object is dropped. One registered through another
    // handle on the same device stays.
    DropEvent(InstanceOf(WdfFileObjectGetDevice(FileObject)), FileObject);
}

void DeviceCleanup(WDFOBJECT Device)
{
    State* state = DeviceModePeerShared();
    std::lock_guard<std::mutex> guard(state->lock);
    // At the device's cleanup, the event is dropped whoever registered it, so no reference
    // outlives the device.
    DropEvent(InstanceOf(static_cast<WDFDEVICE>(Device)), nullptr);
}

// The event's handle means something only in the caller's process: it is resolved here, on the
// caller's thread. Every other request goes to the queue.
void IoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    if (parameters.Type != WdfRequestTypeDeviceControl ||
        parameters.Parameters.DeviceIoControl.IoControlCode != IOCTL_CCD_REGISTER_EVENT) {
        // Forwarded requests reach IoDeviceControl through the default queue. If enqueueing fails,
        // the request must still be completed here.
        NTSTATUS status = WdfDeviceEnqueueRequest(Device, Request);
        if (!NT_SUCCESS(status))
            WdfRequestComplete(Request, status);
        return;
    }
    State* state = DeviceModePeerShared();
    Instance& instance = InstanceOf(Device);
    NTSTATUS failure;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // The scripted failure is read under the lock but applied after the buffer check, so a
        // short buffer gives STATUS_INVALID_PARAMETER first, as for the queued codes.
        failure = ScriptedFailure(instance, IOCTL_CCD_REGISTER_EVENT);
    }
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(UINT64), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (!NT_SUCCESS(failure)) {
        WdfRequestComplete(Request, failure);
        return;
    }
    UINT64 value = 0;
    // Copies the 8-byte handle value into a local rather than reading it through the buffer
    // pointer.
    memcpy(&value, buffer, sizeof(value));
    PVOID event = nullptr;
    // Resolved against the caller's handle table with a UserMode access check for
    // EVENT_MODIFY_STATE. A handle that is not such an event fails the request with the lookup's
    // status.
    status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), EVENT_MODIFY_STATE,
                                       *ExEventObjectType, UserMode, &event, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // A new registration replaces any older event, whichever file registered it, and releases
        // that event's reference.
        DropEvent(instance, nullptr);
        instance.event = event;
        // Recorded so that FileCleanup for this same file drops the event.
        instance.owner = WdfRequestGetFileObject(Request);
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

void IoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                     ULONG IoControlCode)
{
    State* state = DeviceModePeerShared();
    Instance& instance = InstanceOf(WdfIoQueueGetDevice(Queue));
    // The lock is held for the whole request, so a concurrent SetModeData or scripting call cannot
    // change the record while it is copied or appended.
    std::lock_guard<std::mutex> guard(state->lock);
    NTSTATUS failure = ScriptedFailure(instance, IoControlCode);
    PVOID input = nullptr;
    PVOID output = nullptr;
    switch (IoControlCode) {
    case IOCTL_CCD_SET_REGULATORY_MODE:
        // Both the declared length and the retrieved buffer must hold a u32. Either shortfall
        // gives STATUS_INVALID_PARAMETER before any scripted failure.
        if (InputBufferLength < sizeof(uint32_t) ||
            !NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(uint32_t), &input, nullptr))) {
            WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        } else if (!NT_SUCCESS(failure)) {
            WdfRequestComplete(Request, failure);
        } else {
            uint32_t mode = 0;
            memcpy(&mode, input, sizeof(mode));
            instance.regulatory.push_back(mode);
            WdfRequestComplete(Request, STATUS_SUCCESS);
        }
        return;
    case IOCTL_CCD_GET_DEVICE_MODE:
        if (OutputBufferLength < sizeof(CCDDeviceModeData) ||
            !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(CCDDeviceModeData), &output, nullptr))) {
            WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        } else if (!NT_SUCCESS(failure)) {
            WdfRequestComplete(Request, failure);
        } else if (!AnswerScripted(instance, Request, IoControlCode, output, OutputBufferLength)) {
            memcpy(output, &instance.data, sizeof(instance.data));
            WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(instance.data));
        }
        return;
    case IOCTL_CCD_GET_REG_MODE_INFO:
        // The u32 input is required but never read, so every type gets the same {1, 3}.
        if (InputBufferLength < sizeof(uint32_t) || OutputBufferLength < sizeof(CCDRegModeInfo) ||
            !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(CCDRegModeInfo), &output, nullptr))) {
            WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        } else if (!NT_SUCCESS(failure)) {
            WdfRequestComplete(Request, failure);
        } else if (!AnswerScripted(instance, Request, IoControlCode, output, OutputBufferLength)) {
            const CCDRegModeInfo info = {1, 3};
            memcpy(output, &info, sizeof(info));
            WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(info));
        }
        return;
    default:
        // IOCTL_CCD_REGISTER_EVENT never reaches this switch, because IoInCallerContext completes
        // it.
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, FileCreate, nullptr, FileCleanup);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, WDF_NO_OBJECT_ATTRIBUTES);
    // Every request passes through IoInCallerContext before any queue. That is how registration
    // runs on the caller's thread.
    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, IoInCallerContext);
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_UNKNOWN);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    // Drops the event at removal, whoever registered it.
    attributes.EvtCleanupCallback = DeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    // Set before the queue and the interface exist, so every callback finds its slot.
    GetContext(device)->index = ReadIndex(device);

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // Not power-managed, so requests are dispatched whatever the device's power state.
    config.PowerManaged = WdfFalse;
    config.EvtIoDeviceControl = IoDeviceControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status))
        return status;
    // Registered with no reference string. The framework enables the interface while the device is
    // started.
    return WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_DEVICE_MODE, nullptr);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
