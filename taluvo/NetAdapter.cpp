// The network adapters of the MBIM data sessions: creation with their capabilities, and the packet
// queues that lend received skbs to the receive ring and build transmit skbs inside the transmit
// buffers' backfill.
#include "NetAdapter.h"

#include "CurrentDevice.h"
#include "Device.h"
#include "Driver.h"
#include "IpcContext.h"
#include "IpcNet.h"
#include "IpcPcie.h"
#include "MbbDevice.h"
#include "ModemEventActions.h"
#include "Registry.h"
#include "Trace.h"

// WwanTx_BuildSkb builds the sk_buff in the first MBB_TX_SKB_RECORD bytes of each transmit buffer.
// A larger struct would overlap the ccmni header and the payload behind it.
static_assert(sizeof(struct sk_buff) <= MBB_TX_SKB_RECORD, "the skb record fits in front of the ccmni header");

// Ten billion bits per second, reported by SetLinkLayer for both sending and receiving.
#define MBB_LINK_SPEED 10000000000ULL
#define MBB_MTU 1500
// Together with MBB_WAKE_PATTERN_SIZE, this allows up to 64 bitmap wake patterns of at most 256
// bytes each.
#define MBB_WAKE_PATTERNS 64
#define MBB_WAKE_PATTERN_SIZE 256
#define MBB_TX_FRAGMENT_RING_HINT 1024
// Recover polls every 200 ms, up to 300 times, so it waits at most 60 s for the crash state to
// end.
#define MBB_CRASH_WAIT_STEPS 300
#define MBB_CRASH_WAIT_STEP_MS 200

