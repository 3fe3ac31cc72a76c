// The DPMAIF buffer address tables: the normal BAT of 3584-byte receive buffers and the fragment BAT of
// 128-byte pieces, the cache the normal ring is filled from, and the return of consumed slots to the
// engine in batches.
#include "dpmaif.h"

#include "CurrentDevice.h"

#include <initializer_list>

namespace
{

// Ring length and buffer size of one table kind, indexed by DPMAIF_BAT_NORMAL (0) and
// DPMAIF_BAT_FRAG (1), so that dpmaif_bat_init can look a kind up directly.
struct bat_kind {
    u32 length;
    u32 buf_size;
};
const struct bat_kind bat_kinds[] = {{DPMAIF_BAT_LENGTH, DPMAIF_BAT_BUF_SIZE}, {DPMAIF_FRAG_LENGTH, DPMAIF_FRAG_BUF_SIZE}};

// A table is told apart only by its address: the instance's frag_bat is the fragment table and any
// other table, in practice instance->bat, is the normal one.
bool is_frag(const struct dpmaif_hif* instance, const struct dpmaif_bat_table* table)
{
    return table == &instance->frag_bat;
}

// The lock that guards the table's consumed marks.
WDFSPINLOCK table_lock(const struct dpmaif_hif* instance, const struct dpmaif_bat_table* table)
{
    return is_frag(instance, table) ? instance->frag_lock : instance->bat_lock;
}

u8 consumed_at(const struct dpmaif_hif* instance, const struct dpmaif_bat_table* table, u32 slot)
{
    // Every read and write of a consumed mark goes through the table's own lock, because the
    // receive path sets marks while the refill clears them.
    WDFSPINLOCK lock = table_lock(instance, table);
    WdfSpinLockAcquire(lock);
    u8 mark = table->consumed[slot];
    WdfSpinLockRelease(lock);
    return mark;
}

void set_consumed(const struct dpmaif_hif* instance, struct dpmaif_bat_table* table, u32 slot, u8 mark)
{
    WDFSPINLOCK lock = table_lock(instance, table);
    WdfSpinLockAcquire(lock);
    table->consumed[slot] = mark;
    WdfSpinLockRelease(lock);
}

void write_entry(struct dpmaif_bat* entry, u64 dma)
{
    // The engine reads the 64-bit DMA address as two 32-bit words, low word first.
    entry->addr_lo = (u32)dma;
    entry->addr_hi = (u32)(dma >> 32);
}

u64 data_dma(const void* data)
{
    // The DMA address written to the ring is the physical address of the buffer's data, so the
    // engine writes straight into that memory.
    return (u64)MmGetPhysicalAddress(const_cast<void*>(data)).QuadPart;
}

// Checks a fill of `count` slots: 0 to go on, 0 with nothing to do (*skip), or -8.
int fill_check(const struct dpmaif_bat_table* table, u32 count, bool* skip)
{
    *skip = count == 0 || count > table->length;
    // A count of zero or one larger than the ring is treated as nothing to do and returns 0, not
    // an error, so callers go on without filling.
    if (*skip) {
        ccci_warn(DATA_TAG, "fill of %u slots refused (ring of %u)", count, table->length);
        return 0;
    }
    // A count that fits the ring but not the free slots gives -8; for example wr 10 and rel 5 on
    // 8192 slots leave 8186 free.
    if (count > dpmaif_bat_free_space(table)) {
        ccci_err(DATA_TAG, "fill of %u slots: only %u free (wr %u rel %u)", count, dpmaif_bat_free_space(table),
                 table->wr_idx, table->rel_idx);
        return -8;
    }
    return 0;
}

// Writes `count` ring entries from wr_idx: a slot whose shadow still holds a buffer lends it again, an
// empty one gets a new buffer from `lend` (false: none, which ends the fill). Returns the slots written.
template <class Lend> u32 fill_slots(struct dpmaif_bat_table* table, u32 count, Lend lend)
{
    u32 filled = 0;
    for (; filled < count; filled++) {
        // Slots are taken in ring order from wr_idx and wrap at length; wr_idx itself is not moved
        // here, that is left to the caller.
        u32 slot = (table->wr_idx + filled) % table->length;
        struct dpmaif_bat_shadow* shadow = &table->shadow[slot];
        // A slot whose shadow still holds memory, left there by a stop or by an engine refusal, is
        // written again with its old DMA address, and no new buffer is made for it.
        if (shadow->memory == NULL && !lend(shadow))
            break;
        write_entry(&table->ring[slot], shadow->dma);
    }
    // The ring entries must be visible in memory before the caller moves the write index or tells
    // the engine the new count.
    KeMemoryBarrier();
    return filled;
}

// The slots the receive path has consumed from rel_idx on, in ring order, up to the first that is not.
u32 count_consumed(const struct dpmaif_hif* instance, const struct dpmaif_bat_table* table)
{
    u32 count = 0;
    // Counting stops at the first unmarked slot, so slots consumed out of order behind a gap are
    // not returned yet; the cap at length keeps a fully marked ring from looping forever.
    while (count < table->length && consumed_at(instance, table, (table->rel_idx + count) % table->length) == 1)
        count++;
    return count;
}

void mark_consumed(struct dpmaif_rxq* rxq, struct dpmaif_bat_table* table, u32 bid)
{
    struct dpmaif_hif* instance = rxq->instance;
    // A slot id outside the ring is reported and ignored, so no mark is written past the end of
    // the consumed array.
    if (bid >= table->length) {
        ccci_err(DATA_TAG, "mark of slot %u outside the ring of %u", bid, table->length);
        DPMAIF_ASSERT(instance);
        return;
    }
    WDFSPINLOCK lock = table_lock(instance, table);
    WdfSpinLockAcquire(lock);
    // A duplicate mark is still written as 1 and only reported, so the receive path keeps going
    // after the assertion.
    bool twice = table->consumed[bid] != 0;
    table->consumed[bid] = 1;
    WdfSpinLockRelease(lock);
    if (twice) {
        ccci_err(DATA_TAG, "%s slot %u marked consumed twice", is_frag(instance, table) ? "fragment" : "BAT", bid);
        DPMAIF_ASSERT(instance);
    }
}

// Returns `count` consumed slots from rel_idx; the release may not pass the engine's read index.
int release_slots(struct dpmaif_rxq* rxq, struct dpmaif_bat_table* table, u32 count)
{
    struct dpmaif_hif* instance = rxq->instance;
    // A disabled queue returns nothing, which leaves both rel_idx and the marks untouched.
    if (!ReadNoFence(&rxq->enabled))
        return -1;
    // Both zero and a whole ring are refused, since one slot always stays empty.
    if (count == 0 || count >= table->length) {
        ccci_err(DATA_TAG, "release of %u slots (ring of %u)", count, table->length);
        DPMAIF_ASSERT(instance);
        return -1;
    }
    bool frag = is_frag(instance, table);
    // The engine's read index is read fresh on every release and cached in hw_rd_idx, which the
    // refill work traces.
    u32 h = frag ? dpmaif_hw_get_frag_rd_idx(&instance->hw) : dpmaif_hw_get_bat_rd_idx(&instance->hw);
    table->hw_rd_idx = (u16)h;
    u32 r = table->rel_idx;
    u32 next = r + count;
    // The release is refused when rel_idx has caught up with wr_idx, because nothing is then lent
    // to the engine.
    bool bad = r == table->wr_idx;
    // Without a wrap the release may not pass the read index; for example rel 100 with hw 150 and
    // count 60 ends at 160 and is refused. With a wrap, rel 8190 with hw 5 and count 10 ends at
    // slot 8 past the start, which is beyond 5, so it is refused too.
    if (r < h)
        bad = bad || next > h;
    else if (r > h && next >= table->length)
        bad = bad || next - table->length > h;
    if (bad) {
        ccci_err(DATA_TAG, "%s release of %u: rel %u wr %u hw read %u", frag ? "fragment" : "BAT", count, r,
                 table->wr_idx, h);
        DPMAIF_ASSERT(instance);
        return -1;
    }
    // Marks are cleared only after the whole range has been checked, so a refused release leaves
    // every mark as it was.
    for (u32 i = 0; i < count; i++)
        set_consumed(instance, table, (r + i) % table->length, 0);
    table->rel_idx = (u16)(next % table->length);
    return (int)count;
}

int refill(struct dpmaif_rxq* rxq, struct dpmaif_bat_table* table, u32 flags)
{
    struct dpmaif_hif* instance = rxq->instance;
    bool frag = is_frag(instance, table);
    // Only the unbroken run of consumed slots starting at rel_idx is returned, in batches of at
    // least DPMAIF_BAT_REFILL_MIN; fewer than 30 gives 0 and waits for a later run.
    u32 count = count_consumed(instance, table);
    if (count < DPMAIF_BAT_REFILL_MIN)
        return 0;
    // Slots are released first, and the same count is then lent again from wr_idx, so the ring
    // keeps its one empty slot.
    int result = release_slots(rxq, table, count);
    if (result < 0) {
        ccci_err(DATA_TAG, "%s release of %u failed: %d", frag ? "fragment" : "BAT", count, result);
        return result;
    }
    // A refill is never initial, so the allocators also pass the new count on to the engine.
    result = frag ? dpmaif_alloc_rx_frag(instance, table, rxq->index, count, flags, false)
                  : dpmaif_alloc_rx_buf(instance, table, rxq->index, count, flags, false);
    if (result < 0) {
        ccci_err(DATA_TAG, "%s refill of %u failed: %d", frag ? "fragment" : "BAT", count, result);
        return result;
    }
    return (int)count;
}

// Takes the first buffer off the cache entry's list; none when it is empty.
struct sk_buff* cache_take(struct dpmaif_rx_cache_entry* entry)
{
    PLIST_ENTRY head = reinterpret_cast<PLIST_ENTRY>(&entry->list);
    struct sk_buff* skb = NULL;
    WdfSpinLockAcquire(entry->list.lock);
    if (!IsListEmpty(head)) {
        // The node is re-initialised once it is off the list, so a later recycle or put finds it
        // as a lone entry.
        skb = CONTAINING_RECORD(RemoveHeadList(head), struct sk_buff, pool_link);
        InitializeListHead(&skb->pool_link);
        entry->list.qlen--;
        if (entry->list.qlen == 0)
            ccci_dbg(DATA_TAG, "receive cache empty");
    } else {
        // Failed takes are counted under the list lock and are not otherwise used here.
        entry->failed_takes++;
    }
    WdfSpinLockRelease(entry->list.lock);
    return skb;
}

// Whether the cache holds less than a fifth of its target: what its refill tops up (false without one).
bool cache_low(const struct dpmaif_hif* instance)
{
    if (instance->rx_cache.count == 0)
        return false;
    struct dpmaif_rx_cache_entry* entry = &instance->rx_cache.entries[0];
    WdfSpinLockAcquire(entry->list.lock);
    // With the normal target of 8192 buffers, low means fewer than 1638 in the cache.
    bool low = entry->list.qlen < entry->target / 5;
    WdfSpinLockRelease(entry->list.lock);
    return low;
}

void cache_put(struct dpmaif_rx_cache_entry* entry, struct sk_buff* skb)
{
    WdfSpinLockAcquire(entry->list.lock);
    InsertTailList(reinterpret_cast<PLIST_ENTRY>(&entry->list), &skb->pool_link);
    entry->list.qlen++;
    WdfSpinLockRelease(entry->list.lock);
}

struct sk_buff* fresh_rx_buf(struct dpmaif_hif* instance, u32 size, struct dpmaif_rx_cache_entry* entry)
{
    // A buffer made here is only linked to `entry` as its owner; it is handed to the caller rather
    // than put on the cache list.
    struct sk_buff* skb = alloc_skb(size, DPMAIF_POOL_TAG);
    if (skb == NULL)
        return NULL;
    if (dpmaif_rx_buf_link(instance, skb, entry) == NULL) {
        kfree_skb(skb, DPMAIF_POOL_TAG);
        return NULL;
    }
    return skb;
}

// Releases every buffer a table's shadow lends.
void release_shadow(struct dpmaif_hif* instance, struct dpmaif_bat_table* table)
{
    // The whole shadow is walked, since lent slots are not kept in one contiguous range of the
    // ring.
    for (u32 slot = 0; slot < table->shadow_count; slot++) {
        struct dpmaif_bat_shadow* shadow = &table->shadow[slot];
        if (shadow->memory == NULL)
            continue;
        // Fragment slots hold bare memory and normal slots hold skbs, so each kind is released its
        // own way; zeroing the slot marks it as empty for fill_slots.
        if (is_frag(instance, table))
            win_free(shadow->memory, DPMAIF_POOL_TAG);
        else
            kfree_skb(shadow->skb, DPMAIF_POOL_TAG);
        RtlZeroMemory(shadow, sizeof(*shadow));
    }
}

WDFSPINLOCK make_lock(void)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The lock is made a child of the current device object, so it goes when the device does if
    // delete_lock does not run first.
    attributes.ParentObject = IpcGetCurrentDevice(NULL);
    WDFSPINLOCK lock = NULL;
    if (!NT_SUCCESS(WdfSpinLockCreate(&attributes, &lock)))
        return NULL;
    return lock;
}

