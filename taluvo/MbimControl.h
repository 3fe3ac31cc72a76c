// The MBIM control path between MbbCx, the modem's MBIM port and the bridge below the driver, and the
// bridge link: the pull that brings the bridge's own messages, the transaction-id rules that keep the
// bridge's commands apart from the host's, and the record of ids delivered to the host.
#pragma once

#include <mbbcx.h>
#include <wdf.h>

#include <string.h>
#include <wwan_bridge.h>

#include "MbbDevice.h"
#include "MbimRouting.h"

// Pool tags: the bridge copy of a host message, a local service's answer, the bridge copy of a modem
// message, the pull buffer and the bridge's answers.
#define MBIM_HOST_COPY_TAG 0x57687271u   // 'qrhW'
#define MBIM_LOCAL_ANSWER_TAG 0x57637271u // 'qrcW'
#define MBIM_MODEM_COPY_TAG 0x576D7263u  // 'crmW'
#define MBIM_PULL_TAG 0x57637072u        // 'rpcW'

// Bytes of the pull buffer, and of a local service's answer buffer.
#define MBIM_BRIDGE_BUFFER_SIZE 0x8000

// Host sends above passive level wait for their work item this many 10-microsecond steps (3 s).
#define MBIM_SEND_STALL_STEPS 300000u

// The u32 at a message offset (MBIM and the bridge header are little-endian, like the host).
inline ULONG MbimLoad32(const UCHAR* At)
{
    ULONG value;
    memcpy(&value, At, sizeof(value));
    return value;
}

// The header {Route, SubType, Length}, the message and 8 zero bytes, as every bridge input carries them,
// in pool of the tag; NULL without memory.
PUCHAR MbimBuildTransportCopy(const void* Message, ULONG Length, ULONG Route, ULONG SubType, ULONG Tag);

// An answer for the host: a zeroed buffer of Capacity bytes in a memory object of the tag, with its
// entry as child object, so that deleting Memory frees both; NULL without memory.
PMBIM_MESSAGE_ENTRY MbimNewMessageEntry(WDFDEVICE Device, ULONG Capacity, ULONG Tag);
// The same with the buffer left as allocated, for a caller that fills it before anyone reads it (a port
// read into 32 KiB: zeroing each would cost as much as the read).
PMBIM_MESSAGE_ENTRY MbimNewMessageEntryUnfilled(WDFDEVICE Device, ULONG Capacity, ULONG Tag);

// Routes one host message and completes its MbbCx request.
NTSTATUS HandleCidRequest(WDFDEVICE Device, MBBREQUEST Request);
// The dispatch-level detour: the send runs in a passive-level work item.
void HandleCidRequest_DPC(WDFDEVICE Device, MBBREQUEST Request);
void HandleCidRequest_WorkItem(PVOID Argument);
// Hands one message to the current device's MBIM port: 0, or STATUS_UNSUCCESSFUL when it was refused.
NTSTATUS SendMbimToModem(PVOID Message, ULONG Length);
// One synchronous IOCTL to the bridge with the buffer as input and no output; its completion status.
NTSTATUS SendMbimToIhv(PVOID Buffer, ULONG Length, ULONG Code);

// Plugs (Plug TRUE) or ejects the COM child of a function type (ComBus.cpp; C linkage: tests of the
// control path take it over at link time).
extern "C" NTSTATUS WwanEnumerateInterface(WDFDEVICE Device, ULONG FunctionType, BOOLEAN Plug);

// The bridge link.
KSTART_ROUTINE CidprocessingThread;
// Starts the device's CID processing thread; one that ended by itself is joined first.
NTSTATUS StartCidProcessingThread(PMBB_DEVICE_CONTEXT Context);

// What one completed pull leads to.
typedef enum _CID_PULL_NEXT {
    CidPullAgain,  // pull again at once
    CidPullPause,  // the pull failed: pull again after a pause
    CidPullEnd,    // the thread ends (an answer could not be kept)
    CidPullReset,  // the bridge is gone: function-level reset, the thread ends
} CID_PULL_NEXT;
#define CID_PULL_RETRY_PAUSE_MS 100
CID_PULL_NEXT CidProcessPull(PMBB_DEVICE_CONTEXT Context, NTSTATUS Status, PUCHAR Buffer, ULONG_PTR Information);

// The id a bridge message leaves for the modem with, given the highest host id.
ULONG MbimShiftBridgeTid(ULONG Tid, ULONG HighestHostTid);
// The delivered-id record: an answer with id Tid handed to the host, and its missing-id slots.
void MbimRecordDeliveredTid(PMBB_DEVICE_CONTEXT Context, ULONG Tid);
BOOLEAN Insert_Tid(ULONG Id, PMBB_DEVICE_CONTEXT Context);
ULONG find_delete(ULONG Id, PMBB_DEVICE_CONTEXT Context);
