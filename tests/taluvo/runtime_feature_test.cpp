// The runtime features the modem writes into its shared area: the walk over the first two entries of a
// set, whose lengths come from modem-written memory, and the copy of an entry's data, with lengths around
// every bound and running past the set and the area.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime_area.h"

namespace
{

using taluvotest::RuntimeArea;

// Writes an entry {id, three bytes, length} at `at`, its data bytes counting up from `seed`; returns
// where the next entry starts when `length` is the true size of the data.
u8* PutEntry(u8* at, u8 id, u32 length, u8 seed = 0x40)
{
    at[0] = id;
    std::memcpy(at + 4, &length, sizeof(length));
    for (u32 i = 0; i < length && i < 32; i++)
        at[8 + i] = (u8)(seed + i);
    return at + 8 + length;
}

class RuntimeFeatureTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(area_.Ready()); }

    RuntimeArea area_;
};

TEST(RuntimeFeatureWithoutAreaTest, NoObjectTableOrRegionBufferMeansNoEntry)
{
    EXPECT_EQ(nullptr, md_runtime_feature(0, 0, false));

    RuntimeArea area;
    ASSERT_TRUE(area.Ready());
    PutEntry(area.Set(false), 0, 4);
    ASSERT_NE(nullptr, md_runtime_feature(0, 0, false));
    EXPECT_EQ(nullptr, md_runtime_feature(1, 0, false)); // only modem 0 exists

    struct md_smem_region* regions = area.Md()->smem_table;
    regions[0].id = MD_SMEM_RUNTIME + 1;
    EXPECT_EQ(nullptr, md_runtime_feature(0, 0, false));
    regions[0].id = MD_SMEM_RUNTIME;
    u8* buffer = regions[0].buffer;
    regions[0].buffer = nullptr;
    EXPECT_EQ(nullptr, md_runtime_feature(0, 0, false));
    regions[0].buffer = buffer;
    area.Md()->smem_table = nullptr;
    EXPECT_EQ(nullptr, md_runtime_feature(0, 0, false));

    // An entry the lookup did not give is not copied from.
    u8 entry[16] = {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    u32 value = 0;
    EXPECT_EQ(-14, md_runtime_feature_copy(0, reinterpret_cast<struct md_runtime_entry*>(entry), &value, 4));
    EXPECT_EQ(-14, md_runtime_feature_copy(0, nullptr, &value, 4));
}

// Entries 5, 7 and 9 in one set, the first with `first_length` bytes; the other set starts with the
// wanted feature, so a walk of the wrong set shows.
TEST_F(RuntimeFeatureTest, TheWalkLooksAtTheFirstTwoEntriesOfItsSetAndStopsOnALongEntry)
{
    struct Case {
        u32 first_length;
        u32 wanted;
        int found_at; // offset in the set, or -1
    };
    const Case cases[] = {
        {0, 5, 0},           {0, 7, 8},           {1, 7, 9},        {15, 7, 23},          {16, 7, 24},
        {16, 9, -1},         {17, 5, 0},          {17, 7, -1},      {0xFFFFFFFFu, 7, -1}, {0x80000000u, 7, -1},
        {4, 5 + 0x100, -1},
    };
    for (bool second : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "second " << second << " length " << c.first_length << " wanted "
                                            << c.wanted);
            area_.Clear();
            u8* set = area_.Set(second);
            u8* next = PutEntry(set, 5, c.first_length);
            if (c.first_length > 64) // nowhere in the set: the walk must not go on at all
                next = set + 8 + 16;
            PutEntry(PutEntry(next, 7, 4), 9, 4);
            PutEntry(area_.Set(!second), (u8)c.wanted, 4);
            struct md_runtime_entry* entry = md_runtime_feature(0, c.wanted, second);
            if (c.found_at < 0)
                EXPECT_EQ(nullptr, entry);
            else
                EXPECT_EQ(static_cast<void*>(set + c.found_at), static_cast<void*>(entry));
        }
    }
}

// The data is copied only when it is there, fits the caller's buffer and ends inside the entry's set:
// the first set's entries never reach into the second, the second's never past the area. A second entry
// stands wherever the first's length put it, aligned or not.
TEST_F(RuntimeFeatureTest, TheCopyTakesOnlyDataThatFitsTheCallerAndEndsInItsSet)
{
    struct Case {
        bool second;
        int first; // the length of a first entry before the one copied; -1: the copied one is first
        u32 length;
        u32 size;
        int result;
    };
    const u32 at_set_end = MD_RUNTIME_SET_SIZE - 8;
    const u32 after_full_first = MD_RUNTIME_SET_SIZE - 32;
    const Case cases[] = {
        {false, -1, 0, 4, -14},
        {false, -1, 1, 4, 0},
        {false, -1, 4, 4, 0},
        {false, -1, 5, 4, -14},
        {false, -1, at_set_end, MD_RUNTIME_AREA_SIZE, 0},
        {false, -1, at_set_end + 1, MD_RUNTIME_AREA_SIZE, -14},
        {true, -1, at_set_end, MD_RUNTIME_AREA_SIZE, 0},
        {true, -1, at_set_end + 1, MD_RUNTIME_AREA_SIZE, -14},
        {true, -1, 0xFFFFFFFFu, 0xFFFFFFFFu, -14},
        {false, 16, after_full_first, MD_RUNTIME_AREA_SIZE, 0},
        {true, 16, after_full_first, MD_RUNTIME_AREA_SIZE, 0},
        {true, 16, after_full_first + 1, MD_RUNTIME_AREA_SIZE, -14},
        {true, 16, 0xFFFFFFF0u, 0xFFFFFFFFu, -14},
        {false, 3, 4, 4, 0},
        {true, 15, MD_RUNTIME_SET_SIZE - 31, MD_RUNTIME_AREA_SIZE, 0},
        {true, 15, MD_RUNTIME_SET_SIZE - 30, MD_RUNTIME_AREA_SIZE, -14},
    };
    std::vector<u8> out(MD_RUNTIME_AREA_SIZE + 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "second " << c.second << " first " << c.first << " length " << c.length
                                        << " size " << c.size);
        area_.Clear();
        for (u32 i = 0; i < MD_RUNTIME_AREA_SIZE; i++)
            area_.Area()[i] = (u8)(i * 7 + 1);
        u8* at = area_.Set(c.second);
        if (c.first >= 0)
            at = PutEntry(at, 1, (u32)c.first);
        PutEntry(at, 3, c.length);
        struct md_runtime_entry* entry = md_runtime_feature(0, 3, c.second);
        ASSERT_EQ(static_cast<void*>(at), static_cast<void*>(entry));

        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(c.result, md_runtime_feature_copy(0, entry, out.data(), c.size));
        const u32 copied = c.result == 0 ? c.length : 0;
        EXPECT_EQ(0, std::memcmp(out.data(), at + 8, copied));
        EXPECT_EQ(0xEE, out[copied]);
    }
}

} // namespace
