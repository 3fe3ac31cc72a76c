// DPMAIF register-level operations. Every access goes through the support layer's accessors at
// base + modem address; every write is followed by a full barrier, so the engine sees them in order.
#include "dpmaif_reg.h"

#include <ntstrsafe.h>
#include <string.h>

#include "CurrentDevice.h"
#include "ccci_core.h"

#define DPMAIF_DATA_TAG "DATA"

namespace
{

// hw->base holds the host window address minus the modem address (see dpmaif_hw_set_base), so
// adding a modem register address gives its host address. With the window at V for modem address
// 0x10014000, register 0x1001409C maps to V + 0x9C.
volatile u8* reg_addr(const struct dpmaif_hw_info* hw, u32 addr)
{
    return reinterpret_cast<volatile u8*>(hw->base + (s64)addr);
}

u32 reg_read(const struct dpmaif_hw_info* hw, u32 addr)
{
    return win_reg_read(reg_addr(hw, addr), 0);
}

void reg_write(struct dpmaif_hw_info* hw, u32 addr, u32 value)
{
    win_reg_write(reg_addr(hw, addr), 0, value);
    KeMemoryBarrier();
}

// Read-modify-write: the bits in clear are dropped, then set is ORed in. Nothing locks the
// register between the read and the write.
void reg_update(struct dpmaif_hw_info* hw, u32 addr, u32 clear, u32 set)
{
    reg_write(hw, addr, (reg_read(hw, addr) & ~clear) | set);
}

enum class Until { Clear, Set };

// Polls until the bits all read clear (or all set); false after DPMAIF_POLLS reads, or at once when a
// device reset is in progress and `reset_aware`.
bool poll(const struct dpmaif_hw_info* hw, u32 addr, u32 bits, Until until, bool reset_aware = false)
{
    // Reads back to back with no delay, so the bound is a count of reads rather than a time.
    for (u32 i = 0; i < DPMAIF_POLLS; i++) {
        if (reset_aware && Mbb_IsResetInProgress())
            return false;
        u32 value = reg_read(hw, addr) & bits;
        // Set needs every bit of bits to read as one; a partial match keeps polling.
        if (until == Until::Clear ? value == 0 : value == bits)
            return true;
    }
    ccci_err(DPMAIF_DATA_TAG, "register %08X bits %08X never read %s", addr, bits,
             until == Until::Clear ? "clear" : "set");
    return false;
}

// Waits for the busy bit, writes the command and waits again. An add-count skips its write when the
// engine is still busy with the last one; a set-up command is written anyway.
int busy_command(struct dpmaif_hw_info* hw, u32 addr, u32 value, bool skip_when_busy, bool reset_aware = false)
{
    // Returns 0 only when both waits succeed. With skip_when_busy false, the command is still
    // written after a failed first wait, but the call reports DPMAIF_ETIMEDOUT.
    bool ready = poll(hw, addr, DPMAIF_BUSY, Until::Clear, reset_aware);
    if (!ready && skip_when_busy)
        return DPMAIF_ETIMEDOUT;
    reg_write(hw, addr, value);
    bool done = poll(hw, addr, DPMAIF_BUSY, Until::Clear, reset_aware);
    return ready && done ? 0 : DPMAIF_ETIMEDOUT;
}

// Sets bit 0 of a commit register and waits until the engine clears it.
void commit(struct dpmaif_hw_info* hw, u32 addr)
{
    // The poll's result is ignored, so a commit bit that never clears is only logged.
    reg_update(hw, addr, 0, 1u);
    poll(hw, addr, 1u, Until::Clear);
}

void base_setup(struct dpmaif_hw_info* hw)
{
    // The bus registers are written and committed before bit 30 of DL_CFG_C0C is set; DL_INIT_468
    // is written last.
    reg_write(hw, DPMAIF_BUS_140, 64);
    reg_write(hw, DPMAIF_BUS_150, 4);
    reg_write(hw, DPMAIF_BUS_144, 64);
    reg_write(hw, DPMAIF_BUS_154, 4);
    commit(hw, DPMAIF_BASE_COMMIT);
    reg_update(hw, DPMAIF_DL_CFG_C0C, 0, 1u << 30);
    reg_write(hw, DPMAIF_DL_INIT_468, 0x7F);
}

// Unmasks the interrupts the host serves and masks the rest; false when a mask never took effect.
bool irq_setup(struct dpmaif_hw_info* hw)
{
    // The software copy of the enabled uplink bits is set before the hardware is touched.
    InterlockedExchange(&hw->ul_irq_enabled, (LONG)DPMAIF_UL_IRQ_INIT);
    // Writing ones to the status register acknowledges whatever was pending, as decode_ul does
    // with the bits it handles.
    reg_write(hw, DPMAIF_UL_STATUS, 0xFFFFFFFF);
    reg_write(hw, DPMAIF_UL_UNMASK, DPMAIF_UL_IRQ_INIT);
    reg_write(hw, DPMAIF_UL_MASK_SET, ~DPMAIF_UL_IRQ_INIT);
    bool unmasked = false;
    // Succeeds as soon as at least one DPMAIF_UL_IRQ_INIT bit reads unmasked, not only when all of
    // them do. On failure, the downlink set-up below is skipped.
    for (u32 i = 0; i < DPMAIF_POLLS && !unmasked; i++)
        unmasked = (reg_read(hw, DPMAIF_UL_MASK_STATE) & DPMAIF_UL_IRQ_INIT) != DPMAIF_UL_IRQ_INIT;
    if (!unmasked) {
        ccci_err(DPMAIF_DATA_TAG, "uplink interrupts stay masked");
        return false;
    }

    InterlockedExchange(&hw->dl_irq_flags, (LONG)DPMAIF_DL_IRQ_INIT);
    hw->extra = 12;
    reg_write(hw, DPMAIF_DL_STATUS, 0xFFFFFFFF);
    // The downlink side only masks the bits outside DPMAIF_DL_IRQ_INIT and writes no unmask, so
    // the check below depends on those bits already reading unmasked.
    reg_write(hw, DPMAIF_DL_MASK_SET, ~DPMAIF_DL_IRQ_INIT);
    unmasked = false;
    for (u32 i = 0; i < DPMAIF_POLLS && !unmasked; i++)
        unmasked = (reg_read(hw, DPMAIF_DL_MASK_STATE) & DPMAIF_DL_IRQ_INIT) != DPMAIF_DL_IRQ_INIT;
    if (!unmasked) {
        ccci_err(DPMAIF_DATA_TAG, "downlink interrupts stay masked");
        return false;
    }

    hw->ao_cfg = 1;
    reg_write(hw, DPMAIF_DL_STATUS2, 0xFFFFFFFF);
    reg_write(hw, DPMAIF_AO_CFG_09C, hw->ao_cfg);
    reg_update(hw, DPMAIF_AO_CFG_08C, 0, 3u << 24);
    reg_write(hw, DPMAIF_INIT_6F4, 0xFFFF);
    // Both per-queue spurious done counters restart from zero.
    hw->dl_done_spurious[0] = hw->dl_done_spurious[1] = 0;
    return true;
}

// Downlink defaults copied into each receive queue's dl_params; dl_queue0_config reads them by
// index.
const u32 dl_param_defaults[DPMAIF_DL_PARAMS] = {64, 3584, 128, 64, 1, 64, 3080, 124, 62, 3};

// Every queue is marked enabled here. Since engine_setup runs after this in dpmaif_hw_start, it
// always takes the queue-0 downlink path and programs every uplink queue.
void load_params(struct dpmaif_hw_info* hw, const struct dpmaif_ring_params* params)
{
    for (u32 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        RtlCopyMemory(hw->dl_params[q], dl_param_defaults, sizeof(dl_param_defaults));
        struct dpmaif_hw_dl_queue* dl = &hw->dl[q];
        dl->bat_dma = params->bat_dma[q];
        dl->bat_length = params->bat_length[q];
        dl->pit_dma = params->pit_dma[q];
        dl->pit_length = params->pit_length[q];
        dl->frag_dma = params->frag_dma[q];
        dl->frag_length = params->frag_length[q];
        dl->enabled = 1;
    }
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        hw->ul[q].drb_dma = params->drb_dma[q];
        hw->ul[q].drb_length = params->drb_length[q];
        hw->ul[q].enabled = 1;
    }
}

