// The modem's messages through the running RIL core: answers to the library's own commands complete
// the host's requests (rewritten where that applies), copies of the session's traffic feed the
// modem-side state, indications for the library reach the host, and nothing malformed is read past its
// bounds. Also the trace accounts of the messages.
#include "device_services_list.h"
#include "mbimcore_db.h"
#include "ril_core_handlers_mdm.h"
#include "ril_ctxt.h"
#include "ril_msg.h"
#include "running_core.h"

#include "memutil.h"

#include "IhvServices/mbim_byteorder.h"
#include "IhvServices/mbim_fragment.h"

#include "wwan_guids.h"

#include <host/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using coretest::ModemMessage;
using coretest::Settle;
using coretest::TheBridge;
using coretest::Token;
using devsrv::Build;
using devsrv::CommandDone;
using devsrv::Done;
using devsrv::Get;
using devsrv::Indication;
using devsrv::Put;
using devsrv::WithString;

// The message types of the open and close answers, which are built with Done().
constexpr uint32_t kOpenDone = 0x80000001, kCloseDone = 0x80000002;
const std::u16string kAkapKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters";

class ReplyRouting : public coretest::RunningCoreTest {
protected:
    // The registry is cleared before the core starts, so settings left by another test are not
    // read at start-up.
    void SetUp() override
    {
        host::RegistryClear();
        RunningCoreTest::SetUp();
    }
    // The core stops first; then the globals that modem traffic writes are zeroed, so the next
    // test starts from nothing.
    void TearDown() override
    {
        RunningCoreTest::TearDown();
        host::RegistryClear();
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
        memset(home_plmn, 0, sizeof(home_plmn));
        memset(mdm_firmware_info, 0, sizeof(mdm_firmware_info));
        akap_disable_action = 0;
    }

    // The CommandType of each SAR profile command the library sent to the modem, in order.
    static std::vector<uint32_t> SarCommandTypes()
    {
        std::vector<uint32_t> types;
        for (const coretest::Sent& sent : TheBridge().toModem) {
            const std::vector<uint8_t>& bytes = sent.bytes;
            // A message counts only when it is at least a command header long, its service UUID is
            // the 5G tools service, and its CID is 4. The length test comes first so that shorter
            // messages are not read past their end.
            if (bytes.size() >= MBIM_COMMAND_HEADER_SIZE &&
                IsEqualGUID(mbim_uuid_from_wire(bytes.data() + MBIM_DEVICE_SERVICE_ID), MBIM_REVAD_5G_TOOLS_SERVICE) &&
                Get(bytes, MBIM_CID) == 4)
                types.push_back(Get(bytes, MBIM_COMMAND_TYPE));
        }
        return types;
    }

    // Sends a host request and returns the TransactionId of the command the modem received.
    uint32_t Ask(int uuid_index, int cid, std::vector<uint8_t> payload = {}, uint8_t is_set = 0)
    {
        payload_ = std::move(payload);
        size_t before = TheBridge().toModem.size();
        // An empty payload is passed as nullptr with size 0.
        table_->SendRequest(0, cid, uuid_index, is_set, payload_.empty() ? nullptr : payload_.data(), payload_.size(),
                            Token(0xA5));
        Settle();
        // Each request must send exactly one command to the modem. Its TransactionId, at byte 8 of
        // the header, is returned, or 0 when nothing was sent.
        EXPECT_EQ(before + 1, TheBridge().toModem.size());
        return TheBridge().toModem.empty() ? 0 : Get(TheBridge().toModem.back().bytes, 8);
    }

    // The one completion the host got.
    coretest::CompleteCall Answer()
    {
        // The test expects exactly one completion, carrying the 0xA5 token that Ask sent; when
        // there is none, an empty call is returned.
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        EXPECT_EQ(1u, calls.size());
        if (calls.empty())
            return {};
        EXPECT_EQ(Token(0xA5), calls[0].token);
        return calls[0];
    }

    static bool AnyContextInUse()
    {
        // The scan covers context ids from 2 up to RIL_CTXT_ENTRIES; an entry still in use means
        // that a completion did not free its context.
        for (int id = 2; id < RIL_CTXT_ENTRIES; ++id)
            if (rilreq_state_info[id].entry_in_use)
                return true;
        return false;
    }

    std::vector<uint8_t> payload_;
};

