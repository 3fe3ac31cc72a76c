// The data paths of the COM children: bytes a modem port receives go up to the port driver above the
// child (pushed through a remote target on its interface) or, for the GNSS child, into waiting reads
// and a ring; writes to a child go down to the function's port. Also the children's power and removal
// callbacks and those of the remote target.
#include "ComBus.h"

#include <wwan_com.h>
#include <wwan_guids.h>

#include "ModemEventActions.h"
#include "Trace.h"

namespace
{

// Pool tag of the memory that carries each push; the value is passed as it stands.
constexpr ULONG kPushTag = 0x57737270u; // 'prsW'
// Negative, so the framework reads it as a relative wait in 100-nanosecond units; a push that has
// not finished in that time ends with the request's timeout status.
constexpr LONGLONG kPushTimeout = -1000000; // 100 ms, relative
// Returned to a parked GNSS read when the device hibernates; sizeof counts its terminator, so it
// is 5 bytes, 4 of them text.
constexpr char kHibernateAnswer[] = "OK\r\n";

// The child device owns the queue, so its context is the child's extension.
PWWAN_CHILD_DEVICE_EXTENSION ExtensionOfQueue(WDFQUEUE Queue)
{
    return GetChildExtension(WdfIoQueueGetDevice(Queue));
}

// One receive callback per child id: ChildId picks the child and its Functions slot (ChildId - 1),
// and a nonzero Gate makes the function's Enabled flag gate the data.
template <ULONG ChildId, ULONG Gate> NTSTATUS Receive(PPORT_REFERENCE Reference)
{
    // Stays NULL for ungated children, so PortResponeRecvCb skips the Enabled check for them.
    PBOOLEAN gate = NULL;
    if (Gate != 0 && Reference != NULL && Reference->Block != NULL && Reference->Block->Function != NULL)
        gate = &GetMbbDeviceContext(Reference->Block->Function->Device)->Functions[ChildId - 1].Enabled;
    // A gated child must have its flag: if the reference does not lead to a function and its
    // device, the data is refused here and PortResponeRecvCb is never called.
    if (Gate != 0 && gate == NULL)
        return STATUS_UNSUCCESSFUL;
    return PortResponeRecvCb(Reference, gate, (int)ChildId);
}

// Completes a read from the ring or with the data at hand: n bytes copied by `copy` into the read's
// buffer (at least `minimum` bytes long); a buffer that cannot be had completes the read with that
// status and 0 bytes, and nothing is taken.
template <typename Copy> bool CompleteRead(WDFREQUEST Request, size_t Minimum, size_t Available, Copy copy)
{
    // Minimum is passed straight to WdfRequestRetrieveOutputBuffer, so a buffer shorter than
    // Minimum fails the read here with that status and 0 bytes.
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, Minimum, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return false;
    }
    // Takes no more than the buffer holds or the data offers. Example: a 512-byte buffer and 2000
    // bytes available gives n = 512, and the caller keeps the other 1488.
    ULONG n = (ULONG)(length < Available ? length : Available);
    // The caller's copy advances its own source (the ring's read index or its data pointer) by n,
    // so the next read carries on from there.
    copy(static_cast<PUCHAR>(buffer), n);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, n);
    return true;
}

} // namespace

// Maps a port-function type to the receive callback of its child. AT, GNSS, NPT and test GNSS data
// is gated by the Enabled flag; unlisted types get NULL. No type maps to child 10 (NMEA), which
// has no port.
IPC_PORT_COMPLETION* WwanComReceiveCallback(ULONG Type)
{
    switch (Type) {
    case IPC_FN_AT:
        return Receive<1, 1>;
    case IPC_FN_GNSS:
        return Receive<2, 1>;
    case IPC_FN_MD_LOG:
        return Receive<3, 0>;
    case IPC_FN_SAP_LOG:
        return Receive<4, 0>;
    case IPC_FN_ADB:
        return Receive<5, 0>;
    case IPC_FN_META_SAP:
        return Receive<6, 0>;
    case IPC_FN_FULL_RAM_DUMP:
        return Receive<7, 0>;
    case IPC_FN_NPT:
        return Receive<8, 1>;
    case IPC_FN_FLASH:
        return Receive<9, 0>;
    case IPC_FN_TEST_GNSS:
        return Receive<11, 1>;
    case IPC_FN_META_MD:
        return Receive<12, 0>;
    default:
        return NULL;
    }
}