void delete_lock(WDFSPINLOCK* lock)
{
    if (*lock != NULL)
        WdfObjectDelete(*lock);
    *lock = NULL;
}

} // namespace

u32 dpmaif_bat_free_space(const struct dpmaif_bat_table* table)
{
    u32 w = table->wr_idx;
    u32 r = table->rel_idx;
    // One slot always stays empty so that equal indexes mean empty: wr 3 and rel 10 leave 6 free
    // slots, and wr 10 and rel 5 on 8192 slots leave 8186.
    return w < r ? r - w - 1 : table->length - 1 - w + r;
}

int dpmaif_bat_init(struct dpmaif_hif* instance, struct dpmaif_bat_table* table, int kind)
{
    // The table is zeroed first, so on any early return with -13 it holds no pointers for the
    // caller to release.
    RtlZeroMemory(table, sizeof(*table));
    if (kind != DPMAIF_BAT_NORMAL && kind != DPMAIF_BAT_FRAG)
        return -13;
    if (instance->dma_dev == NULL)
        return -13;
    // Shadow and consumed marks have one entry per ring slot: 8192 for the normal table and 4814
    // for the fragment table.
    table->length = table->shadow_count = bat_kinds[kind].length;
    table->buf_size = bat_kinds[kind].buf_size;
    table->ring = static_cast<struct dpmaif_bat*>(dma_alloc_coherent(
        instance->dma_dev, table->length * sizeof(struct dpmaif_bat), &table->ring_dma, 0, DPMAIF_POOL_TAG));
    table->shadow = static_cast<struct dpmaif_bat_shadow*>(
        win_zalloc(table->length * sizeof(struct dpmaif_bat_shadow), 0, DPMAIF_POOL_TAG));
    table->consumed = static_cast<u8*>(win_zalloc(table->length, 0, DPMAIF_POOL_TAG));
    if (table->ring == NULL || table->shadow == NULL || table->consumed == NULL) {
        ccci_err(DATA_TAG, "%s table of %u entries not allocated", kind == DPMAIF_BAT_FRAG ? "fragment" : "BAT",
                 table->length);
        // The exit releases whichever of the three allocations succeeded and leaves the table
        // zeroed again.
        dpmaif_bat_exit(instance, table);
        return -13;
    }
    InterlockedExchange(&table->users, 0);
    return 0;
}

