// The idle rounds repeated: both sessions carrying packets and MBIM commands on both routes, then the
// device idling to D3 and a host command waking it, again and again, to find what one pass does not (a
// leak that grows per round, a packet or an answer lost once in many). The test runs its rounds within a
// wall-time budget, so that a slow machine does fewer of them, and checks the accounting and the pool
// after every round.
#include "recovery_rig.h"
#include "soak.h"

namespace systemtest
{
namespace
{

using IdleSoak = RecoveryRig;

// Both sessions connected, packets both ways and MBIM commands on both routes, the sessions
// disconnected; then the device idles to D3 and a host command wakes it. Every packet taken comes back
// (none dropped), every command is answered, the modem never crashes, and what a round allocated is
// freed by the end of the next (the first round's, which fills caches for good, aside).
TEST_F(IdleSoak, IdleSuspendAndWakeUnderTraffic)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    TraceWatch crash({"report CRASH"});
    std::vector<ULONG64> marks; // at the start of each round
    for (Rounds rounds(200); rounds.More();) {
        const int round = rounds.Next();
        SCOPED_TRACE(round);
        marks.push_back(PoolMark());
        ASSERT_NO_FATAL_FAILURE(ConnectSessions());
        std::array<host::net::Counters, 2> before;
        for (uint32_t session : {0u, 1u})
            before[session] = host::net::Statistics(Adapter(session));
        for (uint32_t n = 0; n < 16; n++)
            for (uint32_t session : {0u, 1u})
                ASSERT_EQ(STATUS_SUCCESS, Transmit(session, n));
        Done(kBasicConnect, mbim::kCidSignalState, mbim::kQuery);
        Done(kExtensions, kCidLteAttachConfig, mbim::kSet, LteAttachSet({u"internet", u"roam", u"other"}));
        ASSERT_TRUE(WaitFor([&] { return received_[0] == 16 && received_[1] == 16; }, 20 * kSecond))
            << received_[0] << " and " << received_[1] << " of 16 back";
        for (uint32_t session : {0u, 1u}) {
            EXPECT_TRUE(WaitFor(
                [&] { return host::net::Statistics(Adapter(session)).sent == before[session].sent + 16; },
                5 * kSecond))
                << "session " << session << ": "
                << host::net::Statistics(Adapter(session)).sent - before[session].sent
                << " of 16 given back as sent";
            EXPECT_EQ(before[session].dropped, host::net::Statistics(Adapter(session)).dropped);
            ASSERT_EQ(0u, host_->Disconnect(session).answer.mbimStatus);
        }

        ASSERT_NO_FATAL_FAILURE(Idle());
        Done(kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery);
        ASSERT_EQ(PowerDeviceD0, Power());
        ASSERT_FALSE(crash.Seen(0));
        if (round >= 3)
            ExpectNoneLeftBetween(marks[1], marks[round - 1]);
    }
}

} // namespace
} // namespace systemtest
