// The request-context table: ids handed out in rotation, the cap per command, release and failure
// completion, and the private records hung on an entry.
#include "core_fixture.h"
#include "ril_ctxt.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

using coretest::CoreTest;

// Turns a small integer into a pointer-sized token so tests can tell requests apart by identity;
// the value is only compared with what the table and the completion record hold, never
// dereferenced.
void* TokenPtr(int n)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(n));
}

using ContextTest = CoreTest;

// After a reset the rotation starts at 3, and each search resumes after the id last handed out, so
// 3, 4, 5 come out in turn and the freed 5 is passed over for 6.
TEST_F(ContextTest, IdsRotateFromThreeAndWrapToTwo)
{
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(1)), 3);
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(2)), 4);
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(3)), 5);
    ril_free_context_and_return(5);
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(4)), 6) << "a released id is not handed out again at once";
    // The plain allocator stores the token, marks the entry in use and gives it the default type
    // and command, with context_id equal to its own index.
    const rilreq_state_entry& entry = rilreq_state_info[6];
    EXPECT_EQ(entry.token, TokenPtr(4));
    EXPECT_EQ(entry.entry_in_use, 1);
    EXPECT_EQ(entry.type, RIL_CTXT_TYPE_DEFAULT);
    EXPECT_EQ(entry.cmd, MBIM_MDM_NON_PASSTHROUGH_DEFAULT);
    EXPECT_EQ(entry.context_id, 6);

    // Fill 7..255 and 5: only 2 is left, reached by wrapping past 255.
    for (int id = 7; id <= 255; id++)
        ASSERT_EQ(mdmril_get_free_ctxt_id(TokenPtr(id)), id);
    // With 3 to 255 taken apart from the freed 5, the search runs off the end past 255, wraps and
    // finds 2, and the next search then reaches 5.
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(5)), 2);
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(6)), 5);
    // Usable ids run from 2 to 255, which is 254 entries, so with all of them taken the allocator
    // reports -1.
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(7)), -1) << "all 254 in use";

    // Only the low 8 bits name the entry.
    ril_free_context_and_return(258);
    // 258 is 0x102, whose low byte is 2, so entry 2 is released.
    EXPECT_EQ(rilreq_state_info[2].entry_in_use, 0);
    // Entry 2 is now the only free id, so it is returned wherever the rotation stood.
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(8)), 2);

    mdmril_ctxt_table_reset();
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(9)), 3) << "a start begins the rotation again";
}

// Four matching entries are allocated under a cap of 10, given chosen times, and then a fifth
// request with a cap of 4 must evict one of them.
TEST_F(ContextTest, CapPurgesTheOldestMatchingEntryWithoutCompletingIt)
{
    constexpr int kType = 1;
    constexpr int kCmd = MBIM_MDM_NON_PASSTHROUGH_VERSION;
    const int64_t times[] = {10, 5, 5, 20};
    std::vector<int> ids;
    for (int64_t t : times) {
        // Both time-5 entries get token 105; the allocator accepts the repeated token.
        int id = mdmril_get_free_ctxt_id_gen(TokenPtr(100 + static_cast<int>(t)), kType, kCmd, 10);
        ASSERT_GT(id, 0);
        // Times are written directly so the eviction order depends on these values rather than on
        // a clock.
        rilreq_state_info[id].time = t;
        ids.push_back(id);
    }
    // Another command and another type do not count.
    int other = mdmril_get_free_ctxt_id_gen(TokenPtr(1), kType, MBIM_MDM_NON_PASSTHROUGH_ESIM, 4);
    rilreq_state_info[other].time = 0;
    int id = mdmril_get_free_ctxt_id_gen(TokenPtr(2), kType, kCmd, 4);
    EXPECT_GT(id, 0);
    // Of the two entries with time 5, the purge takes ids[1], the one allocated first, and keeps
    // ids[2].
    EXPECT_EQ(rilreq_state_info[ids[1]].entry_in_use, 0) << "the second entry of time 5 is purged";
    EXPECT_EQ(rilreq_state_info[ids[0]].entry_in_use, 1);
    EXPECT_EQ(rilreq_state_info[ids[2]].entry_in_use, 1);
    EXPECT_EQ(rilreq_state_info[other].entry_in_use, 1);
    // The purged request's token is dropped without a completion being recorded.
    EXPECT_TRUE(coretest::Completions().empty());

    // Four matching entries remain in use (ids[0], ids[2], ids[3] and the new one), which is under
    // 10, so -1 is returned.
    EXPECT_EQ(mdmril_discard_ctxt_on_limitcheck(kCmd, kType, 10), -1) << "below the cap nothing is purged";
    int exempt = mdmril_get_free_ctxt_id_gen(TokenPtr(3), kType, RIL_CTXT_CMD_UNCAPPED, 1);
    EXPECT_GT(exempt, 0);
    // A cap of 1 with one entry already in use would force a purge for a capped command; here the
    // rotation simply moves on to the next id.
    EXPECT_EQ(mdmril_get_free_ctxt_id_gen(TokenPtr(4), kType, RIL_CTXT_CMD_UNCAPPED, 1), exempt + 1)
        << "an exempt command is never purged";
    EXPECT_EQ(rilreq_state_info[exempt].entry_in_use, 1);
}

