// The modem's NMEA stream on "ccci_sap_gnss": the sentences and their checksums, and the stream over
// both CLDMA engines on the host clock (it starts at the host's first write, one fix per period).
#include <gtest/gtest.h>

#include <host/host.h>

#include "modem_firmware_rig.h"

namespace {

using namespace fwtest;

constexpr LONGLONG kMs = 10'000;
constexpr LONGLONG kSecond = 1000 * kMs;

std::vector<UCHAR> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The sentences of a frame, each checked on its own: "$", a body, "*", two upper-case hex digits that
// are the XOR of the body, CR LF.
std::vector<std::string> Sentences(const std::string& frame)
{
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at < frame.size()) {
        size_t end = frame.find("\r\n", at);
        EXPECT_NE(std::string::npos, end) << frame;
        if (end == std::string::npos)
            break;
        std::string sentence = frame.substr(at, end - at);
        at = end + 2;
        size_t star = sentence.find('*');
        EXPECT_TRUE(sentence.starts_with('$') && star == sentence.size() - 3) << sentence;
        if (star != sentence.size() - 3)
            continue;
        std::string body = sentence.substr(1, star - 1);
        UCHAR sum = 0;
        for (char c : body)
            sum ^= static_cast<UCHAR>(c);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", sum);
        EXPECT_EQ(hex, sentence.substr(star + 1)) << sentence;
        bodies.push_back(body);
    }
    return bodies;
}

std::string Field(const std::string& body, size_t index)
{
    size_t at = 0;
    for (size_t i = 0; i < index; i++)
        at = body.find(',', at) + 1;
    return body.substr(at, body.find(',', at) - at);
}

TEST(ModemNmea, ChecksumIsTheXorBetweenDollarAndStarInUpperCaseHex)
{
    EXPECT_EQ("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
              NmeaStream::Sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    EXPECT_EQ("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
              NmeaStream::Sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    EXPECT_EQ("$\xA0*A0\r\n", NmeaStream::Sentence("\xA0"));
    EXPECT_EQ("$*00\r\n", NmeaStream::Sentence(""));
}

// A fix is a GGA and an RMC sentence with the same UTC time; the RMC date moves on at midnight.
TEST(ModemNmea, FixCarriesTheUtcTimeOfItsOffsetInBothSentences)
{
    const struct {
        ULONG64 utc; // 100 ns units
        const char* time;
        const char* date;
    } cases[] = {
        {0, "000000.00", "010126"},
        {static_cast<ULONG64>(kSecond), "000001.00", "010126"},
        {static_cast<ULONG64>(250 * kMs), "000000.25", "010126"},
        {static_cast<ULONG64>(3661 * kSecond + 500 * kMs), "010101.50", "010126"},
        {static_cast<ULONG64>(86399 * kSecond + 990 * kMs), "235959.99", "010126"},
        {static_cast<ULONG64>(86400 * kSecond), "000000.00", "020126"},
        {static_cast<ULONG64>(31 * 86400 * kSecond), "000000.00", "010226"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        auto bodies = Sentences(NmeaStream::Fix(c.utc));
        ASSERT_EQ(2u, bodies.size());
        EXPECT_EQ("GPGGA", Field(bodies[0], 0));
        EXPECT_EQ(c.time, Field(bodies[0], 1));
        EXPECT_EQ("GPRMC", Field(bodies[1], 0));
        EXPECT_EQ(c.time, Field(bodies[1], 1));
        EXPECT_EQ("A", Field(bodies[1], 2));
        EXPECT_EQ(c.date, Field(bodies[1], 9));
        EXPECT_EQ(Field(bodies[0], 2), Field(bodies[1], 3)) << "one position in both";
    }
}

class ModemNmeaStream : public ::testing::Test {
protected:
    const Port& port = *PortByHostRx(kGnssHostRx);
    FirmwareRig rig{ExecutionMode::Threaded};

    // The next `count` frames on 0x1004 with the host time they were taken at; none when they do not
    // come within `limit`.
    std::vector<std::string> Take(ULONG count, LONGLONG limit, LONGLONG* at = nullptr)
    {
        std::vector<std::string> texts;
        for (const Received& frame : rig.TakeWhenFilled(port.core, port.rxq, count, limit)) {
            auto data = frame.data();
            texts.emplace_back(data.begin(), data.end());
        }
        if (at != nullptr)
            *at = host::ClockNow();
        return texts;
    }
};

TEST_F(ModemNmeaStream, StartsAtTheHostsFirstWriteWithOneFixPerPeriodAndNoEcho)
{
    EXPECT_TRUE(Take(1, 3 * kSecond).empty()) << "nothing before the host asks";
    const LONGLONG start = host::ClockNow();
    rig.SendData(kGnssHostTx, Bytes("$PSTART*00\r\n"));
    for (ULONG64 i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        LONGLONG at = 0;
        EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(i * kSecond)}, Take(1, 5 * kSecond, &at));
        EXPECT_GE(at - start, static_cast<LONGLONG>(i + 1) * kSecond);
        EXPECT_LT(at - start, static_cast<LONGLONG>(i + 2) * kSecond);
    }
    rig.SendData(kGnssHostTx, Bytes("more")); // a second write neither echoes nor restarts
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(3 * kSecond)}, Take(1, 5 * kSecond));
    auto writes = rig.firmware.Frames(kGnssHostTx);
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(Bytes("$PSTART*00\r\n"), writes[0].data);
}

