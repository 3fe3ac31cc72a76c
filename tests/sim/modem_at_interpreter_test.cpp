// The modem's AT interpreter: the basic commands, the vendor working-mode commands with the state they
// change and the indications they announce, and the scripted answer styles.
#include <gtest/gtest.h>

#include "sim/modem/at_interpreter.h"

namespace {

using sim::modem::AtInterpreter;
using Event = AtInterpreter::Event;
using Style = AtInterpreter::Style;

// Wraps a vendor query value in its information line followed by the final OK, which is how every
// successful query answer is laid out.
std::string H2m(const std::string& value) { return "\r\n+GTPCTH2M: " + value + "\r\n\r\nOK\r\n"; }
// Final results are verbose, with CR LF on both sides.
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

TEST(AtInterpreter, BasicCommandsAnswerVerboselyInEitherCase)
{
    // Command names match in any case, and a trailing CR LF is dropped. These all give ERROR:
    // parameters on a command that takes none, a space after AT, an unknown name, ATE without 0 or
    // 1, and an empty line.
    const struct {
        const char* line;
        std::string answer;
    } cases[] = {
        {"AT", kOk},
        {"at", kOk},
        {"ATI", "\r\nWWAN Sim Modem 5G\r\n" + kOk},
        {"aTi", "\r\nWWAN Sim Modem 5G\r\n" + kOk},
        {"AT+CGMR", "\r\nSIMFW.01.00.00\r\n" + kOk},
        {"at+csq", "\r\n+CSQ: 20,99\r\n" + kOk},
        {"AT+CGSN\r\n", "\r\n490154203237518\r\n" + kOk},
        {"AT+CSQ=1", kError},
        {"AT +CSQ", kError},
        {"ATX", kError},
        {"AT+NOPE", kError},
        {"ATE", kError},
        {"ATE2", kError},
        {"HELLO", kError},
        {"", kError},
    };
    // One interpreter serves every case, which works only because none of these lines changes
    // state.
    AtInterpreter at;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AtInterpreter::Answer answer = at.Execute(c.line);
        EXPECT_EQ(c.answer, answer.text);
        EXPECT_FALSE(answer.silent);
        EXPECT_TRUE(answer.events.empty());
    }
}

TEST(AtInterpreter, EchoFollowsAte0AndAte1AndComesBackAtPowerOn)
{
    AtInterpreter at;
    // Echo is on at start, and PowerOn turns it back on after ATE0.
    EXPECT_TRUE(at.Echo());
    EXPECT_EQ(kOk, at.Execute("ATE0").text);
    EXPECT_FALSE(at.Echo());
    EXPECT_EQ(kOk, at.Execute("ate1").text);
    EXPECT_TRUE(at.Echo());
    at.Execute("ATE0");
    at.PowerOn();
    EXPECT_TRUE(at.Echo());
}

TEST(AtInterpreter, RecordsEveryLineAsReceivedWithoutItsTerminator)
{
    AtInterpreter at;
    at.Execute("AT+GTPCTH2M=0,0,0\r\n");
    at.Execute("junk\r");
    // The explicit length keeps the trailing NUL, which is stripped along with CR and LF.
    at.Execute(std::string_view("AT+CGSN\r\n\0", 10));
    // Every line is recorded, whether or not it is a valid command.
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "junk", "AT+CGSN"}), at.Received());
    at.ClearReceived();
    EXPECT_TRUE(at.Received().empty());
}

TEST(AtInterpreter, AddedCommandsAreFoundByNameWithTheRestOfTheLine)
{
    AtInterpreter at;
    std::string seen;
    // The line is upper-cased before dispatch, so for "=5,a" the handler sees "=5,A". Ok wraps
    // each information line in CR LF and then adds the final OK.
    at.AddCommand("+XTEST", [&](std::string_view rest) {
        seen = rest;
        return AtInterpreter::Ok({"+XTEST: 1", "+XTEST: 2"});
    });
    EXPECT_EQ("\r\n+XTEST: 1\r\n\r\n+XTEST: 2\r\n" + kOk, at.Execute("at+xtest=5,a").text);
    EXPECT_EQ("=5,A", seen);
    // An added command replaces a built-in of the same name.
    at.AddCommand("I", [](std::string_view) { return AtInterpreter::Error(); });
    EXPECT_EQ(kError, at.Execute("ATI").text);
}

