// The request classes: the three endings of a translation step, the OPEN's mark on the endpoint, the
// header room of the accessors, the bounded copies and a step without an executor.
#include "front_fixture_real.h"
#include "host_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using realfront::FrontTest;
using realfront::Steps;
using testing::Contains;

// Query builds a query, since the fourth argument of mbimwire::Command is the set flag (1 makes
// is_set 1 in the next test), and keeps only the first fragment that Command returns; payload
// defaults to empty.
std::vector<uint8_t> Query(uint32_t transaction_id, const GUID& service, uint32_t cid,
                           std::vector<uint8_t> payload = {})
{
    return mbimwire::Command(transaction_id, service, cid, 0, payload)[0];
}

// The transaction ids of the answers the host got.
std::vector<uint32_t> AnsweredIds(const std::vector<std::vector<uint8_t>>& writes)
{
    // The ids come in the order of the host writes, so an empty result means the host got no
    // answer at all.
    std::vector<uint32_t> ids;
    for (const std::vector<uint8_t>& write : writes)
        ids.push_back(mbim_read_u32(write.data(), MBIM_TRANSACTION_ID));
    return ids;
}

TEST_F(FrontTest, OnRequestAnswersReleasesOrHandsTheStepOn)
{
    // Each case is one ending of OnRequest: CID 2 of basic connect is answered at once under its
    // own id 7; the same message invalidated is released unanswered; a host error message with id
    // 9 is released unanswered; CID 1 is handed to the RIL and stays queued.
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        bool invalidate; // as a queue clean-up would, before the step
        const char* log;
        std::vector<uint32_t> answered;
        size_t queued;
        bool toRil;
    } cases[] = {
        {"status set", Query(7, mbimwire::kBasicConnect, 2), false, "OnRequest IHV-ERROR CID:=2", {7}, 0, false},
        {"invalidated, status set", Query(8, mbimwire::kBasicConnect, 2), true,
         "MbimServices::HandleFinalResponse: Checking Request Before final response: Invalidated. release request class",
         {}, 0, false},
        {"host error", mbimwire::Message(MBIM_HOST_ERROR_MSG, 9, {5}), false,
         "IhvRequest::OnRequest: Request is marked for deletion . release request class", {}, 0, false},
        {"ril step", Query(11, mbimwire::kBasicConnect, 1), false, "OnRequest RIL-UTA", {}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps, the bridge's host writes and the fixture's records are cleared, so that each case
        // sees only what its own message caused.
        Steps().clear();
        coretest::TheBridge().toHost.clear();
        Clear();
        std::shared_ptr<MbimMessageRequest> request = Receive(c.message);
        ASSERT_TRUE(request);
        // invalidated is set after Receive has queued the request and before OnRequest, the point
        // at which a queue clean-up would mark it.
        request->invalidated = c.invalidate;
        request->OnRequest();

        EXPECT_THAT(tracetest::Texts(), Contains(c.log));
        EXPECT_EQ(AnsweredIds(HostWrites()), c.answered);
        // Only the case handed to the RIL leaves its request on the endpoint (1); every other
        // ending takes it off the queue (0).
        EXPECT_EQ(endpoint->requests.size(), c.queued);
        ASSERT_EQ(Steps().size(), c.toRil ? 1u : 0u);
        if (c.toRil) {
            // The first step is the list's second entry, and its address is the token.
            ASSERT_EQ(request->cid_requests.size(), 2u);
            EXPECT_EQ(request->cid_requests[0], nullptr);
            EXPECT_EQ(Steps()[0].token, request->cid_requests[1].get());
            EXPECT_EQ(Steps()[0].stack_id, 0);
            // req_id is the CID 1, uuid_index 1 stands for basic connect, is_set 0 comes from
            // Query, and data is empty because Query sent no payload.
            EXPECT_EQ(Steps()[0].req_id, 1);
            EXPECT_EQ(Steps()[0].uuid_index, 1);
            EXPECT_EQ(Steps()[0].is_set, 0);
            EXPECT_TRUE(Steps()[0].data.empty());
            // done stays false because the request still waits for the RIL to complete its step.
            EXPECT_FALSE(request->done);
        }
        // The ril case leaves its request queued, so the queue is emptied before the next case.
        endpoint->requests.clear();
    }
}

TEST_F(FrontTest, StepCarriesItsDataAndSetFlagToTheRil)
{
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    std::shared_ptr<MbimMessageRequest> request =
        Receive(mbimwire::Command(3, mbimwire::kFiveGTools, 4, 1, payload)[0]);
    request->OnRequest();
    ASSERT_EQ(Steps().size(), 1u);
    // The 5G tools service maps to uuid_index 22, req_id carries CID 4, and the set flag 1 becomes
    // is_set 1, while the five payload bytes arrive unchanged.
    EXPECT_EQ(Steps()[0].uuid_index, 22);
    EXPECT_EQ(Steps()[0].req_id, 4);
    EXPECT_EQ(Steps()[0].is_set, 1);
    EXPECT_EQ(Steps()[0].data, payload);
}

