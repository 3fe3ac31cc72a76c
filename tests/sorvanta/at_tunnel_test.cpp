// AT answers and unsolicited AT results through the RIL worker, and the one-shot timer task.
#include "at_tunnel.h"
#include "ril_ctxt.h"
#include "running_core.h"

#include <host/sync.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using coretest::CountLines;
using coretest::Settle;
using coretest::Token;

using AtTunnelTest = coretest::RunningCoreTest;

// The caller's text lives in a block of exactly its length, freed as soon as the post returns: the
// worker must neither write its NUL there nor read it later (the sanitizers watch).
void Answer(int context_id, const std::string& text)
{
    // The block has no spare byte, and for empty text it is a zero-length array; the callback gets
    // the exact size.
    std::unique_ptr<char[]> block(new char[text.size()]);
    memcpy(block.get(), text.data(), text.size());
    // The post returns before the worker runs, and `block` is freed when `Answer` returns, so the
    // completion checked after `Settle` comes from whatever the callback kept.
    ATEncapsulatedRspCb(0, context_id, block.get(), static_cast<uint32_t>(text.size()));
}

// The completion must carry the answer's bytes unchanged. The one-byte "A" logs neither few-chars
// nor few-bytes line, while "OK\r" and "+CSQ: 9" each log both, plus one line naming the expected
// text.
TEST_F(AtTunnelTest, AnAnswerCompletesItsRequestWithTheText)
{
    struct Case {
        std::string text;
        const char* fewChars; // null: no such line
    } cases[] = {{"A", nullptr}, {"OK\r", "resp few chars: OK"}, {"+CSQ: 9", "resp few chars: +CSQ"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both resets run per case so that `Completions()` and the line counts describe only this
        // case's answer.
        coretest::ForgetRecords();
        Clear();
        // Token 0x42 is bound to a fresh context; the answer addresses it only by id.
        int id = mdmril_get_free_ctxt_id(Token(0x42));
        Answer(id, c.text);
        Settle();
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].token, Token(0x42));
        EXPECT_EQ(calls[0].error, RIL_E_SUCCESS);
        EXPECT_EQ(std::string(calls[0].response.begin(), calls[0].response.end()), c.text);
        EXPECT_EQ(CountLines("resp few chars"), c.fewChars ? 1u : 0u);
        EXPECT_EQ(CountLines("resp few bytes"), c.fewChars ? 1u : 0u);
        if (c.fewChars != nullptr) {
            EXPECT_EQ(CountLines(c.fewChars), 1u);
        }
        // A completed answer frees its context again.
        EXPECT_EQ(rilreq_state_info[id].entry_in_use, 0);
    }
}

// A null text of length 0 still completes its request, as a generic failure whose response is the
// little-endian 32-bit word 2.
TEST_F(AtTunnelTest, AnAnswerWithoutTextFailsItsRequest)
{
    int id = mdmril_get_free_ctxt_id(Token(0x43));
    ATEncapsulatedRspCb(0, id, nullptr, 0);
    Settle();
    std::vector<coretest::CompleteCall> calls = coretest::Completions();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(calls[0].response, (std::vector<uint8_t>{2, 0, 0, 0}));
}

// While the latch holds the worker, the answer is queued and then its context is released. When
// the worker runs, the id is no longer in use, so nothing completes and the invalidation is logged
// once.
TEST_F(AtTunnelTest, AnAnswerForAReleasedContextIsDropped)
{
    coretest::WorkerLatch latch;
    latch.Hold();
    int id = mdmril_get_free_ctxt_id(Token(0x44));
    Answer(id, "OK");
    ril_free_context_and_return(id);
    latch.Release();
    Settle();
    EXPECT_TRUE(coretest::Completions().empty());
    EXPECT_EQ(CountLines("mdmril_rspcb_handler-- invalidating ctxt id"), 1u);
}

