// Framework I/O targets: the default (next-lower) target of each device and remote targets opened by
// name; sending requests synchronously (with time-outs) and asynchronously; stop, purge, close and the
// removal of a remote target's device.
#include "fxio.h"

#include <host/verifier.h>

#include <new>

namespace fx
{
namespace
{

// Identifies threads in the cancelling map, so EndSend can tell a canceller on its own thread,
// which it must not wait for, from a canceller on another thread.
PKTHREAD CurrentThread()
{
    return KeGetCurrentThread();
}

// Resolves a memory descriptor to a range of bytes.
NTSTATUS Describe(PWDF_MEMORY_DESCRIPTOR descriptor, void** buffer, size_t* length)
{
    *buffer = nullptr;
    *length = 0;
    // A missing descriptor means no buffer. It succeeds with null and zero, so callers may pass
    // nullptr for a direction they do not use.
    if (descriptor == nullptr)
        return STATUS_SUCCESS;
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        *buffer = descriptor->u.BufferType.Buffer;
        *length = descriptor->u.BufferType.Length;
        // A null buffer is accepted only with zero length. Buffer null with Length 8 fails, while
        // Buffer null with Length 0 describes nothing.
        return *buffer == nullptr && *length != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle: {
        size_t size = 0;
        // The handle form resolves through WdfMemoryGetBuffer, which also reports the whole size
        // the ranges are checked against.
        auto* base = static_cast<UCHAR*>(WdfMemoryGetBuffer(descriptor->u.HandleType.Memory, &size));
        if (base == nullptr)
            return STATUS_INVALID_PARAMETER;
        size_t offset = 0;
        size_t span = size;
        if (PWDFMEMORY_OFFSET o = descriptor->u.HandleType.Offsets) {
            // BufferOffset is checked against size first, so size - BufferOffset cannot wrap. With
            // size 100 and offset 40, a length of 70 fails (70 > 60), and a length of 0 means the
            // rest, 60 bytes.
            if (o->BufferOffset > size || (o->BufferLength != 0 && o->BufferLength > size - o->BufferOffset))
                return STATUS_INVALID_PARAMETER;
            offset = o->BufferOffset;
            span = o->BufferLength != 0 ? o->BufferLength : size - offset;
        }
        *buffer = base + offset;
        *length = span;
        return STATUS_SUCCESS;
    }
    // Any other descriptor type is refused.
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Wraps a handle and optional offsets in a handle descriptor so the same bounds checks apply. A
// null handle describes no buffer.
NTSTATUS DescribeMemory(WDFMEMORY memory, PWDFMEMORY_OFFSET offsets, void** buffer, size_t* length)
{
    if (memory == nullptr) {
        *buffer = nullptr;
        *length = 0;
        return STATUS_SUCCESS;
    }
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, offsets);
    return Describe(&descriptor, buffer, length);
}

// Applies a pending format to the request's record: the input is read now.
NTSTATUS ApplyFormat(Request* request)
{
    Request::Format& f = request->format;
    // Only FormatFor sets pending. After WdfRequestFormatRequestUsingCurrentType resets the
    // format, the request goes out with its record unchanged.
    if (!f.pending)
        return STATUS_SUCCESS;
    void* input = nullptr;
    void* output = nullptr;
    size_t inputLength = 0, outputLength = 0;
    // Both memories are resolved again at send time, so the input bytes sent are those present now
    // rather than at format time.
    NTSTATUS status =
        DescribeMemory(f.input, f.hasInputOffset ? &f.inputOffset : nullptr, &input, &inputLength);
    if (NT_SUCCESS(status))
        status =
            DescribeMemory(f.output, f.hasOutputOffset ? &f.outputOffset : nullptr, &output, &outputLength);
    if (!NT_SUCCESS(status))
        return status;
    // Format receives the input bytes but only the output length. The output bytes reach the
    // driver's memory later, through CopyOutput.
    request->irp->Format(f.major, f.ioctl, input, inputLength, outputLength, f.offset);
    return STATUS_SUCCESS;
}

// After completion, moves returned bytes from the request's own buffer into the output memory the
// format named.
void CopyOutput(Request* request)
{
    Request::Format& f = request->format;
    if (!f.pending || f.output == nullptr)
        return;
    void* output = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(
            DescribeMemory(f.output, f.hasOutputOffset ? &f.outputOffset : nullptr, &output, &length)))
        return;
    host::io::Irp* irp = request->irp;
    // The count copied is the smallest of the reported Information, the output span and the buffer
    // size. For example, Information 512, span 256 and buffer 4096 copy 256 bytes.
    size_t returned =
        std::min<size_t>(std::min<size_t>(irp->irp.IoStatus.Information, length), irp->buffer.size());
    // For a write, Information counts bytes written rather than returned data, so nothing is
    // copied back.
    if (returned != 0 && irp->major != IRP_MJ_WRITE)
        memcpy(output, irp->buffer.data(), returned);
}

// Copies what came back into the output memory the format named, and keeps the request's completion
// parameters for its sender.
void CopyBack(Request* request)
{
    CopyOutput(request);
    request->completionParams.Size = sizeof(WDF_REQUEST_COMPLETION_PARAMS);
    // WDF_REQUEST_TYPE values match the IRP major function codes, so the cast carries the type
    // across.
    request->completionParams.Type = static_cast<WDF_REQUEST_TYPE>(request->irp->major);
    request->completionParams.IoStatus = request->irp->irp.IoStatus;
}

// Sends and waits; `sent` tells whether the target took the request at all.
NTSTATUS SendSynchronously(IoTarget* target, host::io::Irp* irp, PWDF_REQUEST_SEND_OPTIONS options,
                           bool* sent = nullptr)
{
    // IGNORE_TARGET_STATE lets a send through a stopped or purged target. BeginSend still refuses
    // one that is closed.
    bool ignoreState =
        options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
    NTSTATUS status;
    bool taken = target->BeginSend(irp, ignoreState, &status);
    if (sent != nullptr)
        *sent = taken;
    // A refused request never reached the target, so its status is set here for the caller to read
    // from the request.
    if (!taken) {
        irp->irp.IoStatus.Status = status;
        return status;
    }
    // A time-out pointer is passed only when the TIMEOUT flag is set; the value goes on unchanged.
    const LONGLONG* timeout = options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0
                                  ? &options->Timeout
                                  : nullptr;
    // EndSend runs on completion and takes the request out of the sent set, which lets stop, purge
    // and close waits finish.
    return host::io::CallSynchronously(target->Destination(), irp, timeout,
                                       [target](host::io::Irp* done) { target->EndSend(done); });
}

// A synchronous send of a new request built from descriptors (or of the request the caller passes).
NTSTATUS SendFormatted(WDFIOTARGET IoTarget, WDFREQUEST Request, UCHAR major, ULONG ioctl,
                       PWDF_MEMORY_DESCRIPTOR input, PWDF_MEMORY_DESCRIPTOR output, LONGLONG offset,
                       PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR information, const char* api)
{
    // Zeroed first so that a failing call never leaves the caller's count stale.
    if (information != nullptr)
        *information = 0;
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, api);
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    void* in = nullptr;
    void* out = nullptr;
    size_t inLength = 0, outLength = 0;
    // Both descriptors are validated before anything is sent; a failure in either returns without
    // touching the target.
    NTSTATUS status = Describe(input, &in, &inLength);
    if (NT_SUCCESS(status))
        status = Describe(output, &out, &outLength);
    if (!NT_SUCCESS(status))
        return status;
    // Without a caller request, a record local to this call is used, which only a send that waits
    // for completion can rely on.
    host::io::Irp local;
    host::io::Irp* irp = &local;
    if (Request != nullptr) {
        auto* request = As<fx::Request>(Request, Kind::Request, api);
        if (request == nullptr)
            return STATUS_INVALID_PARAMETER;
        irp = request->irp;
    }
    // The caller's request is reformatted in place. A format pending from FormatFor is neither
    // applied nor cleared here.
    irp->Format(major, ioctl, in, inLength, outLength, offset);
    status = SendSynchronously(target, irp, options);
    ULONG_PTR returned = irp->irp.IoStatus.Information;
    // Output is copied on success and on warnings, capped at the output length. Information 300
    // with a 128-byte output copies 128 bytes, while *information still reports 300.
    if (!NT_ERROR(status) && out != nullptr) {
        size_t copied = std::min<size_t>(returned, outLength);
        if (copied != 0)
            memcpy(out, irp->buffer.data(), copied);
    }
    if (information != nullptr)
        *information = returned;
    return status;
}

