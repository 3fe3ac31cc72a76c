// The modem firmware's AT port ("ttyC0"): it takes the host's bytes in order across frames, echoes each
// frame back whole while echo is on, cuts lines at CR (an LF right after a CR is dropped), runs the lines
// that start with "AT" through the modem's AT interpreter and sends the answers, then the indications
// that follow them. Lines that are not commands are ignored; a line over kMaxLine bytes is discarded and
// answered ERROR at its CR.
//
// Knobs: a delay before every answer, and silence (nothing goes back: no echo, no answer; the lines
// still reach the interpreter). Thread-safe; the sink is called without the responder's lock.
#pragma once

#include <ntdef.h>

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "sim/modem/at_interpreter.h"
#include "sim/pci/scheduler.h"

namespace sim::modem {

class AtResponder {
public:
    using Sink = std::function<void(std::span<const UCHAR> bytes)>;
    static constexpr size_t kMaxLine = 512;

    // `sink` sends one frame to the host; `scheduler` runs the delayed answers.
    AtResponder(AtInterpreter& at, Sink sink, sim::pci::Scheduler& scheduler);
    // Drops the answers not sent yet.
    ~AtResponder();
    AtResponder(const AtResponder&) = delete;
    AtResponder& operator=(const AtResponder&) = delete;

    // The bytes of one frame from the host.
    void Receive(std::span<const UCHAR> bytes);

    // The modem starts again: the partial line and the answers not sent yet are gone. Knobs stay.
    void PowerOn();

    // Host time (100 ns units) added before every answer and its indications; 0 answers at once.
    void SetAnswerDelay(LONGLONG delay);
    void SetSilent(bool silent);

private:
    struct Line {
        std::string text;
        bool tooLong = false;
    };
    // Sends `bytes` after `delay` (at once when 0); the frames keep their order.
    void SendAfter(LONGLONG delay, std::string bytes);
    void CancelPending();

    AtInterpreter& at_;
    const Sink sink_;
    sim::pci::Scheduler& scheduler_;

    std::mutex lock_;
    std::string line_;
    bool tooLong_ = false;
    bool afterCr_ = false;
    LONGLONG answerDelay_ = 0;
    bool silent_ = false;
    ULONG64 nextToken_ = 0;
    std::map<ULONG64, sim::pci::Scheduler::Id> pending_; // by token: delayed sends not run yet
};

} // namespace sim::modem
