/*
 * Simulates the DPMAIF data engine behind three register windows (engine, control, outside), each
 * backed by a plain word array; a few addresses are interpreted instead of just stored: commands,
 * ring add counts, write-1-to-clear status, masks and ring indexes. On the uplink, a commit
 * latches the DRB rings, and add counts grow each ring's backlog; a pass then walks descriptors
 * through the DmaPort and hands finished packets to the sink, the recording or the loopback
 * downlink queue. On the downlink, injected or generated packets are written into BAT buffers and
 * announced by PIT entries. Register writes and setters only change state under the lock and
 * request a pass on the scheduler. A pass works in batches, then delivers packets, schedules late
 * writes and publishes interrupt levels with the lock released.
 */
#include "sim/modem/dpmaif.h"

#include <algorithm>
#include <cstring>

namespace sim::modem {

using namespace dpmaif;

namespace {

// Value every register read returns while the engine is gone.
constexpr ULONG kAllOnes = 0xFFFFFFFF;
// Packets one queue writes (or walks) per lock hold: the host's register accesses get in between.
constexpr ULONG kBatch = 64;
// Bit 31 of a message entry's word 0, set when the packet's options ask for a drop.
constexpr ULONG kDropFlag = 0x80000000; // message entry, word 0
// Downlink packets a receive queue holds before its ring grows: a loopback run's burst in flight.
constexpr size_t kQueueSlots = 1024;
// Buffers a packet of usual size spans (a normal one and its fragments) before the scratch grows.
constexpr size_t kUsualPieces = 16;

// The check is written as a difference from base so that base + span is never computed. Example:
// base 0x1000, span 0x100: 0x10FF is inside and 0x1100 is not.
bool Within(ULONG address, ULONG base, ULONG span) { return address >= base && address - base < span; }

// Register `address` of a per-queue array at `base` with `stride`, for `count` queues.
bool QueueRegister(ULONG address, ULONG base, ULONG stride, ULONG count, ULONG* q)
{
    // Example with stride 4: base + 8 gives q = 2, while base + 6 fails the modulo test. On false,
    // *q is left untouched.
    if (address < base || (address - base) % stride != 0 || (address - base) / stride >= count)
        return false;
    *q = (address - base) / stride;
    return true;
}

// The registers whose writes move a ring's index for the engine.
bool IsAddCount(ULONG address)
{
    ULONG q;
    // The BAT add count, the PIT add count, or any of the per-queue DRB add counts spaced 4 bytes
    // apart.
    return address == kBatAddCount || address == kPitAddCount || QueueRegister(address, kDrbAddCount, 4, kTxQueues, &q);
}

// Reads of these registers add kBusy while the address is stuck, and writes store the value with
// kBusy removed.
bool IsBusyRegister(ULONG address) { return address == kBatCommand || address == kPitCommand || IsAddCount(address); }

// Bit 0 of a commit register is its busy bit: it is dropped on write and read back only while the
// register is stuck.
bool IsCommit(ULONG address) { return address == kUlCommit || address == kBaseCommit; }

// Little-endian load. The top byte is widened to ULONG before its shift, so bit 31 never lands in
// a signed int.
ULONG LoadU32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

void StoreU32(UCHAR* p, ULONG value)
{
    // Low byte first, matching LoadU32.
    for (int b = 0; b < 4; b++)
        p[b] = static_cast<UCHAR>(value >> (8 * b));
}

// Entries from read up to write. Example: read 6, write 2, length 8 gives (2 + 8 - 6) % 8 = 4. A
// zero length gives 0 instead of dividing by zero.
ULONG Available(ULONG read, ULONG write, ULONG length) { return length == 0 ? 0 : (write + length - read) % length; }

// A payload entry: continuation, buffer kind, buffer id, length, data address, sequence number.
void PayloadEntry(UCHAR* entry, bool more, bool fragment, ULONG bid, ULONG length, ULONG64 address, ULONG seq)
{
    // Word 0: bit 1 continuation, bit 2 fragment buffer, bits 15-3 the low 13 bits of the id, bits
    // 31-16 the length. Word 3 carries the sequence in bits 7-0 and id bits 15-13 in bits 10-8.
    // Example: bid 0x2005 puts 5 << 3 in word 0 and 1 << 8 in word 3.
    StoreU32(entry, (more ? 2u : 0u) | (fragment ? 4u : 0u) | (bid & 0x1FFF) << 3 | (length & 0xFFFF) << 16);
    StoreU32(entry + 4, static_cast<ULONG>(address));
    StoreU32(entry + 8, static_cast<ULONG>(address >> 32));
    StoreU32(entry + 12, (seq & 0xFF) | ((bid >> 13) & 7) << 8);
}

} // namespace

// The inverse of LogLocked: adds the window base back to the logged offset.
ULONG DpmaifWrite::Address() const
{
    switch (block) {
    case DpmaifBlock::Engine: return kEngineBase + offset;
    case DpmaifBlock::Control: return kControlBase + offset;
    default: return kOutsideBase + offset;
    }
}

// Each window gets one ULONG per 4 bytes of its span. Both downlink queues start with kQueueSlots
// slots, so a usual burst never reallocates them.
DpmaifEngine::DpmaifEngine(DmaPort& dma, InterruptSink& interrupts, sim::pci::ExecutionMode mode)
    : dma_(dma), interrupts_(interrupts), engineRegs_(kEngineSpan / 4), controlRegs_(kControlSpan / 4),
      outsideRegs_(kOutsideSpan / 4), pending_{PacketQueue(kQueueSlots), PacketQueue(kQueueSlots)},
      scheduler_(mode)
{
    // Reserved once, so the per-packet piece list rarely reallocates under the lock.
    pieces_.reserve(kUsualPieces);
    // A threaded scheduler starts its thread with its first action: start it here rather than from a
    // register handler.
    if (mode == sim::pci::ExecutionMode::Threaded)
        scheduler_.After(0, [] {});
}

// ---------------------------------------------------------------------------------------------
// Registers.
RegisterBlock& DpmaifEngine::Block(DpmaifBlock block)
{
    // Any block value other than Engine or Control gives the outside window.
    switch (block) {
    case DpmaifBlock::Engine: return engineBlock_;
    case DpmaifBlock::Control: return controlBlock_;
    default: return outsideBlock_;
    }
}

ULONG DpmaifEngine::RegisterView::Read(ULONG64 offset)
{
    // Offsets past 0xFFFF read 0 and are not passed on; the others are shifted by the view's base
    // into the flat address space.
    return offset > 0xFFFF ? 0 : engine_.Read(base_ + static_cast<ULONG>(offset));
}

void DpmaifEngine::RegisterView::Write(ULONG64 offset, ULONG value)
{
    if (offset <= 0xFFFF)
        engine_.Write(base_ + static_cast<ULONG>(offset), value);
}

ULONG* DpmaifEngine::PlainLocked(ULONG address)
{
    // Unaligned addresses fall to their word. Example: engine base + 0x13 gives word 4.
    address &= ~3u;
    if (Within(address, kEngineBase, kEngineSpan))
        return &engineRegs_[(address - kEngineBase) / 4];
    if (Within(address, kControlBase, kControlSpan))
        return &controlRegs_[(address - kControlBase) / 4];
    if (Within(address, kOutsideBase, kOutsideSpan))
        return &outsideRegs_[(address - kOutsideBase) / 4];
    return nullptr;
}

// Reads outside every window give 0. The interpreted registers are checked before the switch, and
// every other address returns its stored word.
ULONG DpmaifEngine::ReadLocked(ULONG address) const
{
    const ULONG* plain = PlainLocked(address);
    if (plain == nullptr)
        return 0;
    ULONG q;
    if (IsBusyRegister(address))
        return *plain | (stuck_.count(address) ? kBusy : 0);
    if (IsCommit(address))
        return *plain | (stuck_.count(address) ? 1 : 0);
    // PIT write indexes are 32 bytes apart and come from the engine's ring, not the stored word.
    if (QueueRegister(address, kPitWriteIndex, 32, kRxQueues, &q))
        return pits_[q].write & kIndexBits;
    // The read index is reported in bytes in the high half: read 3 gives 12 << 16. A read index
    // marked invalid reads 0xFFFF0000.
    if (QueueRegister(address, kDrbReadIndex, 4, kTxQueues, &q))
        return drbs_[q].invalid ? 0xFFFF0000 : (drbs_[q].read * 4) << 16;
    switch (address) {
    case kUlIdle: {
        // Uplink reads idle only when every DRB ring has an empty backlog.
        bool idle = std::all_of(drbs_.begin(), drbs_.end(), [](const DrbRing& drb) { return drb.backlog == 0; });
        return *plain | (idle ? kUlIdleBit : 0);
    }
    // The downlink always reports idle.
    case kDlIdle: return *plain | kDlIdleBit;
    case kUlStatus: return ulStatus_;
    case kDlStatus: return dlStatus_;
    // Packets written plus those still queued on both downlink queues. Example: 10 written, 3 and
    // 2 queued gives 15.
    case kDlAccepted: return static_cast<ULONG>(written_ + pending_[0].Size() + pending_[1].Size()) & kIndexBits;
    case kDlWritten: return static_cast<ULONG>(written_) & kIndexBits;
    case kFragReadIndex: return bats_[1].read & kIndexBits;
    case kBatReadIndex: return bats_[0].read & kIndexBits;
    case kBatWriteIndex: {
        const BatRing& bat = bats_[0];
        // The injected skew is applied only to what the host reads, wrapped into the ring.
        // Example: write 2, skew -5, length 8 gives -3, then ((-3 % 8) + 8) % 8 = 5. Before the
        // ring is initialised (length 0) the skew is not wrapped.
        LONG skewed = static_cast<LONG>(bat.write) + batSkew_;
        if (bat.length != 0)
            skewed = (skewed % static_cast<LONG>(bat.length) + static_cast<LONG>(bat.length)) %
                     static_cast<LONG>(bat.length);
        return static_cast<ULONG>(skewed) & kIndexBits;
    }
    case kUlMask: return ulMask_;
    case kDlMask: return dlMask_;
    // The unmask and mask-set registers are write-only actions; the masks read back through
    // kUlMask and kDlMask.
    case kUlUnmask:
    case kUlMaskSet:
    case kDlUnmask:
    case kDlMaskSet: return 0;
    default: return *plain;
    }
}

ULONG DpmaifEngine::Read(ULONG address)
{
    std::lock_guard<HandoverLock> guard(lock_);
    // Only reads that hit a window are counted, including those made while the engine is gone.
    if (PlainLocked(address) != nullptr)
        counts_.reads++;
    return gone_ ? kAllOnes : ReadLocked(address);
}

// Unlike Read, this neither counts the access nor returns all ones when the engine is gone.
ULONG DpmaifEngine::Peek(ULONG address) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return ReadLocked(address);
}

