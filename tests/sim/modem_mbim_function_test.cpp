// The modem's MBIM function, called directly and on the firmware's MBIM channel: open state, function
// errors, per-transaction reassembly, the basic connect answers, sessions and the scripts of tests.
#include <gtest/gtest.h>

#include <wwan_guids.h>

#include "host_test.h"
#include "modem_firmware_rig.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/mbim_function.h"

namespace {

namespace mbim = sim::mbim;
using mbim::Bytes;
using sim::modem::MbimFunction;

// The service ids are built from the platform's GUID constants, so the tests compare the same 16
// bytes that the function puts in its answers.
const mbim::Uuid kBasic = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
const mbim::Uuid kExt = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
const mbim::Uuid kSar = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);

// Joins answer fragments into whole messages, failing the test on anything malformed.
std::vector<mbim::Message> Messages(const std::vector<Bytes>& fragments)
{
    // whole collects only messages that both reassemble and parse; a fragment that fails either
    // check adds a test failure but is otherwise skipped, so the caller's counts still run.
    std::vector<mbim::Message> whole;
    // One reassembler is fed every fragment in list order, so a message split across fragments is
    // joined from consecutive entries.
    mbim::Reassembler reassembler;
    for (const Bytes& fragment : fragments) {
        mbim::Reassembler::Result r = reassembler.Feed(fragment);
        // Each Feed reports an error text; an empty text means the fragment was accepted, whether
        // or not it completed a message.
        EXPECT_TRUE(r.error.empty()) << r.error;
        if (r.message) {
            std::string error;
            // Parse runs only on a completed message, and its error text goes into the failure
            // output.
            std::optional<mbim::Message> m = mbim::Parse(*r.message, &error);
            EXPECT_TRUE(m) << error;
            if (m)
                whole.push_back(*m);
        }
    }
    // After the last fragment no message may be left half-joined; otherwise an answer cut short
    // would vanish without a failure.
    EXPECT_FALSE(reassembler.InProgress());
    return whole;
}

// The host's side of a directly called function.
struct Host {
    // Default-constructed; every test using Host reads answers from Handle's return value.
    MbimFunction function;
    // maxTransfer is both the OPEN's MaxControlTransfer and the size Command fragments at; tests
    // that reopen at another size set it by hand to keep the two in step.
    uint32_t maxTransfer = 4096;
    // nextId starts at 1 and rises with every OPEN and command, so no two messages from one Host
    // share a transaction id.
    uint32_t nextId = 1;

    // Raw hands one fragment to the function as is and returns the answer fragments untouched, for
    // checks on exact bytes.
    std::vector<Bytes> Raw(const Bytes& fragment) { return function.Handle(fragment); }
    void Open(uint32_t mct = 4096)
    {
        // Recorded before sending, so later Commands fragment at the size just negotiated.
        maxTransfer = mct;
        auto answers = Messages(Raw(mbim::BuildOpen(nextId++, mct)));
        // An OPEN must draw exactly one OPEN_DONE with success; a failed ASSERT returns from this
        // helper only, and the caller carries on.
        ASSERT_EQ(1u, answers.size());
        ASSERT_EQ(mbim::kStatusSuccess, answers[0].status);
    }
    // A command fragmented at the host's MaxControlTransfer; the whole messages answered.
    std::vector<mbim::Message> Command(const mbim::Uuid& service, uint32_t cid, uint32_t type, const Bytes& info = {})
    {
        std::vector<Bytes> out;
        // The built command is split at maxTransfer and each fragment goes in separately; the
        // answers of all of them are gathered, because the reply comes only after the last one.
        for (const Bytes& f : mbim::Fragment(mbim::BuildCommand(nextId++, service, cid, type, info), maxTransfer)) {
            std::vector<Bytes> answered = Raw(f);
            for (const Bytes& a : answered)
                EXPECT_LE(a.size(), std::min<size_t>(maxTransfer, MbimFunction::kMaxAnswerFragment));
            out.insert(out.end(), answered.begin(), answered.end());
        }
        // Answers are joined only after all fragments are in, so an answer returned by an earlier
        // fragment still counts.
        return Messages(out);
    }
    std::vector<mbim::Message> Connect(uint32_t session, uint32_t command, uint32_t ipType = mbim::kIpV4V6)
    {
        // Only session, activation command, access string and IP type are set; the other fields
        // keep ConnectSet's defaults.
        mbim::ConnectSet set;
        set.sessionId = session;
        set.activationCommand = command;
        set.accessString = u"internet";
        set.ipType = ipType;
        // A connect set goes through Command, so it is fragmented and size-checked like any other
        // command.
        return Command(kBasic, mbim::kCidConnect, mbim::kSet, mbim::BuildConnectSetInfo(set));
    }
};

Bytes U32Info(uint32_t value)
{
    // Four bytes holding one little-endian word, e.g. U32Info(5) gives {5, 0, 0, 0}, the form used
    // for session ids and radio states.
    Bytes info(4);
    mbim::WriteU32(info, 0, value);
    return info;
}

TEST(ModemMbimFunction, OpenAndCloseGovernCommandsAndSessions)
{
    Host host;
    // Before any OPEN, a command draws a function error carrying its own id 0x42, not a command
    // answer.
    auto early = host.Raw(mbim::BuildCommand(0x42, kBasic, mbim::kCidDeviceCaps, mbim::kQuery, {}));
    ASSERT_EQ(1u, early.size());
    EXPECT_EQ(mbim::BuildFunctionError(0x42, mbim::kErrorNotOpened), early[0]);

    // A MaxControlTransfer of 63 is refused with InvalidParameters and the function stays closed,
    // while 64 on the next line is taken.
    EXPECT_EQ((std::vector<Bytes>{mbim::BuildOpenDone(5, mbim::kStatusInvalidParameters)}),
              host.Raw(mbim::BuildOpen(5, 63)));
    EXPECT_FALSE(host.function.IsOpen());
    EXPECT_EQ((std::vector<Bytes>{mbim::BuildOpenDone(6, 0)}), host.Raw(mbim::BuildOpen(6, 64)));
    // The accepted size is kept and readable through MaxControlTransfer.
    EXPECT_EQ(64u, host.function.MaxControlTransfer());

    // An OPEN while open starts over; CLOSE ends the sessions; neither sends an indication.
    host.maxTransfer = 64;
    // Fragmented at 64 bytes, the connect still yields two messages: the answer and the indication
    // of the new session.
    ASSERT_EQ(2u, host.Connect(1, mbim::kActivationActivate).size());
    // A second OPEN while open is answered by OPEN_DONE alone and clears session 1, with no
    // connect indication among the fragments returned.
    EXPECT_EQ((std::vector<Bytes>{mbim::BuildOpenDone(7, 0)}), host.Raw(mbim::BuildOpen(7, 4096)));
    EXPECT_TRUE(host.function.ActiveSessions().empty());
    // Reset to 4096 because the OPEN above negotiated 4096 again.
    host.maxTransfer = 4096;
    ASSERT_EQ(2u, host.Connect(2, mbim::kActivationActivate).size());
    // CLOSE returns only CLOSE_DONE, again without a connect indication, and leaves the function
    // closed.
    EXPECT_EQ((std::vector<Bytes>{mbim::BuildCloseDone(8, 0)}), host.Raw(mbim::BuildClose(8)));
    EXPECT_TRUE(host.function.ActiveSessions().empty());
    EXPECT_FALSE(host.function.IsOpen());
}

