// The modem firmware's AT command interpreter: one command line in, the answer text out, in the verbose
// form ("\r\n<information>\r\n" lines, then "\r\nOK\r\n" or "\r\nERROR\r\n"). One interpreter serves every
// way AT texts reach the modem (the AT port's lines, the AT texts of the MBIM AT service), so the modem
// has one state: echo, the vendor working-mode state and the record of every command received.
//
// A command is "AT" (either case) and then, case-insensitive and without spaces, nothing, a basic command
// (one letter and its digits: "E0", "I") or an extended one ('+' and a name, then "=...", "?" or nothing).
// Handlers are keyed by that name ("", "E", "I", "+CSQ", "+GTPCTH2M") and get the rest, upper case ("0",
// "=0,0,1", "?"). Tests script the vendor state and, per command line, how the modem answers it.
//
// The interpreter holds no thread and no clock: an answer says how late it goes out and which of the
// modem's own indications follow it; whoever carries the texts (the AT port, the MBIM AT service) sends
// them in that order. A command changes the state when it runs, even when its answer or its indication
// goes out later. Thread-safe.
#pragma once

#include <ntdef.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::modem {

class AtInterpreter {
public:
    // One of the modem's own indications ("\r\n+GTPCTH2M: 1,2,0\r\n"), sent `delay` host time (100 ns
    // units) after the answer it follows.
    struct Event {
        std::string text;
        LONGLONG delay = 0;
        bool operator==(const Event&) const = default;
    };

    struct Answer {
        std::string text;      // empty when silent or when the MBIM status replaces it
        LONGLONG delay = 0;    // host time before the answer goes out
        bool silent = false;   // no answer at all
        bool noDeviceSupport = false; // the MBIM AT service answers with its NO_DEVICE_SUPPORT status
        std::vector<Event> events;    // after the answer, in order
    };

    // How the modem answers a scripted command.
    enum class Style {
        Normal,          // as the handler answers
        LowerOk,         // the final "OK" written "ok"
        MixedOk,         // the final "OK" written "Ok"
        Error,           // "\r\nERROR\r\n", the command has no effect
        Late,            // the handler's answer, `delay` later
        Silent,          // no answer, no effect
        NoDeviceSupport, // the MBIM status instead of a text, no effect
    };
    struct Script {
        Style style = Style::Normal;
        LONGLONG delay = 0; // Late
        ULONG times = 0;    // how many commands it takes; 0: until cleared
    };

    // What "AT+GTPCTH2M=2,1,7" (the end user's event notice) makes the modem do next.
    enum class AfterNotice {
        Nothing,
        Restrict, // back to the restricted mode, with "+GTPCTH2M: 1,2,1"
        Report,   // "+GTPCTH2M: 0,2,<noticeCode>"
    };

    // The vendor working-mode state. The default modem is a target that starts in the restricted mode.
    struct VendorState {
        ULONG pciot = 1;          // "=0,0,0": the modem is a target
        ULONG serviceMode = 2;    // "=0,0,1"
        ULONG pocStatus = 0;      // "AT+GTPCTPOC?"
        ULONG readyAfter = 0;     // "=0,1,0" answered 0 this many times before 1
        ULONG workingMode = 1;    // 0 normal, 1 restricted
        ULONG changingPolls = 0;  // "=0,0,2" polls that still report the sub-mode below
        ULONG changingSubMode = 1; // 1 or 2
        bool switchOnEvent = true; // the end user's event and the uninstall switch to the normal mode
        LONGLONG switchDelay = 0;  // host time from the answer to the switch's indication
        bool grantLock = true;     // "=2,1,5"
        AfterNotice afterNotice = AfterNotice::Nothing;
        ULONG noticeCode = 0;
        bool radioOn = true;       // "=2,1,3" off, "=2,1,4" on
        bool lockHeld = false;
        std::string imei = "490154203237518";
    };

    // The modem's own changes that no command prompted go to the event sink (set by whoever carries the
    // indications; none: they are only returned). Called without the interpreter's lock.
    using EventSink = std::function<void(const Event&)>;

    // Handlers run under the interpreter's lock: they must not call the interpreter.
    using Handler = std::function<Answer(std::string_view rest)>;

    // The built-in commands: the basic set and the vendor commands.
    AtInterpreter();
    AtInterpreter(const AtInterpreter&) = delete;
    AtInterpreter& operator=(const AtInterpreter&) = delete;

    // Whether a line is a command at all: it starts with "AT" in either case.
    static bool IsCommand(std::string_view line);

    // Runs one command line; CR, LF and NUL at its end are not part of it. The line is recorded as it
    // came (without those). A line that is no command answers ERROR.
    Answer Execute(std::string_view line);

    // Adds or replaces the command `name` (upper case, as keyed above).
    void AddCommand(std::string name, Handler handler);

    // The answers handlers build: information lines (each "\r\n<line>\r\n") then "\r\nOK\r\n"; ERROR.
    static Answer Ok(std::initializer_list<std::string_view> lines = {});
    static Answer Error();

    // Scripts how the command line ("AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?"; any case, no terminator) is
    // answered.
    void SetScript(std::string command, Script script);
    void ClearScripts();

    void SetEventSink(EventSink sink);
    // The modem announces "+GTPCTH2M: <value>" by itself; "1,2,0" (switched to the normal mode) and
    // "1,2,1" (back in the restricted mode) change the working mode as they say.
    Event Raise(std::string_view value);

    bool Echo() const;
    VendorState State() const;
    // The counters of "=0,1,0" and "=0,0,2" start again from the new state.
    void SetState(const VendorState& state);
    // Every line received, in order.
    std::vector<std::string> Received() const;
    void ClearReceived();

    // The modem starts again: echo on, the vendor counters ("=0,1,0" asked, polls reported) from the
    // start, the lock released. The scripted state and the scripts stay.
    void PowerOn();

    // What the basic commands report.
    static constexpr std::string_view kIdentification = "WWAN Sim Modem 5G";
    static constexpr std::string_view kRevision = "SIMFW.01.00.00";
    static constexpr std::string_view kSignal = "+CSQ: 20,99";

private:
    Answer RunLocked(const std::string& command);
    void AddBasicCommands();
    void AddVendorCommands();
    // "+GTPCTH2M=a,b,c", the state's lock held.
    Answer WorkingModeLocked(ULONG a, ULONG b, ULONG c);

    mutable std::mutex lock_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::map<std::string, Script, std::less<>> scripts_;
    std::vector<std::string> received_;
    EventSink eventSink_;
    bool echo_ = true;
    VendorState state_;
    ULONG readyAsked_ = 0;
    ULONG changingReported_ = 0;
};

} // namespace sim::modem
