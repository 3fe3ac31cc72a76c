// The DPMAIF instance's failure reports and diagnostic dump, shared by the rings and both data paths.
#include "dpmaif.h"

#include "mhccif.h"

// Set to 1 by the first dpmaif_raise_exception call that gets past its exchange; from then on that
// function only logs the location.
volatile LONG dpmaif_exception_raised = 0;

bool dpmaif_exception_is_raised(void)
{
    return ReadNoFence(&dpmaif_exception_raised) != 0;
}

namespace
{

// Prints one line with a BAT table's ring and DMA addresses, its length and its write, release and
// hardware read indexes, read without any lock.
void trace_table(const char* name, const struct dpmaif_bat_table* table)
{
    ccci_info(DATA_TAG, "%s: ring %p (dma %I64X) length %u wr %u rel %u hw read %u", name, table->ring,
              table->ring_dma, table->length, table->wr_idx, table->rel_idx, table->hw_rd_idx);
}

// The PIT entries around a receive queue's read index: 30 before it to 30 after.
void trace_pit(const struct dpmaif_rxq* rxq)
{
    ccci_info(DATA_TAG, "rxq %u: rd %u hw wr %u rel %u expected seq %u to release %u", rxq->index, rxq->rd_idx,
              rxq->hw_wr_idx, rxq->rel_idx, rxq->expected_seq, rxq->to_release);
    if (rxq->pit == NULL || rxq->pit_length == 0)
        return;
    for (u32 i = 0; i < 60; i++) {
        // Adding pit_length before subtracting 30 keeps the unsigned sum from going below zero
        // when rd_idx is under 30. With pit_length 1024 and rd_idx 5, the walk starts at (5 + 1024
        // - 30) % 1024 = 999, runs 999..1023, then 0..34.
        u32 slot = (rxq->rd_idx + rxq->pit_length - 30 + i) % rxq->pit_length;
        const struct dpmaif_pit* pit = &rxq->pit[slot];
        ccci_info(DATA_TAG, "pit %u: %08X %08X %08X %08X", slot, pit->word[0], pit->word[1], pit->word[2],
                  pit->word[3]);
    }
}

// The records of a history that were written, with their first four data words.
void trace_history(const char* direction, u32 queue, const struct dpmaif_history* history)
{
    ccci_info(DATA_TAG, "%s %u history: next %d", direction, queue, ReadNoFence(&history->next));
    for (u32 n = 0; n < DPMAIF_HISTORY; n++) {
        const struct dpmaif_history_record* record = &history->records[n];
        // The tick is read with acquire order before the data words. A zero tick marks a record
        // never written, which is skipped.
        const LONG64 tick = ReadAcquire64(&record->tick);
        if (tick == 0)
            continue;
        ccci_info(DATA_TAG, "%s %u history %u: tick %I64u %08X %08X %08X %08X", direction, queue, n, tick,
                  ReadNoFence(&record->data[0]), ReadNoFence(&record->data[1]), ReadNoFence(&record->data[2]),
                  ReadNoFence(&record->data[3]));
    }
}

void trace_bat_slots(const struct dpmaif_bat_table* table)
{
    trace_table("BAT", table);
    // A line per slot, thousands of them: not walked when verbose lines are not recorded.
    if (table->ring == NULL || !WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, 0))
        return;
    // Each slot prints its consumed mark, the ring entry's 64-bit address (high word first) and
    // the shadow's memory, DMA address and room.
    for (u32 slot = 0; slot < table->length; slot++) {
        const struct dpmaif_bat_shadow* shadow = &table->shadow[slot];
        ccci_dbg(DATA_TAG, "bat %u: consumed %u entry %08X%08X shadow %p %I64X %u", slot, table->consumed[slot],
                 table->ring[slot].addr_hi, table->ring[slot].addr_lo, shadow->memory, shadow->dma, shadow->room);
    }
}

} // namespace

// Logs the location on every call. Only the call that moves the flag from 0 to 1 goes on, and then
// only with an instance. The flag is claimed before the NULL check, so a first call without an
// instance still stops every later dump. The dump covers each receive queue's PIT window and the
// BAT slots, then the registers and all queues through dpmaif_dump_all. The exception doorbell is
// rung last.
void dpmaif_raise_exception(struct dpmaif_hif* instance, const char* file, const char* function, int line)
{
    ccci_err(HIF_DPMAIF_TAG, "exception at %s %s:%d", file, function, line);
    if (InterlockedCompareExchange(&dpmaif_exception_raised, 1, 0) != 0 || instance == NULL)
        return;
    for (const struct dpmaif_rxq& rxq : instance->rxq)
        trace_pit(&rxq);
    trace_bat_slots(&instance->bat);
    dpmaif_dump_all(instance, DPMAIF_DUMP_REGS, -1);
    mhccif_ring_doorbell(instance->dev, DPMAIF_EXCEPTION_DOORBELL);
}

// Unlike dpmaif_raise_exception, this dumps on every call, uses no flag and rings no doorbell. The
// registers and all queues are dumped before the assertion line is logged. A NULL instance only
// logs that there is none.
void dpmaif_assert_report(struct dpmaif_hif* instance, const char* file, const char* function, int line)
{
    dpmaif_dump_all(instance, DPMAIF_DUMP_REGS, -1);
    ccci_err(HIF_DPMAIF_TAG, "assertion at %s %s:%d", file, function, line);
}

// Returns 0 on every path, a NULL instance included. DPMAIF_DUMP_REGS is the only flag tested.
// Queue -1 adds the histories and every ring and queue; any other queue value adds nothing past
// the registers.
int dpmaif_dump_all(struct dpmaif_hif* instance, u32 flags, int queue)
{
    if (instance == NULL) {
        ccci_err(DATA_TAG, "dump: no instance");
        return 0;
    }
    if (flags & DPMAIF_DUMP_REGS)
        dpmaif_hw_dump_regs(&instance->hw);
    if (queue == -1) {
        for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++)
            trace_history("rxq", q, &instance->rx_history[q]);
        for (const struct dpmaif_rxq& rxq : instance->rxq)
            ccci_info(DATA_TAG, "rxq %u: enabled %d pit %p (dma %I64X) length %u rd %u hw wr %u rel %u",
                      rxq.index, ReadNoFence(&rxq.enabled), rxq.pit, rxq.pit_dma, rxq.pit_length, rxq.rd_idx,
                      rxq.hw_wr_idx, rxq.rel_idx);
        trace_table("BAT", &instance->bat);
        trace_table("fragment BAT", &instance->frag_bat);
        for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++)
            trace_history("txq", q, &instance->tx_history[q]);
        for (const struct dpmaif_txq& txq : instance->txq) {
            // The indexes move under the ring's lock, the stop's reset too; none before the queue is made.
            u16 index[3] = {};
            if (txq.drb_lock != NULL)
                WdfSpinLockAcquire(txq.drb_lock);
            // The three indexes are copied together inside the lock so the line shows one
            // consistent state; enabled and drb_free are read outside it.
            index[0] = txq.wr_idx;
            index[1] = txq.hw_rd_idx;
            index[2] = txq.rel_idx;
            if (txq.drb_lock != NULL)
                WdfSpinLockRelease(txq.drb_lock);
            ccci_info(DATA_TAG,
                      "txq %u: enabled %d drb %p (dma %I64X) length %u wr %u hw rd %u rel %u free %d shadow %p",
                      txq.index, ReadNoFence(&txq.enabled), txq.drb, txq.drb_dma, txq.drb_length, index[0],
                      index[1], index[2], ReadNoFence(&txq.drb_free), txq.shadow);
        }
    }
    return 0;
}