TEST(ModemMbimFunction, MalformedOrMisorderedFragmentsGetFunctionErrorsWithTheirId)
{
    // 300 bytes of information make a 348-byte command, 48 bytes of header plus 300, so at 128
    // bytes per fragment there are enough fragments for f[2] to exist.
    const Bytes big(300, 0x5A);
    auto fragments = [&](uint32_t id) {
        // A set of CID 1 on kSar is answered NoDeviceSupport, which gives each case a known answer
        // once its fragments are accepted.
        return mbim::Fragment(mbim::BuildCommand(id, kSar, 1, mbim::kSet, big), 128);
    };
    // withWord copies the message and overwrites one little-endian word, so a case breaks a single
    // header field.
    auto withWord = [](Bytes b, size_t at, uint32_t v) {
        mbim::WriteU32(b, at, v);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> sent; // all but the last are accepted silently
        uint32_t error;
    };
    // Every case uses id 9, so the function error can be checked against it.
    const auto f = fragments(9);
    // One trailing byte makes the fragment one longer than its MessageLength.
    Bytes longer = f[0];
    longer.push_back(0);
    // badInfo carries 8 information bytes, but its InformationBufferLength claims 9.
    Bytes badInfo = mbim::BuildCommand(9, kSar, 1, mbim::kSet, Bytes(8, 0));
    mbim::WriteU32(badInfo, mbim::kCommandInfoLength, 9);
    // The first 40 bytes of f[0] with MessageLength set to 40: length and size agree, but 40 is
    // short of the 48-byte fixed part of a command.
    const Bytes cut = withWord(Bytes(f[0].begin(), f[0].begin() + 40), 4, 40);
    // Word 0 is the message type, 4 the MessageLength and 12 TotalFragments. The 200-byte case
    // builds a 248-byte command, above the 192 negotiated below.
    const Case cases[] = {
        {"continuation first", {f[1]}, mbim::kErrorFragmentOutOfSequence},
        {"fragment skipped", {f[0], f[2]}, mbim::kErrorFragmentOutOfSequence},
        {"first again", {f[0], f[0]}, mbim::kErrorFragmentOutOfSequence},
        {"total changes", {f[0], withWord(f[1], 12, 9)}, mbim::kErrorFragmentOutOfSequence},
        {"host error drops the reassembly", {f[0], mbim::BuildHostError(9, 2), f[1]},
         mbim::kErrorFragmentOutOfSequence},
        {"MessageLength not the size", {longer}, mbim::kErrorLengthMismatch},
        {"information length not the rest", {badInfo}, mbim::kErrorLengthMismatch},
        {"first fragment without its fixed part", {cut}, mbim::kErrorLengthMismatch},
        {"above MaxControlTransfer", {mbim::BuildCommand(9, kSar, 1, mbim::kSet, Bytes(200, 0))},
         mbim::kErrorMaxTransfer},
        {"unknown type", {withWord(mbim::BuildClose(9), 0, 7)}, mbim::kErrorUnknown},
        {"answer type from the host", {mbim::BuildOpenDone(9, 0)}, mbim::kErrorUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        // 192 is above the 128-byte fragments yet below the 248-byte single command of the
        // max-transfer case.
        host.Open(192);
        // Every fragment but the last must pass without any answer; only the last draws the
        // function error.
        for (size_t i = 0; i + 1 < c.sent.size(); ++i)
            EXPECT_TRUE(host.Raw(c.sent[i]).empty());
        // The function error is the only reply and carries the id 9 of the broken message.
        EXPECT_EQ((std::vector<Bytes>{mbim::BuildFunctionError(9, c.error)}), host.Raw(c.sent.back()));
        // The id starts afresh afterwards.
        std::vector<Bytes> answers;
        // Resending all fragments of id 9 must succeed, so the failed reassembly has to be
        // discarded, not kept to collide with the new one.
        for (const Bytes& fragment : fragments(9)) {
            auto a = host.Raw(fragment);
            answers.insert(answers.end(), a.begin(), a.end());
        }
        auto done = Messages(answers);
        ASSERT_EQ(1u, done.size());
        // NoDeviceSupport is this CID's normal answer, so it shows the command went through whole.
        EXPECT_EQ(mbim::kStatusNoDeviceSupport, done[0].status);
    }
}

TEST(ModemMbimFunction, InterleavedTransactionsAreReassembledApartAndAnswersEchoIdServiceAndCid)
{
    Host host;
    host.Open(512);
    // Bytes of i * 7, truncated to a byte, so a misplaced or mixed fragment changes the echoed
    // bytes.
    Bytes list(5000);
    for (size_t i = 0; i < list.size(); ++i)
        list[i] = uint8_t(i * 7);
    const uint32_t shifted = 0xFFFFEC7F; // a bridge id shifted below the host's
    // The subscribe list set echoes its information, so a is checked by content; at 512 bytes it
    // needs more than two fragments.
    auto a = mbim::Fragment(mbim::BuildCommand(shifted, kBasic, mbim::kCidDeviceServiceSubscribeList, mbim::kSet, list), 512);
    // 600 bytes make a 648-byte command, just over 512, hence exactly two fragments.
    auto b = mbim::Fragment(mbim::BuildCommand(0x11, kSar, 1, mbim::kQuery, Bytes(600, 1)), 512);
    ASSERT_GT(a.size(), 2u);
    ASSERT_EQ(2u, b.size());
    std::vector<Bytes> out;
    // The order is a[0], b[0], a[1], b[1], then the rest of a, so b completes after a[1] while a
    // is still open.
    for (size_t i = 0; i < a.size(); ++i) {
        auto r = host.Raw(a[i]);
        out.insert(out.end(), r.begin(), r.end());
        // Only the first b.size() rounds also send a fragment of b.
        if (i < b.size()) {
            r = host.Raw(b[i]);
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    // b's answer came while a was still arriving; each fragment fits the host's transfer size.
    for (const Bytes& f : out)
        EXPECT_LE(f.size(), 512u);
    // Messages feeds all answers through one reassembler, so this also requires the function not
    // to interleave the fragments of its two answers.
    auto answers = Messages(out);
    ASSERT_EQ(2u, answers.size());
    // b's answer comes first because its last fragment arrived before a's.
    EXPECT_EQ(0x11u, answers[0].transactionId);
    EXPECT_EQ(kSar, answers[0].service);
    EXPECT_EQ(1u, answers[0].cid);
    EXPECT_EQ(mbim::kStatusNoDeviceSupport, answers[0].status);
    EXPECT_TRUE(answers[0].information.empty());
    // The id is echoed exactly, even near the top of the 32-bit range.
    EXPECT_EQ(shifted, answers[1].transactionId);
    EXPECT_EQ(mbim::kCidDeviceServiceSubscribeList, answers[1].cid);
    EXPECT_EQ(mbim::kStatusSuccess, answers[1].status);
    // a's answer is its own list, joined back from many fragments.
    EXPECT_EQ(list, answers[1].information);
}

TEST(ModemMbimFunction, DescribesTheDeviceItsSubscriberAndServices)
{
    Host host;
    host.Open();
    auto caps = host.Command(kBasic, mbim::kCidDeviceCaps, mbim::kQuery);
    ASSERT_EQ(1u, caps.size());
    const Bytes& c = caps[0].information;
    EXPECT_EQ(1u, mbim::ReadU32(c, 0));    // embedded
    EXPECT_EQ(1u, mbim::ReadU32(c, 4));    // GSM
    EXPECT_EQ(2u, mbim::ReadU32(c, 12));   // removable SIM
    EXPECT_EQ(0xFFu, mbim::ReadU32(c, 16)); // up to LTE, with 5G NSA and SA
    EXPECT_EQ(3u, mbim::ReadU32(c, 20));   // PDU send and receive
    // The word at 28 is 16; the same value later identifies DEVICE_CAPS answers, including a
    // delayed one.
    EXPECT_EQ(16u, mbim::ReadU32(c, 28));
    // ReadString follows the offset and size pair at 40 into the variable part; the device id must
    // be 15 decimal digits.
    std::optional<std::u16string> deviceId = mbim::ReadString(c, 40);
    ASSERT_TRUE(deviceId);
    EXPECT_EQ(15u, deviceId->size());
    EXPECT_TRUE(std::all_of(deviceId->begin(), deviceId->end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; }));
    // The pairs at 48 and 56 must lead to non-empty strings; value_or turns a bad pair into an
    // empty string, so the check fails instead of throwing.
    EXPECT_FALSE(mbim::ReadString(c, 48).value_or(u"").empty());
    EXPECT_FALSE(mbim::ReadString(c, 56).value_or(u"").empty());

    auto ready = host.Command(kBasic, mbim::kCidSubscriberReadyStatus, mbim::kQuery);
    ASSERT_EQ(1u, ready.size());
    const Bytes& r = ready[0].information;
    EXPECT_EQ(1u, mbim::ReadU32(r, 0)); // initialized
    // Only the first five characters of the subscriber id are checked.
    EXPECT_EQ(u"00101", mbim::ReadString(r, 4).value_or(u"").substr(0, 5));
    // The ICCID pair sits at 12 before any VERSION; a later test shows it moving to 16.
    EXPECT_EQ(20u, mbim::ReadString(r, 12).value_or(u"").size());
    EXPECT_EQ(1u, mbim::ReadU32(r, 24));
    EXPECT_FALSE(mbim::ReadString(r, 28).value_or(u"").empty());

    auto services = host.Command(kBasic, mbim::kCidDeviceServices, mbim::kQuery);
    ASSERT_EQ(1u, services.size());
    const Bytes& s = services[0].information;
    // Two services are listed; their offset and size pairs start at 8, eight bytes apart.
    ASSERT_EQ(2u, mbim::ReadU32(s, 0));
    std::map<std::array<uint8_t, 16>, std::vector<uint32_t>> served;
    for (size_t i = 0; i < 2; ++i) {
        // Each entry holds the 16-byte service id, then at 24 its CID count and from 28 the CIDs
        // as words.
        std::optional<mbim::View> e = mbim::ReadPair(s, 8 + 8 * i);
        ASSERT_TRUE(e);
        std::array<uint8_t, 16> id;
        // The id bytes key the map, so the services are looked up by the Uuid bytes below.
        std::copy_n(e->begin(), 16, id.begin());
        for (uint32_t k = 0; k < mbim::ReadU32(*e, 24); ++k)
            served[id].push_back(mbim::ReadU32(*e, 28 + 4 * k));
    }
    // Eight CIDs are listed for basic connect; CID 9 is absent and is refused in the next test.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 6, 12, 15, 16, 19}), served[kBasic.bytes]);
    EXPECT_EQ((std::vector<uint32_t>{3, 11, 15}), served[kExt.bytes]);

    // VERSION answers a query and a set alike with the same four bytes here.
    for (uint32_t type : {mbim::kQuery, mbim::kSet}) {
        auto version = host.Command(kExt, mbim::kCidVersion, type, Bytes{0, 1, 0, 2});
        ASSERT_EQ(1u, version.size());
        // Two little-endian 16-bit halves: 0x0100, then 0x0200.
        EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x02}), version[0].information);
    }
}

