// The filter gating the operating system's WWAN requests on the whole machine: the OS peer above the
// filter, the real miniport and the modem's AT engine below it, the modem's mode changed by its own
// events.
#include <gtest/gtest.h>

#include <host/host.h>
#include <ndiswwan.h>
#include <wdm.h>
#include <wwan_guids.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "miniport_edge.h"
#include "os_peer.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"

namespace machinetest
{
namespace
{

namespace mbim = sim::mbim;
using ::peers::OsPeer;

constexpr LONGLONG kMillisecond = 10'000;
constexpr ULONG kRestricted = 2;
constexpr ULONG kNormal = 4;
// The filter replays a faked radio-state set under this id of its own.
constexpr ULONG64 kReplayRequestId = 0x40000000000000FD;
constexpr NDIS_STATUS kDeviceBusy = NDIS_STATUS(0x80000011);

class MachineFilter : public MachineTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(machine_.Start(120 * kSecond))
            << machine_.Failed()->name << ": " << machine_.Failed()->why;
    }
    void TearDown() override
    {
        machine_.Stop();
        PassedSteps(machine_);
    }

    sim::modem::AtInterpreter& At() { return machine_.Board()->firmware.At(); }
    sim::modem::MbimFunction& Modem() { return machine_.Board()->firmware.Mbim(); }
    OsPeer& Os() { return *machine_.Os(); }

    // Waits in steps of 10 ms of host time.
    static bool Until(const std::function<bool()>& done, LONGLONG limit = 10 * kSecond)
    {
        LARGE_INTEGER step;
        step.QuadPart = -10 * kMillisecond;
        const LONGLONG end = host::ClockNow() + limit;
        while (!done()) {
            if (host::ClockNow() >= end)
                return false;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        return true;
    }

    bool AtReceivedSince(size_t from, const std::string& line)
    {
        const std::vector<std::string> lines = At().Received();
        return std::find(lines.begin() + std::min(from, lines.size()), lines.end(), line) != lines.end();
    }

    // Lets the start's last steps end: nothing new reaches the modem's AT engine for a second.
    void Settle()
    {
        size_t seen = At().Received().size();
        LONGLONG quietSince = host::ClockNow();
        ASSERT_TRUE(Until([&] {
            const size_t now = At().Received().size();
            if (now != seen) {
                seen = now;
                quietSince = host::ClockNow();
            }
            return host::ClockNow() - quietSince >= kSecond;
        }));
    }

    // The modem changes its working mode by itself and the filter confirms the change.
    void ModemSwitches(const char* event, const char* confirm, ULONG published)
    {
        const size_t from = At().Received().size();
        At().Raise(event);
        ASSERT_TRUE(Until([&] {
            return Machine::FilterWorkingMode() == published && AtReceivedSince(from, confirm);
        })) << "after ("
            << event << ") the control device reads " << Machine::FilterWorkingMode();
    }

    std::optional<OsPeer::Indication> IndicationOf(NDIS_STATUS code, ULONG64 requestId)
    {
        for (const OsPeer::Indication& seen : Os().Indications())
            if (seen.code == code && seen.requestId == requestId)
                return seen;
        return std::nullopt;
    }

    // The RADIO_STATE sets the modem's MBIM function took, in order: their SwRadioState each.
    std::vector<ULONG> ModemRadioSets()
    {
        std::vector<ULONG> sets;
        for (const mbim::Bytes& bytes : Modem().Commands()) {
            std::optional<mbim::Message> command = mbim::Parse(bytes);
            if (command.has_value() && command->service == mbim::kBasicConnect &&
                command->cid == mbim::kCidRadioState && command->commandType == 1 &&
                command->information.size() >= sizeof(ULONG))
                sets.push_back(mbim::ReadU32(command->information, 0));
        }
        return sets;
    }

    // The ids of the radio-state requests that reached the miniport, in order.
    std::vector<ULONG64> MiniportRadioRequests()
    {
        std::vector<ULONG64> ids;
        for (const ::peers::MiniportEdge::Received& received : machine_.Edge()->Requests())
            if (received.oid == OID_WWAN_RADIO_STATE)
                ids.push_back(received.requestId);
        return ids;
    }

    // The filter alone answers the OS's radio requests here: the service's radio wish, which would turn
    // each radio change the OS hears into mode switches of its own, stays out of it.
    static sim::machine::MachineConfig Config()
    {
        sim::machine::MachineConfig config;
        config.followRadio = false;
        return config;
    }

    Machine machine_{Config()};
};

WWAN_RADIO_STATE RadioStateIn(const OsPeer::Indication& indication)
{
    NDIS_WWAN_RADIO_STATE record{};
    memcpy(&record, indication.buffer.data(), std::min(indication.buffer.size(), sizeof(record)));
    EXPECT_EQ(WWAN_STATUS_SUCCESS, record.uStatus);
    return record.RadioState;
}

// The restricted mode keeps the modem out of the OS's radio requests: a query is answered from the
// copy the filter kept of the last radio-state answer, and a set is answered by the filter itself, the
// modem asked neither; the set is replayed to the modem once it is back in its normal mode.
TEST_F(MachineFilter, TheRestrictedModeAnswersRadioRequestsItselfAndReplaysTheSetOnceNormal)
{
    constexpr ULONG64 kRadioOn = 0x5EED0201;
    constexpr ULONG64 kCachedQuery = 0x5EED0202;
    constexpr ULONG64 kFakedOff = 0x5EED0203;
    constexpr ULONG64 kFakedOn = 0x5EED0204;
    ASSERT_NO_FATAL_FAILURE(Settle());
    if (Machine::FilterWorkingMode() != kNormal) {
        ASSERT_NO_FATAL_FAILURE(ModemSwitches("1,2,0", "AT+GTPCTH2M=1,1,0", kNormal));
    }

    // In the normal mode the set reaches the modem and its answer is what the filter keeps.
    std::vector<ULONG> radioSets = ModemRadioSets();
    Os().Set(OID_WWAN_RADIO_STATE, ::peers::wwanbuf::SetRadioState(WwanRadioOn), kRadioOn);
    std::optional<OsPeer::Indication> answered;
    ASSERT_TRUE(
        Until([&] { return (answered = IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kRadioOn)).has_value(); }));
    EXPECT_EQ(WwanRadioOn, RadioStateIn(*answered).SwRadioState);
    radioSets.push_back(WwanRadioOn);
    ASSERT_EQ(radioSets, ModemRadioSets());

