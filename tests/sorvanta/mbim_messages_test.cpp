// MBIM message requests: answers cut at the max control transfer, reassembly of fragmented commands,
// status translation, handler selection, the refusal of hostile host messages and the three sends.
#include "front_fixture_real.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace {

using realfront::FrontTest;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Byte i is (i * 7 + 3) mod 256, so bytes 0, 1, 2 are 3, 10, 17. Because 7 is odd, the first 256
// bytes are all different, so a fragment that is shifted, dropped or repeated shows up as a
// payload mismatch.
std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Collects the length of each fragment in order, so a test can compare the whole split with
// ElementsAreArray.
std::vector<size_t> Sizes(const std::vector<std::vector<uint8_t>>& fragments)
{
    std::vector<size_t> sizes;
    for (const std::vector<uint8_t>& f : fragments)
        sizes.push_back(f.size());
    return sizes;
}

// One split case: max_transfer is set on the endpoint, payload is the byte count built with
// Pattern, and sizes is the list of write lengths the host should see.
struct FragmentCase {
    uint32_t max_transfer;
    uint32_t payload;
    std::vector<size_t> sizes;
};

// The host's writes joined as one answer with `header`, checked against the case's fragment sizes and
// the payload it should carry.
mbimwire::Answer JoinedAnswer(const std::vector<std::vector<uint8_t>>& writes, uint32_t header, const FragmentCase& c,
                              const std::vector<uint8_t>& payload)
{
    // Sizes are checked before joining, so a wrong split fails here even when Join still rebuilds
    // the payload. The answer is returned so callers can check type, transaction id, status and
    // service.
    EXPECT_THAT(Sizes(writes), ElementsAreArray(c.sizes));
    mbimwire::Answer answer = mbimwire::Join(writes, header, c.max_transfer);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.payload, payload);
    return answer;
}

TEST_F(FrontTest, CommandDoneIsCutAtTheMaxControlTransfer)
{
    // With a 48-byte header, 465 bytes make 513, so they become 512 plus 21. The second write
    // holds 1 payload byte and 20 header bytes. The same 20 bytes per extra fragment explain 1000:
    // 1048 + 2 * 20 = 512 + 512 + 64.
    const FragmentCase cases[] = {
        {512, 1000, {512, 512, 64}}, {512, 0, {48}}, {512, 464, {512}}, {512, 465, {512, 21}},
        {0, 1000, {1048}}, // an OPEN whose low 16 bits are 0: one fragment whatever its size
    };
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.max_transfer << " P " << c.payload);
        coretest::TheBridge().toHost.clear();
        // Set before the command is received, so the answer to this command is cut at this case's
        // size.
        endpoint->max_control_transfer = c.max_transfer;
        std::shared_ptr<MbimCommandRequest> command =
            AsCommand(Receive(mbimwire::Command(0x1234, mbimwire::kBasicConnect, 1, 0, {})[0]));
        ASSERT_TRUE(command);
        std::vector<uint8_t> payload = Pattern(c.payload);
        // The out buffer is sized first and then filled, so SendFinalResponse sends exactly
        // c.payload bytes after the header; a payload of 0 sends the 48-byte header alone.
        command->AllocateOutBuffer(c.payload);
        command->CopyOutBuffer(payload.data(), c.payload);
        // A status set by hand is carried unchanged into the COMMAND_DONE header, as the check on
        // answer.status shows.
        command->SetStatus(5);
        EXPECT_EQ(command->SendFinalResponse(), 1);

        mbimwire::Answer answer = JoinedAnswer(HostWrites(), MBIM_COMMAND_HEADER_SIZE, c, payload);
        EXPECT_EQ(answer.type, MBIM_COMMAND_DONE);
        EXPECT_EQ(answer.transaction_id, 0x1234u);
        EXPECT_EQ(answer.status, 5u);
        EXPECT_EQ(answer.cid, 1u);
        EXPECT_EQ(answer.service[0], 0xA2); // as the command carried it
        // Each fragment went through the host writer with its descriptor.
        for (const coretest::Sent& sent : coretest::TheBridge().toHost) {
            EXPECT_EQ(sent.context, 1);
            EXPECT_EQ(sent.route, TransportRouteBridge);
            // Each write passes the fragment length plus TRANSPORT_MESSAGE_OVERHEAD as its length
            // argument, not the bare fragment length.
            EXPECT_EQ(sent.lengthArgument, static_cast<int>(sent.length + TRANSPORT_MESSAGE_OVERHEAD));
        }
        // Every case receives a command with transaction id 0x1234, so the endpoint's request list
        // is emptied between cases.
        endpoint->requests.clear();
    }
}

