// The endpoint, its request queue and the core handlers, driven by host messages and by completions of
// the tokens the front handed to a scripted radio table.
#include "front_fixture_real.h"
#include "mbimcorehandlers.h"
#include "mbimmessages.h"

#include <host/host.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace realfront;
using mbimwire::Command;

namespace {

// Packs 32-bit words into bytes with memcpy, so each word keeps the host's byte order; the
// expected wire images below are built with it.
std::vector<uint8_t> Words(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

} // namespace

using EndpointTest = FrontTest;

TEST_F(EndpointTest, OpenTakesLow16BitsOfMaxTransferAndLeavesOnceHandedOverWithoutAnswer)
{
    // The max-transfer field 0x00012000 is expected to come out as 0x2000, since only its low 16
    // bits are kept (0x00012000 & 0xFFFF = 0x2000).
    std::vector<uint8_t> open = mbimwire::Open(3, 0x00012000);
    Send(open);
    EXPECT_EQ(endpoint->max_control_transfer, 0x2000u);
    EXPECT_EQ(endpoint->opened, 1u);
    // The OPEN is the only step handed to the core. The test pins its uuid_index, req_id and
    // is_set as they stand; the CLOSE test below expects req_id 2 for the same uuid_index.
    ASSERT_EQ(Steps().size(), 1u);
    EXPECT_EQ(Steps()[0].uuid_index, 100);
    EXPECT_EQ(Steps()[0].req_id, 1);
    EXPECT_EQ(Steps()[0].is_set, 1);
    EXPECT_EQ(Steps()[0].data, open) << "the core gets a copy of the whole OPEN";
    // The request leaves the queue as soon as it is handed over, so no OPEN_DONE comes from this
    // side.
    EXPECT_TRUE(endpoint->requests.empty());
    EXPECT_TRUE(HostWrites().empty()) << "the modem's OPEN_DONE answers the host, not the library";
}

TEST_F(EndpointTest, OpenInvalidatesOnlyOlderTransactionsWhoseCompletionsAreDropped)
{
    // Step 0 is the OPEN itself, so the two commands below become steps 1 and 2.
    OpenEndpoint(1);
    for (uint32_t tid : {5u, 12u})
        SendAll(Command(tid, mbimwire::kBasicConnect, 1, 0, {}));
    ASSERT_EQ(Steps().size(), 3u);
    void* older = Steps()[1].token;
    void* newer = Steps()[2].token;
    // An OPEN with transaction 9 marks only the request with the lower id 5. Id 12 is newer and
    // keeps running.
    Send(mbimwire::Open(9, 4096));
    // The queue keeps arrival order, so index 0 is transaction 5 and index 1 is transaction 12.
    ASSERT_EQ(endpoint->requests.size(), 2u);
    EXPECT_EQ(endpoint->requests[0]->invalidated, 1u);
    EXPECT_EQ(endpoint->requests[1]->invalidated, 0u);

    // The invalidated request takes its completion silently and produces no COMMAND_DONE. Only the
    // newer one is answered, and both are gone afterwards.
    Complete(older, 0, {1, 2, 3, 4});
    EXPECT_TRUE(HostWrites().empty());
    Complete(newer, 0, {1, 2, 3, 4});
    mbimwire::Answer answer = OneAnswer();
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.transaction_id, 12u);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(endpoint->requests.empty());
}

TEST_F(EndpointTest, CloseRemovesOtherRequestsClosesAndLateCompletionsAreDropped)
{
    OpenEndpoint(1);
    SendAll(Command(5, mbimwire::kBasicConnect, 1, 0, {}));
    void* pending = Steps().back().token;
    // The CLOSE is handed to the core as req_id 2 with no data, after the pending command has been
    // removed rather than merely marked.
    Send(mbimwire::Message(MBIM_CLOSE_MSG, 6));
    EXPECT_EQ(endpoint->opened, 0u);
    EXPECT_TRUE(endpoint->requests.empty()) << "the core's queues were emptied: nothing waits for them";
    EXPECT_EQ(Steps().back().uuid_index, 100);
    EXPECT_EQ(Steps().back().req_id, 2);
    EXPECT_TRUE(Steps().back().data.empty());

    Complete(pending, 0, {1}); // its request is gone: the token is not followed
    // With the endpoint closed, a notification is not written to the host either.
    endpoint->HandleNotification("x", 1, 1, 1);
    EXPECT_TRUE(HostWrites().empty());
}