void dpmaif_bat_exit(struct dpmaif_hif* instance, struct dpmaif_bat_table* table)
{
    if (table->shadow != NULL) {
        release_shadow(instance, table);
        win_free(table->shadow, DPMAIF_POOL_TAG);
    }
    if (table->consumed != NULL)
        win_free(table->consumed, DPMAIF_POOL_TAG);
    if (table->ring != NULL)
        dma_free_coherent(instance->dma_dev, table->length * sizeof(struct dpmaif_bat), table->ring, table->ring_dma,
                          0, DPMAIF_POOL_TAG);
    RtlZeroMemory(table, sizeof(*table));
}

struct sk_buff* dpmaif_rx_buf_link(struct dpmaif_hif*, struct sk_buff* skb, struct dpmaif_rx_cache_entry* entry)
{
    if (skb == NULL || skb->data == NULL)
        return NULL;
    // The cache fields are filled once, when the buffer is made; cache_dma is what the BAT entry
    // lends, and cache_self is what the cache checks when a buffer is taken back.
    skb->cache_dma = data_dma(skb->data);
    InitializeListHead(&skb->pool_link);
    skb->cache_self = skb;
    // Room is the space from data to end of buffer, taking end as an offset from head.
    skb->cache_room = (u32)(skb->end - (u64)(skb->data - skb->head));
    // With no entry, the buffer has no pool and is not recycled into the cache.
    skb->pool = entry != NULL ? &entry->list : NULL;
    return skb;
}

