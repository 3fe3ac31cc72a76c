// The OS-side MBIM host against the mobile-broadband test driver, through the class extension: the
// function's OPEN and bring-up, fragmented commands and answers, indications, stray answers, sends at
// dispatch level, receives that do not fit, CLOSE and removal with work outstanding, the power reference
// around each call, the raw client's multiplexing, and the data sessions: adapters, link state, packets
// and IP configuration.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/utf.h>
#include <mbbcx.h>

#include "host_test.h"
#include "mbbtest.h"
#include "mbim_host_loop.h"
#include "netloop.h"
#include "sim/peers/mbim_host.h"

#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace sim::mbim;
using sim::peers::MbimHost;
using namespace mbimhostloop;

// What a session's receive sink got.
class Packets
{
  public:
    // The returned callable captures `this`, so this Packets must outlive every call the host
    // makes through it. Each packet is copied into its own Bytes under the lock, because WaitFor
    // and Take read the list from the test's thread.
    std::function<void(View)> Sink()
    {
        return [this](View packet) {
            std::lock_guard<std::mutex> guard(lock_);
            packets_.emplace_back(packet.begin(), packet.end());
        };
    }
    // Polls for at most 10 seconds, every kSecond / 1000 ticks (1 ms). It returns true once at
    // least `count` packets are held, so extra packets also satisfy it.
    bool WaitFor(size_t count)
    {
        return hosttest::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock_);
                return packets_.size() >= count;
            },
            10 * kSecond, kSecond / 1000);
    }
    // Moves the whole list out under the lock, in arrival order. A later round's WaitFor therefore
    // counts only packets received after this call.
    std::vector<Bytes> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::move(packets_);
    }

  private:
    // Guards packets_ between the sink's caller and the test thread.
    std::mutex lock_;
    std::vector<Bytes> packets_;
};


TEST_F(MbimHostLoop, OpensWithTheDeviceFragmentSizeAndRunsTheBringUp)
{
    MbimHost::Options options;
    // With bringUp set, Open also sends the host's bring-up commands after the OPEN, and their
    // answers are kept in BringUpAnswers.
    options.bringUp = true;
    MbimHost& host = Open(options);
    EXPECT_TRUE(host.IsOpen());

    std::optional<host::MbbParameters> parameters = host::MbbQueryParameters(Device());
    ASSERT_TRUE(parameters);
    // The device reports 2048 as its maximum fragment size. The OPEN traced below must carry the
    // same figure.
    EXPECT_EQ(2048u, parameters->maximumFragmentSize);
    EXPECT_EQ(0u, parameters->version);
    std::optional<host::MbbWakeCapabilities> wake = host::MbbQueryWakeCapabilities(Device());
    ASSERT_TRUE(wake);
    // All five wake capabilities must be reported together; one missing flag fails the check.
    EXPECT_TRUE(wake->packetState && wake->registerState && wake->smsReceive && wake->uiccChange && wake->ussdReceive);

    // The OPEN takes id 1 and the device's size; the bring-up follows with the next ids.
    EXPECT_EQ(std::vector<std::string>{"Open 1 2048"}, Calls("Open"));
    // The second field of each trace is the CID, as "Command 4294967295 3" for kCidRadioState
    // shows further down. The bring-up uses ids 2 to 6 in this CID order.
    EXPECT_EQ((std::vector<std::string>{"Command 2 1", "Command 3 16", "Command 4 2", "Command 5 3", "Command 6 15"}),
              Calls("Command"));
    // There must be one answer per bring-up command, each completed as a command-done message.
    ASSERT_EQ(5u, host.BringUpAnswers().size());
    for (const MbimHost::Answer& answer : host.BringUpAnswers()) {
        EXPECT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(kCommandDone, answer.type);
    }
    // The fifth answer belongs to the fifth bring-up command (CID 15), and its information must
    // match these four bytes exactly.
    EXPECT_EQ(Bytes({0x00, 0x01, 0x00, 0x00}), host.BringUpAnswers()[4].information);
}

