// The network adapter of an MBIM data session and its two packet queues.
#pragma once

#include <netadaptercx.h>

#include "kal.h"
#include "skbuff.h"

typedef struct _MBB_DEVICE_CONTEXT MBB_DEVICE_CONTEXT, *PMBB_DEVICE_CONTEXT;
typedef struct _NETPACKETQUEUE_CONTEXT NETPACKETQUEUE_CONTEXT, *PNETPACKETQUEUE_CONTEXT;

// Session ids that have a slot in the device's adapter table.
#define MBB_ADAPTER_SLOTS 42
#define MBB_RX_QUEUE_SLOTS 1

// The adapter's data-path figures (the device's datapath sizes).
#define MBB_RX_FRAGMENT_RING_HINT 8192
#define MBB_RX_MAX_FRAME 4096
#define MBB_TX_SKB_RECORD 480
#define MBB_TX_CCMNI_HEADER 16
#define MBB_TX_MAX_FRAME 4096
#define MBB_TX_BACKFILL (MBB_TX_SKB_RECORD + MBB_TX_CCMNI_HEADER)

// Waiting received packets in ring mode.
#define MBB_RX_RING_SLOTS 8192

// Adapter flags.
#define MBB_ADAPTER_INITIALISED 0x1
#define MBB_ADAPTER_TX_STARTED 0x2
#define MBB_ADAPTER_RX_STARTED 0x4

// Receive queue states.
#define MBB_RXQ_CREATED 0
#define MBB_RXQ_STARTED 1
#define MBB_RXQ_CANCELLING 2
#define MBB_RXQ_CANCELLED 3
#define MBB_RXQ_STOPPED 4

#define MBB_QUEUE_KIND_TX 0
#define MBB_QUEUE_KIND_RX 1

// Per-packet context arrays; the receive tag's first byte is one higher.
#define MBB_TX_PACKET_CONTEXT_TAG 0x436B5069u // "iPkC"
#define MBB_RX_PACKET_CONTEXT_TAG 0x436B506Au // "jPkC"

// The framework context of one adapter.
typedef struct _NETADAPTER_INSTANCE_CONTEXT {
    NETADAPTER Adapter;
    WDFDEVICE Device;
    PMBB_DEVICE_CONTEXT DeviceContext;
    PNETPACKETQUEUE_CONTEXT TxQueue;
    PNETPACKETQUEUE_CONTEXT RxQueues[MBB_RX_QUEUE_SLOTS];
    ULONG SessionId;
    volatile LONG Flags; // MBB_ADAPTER_*; both queues change it from their own threads
    // No checksum offload is declared: all stay clear.
    UCHAR TxChecksumIPv4, TxChecksumTcp, TxChecksumUdp;
    UCHAR RxChecksumIPv4, RxChecksumTcp, RxChecksumUdp;
    // Standard adapter keywords, kept and traced; nothing acts on them.
    ULONG WakeOnMagicPacket;
    ULONG ModernStandyWoLMagicPacket;
    ULONG DeviceSleepOnDisconnect;
} NETADAPTER_INSTANCE_CONTEXT, *PNETADAPTER_INSTANCE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETADAPTER_INSTANCE_CONTEXT, GetNetAdapterInstanceContext);

// One slot of the device's adapter table.
typedef struct _MBB_ADAPTER_SLOT {
    ULONG InUse;
    PNETADAPTER_INSTANCE_CONTEXT Adapter;
} MBB_ADAPTER_SLOT;

// What the driver remembers of one packet-ring element.
typedef struct _MBB_PACKET_ENTRY {
    ULONG PacketIndex;
    ULONG FragmentIndex;
    NET_PACKET* Packet;
    NET_FRAGMENT* Fragment;
    UINT64 LogicalAddress;
    struct sk_buff* Skb; // transmit: in flight
    PNETPACKETQUEUE_CONTEXT Queue;
    // Transmit: completed. Set by the completion on whatever thread completes it; only the queue's own
    // drain turns it into the packet's Scratch bit, which shares its byte with bits the queue writes.
    volatile LONG Completed;
} MBB_PACKET_ENTRY, *PMBB_PACKET_ENTRY;

typedef struct _NETPACKETQUEUE_CONTEXT {
    PNETADAPTER_INSTANCE_CONTEXT AdapterContext;
    ULONG QueueId;
    ULONG Kind; // MBB_QUEUE_KIND_*
    NETPACKETQUEUE Queue;
    volatile LONG NotificationEnabled;
    volatile LONG State; // MBB_RXQ_*
    const NET_RING_COLLECTION* Rings;
    NET_RING* PacketRing;
    NET_RING* FragmentRing;
    PMBB_PACKET_ENTRY Entries;
    NET_EXTENSION VirtualAddress;
    NET_EXTENSION LogicalAddress;
    NET_EXTENSION Checksum;
    NET_EXTENSION ReturnContext;
    // Guards the waiting list and, in ring mode, the ring's indexes.
    struct sk_buff_head Waiting;
    volatile LONG RingCount;
    struct sk_buff** Ring; // MBB_RX_RING_SLOTS, receive queues only
    LONG RingWrite;
    LONG RingRead;
} NETPACKETQUEUE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETPACKETQUEUE_CONTEXT, GetNetPacketQueueContext);

EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback_NetAdapter;
EVT_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback_NetAdapter;
EVT_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback_QueueContext;
EVT_NET_ADAPTER_CREATE_RXQUEUE EvtNetAdapterCreateQueue_Rx;
EVT_NET_ADAPTER_CREATE_TXQUEUE EvtNetAdapterCreateQueue_Tx;
EVT_NET_ADAPTER_RETURN_RX_BUFFER EvtReturnRxBuffer_Skb;
EVT_PACKET_QUEUE_ADVANCE EvtQueueAdvance_Rx, EvtQueueAdvance_Tx;
EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED EvtQueueSetNotificationEnabled_Rx, EvtQueueSetNotificationEnabled_Tx;
EVT_PACKET_QUEUE_CANCEL EvtQueueCancel_Rx, EvtQueueCancel_Tx;
EVT_PACKET_QUEUE_START EvtQueueStart_Rx, EvtQueueStart_Tx;
EVT_PACKET_QUEUE_STOP EvtQueueStop_Rx, EvtQueueStop_Tx;

// The five datapath sizes: receive ring hint, receive frame, skb record, ccmni header, transmit frame.
void Mbb_InitDatapathSizes(ULONG* Sizes);
// An skb record at the start of a transmit buffer of `Length` bytes (backfill included), its data
// after the backfill; NULL when the buffer cannot hold the backfill.
struct sk_buff* WwanTx_BuildSkb(PUCHAR Buffer, ULONG Length, PNETPACKETQUEUE_CONTEXT Queue);
// Layer-4 type of an IP packet (NetPacketLayer4TypeTcp/Udp) or 0; reads nothing beyond `Length`.
UINT8 WwanRx_Layer4Type(const struct sk_buff* Skb);
