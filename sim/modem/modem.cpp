/*
 * Simulates the modem's PCI function: its configuration space, its BAR register accesses, its
 * interrupts, its doorbell power handshake and its power cycle. A host access to the window BAR is
 * translated inbound by the MAC and routed to the first mapped register block that covers it, and
 * host DMA is translated outbound. Every state change runs through Update, which re-evaluates the
 * interrupt sources and publishes the result in the order the changes happened. Doorbells the host
 * rings arrive later on the scheduler and may be answered with delayed acknowledgements. PowerLoss
 * bumps an epoch so that any arrival or answer scheduled before it is dropped.
 */
#include "sim/modem/modem.h"

#include <algorithm>

namespace sim::modem {
namespace {

using namespace doorbell;

constexpr ULONG64 kSpareWindowSize = 0x10000;
constexpr UCHAR kRevision = 0x01;
constexpr USHORT kSubsystemId = 0x0001;

// The power doorbells: each is acknowledged when the power message before it carries its code.
struct PowerAnswer {
    // The doorbell the host rings, the code the high 16 bits of the doorbell message must hold,
    // and the doorbell rung back to the host as acknowledgement.
    ULONG doorbell, code, ack;
};
// AnswerLocked scans every entry, so a doorbell is acknowledged only when both its number and the
// message code match.
constexpr PowerAnswer kPowerAnswers[] = {
    {kSuspend1, kSuspendCode, kSuspendAck1},
    {kSuspend2, kSuspendCode, kSuspendAck2},
    {kResume1, kResumeCode, kResumeAck1},
    {kResume2, kResumeCode, kResumeAck2},
};

// Calls `each` with the number of every bit set in `bits`, lowest first.
template <class Each> void ForEachBit(ULONG bits, Each&& each)
{
    // The loop stops as soon as no set bits remain, so 0 calls `each` never; 0b1010 calls it with
    // 1, then 3.
    for (ULONG n = 0; bits != 0; n++, bits >>= 1)
        if (bits & 1)
            each(n);
}

} // namespace

pci::FunctionConfig FunctionConfig(const ModemConfig& config)
{
    pci::FunctionConfig function;
    function.vendorId = kVendorId;
    function.deviceId = config.deviceId;
    function.revisionId = kRevision;
    function.classCode = kClassCode;
    function.subsystemVendorId = config.subsystemVendorId;
    function.subsystemId = kSubsystemId;
    function.bars[kBarMac] = {kMacWindowSize, true, false};
    function.bars[kBarWindow] = {kModemWindowSize, true, false};
    // Fewer than three windows leaves only the MAC and window BARs; three adds BAR 4; four or more
    // adds BARs 4 and 5, with a different second field.
    if (config.windows == 3) {
        function.bars[4] = {kSpareWindowSize, true, false};
    } else if (config.windows >= 4) {
        function.bars[4] = {kSpareWindowSize, false, false};
        function.bars[5] = {kSpareWindowSize, false, false};
    }
    function.interrupts = config.interrupts;
    // Keeps the message count in range: 0 becomes 1, and anything above kMaxMessages becomes
    // kMaxMessages.
    function.messages = std::clamp<ULONG>(config.messages, 1, kMaxMessages);
    function.msixBar = kBarMac;
    function.msixTableOffset = kMsixTableOffset;
    function.msixPbaOffset = kMsixPbaOffset;
    function.msi = true;
    return function;
}

pci::RootPortConfig RootPortConfig()
{
    pci::RootPortConfig root;
    root.vendorId = 0x5A5A;
    root.deviceId = 0x7A10;
    root.link.aerFirst = false;
    return root;
}

// ---------------------------------------------------------------------------------------------
Modem::Modem(const ModemConfig& config)
    : config_(config), log_(config.writeLogCapacity), scheduler_(config.execution),
      cldmaSap_(*this, *this, kSourceCldmaSap, config.execution), cldmaMd_(*this, *this, kSourceCldmaMd, config.execution),
      dpmaif_(*this, *this, config.execution)
{
    // RouteLocked takes the first mapping that covers an address. MapBlock inserts at the front,
    // so blocks mapped later take precedence over these.
    mappings_.push_back({kMhccifOffset, kSpan, &doorbellBlock_});
    mappings_.push_back({kRguOffset, 4, &resetBlock_});
    constexpr ULONG64 kCldmaSpan = 0x1000;
    mappings_.push_back({kCldmaSapA, kCldmaSpan, &cldmaSap_.BlockA()});
    mappings_.push_back({kCldmaSapB, kCldmaSpan, &cldmaSap_.BlockB()});
    mappings_.push_back({kCldmaMdA, kCldmaSpan, &cldmaMd_.BlockA()});
    mappings_.push_back({kCldmaMdB, kCldmaSpan, &cldmaMd_.BlockB()});
    mappings_.push_back({kDpmaifEngine, dpmaif::kEngineSpan, &dpmaif_.Block(DpmaifBlock::Engine)});
    mappings_.push_back({kDpmaifControl, dpmaif::kControlSpan, &dpmaif_.Block(DpmaifBlock::Control)});
    mappings_.push_back({kDpmaifOutside, dpmaif::kOutsideSpan, &dpmaif_.Block(DpmaifBlock::Outside)});
    // Registered first, so on PowerLoss the engines lose their configuration before any listener
    // added through OnPowerLoss runs.
    powerLoss_.push_back([this] {
        cldmaSap_.LoseConfiguration();
        cldmaMd_.LoseConfiguration();
        dpmaif_.LoseConfiguration();
    });
    // The thread starts now rather than in the first register handler that schedules an answer.
    if (config.execution == pci::ExecutionMode::Threaded)
        scheduler_.After(0, [] {});
}

Modem::~Modem() { Stop(); }

void Modem::Stop()
{
    // The engines stop before the scheduler.
    cldmaSap_.Stop();
    cldmaMd_.Stop();
    dpmaif_.Stop();
    scheduler_.Stop();
}

pci::Function& Modem::Plug(pci::Bus& bus) { return bus.Plug(FunctionConfig(config_), *this); }

void Modem::MapBlock(ULONG64 offset, ULONG64 size, RegisterBlock& block)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Front insertion lets a test block shadow any built-in mapping that overlaps it.
    mappings_.insert(mappings_.begin(), {offset, size, &block});
}

