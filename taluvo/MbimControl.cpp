// The MBIM control path: host fragments from MbbCx to the modem, the bridge or a local service, and
// modem messages to the host, the bridge or both, as the routing table says. The driver never
// fragments or reassembles: every fragment travels on its own.
#include "MbimControl.h"

#include <wwan_bridge.h>

#include <host/interlocked.h>

#include <string.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "IpcContext.h"
#include "ModemEventActions.h"
#include "QueueCallback.h"
#include "Registry.h"
#include "Trace.h"
#include "TraceDump.h"

namespace
{

// Message type values compared against the first 32-bit word of a host message; the local answers
// get kMessageCommandDone written over that word.
constexpr ULONG kMessageOpen = 1;
constexpr ULONG kMessageClose = 2;
constexpr ULONG kMessageCommandDone = 0x80000003;

// Byte offsets read with MbimLoad32 and written with Store32. Two of them share 40: the command
// type is read there from a host command, and the status is written there in the answer built from
// it.
constexpr ULONG kOffsetLength = 4;
constexpr ULONG kOffsetTransactionId = 8;
constexpr ULONG kOffsetCommandType = 40;
constexpr ULONG kOffsetStatus = 40;
constexpr ULONG kOffsetInformationLength = 44;
constexpr ULONG kOffsetMask = 48;
constexpr ULONG kOffsetValue = 52;
constexpr ULONG kMessageHeaderSize = 12;
// 52 + 4 = 56 bytes: a local-service message must reach past the last byte of its Value field.
constexpr ULONG kLocalServiceMinSize = kOffsetValue + sizeof(ULONG);
// A set's answer keeps the 40 copied header bytes, then the status at 40 and the information
// length at 44, so it ends at 48.
constexpr ULONG kLocalSetAnswerSize = 48;

constexpr ULONG kCommandTypeQuery = 0;
constexpr ULONG kCommandTypeSet = 1;

// Wait budgets, traced as steps times step length: cold boot 300 × 200 ms = 60 s, a reset delay 40
// × 200 ms = 8 s, a crashed CLOSE 300 × 200 ms = 60 s, the port bind 100 × 1 ms, and the
// power-idle wait 50 × 100 ms = 5 s.
constexpr ULONG kSendStallUs = 10;
constexpr LONG kWaitStepMs = 200;
constexpr ULONG kColdBootWaitSteps = 300;
constexpr ULONG kResetDelaySteps = 40;
constexpr ULONG kCrashCloseWaitSteps = 300;
constexpr ULONG kPortBindWaitSteps = 100;
constexpr LONG kIdleWaitMs = 100;
constexpr ULONG kIdleWaitSteps = 50;

// Used to complete and return a host request whose transport copy could not be allocated.
constexpr NTSTATUS kStatusNoMemory = (NTSTATUS)0xC000009AL;

// Mask bits of the COM-function services, in the order they are examined, with the function each names.
struct ComBit {
    ULONG bit;
    ULONG functionType;
    WWAN_COM_INDEX index;
};
// The order matters. A query answers from the first entry whose bit is in the mask, so a mask of
// 0x003 reports AT and not MdLog. A set acts on every masked bit, in this order.
constexpr ComBit kComBits[] = {
    {0x001, IPC_FN_AT, WwanComAt},
    {0x010, IPC_FN_NPT, WwanComNpt},
    {0x040, IPC_FN_FULL_RAM_DUMP, WwanComFullRamDump},
    {0x020, IPC_FN_META_SAP, WwanComMetaSap},
    {0x002, IPC_FN_MD_LOG, WwanComMdLog},
    {0x004, IPC_FN_SAP_LOG, WwanComSapLog},
    {0x008, IPC_FN_ADB, WwanComAdb},
    {0x080, IPC_FN_GNSS, WwanComGnss},
    {0x100, IPC_FN_TEST_GNSS, WwanComTestGnss},
    {0x200, IPC_FN_META_MD, WwanComMetaMd},
    {0x400, IPC_FN_NMEA, WwanComNmea},
};

// memcpy lets At be unaligned; the value is written in host byte order.
void Store32(UCHAR* At, ULONG Value)
{
    memcpy(At, &Value, sizeof(Value));
}

// A negative interval is relative time in 100 ns units: 200 ms becomes -2,000,000. The caller must
// be at an IRQL where the thread may wait.
void SleepMs(LONG Ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * Ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Only raises the mark. If another thread stores a higher id between the read and the exchange,
// the exchange fails and the next pass returns. For example, current 7 and Tid 9 store 9, but if
// 12 was stored meanwhile, the loop reads 12 and stops.
void RaiseHighestHostTid(PMBB_DEVICE_CONTEXT Context, ULONG Tid)
{
    auto* highest = reinterpret_cast<volatile LONG*>(&Context->HighestHostTid);
    for (;;) {
        ULONG current = ReadULongAcquire(&Context->HighestHostTid);
        if (Tid <= current)
            return;
        if ((ULONG)InterlockedCompareExchange(highest, (LONG)Tid, (LONG)current) == current)
            return;
    }
}

void SetCopySubType(PUCHAR Copy, ULONG SubType)
{
    Store32(Copy + offsetof(TransportMessageHeader, SubType), SubType);
}

// HandleCidRequest caps its size so that adding the transport overhead here cannot wrap.
ULONG CopySize(ULONG Length)
{
    return Length + (ULONG)TRANSPORT_MESSAGE_OVERHEAD;
}

// The copies of a Route 2 message: one per leading SubType of 1.
void SendRouteBothCopies(PUCHAR Copy, ULONG Length, const MBIM_ROUTE_INFO& Route, ULONG Code)
{
    // A copy is sent for SubType only if it is the bridge, and for SubType2 only if SubType also
    // was. So {bridge, none} sends one copy and {none, bridge} sends none. Failed sends are only
    // traced.
    const ULONG subTypes[] = {Route.SubType, Route.SubType2};
    for (ULONG subType : subTypes) {
        if (subType != MBIM_SUBTYPE_BRIDGE)
            return;
        SetCopySubType(Copy, MBIM_SUBTYPE_BRIDGE);
        NTSTATUS status = SendMbimToIhv(Copy, CopySize(Length), Code);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "bridge copy 0x%x: %!STATUS!", Code, status);
    }
}

// The services of the COM functions, answered by the driver itself. `Copy` is the private transport
// copy: the MbbCx request is complete before the payload is acted on.
void LocalComService(WDFDEVICE Device, MBBREQUEST Request, const UCHAR* Message, ULONG Size, ULONG SubType)
{
    // Completes Request on every path, always with success. A query or set answer is queued later
    // as a separate host response.
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    // The payload's Mask and Value must lie inside the message, and a query's answer fits the answer
    // buffer only up to its size.
    if (Size < kLocalServiceMinSize || Size > MBIM_BRIDGE_BUFFER_SIZE ||
        MbimLoad32(Message + kOffsetInformationLength) < 2 * sizeof(ULONG)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "COM service: %u bytes, no answer", Size);
        MbbRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    // Read before the command type is known, since both persist paths need the stored bits.
    ULONG config = ReadDriverKeyULong(Device, u"WWANCIDBufferPortConfig");
    ULONG commandType = MbimLoad32(Message + kOffsetCommandType);
    if (commandType != kCommandTypeQuery && commandType != kCommandTypeSet) {
        MbbRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    // Completed before the payload is acted on. This works because Message points into the
    // caller's private copy, not into the MbbCx buffer.
    MbbRequestComplete(Request, STATUS_SUCCESS);
    ULONG mask = MbimLoad32(Message + kOffsetMask);
    ULONG value = MbimLoad32(Message + kOffsetValue);
    // A query's answer is as long as the query; a set's is cut to 48 bytes further on.
    ULONG answerSize = Size;
    if (commandType == kCommandTypeSet) {
        if (SubType == MBIM_SUBTYPE_COM_PERSIST) {
            // A non-zero value sets the masked bits and zero clears them. For example, config 0x5
            // with mask 0x2 and value 1 gives 0x7, and mask 0x4 with value 0 gives 0x1. A failed
            // registry write is traced, but the answer still reports status 0.
            config = value != 0 ? (config | mask) : (config & ~mask);
            NTSTATUS status = WriteDriverKeyULong(Device, u"WWANCIDBufferPortConfig", config);
            if (!NT_SUCCESS(status))
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "WWANCIDBufferPortConfig not written: %!STATUS!",
                            status);
        } else {
            for (const ComBit& bit : kComBits) {
                if ((mask & bit.bit) == 0)
                    continue;
                NTSTATUS status = WwanEnumerateInterface(Device, bit.functionType, value != 0);
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s function %u: %!STATUS!",
                            value != 0 ? "plug" : "eject", bit.functionType, status);
                // Only a successful eject clears Enabled; a plug leaves the flag as it was.
                if (NT_SUCCESS(status) && value == 0)
                    context->Functions[bit.index].Enabled = FALSE;
            }
        }
        answerSize = kLocalSetAnswerSize;
    } else if (SubType == MBIM_SUBTYPE_COM_PERSIST) {
        // Reports 1 if any masked bit is set in the stored config.
        value = (config & mask) != 0 ? 1 : 0;
    } else {
        // If no bit in the mask matches an entry, value stays as the host sent it and is echoed
        // back.
        for (const ComBit& bit : kComBits) {
            if ((mask & bit.bit) != 0) {
                value = context->Functions[bit.index].Enabled ? 1 : 0;
                break;
            }
        }
    }
    // The whole buffer is zeroed, so bytes past the copied part of the answer are zero.
    PMBIM_MESSAGE_ENTRY entry = MbimNewMessageEntry(Device, MBIM_BRIDGE_BUFFER_SIZE, MBIM_LOCAL_ANSWER_TAG);
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "COM service answer dropped: no memory");
        return;
    }
    auto* answer = static_cast<PUCHAR>(entry->Buffer);
    if (commandType == kCommandTypeSet) {
        // Copies the header and fields up to offset 40, then overwrites the length, status and
        // information length of the set answer.
        memcpy(answer, Message, kOffsetStatus);
        Store32(answer + kOffsetLength, kLocalSetAnswerSize);
        Store32(answer + kOffsetStatus, 0);
        Store32(answer + kOffsetInformationLength, 0);
    } else {
        // Size was checked against the buffer size above, so this copy fits.
        memcpy(answer, Message, Size);
        Store32(answer + kOffsetValue, value);
    }
    Store32(answer, kMessageCommandDone);
    entry->Length = answerSize;
    // Inserted at the head, so this answer goes to the host before modem messages, which are added
    // at the tail.
    ExInterlockedInsertHeadList(&ipc->HostResponses, &entry->Link, &ipc->HostResponseLock);
    MbbDeviceResponseAvailable(Device);
}

