// Socket buffers: allocation with the pool/contiguous split, the two reference counts, pointer
// operations, receive fragments, the IPv6 extension-header walk, recycling into a pool, and queues.
#include "kal.h"

#include "CurrentDevice.h"

namespace
{

u32 skb_data_size(u32 size)
{
    // Rounds up to SKB_DATA_ALIGN: a request of 100 bytes becomes 128, and one of 128 stays 128.
    return (u32)ALIGN_UP_BY(size, SKB_DATA_ALIGN);
}

u32 skb_data_flags(u64 size)
{
    // The split is on the aligned size: 4096 comes from pool memory, while 4097 aligns to 4160 and
    // goes contiguous. kfree_skb applies the same test to skb->end, so end must still hold the
    // aligned size when the data is freed.
    return size <= SKB_POOL_DATA_MAX ? 0 : WIN_MEM_CONTIGUOUS;
}

} // namespace

void* alloc_skb_data(u32 size, u32 tag)
{
    u32 aligned = skb_data_size(size);
    void* data = win_alloc(aligned, skb_data_flags(aligned), tag); // pool memory comes zeroed
    if (data == NULL)
        ccci_err(KAL_TAG, "skb data of %u bytes (aligned %u) not allocated", size, aligned);
    return data;
}

struct sk_buff* alloc_skb(u32 size, u32 tag)
{
    // ExAllocatePool2 zeroes the record, so len, data_len, pool, owner_marker and the list links
    // all start at 0.
    auto* skb =
        static_cast<struct sk_buff*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct sk_buff), tag));
    if (skb == NULL) {
        ccci_err(KAL_TAG, "skb record for %u bytes not allocated", size);
        return NULL;
    }
    u8* data = static_cast<u8*>(alloc_skb_data(size, tag));
    // If the data allocation fails, the record is freed as well, so the caller sees NULL and
    // nothing stays allocated.
    if (data == NULL) {
        ExFreePoolWithTag(skb, tag);
        return NULL;
    }
    // Recomputed to match what alloc_skb_data allocated, so a 100-byte request gets end and
    // buf_size of 128.
    u32 aligned = skb_data_size(size);
    // Both counts start at 1. kfree_skb drops users first and touches dataref only when users
    // reaches 0.
    InterlockedExchange(&skb->users, 1);
    InterlockedExchange(&skb->dataref, 1);
    skb->alloc_tag = tag;
    skb->tail = 0;
    skb->head = skb->data = data;
    skb->end = aligned;
    skb->buf_size = aligned;
    return skb;
}

// The record goes with its last user; the data buffer with its last data reference after that. A
// holder of a second user reference keeps the data as well as the record.
void kfree_skb(struct sk_buff* skb, u32 tag)
{
    if (skb == NULL)
        return;
    // A record that wraps an adapter packet is not freed here. It goes to the adapter's completion
    // path with chain_next cleared, so only this one record completes.
    if (skb->owner_marker == SKB_ADAPTER_PACKET_MARKER) {
        skb->chain_next = NULL;
        WwanTx_IndicateCompletions(skb);
        return;
    }
    if (InterlockedDecrement(&skb->users) != 0)
        return;
    // The data goes only when dataref also reaches 0. The free path (pool or contiguous) is chosen
    // from end, matching alloc_skb_data.
    if (InterlockedDecrement(&skb->dataref) == 0 && skb->head != NULL) {
        win_free_ex(skb->head, skb_data_flags(skb->end), tag);
        skb->head = NULL;
    }
    ExFreePoolWithTag(skb, tag);
}

void kfree_skb_contiguous(struct sk_buff* skb, u32 tag)
{
    // Frees the data as contiguous memory whatever its size, without looking at either reference
    // count.
    if (skb->head != NULL)
        MmFreeContiguousMemory(skb->head);
    ExFreePoolWithTag(skb, tag);
}

