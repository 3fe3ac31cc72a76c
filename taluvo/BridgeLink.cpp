// The link to the bridge below the driver: synchronous IOCTLs that carry host commands and modem
// messages down, and the CID processing thread that keeps one pull pending at the bridge for its own
// messages to the modem and its answers to the host.
#include "MbimControl.h"

#include <wwan_bridge.h>

#include <host/interlocked.h>

#include <string.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "IpcContext.h"
#include "ModemEventActions.h"
#include "Trace.h"

namespace
{

constexpr ULONG kOffsetMessage = sizeof(TransportMessageHeader);
constexpr ULONG kOffsetHeaderLength = offsetof(TransportMessageHeader, Length);
constexpr ULONG kOffsetTransactionId = kOffsetMessage + 8;

// The element's message length when the element is whole inside what the bridge returned; 0 otherwise.
ULONG PulledMessageLength(const UCHAR* Buffer, ULONG_PTR Information)
{
    if (Buffer == NULL || Information < kOffsetMessage)
        return 0;
    ULONG_PTR room = (Information < MBIM_BRIDGE_BUFFER_SIZE ? Information : MBIM_BRIDGE_BUFFER_SIZE) - kOffsetMessage;
    ULONG length = MbimLoad32(Buffer + kOffsetHeaderLength);
    return length >= BRIDGE_MIN_ROUTED_MESSAGE && length <= room ? length : 0;
}

// The bridge's answer for the host, at the tail of the host response list.
bool QueueBridgeAnswer(PMBB_DEVICE_CONTEXT Context, const UCHAR* Message, ULONG Length)
{
    PMBIM_MESSAGE_ENTRY entry = MbimNewMessageEntry(Context->Device, Length, MBIM_PULL_TAG);
    if (entry == NULL)
        return false;
    memcpy(entry->Buffer, Message, Length);
    entry->Length = Length;
    PIPC_CONTEXT ipc = GetIpcContext(Context->Device);
    ExInterlockedInsertTailList(&ipc->HostResponses, &entry->Link, &ipc->HostResponseLock);
    MbbDeviceResponseAvailable(Context->Device);
    return true;
}

void PauseBeforePull(PMBB_DEVICE_CONTEXT Context)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * CID_PULL_RETRY_PAUSE_MS;
    KeWaitForSingleObject(&Context->CidThreadStopEvent, Executive, KernelMode, FALSE, &timeout);
}

// Joins a thread that was told to stop or ended by itself, and lets go of it.
NTSTATUS JoinCidThread(PMBB_DEVICE_CONTEXT Context)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Context->CidThreadObject != NULL) {
        status = KeWaitForSingleObject(Context->CidThreadObject, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Context->CidThreadObject);
        Context->CidThreadObject = NULL;
    }
    if (Context->CidThread != NULL) {
        ZwClose(Context->CidThread);
        Context->CidThread = NULL;
    }
    return status;
}

} // namespace

// Hazard kept: past host id 5000 a shifted id can fall below H, and its answer then follows the table.
ULONG MbimShiftBridgeTid(ULONG Tid, ULONG HighestHostTid)
{
    ULONG distance = Tid >= HighestHostTid ? Tid - HighestHostTid : HighestHostTid - Tid;
    return distance <= BRIDGE_TID_SHIFT_WINDOW ? Tid - BRIDGE_TID_SHIFT : Tid;
}

BOOLEAN Insert_Tid(ULONG Id, PMBB_DEVICE_CONTEXT Context)
{
    for (ULONG& slot : Context->MissingTids) {
        if (slot == 0) {
            slot = Id;
            return TRUE;
        }
    }
    return FALSE;
}

ULONG find_delete(ULONG Id, PMBB_DEVICE_CONTEXT Context)
{
    ULONG smallest = 0;
    ULONG* found = NULL;
    for (ULONG& slot : Context->MissingTids) {
        if (slot == 0)
            continue;
        if (slot == Id)
            found = &slot;
        else if (smallest == 0 || slot < smallest)
            smallest = slot;
    }
    if (found != NULL)
        *found = 0;
    if (smallest != 0)
        Context->DeliveredTidLowMark = smallest;
    return smallest;
}