TEST(ModemMbimFunction, WhatItDoesNotServeIsAnsweredWithNoDeviceSupport)
{
    // A service id built from arbitrary fields, served by nothing.
    const mbim::Uuid unknown = mbim::Uuid::FromFields(0x01020304, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14});
    struct Case {
        mbim::Uuid service;
        uint32_t cid;
        uint32_t type;
    };
    const Case cases[] = {
        {kBasic, 9, mbim::kQuery},                                      // a CID it does not serve
        {kBasic, mbim::kCidDeviceCaps, mbim::kSet},                     // set on a query-only CID
        {kBasic, mbim::kCidIpConfiguration, mbim::kSet},
        {kBasic, mbim::kCidDeviceServiceSubscribeList, mbim::kQuery}, // query of a set-only CID
        {kExt, 5, mbim::kQuery},
        {kBasic, 6, mbim::kSet}, // home provider: queries only
        {unknown, 1, mbim::kQuery},
    };
    Host host;
    host.Open();
    for (const Case& c : cases) {
        // Every case is sent with four zero bytes, so the refusal does not come from empty
        // information.
        auto answers = host.Command(c.service, c.cid, c.type, Bytes(4, 0));
        ASSERT_EQ(1u, answers.size()) << c.cid;
        EXPECT_EQ(mbim::kStatusNoDeviceSupport, answers[0].status) << c.cid;
        EXPECT_TRUE(answers[0].information.empty()) << c.cid;
        // Even a refused answer keeps the asked service, the unknown one included.
        EXPECT_EQ(c.service, answers[0].service);
    }
}

