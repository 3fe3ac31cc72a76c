// The bridge's four message queues, the framework queues and IOCTLs through which the miniport writes
// into them and pulls from them, the held pull, and the transaction-id map of the library's requests.
#include "Driver.h"
#include "MessageQueue.h"

#include <cstring>
#include <algorithm>
#include <map>
#include <new>
#include <vector>

namespace
{

constexpr size_t kQueueCapacity = 16384;
constexpr ULONG kElementPoolTag = 0x71727557; // 'Wurq'

using ElementQueue = MessageQueue<WDFMEMORY, kQueueCapacity>;
ElementQueue g_queues[4]; // by OstravelQueueId; process-wide, as the device is

struct TidEntry {
    ULONG libraryTid;
    ULONG executor; // kept, never read back
};
std::map<ULONG, TidEntry> g_tids; // under tidLock

// The library reads one element, the oldest, per record, and acts on it as the record's kind says. So
// every queued element gets exactly one record, in queue order: a record that cannot be given yet (the
// session is not open, or the library refused it) waits here and goes before any later one of its side.
// By side: host commands under cidSignalLock, modem messages under mdmSignalLock; the elements are
// queued under the same lock.
struct UntoldRecord {
    EventControlData record;
    ULONG executor;
};
std::vector<UntoldRecord> g_untold[2];

ElementQueue& QueueOf(OstravelQueueId id)
{
    return g_queues[id];
}

ULONG LoadU32(const UCHAR* at)
{
    ULONG value;
    memcpy(&value, at, sizeof(value));
    return value;
}

void StoreU32(UCHAR* at, ULONG value)
{
    memcpy(at, &value, sizeof(value));
}

const UCHAR* ElementBytes(WDFMEMORY element, size_t* size)
{
    return static_cast<const UCHAR*>(WdfMemoryGetBuffer(element, size));
}

// The header of an element; zero when the element is too short to hold one.
TransportMessageHeader HeaderOf(const UCHAR* bytes, size_t size)
{
    TransportMessageHeader header = {};
    if (bytes != nullptr && size >= sizeof(header))
        memcpy(&header, bytes, sizeof(header));
    return header;
}

void DropAll(OstravelQueueId id)
{
    WDFMEMORY element;
    while (QueueOf(id).Pop(&element))
        WdfObjectDelete(element);
}

WDFWAITLOCK SignalLockOf(PDEVICE_CONTEXT context, bool modemSide)
{
    return modemSide ? context->mdmSignalLock : context->cidSignalLock;
}

// Under the side's signal lock. False while some of what waits still cannot be told.
bool TellUntoldLocked(bool modemSide)
{
    std::vector<UntoldRecord>& untold = g_untold[modemSide];
    size_t told = 0;
    while (told < untold.size() &&
           MbimRilSession::Signal(modemSide, &untold[told].record, untold[told].executor) >= 0)
        told++;
    untold.erase(untold.begin(), untold.begin() + static_cast<ptrdiff_t>(told));
    return untold.empty();
}

// Under the side's signal lock, before an element is queued: room to keep its record should it not be
// told at once, so that once the write is taken keeping the record cannot fail.
bool RoomForUntoldLocked(bool modemSide)
{
    std::vector<UntoldRecord>& untold = g_untold[modemSide];
    if (untold.size() < untold.capacity())
        return true;
    try {
        untold.reserve(std::max<size_t>(16, 2 * untold.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Under the side's signal lock: the record of the element just queued, after every older one.
int AnnounceLocked(bool modemSide, const EventControlData& record, ULONG executor)
{
    int result = TellUntoldLocked(modemSide) ? MbimRilSession::Signal(modemSide, &record, executor) : -1;
    if (result < 0)
        g_untold[modemSide].push_back(UntoldRecord{record, executor}); // within the room made before
    return result;
}

// The held pull goes: its slot, and its cancellation's note when it has one.
void ReleasePull(PDEVICE_CONTEXT context, WDFREQUEST pull)
{
    WDFREQUEST expected = pull;
    context->pullCancelled.compare_exchange_strong(expected, nullptr);
    expected = pull;
    context->pendingPull.compare_exchange_strong(expected, nullptr);
}

// A cancelled pull that a claimant holds: its cancel routine and the claimant both arrive here, and the
// second one completes it, so it is completed once and nobody touches it afterwards.
void MeetOverCancelledPull(PDEVICE_CONTEXT context, WDFREQUEST pull)
{
    if (context->pullCancelArrivals.fetch_add(1) == 1)
        WdfRequestComplete(pull, STATUS_CANCELLED);
}

bool AnythingForThePull()
{
    return !QueueOf(CidResponseQueue).Empty() || !QueueOf(VendorRequestQueue).Empty();
}

enum class Served { Completed, Again };

// The claimant's part: the held pull gets the oldest element for the miniport, whole, or fails with
// STATUS_BUFFER_TOO_SMALL when the element does not fit its output (the element is dropped). The output
// buffer is taken and the cancelable mark removed before anything is popped, so a pull that cannot carry
// an element, or is being cancelled, leaves the element queued.
Served CompletePull(PDEVICE_CONTEXT context, WDFREQUEST pull, NTSTATUS* result)
{
    PVOID output = nullptr;
    size_t outputLength = 0;
    NTSTATUS outputStatus = WdfRequestRetrieveOutputBuffer(pull, 0, &output, &outputLength);
    if (WdfRequestUnmarkCancelable(pull) == STATUS_CANCELLED) {
        // Its cancel routine runs or ran and finds the claim taken.
        ReleasePull(context, pull);
        MeetOverCancelledPull(context, pull);
        *result = STATUS_CANCELLED;
        return Served::Completed;
    }
    OstravelQueueId source = !QueueOf(CidResponseQueue).Empty() ? CidResponseQueue : VendorRequestQueue;
    WDFMEMORY element = nullptr;
    if (NT_SUCCESS(outputStatus) && !QueueOf(source).Pop(&element)) {
        // Still being published by its producer: the pull is held again and looked at anew.
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(pull, OstravelEvtRequestCancel))) {
            ReleasePull(context, pull);
            WdfRequestComplete(pull, STATUS_CANCELLED);
            *result = STATUS_CANCELLED;
            return Served::Completed;
        }
        return Served::Again;
    }
    ReleasePull(context, pull);
    if (!NT_SUCCESS(outputStatus)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "pull without an output buffer: %!STATUS!", outputStatus);
        WdfRequestComplete(pull, STATUS_UNSUCCESSFUL);
        *result = STATUS_UNSUCCESSFUL;
        return Served::Completed;
    }
    size_t size = 0;
    const UCHAR* bytes = ElementBytes(element, &size);
    NTSTATUS status = source == CidResponseQueue ? STATUS_IHV_HOST_ANSWER : STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (size > outputLength) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "element of %llu bytes dropped: the pull holds %llu",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(outputLength));
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        memcpy(output, bytes, size);
        information = size;
    }
    WdfObjectDelete(element);
    WdfRequestCompleteWithInformation(pull, status, information);
    *result = status;
    return Served::Completed;
}

