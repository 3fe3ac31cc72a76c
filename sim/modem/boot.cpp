/*
 * Plays the modem firmware's boot and exception sequences. It installs itself as the modem's
 * doorbell, reset and power-up handler and as the firmware's frame listener, then drives boot
 * stages and control messages from a BootScript. PowerOn starts a boot, and each later step runs
 * through Later on the modem's scheduler, tagged with generation_. Bumping generation_ (a new
 * boot, Reboot, FinishDownload) makes older steps do nothing. lock_ guards the phase, the
 * exception state and the collected bytes, while calls into the modem and firmware are made
 * outside it; observers read the flags or block in Wait on changed_.
 */
#include "sim/modem/boot.h"

#include <host/host.h>

#include <algorithm>

namespace sim::modem {

using namespace boot;
using ccci::Core;

namespace {

ccci::HandshakeAnswer FaultyAnswer(Core core, BootFault fault)
{
    // Starts from the core's default handshake answer and spoils one field: the head for
    // WrongAnswer, the size for ShortAnswer. Other faults leave the default as it is.
    ccci::HandshakeAnswer answer = ccci::DefaultHandshakeAnswer(core);
    if (fault == BootFault::WrongAnswer)
        answer.head = kWrongMarker;
    else if (fault == BootFault::ShortAnswer)
        answer.size = kShortAnswerSize;
    return answer;
}

} // namespace

BootFirmware::BootFirmware(Modem& modem, Firmware& firmware, const BootScript& script)
    : modem_(modem), firmware_(firmware)
{
    // An auto-resetting event: each signal releases one waiter, then it clears.
    KeInitializeEvent(&changed_, SynchronizationEvent, FALSE);
    SetScript(script);
    modem_.SetDoorbellHandler([this](ULONG doorbell) { OnDoorbell(doorbell); });
    modem_.SetResetHandler([this] {
        bool reboot;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A reset restarts the boot only when the script asks for it; Changed follows either
            // way.
            reboot = script_.rebootAfterReset;
        }
        if (reboot)
            Reboot();
        Changed();
    });
    modem_.SetPowerUpHandler([this] { Reboot(); });
    firmware_.SetFrameListener([this](const HostFrame& frame) { OnFrame(frame); });
}

BootFirmware::~BootFirmware()
{
    // Each handler is replaced by an empty function, undoing the constructor's registrations in
    // reverse order.
    firmware_.SetFrameListener({});
    modem_.SetPowerUpHandler({});
    modem_.SetResetHandler({});
    modem_.SetDoorbellHandler({});
}

void BootFirmware::SetScript(const BootScript& script)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        script_ = script;
    }
    for (Core core : {Core::Md, Core::Sap}) {
        // A Silent fault leaves both cores without a handshake answer. Any other fault installs
        // FaultyAnswer for both Md and Sap.
        if (script.fault == BootFault::Silent)
            firmware_.SetHandshakeAnswer(core, std::nullopt);
        else
            firmware_.SetHandshakeAnswer(core, FaultyAnswer(core, script.fault));
    }
}

// ---------------------------------------------------------------------------------------------
// The boot.
void BootFirmware::PowerOn()
{
    ULONG64 generation;
    BootScript script;
    bool restoreLink;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A new generation makes every step scheduled by an earlier boot return without acting.
        generation = ++generation_;
        script = script_;
        phase_ = script.fault == BootFault::LinkDown ? Phase::LinkDown : Phase::Starting;
        // linkTaken_ remembers that a LinkDown boot took the link, so the next boot without that
        // fault brings it back up.
        restoreLink = linkTaken_ && script.fault != BootFault::LinkDown;
        linkTaken_ = script.fault == BootFault::LinkDown;
        download_.clear();
        exception_ = Exception::None;
        record_.clear();
        echoed_ = false;
        passDone_ = false;
    }
    firmware_.PowerOn();
    modem_.SetMacRegister(mac::kResumeState, mac::kResumeLost); // a new boot has no context to resume
    // Only the kStatusLowHalf bits are written, to 0, so the reset type bits stay for EnterStage
    // to read.
    modem_.SetBootStatus(0, kStatusLowHalf);
    if (script.fault == BootFault::LinkDown) {
        modem_.SetLinkDown(true);
    } else {
        if (restoreLink)
            modem_.SetLinkDown(false);
        // The first stage is announced stageDelay after power-on, unless a newer boot has started
        // by then.
        Later(generation, script.stageDelay, &BootFirmware::Announce);
    }
    Changed();
}

void BootFirmware::Reboot()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Bumped before the new PowerOn is scheduled, so the current boot's steps stop during the
        // gap; PowerOn bumps it again.
        generation_++;
    }
    // Scheduled rather than called, so PowerOn does not run inside the reset or power-up handler's
    // call.
    modem_.Scheduler().After(0, [this] { PowerOn(); });
}

