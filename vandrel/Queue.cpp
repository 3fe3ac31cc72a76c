// The COM port's queues (see Queue.h). The device's synchronisation scope calls the device-control,
// read and write callbacks one at a time, so a push and a read never overlap.
#include "Queue.h"

#include <ntddser.h>
#include <synchapi.h>
#include <wwan_com.h>

#include "Trace.h"

#include <algorithm>

// Pool tag for the copy of each write that VandrelEvtIoWrite hands to the lower target; that
// memory is freed together with its lower request.
#define VANDREL_WRITE_POOL_TAG 0x776F6957u // 'Wiow'

namespace
{

// Used bytes in the ring, with the wrap folded in: size 8, writeIndex 2, readIndex 6 gives (2 + 8
// - 6) % 8 = 4. Equal indexes mean empty, so the ring never holds all of its bytes, and
// VandrelPushData keeps one slot free for that reason. It needs a nonzero receiveBufferSize.
ULONG64 BytesInRing(const DEVICE_CONTEXT* context)
{
    return (context->writeIndex + context->receiveBufferSize - context->readIndex) %
           context->receiveBufferSize;
}

// A copy in two parts when it passes the ring's end.
void RingCopy(PUCHAR destination, const UCHAR* source, ULONG64* index, size_t count, ULONG64 size,
              bool intoRing)
{
    // first is the part that fits before the end. For size 8, *index 6 and count 5, first is 2, so
    // bytes land at 6..7 and the other 3 at 0..2, and *index ends at 11 % 8 = 3. It needs *index <
    // size and count <= size.
    size_t first = static_cast<size_t>(std::min<ULONG64>(count, size - *index));
    if (intoRing) {
        RtlCopyMemory(destination + *index, source, first);
        RtlCopyMemory(destination, source + first, count - first);
    } else {
        RtlCopyMemory(destination, source + *index, first);
        RtlCopyMemory(destination + first, source, count - first);
    }
    *index = (*index + count) % size;
}

// A register taken from the input; like every setter it returns no data, so the application's output
// buffer is left alone.
NTSTATUS SetRegister(WDFREQUEST request, ULONG* field)
{
    // CopyFromRequestInput sets the information to the input's size, so it is reset here, because
    // the device-control handler completes with whatever information is left.
    NTSTATUS status = CopyFromRequestInput(request, field, sizeof(*field));
    if (NT_SUCCESS(status))
        WdfRequestSetInformation(request, 0);
    return status;
}

NTSTATUS SetTimeouts(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    SERIAL_TIMEOUTS timeouts;
    NTSTATUS status = CopyFromRequestInput(request, &timeouts, sizeof(timeouts));
    if (!NT_SUCCESS(status))
        return status;
    // Only all three read timeouts at MAXULONG together are refused, and the stored timeouts stay
    // unchanged; any one of them alone at MAXULONG is kept.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(context->timeouts, &timeouts, sizeof(timeouts));
    WdfRequestSetInformation(request, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CommStatus(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    SERIAL_STATUS status = {};
    // Only the queue depth is filled in, as the ring's fill level cut to a ULONG; every other
    // field stays zero.
    status.AmountInInQueue = static_cast<ULONG>(BytesInRing(context));
    return CopyToRequestOutput(request, &status, sizeof(status));
}

// A wait on the event mask: the port raises no events, so a wait never stays; one parked by an older
// path is let go first.
NTSTATUS WaitOnMask(PQUEUE_CONTEXT queue, WDFREQUEST request)
{
    WDFREQUEST parked;
    // At most one parked wait is released per call, completed with success and no data.
    if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue->waitMaskQueue, &parked)))
        WdfRequestCompleteWithInformation(parked, STATUS_SUCCESS, 0);
    ULONG events = 0;
    // The caller's own wait completes at once with an event word of zero; an output smaller than a
    // ULONG fails with the framework's status instead.
    return CopyToRequestOutput(request, &events, sizeof(events));
}