// Completes the held pull with the oldest element for the miniport: an answer for the host first, else a
// message for the modem. Whoever changes pullAvailable from 1 to 0 owns the pull until it completes it
// or gives the claim back. One who gives it back looks again at the queues and at the pull's
// cancellation: an element pushed, or a cancel routine run, while the claim was taken found the claim
// taken and left the work to its holder.
NTSTATUS ServeHeldPull(PDEVICE_CONTEXT context)
{
    for (;;) {
        if (context->pendingPull.load() == nullptr)
            return STATUS_UNSUCCESSFUL;
        LONG available = 1;
        if (!context->pullAvailable.compare_exchange_strong(available, 0))
            return STATUS_UNSUCCESSFUL;
        WDFREQUEST pull = context->pendingPull.load();
        if (pull != nullptr && context->pullCancelled.load() == pull) {
            ReleasePull(context, pull);
            MeetOverCancelledPull(context, pull);
            return STATUS_CANCELLED;
        }
        if (pull != nullptr && AnythingForThePull()) {
            NTSTATUS status = STATUS_SUCCESS;
            if (CompletePull(context, pull, &status) == Served::Completed)
                return status;
        }
        context->pullAvailable.store(1);
        if (!AnythingForThePull() && context->pullCancelled.load() == nullptr)
            return OSTRAVEL_STATUS_NOTHING_QUEUED;
    }
}

// The pull is in its slot before it can be cancelled, so its cancel routine always knows it for the held
// pull. One that could not be marked cancelable is being cancelled already: no cancel routine would
// complete it, so it is completed here instead of being kept.
NTSTATUS HoldPull(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    context->pullCancelled.store(nullptr);
    context->pullCancelArrivals.store(0);
    context->pendingPull.store(request);
    NTSTATUS status = WdfRequestMarkCancelableEx(request, OstravelEvtRequestCancel);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "pull cancelled before it was held");
        ReleasePull(context, request);
        WdfRequestComplete(request, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    context->pullAvailable.store(1);
    return ServeHeldPull(context);
}

