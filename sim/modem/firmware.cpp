/*
 * Plays the firmware side of the modem's two CLDMA cores (sap and md). Each frame the host sends
 * is parsed, recorded and sequence-checked per channel, then given to a channel handler or
 * answered here: data is echoed on character ports, polls and system messages are answered,
 * control replies are stored and MBIM chunks are reassembled. Outgoing frames go through Emit,
 * which picks the port's receive queue or its exception queue. EmitLocked then applies the
 * scripted fault rules, numbers the frame and delivers it to the engine now, later on the
 * scheduler, or holds it for reordering. One mutex guards the state, and handlers, listeners and
 * NMEA starts run after it is released.
 */
#include "sim/modem/firmware.h"

#include <algorithm>

#include "sim/modem/modem.h"

namespace sim::modem {

using namespace ccci;

// The default MBIM handler feeds each reassembled message to mbim_. The two peers are how the
// engines reach this object, and the destructor sets them back to null. modem_ may be null, and
// then doorbells and boot status are skipped.
Firmware::Firmware(CldmaEngine& sap, CldmaEngine& md, sim::pci::Scheduler& scheduler, Modem* modem)
    : sap_(sap), md_(md), scheduler_(scheduler), modem_(modem)
{
    // A synchronization event clears itself when it wakes a waiter, so Wait checks its condition
    // again after each wake.
    KeInitializeEvent(&arrived_, SynchronizationEvent, FALSE);
    mbimHandler_ = [this](const std::vector<UCHAR>& message) { mbim_.Receive(message); };
    // The modem's own working-mode announcements reach the host as the events after an answer do.
    at_.SetEventSink([this](const AtInterpreter::Event& event) { mbim_.IndicateAtEvent(event.text); });
    sap_.SetPeer(&sapPeer_);
    md_.SetPeer(&mdPeer_);
}

Firmware::Firmware(Modem& modem) : Firmware(modem.CldmaSap(), modem.CldmaMd(), modem.Scheduler(), &modem) {}

Firmware::~Firmware()
{
    sap_.SetPeer(nullptr);
    md_.SetPeer(nullptr);
}

// md queues take slots 0 to kCldmaQueues-1 and sap queues the next kCldmaQueues. The queue is
// taken modulo kCldmaQueues, so sap queue kCldmaQueues+1 lands in slot kCldmaQueues+1.
size_t Firmware::Slot(Core core, ULONG queue)
{
    return (core == Core::Sap ? kCldmaQueues : 0) + (queue % kCldmaQueues);
}

void Firmware::SetBootRom(bool bootRom)
{
    std::lock_guard<std::mutex> guard(lock_);
    bootRom_ = bootRom;
}

void Firmware::EnterStage(ULONG status, ULONG doorbells)
{
    // The boot ROM stages are kStageBootRom, the stage after it, and kStageDump. In them, Parse
    // treats the SAP boot ports as raw, and NMEA output stops.
    const ULONG stage = status & boot::kStageMask;
    const bool bootRom = stage == boot::kStageBootRom || stage == boot::kStageBootRom + 1 || stage == boot::kStageDump;
    SetBootRom(bootRom);
    if (bootRom)
        nmea_.Stop();
    if (modem_ == nullptr)
        return;
    modem_->SetBootStatus(status);
    modem_->RingHost(doorbells);
}

void Firmware::RequestHandshake(Core core)
{
    if (modem_ != nullptr)
        modem_->RingHost(core == Core::Md ? boot::kDoorbellMdHandshake : boot::kDoorbellSapHandshake);
}

void Firmware::RaiseException()
{
    // While the exception flag is set, Emit routes each frame to its port's exception queue.
    SetException(true);
    nmea_.Stop();
    if (modem_ != nullptr)
        modem_->RingHost(boot::kDoorbellException);
}

void Firmware::AcknowledgeExceptionStage(ULONG stage)
{
    if (modem_ != nullptr)
        modem_->RingHost(boot::ExceptionStageAck(stage));
}

// With no answer set, host features are still stored but no handshake control frame is sent back.
void Firmware::SetHandshakeAnswer(Core core, std::optional<HandshakeAnswer> answer)
{
    std::lock_guard<std::mutex> guard(lock_);
    handshakeAnswers_[static_cast<size_t>(core)] = std::move(answer);
}

std::optional<std::vector<UCHAR>> Firmware::HostFeatures(Core core) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return hostFeatures_[static_cast<size_t>(core)];
}

