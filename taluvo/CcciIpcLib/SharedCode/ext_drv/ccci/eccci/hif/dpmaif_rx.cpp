// The DPMAIF receive path: the PIT of a receive queue read in order, each packet built from its
// normal buffer (and any fragment pieces, copied behind it), grouped into chains per channel for the
// ccmni layer, and the PIT entries returned to the engine in batches.
#include "dpmaif.h"
#include "IpcContext.h"

#include <initializer_list>

// Sequence numbers run from 0 to DPMAIF_SEQ_COUNT - 1 and then wrap to 0; an entry is polled up to
// DPMAIF_SEQ_READS times, 20 µs apart, for its number to appear.
#define DPMAIF_SEQ_COUNT 251u
#define DPMAIF_SEQ_READS 101
#define DPMAIF_SEQ_FAILURE_LIMIT 500u
// PIT entries go back to the engine only in batches of at least DPMAIF_PIT_RELEASE_MIN, and the
// read loop offers a batch after each DPMAIF_PIT_RELEASE_EVERY entries.
#define DPMAIF_PIT_RELEASE_MIN 60u
#define DPMAIF_PIT_RELEASE_EVERY 128u
// Bytes in front of each buffer on the push queue; byte 3 of them holds the channel.
#define DPMAIF_PUSH_PREFIX 4u

namespace
{

// Entry fields. The engine writes the entry before it moves the write index, with a barrier between.
u32 word(const struct dpmaif_pit* pit, int i)
{
    // Each call rereads the field, so repeated polls of one entry see whatever the engine wrote
    // later.
    return ReadNoFence(reinterpret_cast<const volatile LONG*>(&pit->word[i]));
}
bool is_message(u32 w0) { return (w0 & 1u) != 0; }
bool continues(u32 w0) { return (w0 & 2u) != 0; }
bool is_frag(u32 w0) { return (w0 & 4u) != 0; }
// The low 13 bits come from bits 3-15 of word 0 and bits 13-15 from bits 8-10 of word 3; for
// example, w0 = 0x18 and w3 = 0x100 give 0x2000 | 3 = 0x2003.
u32 buffer_id(u32 w0, u32 w3) { return (w3 & 0x700u) << 5 | ((w0 >> 3) & 0x1FFFu); }
// The upper 16 bits of word 0; in a message entry the same word carries the channel instead (see
// dpmaif_rx_start).
u32 data_length(u32 w0) { return w0 >> 16; }

// Where the entry's data starts in its lent buffer; false when it does not lie wholly inside.
bool data_offset(u32 address_lo, u32 buffer_lo, u32 extra, u32 length, u32 room, u32* offset)
{
    *offset = address_lo + extra - buffer_lo;
    // An address below the buffer wraps to a huge unsigned offset and fails the first test; the
    // second test subtracts rather than adding, so offset + length cannot overflow. Example:
    // buffer 0x1000, address 0x1040, room 2048 give offset 64, and a length of 1500 fits because
    // 1500 <= 1984.
    return *offset < room && length <= room - *offset;
}

void raise_once(struct dpmaif_rxq* rxq)
{
    // Only the first error raises the exception; later ones only log.
    if (!dpmaif_exception_is_raised())
        DPMAIF_EXCEPTION(rxq->instance);
}

// Gives a packet's buffer back to the cache it came from (or frees it).
void discard(struct sk_buff* skb)
{
    if (skb == NULL)
        return;
    // Buffers taken from a pool go back to it; any other buffer is freed.
    if (skb->pool != NULL)
        skb_chain_recycle(skb);
    else
        kfree_skb(skb, DPMAIF_POOL_TAG);
}

} // namespace

int dpmaif_check_pit_seq(struct dpmaif_rxq* rxq, const struct dpmaif_pit* pit)
{
    // A null entry asserts and counts as out of sequence without touching the expected number or
    // the failure count.
    if (pit == NULL) {
        DPMAIF_ASSERT(rxq->instance);
        return -1;
    }
    for (int read = 0; read < DPMAIF_SEQ_READS; read++) {
        u32 seq = word(pit, 3) & 0xFFu;
        // A value above the sequence range stops the polling at once and is counted as a failure.
        if (seq > DPMAIF_SEQ_COUNT)
            break;
        if (seq == rxq->expected_seq) {
            // Example: an expected value of 250 becomes 0.
            rxq->expected_seq = (rxq->expected_seq + 1) % DPMAIF_SEQ_COUNT;
            rxq->seq_failures = 0;
            return 0;
        }
        udelay(20);
    }
    ccci_warn(DATA_TAG, "rxq %u: entry %u sequence %u, expected %u", rxq->index, rxq->rd_idx, word(pit, 3) & 0xFFu,
              rxq->expected_seq);
    // Failures are counted across calls until one succeeds; the 500th consecutive failure raises
    // the exception once and the count restarts.
    if (++rxq->seq_failures >= DPMAIF_SEQ_FAILURE_LIMIT) {
        raise_once(rxq);
        rxq->seq_failures = 0;
    }
    return -1;
}