// The queries read the vendor state; "=0,1,0" and "=0,0,2" count down their scripted numbers.
TEST(AtInterpreterVendor, QueriesAnswerFromTheScriptedState)
{
    AtInterpreter at;
    // With default state, 0,0,0 reads pciot, 0,0,1 the service mode, 0,1,0 readiness, and 0,0,2
    // the working mode and sub-mode.
    EXPECT_EQ(H2m("1"), at.Execute("AT+GTPCTH2M=0,0,0\r\n").text);
    EXPECT_EQ(H2m("2"), at.Execute("AT+GTPCTH2M=0,0,1\r\n").text);
    EXPECT_EQ(H2m("1"), at.Execute("AT+GTPCTH2M=0,1,0\r\n").text);
    EXPECT_EQ(H2m("1,0"), at.Execute("AT+GTPCTH2M=0,0,2\r\n").text) << "a target starts restricted";
    EXPECT_EQ("\r\n+GTPCTPOC: poc_activate_status: 0\r\n" + kOk, at.Execute("AT+GTPCTPOC?\r\n").text);

    AtInterpreter::VendorState state;
    state.pciot = 0;
    state.serviceMode = 5;
    // readyAfter 2 makes the first two readiness queries answer 0 and the third answer 1.
    // changingPolls 2 reports changingSubMode for two polls, then 0.
    state.readyAfter = 2;
    state.workingMode = 0;
    state.changingPolls = 2;
    state.changingSubMode = 2;
    state.pocStatus = 3;
    at.SetState(state);
    EXPECT_EQ(H2m("0"), at.Execute("AT+GTPCTH2M=0,0,0").text);
    EXPECT_EQ(H2m("5"), at.Execute("AT+GTPCTH2M=0,0,1").text);
    std::vector<std::string> ready, polls;
    for (int i = 0; i < 3; i++) {
        ready.push_back(at.Execute("AT+GTPCTH2M=0,1,0").text);
        polls.push_back(at.Execute("AT+GTPCTH2M=0,0,2").text);
    }
    EXPECT_EQ((std::vector<std::string>{H2m("0"), H2m("0"), H2m("1")}), ready);
    EXPECT_EQ((std::vector<std::string>{H2m("0,2"), H2m("0,2"), H2m("0,0")}), polls);
    EXPECT_EQ("\r\n+GTPCTPOC: poc_activate_status: 3\r\n" + kOk, at.Execute("AT+GTPCTPOC?").text);

    // A restart counts from the start again.
    at.PowerOn();
    EXPECT_EQ(H2m("0"), at.Execute("AT+GTPCTH2M=0,1,0").text);
}