void DpmaifEngine::Write(ULONG address, ULONG value)
{
    bool work;
    {
        std::lock_guard<HandoverLock> guard(lock_);
        // Writes outside the windows are neither counted nor logged.
        if (PlainLocked(address) == nullptr)
            return;
        counts_.writes++;
        if (IsAddCount(address & ~3u))
            counts_.ringIndexWrites++;
        LogLocked(address & ~3u, value);
        // A gone engine still logs and counts the write but applies nothing.
        if (gone_)
            return;
        work = WriteLocked(address & ~3u, value);
    }
    // RequestPass and PublishLevels take the lock themselves, so they run after the guard is
    // released. Levels are published even without work, since a status or mask write can change
    // them.
    if (work)
        RequestPass();
    PublishLevels();
}

// Returns true when the write may give the queues something to do, which makes Write request a
// pass.
bool DpmaifEngine::WriteLocked(ULONG address, ULONG value)
{
    ULONG* plain = PlainLocked(address);
    ULONG q = 0;
    if (IsBusyRegister(address) || IsCommit(address)) {
        // A stuck engine keeps the command busy and never applies it.
        if (stuck_.count(address))
            return false;
        *plain = value & ~(IsCommit(address) ? 1u : kBusy);
        if (IsCommit(address)) {
            if (address == kUlCommit && (value & 1)) {
                // Latching resets every DRB ring, so backlog added before the commit is dropped.
                LatchDrbsLocked();
                return true;
            }
            return false;
        }
        if (address == kBatCommand)
            return BatCommandLocked(value);
        if (address == kBatAddCount) {
            // Bit 16 picks the fragment ring and the low 16 bits are added modulo the length.
            // Example: length 8, write 6, add 3 gives 1. The count is ignored until the ring is
            // initialised.
            BatRing& bat = bats_[(value & 0x10000) ? 1 : 0];
            if (bat.length != 0)
                bat.write = (bat.write + (value & 0xFFFF)) % bat.length;
            return true;
        }
        if (address == kPitCommand) {
            // Bits 23-16 pick the queue and bit 0 resets its ring from the shared base and length
            // registers. A pending late-sequence injection survives the reset. Space starts at
            // length - 1, so one entry always stays free: length 16 gives 15.
            q = (value >> 16) & 0xFF;
            if ((value & 1) && q < kRxQueues) {
                PitRing& pit = pits_[q];
                std::optional<LONGLONG> late = pit.late;
                pit = PitRing{};
                pit.late = late;
                pit.base = *PlainLocked(kPitBaseLow) |
                           static_cast<ULONG64>(*PlainLocked(kPitBaseHigh)) << 32;
                pit.length = *PlainLocked(kPitLength) & kIndexBits;
                pit.space = pit.length == 0 ? 0 : pit.length - 1;
            }
            return true;
        }
        if (address == kPitAddCount) {
            // Bits 30-20 pick the queue. Space is capped at length - 1. Example: length 16, space
            // 10, add 8 gives min(18, 15) = 15.
            q = (value >> 20) & 0x7FF;
            if (q < kRxQueues && pits_[q].length != 0)
                pits_[q].space = std::min(pits_[q].space + (value & kIndexBits), pits_[q].length - 1);
            return true;
        }
        // Only the per-queue DRB add counts are left here. The count is in bytes, 4 per entry, and
        // the backlog is capped at length - 1. Example: length 64 and an add of 40 gives 10
        // entries.
        QueueRegister(address, kDrbAddCount, 4, kTxQueues, &q);
        DrbRing& drb = drbs_[q];
        if (drb.length != 0)
            drb.backlog = std::min(drb.backlog + (value & 0xFFFF) / 4, drb.length - 1);
        return true;
    }
    switch (address) {
    // Status registers clear the bits written as 1. The masks change only through their unmask and
    // mask-set registers.
    case kUlStatus: ulStatus_ &= ~value; return false;
    case kDlStatus: dlStatus_ &= ~value; return false;
    case kUlUnmask: ulMask_ &= ~value; return false;
    case kUlMaskSet: ulMask_ |= value; return false;
    case kDlUnmask: dlMask_ &= ~value; return false;
    case kDlMaskSet: dlMask_ |= value; return false;
    // A change to the enable bits can start a DRB queue, so it asks for a pass.
    case kQueueEnable: *plain = value; return true;
    default: *plain = value; return false;
    }
}