struct sk_buff* dpmaif_get_rx_buf(struct dpmaif_hif* instance, u32 size)
{
    struct dpmaif_rx_cache_entry* entry = instance->rx_cache.count > 0 ? &instance->rx_cache.entries[0] : NULL;
    // Sizes above the normal buffer size, or a missing cache, always get a fresh buffer that no
    // cache owns.
    if (size > DPMAIF_BAT_BUF_SIZE || entry == NULL)
        return fresh_rx_buf(instance, size, NULL);
    if (size > entry->buf_size)
        return NULL;
    struct sk_buff* skb = cache_take(entry);
    // A cached buffer is handed out only while its cache_self still points at itself; otherwise a
    // fresh buffer owned by the entry is made instead.
    if (skb != NULL && skb->cache_self == skb)
        return skb;
    return fresh_rx_buf(instance, size, entry);
}

void dpmaif_rx_cache_fill(struct dpmaif_hif* instance)
{
    struct dpmaif_rx_cache_entry* entry = instance->rx_cache.count > 0 ? &instance->rx_cache.entries[0] : NULL;
    if (entry != NULL) {
        WdfSpinLockAcquire(entry->list.lock);
        u32 count = entry->list.qlen;
        WdfSpinLockRelease(entry->list.lock);
        if (count < entry->target / 5) {
            // The loop makes at most target minus count attempts; a failed allocation still uses
            // one attempt, so a run of failures ends the loop rather than retrying forever.
            for (u32 attempt = entry->target - count; attempt > 0 && count <= entry->target; attempt--) {
                struct sk_buff* skb = alloc_skb(entry->buf_size, DPMAIF_POOL_TAG);
                if (skb == NULL) {
                    ccci_err(DATA_TAG, "receive cache: buffer %u not allocated", count);
                    continue;
                }
                dpmaif_rx_buf_link(instance, skb, entry);
                cache_put(entry, skb);
                count++;
            }
        }
    }
    // The flag is cleared on every path, even when there is no cache, so the next low cache can
    // start another fill.
    InterlockedExchange(&instance->rx_cache.refill_running, 0);
}