TEST_F(EndpointTest, ShortOpenAndHostErrorAreDroppedUnreadAndHostErrorIsNeverAnswered)
{
    for (uint32_t type : {MBIM_OPEN_MSG, MBIM_HOST_ERROR_MSG}) {
        // Sizes 12 to 15 cut into the one data word, which carries the max transfer for OPEN. Only
        // size 16 is the whole message.
        for (uint32_t size = 12; size <= 16; size++) {
            std::vector<uint8_t> message = mbimwire::Message(type, 2, {0x2000});
            message.resize(size);
            // The length field is rewritten to the truncated size, so the header agrees with the
            // bytes actually passed and only the body is short.
            mbim_write_u32(message.data(), MBIM_MESSAGE_LENGTH, size);
            // A heap copy of exactly `size` bytes, so a read past it shows under the address checker.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
            memcpy(exact.get(), message.data(), size);
            endpoint->MbimIoControl(exact.get(), size);
            EXPECT_TRUE(endpoint->requests.empty()) << type << " of " << size;
        }
    }
    EXPECT_EQ(endpoint->max_control_transfer, 0x2000u) << "only the full OPEN took effect";
    // The single step is the one full OPEN. A full HOST_ERROR adds no step and no answer.
    EXPECT_EQ(Steps().size(), 1u);
    EXPECT_TRUE(HostWrites().empty());
}

// One row per command. `completes` says whether the command reaches the RIL core as a step.
// ril_error and response feed that completion, and status and answer are what the COMMAND_DONE
// must carry.
struct Outcome {
    const char* name;
    GUID service;
    uint32_t cid, command_type;
    std::vector<uint8_t> payload;
    bool completes;
    int ril_error;
    std::vector<uint8_t> response;
    uint32_t status;
    std::vector<uint8_t> answer;
};

TEST_F(EndpointTest, CommandOutcomes)
{
    // MS_LTE_ATTACH_CONFIG set: Operation, ElementCount 3, three offset/size pairs, 4 bytes of data.
    std::vector<uint8_t> lte = Words({1, 3, 32, 1, 33, 1, 34, 1});
    lte.insert(lte.end(), {0xA, 0xB, 0xC, 0xD});
    // The expected answer drops the Operation word, so every offset moves down by 4 (32, 33 and 34
    // become 28, 29 and 30) while the sizes and the 4 data bytes stay.
    std::vector<uint8_t> lte_answer = Words({3, 28, 1, 29, 1, 30, 1});
    lte_answer.insert(lte_answer.end(), {0xA, 0xB, 0xC, 0xD});
    // For RIL failures the status is the single response word when the response is exactly 4 bytes
    // (3). Otherwise it is ril_error (2). A successful SAR set answers with an empty payload
    // whatever the core returned.
    const Outcome outcomes[] = {
        {"caps query with payload", mbimwire::kBasicConnect, 1, 0, {1}, false, 0, {}, 21, {}},
        {"lte set without payload", mbimwire::kBasicConnectExtensions, 3, 1, {}, false, 0, {}, 21, {}},
        {"listed, unserved", mbimwire::kBasicConnect, 2, 0, {}, false, 0, {}, 9, {}},
        {"not listed", mbimwire::kBasicConnect, 17, 0, {}, false, 0, {}, 28, {}},
        {"ril failure, 4-byte status", mbimwire::kBasicConnect, 1, 0, {}, true, 2, Words({3}), 3, {}},
        {"ril failure, other response", mbimwire::kBasicConnect, 1, 0, {}, true, 2, Words({3, 4}), 2, {}},
        {"ril success, transparent", mbimwire::kBasicConnect, 1, 0, {}, true, 0, {7, 8}, 0, {7, 8}},
        {"lte set", mbimwire::kBasicConnectExtensions, 3, 1, lte, true, 0, {}, 0, lte_answer},
        {"lte set too short for its pairs", mbimwire::kBasicConnectExtensions, 3, 1, {1, 2, 3}, true, 0, {}, 21, {}},
        {"sar set", mbimwire::kFiveGTools, 4, 1, {1, 2, 3, 4}, true, 0, {9, 9}, 0, {}},
    };
    OpenEndpoint(1);
    uint32_t tid = 10;
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        // The host write log is cleared per row, so OneAnswer sees only this row's answer.
        coretest::TheBridge().toHost.clear();
        // The step count taken before sending tells whether this row reached the RIL core.
        size_t steps = Steps().size();
        SendAll(Command(++tid, o.service, o.cid, o.command_type, o.payload));
        if (o.completes) {
            ASSERT_EQ(Steps().size(), steps + 1);
            Complete(Steps().back().token, o.ril_error, o.response);
        } else {
            EXPECT_EQ(Steps().size(), steps) << "answered without the RIL core";
        }
        mbimwire::Answer answer = OneAnswer();
        ASSERT_EQ(answer.error, "");
        EXPECT_EQ(answer.type, MBIM_COMMAND_DONE);
        EXPECT_EQ(answer.transaction_id, tid);
        EXPECT_EQ(answer.status, o.status);
        EXPECT_EQ(answer.payload, o.answer);
        EXPECT_TRUE(endpoint->requests.empty());
    }
}

