// The miniport edge below the filter: its MBIM translations and its scripted responder, seen from the
// operating system with no filter attached.
#include "host_test.h"
#include "miniport_edge.h"
#include "os_peer.h"

#include <gtest/gtest.h>

#include <host/host.h>
#include <wwan_guids.h>

#include "sim/mbim/mbim.h"

namespace
{

// Every test gets a fresh MBIM host, OS peer and edge; SetUp binds the OS peer to the edge, and
// TearDown quiesces the host so the edge's threads are finished before the members are destroyed.
class MiniportEdgeTest : public ::testing::Test
{
  protected:
    void SetUp() override { os.Attach(edge.Edge()); }
    void TearDown() override { host::Quiesce(); }
    // Copies the start of an indication buffer into a record; a short buffer fails the EXPECT_GE
    // check, and the bytes it lacks stay zero from the value-initialised record.
    template <typename T> static T Record(const std::vector<UCHAR>& bytes)
    {
        T record{};
        EXPECT_GE(bytes.size(), sizeof(T));
        memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(T)));
        return record;
    }

    peers::FakeMbimHost mbim;
    peers::OsPeer os;
    // Declared last because it is built from the addresses of mbim and os, and members are
    // initialised in declaration order.
    peers::MiniportEdge edge{&mbim, &os};
};

TEST_F(MiniportEdgeTest, ADeviceServiceCommandBecomesMbimAndItsAnswerAResponseIndication)
{
    // The same command is sent once as a set (id 5) and once as a query (id 6); each becomes its
    // own MBIM command, with a distinct transaction id and the matching type.
    std::vector<UCHAR> command = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, "AT+CGSN\r\n");
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_DEVICE_SERVICE_COMMAND, command, 5));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED,
              os.Send(NdisRequestQueryInformation, OID_WWAN_DEVICE_SERVICE_COMMAND, command, 6));
    std::vector<peers::MbimCommand> sent = mbim.Commands();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(peers::MbimSet, sent[0].type);
    EXPECT_EQ(peers::MbimQuery, sent[1].type);
    EXPECT_NE(sent[0].transactionId, sent[1].transactionId);
    EXPECT_TRUE(IsEqualGUID(AT_SERVICE_UUID, peers::GuidOfMbimServiceId(sent[0].service)));

    const struct {
        ULONG mbim;
        WWAN_STATUS wwan;
    } statuses[] = {{0, WWAN_STATUS_SUCCESS}, {9, 0xC004000A}, {21, WWAN_STATUS_INVALID_PARAMETERS},
                    {0x87430001, WWAN_STATUS_FAILURE}};
    for (const auto& s : statuses)
        EXPECT_EQ(s.wwan, peers::WwanStatusOfMbim(s.mbim)) << s.mbim;

    // The query is answered first, so its response is seen[0], with id 6; the second answer to
    // sent[0] is dropped, leaving two indications.
    mbim.Done(sent[1], peers::kMbimStatusSuccess, {'O', 'K'});
    mbim.Done(sent[0], peers::kMbimStatusNoDeviceSupport, {});
    mbim.Done(sent[0], peers::kMbimStatusSuccess, {}); // a second answer to one id is not indicated
    std::vector<peers::OsPeer::Indication> seen = os.Indications();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(6u, seen[0].requestId);
    EXPECT_EQ(os.RequestHandle(), seen[0].destination);
    auto answer = Record<NDIS_WWAN_DEVICE_SERVICE_RESPONSE>(seen[0].buffer);
    EXPECT_EQ(0u, answer.uStatus);
    EXPECT_EQ(2u, answer.Response.uDataSize);
    // The response payload begins 32 bytes into the buffer, after the fixed record, and holds
    // exactly the two answered bytes.
    EXPECT_EQ(std::vector<UCHAR>({'O', 'K'}), std::vector<UCHAR>(seen[0].buffer.begin() + 32, seen[0].buffer.end()));
    EXPECT_EQ(0xC004000Au, Record<NDIS_WWAN_DEVICE_SERVICE_RESPONSE>(seen[1].buffer).uStatus);

    // An indication of a device service is an event with RequestId 0.
    mbim.Indicate(MODEM_EVENT_SERVICE_UUID, 1, {'+', 'X'});
    seen = os.Indications();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, seen[2].code);
    EXPECT_EQ(0u, seen[2].requestId);
    auto event = Record<NDIS_WWAN_DEVICE_SERVICE_EVENT>(seen[2].buffer);
    EXPECT_TRUE(IsEqualGUID(MODEM_EVENT_SERVICE_UUID, event.DeviceServiceEvent.DeviceServiceGuid));
    EXPECT_EQ(1u, event.DeviceServiceEvent.EventID);
    EXPECT_EQ(2u, event.DeviceServiceEvent.uDataSize);
}