void DeleteEntry(PMBIM_MESSAGE_ENTRY Entry)
{
    // The entry's own memory is parented to this object, so this one call frees both. The entry
    // must not be touched afterwards.
    WdfObjectDelete(Entry->Memory);
}

// A CLOSE in the crash state gives the minidump its time while the state stays there.
void WaitWhileCrashed(PIPC_CONTEXT Ipc)
{
    // Returns after 60 s, or as soon as the state leaves crash or the device starts leaving.
    for (ULONG step = 0; step < kCrashCloseWaitSteps && ReadULongAcquire(&Ipc->State) == IpcModemStateCrash &&
                         !IpcDeviceLeaving(Ipc);
         step++)
        SleepMs(kWaitStepMs);
}

// An OPEN waits for the modem's cold boot, unless a reset comes or the modem's reset delays go on.
void WaitForColdBoot(PIPC_CONTEXT Ipc)
{
    // Counts only the steps during which each delay flag was set, not necessarily in a row. After
    // more than 40 such steps, about 8 s, the wait gives up.
    ULONG rguSteps = 0;
    ULONG ssvidSteps = 0;
    for (ULONG step = 0; step < kColdBootWaitSteps && !IpcColdBootCompleted(Ipc); step++) {
        if (ReadBooleanAcquire(&Ipc->RguResetDelay) && ++rguSteps > kResetDelaySteps)
            return;
        if (ReadBooleanAcquire(&Ipc->SsvidResetDelay) && ++ssvidSteps > kResetDelaySteps)
            return;
        if (Mbb_IsResetInProgress() || IpcDeviceLeaving(Ipc))
            return;
        SleepMs(kWaitStepMs);
    }
}