// Unsolicited results need no context: each one in flight is served and none leaves the core.
TEST_F(AtTunnelTest, UnsolicitedResultsAreTracedAndGoNowhere)
{
    coretest::WorkerLatch latch;
    latch.Hold();
    EXPECT_EQ(ATEncapsulatedNtfCb(0, "RING", 4), 0);
    EXPECT_EQ(ATEncapsulatedNtfCb(0, "+CREG: 1", 8), 0);
    // While the worker is held, the posting thread itself has not claimed any context row.
    EXPECT_EQ(rilreq_state_info[0].entry_in_use, 0) << "the caller's thread leaves the table alone";
    latch.Release();
    Settle();
    EXPECT_EQ(CountLines("RilATEncapsulatedNtfCb: AT URC received"), 2u);
    EXPECT_EQ(CountLines("Sent AT URC to MBIM_CID_RVAD_ATTUNNEL"), 2u);
    EXPECT_TRUE(coretest::Unsolicited().empty());
    EXPECT_TRUE(coretest::Completions().empty());
}

// No fixture starts the core, so notifications return -1. Posting an answer for context 3 must
// leave the live allocation count where it was.
TEST(AtTunnelDownTest, PostsFailCleanlyWhileTheCoreIsDown)
{
    long baseline = memutil_live_blocks();
    EXPECT_EQ(ATEncapsulatedNtfCb(0, "RING", 4), -1);
    ATEncapsulatedRspCb(0, 3, "OK", 2);
    EXPECT_EQ(memutil_live_blocks(), baseline);
}

// ---- timer task ----------------------------------------------------------------------------------

using TimerTaskTest = tracetest::TraceTest;

// Each arm costs one sleep: period 20 advances the host clock by exactly 20 × 10000 = 200000 units
// and triggers one callback.
TEST_F(TimerTaskTest, OneSleepPerArmAndAZeroPeriodEndsTheTask)
{
    ASSERT_EQ(CreateTimerTask(), 0);
    Settle();
    LONGLONG start = host::ClockNow();
    MdmRilSetTimer(20, 0);
    Settle(); // the task sleeps its period
    host::ClockAdvance(20 * 10000);
    Settle();
    EXPECT_EQ(host::ClockNow() - start, 20 * 10000);
    EXPECT_EQ(CountLines("TimerCallbackHandler++"), 1u);

    // A zero period ends the task, so removing it later neither sleeps nor runs another callback.
    MdmRilSetTimer(0, 0);
    Settle();
    EXPECT_EQ(coretest::CountExactLines("TimerTask--\n"), 1u) << "a zero period ends the task";
    LONGLONG beforeRemove = host::ClockNow();
    RemoveTimerTask();
    EXPECT_EQ(host::ClockNow(), beforeRemove);
    EXPECT_EQ(CountLines("TimerCallbackHandler++"), 1u);
}

// Removing a task that was never armed still ends its thread, logging the task's exit and the
// termination once each.
TEST_F(TimerTaskTest, RemovingARunningTaskEndsIt)
{
    ASSERT_EQ(CreateTimerTask(), 0);
    RemoveTimerTask();
    EXPECT_EQ(coretest::CountExactLines("TimerTask--\n"), 1u);
    EXPECT_EQ(CountLines("RemoveTimerTask--: Timer Thread terminated"), 1u);
}

TEST_F(TimerTaskTest, ACreationThatFailsLeavesNothing)
{
    // First event creation fails, then thread creation fails; each returns -1 and logs its own
    // line.
    host::FailNextCreations(host::Creation::Event, 1);
    EXPECT_EQ(CreateTimerTask(), -1);
    host::FailNextCreations(host::Creation::Thread, 1);
    EXPECT_EQ(CreateTimerTask(), -1);
    EXPECT_EQ(CountLines("CreateTimerTask--: Event Create failed"), 1u);
    EXPECT_EQ(CountLines("CreateTimerTask--: Event Thread failed"), 1u);
    RemoveTimerTask(); // nothing to end
}

} // namespace
