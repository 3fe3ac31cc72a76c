// The loop-back data path: the transmit advance copies each packet's payload (behind the backfill)
// into a free receive buffer and queues it; the receive advance attaches the queued buffers to the
// packets the system posted. A packet with no free receive buffer waits in the transmit ring until a
// buffer comes back, so that nothing is lost while the system holds buffers.
#include "netloop.h"

#include <host/interlocked.h>
#include <wdm.h>

namespace
{

// NetLoopStartAdapter allocates the receive buffers with this tag and AdapterContextCleanup frees
// them with it, so the two calls must keep passing the same value.
constexpr ULONG kBufferTag = 0x704c744e; // "NtLp"

// Per-adapter state, shared by both queues and by ReturnRxBuffer. Each receive buffer index is in
// exactly one place at a time: the Free stack, the Ready ring, or lent to the system from
// RxAdvance until ReturnRxBuffer. Because of that, neither array can hold more than
// NETLOOP_RX_BUFFERS entries.
struct NETLOOP_ADAPTER {
    KSPIN_LOCK Lock; // guards the lists and the queue handles
    // A single non-paged block, so buffer i starts at byte i * NETLOOP_MAXIMUM_FRAME; for example,
    // buffer 3 starts at byte 12288.
    UCHAR* Buffers;  // NETLOOP_RX_BUFFERS buffers of NETLOOP_MAXIMUM_FRAME bytes
    // A stack of free buffer indices whose top is Free[FreeCount - 1]. TxAdvance pops from it, and
    // ReturnRxBuffer and RxCancel push onto it.
    ULONG Free[NETLOOP_RX_BUFFERS];
    ULONG FreeCount;
    // A circular FIFO of ReadyCount entries starting at ReadyHead. A new entry goes to (ReadyHead
    // + ReadyCount) % NETLOOP_RX_BUFFERS; with head 62 and count 3, that is slot 1.
    struct {
        ULONG Buffer;
        ULONG Length;
    } Ready[NETLOOP_RX_BUFFERS]; // looped packets waiting for the receive queue, in order
    ULONG ReadyHead;
    ULONG ReadyCount;
    // Set by CreateQueue and cleared by QueueDestroy, both under Lock. TakeNotify therefore sees
    // NULL once a queue is gone and raises no notification on it.
    NETPACKETQUEUE TxQueue;
    NETPACKETQUEUE RxQueue;
    // Each flag is 1 while the framework has armed notification through SetNotification. Whoever
    // notifies swaps it back to 0, so one arming produces at most one notification.
    LONG TxNotify;
    LONG RxNotify;
    // Set by TxCancel and cleared when the transmit queue starts. TxAdvance reads it once per
    // call.
    LONG TxCancelled;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETLOOP_ADAPTER, NetLoopGetAdapter)

struct NETLOOP_QUEUE {
    NETLOOP_ADAPTER* Adapter;
    const NET_RING_COLLECTION* Rings;
    NET_EXTENSION VirtualAddress;
    NET_EXTENSION ReturnContext;
    BOOLEAN Receive;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NETLOOP_QUEUE, NetLoopGetQueue)

// The queue whose notification is wanted, or NULL (lock held).
NETPACKETQUEUE TakeNotify(LONG* flag, NETPACKETQUEUE queue)
{
    // The exchange tests and clears the flag in one step, so when two paths race to wake the same
    // queue only one of them notifies. When queue is NULL, short-circuit evaluation leaves the
    // flag untouched.
    return queue != nullptr && InterlockedExchange(flag, 0) != 0 ? queue : nullptr;
}

// The queue's rings, with every element the system posted taken (NextIndex moved to EndIndex).
void TakePosted(NETLOOP_QUEUE* q, NET_RING** packets, NET_RING** fragments)
{
    *packets = NetRingCollectionGetPacketRing(q->Rings);
    *fragments = NetRingCollectionGetFragmentRing(q->Rings);
    (*packets)->NextIndex = (*packets)->EndIndex;
    (*fragments)->NextIndex = (*fragments)->EndIndex;
}

// Walks the packets from BeginIndex. Each packet that is not ignored has its payload copied into a
// popped free buffer and appended to Ready. The walk stops early when no buffer is free, leaving
// that packet and the ones after it to be retried once ReturnRxBuffer wakes the queue. Packets
// that are cancelled, too short or too long complete without being looped.
void TxAdvance(NETPACKETQUEUE queue)
{
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    NETLOOP_ADAPTER* a = q->Adapter;
    NET_RING* packets;
    NET_RING* fragments;
    TakePosted(q, &packets, &fragments);
    BOOLEAN looped = FALSE;
    // Read once before the walk, so a TxCancel that arrives during the walk takes effect on the
    // next advance.
    BOOLEAN cancelled = ReadAcquire(&a->TxCancelled) != 0;
    while (packets->BeginIndex != packets->NextIndex) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
        if (!packet->Ignore) {
            NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, packet->FragmentIndex);
            auto* base =
                static_cast<UCHAR*>(NetExtensionGetFragmentVirtualAddress(&q->VirtualAddress, packet->FragmentIndex)
                                        ->VirtualAddress);
            // Only the bytes after the 496-byte backfill are looped; a ValidLength of 1010 gives a
            // length of 514.
            ULONG length = ULONG(fragment->ValidLength) - NETLOOP_BACKFILL;
            KIRQL irql;
            KeAcquireSpinLock(&a->Lock, &irql);
            // A ValidLength of 496 or less would make length wrap around as an unsigned value, so
            // it is rejected here together with payloads over 4096 bytes. Rejected packets still
            // complete below.
            if (!cancelled && fragment->ValidLength > NETLOOP_BACKFILL && length <= NETLOOP_MAXIMUM_FRAME) {
                // The break skips both the release at the bottom and the BeginIndex advance. This
                // release is therefore required, and the packet stays in the ring to be retried.
                if (a->FreeCount == 0) {
                    KeReleaseSpinLock(&a->Lock, irql);
                    break;
                }
                // Pops the top of the stack. Since NetLoopStartAdapter fills the stack in reverse,
                // the first packet gets buffer 0.
                ULONG buffer = a->Free[--a->FreeCount];
                RtlCopyMemory(a->Buffers + size_t(buffer) * NETLOOP_MAXIMUM_FRAME,
                              base + fragment->Offset + NETLOOP_BACKFILL, length);
                // This slot cannot collide with the head: a free buffer exists, so fewer than
                // NETLOOP_RX_BUFFERS entries are in Ready.
                ULONG tail = (a->ReadyHead + a->ReadyCount) % NETLOOP_RX_BUFFERS;
                a->Ready[tail].Buffer = buffer;
                a->Ready[tail].Length = length;
                a->ReadyCount++;
                looped = TRUE;
            }
            KeReleaseSpinLock(&a->Lock, irql);
            // Releases this packet's fragments, FragmentCount of them starting at FragmentIndex.
            // The fragment fields of an Ignore packet are never read.
            fragments->BeginIndex = NetRingAdvanceIndex(fragments, packet->FragmentIndex, packet->FragmentCount);
        }
        // Moving BeginIndex past the packet hands it back to the system as completed.
        packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
    }
    // The receive queue is woken only when something was looped and the queue has armed
    // notification. The lock keeps QueueDestroy from clearing RxQueue in between.
    if (looped) {
        KIRQL irql;
        KeAcquireSpinLock(&a->Lock, &irql);
        if (NETPACKETQUEUE rx = TakeNotify(&a->RxNotify, a->RxQueue))
            NetRxQueueNotifyMoreReceivedPacketsAvailable(rx);
        KeReleaseSpinLock(&a->Lock, irql);
    }
}