// Opens the MBIM port on the first send; FALSE when there is no port to write to.
bool OpenMbimPort(PMBB_DEVICE_CONTEXT Context)
{
    PIPC_PORT_FUNCTION function = IpcGetPortFnContextSio(IPC_FN_MBIM);
    if (function == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no MBIM port function");
        return false;
    }
    // Once the port is open, or if the function has no Open operation, the port is treated as
    // ready to write.
    if (ReadULongAcquire(&Context->MbimPortOpened) != 0 || function->Ops.Open == NULL)
        return true;
    // Waits up to about 100 ms for the function to connect, then tries the open anyway.
    for (ULONG step = 0; step < kPortBindWaitSteps && ReadULongAcquire(&function->State) < IPC_FN_STATE_CONNECTED;
         step++)
        SleepMs(1);
    // Only an open that worked counts: a failed one is tried again by the next send.
    if (function->Ops.Open(function))
        WriteULongRelease(&Context->MbimPortOpened, 1);
    else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "MBIM port not opened");
    // Returns true even when the open failed, so the write is still attempted and its own status
    // decides the send.
    return true;
}

// Counts refused sends in a row; the next send made while the modem is ready resets it to zero.
ULONG gRefusedSends;

} // namespace

PMBIM_MESSAGE_ENTRY MbimNewMessageEntry(WDFDEVICE Device, ULONG Capacity, ULONG Tag)
{
    // Zeroes the full capacity, not only the part a caller will fill.
    PMBIM_MESSAGE_ENTRY entry = MbimNewMessageEntryUnfilled(Device, Capacity, Tag);
    if (entry != NULL)
        RtlZeroMemory(entry->Buffer, Capacity);
    return entry;
}

