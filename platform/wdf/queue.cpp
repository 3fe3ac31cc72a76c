// Framework I/O queues: dispatching to the driver (sequential, parallel, manual), power management,
// stop, purge and cancellation of waiting requests.
//
// One thread at a time presents a queue's requests; requests arriving meanwhile are presented by it
// once the current callback returns, so callbacks never nest on one stack. When a power-managed queue
// stops because its device leaves D0, requests the driver owns get EvtIoStop and the device waits until
// each is acknowledged or completed; without EvtIoStop they simply stay with the driver and continue.
#include "fxio.h"

#include <host/verifier.h>

#include <algorithm>
#include <new>

namespace fx
{
namespace
{

// Work-item routine for a passive queue whose Pump was called above PASSIVE_LEVEL. It runs the
// pump at the worker's level, then releases the reference that Pump took before queuing the item.
void PumpFromWorker(host::WorkItem* item)
{
    Queue* queue = OwnedWork<Queue>::From(item);
    queue->Pump();
    Dereference(queue);
}

// True when every presented request has acknowledged a stop. A queue with nothing presented counts
// as drained, so its event is set straight away.
bool Drained(const Queue* queue)
{
    for (const Request* request : queue->presented)
        if (!request->stopAcknowledged)
            return false;
    return true;
}

// Callers hold queue->lock and call this after every change to presented or to a stopAcknowledged
// flag, so the drained event always matches Drained. For example, with two presented requests of
// which one is acknowledged, the event is cleared.
void UpdateDrained(Queue* queue)
{
    if (Drained(queue))
        KeSetEvent(&queue->drained, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&queue->drained);
}

// The name CallbackScope reports for the present callback. It depends on the major code alone; any
// major without its own case reports EvtIoDefault.
const char* PresentName(UCHAR major)
{
    switch (major) {
    case IRP_MJ_READ:
        return "EvtIoRead";
    case IRP_MJ_WRITE:
        return "EvtIoWrite";
    case IRP_MJ_DEVICE_CONTROL:
        return "EvtIoDeviceControl";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "EvtIoInternalDeviceControl";
    }
    return "EvtIoDefault";
}

// Hands a request to the driver's callback for its type, or EvtIoDefault.
void Present(Queue* queue, Request* request)
{
    // The caller has already moved the request into presented, so a completion from inside the
    // callback finds it there.
    const WDF_IO_QUEUE_CONFIG& c = queue->config;
    host::io::Irp* irp = request->irp;
    WDFQUEUE q = queue->Handle();
    WDFREQUEST r = request->Handle();
    {
        CallbackScope scope(queue, PresentName(irp->major), queue->serializer);
        // A type-specific callback is used only when it is set. Otherwise EvtIoDefault is used,
        // and with neither the request is failed. For example, IRP_MJ_WRITE with no EvtIoWrite but
        // an EvtIoDefault goes to EvtIoDefault.
        if (irp->major == IRP_MJ_READ && c.EvtIoRead != nullptr)
            c.EvtIoRead(q, r, irp->outputLength);
        else if (irp->major == IRP_MJ_WRITE && c.EvtIoWrite != nullptr)
            c.EvtIoWrite(q, r, irp->inputLength);
        else if (irp->major == IRP_MJ_DEVICE_CONTROL && c.EvtIoDeviceControl != nullptr)
            c.EvtIoDeviceControl(q, r, irp->outputLength, irp->inputLength, irp->ioctl);
        else if (irp->major == IRP_MJ_INTERNAL_DEVICE_CONTROL && c.EvtIoInternalDeviceControl != nullptr)
            c.EvtIoInternalDeviceControl(q, r, irp->outputLength, irp->inputLength, irp->ioctl);
        else if (c.EvtIoDefault != nullptr)
            c.EvtIoDefault(q, r);
        else
            RequestComplete(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // Runs once the callback scope has ended, so deletions asked for during the callback happen
    // outside it.
    RunDeferredDeletions();
}

// Called with queue->lock held, right after the request was pushed onto waiting. The routine it
// installs takes the lock itself and reports the cancellation only if the request is still
// waiting. A request already taken off the list is handled by the thread that took it, which sees
// ClearCancelRoutine fail.
void SetCancelOnQueue(Queue* queue, Request* request, std::vector<Request*>* cancelledNow)
{
    bool set = host::io::SetCancelRoutine(request->irp, [queue, request](host::io::Irp*) {
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            auto it = std::find(queue->waiting.begin(), queue->waiting.end(), request);
            if (it != queue->waiting.end()) {
                queue->waiting.erase(it);
                found = true;
            }
        }
        // Not waiting any more: whoever took it off the list saw the cancellation and handles it.
        if (found)
            queue->Cancelled(request);
    });
    // The routine could not be set, so the IRP counts as already cancelled. The request is taken
    // back off waiting and handed to the caller, which reports it through Cancelled after dropping
    // the lock.
    if (!set) {
        auto it = std::find(queue->waiting.begin(), queue->waiting.end(), request);
        if (it != queue->waiting.end())
            queue->waiting.erase(it);
        cancelledNow->push_back(request);
    }
}

// The object whose lock serialises a queue's callbacks, by the scope the queue resolves to.
Object* QueueSerializer(Queue* queue)
{
    // Walks from the queue up through its parents, and the first object with None, Queue or Device
    // scope decides. Any other value defers to the parent. For example, a queue with some other
    // scope under a device with Device scope gets queue->device. A chain with no deciding object
    // gets no serializer.
    for (Object* o = queue; o != nullptr; o = o->parent) {
        if (o->synchronizationScope == WdfSynchronizationScopeNone)
            return nullptr;
        if (o->synchronizationScope == WdfSynchronizationScopeQueue)
            return queue;
        if (o->synchronizationScope == WdfSynchronizationScopeDevice)
            return queue->device;
    }
    return nullptr;
}

} // namespace

// Called without queue->lock held, for a request already off waiting. If EvtIoCanceledOnQueue is
// set, the driver decides what happens to the request; otherwise it is completed with
// STATUS_CANCELLED.
void Queue::Cancelled(Request* request)
{
    if (config.EvtIoCanceledOnQueue != nullptr) {
        {
            CallbackScope scope(this, "EvtIoCanceledOnQueue", serializer);
            config.EvtIoCanceledOnQueue(Handle(), request->Handle());
        }
        RunDeferredDeletions();
        return;
    }
    RequestComplete(request, STATUS_CANCELLED, 0);
}

void Queue::Enqueue(Request* request, bool front)
{
    // A queue that is not power-managed dispatches without power, so a request moved onto it gives
    // back the node power reference it carried.
    if (!powerManaged && request->powerReference) {
        host::io::NodePowerDereference(device->node);
        request->powerReference = false;
    }
    // Cancellations found under the lock are reported only after the lock is released, because
    // Cancelled may call into the driver.
    std::vector<Request*> cancelled;
    bool refused;
    {
        std::lock_guard<std::mutex> guard(lock);
        refused = !accepting;
        request->queue = this;
        if (!refused) {
            if (front)
                waiting.push_front(request);
            else
                waiting.push_back(request);
            SetCancelOnQueue(this, request, &cancelled);
            // The request waits in the queue before it asks for power, so the power-up finds it there;
            // the reference is taken before the lock goes, so no other thread can take the request out
            // and release a reference not yet taken.
            if (powerManaged && !request->powerReference) {
                request->powerReference = true;
                host::io::NodePowerReference(device->node, false);
            }
        }
    }
    // A purged queue refuses what arrives until it is started again.
    if (refused)
        RequestComplete(request, STATUS_CANCELLED, 0);
    // These requests were already removed from waiting by SetCancelOnQueue.
    for (Request* r : cancelled)
        Cancelled(r);
    // Dispatches from this thread if the queue can. If another thread is already pumping, that
    // thread picks the request up instead.
    Pump();
}

// One thread at a time runs the loop, guarded by pumping. A caller that finds the loop busy sets
// pumpAgain and returns. The loop hands out waiting requests in order until the dispatch condition
// fails.
void Queue::Pump()
{
    // The reference keeps the queue alive until PumpFromWorker releases it. When WorkQueue returns
    // false, the reference is dropped here at once.
    if (passive && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Reference(this);
        if (!host::WorkQueue(&pumpWork.item))
            Dereference(this);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (pumping) {
            pumpAgain = true;
            return;
        }
        pumping = true;
    }
    for (;;) {
        Request* request = nullptr;
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The dispatch condition requires the queue to be running, to be powered when
            // power-managed, and to have something waiting. Manual queues never dispatch here.
            // Sequential queues dispatch only while nothing is presented. Parallel queues dispatch
            // below their limit: with NumberOfPresentedRequests 2 and two presented, the loop
            // stops.
            bool may = running && (!powerManaged || powered) &&
                       config.DispatchType != WdfIoQueueDispatchManual && !waiting.empty() &&
                       (config.DispatchType != WdfIoQueueDispatchSequential || presented.empty()) &&
                       (config.DispatchType != WdfIoQueueDispatchParallel ||
                        presented.size() < config.Settings.Parallel.NumberOfPresentedRequests);
            if (!may) {
                // Another caller arrived while this loop was dispatching, so the condition is
                // checked once more before pumping is cleared, which keeps that caller's request
                // from being stranded.
                if (pumpAgain) {
                    pumpAgain = false;
                    continue;
                }
                pumping = false;
                return;
            }
            request = waiting.front();
            waiting.pop_front();
            // A failed clear means the cancel routine has run or is running. It will not find the
            // request in waiting, so this thread must report the cancellation.
            cancelled = !host::io::ClearCancelRoutine(request->irp);
            if (!cancelled) {
                // Inserted before the lock is dropped, so a concurrent Stop sees the request as
                // driver-owned and the drained event is cleared.
                presentedNodes.Insert(presented, request);
                UpdateDrained(this);
            }
        }
        // Driver callbacks run with queue->lock released.
        if (cancelled)
            Cancelled(request);
        else
            Present(this, request);
    }
}

// Cancels the waiting requests of one file object. Requests already presented to the driver are
// left alone.
void Queue::CancelWaitingOf(host::io::File* file)
{
    std::vector<Request*> cancelled;
    {
        std::lock_guard<std::mutex> guard(lock);
        // As in a purge, a request whose cancel routine already runs is left to this cancellation.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if ((*it)->irp->file != file) {
                ++it;
                continue;
            }
            // The result is ignored: a cancel routine that is already running will not find the
            // request in waiting, so it does nothing and this cancellation stands.
            host::io::ClearCancelRoutine((*it)->irp);
            cancelled.push_back(*it);
            it = waiting.erase(it);
        }
        UpdateDrained(this);
    }
    for (Request* request : cancelled)
        Cancelled(request);
}

