// The library's own MBIM commands to the modem (what the modem sees, the context each keeps, the
// failures the host gets), the VERSION and DEVICE_CAPS rewriting, and the modem-side state the
// handlers keep: negotiated release, ICCID per slot, home PLMN.
#include "apn_file.h"
#include "core_fixture.h"
#include "running_core.h"
#include "device_services_info.h"
#include "device_services_list.h"
#include "ril_core_handlers_mdm.h"

#include "MdmRil/ril/extension/ihvril_host_configuration.h"

#include "IhvServices/mbim_byteorder.h"
#include "wwan_guids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using coretest::TheBridge;
using coretest::Token;

using devsrv::CommandDone;
using devsrv::Get;
using devsrv::Put;

// Skips the 48-byte command header that `Sent` checks, which leaves the information buffer.
std::vector<uint8_t> Info(const std::vector<uint8_t>& message)
{
    return std::vector<uint8_t>(message.begin() + 48, message.end());
}

// Little-endian status words 2 and 21, as the failure responses carry them.
const std::vector<uint8_t> kStatus2 = {2, 0, 0, 0};
const std::vector<uint8_t> kStatus21 = {21, 0, 0, 0};

// `TearDown` blanks the globals the handlers write (ICCID slots, home PLMN, negotiated extended
// release), so no test inherits another's state.
class CommandBuilders : public coretest::BridgeTest {
protected:
    void TearDown() override
    {
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
        memset(home_plmn, 0, sizeof(home_plmn));
        osMbimExtReleaseVersion = {0, 0};
        BridgeTest::TearDown();
    }

    // The one command the modem received, checked for the header every library command carries.
    std::vector<uint8_t> Sent(const GUID& service, uint32_t cid, uint32_t type)
    {
        // Exactly one write is expected. Offset 0 holds 3, offset 4 the total size, offset 8 the
        // context id, offsets 12 and 16 hold 1 and 0, offset 20 the service UUID, 36 the CID, 40
        // the command type (0 query, 1 set) and 44 the information length.
        EXPECT_EQ(1u, TheBridge().toModem.size());
        // Returns empty rather than reading past a missing write.
        if (TheBridge().toModem.empty())
            return {};
        std::vector<uint8_t> bytes = TheBridge().toModem.back().bytes;
        EXPECT_EQ(3u, Get(bytes, 0));
        EXPECT_EQ(bytes.size(), Get(bytes, 4));
        EXPECT_EQ(1u, Get(bytes, 12));
        EXPECT_EQ(0u, Get(bytes, 16));
        EXPECT_TRUE(IsEqualGUID(service, mbim_uuid_from_wire(bytes.data() + 20)));
        EXPECT_EQ(cid, Get(bytes, 36));
        EXPECT_EQ(type, Get(bytes, 40));
        EXPECT_EQ(bytes.size() - 48, Get(bytes, 44));
        return bytes;
    }

    // Exactly one completion, with error 2 and exactly these response bytes.
    void ExpectFailure(const std::vector<uint8_t>& response)
    {
        ASSERT_EQ(1u, coretest::Completions().size());
        EXPECT_EQ(2, coretest::Completions()[0].error);
        EXPECT_EQ(response, coretest::Completions()[0].response);
    }

    static bool InUse(int id) { return rilreq_state_info[id].entry_in_use != 0; }

    // Forgets the calls seen so far; the bridge stays registered.
    static void Fresh()
    {
        // `ResetAndRegisterBridge` empties the bridge's lists and refusal flags; context rows held
        // by the test stay held.
        coretest::ForgetRecords();
        coretest::ResetAndRegisterBridge();
    }
};

// ---- the five requests ---------------------------------------------------------------------------