// Routes received bytes by child: the GNSS child's go to its waiting reads and ring, every other
// child's are pushed to the port driver above it. It returns STATUS_SUCCESS whether or not the
// data was delivered.
NTSTATUS PortResponeRecvCb(PPORT_REFERENCE Reference, PBOOLEAN Gate, int ChildId)
{
    if (Reference == NULL || Reference->Block == NULL)
        return STATUS_UNSUCCESSFUL;
    // A gated child whose Enabled flag is clear loses the data; the caller sees
    // STATUS_UNSUCCESSFUL.
    if (Gate != NULL && !*Gate) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "child %d disabled: data dropped", ChildId);
        return STATUS_UNSUCCESSFUL;
    }
    PPORT_REQUEST block = Reference->Block;
    // WwanChildEvtIoWrite sets Request on a block while ProcessPortReq sends it, so a block with
    // Request set is a write going down and is not forwarded.
    if (block->Request != NULL || block->Function == NULL)
        return STATUS_SUCCESS; // not data from the modem
    WDFDEVICE device = block->Function->Device;
    if (ChildId == WWAN_CHILD_ID_GNSS)
        wwan_process_resp(device, block->Buffer, block->Length, ChildId);
    else
        wwan_send_resp(device, block->Buffer, block->Length, ChildId);
    return STATUS_SUCCESS;
}

namespace
{

// One push of the bytes through the child's remote target (TargetLock held).
NTSTATUS Push(WDFDEVICE Child, PWWAN_CHILD_DEVICE_EXTENSION Extension, PVOID Data, ULONG Length)
{
    // Checked before the lazy creation below, so once a query-remove has begun no new target is
    // opened on the departing device. D0 entry or a cancelled removal clears the flag.
    if (Extension->TargetRemoving) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "child %u: port driver being removed", Extension->ChildId);
        return STATUS_UNSUCCESSFUL;
    }
    // The target is created lazily, by the first push after the child starts or after a removal
    // cleared it.
    if (Extension->RemoteTarget == NULL) {
        NTSTATUS status = wwan_create_remote_io_target(Child);
        if (!NT_SUCCESS(status))
            return status;
    }
    WDFIOTARGET target = Extension->RemoteTarget;
    WDF_IO_TARGET_STATE state = WdfIoTargetGetState(target);
    // A target that is not started, for example a stopped one, takes no pushes; the data is
    // dropped and the caller gets STATUS_UNSUCCESSFUL.
    if (state != WdfIoTargetStarted) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "child %u: target in state %d", Extension->ChildId, state);
        return STATUS_UNSUCCESSFUL;
    }
    WDFREQUEST request;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With the request as parent, deleting the request at the end also frees this memory, on
    // success and on failure alike.
    attributes.ParentObject = request;
    WDFMEMORY memory;
    // The data is copied because the caller's buffer is only valid for the duration of the receive
    // callback.
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, kPushTag, Length, &memory, NULL);
    if (NT_SUCCESS(status) && !NT_SUCCESS(WdfMemoryCopyFromBuffer(memory, 0, Data, Length)))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForIoctl(target, request, IOCTL_COM_PUSH_DATA, memory, NULL, NULL, NULL);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kPushTimeout);
        // The send is synchronous, so the status is read from the request afterwards; a send that
        // times out gives the timeout status.
        WdfRequestSend(request, target, &options);
        status = WdfRequestGetStatus(request);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "child %u: %u bytes pushed: %!STATUS!", Extension->ChildId,
                    Length, status);
    }
    // The request is deleted on every path after it is created, including when formatting or
    // sending fails.
    WdfObjectDelete(request);
    return status;
}

} // namespace