// Hands out the first waiting request whose cancel routine can still be cleared and moves it into
// presented. Cancelled requests met on the way are reported after the lock goes. It does not check
// running, powered or the dispatch type. It returns nullptr when no live request is waiting.
Request* Queue::Retrieve()
{
    std::vector<Request*> cancelled;
    Request* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (!waiting.empty() && found == nullptr) {
            Request* request = waiting.front();
            waiting.pop_front();
            if (host::io::ClearCancelRoutine(request->irp)) {
                presentedNodes.Insert(presented, request);
                UpdateDrained(this);
                found = request;
            } else {
                cancelled.push_back(request);
            }
        }
    }
    for (Request* r : cancelled)
        Cancelled(r);
    return found;
}

// The request has left the driver. Removing it may set the drained event, and the pump then fills
// the freed slot; for example, a sequential queue presents its next request.
void Queue::Done(Request* request)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        presentedNodes.EraseKey(presented, request);
        UpdateDrained(this);
    }
    Pump();
}

// Handles WdfRequestStopAcknowledge. Without requeue, the request stays presented and counts as
// acknowledged. With requeue, it goes back to the front of waiting with a cancel routine and stops
// counting against drained. Nothing is pumped here, so a requeued request waits for the next
// Start, Enqueue or Done.
void Queue::Acknowledge(Request* request, bool requeue)
{
    std::vector<Request*> cancelled;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (presented.count(request) == 0) {
            host::VerifierReport(host::Check::InvalidParameter,
                                 "WdfRequestStopAcknowledge on a request the queue did not present");
            return;
        }
        request->stopAcknowledged = true;
        if (requeue) {
            request->stopAcknowledged = false;
            presentedNodes.EraseKey(presented, request);
            waiting.push_front(request);
            SetCancelOnQueue(this, request, &cancelled);
        }
        UpdateDrained(this);
    }
    for (Request* r : cancelled)
        Cancelled(r);
}

