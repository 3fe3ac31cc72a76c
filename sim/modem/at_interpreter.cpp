/*
 * Turns one AT command line into the modem's answer. Execute trims the line, records it and checks
 * for the "AT" prefix. It then applies any script keyed by the whole upper-case line; otherwise it
 * upper-cases the command, splits it into a handler name and its rest, and runs that handler from
 * handlers_. Every public entry point takes lock_, and handlers run inside Execute's hold of it,
 * which is why the working-mode code is named Locked. Echo, the vendor state and the "=0,1,0" and
 * "=0,0,2" counters are shared by all handlers, and SetState and PowerOn restart the counters.
 * Indications either ride in an answer's events or, from Raise, go to the sink outside the lock.
 */
#include "sim/modem/at_interpreter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace sim::modem {

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";

// Each char goes through unsigned char before toupper, because passing a negative char value to
// toupper is undefined.
std::string Upper(std::string_view text)
{
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return upper;
}

// A decimal number of one to nine digits, nothing else.
std::optional<ULONG> Decimal(std::string_view text)
{
    // Nine digits at most keep the value below 1,000,000,000, which fits a 32-bit ULONG, so the
    // loop cannot overflow. An empty or longer text fails.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    ULONG value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<ULONG>(c - '0');
    }
    return value;
}

// "=a,b,c": three decimal numbers.
std::optional<std::array<ULONG, 3>> Triple(std::string_view rest)
{
    if (rest.empty() || rest[0] != '=')
        return std::nullopt;
    rest.remove_prefix(1);
    std::array<ULONG, 3> values{};
    for (size_t i = 0; i < values.size(); i++) {
        // The first two values end at the next comma and the last takes everything left. So
        // "=0,0,2" yields {0,0,2}, "=1,2,3,4" fails because "3,4" is no number, and "=1,2" fails
        // for want of a second comma.
        size_t comma = i + 1 < values.size() ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos)
            return std::nullopt;
        auto value = Decimal(rest.substr(0, comma));
        if (!value)
            return std::nullopt;
        values[i] = *value;
        // For the last value comma equals rest.size(), and min keeps the removal from going past
        // the end.
        rest.remove_prefix(std::min(rest.size(), comma + 1));
    }
    return values;
}

// The command after "AT", split into the handler's name and the rest.
std::pair<std::string, std::string> Split(const std::string& command)
{
    if (command.empty())
        return {"", ""};
    // An extended name runs up to the first '=' or '?': "+GTPCTH2M=0,0,1" gives "+GTPCTH2M" and
    // "=0,0,1", and "+CSQ" gives "+CSQ" and "". A basic command is its first letter only, so "E0"
    // gives "E" and "0". An empty command maps to the "" handler, which serves the bare "AT".
    if (command[0] == '+') {
        size_t end = command.find_first_of("=?");
        if (end == std::string::npos)
            end = command.size();
        return {command.substr(0, end), command.substr(end)};
    }
    return {command.substr(0, 1), command.substr(1)};
}

// Builds the unsolicited "+GTPCTH2M" text; delay is counted from the answer it follows.
AtInterpreter::Event WorkingModeEvent(std::string_view value, LONGLONG delay = 0)
{
    return {"\r\n+GTPCTH2M: " + std::string(value) + "\r\n", delay};
}

AtInterpreter::Answer WithEvent(AtInterpreter::Answer answer, std::string_view value, LONGLONG delay = 0)
{
    answer.events.push_back(WorkingModeEvent(value, delay));
    return answer;
}

// One information line "+GTPCTH2M: <value>" followed by OK.
AtInterpreter::Answer H2m(const std::string& value) { return AtInterpreter::Ok({"+GTPCTH2M: " + value}); }

} // namespace

AtInterpreter::AtInterpreter()
{
    AddBasicCommands();
    AddVendorCommands();
}

bool AtInterpreter::IsCommand(std::string_view line)
{
    return line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't');
}

AtInterpreter::Answer AtInterpreter::Ok(std::initializer_list<std::string_view> lines)
{
    Answer answer;
    for (std::string_view line : lines)
        answer.text += "\r\n" + std::string(line) + "\r\n";
    answer.text += kOk;
    return answer;
}

AtInterpreter::Answer AtInterpreter::Error()
{
    Answer answer;
    answer.text = "\r\nERROR\r\n";
    return answer;
}

