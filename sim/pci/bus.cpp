/*
 * Models a PCI Express bus: one root port and endpoint functions, each with its own configuration
 * space, BAR windows registered with the host, an MSI-X table and pending bits or a single legacy
 * line, power states, DMA gating, resets and resource lists. Host MMIO reaches Function::ReadBar
 * and WriteBar, which serve the MSI-X table themselves and pass other offsets to the DeviceModel.
 * The model's Raise and Lower go through pending bits or the deliver_ queue to Deliver and
 * PublishLine. Each function's state lives under its lock_, and calls into the host, the model and
 * the hooks happen only after that lock is released. Bus::Plug builds a function and then attaches
 * its model.
 */
#include "sim/pci/bus.h"

#include <host/dma.h>
#include <host/interrupt.h>
#include <host/mmio.h>
#include <host/verifier.h>

#include <algorithm>
#include <iterator>

namespace sim::pci {
namespace {

using namespace reg;

constexpr ULONG kCommandMemory = 0x0002;
constexpr ULONG kCommandBusMaster = 0x0004;
constexpr ULONG kCommandIntxDisable = 0x0400;
constexpr ULONG kCommandWritable = 0x0546; // memory, bus master, parity, SERR, INTx disable
constexpr ULONG kStatusInterrupt = 0x0008;
constexpr ULONG kStatusErrors = 0xF900; // parity and abort bits: write 1 to clear

constexpr UCHAR kCapPowerManagement = 0x01;
constexpr UCHAR kCapMsi = 0x05;
constexpr UCHAR kCapPciExpress = 0x10;
constexpr UCHAR kCapMsix = 0x11;
constexpr USHORT kExtAer = 0x0001;
constexpr USHORT kExtLtr = 0x0018;
constexpr USHORT kExtL1ss = 0x001E;

constexpr ULONG kMsixEnable = 0x8000;
constexpr ULONG kMsixFunctionMask = 0x4000;
constexpr ULONG kMsixEntrySize = 16;
constexpr ULONG kMsixMasked = 1;
constexpr ULONG64 kMessageAddress = 0xFEE00000; // processor in bits 12-19

constexpr ULONG kPortTypeEndpoint = 0;
constexpr ULONG kPortTypeRootPort = 4;
constexpr ULONG kFirstLine = 16;

// Width is in bytes; reads of an undecoded BAR get this value, as from an unclaimed address. Width
// 4 gives (1 << 32) - 1 = 0xFFFFFFFF, and width 8 or more gives all 64 bits set, avoiding a shift
// by 64.
ULONG64 AllOnes(ULONG width) { return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

// BAR addresses, process-wide so that buses alive at once never overlap; never reused.
ULONG64 AllocateMmio(ULONG64 size)
{
    // Static, so every bus in the process draws from one counter under one lock.
    static std::mutex lock;
    static ULONG64 next = 0xC0000000;
    std::lock_guard<std::mutex> guard(lock);
    // ALIGN_UP_BY rounds up to a multiple of size. From 0xC0000000, a 0x1000 window takes
    // 0xC0000000 and moves next to 0xC0001000; a following 0x4000 window is rounded up to
    // 0xC0004000, leaving a gap.
    ULONG64 address = ALIGN_UP_BY(next, size);
    next = address + size;
    return address;
}

void DefinePciExpress(ConfigSpace& space, const LinkConfig& link, ULONG portType, bool flr)
{
    // The capability's position in the list comes from AddCapability; everything below is relative
    // to it.
    ULONG at = space.AddCapability(kCapPciExpress, 0x3C);
    space.Define(at + 0x02, 2, 0x0002 | portType << 4);        // capability version 2
    space.Define(at + 0x04, 4, (flr ? 1u << 28 : 0) | 0x1);    // Device Capabilities: 256-byte payload
    space.Define(at + 0x08, 2, 0x2000, 0x7FFF);                // Device Control
    space.Define(at + 0x0A, 2, 0, 0, 0x000F);                  // Device Status: error bits
    // aspmSupport is masked to two bits, so 3 sets bits 10 and 11 (0xC00) and a larger value
    // cannot spill into the neighbouring fields.
    space.Define(at + 0x0C, 4, 0x3 | 1u << 4 | ULONG(link.aspmSupport & 3) << 10 | 1u << 18 |
                                   (portType == kPortTypeRootPort ? 1u << 24 : 0)); // 8 GT/s x1, clock PM
    space.Define(at + 0x10, 2, 0, 0x0FCB);                     // Link Control: ASPM, common clock, clock PM
    space.Define(at + 0x12, 2, 0x0013, 0, 0xC000);             // Link Status: 8 GT/s x1
    space.Define(at + 0x24, 4, link.ltr ? 1u << 11 : 0);       // Device Capabilities 2
    space.Define(at + 0x28, 2, 0, 0x7FFF);                     // Device Control 2 (LTR enable: bit 10)
    space.Define(at + 0x2C, 4, 0x0E);                          // Link Capabilities 2
    space.Define(at + 0x30, 2, 0x3, 0xFFFF);                   // Link Control 2
}

// The order of AddExtendedCapability calls sets the order of the extended capabilities, so AER
// goes first or last depending on link.aerFirst.
void DefineExtended(ConfigSpace& space, const LinkConfig& link, bool rootPort)
{
    // A lambda, so the same AER registers can be defined either before or after the other
    // capabilities.
    auto aer = [&] {
        ULONG at = space.AddExtendedCapability(kExtAer, 2, 0x48);
        space.Define(at + 0x04, 4, 0, 0, 0xFFFFFFFF);          // uncorrectable status
        space.Define(at + 0x08, 4, 0, 0xFFFFFFFF);             // uncorrectable mask
        space.Define(at + 0x0C, 4, 0x00462030, 0xFFFFFFFF);    // uncorrectable severity
        space.Define(at + 0x10, 4, 0, 0, 0xFFFFFFFF);          // correctable status
        space.Define(at + 0x14, 4, 0x00006000, 0xFFFFFFFF);    // correctable mask
        space.Define(at + 0x18, 4, 0, 0x00000140);             // capabilities and control: ECRC enables
        // The root error registers exist only in a root port's copy of AER.
        if (rootPort) {
            space.Define(at + 0x2C, 4, 0, 0x7);                // root error command
            space.Define(at + 0x30, 4, 0, 0, 0x7F);            // root error status
        }
    };
    if (link.aer && link.aerFirst)
        aer();
    // LTR is given to endpoints only, even when the root port's link config enables it.
    if (link.ltr && !rootPort) {
        ULONG at = space.AddExtendedCapability(kExtLtr, 1, 8);
        space.Define(at + 0x04, 4, 0, 0x1FFF1FFF);             // max snoop and no-snoop latency
    }
    // L1 substates appear only when some support bit is set; zero leaves the capability out.
    if (link.l1ssSupport != 0) {
        ULONG at = space.AddExtendedCapability(kExtL1ss, 1, 0x10);
        space.Define(at + 0x04, 4, (link.l1ssSupport & 0xF) | 0x10 | 0x28 << 8 | 0x5 << 19); // capabilities
        space.Define(at + 0x08, 4, 0, 0xE3FFFF0F);             // control 1: enables, LTR threshold
        space.Define(at + 0x0C, 4, 0, 0xFB);                   // control 2: T_POWER_ON
    }
    if (link.aer && !link.aerFirst)
        aer();
}

} // namespace

// ---------------------------------------------------------------------------------------------
ULONG ConfigNode::ReadConfig(ULONG offset, void* buffer, ULONG length)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Zero bytes are moved for a null buffer or an unreachable node; otherwise the count is
    // whatever the configuration space reports.
    return buffer != nullptr && ReachableLocked() ? space_.Read(offset, buffer, length) : 0;
}

ULONG ConfigNode::WriteConfig(ULONG offset, const void* buffer, ULONG length)
{
    ULONG moved;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (buffer == nullptr || !ReachableLocked())
            return 0;
        moved = space_.Write(offset, buffer, length);
        // Runs under the same lock as the write, so it sees exactly the registers this write
        // produced.
        ConfigWrittenLocked();
    }
    // Outside the lock, because the follow-up work can call the model and the host, which may come
    // back into this node.
    AfterConfigWrite();
    return moved;
}