namespace
{

PNETADAPTER_INSTANCE_CONTEXT AdapterOf(NETPACKETQUEUE Queue)
{
    return GetNetPacketQueueContext(Queue)->AdapterContext;
}

void Notify(PNETPACKETQUEUE_CONTEXT Queue)
{
    // The flag is exchanged to 0 before telling the framework. Of several racing callers, only the
    // one that finds it 1 notifies, so each arming gives at most one notification.
    if (InterlockedExchange(&Queue->NotificationEnabled, 0) == 0)
        return;
    if (Queue->Kind == MBB_QUEUE_KIND_RX)
        NetRxQueueNotifyMoreReceivedPacketsAvailable(Queue->Queue);
    else
        NetTxQueueNotifyMoreCompletedPacketsAvailable(Queue->Queue);
}

// Whether the queue's next advance has something to hand back: packets parked (receive), or the oldest
// outstanding transmit packet finished.
bool HasWork(PNETPACKETQUEUE_CONTEXT Queue)
{
    if (Queue->Kind == MBB_QUEUE_KIND_RX) {
        // In ring mode RingCount is read without the list lock, which is why Park and Unpark
        // change it with interlocked operations.
        if (RxPerfOn == 1)
            return ReadAcquire(&Queue->RingCount) != 0;
        // A NULL lock means the Waiting list was never created, so nothing can be waiting.
        if (Queue->Waiting.lock == NULL)
            return false;
        WdfSpinLockAcquire(Queue->Waiting.lock);
        const bool waiting = Queue->Waiting.qlen != 0;
        WdfSpinLockRelease(Queue->Waiting.lock);
        return waiting;
    }
    NET_RING* packets = Queue->PacketRing;
    if (packets == NULL || packets->BeginIndex == packets->NextIndex)
        return false;
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
    // This is the same test DrainTx uses to return the oldest packet: a true result means the next
    // advance hands at least one packet back.
    return packet->Ignore || packet->Scratch || ReadAcquire(&Queue->Entries[packets->BeginIndex].Completed) != 0;
}

void SetNotification(PNETPACKETQUEUE_CONTEXT Queue, BOOLEAN Enabled)
{
    InterlockedExchange(&Queue->NotificationEnabled, Enabled ? 1 : 0);
    if (!Enabled) {
        // KeFlushQueuedDpcs returns only once the DPCs already queued have run, so any of them
        // that reads the cleared flag has finished before this returns.
        KeFlushQueuedDpcs();
        return;
    }
    // Packets parked or completed while the flag was clear found no one to tell, and the queue now sleeps
    // until told: tell it, or they wait for the next packet (for ever, once the traffic stops).
    if (HasWork(Queue))
        Notify(Queue);
}

// The started receive queue of the adapter of `LinkIndex`, or NULL; under the adapter-table lock.
PNETPACKETQUEUE_CONTEXT RxQueueOfLink(PMBB_DEVICE_CONTEXT Device, u32 LinkIndex)
{
    // Only receive queue 0 of an adapter is given packets. An index past the table, an unused slot
    // or a queue not started gives NULL, and the caller recycles the run.
    if (LinkIndex >= MBB_ADAPTER_SLOTS || !Device->Adapters[LinkIndex].InUse)
        return NULL;
    PNETADAPTER_INSTANCE_CONTEXT adapter = Device->Adapters[LinkIndex].Adapter;
    if (adapter == NULL)
        return NULL;
    PNETPACKETQUEUE_CONTEXT queue = adapter->RxQueues[0];
    if (queue == NULL || ReadAcquire(&queue->State) != MBB_RXQ_STARTED)
        return NULL;
    return queue;
}

// The adapter table and the adapters' receive-queue pointers change under this lock, and the receive
// path holds it from its lookup until it is done with the queue it found: what is withdrawn under it is
// out of use once the lock is released.
KIRQL LockAdapterTable(PMBB_DEVICE_CONTEXT Device)
{
    // KeAcquireSpinLock raises the IRQL to DISPATCH_LEVEL. The IRQL returned here must be passed
    // back to UnlockAdapterTable.
    KIRQL irql;
    KeAcquireSpinLock(&Device->AdapterTableLock, &irql);
    return irql;
}

void UnlockAdapterTable(PMBB_DEVICE_CONTEXT Device, KIRQL Irql)
{
    KeReleaseSpinLock(&Device->AdapterTableLock, Irql);
}

// Parks one packet; FALSE when the ring is full.
bool Park(PNETPACKETQUEUE_CONTEXT Queue, struct sk_buff* Skb)
{
    // Park, Unpark and HasWork all branch on RxPerfOn: 1 selects the fixed ring, and any other
    // value the unbounded Waiting list, which never refuses a packet.
    if (RxPerfOn != 1) {
        __skb_queue_tail(&Queue->Waiting, Skb);
        return true;
    }
    // In ring mode the ring is full once MBB_RX_RING_SLOTS packets are parked.
    if (Queue->RingCount >= MBB_RX_RING_SLOTS)
        return false;
    Queue->Ring[Queue->RingWrite] = Skb;
    // Example: with RingWrite at MBB_RX_RING_SLOTS - 1, the next packet goes to slot 0.
    Queue->RingWrite = (Queue->RingWrite + 1) % MBB_RX_RING_SLOTS;
    InterlockedIncrement(&Queue->RingCount);
    return true;
}

// The oldest waiting packet, with the list lock held.
struct sk_buff* Unpark(PNETPACKETQUEUE_CONTEXT Queue)
{
    if (RxPerfOn != 1)
        return __skb_dequeue(&Queue->Waiting);
    if (Queue->RingCount == 0)
        return NULL;
    struct sk_buff* skb = Queue->Ring[Queue->RingRead];
    // The slot is cleared so that the ring never holds a pointer to an skb that has already been
    // handed out.
    Queue->Ring[Queue->RingRead] = NULL;
    Queue->RingRead = (Queue->RingRead + 1) % MBB_RX_RING_SLOTS;
    InterlockedDecrement(&Queue->RingCount);
    return skb;
}

void Recycle(struct sk_buff* First)
{
    // skb_chain_recycle takes a whole chain linked by chain_next, so callers clear chain_next to
    // recycle a single skb.
    if (First != NULL)
        skb_chain_recycle(First);
}

// Every waiting packet, recycled as one chain.
void RecycleWaiting(PNETPACKETQUEUE_CONTEXT Queue)
{
    if (Queue->Waiting.lock == NULL)
        return;
    struct sk_buff* first = NULL;
    // last points at the chain_next to fill next, so each skb is appended in order without walking
    // the chain. The chain is recycled only after the lock is released.
    struct sk_buff** last = &first;
    WdfSpinLockAcquire(Queue->Waiting.lock);
    for (struct sk_buff* skb = Unpark(Queue); skb != NULL; skb = Unpark(Queue)) {
        skb->chain_next = NULL;
        *last = skb;
        last = &skb->chain_next;
    }
    WdfSpinLockRelease(Queue->Waiting.lock);
    Recycle(first);
}

NTSTATUS InitialiseAdapter(WDFDEVICE Device, PNETADAPTER_INSTANCE_CONTEXT Context)
{
    NTSTATUS status = MbbAdapterInitialize(Context->Adapter);
    if (!NT_SUCCESS(status))
        return status;
    PMBB_DEVICE_CONTEXT device = GetMbbDeviceContext(Device);
    Context->SessionId = MbbAdapterGetSessionId(Context->Adapter);
    InterlockedIncrement(&device->AdapterCount);
    // This flag tells the cleanup that the count was incremented and that the table slot may be
    // this adapter's.
    InterlockedOr(&Context->Flags, MBB_ADAPTER_INITIALISED);
    Context->DeviceContext = device;
    IpcNetTrackEntry(Device);
    // A session without a slot gets an adapter all the same; its packets are never matched.
    if (Context->SessionId < MBB_ADAPTER_SLOTS) {
        // Taken because WwanRx_IndicatePackets reads Adapters under the same lock.
        KIRQL irql = LockAdapterTable(device);
        device->Adapters[Context->SessionId].Adapter = Context;
        device->Adapters[Context->SessionId].InUse = 1;
        UnlockAdapterTable(device, irql);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "session %u has no adapter slot", Context->SessionId);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetLinkLayer(NETADAPTER Adapter)
{
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    // The same speed is given for sending and receiving.
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, MBB_LINK_SPEED, MBB_LINK_SPEED);
    NTSTATUS status = NetAdapterSetLinkLayerCapabilities(Adapter, &link);
    if (!NT_SUCCESS(status))
        return status;
    return NetAdapterSetLinkLayerMtuSize(Adapter, MBB_MTU);
}

NTSTATUS Mbb_SetWakeCapabilities(PNETADAPTER_INSTANCE_CONTEXT Context)
{
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    bitmap.BitmapPattern = TRUE;
    bitmap.MaximumPatternCount = MBB_WAKE_PATTERNS;
    bitmap.MaximumPatternSize = MBB_WAKE_PATTERN_SIZE;
    // Each capability returns the first failure, and the later ones are then not set.
    NTSTATUS status = NetAdapterWakeSetBitmapCapabilities(Context->Adapter, &bitmap);
    if (!NT_SUCCESS(status))
        return status;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES media;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(&media);
    media.MediaConnect = TRUE;
    media.MediaDisconnect = TRUE;
    status = NetAdapterWakeSetMediaChangeCapabilities(Context->Adapter, &media);
    if (!NT_SUCCESS(status))
        return status;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES filter;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(&filter);
    filter.PacketFilterMatch = TRUE;
    return NetAdapterWakeSetPacketFilterCapabilities(Context->Adapter, &filter);
}

NTSTATUS Mbb_SetDatapathCapabilities(PNETADAPTER_INSTANCE_CONTEXT Context)
{
    PMBB_DEVICE_CONTEXT device = Context->DeviceContext;
    // The device's DatapathSizes are filled again for every adapter; their indexes are those of
    // Mbb_InitDatapathSizes.
    Mbb_InitDatapathSizes(device->DatapathSizes);
    PIPC_CONTEXT ipc = GetIpcContext(Context->Device);
    NET_ADAPTER_DMA_CAPABILITIES dma;
    // Without a PCI device, the DMA capabilities are built with a NULL enabler.
    NET_ADAPTER_DMA_CAPABILITIES_INIT(&dma, ipc != NULL && ipc->PciDevice != NULL ? ipc->PciDevice->DmaEnabler : NULL);
    NET_ADAPTER_TX_CAPABILITIES tx;
    NET_ADAPTER_TX_CAPABILITIES_INIT_FOR_DMA(&tx, &dma, 1);
    // The backfill is the skb record plus the ccmni header, the two regions WwanTx_BuildSkb lays
    // out in front of the payload.
    tx.PayloadBackfill = device->DatapathSizes[2] + device->DatapathSizes[3];
    tx.FragmentRingNumberOfElementsHint = MBB_TX_FRAGMENT_RING_HINT;
    tx.MaximumFrameSize = device->DatapathSizes[4];
    // One fragment per packet, which EvtQueueAdvance_Tx relies on when it builds the skb from the
    // last fragment only.
    tx.MaximumNumberOfFragments = 1;
    NET_ADAPTER_RX_CAPABILITIES rx;
    // Driver-managed receive buffers are the skbs DrainRx lends, and they come back through
    // EvtReturnRxBuffer_Skb.
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, EvtReturnRxBuffer_Skb, device->DatapathSizes[1], 1);
    rx.FragmentRingNumberOfElementsHint = device->DatapathSizes[0];
    return NetAdapterSetDataPathCapabilities(Context->Adapter, &tx, &rx);
}