// A power stop clears powered and a plain stop clears running, so the two are tracked apart. A
// purge also stops accepting and cancels everything waiting. Presented requests that need
// EvtIoStop are collected under the lock and called back after it is released. With wait set, the
// call blocks until the drained event is set.
void Queue::Stop(bool purge, bool powerStop, bool wait)
{
    std::vector<Request*> cancelled;
    std::vector<Request*> toStop;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (powerStop)
            powered = false;
        else
            running = false;
        if (purge) {
            accepting = false;
            // A request whose cancel routine is already running no longer finds itself waiting and
            // leaves the cancellation to this purge.
            for (Request* request : waiting) {
                host::io::ClearCancelRoutine(request->irp);
                cancelled.push_back(request);
            }
            waiting.clear();
        }
        // A purge reaches every request the driver holds, acknowledged before or not.
        for (Request* request : presented)
            if (purge || !request->stopAcknowledged) {
                request->stopAcknowledged = false;
                // Keeps the request alive after the lock is released, even if it completes before
                // EvtIoStop runs. The matching Dereference comes after the callback.
                Reference(request);
                toStop.push_back(request);
            }
        // Without EvtIoStop the driver keeps its requests through a power change.
        if (powerStop && config.EvtIoStop == nullptr)
            for (Request* request : presented)
                request->stopAcknowledged = true;
        UpdateDrained(this);
    }
    for (Request* request : cancelled)
        Cancelled(request);
    for (Request* request : toStop) {
        // Held while completed is checked and EvtIoStop runs. Because it is recursive, the same
        // thread may lock it again from inside the callback.
        std::unique_lock<std::recursive_mutex> hold(request->completion);
        if (!request->completed && config.EvtIoStop != nullptr) {
            // A power stop suspends. A plain stop reports the purge action, the same as a purge.
            // The cancelable bit is added when the IRP has a cancel routine at this moment.
            ULONG flags = powerStop ? WdfRequestStopActionSuspend : WdfRequestStopActionPurge;
            bool cancelable;
            {
                std::lock_guard<std::mutex> guard(request->irp->lock);
                cancelable = static_cast<bool>(request->irp->cancelRoutine);
            }
            if (cancelable)
                flags |= WdfRequestStopRequestCancelable;
            {
                CallbackScope scope(this, "EvtIoStop", serializer);
                config.EvtIoStop(Handle(), request->Handle(), flags);
            }
            RunDeferredDeletions();
        }
        // A purge cancels what the driver holds cancelable.
        if (purge && !request->completed)
            host::io::Cancel(request->irp);
        hold.unlock();
        Dereference(request);
    }
    // Waits with every lock released. Acknowledgements and completions from other threads set the
    // event through UpdateDrained.
    if (wait)
        KeWaitForSingleObject(&drained, Executive, KernelMode, FALSE, nullptr);
}