TEST_F(CommandBuilders, EachRequestSendsItsCommandUnderItsContext)
{
    const std::vector<uint8_t> version = {0x00, 0x01, 0x00, 0x02};
    const std::vector<uint8_t> stations = {7, 0, 0, 0, 9, 0, 0, 0};
    struct Case {
        const char* what;
        ril_request_handler handler;
        std::vector<uint8_t> payload;
        GUID service;
        uint32_t cid;
        std::vector<uint8_t> info;
        int cmd;
    } cases[] = {
        {"device caps", ril_request_DEVICE_CAPS_handler, {}, MBIM_UUID_BASIC_CONNECT, 1, {}, 9},
        {"device services", ril_request_DEVICE_SERVICES_handler, {}, MBIM_UUID_BASIC_CONNECT, 16, {}, 4},
        {"version", ril_request_VERSION_handler, version, MBIM_UUID_MS_BASIC_CONNECT_EXT, 15, version, 8},
        {"LTE attach query", ril_request_MS_LTE_ATTACH_CONFIG_handler_for_mbim_mdm, {},
         MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, {}, 3},
        {"base stations", ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler, stations, MBIM_UUID_MS_BASIC_CONNECT_EXT,
         11, stations, 10},
    };
    // Each case gets its own token, 101 to 105, so a row's token identifies its request.
    uintptr_t n = 100;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TheBridge().toModem.clear();
        void* token = Token(++n);
        // An empty payload is passed as null with length 0.
        c.handler(0, 0, 0, 0, c.payload.empty() ? nullptr : c.payload.data(), c.payload.size(), token);
        std::vector<uint8_t> bytes = Sent(c.service, c.cid, 0);
        // The transaction id of the command is the context id, which must fall in 2..255.
        int id = static_cast<int>(Get(bytes, 8));
        ASSERT_GE(id, 2);
        ASSERT_LE(id, 255);
        EXPECT_TRUE(InUse(id));
        // Each handler stores its own command code (9, 4, 8, 3, 10) in the row.
        EXPECT_EQ(c.cmd, rilreq_state_info[id].cmd);
        EXPECT_EQ(token, rilreq_state_info[id].token);
        // Version and base-station payloads are forwarded unchanged; the three queries carry no
        // information.
        EXPECT_EQ(c.info, Info(bytes));
        // Freed by hand, because no modem answer arrives to complete the request.
        ril_free_context_and_return(id);
    }
    EXPECT_TRUE(coretest::Completions().empty());
}

// Only the extended release word is capped at 0x0300: 0x0301 and 0xFFFF become 0x0300, lower
// values pass unchanged, and the first word 0x0100 is untouched.
TEST_F(CommandBuilders, VersionIsCappedAtRelease3)
{
    struct Case {
        uint16_t extended, sent;
    } cases[] = {{0x0301, 0x0300}, {0x0300, 0x0300}, {0x0200, 0x0200}, {0x0000, 0x0000}, {0xFFFF, 0x0300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extended);
        TheBridge().toModem.clear();
        uint16_t payload[2] = {0x0100, c.extended};
        ril_request_VERSION_handler(0, 15, 18, 0, payload, sizeof(payload), Token(1));
        std::vector<uint8_t> info = Info(Sent(MBIM_UUID_MS_BASIC_CONNECT_EXT, 15, 0));
        uint16_t sent[2];
        memcpy(sent, info.data(), sizeof(sent));
        EXPECT_EQ(0x0100, sent[0]);
        EXPECT_EQ(c.sent, sent[1]);
        ril_free_context_and_return(static_cast<int>(Get(TheBridge().toModem.back().bytes, 8)));
    }

    // Shorter than the version record: a failure, nothing sent, the context free again.
    uint8_t short_payload[2] = {0, 1};
    // Two bytes are less than the four-byte record, so the request fails with an empty response.
    // `toModem` is not cleared here, so its one entry is the last loop case.
    ril_request_VERSION_handler(0, 15, 18, 0, short_payload, sizeof(short_payload), Token(2));
    ExpectFailure({});
    EXPECT_EQ(1u, TheBridge().toModem.size()) << "only the last capped command";
    // Ids from 2 upward, the range the handlers hand out here, must all be free.
    for (int id = 2; id < RIL_CTXT_ENTRIES; ++id)
        EXPECT_FALSE(InUse(id)) << id;
}