// Bits 22-23 of 0x1022DC0C: the PIT burst parameter, 64 or 128 entries.
u32 burst_code(u32 value)
{
    return value == 64 ? 2u : value == 128 ? 3u : 0u;
}

void dl_queue0_config(struct dpmaif_hw_info* hw)
{
    const u32* p = hw->dl_params[0];
    // With the defaults, p[0] = 64 gives (64 << 4) & 0xFF00 = 0x400 and p[4] = 1 gives 0x10000.
    // Bits 8-31 are therefore replaced by 0x10400, and bits 0-7 are kept.
    reg_update(hw, DPMAIF_DL_CFG_C00, 0xFFFFFF00u, ((p[0] << 4) & 0xFF00u) | p[4] << 16);
    // With the defaults, p[3] = 64 gives 0x40, p[1] = 3584 doubled gives 0x1C00 and p[7] = 124
    // shifted gives 0x7C000000. So 0x7C001C40 is written, with bits 17-23 kept.
    reg_update(hw, DPMAIF_DL_CFG_C08, 0xFF01FFFFu, (p[3] & 0xFFu) | ((p[1] * 2) & 0x1FF00u) | (p[7] & 0xFFu) << 24);
    // With the defaults, this gives 3 | 0x100 = 0x103 in the low 17 bits.
    reg_update(hw, DPMAIF_DL_CFG_C10, 0x1FFFFu, (p[9] & 0xFFu) | ((p[2] * 2) & 0x1FF00u));
    // With the defaults, p[8] = 62 gives 0x3E0000 and burst_code(64) = 2 at bit 22 gives 0x800000,
    // so 0xBE0000 replaces bits 16-23. A burst other than 64 or 128 leaves the code at 0.
    reg_update(hw, DPMAIF_DL_CFG_C0C, 0xFFu << 16, (p[8] & 0x3Fu) << 16 | burst_code(p[5]) << 22);
    // Clearing bit 2 and ORing 0xFB, which lacks bit 2, leaves the low byte at 0xFB whatever it
    // held before.
    reg_update(hw, DPMAIF_DL_CFG_C40, 1u << 2, 0xFBu);
    reg_write(hw, DPMAIF_DL_CFG_C04, p[6]);
    // Bit 28 is set only after all of queue 0's fields are written.
    reg_update(hw, DPMAIF_DL_CFG_C10, 0, 1u << 28);
}

