/*
 * Models a CLDMA engine: its two register blocks and its descriptor queues, which reach host
 * memory through a DmaPort. Host register writes go through Write under the engine lock and are
 * logged. Start and resume commands schedule a Pass on the engine's own scheduler, which steps
 * every running transmit queue and then every running receive queue, one descriptor at a time,
 * until a sweep makes no progress. Transmit frames are copied out of host memory and given to the
 * peer once the lock is dropped, and frames queued by Receive are copied into receive descriptors.
 * Changes end in PublishLevel, which reports the interrupt level only when it differs from the
 * last report.
 */
#include "sim/modem/cldma.h"

#include <algorithm>
#include <cstring>

namespace sim::modem {

using namespace cldma;

namespace {

// One bit per queue; command values and stuck masks are cut to it, so bits above the queue count
// are ignored.
constexpr ULONG kAllQueues = (1u << kCldmaQueues) - 1;
// What every register reads while the engine is gone, and the offset logged for a write whose
// offset does not fit 32 bits.
constexpr ULONG kAllOnes = 0xFFFFFFFF;

// A queue's 64-bit address register as two 32-bit words from `base`: low at base + 8q, high at + 4.
bool AddressWord(ULONG offset, ULONG base, ULONG* q, bool* high)
{
    // Example: base + 12 gives q = 1 and the high word; base + 6 is rejected as unaligned;
    // anything at or past base + 8 * kCldmaQueues belongs to another register.
    if (offset < base || offset >= base + 8 * kCldmaQueues || (offset - base) % 4 != 0)
        return false;
    *q = (offset - base) / 8;
    *high = (offset - base) % 8 == 4;
    return true;
}

ULONG Word(ULONG64 value, bool high) { return static_cast<ULONG>(high ? value >> 32 : value); }

// Only one 32-bit half is replaced and the other is kept, so the host may write the two halves in
// either order.
void SetWord(ULONG64& value, bool high, ULONG word)
{
    if (high)
        value = (value & 0xFFFFFFFFull) | static_cast<ULONG64>(word) << 32;
    else
        value = (value & ~0xFFFFFFFFull) | word;
}

ULONG GpdU32(const UCHAR* gpd, ULONG offset)
{
    return gpd[offset] | gpd[offset + 1] << 8 | gpd[offset + 2] << 16 | static_cast<ULONG>(gpd[offset + 3]) << 24;
}

USHORT GpdU16(const UCHAR* gpd, ULONG offset) { return static_cast<USHORT>(gpd[offset] | gpd[offset + 1] << 8); }

// Addresses are stored high word first.
ULONG64 GpdAddress(const UCHAR* gpd, ULONG offset)
{
    // For example, words 0x1 then 0x1000 give the address 0x0000000100001000.
    return static_cast<ULONG64>(GpdU32(gpd, offset)) << 32 | GpdU32(gpd, offset + 4);
}

} // namespace

CldmaEngine::CldmaEngine(DmaPort& dma, InterruptSink& interrupts, ULONG source, sim::pci::ExecutionMode mode)
    : dma_(dma), interrupts_(interrupts), source_(source), log_(kLogCapacity), scheduler_(mode)
{
    // A threaded scheduler starts its thread with its first action: start it here rather than from a
    // register handler.
    if (mode == sim::pci::ExecutionMode::Threaded)
        scheduler_.After(0, [] {});
}

// ---------------------------------------------------------------------------------------------
// Registers.
ULONG CldmaEngine::Read(CldmaBlock block, ULONG64 offset)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A gone engine reads all ones on every register.
    if (gone_)
        return kAllOnes;
    return offset > 0xFFFFFFFFull ? 0 : ReadLocked(block, static_cast<ULONG>(offset));
}