std::optional<std::vector<UCHAR>> Firmware::RuntimeReply(Core core) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return runtimeReplies_[static_cast<size_t>(core)];
}

void Firmware::SetException(bool exception)
{
    std::lock_guard<std::mutex> guard(lock_);
    exception_ = exception;
}

// ---------------------------------------------------------------------------------------------
// From the host.
void Firmware::FromHost(Core core, ULONG queue, const UCHAR* data, SIZE_T length)
{
    // The handler and listener are copied under the lock and called after it is released.
    // std::mutex is not recursive, so a callback that calls back into Firmware would deadlock if
    // they ran under it.
    FrameHandler handler, listener;
    HostFrame frame;
    {
        std::lock_guard<std::mutex> guard(lock_);
        frame = Parse(core, queue, data, length);
        // The check runs before recording, so the recorded frame carries its inSequence result.
        CheckSequenceLocked(frame);
        frames_.push_back(frame);
        USHORT channel = frame.kind == FrameKind::Raw ? kRawChannel : frame.header.channel;
        if (auto it = handlers_.find(channel); it != handlers_.end())
            handler = it->second;
        listener = listener_;
    }
    // A channel handler replaces the built-in answer entirely. The listener hears every frame
    // either way, and the event is set only after both have run.
    if (handler)
        handler(frame);
    else
        Answer(frame);
    if (listener)
        listener(frame);
    KeSetEvent(&arrived_, IO_NO_INCREMENT, FALSE);
}

HostFrame Firmware::Parse(Core core, ULONG queue, const UCHAR* data, SIZE_T length) const
{
    HostFrame frame;
    frame.core = core;
    frame.queue = queue;
    frame.bytes.assign(data, data + length);
    // In boot ROM, frames on the SAP boot ports' transmit queues have no CCCI header, so the whole
    // frame is data.
    if (bootRom_ && core == Core::Sap && (queue == kBootPorts[0].txq || queue == kBootPorts[1].txq)) {
        frame.kind = FrameKind::Raw;
        frame.data = frame.bytes;
        return frame;
    }
    // Anything shorter than a header keeps the default kind.
    if (length < kHeaderSize)
        return frame; // Malformed
    frame.header = ParseHeader(data);
    const Header& header = frame.header;
    frame.data.assign(data + kHeaderSize, data + length);
    const Port* port = PortByHostTx(header.channel);
    // A channel with no port, or a port on the other core, is Unrouted.
    if (port == nullptr || port->core != core) {
        frame.kind = FrameKind::Unrouted;
    } else if (port->kind == PortKind::Ctrl && (header.data0 == 0 || header.data0 == kMessageMarker) &&
               length >= kControlFrameSize && header.data1 == length &&
               LoadU32(data + kHeaderSize + 8) == length - kControlFrameSize) {
        // A control frame needs all of these: a control port, data0 of 0 or the marker, room for
        // the control header, data1 equal to the whole length, and the word 8 bytes past the
        // header equal to the length past the control header.
        frame.kind = FrameKind::Control;
        frame.id = LoadU32(data + kHeaderSize);
        frame.argument = LoadU32(data + kHeaderSize + 4);
        frame.data.assign(data + kControlFrameSize, data + length);
    } else if (header.data0 == 0) {
        if (header.data1 == length)
            frame.kind = FrameKind::Data;
    } else if (header.data0 == kMessageMarker && length == kHeaderSize) {
        frame.kind = FrameKind::Message;
        frame.id = header.data1;
        frame.argument = header.reserved;
    }
    return frame;
}