// Records the format instead of applying it. ApplyFormat reads the memories only when
// WdfRequestSend sends the request.
NTSTATUS FormatFor(WDFIOTARGET IoTarget, WDFREQUEST Request, UCHAR major, ULONG ioctl, WDFMEMORY input,
                   PWDFMEMORY_OFFSET inputOffset, WDFMEMORY output, PWDFMEMORY_OFFSET outputOffset,
                   PLONGLONG deviceOffset, const char* api)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, api);
    auto* request = As<fx::Request>(Request, Kind::Request, api);
    if (target == nullptr || request == nullptr)
        return STATUS_INVALID_PARAMETER;
    Request::Format& f = request->format;
    // Reset first, so that offsets from an earlier format do not carry over.
    f = {};
    f.pending = true;
    f.major = major;
    f.ioctl = ioctl;
    f.input = input;
    f.output = output;
    if (inputOffset != nullptr) {
        f.inputOffset = *inputOffset;
        f.hasInputOffset = true;
    }
    if (outputOffset != nullptr) {
        f.outputOffset = *outputOffset;
        f.hasOutputOffset = true;
    }
    f.offset = deviceOffset != nullptr ? *deviceOffset : 0;
    void* buffer;
    size_t length;
    // The memories and offsets are checked now so that a bad range fails at format time. The
    // resolved pointers are discarded, since buffer and length are reused for both checks.
    NTSTATUS status = DescribeMemory(input, inputOffset, &buffer, &length);
    if (NT_SUCCESS(status))
        status = DescribeMemory(output, outputOffset, &buffer, &length);
    // On failure the format is cleared, leaving the request as if it had never been formatted.
    if (!NT_SUCCESS(status))
        f = {};
    return status;
}