void dpmaif_rx_cache_fill_work(WDFWORKITEM WorkItem)
{
    dpmaif_rx_cache_fill(static_cast<struct dpmaif_hif*>(WdfObjectGet_WWAN_OBJ_CONTEXT(WorkItem)->data));
}

int dpmaif_rx_cache_init(struct dpmaif_hif* instance)
{
    struct dpmaif_rx_cache* cache = &instance->rx_cache;
    cache->entries = static_cast<struct dpmaif_rx_cache_entry*>(
        win_zalloc(sizeof(struct dpmaif_rx_cache_entry), 0, DPMAIF_POOL_TAG));
    if (cache->entries == NULL)
        return -12;
    cache->count = 1;
    struct dpmaif_rx_cache_entry* entry = &cache->entries[0];
    skb_queue_head_init(&entry->list);
    entry->buf_size = DPMAIF_BAT_BUF_SIZE;
    // 0x1C80000 bytes over (3584 + 64) gives 8192 buffers, just one more than the normal ring's
    // first fill of 8191.
    entry->target = DPMAIF_RX_CACHE_BYTES / (entry->buf_size + 64);
    if (entry->list.lock == NULL || !skb_pool_open(&entry->list) ||
        !NT_SUCCESS(workitem_init(&cache->refill_work, dpmaif_rx_cache_fill_work, instance, 0))) {
        dpmaif_rx_cache_exit(instance);
        return -12;
    }
    // The flag starts set, so no refill work starts a fill before dpmaif_bat_setup's own first
    // fill, which is what clears it.
    InterlockedExchange(&cache->refill_running, 1);
    return 0;
}