TEST(ModemMbimFunction, HoldsTheSarProfileItIsSet)
{
    // pair builds a profile: the index word at 0, the mode word at 4.
    auto pair = [](uint32_t index, uint32_t mode) {
        Bytes b(8, 0);
        mbim::WriteU32(b, 0, index);
        mbim::WriteU32(b, 4, mode);
        return b;
    };
    Host host;
    host.Open();
    auto answers = host.Command(kSar, 4, mbim::kQuery);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(pair(0, 0), answers[0].information) << "index 0 at power-on";
    // A full set stores both words and echoes the stored profile.
    answers = host.Command(kSar, 4, mbim::kSet, pair(5, 2));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(mbim::kStatusSuccess, answers[0].status);
    EXPECT_EQ(pair(5, 2), answers[0].information);
    // Four bytes set only the index: 7, with mode 2 kept from the previous set.
    answers = host.Command(kSar, 4, mbim::kSet, U32Info(7));
    EXPECT_EQ(pair(7, 2), answers[0].information) << "an index alone keeps the mode";
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{7, 2}), host.function.SarProfile());
    // Two bytes are too short even for an index and are refused with InvalidParameters.
    answers = host.Command(kSar, 4, mbim::kSet, Bytes(2, 0));
    EXPECT_EQ(mbim::kStatusInvalidParameters, answers[0].status);
    // PowerOn returns the profile to index 0, mode 0, the state of the first query.
    host.function.PowerOn();
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{0, 0}), host.function.SarProfile());
}

TEST(ModemMbimFunction, ReportsItsHomeProviderNetworkAndSlots)
{
    Host host;
    host.Open();
    // Before SetHomeProvider the query still succeeds, with the SIM's own network.
    EXPECT_EQ(mbim::kStatusSuccess, host.Command(kBasic, 6, mbim::kQuery)[0].status) << "the SIM's own network";
    host.function.SetHomeProvider(u"302720");
    auto answers = host.Command(kBasic, 6, mbim::kQuery);
    ASSERT_EQ(mbim::kStatusSuccess, answers[0].status);
    const Bytes& provider = answers[0].information;
    // "302720" in UTF-16 is 12 bytes, placed after a fixed part of at least 32.
    ASSERT_GE(provider.size(), 32u + 12u);
    EXPECT_EQ(12u, mbim::ReadU32(provider, 4));
    // The byte at the offset in word 0 is '3', the low byte of the first UTF-16 character.
    EXPECT_EQ('3', provider[mbim::ReadU32(provider, 0)]);

    // SetNetwork returns an indication on CID 9 of its own, with no command behind it.
    auto network = Messages(host.function.SetNetwork(3, u"302720"));
    ASSERT_EQ(1u, network.size());
    EXPECT_EQ(9u, network[0].cid);
    // The word at 4 carries the 3 passed to SetNetwork.
    EXPECT_EQ(3u, mbim::ReadU32(network[0].information, 4));
    EXPECT_EQ(52u, mbim::ReadU32(network[0].information, 20)) << "the ProviderId follows the 52-byte fixed part";
    // Again 12 bytes: six UTF-16 characters.
    EXPECT_EQ(12u, mbim::ReadU32(network[0].information, 24));

    // SetSlotState emits an ext service indication on CID 8 whose information is the two given
    // values, 1 and 5, as little-endian words.
    auto slot = Messages(host.function.SetSlotState(1, 5));
    ASSERT_EQ(1u, slot.size());
    EXPECT_EQ(kExt, slot[0].service);
    EXPECT_EQ(8u, slot[0].cid);
    EXPECT_EQ((Bytes{1, 0, 0, 0, 5, 0, 0, 0}), slot[0].information);
}