void Modem::OnPowerLoss(std::function<void()> listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    powerLoss_.push_back(std::move(listener));
}

// ---------------------------------------------------------------------------------------------
// Interrupts.
// Publications go out in the order the state changed: publish_ is taken before lock_ is let go. A
// change that sends no message publishes nothing and waits for no one, so the driver's DPC masking the
// vector that woke it does not block behind the raise that woke it.
template <class Change> void Modem::Update(Change&& change)
{
    std::unique_lock<std::mutex> guard(lock_);
    change();
    const Delivery delivery = EvaluateLocked();
    // In message mode a change that produces no message returns here, and unique_lock releases
    // lock_. Line mode always publishes, because the line may have to be lowered.
    if (config_.interrupts == pci::InterruptMode::Message && delivery.messages == 0)
        return;
    // Taking publish_ before lock_ is released means a later Update cannot publish until this one
    // has finished, so raises follow the order of the state changes.
    std::lock_guard<std::mutex> order(publish_);
    guard.unlock();
    Publish(delivery);
}

Delivery Modem::EvaluateLocked()
{
    // The doorbell and reset levels are refreshed from current state, so a change that only
    // touched doorbells_ or reset_ is still reflected in the evaluation.
    mac_.SetLevel(kSourceDoorbell, doorbells_.Level());
    mac_.SetLevel(kSourceReset, reset_ != 0);
    // With no function attached or the link down, the delivery is empty. In line mode Publish then
    // lowers a raised line.
    if (function_ == nullptr || linkDown_)
        return {};
    return mac_.Evaluate(config_.interrupts == pci::InterruptMode::Message, function_->MessageCount());
}

void Modem::Publish(const Delivery& delivery)
{
    if (function_ == nullptr)
        return;
    // Each set message bit raises that vector. The line is raised or lowered only when its level
    // differs from the last level published.
    ForEachBit(delivery.messages, [&](ULONG message) { function_->Raise(message); });
    if (config_.interrupts == pci::InterruptMode::Line && delivery.line != line_) {
        line_ = delivery.line;
        if (line_)
            function_->Raise(0);
        else
            function_->Lower(0);
    }
}

void Modem::SetSourceLevel(ULONG source, bool asserted)
{
    Update([&] { mac_.SetLevel(source, asserted); });
}