TEST_F(FrontTest, OpenMarksTheEndpointOpenedWhenHandedOnAndIsDoneThere)
{
    std::shared_ptr<MbimMessageRequest> open = Receive(mbimwire::Open(4, 4096));
    open->invalidated = 1;
    ASSERT_EQ(endpoint->opened, 0u);
    open->OnRequest();

    ASSERT_EQ(Steps().size(), 1u);
    EXPECT_EQ(Steps()[0].uuid_index, UUID_INDEX_MBIM_MESSAGE);
    EXPECT_EQ(Steps()[0].req_id, 1);
    EXPECT_EQ(endpoint->opened, 1u);
    EXPECT_EQ(endpoint->max_control_transfer, 4096u);
    EXPECT_EQ(open->invalidated, 0u);
    // The RIL core never completes it: it is done, for the endpoint to release.
    EXPECT_EQ(open->done, 1u);
    EXPECT_TRUE(HostWrites().empty());
}

TEST_F(FrontTest, StepWithoutExecutorIsAnsweredAsFailedNotSent)
{
    // orphan stands outside the fixture's endpoint, so the request is created, queued and filled
    // by hand here, in the way Receive does it for the fixture.
    MbimServices orphan(0); // executor -1
    std::vector<uint8_t> message = Query(5, mbimwire::kBasicConnect, 1);
    std::shared_ptr<MbimMessageRequest> request =
        MbimMessageRequest::Create(&orphan, message.data(), static_cast<uint32_t>(message.size()));
    orphan.PushRequest(request);
    request->CopyInBuffer(message.data(), static_cast<uint32_t>(message.size()));
    request->OnRequest();

    EXPECT_TRUE(Steps().empty());
    EXPECT_EQ(request->GetStatus(), MBIM_STATUS_FAILURE);
    // The failed request also leaves orphan's queue, although no step ever reached the RIL.
    EXPECT_TRUE(orphan.requests.empty());
}

TEST_F(FrontTest, AccessorsSkipTheHeaderRoom)
{
    std::vector<uint8_t> payload(10, 0xAB);
    std::shared_ptr<MbimCommandRequest> command =
        AsCommand(Receive(mbimwire::Command(1, mbimwire::kBasicConnect, 1, 0, payload)[0]));
    ASSERT_TRUE(command);
    // The command's header room is 48 bytes: 58 minus 10 payload bytes on the way in, and 54 minus
    // 6 on the way out.
    EXPECT_EQ(command->InSize(), 58u);
    EXPECT_EQ(command->GetTransactionInLen(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(command->GetInBuffer(), command->GetInBuffer() + 10), payload);
    uint8_t* out = command->AllocateOutBuffer(6);
    EXPECT_EQ(command->OutSize(), 54u);
    EXPECT_EQ(command->GetTransactionOutLen(), 6u);
    EXPECT_EQ(command->GetOutBuffer(), out);

    std::vector<uint8_t> data = {1, 2, 3};
    MbimIndicationStatus indication(endpoint.get(), mbimwire::kBasicConnect, data.data(), data.size(), 9);
    // An indication's header room is 44 bytes: 47 minus 3 payload bytes.
    EXPECT_EQ(indication.InSize(), 47u);
    EXPECT_EQ(indication.GetTransactionInLen(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(indication.GetInBuffer(), indication.GetInBuffer() + 3), data);

    // A buffer shorter than its header room holds no payload.
    command->AllocateInBuffer(20);
    // Because 20 is less than the 48 bytes of room, the payload length reads 0 instead of a
    // negative or wrapped count.
    EXPECT_EQ(command->GetTransactionInLen(), 0u);
    indication.AllocateOutBuffer(0);
    EXPECT_EQ(indication.GetTransactionOutLen(), 0u);
}

TEST_F(FrontTest, OversizedCopyZeroesTheBufferAndCopiesNothing)
{
    CIDRequest step(0, nullptr);
    std::vector<uint8_t> big(9, 0x55);
    step.AllocateInBuffer(8);
    step.AllocateOutBuffer(8);
    // Filling the buffers with 0x11 and 0x22 makes it visible whether a failed copy zeroes them or
    // leaves them as they were.
    memset(step.GetInBuffer(), 0x11, 8);
    memset(step.GetOutBuffer(), 0x22, 8);
    {
        // report counts InvalidParameter reports within this scope: each 9-byte copy into an
        // 8-byte buffer raises one, giving 2, and CopyInBuffer still returns 0.
        hosttest::ExpectReport report(host::Check::InvalidParameter);
        EXPECT_EQ(step.CopyInBuffer(big.data(), 9), 0);
        step.CopyOutBuffer(big.data(), 9);
        EXPECT_EQ(report.Count(), 2);
    }
    EXPECT_EQ(std::vector<uint8_t>(step.GetInBuffer(), step.GetInBuffer() + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(step.GetOutBuffer(), step.GetOutBuffer() + 8), std::vector<uint8_t>(8, 0));
    // A fitting copy copies; an empty one copies nothing and reports nothing.
    EXPECT_EQ(step.CopyInBuffer(big.data(), 8), 0);
    // Byte 7 is the last of the 8 bytes, so its 0x55 shows that the whole fitting copy was made.
    EXPECT_EQ(step.GetInBuffer()[7], 0x55);
    // A null source with length 0 also returns 0.
    EXPECT_EQ(step.CopyInBuffer(nullptr, 0), 0);
}

} // namespace