// The completion of an asynchronous send: the driver's routine, or on for a received request without one.
bool Completed(Request* request, IoTarget* target, bool forget)
{
    // The target lets go of the request before anything else, so its drained event can be set once
    // the last request returns.
    target->EndSend(request->irp);
    // A forgotten request has no owner to tell; returning true lets it complete up the stack.
    if (forget)
        return true;
    // A time-out that has not fired goes with its reference; one that fired drops its own.
    if (request->timerSet) {
        request->timerSet = false;
        if (KeCancelTimer(&request->timer))
            Dereference(request);
    }
    CopyBack(request);
    if (request->completionRoutine != nullptr) {
        // The routine holds the lock of the queue that last presented the request, serialising it
        // with that queue's callbacks. A request never presented runs the routine with no lock.
        Object* serializer = request->queue != nullptr ? request->queue->serializer : nullptr;
        {
            CallbackScope scope(request, "EvtRequestCompletionRoutine", serializer);
            request->completionRoutine(request->Handle(), target->Handle(), &request->completionParams,
                                       request->completionContext);
        }
        // Deletions requested inside the routine are carried out only after its scope has closed.
        RunDeferredDeletions();
        // Returning false stops completion here: the driver owns the request again.
        return false;
    }
    if (request->device != nullptr) {
        // Nobody to hand it back to: the received request completes on up the stack.
        request->MarkCompleted();
        // The queue and power references go back before the framework object is deleted, while the
        // I/O request itself continues upward.
        request->Release();
        Delete(request);
        return true;
    }
    // A driver-created request with no routine stays with its creator, who reads the result from
    // completionParams.
    return false;
}

} // namespace

host::io::Device* IoTarget::Destination()
{
    std::lock_guard<std::mutex> guard(lock);
    if (isDefault)
        return device->Lower();
    return file != nullptr ? file->device : nullptr;
}

bool IoTarget::BeginSend(host::io::Irp* irp, bool ignoreState, NTSTATUS* status)
{
    std::lock_guard<std::mutex> guard(lock);
    // A target counts as open when there is somewhere to send: a lower device for the default
    // target, an open file for a remote one.
    bool open = isDefault ? device->Lower() != nullptr : file != nullptr;
    if (!open || (state != WdfIoTargetStarted && !ignoreState)) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    // The node cache reuses set nodes, so inserting seldom allocates. drained stays cleared while
    // at least one request is out.
    sentNodes.Insert(sent, irp);
    KeClearEvent(&drained);
    return true;
}

