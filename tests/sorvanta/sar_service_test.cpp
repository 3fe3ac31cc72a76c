// The SAR service in the running RIL core with a scripted device-mode client: platform reports buffered
// until the modem's OPEN_DONE, the query at an open without a report, the pair the modem accepts and its
// indication, DEVICEMODE answers, the host's SAR requests, and reports racing the open.
#include "device_services_list.h"
#include "host_test.h"
#include "mbimcore_db.h"
#include "ril_core_handlers_mdm.h"
#include "ril_ctxt.h"
#include "running_core.h"
#include "sar_client_double.h"

#include "IhvServices/mbim_byteorder.h"
#include "wwan_guids.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using coretest::ModemMessage;
using coretest::Settle;
using coretest::TheBridge;
using coretest::Token;
using devsrv::CommandDone;
using devsrv::Done;
using devsrv::Get;
using sartest::Bytes;
using sartest::DeviceModeIndications;
using sartest::Words;

// Drives the SAR service through a running RIL core whose device-mode client is a scripted double.
// Platform reports enter through mbim_sar_tbl_callBack and modem messages through ModemMessage.
// Settle waits for the core's worker before the test reads what was sent. Sent decodes every
// command to the 5G tools service with CID 4 from the bridge's record, so a test sees queries and
// sets in order and answers them by transaction id with Answer. The expectations cover buffered
// reports, the open's query, indications of accepted platform sets, and host requests passed
// through and completed with the modem's status.
constexpr uint32_t kOpenDone = 0x80000001, kCloseDone = 0x80000002;
constexpr ULONG kCopy = TransportRouteBoth;

// One decoded command: transaction id from byte 8, type from byte 40, payload as 32-bit words from
// byte 48.
struct SarCommand {
    uint32_t transaction_id;
    uint32_t type; // 1 set, 0 query
    std::vector<uint32_t> info;
};

class SarService : public coretest::RunningCoreTest {
protected:
    void SetUp() override
    {
        // The double is in place before the core starts and removed only after it stops, so the
        // core never runs without it.
        client_ = std::make_unique<sartest::UseClientDouble>();
        RunningCoreTest::SetUp();
    }
    void TearDown() override
    {
        RunningCoreTest::TearDown();
        client_.reset();
    }

    static void Report(uint32_t index, uint32_t mode = 0)
    {
        // Mode first and index last, with the two middle fields zero.
        CCDDeviceModeData data = {mode, 0, 0, index};
        mbim_sar_tbl_callBack(&data);
        Settle();
    }
    static void PlatformMode(uint32_t mode, uint32_t index = 0)
    {
        // Taken under the double's lock, as the core may read this data from its worker.
        std::lock_guard<std::mutex> guard(sartest::Client().lock);
        sartest::Client().data = {mode, 0, 0, index};
    }
    static void Open()
    {
        ASSERT_EQ(0, ModemMessage(Done(kOpenDone), kCopy));
        Settle();
    }
    // The SAR commands the modem received, in order.
    static std::vector<SarCommand> Sent()
    {
        uint8_t service[16];
        mbim_uuid_to_wire(MBIM_REVAD_5G_TOOLS_SERVICE, service);
        std::vector<SarCommand> commands;
        for (const coretest::Sent& sent : TheBridge().toModem) {
            const std::vector<uint8_t>& bytes = sent.bytes;
            // Skips messages shorter than 48 bytes, those for another service (UUID at byte 20, in
            // wire order) and those with a CID other than 4 at byte 36.
            if (bytes.size() < 48 || memcmp(bytes.data() + 20, service, 16) != 0 || Get(bytes, 36) != 4)
                continue;
            commands.push_back({Get(bytes, 8), Get(bytes, 40), Words({bytes.begin() + 48, bytes.end()})});
        }
        return commands;
    }
    static void Answer(uint32_t transaction_id, uint32_t status, const std::vector<uint8_t>& info)
    {
        ASSERT_EQ(0, ModemMessage(CommandDone(info, transaction_id, MBIM_REVAD_5G_TOOLS_SERVICE, 4, status)));
        Settle();
    }
    // The DEVICEMODE query's answer.
    std::vector<uint32_t> DeviceModeQuery()
    {
        // Records are cleared first so the single completion checked is this query's.
        coretest::ForgetRecords();
        Request(23, 3, Token(0xD3));
        Settle();
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        EXPECT_EQ(1u, calls.size());
        if (calls.empty())
            return {};
        EXPECT_EQ(RIL_E_SUCCESS, calls[0].error);
        return Words(calls[0].response);
    }

    std::unique_ptr<sartest::UseClientDouble> client_;
};