PMBIM_MESSAGE_ENTRY MbimNewMessageEntryUnfilled(WDFDEVICE Device, ULONG Capacity, ULONG Tag)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    WDFMEMORY memory;
    PVOID buffer;
    // The data buffer is parented to the device, and the entry to the buffer. If the second
    // allocation fails, the first is deleted, so no half-built entry is left.
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, Tag, Capacity, &memory, &buffer)))
        return NULL;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = memory;
    WDFMEMORY entryMemory;
    PVOID entryBuffer;
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, Tag, sizeof(MBIM_MESSAGE_ENTRY), &entryMemory,
                                    &entryBuffer))) {
        WdfObjectDelete(memory);
        return NULL;
    }
    auto* entry = static_cast<PMBIM_MESSAGE_ENTRY>(entryBuffer);
    // Zeroing leaves Length at 0 and Link unlinked until the caller fills them.
    RtlZeroMemory(entry, sizeof(*entry));
    entry->Buffer = buffer;
    entry->Memory = memory;
    return entry;
}

PUCHAR MbimBuildTransportCopy(const void* Message, ULONG Length, ULONG Route, ULONG SubType, ULONG Tag)
{
    // Computed in SIZE_T so the sum cannot wrap. The caller frees the copy with ExFreePoolWithTag
    // and the same Tag.
    SIZE_T size = (SIZE_T)Length + TRANSPORT_MESSAGE_OVERHEAD;
    auto* copy = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, Tag));
    if (copy == NULL)
        return NULL;
    // The payload follows the header directly; the last header field is written as 0.
    TransportMessageHeader header = {Route, SubType, Length, 0};
    memcpy(copy, &header, sizeof(header));
    if (Length != 0)
        memcpy(copy + sizeof(header), Message, Length);
    return copy;
}

NTSTATUS SendMbimToModem(PVOID Message, ULONG Length)
{
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    if (device == NULL || Message == NULL || Length < kMessageHeaderSize)
        return STATUS_UNSUCCESSFUL;
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(device);
    PIPC_CONTEXT ipc = GetIpcContext(device);
    if (ipc == NULL)
        return STATUS_UNSUCCESSFUL;
    ULONG type = MbimLoad32(static_cast<const UCHAR*>(Message));
    // Only an OPEN waits for the cold boot. After the wait it may still trigger a platform reset,
    // but the send then goes on to the state check below.
    if (type == kMessageOpen) {
        if (!IpcColdBootCompleted(ipc))
            WaitForColdBoot(ipc);
        if (context->PreviousPowerState == WdfPowerDeviceD3 &&
            (ReadBooleanAcquire(&ipc->RguResetDelay) || !IpcColdBootCompleted(ipc))) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "OPEN after D3 without a cold boot: platform reset");
            PLDR(context);
        }
    }
    // A CLOSE sent to a crashed modem, with minidump enabled and no reset running, waits for the
    // dump and then fails without writing.
    if (ReadULongAcquire(&ipc->State) == IpcModemStateCrash && type == kMessageClose && GetMiniDumpConfig(device) &&
        !Mbb_IsResetInProgress()) {
        WaitWhileCrashed(ipc);
        return STATUS_UNSUCCESSFUL;
    }
    // Any state other than ready refuses the send.
    if (ReadULongAcquire(&ipc->State) != IpcModemStateReady) {
        ULONG refused = (ULONG)InterlockedIncrement(reinterpret_cast<volatile LONG*>(&gRefusedSends));
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "modem not ready (state %u): %u sends refused",
                    ReadULongAcquire(&ipc->State), refused);
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&gRefusedSends), 0);
    if (!OpenMbimPort(context))
        return STATUS_UNSUCCESSFUL;
    // MbimPortLock gives the one MbimPortRequest block to one send at a time. Status is read and
    // the block cleared before the lock is released.
    WdfWaitLockAcquire(context->MbimPortLock, NULL);
    PPORT_REQUEST block = &context->MbimPortRequest;
    block->Function = NULL;
    block->Request = NULL;
    block->Buffer = Message;
    block->Length = Length;
    // Only a write that completed sets success: a lost message must not report one.
    block->Status = STATUS_UNSUCCESSFUL;
    ProcessPortReq(block, IPC_FN_MBIM);
    NTSTATUS status = block->Status;
    // Clears the block so it keeps no pointer to the caller's message after the call returns.
    block->Function = NULL;
    block->Buffer = NULL;
    block->Length = 0;
    WdfWaitLockRelease(context->MbimPortLock);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "MBIM port write of %u bytes failed", Length);
    // Every failure is reported as STATUS_UNSUCCESSFUL.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Completes Request exactly once on every path: on a failed copy, in the local service, after the