void IoTarget::EndSend(host::io::Irp* irp)
{
    // Loops because cancelDone only shows that the cancelling set emptied at some point. The check
    // under the lock repeats until no other thread holds this request.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // A canceller on another thread may still be touching this request: wait for it.
            bool foreign = false;
            auto range = cancelling.equal_range(irp);
            for (auto it = range.first; it != range.second; ++it)
                foreign = foreign || it->second != CurrentThread();
            if (!foreign) {
                // EraseKey keeps the node for the next BeginSend to reuse.
                sentNodes.EraseKey(sent, irp);
                if (sent.empty())
                    KeSetEvent(&drained, IO_NO_INCREMENT, FALSE);
                return;
            }
        }
        // Waits outside the lock, since CancelOne needs the lock to remove its entry.
        KeWaitForSingleObject(&cancelDone, Executive, KernelMode, FALSE, nullptr);
    }
}

void IoTarget::CancelOne(host::io::Irp* irp)
{
    std::multimap<host::io::Irp*, PKTHREAD>::iterator mine;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only requests still in the sent set are cancelled. The entry keeps EndSend on other
        // threads waiting until Cancel returns, so the request stays alive meanwhile.
        if (sent.count(irp) == 0)
            return;
        mine = cancelling.emplace(irp, CurrentThread());
        KeClearEvent(&cancelDone);
    }
    // Called without the lock, because cancellation may complete the request and run EndSend,
    // which takes the lock.
    host::io::Cancel(irp);
    std::lock_guard<std::mutex> guard(lock);
    cancelling.erase(mine);
    // cancelDone is set only when nothing at all is being cancelled, so a waiter may wake for an
    // unrelated request and must check again.
    if (cancelling.empty())
        KeSetEvent(&cancelDone, IO_NO_INCREMENT, FALSE);
}

void IoTarget::CancelSent(bool wait)
{
    std::vector<host::io::Irp*> pending;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A snapshot taken under the lock is cancelled outside it. Requests sent after the
        // snapshot are not cancelled, but a waiting call still waits for them through drained.
        pending.assign(sent.begin(), sent.end());
    }
    for (host::io::Irp* irp : pending)
        CancelOne(irp);
    if (wait)
        KeWaitForSingleObject(&drained, Executive, KernelMode, FALSE, nullptr);
}

void IoTarget::Close(WDF_IO_TARGET_STATE closed)
{
    // Sent requests are cancelled and awaited before the file is taken away, so none is in flight
    // to a device being closed.
    CancelSent(true);
    host::io::File* closing = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        closing = file;
        file = nullptr;
        // File and state change together under the lock, so BeginSend sees either an open target
        // or a closed one, never a mix.
        state = closed;
    }
    if (closing != nullptr)
        host::io::FileClose(closing);
    // A close for query-remove keeps listening so that RemoveCanceled can reopen and
    // RemoveComplete can close. Any other close stops listening.
    if (closed != WdfIoTargetClosedForQueryRemove && watched != nullptr) {
        host::io::NodeRemoveListener(watched, this);
        watched = nullptr;
    }
}

void IoTarget::Dispose()
{
    // The default target has no file of its own, so it only cancels and waits. A remote target
    // closes fully, in the deleted state.
    if (isDefault)
        CancelSent(true);
    else
        Close(WdfIoTargetDeleted);
}

// Without the driver's callbacks a target closes for the query, reopens when the removal is cancelled
// and closes when it completes.
NTSTATUS IoTarget::QueryRemove()
{
    if (open.EvtIoTargetQueryRemove == nullptr) {
        Close(WdfIoTargetClosedForQueryRemove);
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    {
        CallbackScope scope(this, "EvtIoTargetQueryRemove", false);
        status = open.EvtIoTargetQueryRemove(Handle());
    }
    // Deletions made inside the callback take effect only here, after its scope ends.
    RunDeferredDeletions();
    return status;
}

void IoTarget::RemoveCanceled()
{
    if (open.EvtIoTargetRemoveCanceled == nullptr) {
        WDF_IO_TARGET_OPEN_PARAMS params;
        // A reopen uses the name kept from the earlier open-by-name, since reopen parameters carry
        // none.
        WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&params);
        // The reopen's status goes nowhere; on failure the target keeps its
        // closed-for-query-remove state.
        WdfIoTargetOpen(Handle(), &params);
        return;
    }
    {
        CallbackScope scope(this, "EvtIoTargetRemoveCanceled", false);
        open.EvtIoTargetRemoveCanceled(Handle());
    }
    RunDeferredDeletions();
}