NTSTATUS CreateAndStart(WDFDEVICE Device, NETADAPTER_INIT* Init)
{
    NET_ADAPTER_DATAPATH_CALLBACKS callbacks;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&callbacks, EvtNetAdapterCreateQueue_Tx, EvtNetAdapterCreateQueue_Rx);
    NetAdapterInitSetDatapathCallbacks(Init, &callbacks);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETADAPTER_INSTANCE_CONTEXT);
    attributes.EvtCleanupCallback = EvtCleanupCallback_NetAdapter;
    attributes.EvtDestroyCallback = EvtDestroyCallback_NetAdapter;
    NETADAPTER adapter = NULL;
    NTSTATUS status = NetAdapterCreate(Init, &attributes, &adapter);
    if (!NT_SUCCESS(status))
        return status;
    PNETADAPTER_INSTANCE_CONTEXT context = GetNetAdapterInstanceContext(adapter);
    context->Adapter = adapter;
    context->Device = Device;
    context->DeviceContext = GetMbbDeviceContext(Device);
    // The table slot is filled before any capability is set. A failure at any step returns its
    // status without starting the adapter, and EvtMbbDeviceCreateAdapter then runs Recover.
    status = InitialiseAdapter(Device, context);
    if (!NT_SUCCESS(status))
        return status;
    status = Mbb_ReadConfiguration(context);
    if (!NT_SUCCESS(status))
        return status;
    status = SetLinkLayer(adapter);
    if (!NT_SUCCESS(status))
        return status;
    status = Mbb_SetWakeCapabilities(context);
    if (!NT_SUCCESS(status))
        return status;
    status = Mbb_SetDatapathCapabilities(context);
    if (!NT_SUCCESS(status))
        return status;
    return NetAdapterStart(adapter);
}

// After a failed creation (or a start with the reset delay set): a crash with minidump is given time
// to move on; otherwise the function is reset.
void Recover(WDFDEVICE Device, PIPC_CONTEXT Ipc)
{
    bool minidump = (ReadAcquire(&DumpFlags) & MBB_DUMP_FLAG_MINI) != 0;
    // The wait applies only to a crash with the minidump flag set and no RGU reset delay. Every
    // other case goes straight to the function reset.
    if (Ipc != NULL && ReadULongAcquire(&Ipc->State) == IpcModemStateCrash && minidump &&
        !ReadBooleanAcquire(&Ipc->RguResetDelay)) {
        // The loop ends early as soon as the state leaves Crash.
        for (int step = 0; step < MBB_CRASH_WAIT_STEPS && ReadULongAcquire(&Ipc->State) == IpcModemStateCrash;
             step++) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000LL * MBB_CRASH_WAIT_STEP_MS;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        // A crash that moved on within the wait needs no reset from here.
        if (ReadULongAcquire(&Ipc->State) != IpcModemStateCrash)
            return;
    }
    FLDR(GetMbbDeviceContext(Device), TRUE);
}

// The bytes of the skb's buffer from its data on: a received skb starts behind the engine's offset and
// the stripped prefix, so the room counted from the head would run past the buffer.
u32 RoomFromData(const struct sk_buff* Skb)
{
    // Data before head leaves no room at all.
    if (Skb->data < Skb->head)
        return 0;
    // end is an offset from head. Example: data 64 bytes past head with end at 2048 gives a room
    // of 1984 bytes; data past end gives 0.
    const u64 start = u64(Skb->data - Skb->head);
    return start <= Skb->end ? u32(Skb->end - start) : 0;
}

// Rx drain: waiting packets into the fragments NetAdapterCx has given back.
void DrainRx(PNETPACKETQUEUE_CONTEXT Queue)
{
    NET_RING* packets = Queue->PacketRing;
    NET_RING* fragments = Queue->FragmentRing;
    // BeginIndex up to NextIndex are the packets and fragments PostRx posted that still await
    // data. Filled ones are handed back by moving BeginIndex.
    UINT32 packetIndex = packets->BeginIndex;
    UINT32 fragmentIndex = fragments->BeginIndex;
    WdfSpinLockAcquire(Queue->Waiting.lock);
    // The loop stops at whichever runs out first: posted packets, posted fragments or parked skbs.
    while (packetIndex != packets->NextIndex && fragmentIndex != fragments->NextIndex) {
        struct sk_buff* skb = Unpark(Queue);
        if (skb == NULL)
            break;
        // Only a linear packet within the frame and within its own buffer can be lent as one fragment.
        const u32 room = RoomFromData(skb);
        if (skb->data_len != 0 || skb->len > MBB_RX_MAX_FRAME || skb->len > room) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "received packet of %u bytes not lendable", skb->len);
            skb->chain_next = NULL;
            Recycle(skb);
            // A dropped skb uses no ring slot, so the next parked skb gets the same packet and
            // fragment.
            continue;
        }
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packetIndex);
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, fragmentIndex);
        packet->FragmentIndex = fragmentIndex;
        packet->FragmentCount = 1;
        RtlZeroMemory(&packet->Layout, sizeof(packet->Layout));
        fragment->ValidLength = skb->len;
        // Capacity runs from the data to the buffer's end, the room RoomFromData checked the
        // length against.
        fragment->Capacity = room;
        fragment->Offset = 0;
        NetExtensionGetFragmentVirtualAddress(&Queue->VirtualAddress, fragmentIndex)->VirtualAddress = skb->data;
        // The skb itself is the return context, given back to EvtReturnRxBuffer_Skb once the stack
        // is done with the buffer.
        NetExtensionGetFragmentReturnContext(&Queue->ReturnContext, fragmentIndex)->Handle = skb;
        if (Queue->Checksum.Enabled)
            packet->Layout.Layer4Type = WwanRx_Layer4Type(skb) & 0xF;
        packetIndex = NetRingIncrementIndex(packets, packetIndex);
        fragmentIndex = NetRingIncrementIndex(fragments, fragmentIndex);
    }
    // Both BeginIndex values move under the list lock, after the last filled pair.
    packets->BeginIndex = packetIndex;
    fragments->BeginIndex = fragmentIndex;
    WdfSpinLockRelease(Queue->Waiting.lock);
}