void BootFirmware::Later(ULONG64 generation, LONGLONG delay, Step step)
{
    modem_.Scheduler().After(delay, [this, generation, step] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The generation is checked when the step runs, not when it was scheduled, so a step
            // from an older boot is dropped here.
            if (generation != generation_)
                return;
        }
        (this->*step)();
        Changed();
    });
}

void BootFirmware::EnterStage(ULONG status, ULONG doorbells)
{
    // The reset type bits come from the MAC's current boot status and the stage's status fills the
    // low half. After a reset of type t, the new stage still reports t.
    const ULONG resetType = modem_.MacRegister(mac::kBootStatus) & kResetTypeMask;
    firmware_.EnterStage(resetType | (status & kStatusLowHalf), doorbells);
}

void BootFirmware::Announce()
{
    BootScript script;
    {
        std::lock_guard<std::mutex> guard(lock_);
        script = script_;
        // StuckStage takes precedence over the path. A normal path sets no phase here because
        // EnterNormal sets it.
        if (script.fault == BootFault::StuckStage)
            phase_ = Phase::Stuck;
        else if (script.path == BootPath::BootRom)
            phase_ = Phase::BootRom;
        else if (script.path == BootPath::Dump)
            phase_ = Phase::Dump;
    }
    if (script.fault == BootFault::StuckStage)
        EnterStage(script.stuckStatus, kDoorbellReady);
    else if (script.path == BootPath::BootRom)
        EnterStage(kStatusBootRom | Reason(script.reason), kDoorbellReady);
    else if (script.path == BootPath::Dump)
        EnterStage(kStatusDump | Reason(script.reason), kDoorbellReady);
    else
        EnterNormal();
}

void BootFirmware::EnterNormal()
{
    ULONG reason;
    {
        std::lock_guard<std::mutex> guard(lock_);
        phase_ = Phase::Normal;
        reason = script_.reason;
    }
    // The normal stage rings the ready doorbell and both handshake doorbells together.
    EnterStage(kStatusNormal | Reason(reason), kDoorbellReady | kDoorbellSapHandshake | kDoorbellMdHandshake);
}

void BootFirmware::FinishDownload()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only a boot in the boot ROM or downloading can finish; in any other phase the call does
        // nothing.
        if (phase_ != Phase::BootRom && phase_ != Phase::Downloading)
            return;
        generation_++; // a step on its way to the normal stage is not needed any more
    }
    EnterNormal();
    Changed();
}

// ---------------------------------------------------------------------------------------------
// Exceptions and resets.
void BootFirmware::RaiseException(std::vector<UCHAR> record)
{
    // A record longer than kMaxExceptionRecord is cut to that length; a shorter one is kept whole.
    record.resize(std::min(record.size(), kMaxExceptionRecord));
    {
        std::lock_guard<std::mutex> guard(lock_);
        exception_ = Exception::Raised;
        record_ = std::move(record);
        // A new exception clears the echo and pass flags left by any earlier one.
        echoed_ = false;
        passDone_ = false;
    }
    firmware_.RaiseException();
    Changed();
}

void BootFirmware::SendRecord()
{
    std::vector<UCHAR> record;
    {
        std::lock_guard<std::mutex> guard(lock_);
        record = record_;
    }
    // The record goes first, then the pass message, then the stage 2 acknowledgement, in that
    // order.
    firmware_.SendControl(ccci::kCtrlHostRx, ccci::kCtrlExceptionRecord, ccci::kRecordMagic, record);
    firmware_.SendControl(ccci::kCtrlHostRx, ccci::kCtrlExceptionPass, 0);
    firmware_.AcknowledgeExceptionStage(2);
}

void BootFirmware::RaiseReset(ULONG type)
{
    // The reset type is written into the boot status before reset is asserted, so the stages that
    // follow carry it.
    modem_.SetBootStatus(ResetType(type), kResetTypeMask);
    modem_.AssertReset();
    Changed();
}

// ---------------------------------------------------------------------------------------------
// What the host does.
void BootFirmware::OnDoorbell(ULONG doorbell)
{
    bool announce = false, pass = false;
    ULONG64 generation;
    LONGLONG delay;
    {
        std::lock_guard<std::mutex> guard(lock_);
        generation = generation_;
        delay = script_.stageDelay;
        // Exception doorbells advance Raised to Announced to Passing, one step each. A doorbell
        // out of order, such as stage 3 before stage 0, does nothing.
        if (doorbell == kHostExceptionStage0 && exception_ == Exception::Raised) {
            exception_ = Exception::Announced;
            announce = true;
        } else if (doorbell == kHostExceptionStage3 && exception_ == Exception::Announced) {
            exception_ = Exception::Passing; // a repeated stage 3 is not acknowledged twice
            pass = true;
        } else if (doorbell == kHostStop) {
            // stopSeen_ is only ever set here; PowerOn does not clear it.
            stopSeen_ = true;
        }
    }
    if (announce) {
        firmware_.AcknowledgeExceptionStage(0);
        firmware_.SendControl(ccci::kCtrlHostRx, ccci::kCtrlExceptionAnnounce, ccci::kExceptionMagic);
        // The record follows stageDelay after the announce, tied to this boot's generation, so a
        // reboot in between drops it.
        Later(generation, delay, &BootFirmware::SendRecord);
    }
    if (pass) {
        firmware_.AcknowledgeExceptionStage(3);
        // Done only once the acknowledgement is out, so a watcher of the flag sees the doorbell too.
        std::lock_guard<std::mutex> guard(lock_);
        passDone_ = true;
    }
    Changed();
}