void ReceivePull(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    // The miniport keeps one pull at a time; a second one is refused rather than orphaning the first.
    if (context->pendingPull.load() != nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "a second pull while one is held");
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    HoldPull(context, request);
}

// IOCTL_IHV_WRITE_VENDOR_MESSAGE (a modem message) and IOCTL_IHV_WRITE_CID_REQUEST (a host command). A
// write is completed before this returns; it is not marked cancelable, as a cancel routine completing it
// meanwhile would leave this path touching a completed request.
void ReceiveWrite(PDEVICE_CONTEXT context, WDFREQUEST request, bool vendor)
{
    PVOID input = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 0, &input, &length))) {
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    auto* bytes = static_cast<UCHAR*>(input);
    if (!BridgeQueueableInput(bytes, length, vendor)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "input of %llu bytes refused", static_cast<unsigned long long>(length));
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    TransportMessageHeader header = HeaderOf(bytes, length);
    if (vendor && header.Route == TransportRouteBridge) {
        ULONG bridgeId = LoadU32(bytes + BRIDGE_ELEMENT_TID_OFFSET);
        StoreU32(bytes + BRIDGE_ELEMENT_TID_OFFSET, ManageTid(0, 0, bridgeId, 0));
    }
    // Queued and announced under one lock, so that records follow the queue's order.
    OstravelQueueId target = vendor ? VendorMessageQueue : CidRequestQueue;
    WDFWAITLOCK lock = SignalLockOf(context, vendor);
    WdfWaitLockAcquire(lock, nullptr);
    if (!RoomForUntoldLocked(vendor)) {
        WdfWaitLockRelease(lock);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no room to keep a record: input refused");
        WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    if (!NT_SUCCESS(PushQueueMessage(bytes, static_cast<LONG>(length), target, false))) {
        WdfWaitLockRelease(lock);
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    EventControlData record = MbimRilSession::QueuedRecord(
        vendor, static_cast<ULONG>(QueueOf(target).Count()), static_cast<ULONG>(length), header.Route);
    // A modem message is announced before its write completes, a host command after.
    if (!vendor)
        WdfRequestComplete(request, STATUS_SUCCESS);
    int result = AnnounceLocked(vendor, record, header.SubType);
    WdfWaitLockRelease(lock);
    if (result < 0)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s queued, not told yet: %d",
                    vendor ? "modem message" : "host command", result);
    if (vendor)
        WdfRequestComplete(request, STATUS_SUCCESS);
}

void ReceivePowerNotice(WDFREQUEST request, UCHAR kind)
{
    int result = OstravelSendPowerRecord(kind, 0);
    OstravelTellUntold();
    CheckPendingMdmRespAndSendEvnt();
    WdfRequestComplete(request, result >= 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

NTSTATUS ReadInto(OstravelQueueId id, CIDTransportDescriptor* descriptor, int* length, bool openFlushes)
{
    if (descriptor == nullptr || length == nullptr)
        return STATUS_UNSUCCESSFUL;
    *length = 0;
    WDFMEMORY element;
    if (!QueueOf(id).Pop(&element))
        return STATUS_UNSUCCESSFUL;
    size_t size = 0;
    const UCHAR* bytes = ElementBytes(element, &size);
    // The library offers its buffer's capacity in the descriptor's Length.
    bool copied = CopyQueueMessageToDescriptor(descriptor, descriptor->Header.Length, bytes, size);
    *length = static_cast<int>(size);
    WdfObjectDelete(element);
    // The host opening MBIM anew makes every unpulled answer stale. The host commands still queued came
    // after the OPEN (it was the oldest): the host had them accepted and waits for their answers, so they
    // stay for the library's next reads.
    if (openFlushes && copied && descriptor->Header.Length >= sizeof(ULONG) && LoadU32(descriptor->Buffer) == 1) {
        size_t dropped = QueueOf(CidResponseQueue).Count();
        DropAll(CidResponseQueue);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "host OPEN read: %llu unpulled answers dropped",
                    static_cast<unsigned long long>(dropped));
    }
    return STATUS_SUCCESS;
}

} // namespace

void OstravelQueuesReset()
{
    for (ElementQueue& queue : g_queues)
        queue.Reset();
    g_tids.clear();
    for (std::vector<UntoldRecord>& untold : g_untold)
        untold.clear();
}

void OstravelTellUntold()
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    if (context == nullptr)
        return;
    for (bool modemSide : {false, true}) {
        WdfWaitLockAcquire(SignalLockOf(context, modemSide), nullptr);
        TellUntoldLocked(modemSide);
        WdfWaitLockRelease(SignalLockOf(context, modemSide));
    }
}

