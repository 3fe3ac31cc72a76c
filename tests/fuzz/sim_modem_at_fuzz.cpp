// The modem's AT port over arbitrary host bytes. Input: byte 0 sets the frame size (1 to 256); the rest
// is cut into frames of that size, each handed to the port. Each frame's echo, when echo was on, is the
// frame itself and comes first; everything after it is a whole verbose answer or an indication; the
// interpreter only ever runs lines that start with "AT", carry no CR and fit the line limit.
#include "fuzz_check.h"
#include "sim/modem/at_responder.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using fuzzcheck::Check;

namespace {

bool IsAnswer(const std::string& text)
{
    auto endsWith = [&](std::string_view tail) { return text.size() >= tail.size() && text.ends_with(tail); };
    if (text.starts_with("\r\n+GTPCTH2M: ") && endsWith("\r\n"))
        return true; // an indication
    return text.starts_with("\r\n") && (endsWith("\r\nOK\r\n") || endsWith("\r\nERROR\r\n"));
}

// The port and its interpreter live for the run; each input starts them as a modem powering on does.
struct Rig {
    sim::modem::AtInterpreter at;
    std::vector<std::string> sent;
    sim::pci::Scheduler scheduler{sim::pci::ExecutionMode::Step}; // no delays: never used
    sim::modem::AtResponder port{at, [this](std::span<const UCHAR> bytes) { sent.emplace_back(bytes.begin(), bytes.end()); },
                                 scheduler};

    void PowerOn()
    {
        at.SetState(sim::modem::AtInterpreter::VendorState{});
        at.PowerOn();
        at.ClearReceived();
        port.PowerOn();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static Rig* rig = new Rig;
    rig->PowerOn();
    sim::modem::AtInterpreter& at = rig->at;
    std::vector<std::string>& sent = rig->sent;
    const size_t frameSize = size_t(data[0]) + 1;
    for (size_t at_ = 1; at_ < size; at_ += frameSize) {
        const std::span<const UCHAR> frame(data + at_, std::min(size, at_ + frameSize) - at_);
        const bool echo = at.Echo();
        sent.clear();
        rig->port.Receive(frame);
        size_t first = 0;
        if (echo) {
            Check(!sent.empty() && std::ranges::equal(sent[0], frame, [](char a, UCHAR b) { return UCHAR(a) == b; }));
            first = 1;
        }
        for (size_t i = first; i < sent.size(); i++)
            Check(IsAnswer(sent[i]));
    }
    for (const std::string& line : at.Received()) {
        Check(sim::modem::AtInterpreter::IsCommand(line));
        Check(line.size() <= sim::modem::AtResponder::kMaxLine);
        Check(line.find('\r') == std::string::npos);
    }
    return 0;
}
