// Framework requests: buffers and parameters, completion (exactly once), cancellation, stop
// acknowledgement and forwarding between queues. A received request's object is deleted when it is
// completed; the verifier recognises its handle if it is completed again.
#include "fxio.h"

#include <host/verifier.h>

#include <new>
#include <unordered_set>

namespace fx
{
namespace
{

// Handles of received requests already completed (and deleted), forgotten when the address is reused.
struct CompletedSet {
    std::mutex lock;
    std::unordered_set<const void*> handles;
};

// The set is allocated on first use and never freed, so it is still usable while other static
// objects are being destroyed.
CompletedSet& Completed()
{
    static CompletedSet* set = new CompletedSet;
    return *set;
}

// Called for each newly published request. A handle that was completed, deleted and then handed
// out again to a new request would otherwise be rejected by Live as a second completion.
void ForgetCompleted(const void* handle)
{
    std::lock_guard<std::mutex> guard(Completed().lock);
    Completed().handles.erase(handle);
}

// Validates a request handle; a handle completed before is reported as a second completion.
Request* Live(WDFREQUEST handle, const char* api)
{
    {
        // The completed-set lock is held only inside this block, so it is released before As
        // validates the handle.
        std::lock_guard<std::mutex> guard(Completed().lock);
        if (Completed().handles.count(handle) != 0) {
            host::VerifierReport(host::Check::RequestCompletedTwice, "%s: request %p was already completed",
                                 api, static_cast<void*>(handle));
            return nullptr;
        }
    }
    // As is reached only when the handle is not in the completed set; the api name is passed along
    // for its report.
    return As<Request>(handle, Kind::Request, api);
}

void RunCancel(Request* request)
{
    // With a queue, the callback runs in the queue's scope under the queue's serializer. A request
    // with no queue uses its own scope and no serializer.
    Object* scopeObject = request->queue != nullptr ? static_cast<Object*>(request->queue) : request;
    Object* serializer = request->queue != nullptr ? request->queue->serializer : nullptr;
    {
        CallbackScope scope(scopeObject, "EvtRequestCancel", serializer);
        request->cancel(request->Handle());
    }
    // Runs only after the callback scope has closed.
    RunDeferredDeletions();
}

// The cancel field is stored before the routine is installed, because the lambda can run as soon
// as it is set and RunCancel reads it. A false return means the IRP was already cancelled; the
// callers below rely on that.
bool SetCancel(Request* request, PFN_WDF_REQUEST_CANCEL cancel)
{
    request->cancel = cancel;
    return host::io::SetCancelRoutine(request->irp, [request](host::io::Irp*) { RunCancel(request); });
}

// The request's buffer in one direction: input for writes and control requests, output for reads and
// control requests.
NTSTATUS Buffer(Request* request, bool input, size_t minimum, PVOID* buffer, size_t* length)
{
    host::io::Irp* irp = request->irp;
    size_t size;
    // Control requests have both directions. A read has only output and a write only input; any
    // other major code has no buffer.
    switch (irp->major) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        size = input ? irp->inputLength : irp->outputLength;
        break;
    case IRP_MJ_READ:
        if (input)
            return STATUS_INVALID_DEVICE_REQUEST;
        size = irp->outputLength;
        break;
    case IRP_MJ_WRITE:
        if (!input)
            return STATUS_INVALID_DEVICE_REQUEST;
        size = irp->inputLength;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A zero-length buffer fails even when minimum is 0. For a write with inputLength 8: minimum
    // 16 gives STATUS_BUFFER_TOO_SMALL, while minimum 4 succeeds and returns length 8.
    if (size == 0 || size < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = irp->buffer.data();
    if (length != nullptr)
        *length = size;
    return STATUS_SUCCESS;
}

// The outputs are cleared before any check, so every failure leaves *Buffer null and *Length 0.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, bool input, size_t minimum, PVOID* Buffer, size_t* Length,
                        const char* api)
{
    if (Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Buffer = nullptr;
    if (Length != nullptr)
        *Length = 0;
    fx::Request* request = Live(Request, api);
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    return fx::Buffer(request, input, minimum, Buffer, Length);
}

// Creates at most one memory object per direction per request and caches it. Later calls return
// the same handle.
NTSTATUS RetrieveMemory(WDFREQUEST Request, bool input, WDFMEMORY* Memory, const char* api)
{
    if (Memory == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Memory = nullptr;
    fx::Request* request = Live(Request, api);
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    // This is a reference to the request's field, so the assignment below caches the new object in
    // the request itself.
    Object*& memory = input ? request->inputMemory : request->outputMemory;
    if (memory == nullptr) {
        PVOID buffer = nullptr;
        size_t length = 0;
        // A minimum of 1 has the same effect as Buffer's own zero-length rejection.
        NTSTATUS status = fx::Buffer(request, input, 1, &buffer, &length);
        if (!NT_SUCCESS(status))
            return status;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // Parenting the memory object to the request ties its lifetime to the request.
        attributes.ParentObject = Request;
        WDFMEMORY created = nullptr;
        status = WdfMemoryCreatePreallocated(&attributes, buffer, length, &created);
        if (!NT_SUCCESS(status))
            return status;
        memory = static_cast<Object*>(static_cast<WDFOBJECT>(created));
    }
    *Memory = reinterpret_cast<WDFMEMORY>(ToHandle(memory));
    return STATUS_SUCCESS;
}

} // namespace

// This is the DPC of the request's timer; the request pointer arrives as its context. The IRP is
// cancelled at the target the request was sent to, and then one reference on the request is
// dropped.
void RequestTimedOut(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* request = static_cast<Request*>(context);
    request->sentTo->CancelOne(request->irp);
    Dereference(request);
}

Request::Request() : Object(Kind::Request)
{
    // The DPC is bound to this object, so RequestTimedOut receives this request as its context.
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&timerDpc, RequestTimedOut, this);
}

Request::~Request()
{
    // The timer is cancelled only if it was armed.
    if (timerSet)
        KeCancelTimer(&timer);
}

// The exchange returns the previous flag. The first caller gets true and every later caller gets
// false, which is how completion happens once.
bool Request::MarkCompleted()
{
    std::lock_guard<std::recursive_mutex> guard(completion);
    return !completed.exchange(true);
}

// Gives the request back to its queue and drops the power reference at most once. The flag is
// reset first, so a second Release does not dereference the node again. A set powerReference
// requires a non-null queue, because the node is reached through queue->device.
void Request::Release()
{
    if (queue != nullptr)
        queue->Done(this);
    if (powerReference) {
        powerReference = false;
        host::io::NodePowerDereference(queue->device->node);
    }
}

Request* RequestCreateForIrp(Device* device, host::io::Irp* irp, const void* caller)
{
    auto* request = new (std::nothrow) Request;
    if (request == nullptr)
        return nullptr;
    request->irp = irp;
    request->device = device;
    WDF_OBJECT_ATTRIBUTES attributes;
    // The device's request attributes are copied with ParentObject cleared, so the parent is
    // always the device passed to Publish.
    if (device->hasRequestAttributes) {
        attributes = device->requestAttributes;
        attributes.ParentObject = nullptr;
    }
    WDFREQUEST handle = nullptr;
    if (!NT_SUCCESS(
            Publish(request, device->hasRequestAttributes ? &attributes : nullptr, device, caller, &handle)))
        return nullptr;
    // See ForgetCompleted: the new handle may match one that was completed earlier.
    ForgetCompleted(handle);
    return request;
}

// Order matters. The handle goes into the completed set before the object is deleted, so later
// calls through it are reported rather than touching freed memory. The IRP is completed last,
// after the request and any unopened file object are gone.
void RequestComplete(Request* request, NTSTATUS status, ULONG_PTR information)
{
    // A null device marks a request the driver created with WdfRequestCreate.
    if (request->device == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter,
                             "WdfRequestComplete on request %p, which the driver created",
                             static_cast<void*>(request));
        return;
    }
    if (!request->MarkCompleted()) {
        host::VerifierReport(host::Check::RequestCompletedTwice, "request %p completed twice",
                             static_cast<void*>(request));
        return;
    }
    // The IRP pointer is kept locally because the request is deleted before the IRP is completed.
    host::io::Irp* irp = request->irp;
    // A failed create leaves no handle, so no cleanup or close comes for its file object: it goes now.
    FileObject* unopened =
        irp->major == IRP_MJ_CREATE && !NT_SUCCESS(status) ? request->device->TakeFile(irp->file) : nullptr;
    request->Release();
    {
        std::lock_guard<std::mutex> guard(Completed().lock);
        Completed().handles.insert(ToHandle(request));
    }
    Delete(request);
    if (unopened != nullptr)
        Delete(unopened);
    host::io::Complete(irp, status, information);
}

} // namespace fx