// Pushes one block of received bytes to the port driver above the child. It returns
// STATUS_UNSUCCESSFUL if there is no data, no added child with that id, or no usable target.
NTSTATUS wwan_send_resp(WDFDEVICE Device, PVOID Data, ULONG Length, int ChildId)
{
    if (Data == NULL || Length == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "child %d: nothing to push", ChildId);
        return STATUS_UNSUCCESSFUL;
    }
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WdfChildListBeginIteration(list, &iterator);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The child is used within the iteration, which keeps it from going meanwhile.
    WDFDEVICE child = WwanFindChild(list, &iterator, (ULONG)ChildId);
    if (child == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "no child %d: data dropped", ChildId);
    } else {
        PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(child);
        // TargetLock keeps the query-remove and remove-complete callbacks from closing or deleting
        // the target while Push uses it.
        WdfWaitLockAcquire(extension->TargetLock, NULL);
        status = Push(child, extension, Data, Length);
        WdfWaitLockRelease(extension->TargetLock);
    }
    WdfChildListEndIteration(list, &iterator);
    return status;
}

// Opens a remote target on the WWAN COM port interface that the port driver registered on the
// child's PDO. It is called from Push with TargetLock held, and the target is stored in the
// extension.
NTSTATUS wwan_create_remote_io_target(WDFDEVICE Child)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(Child);
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(Child);
    if (pdo == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "child %u has no PDO", extension->ChildId);
        return STATUS_UNSUCCESSFUL;
    }
    PZZWSTR links = NULL;
    // With flags 0 only enabled interfaces are listed; the result is a multi-string the caller
    // must free.
    NTSTATUS status = IoGetDeviceInterfaces(&GUID_DEVINTERFACE_WWAN_COM_PORT, pdo, 0, &links);
    if (!NT_SUCCESS(status))
        return status;
    // An empty multi-string means no port driver interface is enabled on the child yet, so the
    // data has nowhere to go.
    if (links[0] == 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "child %u: no port driver interface", extension->ChildId);
        ExFreePool(links);
        return STATUS_UNSUCCESSFUL;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WWANCHILDEXT_TARGET_DEVICE_INFO);
    // The child is the parent, so a target still open when the child is deleted goes with it.
    status = WdfIoTargetCreate(Child, &attributes, &extension->RemoteTarget);
    if (!NT_SUCCESS(status)) {
        extension->RemoteTarget = NULL;
        ExFreePool(links);
        return status;
    }
    // Set before the open, so the removal callbacks, which can run as soon as the target is open,
    // can find the extension.
    GetTargetDeviceInfo(extension->RemoteTarget)->ChildExtension = extension;
    UNICODE_STRING name;
    // RtlInitUnicodeString stops at the first terminator, so only the first listed link is opened.
    RtlInitUnicodeString(&name, links);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, STANDARD_RIGHTS_ALL);
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    params.EvtIoTargetQueryRemove = WwanChildExtIoTargetQueryRemove;
    params.EvtIoTargetRemoveCanceled = WwanChildExtIoTargetRemoveCanceled;
    params.EvtIoTargetRemoveComplete = WwanChildExtIoTargetRemoveComplete;
    status = WdfIoTargetOpen(extension->RemoteTarget, &params);
    ExFreePool(links);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "child %u: target not opened: %!STATUS!", extension->ChildId,
                    status);
        WdfObjectDelete(extension->RemoteTarget);
        extension->RemoteTarget = NULL;
        return status;
    }
    // A successful open clears any earlier removal mark.
    extension->TargetRemoving = FALSE;
    return STATUS_SUCCESS;
}