TEST_F(ReplyRouting, AnswersCompleteTheirRequests)
{
    // The 60-byte caps answer has 0x3C at offset 16, and the host must get 0x800000FC there
    // instead.
    std::vector<uint8_t> caps(60, 0);
    Put(caps, 16, 0x3C);
    std::vector<uint8_t> forced = caps;
    Put(forced, 16, 0x800000FC);
    const std::vector<uint8_t> stations = {1, 2, 3, 4, 5, 6, 7, 8};
    // The modem lists basic connect CID 1 and OEM CID 50. The list the host gets adds CID 3 to the
    // OEM service and three services the modem did not list.
    const std::vector<uint8_t> list = Build({{MBIM_UUID_BASIC_CONNECT, {1}}, {MBIM_REVAD_OEM_CUST_SERVICE, {50}}});
    struct Case {
        const char* what;
        int uuid_index, cid;
        std::vector<uint8_t> payload;
        GUID service;
        std::vector<uint8_t> info;
        int error;
        std::vector<uint8_t> host;
    } cases[] = {
        {"device caps", 1, 1, {}, MBIM_UUID_BASIC_CONNECT, caps, 0, forced},
        {"device services", 1, 16, {}, MBIM_UUID_BASIC_CONNECT, list, 0,
         Build({{MBIM_UUID_BASIC_CONNECT, {1}},
                {MBIM_REVAD_OEM_CUST_SERVICE, {50, 3}},
                {MBIM_MODEM_VENDOR_SERVICE, {1, 2, 3, 4, 7, 8, 9}},
                {MBIM_COM_PLUG_SERVICE, {1}},
                {MBIM_COM_PERSIST_SERVICE, {1}}})},
        {"version", 18, 15, {0, 1, 0, 4}, MBIM_UUID_MS_BASIC_CONNECT_EXT, {0, 1, 0, 4}, 0, {0, 1, 0, 3}},
        {"base stations, unchanged", 23, 50, stations, MBIM_UUID_MS_BASIC_CONNECT_EXT, stations, 0, stations},
        {"LTE attach query", 18, 3, {}, MBIM_UUID_MS_BASIC_CONNECT_EXT, stations, 0, stations},
    };
    for (const Case& c : cases) {
        // A modem failure of any of them reaches the host as status 2 without information.
        for (uint32_t status : {0u, 28u}) {
            SCOPED_TRACE(std::string(c.what) + ", status " + std::to_string(status));
            coretest::ForgetRecords();
            coretest::ResetAndRegisterBridge();
            uint32_t tid = Ask(c.uuid_index, c.cid, c.payload);
            // Only the low 8 bits name the context.
            ASSERT_EQ(0, ModemMessage(CommandDone(c.info, tid | 0x300, c.service,
                                                  Get(TheBridge().toModem.back().bytes, 36), status)));
            Settle();
            coretest::CompleteCall answer = Answer();
            EXPECT_EQ(status == 0 ? c.error : 2, answer.error);
            EXPECT_EQ(status == 0 ? c.host : std::vector<uint8_t>(), answer.response);
            // Both the success path and the failure path must free the context.
            EXPECT_FALSE(AnyContextInUse());
        }
    }
    // The version case sends release {0,1,0,4}, and the host receives {0,1,0,3}.
    EXPECT_EQ(3, getMbimExtNegotiatedCidVersion()) << "the capped release is the negotiated one";
}

TEST_F(ReplyRouting, AsleepTheCommandWaitsForTheWakeAndItsAnswerCompletes)
{
    // While asleep, a request is held: nothing reaches the modem and nothing completes until the
    // wake.
    ASSERT_EQ(0, coretest::PowerEvent(false));
    Settle();
    table_->SendRequest(0, 1, 1, 0, nullptr, 0, Token(0xA5));
    Settle();
    EXPECT_TRUE(TheBridge().toModem.empty());
    EXPECT_TRUE(coretest::Completions().empty());

    ASSERT_EQ(0, coretest::PowerEvent(true));
    Settle();
    ASSERT_EQ(1u, TheBridge().toModem.size());
    std::vector<uint8_t> caps(20, 0);
    // The answer takes the TransactionId of the one command that was sent at the wake.
    ASSERT_EQ(0, ModemMessage(CommandDone(caps, Get(TheBridge().toModem[0].bytes, 8), MBIM_UUID_BASIC_CONNECT, 1)));
    Settle();
    EXPECT_EQ(0, Answer().error);
    EXPECT_FALSE(AnyContextInUse());
}