void Modem::PublishSourceLevel(ULONG source, bool asserted, ULONG64 sequence)
{
    Update([&] {
        // Out-of-range sources are ignored. The sequence must exceed the last one seen: after 5, a
        // level carrying 5 is dropped and one carrying 6 is applied.
        if (source >= sourceSequences_.size() || sequence <= sourceSequences_[source])
            return;
        sourceSequences_[source] = sequence;
        mac_.SetLevel(source, asserted);
    });
}

void Modem::RaiseStatus(ULONG bits)
{
    Update([&] { mac_.Raise(bits); });
}

ULONG Modem::MacRegister(ULONG offset) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return mac_.Read(offset);
}

void Modem::SetMacRegister(ULONG offset, ULONG value)
{
    Update([&] { mac_.Set(offset, value); });
}

void Modem::SetBootStatus(ULONG status, ULONG mask)
{
    // The host mark bit is removed from the mask, so this call never changes it. Otherwise bits
    // set in `mask` take the value they have in `status`.
    mask &= ~mac::kBootStatusHostMark;
    Update([&] { mac_.Set(mac::kBootStatus, (mac_.Read(mac::kBootStatus) & ~mask) | (status & mask)); });
}

ULONG64 Modem::LostMessages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return mac_.LostMessages();
}

// ---------------------------------------------------------------------------------------------
// Registers.
ULONG64 Modem::ReadRegister(ULONG bar, ULONG64 offset, ULONG width)
{
    if (width == 8)
        return ReadDword(bar, offset) | ULONG64(ReadDword(bar, offset + 4)) << 32;
    // Narrower reads take the aligned dword and shift it. For offset 0x102 with width 2, dword
    // 0x100 is read, shifted right by 16 and masked to 0xFFFF.
    ULONG value = ReadDword(bar, offset & ~3ull) >> 8 * (offset & 3);
    return width >= 4 ? value : value & ((1u << 8 * width) - 1);
}

// Registers are 32 bits wide: narrower writes do not reach them.
void Modem::WriteRegister(ULONG bar, ULONG64 offset, ULONG width, ULONG64 value)
{
    if (width == 8) {
        // The low dword is written first. Unaligned 4-byte writes and 1- or 2-byte writes are
        // dropped.
        WriteDword(bar, offset, static_cast<ULONG>(value));
        WriteDword(bar, offset + 4, static_cast<ULONG>(value >> 32));
    } else if (width == 4 && offset % 4 == 0) {
        WriteDword(bar, offset, static_cast<ULONG>(value));
    }
}

RegisterBlock* Modem::RouteLocked(ULONG bar, ULONG64 offset, ULONG64* at, bool* translated) const
{
    // The BAR's bus address plus the offset goes through the MAC's inbound translation. No
    // translation reports `translated` false; a result below the modem window routes nowhere.
    std::optional<ULONG64> address = mac_.TranslateInbound(function_->BarAddress(bar) + offset);
    *translated = address.has_value();
    if (!address || *address < kModemWindowBase)
        return nullptr;
    ULONG64 into = *address - kModemWindowBase;
    // Testing `into - mapping.offset < mapping.size` avoids adding offset and size, which could
    // overflow.
    for (const Mapping& mapping : mappings_)
        if (into >= mapping.offset && into - mapping.offset < mapping.size) {
            *at = into - mapping.offset;
            return mapping.block;
        }
    return nullptr;
}

ULONG Modem::ReadDword(ULONG bar, ULONG64 offset)
{
    RegisterBlock* block;
    ULONG64 at = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Link down reads all ones. The MAC BAR is served from mac_, other BARs read 0,
        // untranslated addresses read all ones, and unmapped window addresses read 0.
        if (linkDown_)
            return MAXULONG;
        if (bar == kBarMac)
            return mac_.Read(static_cast<ULONG>(offset));
        if (bar != kBarWindow)
            return 0;
        bool translated;
        block = RouteLocked(bar, offset, &at, &translated);
        if (!translated)
            return MAXULONG;
        if (block == nullptr)
            return 0;
    }
    // The read runs after lock_ is released, because DoorbellBlock::Read and ResetBlock::Read take
    // the modem's lock_ themselves and the mutex is not recursive.
    return block->Read(at);
}