// bridge send, or after the modem write. It returns the same status it completes with.
NTSTATUS HandleCidRequest(WDFDEVICE Device, MBBREQUEST Request)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    size_t bufferSize = 0;
    auto* message = static_cast<PUCHAR>(MbbRequestGetBuffer(Request, &bufferSize));
    // A buffer too large for CopySize to add the overhead is treated as 0 bytes, so only the
    // lookup and parse see it.
    ULONG size = bufferSize > MAXULONG - TRANSPORT_MESSAGE_OVERHEAD ? 0 : (ULONG)bufferSize;
    if (message == NULL)
        size = 0;
    // The receive path looks at answers meanwhile: each lookup gets its own view of its message.
    MBIM_SESSION_RECORD view = {NULL, message, size, size};
    IpcLookupMbimRequest(Device, &view);
    // A message shorter than the header has no transaction id to read.
    if (size >= kMessageHeaderSize)
        RaiseHighestHostTid(context, MbimLoad32(message + kOffsetTransactionId));
    if (context->MbimTraceEnabled)
        TraceHexDump("Req Buffer >>>>", message, size, 0, 0);
    MBIM_ROUTE_INFO route;
    MbimParseReq(message, size, &route, context);
    PUCHAR copy = NULL;
    // The copy is built before anything is sent, so an allocation failure fails the request
    // without a partial delivery.
    if (route.Route == MBIM_ROUTE_BRIDGE || route.Route == MBIM_ROUTE_BOTH) {
        copy = MbimBuildTransportCopy(message, size, route.Route, MBIM_SUBTYPE_NONE, MBIM_HOST_COPY_TAG);
        if (copy == NULL) {
            MbbRequestComplete(Request, kStatusNoMemory);
            return kStatusNoMemory;
        }
    }
    NTSTATUS status;
    if (route.Route == MBIM_ROUTE_BRIDGE) {
        SetCopySubType(copy, route.SubType);
        if (route.SubType == MBIM_SUBTYPE_COM_PERSIST || route.SubType == MBIM_SUBTYPE_COM_PLUG) {
            // Gets the payload from the private copy. The copy is freed below only after the local
            // service has built its answer from it.
            LocalComService(Device, Request, copy + sizeof(TransportMessageHeader), size, route.SubType);
            status = STATUS_SUCCESS;
        } else {
            status = SendMbimToIhv(copy, CopySize(size), IOCTL_IHV_WRITE_CID_REQUEST);
            if (!NT_SUCCESS(status))
                status = STATUS_UNSUCCESSFUL;
            MbbRequestComplete(Request, status);
        }
    } else {
        // Both MODEM and BOTH routes write the original host buffer to the modem.
        status = SendMbimToModem(message, size);
        if (!NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
            MbbRequestComplete(Request, status);
        } else {
            // Completed before the bridge copies are sent, and those copies go out only if the
            // modem write succeeded.
            MbbRequestComplete(Request, status);
            if (route.Route == MBIM_ROUTE_BOTH)
                SendRouteBothCopies(copy, size, route, IOCTL_IHV_WRITE_CID_REQUEST);
        }
    }
    if (copy != NULL)
        ExFreePoolWithTag(copy, MBIM_HOST_COPY_TAG);
    return status;
}

