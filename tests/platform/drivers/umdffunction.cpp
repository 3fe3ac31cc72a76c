// The user-mode function driver of the host's tests (umdffunction.h).
#include "umdffunction.h"

#include <wdf.h>

namespace
{

// A write goes to the device below as it is, waiting at most 100 ms; its result is the write's.
void Write(WDFQUEUE queue, WDFREQUEST request, size_t)
{
    // The device's default target, which is the device below this one.
    WDFIOTARGET below = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue));
    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveInputMemory(request, &memory);
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForWrite(below, request, memory, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    WDF_REQUEST_SEND_OPTIONS options;
    // Sent synchronously with a relative time-out of 100 ms.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    // FALSE means the request was not delivered. Its status gives the reason and is completed as
    // the write's result.
    if (!WdfRequestSend(request, below, &options)) {
        WdfRequestComplete(request, WdfRequestGetStatus(request));
        return;
    }
    // After a synchronous send, the status and byte count are the ones the device below reported.
    WdfRequestCompleteWithInformation(request, WdfRequestGetStatus(request),
                                      WdfRequestGetInformation(request));
}

void DeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG)
{
    PVOID output = nullptr;
    // Needs room for one ULONG; a smaller buffer fails with the status from the retrieve call.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &output, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    *static_cast<ULONG*>(output) = WdfRequestGetRequestorMode(request);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, nullptr, nullptr, nullptr);
    files.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Callbacks are serialized at device scope and the queue is sequential. A write that waits up
    // to 100 ms therefore holds up the next request.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateDeviceInterface(device, &kUmdfFunctionInterface, nullptr);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING link = RTL_CONSTANT_STRING(UMDF_FUNCTION_LINK);
        status = WdfDeviceCreateSymbolicLink(device, &link);
    }
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.EvtIoWrite = Write;
    config.EvtIoDeviceControl = DeviceControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