TEST_F(ReplyRouting, AnswersThatCannotBeUsedFailTheRequest)
{
    // Each case answers the same device-services request: a modem status of 2; a function-error
    // message carrying the TransactionId at offset 8; the first of two fragments; and a message
    // whose length field at offset 4 is set to 40, inside its own header.
    struct Case {
        const char* what;
        std::vector<uint8_t> (*answer)(uint32_t tid);
    } cases[] = {
        {"modem failure",
         [](uint32_t tid) { return CommandDone({}, tid, MBIM_UUID_BASIC_CONNECT, 16, 2); }},
        {"function error",
         [](uint32_t tid) {
             std::vector<uint8_t> error = Done(0x80000004, 2);
             Put(error, 8, tid);
             return error;
         }},
        {"first of two fragments",
         [](uint32_t tid) { return CommandDone(Build({}), tid, MBIM_UUID_BASIC_CONNECT, 16, 0, 2); }},
        {"shorter than its header",
         [](uint32_t tid) {
             std::vector<uint8_t> cut = CommandDone({}, tid, MBIM_UUID_BASIC_CONNECT, 16);
             Put(cut, 4, 40);
             return cut;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        coretest::ResetAndRegisterBridge();
        uint32_t tid = Ask(1, 16);
        ASSERT_EQ(0, ModemMessage(c.answer(tid)));
        Settle();
        coretest::CompleteCall answer = Answer();
        EXPECT_EQ(2, answer.error);
        EXPECT_TRUE(answer.response.empty());
        EXPECT_FALSE(AnyContextInUse());
    }
    // A later fragment, or an answer to a context that is free, finds nothing to complete.
    coretest::ForgetRecords();
    ASSERT_EQ(0, ModemMessage(CommandDone({}, 5, MBIM_UUID_BASIC_CONNECT, 16, 0, 2)));
    // TransactionId 0x100 has low byte 0, so it names context 0, which no request holds.
    ASSERT_EQ(0, ModemMessage(CommandDone({}, 0x100, MBIM_UUID_BASIC_CONNECT, 16)));
    Settle();
    EXPECT_TRUE(coretest::Completions().empty());
}

TEST_F(ReplyRouting, TheSessionsTrafficFeedsTheModemState)
{
    // DisableAKAP is 1 before any session opens.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 1));
    // The session is marked closed, so the DEVICE_CAPS answer below is the one that opens it.
    g_MbimCoreDb.mbim_open_done = 0;
    const ULONG copy = TransportRouteBoth;

    // A DEVICE_CAPS answer before any OPEN_DONE opens the session; its firmware string is kept.
    std::vector<uint8_t> caps = WithString(60, 48, u"FW_0123456789_0123456789_0123456789", 60);
    ASSERT_EQ(0, ModemMessage(CommandDone(caps, 7, MBIM_UUID_BASIC_CONNECT, 1), copy));
    Settle();
    EXPECT_EQ(1u, g_MbimCoreDb.mbim_open_done.load());
    EXPECT_STREQ("FW_0123456789_0123456789_01234", mdm_firmware_info) << "30 characters and a NUL";

    // The SAR service's side of it: the device-mode report buffered since the start (all zero, no
    // device-mode driver here) goes out as a set when DEVICE_CAPS opens the session.
    EXPECT_EQ((std::vector<uint32_t>{1}), SarCommandTypes());
    // Opening the session through DEVICE_CAPS sends one open-done event.
    EXPECT_EQ(1u, coretest::CountLines("Send_OpenDone_Evt++"));
    ASSERT_EQ(0, ModemMessage(Done(kOpenDone), copy));
    Settle();
    EXPECT_EQ(1u, akap_disable_action) << "read at the first OPEN_DONE";
    EXPECT_EQ(1, getMbimExtNegotiatedCidVersion());
    EXPECT_EQ(1u, SarCommandTypes().size()) << "the session was open already: no open-done step";
    ASSERT_EQ(0, ModemMessage(Done(kCloseDone), copy));
    Settle();
    EXPECT_EQ(0u, g_MbimCoreDb.mbim_open_done.load());
    // The registry now says 0, but the value read at the first OPEN_DONE stays. The second
    // OPEN_DONE in the same session adds no event.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 0));
    ASSERT_EQ(0, ModemMessage(Done(kOpenDone), copy));
    ASSERT_EQ(0, ModemMessage(Done(kOpenDone), copy));
    Settle();
    EXPECT_EQ(1u, g_MbimCoreDb.mbim_open_done.load());
    EXPECT_EQ(1u, akap_disable_action) << "read once per load";
    EXPECT_EQ(2u, coretest::CountLines("Send_OpenDone_Evt++")) << "once per session";
    EXPECT_EQ((std::vector<uint32_t>{1, 0}), SarCommandTypes()) << "one open-done step, nothing buffered: a query";

    // Home provider and subscriber (release 1.0: the SimIccId pair at 12).
    ASSERT_EQ(0, ModemMessage(CommandDone(WithString(40, 0, u"3102601", 40), 8, MBIM_UUID_BASIC_CONNECT, 6), copy));
    ASSERT_EQ(0, ModemMessage(CommandDone(WithString(40, 12, u"8901260000", 40), 9, MBIM_UUID_BASIC_CONNECT, 2), copy));
    Settle();
    // The provider text "3102601" gives home_plmn "310260", its first six characters.
    EXPECT_STREQ("310260", home_plmn);
    EXPECT_EQ(u"8901260000", std::u16string(reinterpret_cast<const char16_t*>(sim_slot_info[0].iccid)));

    // Slot states: slots 0 and 1 only.
    std::vector<uint8_t> slot = {1, 0, 0, 0, 4, 0, 0, 0};
    ASSERT_EQ(0, ModemMessage(Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 8, slot), copy));
    slot[0] = 2;
    ASSERT_EQ(0, ModemMessage(Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 8, slot), copy));
    Settle();
    EXPECT_EQ(4u, sim_slot_info[1].slot_state);
    // Both indications, the one that stored nothing included, produce a SAR check line.
    EXPECT_EQ(2u, coretest::CountLines("sar_process_sm--")) << "every slot reaches the SAR check";

    // The LTE attach configuration indication reaches the host, for the library alone or as a copy
    // (which the routing never sends today).
    const std::vector<uint8_t> lte = {3, 0, 0, 0};
    ASSERT_EQ(0, ModemMessage(Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, lte)));
    ASSERT_EQ(0, ModemMessage(Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, lte), copy));
    Settle();
    std::vector<coretest::UnsolicitedCall> calls = coretest::Unsolicited();
    ASSERT_EQ(2u, calls.size());
    for (const coretest::UnsolicitedCall& call : calls) {
        EXPECT_EQ(3, call.notification_id);
        EXPECT_EQ(18, call.uuid_index);
        EXPECT_EQ(lte, call.data);
    }

    // What no handler takes is traced with its service and CID.
    std::vector<uint8_t> command = CommandDone({}, 12, MBIM_UUID_BASIC_CONNECT, 2);
    // Setting the type at offset 0 to 3 turns the answer into a host command. No handler takes it,
    // so it is traced as ignored.
    Put(command, 0, 3);
    ASSERT_EQ(0, coretest::HostCommand(command, copy));
    // A basic connect CID 3 indication that reaches no host handler is traced with its radio
    // states.
    ASSERT_EQ(0, ModemMessage(Indication(MBIM_UUID_BASIC_CONNECT, 3, {1, 0, 0, 0, 0, 0, 0, 0})));
    Settle();
    EXPECT_EQ(1u, coretest::CountLines("Ignore not expected input, msgtype: 3, uid:a289cc33 cid: 2"));
    EXPECT_EQ(1u, coretest::CountLines("ril_mbim_mdm_ind_nonpthru_cb_handler : radio state hw 1, sw 0"));
}