// Peek and Poke skip the reachability check, so they work on an absent or D3cold function.
ULONG ConfigNode::PeekConfig(ULONG offset, ULONG width) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return space_.Get(offset, width);
}

void ConfigNode::PokeConfig(ULONG offset, ULONG width, ULONG value)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Set is what the bus itself uses to change bits a driver cannot write, such as the interrupt
    // status bit, so Poke can change them too.
    space_.Set(offset, width, value);
}

UCHAR ConfigNode::CapabilityOffset(UCHAR id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return space_.FindCapability(id);
}

USHORT ConfigNode::ExtendedCapabilityOffset(USHORT id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return space_.FindExtendedCapability(id);
}

// ---------------------------------------------------------------------------------------------
RootPort::RootPort(const RootPortConfig& config)
{
    space_.Define(kVendor, 2, config.vendorId);
    space_.Define(kDevice, 2, config.deviceId);
    // Unlike an endpoint, the root port starts with memory decoding and bus mastering already on.
    space_.Define(kCommand, 2, kCommandMemory | kCommandBusMaster, kCommandWritable);
    space_.Define(kStatus, 2, 0, 0, kStatusErrors);
    space_.Define(kClass, 3, 0x060400); // PCI-to-PCI bridge
    space_.Define(kHeaderType, 1, 0x01);
    // Secondary bus 1 matches the bus number that Function::Resources reports for every function.
    space_.Define(kBusNumbers, 3, 0x010100); // primary 0, secondary and subordinate 1
    DefinePciExpress(space_, config.link, kPortTypeRootPort, false);
    DefineExtended(space_, config.link, true);
    // Snapshots the registers as defined, which is the state a power-on restore returns to.
    space_.SavePowerOn();
}