// The stack is gone: the target stops listening first, since the driver may delete it in its callback.
void IoTarget::RemoveComplete()
{
    if (watched != nullptr) {
        host::io::NodeRemoveListener(watched, this);
        watched = nullptr;
    }
    if (open.EvtIoTargetRemoveComplete == nullptr) {
        // The target is closed rather than deleted: the handle stays valid and can be opened
        // again.
        Close(WdfIoTargetClosed);
    } else {
        {
            CallbackScope scope(this, "EvtIoTargetRemoveComplete", false);
            open.EvtIoTargetRemoveComplete(Handle());
        }
        RunDeferredDeletions();
    }
}

IoTarget* IoTargetCreateDefault(Device* device)
{
    auto* target = new (std::nothrow) IoTarget;
    // The default target starts in the started state, the field's initial value, and is parented
    // to its device with no attributes.
    if (target == nullptr)
        return nullptr;
    target->device = device;
    target->isDefault = true;
    WDFIOTARGET handle = nullptr;
    // A failed publish gives the caller nullptr.
    return NT_SUCCESS(Publish(target, nullptr, device, nullptr, &handle)) ? target : nullptr;
}

} // namespace fx

using namespace fx;

extern "C" {

NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget)
{
    if (IoTarget == nullptr)
        return STATUS_INVALID_PARAMETER;
    *IoTarget = nullptr;
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfIoTargetCreate");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A created target starts closed and unnamed, so it must be opened by name before anything can
    // be sent.
    auto* target = new (std::nothrow) fx::IoTarget;
    if (target == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    target->device = device;
    target->state = WdfIoTargetClosed;
    return Publish(target, IoTargetAttributes, device, _ReturnAddress(), IoTarget);
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetOpen");
    // Only remote targets open; the default target's destination is always the device below.
    if (target == nullptr || target->isDefault || OpenParams == nullptr ||
        OpenParams->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS))
        return STATUS_INVALID_PARAMETER;
    if (OpenParams->Type == WdfIoTargetOpenByName) {
        if (OpenParams->TargetDeviceName.Buffer == nullptr)
            return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(target->lock);
        // An open-by-name is refused while a file is still open. The name is copied and the
        // parameters' pointer cleared, so later reopens never read the caller's buffer.
        if (target->file != nullptr)
            return STATUS_INVALID_DEVICE_STATE;
        target->open = *OpenParams;
        target->name = host::io::Text(&OpenParams->TargetDeviceName);
        target->open.TargetDeviceName = UNICODE_STRING{};
    } else if (OpenParams->Type != WdfIoTargetOpenReopen || target->name.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    host::io::File* file = nullptr;
    // Opened outside the target's lock. On failure the file and state stay as they were.
    NTSTATUS status = host::io::FileOpen(target->name, KernelMode, &file);
    if (!NT_SUCCESS(status))
        return status;
    host::io::Node* node = host::io::NodeOf(file->device);
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->file = file;
        target->state = WdfIoTargetStarted;
    }
    // The opened device's node is watched for removal. A reopen after query-remove finds watched
    // still set and does not register a second time.
    if (node != nullptr && target->watched == nullptr) {
        target->watched = node;
        host::io::NodeAddListener(node, target);
    }
    return STATUS_SUCCESS;
}

void WdfIoTargetCloseForQueryRemove(WDFIOTARGET IoTarget)
{
    if (auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetCloseForQueryRemove"))
        target->Close(WdfIoTargetClosedForQueryRemove);
}

void WdfIoTargetClose(WDFIOTARGET IoTarget)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetClose");
    // Closing the default target does nothing, since it opened no file.
    if (target != nullptr && !target->isDefault)
        target->Close(WdfIoTargetClosed);
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetStart");
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(target->lock);
    // A closed remote target needs WdfIoTargetOpen, not a start.
    if (!target->isDefault && target->file == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    target->state = WdfIoTargetStarted;
    return STATUS_SUCCESS;
}

void WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetStop");
    if (target == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        // Only a started target becomes stopped; purged and closed states stay as they are.
        if (target->state == WdfIoTargetStarted)
            target->state = WdfIoTargetStopped;
    }
    // Any other action returns at once and leaves sent requests pending.
    if (Action == WdfIoTargetCancelSentIo)
        target->CancelSent(true);
    else if (Action == WdfIoTargetWaitForSentIoToComplete)
        KeWaitForSingleObject(&target->drained, Executive, KernelMode, FALSE, nullptr);
}