// The caller has checked that the buffer id is in range and lent. The packet buffer is reset to
// empty, positioned at the entry's offset and grown by its length, so its data is exactly the
// received bytes inside the lent buffer.
int dpmaif_rx_set_data_to_skb(struct dpmaif_rxq* rxq, const struct dpmaif_pit* pit, struct dpmaif_rx_assembly* assembly)
{
    u32 w0 = word(pit, 0);
    u32 bid = buffer_id(w0, word(pit, 3));
    struct dpmaif_bat_shadow* shadow = &rxq->bat->shadow[bid];
    struct sk_buff* skb = shadow->skb;
    u32 offset;
    // The engine's address and length are checked before any pointer moves.
    if (!data_offset(word(pit, 1), (u32)shadow->dma, 0, data_length(w0), shadow->room, &offset)) {
        // On this path the shadow slot keeps its packet and is not marked, so it is not returned
        // to the engine.
        ccci_err(DATA_TAG, "rxq %u: entry %u: %u bytes at %08X outside buffer %u (%I64X, room %u)", rxq->index,
                 rxq->rd_idx, data_length(w0), word(pit, 1), bid, shadow->dma, shadow->room);
        raise_once(rxq);
        return -7;
    }
    skb->len = 0;
    skb->data_len = 0;
    skb->nr_frags = 0;
    skb->data = skb->head;
    skb->tail = 0;
    skb_reserve(skb, offset);
    skb_put(skb, data_length(w0));
    assembly->skb = skb;
    // Clearing the shadow marks the slot as no longer lent, and the buffer is now owned by the
    // assembly.
    RtlZeroMemory(shadow, sizeof(*shadow));
    return 0;
}

// The unnamed u32 parameter is not used.
int bat_cur_bid_check(struct dpmaif_rxq* rxq, u32, const struct dpmaif_pit* pit, struct dpmaif_rx_assembly* assembly)
{
    u32 bid = buffer_id(word(pit, 0), word(pit, 3));
    if (bid >= rxq->bat->length || rxq->bat->shadow[bid].skb == NULL) {
        ccci_err(DATA_TAG, "rxq %u: entry %u names buffer %u, which is not lent", rxq->index, rxq->rd_idx, bid);
        rxq->bid_errors++;
        raise_once(rxq);
        return -7;
    }
    int result = dpmaif_rx_set_data_to_skb(rxq, pit, assembly);
    // The slot is marked for return to the engine only when the packet took its buffer.
    if (result == 0)
        dpmaif_set_pkt_bat_mask(rxq, bid);
    return result;
}

// A fragment piece is copied behind the packet's linear data, so the packet stays one linear buffer
// and the fragment slot keeps its memory to be lent again. A piece that does not fit is an error.
int dpmaif_rx_frag(struct dpmaif_rxq* rxq, u32, const struct dpmaif_pit* pit, struct dpmaif_rx_assembly* assembly)
{
    // The unnamed u32 parameter is not used; assembly->skb must be non-null, which take_payload
    // makes sure of.
    u32 w0 = word(pit, 0);
    u32 bid = buffer_id(w0, word(pit, 3));
    if (bid >= rxq->frag_bat->length)
        return -7;
    struct dpmaif_bat_shadow* shadow = &rxq->frag_bat->shadow[bid];
    if (shadow->memory == NULL) {
        rxq->bid_errors++;
        return -7;
    }
    u32 offset;
    u32 length = data_length(w0);
    struct sk_buff* skb = assembly->skb;
    // For a fragment slot, the slot's room is added to the offset and the result is checked
    // against the slot's size rather than its room.
    bool inside = data_offset(word(pit, 1), (u32)shadow->dma, shadow->room, length, shadow->size, &offset);
    // This is space left between tail and end, so a piece that would run past the packet's buffer
    // is refused rather than copied in part.
    bool fits = skb->end - skb->tail >= length;
    if (inside && fits)
        RtlCopyMemory(skb_put(skb, length), static_cast<u8*>(shadow->memory) + offset, length);
    else
        ccci_err(DATA_TAG, "rxq %u: fragment %u of %u bytes at %08X %s", rxq->index, bid, length, word(pit, 1),
                 inside ? "does not fit the packet" : "outside its buffer");
    // The slot is marked even when the piece is refused, because the engine has used it either
    // way.
    dpmaif_set_frag_bat_mask(rxq, bid);
    return inside && fits ? 0 : -7;
}