// Bit 0 initialises the ring that bit 16 selects from the base and length registers; bit 0 clear applies
// the enable bit (bit 16 of the configuration register) to both rings.
bool DpmaifEngine::BatCommandLocked(ULONG value)
{
    // The configuration register holds the ring length in bits 15-0 and the enable bit in bit 16.
    // Initialising a ring leaves batEnabled_ unchanged.
    const ULONG config = *PlainLocked(kBatConfig);
    if (!(value & 1)) {
        batEnabled_ = (config & 0x10000) != 0;
        return true;
    }
    BatRing& bat = bats_[(value & 0x10000) ? 1 : 0];
    // Read and write indexes restart at 0.
    bat = BatRing{};
    bat.base = *PlainLocked(kBatBaseLow) |
               static_cast<ULONG64>(*PlainLocked(kBatBaseHigh)) << 32;
    bat.length = config & 0xFFFF;
    return true;
}

void DpmaifEngine::LatchDrbsLocked()
{
    for (ULONG q = 0; q < kTxQueues; q++) {
        DrbRing& drb = drbs_[q];
        // Per-queue base and size registers are 16 bytes apart. The size is in bytes, 4 per entry.
        drb.base = *PlainLocked(kDrbBaseLow + 16 * q) | static_cast<ULONG64>(*PlainLocked(kDrbBaseHigh + 16 * q)) << 32;
        drb.length = (*PlainLocked(kDrbSize + 16 * q) & 0xFFFF) / 4;
        drb.read = 0;
        drb.backlog = 0;
        // Clearing refused lets a ring stopped by a failed DMA run again after the next commit.
        drb.refused = false;
    }
}