// A message the mailbox refuses (here: no core runs) is released by the routing, on every path.
TEST(ReplyRoutingWithoutCore, RefusedPostsLeaveNothingBehind)
{
    // Counting live blocks before and after shows any message copy left behind by a refused post.
    long baseline = memutil_live_blocks();
    std::vector<uint8_t> answer = CommandDone({1, 2, 3, 4}, 5, MBIM_UUID_BASIC_CONNECT, 16);
    std::vector<uint8_t> indication = Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, {1, 0, 0, 0});
    std::vector<uint8_t> open_done = Done(kOpenDone);
    // Every message kind goes through both routes, 1 and 2.
    for (int route : {1, 2}) {
        for (std::vector<uint8_t>* message : {&answer, &indication, &open_done})
            MBIMMdm_rspcb_handler(0, message->data(), static_cast<int>(message->size()), 5, route);
    }
    EXPECT_EQ(baseline, memutil_live_blocks());
}

TEST_F(ReplyRouting, PairsOutsideTheirBufferAreNotRead)
{
    const ULONG copy = TransportRouteBoth;
    // The sentinels show that no malformed message wrote these globals.
    strcpy(mdm_firmware_info, "kept");
    strcpy(home_plmn, "kept");
    // The firmware string one byte past the information buffer; the provider's pair wrapping.
    std::vector<uint8_t> caps = WithString(60, 48, u"FW", 58);
    // The information length at offset 44 says 61. Removing two bytes and rewriting the message
    // length at offset 4 makes that buffer end past the message.
    caps.resize(61);
    std::vector<uint8_t> caps_message = CommandDone(caps, 7, MBIM_UUID_BASIC_CONNECT, 1);
    Put(caps_message, 44, 61);
    caps_message.resize(caps_message.size() - 2);
    Put(caps_message, 4, static_cast<uint32_t>(caps_message.size()));
    // At 47 bytes the answer ends inside its fixed part.
    std::vector<uint8_t> cut = CommandDone({}, 1);
    cut.resize(47);
    // A message of no known type ending inside its service's UUID: traced without reading past it.
    std::vector<uint8_t> odd(30);
    Put(odd, 0, 0x80000099);
    Put(odd, 4, 30);
    // The offset 0xFFFFFFF8 plus the size 16 wraps past 2^32 to 8, so a plain sum would pass a
    // bounds test.
    std::vector<uint8_t> provider(16);
    Put(provider, 0, 0xFFFFFFF8);
    Put(provider, 4, 16);
    // The last two raw messages end right after or inside their headers.
    const std::vector<std::vector<uint8_t>> messages = {
        caps_message,
        CommandDone(provider, 8, MBIM_UUID_BASIC_CONNECT, 6),
        CommandDone({}, 9, MBIM_UUID_BASIC_CONNECT, 2),
        Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 8, {1, 0, 0, 0}),
        Indication(MBIM_UUID_BASIC_CONNECT, 9, std::vector<uint8_t>(24, 0xFF)),
        cut,
        odd,
        std::vector<uint8_t>{7, 0, 0, 0x80, 12, 0, 0, 0, 1, 0, 0, 0},
        std::vector<uint8_t>{1, 0, 0, 0x80},
    };
    // Every message is sent both as a copy of session traffic and for the library alone.
    for (const std::vector<uint8_t>& message : messages) {
        ASSERT_EQ(0, ModemMessage(message, copy));
        ASSERT_EQ(0, ModemMessage(message));
    }
    Settle();
    // Nothing was stored: the sentinels are intact, slot 1 stays 0, and no network SAR line
    // appears.
    EXPECT_STREQ("kept", mdm_firmware_info);
    EXPECT_STREQ("kept", home_plmn);
    EXPECT_EQ(0u, sim_slot_info[1].slot_state);
    EXPECT_EQ(0u, coretest::CountLines("sar_process_nw--"));
}