// A power start sets powered; a plain start sets running and accepting again. Every acknowledged
// request, whichever kind of stop it acknowledged, gets EvtIoResume outside the lock. Pump then
// dispatches whatever has been waiting.
void Queue::Start(bool powerStart)
{
    std::vector<Request*> resumed;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (powerStart) {
            powered = true;
        } else {
            running = true;
            accepting = true;
        }
        for (Request* request : presented)
            if (request->stopAcknowledged) {
                request->stopAcknowledged = false;
                Reference(request);
                resumed.push_back(request);
            }
        UpdateDrained(this);
    }
    for (Request* request : resumed) {
        std::unique_lock<std::recursive_mutex> hold(request->completion);
        if (!request->completed && config.EvtIoResume != nullptr) {
            {
                CallbackScope scope(this, "EvtIoResume", serializer);
                config.EvtIoResume(Handle(), request->Handle());
            }
            RunDeferredDeletions();
        }
        hold.unlock();
        Dereference(request);
    }
    Pump();
}

// Purges the queue and waits until the driver has finished with its requests. Only then does it
// drop the queue from the device's queue list, its default-queue slot and every dispatching entry
// that maps to it.
void Queue::Dispose()
{
    Stop(true, false, true);
    std::lock_guard<std::mutex> guard(device->ioLock);
    auto& all = device->queues;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (device->defaultQueue == this)
        device->defaultQueue = nullptr;
    for (auto it = device->dispatching.begin(); it != device->dispatching.end();)
        it = it->second == this ? device->dispatching.erase(it) : std::next(it);
}

} // namespace fx