// Writes the table's 64-bit base as low word then high word. The entry count goes in the low 16
// bits of BAT_CONFIG, with bit 16 marking the fragment table. The init command is then issued even
// if the engine stays busy, and its result is not checked.
void bat_init(struct dpmaif_hw_info* hw, u64 dma, u32 length, bool frag)
{
    reg_write(hw, DPMAIF_BAT_BASE_LO, (u32)dma);
    reg_write(hw, DPMAIF_BAT_BASE_HI, (u32)(dma >> 32));
    reg_update(hw, DPMAIF_BAT_CONFIG, 0x1FFFFu, (length & 0xFFFFu) | (frag ? 1u << 16 : 0));
    busy_command(hw, DPMAIF_BAT_CMD, frag ? 0x80010001u : 0x80000001u, false);
}

void pit_init(struct dpmaif_hw_info* hw, u8 q)
{
    const struct dpmaif_hw_dl_queue* dl = &hw->dl[q];
    reg_write(hw, DPMAIF_PIT_BASE_LO, (u32)dl->pit_dma);
    reg_write(hw, DPMAIF_PIT_BASE_HI, (u32)(dl->pit_dma >> 32));
    // Only the DPMAIF_INDEX_MASK bits of the length are programmed; the rest of the register is
    // kept.
    reg_update(hw, DPMAIF_PIT_LENGTH_REG, DPMAIF_INDEX_MASK, dl->pit_length & DPMAIF_INDEX_MASK);
    reg_write(hw, DPMAIF_PIT_INIT_91C, 0);
    reg_write(hw, DPMAIF_PIT_INIT_920, 0);
    reg_write(hw, DPMAIF_PIT_INIT_928, 0);
    reg_write(hw, DPMAIF_PIT_INIT_92C, 0);
    reg_update(hw, DPMAIF_PIT_INIT_920, 0, 1u << 20);
    // The queue number goes in bits 16 and up of the init command, e.g. 0x80010001 for queue 1.
    busy_command(hw, DPMAIF_PIT_CMD, 0x80000001u | (u32)q << 16, false);
}