TEST_F(MbimHostLoop, LargeCommandAndAnswerCrossInFragmentsIntact)
{
    MbimHost& host = Open();
    // 5,000 payload bytes plus the 48-byte command header give the 5,048-byte message. The three
    // sends total 5,088, which is 40 more: each of the two later fragments repeats a 20-byte
    // fragment header.
    const Bytes payload = Pattern(5000);
    host::TraceClear();
    // The answer must carry the same bytes back. Equality therefore shows that fragmentation going
    // down and reassembly coming up both kept the data intact.
    MbimHost::Answer answer = host.Command(kBasicConnect, 99, kSet, payload);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(kStatusSuccess, answer.mbimStatus);
    EXPECT_EQ(payload, answer.information);

    // 5,048 bytes down in three sends of at most 2,048 bytes; three fragments back.
    EXPECT_EQ((std::vector<std::string>{"Send irql=0 d0=1 size=2048", "Send irql=0 d0=1 size=2048",
                                        "Send irql=0 d0=1 size=992"}),
              Calls("Send"));
    // Three receives match the three answer fragments.
    EXPECT_EQ(3u, Calls("Receive").size());
    host::MbbCounters counters = host::MbbQueryCounters(Device());
    // Every response-available notice led to a delivered message, and no receive came back empty.
    EXPECT_EQ(counters.responsesAvailable, counters.delivered);
    EXPECT_EQ(0u, counters.emptyReceives);

    // An indication handed over between the fragments of an answer interrupts neither.
    MbimHost::Answer interleaved = host.Command(kMbbTestService, kMbbTestInterleave, kQuery, payload);
    // The test command kMbbTestInterleave places an indication between the answer's fragments. The
    // answer must still reassemble to the payload, and the indication must arrive on its own.
    ASSERT_EQ(STATUS_SUCCESS, interleaved.status);
    EXPECT_EQ(payload, interleaved.information);
    std::optional<Message> indication = host.WaitIndication(kSecond);
    ASSERT_TRUE(indication);
    EXPECT_EQ(kMbbTestInterleave, indication->cid);
    // Any mixing of the indication into the answer would count as a protocol error.
    EXPECT_EQ(0u, host.Query().protocolErrors);
}

TEST_F(MbimHostLoop, IndicationsReachTheSinkAndStrayAnswersAreDropped)
{
    MbimHost& host = Open();
    const Bytes payload = Pattern(40);
    // The test CID kMbbTestIndicate makes the driver send an indication carrying the command's
    // payload.
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kMbbTestService, kMbbTestIndicate, kSet, payload).status);
    std::optional<Message> indication = host.WaitIndication(kSecond);
    ASSERT_TRUE(indication);
    EXPECT_EQ(kMbbTestService, indication->service);
    EXPECT_EQ(kMbbTestIndicate, indication->cid);
    EXPECT_EQ(payload, indication->information);
    // Only one indication per command: a second wait of one second must come back empty.
    EXPECT_FALSE(host.WaitIndication(kSecond));

    // An answer for an id nobody waits for is dropped; the real one still completes its command.
    MbimHost::Answer answer = host.Command(kMbbTestService, kMbbTestStray, kQuery, payload);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(payload, answer.information);
    // The stray answer went to an id with no waiter. It is only counted, and the command's own
    // answer still matched.
    EXPECT_EQ(1u, host.Query().unknownAnswers);

    MbimHost::Answer refused = host.Command(kMbbTestService, kMbbTestRefuse, kQuery, {});
    // The transport call succeeds. The refusal arrives as a function-error message carrying its
    // MBIM status.
    EXPECT_EQ(STATUS_SUCCESS, refused.status);
    EXPECT_EQ(kFunctionError, refused.type);
    EXPECT_EQ(kErrorUnknown, refused.mbimStatus);
    EXPECT_EQ(0u, host.Query().protocolErrors);
}

TEST_F(MbimHostLoop, SendsRunAtDispatchLevelWhenAsked)
{
    MbimHost& host = Open();
    host::TraceClear();
    // The last argument is the IRQL for the send. 3,000 bytes make a 3,048-byte message, split
    // into 2,048 bytes and 1,020 bytes (1,000 plus a 20-byte header), so two sends.
    MbimHost::Answer answer = host.Command(kBasicConnect, kCidRadioState, kQuery, Pattern(3000), DISPATCH_LEVEL);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(Pattern(3000), answer.information);
    std::vector<std::string> sends = Calls("Send");
    ASSERT_EQ(2u, sends.size());
    // Every fragment, not only the first, must be sent at IRQL 2.
    for (const std::string& send : sends)
        EXPECT_EQ(0u, send.find("Send irql=2")) << send;
}

TEST_F(MbimHostLoop, CommandsFromSeveralThreadsAtOnceGetTheirOwnAnswers)
{
    MbimHost& host = Open();
    constexpr int kThreads = 4;
    // Each thread writes only its own counter, so the counters need no lock. They are read only
    // after every thread is joined.
    int wrong[kThreads] = {};
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, so each thread keeps its own index while sharing the host.
        threads.push_back(hosttest::StartThread([&host, &wrong, t] {
            for (int i = 0; i < 5; ++i) {
                // Fragmented commands at passive level, single fragments at dispatch level.
                Bytes payload = Pattern(t % 2 == 0 ? 2500 + 100 * t + i : 40 + t + i);
                // Each thread uses CID 100 + t. Together with its own payload sizes, an answer
                // handed to the wrong thread fails the comparison below.
                MbimHost::Answer answer = host.Command(kBasicConnect, 100 + t, kQuery, payload,
                                                       t % 2 == 0 ? PASSIVE_LEVEL : DISPATCH_LEVEL);
                if (answer.status != STATUS_SUCCESS || answer.information != payload)
                    ++wrong[t];
            }
        }));
    }
    for (HANDLE thread : threads)
        hosttest::JoinThread(thread);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, wrong[t]) << "thread " << t;
    // Answers crossed between threads would also show up here as protocol errors or unknown
    // answers.
    EXPECT_EQ(0u, host.Query().protocolErrors);
    EXPECT_EQ(0u, host.Query().unknownAnswers);
}

