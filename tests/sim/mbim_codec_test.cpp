// The MBIM codec: fields at their wire offsets, UUIDs in big-endian layout, refusal of malformed
// messages, fragmentation and reassembly, information buffers with offset/size pairs, and the IP
// configuration record with its count/offset arrays.
#include <gtest/gtest.h>

#include "sim/mbim/mbim.h"

#include <numeric>

namespace
{

using namespace sim::mbim;

// Fills the buffer with consecutive byte values starting at seed, wrapping past 255 because the
// element is uint8_t, so Pattern(6) is 1 to 6. Neighbouring bytes always differ, so a payload
// copied to the wrong offset or cut by one byte no longer compares equal.
Bytes Pattern(size_t size, uint8_t seed = 1)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

TEST(MbimCodec, BuildersPutEachFieldAtItsOffsetAndParseReadsItBack)
{
    const Bytes info = Pattern(6);
    struct Case {
        const char* what;
        Bytes message;
        // Each pair is a little-endian 32-bit word expected at that byte offset. Only the listed
        // words are checked, not the whole message.
        std::vector<std::pair<size_t, uint32_t>> words; // offset, value
        // No message has its information at offset 0, so 0 marks the cases that carry none.
        size_t infoAt;                                  // 0: none
    };
    // A 12-byte header holds the type, length and transaction id. Command-style messages add the
    // fragment total and index at 12 and 16, the service UUID at 20 and the CID at 36. A command
    // then puts its command type at 40, the information length at 44 and the information at 48, so
    // 48 + 6 gives 54. A done message puts its status at 40 instead. An indication has neither, so
    // its length moves to 40, its information to 44, and it is 50 bytes in all.
    const Case cases[] = {
        {"open", BuildOpen(7, 2048), {{0, 1}, {4, 16}, {8, 7}, {12, 2048}}, 0},
        {"close", BuildClose(8), {{0, 2}, {4, 12}, {8, 8}}, 0},
        {"host error", BuildHostError(9, kErrorLengthMismatch), {{0, 4}, {12, 3}}, 0},
        {"open done", BuildOpenDone(7, 0), {{0, 0x80000001}, {4, 16}, {12, 0}}, 0},
        {"close done", BuildCloseDone(8, 5), {{0, 0x80000002}, {12, 5}}, 0},
        {"function error", BuildFunctionError(9, kErrorNotOpened), {{0, 0x80000004}, {8, 9}, {12, 5}}, 0},
        {"command", BuildCommand(10, kBasicConnect, kCidConnect, kSet, info),
         {{0, 3}, {4, 54}, {8, 10}, {12, 1}, {16, 0}, {36, 12}, {40, 1}, {44, 6}}, 48},
        {"command done", BuildCommandDone(11, kBasicConnect, kCidRadioState, 0x1234, info),
         {{0, 0x80000003}, {4, 54}, {12, 1}, {36, 3}, {40, 0x1234}, {44, 6}}, 48},
        {"indication", BuildIndicateStatus(kBasicConnect, kCidConnect, info),
         {{0, 0x80000007}, {4, 50}, {8, 0}, {12, 1}, {36, 12}, {40, 6}}, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [offset, value] : c.words)
            EXPECT_EQ(value, ReadU32(c.message, offset)) << "offset " << offset;
        // The service UUID must lie at 20, and the information must be exactly the bytes from
        // infoAt to the end, with nothing padded after it.
        if (c.infoAt != 0) {
            EXPECT_TRUE(std::equal(kBasicConnect.bytes.begin(), kBasicConnect.bytes.end(), c.message.begin() + 20));
            EXPECT_EQ(info, Bytes(c.message.begin() + c.infoAt, c.message.end()));
        }
        std::string error;
        // Parse followed by Build must give back the same bytes, which checks that the parser
        // keeps every field the builders write.
        std::optional<Message> parsed = Parse(c.message, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(c.message, Build(*parsed));
    }
}

TEST(MbimCodec, ServiceUuidTravelsBigEndianAndConvertsToGuidLayout)
{
    // {A289CC33-BCBB-8B4F-B6B0-133EC2AAE6DF}
    const std::array<uint8_t, 16> wire = {0xA2, 0x89, 0xCC, 0x33, 0xBC, 0xBB, 0x8B, 0x4F,
                                          0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF};
    // Compared with the wire order, the GUID layout reverses the bytes of the first 4-byte field
    // and of each of the next two 2-byte fields, and leaves the last eight bytes as they are.
    // FromGuidLayout undoes this.
    const std::array<uint8_t, 16> guid = {0x33, 0xCC, 0x89, 0xA2, 0xBB, 0xBC, 0x4F, 0x8B,
                                          0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF};
    EXPECT_EQ(wire, kBasicConnect.bytes);
    EXPECT_EQ(guid, kBasicConnect.GuidLayout());
    EXPECT_EQ(kBasicConnect, Uuid::FromGuidLayout(guid));
}

TEST(MbimCodec, MalformedMessagesAreRefusedWithAReason)
{
    // With 8 bytes of information this command is 56 bytes. Most cases below derive from it by
    // changing one word or cutting it short.
    const Bytes command = BuildCommand(1, kBasicConnect, kCidDeviceCaps, kQuery, Pattern(8));
    auto with = [&](size_t offset, uint32_t value) {
        Bytes bytes = command;
        WriteU32(bytes, offset, value);
        return bytes;
    };
    // Forty bytes with a matching length field pass the length check, so the refusal has to come
    // from the command's fixed part, which runs through the information length word at 44.
    Bytes truncated(command.begin(), command.begin() + 40);
    WriteU32(truncated, 4, 40);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The index must be below the total, so index 1 of 1 fails. A total of 2 makes the bytes a
    // piece of a larger message, which Parse refuses; only Reassembler joins pieces. An
    // information length of 9 overruns the 8 bytes present, and 7 leaves one trailing. The open
    // needs 16 bytes for its maximum transfer size, and the open done is exactly 16, so 20 is too
    // long.
    const Case cases[] = {
        {"shorter than a header", Bytes(11, 0)},
        {"length above the bytes", with(4, uint32_t(command.size() + 1))},
        {"length below the bytes", with(4, uint32_t(command.size() - 1))},
        {"unknown type", with(0, 0x80000005)},
        {"no fragments", with(12, 0)},
        {"current fragment past the total", with(16, 1)},
        {"a fragment of a longer message", with(12, 2)},
        {"information length too large", with(44, 9)},
        {"information length too small", with(44, 7)},
        {"fixed part cut short", truncated},
        {"open without its size", Bytes{1, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0}},
        {"open done with trailing bytes", Bytes{1, 0, 0, 0x80, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        std::string error;
        // Every refusal must also leave a non-empty reason in the error string.
        EXPECT_FALSE(Parse(c.bytes, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(MbimCodec, LargeMessagesCrossInFragmentsAndJoinIntact)
{
    constexpr size_t kMax = 2048;
    // Each fragment repeats the fragment header, so kChunk is the most message body one fragment
    // can carry.
    constexpr size_t kChunk = kMax - kFragmentHeaderSize;
    // Information sizes around the fragment boundaries: the body is the 28 fixed bytes after the
    // fragment header plus the information.
    for (size_t size : {size_t(0), kChunk - 28, kChunk - 27, size_t(5000)}) {
        SCOPED_TRACE(size);
        const Bytes whole = BuildCommandDone(77, kBasicConnectExtensions, kCidVersion, 0, Pattern(size, 3));
        std::vector<Bytes> fragments = Fragment(whole, kMax);
        // The expected count is the body (the message minus one fragment header) divided by
        // kChunk, rounding up. For example, a body of kChunk + 1 bytes gives (kChunk + 1 + kChunk
        // - 1) / kChunk = 2.
        ASSERT_EQ((whole.size() - kFragmentHeaderSize + kChunk - 1) / kChunk, fragments.size());
        Reassembler joiner;
        for (size_t i = 0; i < fragments.size(); ++i) {
            const Bytes& f = fragments[i];
            EXPECT_LE(f.size(), kMax);
            // Each fragment's length field counts that fragment alone. The transaction id and
            // total are copied into every fragment, and the index counts from 0.
            EXPECT_EQ(f.size(), ReadU32(f, 4));
            EXPECT_EQ(77u, ReadU32(f, 8));
            EXPECT_EQ(fragments.size(), ReadU32(f, 12));
            EXPECT_EQ(i, ReadU32(f, 16));
            Reassembler::Result r = joiner.Feed(f);
            EXPECT_EQ("", r.error);
            // The joiner returns the message only on the last fragment, and that message must
            // equal the original byte for byte.
            EXPECT_EQ(i + 1 == fragments.size(), r.message.has_value());
            if (r.message) {
                EXPECT_EQ(whole, *r.message);
            }
        }
    }
    // With a maximum one below kCommandInfo, Fragment returns nothing, because no fragment could
    // hold the command's fixed part. An open message at exactly kCommandInfo comes back as a
    // single piece.
    EXPECT_TRUE(Fragment(BuildCommand(1, kBasicConnect, 1, 0, Pattern(100)), kCommandInfo - 1).empty());
    EXPECT_EQ(1u, Fragment(BuildOpen(1, 4096), kCommandInfo).size());
}

TEST(MbimCodec, InterruptedOrInconsistentReassemblyIsDiscardedAndReported)
{
    const Bytes whole = BuildCommand(5, kBasicConnect, kCidConnect, kSet, Pattern(300));
    // The 48 + 300 = 348 bytes are cut into 128-byte fragments, and the cases need at least
    // indexes 0 to 2.
    const std::vector<Bytes> parts = Fragment(whole, 128);
    ASSERT_GE(parts.size(), 3u);
    // Returns a copy of one fragment with one word changed: 8 is the transaction id, 12 the total
    // and 4 the length, where 3 is below any header size.
    auto other = [&](size_t index, size_t offset, uint32_t value) {
        Bytes f = parts[index];
        WriteU32(f, offset, value);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> feed; // after the first fragment
        bool passesThrough;      // the last one is a message of its own
    };
    // An unfragmented message between the pieces is both delivered and reported. The other cases
    // only report, and a new first fragment reports the join already in progress.
    const Case cases[] = {
        {"another transaction", {other(1, 8, 6)}, false},
        {"fragment skipped", {parts[2]}, false},
        {"fragment repeated", {parts[1], parts[1]}, false},
        {"another total", {other(1, 12, 9)}, false},
        {"malformed fragment", {other(1, 4, 3)}, false},
        {"unfragmented message between", {BuildOpenDone(9, 0)}, true},
        {"a new first fragment", {parts[0]}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reassembler joiner;
        EXPECT_FALSE(joiner.Feed(parts[0]).message);
        Reassembler::Result last;
        bool reported = false;
        for (const Bytes& f : c.feed) {
            last = joiner.Feed(f);
            // The error may come on any of the fed pieces, so it is remembered once seen.
            reported = reported || !last.error.empty();
        }
        EXPECT_TRUE(reported);
        EXPECT_EQ(c.passesThrough, last.message.has_value());
        // The channel resynchronises on the next whole message.
        joiner.Reset();
        Reassembler::Result r;
        for (const Bytes& f : parts)
            r = joiner.Feed(f);
        ASSERT_TRUE(r.message);
        EXPECT_EQ(whole, *r.message);
    }
    Reassembler joiner;
    // A continuation with no first fragment before it is an orphan: it yields no message and gives
    // a reason.
    Reassembler::Result orphan = joiner.Feed(parts[1]);
    EXPECT_FALSE(orphan.message);
    EXPECT_NE("", orphan.error);
}

TEST(MbimCodec, InformationBuffersCarryPairsAndUtf16Strings)
{
    ConnectSet set;
    set.sessionId = 3;
    // The access string is eleven UTF-16 units, so its size is 22 bytes. The é is unit 9, at byte
    // 18 of the string.
    set.accessString = u"internet.\u00e9x";
    set.userName = u"user";
    set.ipType = kIpV4V6;
    Bytes info = BuildConnectSetInfo(set);
    // Strings are padded so the whole buffer stays a multiple of 4 bytes; the 22-byte access
    // string alone is not.
    EXPECT_EQ(0u, info.size() % 4);
    EXPECT_EQ(60u, ReadU32(info, 8));                         // the access string right after the fixed part
    EXPECT_EQ(2 * set.accessString.size(), ReadU32(info, 12)); // its size in bytes
    EXPECT_EQ(0u, ReadU32(info, 24));                         // no password: {0, 0}
    // ReadU32 reads little-endian, so the low 16 bits of the word at 60 + 18 are the é unit
    // itself.
    EXPECT_EQ(0x00E9u, ReadU32(info, 60 + 18) & 0xFFFF);      // UTF-16LE
    std::optional<ConnectSet> back = ParseConnectSetInfo(info);
    ASSERT_TRUE(back);
    EXPECT_EQ(set.accessString, back->accessString);
    EXPECT_EQ(set.userName, back->userName);
    EXPECT_EQ(u"", back->password);
    EXPECT_EQ(kIpV4V6, back->ipType);
    // The context type was not set above, yet it comes back as kContextTypeInternet.
    EXPECT_EQ(kContextTypeInternet, back->contextType);

    // A pair that points outside the buffer, or an odd-sized string, is refused.
    Bytes outside = info;
    // The access-string size now equals the whole buffer length, so from offset 60 the string runs
    // past the end.
    WriteU32(outside, 12, uint32_t(info.size()));
    EXPECT_FALSE(ParseConnectSetInfo(outside));
    Bytes odd = info;
    // Word 20 is the user-name size. A size of 3 is odd, so ReadString on the pair at 16 refuses
    // it. ReadPair needs 8 bytes, and only 4 remain at size - 4.
    WriteU32(odd, 20, 3);
    EXPECT_FALSE(ReadString(odd, 16));
    EXPECT_FALSE(ReadPair(info, info.size() - 4));

    ConnectInfo answer{3, kActivationStateActivated, 0, kIpV4, kContextTypeInternet, 0};
    Bytes done = BuildCommandDone(4, kBasicConnect, kCidConnect, 0, BuildConnectInfo(answer));
    // In a command done the information starts at 48, and in an indication at 44. In both, the
    // session id and the activation state are its first two words, and activated encodes as 1.
    EXPECT_EQ(3u, ReadU32(done, 48));
    EXPECT_EQ(1u, ReadU32(done, 52));
    Bytes indication = BuildIndicateStatus(kBasicConnect, kCidConnect, BuildConnectInfo(answer));
    EXPECT_EQ(3u, ReadU32(indication, 44));
    EXPECT_EQ(1u, ReadU32(indication, 48));
    std::optional<ConnectInfo> parsed = ParseConnectInfo(Parse(done)->information);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(kActivationStateActivated, parsed->activationState);
}

TEST(MbimCodec, IpConfigurationArraysLieAfterTheFixedPartAndStayInside)
{
    IpConfiguration c;
    c.sessionId = 3;
    c.ipv4Available = kIpAvailableAddress | kIpAvailableGateway | kIpAvailableDns | kIpAvailableMtu;
    c.ipv6Available = kIpAvailableAddress | kIpAvailableGateway;
    // Each IPv4 entry is 4 bytes of prefix length plus 4 of address, and each IPv6 entry is 4 plus
    // 16. This gives the 2 * 8 and the 20 in the size below.
    c.ipv4Addresses = {{24, {10, 0, 3, 2}}, {16, {172, 16, 0, 9}}};
    c.ipv6Addresses = {{64, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1}}};
    c.ipv4Gateway = Ipv4{10, 0, 3, 1};
    c.ipv6Gateway = Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    c.ipv4Dns = {{10, 0, 0, 53}};
    c.ipv4Mtu = 1500;
    Bytes info = BuildIpConfigurationInfo(c);
    // Words 1 to 3 and 5 are what the miniport's trace reads.
    EXPECT_EQ(c.ipv4Available, ReadU32(info, 4));
    EXPECT_EQ(c.ipv6Available, ReadU32(info, 8));
    EXPECT_EQ(2u, ReadU32(info, 12));
    EXPECT_EQ(60u, ReadU32(info, 16)); // the first array right after the fixed part
    EXPECT_EQ(1u, ReadU32(info, 20));
    EXPECT_EQ(0u, ReadU32(info, 48)); // no IPv6 DNS: offset 0
    // The 120 bytes are 60 fixed, two IPv4 addresses (16), one IPv6 address (20), the IPv4 gateway
    // (4), the IPv6 gateway (16) and one IPv4 DNS server (4). The MTU adds nothing, so it lies in
    // the fixed part.
    EXPECT_EQ(60u + 2 * 8 + 20 + 4 + 16 + 4, info.size());
    std::optional<IpConfiguration> back = ParseIpConfigurationInfo(info);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == c);

    IpConfiguration query;
    query.sessionId = 7;
    // With nothing available, the record is only its fixed part, and it must still round-trip.
    Bytes bare = BuildIpConfigurationInfo(query);
    EXPECT_EQ(kIpConfigurationSize, bare.size());
    EXPECT_TRUE(ParseIpConfigurationInfo(bare) == query);

    // Counts and offsets that leave the record, wrap or point into the fixed part are refused.
    struct Case {
        size_t field;
        uint32_t value;
    };
    // Word 20 claims four IPv6 addresses where one fits. 0x20000000 entries of 8 bytes make
    // exactly 2^32 bytes, which wraps a 32-bit product to 0. Offset 0xFFFFFFF8 wraps to 8 when 16
    // is added. Offsets 8 and 20 point into the fixed part. size - 3 leaves too little room for an
    // item, and 0xFFFFFFFF is the largest count.
    for (const Case& bad : {Case{20, 4}, Case{12, 0x20000000}, Case{16, 0xFFFFFFF8}, Case{16, 8},
                            Case{28, uint32_t(info.size() - 3)}, Case{32, 20}, Case{36, 0xFFFFFFFF}}) {
        SCOPED_TRACE(bad.field);
        Bytes broken = info;
        WriteU32(broken, bad.field, bad.value);
        EXPECT_FALSE(ParseIpConfigurationInfo(broken));
    }
    // A buffer one byte short of the fixed part is refused even though none of its fields point
    // outside it.
    EXPECT_FALSE(ParseIpConfigurationInfo(View(info).first(kIpConfigurationSize - 1)));
}

} // namespace