NTSTATUS SetWaitMask(PQUEUE_CONTEXT queue, WDFREQUEST request)
{
    // A short input fails here and keeps the old mask; parked waits are only touched after the new
    // mask is stored.
    NTSTATUS status = CopyFromRequestInput(request, &queue->waitMask, sizeof(queue->waitMask));
    if (!NT_SUCCESS(status))
        return status;
    // Reset because the copy set the information to the mask's size, and a setter reports no
    // bytes.
    WdfRequestSetInformation(request, 0);
    WDFREQUEST parked;
    // One parked wait, if any, ends with an event word of zero, or with the copy's failure if its
    // output is too small; the set succeeds either way.
    if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue->waitMaskQueue, &parked))) {
        ULONG events = 0;
        NTSTATUS copied = CopyToRequestOutput(parked, &events, sizeof(events));
        WdfRequestComplete(parked, copied);
    }
    return STATUS_SUCCESS;
}

} // namespace

void ReadFromCircularBuf(PUCHAR Destination, const UCHAR* Ring, ULONG64* ReadIndex, size_t Count,
                         ULONG64 Size)
{
    RingCopy(Destination, Ring, ReadIndex, Count, Size, false);
}

void WwanWriteToCircularBuf(PUCHAR Ring, const UCHAR* Source, ULONG64* WriteIndex, size_t Count, ULONG64 Size)
{
    RingCopy(Ring, Source, WriteIndex, Count, Size, true);
}

NTSTATUS CopyToRequestOutput(WDFREQUEST Request, const void* Source, size_t Count)
{
    PVOID buffer = nullptr;
    // The retrieve fails when the output holds fewer than Count bytes, so nothing is copied and
    // the framework's status is returned.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Count, &buffer, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(buffer, Source, Count);
    // Information becomes Count, which is how getters report the size they returned.
    WdfRequestSetInformation(Request, Count);
    return STATUS_SUCCESS;
}

NTSTATUS CopyFromRequestInput(WDFREQUEST Request, void* Destination, size_t Count)
{
    PVOID buffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, Count, &buffer, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(Destination, buffer, Count);
    // Information is set to Count here too, so setters that return nothing must reset it to zero
    // afterwards.
    WdfRequestSetInformation(Request, Count);
    return STATUS_SUCCESS;
}

NTSTATUS VandrelQueueInitialize(PDEVICE_CONTEXT Context)
{
    WDF_IO_QUEUE_CONFIG config;
    // The default queue receives every read, write and device control; the two manual queues below
    // dispatch nothing and only hold requests until this file's code retrieves them.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = VandrelEvtIoDeviceControl;
    config.EvtIoRead = VandrelEvtIoRead;
    config.EvtIoWrite = VandrelEvtIoWrite;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QUEUE_CONTEXT);
    WDFQUEUE queue;
    NTSTATUS status = WdfIoQueueCreate(Context->Device, &config, &attributes, &queue);
    if (!NT_SUCCESS(status))
        return status;
    // Only the default queue carries a QUEUE_CONTEXT, so the manual queues are reached through its
    // fields.
    PQUEUE_CONTEXT queueContext = QueueGetContext(queue);
    queueContext->defaultQueue = queue;
    queueContext->deviceContext = Context;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    status =
        WdfIoQueueCreate(Context->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queueContext->pendingReadQueue);
    // An early return leaves the queues made so far; they are children of the device and go away
    // with it.
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    status =
        WdfIoQueueCreate(Context->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queueContext->waitMaskQueue);
    if (!NT_SUCCESS(status))
        return status;
    queueContext->waitMask = 0;
    return STATUS_SUCCESS;
}