void PostRx(PNETPACKETQUEUE_CONTEXT Queue)
{
    NET_RING* packets = Queue->PacketRing;
    NET_RING* fragments = Queue->FragmentRing;
    // Every free element is claimed, one fragment per packet. This pairing lets
    // WwanRx_FlushNetCxQueue move the fragments by the packet count.
    while (packets->NextIndex != packets->EndIndex && fragments->NextIndex != fragments->EndIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->NextIndex);
        packet->Ignore = 0;
        packet->Scratch = 0;
        PMBB_PACKET_ENTRY entry = &Queue->Entries[packets->NextIndex];
        // A leftover skb is only traced; the entry is overwritten either way.
        if (entry->Skb != NULL)
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "receive entry %u still held an skb", packets->NextIndex);
        *entry = MBB_PACKET_ENTRY{packets->NextIndex, fragments->NextIndex, packet,
                                  NetRingGetFragmentAtIndex(fragments, fragments->NextIndex), 0, NULL, Queue, 0};
        packets->NextIndex = NetRingIncrementIndex(packets, packets->NextIndex);
        fragments->NextIndex = NetRingIncrementIndex(fragments, fragments->NextIndex);
    }
}

void WwanRx_FlushNetCxQueue(PNETPACKETQUEUE_CONTEXT Queue)
{
    NET_RING* packets = Queue->PacketRing;
    NET_RING* fragments = Queue->FragmentRing;
    // Example: with BeginIndex 5 and NextIndex 9, four packets are marked Ignore and handed back,
    // and the fragment BeginIndex moves on by four as well.
    UINT32 count = NetRingGetRangeCount(packets, packets->BeginIndex, packets->NextIndex);
    for (UINT32 index = packets->BeginIndex; index != packets->NextIndex; index = NetRingIncrementIndex(packets, index)) {
        PMBB_PACKET_ENTRY entry = &Queue->Entries[index];
        if (entry->Skb != NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "receive entry %u held an skb at cancel", index);
            entry->Skb = NULL;
        }
        NetRingGetPacketAtIndex(packets, index)->Ignore = 1;
    }
    packets->BeginIndex = packets->NextIndex;
    fragments->BeginIndex = NetRingAdvanceIndex(fragments, fragments->BeginIndex, count);
}

void DrainTx(PNETPACKETQUEUE_CONTEXT Queue)
{
    NET_RING* packets = Queue->PacketRing;
    NET_RING* fragments = Queue->FragmentRing;
    UINT32 index = packets->BeginIndex;
    // Packets go back strictly in order: the first one still outstanding and not completed stops
    // the drain, even if later ones have completed.
    while (index != packets->NextIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
        if (!packet->Ignore) {
            if (!packet->Scratch) {
                if (ReadAcquire(&Queue->Entries[index].Completed) == 0)
                    break;
                // Scratch marks the packet as done, in the same way as the packets
                // EvtQueueAdvance_Tx drops without sending.
                packet->Scratch = 1;
            }
            // Ignored packets consumed no fragments at advance, so only the others move the
            // fragment BeginIndex by their FragmentCount.
            fragments->BeginIndex = NetRingAdvanceIndex(fragments, fragments->BeginIndex, packet->FragmentCount);
        }
        index = NetRingIncrementIndex(packets, index);
    }
    packets->BeginIndex = index;
}