// The formatters no command-table row names, called as a row would call them.
TEST_F(EndpointTest, StatusTransparentAndLoopbackFormatters)
{
    using Formatter = int (*)(int32_t, uint32_t, uint8_t, MbimCommandRequest*, const uint8_t*, uint32_t);
    const Formatter status = mbim_format_cid_generic_status_transparent_response;
    const Formatter loopback = mbim_format_generic_input_loopback_response;
    struct Case {
        const char* name;
        Formatter formatter;
        uint8_t is_set;
        std::vector<uint8_t> payload;
        int ril_error;
        std::optional<std::vector<uint8_t>> response; // none: a null response
        int result;
        uint32_t status;
        std::vector<uint8_t> out;
    };
    // The status-transparent formatter reads a leading status word and writes the rest as data:
    // {0,7,8} gives status 0 and result 0, and {5,7,8} gives status 5 and result -1, with {7,8}
    // written in both cases.
    std::vector<uint8_t> answered = Words({0});
    answered.insert(answered.end(), {7, 8});
    std::vector<uint8_t> refused = Words({5});
    refused.insert(refused.end(), {7, 8});
    // A null response and a zero-length one both give result -1 and status 2 with nothing written.
    // Loopback echoes the set payload, returns the response for a query, and on failure takes
    // status 3 from the 4-byte response.
    const Case cases[] = {
        {"status 0 and data", status, 0, {}, 0, answered, 0, 0, {7, 8}},
        {"status 5", status, 1, {1}, 0, refused, -1, 5, {7, 8}},
        {"null response", status, 0, {}, 0, std::nullopt, -1, 2, {}},
        {"empty response", status, 0, {}, 0, std::vector<uint8_t>(), -1, 2, {}},
        {"loopback set echoes", loopback, 1, {1, 2, 3}, 0, std::vector<uint8_t>{9}, 0, 0, {1, 2, 3}},
        {"loopback query", loopback, 0, {}, 0, std::vector<uint8_t>{4, 5}, 0, 0, {4, 5}},
        {"loopback failure", loopback, 1, {1, 2}, 2, Words({3}), -1, 3, {}},
    };
    uint32_t tid = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<MbimCommandRequest> request =
            AsCommand(Receive(Command(++tid, mbimwire::kBasicConnect, 1, c.is_set, c.payload)[0]));
        ASSERT_TRUE(request);
        request->CreateCIDRequest();
        request->CurrentCIDRequest()->ril_error = c.ril_error;
        const uint8_t none = 0;
        // An empty response is passed as a pointer to a local byte with length 0, so the formatter
        // sees a non-null pointer, unlike the null case.
        const uint8_t* response = !c.response ? nullptr : c.response->empty() ? &none : c.response->data();
        uint32_t length = c.response ? static_cast<uint32_t>(c.response->size()) : 0;
        EXPECT_EQ(c.formatter(0, 1, c.is_set, request.get(), response, length), c.result);
        EXPECT_EQ(request->GetStatus(), c.status);
        const uint8_t* out = request->GetOutBuffer();
        std::vector<uint8_t> written;
        // The out buffer can be null when nothing was written; it is then compared as empty.
        if (out != nullptr)
            written.assign(out, out + request->GetTransactionOutLen());
        EXPECT_EQ(written, c.out);
        // Takes the request off the endpoint's queue, so the next case starts with no leftover
        // request.
        endpoint->PopRequest(request.get());
    }
}