TEST_F(ContextTest, ReleaseFreesTheMultiModeRecordWithBothAreas)
{
    long before = memutil_live_blocks();
    int id = mdmril_get_free_ctxt_id(TokenPtr(1));
    void* area = nullptr;
    ASSERT_EQ(mdmril_create_multi_mod_priv(id, 7, 32, &area), 0);
    ASSERT_NE(area, nullptr);
    auto* priv = static_cast<multi_mod_priv*>(rilreq_state_info[id].p_priv_data);
    EXPECT_EQ(priv->value, 7);
    EXPECT_EQ(priv->caller_area, area);
    priv->request_data = memutil_alloc(16, __FILE__, __LINE__);
    // Three new blocks: the record, its 32-byte caller area and the request data attached by hand.
    EXPECT_EQ(memutil_live_blocks(), before + 3);

    // Releasing an in-use entry frees all three blocks and clears the record pointer.
    ril_free_context_and_return(id);
    EXPECT_EQ(memutil_live_blocks(), before);
    EXPECT_EQ(rilreq_state_info[id].p_priv_data, nullptr);
    EXPECT_EQ(rilreq_state_info[id].entry_in_use, 0);

    // A free entry holding a record is only marked free.
    rilreq_state_info[id].entry_in_use = 1;
    // Size 0 with no out pointer allocates the record alone, so the release below leaves one live
    // block.
    ASSERT_EQ(mdmril_create_multi_mod_priv(id, 1, 0, nullptr), 0);
    rilreq_state_info[id].entry_in_use = 0;
    ril_free_context_and_return(id);
    EXPECT_EQ(memutil_live_blocks(), before + 1);
    // The failure path on the same free entry does free the leftover record.
    ril_free_context_and_return_generic_failure(id);
    EXPECT_EQ(memutil_live_blocks(), before);
}

TEST_F(ContextTest, ACallerAreaThatCannotBeAllocatedLeavesNoRecord)
{
    long before = memutil_live_blocks();
    int id = mdmril_get_free_ctxt_id(TokenPtr(1));
    void* area = reinterpret_cast<void*>(1);
    memutil_inject_failure(1);
    // Under either injected failure the create returns -1 and leaves no record hung on the entry.
    EXPECT_EQ(mdmril_create_multi_mod_priv(id, 7, 32, &area), -1);
    EXPECT_EQ(rilreq_state_info[id].p_priv_data, nullptr);
    memutil_inject_failure(0);
    EXPECT_EQ(mdmril_create_multi_mod_priv(id, 7, 32, &area), -1);
    EXPECT_EQ(rilreq_state_info[id].p_priv_data, nullptr);
    memutil_inject_failure(-1);
    // Back at the baseline: anything allocated before a failure was released with it.
    EXPECT_EQ(memutil_live_blocks(), before);
}