NTSTATUS CreateQueueContext(PNETADAPTER_INSTANCE_CONTEXT Adapter, NETPACKETQUEUE Queue, ULONG QueueId, ULONG Kind)
{
    PNETPACKETQUEUE_CONTEXT context = GetNetPacketQueueContext(Queue);
    context->AdapterContext = Adapter;
    context->QueueId = QueueId;
    context->Kind = Kind;
    context->Queue = Queue;
    // CREATED is not STARTED, so RxQueueOfLink ignores the queue until EvtQueueStart_Rx runs.
    context->State = MBB_RXQ_CREATED;
    bool rx = Kind == MBB_QUEUE_KIND_RX;
    if (rx) {
        // Published under the table lock, which the receive path holds while it looks the queue
        // up.
        KIRQL irql = LockAdapterTable(Adapter->DeviceContext);
        Adapter->RxQueues[QueueId] = context;
        UnlockAdapterTable(Adapter->DeviceContext, irql);
    } else {
        // The transmit queue pointer is set without the lock; the receive path never reads it.
        Adapter->TxQueue = context;
    }
    context->Rings = rx ? NetRxQueueGetRingCollection(Queue) : NetTxQueueGetRingCollection(Queue);
    context->PacketRing = NetRingCollectionGetPacketRing(context->Rings);
    context->FragmentRing = NetRingCollectionGetFragmentRing(context->Rings);
    // One entry per packet-ring element, indexed by packet index in both directions.
    size_t entries = context->PacketRing->NumberOfElements;
    context->Entries = static_cast<PMBB_PACKET_ENTRY>(ExAllocatePool2(
        POOL_FLAG_NON_PAGED, entries * sizeof(MBB_PACKET_ENTRY), rx ? MBB_RX_PACKET_CONTEXT_TAG : MBB_TX_PACKET_CONTEXT_TAG));
    if (context->Entries == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto query = [&](PCWSTR name, ULONG version, NET_EXTENSION_TYPE type, NET_EXTENSION* extension) {
        NET_EXTENSION_QUERY q;
        NET_EXTENSION_QUERY_INIT(&q, name, version, type);
        if (rx)
            NetRxQueueGetExtension(Queue, &q, extension);
        else
            NetTxQueueGetExtension(Queue, &q, extension);
    };
    query(NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1,
          NetExtensionTypeFragment, &context->VirtualAddress);
    query(NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_NAME, NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_VERSION_1,
          NetExtensionTypeFragment, &context->LogicalAddress);
    query(NET_PACKET_EXTENSION_CHECKSUM_NAME, NET_PACKET_EXTENSION_CHECKSUM_VERSION_1, NetExtensionTypePacket,
          &context->Checksum);
    if (!rx)
        return STATUS_SUCCESS;
    // Only a receive queue gets the return-context extension, the skb ring and the Waiting list.
    query(NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1,
          NetExtensionTypeFragment, &context->ReturnContext);
    context->Ring = static_cast<struct sk_buff**>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, MBB_RX_RING_SLOTS * sizeof(struct sk_buff*), MBB_RX_PACKET_CONTEXT_TAG));
    if (context->Ring == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    skb_queue_head_init(&context->Waiting);
    // A NULL lock after initialisation means the list could not be set up; HasWork and
    // RecycleWaiting test for the same NULL.
    return context->Waiting.lock != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CreateQueue(NETADAPTER Adapter, void* Init, ULONG Kind)
{
    bool rx = Kind == MBB_QUEUE_KIND_RX;
    ULONG id = rx ? NetRxQueueInitGetQueueId(static_cast<NETRXQUEUE_INIT*>(Init))
                  : NetTxQueueInitGetQueueId(static_cast<NETTXQUEUE_INIT*>(Init));
    // A receive queue id must fit the RxQueues table. A transmit queue id is not checked, as each
    // adapter keeps a single TxQueue.
    if (rx && id >= MBB_RX_QUEUE_SLOTS)
        return STATUS_INVALID_PARAMETER;
    NET_PACKET_QUEUE_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETPACKETQUEUE_CONTEXT);
    attributes.EvtDestroyCallback = EvtDestroyCallback_QueueContext;
    NETPACKETQUEUE queue = NULL;
    NTSTATUS status;
    if (rx) {
        NET_PACKET_QUEUE_CONFIG_INIT(&config, EvtQueueAdvance_Rx, EvtQueueSetNotificationEnabled_Rx, EvtQueueCancel_Rx);
        config.EvtStart = EvtQueueStart_Rx;
        config.EvtStop = EvtQueueStop_Rx;
        status = NetRxQueueCreate(static_cast<NETRXQUEUE_INIT*>(Init), &attributes, &config, &queue);
    } else {
        NET_PACKET_QUEUE_CONFIG_INIT(&config, EvtQueueAdvance_Tx, EvtQueueSetNotificationEnabled_Tx, EvtQueueCancel_Tx);
        config.EvtStart = EvtQueueStart_Tx;
        config.EvtStop = EvtQueueStop_Tx;
        status = NetTxQueueCreate(static_cast<NETTXQUEUE_INIT*>(Init), &attributes, &config, &queue);
    }
    if (!NT_SUCCESS(status))
        return status;
    return CreateQueueContext(GetNetAdapterInstanceContext(Adapter), queue, id, Kind);
}

} // namespace

void Mbb_InitDatapathSizes(ULONG* Sizes)
{
    // Mbb_SetDatapathCapabilities reads these by index: 0 is the receive fragment hint, 1 the
    // receive frame size, 2 plus 3 the transmit backfill and 4 the transmit frame size. Sizes must
    // hold five values.
    Sizes[0] = MBB_RX_FRAGMENT_RING_HINT;
    Sizes[1] = MBB_RX_MAX_FRAME;
    Sizes[2] = MBB_TX_SKB_RECORD;
    Sizes[3] = MBB_TX_CCMNI_HEADER;
    Sizes[4] = MBB_TX_MAX_FRAME;
}

NTSTATUS EvtMbbDeviceCreateAdapter(WDFDEVICE Device, NETADAPTER_INIT* Init)
{
    NTSTATUS status = CreateAndStart(Device, Init);
    PIPC_CONTEXT ipc = GetIpcContext(Device);
    bool delayed = ipc != NULL && ipc->RguResetDelay;
    // Only a success without the RGU reset delay returns here. A failure, or a delay set by an
    // earlier report, runs Recover, and the creation status is returned either way.
    if (NT_SUCCESS(status) && !delayed)
        return status;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "adapter creation: %!STATUS!, reset delay %u", status,
                delayed ? 1u : 0u);
    Recover(Device, ipc);
    return status;
}

void EvtCleanupCallback_NetAdapter(WDFOBJECT Object)
{
    // The table must not lend this adapter to the receive path once it goes.
    PNETADAPTER_INSTANCE_CONTEXT context = GetNetAdapterInstanceContext(static_cast<NETADAPTER>(Object));
    PMBB_DEVICE_CONTEXT device = context->DeviceContext;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "adapter of session %u cleanup", context->SessionId);
    // An adapter never initialised, or already cleaned up, is left alone; the flag cleared below
    // makes a second cleanup return here.
    if (device == NULL || !(context->Flags & MBB_ADAPTER_INITIALISED))
        return;
    KIRQL irql = LockAdapterTable(device);
    // The slot is cleared only if it still holds this adapter, so a newer adapter of the same
    // session keeps its slot.
    if (context->SessionId < MBB_ADAPTER_SLOTS && device->Adapters[context->SessionId].Adapter == context) {
        device->Adapters[context->SessionId].InUse = 0;
        device->Adapters[context->SessionId].Adapter = NULL;
    }
    UnlockAdapterTable(device, irql);
    InterlockedDecrement(&device->AdapterCount);
    InterlockedAnd(&context->Flags, ~MBB_ADAPTER_INITIALISED);
}