void dl_setup(struct dpmaif_hw_info* hw)
{
    // Order: the fragment table is set up before the normal BAT, then each PIT queue, then the BAT
    // is enabled. Bit 31 of DL_CFG_C0C is set last, even when queue 0 is disabled.
    reg_write(hw, DPMAIF_DL_CFG_C38, 0x8D3);
    reg_write(hw, DPMAIF_DL_CFG_C20, 0x0032FFFF);
    reg_write(hw, DPMAIF_AO_CFG_428, 0);
    reg_write(hw, DPMAIF_DL_CFG_C24, 100);
    // Four registers, 4 bytes apart, starting at DL_CFG_C28.
    for (u32 i = 0; i < 4; i++)
        reg_write(hw, DPMAIF_DL_CFG_C28 + 4 * i, 0x00640064);
    reg_write(hw, DPMAIF_AO_CFG_434, 10);
    if (hw->dl[0].enabled) {
        dl_queue0_config(hw);
        bat_init(hw, hw->dl[0].frag_dma, hw->dl[0].frag_length, true);
        bat_init(hw, hw->dl[0].bat_dma, hw->dl[0].bat_length, false);
        for (u8 q = 0; q < DPMAIF_RXQ_NUM; q++)
            pit_init(hw, q);
        dpmaif_hw_dl_bat_en(hw, true);
    }
    reg_update(hw, DPMAIF_DL_CFG_C0C, 0, 1u << 31);
}

void engine_setup(struct dpmaif_hw_info* hw)
{
    reg_write(hw, DPMAIF_UL_INIT, 0x55);
    reg_update(hw, DPMAIF_BAT_CONFIG, 0, 1u << 22);
    reg_update(hw, DPMAIF_DL_CFG_C0C, 0, 1u << 13);
    dl_setup(hw);
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        const struct dpmaif_hw_ul_queue* ul = &hw->ul[q];
        if (ul->enabled) {
            // Each queue's registers sit 16 bytes apart. The size field holds drb_length times 4
            // in 16 bits: 512 entries give 2048, so only lengths up to 16383 fit.
            reg_update(hw, DPMAIF_DRB_SIZE + 16 * q, 0xFFFFu, (ul->drb_length * 4) & 0xFFFFu);
            reg_write(hw, DPMAIF_DRB_BASE_LO + 16 * q, (u32)ul->drb_dma);
            reg_write(hw, DPMAIF_DRB_BASE_HI + 16 * q, (u32)(ul->drb_dma >> 32));
            // An enabled queue sets bits q and q + 8; a disabled one only clears bit q + 8.
            reg_update(hw, DPMAIF_QUEUE_ENABLE, 0, 1u << q | 1u << (q + 8));
        } else {
            reg_update(hw, DPMAIF_QUEUE_ENABLE, 1u << (q + 8), 0);
        }
    }
    // One commit after every queue is programmed; the two AO_INIT writes follow it.
    commit(hw, DPMAIF_UL_COMMIT);
    reg_write(hw, DPMAIF_AO_INIT_000, 1);
    reg_write(hw, DPMAIF_AO_INIT_400, 1);
}

u32 index_field(const struct dpmaif_hw_info* hw, u32 addr)
{
    return reg_read(hw, addr) & DPMAIF_INDEX_MASK;
}

void add_record(struct dpmaif_irq_status* record, u32 type, u32 value)
{
    // Records past DPMAIF_IRQ_RECORDS are dropped without notice, and count stays at the capacity.
    if (record->count >= DPMAIF_IRQ_RECORDS)
        return;
    record->type[record->count] = type;
    record->value[record->count] = value;
    record->count++;
}

// The uplink groups of 5 bits each: done (masked here until the done timer has released), then four
// further per-queue groups.
void decode_ul(struct dpmaif_hw_info* hw, struct dpmaif_irq_status* record, u32 u)
{
    for (u32 group = 0; group < 5; group++) {
        // Example: u = 0x23 gives group 0 the value 3, so queues 0 and 1 have their done
        // interrupts masked, and gives group 1 the value 1. Each nonzero group becomes one record
        // of type DPMAIF_IRQ_UL_DONE + group.
        u32 value = (u >> (5 * group)) & 0x1Fu;
        if (value == 0)
            continue;
        if (group == 0)
            dpmaif_hw_ul_mask(hw, value);
        add_record(record, DPMAIF_IRQ_UL_DONE + group, value);
    }
    // Writes back exactly the bits that were read, bits above the five groups included,
    // acknowledging them.
    reg_write(hw, DPMAIF_UL_STATUS, u);
}