void DpmaifEngine::LogLocked(ULONG address, ULONG value)
{
    // Outside is assumed first and replaced when the address lies in the engine or control window.
    DpmaifWrite write{DpmaifBlock::Outside, address - kOutsideBase, value};
    if (Within(address, kEngineBase, kEngineSpan))
        write = {DpmaifBlock::Engine, address - kEngineBase, value};
    else if (Within(address, kControlBase, kControlSpan))
        write = {DpmaifBlock::Control, address - kControlBase, value};
    log_.Add(write);
}

std::vector<DpmaifWrite> DpmaifEngine::Writes() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return log_.Entries();
}

void DpmaifEngine::ClearWrites()
{
    std::lock_guard<HandoverLock> guard(lock_);
    log_.Clear();
}

DpmaifEngine::Ring DpmaifEngine::Bat(bool fragment) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    const BatRing& bat = bats_[fragment ? 1 : 0];
    // A copy taken under the lock, so a caller never sees a half-updated ring.
    return {bat.base, bat.length, bat.read, bat.write};
}

DpmaifEngine::Ring DpmaifEngine::Pit(ULONG q) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (q >= kRxQueues)
        return {};
    const PitRing& pit = pits_[q];
    // The space left takes the place of the read index in the returned ring.
    return {pit.base, pit.length, pit.space, pit.write};
}

DpmaifEngine::Ring DpmaifEngine::Drb(ULONG q) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (q >= kTxQueues)
        return {};
    const DrbRing& drb = drbs_[q];
    // The write index is derived from the read index plus the backlog. Example: read 60, backlog
    // 10, length 64 gives 6.
    return {drb.base, drb.length, drb.read, drb.length == 0 ? 0 : (drb.read + drb.backlog) % drb.length};
}

bool DpmaifEngine::BatEnabled() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return batEnabled_;
}

// ---------------------------------------------------------------------------------------------
// Interrupt levels.
bool DpmaifEngine::LevelLocked(ULONG source) const
{
    // A gone engine holds every source low.
    if (gone_)
        return false;
    auto pending = [&](ULONG status, ULONG mask) { return (dlStatus_ & status) != 0 && (dlMask_ & mask) == 0; };
    // Source 0 covers downlink queue 0 plus all of uplink; any other source maps to queue 1.
    // SourceAsserted filters out unknown sources.
    const ULONG q = source == kSource0 ? 0 : 1;
    // A source is raised by a status bit that is set while its mask bit is clear, either for done
    // or for an event.
    bool level = pending(DlDoneStatus(q), DlDoneMask(q)) || pending(DlEventStatus(q), DlEventMask(q));
    if (q == 0)
        level = level || (ulStatus_ & ~ulMask_) != 0;
    return level;
}

DpmaifEngine::Counts DpmaifEngine::AccessCounts() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return counts_;
}

bool DpmaifEngine::SourceAsserted(ULONG source) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    // An unknown source reads as not asserted.
    return (source == kSource0 || source == kSource1) && LevelLocked(source);
}

// Every change is reported at once by the thread that made it, numbered under the engine lock; the sink
// drops a report overtaken by a later one (see CldmaEngine::PublishLevel).
void DpmaifEngine::PublishLevels()
{
    constexpr ULONG kSources[] = {kSource0, kSource1};
    struct Report {
        ULONG source;
        bool level;
        ULONG64 sequence;
    };
    // At most one report per source is collected under the lock. The sink is called only after the
    // lock is released.
    Report reports[2];
    size_t count = 0;
    {
        std::lock_guard<HandoverLock> guard(lock_);
        for (size_t i = 0; i < 2; i++) {
            const bool level = LevelLocked(kSources[i]);
            // Only changes are reported, and published_ keeps the last level sent for each source.
            if (level == published_[i])
                continue;
            published_[i] = level;
            // Only rising edges are counted as interrupts.
            if (level)
                counts_.interrupts++;
            reports[count++] = Report{kSources[i], level, ++publications_};
        }
    }
    for (size_t i = 0; i < count; i++)
        interrupts_.PublishSourceLevel(reports[i].source, reports[i].level, reports[i].sequence);
}

// ---------------------------------------------------------------------------------------------
// The engine's work.
void DpmaifEngine::RequestPass()
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        // At most one pass waits on the scheduler at a time.
        if (passScheduled_)
            return;
        passScheduled_ = true;
    }
    scheduler_.After(0, [this] { Pass(); });
}

void DpmaifEngine::Pass()
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        // The flag is cleared before the run, so a request that arrives during the run schedules a
        // new pass instead of being lost.
        passScheduled_ = false;
    }
    RunNow();
}

