// The mid-traffic rounds of the whole machine repeated: surprise removal and re-plug, and a modem crash
// and its recovery, each under traffic and again and again, to find what one pass does not (a leak that
// grows per round, a completion lost once in many). Each test runs its rounds within a wall-time budget,
// so that a slow machine does fewer of them, and checks the accounting after every round and the pool
// from the third on: what a round allocated is freed by the end of the next, when the device it ran on
// is long gone (the caches that live on, the buffer manager's pools, aside).
#include "machine_mid_traffic.h"
#include "soak.h"

namespace machinetest
{
namespace
{

using systemtest::ExpectNoneLeftBetween;
using systemtest::PoolMark;
using systemtest::Rounds;

class MidTrafficSoak : public MachineMidTraffic
{
  protected:
    // Up to 50 rounds of traffic that `fault` takes away, each ending with the package back and
    // carrying traffic.
    void Soak(const std::function<void(InFlight&)>& fault)
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        std::vector<ULONG64> marks; // at the start of each round
        for (Rounds rounds(50); rounds.More();) {
            const int round = rounds.Next();
            SCOPED_TRACE(round);
            marks.push_back(PoolMark());
            InFlight flight;
            ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
            ASSERT_NO_FATAL_FAILURE(fault(flight));
            ASSERT_NO_FATAL_FAILURE(ExpectTrafficFlows());
            if (round >= 3)
                ExpectNoneLeftBetween(marks[1], marks[round - 1]);
        }
    }
};

// The link drops under traffic with an AT write going into it, the device is surprise-removed, and the
// modem, plugged again, comes back to traffic.
TEST_F(MidTrafficSoak, SurpriseRemovalAndReplugUnderTraffic)
{
    Soak([this](InFlight& flight) { RemoveMidTraffic(flight); });
}

// The modem raises an exception under traffic; the function is reset, the modem boots to ready and the
// traffic starts again.
TEST_F(MidTrafficSoak, CrashAndRecoveryUnderTraffic)
{
    Soak([this](InFlight& flight) { CrashMidTraffic(flight); });
}

} // namespace
} // namespace machinetest