void HandleCidRequest_WorkItem(PVOID Argument)
{
    MBBREQUEST request;
    // Reads the request handle out of the work-item argument; the device comes from
    // IpcGetCurrentDevice.
    memcpy(&request, Argument, sizeof(request));
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    HandleCidRequest(device, request);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(device);
    // SendDone ends the dispatch-level caller's stall. The decrement releases the count taken in
    // EvtMbbDeviceSendMbimFragment.
    InterlockedExchange(&context->SendDone, 1);
    InterlockedDecrement(&context->SendsInProgress);
}

void HandleCidRequest_DPC(WDFDEVICE Device, MBBREQUEST Request)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // SendDone is cleared before the work item is queued, so a later write of 1 can only come from
    // it or from another send.
    InterlockedExchange(&context->SendDone, 0);
    NTSTATUS status = QueueCallback(Device, HandleCidRequest_WorkItem, &Request, sizeof(Request), FALSE, 0);
    if (!NT_SUCCESS(status)) {
        // Nothing will run for the request: it fails here rather than never completing.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "send work item not queued: %!STATUS!", status);
        MbbRequestComplete(Request, status);
        InterlockedDecrement(&context->SendsInProgress);
        return;
    }
    // Busy-waits at most MBIM_SEND_STALL_STEPS × 10 µs for the work item, then returns whether or
    // not it finished. The work item still releases the send count itself.
    for (ULONG step = 0; step < MBIM_SEND_STALL_STEPS && ReadNoFence(&context->SendDone) == 0; step++)
        KeStallExecutionProcessor(kSendStallUs);
}

// Release-hardware waits for the sends counted here: counted first, then the leaving flag read, so
// that a send either sees the device leaving or is waited for.
void EvtMbbDeviceSendMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    InterlockedIncrement(&context->SendsInProgress);
    if (IpcDeviceLeaving(GetIpcContext(Device))) {
        MbbRequestComplete(Fragment, STATUS_UNSUCCESSFUL);
        InterlockedDecrement(&context->SendsInProgress);
        return;
    }
    // At passive level the request is handled inline; at higher IRQL it goes to a work item.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        HandleCidRequest(Device, Fragment);
        InterlockedDecrement(&context->SendsInProgress);
    } else {
        HandleCidRequest_DPC(Device, Fragment);
    }
}

void EvtMbbDeviceReceiveMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    // Takes the oldest queued response; with none queued, the fragment fails with 0 bytes.
    PLIST_ENTRY link = ipc != NULL ? ExInterlockedRemoveHeadList(&ipc->HostResponses, &ipc->HostResponseLock) : NULL;
    if (link == NULL) {
        MbbRequestCompleteWithInformation(Fragment, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    PMBIM_MESSAGE_ENTRY entry = CONTAINING_RECORD(link, MBIM_MESSAGE_ENTRY, Link);
    auto* message = static_cast<const UCHAR*>(entry->Buffer);
    ULONG length = entry->Length > MAXULONG ? MAXULONG : (ULONG)entry->Length;
    // The id is recorded once the entry is taken off the queue, even if it then fails to fit
    // below.
    if (length >= kMessageHeaderSize)
        MbimRecordDeliveredTid(context, MbimLoad32(message + kOffsetTransactionId));
    if (context->MbimTraceEnabled)
        TraceHexDump("Resp Buffer >>>>", message, length, 0, 0);
    size_t capacity = 0;
    auto* buffer = static_cast<PUCHAR>(MbbRequestGetBuffer(Fragment, &capacity));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    size_t bytes = 0;
    // A response larger than the host's buffer is dropped, not split: the entry is deleted and the
    // fragment fails.
    if (buffer == NULL || length > capacity) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "answer of %u bytes does not fit %llu: dropped", length,
                    (unsigned long long)capacity);
    } else {
        memcpy(buffer, message, length);
        // The lookup sees the host's buffer with both its capacity and the length actually
        // written.
        MBIM_SESSION_RECORD view = {NULL, buffer, capacity > MAXULONG ? ULONG(MAXULONG) : ULONG(capacity), length};
        IpcLookupMbimResponse(Device, &view);
        status = STATUS_SUCCESS;
        bytes = length;
    }
    DeleteEntry(entry);
    MbbRequestCompleteWithInformation(Fragment, status, bytes);
}