TEST_F(MbimHostLoop, AnAnswerLargerThanTheReceiveBufferIsLostOrReported)
{
    // Both driver modes run against a fresh device. The loop removes the device at its end so the
    // next Open can add it again.
    for (ULONG overrun : {0u, 1u}) {
        SCOPED_TRACE(overrun);
        Set(MBBTEST_OVERRUN, overrun);
        MbimHost::Options options;
        // A five-second command timeout on the host clock. The elapsed time is checked exactly
        // below.
        options.commandTimeout = 5 * kSecond;
        MbimHost& host = Open(options);
        // A 100-byte receive buffer cannot hold the 548-byte answer to a 500-byte command.
        host::MbbSetReceiveCapacity(Device(), 100);
        std::optional<hosttest::ExpectReport> report;
        // A check report is expected only in overrun mode, where the driver claims more bytes than
        // the buffer holds. The optional object bounds the expectation.
        if (overrun)
            report.emplace(host::Check::RequestOverrun);
        // The driver fails the receive (or, when it claims more bytes than the room, the class extension
        // reports it): nothing reaches the host, whose command times out.
        LONGLONG start = host::ClockNow();
        EXPECT_EQ(STATUS_IO_TIMEOUT, host.Command(kBasicConnect, kCidRadioState, kQuery, Pattern(500)).status);
        // The host clock advanced by exactly the command timeout, so no receive delivered anything
        // before it ran out.
        EXPECT_EQ(start + 5 * kSecond, host::ClockNow());
        EXPECT_EQ(1u, host.Query().timeouts);
        // The oversized answer shows up as exactly one empty receive.
        EXPECT_EQ(1u, host::MbbQueryCounters(Device()).emptyReceives);
        // The report expectation must end before the host and device go, so that only the overrun
        // is counted against it.
        report.reset();
        host_.reset();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    }
}

TEST_F(MbimHostLoop, CloseFailsWhatIsOutstanding)
{
    MbimHost& host = Open();
    // Begin sends without waiting. kMbbTestSilent never gets an answer, so the command is still
    // outstanding when CLOSE is sent.
    std::shared_ptr<MbimHost::Pending> silent = host.Begin(kMbbTestService, kMbbTestSilent, kQuery, Pattern(8));
    EXPECT_EQ(STATUS_SUCCESS, host.Close());
    // The outstanding command is completed as cancelled by the close, not by a timeout.
    EXPECT_EQ(STATUS_CANCELLED, host.Wait(silent).status);
    EXPECT_FALSE(host.IsOpen());
    // Once closed, both further commands and a second CLOSE are refused with the same status.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, host.Command(kBasicConnect, kCidRadioState, kQuery, {}).status);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, host.Close());
}

TEST_F(MbimHostLoop, RemovalEndsTheSessionAndFailsWhatIsOutstanding)
{
    MbimHost& host = Open();
    std::shared_ptr<MbimHost::Pending> silent = host.Begin(kMbbTestService, kMbbTestSilent, kQuery, Pattern(8));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    // Removal fails the outstanding command with its own status, different from the cancellation a
    // CLOSE gives.
    EXPECT_EQ(STATUS_DEVICE_REMOVED, host.Wait(silent).status);
    EXPECT_FALSE(host.IsOpen());
    // The MBB device is no longer found once the instance is removed.
    EXPECT_EQ(nullptr, Device());
}