// Pairs each Ready entry, in FIFO order, with one posted packet and one posted fragment. It stops
// as soon as any of the three runs out; whatever remains in Ready waits for the next advance or
// for SetNotification.
void RxAdvance(NETPACKETQUEUE queue)
{
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    NETLOOP_ADAPTER* a = q->Adapter;
    NET_RING* packets;
    NET_RING* fragments;
    TakePosted(q, &packets, &fragments);
    KIRQL irql;
    KeAcquireSpinLock(&a->Lock, &irql);
    while (a->ReadyCount != 0 && packets->BeginIndex != packets->NextIndex &&
           fragments->BeginIndex != fragments->NextIndex) {
        ULONG buffer = a->Ready[a->ReadyHead].Buffer;
        ULONG length = a->Ready[a->ReadyHead].Length;
        a->ReadyHead = (a->ReadyHead + 1) % NETLOOP_RX_BUFFERS;
        a->ReadyCount--;
        UINT32 index = fragments->BeginIndex;
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
        // Clears whatever the previous use of this ring slot left behind, such as Ignore, before
        // the slot is described anew.
        RtlZeroMemory(packet, sizeof(*packet));
        packet->FragmentIndex = index;
        packet->FragmentCount = 1;
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, index);
        fragment->ValidLength = length;
        // The fragment covers the driver's whole buffer from offset 0, with ValidLength set to the
        // looped payload.
        fragment->Capacity = NETLOOP_MAXIMUM_FRAME;
        fragment->Offset = 0;
        NetExtensionGetFragmentVirtualAddress(&q->VirtualAddress, index)->VirtualAddress =
            a->Buffers + size_t(buffer) * NETLOOP_MAXIMUM_FRAME;
        // The handle is the buffer index plus one, so buffer 0 gives handle 1 and every handle is
        // non-zero. ReturnRxBuffer subtracts the one again.
        NetExtensionGetFragmentReturnContext(&q->ReturnContext, index)->Handle =
            reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(ULONG_PTR(buffer) + 1);
        // Each received packet uses exactly one fragment, so the two rings advance in step.
        packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
        fragments->BeginIndex = NetRingIncrementIndex(fragments, fragments->BeginIndex);
    }
    KeReleaseSpinLock(&a->Lock, irql);
}