// Only numbered frames are checked; after a gap the count goes on from the number received.
void Firmware::CheckSequenceLocked(HostFrame& frame)
{
    bool framed = frame.kind == FrameKind::Data || frame.kind == FrameKind::Message || frame.kind == FrameKind::Control;
    if (!framed || !(frame.header.seq & kSeqNumbered))
        return;
    USHORT seq = frame.header.seq & kSeqMask;
    std::optional<USHORT>& last = rxSeq_[frame.header.channel];
    // The first numbered frame on a channel is expected to be 0, and after kSeqMask the expected
    // number wraps to 0.
    USHORT expected = last ? static_cast<USHORT>((*last + 1) & kSeqMask) : 0;
    if (seq != expected) {
        frame.inSequence = false;
        gaps_.push_back(SequenceGap{frame.header.channel, expected, seq});
    }
    // The received number becomes the last one even after a gap. So after 3 then 7, 8 is expected
    // next.
    last = seq;
}

void Firmware::Answer(const HostFrame& frame)
{
    const USHORT channel = frame.header.channel;
    switch (frame.kind) {
    case FrameKind::Data:
        if (channel == kMbimHostTx) {
            TakeMbim(frame.data);
        } else if (channel == kAtHostTx && !PlainEcho()) {
            atPort_.Receive(frame.data);
        } else if (channel == kGnssHostTx && !PlainEcho()) {
            nmea_.HostWrote(); // the host's writes are in the frame record, never echoed
        } else if (const Port* port = PortByHostTx(channel); port->flags & kPortCharDevice) {
            SendData(port->hostRx, frame.data);
        }
        return;
    case FrameKind::Message:
        // A poll is answered at once with its own id and argument.
        if (channel == kPollHostTx) {
            SendMessage(kPollHostRx, frame.id, frame.argument);
        } else if (channel == kSysHostTx) {
            // A system message that has an answer id is a host query and is answered at once.
            // Otherwise it is taken as the host's answer, filling the first unanswered firmware
            // query whose answer id matches.
            if (auto answer = SystemAnswerId(frame.id)) {
                SendMessage(kSysHostRx, *answer, frame.argument);
                return;
            }
            std::lock_guard<std::mutex> guard(lock_);
            for (SystemQuery& query : systemQueries_)
                if (!query.answerArgument && SystemAnswerId(query.id) == frame.id) {
                    query.answerArgument = frame.argument;
                    break;
                }
        }
        return;
    case FrameKind::Control: {
        const size_t core = static_cast<size_t>(frame.core);
        std::unique_lock<std::mutex> guard(lock_);
        switch (frame.id) {
        case kCtrlPortEnumeration: enumerationAnswers_.push_back(frame.argument); return;
        case kCtrlRuntimeReply: {
            runtimeReplies_[core] = frame.data;
            // NMEA starts unasked only on the SAP core's runtime reply, and never under plain
            // echo. The lock is dropped first.
            const bool startNmea = frame.core == Core::Sap && nmeaUnasked_ && !plainEcho_;
            guard.unlock();
            if (startNmea)
                nmea_.Start();
            return;
        }
        case kCtrlHostFeatures: {
            hostFeatures_[core] = frame.data;
            if (!handshakeAnswers_[core])
                return;
            // The answer is built under the lock but sent after unlocking, because SendControl
            // reaches Emit, which takes lock_ again.
            std::vector<UCHAR> answer = HandshakeAnswerData(*handshakeAnswers_[core]);
            guard.unlock();
            SendControl(frame.core == Core::Md ? kCtrlHostRx : kSapCtrlHostRx, kCtrlHandshake, 0, answer);
            return;
        }
        default: return;
        }
    }
    default:
        return;
    }
}