NTSTATUS VandrelSetLineControl(PQUEUE_CONTEXT QueueContext, WDFREQUEST Request)
{
    PDEVICE_CONTEXT context = QueueContext->deviceContext;
    SERIAL_LINE_CONTROL record;
    ULONG bits = 0;
    // A short input keeps the framework's status; a bad field is the caller's invalid parameter.
    NTSTATUS copied = CopyFromRequestInput(Request, &record, sizeof(record));
    bool valid = NT_SUCCESS(copied);
    if (valid) {
        // Word lengths 5 to 8 become the low two bits (5 gives 0, 8 gives 3) and the mask of data
        // bits: for 7, 0xFF >> 1 is 0x7F.
        if (record.WordLength >= 5 && record.WordLength <= 8) {
            bits = record.WordLength - 5u;
            context->validDataMask = UCHAR(0xFFu >> (8 - record.WordLength));
        } else {
            valid = false;
        }
    }
    if (valid) {
        // StopBits 0 adds no bit; 1 sets 0x04 only with 5-bit words and 2 only with 6 to 8 bits.
        // Any other pairing or value is invalid, so WordLength 5 with StopBits 2 fails.
        if (record.StopBits == 1   ? record.WordLength == 5
            : record.StopBits == 2 ? record.WordLength >= 6
                                   : false)
            bits |= 0x04;
        else if (record.StopBits != 0)
            valid = false;
    }
    if (valid) {
        // Parity 0 to 4 index the table (none, odd, even, mark, space); anything above 4 is
        // invalid.
        static const ULONG kParity[] = {0x00, 0x08, 0x18, 0x28, 0x38};
        if (record.Parity < ARRAYSIZE(kParity))
            bits |= kParity[record.Parity];
        else
            valid = false;
    }
    // Whatever was valid before a failure is kept; the break bit always is.
    auto* target = reinterpret_cast<volatile LONG*>(&context->lineControlRegister);
    // The register is replaced in one compare-exchange that carries bit 0x40 from the current
    // value and takes the rest from bits, retrying while another writer changes it in between. For
    // example, WordLength 8 with StopBits 3 stores 0x03 plus any 0x40, then fails.
    for (ULONG attempt = 1;; attempt++) {
        LONG old = *target;
        if (InterlockedCompareExchange(target, LONG((ULONG(old) & 0x40) | bits), old) == old)
            break;
        if (attempt % 16 == 0)
            Sleep(0); // let the other writer finish
    }
    // The register is written before either failure is returned, so a rejected request still
    // changes it.
    if (!NT_SUCCESS(copied))
        return copied;
    if (!valid)
        return STATUS_INVALID_PARAMETER;
    WdfRequestSetInformation(Request, 0);
    return STATUS_SUCCESS;
}

NTSTATUS VandrelGetLineControl(PQUEUE_CONTEXT QueueContext, WDFREQUEST Request)
{
    ULONG lcr = QueueContext->deviceContext->lineControlRegister;
    SERIAL_LINE_CONTROL record;
    // The low two bits give the word length back: 0x03 reads as 8.
    record.WordLength = UCHAR(5 + (lcr & 0x03));
    // The parity bits map back to 0 to 4; a pattern not in the setter's table, such as 0x10 alone,
    // reads as no parity.
    switch (lcr & 0x38) {
    case 0x08:
        record.Parity = 1;
        break;
    case 0x18:
        record.Parity = 2;
        break;
    case 0x28:
        record.Parity = 3;
        break;
    case 0x38:
        record.Parity = 4;
        break;
    default:
        record.Parity = 0;
        break;
    }
    // Bit 0x04 reads as StopBits 1 on 5-bit words and StopBits 2 otherwise. For example, 0x1F
    // reads as 8 bits, parity 2 and StopBits 2.
    record.StopBits = (lcr & 0x04) == 0 ? 0 : record.WordLength == 5 ? 1 : 2;
    return CopyToRequestOutput(Request, &record, sizeof(record));
}