TEST_F(MbimHostLoop, ARequestStillHeldAtRemovalIsReportedAndAMissingOpenAnswerTimesOut)
{
    // With receives held, the OPEN's answer never reaches the host. The host's attach therefore
    // times out after openTimeout.
    Set(MBBTEST_HOLD_RECEIVES, 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    MbimHost::Options options;
    options.openTimeout = 2 * kSecond;
    host_ = std::make_unique<MbimHost>(MBBTEST_INSTANCE, options);
    EXPECT_EQ(STATUS_IO_TIMEOUT, host_->Attach());
    EXPECT_EQ(1u, host_->Query().timeouts);
    // The timeout is also traced.
    EXPECT_FALSE(host::TraceFind("got no answer").empty());
    // The receive still held by the driver at removal must be reported exactly once.
    hosttest::ExpectReport report(host::Check::RequestNotCompleted);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    EXPECT_EQ(1, report.Count());
}

TEST_F(MbimHostLoop, AFailedOpenSendIsRetriedAfterOneSecond)
{
    struct Case {
        ULONG failures;
        NTSTATUS attach;
        ULONG64 retries;
    };
    // Two failed OPEN sends are retried twice, and the third attempt succeeds. Nine failures
    // exceed what the host retries: it stops after three retries and fails the attach.
    for (const Case& c : {Case{2, STATUS_SUCCESS, 2}, Case{9, STATUS_UNSUCCESSFUL, 3}}) {
        SCOPED_TRACE(c.failures);
        Set(MBBTEST_FAIL_SENDS, c.failures);
        ASSERT_EQ(STATUS_SUCCESS, Add());
        // The host is a local object here, not host_, so it is detached before each removal, and
        // TearDown's reset has nothing to release.
        MbimHost host(MBBTEST_INSTANCE);
        LONGLONG start = host::ClockNow();
        EXPECT_EQ(c.attach, host.Attach());
        EXPECT_EQ(c.retries, host.Query().openRetries);
        // Each retry costs exactly one second of host clock: 2 seconds in the first case, 3 in the
        // second.
        EXPECT_EQ(start + LONGLONG(c.retries) * kSecond, host::ClockNow());
        host.Detach();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    }
}

TEST_F(MbimHostLoop, TransactionIdsSkipZeroOnWrap)
{
    MbimHost& host = Open();
    // The next command takes id 0xFFFFFFFF. The one after it wraps to 1, never 0.
    host.SetNextTransactionId(0xFFFFFFFF);
    host::TraceClear();
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kBasicConnect, kCidRadioState, kQuery, {}).status);
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kBasicConnect, kCidRadioState, kQuery, {}).status);
    EXPECT_EQ((std::vector<std::string>{"Command 4294967295 3", "Command 1 3"}), Calls("Command"));
}

TEST_F(MbimHostLoop, ASendToADeviceIdlingInD3FindsItBackInD0)
{
    // With an idle timeout set, PnpIdleNow can put the device in D3 before any command is sent.
    Set(MBBTEST_IDLE_MS, 1000);
    MbimHost& host = Open();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(MBBTEST_INSTANCE));
    ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(MBBTEST_INSTANCE));
    host::TraceClear();
    // A 4-byte query is a 52-byte single fragment (48-byte header plus 4).
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kBasicConnect, kCidRadioState, kQuery, Pattern(4)).status);
    std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    // The first traced callback after the send is D0Entry, so the device was back in D0 before the
    // send reached the driver.
    EXPECT_EQ(0u, calls[0].find("D0Entry")) << calls[0];
    EXPECT_EQ(std::vector<std::string>{"Send irql=0 d0=1 size=52"}, Calls("Send"));
    // The answer's receive also ran with the device in D0.
    EXPECT_EQ(1u, Calls("Receive d0=1").size());

    // A packet holds the device in D0 until session 0's queues run again, and comes back.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(MBBTEST_INSTANCE));
    ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(MBBTEST_INSTANCE));
    Packets packets;
    // The sink is set before the transmit so the looped-back packet has somewhere to go.
    ASSERT_EQ(STATUS_SUCCESS, host.SetReceiveSink(0, packets.Sink()));
    host::TraceClear();
    EXPECT_EQ(STATUS_SUCCESS, host.Transmit(0, Pattern(80)));
    // The device is already in D0 when Transmit returns, not only once the packet comes back.
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(MBBTEST_INSTANCE));
    ASSERT_TRUE(packets.WaitFor(1));
    // The driver loops the packet back on session 0, so the sink receives the same 80 bytes.
    EXPECT_EQ(Pattern(80), packets.Take()[0]);
    calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(0u, calls[0].find("D0Entry")) << calls[0];
}

TEST_F(MbimHostLoop, SessionDataAndConnectReachTheDriver)
{
    MbimHost& host = Open();
    // The driver traces the session id and the byte count: session 5, 10 bytes.
    EXPECT_EQ(STATUS_SUCCESS, host.SendSessionData(5, Pattern(10)));
    EXPECT_EQ(std::vector<std::string>{"SessionData 5 10"}, Calls("SessionData"));

    MbimHost::ConnectResult up = host.Connect(3, u"internet", kIpV4);
    EXPECT_EQ(STATUS_SUCCESS, up.answer.status);
    EXPECT_EQ(kStatusSuccess, up.answer.mbimStatus);
    EXPECT_EQ(kActivationStateActivated, up.activationState);
    // A successful activation leaves an adapter for session 3 carrying that session id.
    NETADAPTER adapter = host::MbbFindAdapter(Device(), 3);
    ASSERT_NE(nullptr, adapter);
    EXPECT_EQ(3u, MbbAdapterGetSessionId(adapter));
    EXPECT_EQ(kActivationStateDeactivated, host.Disconnect(3).activationState);
    // Deactivating session 3 removes its adapter. Session 0 behaves differently, as a later test
    // shows.
    EXPECT_EQ(nullptr, host::MbbFindAdapter(Device(), 3));
}