// It is called only for a packet that has a buffer and no error. A dropped packet is discarded
// here; any other packet gets its checksum state and is logged in the queue's history ring, which
// keeps its first 16 bytes, its channel and a time.
int dpmaif_rx_skb_done(struct dpmaif_rxq* rxq, struct dpmaif_rx_assembly* assembly)
{
    struct sk_buff* skb = assembly->skb;
    if (assembly->drop) {
        discard(skb);
        assembly->skb = NULL;
        return 0;
    }
    skb->csum_state = (u8)assembly->csum;
    skb->chain_next = NULL;
    struct dpmaif_history* history = &rxq->instance->rx_history[rxq->index];
    const LONG next = ReadNoFence(&history->next);
    struct dpmaif_history_record* record = &history->records[next];
    LONG first[4] = {};
    // A packet shorter than 16 bytes copies only its own length, and the rest of the record stays
    // zero.
    RtlCopyMemory(first, skb->data, skb->len < sizeof(first) ? skb->len : sizeof(first));
    for (u32 w = 0; w < 4; w++)
        WriteNoFence(&record->data[w], first[w]);
    WriteNoFence(&record->channel, (LONG)assembly->channel);
    // Written with release order after the data and channel, so a reader that sees the new tick
    // also sees the record's other fields.
    WriteRelease64(&record->tick, (LONG64)KeQueryInterruptTime());
    WriteNoFence(&history->next, (next + 1) % DPMAIF_HISTORY);
    return 0;
}

// It advances rel_idx by count only once the engine has accepted the count, and returns 0 without
// effect while the queue is disabled.
int dpmaif_pit_add_rel(struct dpmaif_rxq* rxq, u32 count)
{
    if (!ReadNoFence(&rxq->enabled))
        return 0;
    // A count as large as the ring cannot be correct; such a release is refused.
    if (count >= rxq->pit_length) {
        ccci_err(DATA_TAG, "rxq %u: release of %u PIT entries", rxq->index, count);
        return -1;
    }
    u32 r = rxq->rel_idx;
    u32 h = rxq->hw_wr_idx;
    u32 next = r + count;
    // The warning covers both cases, with and without wrap. Example: pit_length 512, r = 500, h =
    // 10 and count 30 give next = 530, and 530 - 512 = 18 > 10, so the release passes the write
    // index.
    if ((r < h && next > h) || (r > h && next >= rxq->pit_length && next - rxq->pit_length > h))
        ccci_warn(DATA_TAG, "rxq %u: PIT release %u + %u passes the write index %u", rxq->index, r, count, h);
    // Entries the engine did not take back stay to be released, and are offered again.
    int result = dpmaif_hw_dl_add_pit_cnt(&rxq->instance->hw, rxq->index, count);
    if (result != 0)
        return result;
    rxq->rel_idx = (u16)(next % rxq->pit_length);
    return 0;
}

// The unnamed u32 parameter is not used.
int dpmaif_pit_release(struct dpmaif_rxq* rxq, u32)
{
    // The refill work is queued on every call, even when nothing is released.
    WdfWorkItemEnqueue(rxq->instance->bat_refill_work);
    // Fewer than DPMAIF_PIT_RELEASE_MIN entries stay counted in to_release and go back with a
    // later batch.
    if (rxq->to_release < DPMAIF_PIT_RELEASE_MIN)
        return 0;
    int result = dpmaif_pit_add_rel(rxq, rxq->to_release);
    if (result != 0) {
        ccci_err(DATA_TAG, "rxq %u: %u PIT entries not returned: %d", rxq->index, rxq->to_release, result);
        return result;
    }
    rxq->to_release = 0;
    return 0;
}