using namespace fx;

extern "C" {

// Creates a driver-owned request whose IRP it allocates itself, with device left null. The parent
// is the calling driver, or the IoTarget's device when a target is given.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request)
{
    if (Request == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Request = nullptr;
    fx::Object* parent = DriverOfCaller(_ReturnAddress());
    if (IoTarget != nullptr) {
        auto* target = As<fx::IoTarget>(IoTarget, Kind::IoTarget, "WdfRequestCreate");
        if (target == nullptr)
            return STATUS_INVALID_PARAMETER;
        parent = target->device;
    }
    auto* request = new (std::nothrow) fx::Request;
    if (request == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    request->ownIrp.reset(new (std::nothrow) host::io::Irp);
    if (request->ownIrp == nullptr) {
        // The request is not published yet, so a plain delete is enough here.
        delete request;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->irp = request->ownIrp.get();
    // The request starts with a success status until it is reused or sent.
    request->irp->irp.IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = Publish(request, RequestAttributes, parent, _ReturnAddress(), Request);
    if (NT_SUCCESS(status))
        ForgetCompleted(*Request);
    return status;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    auto* request = Live(Request, "WdfRequestReuse");
    if (request == nullptr || ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    // Only a driver-created request qualifies, and only when its IRP has no frames.
    if (request->device != nullptr || !request->irp->frames.empty())
        return STATUS_INVALID_DEVICE_REQUEST; // only an idle request the driver created
    host::io::Irp* irp = request->irp;
    // Clears the IRP's format, then installs the caller's status. The request's own format,
    // completion parameters and target are reset as well.
    irp->Format(0, 0, nullptr, 0, 0);
    irp->irp.IoStatus.Status = ReuseParams->Status;
    request->format = {};
    request->completionParams = {};
    request->sentTo = nullptr;
    return STATUS_SUCCESS;
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    // Completes with the information value stored earlier by WdfRequestSetInformation.
    if (auto* request = Live(Request, "WdfRequestComplete"))
        RequestComplete(request, Status, request->information);
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    if (auto* request = Live(Request, "WdfRequestCompleteWithInformation"))
        RequestComplete(request, Status, Information);
}

void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    if (auto* request = Live(Request, "WdfRequestSetInformation"))
        request->information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestGetInformation");
    if (request == nullptr)
        return 0;
    // For a received request this returns the value stored for its completion. For a
    // driver-created request it returns the IRP's IoStatus.Information.
    return request->device != nullptr ? request->information : request->irp->irp.IoStatus.Information;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestGetStatus");
    return request == nullptr ? STATUS_INVALID_PARAMETER : request->irp->irp.IoStatus.Status;
}

void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    auto* request = Live(Request, "WdfRequestGetParameters");
    if (request == nullptr || Parameters == nullptr)
        return;
    host::io::Irp* irp = request->irp;
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    // The major code is used as the request type directly. Majors not listed below leave only the
    // defaults set by the init macro.
    Parameters->Type = static_cast<WDF_REQUEST_TYPE>(irp->major);
    switch (irp->major) {
    case IRP_MJ_READ:
        Parameters->Parameters.Read.Length = irp->outputLength;
        Parameters->Parameters.Read.DeviceOffset = irp->offset;
        break;
    case IRP_MJ_WRITE:
        Parameters->Parameters.Write.Length = irp->inputLength;
        Parameters->Parameters.Write.DeviceOffset = irp->offset;
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        Parameters->Parameters.DeviceIoControl.IoControlCode = irp->ioctl;
        Parameters->Parameters.DeviceIoControl.InputBufferLength = irp->inputLength;
        Parameters->Parameters.DeviceIoControl.OutputBufferLength = irp->outputLength;
        break;
    }
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length)
{
    return RetrieveBuffer(Request, true, MinimumRequiredLength, Buffer, Length,
                          "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length)
{
    return RetrieveBuffer(Request, false, MinimumRequiredSize, Buffer, Length,
                          "WdfRequestRetrieveOutputBuffer");
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, true, Memory, "WdfRequestRetrieveInputMemory");
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, false, Memory, "WdfRequestRetrieveOutputMemory");
}

// On a request already cancelled the cancel routine runs at once.
void WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    auto* request = Live(Request, "WdfRequestMarkCancelable");
    if (request == nullptr || EvtRequestCancel == nullptr)
        return;
    // If the IRP was already cancelled, the driver's cancel routine runs now on this thread.
    if (!SetCancel(request, EvtRequestCancel))
        RunCancel(request);
}

// On a request already cancelled nothing is set: STATUS_CANCELLED, and the caller completes it.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    auto* request = Live(Request, "WdfRequestMarkCancelableEx");
    if (request == nullptr || EvtRequestCancel == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Unlike the call above, an already-cancelled request gets no routine run; the caller must
    // complete it.
    return SetCancel(request, EvtRequestCancel) ? STATUS_SUCCESS : STATUS_CANCELLED;
}

// STATUS_CANCELLED when the cancel routine has run or is running: it owns the completion then.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestUnmarkCancelable");
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A false result means the cancel routine has already claimed the request.
    return host::io::ClearCancelRoutine(request->irp) ? STATUS_SUCCESS : STATUS_CANCELLED;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestIsCanceled");
    return request != nullptr && request->irp->irp.Cancel;
}

void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue)
{
    auto* request = Live(Request, "WdfRequestStopAcknowledge");
    if (request == nullptr || request->queue == nullptr)
        return;
    // A nonzero Requeue asks the queue to take the request back.
    request->queue->Acknowledge(request, Requeue != FALSE);
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue)
{
    auto* request = Live(Request, "WdfRequestForwardToIoQueue");
    auto* destination = As<fx::Queue>(DestinationQueue, Kind::Queue, "WdfRequestForwardToIoQueue");
    if (request == nullptr || destination == nullptr)
        return STATUS_INVALID_PARAMETER;
    fx::Queue* source = request->queue;
    // For example, forwarding to the queue the request is already in, or to another device's
    // queue, is refused.
    if (source == nullptr || source == destination || source->device != destination->device)
        return STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard<std::mutex> guard(source->lock);
        // Only a request the source queue has presented to the driver may be forwarded.
        if (source->presented.count(request) == 0)
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The request is added to the destination before the source releases it through Done.
    destination->Enqueue(request);
    source->Done(request);
    return STATUS_SUCCESS;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestGetIoQueue");
    return request == nullptr || request->queue == nullptr ? nullptr : request->queue->Handle();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestGetFileObject");
    // A driver-created request has no device and so no file object.
    if (request == nullptr || request->device == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(request->device->ioLock);
    // The lookup is done under the device's I/O lock. An IRP file with no entry, such as one whose
    // failed create already took it, yields null.
    auto it = request->device->files.find(request->irp->file);
    return it == request->device->files.end() ? nullptr
                                              : reinterpret_cast<WDFFILEOBJECT>(ToHandle(it->second));
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestGetRequestorMode");
    // An invalid handle reports KernelMode.
    return request == nullptr ? KPROCESSOR_MODE(KernelMode) : request->irp->irp.RequestorMode;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    auto* request = Live(Request, "WdfRequestWdmGetIrp");
    return request == nullptr ? nullptr : &request->irp->irp;
}

} // extern "C"