TEST_F(MbimHostLoop, AnActivationWhoseAdapterCannotStartIsNotSent)
{
    Set(MBBTEST_SKIP_ADAPTER_INIT, 1);
    MbimHost& host = Open();
    // Clearing the trace drops the session-0 adapter that Open itself tried to create. Only the
    // activation's attempt is counted.
    host::TraceClear();
    MbimHost::ConnectResult up = host.Connect(3, u"internet", kIpV4);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, up.answer.status);
    EXPECT_EQ(std::vector<std::string>{"CreateAdapter 3 0"}, Calls("CreateAdapter"));
    // The adapter failed to start, so the CONNECT never reached the device.
    EXPECT_TRUE(Calls("Command").empty());
    EXPECT_EQ(nullptr, host::MbbFindAdapter(Device(), 3));
    // Clears the flag for the rest of this test. SetUp also deletes the Parameters key before the
    // next test.
    Set(MBBTEST_SKIP_ADAPTER_INIT, 0);
}

TEST_F(MbimHostLoop, RawClientsShareTheFunctionWithTheirOwnIds)
{
    MbimHost& host = Open();
    std::unique_ptr<MbimHost::RawClient> raw = host.OpenRawClient();
    host::TraceClear();

    // Its OPEN and CLOSE are answered by the host: the device sees neither.
    ASSERT_TRUE(raw->Write(BuildOpen(40, 256)));
    EXPECT_EQ(BuildOpenDone(40, kStatusSuccess), raw->Read(kSecond));

    // A command written in its own fragments, under its own id, answered in fragments of its size.
    const Bytes payload = Pattern(600);
    // 600 bytes make a 648-byte message. In 256-byte fragments this gives 256, 256 and 176 bytes,
    // the later two each carrying a 20-byte fragment header.
    std::vector<Bytes> down = Fragment(BuildCommand(41, kBasicConnect, kCidDeviceCaps, kQuery, payload), 256);
    ASSERT_EQ(3u, down.size());
    for (const Bytes& f : down)
        EXPECT_TRUE(raw->Write(f));
    Reassembler joiner;
    std::optional<Bytes> whole;
    while (!whole) {
        std::optional<Bytes> up = raw->Read(kSecond);
        ASSERT_TRUE(up);
        // Answers to this client are cut to the 256 bytes it asked for in its OPEN, not the
        // device's 2,048.
        EXPECT_LE(up->size(), 256u);
        // Offset 8 of an MBIM header is the transaction id. Every answer fragment carries the
        // client's id 41, not the id the device saw.
        EXPECT_EQ(41u, ReadU32(*up, 8));
        whole = joiner.Feed(*up).message;
    }
    EXPECT_EQ(BuildCommandDone(41, kBasicConnect, kCidDeviceCaps, kStatusSuccess, payload), *whole);
    // The device saw the host's own id, the next after the OPEN's.
    EXPECT_EQ(std::vector<std::string>{"Command 2 1"}, Calls("Command"));

    // Malformed or oversized writes are dropped and counted; the channel goes on.
    EXPECT_FALSE(raw->Write(Bytes{1, 2, 3}));
    // A 300-byte payload makes a 348-byte message written whole, larger than the client's 256-byte
    // fragment size. Both writes count as protocol errors.
    EXPECT_FALSE(raw->Write(BuildCommand(42, kBasicConnect, kCidRadioState, kQuery, Pattern(300))));
    EXPECT_EQ(2u, host.Query().protocolErrors);

    // An indication goes to every client; the in-process client keeps its own answers.
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kMbbTestService, kMbbTestIndicate, kSet, Pattern(16)).status);
    EXPECT_TRUE(host.WaitIndication(kSecond));
    std::optional<Bytes> indication = raw->Read(kSecond);
    ASSERT_TRUE(indication);
    // The raw client gets the indication as an indicate-status message. The host's command answer
    // goes only to the host.
    EXPECT_EQ(BuildIndicateStatus(kMbbTestService, kMbbTestIndicate, Pattern(16)), *indication);

    ASSERT_TRUE(raw->Write(BuildClose(43)));
    EXPECT_EQ(BuildCloseDone(43, kStatusSuccess), raw->Read(kSecond));
    // The raw client's CLOSE leaves the function open, and no new OPEN is sent to the device.
    EXPECT_TRUE(host.IsOpen());
    EXPECT_TRUE(Calls("Open").empty());
    EXPECT_EQ(STATUS_SUCCESS, host.Command(kBasicConnect, kCidRadioState, kQuery, {}).status);
}

TEST_F(MbimHostLoop, ARawClientsUnansweredCommandFailsWhenTheFunctionGoes)
{
    // The same outcome is expected whether the function goes by the host's CLOSE or by removal of
    // the device.
    for (bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "removal" : "close");
        MbimHost& host = Open();
        std::unique_ptr<MbimHost::RawClient> raw = host.OpenRawClient();
        ASSERT_TRUE(raw->Write(BuildCommand(60, kMbbTestService, kMbbTestSilent, kQuery, {})));
        ASSERT_EQ(STATUS_SUCCESS, removal ? host::PnpRemoveDevice(MBBTEST_INSTANCE) : host.Close());
        // The unanswered command 60 ends with a function error for its id. After it, nothing more
        // is read.
        EXPECT_EQ(BuildFunctionError(60, kErrorNotOpened), raw->Read(kSecond));
        EXPECT_FALSE(raw->Read(kSecond));
        // The client is released before its host.
        raw.reset();
        host_.reset();
        // A close leaves the device present, so it is removed here to let the next round add it.
        if (!removal) {
            ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
        }
        host::Quiesce();
    }
}