// Repeats rounds while some queue filled its batch. Between rounds the lock is released to deliver
// uplink packets, schedule late writes and publish levels, so host accesses can get in. Returns
// the DRB descriptors walked plus the PIT entries written.
size_t DpmaifEngine::RunNow(ULONG64 packets)
{
    size_t total = 0;
    for (;;) {
        std::vector<DpmaifUplinkPacket> taken;
        std::vector<LateSequence> late;
        bool more = false;
        {
            std::lock_guard<HandoverLock> guard(lock_);
            total += RunLocked(&packets, &taken, &late, &more);
        }
        if (!taken.empty())
            Deliver(taken);
        ScheduleLate(late);
        PublishLevels();
        if (!more)
            return total;
    }
}

// One batch per queue: the uplink first, so that looped packets are written in the same round. A queue
// that stopped short of its batch has nothing the engine can do until the host moves an index, which
// asks for a pass of its own; only a queue cut at its batch needs another round.
size_t DpmaifEngine::RunLocked(ULONG64* packets, std::vector<DpmaifUplinkPacket>* taken,
                               std::vector<LateSequence>* late, bool* more)
{
    // A gone engine does nothing and leaves *more false, which ends the loop in RunNow.
    if (gone_)
        return 0;
    size_t done = 0;
    for (ULONG q = 0; q < kTxQueues; q++)
        done += ConsumeLocked(q, taken, more);
    for (ULONG q = 0; q < kRxQueues; q++)
        done += ProduceLocked(q, packets, late, more);
    return done;
}

void DpmaifEngine::Deliver(const std::vector<DpmaifUplinkPacket>& taken)
{
    // The sink is copied under the lock and called without it, so SetUplinkSink may change it
    // meanwhile.
    std::function<void(const DpmaifUplinkPacket&)> sink;
    {
        std::lock_guard<HandoverLock> guard(lock_);
        sink = sink_;
    }
    if (sink)
        for (const DpmaifUplinkPacket& packet : taken)
            sink(packet);
}

void DpmaifEngine::ScheduleLate(const std::vector<LateSequence>& late)
{
    for (const LateSequence& write : late)
        scheduler_.After(write.delay, [this, write] {
            std::lock_guard<HandoverLock> guard(lock_);
            if (!gone_)
                dma_.DmaWrite(write.address, &write.value, 1);
        });
}

// ---------------------------------------------------------------------------------------------
// Downlink.
DpmaifEngine::DlPacket& DpmaifEngine::PacketQueue::Back()
{
    // Back returns the slot past the last packet without adding it; the caller fills it and Push
    // adds it. When full, the ring is rotated so the head is at 0 and then doubled, which keeps
    // packets in order. Example: 4 slots with head 2 become order 2, 3, 0, 1, and the new slot is
    // index 4 of 8.
    if (count_ == slots_.size()) {
        std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
        head_ = 0;
        slots_.resize(slots_.size() * 2);
    }
    return slots_[(head_ + count_) % slots_.size()];
}

ULONG DpmaifEngine::NextSequenceLocked(PitRing& pit)
{
    // A one-time skip is applied and then cleared. Example: sequence 5 with skip 3 returns 8 and
    // the next call starts from 9, both modulo kSequenceCount.
    ULONG seq = (pit.sequence + pit.skip) % kSequenceCount;
    pit.skip = 0;
    pit.sequence = (seq + 1) % kSequenceCount;
    return seq;
}

const DpmaifEngine::DlPacket* DpmaifEngine::NextPacketLocked(ULONG q, ULONG64* generated)
{
    // Queued packets come before generated ones.
    if (!pending_[q].Empty())
        return &pending_[q].Front();
    // The generator serves only its own queue. It needs budget in *generated, and a count of 0
    // means no limit.
    if (!generator_ || generator_->queue != q || *generated == 0 ||
        (generator_->count != 0 && generated_ >= generator_->count))
        return nullptr;
    // Packet n takes sizes[n % size count] and channels[n % channel count]. It is rebuilt into one
    // reused packet and consumed by ProduceLocked only once written, so a packet that did not fit
    // comes back identical.
    const ULONG64 n = generated_;
    const SIZE_T size = generator_->sizes.empty() ? 0 : generator_->sizes[n % generator_->sizes.size()];
    generatedPacket_.channel =
        generator_->channels.empty() ? 0 : generator_->channels[n % generator_->channels.size()];
    FillPayload(n, size, generatedPacket_.bytes);
    generatedPacket_.options = {};
    return &generatedPacket_;
}

size_t DpmaifEngine::ProduceLocked(ULONG q, ULONG64* generated, std::vector<LateSequence>* late, bool* more)
{
    size_t entries = 0;
    ULONG n = 0;
    for (; n < kBatch; n++) {
        // As in ConsumeLocked; the rings are checked again for each packet.
        if (n != 0 && lock_.YieldToSpinner() && gone_)
            break;
        const DlPacket* packet = NextPacketLocked(q, generated);
        if (packet == nullptr || !WritePacketLocked(q, *packet, &entries, late))
            break;
        // The packet just written is the one NextPacketLocked picked, since the lock is held
        // between the pick and this step.
        if (!pending_[q].Empty()) {
            pending_[q].Pop();
        } else {
            generated_++;
            (*generated)--;
        }
    }
    // Only a full batch asks for another round; a short one stopped for lack of packets or room.
    if (n == kBatch)
        *more = true; // perhaps more waits
    return entries;
}