void EvtDestroyCallback_NetAdapter(WDFOBJECT Object)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "adapter %p destroyed", Object);
}

NTSTATUS EvtNetAdapterCreateQueue_Rx(NETADAPTER Adapter, NETRXQUEUE_INIT* Init)
{
    return CreateQueue(Adapter, Init, MBB_QUEUE_KIND_RX);
}

NTSTATUS EvtNetAdapterCreateQueue_Tx(NETADAPTER Adapter, NETTXQUEUE_INIT* Init)
{
    return CreateQueue(Adapter, Init, MBB_QUEUE_KIND_TX);
}

void EvtDestroyCallback_QueueContext(WDFOBJECT Object)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(static_cast<NETPACKETQUEUE>(Object));
    PNETADAPTER_INSTANCE_CONTEXT adapter = queue->AdapterContext;
    if (queue->Kind == MBB_QUEUE_KIND_RX) {
        // Withdrawn first: a receive path that found the queue is done with it once the lock is free.
        if (adapter != NULL && adapter->DeviceContext != NULL) {
            KIRQL irql = LockAdapterTable(adapter->DeviceContext);
            if (queue->QueueId < MBB_RX_QUEUE_SLOTS && adapter->RxQueues[queue->QueueId] == queue)
                adapter->RxQueues[queue->QueueId] = NULL;
            UnlockAdapterTable(adapter->DeviceContext, irql);
        }
        // Once withdrawn, the queue can get no new packets, so what is still parked is recycled
        // and only then is the list released and the ring freed.
        RecycleWaiting(queue);
        skb_queue_head_release(&queue->Waiting);
        if (queue->Ring != NULL)
            ExFreePoolWithTag(queue->Ring, MBB_RX_PACKET_CONTEXT_TAG);
    } else if (adapter != NULL && adapter->TxQueue == queue) {
        adapter->TxQueue = NULL;
    }
    // Entries were allocated with the tag of the queue's kind, so the same tag frees them here.
    if (queue->Entries != NULL)
        ExFreePoolWithTag(queue->Entries,
                          queue->Kind == MBB_QUEUE_KIND_RX ? MBB_RX_PACKET_CONTEXT_TAG : MBB_TX_PACKET_CONTEXT_TAG);
    queue->Entries = NULL;
    queue->Ring = NULL;
}

UINT8 WwanRx_Layer4Type(const struct sk_buff* Skb)
{
    const u8* data = Skb->data;
    u32 length = Skb->len;
    u8 protocol = 0;
    // The version is the high nibble of the first byte; a first byte of 0x45 gives 4. IPv4 needs
    // its 20-byte header and keeps the protocol at byte 9, while IPv6 needs 40 bytes and keeps the
    // next header at byte 6.
    if (length >= 20 && (data[0] >> 4) == 4) {
        protocol = data[9];
    } else if (length >= 40 && (data[0] >> 4) == 6) {
        u16 fragmentOffset = 0;
        protocol = data[6];
        // Extension headers are skipped from offset 40; a negative result leaves the type
        // unspecified.
        if (skb_skip_ipv6_exthdr(Skb, 40, &protocol, &fragmentOffset) < 0)
            return 0;
    }
    // 6 is TCP and 17 is UDP; any other protocol, or a packet too short or of another version,
    // gives 0.
    if (protocol == 6)
        return NetPacketLayer4TypeTcp;
    if (protocol == 17)
        return NetPacketLayer4TypeUdp;
    return 0;
}

extern "C" void WwanRx_IndicatePackets(struct sk_buff* First, ULONG Count)
{
    // The chain is walked through chain_next rather than counted.
    UNREFERENCED_PARAMETER(Count);
    if (First == NULL)
        return;
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    PMBB_DEVICE_CONTEXT deviceContext = device != NULL ? GetMbbDeviceContext(device) : NULL;
    // Each run of packets of one link goes to that link's queue under that queue's lock only, the queue
    // kept alive by the adapter-table lock until the run is parked and the queue told.
    struct sk_buff* skb = First;
    while (skb != NULL) {
        u32 link = skb->link_index;
        KIRQL irql = PASSIVE_LEVEL;
        PNETPACKETQUEUE_CONTEXT queue = NULL;
        if (deviceContext != NULL) {
            irql = LockAdapterTable(deviceContext);
            queue = RxQueueOfLink(deviceContext, link);
            // With no started queue the lock is released at once, since nothing is parked under
            // it.
            if (queue == NULL)
                UnlockAdapterTable(deviceContext, irql);
        }
        if (queue == NULL) {
            struct sk_buff* run = skb;
            struct sk_buff* last = skb;
            // The whole run of packets for this link is recycled, and the walk goes on with the
            // first packet of another link.
            while (last->chain_next != NULL && last->chain_next->link_index == link)
                last = last->chain_next;
            skb = last->chain_next;
            last->chain_next = NULL;
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "no started receive queue for link %u", link);
            Recycle(run);
            continue;
        }
        WdfSpinLockAcquire(queue->Waiting.lock);
        // A cancel that won the lock has already emptied the queue for good.
        if (ReadAcquire(&queue->State) != MBB_RXQ_STARTED) {
            WdfSpinLockRelease(queue->Waiting.lock);
            UnlockAdapterTable(deviceContext, irql);
            // skb is not advanced: on the next pass RxQueueOfLink no longer finds a started queue,
            // and the run is recycled.
            continue;
        }
        struct sk_buff* dropped = NULL;
        while (skb != NULL && skb->link_index == link) {
            struct sk_buff* next = skb->chain_next;
            skb->chain_next = NULL;
            // Park fails only in ring mode, once the ring is full.
            if (!Park(queue, skb)) {
                // The ring is full: this packet and the rest of the chain are dropped.
                skb->chain_next = next;
                dropped = skb;
                skb = NULL;
                break;
            }
            skb = next;
        }
        WdfSpinLockRelease(queue->Waiting.lock);
        // The notification comes after the list lock is released but before the table lock is, so
        // the queue cannot be withdrawn in between.
        Notify(queue);
        UnlockAdapterTable(deviceContext, irql);
        if (dropped != NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "receive ring full: rest of chain dropped");
            // The dropped rest of the chain may also hold other links' packets; it is recycled
            // only after both locks are released.
            Recycle(dropped);
        }
    }
}