TEST_F(MbimHostLoop, APlainDeviceIsNeverBoundAndInitFailuresFailTheAdd)
{
    // With the MBB skip flag set, the add succeeds but the class extension has no device, so
    // attaching finds none.
    Set(MBBTEST_SKIP_MBB, 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    EXPECT_EQ(nullptr, Device());
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, MbimHost(MBBTEST_INSTANCE).Attach());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    Set(MBBTEST_SKIP_MBB, 0);

    for (host::MbbCall call : {host::MbbCall::DeviceInitConfig, host::MbbCall::DeviceInitialize}) {
        // Each init call is failed once. The add fails with that status and leaves no MBB device
        // behind.
        host::MbbFailNext(call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add());
        EXPECT_EQ(nullptr, Device());
        // The add failed, so the removal's status is not checked.
        host::PnpRemoveDevice(MBBTEST_INSTANCE);
    }
}

} // namespace

namespace
{

TEST_F(MbimHostLoop, AdaptersAreCreatedPerSessionAndStartOnlyOnceInitialised)
{
    struct Case {
        ULONG skipInit;
        NTSTATUS expected;
        const char* trace;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS, "CreateAdapter 3 0"},
        {1, STATUS_INVALID_DEVICE_STATE, "CreateAdapter 3 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipInit);
        Set(MBBTEST_SKIP_ADAPTER_INIT, c.skipInit);
        host::TraceClear();
        ASSERT_EQ(STATUS_SUCCESS, Add());
        WDFDEVICE device = Device();
        ASSERT_NE(nullptr, device);
        // The adapter is created directly, without opening the function. Without its
        // initialisation it cannot start and no adapter stays.
        EXPECT_EQ(c.expected, host::MbbCreateAdapter(device, 3));
        EXPECT_EQ(std::vector<std::string>{c.trace}, Calls("CreateAdapter"));
        NETADAPTER adapter = host::MbbFindAdapter(device, 3);
        if (NT_SUCCESS(c.expected)) {
            ASSERT_NE(nullptr, adapter);
            EXPECT_EQ(3u, MbbAdapterGetSessionId(adapter));
            // A session has one adapter; another session gets its own.
            EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, host::MbbCreateAdapter(device, 3));
            EXPECT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(device, 0));
            EXPECT_EQ(0u, MbbAdapterGetSessionId(host::MbbFindAdapter(device, 0)));
            // Only session 3's adapter is removed. Session 0's is left for the device's removal
            // below.
            host::MbbRemoveAdapter(device, 3);
            EXPECT_EQ(nullptr, host::MbbFindAdapter(device, 3));
        } else {
            EXPECT_EQ(nullptr, adapter);
        }
        // Whatever adapters are left go with the device.
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
        host::Quiesce();
    }
    // Restores the flag once both cases ran.
    Set(MBBTEST_SKIP_ADAPTER_INIT, 0);
}

} // namespace

namespace
{

TEST_F(MbimHostLoop, SessionZeroGetsItsAdapterOnceTheFunctionIsOpen)
{
    struct Case {
        ULONG skipInit;
        bool adapter;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.skipInit);
        Set(MBBTEST_SKIP_ADAPTER_INIT, c.skipInit);
        host::TraceClear();
        // Open always tries session 0's adapter once the function is open. With init skipped, that
        // attempt fails.
        MbimHost& host = Open();
        // A session 0 that cannot have its adapter is reported; the function is open all the same.
        EXPECT_TRUE(host.IsOpen());
        EXPECT_EQ(std::vector<std::string>{"CreateAdapter 0 0"}, Calls("CreateAdapter"));
        NETADAPTER adapter = host::MbbFindAdapter(Device(), 0);
        EXPECT_EQ(c.adapter, adapter != nullptr);
        // The failure is counted and traced, not returned by Open.
        EXPECT_EQ(c.adapter ? 0u : 1u, host.Query().adapterFailures);
        EXPECT_EQ(!c.adapter, !host::TraceFind("MbimHost: no adapter for session 0").empty());
        // Having an adapter does not bring session 0's link up; only a successful connect does.
        EXPECT_FALSE(host.LinkUp(0));
        // The function serves commands whether or not session 0 has its adapter.
        EXPECT_EQ(STATUS_SUCCESS, host.Command(kBasicConnect, kCidRadioState, kQuery, {}).status);

        // Attaching again finds the adapter made the first time.
        if (c.adapter) {
            host.Detach();
            EXPECT_EQ(STATUS_SUCCESS, host.Attach());
            // Detach then Attach finds the same adapter handle, and no second CreateAdapter is
            // traced.
            EXPECT_EQ(adapter, host::MbbFindAdapter(Device(), 0));
            EXPECT_EQ(1u, Calls("CreateAdapter").size());
        }
        // Releases the host before removal, so each round starts with a fresh host and device.
        host_.reset();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    }
    Set(MBBTEST_SKIP_ADAPTER_INIT, 0);
}