using namespace fx;

extern "C" {

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    // Cleared first, so every failure leaves the caller with a null handle.
    if (Queue != nullptr)
        *Queue = nullptr;
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfIoQueueCreate");
    if (device == nullptr || Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    // A parallel queue needs a nonzero limit; with 0 the dispatch condition in Pump could never
    // let a request through.
    if (Config->DispatchType == WdfIoQueueDispatchParallel &&
        Config->Settings.Parallel.NumberOfPresentedRequests == 0)
        return STATUS_INVALID_PARAMETER;
    // A manual queue has no request callbacks (EvtIoCanceledOnQueue aside).
    if (Config->DispatchType == WdfIoQueueDispatchManual &&
        (Config->EvtIoDefault != nullptr || Config->EvtIoRead != nullptr || Config->EvtIoWrite != nullptr ||
         Config->EvtIoDeviceControl != nullptr || Config->EvtIoInternalDeviceControl != nullptr))
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(device->ioLock);
        // Only one default queue per device; a second returns STATUS_INVALID_DEVICE_STATE.
        if (Config->DefaultQueue && device->defaultQueue != nullptr)
            return STATUS_INVALID_DEVICE_STATE;
    }
    auto* queue = new (std::nothrow) fx::Queue;
    if (queue == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    queue->device = device;
    queue->config = *Config;
    // WdfUseDefault takes the device's default. Otherwise only WdfTrue makes the queue
    // power-managed.
    queue->powerManaged = Config->PowerManaged == WdfUseDefault ? device->PowerManagedByDefault()
                                                                : Config->PowerManaged == WdfTrue;
    queue->pumpWork.owner = queue;
    queue->pumpWork.item.routine = PumpFromWorker;
    WDFQUEUE handle = nullptr;
    NTSTATUS status = Publish(queue, QueueAttributes, device, _ReturnAddress(), &handle);
    if (!NT_SUCCESS(status))
        return status;
    // Computed after Publish has taken QueueAttributes with the device as parent. QueueSerializer
    // walks the queue's parent chain.
    queue->serializer = QueueSerializer(queue);
    queue->passive = ExecutionLevel(queue) == WdfExecutionLevelPassive;
    {
        std::lock_guard<std::mutex> guard(device->ioLock);
        // Starts with the device's current power state, so a queue created while the device's
        // queues are powered can dispatch at once.
        queue->powered = device->queuesPowered;
        device->queues.push_back(queue);
        if (Config->DefaultQueue)
            device->defaultQueue = queue;
    }
    if (Queue != nullptr)
        *Queue = handle;
    return STATUS_SUCCESS;
}

// Routes one of four request types to a queue of the same device. A type that already has a queue
// is refused with STATUS_INVALID_DEVICE_STATE rather than being reassigned.
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceConfigureRequestDispatching");
    auto* queue = As<fx::Queue>(Queue, Kind::Queue, "WdfDeviceConfigureRequestDispatching");
    if (device == nullptr || queue == nullptr || queue->device != device)
        return STATUS_INVALID_PARAMETER;
    switch (RequestType) {
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(device->ioLock);
    if (device->dispatching.count(static_cast<UCHAR>(RequestType)) != 0)
        return STATUS_INVALID_DEVICE_STATE;
    device->dispatching[static_cast<UCHAR>(RequestType)] = queue;
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    auto* queue = As<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueGetDevice");
    return queue == nullptr ? nullptr : queue->device->Handle();
}

// Returns STATUS_NO_MORE_ENTRIES when Retrieve finds no live waiting request; cancelled ones it
// skips are reported on the way.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest)
{
    if (OutRequest == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutRequest = nullptr;
    auto* queue = As<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueRetrieveNextRequest");
    if (queue == nullptr)
        return STATUS_INVALID_PARAMETER;
    fx::Request* request = queue->Retrieve();
    if (request == nullptr)
        return STATUS_NO_MORE_ENTRIES;
    *OutRequest = request->Handle();
    return STATUS_SUCCESS;
}

// Takes one snapshot under the queue lock. An invalid handle reports zero counts and no state
// bits. For example, a queue that is accepting, running and unpowered, with three waiting and none
// presented, reports AcceptRequests | DriverNoRequests | PnpHeld.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests)
{
    auto* queue = As<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueGetState");
    ULONG waiting = 0, presented = 0, state = 0;
    if (queue != nullptr) {
        std::lock_guard<std::mutex> guard(queue->lock);
        waiting = static_cast<ULONG>(queue->waiting.size());
        presented = static_cast<ULONG>(queue->presented.size());
        if (queue->accepting)
            state |= WdfIoQueueAcceptRequests;
        if (queue->running && queue->powered)
            state |= WdfIoQueueDispatchRequests;
        if (waiting == 0)
            state |= WdfIoQueueNoRequests;
        if (presented == 0)
            state |= WdfIoQueueDriverNoRequests;
        if (queue->running && !queue->powered)
            state |= WdfIoQueuePnpHeld;
    }
    if (QueueRequests != nullptr)
        *QueueRequests = waiting;
    if (DriverRequests != nullptr)
        *DriverRequests = presented;
    return static_cast<WDF_IO_QUEUE_STATE>(state);
}

void WdfIoQueueStart(WDFQUEUE Queue)
{
    if (auto* queue = As<fx::Queue>(Queue, Kind::Queue, "WdfIoQueueStart"))
        queue->Start(false);
}

namespace
{

// Reports the end of an asynchronous stop or purge once the driver-owned requests are done.
struct StopNotice {
    // Must stay the first member: RunStopNotice turns the WorkItem pointer back into the notice
    // with reinterpret_cast.
    host::WorkItem item;
    // Referenced by StopWith when the notice is queued, and released by RunStopNotice.
    fx::Queue* queue;
    PFN_WDF_IO_QUEUE_STATE complete;
    WDFCONTEXT context;
    // The callback name reported through CallbackScope.
    const char* what;
};

// Blocks on the worker thread until the queue drains, then calls the driver's completion routine
// in a callback scope. Afterwards it releases the queue reference and frees the notice.
void RunStopNotice(host::WorkItem* item)
{
    auto* notice = reinterpret_cast<StopNotice*>(item);
    fx::Queue* queue = notice->queue;
    KeWaitForSingleObject(&queue->drained, Executive, KernelMode, FALSE, nullptr);
    {
        CallbackScope scope(queue, notice->what, queue->serializer);
        notice->complete(queue->Handle(), notice->context);
    }
    RunDeferredDeletions();
    Dereference(queue);
    delete notice;
}

// Shared by the four stop and purge entry points. The waiting variants refuse to run inside the
// queue's own callback, which would wait on a request it holds itself. The asynchronous variants
// stop without waiting and, when given a completion routine, hand the wait to a work item.
void StopWith(WDFQUEUE Queue, bool purge, PFN_WDF_IO_QUEUE_STATE complete, WDFCONTEXT context, bool wait,
              const char* api)
{
    auto* queue = As<fx::Queue>(Queue, Kind::Queue, api);
    if (queue == nullptr)
        return;
    if (wait && InOwnCallback(queue)) {
        host::VerifierReport(host::Check::FlushFromOwnCallback, "%s from the queue's own callback", api);
        return;
    }
    queue->Stop(purge, false, wait);
    if (complete == nullptr)
        return;
    auto* notice = new StopNotice{
        {}, queue, complete, context, purge ? "EvtIoQueuePurgeComplete" : "EvtIoQueueStopComplete"};
    notice->item.routine = RunStopNotice;
    notice->item.owner = reinterpret_cast<const void*>(complete);
    Reference(queue);
    host::WorkQueue(&notice->item);
}

} // namespace

void WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    // Asynchronous: returns once EvtIoStop has been offered to the presented requests.
    StopWith(Queue, false, StopComplete, Context, false, "WdfIoQueueStop");
}

void WdfIoQueueStopSynchronously(WDFQUEUE Queue)
{
    // Blocks until the drained event is set.
    StopWith(Queue, false, nullptr, nullptr, true, "WdfIoQueueStopSynchronously");
}

void WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context)
{
    // Also refuses new requests until WdfIoQueueStart.
    StopWith(Queue, true, PurgeComplete, Context, false, "WdfIoQueuePurge");
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE Queue)
{
    // Purges, then waits like WdfIoQueueStopSynchronously.
    StopWith(Queue, true, nullptr, nullptr, true, "WdfIoQueuePurgeSynchronously");
}

} // extern "C"