// False when the rings cannot take the packet yet. A refused DMA loses the packet (counted).
bool DpmaifEngine::WritePacketLocked(ULONG q, const DlPacket& packet, size_t* entries,
                                     std::vector<LateSequence>* late)
{
    PitRing& pit = pits_[q];
    BatRing& normal = bats_[0];
    BatRing& fragments = bats_[1];
    // No ring state changes before this point, so a refused packet is simply tried again later.
    if (pit.length == 0 || !batEnabled_ || pitStarved_ || batStarved_)
        return false;
    const DlPacketOptions& options = packet.options;
    const SIZE_T room = kNormalSize - rxDataOffset_;
    // The first piece is a normal buffer starting at the data offset; normalBytes can shorten it
    // and push more into fragments.
    const SIZE_T linear = std::min({packet.bytes.size(), room, options.normalBytes.value_or(room)});
    const SIZE_T rest = packet.bytes.size() - linear;
    // Example: rest = 2 * kFragmentSize + 1 gives 4 pieces, which need 5 PIT entries (one message
    // entry), 1 normal buffer and 3 fragment buffers.
    const ULONG pieces = 1 + static_cast<ULONG>((rest + kFragmentSize - 1) / kFragmentSize);
    if (pit.space < pieces + 1 || Available(normal.read, normal.write, normal.length) < 1 ||
        Available(fragments.read, fragments.write, fragments.length) < pieces - 1)
        return false;

    // Buffers first: take each at the read index and write its data.
    std::vector<Piece>& taken = pieces_;
    taken.clear();
    bool ok = true;
    for (ULONG i = 0; i < pieces; i++) {
        BatRing& bat = i == 0 ? normal : fragments;
        UCHAR entry[kBatEntrySize];
        const SIZE_T from = i == 0 ? 0 : linear + (i - 1) * kFragmentSize;
        const SIZE_T length = i == 0 ? linear : std::min<SIZE_T>(kFragmentSize, rest - (i - 1) * kFragmentSize);
        // Each BAT entry gives the buffer address, low word first. After a failed DMA, ok stays
        // false and no further DMA is made, but every buffer is still taken and its read index
        // advanced.
        ok = ok && dma_.DmaRead(bat.base + bat.read * kBatEntrySize, entry, sizeof(entry));
        const ULONG64 buffer = ok ? LoadU32(entry) | static_cast<ULONG64>(LoadU32(entry + 4)) << 32 : 0;
        const ULONG64 data = buffer + (i == 0 ? rxDataOffset_ : 0);
        ok = ok && (length == 0 || dma_.DmaWrite(data, packet.bytes.data() + from, length));
        // The buffer id is the buffer's index in its BAT ring.
        taken.push_back({i != 0, bat.read, data, static_cast<ULONG>(length)});
        bat.read = (bat.read + 1) % bat.length;
    }
    // Injected options corrupt the first piece's id or length, or move the normal piece to the
    // end.
    if (options.badBufferId)
        taken[0].bid = *options.badBufferId;
    if (options.reportedLength)
        taken[0].length = *options.reportedLength;
    if (options.fragmentFirst)
        std::rotate(taken.begin(), taken.begin() + 1, taken.end());

    // Then the entries, one sequence number each, then the write index.
    UCHAR entry[kPitEntrySize] = {};
    ULONG write = pit.write;
    // Each call writes one PIT entry and moves the local write index. With a late injection, that
    // one entry is written with seq + 1 in byte 12, and the true byte lands later through a
    // scheduled write.
    auto put = [&](ULONG seq) {
        ULONG64 at = pit.base + write * kPitEntrySize;
        if (pit.late) {
            late->push_back({at + 12, static_cast<UCHAR>(seq), *pit.late});
            pit.late.reset();
            entry[12] = static_cast<UCHAR>((seq + 1) % kSequenceCount);
        }
        ok = ok && dma_.DmaWrite(at, entry, sizeof(entry));
        write = (write + 1) % pit.length;
        pit.space--;
        (*entries)++;
    };
    // Message entry word 0: bit 0 message, checksum in bits 3-2, channel in bits 23-16, drop in
    // bit 31.
    StoreU32(entry, 1 | (options.checksum & 3) << 2 | (packet.channel & 0xFF) << 16 | (options.drop ? kDropFlag : 0));
    StoreU32(entry + 4, 0);
    StoreU32(entry + 8, 0);
    const ULONG messageSeq = NextSequenceLocked(pit);
    StoreU32(entry + 12, messageSeq);
    put(messageSeq);
    for (size_t i = 0; i < taken.size(); i++) {
        const Piece& piece = taken[i];
        const ULONG seq = NextSequenceLocked(pit);
        // Every payload entry but the last has its continuation bit set.
        PayloadEntry(entry, i + 1 < taken.size(), piece.fragment, piece.bid, piece.length, piece.address, seq);
        put(seq);
    }
    // The barrier: the write index moves under the engine lock after the entries are written, so a host
    // that reads it through the register (the same lock) sees every entry before it.
    pit.write = write;
    // A failed DMA loses the packet but still counts it as written and raises done; returning true
    // removes it from its queue.
    if (!ok)
        dmaErrors_++;
    pit.written++;
    written_++;
    dlStatus_ |= DlDoneStatus(q);
    return true;
}

