// The mid-traffic rounds repeated: surprise removal and re-plug, a modem crash and its recovery, and an
// idle suspend and wake, each under traffic and again and again, to find what one pass does not (a leak
// that grows per round, a completion lost once in many). Each test runs its rounds within a wall-time
// budget, so that a slow machine does fewer of them, and checks the accounting and the pool after every
// round.
#include "mid_traffic.h"
#include "soak.h"

namespace systemtest
{
namespace
{

class MidTrafficSoak : public MidTrafficRig
{
  protected:
    // Of the pool live at `before`, what the device that went did not free (its images unload with it).
    static void ExpectNothingOutlivedTheDevice(const std::set<ULONG64>& before)
    {
        ExpectNoneHeld(PoolHeld([&](const host::PoolAllocation& allocation) {
                           return before.count(allocation.sequence) != 0;
                       }),
                       "outlived their device");
    }
};

// The link drops under traffic with an AT write going into it, the device is surprise-removed, and
// the modem, plugged again, comes back to traffic; with the device gone no image holds pool.
TEST_F(MidTrafficSoak, SurpriseRemovalAndReplugUnderTraffic)
{
    afterRemoval_ = [] {
        ExpectNoneHeld(PoolHeld([](const host::PoolAllocation&) { return true; }),
                       "held with the device gone");
    };
    ASSERT_NO_FATAL_FAILURE(StartSessions());
    for (Rounds rounds(50); rounds.More();) {
        const int round = rounds.Next();
        SCOPED_TRACE(round);
        InFlight flight;
        ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
        ASSERT_NO_FATAL_FAILURE(RemoveMidTraffic(flight));
        ASSERT_NO_FATAL_FAILURE(ExpectTrafficFlows());
    }
}

// The modem raises an exception under traffic; the function is reset, the modem boots to ready and the
// traffic starts again. Once the crashed device is gone, nothing of its pool is left.
TEST_F(MidTrafficSoak, CrashAndRecoveryUnderTraffic)
{
    ASSERT_NO_FATAL_FAILURE(StartSessions());
    for (Rounds rounds(50); rounds.More();) {
        const int round = rounds.Next();
        SCOPED_TRACE(round);
        InFlight flight;
        ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
        const std::set<ULONG64> before = LivePool();
        afterRemoval_ = [&] { ExpectNothingOutlivedTheDevice(before); };
        ASSERT_NO_FATAL_FAILURE(CrashMidTraffic(flight));
        ASSERT_NO_FATAL_FAILURE(ExpectTrafficFlows());
    }
}

// The children of the COM functions keep their parent in D0: the idle rounds run without them.
class IdleSoak : public MidTrafficSoak
{
  protected:
    IdleSoak() { comFunctions_ = false; }
};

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
