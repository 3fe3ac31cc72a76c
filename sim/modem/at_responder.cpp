/*
 * Carries AT text between the host and the interpreter. Receive assembles CR-terminated lines
 * across frames under lock_, echoes the frame, runs each command line through the interpreter, and
 * hands each answer and its indications to SendAfter. SendAfter sends at once or through the
 * scheduler, tracking scheduled sends in pending_ so that CancelPending can drop them from PowerOn
 * and the destructor.
 */
#include "sim/modem/at_responder.h"

#include <vector>

namespace sim::modem {

AtResponder::AtResponder(AtInterpreter& at, Sink sink, sim::pci::Scheduler& scheduler)
    : at_(at), sink_(std::move(sink)), scheduler_(scheduler)
{
}

AtResponder::~AtResponder() { CancelPending(); }

void AtResponder::Receive(std::span<const UCHAR> bytes)
{
    std::vector<Line> lines;
    bool silent;
    LONGLONG delay;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (UCHAR byte : bytes) {
            // afterCr_ survives across frames, so a CR that ends one frame and an LF that starts
            // the next still count as one terminator. An LF anywhere else stays in the line.
            const bool afterCr = afterCr_;
            afterCr_ = false;
            if (byte == '\n' && afterCr)
                continue;
            if (byte == '\r') {
                lines.push_back(Line{std::move(line_), tooLong_});
                line_.clear();
                tooLong_ = false;
                afterCr_ = true;
            } else if (line_.size() < kMaxLine) {
                line_.push_back(static_cast<char>(byte));
            } else {
                tooLong_ = true; // the rest of the line is not kept
            }
        }
        silent = silent_;
        delay = answerDelay_;
    }
    // The echo goes first, as one frame, with the echo state the frame found (so "ATE0" is echoed).
    if (!silent && at_.Echo() && !bytes.empty())
        sink_(bytes);
    for (const Line& line : lines) {
        // Non-command lines are dropped without reaching the interpreter, but an overlong line is
        // answered ERROR whatever it held.
        if (!line.tooLong && !AtInterpreter::IsCommand(line.text))
            continue;
        AtInterpreter::Answer answer = line.tooLong ? AtInterpreter::Error() : at_.Execute(line.text);
        // In silent mode the line has already run, so its effects stay; only the reply is dropped.
        if (silent || answer.silent)
            continue;
        if (answer.noDeviceSupport) // an MBIM status means nothing on the port
            answer = AtInterpreter::Error();
        // An answer and its events share the base delay. With answerDelay_ 100 and an event delay
        // of 50, the answer goes at 100 and the event at 150.
        const LONGLONG at = delay + answer.delay;
        SendAfter(at, std::move(answer.text));
        for (AtInterpreter::Event& event : answer.events)
            SendAfter(at + event.delay, std::move(event.text));
    }
}

void AtResponder::SendAfter(LONGLONG delay, std::string bytes)
{
    auto send = [this](const std::string& text) {
        sink_(std::span<const UCHAR>(reinterpret_cast<const UCHAR*>(text.data()), text.size()));
    };
    // A zero or negative delay sends on the calling thread, outside lock_.
    if (delay <= 0) {
        send(bytes);
        return;
    }
    // Held under the lock while scheduling, so the action finds its token to remove.
    std::lock_guard<std::mutex> guard(lock_);
    const ULONG64 token = nextToken_++;
    pending_[token] = scheduler_.After(delay, [this, token, send, bytes = std::move(bytes)] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The token is erased before sending, so CancelPending no longer lists a send that has
            // already started.
            pending_.erase(token);
        }
        send(bytes);
    });
}

void AtResponder::CancelPending()
{
    std::map<ULONG64, sim::pci::Scheduler::Id> pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // pending_ is swapped out under the lock and cancelled after it is released, so Cancel is
        // never called while lock_ is held.
        pending.swap(pending_);
    }
    for (const auto& [token, id] : pending)
        scheduler_.Cancel(id);
}

void AtResponder::PowerOn()
{
    // Pending sends are cancelled first; then the partial line and the CR state are dropped.
    CancelPending();
    std::lock_guard<std::mutex> guard(lock_);
    line_.clear();
    tooLong_ = false;
    afterCr_ = false;
}

void AtResponder::SetAnswerDelay(LONGLONG delay)
{
    std::lock_guard<std::mutex> guard(lock_);
    answerDelay_ = delay;
}

void AtResponder::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = silent;
}

} // namespace sim::modem