TEST(ModemMbimFunction, ConnectActivatesAndDeactivatesSessionsWithIndications)
{
    Host host;
    std::vector<std::pair<uint32_t, bool>> heard;
    // The listener records each reported change; the final check shows which steps fired it.
    host.function.SetSessionListener([&](uint32_t s, bool active) { heard.emplace_back(s, active); });
    host.Open();
    struct Step {
        const char* what;
        uint32_t session;
        uint32_t command;
        uint32_t status;
        uint32_t state; // ActivationState of the answer; 0: no payload
        bool indication;
    };
    // Steps run in order on one function, so each starts from what the previous ones left: session
    // 0 is active for "activate again" and inactive for "deactivate inactive".
    const Step steps[] = {
        {"activate", 0, mbim::kActivationActivate, 0, mbim::kActivationStateActivated, true},
        {"activate again", 0, mbim::kActivationActivate, 0, mbim::kActivationStateActivated, false},
        {"another session", 5, mbim::kActivationActivate, 0, mbim::kActivationStateActivated, true},
        {"deactivate", 0, mbim::kActivationDeactivate, 0, mbim::kActivationStateDeactivated, true},
        {"deactivate inactive", 0, mbim::kActivationDeactivate, mbim::kStatusContextNotActivated,
         mbim::kActivationStateDeactivated, false},
        {"session out of range", 16, mbim::kActivationActivate, mbim::kStatusInvalidParameters, 0, false},
        {"unknown command", 1, 7, mbim::kStatusInvalidParameters, 0, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Every step asks for IPv4 only, which the answer must report back.
        auto answers = host.Connect(s.session, s.command, mbim::kIpV4);
        // An indication follows only when a session actually changed state.
        ASSERT_EQ(s.indication ? 2u : 1u, answers.size());
        EXPECT_EQ(mbim::kCommandDone, answers[0].type);
        EXPECT_EQ(s.status, answers[0].status);
        // Steps refused with InvalidParameters carry no connect payload at all.
        if (s.state == 0) {
            EXPECT_TRUE(answers[0].information.empty());
            continue;
        }
        std::optional<mbim::ConnectInfo> info = mbim::ParseConnectInfo(answers[0].information);
        ASSERT_TRUE(info);
        EXPECT_EQ(s.session, info->sessionId);
        EXPECT_EQ(s.state, info->activationState);
        EXPECT_EQ(uint32_t(mbim::kIpV4), info->ipType);
        EXPECT_EQ(mbim::kContextTypeInternet, info->contextType);
        if (s.indication) {
            EXPECT_EQ(mbim::kIndicateStatus, answers[1].type);
            // Indications carry transaction id 0 and the same information as the answer.
            EXPECT_EQ(0u, answers[1].transactionId);
            EXPECT_EQ(mbim::kCidConnect, answers[1].cid);
            EXPECT_EQ(answers[0].information, answers[1].information);
        }
    }
    // Only session 5 survives: 0 was activated then deactivated, and the refused steps added
    // nothing.
    EXPECT_EQ((std::vector<uint32_t>{5}), host.function.ActiveSessions());

    // A query names the session in four bytes and reports its state without an indication.
    auto query = host.Command(kBasic, mbim::kCidConnect, mbim::kQuery, U32Info(5));
    ASSERT_EQ(1u, query.size());
    EXPECT_EQ(mbim::kActivationStateActivated, mbim::ParseConnectInfo(query[0].information)->activationState);

    // A scripted failure changes nothing; the network dropping a session tells the host.
    host.function.SetConnectFailure(0x0000000Bu);
    // With the failure scripted, even deactivating the active session 5 returns 0x0000000B, with
    // no indication.
    auto failed = host.Connect(5, mbim::kActivationDeactivate);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(0x0000000Bu, failed[0].status);
    // nullopt clears the scripted failure.
    host.function.SetConnectFailure(std::nullopt);
    EXPECT_EQ((std::vector<uint32_t>{5}), host.function.ActiveSessions());
    // DropSession acts for the network: it returns a connect indication with no command behind it.
    auto dropped = Messages(host.function.DropSession(5));
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ(mbim::kIndicateStatus, dropped[0].type);
    EXPECT_EQ(mbim::kActivationStateDeactivated, mbim::ParseConnectInfo(dropped[0].information)->activationState);
    EXPECT_TRUE(host.function.ActiveSessions().empty());
    // A session already dropped yields no fragments.
    EXPECT_TRUE(host.function.DropSession(5).empty());
    // The listener saw each change once, in order, and nothing for the repeated activation, the
    // refused steps or the scripted failure.
    EXPECT_EQ((std::vector<std::pair<uint32_t, bool>>{{0, true}, {5, true}, {0, false}, {5, false}}), heard);
}

TEST(ModemMbimFunction, RadioOffRefusesActivationAndEveryChangeIsIndicated)
{
    Host host;
    host.Open();
    // radio wraps RADIO_STATE; its information is two words, the first 1 in these answers and the
    // second following the set.
    auto radio = [&](uint32_t type, const Bytes& info) { return host.Command(kBasic, mbim::kCidRadioState, type, info); };
    auto on = radio(mbim::kQuery, {});
    ASSERT_EQ(1u, on.size());
    EXPECT_EQ((Bytes{1, 0, 0, 0, 1, 0, 0, 0}), on[0].information);
    // Setting 0 turns the radio off: the answer and an indication carry the same eight bytes.
    auto off = radio(mbim::kSet, U32Info(0));
    ASSERT_EQ(2u, off.size());
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0, 0}), off[0].information);
    EXPECT_EQ(mbim::kIndicateStatus, off[1].type);
    EXPECT_EQ(off[0].information, off[1].information);
    EXPECT_EQ(1u, radio(mbim::kSet, U32Info(0)).size()); // no change, no indication
    // Only 0 and 1 are accepted.
    EXPECT_EQ(mbim::kStatusInvalidParameters, radio(mbim::kSet, U32Info(2))[0].status);

    // With the radio off, activation fails with RadioPowerOff and no session is kept.
    auto refused = host.Connect(0, mbim::kActivationActivate);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(mbim::kStatusRadioPowerOff, refused[0].status);
    EXPECT_TRUE(host.function.ActiveSessions().empty());
    // Turning the radio on is a change, so it is indicated, and activation succeeds again.
    EXPECT_EQ(2u, radio(mbim::kSet, U32Info(1)).size());
    EXPECT_EQ(2u, host.Connect(0, mbim::kActivationActivate).size());
}

TEST(ModemMbimFunction, IpConfigurationCarriesTheSessionsDocumentationAddresses)
{
    Host host;
    host.Open();
    // Session 3 is in range but not active yet.
    EXPECT_EQ(mbim::kStatusContextNotActivated,
              host.Command(kBasic, mbim::kCidIpConfiguration, mbim::kQuery, U32Info(3))[0].status);
    // Session 16 is out of range, as for CONNECT.
    EXPECT_EQ(mbim::kStatusInvalidParameters,
              host.Command(kBasic, mbim::kCidIpConfiguration, mbim::kQuery, U32Info(16))[0].status);
    // IPv4 and IPv6 are both asked for, so both halves of the configuration are filled.
    ASSERT_EQ(2u, host.Connect(3, mbim::kActivationActivate, mbim::kIpV4V6).size());
    auto config = host.Command(kBasic, mbim::kCidIpConfiguration, mbim::kQuery, U32Info(3));
    ASSERT_EQ(1u, config.size());
    ASSERT_EQ(mbim::kStatusSuccess, config[0].status);
    const Bytes& i = config[0].information;
    // at follows the offset word at offsetField and returns n bytes there; an offset past the end
    // fails the check and yields empty bytes instead of reading out of range.
    auto at = [&](size_t offsetField, size_t n) {
        size_t offset = mbim::ReadU32(i, offsetField);
        EXPECT_LE(offset + n, i.size());
        return offset + n <= i.size() ? Bytes(i.begin() + offset, i.begin() + offset + n) : Bytes();
    };
    EXPECT_EQ(3u, mbim::ReadU32(i, 0));
    // 0xF at 4 and at 8 marks both the IPv4 and IPv6 parts as available.
    EXPECT_EQ(0xFu, mbim::ReadU32(i, 4));
    EXPECT_EQ(1u, mbim::ReadU32(i, 12));
    // An IPv4 element: prefix length 24 as a word, then 192.0.2.13.
    EXPECT_EQ((Bytes{24, 0, 0, 0, 192, 0, 2, 13}), at(16, 8));
    EXPECT_EQ((Bytes{192, 0, 2, 1}), at(28, 4));
    EXPECT_EQ(2u, mbim::ReadU32(i, 36));
    // Two DNS servers, matching the count of 2 at 36.
    EXPECT_EQ((Bytes{198, 51, 100, 1, 198, 51, 100, 2}), at(40, 8));
    EXPECT_EQ(1500u, mbim::ReadU32(i, 52));
    EXPECT_EQ(0xFu, mbim::ReadU32(i, 8));
    // An IPv6 element: prefix length 64, then 2001:db8:0:3::10.
    EXPECT_EQ((Bytes{64, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x10}), at(24, 20));
    EXPECT_EQ(2u, mbim::ReadU32(i, 44));
    // The IPv6 MTU matches the IPv4 one, 1500.
    EXPECT_EQ(1500u, mbim::ReadU32(i, 56));
}