// OPEN_DONE and CLOSE_DONE for an OPEN or CLOSE that is completed after all: a failed OPEN answers its
// status and leaves the endpoint as it was, a CLOSE answers 0 whatever the core said and clears the
// opened state, and an invalidated CLOSE is still answered where an invalidated command is not.
TEST_F(EndpointTest, CompletedOpenAndCloseAreAnsweredByTheirFormatters)
{
    // Completion runs the normal token completion. InvalidatedFinalResponse runs the response,
    // marks the request invalidated and then calls HandleFinalResponse directly.
    enum class Road { Completion, InvalidatedFinalResponse };
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        Road road;
        int ril_error;
        uint8_t opened_before;
        std::vector<uint8_t> answer;
        uint8_t opened_after;
    };
    const std::vector<uint8_t> command = Command(16, mbimwire::kBasicConnect, 1, 0, {})[0];
    const Case cases[] = {
        {"open", mbimwire::Open(12, 4096), Road::Completion, 0, 0, mbimwire::Message(MBIM_OPEN_DONE, 12, {0}),
         1},
        {"failed open", mbimwire::Open(13, 4096), Road::Completion, 2, 0,
         mbimwire::Message(MBIM_OPEN_DONE, 13, {2}), 0},
        {"close with a core error", mbimwire::Message(MBIM_CLOSE_MSG, 14), Road::Completion, 2, 1,
         mbimwire::Message(MBIM_CLOSE_DONE, 14, {0}), 0},
        {"invalidated close", mbimwire::Message(MBIM_CLOSE_MSG, 15), Road::InvalidatedFinalResponse, 0, 1,
         mbimwire::Message(MBIM_CLOSE_DONE, 15, {0}), 0},
        {"invalidated command", command, Road::InvalidatedFinalResponse, 0, 1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::TheBridge().toHost.clear();
        // The opened state is forced per case, so a failed OPEN can be seen to leave 0 as it was
        // and a CLOSE can be seen to clear 1.
        endpoint->opened = c.opened_before;
        std::shared_ptr<MbimMessageRequest> request = Receive(c.message);
        ASSERT_TRUE(request);
        request->CreateCIDRequest();
        if (c.road == Road::Completion) {
            Complete(request->CurrentCIDRequest(), c.ril_error);
        } else {
            request->RunOnResponse(nullptr, 0);
            request->invalidated = 1;
            endpoint->HandleFinalResponse(request.get());
        }
        using Writes = std::vector<std::vector<uint8_t>>;
        // An invalidated CLOSE still yields CLOSE_DONE with status 0, while an invalidated command
        // yields no write at all.
        EXPECT_EQ(HostWrites(), c.answer.empty() ? Writes() : Writes{c.answer});
        EXPECT_EQ(endpoint->opened, c.opened_after);
        EXPECT_TRUE(endpoint->requests.empty());
    }
}

TEST_F(EndpointTest, LteSetsOfEveryShortLengthAreRefusedSafely)
{
    OpenEndpoint(100);
    // Every payload length from 1 to 27 still reaches the core and is completed with success, yet
    // is answered with 21. The refusal happens when the answer is formatted.
    for (uint32_t size = 1; size < 28; size++) {
        coretest::TheBridge().toHost.clear();
        SendAll(Command(size, mbimwire::kBasicConnectExtensions, 3, 1, std::vector<uint8_t>(size, 0xEE)));
        Complete(Steps().back().token, 0);
        EXPECT_EQ(OneAnswer().status, 21u) << size;
    }
}