ULONG CldmaEngine::ReadLocked(CldmaBlock block, ULONG offset) const
{
    // Block A holds the receive addresses and receive configuration. The other block holds the
    // transmit registers plus both sides' status, error and command registers. The current-address
    // registers appear only here and in no write case, so only Command and the passes move them.
    ULONG q;
    bool high;
    if (block == CldmaBlock::A) {
        if (AddressWord(offset, kRxStartAddress, &q, &high))
            return Word(rx_.start[q], high);
        if (AddressWord(offset, kRxCurrentAddress, &q, &high))
            return Word(rx_.current[q], high);
        switch (offset) {
        case kRxConfig: return rxConfig_;
        case kRxRunning: return rx_.running;
        case kRxMask: return rx_.mask;
        case kRxInit1: return rxInit1_;
        case kRxInit2: return rxInit2_;
        default: return 0;
        }
    }
    if (AddressWord(offset, kTxStartAddress, &q, &high))
        return Word(tx_.start[q], high);
    if (AddressWord(offset, kTxCurrentAddress, &q, &high))
        return Word(tx_.current[q], high);
    switch (offset) {
    case kTxRunning: return tx_.running;
    case kTxConfig: return txConfig_;
    case kTxInit1: return txInit1_;
    case kTxInit2: return txInit2_;
    case kTxStatus: return tx_.status;
    case kTxMask: return tx_.mask;
    case kTxError0: return tx_.errors[0];
    case kTxError1: return tx_.errors[1];
    case kRxStatus: return rx_.status;
    case kRxError0: return rx_.errors[0];
    case kRxError1: return rx_.errors[1];
    case kRearm: return rearm_;
    default: return 0;
    }
}

void CldmaEngine::Write(CldmaBlock block, ULONG64 offset, ULONG value)
{
    bool runQueues = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The write is logged before the gone check, so writes made while the engine is gone still
        // show in Writes().
        ULONG at = offset > 0xFFFFFFFFull ? kAllOnes : static_cast<ULONG>(offset);
        LogLocked(block, at, value);
        if (gone_)
            return;
        // Only the command registers return true; the pass is requested after the lock is dropped,
        // because RequestPass takes the lock itself.
        runQueues = WriteLocked(block, at, value);
    }
    if (runQueues)
        RequestPass();
    // Unmask, status and error writes can change the interrupt level, so the level is re-published
    // after every write that reaches the registers.
    PublishLevel();
}

bool CldmaEngine::WriteLocked(CldmaBlock block, ULONG offset, ULONG value)
{
    ULONG q;
    bool high;
    if (block == CldmaBlock::A) {
        if (AddressWord(offset, kRxStartAddress, &q, &high)) {
            SetWord(rx_.start[q], high, value);
            return false;
        }
        switch (offset) {
        case kRxConfig: rxConfig_ = value; break;
        // Mask bits are changed through two registers: unmask clears the written bits and mask-set
        // sets them.
        case kRxUnmask: rx_.mask &= ~value; break;
        case kRxMaskSet: rx_.mask |= value; break;
        case kRxInit1: rxInit1_ = value; break;
        case kRxInit2: rxInit2_ = value; break;
        default: break; // read-only or nothing there
        }
        return false;
    }
    if (AddressWord(offset, kTxStartAddress, &q, &high)) {
        SetWord(tx_.start[q], high, value);
        return false;
    }
    switch (offset) {
    case kTxStart:
    case kTxResume:
    case kTxStop: return Command(tx_, offset - kTxStart, value);
    case kRxStart:
    case kRxResume:
    case kRxStop: return Command(rx_, offset - kRxStart, value);
    case kTxConfig: txConfig_ = value; break;
    case kTxInit1: txInit1_ = value; break;
    case kTxInit2: txInit2_ = value; break;
    // Status and error registers are write-one-to-clear: writing 0x5 clears bits 0 and 2 and
    // leaves the rest.
    case kTxStatus: tx_.status &= ~value; break;
    case kTxUnmask: tx_.mask &= ~value; break;
    case kTxMaskSet: tx_.mask |= value; break;
    case kTxError0: tx_.errors[0] &= ~value; break;
    case kTxError1: tx_.errors[1] &= ~value; break;
    case kRxStatus: rx_.status &= ~value; break;
    case kRxError0: rx_.errors[0] &= ~value; break;
    case kRxError1: rx_.errors[1] &= ~value; break;
    case kRearm: rearm_ = value; break;
    default: break;
    }
    return false;
}