TEST(AtInterpreterVendor, CommandsChangeTheStateAndAnnounceTheirIndications)
{
    using Notice = AtInterpreter::AfterNotice;
    // The switch commands move workingMode from its default 1 to 0 and announce 1,2,0 after
    // switchDelay. 2,1,5 takes the lock unless grantLock is off, and releasing it announces 2,2,0.
    // 2,1,7 follows afterNotice: Restrict moves to mode 1 with 1,2,1, and Report sends 0,2
    // followed by noticeCode.
    const struct {
        const char* name;
        // The script is applied to a default VendorState before SetState; an empty script keeps
        // the defaults.
        std::function<void(AtInterpreter::VendorState&)> script;
        const char* line;
        std::string answer;
        std::vector<Event> events;
        // The check runs against State() after the command; an empty one skips it.
        std::function<bool(const AtInterpreter::VendorState&)> after;
    } cases[] = {
        {"confirm", {}, "AT+GTPCTH2M=1,1,2", kOk, {}, {}},
        {"end user's event switches", [](auto& s) { s.switchDelay = 5000; }, "AT+GTPCTH2M=2,1,1", kOk,
         {{"\r\n+GTPCTH2M: 1,2,0\r\n", 5000}}, [](const auto& s) { return s.workingMode == 0; }},
        {"uninstall switches", {}, "AT+GTPCTH2M=2,1,2", kOk, {{"\r\n+GTPCTH2M: 1,2,0\r\n", 0}},
         [](const auto& s) { return s.workingMode == 0; }},
        {"a modem that does not switch", [](auto& s) { s.switchOnEvent = false; }, "AT+GTPCTH2M=2,1,1", kOk, {},
         [](const auto& s) { return s.workingMode == 1; }},
        {"radio off", {}, "AT+GTPCTH2M=2,1,3", kOk, {}, [](const auto& s) { return !s.radioOn; }},
        {"radio on", [](auto& s) { s.radioOn = false; }, "AT+GTPCTH2M=2,1,4", kOk, {},
         [](const auto& s) { return s.radioOn; }},
        {"lock granted", {}, "AT+GTPCTH2M=2,1,5", kOk, {}, [](const auto& s) { return s.lockHeld; }},
        {"lock refused", [](auto& s) { s.grantLock = false; }, "AT+GTPCTH2M=2,1,5", kError, {},
         [](const auto& s) { return !s.lockHeld; }},
        {"lock released", [](auto& s) { s.lockHeld = true; }, "AT+GTPCTH2M=2,1,6", kOk,
         {{"\r\n+GTPCTH2M: 2,2,0\r\n", 0}}, [](const auto& s) { return !s.lockHeld; }},
        {"notice: nothing", [](auto& s) { s.workingMode = 0; }, "AT+GTPCTH2M=2,1,7", kOk, {},
         [](const auto& s) { return s.workingMode == 0; }},
        {"notice: restrict",
         [](auto& s) {
             s.workingMode = 0;
             s.afterNotice = Notice::Restrict;
         },
         "AT+GTPCTH2M=2,1,7", kOk, {{"\r\n+GTPCTH2M: 1,2,1\r\n", 0}}, [](const auto& s) { return s.workingMode == 1; }},
        {"notice: report",
         [](auto& s) {
             s.afterNotice = Notice::Report;
             s.noticeCode = 9;
         },
         "AT+GTPCTH2M=2,1,7", kOk, {{"\r\n+GTPCTH2M: 0,2,9\r\n", 0}}, {}},
        {"POC set", {}, "AT+GTPCTPOC=2", "\r\n+GTPCTPOC: poc_activate_status: 2\r\n" + kOk,
         {}, [](const auto& s) { return s.pocStatus == 2; }},
        {"POC set without a number", {}, "AT+GTPCTPOC=", kError, {}, [](const auto& s) { return s.pocStatus == 0; }},
        {"unknown triple", {}, "AT+GTPCTH2M=2,1,8", kError, {}, {}},
        {"two numbers", {}, "AT+GTPCTH2M=0,0", kError, {}, {}},
        {"four numbers", {}, "AT+GTPCTH2M=0,0,0,0", kError, {}, {}},
        {"no numbers", {}, "AT+GTPCTH2M?", kError, {}, {}},
        {"a number too long", {}, "AT+GTPCTH2M=0,0,0000000000", kError, {}, {}},
    };
    // A fresh interpreter per case keeps one case's state out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AtInterpreter at;
        AtInterpreter::VendorState state;
        if (c.script)
            c.script(state);
        at.SetState(state);
        // Each command arrives with CR LF, as it would from a terminal.
        AtInterpreter::Answer answer = at.Execute(std::string(c.line) + "\r\n");
        EXPECT_EQ(c.answer, answer.text);
        EXPECT_EQ(c.events, answer.events);
        if (c.after) {
            EXPECT_TRUE(c.after(at.State()));
        }
    }
}