NTSTATUS OstravelQueueInitialize(WDFDEVICE device)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(device);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.Settings.Parallel.NumberOfPresentedRequests = static_cast<ULONG>(-1);
    config.EvtIoDeviceControl = OstravelEvtIoDeviceControl;
    config.EvtIoStop = OstravelEvtIoStop;
    config.EvtIoCanceledOnQueue = OstravelEvtIoCanceledOnQueue;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->ioctlQueue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(device, context->ioctlQueue, WdfRequestTypeDeviceControl);
    if (!NT_SUCCESS(status))
        return status;
    struct {
        PFN_WDF_IO_QUEUE_IO_READ read;
        PFN_WDF_IO_QUEUE_IO_WRITE write;
        WDFQUEUE* queue;
        WDF_REQUEST_TYPE type;
    } sequential[] = {
        {OstravelEvtIoRead, nullptr, &context->readQueue, WdfRequestTypeRead},
        {nullptr, OstravelEvtIoWrite, &context->writeQueue, WdfRequestTypeWrite},
    };
    for (auto& s : sequential) {
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
        config.EvtIoRead = s.read;
        config.EvtIoWrite = s.write;
        config.EvtIoStop = OstravelEvtIoStop;
        status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, s.queue);
        if (NT_SUCCESS(status))
            status = WdfDeviceConfigureRequestDispatching(device, *s.queue, s.type);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void OstravelEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(WdfIoQueueGetDevice(Queue));
    switch (IoControlCode) {
    case IOCTL_IHV_MODEM_AWAKE:
        ReceivePowerNotice(Request, EventKindModemIoAwake);
        return;
    case IOCTL_IHV_MODEM_SLEEP:
        ReceivePowerNotice(Request, EventKindModemIoAsleep);
        return;
    case IOCTL_IHV_READ_MESSAGE:
        ReceivePull(context, Request);
        return;
    case IOCTL_IHV_WRITE_VENDOR_MESSAGE:
    case IOCTL_IHV_WRITE_CID_REQUEST:
        ReceiveWrite(context, Request, IoControlCode == IOCTL_IHV_WRITE_VENDOR_MESSAGE);
        return;
    default:
        // Held until its sender cancels it.
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(Request, OstravelEvtRequestCancel)))
            WdfRequestComplete(Request, STATUS_CANCELLED);
        return;
    }
}

// A cancelled pull is no longer there to be claimed: the routine takes the claim and completes the pull
// when the claim is free. When a claimant holds it, the routine leaves a note and meets the claimant
// (which sees the note, or fails to remove the cancelable mark): the second of the two completes it.
void OstravelEvtRequestCancel(WDFREQUEST Request)
{
    PDEVICE_CONTEXT context = OstravelGetDeviceContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(Request)));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    if (parameters.Parameters.DeviceIoControl.IoControlCode == IOCTL_IHV_READ_MESSAGE) {
        context->pullCancelled.store(Request);
        LONG available = 1;
        if (!context->pullAvailable.compare_exchange_strong(available, 0)) {
            MeetOverCancelledPull(context, Request);
            return;
        }
        ReleasePull(context, Request);
    }
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

// A request cancelled while it still waits in a framework queue is completed, or its sender would wait
// for it for ever.
void OstravelEvtIoCanceledOnQueue(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

void OstravelEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

void OstravelEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

// A purge needs nothing more: the framework cancels what is held cancelable, and the cancel routine
// completes it.
void OstravelEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0)
        WdfRequestStopAcknowledge(Request, FALSE);
}