void dpmaif_rx_cache_exit(struct dpmaif_hif* instance)
{
    struct dpmaif_rx_cache* cache = &instance->rx_cache;
    // The fill work is taken down first, before the entries it fills are released below.
    workitem_destroy(&cache->refill_work);
    for (u32 e = 0; e < cache->count; e++) {
        struct dpmaif_rx_cache_entry* entry = &cache->entries[e];
        // Buffers lent to the network stack come back when it is done with them, which may be after
        // this: from now on they are freed as they come.
        skb_pool_close(&entry->list);
        if (entry->list.lock != NULL)
            for (struct sk_buff* skb = cache_take(entry); skb != NULL; skb = cache_take(entry))
                kfree_skb(skb, DPMAIF_POOL_TAG);
        skb_queue_head_release(&entry->list);
    }
    if (cache->entries != NULL)
        win_free(cache->entries, DPMAIF_POOL_TAG);
    cache->entries = NULL;
    cache->count = 0;
}

int dpmaif_bat_add_wr(struct dpmaif_hif* instance, u8 q, u32 count)
{
    struct dpmaif_bat_table* table = &instance->bat;
    // The index moves only for an enabled queue, and by less than a full ring.
    if (q >= DPMAIF_RXQ_NUM || !ReadNoFence(&instance->rxq[q].enabled) || count >= table->length) {
        ccci_err(DATA_TAG, "BAT write index: %u slots on queue %u refused", count, q);
        return -8;
    }
    u32 w = table->wr_idx;
    u32 r = table->rel_idx;
    u32 next = w + count;
    // The new index may not reach rel_idx, which would make the ring look empty: wr 8190 with rel
    // 5 and count 4 wraps to 2, which fits, while count 7 would reach 5 and is refused.
    bool fits = w < r ? next < r : next < table->length || next - table->length < r;
    if (!fits) {
        ccci_err(DATA_TAG, "BAT write index %u + %u would pass release index %u", w, count, r);
        return -8;
    }
    // Only the normal table is moved here; the fragment allocator moves its own wr_idx.
    table->wr_idx = (u16)(next % table->length);
    return 0;
}

int dpmaif_alloc_rx_buf(struct dpmaif_hif* instance, struct dpmaif_bat_table* table, u8 q, u32 count, u32,
                        bool initial)
{
    bool skip;
    int result = fill_check(table, count, &skip);
    if (skip || result != 0)
        return result;
    // New buffers are taken from the receive cache when possible, and they are always of the
    // normal size.
    u32 filled = fill_slots(table, count, [instance](struct dpmaif_bat_shadow* shadow) {
        struct sk_buff* skb = dpmaif_get_rx_buf(instance, DPMAIF_BAT_BUF_SIZE);
        if (skb == NULL)
            return false;
        shadow->skb = skb;
        shadow->dma = skb->cache_dma;
        shadow->room = skb->cache_room;
        return true;
    });
    // Nothing lent gives -12; a partial fill goes on with the slots that were filled.
    if (filled == 0)
        return -12;
    result = dpmaif_bat_add_wr(instance, q, filled);
    // The first fill at start stops here: the engine is not told the count, and only the host's
    // wr_idx moves.
    if (result < 0 || initial)
        return result;
    result = dpmaif_hw_dl_add_bat_cnt(&instance->hw, q, filled);
    u32 hw_wr = dpmaif_hw_get_bat_wr_idx(&instance->hw);
    // After each count added at run time, the engine's write index must equal the host's, and a
    // mismatch raises the exception once.
    if (hw_wr != table->wr_idx && !dpmaif_exception_is_raised()) {
        ccci_err(DATA_TAG, "BAT write index: engine %u, host %u", hw_wr, table->wr_idx);
        DPMAIF_EXCEPTION(instance);
    }
    return result;
}

