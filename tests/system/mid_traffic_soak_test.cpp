// The mid-traffic rounds repeated: surprise removal and re-plug, a modem crash and its recovery, and an
// idle suspend and wake, each under traffic and again and again, to find what one pass does not (a leak
// that grows per round, a completion lost once in many). Each test runs its rounds within a wall-time
// budget, so that a slow machine does fewer of them, and checks the accounting and the pool after every
// round.
#include "mid_traffic.h"

#include "ccci_bm.h"

#include <host/image.h>
#include <host/pool.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace systemtest
{
namespace
{

// The live pool allocations of every image that `counts` picks, by image and tag ("contiguous" for
// contiguous memory).
std::map<std::string, size_t> PoolHeld(const std::function<bool(const host::PoolAllocation&)>& counts)
{
    std::map<std::string, size_t> held;
    for (host::Image* image : host::ImageList())
        for (const host::PoolAllocation& allocation : host::PoolLiveAllocations(image))
            if (counts(allocation))
                held[host::ImageName(image) + ":'" +
                     (allocation.tag == 0 ? std::string("contiguous") : host::PoolTagText(allocation.tag)) +
                     "'"]++;
    return held;
}

// The sequence numbers of every image's live pool allocations.
std::set<ULONG64> LivePool()
{
    std::set<ULONG64> live;
    for (host::Image* image : host::ImageList())
        for (const host::PoolAllocation& allocation : host::PoolLiveAllocations(image))
            live.insert(allocation.sequence);
    return live;
}

void ExpectNoneHeld(const std::map<std::string, size_t>& held, const char* what)
{
    for (const auto& [where, count] : held)
        ADD_FAILURE() << count << " allocations of " << where << " " << what;
}

// Wall time a soak test spends on its rounds (the test's limit is larger: set-up and tear-down).
constexpr std::chrono::seconds kBudget{150};
constexpr int kMinimumRounds = 3;

// Rounds up to `target` while the budget allows one more of the average round seen so far.
class Rounds
{
  public:
    explicit Rounds(int target) : target_(target) {}
    bool More()
    {
        const auto spent = std::chrono::steady_clock::now() - start_;
        if (done_ >= target_)
            return false;
        if (done_ < kMinimumRounds)
            return true;
        return spent + spent / done_ < kBudget;
    }
    int Next() { return ++done_; }
    ~Rounds()
    {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        ::testing::Test::RecordProperty("rounds", done_);
        std::printf("%d of %d rounds in %.1f s of wall time\n", done_, target_, spent.count() / 1000.0);
    }

  private:
    const int target_;
    int done_ = 0;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class MidTrafficSoak : public MidTrafficRig
{
  protected:
    // The newest live pool allocation's sequence number (0 when none): what is allocated later has a
    // higher one.
    static ULONG64 PoolMark()
    {
        const std::set<ULONG64> live = LivePool();
        return live.empty() ? 0 : *live.rbegin();
    }

    // Pool allocated after `from` and up to `to` that is still held: what earlier rounds left behind, the
    // buffer manager's pools aside (they refill in the background).
    static void ExpectNoneLeftBetween(ULONG64 from, ULONG64 to)
    {
        ExpectNoneHeld(PoolHeld([&](const host::PoolAllocation& allocation) {
                           const ULONG tag = allocation.tag;
                           return allocation.sequence > from && allocation.sequence <= to &&
                                  tag != BM_POOL_64K_TAG && tag != BM_POOL_3_5K_TAG && tag != BM_POOL_16_TAG;
                       }),
                       "left by earlier rounds");
    }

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
