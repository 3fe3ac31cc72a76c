// The COM peer's driver image (see sim/peers/com_peer.h): a function driver on a COM child.
#include "state.h"

#include <wdf.h>

#include <wwan_com.h>
#include <wwan_guids.h>

#include <algorithm>

namespace
{

using sim::peers::com::Child;
using sim::peers::com::State;

// Every callback reaches the one State through here; ComPeerShared, defined below, returns the
// address of a function-local static, so the pointer is never null.
State& Shared()
{
    return *ComPeerShared();
}

struct DeviceContext {
    // The key into State::children; DeviceAdd copies the first hardware id into it, cut to 63
    // characters so the terminator always fits.
    WCHAR HardwareId[64];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetContext)

// A held push: its bytes, and who completes it (the timer, or the sender's cancel first).
struct HeldPush {
    WDFREQUEST Request;
    // Allocated with new in Push and freed by HeldCleanup when the timer object is deleted,
    // whether in Push's failure path or with the device.
    std::vector<UCHAR>* Bytes;
    // Set under the state's lock by whichever of HoldExpired and HeldCancelled runs first;
    // HoldExpired completes the request only when it found this false.
    bool Done;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(HeldPush, GetHeld)

struct RequestLink {
    // Lives on the request so that HeldCancelled, which is given only the request, can find the
    // timer and its HeldPush.
    WDFTIMER Timer;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RequestLink, GetLink)

std::u16string HardwareIdOf(WDFDEVICE Device)
{
    return std::u16string(GetContext(Device)->HardwareId);
}

// Runs `body` on the child's record under the state's lock.
template <typename Body> auto WithChild(WDFDEVICE Device, Body body)
{
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    // operator[] creates a default-constructed Child the first time a hardware id is looked up, so
    // knobs read before the host side sets any are the defaults.
    return body(state.children[HardwareIdOf(Device)]);
}

void Keep(WDFDEVICE Device, std::vector<UCHAR> bytes)
{
    // Pushes are only appended; IoRead walks them in order with readPush and readOffset and never
    // removes one.
    WithChild(Device, [&](Child& child) { child.pushes.push_back(std::move(bytes)); });
}

// Hands the application's write to the child synchronously, as the port driver does, given up after
// 100 ms (the child never holds one), and completes it as the child did.
void WriteDown(WDFREQUEST Request, WDFDEVICE Device)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    WdfRequestFormatRequestUsingCurrentType(Request);
    // False when the send failed or the 100 ms ran out; the request's own status then says which.
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(Device), &options)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
        return;
    }
    // After a synchronous send that succeeded, the completion parameters carry the child's status
    // and byte count.
    WDF_REQUEST_COMPLETION_PARAMS completion = {};
    WdfRequestGetCompletionParams(Request, &completion);
    WdfRequestCompleteWithInformation(Request, completion.IoStatus.Status, completion.IoStatus.Information);
}

void ReadDone(WDFREQUEST Request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT)
{
    // Passes the child's status and byte count to the application unchanged.
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, Params->IoStatus.Information);
}

// Hands the application's read to the child without a time limit: the GNSS child parks it until data
// comes, as a reader waiting for the next sentence expects. The queue goes on presenting meanwhile.
void ReadDown(WDFREQUEST Request, WDFDEVICE Device)
{
    WdfRequestFormatRequestUsingCurrentType(Request);
    // The send returns at once; ReadDone completes the application's read whenever the child does.
    WdfRequestSetCompletionRoutine(Request, ReadDone, WDF_NO_CONTEXT);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(Device), WDF_NO_SEND_OPTIONS))
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
}