namespace
{

// Consecutive packets of one channel, handed to the ccmni layer in one call.
struct rx_chain {
    // The chain runs through chain_next from first to last, and last->chain_next is kept null.
    struct sk_buff* first;
    struct sk_buff* last;
    u32 channel;
    u32 count;
};

void deliver(struct dpmaif_rxq* rxq, struct rx_chain* chain)
{
    // An empty chain makes no call into the ccmni layer.
    if (chain->count == 0)
        return;
    ccmni_rx_callback(rxq->instance->ccmni, chain->channel, chain->first, 0, chain->count);
    *chain = {};
}

// Links the packet behind the chain, which then goes with its channel.
void append(struct rx_chain* chain, u32 channel, struct sk_buff* skb)
{
    skb->chain_next = NULL;
    if (chain->count == 0)
        chain->first = skb;
    else
        chain->last->chain_next = skb;
    chain->last = skb;
    // A chain takes the channel of the packet appended last.
    chain->channel = channel;
    chain->count++;
}

void collect(struct dpmaif_rxq* rxq, struct rx_chain* chain, u32 channel, struct sk_buff* skb)
{
    // A change of channel delivers the chain so far first, so each call carries a single channel.
    // Example: packets on channels 1, 1 and 2 give one call of 2 packets on channel 1, and the
    // third packet starts a new chain.
    if (chain->count != 0 && chain->channel != channel)
        deliver(rxq, chain);
    append(chain, channel, skb);
}

// One payload entry into the assembly: 0 or the entry's error.
int take_payload(struct dpmaif_rxq* rxq, const struct dpmaif_pit* pit, struct dpmaif_rx_assembly* assembly)
{
    // Only a normal-buffer entry may start a packet; fragment entries need a packet already in the
    // assembly.
    if (!is_frag(word(pit, 0))) {
        // A second normal buffer in one packet breaks it; the first one would otherwise be lost.
        struct sk_buff* earlier = assembly->skb;
        int result = bat_cur_bid_check(rxq, 0, pit, assembly);
        if (earlier == NULL)
            return result;
        ccci_err(DATA_TAG, "rxq %u: entry %u: second normal buffer in one packet", rxq->index, rxq->rd_idx);
        discard(earlier);
        // If the check failed, the assembly still points at the discarded buffer, so the pointer
        // is cleared. If it succeeded, the new buffer stays and is discarded at the packet's end
        // because of the error.
        if (assembly->skb == earlier)
            assembly->skb = NULL;
        return -7;
    }
    if (assembly->skb == NULL) {
        ccci_err(DATA_TAG, "rxq %u: entry %u: fragment before the packet's buffer", rxq->index, rxq->rd_idx);
        DPMAIF_ASSERT(rxq->instance);
        // The slot was used all the same: it goes back with the others.
        u32 bid = buffer_id(word(pit, 0), word(pit, 3));
        if (bid < rxq->frag_bat->length && rxq->frag_bat->shadow[bid].memory != NULL)
            dpmaif_set_frag_bat_mask(rxq, bid);
        return -7;
    }
    return dpmaif_rx_frag(rxq, 0, pit, assembly);
}

} // namespace