TEST_F(EndpointTest, FragmentsOfOneTransactionMakeOneRequestAnsweredOnceAfterTheLast)
{
    // A 64-byte max transfer forces the 70-byte payload into three fragments.
    OpenEndpoint(1, 64);
    std::vector<uint8_t> payload(70, 0x5A);
    std::vector<std::vector<uint8_t>> fragments = Command(7, mbimwire::kBasicConnect, 1, 0, payload, 64);
    ASSERT_EQ(fragments.size(), 3u);
    Send(fragments[0]);
    Send(fragments[1]);
    // The first two fragments make one queued request and no core step beyond the OPEN.
    EXPECT_EQ(endpoint->requests.size(), 1u);
    EXPECT_EQ(Steps().size(), 1u) << "nothing dispatched before the last fragment";
    Send(fragments[2]);
    // The query must be empty: answered at once with 21, one answer.
    EXPECT_EQ(OneAnswer().status, 21u);
    EXPECT_EQ(HostWrites().size(), 1u);
}

TEST_F(EndpointTest, AMessageWithTheTransactionOfADispatchedRequestIsIgnored)
{
    OpenEndpoint(1);
    std::vector<uint8_t> command = Command(7, mbimwire::kBasicConnect, 1, 0, {})[0];
    Send(command);
    // The second copy arrives while transaction 7 is already dispatched. It adds neither a step
    // nor a queued request, and the one completion gives one answer.
    Send(command);
    EXPECT_EQ(Steps().size(), 2u);
    EXPECT_EQ(endpoint->requests.size(), 1u);
    Complete(Steps().back().token, 0);
    EXPECT_EQ(HostWrites().size(), 1u);
}

TEST_F(EndpointTest, BeforeOpenRilBoundCommandsAreReleasedUnansweredAndHandlerFailuresAnsweredAtOnce)
{
    // Before OPEN the command is still handed to the core, but its request is marked invalidated,
    // so its completion is dropped unanswered.
    SendAll(Command(4, mbimwire::kBasicConnect, 1, 0, {}));
    ASSERT_EQ(Steps().size(), 1u);
    ASSERT_EQ(endpoint->requests.size(), 1u);
    EXPECT_EQ(endpoint->requests[0]->invalidated, 1u);
    Complete(Steps()[0].token, 0, {1});
    EXPECT_TRUE(endpoint->requests.empty());
    EXPECT_TRUE(HostWrites().empty());

    // CID 2, which is listed but unserved, is answered at once with 9 even before OPEN.
    SendAll(Command(5, mbimwire::kBasicConnect, 2, 0, {}));
    EXPECT_EQ(OneAnswer().status, 9u);
}

TEST_F(EndpointTest, AnsweringOneOfTwoRequestsSharingATransactionLeavesTheOther)
{
    OpenEndpoint(1);
    // Transaction 7 is reused after an OPEN invalidates it, so two queued requests share one id
    // with different tokens.
    SendAll(Command(7, mbimwire::kBasicConnect, 1, 0, {}));
    void* stale = Steps().back().token;
    Send(mbimwire::Open(8, 4096)); // invalidates 7
    SendAll(Command(7, mbimwire::kBasicConnect, 1, 0, {}));
    void* fresh = Steps().back().token;
    ASSERT_NE(stale, fresh);
    ASSERT_EQ(endpoint->requests.size(), 2u);
    // Completing the fresh token answers once and removes only that request. The stale one still
    // waits.
    Complete(fresh, 0);
    EXPECT_EQ(HostWrites().size(), 1u);
    ASSERT_EQ(endpoint->requests.size(), 1u);
    EXPECT_EQ(endpoint->requests[0]->invalidated, 1u) << "the stale one still waits for its token";
    // The stale completion removes the last request without a second write.
    Complete(stale, 0);
    EXPECT_TRUE(endpoint->requests.empty());
    EXPECT_EQ(HostWrites().size(), 1u);
}