// `command` is the offset from the side's start command: 0 start, 4 resume, 8 stop.
bool CldmaEngine::Command(Side& side, ULONG command, ULONG value)
{
    ULONG queues = value & kAllQueues;
    switch (command) {
    // Start rewinds each named queue to its start address, while resume keeps the current address.
    // Both return whether any queue was named, which decides whether a pass is scheduled.
    case 0:
        for (ULONG q = 0; q < kCldmaQueues; q++)
            if (queues & (1u << q))
                side.current[q] = side.start[q];
        side.running |= queues;
        return queues != 0;
    case 4:
        side.running |= queues;
        return queues != 0;
    default:
        // Stop leaves the stuck queues running. With stuck 0x2, a stop of 0x3 stops only queue 0.
        // Stop never schedules a pass.
        side.running &= ~(queues & ~side.stuck);
        return false;
    }
}

void CldmaEngine::LogLocked(CldmaBlock block, ULONG offset, ULONG value)
{
    log_.Add(CldmaWrite{block, offset, value});
}

std::vector<CldmaWrite> CldmaEngine::Writes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_.Entries();
}

void CldmaEngine::ClearWrites()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.Clear();
}

// ---------------------------------------------------------------------------------------------
// Interrupt level.
bool CldmaEngine::LevelLocked() const
{
    // The line is asserted while any status bit is unmasked on either side; a gone engine never
    // asserts.
    return !gone_ && ((tx_.status & ~tx_.mask) != 0 || (rx_.status & ~rx_.mask) != 0);
}

bool CldmaEngine::InterruptAsserted() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return LevelLocked();
}

// Every change is reported at once by the thread that made it, numbered under the engine lock: a report
// overtaken by a later one is dropped by the sink, so a fall is never held up behind a slow report of the
// rise before it (which would have the MAC send the source's message again at each unmask meanwhile).
void CldmaEngine::PublishLevel()
{
    bool level;
    ULONG64 sequence;
    {
        std::lock_guard<std::mutex> guard(lock_);
        level = LevelLocked();
        if (level == published_)
            return;
        published_ = level;
        // The number is taken under the lock, so reports carry the order of the changes even
        // though the sink is called after the lock is released.
        sequence = ++publications_;
    }
    interrupts_.PublishSourceLevel(source_, level, sequence);
}

// ---------------------------------------------------------------------------------------------
// The queues.
void CldmaEngine::RequestPass()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // At most one pass is pending. Because Pass clears the flag before it steps, a request
        // made during a pass schedules another pass rather than being lost.
        if (passScheduled_)
            return;
        passScheduled_ = true;
    }
    scheduler_.After(0, [this] { Pass(); });
}

void CldmaEngine::Pass()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        passScheduled_ = false;
    }
    // A step returns true even when it only stops its queue on an unowned descriptor. The next
    // sweep then finds that queue stopped, so the loop ends once every transmit queue has stopped
    // and every receive queue has stopped or has nothing waiting.
    for (bool progress = true; progress;) {
        progress = false;
        for (ULONG q = 0; q < kCldmaQueues; q++)
            progress |= StepTx(q);
        for (ULONG q = 0; q < kCldmaQueues; q++)
            progress |= StepRx(q);
    }
}

void CldmaEngine::FaultLocked(Side& side, ULONG q)
{
    // A failed DMA stops only queue q and raises its error bit in status and in error register 0;
    // both stay set until the host writes them back.
    side.running &= ~(1u << q);
    side.status |= ErrorBit(q);
    side.errors[0] |= 1u << q;
}