void Modem::WriteDword(ULONG bar, ULONG64 offset, ULONG value)
{
    // Every host write is logged, including ones dropped because the link is down or the BAR is
    // not routed.
    auto log = [&] { log_.Add({bar, offset, value}); };
    if (bar == kBarMac) {
        // PowerUp runs only after Update returns, because PowerUp takes lock_ itself.
        bool startOver = false;
        Update([&] {
            log();
            if (linkDown_)
                return;
            // The host programs the address translation while the modem sleeps with its context kept,
            // instead of resuming it: the host started over (its start after a stop), and looks for the
            // modem's boot and handshake. The modem boots again.
            const bool translation = offset >= mac::kAtr && offset < mac::AtrEntry(mac::kAtrPorts, 0);
            if (translation && asleep_ && mac_.Read(mac::kResumeState) == mac::kResumeContextKept) {
                asleep_ = false;
                startOver = true;
            }
            mac_.Write(static_cast<ULONG>(offset), value);
            // Any MAC write may raise or drop the host's resource request, so the grant state is
            // re-evaluated after each one.
            ResourceChangedLocked();
        });
        if (startOver)
            PowerUp();
        return;
    }
    RegisterBlock* block = nullptr;
    ULONG64 at = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        log();
        if (linkDown_ || bar != kBarWindow)
            return;
        bool translated;
        block = RouteLocked(bar, offset, &at, &translated);
    }
    if (block != nullptr)
        block->Write(at, value);
}

std::vector<RegisterWrite> Modem::Writes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_.Entries();
}

void Modem::ClearWrites()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.Clear();
}

void Modem::SetLinkDown(bool down)
{
    // This goes through Update so the interrupts are re-evaluated. While the link is down nothing
    // is delivered, and register reads return all ones.
    Update([&] { linkDown_ = down; });
}

// ---------------------------------------------------------------------------------------------
// DMA.
bool Modem::DmaRead(ULONG64 address, void* buffer, SIZE_T length)
{
    std::optional<ULONG64> host = Outbound(address, length);
    // Fails without any host access when the link is down, no function is attached, or the
    // outbound translation refuses the range.
    return host && function_->DmaRead(*host, buffer, length);
}

bool Modem::DmaWrite(ULONG64 address, const void* data, SIZE_T length)
{
    std::optional<ULONG64> host = Outbound(address, length);
    return host && function_->DmaWrite(*host, data, length);
}

// Without lock_: the engines' DMA at every packet would contend with the host's register accesses for
// it. The function is attached before the modem runs.
std::optional<ULONG64> Modem::Outbound(ULONG64 address, SIZE_T length) const
{
    if (linkDown_ || function_ == nullptr)
        return std::nullopt;
    return mac_.TranslateOutbound(address, length);
}

// ---------------------------------------------------------------------------------------------
// Doorbells.
ULONG Modem::DoorbellBlock::Read(ULONG64 offset)
{
    std::lock_guard<std::mutex> guard(modem_.lock_);
    return modem_.doorbells_.Read(static_cast<ULONG>(offset));
}

void Modem::DoorbellBlock::Write(ULONG64 offset, ULONG value)
{
    modem_.Update([&] {
        // The arrival is handled later on the scheduler and carries the current epoch, so a power
        // loss before it runs makes Arrive discard it.
        ULONG rung = modem_.doorbells_.Write(static_cast<ULONG>(offset), value);
        if (rung != 0)
            modem_.scheduler_.After(0, [modem = &modem_, rung, epoch = modem_.epoch_] { modem->Arrive(rung, epoch); });
    });
}

void Modem::RingHost(ULONG bits)
{
    // The modem ringing the host: the doorbell level change reaches the interrupt sources through
    // EvaluateLocked.
    Update([&] { doorbells_.RingHost(bits); });
}

ULONG Modem::DoorbellRegister(ULONG offset) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return doorbells_.Read(offset);
}

void Modem::SetDoorbellHandler(std::function<void(ULONG doorbell)> handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
}

std::vector<ULONG> Modem::DoorbellsRung() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy. It includes doorbells rung while silent, since Arrive records them before
    // checking the mode.
    return rung_;
}

void Modem::ClearDoorbellsRung()
{
    std::lock_guard<std::mutex> guard(lock_);
    rung_.clear();
}