TEST_F(FrontTest, IndicationGoesOutUnchangedInFragments)
{
    // Same arithmetic as commands with a 44-byte header: 468 + 44 fills 512 exactly, 469 spills 1
    // byte into a 21-byte write, and 1000 gives 1044 + 40 = 512 + 512 + 60.
    const FragmentCase cases[] = {
        {512, 1000, {512, 512, 60}}, {512, 0, {44}}, {512, 468, {512}}, {512, 469, {512, 21}}, {0, 1000, {1044}},
    };
    uint8_t wire[16];
    // Wire form of the service UUID, to compare byte for byte with the service field of the joined
    // answer.
    mbim_uuid_to_wire(mbimwire::kBasicConnectExtensions, wire);
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.max_transfer << " P " << c.payload);
        coretest::TheBridge().toHost.clear();
        endpoint->max_control_transfer = c.max_transfer;
        std::vector<uint8_t> payload = Pattern(c.payload);
        MbimIndicationStatus indication(endpoint.get(), mbimwire::kBasicConnectExtensions, payload.data(), payload.size(), 0x21);
        // Basic connect extensions resolve to UUID index 18, the same index a command for that
        // service gets in the reassembly and handler tests below.
        EXPECT_EQ(indication.getIndicationUUIDIndex(), 18);
        ASSERT_EQ(indication.TranslateNotification(), 0);
        EXPECT_EQ(indication.GetInBuffer(), nullptr); // the in buffer became the out buffer
        EXPECT_EQ(indication.SendFinalResponse(), 1);

        mbimwire::Answer answer = JoinedAnswer(HostWrites(), MBIM_INDICATION_HEADER_SIZE, c, payload);
        EXPECT_EQ(answer.type, MBIM_INDICATE_STATUS_MSG);
        EXPECT_EQ(answer.transaction_id, 0u);
        EXPECT_EQ(answer.cid, 0x21u);
        EXPECT_EQ(memcmp(answer.service, wire, sizeof(wire)), 0);
    }
}

TEST_F(FrontTest, SendRefusedMidwayStopsTheAnswer)
{
    // The bridge now refuses host writes. A 1000-byte answer needs more than two fragments, yet
    // only two writes are seen, and SendFinalResponse reports 0.
    coretest::TheBridge().refuseHostWrite = 1;
    std::shared_ptr<MbimCommandRequest> command =
        AsCommand(Receive(mbimwire::Command(2, mbimwire::kBasicConnect, 1, 0, {})[0]));
    command->AllocateOutBuffer(1000);
    EXPECT_EQ(command->SendFinalResponse(), 0);
    EXPECT_EQ(HostWrites().size(), 2u);

    coretest::TheBridge().toHost.clear();
    std::vector<uint8_t> payload = Pattern(1000);
    MbimIndicationStatus indication(endpoint.get(), mbimwire::kBasicConnect, payload.data(), payload.size(), 3);
    indication.TranslateNotification();
    // Earlier records are cleared so that the trace check below sees only the indication's failed
    // send, which names fragment 2.
    Clear();
    EXPECT_EQ(indication.SendFinalResponse(), 0);
    EXPECT_EQ(HostWrites().size(), 2u);
    EXPECT_THAT(tracetest::Texts(), Contains("ERROR: MBIM Indication - unable to send fragment: 2"));
}