// The port driver's device is asked whether it may go: pushes stop, the one under way is waited for
// (the lock), and the target lets go of its file.
NTSTATUS WwanChildExtIoTargetQueryRemove(WDFIOTARGET Target)
{
    // Removal begins: TargetRemoving keeps Push from re-creating a target until a D0 entry or a
    // cancelled removal clears it.
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetTargetDeviceInfo(Target)->ChildExtension;
    // Acquiring the lock waits for any push in progress, since Push runs with TargetLock held.
    WdfWaitLockAcquire(extension->TargetLock, NULL);
    extension->TargetRemoving = TRUE;
    WdfIoTargetPurge(Target, WdfIoTargetPurgeIo);
    // Cleared before the close, so no later Push finds a target whose file is closed; the object
    // itself survives for the cancel or complete callback.
    extension->RemoteTarget = NULL;
    WdfIoTargetCloseForQueryRemove(Target);
    WdfWaitLockRelease(extension->TargetLock);
    return STATUS_SUCCESS;
}

// The removal was vetoed: the same target is reopened with the parameters of its first open and
// handed back to Push.
void WwanChildExtIoTargetRemoveCanceled(WDFIOTARGET Target)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetTargetDeviceInfo(Target)->ChildExtension;
    WdfWaitLockAcquire(extension->TargetLock, NULL);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&params);
    NTSTATUS status = WdfIoTargetOpen(Target, &params);
    if (NT_SUCCESS(status)) {
        extension->RemoteTarget = Target;
        extension->TargetRemoving = FALSE;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "child %u: target not reopened: %!STATUS!", extension->ChildId,
                    status);
        // A target that cannot be reopened is deleted, and the next push creates a fresh one.
        WdfObjectDelete(Target);
        extension->RemoteTarget = NULL;
    }
    WdfWaitLockRelease(extension->TargetLock);
}

// The port driver's device is gone: the pointer is cleared under the lock, and the target is
// deleted after the lock is released.
void WwanChildExtIoTargetRemoveComplete(WDFIOTARGET Target)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetTargetDeviceInfo(Target)->ChildExtension;
    WdfWaitLockAcquire(extension->TargetLock, NULL);
    extension->RemoteTarget = NULL;
    WdfWaitLockRelease(extension->TargetLock);
    WdfObjectDelete(Target);
}

// Indices run from 0 to RingSize - 1, and equal indices mean empty. Example with RingSize 262144
// (0x40000): Read 262000 and Write 100 give 100 + 262144 - 262000 = 244 bytes.
ULONG WwanCircularBufUsed(ULONG64 ReadIndex, ULONG64 WriteIndex, ULONG RingSize)
{
    return (ULONG)(WriteIndex >= ReadIndex ? WriteIndex - ReadIndex : WriteIndex + RingSize - ReadIndex);
}

// Copies Count bytes from the write index, wrapping to the start. Example: at 262100 and Count 100
// gives first = 44 at the end and 56 at the start, and the index becomes 262200 % 262144 = 56.
// Count must fit the free space; the caller checks this.
void WwanWriteToCircularBuf(PUCHAR Ring, const UCHAR* Data, PULONG64 WriteIndex, ULONG Count, ULONG RingSize)
{
    ULONG64 at = *WriteIndex;
    ULONG first = (ULONG)(RingSize - at < Count ? RingSize - at : Count);
    if (first != 0)
        RtlCopyMemory(Ring + at, Data, first);
    if (Count != first)
        RtlCopyMemory(Ring, Data + first, Count - first);
    *WriteIndex = (at + Count) % RingSize;
}

// The mirror image of the write: up to the end of the ring, then from its start, and the read
// index moves by Count modulo RingSize.
void WwanReadFromCircularBuf(PUCHAR Destination, const UCHAR* Ring, PULONG64 ReadIndex, ULONG Count, ULONG RingSize)
{
    ULONG64 at = *ReadIndex;
    ULONG first = (ULONG)(RingSize - at < Count ? RingSize - at : Count);
    if (first != 0)
        RtlCopyMemory(Destination, Ring + at, first);
    if (Count != first)
        RtlCopyMemory(Destination + first, Ring, Count - first);
    *ReadIndex = (at + Count) % RingSize;
}