// ---------------------------------------------------------------------------------------------
// The reset interrupt.
ULONG Modem::ResetBlock::Read(ULONG64)
{
    std::lock_guard<std::mutex> guard(modem_.lock_);
    return modem_.reset_;
}

// Writing back what was read acknowledges: the bits written are cleared.
void Modem::ResetBlock::Write(ULONG64, ULONG value)
{
    bool acknowledged = false;
    std::function<void()> handler;
    modem_.Update([&] {
        // A write that clears none of the pending bits has no effect. Clearing only some of them
        // leaves the rest pending, and is neither counted nor reported.
        if ((modem_.reset_ & value) == 0)
            return;
        modem_.reset_ &= ~value;
        acknowledged = modem_.reset_ == 0;
        if (acknowledged) {
            modem_.resetAcknowledgements_++;
            handler = modem_.resetHandler_;
        }
    });
    // The handler runs outside lock_, so it may call back into the modem.
    if (handler)
        handler();
}

void Modem::AssertReset()
{
    // Overwrites any pending bits, so asserting twice before an acknowledgement still needs only
    // one acknowledgement.
    Update([&] { reset_ = kRguResetPending; });
}

void Modem::SetResetHandler(std::function<void()> acknowledged)
{
    std::lock_guard<std::mutex> guard(lock_);
    resetHandler_ = std::move(acknowledged);
}

ULONG Modem::ResetAcknowledgements() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return resetAcknowledgements_;
}

// ---------------------------------------------------------------------------------------------
// The modem takes the doorbells the host rang: the responder reacts, then the handler hears of them.
void Modem::Arrive(ULONG doorbells, ULONG64 epoch)
{
    std::function<void(ULONG)> handler;
    Update([&] {
        // An arrival scheduled before a power loss carries an older epoch. It is discarded
        // unrecorded, and the handler hears nothing.
        if (epoch != epoch_) {
            doorbells = 0;
            return;
        }
        ForEachBit(doorbells, [&](ULONG n) { rung_.push_back(n); });
        // In silent mode the rings are recorded but neither consumed nor answered, and the handler
        // hears nothing.
        if (mode_ == PowerMode::Silent) {
            doorbells = 0;
            return;
        }
        doorbells_.Consume(doorbells);
        ForEachBit(doorbells, [&](ULONG n) { AnswerLocked(n); });
        handler = handler_;
    });
    // The handler is called once per rung bit, lowest first, outside lock_.
    if (handler)
        ForEachBit(doorbells, handler);
}

// ---------------------------------------------------------------------------------------------
// The power responder.
void Modem::SetPowerMode(PowerMode mode)
{
    Update([&] {
        mode_ = mode;
        ResourceChangedLocked();
    });
}

// Slow mode picks the slow timing; every other mode picks the normal one.
LONGLONG Modem::DelayLocked(LONGLONG normal, LONGLONG slow) const { return mode_ == PowerMode::Slow ? slow : normal; }

// The grant follows the host's request: given a while after it rises, taken back as soon as it drops.
void Modem::ResourceChangedLocked()
{
    // A dropped request takes the grant back at once. Bumping the generation turns any pending
    // Grant into a no-op, and a grant the host asked for but has not yet received is forgotten.
    if (!mac_.ResourceRequested()) {
        mac_.SetGranted(false);
        grantGeneration_++;
        grantScheduled_ = false;
        grantAnswer_ = false;
        return;
    }
    // Nothing is scheduled while already granted, while a grant is pending, or while silent.
    // SetPowerMode calls this again to schedule once silence ends.
    if (mac_.Granted() || grantScheduled_ || mode_ == PowerMode::Silent)
        return;
    grantScheduled_ = true;
    scheduler_.After(DelayLocked(config_.timing.grant, config_.timing.slowGrant),
                     [this, generation = grantGeneration_] { Grant(generation); });
}

void Modem::Grant(ULONG64 generation)
{
    Update([&] {
        // A grant from an older generation, or one cancelled since it was scheduled, does nothing.
        if (generation != grantGeneration_ || !grantScheduled_)
            return;
        grantScheduled_ = false;
        // In silent mode the pending grant is cancelled, not applied. Only a later
        // ResourceChangedLocked schedules a new one.
        if (mode_ == PowerMode::Silent)
            return;
        mac_.SetGranted(true);
        // The grant doorbell is rung only if the host rang the resource request doorbell before
        // the grant came.
        if (grantAnswer_) {
            grantAnswer_ = false;
            doorbells_.RingHost(1u << kResourceGrant);
        }
    });
}