int dpmaif_alloc_rx_frag(struct dpmaif_hif* instance, struct dpmaif_bat_table* table, u8 q, u32 count, u32,
                         bool initial)
{
    bool skip;
    int result = fill_check(table, count, &skip);
    if (skip || result != 0)
        return result;
    u32 filled = fill_slots(table, count, [table, &result](struct dpmaif_bat_shadow* shadow) {
        void* memory = alloc_skb_data(table->buf_size, DPMAIF_POOL_TAG);
        if (memory == NULL) {
            // A failed piece ends the fill and its -13 is returned even when earlier slots were
            // filled and wr_idx moves past them; this gives 2 at start.
            result = -13;
            return false;
        }
        shadow->memory = memory;
        shadow->dma = data_dma(memory);
        shadow->room = 0;
        shadow->size = table->buf_size;
        return true;
    });
    if (filled == 0)
        return result;
    // The write index moves only once the engine has taken the count: after a timeout the filled slots
    // are lent again, from their shadows, by the next fill.
    if (!initial) {
        int added = dpmaif_hw_dl_add_frag_cnt(&instance->hw, q, filled);
        if (added != 0)
            return added;
    }
    // Unlike the normal table, this advance is not checked against rel_idx, so it relies on
    // fill_check having found enough free slots.
    table->wr_idx = (u16)((table->wr_idx + filled) % table->length);
    return result;
}

u32 dpmaif_chk_avail_pkt_bat_cnt(struct dpmaif_rxq* rxq)
{
    return count_consumed(rxq->instance, rxq->bat);
}

u32 dpmaif_chk_avail_frag_bat_cnt(struct dpmaif_rxq* rxq)
{
    return count_consumed(rxq->instance, rxq->frag_bat);
}

void dpmaif_set_pkt_bat_mask(struct dpmaif_rxq* rxq, u32 bid)
{
    mark_consumed(rxq, rxq->bat, bid);
}

void dpmaif_set_frag_bat_mask(struct dpmaif_rxq* rxq, u32 bid)
{
    mark_consumed(rxq, rxq->frag_bat, bid);
}

int dpmaif_rel_dl_bat_entry(struct dpmaif_rxq* rxq, u32 count)
{
    return release_slots(rxq, rxq->bat, count);
}

int dpmaif_rel_dl_frag_bat_entry(struct dpmaif_rxq* rxq, u32 count)
{
    return release_slots(rxq, rxq->frag_bat, count);
}

int dpmaif_pkt_bat_refill(struct dpmaif_rxq* rxq, u32 flags)
{
    return refill(rxq, rxq->bat, flags);
}

int dpmaif_frag_bat_refill(struct dpmaif_rxq* rxq, u32 flags)
{
    return refill(rxq, rxq->frag_bat, flags);
}

void dpmaif_bat_refill_work(WDFWORKITEM WorkItem)
{
    auto* instance = static_cast<struct dpmaif_hif*>(WdfObjectGet_WWAN_OBJ_CONTEXT(WorkItem)->data);
    // During an exception the refill leaves the rings and the engine untouched.
    if (dpmaif_exception_is_raised())
        return;
    // Both receive queues share the two tables, so releases and refills always run through queue
    // 0, with flags 1.
    struct dpmaif_rxq* rxq = &instance->rxq[0];
    const int lent = dpmaif_pkt_bat_refill(rxq, 1);
    dpmaif_frag_bat_refill(rxq, 1);
    // The ring's first fill takes all but one buffer of the cache's one fill; left so, the cache grows
    // only by a fresh buffer at each new peak of what a run keeps out while the refill lends. A refill
    // that lent and left it low tops it up here, by its own rule, off the receive path.
    if (lent > 0 && cache_low(instance) && InterlockedCompareExchange(&instance->rx_cache.refill_running, 1, 0) == 0)
        dpmaif_rx_cache_fill(instance);
    // Traces each table's indexes after the refill; hw_rd_idx is the value from the last release.
    for (const struct dpmaif_bat_table* table : {&instance->bat, &instance->frag_bat})
        ccci_dbg(DATA_TAG, "%s: wr %u rel %u hw read %u", is_frag(instance, table) ? "fragment" : "BAT",
                 table->wr_idx, table->rel_idx, table->hw_rd_idx);
}