void WdfIoTargetPurge(WDFIOTARGET IoTarget, WDF_IO_TARGET_PURGE_IO_ACTION Action)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetPurge");
    if (target == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        // A closed target keeps its closed state, but its sent requests are still cancelled.
        if (target->state == WdfIoTargetStarted || target->state == WdfIoTargetStopped)
            target->state = WdfIoTargetPurged;
    }
    // Only PurgeIoAndWait waits for the cancelled requests to come back.
    target->CancelSent(Action == WdfIoTargetPurgeIoAndWait);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetGetState");
    if (target == nullptr)
        return WdfIoTargetStateUndefined;
    std::lock_guard<std::mutex> guard(target->lock);
    return target->state;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetGetDevice");
    // Every target, default or remote, reports the device it was created on.
    return target == nullptr ? nullptr : target->device->Handle();
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfIoTargetWdmGetTargetDeviceObject");
    host::io::Device* destination = target == nullptr ? nullptr : target->Destination();
    // Exposes the DEVICE_OBJECT embedded in the host device; null while the target has no
    // destination.
    return destination == nullptr ? nullptr : &destination->object;
}

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    auto* request = As<fx::Request>(Request, Kind::Request, "WdfRequestSend");
    auto* target = As<fx::IoTarget>(Target, Kind::IoTarget, "WdfRequestSend");
    if (request == nullptr || target == nullptr)
        return FALSE;
    // Each FALSE return after this point leaves the failure in the request's own IoStatus for the
    // driver to read.
    if (Options != nullptr && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        request->irp->irp.IoStatus.Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    // A pending format is applied now, which reads the input bytes at send time.
    NTSTATUS status = ApplyFormat(request);
    if (!NT_SUCCESS(status)) {
        request->irp->irp.IoStatus.Status = status;
        return FALSE;
    }
    request->sentTo = target;
    ULONG flags = Options != nullptr ? Options->Flags : 0;
    // A synchronous send has finished before this returns. The completion routine is not called,
    // and the results are copied back here instead.
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) {
        bool sent = false;
        SendSynchronously(target, request->irp, Options, &sent);
        if (sent) {
            CopyBack(request);
            // What the target below reported is the request's information now, as its status is.
            request->information = request->irp->irp.IoStatus.Information;
        }
        // TRUE means the target took the request, whatever status it completed with.
        return sent ? TRUE : FALSE;
    }
    bool forget = (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0;
    if (!target->BeginSend(request->irp, (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0,
                           &status)) {
        request->irp->irp.IoStatus.Status = status;
        return FALSE;
    }
    host::io::Irp* irp = request->irp;
    host::io::Device* destination = target->Destination();
    if (forget) {
        // The framework lets go of the request: it completes up the stack by itself.
        request->MarkCompleted();
        request->Release();
        Delete(request);
        // irp and destination were taken before Delete, so the request object is not touched after
        // it. The callback returns true, letting completion continue upward.
        host::io::Call(destination, irp, [target](host::io::Irp* done) {
            target->EndSend(done);
            return true;
        });
        return TRUE;
    }
    // An asynchronous time-out cancels the request; it completes with the status its holder gives it.
    if ((flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0 && Options->Timeout != 0) {
        // The reference keeps the request alive until Completed cancels the timer or the timer's
        // own path drops it. A zero time-out sets no timer.
        Reference(request);
        request->timerSet = true;
        LARGE_INTEGER due;
        // Passed to KeSetTimer as is: a negative value is relative time in 100-nanosecond units,
        // and a positive one is absolute system time.
        due.QuadPart = Options->Timeout;
        KeSetTimer(&request->timer, due, &request->timerDpc);
    }
    // Returns TRUE before the request completes; its result arrives later through Completed.
    host::io::Call(destination, irp,
                   [request, target](host::io::Irp*) { return Completed(request, target, false); });
    return TRUE;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    auto* request = As<fx::Request>(Request, Kind::Request, "WdfRequestCancelSentRequest");
    if (request == nullptr)
        return FALSE;
    {
        std::lock_guard<std::mutex> guard(request->irp->lock);
        // A record with no frames is not cancelled, and FALSE is returned.
        if (request->irp->frames.empty())
            return FALSE;
    }
    // Cancels through the record directly rather than through a target's CancelOne, so no target
    // lookup is needed.
    host::io::Cancel(request->irp);
    return TRUE;
}

void WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext)
{
    if (auto* request = As<fx::Request>(Request, Kind::Request, "WdfRequestSetCompletionRoutine")) {
        // A null routine clears any earlier one; Completed then completes a received request
        // upward.
        request->completionRoutine = CompletionRoutine;
        request->completionContext = CompletionContext;
    }
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request)
{
    // Clearing the format makes WdfRequestSend pass the record down with its current type and
    // buffers.
    if (auto* request = As<fx::Request>(Request, Kind::Request, "WdfRequestFormatRequestUsingCurrentType"))
        request->format = {};
}

void WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    auto* request = As<fx::Request>(Request, Kind::Request, "WdfRequestGetCompletionParams");
    // The parameters are filled only once CopyBack has run for a sent request; before that they
    // are zeroed.
    if (request != nullptr && Params != nullptr)
        *Params = request->completionParams;
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset)
{
    // Ioctl formats take both memories, with no device offset.
    return FormatFor(IoTarget, Request, IRP_MJ_DEVICE_CONTROL, IoctlCode, InputBuffer, InputBufferOffset,
                     OutputBuffer, OutputBufferOffset, nullptr, "WdfIoTargetFormatRequestForIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                                  WDFMEMORY OutputBuffer,
                                                  PWDFMEMORY_OFFSET OutputBufferOffset)
{
    return FormatFor(IoTarget, Request, IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, InputBuffer,
                     InputBufferOffset, OutputBuffer, OutputBufferOffset, nullptr,
                     "WdfIoTargetFormatRequestForInternalIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset)
{
    // A read takes no input memory; a null DeviceOffset means offset 0.
    return FormatFor(IoTarget, Request, IRP_MJ_READ, 0, nullptr, nullptr, OutputBuffer, OutputBufferOffset,
                     DeviceOffset, "WdfIoTargetFormatRequestForRead");
}

NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset)
{
    // A write takes no output memory, so CopyOutput has nothing to copy for it.
    return FormatFor(IoTarget, Request, IRP_MJ_WRITE, 0, InputBuffer, InputBufferOffset, nullptr, nullptr,
                     DeviceOffset, "WdfIoTargetFormatRequestForWrite");
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned)
{
    // Ioctls are sent at device offset 0.
    return SendFormatted(IoTarget, Request, IRP_MJ_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer, 0,
                         RequestOptions, BytesReturned, "WdfIoTargetSendIoctlSynchronously");
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned)
{
    return SendFormatted(IoTarget, Request, IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, InputBuffer,
                         OutputBuffer, 0, RequestOptions, BytesReturned,
                         "WdfIoTargetSendInternalIoctlSynchronously");
}

NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                          PWDF_MEMORY_DESCRIPTOR OutputBuffer, PLONGLONG DeviceOffset,
                                          PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesRead)
{
    // A read sends no input; the bytes read are copied into OutputBuffer up to its length.
    return SendFormatted(IoTarget, Request, IRP_MJ_READ, 0, nullptr, OutputBuffer,
                         DeviceOffset != nullptr ? *DeviceOffset : 0, RequestOptions, BytesRead,
                         "WdfIoTargetSendReadSynchronously");
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesWritten)
{
    // A write sends InputBuffer and copies nothing back; BytesWritten reports the lower driver's
    // Information.
    return SendFormatted(IoTarget, Request, IRP_MJ_WRITE, 0, InputBuffer, nullptr,
                         DeviceOffset != nullptr ? *DeviceOffset : 0, RequestOptions, BytesWritten,
                         "WdfIoTargetSendWriteSynchronously");
}

} // extern "C"