TEST_F(ContextTest, APlainAreaIsReleasedAsAPlainBlock)
{
    long before = memutil_live_blocks();
    int id = mdmril_get_free_ctxt_id(TokenPtr(1));
    void* area = nullptr;
    ASSERT_EQ(mdmril_create_priv_area(id, 24, &area), 0);
    ASSERT_NE(area, nullptr);
    // Bytes that would be taken for two area pointers if the block were read as a multi-mode record.
    memset(area, 0xA5, 24);
    // The whole area is released as one block, so the 0xA5 bytes are never read as pointers.
    ril_free_context_and_return(id);
    EXPECT_EQ(memutil_live_blocks(), before);

    // With size 0 the call still succeeds and sets the out pointer to null.
    EXPECT_EQ(mdmril_create_priv_area(id, 0, &area), 0);
    EXPECT_EQ(area, nullptr) << "size 0 allocates nothing";
}

TEST_F(ContextTest, GenericFailureFreesTheRecordAndCompletesTheTokenWithError2)
{
    long before = memutil_live_blocks();
    int id = mdmril_get_free_ctxt_id(TokenPtr(11));
    ASSERT_EQ(mdmril_create_multi_mod_priv(id, 0, 8, nullptr), 0);
    // The record and its 8-byte area are both freed, the entry is marked free, and the token is
    // completed exactly once.
    ril_free_context_and_return_generic_failure(id);
    EXPECT_EQ(rilreq_state_info[id].entry_in_use, 0);
    EXPECT_EQ(memutil_live_blocks(), before);
    auto completions = coretest::Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].token, TokenPtr(11));
    EXPECT_EQ(completions[0].error, RIL_E_GENERIC_FAILURE);
}

TEST_F(ContextTest, AReusedEntryFreesTheRecordAFailureLeftBehind)
{
    long before = memutil_live_blocks();
    int id = mdmril_get_free_ctxt_id(TokenPtr(12));
    ASSERT_EQ(mdmril_create_multi_mod_priv(id, 0, 8, nullptr), 0);
    // This completes the token and frees the entry but leaves its record in place.
    mdmril_return_generic_failure(id);
    ASSERT_NE(rilreq_state_info[id].p_priv_data, nullptr);
    // Walk the rotation round to the same entry.
    for (int n = 0; n < 253; n++) {
        int other = mdmril_get_free_ctxt_id(TokenPtr(0));
        ASSERT_NE(other, id);
        ril_free_context_and_return(other);
    }
    EXPECT_EQ(mdmril_get_free_ctxt_id(TokenPtr(13)), id);
    // Handing the entry out again frees the record left behind, bringing the block count back to
    // the baseline.
    EXPECT_EQ(rilreq_state_info[id].p_priv_data, nullptr);
    EXPECT_EQ(memutil_live_blocks(), before);

    auto completions = coretest::Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].token, TokenPtr(12));
    EXPECT_EQ(completions[0].error, RIL_E_GENERIC_FAILURE);
    // The failure completion carries no response data.
    EXPECT_TRUE(completions[0].response.empty());
}

TEST_F(ContextTest, MatchAndEnvironmentWrappers)
{
    int id = mdmril_get_free_ctxt_id(TokenPtr(1));
    rilreq_state_info[id].cmd = MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL;
    // A match needs the command and the third argument both to agree with the entry; the free
    // entry id + 1 matches nothing.
    EXPECT_EQ(mdmril_check_ctxt_match(id, MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL, 2), 0);
    EXPECT_EQ(mdmril_check_ctxt_match(id, MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL, 7), -1);
    EXPECT_EQ(mdmril_check_ctxt_match(id, MBIM_MDM_NON_PASSTHROUGH_VERSION, 2), -1);
    EXPECT_EQ(mdmril_check_ctxt_match(id + 1, MBIM_MDM_NON_PASSTHROUGH_DEFAULT, 2), -1);

    const uint8_t data[] = {1, 2, 3};
    // Only this call is recorded: its notification id, its uuid index and a copy of the bytes. The
    // no-op and the timed callback add nothing to the list, so it holds one call.
    EXPECT_EQ(RilCore_send_unsolicited_response(0, 3, 23, data, sizeof(data)), 0);
    RilCore_send_unsolicited_noop(0, 4);
    RilCore_request_timed_callback(nullptr, nullptr, 1, 500);
    auto calls = coretest::Unsolicited();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].notification_id, 3);
    EXPECT_EQ(calls[0].uuid_index, 23);
    EXPECT_EQ(calls[0].data, std::vector<uint8_t>(data, data + sizeof(data)));
}

} // namespace