// One descriptor of transmit queue q; false when the queue does not run.
bool CldmaEngine::StepTx(ULONG q)
{
    std::vector<UCHAR> frame;
    bool sent = false;
    CldmaPeer* peer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONG bit = 1u << q;
        if (gone_ || !(tx_.running & bit))
            return false;
        peer = peer_;
        ULONG64 at = tx_.current[q];
        UCHAR gpd[kGpdSize];
        if (!dma_.DmaRead(at, gpd, sizeof(gpd))) {
            FaultLocked(tx_, q);
        } else if (!(gpd[kGpdFlags] & kGpdHwo) || hiddenTx_[q] != 0) {
            if (gpd[kGpdFlags] & kGpdHwo)
                hiddenTx_[q]--;
            tx_.running &= ~bit;
            tx_.status |= EmptyBit(q);
        } else {
            frame.resize(GpdU16(gpd, kGpdLength));
            UCHAR flags = gpd[kGpdFlags] & ~kGpdHwo;
            // HWO is cleared in host memory only after the data was read, and current moves to the
            // next descriptor only when both succeed. After a fault, resume retries the same
            // descriptor.
            if (!dma_.DmaRead(GpdAddress(gpd, kGpdData), frame.data(), frame.size()) ||
                !dma_.DmaWrite(at + kGpdFlags, &flags, 1)) {
                FaultLocked(tx_, q);
            } else {
                tx_.current[q] = GpdAddress(gpd, kGpdNext);
                // IOC in the descriptor requests the queue's done status bit.
                if (flags & kGpdIoc)
                    tx_.status |= DoneBit(q);
                sent = true;
            }
        }
    }
    // The peer is called without the lock, so it can call back into the engine (Receive takes the
    // same lock).
    if (sent && peer)
        peer->FrameSent(q, frame.data(), frame.size());
    PublishLevel();
    return true;
}

// One waiting frame of receive queue q; false when the queue does not run or nothing waits.
bool CldmaEngine::StepRx(ULONG q)
{
    std::optional<LateWrite> late;
    LONGLONG delay = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONG bit = 1u << q;
        // A running queue with nothing waiting stays running and reports no progress; the frames
        // wait in fifo_ until the queue runs.
        if (gone_ || !(rx_.running & bit) || fifo_[q].empty())
            return false;
        ULONG64 at = rx_.current[q];
        UCHAR gpd[kGpdSize];
        if (!dma_.DmaRead(at, gpd, sizeof(gpd))) {
            FaultLocked(rx_, q);
        } else if (!(gpd[kGpdFlags] & kGpdHwo)) {
            rx_.running &= ~bit;
            rx_.status |= EmptyBit(q);
        } else {
            const Frame& frame = fifo_[q].front();
            // The stored bytes are capped by the descriptor's allow length: a 100-byte frame in a
            // descriptor allowing 64 stores 64. The length field says 64 unless reportedLength
            // gives another value.
            USHORT stored = static_cast<USHORT>(std::min<SIZE_T>(frame.bytes.size(), GpdU16(gpd, kGpdAllowLength)));
            USHORT length = frame.reportedLength.value_or(stored);
            UCHAR lengthBytes[2] = {static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)};
            UCHAR flags = gpd[kGpdFlags] & ~kGpdHwo;
            bool ok = dma_.DmaWrite(GpdAddress(gpd, kGpdData), frame.bytes.data(), stored) &&
                      dma_.DmaWrite(at + kGpdLength, lengthBytes, sizeof(lengthBytes));
            // With a delay, the data and length are written now and the frame is popped, but HWO
            // stays set in host memory until the delay has passed.
            if (ok && rxOwnershipDelay_ != 0) {
                late = LateWrite{at + kGpdFlags, flags};
                delay = rxOwnershipDelay_;
            } else if (ok) {
                ok = dma_.DmaWrite(at + kGpdFlags, &flags, 1);
            }
            if (!ok) {
                FaultLocked(rx_, q);
            } else {
                fifo_[q].pop_front();
                rx_.current[q] = GpdAddress(gpd, kGpdNext);
                if (flags & kGpdIoc)
                    rx_.status |= DoneBit(q);
            }
        }
    }
    // The deferred HWO clear is skipped if the engine went gone meanwhile.
    if (late)
        scheduler_.After(delay, [this, write = *late] {
            std::lock_guard<std::mutex> guard(lock_);
            if (!gone_)
                dma_.DmaWrite(write.address, &write.value, 1);
        });
    PublishLevel();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The firmware side.