TEST_F(ReplyRouting, TheOfferedBaseStationsCompletion)
{
    const std::vector<uint8_t> stations = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        int error;
        std::vector<uint8_t> host;
    } cases[] = {
        {"no message", {}, 2, {2, 0, 0, 0}},
        {"a modem status", CommandDone(stations, 3, MBIM_UUID_MS_BASIC_CONNECT_EXT, 11, 28), 2, {28, 0, 0, 0}},
        {"nothing to return", CommandDone({}, 3, MBIM_UUID_MS_BASIC_CONNECT_EXT, 11), 2, {2, 0, 0, 0}},
        {"the stations", CommandDone(stations, 3, MBIM_UUID_MS_BASIC_CONNECT_EXT, 11), 0, stations},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        // The handler is called directly with a fresh context. A missing message or an empty
        // answer gives error 2 with {2,0,0,0}; a modem status of 28 reaches the host as
        // {28,0,0,0}.
        int id = mdmril_get_free_ctxt_id(Token(0xA5));
        mbim_handle_ms_base_stations_mdm_cidrsp_external(c.message.empty() ? nullptr : c.message.data(),
                                                         static_cast<uint32_t>(c.message.size()), id);
        // The completion is read only after the context is returned.
        ril_free_context_and_return(id);
        coretest::CompleteCall answer = Answer();
        EXPECT_EQ(c.error, answer.error);
        EXPECT_EQ(c.host, answer.response);
    }
}

// ---- trace accounts ------------------------------------------------------------------------------

class TraceDecoders : public tracetest::TraceTest {};