// The unnamed u32 and LONGLONG parameters are not used. It reads up to count entries from rd_idx,
// builds packets in rxq->assembly (which carries a packet across runs when its entries span them),
// and gives the ccmni layer the packets it finishes, grouped by channel.
int dpmaif_rx_start(struct dpmaif_rxq* rxq, u32 count, u32, LONGLONG)
{
    struct dpmaif_rx_assembly* assembly = &rxq->assembly;
    struct rx_chain chain = {};
    int payload_result = 0;
    int release_result = 0;
    bool out_of_sequence = false;
    u32 read = 0;
    for (; read < count; read++) {
        const struct dpmaif_pit* pit = &rxq->pit[rxq->rd_idx];
        // Stopping here leaves rd_idx on the entry, so a later run rereads it.
        out_of_sequence = dpmaif_check_pit_seq(rxq, pit) != 0;
        if (out_of_sequence)
            break;
        u32 w0 = word(pit, 0);
        if (is_message(w0)) {
            // A second message entry before the packet's payload ends asserts; its fields still
            // replace the earlier ones.
            if (assembly->message_seen)
                DPMAIF_ASSERT(rxq->instance);
            assembly->message_seen = 1;
            assembly->channel = (w0 >> 16) & 0xFFu;
            assembly->csum = (w0 >> 2) & 0x3u;
            // Example: w0 = 0x80050009 gives channel 5, checksum state 2 and drop 1.
            assembly->drop = w0 >> 31;
        } else {
            // payload_result keeps only the result of the most recent payload entry.
            payload_result = take_payload(rxq, pit, assembly);
            if (payload_result < 0) {
                assembly->error = 1;
                // Once the exception is raised, packets finished so far are delivered and the run
                // returns at once, without advancing rd_idx past this entry and without releasing
                // entries.
                if (dpmaif_exception_is_raised()) {
                    deliver(rxq, &chain);
                    return payload_result;
                }
            }
            // The last payload entry of a packet ends it; the message entry never does.
            if (!continues(w0)) {
                struct sk_buff* skb = assembly->skb;
                // This is taken before dpmaif_rx_skb_done, which may discard a dropped packet.
                bool deliverable = skb != NULL && !assembly->error && !assembly->drop;
                if (assembly->error || skb == NULL)
                    discard(skb);
                else
                    dpmaif_rx_skb_done(rxq, assembly);
                if (deliverable)
                    collect(rxq, &chain, assembly->channel, skb);
                // Clearing the assembly resets the channel, the error, the drop flag and
                // message_seen for the next packet.
                RtlZeroMemory(assembly, sizeof(*assembly));
            }
        }
        // Message entries are counted for release too, since each consumed entry goes back to the
        // engine.
        rxq->to_release++;
        rxq->rd_idx = (u16)((rxq->rd_idx + 1) % rxq->pit_length);
        // Batches are offered at read = 128, 256 and so on, before the final release at the end of
        // the run.
        if (read != 0 && read % DPMAIF_PIT_RELEASE_EVERY == 0) {
            release_result = dpmaif_pit_release(rxq, 0);
            if (release_result < 0) {
                // The entry just consumed is counted before leaving the loop.
                read++;
                break;
            }
        }
    }
    deliver(rxq, &chain);
    if (release_result >= 0)
        release_result = dpmaif_pit_release(rxq, 0);
    // A payload error comes before a release error, and an out-of-sequence stop reports 0 entries
    // read.
    if (payload_result < 0)
        return payload_result;
    if (release_result < 0)
        return release_result;
    // An entry not yet written: a later run reads it again.
    return out_of_sequence ? 0 : (int)read;
}

// It returns 0 when the budget ended the run with entries left, 1 when the PIT is empty, the queue
// is disabled or the exception is raised, and 2 or 3 on errors. It loops while each run takes all
// it was offered, so entries written meanwhile are read too.
int dpmaif_rx_run(struct dpmaif_hif* instance, u8 q, u32 budget, bool take_all)
{
    struct dpmaif_rxq* rxq = &instance->rxq[q];
    while (ReadNoFence(&rxq->enabled)) {
        u32 hw_wr = dpmaif_hw_get_pit_wr_idx(&instance->hw, q);
        if (hw_wr >= rxq->pit_length) {
            ccci_err(DATA_TAG, "rxq %u: PIT write index %u outside the ring of %u", q, hw_wr, rxq->pit_length);
            raise_once(rxq);
            return 1;
        }
        rxq->hw_wr_idx = (u16)hw_wr;
        // Example: with pit_length 512, rd_idx 500 and a write index of 10, there are 10 + 512 -
        // 500 = 22 entries available.
        u32 available = hw_wr >= rxq->rd_idx ? hw_wr - rxq->rd_idx : hw_wr + rxq->pit_length - rxq->rd_idx;
        if (available == 0) {
            instance->rx_empty_runs++;
            return 1;
        }
        // With take_all the budget is ignored and every available entry is offered.
        u32 n = available > budget && !take_all ? budget : available;
        if (dpmaif_exception_is_raised())
            return 1;
        int c = dpmaif_rx_start(rxq, n, take_all, -20000);
        if (dpmaif_exception_is_raised())
            return 1;
        // Example: -7 maps to 3, while -1 and -16 map to 2.
        if (c < -10)
            return 2;
        if (c <= -5)
            return 3;
        if (c < 0)
            return 2;
        // This includes a run stopped by an out-of-sequence entry, which returns 0, so the runner
        // schedules itself again to poll that entry.
        if ((u32)c < available)
            return 0;
    }
    return 1;
}