void count_spurious(struct dpmaif_hw_info* hw, u8 q)
{
    // Saturates at 0xFFFF. Once the count reaches DPMAIF_SPURIOUS_REPORT, every further spurious
    // done logs and asserts again, until dpmaif_hw_dl_done_mask or irq_setup sets the counter back
    // to zero.
    if (hw->dl_done_spurious[q] < 0xFFFF)
        hw->dl_done_spurious[q]++;
    if (hw->dl_done_spurious[q] >= DPMAIF_SPURIOUS_REPORT) {
        ccci_err(DPMAIF_DATA_TAG, "queue %u: %u downlink-done interrupts while masked", q, hw->dl_done_spurious[q]);
        dpmaif_hw_assert(hw, __FILE__, __func__, __LINE__);
    }
}

} // namespace

int dpmaif_hw_set_base(struct dpmaif_hw_info* hw, volatile u8* window_va, u64 window_modem_addr)
{
    // With no window, returns -1 and leaves base unchanged; otherwise returns 0.
    if (window_va == NULL) {
        ccci_err(DPMAIF_DATA_TAG, "no register window");
        return -1;
    }
    hw->base = (s64)(ULONG_PTR)window_va - (s64)window_modem_addr;
    return 0;
}

void dpmaif_hw_start(struct dpmaif_hw_info* hw, const struct dpmaif_ring_params* params)
{
    base_setup(hw);
    // A failed interrupt set-up is logged, but start still goes on to load the ring parameters and
    // set up the engine.
    if (!irq_setup(hw))
        ccci_err(DPMAIF_DATA_TAG, "interrupt set-up ended early");
    load_params(hw, params);
    engine_setup(hw);
}

u32 dpmaif_hw_get_pit_wr_idx(struct dpmaif_hw_info* hw, u8 q)
{
    // Each receive queue's PIT write index register is 32 bytes past the previous queue's.
    return index_field(hw, DPMAIF_PIT_WR_IDX + 32u * q);
}

u32 dpmaif_hw_get_bat_rd_idx(struct dpmaif_hw_info* hw)
{
    return index_field(hw, DPMAIF_BAT_RD_IDX);
}

u32 dpmaif_hw_get_bat_wr_idx(struct dpmaif_hw_info* hw)
{
    return index_field(hw, DPMAIF_BAT_WR_IDX);
}

u32 dpmaif_hw_get_frag_rd_idx(struct dpmaif_hw_info* hw)
{
    return index_field(hw, DPMAIF_FRAG_RD_IDX);
}

u32 dpmaif_hw_get_drb_rd_idx(struct dpmaif_hw_info* hw, u8 q)
{
    // The DRB read index sits in the upper 16 bits, with one register per queue, 4 bytes apart.
    return reg_read(hw, DPMAIF_DRB_RD_IDX + 4u * q) >> 16;
}

int dpmaif_hw_dl_add_bat_cnt(struct dpmaif_hw_info* hw, u8 q, u32 count)
{
    // There is one BAT for all queues; q only appears in the logs. The count is cut to 16 bits, so
    // 0x12345 is sent as 0x2345. The write is skipped when the engine is still busy.
    int result = busy_command(hw, DPMAIF_BAT_ADD, DPMAIF_BUSY | (count & 0xFFFFu), true);
    if (result != 0) {
        ccci_err(DPMAIF_DATA_TAG, "queue %u: BAT add-count of %u timed out", q, count);
        return result;
    }
    ccci_dbg(DPMAIF_DATA_TAG, "queue %u: BAT write index %u", q, dpmaif_hw_get_bat_wr_idx(hw));
    return 0;
}

int dpmaif_hw_dl_add_frag_cnt(struct dpmaif_hw_info* hw, u8 q, u32 count)
{
    // Uses the same register as the BAT add-count; bit 16 selects the fragment table.
    int result = busy_command(hw, DPMAIF_BAT_ADD, DPMAIF_BUSY | 1u << 16 | (count & 0xFFFFu), true);
    if (result != 0)
        ccci_err(DPMAIF_DATA_TAG, "queue %u: fragment add-count of %u timed out", q, count);
    return result;
}

int dpmaif_hw_dl_add_pit_cnt(struct dpmaif_hw_info* hw, u8 q, u32 count)
{
    // The queue number and 0x800 go in bits 20 and up: queue 1 with a count of 16 writes
    // 0x80100010.
    int result = busy_command(hw, DPMAIF_PIT_ADD, ((u32)q | 0x800u) << 20 | (count & DPMAIF_INDEX_MASK), true);
    if (result != 0)
        ccci_err(DPMAIF_DATA_TAG, "queue %u: PIT add-count of %u timed out", q, count);
    return result;
}