void VandrelPushData(WDFQUEUE Queue, WDFREQUEST Request, size_t InputLength)
{
    PQUEUE_CONTEXT queue = QueueGetContext(Queue);
    PDEVICE_CONTEXT context = queue->deviceContext;
    PVOID input = nullptr;
    // An empty push or an unreadable input fails the push and leaves both the parked reads and the
    // ring unchanged.
    if (InputLength == 0 ||
        !NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, InputLength, &input, nullptr))) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    auto* bytes = static_cast<const UCHAR*>(input);
    size_t rest = InputLength;
    WDFREQUEST read;
    // Parked reads are served first, oldest first, and each takes up to its own length. Ten bytes
    // and two parked 4-byte reads hand over 4 and 4 and leave 2 for the ring.
    while (rest != 0 && NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue->pendingReadQueue, &read))) {
        PVOID buffer = nullptr;
        size_t length = 0;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(read, 1, &buffer, &length);
        // A parked read whose output cannot be retrieved is completed with that failure, and the
        // next one is tried with the same bytes.
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(read, status);
            continue;
        }
        size_t count = std::min(length, rest);
        RtlCopyMemory(buffer, bytes, count);
        WdfRequestCompleteWithInformation(read, STATUS_SUCCESS, count);
        bytes += count;
        rest -= count;
    }
    // Stored only whole and without filling the ring; otherwise dropped.
    if (rest != 0 && rest < context->receiveBufferSize - BytesInRing(context))
        WwanWriteToCircularBuf(context->receiveBuffer, bytes, &context->writeIndex, rest,
                               context->receiveBufferSize);
    else if (rest != 0)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "push of %Iu bytes dropped: ring full", rest);
    // The push itself always succeeds with no information, whether its rest was stored or dropped.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

void VandrelEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PQUEUE_CONTEXT queue = QueueGetContext(Queue);
    PDEVICE_CONTEXT context = queue->deviceContext;
    ULONG64 available = BytesInRing(context);
    // An empty ring either completes the read at once with zero bytes or parks it until a push, as
    // IOCTL_COM_PEND_READS_ON or OFF last chose.
    if (available == 0) {
        if (!context->pendReadsWhenEmpty) {
            WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
            return;
        }
        // If forwarding fails, the read is completed with that status.
        NTSTATUS status = WdfRequestForwardToIoQueue(Request, queue->pendingReadQueue);
        if (!NT_SUCCESS(status))
            WdfRequestComplete(Request, status);
        return;
    }
    PVOID buffer = nullptr;
    // A read whose output cannot be retrieved with at least one byte fails with the framework's
    // status.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 1, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // The copy is the smaller of the request length and the ring's fill: a 100-byte read with 30
    // bytes buffered returns 30 and leaves the ring empty.
    size_t count = static_cast<size_t>(std::min<ULONG64>(Length, available));
    // The lock is taken only when bufferLock exists.
    if (context->bufferLock != nullptr)
        WdfSpinLockAcquire(context->bufferLock);
    ReadFromCircularBuf(static_cast<PUCHAR>(buffer), context->receiveBuffer, &context->readIndex, count,
                        context->receiveBufferSize);
    if (context->bufferLock != nullptr)
        WdfSpinLockRelease(context->bufferLock);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, count);
}

// A write goes down to the child as a request of its own and waits up to 100 ms for it; its result is
// the write's (a write the child failed or never finished is not reported as done).
void VandrelEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PDEVICE_CONTEXT context = QueueGetContext(Queue)->deviceContext;
    PVOID input = nullptr;
    // A zero-length write succeeds at once with nothing sent; an input that cannot be retrieved
    // fails as unsuccessful.
    if (Length == 0 || !NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, Length, &input, nullptr))) {
        WdfRequestComplete(Request, Length == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        return;
    }
    WDFREQUEST lower = nullptr;
    WDFMEMORY memory = nullptr;
    PVOID copy = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, context->ioTarget, &lower);
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // Because the copy is parented to the lower request, the single WdfObjectDelete of that
        // request also frees the copy on every path.
        attributes.ParentObject = lower;
        status = WdfMemoryCreate(&attributes, NonPagedPoolNx, VANDREL_WRITE_POOL_TAG, Length, &memory, &copy);
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(copy, input, Length);
        status = WdfIoTargetFormatRequestForWrite(context->ioTarget, lower, memory, nullptr, nullptr);
    }
    // Any failure in creating, allocating or formatting ends as STATUS_UNSUCCESSFUL, not as the
    // specific status.
    if (!NT_SUCCESS(status)) {
        if (lower != nullptr)
            WdfObjectDelete(lower);
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    // The send blocks here. A send that is refused gives STATUS_UNSUCCESSFUL; otherwise the lower
    // request's own final status becomes the write's.
    BOOLEAN sent = WdfRequestSend(lower, context->ioTarget, &options);
    status = sent ? WdfRequestGetStatus(lower) : STATUS_UNSUCCESSFUL;
    WdfObjectDelete(lower);
    // On success the whole Length is reported as written.
    if (NT_SUCCESS(status))
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
    else
        WdfRequestComplete(Request, status);
}

void VandrelEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t InputBufferLength,
                               ULONG IoControlCode)
{
    PQUEUE_CONTEXT queue = QueueGetContext(Queue);
    PDEVICE_CONTEXT context = queue->deviceContext;
    NTSTATUS status = STATUS_SUCCESS;
    // Information starts at zero, so the cases that neither copy nor reset it, such as the
    // pend-reads switch and the accepted no-ops, complete with no bytes reported.
    WdfRequestSetInformation(Request, 0);
    switch (IoControlCode) {
    case IOCTL_COM_PUSH_DATA:
        // Pushes complete their own request, so the shared completion below is skipped.
        VandrelPushData(Queue, Request, InputBufferLength);
        return;
    case IOCTL_SERIAL_WAIT_ON_MASK:
        status = WaitOnMask(queue, Request);
        break;
    case IOCTL_SERIAL_SET_BAUD_RATE:
        status = SetRegister(Request, &context->baudRate);
        break;
    case IOCTL_SERIAL_GET_BAUD_RATE:
        status = CopyToRequestOutput(Request, &context->baudRate, sizeof(ULONG));
        break;
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        status = VandrelSetLineControl(queue, Request);
        break;
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        status = VandrelGetLineControl(queue, Request);
        break;
    case IOCTL_SERIAL_SET_TIMEOUTS:
        status = SetTimeouts(context, Request);
        break;
    case IOCTL_SERIAL_GET_TIMEOUTS: {
        SERIAL_TIMEOUTS none = {};
        status = CopyToRequestOutput(Request, &none, sizeof(none));
        break;
    }
    case IOCTL_SERIAL_GET_WAIT_MASK:
        status = CopyToRequestOutput(Request, &queue->waitMask, sizeof(ULONG));
        break;
    case IOCTL_SERIAL_SET_WAIT_MASK:
        status = SetWaitMask(queue, Request);
        break;
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        ULONG none = 0;
        status = CopyToRequestOutput(Request, &none, sizeof(none));
        break;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS:
        status = CommStatus(context, Request);
        break;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        status = CopyToRequestOutput(Request, &context->modemControlRegister, sizeof(ULONG));
        break;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        status = SetRegister(Request, &context->modemControlRegister);
        break;
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        status = SetRegister(Request, &context->fifoControlRegister);
        break;
    case IOCTL_COM_PEND_READS_ON:
    case IOCTL_COM_PEND_READS_OFF:
        // Both codes share one case, and the flag decides whether VandrelEvtIoRead parks reads on
        // an empty ring.
        context->pendReadsWhenEmpty = IoControlCode == IOCTL_COM_PEND_READS_ON;
        break;
    // These are accepted and succeed without changing any state.
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_PURGE:
    case IOCTL_SERIAL_GET_CHARS:
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_SET_HANDFLOW:
        break;
    default:
        // Any other code is refused as an invalid parameter.
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    // Setters report no data; getters report what they copied.
    if (!NT_SUCCESS(status))
        WdfRequestComplete(Request, status);
    else
        WdfRequestCompleteWithInformation(Request, status, WdfRequestGetInformation(Request));
}
