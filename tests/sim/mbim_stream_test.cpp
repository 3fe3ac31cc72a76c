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
            EXPECT_FALSE(r.dropped);
            out.insert(out.end(), r.fragments.begin(), r.fragments.end());
        }
        EXPECT_EQ((std::vector<Bytes>{a, b, c}), out);
        EXPECT_EQ(0u, framer.Held());
    }
}

TEST(MbimStreamFramer, ALengthThatIsNoFragmentDropsWhatIsHeldAndTheNextReadStartsAfresh)
{
    const Bytes good = Record(48, 9);
    struct Case {
        const char* name;
        Bytes read;
        uint32_t claimed;
        size_t before = 0; // good fragments ahead of the bad length
    };
    Bytes tooLong = Record(64, 4);
    WriteU32(tooLong, 4, 2049);
    const Case cases[] = {
        {"too short", Record(11, 5), 11},
        {"too long", tooLong, 2049},
        {"zero", Bytes(16, 0), 0},
        // A good fragment first still goes; what follows the bad length in the same read does not.
        {"after a good one", Join({good, Record(8, 6), good}), 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFramer framer(2048);
        StreamFramer::Result bad = framer.Feed(c.read);
        ASSERT_TRUE(bad.dropped);
        EXPECT_EQ(c.claimed, bad.dropped->length);
        EXPECT_EQ(0u, framer.Held());
        EXPECT_EQ(c.before, bad.fragments.size());
        StreamFramer::Result next = framer.Feed(good);
        EXPECT_FALSE(next.dropped);
        EXPECT_EQ(std::vector<Bytes>{good}, next.fragments);
    }
}

TEST(MbimStreamFramer, AnUnfinishedFragmentIsHeldUntilTheCallerDropsIt)
{
    StreamFramer framer(2048);
    EXPECT_FALSE(framer.DropHeld());
    // Too few bytes to tell a length, then enough to tell one but not to finish it.
    EXPECT_TRUE(framer.Feed(Bytes{1, 2, 3, 4, 5}).fragments.empty());
    std::optional<StreamFramer::Dropped> five = framer.DropHeld();
    ASSERT_TRUE(five);
    EXPECT_EQ(5u, five->bytes);
    EXPECT_EQ(0u, five->length);
    const Bytes part = Record(300, 1);
    EXPECT_TRUE(framer.Feed(View(part).first(40)).fragments.empty());
    EXPECT_EQ(40u, framer.Held());
    std::optional<StreamFramer::Dropped> forty = framer.DropHeld();
    ASSERT_TRUE(forty);
    EXPECT_EQ(300u, forty->length);
    EXPECT_EQ(std::vector<Bytes>{Record(12, 0)}, framer.Feed(Record(12, 0)).fragments);
}

} // namespace