// The signal state query is the modem's own: an unlisted CID the driver sends to the modem alone.
TEST(ModemMbimFunction, SignalStateReportsAFairSignalAndRefusesASet)
{
    Host host;
    host.Open();
    auto state = host.Command(kBasic, mbim::kCidSignalState, mbim::kQuery);
    ASSERT_EQ(1u, state.size());
    EXPECT_EQ(mbim::kStatusSuccess, state[0].status);
    const Bytes& s = state[0].information;
    // The answer is exactly 20 bytes.
    ASSERT_EQ(20u, s.size());
    EXPECT_EQ(20u, mbim::ReadU32(s, 0)); // RSSI code, about -73 dBm
    EXPECT_EQ(99u, mbim::ReadU32(s, 4)); // error rate unknown
    // A set is refused with NoDeviceSupport.
    auto set = host.Command(kBasic, mbim::kCidSignalState, mbim::kSet, Bytes(12, 0));
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ(mbim::kStatusNoDeviceSupport, set[0].status);
}

TEST(ModemMbimFunction, ScriptsAnswerAnyCommandLateSilentlyOrOnce)
{
    // In Step mode, scheduled work runs only when the test drains the scheduler.
    sim::pci::Scheduler scheduler(sim::pci::ExecutionMode::Step);
    std::vector<Bytes> sunk;
    // The sink receives what the function sends on its own, delayed answers and indications, apart
    // from Handle's return value.
    MbimFunction function([&](const Bytes& f) { sunk.push_back(f); }, &scheduler);
    // The OPEN's answer is discarded; its 2048 sets the answer fragment size.
    function.Handle(mbim::BuildOpen(1, 2048));

    Bytes large(6000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(i);
    // A script of status 0 and the large information answers kSar CID 4 with 6000 bytes, more than
    // one 2048-byte fragment holds.
    function.SetScript(kSar, 4, {0, large});
    auto fragments = function.Handle(mbim::BuildCommand(2, kSar, 4, mbim::kQuery, {}));
    // Three fragments, each at most 2048, join into the scripted information.
    EXPECT_EQ(3u, fragments.size());
    for (const Bytes& f : fragments)
        EXPECT_LE(f.size(), 2048u);
    auto answers = Messages(fragments);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(large, answers[0].information);

    // Silent once, then the function's own answer, delayed.
    function.SetScript(kBasic, mbim::kCidDeviceCaps, {std::nullopt, {}, 0, true, 1});
    // The silent script, used once, swallows transaction 3: nothing is returned now or sent later.
    EXPECT_TRUE(function.Handle(mbim::BuildCommand(3, kBasic, mbim::kCidDeviceCaps, mbim::kQuery, {})).empty());
    // nullopt keeps the function's own answer, delayed by 10'000'000 on the scheduler, for one
    // command.
    function.SetScript(kBasic, mbim::kCidDeviceCaps, {std::nullopt, {}, 10'000'000, false, 1});
    EXPECT_TRUE(function.Handle(mbim::BuildCommand(4, kBasic, mbim::kCidDeviceCaps, mbim::kQuery, {})).empty());
    // Nothing has reached the sink yet; the delayed answer waits in the scheduler.
    EXPECT_TRUE(sunk.empty());
    // Draining runs exactly one piece of work, the delayed answer to transaction 4.
    EXPECT_EQ(1u, scheduler.Drain());
    auto late = Messages(sunk);
    ASSERT_EQ(1u, late.size());
    EXPECT_EQ(4u, late[0].transactionId);
    // The word at 28 is 16 as in a direct DEVICE_CAPS answer, so the delayed answer is the
    // function's own.
    EXPECT_EQ(16u, mbim::ReadU32(late[0].information, 28));
    // The script's one use is spent, so transaction 5 is answered at once in one fragment.
    EXPECT_EQ(1u, function.Handle(mbim::BuildCommand(5, kBasic, mbim::kCidDeviceCaps, mbim::kQuery, {})).size());

    // Indications go to the sink, fragmented like answers; none while closed.
    sunk.clear();
    // Indicate returns the three fragments it also hands to the sink.
    EXPECT_EQ(3u, function.Indicate(kSar, 9, large).size());
    auto indications = Messages(sunk);
    ASSERT_EQ(1u, indications.size());
    EXPECT_EQ(0u, indications[0].transactionId);
    EXPECT_EQ(large, indications[0].information);
    function.Handle(mbim::BuildClose(6));
    // After CLOSE, Indicate sends and returns nothing.
    EXPECT_TRUE(function.Indicate(kSar, 9, large).empty());
}

// What the translation library's commands and snoops ask: the home provider, VERSION with the release
// both then speak (SUBSCRIBER_READY_STATUS's pairs move with it), DEVICE_CAPS's data classes, the base
// stations and the OEM service's eSIM and multi-SIM commands.
TEST(ModemMbimFunction, AnswersWhatTheLibraryAsksAndSpeaksTheNegotiatedRelease)
{
    // The OEM service id, used for the eSIM and multi-SIM CIDs below.
    const mbim::Uuid oem = mbim::Uuid::FromGuid(MBIM_REVAD_OEM_CUST_SERVICE);
    Host host;
    host.Open();
    auto provider = [&] {
        auto answers = host.Command(kBasic, 6, mbim::kQuery);
        EXPECT_EQ(1u, answers.size());
        // value_or(u"?") makes a broken pair fail the comparison.
        return answers.empty() ? std::u16string() : mbim::ReadString(answers[0].information, 0).value_or(u"?");
    };
    EXPECT_EQ(u"00101", provider());
    host.function.SetHomeProvider(u"310260");
    EXPECT_EQ(u"310260", provider());

    // The ICCID's pair of SUBSCRIBER_READY_STATUS: 12 up to release 2, 16 from release 3 (Flags at 4).
    auto iccidAt = [&](size_t pair) {
        auto answers = host.Command(kBasic, mbim::kCidSubscriberReadyStatus, mbim::kQuery);
        EXPECT_EQ(1u, answers.size());
        return answers.empty() ? std::u16string() : mbim::ReadString(answers[0].information, pair).value_or(u"");
    };
    // The ICCID read before any VERSION is the value every later read must match.
    const std::u16string iccid = iccidAt(12);
    EXPECT_EQ(20u, iccid.size()) << "before any VERSION";
    // VersionReceived is empty until a VERSION arrives.
    EXPECT_FALSE(host.function.VersionReceived());
    // In these cases the answer is always the function's own release, and the ICCID pair moves to
    // 16 only when both sides are at release 3 or later: 0x0400 with 0x0300 gives 16, while 0x0400
    // with 0x0200 gives 12.
    struct Case {
        uint16_t own, host, answered;
        size_t iccidPair;
    } cases[] = {
        {0x0200, 0x0400, 0x0200, 12},
        {0x0400, 0x0300, 0x0400, 16},
        {0x0400, 0x0200, 0x0400, 12},
    };
    for (const Case& c : cases) {
        // The trace packs both releases in one number, e.g. 0x02000400 for own 0x0200 and host
        // 0x0400.
        SCOPED_TRACE(c.own * 0x10000 + c.host);
        host.function.SetExtendedVersion(c.own);
        // The host's release follows the MBIM version 0x0100 as two little-endian bytes.
        auto version = host.Command(kExt, mbim::kCidVersion, mbim::kQuery,
                                    Bytes{0x00, 0x01, uint8_t(c.host), uint8_t(c.host >> 8)});
        ASSERT_EQ(1u, version.size());
        EXPECT_EQ((Bytes{0x00, 0x01, uint8_t(c.answered), uint8_t(c.answered >> 8)}), version[0].information);
        // VersionReceived returns the MBIM version and the host's release as sent, not the
        // answered release.
        EXPECT_EQ(std::make_pair(uint16_t(0x0100), c.host), host.function.VersionReceived());
        EXPECT_EQ(iccid, iccidAt(c.iccidPair));
    }
    // A new OPEN forgets the negotiated release, so the pair goes back to 12.
    host.Open();
    EXPECT_EQ(iccid, iccidAt(12)) << "an OPEN starts without a release";
    // Two bytes are too short for a VERSION.
    EXPECT_EQ(mbim::kStatusInvalidParameters, host.Command(kExt, mbim::kCidVersion, mbim::kQuery, Bytes{0, 1})[0].status);

    // SetDataClass replaces the data class word at 16 of DEVICE_CAPS.
    host.function.SetDataClass(0x3C);
    EXPECT_EQ(0x3Cu, mbim::ReadU32(host.Command(kBasic, mbim::kCidDeviceCaps, mbim::kQuery)[0].information, 16));

    auto stations = host.Command(kExt, 11, mbim::kQuery, Bytes(8, 0));
    ASSERT_EQ(1u, stations.size());
    EXPECT_EQ(mbim::kStatusSuccess, stations[0].status);
    EXPECT_EQ(0x20u, mbim::ReadU32(stations[0].information, 0)) << "LTE";
    // The pair at 32 leads to a cell record whose first string is the provider 00101.
    std::optional<mbim::View> cell = mbim::ReadPair(stations[0].information, 32);
    ASSERT_TRUE(cell);
    EXPECT_EQ(u"00101", mbim::ReadString(*cell, 0));

    for (uint32_t cid : {1u, 2u}) {
        // Both OEM CIDs take a set of eight bytes and answer success with no information.
        auto answers = host.Command(oem, cid, mbim::kSet, Bytes(8, 1));
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(mbim::kStatusSuccess, answers[0].status);
        EXPECT_TRUE(answers[0].information.empty());
    }
    std::vector<Bytes> commands = host.function.Commands();
    ASSERT_FALSE(commands.empty());
    // The log keeps whole commands, so the last one's CID word is read at kCidOffset.
    EXPECT_EQ(2u, mbim::ReadU32(commands.back(), mbim::kCidOffset)) << "the log holds whole commands in order";
}

// An LTE attach set is kept as it came and a query (or an indication) returns it as the information
// record, without the set's Operation; a set whose pairs do not fit is refused and changes nothing.
TEST(ModemMbimFunction, LteAttachConfigurationIsStoredAndReturned)
{
    Host host;
    host.Open();
    auto query = [&] { return host.Command(kExt, 3, mbim::kQuery); };
    EXPECT_EQ(Bytes(4, 0), query()[0].information) << "no contexts before a set";

    // Operation 0, three elements of 8, 12 and 0 bytes.
    Bytes set(4 + 4 + 24 + 20, 0);
    // The element count of 3 sits at 4, after the four-byte Operation.
    mbim::WriteU32(set, 4, 3);
    // The pairs from 8 give element one at 32, 8 bytes, and element two at 40, 12 bytes; the third
    // pair stays 0, 0, an empty element. The data runs from 32 to 52.
    mbim::WriteU32(set, 8, 32);
    mbim::WriteU32(set, 12, 8);
    mbim::WriteU32(set, 16, 40);
    mbim::WriteU32(set, 20, 12);
    // Each data byte holds its own index, so a shifted element would show.
    for (size_t i = 32; i < set.size(); ++i)
        set[i] = uint8_t(i);
    // The information record is the set without Operation, four bytes shorter, so non-empty
    // offsets drop by 4: 32 to 28, 40 to 36.
    Bytes info(set.begin() + 4, set.end());
    mbim::WriteU32(info, 4, 28);
    mbim::WriteU32(info, 12, 36);
    auto stored = host.Command(kExt, 3, mbim::kSet, set);
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(mbim::kStatusSuccess, stored[0].status);
    EXPECT_EQ(info, stored[0].information);
    // LteAttachConfigSet returns the set bytes as received, Operation included.
    EXPECT_EQ(set, host.function.LteAttachConfigSet());
    EXPECT_EQ(info, query()[0].information);
    // IndicateLteAttachConfig sends the stored record as an indication, with no command behind it.
    auto indicated = Messages(host.function.IndicateLteAttachConfig());
    ASSERT_EQ(1u, indicated.size());
    EXPECT_EQ(mbim::kIndicateStatus, indicated[0].type);
    EXPECT_EQ(info, indicated[0].information);

    Bytes manyPairs = set;
    // 0x20000000 pairs of eight bytes make 2^32, which wraps to 0 in 32 bits; the set must still
    // be refused.
    mbim::WriteU32(manyPairs, 4, 0x20000000);
    Bytes pairOutside = set;
    // A length of 13 ends element two at 53, one past the 52 bytes.
    mbim::WriteU32(pairOutside, 20, 13);
    Bytes pairOnPairs = set;
    // Offset 24 points inside the pair table, which spans 8 to 32.
    mbim::WriteU32(pairOnPairs, 8, 24);
    // Bytes(4, 0) holds only Operation, with no element count.
    for (const Bytes& bad : {Bytes(4, 0), manyPairs, pairOutside, pairOnPairs}) {
        auto refused = host.Command(kExt, 3, mbim::kSet, bad);
        ASSERT_EQ(1u, refused.size());
        EXPECT_EQ(mbim::kStatusInvalidParameters, refused[0].status);
    }
    // After all the refusals the first set is still stored.
    EXPECT_EQ(set, host.function.LteAttachConfigSet());
}

// Scripts can break an answer: a function error, small fragments, a header cut short, or an
// InformationBufferLength beyond the bytes.
TEST(ModemMbimFunction, ScriptsBreakAnswersOnPurpose)
{
    using Kind = MbimFunction::Breakage::Kind;
    Host host;
    host.Open();
    const Bytes info(100, 7);
    // The script answers DEVICE_SERVICES with status 9 and no information; it still answers after
    // the breakages below.
    host.function.SetScript(kBasic, mbim::kCidDeviceServices, {9, {}, 0, false, 0});
    auto answer = [&](Kind kind, uint32_t value) {
        // Each breakage carries count 1 and the 100-byte info, replacing the previous breakage.
        host.function.SetBreakage(kBasic, mbim::kCidDeviceServices, {kind, value, info, 1});
        // Raw returns the broken bytes unparsed, so their sizes and header words can be checked.
        return host.Raw(mbim::BuildCommand(77, kBasic, mbim::kCidDeviceServices, mbim::kQuery, {}));
    };

    std::vector<Bytes> out = answer(Kind::FunctionError, mbim::kErrorUnknown);
    ASSERT_EQ(1u, out.size());
    // The function error takes the id 77 of the command.
    EXPECT_EQ(mbim::BuildFunctionError(77, mbim::kErrorUnknown), out[0]);

    // 64-byte fragments split the 148-byte answer, 48 plus 100, into three that still join.
    out = answer(Kind::Fragments, 64);
    EXPECT_EQ(3u, out.size());
    auto joined = Messages(out);
    ASSERT_EQ(1u, joined.size());
    EXPECT_EQ(info, joined[0].information);

    out = answer(Kind::ShortHeader, 0);
    ASSERT_EQ(1u, out.size());
    // The answer is cut at 40 bytes and its MessageLength says 40, short of the 48-byte fixed
    // part.
    EXPECT_EQ(40u, out[0].size());
    EXPECT_EQ(40u, mbim::ReadU32(out[0], 4));

    out = answer(Kind::InformationBeyondBytes, 0);
    ASSERT_EQ(1u, out.size());
    // The message is whole, 148 bytes, and its MessageLength matches.
    EXPECT_EQ(48u + info.size(), out[0].size());
    EXPECT_EQ(out[0].size(), mbim::ReadU32(out[0], 4));
    // InformationBufferLength claims 116, 16 bytes more than follow the header.
    EXPECT_EQ(info.size() + 16, mbim::ReadU32(out[0], mbim::kCommandInfoLength));

    // Each breakage took one command; the script answers again.
    auto scripted = host.Command(kBasic, mbim::kCidDeviceServices, mbim::kQuery);
    ASSERT_EQ(1u, scripted.size());
    // With the one-time breakages spent, the script's status 9 comes back through Command.
    EXPECT_EQ(9u, scripted[0].status);
}

// On the firmware's MBIM channel every answer fragment is a CCCI frame of its own.
TEST(ModemMbimFunction, AnswersTheHostOnTheMbimChannelOneFragmentPerFrame)
{
    using namespace fwtest;
    FirmwareRig rig;
    // The OPEN goes in as data on the host's MBIM transmit port; its answer is taken from the
    // receive port.
    rig.SendData(kMbimHostTx, mbim::BuildOpen(1, 4096));
    auto opened = rig.Take(kMbimHostRx);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(mbim::BuildOpenDone(1, 0), opened[0].data());

    Bytes large(8000, 0x33);
    // 8000 bytes at the negotiated 4096 need three fragments.
    rig.firmware.Mbim().SetScript(kSar, 4, {0, large});
    rig.SendData(kMbimHostTx, mbim::BuildCommand(0x20, kSar, 4, mbim::kQuery, {}));
    auto frames = rig.Take(kMbimHostRx);
    ASSERT_EQ(3u, frames.size());
    std::vector<Bytes> fragments;
    for (const Received& frame : frames) {
        // Each frame's MessageLength equals the frame size, so a frame carries exactly one
        // fragment.
        EXPECT_EQ(mbim::ReadU32(frame.data(), 4), frame.data().size());
        fragments.push_back(frame.data());
    }
    auto answers = Messages(fragments);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0x20u, answers[0].transactionId);
    EXPECT_EQ(large, answers[0].information);

    // Powering the firmware on leaves the MBIM function closed.
    rig.firmware.PowerOn();
    EXPECT_FALSE(rig.firmware.Mbim().IsOpen());
}