TEST_F(FrontTest, FragmentedCommandIsReassembledInOrder)
{
    // At 128 bytes per fragment, the first carries 128 - 48 = 80 payload bytes, the second 128 -
    // 20 = 108, and the last the remaining 68.
    std::vector<uint8_t> payload = Pattern(256); // 80 + 108 + 68
    std::vector<std::vector<uint8_t>> fragments =
        mbimwire::Command(6, mbimwire::kBasicConnectExtensions, 3, 1, payload, 128);
    ASSERT_EQ(fragments.size(), 3u);
    std::shared_ptr<MbimCommandRequest> command = AsCommand(Receive(fragments[0]));
    // CopyInBuffer returns 1 while fragments are still due, 0 on the fragment that completes the
    // payload, and -1 on a refusal.
    EXPECT_EQ(command->CopyInBuffer(fragments[1].data(), static_cast<uint32_t>(fragments[1].size())), 1);
    EXPECT_EQ(command->CopyInBuffer(fragments[2].data(), static_cast<uint32_t>(fragments[2].size())), 0);
    EXPECT_EQ(std::vector<uint8_t>(command->GetInBuffer(), command->GetInBuffer() + 256), payload);
    // The in buffer keeps the first fragment's header directly in front of the payload, so the
    // header is readable at GetInBuffer() - MBIM_COMMAND_HEADER_SIZE.
    EXPECT_EQ(memcmp(command->GetInBuffer() - MBIM_COMMAND_HEADER_SIZE, fragments[0].data(), MBIM_COMMAND_HEADER_SIZE), 0);
    EXPECT_TRUE(command->IsSet());
    EXPECT_EQ(command->getUUIDIndex(), 18);
    // Complete: a further fragment is refused.
    EXPECT_EQ(command->CopyInBuffer(fragments[2].data(), static_cast<uint32_t>(fragments[2].size())), -1);
}

TEST_F(FrontTest, FragmentsOutOfSequenceOrBeyondThePayloadAreRefused)
{
    std::vector<uint8_t> payload = Pattern(300);
    std::vector<std::vector<uint8_t>> fragments = mbimwire::Command(6, mbimwire::kBasicConnect, 1, 0, payload, 128);
    std::shared_ptr<MbimCommandRequest> skipped = AsCommand(Receive(fragments[0]));
    Clear();
    // The fragment numbered 2 arrives where 1 is expected; it is refused, and the trace names both
    // numbers.
    EXPECT_EQ(skipped->CopyInBuffer(fragments[2].data(), static_cast<uint32_t>(fragments[2].size())), -1);
    EXPECT_THAT(tracetest::Texts(), Contains("MBIM command input fragment out of sequence! Current:=2 Expected:=1"));
    // Refused for good: the missing fragment does not revive it.
    EXPECT_EQ(skipped->CopyInBuffer(fragments[1].data(), static_cast<uint32_t>(fragments[1].size())), -1);

    // More payload than the first fragment declared.
    std::vector<std::vector<uint8_t>> excess = mbimwire::Command(7, mbimwire::kBasicConnect, 1, 0, payload, 128);
    // 300 payload bytes split as 80 + 108 + 112, but only 200 are declared. After 80 + 108 = 188,
    // the last 112 would pass 200, so that fragment is refused.
    mbim_write_u32(excess[0].data(), MBIM_COMMAND_INFORMATION_LENGTH, 200);
    std::shared_ptr<MbimCommandRequest> overflowing = AsCommand(Receive(excess[0]));
    EXPECT_EQ(overflowing->CopyInBuffer(excess[1].data(), static_cast<uint32_t>(excess[1].size())), 1);
    EXPECT_EQ(overflowing->CopyInBuffer(excess[2].data(), static_cast<uint32_t>(excess[2].size())), -1);

    // A message of another type with the same transaction id is no fragment of it.
    std::shared_ptr<MbimCommandRequest> other = AsCommand(Receive(fragments[0]));
    // A CLOSE message reusing transaction id 6 is not taken as the next fragment of the command.
    std::vector<uint8_t> close = mbimwire::Message(MBIM_CLOSE_MSG, 6, {0, 1});
    EXPECT_EQ(other->CopyInBuffer(close.data(), static_cast<uint32_t>(close.size())), -1);
}