// Work that became possible between the last advance and the arming (a receive buffer back, a looped
// packet ready) raised no notification, since none was asked for then: it is notified here, when the
// queue holds what it needs to move.
void SetNotification(NETPACKETQUEUE queue, BOOLEAN enabled)
{
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    NETLOOP_ADAPTER* a = q->Adapter;
    LONG* flag = q->Receive ? &a->RxNotify : &a->TxNotify;
    // Disarming only clears the flag; nothing else has to change.
    InterlockedExchange(flag, enabled ? 1 : 0);
    if (!enabled)
        return;
    const NET_RING* packets = NetRingCollectionGetPacketRing(q->Rings);
    // Read without the lock: BeginIndex differs from EndIndex while the system has posted packets
    // that the driver has not yet returned.
    BOOLEAN posted = packets->BeginIndex != packets->EndIndex;
    KIRQL irql;
    KeAcquireSpinLock(&a->Lock, &irql);
    // A receive queue can move only with a looped packet waiting in Ready, and a transmit queue
    // only with a free buffer.
    BOOLEAN ready = posted && (q->Receive ? a->ReadyCount != 0 : a->FreeCount != 0);
    KeReleaseSpinLock(&a->Lock, irql);
    // Swapping the flag back to 0 means that when TxAdvance or ReturnRxBuffer has already notified
    // since the flag was armed, this path does not notify a second time.
    if (!ready || InterlockedExchange(flag, 0) == 0)
        return;
    if (q->Receive)
        NetRxQueueNotifyMoreReceivedPacketsAvailable(queue);
    else
        NetTxQueueNotifyMoreCompletedPacketsAvailable(queue);
}

// Packets still in the transmit ring are given back without being looped.
void TxCancel(NETPACKETQUEUE queue)
{
    DbgPrint("cb TxCancel");
    // Only the flag is set here. The packets are returned by later TxAdvance calls, which then
    // complete each one without copying it.
    InterlockedExchange(&NetLoopGetQueue(queue)->Adapter->TxCancelled, 1);
}

// Packets waiting for the receive queue are dropped; every posted packet goes back as Ignore, with its
// fragment.
void RxCancel(NETPACKETQUEUE queue)
{
    DbgPrint("cb RxCancel");
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    NETLOOP_ADAPTER* a = q->Adapter;
    KIRQL irql;
    KeAcquireSpinLock(&a->Lock, &irql);
    // Moves every waiting Ready buffer back onto the Free stack, which keeps each buffer in
    // exactly one place.
    for (; a->ReadyCount != 0; a->ReadyCount--) {
        a->Free[a->FreeCount++] = a->Ready[a->ReadyHead].Buffer;
        a->ReadyHead = (a->ReadyHead + 1) % NETLOOP_RX_BUFFERS;
    }
    KeReleaseSpinLock(&a->Lock, irql);
    NET_RING* packets;
    NET_RING* fragments;
    // Takes everything posted, marks each packet from BeginIndex to EndIndex as Ignore, and then
    // returns all packets and fragments at once.
    TakePosted(q, &packets, &fragments);
    for (UINT32 i = packets->BeginIndex; i != packets->EndIndex; i = NetRingIncrementIndex(packets, i))
        NetRingGetPacketAtIndex(packets, i)->Ignore = 1;
    packets->BeginIndex = packets->EndIndex;
    fragments->BeginIndex = fragments->EndIndex;
}