TEST_F(MbimHostLoop, LinksFollowConnectAnswersIndicationsAndClose)
{
    MbimHost& host = Open();
    // Sends the test command kMbbTestDeactivate with the session id in four bytes. The driver then
    // ends that session with an indication, which is awaited here.
    auto deactivateBy = [&host](uint32_t session) {
        Bytes payload(4);
        WriteU32(payload, 0, session);
        ASSERT_EQ(STATUS_SUCCESS, host.Command(kMbbTestService, kMbbTestDeactivate, kSet, payload).status);
        ASSERT_TRUE(host.WaitIndication(kSecond));
    };

    EXPECT_EQ(kActivationStateActivated, host.Connect(0, u"internet", kIpV4).activationState);
    // Sessions 0 and 3 are up at once, each on its own adapter.
    EXPECT_EQ(kActivationStateActivated, host.Connect(3, u"ims", kIpV4V6).activationState);
    EXPECT_TRUE(host.LinkUp(0));
    EXPECT_TRUE(host.LinkUp(3));

    // Deactivating session 0 takes its link down and keeps its adapter; it comes up again.
    EXPECT_EQ(kActivationStateDeactivated, host.Disconnect(0).activationState);
    EXPECT_FALSE(host.LinkUp(0));
    // Session 0 keeps its adapter when deactivated; session 3 loses its adapter further down.
    ASSERT_NE(nullptr, host::MbbFindAdapter(Device(), 0));
    EXPECT_TRUE(host.LinkUp(3));
    EXPECT_EQ(kActivationStateActivated, host.Connect(0, u"internet", kIpV4).activationState);
    EXPECT_TRUE(host.LinkUp(0));

    // The device ends session 3 on its own: by the time the indication is seen, its adapter is gone.
    deactivateBy(3);
    EXPECT_FALSE(host.LinkUp(3));
    // The adapter is removed before the indication is handed to the host, so it is gone by the
    // time WaitIndication returns.
    EXPECT_EQ(nullptr, host::MbbFindAdapter(Device(), 3));
    EXPECT_TRUE(host.LinkUp(0));
    // The same for session 0 keeps the adapter.
    deactivateBy(0);
    EXPECT_FALSE(host.LinkUp(0));
    EXPECT_NE(nullptr, host::MbbFindAdapter(Device(), 0));

    // A raw client's CONNECT answers move the session as the host's own do.
    EXPECT_EQ(kActivationStateActivated, host.Connect(5, u"internet", kIpV4).activationState);
    std::unique_ptr<MbimHost::RawClient> raw = host.OpenRawClient();
    // A CONNECT set built by the test, written as raw client command 77 to deactivate session 5.
    ConnectSet down;
    down.sessionId = 5;
    down.activationCommand = kActivationDeactivate;
    ASSERT_TRUE(raw->Write(BuildCommand(77, kBasicConnect, kCidConnect, kSet, BuildConnectSetInfo(down))));
    // Once the answer is read, session 5's adapter is already gone.
    ASSERT_TRUE(raw->Read(kSecond));
    EXPECT_EQ(nullptr, host::MbbFindAdapter(Device(), 5));

    // CLOSE takes every link down and removes no adapter.
    EXPECT_EQ(kActivationStateActivated, host.Connect(0, u"internet", kIpV4).activationState);
    EXPECT_EQ(kActivationStateActivated, host.Connect(6, u"internet", kIpV4).activationState);
    EXPECT_EQ(STATUS_SUCCESS, host.Close());
    EXPECT_FALSE(host.LinkUp(0));
    EXPECT_FALSE(host.LinkUp(6));
    // After CLOSE, only sessions 0 and 6 remain. Sessions 3 and 5 lost their adapters earlier, and
    // CLOSE removes none.
    EXPECT_EQ((std::vector<ULONG>{0, 6}), host::MbbSessions(Device()));
}