// MBIM messages arrive in chunks; each message's own MessageLength tells where it ends.
void Firmware::TakeMbim(const std::vector<UCHAR>& data)
{
    std::vector<std::vector<UCHAR>> complete;
    std::function<void(const std::vector<UCHAR>&)> handler;
    std::function<void(const std::vector<UCHAR>&)> listener;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mbimPending_.insert(mbimPending_.end(), data.begin(), data.end());
        while (mbimPending_.size() >= kMbimHeaderSize) {
            // Each message's length word sits at byte 4. For example, if 20 bytes are pending and
            // the word says 48, nothing is taken. After a further 40 bytes arrive, one 48-byte
            // message is cut and 12 bytes wait for the next.
            ULONG length = LoadU32(mbimPending_.data() + 4);
            if (length < kMbimHeaderSize) { // no message can be found in what follows
                mbimPending_.clear();
                break;
            }
            if (mbimPending_.size() < length)
                break;
            complete.emplace_back(mbimPending_.begin(), mbimPending_.begin() + length);
            mbimPending_.erase(mbimPending_.begin(), mbimPending_.begin() + length);
        }
        mbimMessages_.insert(mbimMessages_.end(), complete.begin(), complete.end());
        handler = mbimHandler_;
        listener = mbimListener_;
    }
    // Each complete message goes to the listener first, then the handler, outside the lock and in
    // arrival order.
    for (const auto& message : complete) {
        if (listener)
            listener(message);
        if (handler)
            handler(message);
    }
}

// ---------------------------------------------------------------------------------------------
// To the host.
void Firmware::SendData(USHORT channel, std::span<const UCHAR> payload) { Emit(DataFrame(channel, payload)); }

void Firmware::SendMessage(USHORT channel, ULONG id, ULONG argument) { Emit(MessageFrame(channel, id, argument)); }

void Firmware::SendControl(USHORT channel, ULONG id, ULONG argument, std::span<const UCHAR> data)
{
    Emit(ControlFrame(channel, id, argument, data));
}

void Firmware::SendPortEnumeration(const Enumeration& enumeration, USHORT channel)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // This count is compared with the answers recorded to give EnumerationsUnanswered.
        enumerationsSent_++;
    }
    SendControl(channel, kCtrlPortEnumeration, 0, EnumerationData(enumeration));
}

void Firmware::SendSystemMessage(ULONG id, ULONG argument)
{
    // Only queries that expect an answer are recorded, and they are recorded before sending, so an
    // answer that arrives at once finds its query.
    if (SystemAnswerId(id)) {
        std::lock_guard<std::mutex> guard(lock_);
        systemQueries_.push_back(SystemQuery{id, argument, std::nullopt});
    }
    SendMessage(kSysHostRx, id, argument);
}

void Firmware::SendPollReply(ULONG argument) { SendMessage(kPollHostRx, 0, argument); }

void Firmware::SendMinidumpNotice()
{
    static constexpr UCHAR kNotice[] = {'M', 'I', 'N', 'I', 'D', 'U', 'M', 'P'};
    SendData(kMinidumpHostRx, kNotice);
}

void Firmware::SendMbim(std::span<const UCHAR> message)
{
    SIZE_T at = 0;
    // The do-while sends one empty data frame for an empty message. A message 2.5 chunks long goes
    // out as three frames, the last half a chunk.
    do {
        SIZE_T chunk = std::min(kMbimChunk, message.size() - at);
        SendData(kMbimHostRx, message.subspan(at, chunk));
        at += chunk;
    } while (at < message.size());
}

void Firmware::SendRaw(ULONG queue, std::span<const UCHAR> bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Raw frames bypass the port lookup and numbering, always on the SAP core, and are not stamped
    // with a sequence.
    EmitLocked(Core::Sap, queue, std::vector<UCHAR>(bytes.begin(), bytes.end()), false);
}

void Firmware::Emit(std::vector<UCHAR> frame)
{
    // The channel is read from byte 8. An unknown channel still goes out numbered, on md queue 0.
    const Port* port = PortByHostRx(LoadU16(frame.data() + 8));
    std::lock_guard<std::mutex> guard(lock_);
    if (port == nullptr) {
        EmitLocked(Core::Md, 0, std::move(frame), true);
        return;
    }
    UCHAR queue = exception_ ? port->rxqExp : port->rxq;
    // With the exception flag set, the port's exception queue is used.
    if (queue != kNoQueue) // a channel without an exception queue is silent meanwhile
        EmitLocked(port->core, queue, std::move(frame), true);
}