void Start(NETPACKETQUEUE queue)
{
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    // A restarted transmit queue loops packets again even after an earlier TxCancel.
    if (!q->Receive)
        InterlockedExchange(&q->Adapter->TxCancelled, 0);
    DbgPrint("cb %sStart", q->Receive ? "Rx" : "Tx");
}

void Stop(NETPACKETQUEUE queue)
{
    DbgPrint("cb %sStop", NetLoopGetQueue(queue)->Receive ? "Rx" : "Tx");
}

void QueueDestroy(WDFOBJECT object)
{
    NETLOOP_QUEUE* q = NetLoopGetQueue(object);
    DbgPrint("cb %sDestroy", q->Receive ? "Rx" : "Tx");
    KIRQL irql;
    KeAcquireSpinLock(&q->Adapter->Lock, &irql);
    (q->Receive ? q->Adapter->RxQueue : q->Adapter->TxQueue) = nullptr;
    KeReleaseSpinLock(&q->Adapter->Lock, irql);
}

// Shared by the transmit and receive paths through the create, ring and extension functions passed
// in. The context is filled first, and the handle is published to the adapter last and under the
// lock, so a notification only ever reaches a queue whose context is complete.
template <typename Init, typename Create, typename GetRings, typename GetExtension>
NTSTATUS CreateQueue(NETADAPTER adapter, Init* init, BOOLEAN receive, Create create, GetRings getRings,
                     GetExtension getExtension)
{
    NETLOOP_ADAPTER* a = NetLoopGetAdapter(adapter);
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, receive ? RxAdvance : TxAdvance, SetNotification,
                                 receive ? RxCancel : TxCancel);
    config.EvtStart = Start;
    config.EvtStop = Stop;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETLOOP_QUEUE);
    attributes.EvtDestroyCallback = QueueDestroy;
    NETPACKETQUEUE queue = nullptr;
    NTSTATUS status = create(init, &attributes, &config, &queue);
    DbgPrint("cb Create%sQueue %x", receive ? "Rx" : "Tx", (unsigned)status);
    // When creation fails, nothing is published and the adapter's handle stays as it was.
    if (!NT_SUCCESS(status))
        return status;
    NETLOOP_QUEUE* q = NetLoopGetQueue(queue);
    q->Adapter = a;
    q->Receive = receive;
    q->Rings = getRings(queue);
    NET_EXTENSION_QUERY query;
    NET_EXTENSION_QUERY_INIT(&query, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME,
                             NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1, NetExtensionTypeFragment);
    getExtension(queue, &query, &q->VirtualAddress);
    NET_EXTENSION_QUERY_INIT(&query, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME,
                             NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1, NetExtensionTypeFragment);
    getExtension(queue, &query, &q->ReturnContext);
    KIRQL irql;
    KeAcquireSpinLock(&a->Lock, &irql);
    (receive ? a->RxQueue : a->TxQueue) = queue;
    KeReleaseSpinLock(&a->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS CreateTxQueue(NETADAPTER adapter, NETTXQUEUE_INIT* init)
{
    return CreateQueue(adapter, init, FALSE, NetTxQueueCreate, NetTxQueueGetRingCollection, NetTxQueueGetExtension);
}

NTSTATUS CreateRxQueue(NETADAPTER adapter, NETRXQUEUE_INIT* init)
{
    return CreateQueue(adapter, init, TRUE, NetRxQueueCreate, NetRxQueueGetRingCollection, NetRxQueueGetExtension);
}

// A buffer back from the system: free again, and a transmit packet waiting for one may go on.
void ReturnRxBuffer(NETADAPTER adapter, PVOID, NET_FRAGMENT_RETURN_CONTEXT_HANDLE context)
{
    NETLOOP_ADAPTER* a = NetLoopGetAdapter(adapter);
    // Reverses the plus one added in RxAdvance; handle 1 becomes buffer 0.
    ULONG buffer = ULONG(reinterpret_cast<ULONG_PTR>(context) - 1);
    DbgPrint("cb ReturnRxBuffer %lu", buffer);
    KIRQL irql;
    KeAcquireSpinLock(&a->Lock, &irql);
    // Cannot overflow the stack: this buffer was in neither Free nor Ready while the system held
    // it.
    a->Free[a->FreeCount++] = buffer;
    // A transmit packet may be waiting in its ring for exactly this buffer, so the transmit queue
    // is woken if it has armed notification.
    if (NETPACKETQUEUE tx = TakeNotify(&a->TxNotify, a->TxQueue))
        NetTxQueueNotifyMoreCompletedPacketsAvailable(tx);
    KeReleaseSpinLock(&a->Lock, irql);
}

void AdapterContextCleanup(WDFOBJECT adapter)
{
    NETLOOP_ADAPTER* a = NetLoopGetAdapter(adapter);
    DbgPrint("cb AdapterCleanup");
    // Tolerates a context whose allocation failed. Setting the pointer to NULL afterwards makes a
    // second cleanup do nothing.
    if (a->Buffers != nullptr)
        ExFreePoolWithTag(a->Buffers, kBufferTag);
    a->Buffers = nullptr;
}

} // namespace