namespace
{

// rxq->running is 1 for the whole run. After the run it reschedules the tasklet, queues the work
// item or unmasks the done interrupt according to the result; once the exception is raised, none
// of these are done.
void rx_runner(struct dpmaif_rxq* rxq, bool tasklet)
{
    struct dpmaif_hif* instance = rxq->instance;
    // Set before the enabled check, so an observer of running sees even a run that ends at once.
    InterlockedExchange(&rxq->running, 1);
    if (tasklet)
        instance->rx_tasklet_runs++;
    if (!ReadNoFence(&rxq->enabled)) {
        InterlockedExchange(&rxq->running, 0);
        ccci_warn(DATA_TAG, "rxq %u run while disabled", rxq->index);
        return;
    }
    // The budget-limited run is used here; take_all stays false.
    instance->rx_last_run[rxq->index] = KeQueryInterruptTime();
    int result = dpmaif_rx_run(instance, rxq->index, rxq->budget, false);
    if (!dpmaif_exception_is_raised()) {
        // With result 0 the budget ran out with entries left, so the tasklet runs again.
        if (result == 0)
            WdfDpcEnqueue(rxq->tasklet);
        else if (result == 3)
            DPMAIF_ASSERT(instance);
        if (result == 2 || result == 3)
            WdfWorkItemEnqueue(rxq->work);
        dpmaif_hw_dl_status_refresh(&instance->hw);
        // The done interrupt stays masked until a run has found the PIT empty.
        if (result == 1)
            dpmaif_hw_dl_done_unmask(&instance->hw, rxq->index);
    }
    InterlockedExchange(&rxq->running, 0);
}

} // namespace

void dpmaif_rxq_tasklet(WDFDPC Dpc)
{
    rx_runner(static_cast<struct dpmaif_rxq*>(WdfObjectGet_WWAN_OBJ_CONTEXT(Dpc)->data), true);
}

void dpmaif_rxq_work(WDFWORKITEM WorkItem)
{
    rx_runner(static_cast<struct dpmaif_rxq*>(WdfObjectGet_WWAN_OBJ_CONTEXT(WorkItem)->data), false);
}

namespace
{

void rx_done_irq(struct dpmaif_hif* instance, u32 value)
{
    // Only the queue of the lowest set bit is served; a value with no bit set gives -1 and is
    // refused.
    int q = kal_ffs(value) - 1;
    if (q < 0 || q >= DPMAIF_RXQ_NUM) {
        ccci_err(DATA_TAG, "receive done for %08X", value);
        return;
    }
    rx_runner(&instance->rxq[q], true);
    // This is recorded after the run; the push thread avoids binding to this processor.
    instance->rxq[q].irq_cpu = (s32)KeGetCurrentProcessorNumber();
}

} // namespace

void dpmaif_irq_cb(struct dpmaif_irq_rec* rec)
{
    struct dpmaif_hif* instance = rec->instance;
    struct dpmaif_irq_status status = {};
    // If the status cannot be read, the source is neither acknowledged nor served.
    if (drv_dpmaif_hw_get_interrupt_status(&instance->hw, &status, rec->queue) < 0)
        return;
    // The source is acknowledged before its causes are handled, so a cause raised during the
    // handling asserts it again.
    mdm_pcie_irq_ack(instance->dev, rec->source);
    for (u32 i = 0; i < status.count; i++) {
        u32 value = status.value[i];
        switch (status.type[i]) {
        case DPMAIF_IRQ_UL_DONE:
            // A due time of 0 starts the done timer of each flagged transmit queue at once,
            // provided its timer exists.
            for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
                if ((value & (1u << q)) != 0 && instance->txq[q].done_timer != NULL)
                    WdfTimerStart(instance->txq[q].done_timer, 0);
            break;
        case DPMAIF_IRQ_UL_GROUP5:
        case DPMAIF_IRQ_DL_CAUSE6:
            ccci_err(DATA_TAG, "interrupt %u value %08X", status.type[i], value);
            DPMAIF_ASSERT(instance);
            break;
        case DPMAIF_IRQ_DL_EVENT_Q0:
        case DPMAIF_IRQ_DL_EVENT_Q1:
            dpmaif_hw_dl_event_unmask(&instance->hw, status.type[i] == DPMAIF_IRQ_DL_EVENT_Q0 ? 0 : 1);
            break;
        case DPMAIF_IRQ_DL_DONE_Q0:
        case DPMAIF_IRQ_DL_DONE_Q1:
        case DPMAIF_IRQ_DL_DONE:
            rx_done_irq(instance, value);
            break;
        case DPMAIF_IRQ_DL_CAUSE1:
            instance->irq_errors++;
            DPMAIF_ASSERT(instance);
            break;
        case DPMAIF_IRQ_DL_CAUSE2:
            dpmaif_hw_dl_cause_unmask2(&instance->hw);
            break;
        case DPMAIF_IRQ_DL_CAUSE3:
            dpmaif_hw_dl_cause_unmask3(&instance->hw);
            break;
        default:
            ccci_info(DATA_TAG, "interrupt %u value %08X", status.type[i], value);
            break;
        }
    }
}