// ---------------------------------------------------------------------------------------------
Function::Function(Bus& bus, ULONG number, const FunctionConfig& config, DeviceModel& model)
    : bus_(bus), number_(number), config_(config), model_(model)
{
    // Message mode uses MSI-X; otherwise the function has one level-triggered line.
    const bool message = config.interrupts == InterruptMode::Message;
    // Message mode allows 1 to 2048 vectors: 0 becomes 1 and 5000 becomes 2048. Line mode always
    // uses one vector.
    ULONG messages = message ? std::clamp<ULONG>(config.messages, 1, 2048) : 1;
    vectorBase_ = host::InterruptAllocateVectors(messages);
    // Each function gets its own line number: function 0 gets 16, function 2 gets 18.
    line_ = kFirstLine + number;
    // In line mode the table and pending bits are empty, so every loop over them does nothing.
    table_.resize(message ? messages : 0);
    pending_.resize(table_.size());
    // One connection flag per vector. After resize they start false, so ProgramLocked masks every
    // entry until the host reports that a vector is connected.
    connected_.resize(messages);

    space_.Define(kVendor, 2, config.vendorId);
    space_.Define(kDevice, 2, config.deviceId);
    space_.Define(kCommand, 2, 0, kCommandWritable);
    space_.Define(kStatus, 2, 0, 0, kStatusErrors);
    space_.Define(kRevision, 1, config.revisionId);
    space_.Define(kClass, 3, config.classCode);
    space_.Define(kCacheLine, 1, 0, 0xFF);
    for (ULONG slot = 0; slot < kBarSlots; slot++) {
        const BarConfig& bar = config.bars[slot];
        if (bar.size == 0)
            continue;
        // A BAR is never smaller than a page; the same rounding is used for the window and for the
        // resource length.
        ULONG64 size = std::max<ULONG64>(bar.size, PAGE_SIZE);
        bars_[slot] = AllocateMmio(size);
        // The bus assigns the addresses, so the BARs are read-only here.
        space_.Define(kBar0 + 4 * slot, 4,
                      static_cast<ULONG>(bars_[slot]) | (bar.is64 ? 0x4 : 0) | (bar.prefetchable ? 0x8 : 0));
        // A 64-bit BAR takes the next slot for its upper half, and slot++ skips that slot. In the
        // last slot no upper half is defined.
        if (bar.is64 && slot + 1 < kBarSlots) {
            space_.Define(kBar0 + 4 * (slot + 1), 4, static_cast<ULONG>(bars_[slot] >> 32));
            slot++;
        }
    }
    space_.Define(kSubsystemVendor, 2, config.subsystemVendorId);
    space_.Define(kSubsystem, 2, config.subsystemId);
    space_.Define(kInterruptLine, 1, 0, 0xFF);
    space_.Define(kInterruptPin, 1, 1); // INTA

    pm_ = space_.AddCapability(kCapPowerManagement, 8);
    space_.Define(pm_ + 2, 2, 0x0003);                // version 3
    space_.Define(pm_ + 4, 2, 0x0008, 0x0103, 0x8000); // No_Soft_Reset; power state, PME enable; PME status
    if (config.msi) {
        UCHAR msi = space_.AddCapability(kCapMsi, 0x18);
        space_.Define(msi + 0x02, 2, 0x0080 | 5 << 1, 0x0071); // 64-bit, 32 messages capable; enable, count
        space_.Define(msi + 0x04, 4, 0, 0xFFFFFFFC);             // message address
        space_.Define(msi + 0x08, 4, 0, 0xFFFFFFFF);
        space_.Define(msi + 0x0C, 2, 0, 0xFFFF);                 // message data
    }
    if (message) {
        msix_ = space_.AddCapability(kCapMsix, 12);
        // The table-size field holds the count minus one, so 4 vectors are encoded as 3.
        space_.Define(msix_ + 2, 2, messages - 1, kMsixEnable | kMsixFunctionMask);
        space_.Define(msix_ + 4, 4, config.msixTableOffset | config.msixBar);
        space_.Define(msix_ + 8, 4, config.msixPbaOffset | config.msixBar);
    }
    DefinePciExpress(space_, config.link, kPortTypeEndpoint, config.flr);
    // Looked up again because DefinePciExpress does not return the capability's offset.
    pcie_ = space_.FindCapability(kCapPciExpress);
    DefineExtended(space_, config.link, false);
    // Saved before ProgramLocked, so a power-on restore goes back to the unprogrammed state and
    // ProgramLocked must then run again, as ResetHardware and SetPowerState do.
    space_.SavePowerOn();
    {
        std::lock_guard<std::mutex> guard(lock_);
        ProgramLocked();
    }

    // Every vector gets a connection callback, and that callback drives the MSI-X masks through
    // Connected.
    for (ULONG m = 0; m < messages; m++) {
        host::InterruptSource source;
        source.trigger = message ? host::InterruptTrigger::Latched : host::InterruptTrigger::Level;
        source.connection = [this, m](bool connected) { Connected(m, connected); };
        host::InterruptRegisterVector(vectorBase_ + m, std::move(source));
    }
    for (ULONG slot = 0; slot < kBarSlots; slot++) {
        if (bars_[slot] == 0)
            continue;
        host::IoWindowHandlers handlers;
        handlers.read = [this, slot](ULONG64 offset, ULONG width) { return ReadBar(slot, offset, width); };
        handlers.write = [this, slot](ULONG64 offset, ULONG width, ULONG64 value) {
            WriteBar(slot, offset, width, value);
        };
        host::IoWindow* window =
            host::IoWindowRegister(bars_[slot], std::max<ULONG64>(config.bars[slot].size, PAGE_SIZE), handlers);
        // A failed registration is reported and the BAR stays in configuration space, but it is
        // left out of windows_, so the destructor unregisters only windows that exist.
        if (window == nullptr)
            host::VerifierReport(host::Check::InvalidParameter, "BAR %u at %#llx: its window could not be registered",
                                 slot, static_cast<unsigned long long>(bars_[slot]));
        else
            windows_.push_back(window);
    }
}