void EvtMbbDeviceSendServiceSessionData(WDFDEVICE, DSS_SESSION_ID, WDFMEMORY Data)
{
    // Completes each session-data write at once with success.
    MbbDeviceSendDeviceServiceSessionDataComplete(Data, STATUS_SUCCESS);
}

NTSTATUS MbimCpReadComplete(PLIST_ENTRY Messages, PKSPIN_LOCK Lock, WDFDEVICE Device)
{
    // Handles one message per call, from the head of the list; an empty list returns success.
    PLIST_ENTRY link = ExInterlockedRemoveHeadList(Messages, Lock);
    if (link == NULL)
        return STATUS_SUCCESS;
    PMBIM_MESSAGE_ENTRY entry = CONTAINING_RECORD(link, MBIM_MESSAGE_ENTRY, Link);
    // Nothing shorter than an MBIM header is classified or handed on.
    if (entry->Buffer == NULL || entry->Length < kMessageHeaderSize || entry->Length > MBIM_BRIDGE_BUFFER_SIZE) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "modem message of %llu bytes dropped",
                    (unsigned long long)entry->Length);
        DeleteEntry(entry);
        return STATUS_SUCCESS;
    }
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    auto* message = static_cast<const UCHAR*>(entry->Buffer);
    ULONG length = (ULONG)entry->Length;
    MBIM_ROUTE_INFO route;
    MbimParseRsp(message, length, &route);
    ULONG tid = MbimLoad32(message + kOffsetTransactionId);
    // A non-zero id above every id the host has sent is taken as the bridge's own. For example,
    // with the mark at 20, id 25 counts and 18 does not. Id 0 never counts.
    bool bridgeOwn = tid != 0 && tid > ReadULongAcquire(&context->HighestHostTid);
    // A modem-routed message with a bridge-owned id goes only to the bridge. A BOTH-routed one
    // still reaches the host as well.
    bool bridgeOnly = route.Route == MBIM_ROUTE_BRIDGE || (route.Route == MBIM_ROUTE_MODEM && bridgeOwn);
    PUCHAR copy = NULL;
    if (route.Route == MBIM_ROUTE_BRIDGE || route.Route == MBIM_ROUTE_BOTH || bridgeOwn) {
        copy = MbimBuildTransportCopy(message, length, route.Route, MBIM_SUBTYPE_NONE, MBIM_MODEM_COPY_TAG);
        if (copy == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "modem message dropped: no copy");
            DeleteEntry(entry);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (bridgeOnly) {
        // The copy was built with the parsed route, which may be MODEM, so the header is rewritten
        // to bridge.
        Store32(copy + offsetof(TransportMessageHeader, Route), MBIM_ROUTE_BRIDGE);
        SetCopySubType(copy, route.SubType);
        NTSTATUS status = SendMbimToIhv(copy, CopySize(length), IOCTL_IHV_WRITE_VENDOR_MESSAGE);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "modem message 0x%x to the bridge: %!STATUS!", tid, status);
        DeleteEntry(entry);
        ExFreePoolWithTag(copy, MBIM_MODEM_COPY_TAG);
        // Returns success even when the bridge send failed; the failure is only traced.
        return STATUS_SUCCESS;
    }
    // Added at the tail, so modem messages reach the host in arrival order, behind any local
    // answers put at the head.
    ExInterlockedInsertTailList(&ipc->HostResponses, &entry->Link, &ipc->HostResponseLock);
    // While the power policy is idle, the response notice waits up to 5 s in 100 ms steps.
    for (ULONG step = 0; step < kIdleWaitSteps && ReadBooleanAcquire(&context->IsPowerPolicyIdle); step++)
        SleepMs(kIdleWaitMs);
    MbbDeviceResponseAvailable(Device);
    if (copy != NULL) {
        // Only a BOTH route sends bridge copies here; any other copy is freed unsent.
        if (route.Route == MBIM_ROUTE_BOTH)
            SendRouteBothCopies(copy, length, route, IOCTL_IHV_WRITE_VENDOR_MESSAGE);
        ExFreePoolWithTag(copy, MBIM_MODEM_COPY_TAG);
    }
    return STATUS_SUCCESS;
}