int dpmaif_irq_wrapper(void* arg)
{
    auto* rec = static_cast<struct dpmaif_irq_rec*>(arg);
    struct dpmaif_hif* instance = rec->instance;
    // An interrupt before the interface starts only records the hardware state; the source is left
    // as it is.
    if (!dpmaif_is_started(instance)) {
        dpmaif_hw_trace_status(&instance->hw);
        return 1;
    }
    // The source stays masked while its causes are handled.
    mdm_pcie_irq_mask(instance->dev, rec->source, true);
    dpmaif_irq_cb(rec);
    // An idle gating that masked the sources meanwhile keeps them masked.
    if (ReadNoFence(&instance->dl_irq_enabled))
        mdm_pcie_irq_mask(instance->dev, rec->source, false);
    return 1;
}

int dpmaif_rxq_init(struct dpmaif_hif* instance, u8 q)
{
    struct dpmaif_rxq* rxq = &instance->rxq[q];
    // A zeroed queue has null bat, frag_bat and push_queue lock, so dpmaif_rxq_exit skips them
    // after a failed set-up.
    RtlZeroMemory(rxq, sizeof(*rxq));
    rxq->index = q;
    rxq->instance = instance;
    // -1 means no processor recorded yet.
    rxq->irq_cpu = rxq->push_cpu = -1;
    rxq->pit_length = DPMAIF_PIT_LENGTH;
    // The exit below signals it, also on a failed set-up.
    KeInitializeEvent(&rxq->push_event, SynchronizationEvent, FALSE);
    rxq->pit = static_cast<struct dpmaif_pit*>(dma_alloc_coherent(
        instance->dma_dev, rxq->pit_length * sizeof(struct dpmaif_pit), &rxq->pit_dma, 0, DPMAIF_POOL_TAG));
    if (rxq->pit == NULL || !NT_SUCCESS(workitem_init(&rxq->work, dpmaif_rxq_work, rxq, 0)) ||
        !NT_SUCCESS(_tasklet_init(&rxq->tasklet, dpmaif_rxq_tasklet, rxq, 0))) {
        ccci_err(DATA_TAG, "rxq %u not set up", q);
        // The table user counts are not yet raised here, so the exit lowers none.
        dpmaif_rxq_exit(instance, q);
        return -1;
    }
    bm_queue_init(&rxq->push_queue, DPMAIF_BAT_BUF_SIZE, 0xFFFFFFFFu, false, DPMAIF_POOL_TAG);
    rxq->bat = &instance->bat;
    rxq->frag_bat = &instance->frag_bat;
    // Each set-up queue counts as one user of both buffer tables until dpmaif_rxq_exit lowers the
    // counts.
    InterlockedIncrement(&rxq->bat->users);
    InterlockedIncrement(&rxq->frag_bat->users);
    return 0;
}

void dpmaif_rxq_exit(struct dpmaif_hif* instance, u8 q)
{
    struct dpmaif_rxq* rxq = &instance->rxq[q];
    // The runners are torn down before the assembly buffer, the push queue and the PIT they use
    // are let go.
    tasklet_kill(&rxq->tasklet);
    workitem_destroy(&rxq->work);
    discard(rxq->assembly.skb);
    rxq->assembly.skb = NULL;
    if (rxq->push_queue.list.lock != NULL) {
        // Receive buffers: back to the cache they came from.
        for (struct sk_buff* skb = bm_queue_pop(&rxq->push_queue); skb != NULL; skb = bm_queue_pop(&rxq->push_queue)) {
            // Unlinked first, so discarding one buffer cannot take the rest of the queue with it.
            skb->chain_next = NULL;
            discard(skb);
        }
        skb_queue_head_release(&rxq->push_queue.list);
    }
    if (rxq->pit != NULL)
        dma_free_coherent(instance->dma_dev, rxq->pit_length * sizeof(struct dpmaif_pit), rxq->pit, rxq->pit_dma, 0,
                          DPMAIF_POOL_TAG);
    rxq->pit = NULL;
    for (struct dpmaif_bat_table* table : {rxq->bat, rxq->frag_bat})
        if (table != NULL)
            InterlockedDecrement(&table->users);
    rxq->bat = rxq->frag_bat = NULL;
}