void HeldCancelled(WDFREQUEST Request)
{
    // Only Push marks a request cancelable with this routine, and it allocates the RequestLink
    // first, so the link and its timer are there.
    WDFTIMER timer = GetLink(Request)->Timer;
    HeldPush* held = GetHeld(timer);
    WDFDEVICE device = WdfIoQueueGetDevice(WdfRequestGetIoQueue(Request));
    {
        std::lock_guard<std::mutex> guard(Shared().lock);
        held->Done = true;
        // The cancelled push's bytes are never kept; only this count records it.
        Shared().children[HardwareIdOf(device)].cancelled++;
    }
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void HeldCleanup(WDFOBJECT Timer)
{
    HeldPush* held = GetHeld(static_cast<WDFTIMER>(Timer));
    delete held->Bytes;
    held->Bytes = nullptr;
}

void HoldExpired(WDFTIMER Timer)
{
    HeldPush* held = GetHeld(Timer);
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfTimerGetParentObject(Timer));
    bool done;
    {
        std::lock_guard<std::mutex> guard(Shared().lock);
        // Reading and setting Done in one span of the lock lets only one of the two paths go on.
        done = held->Done;
        held->Done = true;
    }
    // STATUS_CANCELLED here means the cancel routine has the request and completes it itself, so
    // this side must not.
    if (!done && WdfRequestUnmarkCancelable(held->Request) != STATUS_CANCELLED) {
        Keep(device, *held->Bytes);
        WdfRequestComplete(held->Request, STATUS_SUCCESS);
    }
    // The timer goes with the device: deleting it here would wait for its own callback.
}

void Push(WDFDEVICE Device, WDFREQUEST Request, size_t Length)
{
    PVOID buffer = nullptr;
    NTSTATUS status = Length == 0 ? STATUS_INVALID_PARAMETER
                                  : WdfRequestRetrieveInputBuffer(Request, Length, &buffer, nullptr);
    // The knobs are copied under the lock and read afterwards without it.
    sim::peers::ComPeerKnobs knobs = WithChild(Device, [](Child& child) { return child.knobs; });
    if (!NT_SUCCESS(status) || knobs.failPush) {
        // failPush turns a good buffer into STATUS_UNSUCCESSFUL; a failed retrieve keeps its own
        // status.
        WdfRequestComplete(Request, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        return;
    }
    const auto* bytes = static_cast<const UCHAR*>(buffer);
    // With holdMs 0 the push is kept and completed at once; with holdMs 50 it waits on a timer and
    // is kept 50 ms later, unless it is cancelled first.
    if (knobs.holdMs == 0) {
        Keep(Device, std::vector<UCHAR>(bytes, bytes + Length));
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, HoldExpired);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, HeldPush);
    // Parented to the device, so the timer, and through HeldCleanup its bytes, go when the device
    // is deleted.
    attributes.ParentObject = Device;
    attributes.EvtCleanupCallback = HeldCleanup;
    WDFTIMER timer;
    WDF_OBJECT_ATTRIBUTES link;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&link, RequestLink);
    PVOID linkContext = nullptr;
    status = WdfTimerCreate(&config, &attributes, &timer);
    if (NT_SUCCESS(status)) {
        status = WdfObjectAllocateContext(Request, &link, &linkContext);
        // Deleting the timer here keeps it from lingering unused until the device goes.
        if (!NT_SUCCESS(status))
            WdfObjectDelete(timer);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    static_cast<RequestLink*>(linkContext)->Timer = timer;
    HeldPush* held = GetHeld(timer);
    held->Request = Request;
    // The request stays pending, so its input buffer still holds the bytes; this copy is what
    // HoldExpired keeps.
    held->Bytes = new std::vector<UCHAR>(bytes, bytes + Length);
    held->Done = false;
    // A failure means the request was already cancelled: the timer is deleted (HeldCleanup frees
    // the copy), and the push is neither kept nor counted in cancelled.
    if (!NT_SUCCESS(WdfRequestMarkCancelableEx(Request, HeldCancelled))) {
        WdfObjectDelete(timer);
        WdfRequestComplete(Request, STATUS_CANCELLED);
        return;
    }
    // Started only once the request is cancelable, so an expiry never meets a request that is not
    // yet cancelable.
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(knobs.holdMs));
}

void IoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                     ULONG IoControlCode)
{
    // A push carries its bytes as input and asks for nothing back.
    if (IoControlCode == IOCTL_COM_PUSH_DATA && OutputBufferLength != 0)
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
    else if (IoControlCode == IOCTL_COM_PUSH_DATA)
        Push(WdfIoQueueGetDevice(Queue), Request, InputBufferLength);
    else
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

void IoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    // In reader mode the read goes to the child; otherwise it is served from the kept pushes and
    // never waits.
    if (WithChild(device, [](Child& child) { return child.knobs.readerMode; })) {
        ReadDown(Request, device);
        return;
    }
    PUCHAR buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Length, reinterpret_cast<PVOID*>(&buffer), nullptr);
    size_t n = 0;
    if (NT_SUCCESS(status)) {
        WithChild(device, [&](Child& child) {
            // Pushes of 3 and 5 bytes with a 4-byte read: 3 come from the first, readPush moves to
            // 1, 1 comes from the second, and readOffset is left at 1 for the next read.
            while (n < Length && child.readPush < child.pushes.size()) {
                const auto& push = child.pushes[child.readPush];
                size_t take = std::min(Length - n, push.size() - child.readOffset);
                memcpy(buffer + n, push.data() + child.readOffset, take);
                n += take;
                child.readOffset += take;
                if (child.readOffset == push.size()) {
                    child.readPush++;
                    child.readOffset = 0;
                }
            }
        });
    }
    // A read with nothing kept, or whose buffer could not be retrieved, completes at once with 0
    // bytes.
    WdfRequestCompleteWithInformation(Request, status, n);
}

void IoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t)
{
    WriteDown(Request, WdfIoQueueGetDevice(Queue));
}

NTSTATUS QueryRemove(WDFDEVICE Device)
{
    sim::peers::ComPeerKnobs knobs = WithChild(Device, [](Child& child) { return child.knobs; });
    // Called after the lock is released, so the hook may itself go through WithChild.
    if (knobs.duringQueryRemove)
        knobs.duringQueryRemove();
    // Failing the query vetoes the removal.
    return knobs.vetoRemove ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WCHAR ids[256] = {};
    ULONG length = 0;
    // One WCHAR short of the buffer, so the zero-filled array always ends in a zero that the copy
    // loop below stops on.
    NTSTATUS status = WdfFdoInitQueryProperty(DeviceInit, DevicePropertyHardwareID, sizeof(ids) - sizeof(WCHAR),
                                              ids, &length);
    if (!NT_SUCCESS(status))
        return status;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceQueryRemove = QueryRemove;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    DeviceContext* context = GetContext(device);
    size_t i = 0;
    for (; i + 1 < ARRAYSIZE(context->HardwareId) && ids[i] != 0; i++)
        context->HardwareId[i] = ids[i];
    context->HardwareId[i] = 0;
    WDF_IO_QUEUE_CONFIG queue;
    // Parallel dispatch lets writes and pushes be presented while a read sent down to the child is
    // still pending.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = IoDeviceControl;
    queue.EvtIoRead = IoRead;
    queue.EvtIoWrite = IoWrite;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_WWAN_COM_PORT, nullptr);
    // The default queue is power-managed: each request, a read sent down included, holds the child in
    // D0 until it completes, so the child idles only with nothing in it.
    if (NT_SUCCESS(status) && WithChild(device, [](Child& child) { return child.knobs.idles; })) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
        // The child may idle in S0 but cannot arm itself to wake.
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCannotWakeFromS0);
        status = WdfDeviceAssignS0IdleSettings(device, &settings);
    }
    return status;
}

} // namespace

sim::peers::com::State* ComPeerShared(void)
{
    // Built on the first call; the host side and every device of this image share this one
    // instance.
    static sim::peers::com::State state;
    return &state;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    // DeviceAdd is the only callback given to the driver object; every per-device callback is
    // registered there.
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