Function::~Function()
{
    for (host::IoWindow* window : windows_)
        host::IoWindowUnregister(window);
    // connected_ has one flag per allocated vector, so this count matches what the constructor
    // registered.
    for (ULONG m = 0; m < connected_.size(); m++)
        host::InterruptUnregisterVector(vectorBase_ + m);
}

RootPort& Function::Port() const { return bus_.Root(); }

bool Function::Present() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return present_;
}

ULONG Function::MessageCount() const { return static_cast<ULONG>(connected_.size()); }

// ---------------------------------------------------------------------------------------------
// Programming and power.
void Function::PowerOnLocked()
{
    // Restores the saved registers and clears the table, the pending bits and the asserted lines.
    // power_ is left for the caller to set.
    space_.RestorePowerOn();
    std::fill(table_.begin(), table_.end(), Entry{});
    std::fill(pending_.begin(), pending_.end(), false);
    asserted_ = 0;
}

// What a bus driver sets up when it starts the function: decoding and bus mastering, the interrupt
// line, MSI-X enabled with each entry sending its own message, masked unless its vector is connected.
void Function::ProgramLocked()
{
    // INTx is disabled only when MSI-X exists, so a line-mode function keeps its line usable.
    ULONG command = kCommandMemory | kCommandBusMaster | (msix_ != 0 ? kCommandIntxDisable : 0);
    space_.Set(kCommand, 2, space_.Get(kCommand, 2) | command);
    space_.Set(kInterruptLine, 1, line_);
    if (msix_ == 0)
        return;
    // Enables MSI-X and clears the function mask together, so entries are governed only by their
    // own masks.
    space_.Set(msix_ + 2, 2, (space_.Get(msix_ + 2, 2) | kMsixEnable) & ~kMsixFunctionMask);
    for (ULONG e = 0; e < table_.size(); e++) {
        ULONG vector = Vector(e);
        table_[e].data = vector;
        // The address carries the target processor from bit 12 up: a vector on processor 2 gives
        // 0xFEE02000.
        table_[e].address = kMessageAddress | ULONG64(host::InterruptVectorProcessor(vector)) << 12;
        table_[e].control = connected_[e] ? 0 : kMsixMasked;
    }
}

// D3hot still answers configuration cycles; only absence or D3cold makes the node unreachable.
bool Function::ReachableLocked() const { return present_ && power_ != PowerState::D3Cold; }

void Function::ConfigWrittenLocked()
{
    // A driver moving the function between D0 and D3hot through its power management registers.
    ULONG field = space_.Get(pm_ + 4, 2) & 3;
    // A power field of 0 asks for D0 and 3 for D3hot; 1 and 2 leave power_ unchanged, so nothing
    // is queued.
    PowerState wanted = field == 0 ? PowerState::D0 : field == 3 ? PowerState::D3Hot : power_;
    if (wanted != power_)
        powerRequests_.push_back(wanted);
    CollectPendingLocked(); // MSI-X may have been enabled or unmasked
}

void Function::AfterConfigWrite()
{
    std::vector<PowerState> requests;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The swap takes every queued request at once, and they are applied in the order they were
        // written.
        requests.swap(powerRequests_);
    }
    for (PowerState state : requests)
        SetPowerState(state);
    Deliver();
}

void Function::SetPowerState(PowerState state)
{
    PowerState previous;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = power_;
        // A request for the current state or for an absent function changes nothing and does not
        // notify the model.
        if (previous == state || !present_)
            return;
        if (state == PowerState::D3Cold)
            PowerOnLocked(); // power removed
        else if (previous == PowerState::D3Cold)
            ProgramLocked(); // powered again: the bus driver restores what it programmed
        power_ = state;
        // D3hot and D3cold both show as 3 in the power field; only D0 shows 0.
        space_.Set(pm_ + 4, 2, (space_.Get(pm_ + 4, 2) & ~3u) | (state == PowerState::D0 ? 0 : 3));
        // Entering D0 can make pending entries deliverable, so they are queued here and sent by
        // Deliver below.
        CollectPendingLocked();
    }
    model_.PowerChanged(previous, state);
    Deliver();
}