TEST_F(SarService, ReportsBeforeTheOpenAreBufferedAndTheLastIsSentOnce)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> reports;
        uint32_t sent_index;
    } cases[] = {
        {"one report, its low byte", {0x105}, 5},
        {"two reports, the last", {0x105, 7}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ResetAndRegisterBridge();
        // A CLOSE_DONE first, so the reports that follow are held instead of sent.
        ASSERT_EQ(0, ModemMessage(Done(kCloseDone), kCopy));
        Settle();
        // The platform reports mode 3 when asked, while the reports carry mode 2.
        PlatformMode(3);
        for (uint32_t index : c.reports)
            Report(index, 2);
        EXPECT_TRUE(Sent().empty()) << "nothing before the open";
        Open();
        std::vector<SarCommand> sent = Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1u, sent[0].type);
        EXPECT_EQ((std::vector<uint32_t>{c.sent_index, 3}), sent[0].info) << "the mode read at sending";
        // A second OPEN_DONE while open sends nothing more.
        Open();
        EXPECT_EQ(1u, Sent().size());
    }
}

TEST_F(SarService, WithoutAReportTheOpenQueriesAndOnlyADifferentIndexIsSet)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        bool set;
    } cases[] = {
        {"the modem holds the platform's index", Bytes({9}), false},
        {"the modem holds another index", Bytes({4}), true},
        {"an answer too short for an index", {9, 0}, false},
        {"no information", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ResetAndRegisterBridge();
        ASSERT_EQ(0, ModemMessage(Done(kCloseDone), kCopy));
        Settle();
        // The platform holds mode 1 and index 9 and nothing is buffered, so the open sends a query
        // instead of a set.
        PlatformMode(1, 9);
        Open();
        std::vector<SarCommand> sent = Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(0u, sent[0].type);
        EXPECT_TRUE(sent[0].info.empty());
        // The answer's first word is the modem's index: 9 matches and needs no set, 4 leads to a
        // set of {9, 1}; an answer shorter than four bytes or empty is not taken as an index.
        Answer(sent[0].transaction_id, 0, c.answer);
        sent = Sent();
        ASSERT_EQ(c.set ? 2u : 1u, sent.size());
        if (c.set) {
            EXPECT_EQ((std::vector<uint32_t>{9, 1}), sent[1].info);
        }
        EXPECT_TRUE(DeviceModeIndications().empty()) << "a query's answer indicates nothing";
    }
}

TEST_F(SarService, AnAcceptedSetIsKeptAndIndicatedARejectedOneChangesNothing)
{
    EXPECT_EQ((std::vector<uint32_t>{0xFFFF, 0xFFFF, 0}), DeviceModeQuery()) << "before any accepted set";
    Open();
    PlatformMode(2);
    coretest::ForgetRecords();
    // With the core open, each report goes out at once as its own set.
    Report(5);
    Report(6);
    std::vector<SarCommand> sent = Sent();
    ASSERT_EQ(3u, sent.size()) << "the open's query, then one set per report";
    EXPECT_EQ((std::vector<uint32_t>{5, 2}), sent[1].info);

    // Status 28 on the second set raises no indication; the first set, answered with success, is
    // indicated as mode 2, index 5, 0, the reverse of the set's index-then-mode order.
    Answer(sent[2].transaction_id, 28, {});
    EXPECT_TRUE(DeviceModeIndications().empty());
    Answer(sent[1].transaction_id, 0, Bytes({5, 2}));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{2, 5, 0}}), DeviceModeIndications());

    // The same pair accepted again, this time with no answer information, is indicated a second
    // time.
    Report(5);
    Answer(Sent().back().transaction_id, 0, {});
    EXPECT_EQ(2u, DeviceModeIndications().size()) << "the same pair accepted again is indicated again";
    EXPECT_EQ((std::vector<uint32_t>{2, 5, 0}), DeviceModeQuery());
}