int dpmaif_hw_ul_add_drb_cnt(struct dpmaif_hw_info* hw, u8 q, u32 words)
{
    // Reset-aware: during a device reset the wait gives up at once, the count is not written and
    // DPMAIF_ETIMEDOUT is returned.
    int result = busy_command(hw, DPMAIF_UL_ADD_DRB + 4u * q, DPMAIF_BUSY | (words & 0xFFFFu), true, true);
    if (result != 0)
        ccci_err(DPMAIF_DATA_TAG, "queue %u: DRB add-count of %u words not taken", q, words);
    return result;
}

void dpmaif_hw_dl_bat_en(struct dpmaif_hw_info* hw, bool enable)
{
    // The enable bit is changed first. The apply command is issued only when no modem or device
    // reset is pending, so during a reset the bit is changed in the register but not applied.
    reg_update(hw, DPMAIF_BAT_CONFIG, 1u << 16, enable ? 1u << 16 : 0);
    if ((hw->md != NULL && ccci_md_rgu_pending(hw->md)) || Mbb_IsResetInProgress()) {
        ccci_warn(DPMAIF_DATA_TAG, "BAT %s not applied: the modem is resetting", enable ? "enable" : "disable");
        return;
    }
    busy_command(hw, DPMAIF_BAT_CMD, DPMAIF_BUSY, false);
}

void dpmaif_hw_dl_enable(struct dpmaif_hw_info* hw)
{
    // Sets bits 8-11 of the queue-enable register, the same bits dpmaif_hw_ul_stop clears.
    reg_update(hw, DPMAIF_QUEUE_ENABLE, 0, 0xFu << 8);
    dpmaif_hw_dl_bat_en(hw, true);
}

void dpmaif_hw_ul_stop(struct dpmaif_hw_info* hw)
{
    reg_update(hw, DPMAIF_QUEUE_ENABLE, 0xFu << 8, 0);
    // Waits for bit 11 of UL_IDLE to read set; a timeout is only logged by poll.
    poll(hw, DPMAIF_UL_IDLE, 1u << 11, Until::Set);
}

void dpmaif_hw_dl_stop(struct dpmaif_hw_info* hw)
{
    dpmaif_hw_dl_bat_en(hw, false);
    poll(hw, DPMAIF_DL_IDLE, 1u << 23, Until::Set);
    // The downlink counts as drained once the index fields of the two drain registers match. The
    // reads run back to back, with no delay.
    for (u32 i = 0; i < DPMAIF_POLLS; i++)
        if (index_field(hw, DPMAIF_DL_DRAIN_A) == index_field(hw, DPMAIF_DL_DRAIN_B))
            return;
    ccci_err(DPMAIF_DATA_TAG, "downlink never drained");
}

// Returns the number of records filled, or -1 for no record or a queue out of range. Only queue 0
// reads the uplink, so uplink causes are handled once per pair of queue calls.
int drv_dpmaif_hw_get_interrupt_status(struct dpmaif_hw_info* hw, struct dpmaif_irq_status* record, u8 q)
{
    if (record == NULL || q >= DPMAIF_RXQ_NUM)
        return -1;
    RtlZeroMemory(record, sizeof(*record));
    u32 dl_status = reg_read(hw, DPMAIF_DL_STATUS);
    u32 dl_mask = reg_read(hw, DPMAIF_DL_MASK_STATE);
    u32 u = 0;
    if (q == 0)
        u = reg_read(hw, DPMAIF_UL_STATUS) & ~reg_read(hw, DPMAIF_UL_MASK_STATE);
    // DL_STATUS2 is acknowledged on every valid call, before any decoding and even when no
    // downlink status bit is set.
    dpmaif_hw_dl_status_refresh(hw);

    if (u != 0)
        decode_ul(hw, record, u);
    if (dl_status == 0)
        return (int)record->count;

    const u32 event = q == 0 ? DPMAIF_DL_EVENT_Q0 : DPMAIF_DL_EVENT_Q1;
    const u32 done = q == 0 ? DPMAIF_DL_DONE_Q0 : DPMAIF_DL_DONE_Q1;
    // Only this queue's event and done bits are kept; the other queue's bits stay pending for its
    // own call.
    u32 d = dl_status & (event | done);
    // A done bit while the queue's done interrupt is masked is not this run's work: drop it. It is a
    // spurious interrupt when nothing else came with it.
    if ((dl_mask & (1u << (8 + q))) != 0 && (d & done) != 0) {
        // Example: q = 0 with bit 8 masked, d equal to the done bit alone and no uplink cause
        // counts one spurious interrupt. With an event bit present too, the done is dropped
        // without being counted.
        if (d == done && (q == 1 || u == 0))
            count_spurious(hw, q);
        d &= ~done;
    }
    if (d == 0)
        return (int)record->count;
    if (d & event) {
        add_record(record, q == 0 ? DPMAIF_IRQ_DL_EVENT_Q0 : DPMAIF_IRQ_DL_EVENT_Q1, q + 1u);
        // The event is masked once recorded; dpmaif_hw_dl_event_unmask writes the same bit to let
        // it in again.
        reg_write(hw, DPMAIF_DL_MASK_SET, q == 0 ? 0x400u : 0x800u);
    }
    if (d & done) {
        // A done is recorded only if its mask took effect. Otherwise its bit is left out of the
        // acknowledgement below and stays pending.
        if (dpmaif_hw_dl_done_mask(hw, q) == 0)
            add_record(record, q == 0 ? DPMAIF_IRQ_DL_DONE_Q0 : DPMAIF_IRQ_DL_DONE_Q1, q + 1u);
        else
            d &= ~done;
    }
    // Acknowledges the bits handled here, with bit 2 always written alongside them.
    reg_write(hw, DPMAIF_DL_STATUS, d | 4u);
    return (int)record->count;
}