TEST_F(MiniportEdgeTest, ARadioStateSetBecomesBasicConnectAndComesBackAsRadioState)
{
    // Setting the radio off becomes a basic-connect radio-state command whose data is the ULONG 0.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_RADIO_STATE, peers::wwanbuf::SetRadioState(WwanRadioOff), 3));
    ASSERT_EQ(1u, mbim.Commands().size());
    peers::MbimCommand command = mbim.Commands()[0];
    EXPECT_TRUE(IsEqualGUID(peers::kMbimBasicConnect, peers::GuidOfMbimServiceId(command.service)));
    EXPECT_EQ(peers::kMbimCidRadioState, command.cid);
    EXPECT_EQ(std::vector<UCHAR>({0, 0, 0, 0}), command.data);
    // The answer and the later indication each carry two little-endian ULONGs, hardware state
    // first and software state second: both report hardware on, with software off and then on.
    mbim.Done(command, peers::kMbimStatusSuccess, {1, 0, 0, 0, 0, 0, 0, 0});
    mbim.Indicate(peers::kMbimBasicConnect, peers::kMbimCidRadioState, {1, 0, 0, 0, 1, 0, 0, 0});
    std::vector<peers::OsPeer::Indication> seen = os.Indications();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(3u, seen[0].requestId);
    EXPECT_EQ(0u, seen[1].requestId);
    const WWAN_RADIO expectedSw[] = {WwanRadioOff, WwanRadioOn};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(NDIS_STATUS_WWAN_RADIO_STATE, seen[i].code);
        auto radio = Record<NDIS_WWAN_RADIO_STATE>(seen[i].buffer);
        EXPECT_EQ(16, radio.Header.Size);
        EXPECT_EQ(WwanRadioOn, radio.RadioState.HwRadioState);
        EXPECT_EQ(expectedSw[i], radio.RadioState.SwRadioState);
    }
}

TEST_F(MiniportEdgeTest, AConnectScriptedToTheDeviceBecomesTheMbimConnectAndComesBackAsContextState)
{
    // The MbimConnect rule sends OID_WWAN_CONNECT to the device as an MBIM connect command.
    peers::MiniportEdge::Rule toDevice;
    toDevice.kind = peers::MiniportEdge::Rule::MbimConnect;
    edge.Script(OID_WWAN_CONNECT, toDevice);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(3), 21));
    // Connect(3) activates session 3 with the access string "internet"; Connect(5, 0) asks for a
    // deactivation of session 5.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(5, 0), 22));
    std::vector<peers::MbimCommand> sent = mbim.Commands();
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(IsEqualGUID(peers::kMbimBasicConnect, peers::GuidOfMbimServiceId(sent[0].service)));
    EXPECT_EQ(sim::mbim::kCidConnect, sent[0].cid);
    EXPECT_EQ(peers::MbimSet, sent[0].type);
    std::optional<sim::mbim::ConnectSet> activate = sim::mbim::ParseConnectSetInfo(sent[0].data);
    ASSERT_TRUE(activate);
    EXPECT_EQ(3u, activate->sessionId);
    EXPECT_EQ(sim::mbim::kActivationActivate, activate->activationCommand);
    EXPECT_EQ(u"internet", activate->accessString);
    EXPECT_EQ(sim::mbim::kActivationDeactivate, sim::mbim::ParseConnectSetInfo(sent[1].data)->activationCommand);

    // Activated as asked; a failure without a record still names the connection.
    mbim.Done(sent[0], peers::kMbimStatusSuccess,
              sim::mbim::BuildConnectInfo({3, sim::mbim::kActivationStateActivated, 0, sim::mbim::kIpV4,
                                           sim::mbim::kContextTypeInternet, 0}));
    // A failure with no connect record is still indicated as a context state for connection 5,
    // with activation state 0.
    mbim.Done(sent[1], 16, {}); // context not activated
    std::vector<peers::OsPeer::Indication> seen = os.Indications();
    ASSERT_EQ(2u, seen.size());
    const struct {
        ULONG64 requestId;
        WWAN_STATUS status;
        ULONG connection;
        ULONG activation;
    } expected[] = {{21, WWAN_STATUS_SUCCESS, 3, sim::mbim::kActivationStateActivated},
                    {22, WWAN_STATUS_CONTEXT_NOT_ACTIVATED, 5, 0}};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(NDIS_STATUS_WWAN_CONTEXT_STATE, seen[i].code);
        EXPECT_EQ(expected[i].requestId, seen[i].requestId);
        auto state = Record<NDIS_WWAN_CONTEXT_STATE>(seen[i].buffer);
        EXPECT_EQ(expected[i].status, state.uStatus);
        EXPECT_EQ(expected[i].connection, state.ContextState.ConnectionId);
        EXPECT_EQ(expected[i].activation, state.ContextState.ActivationState);
    }
    EXPECT_EQ(sim::mbim::kIpV4, Record<NDIS_WWAN_CONTEXT_STATE>(seen[0].buffer).ContextState.IPType);

    // No session beyond the device's eight, no short record, no query: nothing goes to the device.
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(8), 23));
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, os.Set(OID_WWAN_CONNECT, std::vector<UCHAR>(64), 24));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, os.Query(OID_WWAN_CONNECT, 64, 25));
    EXPECT_EQ(2u, mbim.Commands().size());
}