TEST(AtInterpreterVendor, ScriptedStylesShapeTheAnswerPerCommandText)
{
    const struct {
        Style style;
        std::string text;
        LONGLONG delay;
        bool silent, noDeviceSupport, effect;
    } cases[] = {
        {Style::Normal, kOk, 0, false, false, true},
        {Style::LowerOk, "\r\nok\r\n", 0, false, false, true},
        {Style::MixedOk, "\r\nOk\r\n", 0, false, false, true},
        {Style::Late, kOk, 20000000, false, false, true},
        {Style::Error, kError, 0, false, false, false},
        {Style::Silent, "", 0, true, false, false},
        {Style::NoDeviceSupport, "", 0, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.style));
        AtInterpreter at;
        // The script applies only to this command text, matched without regard to case. Only Late
        // uses its delay. Error, Silent and NoDeviceSupport also stop the radio-off command from
        // taking effect.
        at.SetScript("at+gtpcth2m=2,1,3", {c.style, 20000000, 0}); // the key is case-insensitive
        AtInterpreter::Answer answer = at.Execute("AT+GTPCTH2M=2,1,3\r\n");
        EXPECT_EQ(c.text, answer.text);
        EXPECT_EQ(c.delay, answer.delay);
        EXPECT_EQ(c.silent, answer.silent);
        EXPECT_EQ(c.noDeviceSupport, answer.noDeviceSupport);
        // The effect column records whether radio-off took effect, read back as radioOn.
        EXPECT_EQ(c.effect, !at.State().radioOn);
        EXPECT_EQ(1u, at.Received().size()) << "every text is recorded, answered or not";
        EXPECT_EQ(kOk, at.Execute("AT+GTPCTH2M=2,1,4").text) << "another command is not scripted";
    }
}

TEST(AtInterpreterVendor, AScriptTakesItsCountOfCommandsThenTheModemAnswersAgain)
{
    AtInterpreter at;
    // A count of 3 answers ERROR three times, and the fourth query gets the normal answer.
    at.SetScript("AT+GTPCTPOC?", {Style::Error, 0, 3});
    std::vector<std::string> answers;
    for (int i = 0; i < 4; i++)
        answers.push_back(at.Execute("AT+GTPCTPOC?").text);
    const std::string poc = "\r\n+GTPCTPOC: poc_activate_status: 0\r\n" + kOk;
    EXPECT_EQ((std::vector<std::string>{kError, kError, kError, poc}), answers);

    at.SetScript("AT+GTPCTPOC?", {Style::Silent});
    // ClearScripts drops the script before it is ever used.
    at.ClearScripts();
    EXPECT_EQ(poc, at.Execute("AT+GTPCTPOC?").text);
}

// An "Ok" style leaves an ERROR answer alone: only a final OK changes its case.
TEST(AtInterpreterVendor, OkStylesLeaveAnErrorAnswerAlone)
{
    AtInterpreter at;
    AtInterpreter::VendorState state;
    state.grantLock = false;
    at.SetState(state);
    at.SetScript("AT+GTPCTH2M=2,1,5", {Style::LowerOk});
    // The lock is refused, so the answer stays upper-case ERROR.
    EXPECT_EQ(kError, at.Execute("AT+GTPCTH2M=2,1,5").text);
}

// A change the modem makes by itself reaches the sink at once and moves the working mode it names.
TEST(AtInterpreterVendor, RaisedEventsGoToTheSinkAndChangeTheMode)
{
    AtInterpreter at;
    // Raise builds the unsolicited line from the value, with delay 0, and returns it. 1,2,0 moves
    // the working mode from its default of 1 to 0.
    EXPECT_EQ((Event{"\r\n+GTPCTH2M: 1,2,0\r\n", 0}), at.Raise("1,2,0")) << "no sink: only returned";
    EXPECT_EQ(0u, at.State().workingMode);
    std::vector<Event> seen;
    at.SetEventSink([&](const Event& event) { seen.push_back(event); });
    at.Raise("1,2,1");
    // 1,2,1 sets mode 1, while 0,2,7 only reports and leaves the mode at 1.
    at.Raise("0,2,7");
    EXPECT_EQ((std::vector<Event>{{"\r\n+GTPCTH2M: 1,2,1\r\n", 0}, {"\r\n+GTPCTH2M: 0,2,7\r\n", 0}}), seen);
    EXPECT_EQ(1u, at.State().workingMode);
}

} // namespace