TEST_F(CommandBuilders, FailuresToSendCompleteTheRequest)
{
    // Refused by the bridge: status 2, the context free again.
    TheBridge().refuse = true;
    // This is the first request in a fresh fixture, so it takes row 3, as the asleep test also
    // relies on. After the refusal the row is free again.
    ril_request_DEVICE_CAPS_handler(0, 1, 1, 0, nullptr, 0, Token(1));
    ExpectFailure(kStatus2);
    EXPECT_FALSE(InUse(3));
    Fresh();
    TheBridge().refuse = true;
    uint8_t stations[4] = {};
    ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler(0, 50, 23, 0, stations, sizeof(stations), Token(2));
    ExpectFailure(kStatus2);
    TheBridge().refuse = false;

    // No context left: a failure without data and nothing sent.
    Fresh();
    std::vector<int> held;
    // Takes every free context until the allocator returns -1.
    for (int id; (id = mdmril_get_free_ctxt_id(Token(9))) >= 0;)
        held.push_back(id);
    // Without a context, device services fails with an empty response, while base stations below
    // fails with status 2.
    ril_request_DEVICE_SERVICES_handler(0, 16, 1, 0, nullptr, 0, Token(3));
    ExpectFailure({});
    // `Fresh` clears the completions but not the held rows, so the next request also finds no
    // context.
    Fresh();
    ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler(0, 50, 23, 0, stations, sizeof(stations), Token(4));
    ExpectFailure(kStatus2);
    EXPECT_TRUE(TheBridge().toModem.empty());
    for (int id : held)
        ril_free_context_and_return(id);
}

TEST_F(CommandBuilders, AsleepTheCommandIsParkedAndTheRequestWaits)
{
    // Kind 11 is the asleep power record, so the command is parked in the IO mailbox instead of
    // reaching the modem.
    ASSERT_EQ(0, coretest::SignalIo(11));
    ril_request_DEVICE_CAPS_handler(0, 1, 1, 0, nullptr, 0, Token(5));
    EXPECT_TRUE(TheBridge().toModem.empty());
    EXPECT_TRUE(coretest::Completions().empty());
    EXPECT_EQ(1, g_MbimCoreDb.io_mbox->count);
    // The parked request keeps row 3 and its token until the modem wakes.
    EXPECT_TRUE(InUse(3));
    EXPECT_EQ(Token(5), rilreq_state_info[3].token);
}

// ---- the LTE attach configuration ----------------------------------------------------------------

using apntest::LteSet;

// `Known` fills slot 0's ICCID as UTF-16 and `home_plmn` with "310260" plus its NUL. `File` writes
// an APN document with one entry for MccMnc 310260 and the given override attribute.
class LteAttach : public CommandBuilders {
protected:
    void Known(const std::u16string& iccid = u"89012600000000000005")
    {
        memcpy(sim_slot_info[0].iccid, iccid.data(), iccid.size() * sizeof(char16_t));
        memcpy(home_plmn, "310260", 7);
    }

    void File(const std::string& override_attribute)
    {
        directory_.Write(apntest::Document(
            apntest::Entry("Low=\"\" High=\"\" MccMnc=\"310260\" " + override_attribute, "file")));
    }

    std::vector<uint8_t> Set(const std::vector<uint8_t>& payload)
    {
        // Issued as a set (type 1) on CID 3. When something was sent, `Sent` checks that it is a
        // set of CID 3 and returns its information.
        ril_request_MS_LTE_ATTACH_CONFIG_handler_for_mbim_mdm(0, 3, 18, 1, const_cast<uint8_t*>(payload.data()),
                                                              payload.size(), Token(3));
        if (TheBridge().toModem.empty())
            return {};
        return Info(Sent(MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, 1));
    }

    apntest::CurrentDirectory directory_;
};