void skb_reinit(struct sk_buff* skb, u32 size)
{
    // Puts data back at head with an empty tail and detaches the record from any queue or chain.
    // skb_chain_recycle passes buf_size, so end returns to the full aligned size.
    skb->data = skb->head;
    skb->end = size;
    skb->tail = 0;
    skb->next = skb->prev = skb->chain_next = NULL;
}

u8* skb_put(struct sk_buff* skb, u32 n)
{
    // tail is an offset from head: with tail 14, skb_put(skb, 20) returns head+14 and leaves tail
    // at 34.
    u8* old_tail = skb->head + skb->tail;
    skb->tail += n;
    skb->len += n;
    return old_tail;
}

u8* skb_push(struct sk_buff* skb, u32 n)
{
    // Prepends by moving data back toward head. It needs headroom left earlier, for example by
    // skb_reserve.
    skb->data -= n;
    skb->len += n;
    return skb->data;
}

u8* skb_pull(struct sk_buff* skb, u32 n)
{
    // Drops n leading bytes; port_recv_skb uses this to strip CCCI_HEADER_SIZE.
    skb->data += n;
    skb->len -= n;
    return skb->data;
}

void skb_reserve(struct sk_buff* skb, u32 n)
{
    // On an empty buffer this moves data and tail ahead together, leaving headroom for skb_push;
    // len stays as it was.
    skb->data += n;
    skb->tail += n;
}

u8* skb_trim(struct sk_buff* skb, u32 n)
{
    // Sets len only; tail stays where it was.
    skb->len = n;
    return skb->data;
}

void skb_set_tail_pointer(struct sk_buff* skb, u32 offset)
{
    // Converts an offset from data into an offset from head: with data 16 bytes past head and
    // offset 40, tail becomes 56.
    skb->tail = (u64)(skb->data - skb->head) + offset;
}

u32 skb_headlen(const struct sk_buff* skb)
{
    // The bytes held in the linear area, that is len minus the bytes in fragments.
    return skb->len - skb->data_len;
}

void skb_add_rx_frag(struct sk_buff* skb, int i, void* page, u32 offset, u32 size, u32 truesize)
{
    // A slot outside 0..MAX_SKB_FRAGS-1 is traced and ignored, so no lengths change.
    if (i < 0 || i >= MAX_SKB_FRAGS) {
        ccci_err(KAL_TAG, "rx frag slot %d out of range", i);
        return;
    }
    skb->frags[i].page = page;
    skb->frags[i].page_offset = offset;
    skb->frags[i].size = size;
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
    // nr_frags follows the slot just written: filling slot 3 makes it 4, whatever the earlier
    // slots hold.
    skb->nr_frags = (u8)(i + 1);
}

u32 skb_frag_size(const skb_frag_t* frag)
{
    return frag->size;
}

namespace
{

// The IPv6 next-header values that skb_skip_ipv6_exthdr treats as extension headers.
enum : u8 {
    IPV6_HOPOPTS = 0,
    IPV6_ROUTING = 43,
    IPV6_FRAGMENT = 44,
    IPV6_AUTH = 51,
    IPV6_NONE = 59,
    IPV6_DSTOPTS = 60,
};

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == IPV6_HOPOPTS || nexthdr == IPV6_ROUTING || nexthdr == IPV6_FRAGMENT ||
           nexthdr == IPV6_AUTH || nexthdr == IPV6_NONE || nexthdr == IPV6_DSTOPTS;
}

} // namespace