void BootFirmware::OnFrame(const HostFrame& frame)
{
    bool onward = false, hold = false;
    std::vector<UCHAR> dump;
    ULONG64 generation;
    LONGLONG delay;
    ULONG reason;
    {
        std::lock_guard<std::mutex> guard(lock_);
        generation = generation_;
        delay = script_.stageDelay;
        reason = script_.reason;
        const bool raw = frame.kind == FrameKind::Raw && frame.core == Core::Sap;
        // Download data are raw SAP frames on boot port 0's transmit queue. They are collected
        // across frames while the boot is in the boot ROM or downloading.
        if (raw && frame.queue == ccci::kBootPorts[0].txq && (phase_ == Phase::BootRom || phase_ == Phase::Downloading)) {
            download_.insert(download_.end(), frame.data.begin(), frame.data.end());
            constexpr size_t kSize = std::size(kDownloadHandshake);
            // The handshake is matched against the start of everything collected, so it may arrive
            // split across frames. Once matched, later bytes are only collected.
            if (phase_ == Phase::BootRom && download_.size() >= kSize &&
                std::equal(kDownloadHandshake, kDownloadHandshake + kSize, download_.begin())) {
                phase_ = Phase::Downloading;
                // holdDownload keeps the boot in Downloading, shown in the boot status, until
                // FinishDownload. Otherwise the normal stage follows after stageDelay.
                hold = script_.holdDownload;
                onward = !hold;
            }
        } else if (raw && frame.queue == ccci::kBootPorts[1].txq && phase_ == Phase::Dump) {
            // Each raw frame on boot port 1 in the Dump phase is answered with the whole scripted
            // dump on that port's receive queue.
            dump = script_.dump;
        } else if (frame.kind == FrameKind::Control && frame.header.channel == ccci::kCtrlHostTx &&
                   frame.id == ccci::kCtrlExceptionAnnounce && frame.argument == ccci::kExceptionMagic &&
                   exception_ != Exception::None) {
            // The host's echo of the exception announce counts only while an exception is under
            // way.
            echoed_ = true;
        }
    }
    if (hold)
        modem_.SetBootStatus(kStatusDownloading | Reason(reason), kStatusLowHalf);
    if (onward)
        Later(generation, delay, &BootFirmware::EnterNormal);
    // An empty scripted dump sends nothing.
    if (!dump.empty())
        firmware_.SendRaw(ccci::kBootPorts[1].rxq, dump);
    Changed();
}

// ---------------------------------------------------------------------------------------------
// Observations.
ULONG BootFirmware::Status() const { return modem_.MacRegister(mac::kBootStatus) & ~mac::kBootStatusHostMark; }

std::vector<UCHAR> BootFirmware::DownloadBytes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return download_;
}

bool BootFirmware::HandshakeDone(Core core) const
{
    std::optional<std::vector<UCHAR>> reply = firmware_.RuntimeReply(core);
    // A handshake counts as done when the core's runtime reply holds exactly kRuntimeReplySize
    // minus kControlFrameSize bytes.
    return reply && reply->size() == ccci::kRuntimeReplySize - ccci::kControlFrameSize;
}

bool BootFirmware::ExceptionEchoed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return echoed_;
}

bool BootFirmware::ExceptionPassDone() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return passDone_;
}

bool BootFirmware::StopSeen() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stopSeen_;
}

ULONG BootFirmware::ResetAcknowledgements() const { return modem_.ResetAcknowledgements(); }

bool BootFirmware::Wait(const std::function<bool()>& done, LONGLONG timeout)
{
    // The deadline is fixed once, so repeated wake-ups do not stretch the total wait.
    const LONGLONG deadline = host::ClockNow() + timeout;
    while (!done()) {
        const LONGLONG left = deadline - host::ClockNow();
        // Past the deadline the condition is checked once more, so a change that arrived with the
        // last wake still counts.
        if (left <= 0)
            return done();
        LARGE_INTEGER due;
        // A negative due time is relative, in 100 ns units, so each wait lasts at most the time
        // that is left.
        due.QuadPart = -left;
        KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &due);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
BootBoard::BootBoard(const ModemConfig& config, const BootScript& script)
    : board(config), firmware(board.modem), boot(board.modem, firmware, script)
{
}

} // namespace sim::modem