void EvtQueueAdvance_Rx(NETPACKETQUEUE Queue)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(Queue);
    // Filled packets are returned first, and then every free element is claimed again.
    DrainRx(queue);
    PostRx(queue);
}

void EvtReturnRxBuffer_Skb(NETADAPTER, PVOID, NET_FRAGMENT_RETURN_CONTEXT_HANDLE ReturnContext)
{
    auto* skb = static_cast<struct sk_buff*>(ReturnContext);
    if (skb == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "receive buffer returned without its skb");
        return;
    }
    // chain_next is cleared so that Recycle frees only this skb and not what followed it in its
    // old chain.
    skb->chain_next = NULL;
    Recycle(skb);
}

void EvtQueueSetNotificationEnabled_Rx(NETPACKETQUEUE Queue, BOOLEAN Enabled)
{
    SetNotification(GetNetPacketQueueContext(Queue), Enabled);
}

void EvtQueueSetNotificationEnabled_Tx(NETPACKETQUEUE Queue, BOOLEAN Enabled)
{
    SetNotification(GetNetPacketQueueContext(Queue), Enabled);
}

void EvtQueueCancel_Rx(NETPACKETQUEUE Queue)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(Queue);
    WdfSpinLockAcquire(queue->Waiting.lock);
    InterlockedAnd(&queue->AdapterContext->Flags, ~MBB_ADAPTER_RX_STARTED);
    // The state changes under the list lock. WwanRx_IndicatePackets, which holds the same lock
    // while parking, has either parked before this point or sees the state as not started.
    InterlockedExchange(&queue->State, MBB_RXQ_CANCELLING);
    WdfSpinLockRelease(queue->Waiting.lock);
    // The posted packets go back to the framework marked Ignore.
    WwanRx_FlushNetCxQueue(queue);
    InterlockedExchange(&queue->State, MBB_RXQ_CANCELLED);
    // Whatever was still parked is recycled after the state reads CANCELLED.
    RecycleWaiting(queue);
}

void EvtQueueStart_Rx(NETPACKETQUEUE Queue)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(Queue);
    InterlockedOr(&queue->AdapterContext->Flags, MBB_ADAPTER_RX_STARTED);
    // The queue is marked started before IpcDpmaifDLQMask is called.
    InterlockedExchange(&queue->State, MBB_RXQ_STARTED);
    IpcDpmaifDLQMask(FALSE);
}

void EvtQueueStop_Rx(NETPACKETQUEUE Queue)
{
    // Once stopped, RxQueueOfLink no longer returns the queue, and packets for its link are
    // recycled.
    InterlockedExchange(&GetNetPacketQueueContext(Queue)->State, MBB_RXQ_STOPPED);
}

struct sk_buff* WwanTx_BuildSkb(PUCHAR Buffer, ULONG Length, PNETPACKETQUEUE_CONTEXT Queue)
{
    UNREFERENCED_PARAMETER(Queue);
    // A buffer shorter than the backfill gives NULL, and EvtQueueAdvance_Tx drops the packet.
    if (Buffer == NULL || Length < MBB_TX_BACKFILL)
        return NULL;
    auto* skb = reinterpret_cast<struct sk_buff*>(Buffer);
    RtlZeroMemory(skb, sizeof(*skb));
    // Marks the skb as built in an adapter packet's buffer.
    skb->owner_marker = SKB_ADAPTER_PACKET_MARKER;
    // The ccmni layer pushes its header into the 16 bytes between the record and the data.
    skb->head = Buffer + MBB_TX_SKB_RECORD;
    // Example: with record size R, a backfill of R + 16 and a buffer of Length L, len is L - R -
    // 16 and tail is 16 + len = L - R. That is end and buf_size as well, so head through end spans
    // the header and the payload.
    skb->data = Buffer + MBB_TX_BACKFILL;
    skb->len = Length - MBB_TX_BACKFILL;
    skb->tail = MBB_TX_BACKFILL - MBB_TX_SKB_RECORD + skb->len;
    skb->end = skb->tail;
    skb->buf_size = Length - MBB_TX_SKB_RECORD;
    skb->users = 1;
    skb->dataref = 1;
    return skb;
}