TEST_F(LteAttach, TheHostConfigurationOrTheFileReachesTheModem)
{
    const std::vector<uint8_t> full = LteSet(0, {"home", "roam", "other"});
    const std::vector<uint8_t> no_home = LteSet(0, {"", "roam", "other"});
    const std::u16string iccid = u"89012600000000000005";
    const std::u16string full_slot = u"890126000000000000051"; // 21 units: no room for a NUL
    struct Case {
        const char* what;
        std::u16string known; // empty: ICCID and PLMN not reported yet
        std::string override_attribute;
        std::vector<uint8_t> payload;
        bool replaced;
    } cases[] = {
        {"another operation goes unchanged", iccid, "OverRideOSAPN=\"True\"", LteSet(1, {"home", "roam", "other"}), false},
        {"ICCID and PLMN not yet known", u"", "OverRideOSAPN=\"True\"", no_home, false},
        {"the file overrides", iccid, "OverRideOSAPN=\"True\"", full, true},
        {"the file overrides for an ICCID that fills its slot", full_slot, "OverRideOSAPN=\"True\"", full, true},
        {"no override with both APNs", iccid, "", full, false},
        {"no override but an empty home APN", iccid, "", no_home, true},
    };
    // The results per case: operation 1 and unknown ICCID/PLMN pass unchanged. An override in the
    // file replaces the payload, even for a 21-unit ICCID without a NUL. Without an override, only
    // an empty home APN causes replacement.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TheBridge().toModem.clear();
        Fresh();
        // Each case starts from a blank slot and PLMN, and a fresh bridge.
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
        memset(home_plmn, 0, sizeof(home_plmn));
        if (!c.known.empty())
            Known(c.known);
        File(c.override_attribute);
        std::vector<uint8_t> info = Set(c.payload);
        EXPECT_TRUE(coretest::Completions().empty());
        ASSERT_EQ(1u, TheBridge().toModem.size());
        int id = static_cast<int>(Get(TheBridge().toModem.back().bytes, 8));
        EXPECT_EQ(Token(3), rilreq_state_info[id].token);
        if (!c.replaced) {
            EXPECT_EQ(c.payload, info);
        } else {
            // The expected replacement is built from the same ICCID and PLMN; its word at offset 8
            // is 32.
            std::vector<uint8_t> expected = apntest::OverridePayload(c.known.c_str(), "310260");
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(expected, info);
            EXPECT_EQ(32u, Get(info, 8));
        }
        ril_free_context_and_return(id);
    }
}

// Each unreadable set fails with status 21 before anything is sent, and every context is free
// afterwards.
TEST_F(LteAttach, ASetTheHandlerCannotReadIsInvalid)
{
    Known();
    File("OverRideOSAPN=\"True\"");
    std::vector<uint8_t> outside = LteSet(0, {"home", "roam", "other"});
    // Offset 16 now holds the payload size, which points element 1 past the end.
    Put(outside, 16, static_cast<uint32_t>(outside.size()));
    std::vector<uint8_t> truncated = LteSet(0, {"a", "b", "c"});
    truncated.resize(20); // shorter than its pairs
    const std::vector<uint8_t> payloads[] = {
        LteSet(0, {"home", "roam"}), // two elements
        truncated,
        outside,                     // element 1 beyond the payload
        {0, 0},                      // shorter than Operation
    };
    for (const std::vector<uint8_t>& payload : payloads) {
        Fresh();
        Set(payload);
        ExpectFailure(kStatus21);
    }
    EXPECT_TRUE(TheBridge().toModem.empty());
    for (int id = 2; id < RIL_CTXT_ENTRIES; ++id)
        EXPECT_FALSE(InUse(id)) << id;
}

// ---- the VERSION and DEVICE_CAPS answers -----------------------------------------------------------