void DpmaifEngine::Inject(ULONG q, ULONG channel, std::vector<UCHAR> bytes, const DlPacketOptions& options)
{
    // A packet for an unknown queue is dropped.
    if (q >= kRxQueues)
        return;
    {
        std::lock_guard<HandoverLock> guard(lock_);
        DlPacket& packet = pending_[q].Back();
        packet.channel = channel;
        packet.bytes = std::move(bytes);
        packet.options = options;
        pending_[q].Push();
    }
    RequestPass();
}

size_t DpmaifEngine::DownlinkPending(ULONG q) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return q < kRxQueues ? pending_[q].Size() : 0;
}

ULONG64 DpmaifEngine::DownlinkWritten(ULONG q) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return q < kRxQueues ? pits_[q].written : 0;
}

void DpmaifEngine::SetRxDataOffset(ULONG offset)
{
    std::lock_guard<HandoverLock> guard(lock_);
    // Clamped so at least one byte of a normal buffer stays for data.
    rxDataOffset_ = std::min(offset, kNormalSize - 1);
}

void DpmaifEngine::StartGenerator(const DpmaifGenerator& generator)
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        generator_ = generator;
        // Generation restarts at packet 0.
        generated_ = 0;
    }
    RequestPass();
}

void DpmaifEngine::StopGenerator()
{
    std::lock_guard<HandoverLock> guard(lock_);
    generator_.reset();
}

// The same bytes the generator puts in packet n, for checking what arrived.
std::vector<UCHAR> DpmaifEngine::GeneratedPayload(ULONG64 n, SIZE_T size)
{
    std::vector<UCHAR> bytes;
    FillPayload(n, size, bytes);
    return bytes;
}

void DpmaifEngine::FillPayload(ULONG64 n, SIZE_T size, std::vector<UCHAR>& bytes)
{
    bytes.resize(size);
    // Byte i is the low byte of n * 13 + i * 7; packet 1 starts 13, 20, 27.
    for (SIZE_T i = 0; i < size; i++)
        bytes[i] = static_cast<UCHAR>(n * 13 + i * 7);
}

// ---------------------------------------------------------------------------------------------
// Uplink.
// Whether transmit queue q walks its ring: the engine present, the ring committed and sound, both of the
// queue's enable bits set.
bool DpmaifEngine::DrbRunsLocked(ULONG q) const
{
    const DrbRing& drb = drbs_[q];
    const ULONG enables = *PlainLocked(kQueueEnable);
    // Both bit q and bit q + 8 of the enable register are needed.
    return !gone_ && drb.length != 0 && !drb.frozen && !drb.refused && (enables & (1u << q)) &&
           (enables & (0x100u << q));
}

// Walks at most kBatch packets. Each is a message descriptor followed by payload descriptors
// chained by bit 2. A packet not fully covered by the backlog stays for a later pass, and the read
// index does not move. Bad packets still use up their descriptors. Returns the descriptors walked.
size_t DpmaifEngine::ConsumeLocked(ULONG q, std::vector<DpmaifUplinkPacket>* taken, bool* more)
{
    DrbRing& drb = drbs_[q];
    if (!DrbRunsLocked(q))
        return 0;
    size_t walked = 0;
    auto descriptor = [&](ULONG slot, UCHAR* words) {
        return dma_.DmaRead(drb.base + ((drb.read + slot) % drb.length) * kDrbEntrySize, words, kDrbEntrySize);
    };
    for (ULONG n = 0; drb.backlog > 0; n++) {
        if (n == kBatch) {
            *more = true;
            break;
        }
        // Between packets a host thread spinning on a register access goes first; what it wrote may stop
        // the queue.
        if (n != 0 && lock_.YieldToSpinner() && !DrbRunsLocked(q))
            break;
        UCHAR words[kDrbEntrySize];
        if (!descriptor(0, words)) {
            dmaErrors_++;
            drb.refused = true; // a refused ring stops the queue
            break;
        }
        const ULONG w0 = LoadU32(words);
        // A message descriptor: bit 0 set, bit 1 clear, bit 2 (payload follows) set.
        ULONG used = 1;
        // Example: word 0 = 5 | 100 << 16 announces 100 bytes. Payloads of 60 (bit 2 set) and 40
        // make used 3 and advance read by 3.
        bool good = (w0 & 7) == 5;
        const ULONG channel = (LoadU32(words + 4) >> 16) & 0xFF;
        // Gathered where the packet goes next: a looped one into its downlink slot, so that the DMA is
        // its one copy; the slot is added only once the packet proved whole and sound.
        DlPacket* looped = loopback_ ? &pending_[loopbackQueue_].Back() : nullptr;
        std::vector<UCHAR>& bytes = looped != nullptr ? looped->bytes : uplinkBytes_;
        bytes.clear();
        if (good) {
            const ULONG length = w0 >> 16;
            bool more = true;
            bool whole = true;
            for (; more; used++) {
                // The backlog counts the message descriptor too, so used must stay below it.
                if (used >= drb.backlog) {
                    whole = false;
                    break;
                }
                if (!descriptor(used, words)) {
                    dmaErrors_++;
                    good = false;
                    more = false;
                    // The continue still runs used++, so the failed descriptor is consumed.
                    continue;
                }
                const ULONG p0 = LoadU32(words);
                const ULONG64 address = LoadU32(words + 4) | static_cast<ULONG64>(LoadU32(words + 8)) << 32;
                const SIZE_T at = bytes.size();
                more = (p0 & 4) != 0;
                // A payload with either low bit set makes the packet bad. The chain is still
                // followed, but its bytes are not read.
                good = good && (p0 & 3) == 0;
                bytes.resize(at + (p0 >> 16));
                if (good && (p0 >> 16) != 0 && !dma_.DmaRead(address, bytes.data() + at, p0 >> 16)) {
                    dmaErrors_++;
                    good = false;
                }
            }
            if (!whole)
                break; // the rest of the packet is not announced yet
            // The gathered bytes must add up to the length in the message descriptor.
            good = good && bytes.size() == length;
        }
        drb.read = (drb.read + used) % drb.length;
        drb.backlog -= used;
        walked += used;
        // Uplink status is raised for every packet walked, good or bad.
        ulStatus_ |= 1u << q;
        if (!good) {
            uplinkErrors_++;
            continue;
        }
        uplinkCount_[q]++;
        if (recording_)
            uplink_.push_back({q, channel, bytes});
        // Copied for Deliver, which calls the sink after the lock is released.
        if (sink_)
            taken->push_back({q, channel, bytes});
        if (looped != nullptr) {
            looped->channel = channel;
            looped->options = {};
            pending_[loopbackQueue_].Push();
        }
    }
    return walked;
}