void CldmaEngine::SetPeer(CldmaPeer* peer)
{
    std::lock_guard<std::mutex> guard(lock_);
    peer_ = peer;
}

void CldmaEngine::Receive(ULONG queue, std::vector<UCHAR> frame, std::optional<USHORT> reportedLength)
{
    // A frame for a queue that does not exist is dropped.
    if (queue >= kCldmaQueues)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fifo_[queue].push_back(Frame{std::move(frame), reportedLength});
    }
    // The pass is requested even if the queue is stopped; the step then does nothing and the frame
    // waits.
    RequestPass();
}

size_t CldmaEngine::ReceivePending(ULONG queue) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return queue < kCldmaQueues ? fifo_[queue].size() : 0;
}

// ---------------------------------------------------------------------------------------------
// Fault injection.
void CldmaEngine::SetGone(bool gone)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        gone_ = gone;
    }
    // Coming back requests a pass, so queues left running and frames queued while gone carry on.
    if (!gone)
        RequestPass();
    PublishLevel();
}

void CldmaEngine::LoseConfiguration()
{
    {
        // Each side's running bits, addresses, status, masks and errors are reset, and only its
        // stuck mask is kept. Waiting frames, hidden counts and the ownership delay survive.
        std::lock_guard<std::mutex> guard(lock_);
        for (Side* side : {&tx_, &rx_}) {
            ULONG stuck = side->stuck;
            *side = Side{};
            side->stuck = stuck;
        }
        rxConfig_ = rxInit1_ = rxInit2_ = 0;
        txConfig_ = txInit1_ = txInit2_ = rearm_ = 0;
    }
    PublishLevel();
}

void CldmaEngine::SetStuckStop(CldmaDirection direction, ULONG queueMask)
{
    // The mask applies only to later stop commands; it does not start or stop any queue itself.
    std::lock_guard<std::mutex> guard(lock_);
    (direction == CldmaDirection::Tx ? tx_ : rx_).stuck = queueMask & kAllQueues;
}

void CldmaEngine::RaiseErrors(CldmaDirection direction, ULONG statusBits, ULONG error0, ULONG error1)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        Side& side = direction == CldmaDirection::Tx ? tx_ : rx_;
        // The bits are ORed into the registers and the running queues are left as they are.
        side.status |= statusBits;
        side.errors[0] |= error0;
        side.errors[1] |= error1;
    }
    PublishLevel();
}

void CldmaEngine::HideTxOwnership(ULONG queue, ULONG count)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The count replaces any earlier count for that queue.
    if (queue < kCldmaQueues)
        hiddenTx_[queue] = count;
}

void CldmaEngine::SetRxOwnershipDelay(LONGLONG delay)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A delay of 0 clears ownership at once, in the same step.
    rxOwnershipDelay_ = delay;
}

void CldmaEngine::StopTxAt(ULONG queue, ULONG64 address)
{
    if (queue >= kCldmaQueues)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue ends as if it had met an unowned descriptor at `address`: it is stopped with
        // its empty bit raised, and a later resume continues from `address`.
        tx_.running &= ~(1u << queue);
        tx_.current[queue] = address;
        tx_.status |= EmptyBit(queue);
    }
    PublishLevel();
}

} // namespace sim::modem