    ASSERT_NO_FATAL_FAILURE(ModemSwitches("1,2,1", "AT+GTPCTH2M=1,1,1", kRestricted));
    const size_t atBefore = At().Received().size();
    std::vector<ULONG64> miniportRadio = MiniportRadioRequests();

    EXPECT_EQ(NDIS_STATUS_PENDING,
              Os().Query(OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_RADIO_STATE), kCachedQuery));
    std::optional<OsPeer::Indication> cached;
    ASSERT_TRUE(Until(
        [&] { return (cached = IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kCachedQuery)).has_value(); }));
    EXPECT_EQ(answered->buffer, cached->buffer);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, Os().CompletionOf(kCachedQuery)->status);

    EXPECT_EQ(NDIS_STATUS_PENDING,
              Os().Set(OID_WWAN_RADIO_STATE, ::peers::wwanbuf::SetRadioState(WwanRadioOff), kFakedOff));
    std::optional<OsPeer::Indication> faked;
    ASSERT_TRUE(
        Until([&] { return (faked = IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kFakedOff)).has_value(); }));
    EXPECT_EQ(WwanRadioOff, RadioStateIn(*faked).SwRadioState);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, Os().CompletionOf(kFakedOff)->status);

    // Neither request went below the filter, nor did the filter ask the modem to switch for them.
    EXPECT_EQ(miniportRadio, MiniportRadioRequests());
    EXPECT_EQ(radioSets, ModemRadioSets());
    EXPECT_FALSE(AtReceivedSince(atBefore, "AT+GTPCTH2M=2,1,1"));

    // Back in the normal mode the OS's wish reaches the modem under the filter's own id; its answer
    // stays with the filter.
    ASSERT_NO_FATAL_FAILURE(ModemSwitches("1,2,0", "AT+GTPCTH2M=1,1,0", kNormal));
    radioSets.push_back(WwanRadioOff);
    ASSERT_TRUE(Until([&] { return ModemRadioSets() == radioSets; }))
        << ModemRadioSets().size() << " radio sets reached the modem";
    miniportRadio.push_back(kReplayRequestId);
    EXPECT_EQ(miniportRadio, MiniportRadioRequests());
    EXPECT_FALSE(IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kReplayRequestId).has_value());

    // A set faked again is still waiting for its replay when the machine stops: the filter's unload lets
    // go of it (the stop's unload checks would report it otherwise).
    ASSERT_NO_FATAL_FAILURE(ModemSwitches("1,2,1", "AT+GTPCTH2M=1,1,1", kRestricted));
    Os().Set(OID_WWAN_RADIO_STATE, ::peers::wwanbuf::SetRadioState(WwanRadioOn), kFakedOn);
    EXPECT_TRUE(Until([&] { return IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kFakedOn).has_value(); }));
}