void Modem::AnswerLocked(ULONG doorbell)
{
    // A resource request is answered at once when already granted; otherwise Grant answers it when
    // the grant is given.
    if (doorbell == kResourceRequest) {
        if (mac_.Granted())
            doorbells_.RingHost(1u << kResourceGrant);
        else
            grantAnswer_ = true;
        return;
    }
    // The code is the message's high 16 bits: a message of 0x00120034 gives code 0x0012.
    const ULONG code = doorbells_.Message() >> 16;
    for (const PowerAnswer& answer : kPowerAnswers)
        if (answer.doorbell == doorbell && answer.code == code)
            AnswerLater(answer.ack, DelayLocked(config_.timing.answer, config_.timing.slowAnswer));
    // The suspend handshake done, the modem sleeps keeping its context: the host's next idle resume
    // finds it to resume from.
    if (doorbell == kSuspend2 && code == kSuspendCode) {
        mac_.Set(mac::kResumeState, mac::kResumeContextKept);
        asleep_ = true;
    }
    // A completed resume handshake clears asleep_, so translation writes no longer count as the
    // host starting over.
    if (doorbell == kResume2 && code == kResumeCode)
        asleep_ = false;
}

void Modem::AnswerLater(ULONG doorbell, LONGLONG delay)
{
    // The acknowledgement is dropped if power was lost or the modem went silent before it fires.
    scheduler_.After(delay, [this, doorbell, epoch = epoch_] {
        Update([&] {
            if (epoch == epoch_ && mode_ != PowerMode::Silent)
                doorbells_.RingHost(1u << doorbell);
        });
    });
}

// ---------------------------------------------------------------------------------------------
// Power.
void Modem::PowerLoss()
{
    Update([&] {
        // The epoch bump voids pending arrivals and acknowledgements, and the generation bump
        // voids pending grants, before the MAC and doorbells return to power-on state.
        epoch_++;
        grantGeneration_++;
        grantScheduled_ = false;
        grantAnswer_ = false;
        mac_.PowerOn();
        doorbells_.PowerOn();
        reset_ = 0;
        asleep_ = false;
    });
    std::vector<std::function<void()>> listeners;
    std::optional<USHORT> subsystemVendorId;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The listeners are copied under lock_ and called outside it, so one may call back into
        // the modem.
        listeners = powerLoss_;
        subsystemVendorId = subsystemVendorId_;
    }
    // Reapplies the subsystem vendor id set by SetSubsystemVendorId, if one was set, after the
    // power loss.
    if (subsystemVendorId && function_ != nullptr)
        function_->PokeConfig(pci::reg::kSubsystemVendor, 2, *subsystemVendorId);
    for (const auto& listener : listeners)
        listener();
}

void Modem::PowerUp()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The handler is copied under lock_ and called outside it; without a handler, power-up
        // does nothing.
        handler = powerUp_;
    }
    if (handler)
        handler();
}

void Modem::SetPowerUpHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    powerUp_ = std::move(handler);
}

void Modem::SetSubsystemVendorId(USHORT id)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The id is stored so PowerLoss can apply it again; it is applied now only if a function
        // is attached.
        subsystemVendorId_ = id;
    }
    if (function_ != nullptr)
        function_->PokeConfig(pci::reg::kSubsystemVendor, 2, id);
}

void Modem::Reset(pci::ResetKind)
{
    // Every reset kind is handled the same way: a power loss followed by a power up.
    PowerLoss();
    PowerUp();
}

void Modem::PowerChanged(pci::PowerState previous, pci::PowerState state)
{
    // Entering D3Cold loses power, and only a return from D3Cold to D0 powers up; every other
    // transition leaves the modem as it is.
    if (state == pci::PowerState::D3Cold)
        PowerLoss();
    else if (previous == pci::PowerState::D3Cold && state == pci::PowerState::D0)
        PowerUp();
}

// ---------------------------------------------------------------------------------------------
Board::Board(const ModemConfig& config, const pci::RootPortConfig& root)
    : modem(config), bus(root), function(modem.Plug(bus))
{
}

} // namespace sim::modem
