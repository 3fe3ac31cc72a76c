// The modem's AT port on "ttyC0": the host's bytes in frames on 0x200C, the echo and the answers in
// frames on 0x200A, through both CLDMA engines.
#include <gtest/gtest.h>

#include <host/host.h>

#include "host_test.h"
#include "modem_firmware_rig.h"

namespace {

using namespace fwtest;

constexpr LONGLONG kMs = 10'000;

std::vector<UCHAR> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> Texts(const std::vector<Received>& frames)
{
    std::vector<std::string> texts;
    for (const Received& frame : frames) {
        auto data = frame.data();
        texts.emplace_back(data.begin(), data.end());
    }
    return texts;
}

// Every frame the host sends, then everything that came back on 0x200A, in order.
std::vector<std::string> Exchange(FirmwareRig& rig, const std::vector<std::string>& frames)
{
    for (const std::string& frame : frames)
        rig.SendData(kAtHostTx, Bytes(frame));
    return Texts(rig.Take(kAtHostRx));
}

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kIdent = "\r\nWWAN Sim Modem 5G\r\n" + kOk;

TEST(ModemAtResponder, EchoesEachFrameThenAnswersTheLinesItEnds)
{
    const struct {
        const char* name;
        std::vector<std::string> sent;
        std::vector<std::string> back;
    } cases[] = {
        {"one line", {"AT\r"}, {"AT\r", kOk}},
        {"a line across frames", {"A", "t", "I\r\n"}, {"A", "t", "I\r\n", kIdent}},
        {"two lines in a frame", {"AT\rATI\r"}, {"AT\rATI\r", kOk, kIdent}},
        {"the LF after a CR in the next frame", {"AT\r", "\nAT+CSQ\r"},
         {"AT\r", kOk, "\nAT+CSQ\r", "\r\n+CSQ: 20,99\r\n" + kOk}},
        {"an LF elsewhere belongs to the line", {"\n\nAT\r"}, {"\n\nAT\r"}},
        {"an unknown command", {"AT+NOPE\r"}, {"AT+NOPE\r", kError}},
        {"not a command", {"hello\r", "\r\n", "A\r"}, {"hello\r", "\r\n", "A\r"}},
        {"no CR yet", {"AT"}, {"AT"}},
        {"echo off and on", {"ATE0\r", "AT\r", "ate1\r", "AT\r"}, {"ATE0\r", kOk, kOk, kOk, "AT\r", kOk}},
        {"echo off in a frame with more lines", {"ATE0\rAT\r", "AT\r"}, {"ATE0\rAT\r", kOk, kOk, kOk}},
        {"an indication follows its answer", {"AT+GTPCTH2M=2,1,6\r"},
         {"AT+GTPCTH2M=2,1,6\r", kOk, "\r\n+GTPCTH2M: 2,2,0\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareRig rig;
        EXPECT_EQ(c.back, Exchange(rig, c.sent));
    }
}

// A line of 512 bytes is a line; one byte more and it is discarded and answered ERROR at its CR, the
// next line served as usual.
TEST(ModemAtResponder, ALineOverTheLimitIsAnsweredErrorAtItsCr)
{
    for (size_t length : {AtResponder::kMaxLine, AtResponder::kMaxLine + 1, 3 * AtResponder::kMaxLine}) {
        SCOPED_TRACE(length);
        FirmwareRig rig;
        rig.firmware.At().Execute("ATE0");
        std::string line = "AT" + std::string(length - 2, '+');
        for (size_t at = 0; at < line.size(); at += 100) // across frames
            rig.SendData(kAtHostTx, Bytes(line.substr(at, 100)));
        // At the limit "AT++++..." is run and refused as unknown; over it, it is never run.
        EXPECT_EQ((std::vector<std::string>{kError, kOk}), Exchange(rig, {"\r", "AT\r"}));
        EXPECT_EQ(length > AtResponder::kMaxLine ? 2u : 3u, rig.firmware.At().Received().size());
    }
}

TEST(ModemAtResponder, ALongLineThatIsNoCommandIsIgnoredUpToTheLimit)
{
    FirmwareRig rig;
    rig.firmware.At().Execute("ATE0");
    EXPECT_TRUE(Exchange(rig, {std::string(AtResponder::kMaxLine, 'x') + "\r"}).empty());
    EXPECT_EQ(std::vector<std::string>{kError}, Exchange(rig, {std::string(AtResponder::kMaxLine + 1, 'x') + "\r"}));
}

TEST(ModemAtResponder, ASilentPortSendsNothingButTheLinesStillReachTheModem)
{
    FirmwareRig rig;
    rig.firmware.AtPort().SetSilent(true);
    EXPECT_TRUE(Exchange(rig, {"ATE0\r", "AT\r"}).empty());
    EXPECT_FALSE(rig.firmware.At().Echo());
    rig.firmware.AtPort().SetSilent(false);
    EXPECT_EQ(std::vector<std::string>{kOk}, Exchange(rig, {"AT\r"}));
}

// A restart of the firmware drops a partial line and brings echo back.
TEST(ModemAtResponder, PowerOnDropsThePartialLine)
{
    FirmwareRig rig;
    Exchange(rig, {"ATE0\r", "AT+CS"});
    rig.firmware.PowerOn();
    EXPECT_EQ((std::vector<std::string>{"Q\r"}), Exchange(rig, {"Q\r"}));
}

// On the host clock: the echo at once, the answer the knob's delay later, a late-scripted answer later
// still, and its indication after it.
TEST(ModemAtResponderThreaded, AnswersWaitForTheDelaysOnTheHostClock)
{
    FirmwareRig rig(ExecutionMode::Threaded);
    const Port& port = *PortByHostRx(kAtHostRx);
    auto takeOne = [&](LONGLONG* at) {
        auto frames = rig.TakeWhenFilled(port.core, port.rxq, 1, 10'000 * kMs);
        *at = host::ClockNow();
        return Texts(frames);
    };
    rig.firmware.AtPort().SetAnswerDelay(300 * kMs);
    rig.firmware.At().SetScript("AT+GTPCTH2M=2,1,1", {AtInterpreter::Style::Late, 200 * kMs});
    AtInterpreter::VendorState state;
    state.switchDelay = 1000 * kMs;
    rig.firmware.At().SetState(state);

    const LONGLONG start = host::ClockNow();
    rig.SendData(kAtHostTx, Bytes("AT+GTPCTH2M=2,1,1\r"));
    LONGLONG echoAt, answerAt, eventAt;
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=2,1,1\r"}, takeOne(&echoAt));
    EXPECT_EQ(std::vector<std::string>{kOk}, takeOne(&answerAt));
    EXPECT_EQ(std::vector<std::string>{"\r\n+GTPCTH2M: 1,2,0\r\n"}, takeOne(&eventAt));
    EXPECT_LT(echoAt - start, 300 * kMs);
    EXPECT_GE(answerAt - start, 500 * kMs);
    EXPECT_LT(answerAt - start, 1500 * kMs);
    EXPECT_GE(eventAt - start, 1500 * kMs);
    EXPECT_EQ(0u, rig.firmware.At().State().workingMode);
}

} // namespace
