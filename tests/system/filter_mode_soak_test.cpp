// The filter switches the modem out of its restricted mode for a held OID, again and again: each held
// PIN set completes once, with success, after the modem's switch; the service's wait for a mode change
// completes each time; and what a round allocated is gone by the end of the next (the first round's,
// which fills caches for good, aside). Rounds are sized by a wall-time budget.
#include "quenmark_road.h"
#include "soak.h"

namespace systemtest
{
namespace
{

class FilterModeSoak : public QuenmarkRoad
{
};

TEST_F(FilterModeSoak, ModeSwitchesForHeldOids)
{
    Assemble();
    SettleRestricted();
    peers::MiniportEdge::Rule accepted;
    edge_->Script(OID_WWAN_PIN, accepted);
    std::vector<ULONG64> marks; // at the start of each round
    for (Rounds rounds(100); rounds.More();) {
        const int round = rounds.Next();
        SCOPED_TRACE(round);
        marks.push_back(PoolMark());
        if (round > 1) {
            ModemState([](sim::modem::AtInterpreter::VendorState& state) { state.workingMode = 1; });
            FilterSetWorkingMode(module_, WORKING_MODE_RESTRICTED);
        }
        Waiter changed;
        ASSERT_NO_FATAL_FAILURE(StartWait(&changed));
        const ULONG64 id = kOsId + ULONG64(round);
        const size_t sent = AtReceived().size();
        ASSERT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), id));
        ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(id).has_value(); }, 30 * kSecond));
        EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(id)->status);
        EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=1,1,0"}), AtReceived(sent));
        EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module_->WorkingMode);
        EndWait(&changed);
        ExpectMode(changed, WORKING_MODE_NORMAL);
        const std::vector<peers::OsPeer::Completion> completions = os_.Completions();
        EXPECT_EQ(1, std::count_if(completions.begin(), completions.end(),
                                   [&](const peers::OsPeer::Completion& c) { return c.requestId == id; }));
        if (round >= 3)
            ExpectNoneLeftBetween(marks[1], marks[round - 1]);
    }
}

} // namespace
} // namespace systemtest