void Firmware::EmitLocked(Core core, ULONG queue, std::vector<UCHAR> frame, bool numbered)
{
    // Raw frames are matched against rules under kRawChannel.
    const USHORT channel = numbered ? LoadU16(frame.data() + 8) : kRawChannel;
    bool drop = false, unnumbered = false, reorder = false;
    LONGLONG delay = 0;
    ULONG gap = 0;
    std::optional<ULONG64> corrupt, channelOverride, truncate;
    std::optional<USHORT> reportedLength;
    // Each rule that still has a count and matches the channel (or names none) applies once and
    // spends one count. A later rule of the same fault overrides an earlier one, except Gap, whose
    // values add up.
    for (Rule& rule : rules_) {
        if (rule.count == 0 || (rule.channel && *rule.channel != channel))
            continue;
        rule.count--;
        switch (rule.fault) {
        case Fault::Drop: drop = true; break;
        case Fault::Delay: delay = static_cast<LONGLONG>(rule.value); break;
        case Fault::Reorder: reorder = true; break;
        case Fault::CorruptHeader: corrupt = rule.value; break;
        case Fault::Channel: channelOverride = rule.value; break;
        case Fault::Truncate: truncate = rule.value; break;
        case Fault::ReportLength: reportedLength = static_cast<USHORT>(rule.value); break;
        case Fault::Gap: gap += static_cast<ULONG>(rule.value); break;
        case Fault::Unnumbered: unnumbered = true; break;
        }
    }
    std::erase_if(rules_, [](const Rule& rule) { return rule.count == 0; });

    if (numbered) {
        USHORT& next = txSeq_[channel];
        // The gap is added before stamping. For example, with next at 5 and a gap of 2, the frame
        // carries 7 with the numbered flag and next becomes 8.
        next = static_cast<USHORT>((next + gap) & kSeqMask);
        // An unnumbered frame carries next without the flag, and the counter does not advance.
        StoreU16(frame.data() + 10, unnumbered ? next : static_cast<USHORT>(next | kSeqNumbered));
        if (!unnumbered)
            next = static_cast<USHORT>((next + 1) & kSeqMask);
        if (channelOverride)
            StoreU16(frame.data() + 8, static_cast<USHORT>(*channelOverride));
        // Corruption fills the whole header, including the channel and the sequence just stamped.
        if (corrupt)
            std::fill(frame.begin(), frame.begin() + kHeaderSize, static_cast<UCHAR>(*corrupt));
    }
    // A dropped frame has already used its sequence number, so the host sees a gap.
    if (drop)
        return;
    if (truncate)
        frame.resize(std::min<SIZE_T>(frame.size(), *truncate));
    Outgoing outgoing{core, queue, std::move(frame), reportedLength};
    if (delay != 0) {
        // A delayed frame is captured by value and handed to the engine later. It does not release
        // frames held for reordering on its slot.
        scheduler_.After(delay, [&engine = Engine(core), outgoing] {
            engine.Receive(outgoing.queue, outgoing.bytes, outgoing.reportedLength);
        });
    } else if (reorder) {
        // A reordered frame waits in its slot until the next direct delivery on that slot, or
        // until ReleaseHeld.
        held_[Slot(core, queue)].push_back(std::move(outgoing));
    } else {
        DeliverLocked(std::move(outgoing));
    }
}

void Firmware::DeliverLocked(Outgoing outgoing)
{
    // The held frames are moved out and the slot is cleared, so frames that arrive during delivery
    // start a fresh list.
    std::vector<Outgoing> held = std::move(held_[Slot(outgoing.core, outgoing.queue)]);
    held_[Slot(outgoing.core, outgoing.queue)].clear();
    // The new frame goes first, so the frames held before it arrive after it.
    held.insert(held.begin(), std::move(outgoing));
    for (Outgoing& frame : held)
        Engine(frame.core).Receive(frame.queue, std::move(frame.bytes), frame.reportedLength);
}

void Firmware::ReleaseHeld()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& slot : held_) {
        for (Outgoing& frame : slot)
            Engine(frame.core).Receive(frame.queue, std::move(frame.bytes), frame.reportedLength);
        slot.clear();
    }
}

void Firmware::ResetSequences()
{
    std::lock_guard<std::mutex> guard(lock_);
    txSeq_.clear();
    rxSeq_.clear();
}