void MbimRecordDeliveredTid(PMBB_DEVICE_CONTEXT Context, ULONG Tid)
{
    ULONG last = Context->DeliveredTidLast;
    if (Tid == last + 1) {
        if (Tid == Context->DeliveredTidLowMark + 1)
            Context->DeliveredTidLowMark = Tid;
        Context->DeliveredTidLast = Tid;
    } else if (Tid > last + 1) {
        for (ULONG id = last + 1; id != Tid && Insert_Tid(id, Context); id++) {
        }
        Context->DeliveredTidLast = Tid;
    } else if (Tid < last) {
        ULONG lowest = find_delete(Tid, Context);
        Context->DeliveredTidLowMark = lowest != 0 ? lowest : last;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "delivered 0x%x: last 0x%x, low mark 0x%x", Tid,
                Context->DeliveredTidLast, Context->DeliveredTidLowMark);
}

NTSTATUS SendMbimToIhv(PVOID Buffer, ULONG Length, ULONG Code)
{
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    if (device == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    WDFIOTARGET target = GetMbbDeviceContext(device)->IhvTarget;
    if (target == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFREQUEST request;
    NTSTATUS status = WdfRequestCreate(&attributes, target, &request);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    WDFMEMORY input;
    status = WdfMemoryCreatePreallocated(&attributes, Buffer, Length, &input);
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForIoctl(target, request, Code, input, NULL, NULL, NULL);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WdfRequestSend(request, target, &options);
        status = WdfRequestGetStatus(request);
    }
    WdfObjectDelete(request);
    return status;
}

CID_PULL_NEXT CidProcessPull(PMBB_DEVICE_CONTEXT Context, NTSTATUS Status, PUCHAR Buffer, ULONG_PTR Information)
{
    if (Status == STATUS_SUCCESS || Status == STATUS_IHV_HOST_ANSWER) {
        // The header's Length is the bridge's word: only an element whole inside the pull is used.
        ULONG length = PulledMessageLength(Buffer, Information);
        if (length == 0) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "bridge element of %llu bytes dropped",
                        (unsigned long long)Information);
            return CidPullAgain;
        }
        if (Status == STATUS_IHV_HOST_ANSWER)
            return QueueBridgeAnswer(Context, Buffer + kOffsetMessage, length) ? CidPullAgain : CidPullEnd;
        ULONG tid = MbimLoad32(Buffer + kOffsetTransactionId);
        ULONG shifted = MbimShiftBridgeTid(tid, ReadULongAcquire(&Context->HighestHostTid));
        memcpy(Buffer + kOffsetTransactionId, &shifted, sizeof(shifted));
        if (!NT_SUCCESS(SendMbimToModem(Buffer + kOffsetMessage, length)))
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "bridge message 0x%x refused by the modem", shifted);
        return CidPullAgain;
    }
    if (Status == STATUS_IHV_BRIDGE_GONE || Status == STATUS_IHV_BRIDGE_CLOSED)
        return CidPullReset;
    if (Status == STATUS_CANCELLED) {
        // The stop of the thread cancels its pull; anyone else's cancel is retried.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "pull cancelled");
        return CidPullAgain;
    }
    // No bridge below, or one that fails every pull: never spin on it.
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "pull failed: %!STATUS!", Status);
    return CidPullPause;
}

void CidprocessingThread(PVOID Argument)
{
    auto* context = static_cast<PMBB_DEVICE_CONTEXT>(Argument);
    WDFIOTARGET target = context->IhvTarget;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = context->Device;
    WDFREQUEST request = NULL;
    WDFMEMORY pull = NULL;
    PVOID buffer = NULL;
    CID_PULL_NEXT next = CidPullAgain;
    if (!NT_SUCCESS(WdfRequestCreate(&attributes, target, &request)) ||
        !NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, MBIM_PULL_TAG, MBIM_BRIDGE_BUFFER_SIZE, &pull,
                                    &buffer))) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "CID processing thread without its request or buffer");
        next = CidPullEnd;
    }
    while (next != CidPullEnd && next != CidPullReset && !ReadBooleanAcquire(&context->CidThreadStop)) {
        if (next == CidPullPause) {
            PauseBeforePull(context);
            if (ReadBooleanAcquire(&context->CidThreadStop))
                break;
        }
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
        if (!NT_SUCCESS(WdfRequestReuse(request, &reuse)))
            break;
        if (!NT_SUCCESS(WdfIoTargetFormatRequestForIoctl(target, request, IOCTL_IHV_READ_MESSAGE, NULL, NULL, pull,
                                                         NULL)))
            break;
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&context->PendingPull), request);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        WdfRequestSend(request, target, &options);
        next = CidProcessPull(context, WdfRequestGetStatus(request), static_cast<PUCHAR>(buffer),
                              WdfRequestGetInformation(request));
    }
    // Every way out lets go of the request and the buffer.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&context->PendingPull), NULL);
    if (pull != NULL)
        WdfObjectDelete(pull);
    if (request != NULL)
        WdfObjectDelete(request);
    // Whatever ended it, the thread is over: release-hardware does not cancel it but lets it go, and the
    // next start makes a new one.
    WriteBooleanRelease(&context->CidThreadStop, TRUE);
    if (next == CidPullReset) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "bridge gone: function-level reset");
        FLDR(context, TRUE);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "CID processing thread ends");
}