TEST_F(MbimHostLoop, PacketsCrossEachSessionsAdapterIntactAndInOrder)
{
    MbimHost& host = Open();
    // Session 3's sink is set before it has an adapter, and serves each of its adapters.
    Packets zero, three;
    // Sinks are set per session. Session 3's sink is set before it has an adapter and also serves
    // its adapter in the second round.
    ASSERT_EQ(STATUS_SUCCESS, host.SetReceiveSink(0, zero.Sink()));
    ASSERT_EQ(STATUS_SUCCESS, host.SetReceiveSink(3, three.Sink()));
    // Before session 3 is connected there is no adapter to send on.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, host.Transmit(3, Pattern(20)));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kActivationStateActivated, host.Connect(3, u"internet", kIpV4).activationState);
        std::vector<Bytes> sent0, sent3;
        for (size_t i = 0; i < 100; ++i) {
            // The modulo comes before the addition, so sizes run from 1 to NETLOOP_MAXIMUM_FRAME
            // (i = 0 gives 1 byte).
            sent0.push_back(Pattern(1 + i * 37 % NETLOOP_MAXIMUM_FRAME));
            sent3.push_back(Pattern(4096 - i));
            // The first byte is the packet's index, so equal-sized neighbours still differ and
            // reordering fails the comparison.
            sent3.back()[0] = uint8_t(i);
            ASSERT_EQ(STATUS_SUCCESS, host.Transmit(0, sent0.back()));
            ASSERT_EQ(STATUS_SUCCESS, host.Transmit(3, sent3.back()));
        }
        ASSERT_TRUE(zero.WaitFor(sent0.size()));
        ASSERT_TRUE(three.WaitFor(sent3.size()));
        // Vector equality checks both the content and the order of the 100 packets.
        EXPECT_TRUE(zero.Take() == sent0);
        EXPECT_TRUE(three.Take() == sent3);
        EXPECT_EQ(kActivationStateDeactivated, host.Disconnect(3).activationState);
    }
    // One byte over the maximum frame and an empty packet are both refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, host.Transmit(0, Pattern(NETLOOP_MAXIMUM_FRAME + 1)));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, host.Transmit(0, {}));
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, host.Transmit(3, Pattern(20)));

    // The adapters go with the device, once both data paths stopped.
    ASSERT_EQ(kActivationStateActivated, host.Connect(4, u"internet", kIpV4).activationState);
    NETADAPTER four = host::MbbFindAdapter(Device(), 4);
    // Waits for session 4's data path to run, so that its stops happen during the removal below.
    ASSERT_TRUE(hosttest::WaitUntil([four] { return host::net::DataPathRunning(four); }, kSecond, kSecond / 1000));
    host::TraceClear();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
    std::string order;
    for (const std::string& call : Calls())
        if (call == "TxStop" || call == "RxStop" || call == "AdapterCleanup")
            order += call == "AdapterCleanup" ? 'C' : 'S';
    // Each S is a TxStop or an RxStop and each C an AdapterCleanup. Four stops for the two
    // adapters (sessions 0 and 4) must all come before either cleanup.
    EXPECT_EQ("SSSSCC", order);
    // After removal, transmits fail with a status different from the one for a session without an
    // adapter.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, host.Transmit(0, Pattern(20)));
}

TEST_F(MbimHostLoop, TransmitsRacingTheSessionsEndFailCleanly)
{
    MbimHost& host = Open();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(kActivationStateActivated, host.Connect(3, u"internet", kIpV4).activationState);
        int unexpected = 0;
        // Sends until the first STATUS_INVALID_DEVICE_STATE, which marks the session's end. Any
        // other failure is counted as unexpected.
        HANDLE sender = hosttest::StartThread([&] {
            for (int i = 0; i < 200; ++i) {
                NTSTATUS status = host.Transmit(3, Pattern(100));
                if (status == STATUS_INVALID_DEVICE_STATE)
                    break;
                if (status != STATUS_SUCCESS)
                    ++unexpected;
            }
        });
        // The disconnect runs while the sender thread is still transmitting.
        EXPECT_EQ(kActivationStateDeactivated, host.Disconnect(3).activationState);
        hosttest::JoinThread(sender);
        EXPECT_EQ(0, unexpected);
    }
}

TEST_F(MbimHostLoop, ASessionsEndRacingTheDevicesRemovalRemovesItsAdapterOnce)
{
    // The device's indication ends session 3 on the receive thread while the device goes: whichever
    // removal comes second finds the adapter gone, and nothing is deleted twice.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MbimHost& host = Open();
        ASSERT_EQ(kActivationStateActivated, host.Connect(3, u"internet", kIpV4).activationState);
        Bytes payload(4);
        WriteU32(payload, 0, 3);
        // The deactivation is started but not awaited, so its indication can race the removal.
        std::shared_ptr<MbimHost::Pending> ending = host.Begin(kMbbTestService, kMbbTestDeactivate, kSet, payload);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
        NTSTATUS status = host.Wait(ending).status;
        // Depending on which wins, the command either completed or was failed by the removal.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_REMOVED) << std::hex << status;
        // The host is released and the driver quiesced before the next round's Open.
        host_.reset();
        host::Quiesce();
    }
}

TEST_F(MbimHostLoop, IpConfigurationIsAskedPerSession)
{
    MbimHost& host = Open();
    for (uint32_t session : {0u, 3u}) {
        // Neither session is connected first; the answer must equal the test driver's
        // configuration for that session.
        MbimHost::IpConfigurationResult result = host.QueryIpConfiguration(session);
        EXPECT_EQ(STATUS_SUCCESS, result.answer.status);
        ASSERT_TRUE(result.configuration) << session;
        EXPECT_TRUE(*result.configuration == MbbTestIpConfiguration(session)) << session;
    }
}

} // namespace