void dpmaif_hw_ul_mask(struct dpmaif_hw_info* hw, u32 queue_bits)
{
    // For each of the first four queues named in queue_bits, clears the software enabled bit,
    // masks the queue in hardware and waits until the mask reads set.
    for (u32 q = 0; q < DPMAIF_TXQ_NUM; q++) {
        u32 bit = (1u << q) & 0xFu;
        if ((queue_bits & (1u << q)) == 0 || bit == 0)
            continue;
        InterlockedAnd(&hw->ul_irq_enabled, ~(LONG)bit);
        reg_write(hw, DPMAIF_UL_MASK_SET, bit);
        poll(hw, DPMAIF_UL_MASK_STATE, bit, Until::Set);
    }
}

void dpmaif_hw_ul_unmask(struct dpmaif_hw_info* hw, u8 q)
{
    // Queues at or past DPMAIF_TXQ_NUM, or past 3, give no bit and return at once. The software
    // bit is set before the hardware unmask.
    u32 bit = q < DPMAIF_TXQ_NUM ? (1u << q) & 0xFu : 0;
    if (bit == 0)
        return;
    InterlockedOr(&hw->ul_irq_enabled, (LONG)bit);
    reg_write(hw, DPMAIF_UL_UNMASK, bit);
}

int dpmaif_hw_dl_done_mask(struct dpmaif_hw_info* hw, u8 q)
{
    u32 bit = 1u << (8 + q);
    // Repeats the mask write until the state register shows the bit, up to DPMAIF_POLLS times.
    // Success clears the software flag and the spurious counter and returns 0. Failure logs and
    // returns -1, which makes the status read drop that done.
    for (u32 i = 0; i < DPMAIF_POLLS; i++) {
        reg_write(hw, DPMAIF_DL_MASK_SET, bit);
        if (reg_read(hw, DPMAIF_DL_MASK_STATE) & bit) {
            InterlockedAnd(&hw->dl_irq_flags, ~(LONG)bit);
            hw->dl_done_spurious[q] = 0;
            return 0;
        }
    }
    ccci_err(DPMAIF_DATA_TAG, "queue %u: downlink-done mask never took effect", q);
    return -1;
}

int dpmaif_hw_dl_done_unmask(struct dpmaif_hw_info* hw, u8 q)
{
    u32 bit = 1u << (8 + q);
    // Always returns 0. The hardware is unmasked before the software flag is set, the reverse of
    // dl_cause_unmask's order.
    reg_write(hw, DPMAIF_DL_UNMASK, bit);
    InterlockedOr(&hw->dl_irq_flags, (LONG)bit);
    return 0;
}

void dpmaif_hw_dl_event_unmask(struct dpmaif_hw_info* hw, u8 q)
{
    reg_write(hw, DPMAIF_DL_UNMASK, q == 0 ? 0x400u : 0x800u);
}

namespace
{

void dl_cause_unmask(struct dpmaif_hw_info* hw, u32 bit)
{
    InterlockedOr(&hw->dl_irq_flags, (LONG)bit);
    reg_write(hw, DPMAIF_DL_UNMASK, bit);
}

} // namespace