TEST_F(ModemNmeaStream, KnobsSetThePeriodPauseAndBurst)
{
    NmeaStream& nmea = rig.firmware.Nmea();
    nmea.SetPeriod(250 * kMs);
    rig.SendData(kGnssHostTx, Bytes("start"));
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(0)}, Take(1, kSecond));
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(250 * kMs)}, Take(1, kSecond));

    nmea.SetEnabled(false);
    EXPECT_TRUE(Take(1, 2 * kSecond).empty());
    EXPECT_TRUE(nmea.Running());

    // A burst goes out at once, each fix its own frame, the times going on.
    nmea.Burst(5);
    std::vector<std::string> burst = Take(5, kMs);
    ASSERT_EQ(5u, burst.size());
    for (ULONG64 i = 0; i < 5; i++)
        EXPECT_EQ(NmeaStream::Fix((2 + i) * 250 * kMs), burst[i]);

    nmea.SetEnabled(true);
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(7 * 250 * kMs)}, Take(1, kSecond));
    EXPECT_EQ(8u, nmea.FixesSent());
}

// A restart of the modem stops the stream; the next write starts it again from 000000.00.
TEST_F(ModemNmeaStream, PowerOnStopsTheStreamUntilTheHostAsksAgain)
{
    rig.SendData(kGnssHostTx, Bytes("start"));
    ASSERT_EQ(1u, Take(1, 2 * kSecond).size());
    rig.firmware.PowerOn();
    EXPECT_FALSE(rig.firmware.Nmea().Running());
    EXPECT_TRUE(Take(1, 3 * kSecond).empty());
    rig.SendData(kGnssHostTx, Bytes("start"));
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(0)}, Take(1, 2 * kSecond));
}

TEST_F(ModemNmeaStream, StartsUnaskedOnceTheSapHandshakeIsDone)
{
    rig.firmware.SetNmeaStartUnasked(true);
    auto running = [&] { return rig.firmware.Nmea().Running(); };
    rig.SendControl(kCtrlHostTx, kCtrlRuntimeReply, 0);
    EXPECT_FALSE(rig.firmware.Wait(running, kSecond)) << "the MD core's reply starts nothing";
    rig.SendControl(kSapCtrlHostTx, kCtrlRuntimeReply, 0);
    EXPECT_TRUE(rig.firmware.Wait(running, kSecond));
    EXPECT_EQ(std::vector<std::string>{NmeaStream::Fix(0)}, Take(1, 2 * kSecond));
}

TEST_F(ModemNmeaStream, AnExceptionStopsTheStream)
{
    rig.SendData(kGnssHostTx, Bytes("start"));
    ASSERT_EQ(1u, Take(1, 2 * kSecond).size());
    rig.firmware.RaiseException();
    EXPECT_FALSE(rig.firmware.Nmea().Running());
}

} // namespace