NTSTATUS PushQueueMessage(const void* source, LONG size, OstravelQueueId queue, bool fromDescriptor)
{
    if (size <= 0)
        return STATUS_UNSUCCESSFUL;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, kElementPoolTag,
                                      static_cast<size_t>(size), &memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    if (fromDescriptor)
        CopyDescriptorToQueueMessage(static_cast<UCHAR*>(buffer), static_cast<const CIDTransportDescriptor*>(source),
                                     static_cast<size_t>(size));
    else
        memcpy(buffer, source, static_cast<size_t>(size));
    if (!QueueOf(queue).Push(memory)) {
        WdfObjectDelete(memory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OstravelProcessRequest()
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    return context == nullptr ? STATUS_UNSUCCESSFUL : ServeHeldPull(context);
}

NTSTATUS CopyCidResponseToComplete()
{
    return OstravelProcessRequest();
}

NTSTATUS OstravelReadTaluvoRequest(CIDTransportDescriptor* descriptor, int* length)
{
    return ReadInto(CidRequestQueue, descriptor, length, true);
}

NTSTATUS OstravelReadTaluvoResponse(CIDTransportDescriptor* descriptor, int* length)
{
    return ReadInto(VendorMessageQueue, descriptor, length, false);
}

// The oldest waiting modem message becomes the newest and is signalled again, so the library hears of a
// message that arrived while it could not be told. Under the modem side's lock, as a producer's queueing.
NTSTATUS CheckPendingMdmRespAndSendEvnt()
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    if (context == nullptr)
        return STATUS_UNSUCCESSFUL;
    WdfWaitLockAcquire(context->mdmSignalLock, nullptr);
    WDFMEMORY element;
    NTSTATUS status = STATUS_SUCCESS;
    if (!QueueOf(VendorMessageQueue).Pop(&element)) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        size_t size = 0;
        const UCHAR* bytes = ElementBytes(element, &size);
        TransportMessageHeader header = HeaderOf(bytes, size);
        if (!QueueOf(VendorMessageQueue).Push(element)) {
            WdfObjectDelete(element);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            EventControlData record =
                MbimRilSession::QueuedRecord(true, static_cast<ULONG>(QueueOf(VendorMessageQueue).Count()),
                                             static_cast<ULONG>(size), header.Route);
            int result = MbimRilSession::Signal(true, &record, header.SubType);
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "waiting modem message signalled again: %d",
                        result);
        }
    }
    WdfWaitLockRelease(context->mdmSignalLock);
    return status;
}

namespace
{

// The records still untold go with their side's elements.
void DropUntold(bool modemSide)
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    if (context == nullptr) {
        g_untold[modemSide].clear();
        return;
    }
    WdfWaitLockAcquire(SignalLockOf(context, modemSide), nullptr);
    g_untold[modemSide].clear();
    WdfWaitLockRelease(SignalLockOf(context, modemSide));
}

} // namespace

void FlushCidReqRespBuffer()
{
    DropAll(CidRequestQueue);
    DropAll(CidResponseQueue);
    DropUntold(false);
}

// The map goes with the library's requests: an answer that never came would keep its entry for ever.
void FlushMbimReqRespBuffer()
{
    DropAll(VendorRequestQueue);
    DropAll(VendorMessageQueue);
    DropUntold(true);
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    if (context == nullptr)
        return;
    WdfWaitLockAcquire(context->tidLock, nullptr);
    g_tids.clear();
    WdfWaitLockRelease(context->tidLock);
}

// A free id at the counter or below it (id 0 names no request); the old entry of a taken id is never
// replaced, so an answer cannot reach another request.
ULONG ManageTid(ULONG libraryId, ULONG executor, ULONG bridgeId, ULONG direction)
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    if (context == nullptr)
        return 0;
    ULONG result = 0;
    WdfWaitLockAcquire(context->tidLock, nullptr);
    if (direction == 1) {
        ULONG id = context->tidCounter;
        for (ULONG tried = 0; tried < BRIDGE_TID_SEARCH; tried++, id--)
            if (id != 0 && g_tids.count(id) == 0) {
                // Without memory for the entry the message gets no id, as when none is free.
                try {
                    g_tids[id] = TidEntry{libraryId, executor};
                    result = id;
                } catch (const std::bad_alloc&) {
                }
                break;
            }
    } else {
        result = finddeleteentry(bridgeId);
    }
    WdfWaitLockRelease(context->tidLock);
    return result;
}

// Under tidLock. The miniport moves a bridge id down by 5000 when it lies near the host's ids; such an
// answer maps through id + 5000 and moves the counter down too, out of that range.
ULONG finddeleteentry(ULONG id)
{
    auto it = g_tids.find(id);
    if (it == g_tids.end()) {
        it = g_tids.find(id + BRIDGE_TID_SHIFT);
        if (it == g_tids.end())
            return 0;
        if (PDEVICE_CONTEXT context = OstravelCurrentContext())
            context->tidCounter -= BRIDGE_TID_SHIFT;
    }
    ULONG libraryTid = it->second.libraryTid;
    g_tids.erase(it);
    return libraryTid;
}