TEST_F(FrontTest, ShortPayloadLeavesAZeroTail)
{
    std::vector<uint8_t> payload = Pattern(150); // 80 + 70
    std::vector<std::vector<uint8_t>> fragments = mbimwire::Command(8, mbimwire::kBasicConnect, 1, 0, payload, 128);
    // 260 bytes are declared but the two fragments carry 80 + 70 = 150. The last fragment still
    // completes the request (0), and bytes 150 to 259 read as zero.
    mbim_write_u32(fragments[0].data(), MBIM_COMMAND_INFORMATION_LENGTH, 260);
    std::shared_ptr<MbimCommandRequest> command = AsCommand(Receive(fragments[0]));
    EXPECT_EQ(command->CopyInBuffer(fragments[1].data(), static_cast<uint32_t>(fragments[1].size())), 0);
    std::vector<uint8_t> expected = payload;
    expected.resize(260, 0);
    EXPECT_EQ(std::vector<uint8_t>(command->GetInBuffer(), command->GetInBuffer() + 260), expected);
}

TEST_F(FrontTest, HostileMessagesMakeNoRequest)
{
    // Builds a single-fragment command whose declared information length is overwritten, so only
    // that field makes it hostile.
    auto first = [](uint32_t information_length) {
        std::vector<uint8_t> f = mbimwire::Command(1, mbimwire::kBasicConnect, 1, 0, {})[0];
        mbim_write_u32(f.data(), MBIM_COMMAND_INFORMATION_LENGTH, information_length);
        return f;
    };
    std::vector<uint8_t> continuation = mbimwire::Command(1, mbimwire::kBasicConnect, 1, 0, Pattern(100), 64)[1];
    std::vector<uint8_t> short_first = mbimwire::Message(MBIM_COMMAND_MSG, 1, {1, 0, 0, 0, 0, 0}); // 36 bytes
    std::vector<uint8_t> wrong_length = mbimwire::Open(1, 512);
    // The declared message length no longer matches the bytes handed over.
    mbim_write_u32(wrong_length.data(), MBIM_MESSAGE_LENGTH, 17);
    const std::vector<uint8_t> cases[] = {
        {},
        {1, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}, // 11 bytes
        wrong_length,
        short_first,
        continuation, // first seen with CurrentFragment 1
        first(0xFFFFFFD0), // the reassembly buffer's size would wrap
        first(0xFFFFFFFF),
        first(0x7FFFFFFF), // 2 GiB asked for by 48 bytes
        first(MBIM_MAX_COMMAND_INFORMATION + 1),
        mbimwire::Message(0, 1),
        mbimwire::Message(5, 1),
        mbimwire::Message(MBIM_OPEN_DONE, 1, {0}),
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::vector<uint8_t>& m = cases[i];
        // The empty case passes a null pointer with length 0; each case must yield no request.
        EXPECT_EQ(MbimMessageRequest::Create(endpoint.get(), m.empty() ? nullptr : m.data(), static_cast<uint32_t>(m.size())),
                  nullptr)
            << i;
    }
    EXPECT_TRUE(HostWrites().empty());
    // The cap itself is served, its missing tail zero.
    std::shared_ptr<MbimCommandRequest> at_cap = AsCommand(Receive(first(MBIM_MAX_COMMAND_INFORMATION)));
    ASSERT_NE(at_cap, nullptr);
    EXPECT_EQ(at_cap->GetTransactionInLen(), MBIM_MAX_COMMAND_INFORMATION);
    EXPECT_EQ(at_cap->GetInBuffer()[MBIM_MAX_COMMAND_INFORMATION - 1], 0);
}