TEST_F(TraceDecoders, MessagesAndTheirLines)
{
    const GUID kUicc = {0xC2F6588E, 0xF037, 0x4BC9, {0x86, 0x65, 0xF4, 0xD4, 0x4B, 0xD0, 0x93, 0x67}};
    std::vector<uint8_t> close_channel = CommandDone({0x1A, 0, 0, 0, 1, 0, 0, 0}, 4, kUicc, 3);
    Put(close_channel, 0, 3);  // a COMMAND ...
    Put(close_channel, 40, 1); // ... that sets
    // A copy of the set with CommandType 0 at offset 40 is a query.
    std::vector<uint8_t> query = close_channel;
    Put(query, 40, 0);
    std::vector<uint8_t> second = CommandDone({9, 0, 0, 0}, 4, MBIM_UUID_BASIC_CONNECT, 2);
    // Setting the fragment index at offset 16 to 1 makes this a later fragment, and its
    // information is traced as empty.
    Put(second, 16, 1);
    // Eight bytes are too few for the words the connect line needs.
    std::vector<uint8_t> short_connect = CommandDone({0, 0, 0, 0, 1, 0, 0, 0}, 4, MBIM_UUID_BASIC_CONNECT, 12);
    // Each account with a message that ends before the last word its line needs.
    std::vector<uint8_t> short_connect_set = short_connect;
    Put(short_connect_set, 0, 3);
    Put(short_connect_set, 40, 1);
    std::vector<uint8_t> many_mappings(4 * 6, 0); // w0 = 2 needs w5 and w6
    many_mappings[0] = 2;
    std::vector<uint8_t> mappings = CommandDone(many_mappings, 4, MBIM_UUID_MS_BASIC_CONNECT_EXT, 7);
    // With 28 bytes all set to 2, each word reads as 0x02020202, which is 33686018, in the
    // expected line.
    std::vector<uint8_t> whole_mappings = CommandDone(std::vector<uint8_t>(28, 2), 4, MBIM_UUID_MS_BASIC_CONNECT_EXT, 7);
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        std::vector<std::string> lines; // found in order
        const char* absent;             // a line that must not appear
    } cases[] = {
        {"an empty answer", CommandDone({}, 4, MBIM_UUID_BASIC_CONNECT, 2),
         {"trace_cmd_done_details :  uuid: a289cc33 , uuidr: 33cc89a2 rx cmd= 2  S txid: 4 ",
          "trace_cmd_done_details : cmd=2 Info buf empty"},
         "val="},
        {"a later fragment", second, {"trace_cmd_done_details : cmd=2 Info buf empty"}, "val="},
        {"a query", query, {"trace_cmd_msg_details :  uuid: c2f6588e , uuidr: 8e58f6c2 tx cmd= 3    txid: 4 "}, "val="},
        {"a channel closed", close_channel, {"trace_cmd_msg_details : cmd=3  val=  1a, 1 "}, nullptr},
        {"a connect answer without its words", short_connect, {"trace_cmd_done_details--"}, "val="},
        {"a connect set without its words", short_connect_set, {"trace_cmd_msg_details--"}, "val="},
        {"an IP configuration indication without its words",
         Indication(MBIM_UUID_BASIC_CONNECT, 15, std::vector<uint8_t>(20, 1)), {"trace_ind_status_details--"}, "val="},
        {"slot mappings without their last words", mappings, {"trace_cmd_done_details--"}, "val="},
        {"slot mappings", whole_mappings, {"trace_cmd_done_details : cmd=7  val= h 33686018, ( 33686018, 33686018 )"},
         nullptr},
        {"an indication", Indication(MBIM_UUID_MS_BASIC_CONNECT_EXT, 8, {1, 0, 0, 0, 2, 0, 0, 0}),
         {"trace_cid_msg_details : CID: Rx Notif", "trace_ind_status_details : cmd=8  val=  1, (2)"}, nullptr},
        {"another type", Done(5), {"trace_cid_msg_details : undesired msg ty: 5"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        std::vector<uint8_t> bytes = c.message;
        // The decoder takes the message through a record holding its size and a pointer to its
        // bytes.
        mdm_cb_param record = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        trace_cid_msg_details(0, &record);
        std::vector<std::string> texts = tracetest::Texts();
        // Since at only moves forward, each expected line must appear after the one before it.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            while (at < texts.size() && texts[at].find(line) == std::string::npos)
                ++at;
            EXPECT_LT(at, texts.size()) << line;
        }
        // The absent text is counted over everything traced since Clear.
        if (c.absent != nullptr) {
            EXPECT_EQ(0u, coretest::CountLines(c.absent));
        }
    }
}

} // namespace