void Firmware::PowerOn()
{
    // Records, rules, handlers and the MBIM buffer survive power-on. Sequence numbers, modes, held
    // frames and stored replies do not.
    std::lock_guard<std::mutex> guard(lock_);
    txSeq_.clear();
    rxSeq_.clear();
    bootRom_ = false;
    exception_ = false;
    for (auto& slot : held_)
        slot.clear();
    hostFeatures_ = {};
    runtimeReplies_ = {};
    mbim_.PowerOn();
    at_.PowerOn();
    atPort_.PowerOn();
    nmea_.Stop();
}

// ---------------------------------------------------------------------------------------------
// Scripts, hooks, records.
void Firmware::SetNmeaStartUnasked(bool unasked)
{
    std::lock_guard<std::mutex> guard(lock_);
    nmeaUnasked_ = unasked;
}

void Firmware::SetPlainEcho(bool plain)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        plainEcho_ = plain;
    }
    // NMEA is stopped after the lock is released.
    if (plain)
        nmea_.Stop();
}

bool Firmware::PlainEcho() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return plainEcho_;
}

void Firmware::Script(Fault fault, ULONG64 value, ULONG count, std::optional<USHORT> channel)
{
    std::lock_guard<std::mutex> guard(lock_);
    rules_.push_back(Rule{fault, value, count, channel});
}

void Firmware::ClearScript()
{
    std::lock_guard<std::mutex> guard(lock_);
    rules_.clear();
}

void Firmware::SetChannelHandler(USHORT channel, FrameHandler handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

void Firmware::SetFrameListener(FrameHandler listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(listener);
}

void Firmware::SetMbimHandler(std::function<void(const std::vector<UCHAR>&)> handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    mbimHandler_ = std::move(handler);
}

void Firmware::SetMbimListener(std::function<void(const std::vector<UCHAR>&)> listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    mbimListener_ = std::move(listener);
}

std::vector<HostFrame> Firmware::Frames() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<HostFrame> Firmware::Frames(USHORT channel) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<HostFrame> frames;
    for (const HostFrame& frame : frames_)
        if ((frame.kind == FrameKind::Raw ? kRawChannel : frame.header.channel) == channel)
            frames.push_back(frame);
    return frames;
}

size_t Firmware::FrameCount(USHORT channel) const { return Frames(channel).size(); }

std::vector<SequenceGap> Firmware::Gaps() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return gaps_;
}

std::vector<std::vector<UCHAR>> Firmware::MbimMessages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return mbimMessages_;
}

size_t Firmware::MbimPending() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return mbimPending_.size();
}

std::vector<ULONG> Firmware::EnumerationAnswers() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return enumerationAnswers_;
}

size_t Firmware::EnumerationsUnanswered() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // The min keeps the count at 0 when answers outnumber the enumerations sent.
    return enumerationsSent_ - std::min(enumerationsSent_, enumerationAnswers_.size());
}

std::vector<SystemQuery> Firmware::SystemQueries() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return systemQueries_;
}

void Firmware::ClearRecords()
{
    std::lock_guard<std::mutex> guard(lock_);
    frames_.clear();
    gaps_.clear();
    mbimMessages_.clear();
    enumerationAnswers_.clear();
    enumerationsSent_ = 0;
    systemQueries_.clear();
}

bool Firmware::Wait(const std::function<bool()>& done, LONGLONG timeout)
{
    while (!done()) {
        LARGE_INTEGER due;
        // The negative value is a relative timeout that starts over after each wake, so the total
        // wait can run past timeout.
        due.QuadPart = -timeout;
        // On timeout, the condition is checked once more, so a frame that arrived just in time
        // still counts.
        if (KeWaitForSingleObject(&arrived_, Executive, KernelMode, FALSE, &due) != STATUS_SUCCESS)
            return done();
    }
    return true;
}

bool Firmware::WaitFrames(USHORT channel, size_t count, LONGLONG timeout)
{
    return Wait([&] { return FrameCount(channel) >= count; }, timeout);
}

} // namespace sim::modem