AtInterpreter::Answer AtInterpreter::Execute(std::string_view line)
{
    // Strips any run of trailing CR, LF and NUL, so "AT\r\n\0" runs and is recorded as "AT".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\0'))
        line.remove_suffix(1);
    std::lock_guard<std::mutex> guard(lock_);
    // The line is recorded before the prefix check, so lines answered ERROR for not being commands
    // still appear in Received.
    received_.emplace_back(line);
    if (!IsCommand(line))
        return Error();
    const std::string command = Upper(line.substr(2));

    Script script;
    // Scripts are keyed by the whole line including "AT", upper-cased, so a script for "at+csq"
    // matches "AT+CSQ". Without a match the default Normal script applies.
    if (auto it = scripts_.find(Upper(line)); it != scripts_.end()) {
        script = it->second;
        // times counts down per matching line: times 2 scripts two lines and is erased on the
        // second. A count of 0 is never decremented and stays until ClearScripts.
        if (it->second.times != 0 && --it->second.times == 0)
            scripts_.erase(it);
    }
    // These three styles return before any handler runs, so the command changes no state.
    switch (script.style) {
    case Style::Error: return Error();
    case Style::Silent: {
        Answer answer;
        answer.silent = true;
        return answer;
    }
    case Style::NoDeviceSupport: {
        Answer answer;
        answer.noDeviceSupport = true;
        return answer;
    }
    default: break;
    }
    Answer answer = RunLocked(command);
    // Only an answer ending in the standard OK is rewritten. Offset size-4 is the 'O' of
    // "\r\nOK\r\n", and the two characters replaced are "OK". ERROR answers pass unchanged.
    if ((script.style == Style::LowerOk || script.style == Style::MixedOk) && answer.text.ends_with(kOk))
        answer.text.replace(answer.text.size() - 4, 2, script.style == Style::LowerOk ? "ok" : "Ok");
    // Late only sets the answer's delay; the handler has already run, so its effect on the state
    // is immediate.
    if (script.style == Style::Late)
        answer.delay = script.delay;
    return answer;
}

AtInterpreter::Answer AtInterpreter::RunLocked(const std::string& command)
{
    auto [name, rest] = Split(command);
    auto it = handlers_.find(name);
    // A name with no handler, such as "+XYZ", answers ERROR.
    if (it == handlers_.end())
        return Error();
    return it->second(rest);
}

void AtInterpreter::AddCommand(std::string name, Handler handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A second registration under the same name replaces the earlier handler, built-in ones
    // included.
    handlers_[std::move(name)] = std::move(handler);
}

void AtInterpreter::AddBasicCommands()
{
    // Commands without a parameter answer ERROR to one.
    auto plain = [](std::string_view line) {
        // Each handler keeps its own copy of the line text rather than the view passed in.
        return [line = std::string(line)](std::string_view rest) {
            if (!rest.empty())
                return Error();
            return line.empty() ? Ok() : Ok({line});
        };
    };
    // The bare "AT" answers OK alone.
    handlers_[""] = plain("");
    handlers_["I"] = plain(kIdentification);
    handlers_["+CGMR"] = plain(kRevision);
    handlers_["+CSQ"] = plain(kSignal);
    handlers_["+CGSN"] = [this](std::string_view rest) { return rest.empty() ? Ok({state_.imei}) : Error(); };
    // Only "E0" and "E1" are accepted; a bare "E" has an empty rest and answers ERROR.
    handlers_["E"] = [this](std::string_view rest) {
        if (rest != "0" && rest != "1")
            return Error();
        echo_ = rest == "1";
        return Ok();
    };
}

void AtInterpreter::AddVendorCommands()
{
    // "=n" sets the status and reports it, "?" only reports it. Any other rest, including none,
    // answers ERROR.
    handlers_["+GTPCTPOC"] = [this](std::string_view rest) {
        if (rest.starts_with('=')) {
            auto status = Decimal(rest.substr(1));
            if (!status)
                return Error();
            state_.pocStatus = *status;
        } else if (rest != "?") {
            return Error();
        }
        return Ok({"+GTPCTPOC: poc_activate_status: " + std::to_string(state_.pocStatus)});
    };
    handlers_["+GTPCTH2M"] = [this](std::string_view rest) {
        auto values = Triple(rest);
        // A rest that is not exactly "=a,b,c" answers ERROR before the state is looked at.
        return values ? WorkingModeLocked((*values)[0], (*values)[1], (*values)[2]) : Error();
    };
}