NTSTATUS StartCidProcessingThread(PMBB_DEVICE_CONTEXT Context)
{
    if (Context->CidThread != NULL) {
        if (!ReadBooleanAcquire(&Context->CidThreadStop))
            return STATUS_SUCCESS;
        JoinCidThread(Context);
    }
    if (Context->IhvTarget == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    // A target purged by an earlier release takes requests again.
    WdfIoTargetStart(Context->IhvTarget);
    WriteBooleanRelease(&Context->CidThreadStop, FALSE);
    KeInitializeEvent(&Context->CidThreadStopEvent, NotificationEvent, FALSE);
    NTSTATUS status =
        PsCreateSystemThread(&Context->CidThread, THREAD_ALL_ACCESS, NULL, NULL, NULL, CidprocessingThread, Context);
    if (!NT_SUCCESS(status)) {
        Context->CidThread = NULL;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "CID processing thread not started: %!STATUS!", status);
        return status;
    }
    PVOID object = NULL;
    if (NT_SUCCESS(ObReferenceObjectByHandle(Context->CidThread, SYNCHRONIZE, *PsThreadType, KernelMode, &object,
                                             NULL)))
        Context->CidThreadObject = static_cast<PKTHREAD>(object);
    return STATUS_SUCCESS;
}

void ReleaseEndedCidThread(PMBB_DEVICE_CONTEXT Context)
{
    if (Context->CidThread == NULL || !ReadBooleanAcquire(&Context->CidThreadStop) ||
        Context->CidThreadObject == KeGetCurrentThread())
        return;
    JoinCidThread(Context);
}

NTSTATUS CidprocessingThread_Cancel(PMBB_DEVICE_CONTEXT Context)
{
    WriteBooleanRelease(&Context->CidThreadStop, TRUE);
    if (Context->CidThread != NULL)
        KeSetEvent(&Context->CidThreadStopEvent, IO_NO_INCREMENT, FALSE);
    NTSTATUS status = JoinCidThread(Context);
    // The purge before the cancel was for the pull: the next start's notices must reach the bridge.
    if (Context->IhvTarget != NULL)
        WdfIoTargetStart(Context->IhvTarget);
    return status;
}

NTSTATUS MipcReadComplete(PLIST_ENTRY Messages, PKSPIN_LOCK Lock, WDFDEVICE)
{
    PLIST_ENTRY link = ExInterlockedRemoveHeadList(Messages, Lock);
    if (link == NULL)
        return STATUS_SUCCESS;
    PMBIM_MESSAGE_ENTRY entry = CONTAINING_RECORD(link, MBIM_MESSAGE_ENTRY, Link);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = entry->Length > MBIM_BRIDGE_BUFFER_SIZE ? 0 : (ULONG)entry->Length;
    if (entry->Buffer != NULL && length != 0) {
        // Framed like every bridge input; Route 0 keeps the bridge from rewriting the id at offset 24.
        PUCHAR copy =
            MbimBuildTransportCopy(entry->Buffer, length, TransportRouteModem, MBIM_SUBTYPE_NONE, MBIM_MODEM_COPY_TAG);
        if (copy != NULL) {
            SendMbimToIhv(copy, length + (ULONG)TRANSPORT_MESSAGE_OVERHEAD, IOCTL_IHV_WRITE_VENDOR_MESSAGE);
            ExFreePoolWithTag(copy, MBIM_MODEM_COPY_TAG);
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    entry->Buffer = NULL;
    entry->Length = 0;
    WdfObjectDelete(entry->Memory);
    return status;
}