NTSTATUS NetLoopConfigureAdapterInit(NETADAPTER_INIT* AdapterInit)
{
    if (AdapterInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, CreateTxQueue, CreateRxQueue);
    NetAdapterInitSetDatapathCallbacks(AdapterInit, &datapath);
    return STATUS_SUCCESS;
}

NTSTATUS NetLoopStartAdapter(NETADAPTER Adapter)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETLOOP_ADAPTER);
    attributes.EvtCleanupCallback = AdapterContextCleanup;
    NETLOOP_ADAPTER* a = nullptr;
    // The context, and its cleanup callback, are attached to the adapter here. CreateQueue reads
    // this context, so this step must come before NetAdapterStart creates the queues.
    NTSTATUS status = WdfObjectAllocateContext(Adapter, &attributes, reinterpret_cast<PVOID*>(&a));
    if (!NT_SUCCESS(status))
        return status;
    KeInitializeSpinLock(&a->Lock);
    a->Buffers = static_cast<UCHAR*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, size_t(NETLOOP_RX_BUFFERS) * NETLOOP_MAXIMUM_FRAME, kBufferTag));
    // On failure the context remains with Buffers set to NULL, which AdapterContextCleanup
    // accepts.
    if (a->Buffers == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Fills the stack in reverse, from 63 down to 0, so that pops hand out buffers 0, 1, 2 and so
    // on.
    for (ULONG i = 0; i < NETLOOP_RX_BUFFERS; i++)
        a->Free[i] = NETLOOP_RX_BUFFERS - 1 - i;
    a->FreeCount = NETLOOP_RX_BUFFERS;

    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    // Declares 10 Gbit/s for both transmit and receive.
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 10000000000ULL, 10000000000ULL);
    status = NetAdapterSetLinkLayerCapabilities(Adapter, &link);
    // Each step runs only when all earlier ones succeeded, so the returned status is that of the
    // first failure.
    if (NT_SUCCESS(status))
        status = NetAdapterSetLinkLayerMtuSize(Adapter, 1500);
    NET_ADAPTER_TX_CAPABILITIES tx;
    // Declares a single transmit queue.
    NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
    // Must match the offset that TxAdvance skips before it copies.
    tx.PayloadBackfill = NETLOOP_BACKFILL;
    tx.MaximumFrameSize = NETLOOP_MAXIMUM_FRAME;
    // TxAdvance reads only the packet's first fragment, so each transmit packet is limited to one
    // fragment.
    tx.MaximumNumberOfFragments = 1;
    tx.FragmentRingNumberOfElementsHint = NETLOOP_RING_HINT;
    NET_ADAPTER_RX_CAPABILITIES rx;
    // Declares driver-managed receive buffers of 4096 bytes, given back through ReturnRxBuffer, on
    // a single receive queue.
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, ReturnRxBuffer, NETLOOP_MAXIMUM_FRAME, 1);
    rx.FragmentRingNumberOfElementsHint = NETLOOP_RING_HINT;
    if (NT_SUCCESS(status))
        status = NetAdapterSetDataPathCapabilities(Adapter, &tx, &rx);
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    bitmap.BitmapPattern = TRUE;
    bitmap.MaximumPatternCount = 4;
    bitmap.MaximumPatternSize = 128;
    if (NT_SUCCESS(status))
        status = NetAdapterWakeSetBitmapCapabilities(Adapter, &bitmap);
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES media;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(&media);
    media.MediaConnect = TRUE;
    media.MediaDisconnect = TRUE;
    if (NT_SUCCESS(status))
        status = NetAdapterWakeSetMediaChangeCapabilities(Adapter, &media);
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES filter;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(&filter);
    filter.PacketFilterMatch = TRUE;
    if (NT_SUCCESS(status))
        status = NetAdapterWakeSetPacketFilterCapabilities(Adapter, &filter);
    if (NT_SUCCESS(status))
        status = NetAdapterStart(Adapter);
    return status;
}