AtInterpreter::Answer AtInterpreter::WorkingModeLocked(ULONG a, ULONG b, ULONG c)
{
    VendorState& s = state_;
    if (a == 0 && b == 0 && c == 0)
        return H2m(std::to_string(s.pciot));
    if (a == 0 && b == 0 && c == 1)
        return H2m(std::to_string(s.serviceMode));
    // With readyAfter 2, the first two queries answer 0 and count up readyAsked_. The third and
    // later ones answer 1 until SetState or PowerOn resets the counter.
    if (a == 0 && b == 1 && c == 0)
        return H2m(readyAsked_ < s.readyAfter ? (readyAsked_++, "0") : "1");
    if (a == 0 && b == 0 && c == 2) {
        ULONG sub = 0;
        // The first changingPolls queries report changingSubMode next to the working mode, and
        // later ones report 0. With changingPolls 1 and working mode 1, the answers are "1,1" and
        // then "1,0".
        if (changingReported_ < s.changingPolls) {
            changingReported_++;
            sub = s.changingSubMode;
        }
        return H2m(std::to_string(s.workingMode) + "," + std::to_string(sub));
    }
    if (a == 1 && b == 1 && c <= 2) // the host's confirmations
        return Ok();
    // From here only "=2,1,c" is accepted; any other a or b answers ERROR.
    if (a != 2 || b != 1)
        return Error();
    switch (c) {
    case 1: // the end user's event
    case 2: // uninstall
        // With switchOnEvent off, the event and the uninstall answer OK and leave the mode as it
        // is.
        if (!s.switchOnEvent)
            return Ok();
        // The mode switches to normal at once, while the "1,2,0" indication follows the OK after
        // switchDelay.
        s.workingMode = 0;
        return WithEvent(Ok(), "1,2,0", s.switchDelay);
    case 3:
    case 4:
        s.radioOn = c == 4;
        return Ok();
    case 5:
        // With grantLock off the lock is refused with ERROR. Granting it again while it is held
        // just answers OK.
        if (!s.grantLock)
            return Error();
        s.lockHeld = true;
        return Ok();
    case 6:
        // The release always answers OK with a "2,2,0" indication, even when the lock was not
        // held.
        s.lockHeld = false;
        return WithEvent(Ok(), "2,2,0");
    case 7:
        switch (s.afterNotice) {
        case AfterNotice::Restrict: s.workingMode = 1; return WithEvent(Ok(), "1,2,1");
        case AfterNotice::Report: return WithEvent(Ok(), "0,2," + std::to_string(s.noticeCode));
        case AfterNotice::Nothing: return Ok();
        }
        // Reached only by an AfterNotice value outside the three named ones.
        return Ok();
    default: return Error();
    }
}

void AtInterpreter::SetScript(std::string command, Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Keyed upper case to match Execute's lookup. A second script for the same line replaces the
    // first, along with its count.
    scripts_[Upper(command)] = script;
}

void AtInterpreter::ClearScripts()
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.clear();
}

void AtInterpreter::SetEventSink(EventSink sink)
{
    std::lock_guard<std::mutex> guard(lock_);
    eventSink_ = std::move(sink);
}

AtInterpreter::Event AtInterpreter::Raise(std::string_view value)
{
    EventSink sink;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The working mode changes before the indication is delivered, so a sink that reads State
        // sees the new mode.
        if (value == "1,2,0")
            state_.workingMode = 0;
        else if (value == "1,2,1")
            state_.workingMode = 1;
        // The sink is copied under the lock and called after it is released, so the sink can call
        // back into the interpreter.
        sink = eventSink_;
    }
    Event event = WorkingModeEvent(value);
    if (sink)
        sink(event);
    return event;
}

bool AtInterpreter::Echo() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return echo_;
}

AtInterpreter::VendorState AtInterpreter::State() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void AtInterpreter::SetState(const VendorState& state)
{
    std::lock_guard<std::mutex> guard(lock_);
    state_ = state;
    // The "=0,1,0" and "=0,0,2" sequences start over against the new readyAfter and changingPolls.
    readyAsked_ = 0;
    changingReported_ = 0;
}

std::vector<std::string> AtInterpreter::Received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void AtInterpreter::ClearReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    received_.clear();
}

void AtInterpreter::PowerOn()
{
    std::lock_guard<std::mutex> guard(lock_);
    echo_ = true;
    readyAsked_ = 0;
    changingReported_ = 0;
    // Only the lock is reset in the vendor state; the scripts and the received record also stay.
    state_.lockHeld = false;
}

} // namespace sim::modem
