// The user-mode lower filter of the host's tests (umdffilter.h): it imports UmdfLibAnswer from
// UmdfLib.dll through the host's import table.
#include "umdffilter.h"

#include <host/umdf.h>
#include <wdf.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// g_slots[0] receives the address of the name at the same position in kNames. DeviceControl calls
// through that slot.
const char* const kNames[] = {"UmdfLibAnswer"};
void* g_slots[1];
const UserDriverImportedLibrary kLibraries[] = {{u"UmdfLib.dll", kNames, g_slots, 1}};

UmdfFilterShared& S()
{
    // Created once on first use and never deleted, so the pointer that UmdfFilterState exports
    // stays valid.
    static UmdfFilterShared* state = new UmdfFilterShared;
    return *state;
}

void Record(const char* event)
{
    // All three vectors are appended under one lock, so the entries at the same index describe the
    // same callback.
    std::lock_guard<std::mutex> guard(S().lock);
    S().events.push_back(event);
    S().processes.push_back(GetCurrentProcessId());
    S().threads.push_back(GetCurrentThreadId());
}

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    Record("D0Entry");
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    Record("D0Exit");
    return STATUS_SUCCESS;
}

void Cancel(WDFREQUEST request)
{
    Record("cancel");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void DeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code)
{
    // The request stays pending until it is cancelled. When it cannot be marked cancelable, it is
    // completed with STATUS_CANCELLED at once.
    if (code == UMDF_FILTER_IOCTL_HOLD) {
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, Cancel)))
            WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    PVOID output = nullptr;
    size_t length = 0;
    // Needs at least two DWORDs of output; anything smaller is rejected with
    // STATUS_BUFFER_TOO_SMALL.
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 2 * sizeof(DWORD), &output, &length))) {
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    auto answer = reinterpret_cast<int (*)(void)>(g_slots[0]);
    // WHERE returns the thread id in the second word. Every other code, ANSWER included, calls the
    // imported function there.
    DWORD values[2] = {GetCurrentProcessId(),
                       code == UMDF_FILTER_IOCTL_WHERE ? GetCurrentThreadId() : DWORD(answer())};
    // Set after the values are computed, so nothing called afterwards in this handler overwrites
    // the last error that the test reads.
    if (code == UMDF_FILTER_IOCTL_WHERE)
        SetLastError(UMDF_FILTER_LAST_ERROR);
    memcpy(output, values, sizeof(values));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(values));
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = D0Entry;
    callbacks.EvtDeviceD0Exit = D0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    bool queues;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Read under the lock. When it is false, no queue is created and the device is left
        // without one.
        queues = S().queues;
    }
    if (!NT_SUCCESS(status) || !queues)
        return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = DeviceControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

} // namespace

EXPORT const UserDriverImports UserDriverImportTable = {kLibraries, 1};

EXPORT UmdfFilterShared* UmdfFilterState(void)
{
    return &S();
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