// Walks the extension headers from `start`; returns the offset of the upper-layer header, whose type
// goes to *nexthdrp. An offset that ran past the head data stops the walk (signed, so it cannot wrap).
int skb_skip_ipv6_exthdr(const struct sk_buff* skb, int start, u8* nexthdrp, u16* frag_offp)
{
    u8 nexthdr = *nexthdrp;
    s64 offset = start;
    *frag_offp = 0;
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == IPV6_NONE)
            return SKB_NO_UPPER_HEADER;
        // Each header needs its next-header and length bytes, two in all, inside the linear area
        // before it can be read.
        if ((s64)skb_headlen(skb) - offset < 2) {
            ccci_err(KAL_TAG, "ipv6 ext header %u at %lld beyond head data %u", nexthdr, offset,
                     skb_headlen(skb));
            return SKB_NO_UPPER_HEADER;
        }
        const u8* hdr = skb->data + offset;
        s64 length;
        // The fragment header is a fixed 8 bytes. AH counts in 4-byte units plus 2, the others in
        // 8-byte units plus 1. For example, hop-by-hop options with hdr[1] 0 span 8 bytes, moving
        // an offset of 40 to 48.
        if (nexthdr == IPV6_FRAGMENT)
            length = 8;
        else if (nexthdr == IPV6_AUTH)
            length = ((s64)hdr[1] + 2) * 4;
        else
            length = ((s64)hdr[1] + 1) * 8;
        nexthdr = hdr[0];
        offset += length;
    }
    *nexthdrp = nexthdr;
    return (int)offset;
}

namespace
{

// The pools open for recycling. A buffer may come back after its pool closed (and its memory went):
// whether the pool is still open is decided under this lock, which a close takes too, so a recycle
// into an open pool ends before the pool can close.
constexpr u32 kOpenPoolSlots = 16;
// A NULL slot is free. pool_open_locked never matches a NULL pool.
struct sk_buff_head* g_open_pools[kOpenPoolSlots];
KSPIN_LOCK g_open_pools_lock;

bool pool_open_locked(const struct sk_buff_head* pool)
{
    for (struct sk_buff_head* open : g_open_pools)
        if (open != NULL && open == pool)
            return true;
    return false;
}

} // namespace

bool skb_pool_open(struct sk_buff_head* pool)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_open_pools_lock, &irql);
    bool opened = false;
    // Takes the first free slot only. Opening one pool twice uses two slots, and skb_pool_close
    // clears every slot that names it.
    for (struct sk_buff_head*& slot : g_open_pools)
        if (!opened && slot == NULL) {
            slot = pool;
            opened = true;
        }
    KeReleaseSpinLock(&g_open_pools_lock, irql);
    if (!opened)
        ccci_err(KAL_TAG, "no room to open a buffer pool");
    return opened;
}

void skb_pool_close(struct sk_buff_head* pool)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_open_pools_lock, &irql);
    // Clears every slot naming the pool. Once this returns, no recycle can still be inserting into
    // it, because recycles check and insert under the same lock.
    for (struct sk_buff_head*& slot : g_open_pools)
        if (slot == pool)
            slot = NULL;
    KeReleaseSpinLock(&g_open_pools_lock, irql);
}