TEST_F(FrontTest, RilErrorsTranslateToMbimStatus)
{
    struct Case {
        int32_t ril_error;
        int force;
        uint32_t status;
        int32_t ril_error_after;
    } cases[] = {
        {0, 0, 0, 0},   {1, 0, 20, 1},  {2, 0, 2, 2},   {3, 0, 5, 3},   {4, 0, 28, 4},   {11, 0, 3, 11},
        {16, 0, 28, 16}, {17, 0, 28, 6}, {40, 0, 28, 6}, {-1, 0, 28, 6}, {0, 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ril_error);
        std::shared_ptr<MbimMessageRequest> request = Receive(mbimwire::Open(1, 512));
        request->CreateCIDRequest();
        request->CurrentCIDRequest()->ril_error = c.ril_error;
        request->TranslateStatus(c.force);
        EXPECT_EQ(request->GetStatus(), c.status);
        EXPECT_EQ(request->CurrentCIDRequest()->ril_error, c.ril_error_after);
        // A status once set stays.
        request->CurrentCIDRequest()->ril_error = 2;
        request->SetStatus(9);
        request->TranslateStatus(1);
        EXPECT_EQ(request->GetStatus(), 9u);
    }
    // Row e of the table holds RIL error e, so the table can be indexed directly by error value
    // for the rows it has.
    for (uint32_t e = 0; e < RIL_TO_MBIM_STATUS_ROWS; e++)
        EXPECT_EQ(ril_to_mbim_status_table[e].ril_error, e);
}

// The command table picks the handler, which leaves either a status or the step for the RIL core.
TEST_F(FrontTest, CommandsFindTheirHandlers)
{
    struct Case {
        GUID service;
        uint32_t cid;
        uint32_t command_type;
        uint32_t payload;
        uint32_t status;    // after the step
        int32_t uuid_index; // of the step prepared for the RIL core (when no status)
    } cases[] = {
        {mbimwire::kBasicConnect, 1, 0, 0, 0, 1},
        {mbimwire::kBasicConnect, 1, 1, 0, MBIM_STATUS_NO_DEVICE_SUPPORT, 0},
        {mbimwire::kBasicConnectExtensions, 3, 2, 4, 0, 18},
        {mbimwire::kBasicConnect, 17, 0, 0, MBIM_STATUS_OPERATION_NOT_ALLOWED, 0},
        {mbimwire::kFiveGTools, 9, 0, 0, MBIM_STATUS_OPERATION_NOT_ALLOWED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.service.Data1 << " cid " << c.cid << " type " << c.command_type);
        std::shared_ptr<MbimCommandRequest> command =
            AsCommand(Receive(mbimwire::Command(3, c.service, c.cid, c.command_type, Pattern(c.payload))[0]));
        command->CreateCIDRequest();
        command->RunOnRequest();
        EXPECT_EQ(command->GetStatus(), c.status);
        // A step exists to inspect only when the handler set no status.
        if (c.status == 0) {
            CIDRequest* step = command->CurrentCIDRequest();
            EXPECT_EQ(step->uuid_index, c.uuid_index);
            EXPECT_EQ(step->cid, c.cid);
            EXPECT_EQ(step->GetTransactionInLen(), c.payload);
        }
        endpoint->requests.clear();
    }
}