PowerState Function::CurrentPowerState() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return power_;
}

// ---------------------------------------------------------------------------------------------
// Interrupts.
ULONG Function::MsixControlLocked() const { return msix_ != 0 ? space_.Get(msix_ + 2, 2) : 0; }

// entry must be below table_.size(); every caller checks this or loops within that range.
bool Function::DeliverableLocked(ULONG entry) const
{
    ULONG control = MsixControlLocked();
    return present_ && power_ == PowerState::D0 && (control & kMsixEnable) != 0 &&
           (control & kMsixFunctionMask) == 0 && (table_[entry].control & kMsixMasked) == 0;
}

void Function::CollectPendingLocked()
{
    for (ULONG e = 0; e < pending_.size(); e++)
        if (pending_[e] && DeliverableLocked(e)) {
            pending_[e] = false;
            deliver_.push_back(table_[e].data);
        }
}

// Taken a few at a time into a local array, so that the list keeps its storage: an interrupt allocates
// nothing. What another thread adds meanwhile is requested by whichever of the two takes it first.
void Function::Deliver()
{
    for (;;) {
        ULONG vectors[8];
        size_t count;
        {
            std::lock_guard<std::mutex> guard(lock_);
            count = std::min(deliver_.size(), std::size(vectors));
            std::copy_n(deliver_.begin(), count, vectors);
            deliver_.erase(deliver_.begin(), deliver_.begin() + static_cast<std::ptrdiff_t>(count));
        }
        if (count == 0)
            break;
        for (size_t i = 0; i < count; i++)
            host::InterruptRequest(vectors[i]);
    }
    // Runs after message delivery so that line-mode functions also publish their level on every
    // path that calls Deliver.
    PublishLine();
}

// Level changes reach the host in the order they were made: the level is read and published under
// lineLock_, so the last publisher always publishes the current level.
void Function::PublishLine()
{
    // An MSI-X function never drives the line.
    if (msix_ != 0)
        return;
    // lineLock_ is always taken before lock_ here, and lock_ is released before the host call.
    std::lock_guard<std::mutex> order(lineLock_);
    bool level;
    {
        std::lock_guard<std::mutex> guard(lock_);
        level = present_ && power_ == PowerState::D0 && asserted_ != 0 &&
                (space_.Get(kCommand, 2) & kCommandIntxDisable) == 0;
        // An unchanged level is not republished, so repeated raises of an already high line do not
        // reach the host.
        if (level == lineLevel_)
            return;
        lineLevel_ = level;
    }
    host::InterruptSetLine(vectorBase_, level);
}

void Function::Raise(ULONG message)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // D3cold drops the raise. In D3hot an MSI-X raise becomes pending, and a line raise is
        // recorded but the line stays low until D0.
        if (!present_ || power_ == PowerState::D3Cold)
            return;
        if (msix_ != 0) {
            if (message >= table_.size())
                return;
            if (DeliverableLocked(message))
                deliver_.push_back(table_[message].data);
            else
                pending_[message] = true;
        } else {
            if (message >= kMaxLineSources)
                return;
            // Each message number is its own bit, so several sources share the one line. Raising 0
            // and 3 gives asserted_ 0b1001.
            asserted_ |= 1ULL << message;
            space_.Set(kStatus, 2, space_.Get(kStatus, 2) | kStatusInterrupt);
        }
    }
    Deliver();
}

void Function::Lower(ULONG message)
{
    if (msix_ != 0 || message >= kMaxLineSources)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        asserted_ &= ~(1ULL << message);
        // The status bit clears only with the last source: lowering 0 from 0b1001 leaves 0b1000,
        // and the status bit and the line stay high.
        if (asserted_ == 0)
            space_.Set(kStatus, 2, space_.Get(kStatus, 2) & ~kStatusInterrupt);
    }
    PublishLine();
}

void Function::Connected(ULONG message, bool connected)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        connected_[message] = connected;
        // Masks every entry that targets this vector, including entries SetTableEntry pointed at
        // it, not only entry number message.
        for (ULONG e = 0; e < table_.size(); e++)
            if (table_[e].data == Vector(message))
                SetMaskLocked(e, !connected);
    }
    Deliver();
}

void Function::SetMaskLocked(ULONG entry, bool masked)
{
    table_[entry].control = masked ? table_[entry].control | kMsixMasked : table_[entry].control & ~kMsixMasked;
    // Unmasking can release a pending entry into deliver_; the callers then run Deliver.
    CollectPendingLocked();
}

ULONG Function::TableSize() const { return static_cast<ULONG>(table_.size()); }

NTSTATUS Function::SetTableEntry(ULONG entry, ULONG message)
{
    // Checked before the lock; the table size and vector count do not change after construction.
    if (entry >= table_.size() || message >= MessageCount())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    table_[entry].data = Vector(message);
    // The address follows the new vector's processor, as ProgramLocked computes it.
    table_[entry].address = kMessageAddress | ULONG64(host::InterruptVectorProcessor(Vector(message))) << 12;
    return STATUS_SUCCESS;
}