void EvtQueueAdvance_Tx(NETPACKETQUEUE Queue)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(Queue);
    PNETADAPTER_INSTANCE_CONTEXT adapter = queue->AdapterContext;
    PMBB_DEVICE_CONTEXT device = adapter->DeviceContext;
    NET_RING* packets = queue->PacketRing;
    NET_RING* fragments = queue->FragmentRing;
    // Every new packet up to EndIndex is taken. A packet with no fragments yet stops the loop, and
    // the next advance retries it.
    while (packets->NextIndex != packets->EndIndex) {
        UINT32 packetIndex = packets->NextIndex;
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packetIndex);
        struct sk_buff* skb = NULL;
        if (packet->Ignore) {
            // An ignored packet consumes no fragments and gets no skb; Scratch lets DrainTx return
            // it.
            packet->Scratch = 1;
            packets->NextIndex = NetRingIncrementIndex(packets, packetIndex);
            continue;
        }
        if (device == NULL || ReadULongAcquire(&device->DeviceState) != MBB_DEVICE_STATE_READY ||
            ReadBooleanAcquire(&device->SurpriseRemoved)) {
            // With the device not ready, or removed, the packet is dropped unsent. Its fragments
            // are still consumed, and Scratch lets DrainTx return it at once.
            packet->Scratch = 1;
        } else {
            if (packet->FragmentCount == 0)
                break;
            if (packet->FragmentCount > 1)
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "transmit packet of %u fragments", packet->FragmentCount);
            // The last fragment is used; with the single fragment the capabilities allow, that is
            // the packet's own fragment.
            UINT32 fragmentIndex = NetRingAdvanceIndex(fragments, packet->FragmentIndex, packet->FragmentCount - 1u);
            NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, fragmentIndex);
            PMBB_PACKET_ENTRY entry = &queue->Entries[packetIndex];
            // The logical address is 0 when its extension is not enabled.
            UINT64 logical = queue->LogicalAddress.Enabled
                                 ? NetExtensionGetFragmentLogicalAddress(&queue->LogicalAddress, fragmentIndex)->LogicalAddress
                                 : 0;
            *entry = MBB_PACKET_ENTRY{packetIndex, fragmentIndex, packet, fragment, logical, NULL, queue, 0};
            auto* base = static_cast<PUCHAR>(
                NetExtensionGetFragmentVirtualAddress(&queue->VirtualAddress, fragmentIndex)->VirtualAddress);
            skb = WwanTx_BuildSkb(base != NULL ? base + fragment->Offset : NULL, ULONG(fragment->ValidLength), queue);
            packet->Scratch = 0;
            if (skb != NULL) {
                skb->chain_next = NULL;
                skb->adapter_entry = entry;
                entry->Skb = skb;
            } else {
                // Too short to carry the backfill: completed as dropped rather than stalling the drain.
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "transmit buffer of %u bytes dropped",
                            ULONG(fragment->ValidLength));
                packet->Scratch = 1;
            }
        }
        // The indexes move on before the skb is posted. Once posted, its completion may arrive at
        // any time and mark the entry.
        fragments->NextIndex = NetRingAdvanceIndex(fragments, fragments->NextIndex, packet->FragmentCount);
        packets->NextIndex = NetRingIncrementIndex(packets, packetIndex);
        if (skb != NULL)
            IpcNetPostWrite(skb, &device->SessionRecord, adapter->SessionId, 1);
    }
    // Draining after posting hands back whatever has completed or was dropped in this pass.
    DrainTx(queue);
}

// A chain released by one DPMAIF queue mixes the packets of every session sent through it: each queue
// with a packet marked is told after its marks, or an armed queue whose ring is full sleeps for good.
extern "C" void WwanTx_IndicateCompletions(struct sk_buff* Chain)
{
    PNETPACKETQUEUE_CONTEXT marked = NULL;
    for (struct sk_buff* skb = Chain; skb != NULL;) {
        struct sk_buff* next = skb->chain_next;
        skb->chain_next = NULL;
        auto* entry = static_cast<PMBB_PACKET_ENTRY>(skb->adapter_entry);
        // An skb whose entry was taken back by a cancel, or that the entry no longer holds, is
        // only traced.
        if (entry != NULL && entry->Skb == skb) {
            entry->Skb = NULL;
            skb->adapter_entry = NULL;
            // Set with an interlocked write; DrainTx and HasWork read it with acquire ordering.
            InterlockedExchange(&entry->Completed, 1);
            // A chain may mix the sessions' packets: each queue marked is told once its run ends,
            // or one whose ring is full would wait for ever.
            if (marked != NULL && marked != entry->Queue)
                Notify(marked);
            marked = entry->Queue;
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "completed skb %p has no transmit packet", skb);
        }
        skb = next;
    }
    if (marked != NULL)
        Notify(marked);
}

extern "C" ULONG IpcNetCompleteTxChain(struct sk_buff* First)
{
    ULONG count = 0;
    // The chain is counted before WwanTx_IndicateCompletions runs, because that walk clears each
    // chain_next.
    for (struct sk_buff* skb = First; skb != NULL; skb = skb->chain_next)
        count++;
    WwanTx_IndicateCompletions(First);
    return count;
}

void EvtQueueCancel_Tx(NETPACKETQUEUE Queue)
{
    PNETPACKETQUEUE_CONTEXT queue = GetNetPacketQueueContext(Queue);
    InterlockedAnd(&queue->AdapterContext->Flags, ~MBB_ADAPTER_TX_STARTED);
    // A device reset, or a device gone from the bus, will never send what the ring holds: its packets
    // are let go now, and their skbs complete at the data path's teardown with no packet to mark.
    PMBB_DEVICE_CONTEXT device = queue->AdapterContext->DeviceContext;
    if (!Mbb_IsResetInProgress() && (device == NULL || !ReadBooleanAcquire(&device->SurpriseRemoved)))
        return;
    // The data path's pending chains are linked through these packets: it lets go of them first, and
    // a stop already walking them finishes before this goes on.
    IpcDpmaifTxTakenBack(device != NULL ? device->Device : IpcGetCurrentDevice(NULL));
    NET_RING* packets = queue->PacketRing;
    NET_RING* fragments = queue->FragmentRing;
    // BeginIndex through EndIndex covers every element the driver holds, posted or not.
    for (UINT32 index = packets->BeginIndex; index != packets->EndIndex; index = NetRingIncrementIndex(packets, index)) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
        packet->Scratch = 1;
        PMBB_PACKET_ENTRY entry = &queue->Entries[index];
        if (entry->Skb != NULL) {
            // Detached so that the skb's later completion finds no entry and is only traced.
            entry->Skb->adapter_entry = NULL;
            entry->Skb = NULL;
        }
    }
    // Moving every index to EndIndex hands all packets and fragments back to the framework at
    // once.
    packets->BeginIndex = packets->EndIndex;
    packets->NextIndex = packets->EndIndex;
    fragments->BeginIndex = fragments->EndIndex;
    fragments->NextIndex = fragments->EndIndex;
}

void EvtQueueStart_Tx(NETPACKETQUEUE Queue)
{
    // Set here and cleared by EvtQueueCancel_Tx, on the adapter's shared flags.
    InterlockedOr(&AdapterOf(Queue)->Flags, MBB_ADAPTER_TX_STARTED);
}

void EvtQueueStop_Tx(NETPACKETQUEUE Queue)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "transmit queue %p stopped", Queue);
}