void dpmaif_hw_dl_cause_unmask2(struct dpmaif_hw_info* hw)
{
    dl_cause_unmask(hw, 1u << 2);
}

void dpmaif_hw_dl_cause_unmask3(struct dpmaif_hw_info* hw)
{
    dl_cause_unmask(hw, 1u << 3);
}

void dpmaif_hw_dl_status_clear(struct dpmaif_hw_info* hw)
{
    reg_write(hw, DPMAIF_DL_STATUS, 0xFFFFFFFF);
}

void dpmaif_hw_ul_status_clear(struct dpmaif_hw_info* hw)
{
    reg_write(hw, DPMAIF_UL_STATUS, 0xFFFFFFFF);
}

void dpmaif_hw_dl_status_refresh(struct dpmaif_hw_info* hw)
{
    // Writes back the value just read, acknowledging the bits that were set at the moment of that
    // read.
    reg_write(hw, DPMAIF_DL_STATUS2, reg_read(hw, DPMAIF_DL_STATUS2));
}

int dpmaif_hw_ul_done_ack(struct dpmaif_hw_info* hw, u8 q)
{
    // Returns 1 only when queue q's done bit was pending and has been acknowledged; a queue out of
    // range or no pending bit gives 0.
    if (q >= DPMAIF_TXQ_NUM)
        return 0;
    u32 bit = 1u << q;
    if ((reg_read(hw, DPMAIF_UL_STATUS) & bit) == 0)
        return 0;
    reg_write(hw, DPMAIF_UL_STATUS, bit);
    return 1;
}

void dpmaif_hw_trace_status(struct dpmaif_hw_info* hw)
{
    ccci_info(DPMAIF_DATA_TAG, "uplink status %08X, downlink status %08X", reg_read(hw, DPMAIF_UL_STATUS),
              reg_read(hw, DPMAIF_DL_STATUS));
}

namespace
{

struct dump_region {
    u32 base;
    u32 last; // offset of the region's last register
};

// Each entry is a modem base address and the offset of its last register, dumped in this order.
const struct dump_region dump_regions[] = {
    {0x10014000, 0x9C}, {0x10014400, 0x74}, {0x10014800, 0x64}, {0x1022D000, 0xE0},  {0x1022D100, 0xFC},
    {0x1022D400, 0xFC}, {0x1022D500, 0xFC}, {0x1022D600, 0x1FC}, {0x1022DC00, 0xFC}, {0x1022DD00, 0xFC},
    {0x1022DE00, 0x5C}, {0x1022C100, 0xDC}, {0x1022C000, 0x54},  {0x1022D900, 0xFC}, {0x1022D300, 0x78},
    {0x1022D200, 0xC8}, {0x1022E000, 0x910},
};

void dump_region(const struct dpmaif_hw_info* hw, const struct dump_region& region)
{
    ccci_info(DPMAIF_DATA_TAG, "registers at %08X", region.base);
    // Four words per line: with last at 0x74, the final line starts at 0x70 and holds only 0x70
    // and 0x74. The longest line, 7 characters plus four 9-character words, fits the 64-byte
    // buffer.
    for (u32 line = 0; line <= region.last; line += 16) {
        char text[64];
        RtlStringCbPrintfA(text, sizeof(text), "0x%04X:", line);
        for (u32 w = 0; w < 4 && line + 4 * w <= region.last; w++) {
            size_t used = strlen(text);
            RtlStringCbPrintfA(text + used, sizeof(text) - used, " %08X", reg_read(hw, region.base + line + 4 * w));
        }
        ccci_info(DPMAIF_DATA_TAG, "%s", text);
    }
    // Pauses with udelay(50) after each region.
    udelay(50);
}

} // namespace

void dpmaif_hw_dump_regs(struct dpmaif_hw_info* hw)
{
    // Its lines are informational and formatted ahead of the trace call: with nobody recording them,
    // the register reads and their formatting are skipped.
    if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_INFORMATION, 0))
        return;
    for (const struct dump_region& region : dump_regions)
        dump_region(hw, region);
}

void dpmaif_hw_assert(struct dpmaif_hw_info* hw, const char* file, const char* function, int line)
{
    // Logs under HW_DPMAIF_TAG, then dumps the registers, which does nothing while informational
    // tracing is off.
    ccci_err(HW_DPMAIF_TAG, "assertion at %s %s:%d", file, function, line);
    dpmaif_hw_dump_regs(hw);
}