TEST_F(EndpointTest, CleanRequestQueueModes)
{
    OpenEndpoint(1);
    for (uint32_t tid : {5u, 9u, 12u})
        SendAll(Command(tid, mbimwire::kBasicConnect, 1, 0, {}));
    std::vector<uint8_t> open = mbimwire::Open(9, 4096);
    // Create builds a reference request with transaction 9 without queueing it, as the three-entry
    // results below show.
    auto reference = MbimMessageRequest::Create(endpoint.get(), open.data(), static_cast<uint32_t>(open.size()));
    // Encodes each queued request as id*10 + invalidated, so 51 means transaction 5 invalidated.
    auto flags = [&] {
        std::vector<uint32_t> tids;
        for (auto& request : endpoint->requests)
            tids.push_back(request->GetTransactionId() * 10 + request->invalidated);
        return tids;
    };
    endpoint->CleanRequestQueue(reference.get(), 0);
    EXPECT_EQ(flags(), (std::vector<uint32_t>{51, 90, 120})) << "OPEN: only older transactions";
    endpoint->CleanRequestQueue(reference.get(), 1);
    EXPECT_EQ(flags(), (std::vector<uint32_t>{90})) << "CLOSE: every other transaction, removed";
    endpoint->CleanRequestQueue(reference.get(), 7);
    EXPECT_EQ(flags(), (std::vector<uint32_t>{91})) << "any other mode: everything";
    // The tokens of every step are completed, including those whose requests were removed. None of
    // them produces a host write.
    for (const Step& step : Steps())
        Complete(step.token, 0);
    EXPECT_TRUE(endpoint->requests.empty());
    EXPECT_TRUE(HostWrites().empty());
}

TEST_F(EndpointTest, PendingWaitSleepsAtMostSixTimesOnTheHostClock)
{
    OpenEndpoint(1);
    SendAll(Command(5, mbimwire::kBasicConnect, 1, 0, {}));
    std::vector<uint8_t> open = mbimwire::Open(9, 4096);
    auto other = MbimMessageRequest::Create(endpoint.get(), open.data(), static_cast<uint32_t>(open.size()));
    // Returns 1 while another request (transaction 5) is still waiting for the core.
    EXPECT_EQ(endpoint->CheckPendingResponse(other.get()), 1);
    LONGLONG start = host::ClockNow();
    mbim_wait_pending_response(other.get());
    // On the host clock 6 * 1000 * 10000 ticks are six seconds at 10000 ticks per millisecond, so
    // the wait gives up after six one-second sleeps.
    EXPECT_EQ(host::ClockNow() - start, 6 * 1000 * 10000LL) << "six sleeps of one second";
    Complete(Steps().back().token, 0);
    EXPECT_EQ(endpoint->CheckPendingResponse(other.get()), 0);
    start = host::ClockNow();
    mbim_wait_pending_response(other.get());
    EXPECT_EQ(host::ClockNow(), start) << "nothing pending: no sleep";
}

TEST_F(EndpointTest, NotificationsBeforeOpenOrWithoutServiceAreNotSentAndOthersAreFragmented)
{
    std::vector<uint8_t> payload(100, 0x33);
    // Service 22 before OPEN is dropped. After OPEN, service 0 is also dropped.
    endpoint->HandleNotification(payload.data(), 100, 4, 22);
    EXPECT_TRUE(HostWrites().empty()) << "before OPEN";
    OpenEndpoint(1, 64);
    endpoint->HandleNotification(payload.data(), 100, 4, 0);
    EXPECT_TRUE(HostWrites().empty()) << "no service: dropped, and the process goes on";

    endpoint->HandleNotification(payload.data(), 100, 4, 22);
    // Join reassembles the 64-byte fragments using the indication header size. The service
    // argument 22 comes out as the 5G tools UUID with transaction id 0.
    mbimwire::Answer indication = mbimwire::Join(HostWrites(), MBIM_INDICATION_HEADER_SIZE, 64);
    ASSERT_EQ(indication.error, "");
    EXPECT_GT(HostWrites().size(), 1u);
    EXPECT_EQ(indication.type, MBIM_INDICATE_STATUS_MSG);
    EXPECT_EQ(indication.transaction_id, 0u);
    uint8_t wire[16];
    mbim_uuid_to_wire(mbimwire::kFiveGTools, wire);
    EXPECT_EQ(memcmp(indication.service, wire, 16), 0);
    EXPECT_EQ(indication.cid, 4u);
    EXPECT_EQ(indication.payload, payload);
}
