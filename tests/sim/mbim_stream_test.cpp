// The byte stream of a raw MBIM control channel cut into fragments by MessageLength: reads that split or
// join writes, and lengths that cannot be a fragment's, after which framing starts again at the next read.
#include <gtest/gtest.h>

#include "sim/mbim/stream.h"

namespace
{

using namespace sim::mbim;

// A fragment-shaped record of `size` bytes: type, length, then a pattern.
Bytes Record(uint32_t size, uint8_t seed)
{
    Bytes bytes(size < 8 ? 8 : size, 0);
    WriteU32(bytes, 0, kOpen);
    WriteU32(bytes, 4, size);
    for (size_t i = 8; i < bytes.size(); ++i)
        bytes[i] = uint8_t(seed + i);
    bytes.resize(size);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(MbimStreamFramer, CutsReadsIntoFragmentsWhateverTheirBoundaries)
{
    const Bytes a = Record(12, 1), b = Record(2048, 2), c = Record(100, 3);
    const Bytes all = Join({a, b, c});
    // One read, byte by byte, and reads cut just before and after a length field.
    for (size_t step : {all.size(), size_t(1), size_t(7), size_t(13)}) {
        SCOPED_TRACE(step);
        StreamFramer framer(2048);
        std::vector<Bytes> out;
        for (size_t at = 0; at < all.size(); at += step) {
            StreamFramer::Result r = framer.Feed(View(all).subspan(at, std::min(step, all.size() - at)));
            EXPECT_TRUE(r.dropped.empty());
            out.insert(out.end(), r.fragments.begin(), r.fragments.end());
        }
        EXPECT_EQ((std::vector<Bytes>{a, b, c}), out);
        EXPECT_EQ(0u, framer.Held());
    }
}

TEST(MbimStreamFramer, WhatIsNoFragmentIsDroppedAndFramingGoesOnWithTheNextWrite)
{
    const Bytes good = Record(48, 9);
    const Bytes tooLong = Record(2049, 4);
    Bytes garbage = Record(64, 5);
    WriteU32(garbage, 4, 0xFFFFFFFF);
    using Drop = std::pair<size_t, uint32_t>; // bytes, claimed length
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<Drop> drops;
        size_t goodBefore = 0; // good fragments among the reads
    };
    const Case cases[] = {
        {"a length below the header's", {Record(11, 5)}, {{11, 11}}},
        {"a zero length", {Bytes(16, 0)}, {{16, 0}}},
        {"a write too long, in one read", {tooLong}, {{2049, 2049}}},
        // The terminal hands a long write over in pieces: the rest of it goes too.
        {"a write too long, in two reads",
         {Bytes(tooLong.begin(), tooLong.begin() + 1792), Bytes(tooLong.begin() + 1792, tooLong.end())},
         {{1792, 2049}}},
        {"a write too long with a good one behind it", {Join({tooLong, good})}, {{2049, 2049}}, 1},
        // A length no write has tells nothing of what follows: only what is held goes.
        {"a length beyond any write", {garbage}, {{64, 0xFFFFFFFF}}},
        // A good fragment first still goes; what follows a short length in the same read does not.
        {"a short length after a good one", {Join({good, Record(8, 6), good})}, {{56, 8}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFramer framer(2048);
        std::vector<Drop> drops;
        size_t fragments = 0;
        for (const Bytes& read : c.reads) {
            StreamFramer::Result r = framer.Feed(read);
            for (const StreamFramer::Dropped& d : r.dropped)
                drops.emplace_back(d.bytes, d.length);
            for (const Bytes& f : r.fragments)
                EXPECT_EQ(good, f);
            fragments += r.fragments.size();
        }
        EXPECT_EQ(c.drops, drops);
        EXPECT_EQ(c.goodBefore, fragments);
        EXPECT_FALSE(framer.Waiting());
        StreamFramer::Result next = framer.Feed(good);
        EXPECT_TRUE(next.dropped.empty());
        EXPECT_EQ(std::vector<Bytes>{good}, next.fragments);
    }
}

TEST(MbimStreamFramer, AnUnfinishedFragmentOrAnUntrueLengthLastsUntilTheStreamGoesQuiet)
{
    StreamFramer framer(2048);
    EXPECT_FALSE(framer.Quiet());
    // Too few bytes to tell a length, then enough to tell one but not to finish it.
    EXPECT_TRUE(framer.Feed(Bytes{1, 2, 3, 4, 5}).fragments.empty());
    std::optional<StreamFramer::Dropped> five = framer.Quiet();
    ASSERT_TRUE(five);
    EXPECT_EQ(5u, five->bytes);
    EXPECT_EQ(0u, five->length);
    const Bytes part = Record(300, 1);
    EXPECT_TRUE(framer.Feed(View(part).first(40)).fragments.empty());
    EXPECT_EQ(40u, framer.Held());
    std::optional<StreamFramer::Dropped> forty = framer.Quiet();
    ASSERT_TRUE(forty);
    EXPECT_EQ(300u, forty->length);

    // A short write claiming a long one: the bytes it claims are skipped until the stream goes quiet.
    Bytes claim = Record(64, 2);
    WriteU32(claim, 4, 3000);
    ASSERT_EQ(1u, framer.Feed(claim).dropped.size());
    EXPECT_TRUE(framer.Waiting());
    EXPECT_EQ(12u, framer.Feed(Record(12, 0)).skipped);
    EXPECT_FALSE(framer.Quiet());
    EXPECT_FALSE(framer.Waiting());
    EXPECT_EQ(std::vector<Bytes>{Record(12, 0)}, framer.Feed(Record(12, 0)).fragments);
}

} // namespace