TEST_F(CommandBuilders, AnswersAreRewrittenBeforeTheHostSeesThem)
{
    using Rewriter = void (*)(uint8_t*, uint32_t, int);
    // `caps` holds 0x3C in the word at offset 16; the DEVICE_CAPS rewriter must turn that word
    // into 0x800000FC and leave an already-forced value alone.
    std::vector<uint8_t> caps(32, 0);
    Put(caps, 16, 0x3C);
    std::vector<uint8_t> forced = caps;
    Put(forced, 16, 0x800000FC);
    struct Case {
        const char* what;
        Rewriter rewriter;
        std::vector<uint8_t> info;
        uint32_t usable;
        int error;
        std::vector<uint8_t> response;
    } cases[] = {
        {"version capped", mbim_Version_handle_mdm_response, {0, 1, 0, 4}, 4, 0, {0, 1, 0, 3}},
        {"version below the cap", mbim_Version_handle_mdm_response, {0, 1, 0, 2}, 4, 0, {0, 1, 0, 2}},
        {"version empty", mbim_Version_handle_mdm_response, {}, 0, 2, kStatus2},
        {"version short", mbim_Version_handle_mdm_response, {0, 1}, 2, 2, kStatus2},
        {"data classes forced", mbim_DEVICE_CAPS_handle_mdm_response, caps, 32, 0, forced},
        {"data classes already right", mbim_DEVICE_CAPS_handle_mdm_response, forced, 32, 0, forced},
        {"caps too short for DataClass", mbim_DEVICE_CAPS_handle_mdm_response,
         std::vector<uint8_t>(caps.begin(), caps.begin() + 19), 19, 2, kStatus2},
        {"caps empty", mbim_DEVICE_CAPS_handle_mdm_response, {}, 0, 2, kStatus2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        int id = mdmril_get_free_ctxt_id(Token(8));
        std::vector<uint8_t> message = CommandDone(c.info);
        // The rewriter reads `usable` bytes of information and completes context `id`. Version
        // {0,1,0,4} is lowered to {0,1,0,3}, while version below 4 bytes, or caps below the 20
        // bytes that reach the word at offset 16, fail with status 2.
        c.rewriter(message.data(), c.usable, id);
        ASSERT_EQ(1u, coretest::Completions().size());
        EXPECT_EQ(Token(8), coretest::Completions()[0].token);
        EXPECT_EQ(c.error, coretest::Completions()[0].error);
        EXPECT_EQ(c.response, coretest::Completions()[0].response);
        ril_free_context_and_return(id);
    }
}

// ---- modem-side state ----------------------------------------------------------------------------

// A SUBSCRIBER_READY_STATUS information buffer with the SimIccId pair at `pair`.
std::vector<uint8_t> SubscriberReady(uint32_t pair, uint32_t offset, uint32_t size, size_t length = 96)
{
    // The offset and size words are written only where they fit. The ICCID is written as
    // little-endian UTF-16 digits cycling 0 to 9, so size 8 gives "0123".
    std::vector<uint8_t> info(length, 0);
    if (pair + 4 <= length)
        Put(info, pair, offset);
    if (pair + 8 <= length)
        Put(info, pair + 4, size);
    for (uint32_t i = 0; i < size && offset + i < length; i += 2)
        info[offset + i] = static_cast<uint8_t>('0' + (i / 2) % 10);
    return info;
}

// The slot's ICCID up to its NUL or the slot's end.
std::u16string Iccid(int slot)
{
    // Copies the slot's `RIL_ICCID_BYTES / 2` units and stops at the first NUL, or takes all of
    // them when there is none, as with the 42-byte ICCID below.
    char16_t units[RIL_ICCID_BYTES / 2];
    memcpy(units, sim_slot_info[slot].iccid, sizeof(units));
    return std::u16string(units, std::char_traits<char16_t>::find(units, std::size(units), u'\0') ?
                                     std::char_traits<char16_t>::length(units) : std::size(units));
}

TEST_F(CommandBuilders, TheIccidIsReadByTheNegotiatedLayout)
{
    // The SimIccId pair sits at offset 12 after OPEN_DONE's 1.0 and at 16 after a negotiated 3.0.
    // With nothing negotiated it is also read at 16.
    struct Case {
        const char* what;
        uint16_t version; // 0: the 1.0 of an OPEN_DONE; 1: nothing negotiated
        uint32_t pair;
    } cases[] = {{"after OPEN_DONE", 0, 12}, {"after VERSION 3.0", 0x0300, 16}, {"before any OPEN_DONE", 1, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The extended release is cleared per case, and `ril_init_sys_data` runs only for the
        // negotiated cases.
        osMbimExtReleaseVersion = {0, 0};
        if (c.version != 1)
            ril_init_sys_data();
        if (c.version > 1) {
            uint16_t record[2] = {0x0100, c.version};
            ril_mdm_rsp_handle_mbim_basic_ext_cid_version(reinterpret_cast<uint8_t*>(record), 4);
        }
        // ICCID at offset 40, 8 bytes long: "0123".
        std::vector<uint8_t> info = SubscriberReady(c.pair, 40, 8);
        ril_mdm_handle_subscriber_ready_status_rsp_indcb(0, info.data(), static_cast<uint32_t>(info.size()));
        EXPECT_EQ(u"0123", Iccid(0));
    }
}

// Forty bytes give 20 digits and 42 fill the slot. Forty-four, a zero offset or size, a range past
// 96 bytes, a wrapping offset (0xFFFFFFF0 + 20 wraps to 4) and a 19-byte buffer that cannot hold
// the pair at 12 all leave the ICCID empty.
TEST_F(CommandBuilders, OnlyAnIccidInsideItsBufferIsTaken)
{
    ril_init_sys_data();
    struct Case {
        const char* what;
        std::vector<uint8_t> info;
        std::u16string iccid;
    } cases[] = {
        {"40 bytes", SubscriberReady(12, 24, 40), u"01234567890123456789"},
        {"42 bytes fill the slot", SubscriberReady(12, 24, 42), u"012345678901234567890"},
        {"44 bytes", SubscriberReady(12, 24, 44), u""},
        {"no offset", SubscriberReady(12, 0, 20), u""},
        {"no size", SubscriberReady(12, 24, 0), u""},
        {"beyond the buffer", SubscriberReady(12, 90, 20), u""},
        {"offset wraps", SubscriberReady(12, 0xFFFFFFF0, 20), u""},
        {"shorter than the pair", SubscriberReady(12, 8, 8, 19), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeding "stale" shows that a rejected ICCID clears the slot instead of keeping the old
        // value.
        memcpy(sim_slot_info[0].iccid, u"stale", 10);
        ril_mdm_handle_subscriber_ready_status_rsp_indcb(0, c.info.data(), static_cast<uint32_t>(c.info.size()));
        EXPECT_EQ(c.iccid, Iccid(0));
    }
    // A slot outside the two is not written.
    std::vector<uint8_t> info = SubscriberReady(12, 24, 8);
    ril_mdm_handle_subscriber_ready_status_rsp_indcb(2, info.data(), static_cast<uint32_t>(info.size()));
    ril_mdm_handle_subscriber_ready_status_rsp_indcb(-1, info.data(), static_cast<uint32_t>(info.size()));
}

TEST_F(CommandBuilders, VersionsAndNarrowedStrings)
{
    // 0x0110 gives major 1 and minor 16.
    MbimVersion version = Bcd2MbimVersion(0x0110);
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(16, version.minor);
    setMbimExtNegotiatedCidVersion(Bcd2MbimVersion(0x0300));
    EXPECT_EQ(3, getMbimExtNegotiatedCidVersion());
    // A two-byte record is shorter than the four-byte version record and leaves the negotiated 3
    // in place.
    ril_mdm_rsp_handle_mbim_basic_ext_cid_version(reinterpret_cast<const uint8_t*>("\x00\x01"), 2);
    EXPECT_EQ(3, getMbimExtNegotiatedCidVersion()) << "a short record changes nothing";

    // Narrowing copies one byte per UTF-16 unit: 12 bytes give "310260" and 10 give "31026", while
    // 20 bytes still yield only "310260".
    ril_narrow_utf16(home_plmn, sizeof(home_plmn), reinterpret_cast<const uint8_t*>(u"310260"), 12);
    EXPECT_STREQ("310260", home_plmn);
    ril_narrow_utf16(home_plmn, sizeof(home_plmn), reinterpret_cast<const uint8_t*>(u"31026"), 10);
    EXPECT_STREQ("31026", home_plmn);
    ril_narrow_utf16(home_plmn, sizeof(home_plmn), reinterpret_cast<const uint8_t*>(u"3102601234"), 20);
    EXPECT_STREQ("310260", home_plmn);
}

TEST_F(CommandBuilders, TheMultiSimAndEsimSettings)
{
    // The multi-SIM set is 56 bytes, the 48-byte header plus both words, on CID 2 of the OEM
    // service; its row records the multi-SIM command code.
    const uint32_t value[2] = {1, 3};
    ril_mdm_send_multisim_cid(0, value);
    std::vector<uint8_t> bytes = Sent(MBIM_REVAD_OEM_CUST_SERVICE, 2, 1);
    EXPECT_EQ(56u, bytes.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0}), Info(bytes));
    int id = static_cast<int>(Get(bytes, 8));
    EXPECT_EQ(MBIM_MDM_NON_PASSTHROUGH_MULTISIM, rilreq_state_info[id].cmd);
    ril_free_context_and_return(id);

    TheBridge().toModem.clear();
    // A refused eSIM set frees its context and completes nothing, since no host request stands
    // behind it.
    TheBridge().refuse = true;
    ril_mdm_send_esim_cid(0, value);
    TheBridge().refuse = false;
    for (int n = 2; n < RIL_CTXT_ENTRIES; ++n)
        EXPECT_FALSE(InUse(n)) << n;
    EXPECT_TRUE(coretest::Completions().empty());
}

} // namespace