void DpmaifEngine::SetUplinkSink(std::function<void(const DpmaifUplinkPacket&)> sink)
{
    std::lock_guard<HandoverLock> guard(lock_);
    sink_ = std::move(sink);
}

void DpmaifEngine::SetLoopback(bool on, std::optional<ULONG> rxQueue)
{
    std::lock_guard<HandoverLock> guard(lock_);
    loopback_ = on;
    // Out-of-range queues fall to the last receive queue; none given means queue 0.
    loopbackQueue_ = std::min(rxQueue.value_or(0), kRxQueues - 1);
}

void DpmaifEngine::SetUplinkRecording(bool on)
{
    std::lock_guard<HandoverLock> guard(lock_);
    recording_ = on;
}

std::vector<DpmaifUplinkPacket> DpmaifEngine::UplinkPackets() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return uplink_;
}

ULONG64 DpmaifEngine::UplinkCount(ULONG q) const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return q < kTxQueues ? uplinkCount_[q] : 0;
}

void DpmaifEngine::ClearUplink()
{
    std::lock_guard<HandoverLock> guard(lock_);
    uplink_.clear();
}

ULONG64 DpmaifEngine::UplinkErrors() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return uplinkErrors_;
}

ULONG64 DpmaifEngine::DmaErrors() const
{
    std::lock_guard<HandoverLock> guard(lock_);
    return dmaErrors_;
}

// ---------------------------------------------------------------------------------------------
// Fault injection.
void DpmaifEngine::LoseConfiguration()
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        // Queued downlink packets and the write log survive; everything the host configured goes
        // back to zero.
        for (auto* regs : {&engineRegs_, &controlRegs_, &outsideRegs_})
            std::fill(regs->begin(), regs->end(), 0);
        ulStatus_ = dlStatus_ = ulMask_ = dlMask_ = 0;
        batEnabled_ = false;
        bats_ = {};
        for (PitRing& pit : pits_) {
            std::optional<LONGLONG> late = pit.late;
            pit = PitRing{};
            pit.late = late;
        }
        for (DrbRing& drb : drbs_)
            drb = DrbRing{{}, {}, {}, {}, drb.frozen, drb.invalid};
        written_ = 0;
    }
    // Status and masks were cleared, so the levels may have dropped.
    PublishLevels();
}

void DpmaifEngine::SetStuckBusy(ULONG address, bool stuck)
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (stuck)
        stuck_.insert(address);
    else
        stuck_.erase(address);
}

void DpmaifEngine::SetBatWriteIndexSkew(LONG skew)
{
    std::lock_guard<HandoverLock> guard(lock_);
    // Changes only what the BAT write index register reads, not the ring itself.
    batSkew_ = skew;
}

void DpmaifEngine::SkipSequence(ULONG q, ULONG gap)
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (q < kRxQueues)
        pits_[q].skip = gap;
}

void DpmaifEngine::SetLateSequence(ULONG q, LONGLONG delay)
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (q < kRxQueues)
        pits_[q].late = delay;
}

void DpmaifEngine::FreezeDrbReadIndex(ULONG q, bool frozen)
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        if (q >= kTxQueues)
            return;
        drbs_[q].frozen = frozen;
    }
    // Unfreezing asks for a pass so a waiting backlog is walked.
    if (!frozen)
        RequestPass();
}

void DpmaifEngine::SetDrbReadIndexInvalid(ULONG q, bool invalid)
{
    std::lock_guard<HandoverLock> guard(lock_);
    if (q < kTxQueues)
        drbs_[q].invalid = invalid;
}

void DpmaifEngine::RaiseStatus(ULONG dlBits, ULONG ulBits)
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        dlStatus_ |= dlBits;
        ulStatus_ |= ulBits;
    }
    PublishLevels();
}

void DpmaifEngine::SetStarvation(bool pit, bool bat)
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        pitStarved_ = pit;
        batStarved_ = bat;
    }
    // While either flag is set, WritePacketLocked refuses every packet; the pass lets waiting
    // packets go once both are cleared.
    RequestPass();
}

void DpmaifEngine::SetGone(bool gone)
{
    {
        std::lock_guard<HandoverLock> guard(lock_);
        gone_ = gone;
    }
    // Coming back asks for a pass for work that built up while gone. Publishing drops every level
    // while gone and restores them afterwards.
    if (!gone)
        RequestPass();
    PublishLevels();
}

} // namespace sim::modem