TEST_F(MiniportEdgeTest, ATranslationThatCannotBeSentFails)
{
    std::vector<UCHAR> overstated = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, "AT");
    overstated[24] = 50; // uDataSize beyond the buffer
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, os.Set(OID_WWAN_DEVICE_SERVICE_COMMAND, overstated, 1));
    // Four bytes are too short for a radio-state set.
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, os.Set(OID_WWAN_RADIO_STATE, std::vector<UCHAR>(4), 2));
    // With the MBIM session closed, a valid set fails outright and no command is recorded.
    mbim.sessionOpen = false;
    EXPECT_EQ(NDIS_STATUS_FAILURE, os.Set(OID_WWAN_RADIO_STATE, peers::wwanbuf::SetRadioState(WwanRadioOn), 3));
    EXPECT_TRUE(mbim.Commands().empty());
}

TEST_F(MiniportEdgeTest, TheScriptedResponderAnswersIndicatesAfterwardsAndRecordsCancels)
{
    peers::MiniportEdge::Rule later;
    // IndicationRequired completes the set with NDIS_STATUS_INDICATION_REQUIRED and later
    // indicates the scripted code and bytes under the same request id, 11.
    later.kind = peers::MiniportEdge::Rule::IndicationRequired;
    later.indicationCode = NDIS_STATUS_WWAN_PIN_INFO;
    later.indication = {1, 2, 3};
    edge.Script(OID_WWAN_PIN, later);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_PIN, std::vector<UCHAR>(8), 11));
    // The answer is indicated after the completion, from the edge's own thread: it may be seen at once.
    host::Quiesce();
    ASSERT_EQ(1u, os.Indications().size());
    EXPECT_EQ(11u, os.Indications()[0].requestId);
    EXPECT_EQ(NDIS_STATUS_WWAN_PIN_INFO, os.Indications()[0].code);

    peers::MiniportEdge::Rule never;
    // A Never rule leaves the request pending; the cancel is recorded by the edge and the request
    // completes with NDIS_STATUS_REQUEST_ABORTED.
    never.kind = peers::MiniportEdge::Rule::Never;
    edge.Script(OID_WWAN_SMS_READ, never);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_SMS_READ, 64, 12));
    os.Cancel(12);
    EXPECT_EQ(std::vector<ULONG64>{12}, edge.Cancels());
    EXPECT_EQ(NDIS_STATUS_REQUEST_ABORTED, os.CompletionOf(12)->status);
    // An OID without a rule or a translation is answered as not supported.
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, os.Query(OID_WWAN_HOME_PROVIDER, 64, 13));
}

// A long run takes what the edge and the host recorded as it goes, and drops the commands the host will
// never answer: nothing stays behind, and an answer to a dropped command is indicated to no one.
TEST_F(MiniportEdgeTest, WhatIsTakenOrForgottenIsGone)
{
    peers::MiniportEdge::Rule never;
    never.kind = peers::MiniportEdge::Rule::Never;
    edge.Script(OID_WWAN_SMS_READ, never);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_SMS_READ, 64, 1));
    os.Cancel(1);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_RADIO_STATE, peers::wwanbuf::SetRadioState(WwanRadioOn), 2));

    // TakeRequests returns the recorded requests and empties the log: the SMS read, then the radio
    // state. Only the radio state reached the MBIM host, so one command is taken.
    std::vector<peers::MiniportEdge::Received> requests = edge.TakeRequests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(OID_WWAN_RADIO_STATE, requests[1].oid);
    EXPECT_EQ(std::vector<ULONG64>{1}, edge.TakeCancels());
    std::vector<peers::MbimCommand> commands = mbim.TakeCommands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_TRUE(edge.Requests().empty() && edge.TakeRequests().empty());
    EXPECT_TRUE(edge.Cancels().empty() && mbim.Commands().empty());

    // The radio-state command is still unanswered, so it is forgotten; the indication log is
    // emptied, so the check after Done sees only what Done causes.
    edge.ForgetUnanswered();
    os.TakeIndications();
    mbim.Done(commands[0], peers::kMbimStatusSuccess, std::vector<UCHAR>(8));
    EXPECT_TRUE(os.TakeIndications().empty());
    // What comes after is recorded and answered as before.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.Set(OID_WWAN_RADIO_STATE, peers::wwanbuf::SetRadioState(WwanRadioOff), 3));
    // Only the new request is recorded, since the earlier ones were taken.
    mbim.Done(mbim.Commands().at(0), peers::kMbimStatusSuccess, std::vector<UCHAR>(8));
    ASSERT_EQ(1u, os.TakeIndications().size());
    EXPECT_EQ(1u, edge.Requests().size());
}

} // namespace