void dpmaif_rxq_reset(struct dpmaif_rxq* rxq)
{
    // Pending work is flushed before the queue is disabled and its PIT cleared under it.
    dpmaif_flush_work(rxq->work);
    InterlockedExchange(&rxq->enabled, 0);
    if (rxq->rd_idx != rxq->hw_wr_idx)
        ccci_info(DATA_TAG, "rxq %u stops with entries pending: rd %u hw wr %u", rxq->index, rxq->rd_idx,
                  rxq->hw_wr_idx);
    RtlZeroMemory(rxq->pit, rxq->pit_length * sizeof(struct dpmaif_pit));
    // With the indices and expected_seq back at 0, the next run expects sequence 0 at entry 0.
    rxq->rd_idx = rxq->hw_wr_idx = rxq->rel_idx = 0;
    rxq->expected_seq = rxq->to_release = rxq->seq_failures = 0;
    discard(rxq->assembly.skb);
    RtlZeroMemory(&rxq->assembly, sizeof(rxq->assembly));
}

namespace
{

// The lowest-numbered active processor that takes neither receive queue's interrupts; the current one
// when every active processor does.
ULONG push_processor(const struct dpmaif_hif* instance, KAFFINITY active)
{
    // Example: active processors 0-3 and receive interrupts on 0 and 1 give processor 2.
    for (ULONG cpu = 0; cpu < sizeof(KAFFINITY) * 8; cpu++) {
        if ((active & ((KAFFINITY)1 << cpu)) == 0)
            continue;
        bool taken = false;
        for (u8 q = 0; q < DPMAIF_RXQ_NUM; q++)
            taken = taken || instance->rxq[q].irq_cpu == (s32)cpu;
        if (!taken)
            return cpu;
    }
    return KeGetCurrentProcessorNumber();
}

} // namespace

void dpmaif_rx_push_thread(PVOID context)
{
    // The thread takes buffers off push_queue, strips each buffer's prefix, and hands them to the
    // ccmni layer as one chain per pass, until threads are told to end.
    struct dpmaif_rxq* rxq = static_cast<struct dpmaif_rxq*>(context);
    bool bound = false;
    KAFFINITY previous = 0;
    for (;;) {
        if (skb_queue_empty(&rxq->push_queue.list)) {
            // Flow control is told the queue is waiting before the thread sleeps on push_event.
            dpmaif_flow_ctrl_notify(rxq->instance, DPMAIF_FLOW_RX_WAIT, DPMAIF_FLOW_RX, rxq->index);
            (void)win_wait_interruptible(&rxq->push_event);
        }
        if (IpcShouldTerminateThreads(NULL))
            break;
        // A wake with nothing queued, other than for termination, goes back to waiting.
        if (skb_queue_empty(&rxq->push_queue.list))
            continue;
        // The thread rebinds when it is not yet bound or when the receive interrupt moved onto its
        // processor.
        if (rxq->push_cpu == -1 || rxq->push_cpu == rxq->irq_cpu) {
            KAFFINITY active = 0;
            (void)KeQueryActiveProcessorCount(&active);
            ULONG cpu = push_processor(rxq->instance, active);
            KAFFINITY old = KeSetSystemAffinityThreadEx(active & ((KAFFINITY)1 << cpu));
            // Only the affinity from before the first binding is saved, and it is restored when
            // the thread ends.
            if (!bound)
                previous = old;
            bound = true;
            rxq->push_cpu = (s32)cpu;
        }
        struct rx_chain chain = {};
        for (struct sk_buff* skb = bm_queue_pop(&rxq->push_queue); skb != NULL;
             skb = bm_queue_pop(&rxq->push_queue)) {
            // A buffer too short to hold the prefix is unlinked and dropped alone, and the rest of
            // the queue is still read.
            if (skb->len < DPMAIF_PUSH_PREFIX) {
                ccci_err(DATA_TAG, "rxq %u: %u-byte buffer without its prefix dropped", rxq->index, skb->len);
                skb->chain_next = NULL;
                discard(skb);
                continue;
            }
            // The channel is the low 5 bits of byte 3 of the prefix; for example, 0x23 gives
            // channel 3.
            u32 channel = skb->data[3] & 0x1Fu;
            skb_pull(skb, DPMAIF_PUSH_PREFIX);
            append(&chain, channel, skb); // the chain goes with the channel of its last buffer
        }
        deliver(rxq, &chain);
    }
    if (bound)
        KeRevertToUserAffinityThreadEx(previous);
    ccci_info(DATA_TAG, "rxq %u push thread ends", rxq->index);
}