// Puts every pooled buffer of the chain back into its pool under the first buffer's pool lock, or frees
// it when that pool has closed; counts every buffer of the chain.
u32 skb_chain_recycle(struct sk_buff* first)
{
    // The open check and the lock belong to the first buffer's pool, but each buffer is inserted
    // into the list of its own skb->pool.
    struct sk_buff_head* pool = first->pool;
    u32 count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_open_pools_lock, &irql);
    // The global lock is held across the whole insertion, so skb_pool_close waits until this chain
    // is back in its pool.
    if (pool_open_locked(pool)) {
        WdfSpinLockAcquire(pool->lock);
        for (struct sk_buff* skb = first; skb != NULL;) {
            struct sk_buff* next = skb->chain_next;
            // Buffers without a pool are counted but neither queued nor freed.
            if (skb->pool != NULL) {
                skb_reinit(skb, skb->buf_size);
                // The free list links through pool_link, so qlen counts the free buffers in the
                // pool.
                InsertTailList(reinterpret_cast<PLIST_ENTRY>(skb->pool), &skb->pool_link);
                skb->pool->qlen++;
            }
            count++;
            skb = next;
        }
        WdfSpinLockRelease(pool->lock);
        KeReleaseSpinLock(&g_open_pools_lock, irql);
        return count;
    }
    KeReleaseSpinLock(&g_open_pools_lock, irql);
    for (struct sk_buff* skb = first; skb != NULL;) {
        struct sk_buff* next = skb->chain_next;
        if (skb->pool != NULL) {
            // With the pool closed, each pooled buffer is detached and freed with its own
            // alloc_tag; buffers without a pool are again only counted.
            skb->pool = NULL;
            kfree_skb(skb, skb->alloc_tag);
        }
        count++;
        skb = next;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Queues

namespace
{

struct sk_buff* queue_self(const struct sk_buff_head* list)
{
    // next and prev come first in both structs, so the head can stand in as the end marker of the
    // circular list.
    return reinterpret_cast<struct sk_buff*>(const_cast<struct sk_buff_head*>(list));
}

bool queue_ready(const struct sk_buff_head* list, const char* what)
{
    if (list->lock != NULL)
        return true;
    ccci_err(KAL_TAG, "%s on a queue never initialised", what);
    return false;
}

} // namespace

void skb_queue_head_init(struct sk_buff_head* list)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting the lock to the current device ties its lifetime to that device.
    attributes.ParentObject = IpcGetCurrentDevice(NULL);
    // Cleared before creation so that a failed create leaves NULL. queue_ready and port_purge_rx
    // treat NULL as never initialised.
    list->lock = NULL;
    NTSTATUS status = WdfSpinLockCreate(&attributes, &list->lock);
    if (!NT_SUCCESS(status))
        ccci_err(KAL_TAG, "queue lock not created: %!STATUS!", status);
    list->qlen = 0;
    // An empty circular list points at itself.
    list->next = list->prev = queue_self(list);
}

void skb_queue_head_release(struct sk_buff_head* list)
{
    if (list->lock != NULL)
        WdfObjectDelete(list->lock);
    list->lock = NULL;
}

void __skb_queue_tail(struct sk_buff_head* list, struct sk_buff* skb)
{
    // Takes no lock: callers such as port_recv_skb and skb_queue_tail hold list->lock around it.
    struct sk_buff* self = queue_self(list);
    skb->next = self;
    skb->prev = list->prev;
    list->prev->next = skb;
    list->prev = skb;
    list->qlen++;
}

struct sk_buff* __skb_dequeue(struct sk_buff_head* list)
{
    struct sk_buff* skb = list->next;
    // The NULL test also covers a zeroed head that was never initialised.
    if (skb == queue_self(list) || skb == NULL) {
        ccci_dbg(KAL_TAG, "dequeue from an empty queue, qlen %u", list->qlen);
        return NULL;
    }
    list->next = skb->next;
    // The new first element's prev goes back to the head. When the queue empties, that element is
    // the head itself, so prev returns to self.
    skb->next->prev = queue_self(list);
    skb->next = skb->prev = NULL;
    list->qlen--;
    ccci_dbg(KAL_TAG, "dequeue, qlen %u", list->qlen);
    return skb;
}

void skb_queue_tail(struct sk_buff_head* list, struct sk_buff* skb)
{
    if (!queue_ready(list, "skb_queue_tail"))
        return;
    WdfSpinLockAcquire(list->lock);
    __skb_queue_tail(list, skb);
    WdfSpinLockRelease(list->lock);
}

struct sk_buff* skb_dequeue(struct sk_buff_head* list)
{
    if (!queue_ready(list, "skb_dequeue"))
        return NULL;
    WdfSpinLockAcquire(list->lock);
    struct sk_buff* skb = __skb_dequeue(list);
    WdfSpinLockRelease(list->lock);
    return skb;
}

struct sk_buff* skb_peek(const struct sk_buff_head* list)
{
    struct sk_buff* skb = list->next;
    // Takes no lock; the element may be dequeued by another thread once this returns.
    return skb == queue_self(list) ? NULL : skb;
}

bool skb_queue_empty(const struct sk_buff_head* list)
{
    return list->next == queue_self(list);
}