TEST_F(FrontTest, ResponseFallsBackToTheTransparentFormatterAndNeedsAnEntry)
{
    const std::vector<uint8_t> response = {9, 8, 7};
    std::shared_ptr<MbimCommandRequest> version =
        AsCommand(Receive(mbimwire::Command(3, mbimwire::kBasicConnectExtensions, 15, 0, {1})[0]));
    version->CreateCIDRequest();
    // Extensions CID 15 has no formatter of its own, so the 3 response bytes are copied unchanged
    // into the out buffer.
    EXPECT_EQ(version->CallResponseHandler(response.data(), 3), 0);
    EXPECT_EQ(version->GetTransactionOutLen(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(version->GetOutBuffer(), version->GetOutBuffer() + 3), response);
    EXPECT_EQ(version->OnResponse(response.data(), 3), 0);
    EXPECT_EQ(version->done, 1u);

    std::shared_ptr<MbimCommandRequest> unknown =
        AsCommand(Receive(mbimwire::Command(4, mbimwire::kBasicConnect, 17, 0, {})[0]));
    unknown->CreateCIDRequest();
    // A CID with no table entry still ends the request (done 1), with OPERATION_NOT_ALLOWED and a
    // return of -1.
    EXPECT_EQ(unknown->RunOnResponse(nullptr, 0), -1);
    EXPECT_EQ(unknown->GetStatus(), MBIM_STATUS_OPERATION_NOT_ALLOWED);
    EXPECT_EQ(unknown->done, 1u);
}

TEST_F(FrontTest, OpenDoneGoesWholeThroughTheExecutorsHostWriter)
{
    std::shared_ptr<MbimMessageRequest> open = Receive(mbimwire::Open(12, 4096));
    open->CreateCIDRequest();
    open->RunOnResponse(nullptr, 0);
    EXPECT_EQ(open->SendFinalResponse(), 1);
    ASSERT_EQ(coretest::TheBridge().toHost.size(), 1u);
    const coretest::Sent& sent = coretest::TheBridge().toHost[0];
    EXPECT_EQ(sent.context, 1);
    EXPECT_EQ(sent.route, TransportRouteBridge);
    EXPECT_EQ(sent.subType, 1u);
    EXPECT_EQ(sent.length, 16u);
    // 16 bytes of OPEN_DONE plus the 24 bytes of transport overhead give the length argument 40.
    EXPECT_EQ(sent.lengthArgument, 40);
    EXPECT_EQ(sent.bytes, mbimwire::Message(MBIM_OPEN_DONE, 12, {0}));

    // Executors without a record, or with none registered, send nothing.
    for (uint32_t handle : {3u, 5u, 2u}) {
        MbimServices other(handle);
        std::vector<uint8_t> message = mbimwire::Open(13, 512);
        std::shared_ptr<MbimMessageRequest> request =
            MbimMessageRequest::Create(&other, message.data(), static_cast<uint32_t>(message.size()));
        request->AllocateOutBuffer(16);
        EXPECT_EQ(request->SendFinalResponse(), 0) << handle;
    }
    // Nothing built, nothing sent: never an answer without its header.
    std::shared_ptr<MbimMessageRequest> bare = Receive(mbimwire::Open(14, 512));
    EXPECT_EQ(bare->SendFinalResponse(), 0);
    EXPECT_EQ(coretest::TheBridge().toHost.size(), 1u);
}

TEST_F(FrontTest, OversizedIndicationIsNeitherBuiltNorSent)
{
    // 44 header bytes plus UINT32_MAX - 44 payload bytes reach exactly UINT32_MAX. One more byte
    // would wrap, so InBufferSize returns 0.
    EXPECT_EQ(MbimIndicationStatus::InBufferSize(UINT32_MAX - MBIM_INDICATION_HEADER_SIZE),
              UINT32_MAX);
    EXPECT_EQ(MbimIndicationStatus::InBufferSize(UINT32_MAX - MBIM_INDICATION_HEADER_SIZE + 1), 0u);
    // A length beyond 32 bits once the header is added leaves the in size 0, so translation fails
    // and nothing reaches the host.
    MbimIndicationStatus indication(endpoint.get(), mbimwire::kBasicConnect, nullptr, 0xFFFFFFF0ull, 1);
    EXPECT_EQ(indication.InSize(), 0u);
    EXPECT_NE(indication.TranslateNotification(), 0);
    EXPECT_EQ(indication.SendFinalResponse(), 0);
    EXPECT_TRUE(HostWrites().empty());
}

} // namespace