NTSTATUS Function::SetTableMask(ULONG entry, bool masked)
{
    if (entry >= table_.size())
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(lock_);
        SetMaskLocked(entry, masked);
    }
    Deliver();
    return STATUS_SUCCESS;
}

NTSTATUS Function::GetTableEntry(ULONG entry, ULONG* message, bool* masked) const
{
    if (entry >= table_.size() || message == nullptr || masked == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *message = table_[entry].data - vectorBase_;
    *masked = (table_[entry].control & kMsixMasked) != 0;
    return STATUS_SUCCESS;
}

bool Function::TableEntryPending(ULONG entry) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return entry < pending_.size() && pending_[entry];
}

// ---------------------------------------------------------------------------------------------
// Registers: the MSI-X table and pending bits are the bus's; everything else is the model's.
bool Function::DecodingLocked() const
{
    // Memory decoding needs presence, D0 and the command register's memory bit.
    return present_ && power_ == PowerState::D0 && (space_.Get(kCommand, 2) & kCommandMemory) != 0;
}

bool Function::InMsixLocked(ULONG bar, ULONG64 offset) const
{
    if (msix_ == 0 || bar != config_.msixBar)
        return false;
    ULONG64 table = config_.msixTableOffset;
    ULONG64 pba = config_.msixPbaOffset;
    // The table takes 16 bytes per entry, and the pending array rounds up to whole 64-bit words.
    // With 5 entries the table at 0x2000 spans 0x2000 to 0x204F and the pending array spans 8
    // bytes; with 65 entries it spans 16 bytes.
    return (offset >= table && offset < table + table_.size() * kMsixEntrySize) ||
           (offset >= pba && offset < pba + ALIGN_UP_BY(table_.size(), 64) / 8);
}

ULONG64 Function::ReadMsixLocked(ULONG64 offset, ULONG width) const
{
    UCHAR image[16] = {};
    ULONG64 at;
    // The table is checked first, so an offset inside both ranges reads the table.
    if (offset >= config_.msixTableOffset && offset < config_.msixTableOffset + table_.size() * kMsixEntrySize) {
        at = offset - config_.msixTableOffset;
        const Entry& entry = table_[at / kMsixEntrySize];
        // The image follows the MSI-X entry layout: address in bytes 0 to 7, data in 8 to 11,
        // vector control in 12 to 15.
        memcpy(image, &entry.address, 8);
        memcpy(image + 8, &entry.data, 4);
        memcpy(image + 12, &entry.control, 4);
        at %= kMsixEntrySize;
    } else {
        at = offset - config_.msixPbaOffset;
        ULONG64 bits = 0;
        // Each 64-bit word of pending bits covers 64 entries: offset pba + 8 reads entries 64 to
        // 127.
        for (ULONG i = 0; i < 64 && (at / 8) * 64 + i < pending_.size(); i++)
            bits |= ULONG64(pending_[(at / 8) * 64 + i]) << i;
        memcpy(image, &bits, 8);
        at %= 8;
    }
    ULONG64 value = 0;
    // The width is clipped to the bytes left in the image, so an 8-byte read at entry offset 12
    // returns the control word with zeros above it.
    memcpy(&value, image + at, std::min<ULONG64>(width, sizeof(image) - at));
    return value;
}

void Function::WriteMsixLocked(ULONG64 offset, ULONG width, ULONG64 value)
{
    if (offset < config_.msixTableOffset || offset >= config_.msixTableOffset + table_.size() * kMsixEntrySize)
        return; // the pending bits are read-only
    ULONG64 at = offset - config_.msixTableOffset;
    Entry& entry = table_[at / kMsixEntrySize];
    // Read-modify-write on the image, so a partial write, such as 4 bytes at offset 4 for the
    // upper address half, keeps the other bytes of the entry.
    UCHAR image[16];
    memcpy(image, &entry.address, 8);
    memcpy(image + 8, &entry.data, 4);
    memcpy(image + 12, &entry.control, 4);
    at %= kMsixEntrySize;
    memcpy(image + at, &value, std::min<ULONG64>(width, sizeof(image) - at));
    memcpy(&entry.address, image, 8);
    memcpy(&entry.data, image + 8, 4);
    memcpy(&entry.control, image + 12, 4);
    // A write to the control word can unmask an entry, so pending entries are collected; WriteBar
    // then runs Deliver.
    CollectPendingLocked();
}

ULONG64 Function::ReadBar(ULONG bar, ULONG64 offset, ULONG width)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An undecoded BAR reads as all ones and never reaches the model.
        if (!DecodingLocked())
            return AllOnes(width);
        if (InMsixLocked(bar, offset))
            return ReadMsixLocked(offset, width);
    }
    // The model is called without the lock, so it may call Raise or other Function methods.
    return model_.ReadRegister(bar, offset, width);
}