int dpmaif_bat_setup(struct dpmaif_hif* instance)
{
    // Each table's consumed marks get a lock of their own, which both receive queues share.
    instance->bat_lock = make_lock();
    instance->frag_lock = make_lock();
    // Set-up stops at the first failure, and the teardown releases whatever had been built up to
    // that point.
    if (instance->bat_lock == NULL || instance->frag_lock == NULL ||
        dpmaif_bat_init(instance, &instance->bat, DPMAIF_BAT_NORMAL) != 0 ||
        dpmaif_bat_init(instance, &instance->frag_bat, DPMAIF_BAT_FRAG) != 0 || dpmaif_rx_cache_init(instance) != 0 ||
        !NT_SUCCESS(workitem_init(&instance->bat_refill_work, dpmaif_bat_refill_work, instance, 0))) {
        ccci_err(DATA_TAG, "buffer rings not set up");
        dpmaif_bat_teardown(instance);
        return -1;
    }
    // The cache's first fill runs inline, which fills it from empty to its target and clears
    // refill_running, so that later refill work may top it up.
    dpmaif_rx_cache_fill(instance);
    return 0;
}

int dpmaif_bat_start(struct dpmaif_hif* instance)
{
    // Only the normal table's marks are cleared here; both tables' marks are cleared by
    // dpmaif_bat_stop.
    RtlZeroMemory(instance->bat.consumed, instance->bat.length);
    // Each ring is filled with length - 1 slots, 8191 and 4813, reusing the buffers the shadows
    // kept from an earlier run; any nonzero result is reported as 2.
    if (dpmaif_alloc_rx_buf(instance, &instance->bat, 0, instance->bat.length - 1, 1, true) != 0 ||
        dpmaif_alloc_rx_frag(instance, &instance->frag_bat, 0, instance->frag_bat.length - 1, 1, true) != 0) {
        ccci_err(DATA_TAG, "buffer rings not filled");
        return 2;
    }
    return 0;
}

void dpmaif_bat_stop(struct dpmaif_hif* instance)
{
    // A refill already running would move the indexes after the reset below.
    dpmaif_flush_work(instance->bat_refill_work);
    // Only the normal ring is zeroed; the fragment ring keeps its old entries, which the next
    // start writes over from slot 0.
    RtlZeroMemory(instance->bat.ring, instance->bat.length * sizeof(struct dpmaif_bat));
    for (struct dpmaif_bat_table* table : {&instance->bat, &instance->frag_bat}) {
        // Marks left from before the stop would count against the first slots after the restart.
        RtlZeroMemory(table->consumed, table->length);
        table->wr_idx = table->rel_idx = table->hw_rd_idx = 0;
    }
}

void dpmaif_bat_teardown(struct dpmaif_hif* instance)
{
    // The refill work is flushed and then destroyed before the cache, the tables and the locks it
    // uses are released.
    dpmaif_flush_work(instance->bat_refill_work);
    workitem_destroy(&instance->bat_refill_work);
    dpmaif_rx_cache_exit(instance);
    dpmaif_bat_exit(instance, &instance->bat);
    dpmaif_bat_exit(instance, &instance->frag_bat);
    // The locks are deleted last, since the work, the cache and the tables have all been released
    // above.
    delete_lock(&instance->bat_lock);
    delete_lock(&instance->frag_lock);
}