// Delivers GNSS bytes first to reads parked in PendingReadQueue, then stores what is left in the
// ring for later reads. Everything happens under the extension's spin lock, which
// WwanChildEvtIoRead also holds.
NTSTATUS wwan_process_resp(WDFDEVICE Device, PVOID Data, ULONG Length, int ChildId)
{
    if (Data == NULL || Length == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "GNSS: no data");
        return STATUS_UNSUCCESSFUL;
    }
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WdfChildListBeginIteration(list, &iterator);
    WDFDEVICE child = WwanFindChild(list, &iterator, (ULONG)ChildId);
    if (child == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "no child %d: GNSS data dropped", ChildId);
        WdfChildListEndIteration(list, &iterator);
        return STATUS_UNSUCCESSFUL;
    }
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(child);
    const auto* data = static_cast<const UCHAR*>(Data);
    ULONG rest = Length;
    WdfSpinLockAcquire(extension->Lock);
    WDFREQUEST read;
    // Each parked read takes as much as its buffer holds, so one block can complete several reads;
    // the loop stops when the data runs out or no read is waiting.
    while (rest != 0 && NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->PendingReadQueue, &read))) {
        CompleteRead(read, 1, rest, [&](PUCHAR buffer, ULONG n) {
            RtlCopyMemory(buffer, data, n);
            data += n;
            rest -= n;
        });
    }
    // A block that does not fit is dropped whole rather than in part. Example: with 262100 bytes
    // used, 44 bytes are free, so 43 bytes fit and 44 are dropped.
    if (rest != 0) {
        ULONG used = WwanCircularBufUsed(extension->ReadIndex, extension->WriteIndex, WWAN_COM_RING_SIZE);
        // Whole blocks only, and one byte always free: equal indices mean empty.
        if (rest < WWAN_COM_RING_SIZE - used)
            WwanWriteToCircularBuf(extension->CircularBuffer, data, &extension->WriteIndex, rest, WWAN_COM_RING_SIZE);
        else
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "GNSS ring full: %u bytes dropped", rest);
    }
    WdfSpinLockRelease(extension->Lock);
    WdfChildListEndIteration(list, &iterator);
    return STATUS_SUCCESS;
}

// Only the GNSS child keeps data for reads; a read on any other child completes at once with 0
// bytes.
void WwanChildEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = ExtensionOfQueue(Queue);
    if (extension->ChildId != WWAN_CHILD_ID_GNSS) {
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    // The lock spans both the check and the parking, so data arriving in between goes either into
    // the ring before the check or to the parked read, never past it.
    WdfSpinLockAcquire(extension->Lock);
    ULONG used = WwanCircularBufUsed(extension->ReadIndex, extension->WriteIndex, WWAN_COM_RING_SIZE);
    if (used != 0) {
        // Length is the minimum buffer size, so the read takes up to all the bytes held but
        // completes as soon as data is present.
        CompleteRead(Request, Length, used, [extension](PUCHAR buffer, ULONG n) {
            WwanReadFromCircularBuf(buffer, extension->CircularBuffer, &extension->ReadIndex, n, WWAN_COM_RING_SIZE);
        });
    } else {
        // Parked reads wait until wwan_process_resp completes them with the next data, or until D0
        // exit answers one for hibernation.
        NTSTATUS status = WdfRequestForwardToIoQueue(Request, extension->PendingReadQueue);
        if (!NT_SUCCESS(status))
            WdfRequestCompleteWithInformation(Request, status, 0);
    }
    WdfSpinLockRelease(extension->Lock);
}