TEST_F(SarService, HostRequestsGoToTheModemAndItsAnswerComesBack)
{
    const std::vector<uint8_t> table = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        uint8_t is_set;
        std::vector<uint8_t> payload;
        uint32_t status;
        std::vector<uint8_t> info;
        int error;
        std::vector<uint8_t> response;
    } cases[] = {
        {"query", 0, {}, 0, table, RIL_E_SUCCESS, table},
        {"set", 1, {7, 0, 0, 0}, 0, {7, 0, 0, 0}, RIL_E_SUCCESS, {7, 0, 0, 0}},
        {"modem failure", 1, {7, 0, 0, 0}, 28, {}, RIL_E_GENERIC_FAILURE, Bytes({28})},
        {"success without information", 1, {7, 0, 0, 0}, 0, {}, RIL_E_GENERIC_FAILURE, Bytes({0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        coretest::ResetAndRegisterBridge();
        std::vector<uint8_t> payload = c.payload;
        // Sent as a host request with arguments 0, 4 and 22 and the set flag; the payload reaches
        // the modem unchanged.
        table_->SendRequest(0, 4, 22, c.is_set, payload.empty() ? nullptr : payload.data(), payload.size(), Token(0x5A));
        Settle();
        std::vector<SarCommand> sent = Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(c.is_set, sent[0].type);
        EXPECT_EQ(Words(c.payload), sent[0].info) << "the host's payload, byte for byte";
        // A nonzero status, or success with no information, completes with RIL_E_GENERIC_FAILURE
        // and the status as one 32-bit word; success with information returns it as it came.
        Answer(sent[0].transaction_id, c.status, c.info);
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(Token(0x5A), calls[0].token);
        EXPECT_EQ(c.error, calls[0].error);
        EXPECT_EQ(c.response, calls[0].response);
        EXPECT_TRUE(DeviceModeIndications().empty()) << "a host set is not the platform's";
    }
}

TEST_F(SarService, HostRequestsThatCannotBeSentFailAtOnce)
{
    std::vector<uint8_t> payload = {7, 0, 0, 0};
    struct Case {
        const char* what;
        uint8_t is_set;
        bool with_payload;
        int fail_allocation; // -1: none
        bool refuse;
        uint32_t status;
    } cases[] = {
        {"set without payload", 1, false, -1, false, 2},
        {"no memory", 1, true, 0, false, 29},
        {"transport refuses", 0, false, -1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        coretest::ResetAndRegisterBridge();
        TheBridge().refuse = c.refuse;
        // On this thread, as the worker would run it (the injection counts this thread's allocations).
        memutil_inject_failure(c.fail_allocation);
        // Called directly instead of through the table, and its completion is recorded by the time
        // it returns.
        ril_request_mbim_sar_external_handler_for_mbim_mdm(0, 4, 22, c.is_set, c.with_payload ? payload.data() : nullptr,
                                                           c.with_payload ? payload.size() : 0, Token(0x5B));
        memutil_inject_failure(-1);
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(RIL_E_GENERIC_FAILURE, calls[0].error);
        EXPECT_EQ(Bytes({c.status}), calls[0].response);
        // No context from id 2 upward may still hold the token, so a failed request leaves no
        // context in use.
        for (int id = 2; id < RIL_CTXT_ENTRIES; ++id)
            EXPECT_FALSE(rilreq_state_info[id].entry_in_use && rilreq_state_info[id].token == Token(0x5B));
    }
}

TEST_F(SarService, AFlagSetByDeviceCapsSendsTheBufferedReportWithoutAQuery)
{
    Report(0x10B, 0);
    std::vector<uint8_t> caps(60, 0);
    // The DEVICE_CAPS answer (basic connect, CID 1, 60 zero bytes) sends the report, index 0x10B
    // as its low byte 0x0B, without a query.
    ASSERT_EQ(0, ModemMessage(CommandDone(caps, 7, MBIM_UUID_BASIC_CONNECT, 1), kCopy));
    Settle();
    std::vector<SarCommand> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1u, sent[0].type);
    EXPECT_EQ(0x0Bu, sent[0].info[0]);
    Open();
    EXPECT_EQ(1u, Sent().size()) << "the flag stood already: the open does nothing here";
}

// Reports on another thread racing the OPEN_DONE on the worker: each report reaches the modem, either
// buffered and taken by the open or posted after it, and none is left buffered.
TEST_F(SarService, AReportRacingTheOpenIsNeverStranded)
{
    for (uint32_t round = 1; round <= 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, ModemMessage(Done(kCloseDone), kCopy));
        Settle();
        // Sends whatever the previous round left buffered so this round starts with nothing
        // pending, then the bridge's record is cleared.
        mbim_sar_send_buffered_report();
        coretest::ResetAndRegisterBridge();
        // The index is the round number, so the check below finds this round's report among the
        // sets.
        HANDLE platform = hosttest::StartThread([round] {
            CCDDeviceModeData data = {0, 0, 0, round};
            mbim_sar_tbl_callBack(&data);
        });
        // Posted while the platform thread may still be inside the callback, which is the race
        // under test.
        ASSERT_EQ(0, ModemMessage(Done(kOpenDone), kCopy));
        hosttest::JoinThread(platform);
        Settle();
        bool reached = false;
        for (const SarCommand& command : Sent())
            reached |= command.type == 1 && !command.info.empty() && command.info[0] == round;
        EXPECT_TRUE(reached);
        // Nothing remains pending once both sides are done.
        EXPECT_EQ(0u, g_MbimCoreDb.sar_pending);
    }
}

// A report the RIL core cannot take (here: the core is not running) is traced, not dropped silently.
class SarReportRefused : public tracetest::TraceTest {};

TEST_F(SarReportRefused, IsTraced)
{
    // Open is marked done without a running core, so the callback tries to post the report, fails
    // with -1 and traces it; the flag is then cleared for later tests.
    g_MbimCoreDb.mbim_open_done = 1;
    CCDDeviceModeData data = {0, 0, 0, 4};
    mbim_sar_tbl_callBack(&data);
    g_MbimCoreDb.mbim_open_done = 0;
    EXPECT_EQ(1u, coretest::CountLines("mbim_sar_tbl_callBack : SAR report of index 4 not posted: -1"));
    // A refused report is not left pending either.
    EXPECT_EQ(0u, g_MbimCoreDb.sar_pending);
}

} // namespace