void Function::WriteBar(ULONG bar, ULONG64 offset, ULONG width, ULONG64 value)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!DecodingLocked())
            return;
        if (InMsixLocked(bar, offset)) {
            WriteMsixLocked(offset, width, value);
            // kBarSlots is not a valid BAR, so it marks the write as already handled once the lock
            // is released.
            bar = kBarSlots; // handled
        }
    }
    if (bar == kBarSlots)
        Deliver();
    else
        model_.WriteRegister(bar, offset, width, value);
}

// ---------------------------------------------------------------------------------------------
// DMA.
bool Function::DmaAllowed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // DMA needs presence, D0 and the bus master bit; otherwise DmaRead and DmaWrite fail without
    // touching host memory.
    return present_ && power_ == PowerState::D0 && (space_.Get(kCommand, 2) & kCommandBusMaster) != 0;
}

bool Function::DmaRead(ULONG64 logical, void* buffer, SIZE_T length)
{
    return DmaAllowed() && host::DmaRead(logical, buffer, length);
}

bool Function::DmaWrite(ULONG64 logical, const void* data, SIZE_T length)
{
    return DmaAllowed() && host::DmaWrite(logical, data, length);
}

// ---------------------------------------------------------------------------------------------
// Resets and re-enumeration.
void Function::ScriptReset(NTSTATUS status, LONGLONG delay, KIRQL irql)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Used by the next function-level reset: its result, the delay before completion, and the IRQL
    // at which the completion runs.
    resetStatus_ = status;
    resetDelay_ = delay;
    resetIrql_ = irql;
}

void Function::RefuseResets(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Any failure status makes resets fail before they are counted; a success status lets them
    // through again.
    resetRefusal_ = status;
}

ULONG Function::ResetRequests(ResetKind kind) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return resetRequests_[static_cast<size_t>(kind)];
}

void Function::SetPnpHooks(PnpHooks hooks)
{
    std::lock_guard<std::mutex> guard(lock_);
    hooks_ = std::move(hooks);
}

// The function goes back to power-on state and the bus programs it again, as the bus driver restores a
// function's configuration around a reset it performs.
void Function::ResetHardware(ResetKind kind)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The saved registers are restored first and the bus programming is then applied again,
        // and the function always ends in D0 whatever its previous state.
        PowerOnLocked();
        ProgramLocked();
        power_ = PowerState::D0;
    }
    // The restore cleared asserted_, so a line that was high is lowered here.
    PublishLine();
    model_.Reset(kind);
}

NTSTATUS Function::FunctionLevelReset(std::function<void(NTSTATUS)> completion)
{
    if (!config_.flr)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status;
    LONGLONG delay;
    KIRQL irql;
    std::function<void(Function&, ResetKind, NTSTATUS)> resetDone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An FLR needs a present function in D0, and such a refusal is not counted.
        if (!present_ || power_ != PowerState::D0)
            return STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(resetRefusal_))
            return resetRefusal_;
        resetRequests_[static_cast<size_t>(ResetKind::FunctionLevel)]++;
        status = resetStatus_;
        delay = resetDelay_;
        irql = resetIrql_;
        resetDone = hooks_.resetDone;
    }
    // A scripted failure skips the hardware reset, but the resetDone hook and the completion still
    // get that status.
    if (NT_SUCCESS(status))
        ResetHardware(ResetKind::FunctionLevel);
    // Captures copies of everything it needs, so it runs without the lock, possibly later from the
    // scheduler.
    auto done = [this, status, irql, resetDone, completion] {
        if (resetDone)
            resetDone(*this, ResetKind::FunctionLevel, status);
        if (!completion)
            return;
        KIRQL previous = PASSIVE_LEVEL;
        // The IRQL is raised only around the completion itself; the hook always runs at the
        // caller's IRQL.
        if (irql != PASSIVE_LEVEL)
            KeRaiseIrql(irql, &previous);
        completion(status);
        if (irql != PASSIVE_LEVEL)
            KeLowerIrql(previous);
    };
    // Without a completion the reset finishes inline and the scripted status is returned directly.
    if (!completion) {
        done();
        return status;
    }
    // With a completion the result arrives only through it, after the scripted delay.
    bus_.Defer(delay, std::move(done));
    return STATUS_PENDING;
}

NTSTATUS Function::PlatformLevelReset()
{
    std::function<void(Function&, ResetKind, NTSTATUS)> resetDone;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Unlike an FLR, a platform-level reset is accepted in any power state and always reports
        // success.
        if (!present_)
            return STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(resetRefusal_))
            return resetRefusal_;
        resetRequests_[static_cast<size_t>(ResetKind::PlatformLevel)]++;
        resetDone = hooks_.resetDone;
    }
    ResetHardware(ResetKind::PlatformLevel);
    if (resetDone)
        resetDone(*this, ResetKind::PlatformLevel, STATUS_SUCCESS);
    // Re-enumeration is requested after the hook has run.
    RequestReenumeration();
    return STATUS_SUCCESS;
}