// Sends a write on a child down to its function's CCCI port, through the block that
// context->ComRequests keeps for that child.
void WwanChildEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    WDFDEVICE child = WdfIoQueueGetDevice(Queue);
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(child);
    PCWWAN_COM_FUNCTION function = WwanComFunctionOfChild(extension->ChildId);
    // Unknown children and NMEA (which has no port) accept the write and discard it.
    if (function == NULL || extension->ChildId == WWAN_CHILD_ID_NMEA) {
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, Length, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "child %u: write without a buffer: %!STATUS!",
                    extension->ChildId, status);
    } else {
        PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(WdfPdoGetParent(child));
        ULONG index = extension->ChildId - 1;
        PWWAN_COM_FUNCTION_FLAGS flags = &context->Functions[index];
        PPORT_REQUEST block = &context->ComRequests[index];
        // One write at a time owns the function's block and its lazy open.
        WdfWaitLockAcquire(context->ComRequestLocks[index], NULL);
        // The port is opened on the first write and then stays marked open in the function's
        // flags; if the port function cannot be found or has no Open, the write is lost and the
        // next write tries again.
        if (!flags->PortOpened) {
            block->Function = IpcGetPortFnContextSio(function->Type);
            if (block->Function != NULL && block->Function->Ops.Open != NULL) {
                block->Function->Ops.Open(block->Function);
                flags->PortOpened = TRUE;
            }
        }
        if (flags->PortOpened) {
            block->Buffer = buffer;
            block->Request = Request;
            block->Length = (ULONG)length;
            ProcessPortReq(block, function->Type);
            // Cleared after the send, so that the block holds no pointer into a request that is
            // about to be completed and PortResponeRecvCb treats the block as received data again.
            block->Buffer = NULL;
            block->Request = NULL;
        }
        WdfWaitLockRelease(context->ComRequestLocks[index]);
    }
    // Writes never fail: bytes that had no open port to go to are lost.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
}

// On D0 entry, the extension's removal mark is cleared and the parked GNSS reads are traced.
NTSTATUS ChildPdo_EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(Device);
    // The stack above is starting again: the next data opens a new target.
    if (PreviousState == WdfPowerDeviceD3Final && WdfDeviceGetSystemPowerAction(Device) == PowerActionNone) {
        WdfWaitLockAcquire(extension->TargetLock, NULL);
        extension->TargetRemoving = FALSE;
        WdfWaitLockRelease(extension->TargetLock);
    }
    ULONG queued = 0, held = 0;
    // Only traced: the queued count shows how many GNSS reads stayed parked across the power
    // change.
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(extension->PendingReadQueue, &queued, &held);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "child %u D0 from %d; parked reads %u (state %x)",
                extension->ChildId, PreviousState, queued, state);
    return STATUS_SUCCESS;
}

// Only the GNSS child going to D3 for hibernation acts here; other transitions return at once.
NTSTATUS ChildPdo_EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(Device);
    if (extension->ChildId != WWAN_CHILD_ID_GNSS || TargetState != WdfPowerDeviceD3 ||
        WdfDeviceGetSystemPowerAction(Device) != PowerActionHibernate)
        return STATUS_SUCCESS;
    WDFREQUEST read;
    // Only one parked read is answered; any others stay in the queue.
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->PendingReadQueue, &read))) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "hibernation: no parked GNSS read");
        return STATUS_SUCCESS;
    }
    // "OK\r\n" and its terminator as far as the buffer holds them, and never more reported than it holds.
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(read, 1, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(read, status, 0);
        return STATUS_SUCCESS;
    }
    // Example: a 2-byte buffer gets "OK" and reports 2; a 10-byte buffer gets all 5 bytes and
    // reports 4.
    RtlCopyMemory(buffer, kHibernateAnswer, length < sizeof(kHibernateAnswer) ? length : sizeof(kHibernateAnswer));
    size_t text = sizeof(kHibernateAnswer) - 1;
    WdfRequestCompleteWithInformation(read, STATUS_SUCCESS, length < text ? length : text);
    return STATUS_SUCCESS;
}

// Only traces; the target and its reads are handled by the removal callbacks and the framework.
void ChildPdo_EvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "child %u surprise-removed", GetChildExtension(Device)->ChildId);
}