// In POC mode, which the filter learns from the modem at a resume, the OS's AT commands reach the modem
// only when the allow-list holds them, and the gated OIDs but the radio's are refused; the OS's own POC
// command that ends the mode lets everything through again.
TEST_F(MachineFilter, PocModeRefusesAtCommandsOutsideTheAllowListUntilItEnds)
{
    constexpr ULONG64 kResumeQuery = 0x5EED0301;
    constexpr ULONG64 kConnect = 0x5EED0302;
    constexpr ULONG64 kRadioOff = 0x5EED0303;
    ASSERT_NO_FATAL_FAILURE(Settle());
    sim::modem::AtInterpreter::VendorState state = At().State();
    state.pocStatus = 1;
    At().SetState(state);
    const size_t syncFrom = At().Received().size();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Os().SetPower(NdisDeviceStateD3));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Os().SetPower(NdisDeviceStateD0));
    Os().Query(OID_WWAN_DEVICE_CAPS, 64, kResumeQuery);
    ASSERT_TRUE(Until([&] { return Os().CompletionOf(kResumeQuery).has_value(); }));
    ASSERT_TRUE(AtReceivedSince(syncFrom, "AT+GTPCTPOC?"));

    EXPECT_EQ(NDIS_STATUS_PENDING, Os().Set(OID_WWAN_CONNECT, ::peers::wwanbuf::Connect(0), kConnect));
    ASSERT_TRUE(Until([&] { return Os().CompletionOf(kConnect).has_value(); }));
    EXPECT_EQ(kDeviceBusy, Os().CompletionOf(kConnect)->status);
    EXPECT_TRUE(Modem().ActiveSessions().empty());
    // The radio is the OS's to switch even so.
    const size_t radioSets = ModemRadioSets().size();
    Os().Set(OID_WWAN_RADIO_STATE, ::peers::wwanbuf::SetRadioState(WwanRadioOff), kRadioOff);
    EXPECT_TRUE(Until([&] { return IndicationOf(NDIS_STATUS_WWAN_RADIO_STATE, kRadioOff).has_value(); }));
    EXPECT_EQ(radioSets + 1, ModemRadioSets().size());

    struct Case {
        const char* text;
        bool reachesModem;
    };
    const Case cases[] = {
        {"AT+CMGS=\"5550100\"", false}, {"at+cgsn", true},       // the allow-list ignores case
        {"AT+GTPCTPOC=2", true},                                 // keeps POC mode
        {"AT+CMGS=\"5550101\"", false}, {"AT+GTPCTPOC=0", true}, // ends it
        {"AT+CMGS=\"5550102\"", true},
    };
    ULONG64 requestId = 0x5EED0310;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t from = At().Received().size();
        Os().Set(OID_WWAN_DEVICE_SERVICE_COMMAND,
                 ::peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, std::string(c.text) + "\r\n"),
                 ++requestId);
        ASSERT_TRUE(Until([&] { return Os().CompletionOf(requestId).has_value(); }));
        if (!c.reachesModem) {
            EXPECT_EQ(kDeviceBusy, Os().CompletionOf(requestId)->status);
            EXPECT_EQ(from, At().Received().size());
            continue;
        }
        EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, Os().CompletionOf(requestId)->status);
        EXPECT_TRUE(Until(
            [&] { return IndicationOf(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, requestId).has_value(); }));
        EXPECT_TRUE(AtReceivedSince(from, c.text));
    }
}

} // namespace
} // namespace machinetest