void Function::RequestReenumeration()
{
    // Deferred with no delay, so the hook runs from the scheduler and not inside the caller's
    // stack.
    bus_.Defer(0, [this] {
        std::function<void(Function&)> reenumerate;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The hook is read when the deferred action runs, not when it was requested.
            reenumerate = hooks_.reenumerate;
        }
        if (reenumerate)
            reenumerate(*this);
    });
}

// ---------------------------------------------------------------------------------------------
// Resource lists.
std::vector<UCHAR> Function::Resources(bool translated) const
{
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    for (ULONG slot = 0; slot < kBarSlots; slot++) {
        if (bars_[slot] == 0)
            continue;
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeMemory;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_MEMORY_READ_WRITE | (config_.bars[slot].prefetchable ? CM_RESOURCE_MEMORY_PREFETCHABLE : 0);
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(bars_[slot]);
        // Matches the window registered in the constructor: at least a page, truncated to 32 bits
        // for the descriptor.
        d.u.Memory.Length = static_cast<ULONG>(std::max<ULONG64>(config_.bars[slot].size, PAGE_SIZE));
        descriptors.push_back(d);
    }
    // One interrupt descriptor per vector: a line-mode function has one, and an MSI-X function has
    // one per message.
    for (ULONG m = 0; m < MessageCount(); m++) {
        ULONG vector = Vector(m);
        KAFFINITY affinity = KAFFINITY(1) << host::InterruptVectorProcessor(vector);
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeInterrupt;
        if (msix_ != 0) {
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
            if (translated) {
                d.u.MessageInterrupt.Translated.Level = host::InterruptVectorIrql(vector);
                d.u.MessageInterrupt.Translated.Vector = vector;
                d.u.MessageInterrupt.Translated.Affinity = affinity;
            } else {
                d.u.MessageInterrupt.Raw.MessageCount = 1;
                // Raw message descriptors carry the message token and a count of 1 each; only the
                // translated form names the vector and its IRQL.
                d.u.MessageInterrupt.Raw.Vector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
                d.u.MessageInterrupt.Raw.Affinity = affinity;
            }
        } else {
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            // A raw line descriptor reports the line number as level and vector; the translated
            // one reports the host vector and its IRQL.
            d.u.Interrupt.Level = static_cast<USHORT>(translated ? host::InterruptVectorIrql(vector) : line_);
            d.u.Interrupt.Vector = translated ? vector : line_;
            d.u.Interrupt.Affinity = affinity;
        }
        descriptors.push_back(d);
    }
    // Copying only up to the descriptor array keeps the descriptor embedded in CM_RESOURCE_LIST
    // out of the buffer; all descriptors follow it. Two BARs and four messages give header plus
    // six descriptors.
    const size_t header = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
    std::vector<UCHAR> buffer(header + descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR), 0);
    CM_RESOURCE_LIST list{};
    list.Count = 1;
    list.List[0].InterfaceType = PCIBus;
    // Bus 1 is the root port's secondary bus.
    list.List[0].BusNumber = 1;
    list.List[0].PartialResourceList.Version = 1;
    list.List[0].PartialResourceList.Revision = 1;
    list.List[0].PartialResourceList.Count = static_cast<ULONG>(descriptors.size());
    memcpy(buffer.data(), &list, header);
    if (!descriptors.empty())
        memcpy(buffer.data() + header, descriptors.data(), descriptors.size() * sizeof(descriptors[0]));
    return buffer;
}

std::vector<UCHAR> Function::RawResources() const { return Resources(false); }
std::vector<UCHAR> Function::TranslatedResources() const { return Resources(true); }

// ---------------------------------------------------------------------------------------------
Bus::Bus(const RootPortConfig& root) : root_(root) {}

// Cancels deferred actions in the destructor body, while the functions those actions point to
// still exist.
Bus::~Bus() { scheduler_.CancelAll(); }

Function& Bus::Plug(const FunctionConfig& config, DeviceModel& model)
{
    // Functions are numbered in plug order from 0, which also fixes their lines: 16, 17, and so
    // on.
    auto number = static_cast<ULONG>(functions_.size());
    // Held through unique_ptr, so the returned reference stays valid when later plugs grow the
    // vector.
    functions_.push_back(std::make_unique<Function>(*this, number, config, model));
    Function& function = *functions_.back();
    // The model is attached only after the constructor has registered the windows and vectors and
    // programmed the function.
    model.Attach(function);
    return function;
}

void Bus::Unplug(Function& function)
{
    {
        std::lock_guard<std::mutex> guard(function.lock_);
        // The function stays in functions_ with its windows and vectors registered. It just stops
        // answering: config accesses move nothing, BAR reads return all ones, and raises are
        // dropped.
        function.present_ = false;
        function.asserted_ = 0;
        std::fill(function.pending_.begin(), function.pending_.end(), false);
    }
    // Clearing asserted_ can drop a high line, so the new level is published outside the lock.
    function.PublishLine();
}

void Bus::Defer(LONGLONG delay, std::function<void()> action) { scheduler_.After(delay, std::move(action)); }

} // namespace sim::pci