// With the engines on their own threads the function answers on theirs, and what it learnt shows to
// the test's thread.
TEST(ModemMbimFunction, AnswersOnTheEnginesThreads)
{
    using namespace fwtest;
    // Threaded mode runs the engines on their own threads; the host side below runs on one more.
    FirmwareRig rig(ExecutionMode::Threaded);
    mbim::ConnectSet set;
    set.sessionId = 2;
    // The queue numbers of the MBIM ports come from the port table.
    const ULONG txq = PortByHostTx(kMbimHostTx)->txq;
    const ULONG rxq = PortByHostRx(kMbimHostRx)->rxq;
    std::vector<Received> opened, connected;
    HANDLE host = hosttest::StartThread([&] {
        // The rig numbers each frame before sending.
        rig.Send(Core::Md, txq, rig.Numbered(DataFrame(kMbimHostTx, mbim::BuildOpen(1, 4096))));
        // Waits until one frame is on the receive queue, giving up after 10'000'000.
        opened = rig.TakeWhenFilled(Core::Md, rxq, 1, 10'000'000);
        rig.Send(Core::Md, txq,
                 rig.Numbered(DataFrame(kMbimHostTx, mbim::BuildCommand(2, kBasic, mbim::kCidConnect, mbim::kSet,
                                                                       mbim::BuildConnectSetInfo(set)))));
        // The connect yields two frames: the answer and the indication.
        connected = rig.TakeWhenFilled(Core::Md, rxq, 2, 10'000'000);
    });
    // Joining before any check means opened and connected are read only after the host thread has
    // finished writing them.
    hosttest::JoinThread(host);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(mbim::BuildOpenDone(1, 0), opened[0].data());
    ASSERT_EQ(2u, connected.size());
    auto answers = Messages({connected[0].data(), connected[1].data()});
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(mbim::kCommandDone, answers[0].type);
    EXPECT_EQ(mbim::kIndicateStatus, answers[1].type);
    // The session activated on an engine thread is seen from the test's thread.
    EXPECT_EQ((std::vector<uint32_t>{2}), rig.firmware.Mbim().ActiveSessions());
}

} // namespace
