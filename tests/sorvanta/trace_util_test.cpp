// Hex dumps, hex text, byte order, the narrowing conversion, the case-insensitive helpers and the
// memory utility.
#include "memutil.h"
#include "trace_capture.h"
#include "trace_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tracetest::Texts;
using tracetest::TraceTest;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Byte i holds i, so every dumped byte shows its own offset.
std::vector<uint8_t> Counting(int n)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; i++)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

using DumpTest = TraceTest;

// The first dump line holds 12 bytes and later lines hold 16, in pairs joined by '_' and split by
// spaces. The hex form uses uppercase and ends each line with "\n \n". The other form uses
// lowercase, ends lines with " \n" and adds an exit line; a null type prints as spaces.
TEST_F(DumpTest, LinesOfTwelveThenSixteenBytesInBothCases)
{
    struct Case {
        int length;
        std::vector<std::string> upper; // line text without its line end
        std::vector<std::string> lower;
    } cases[] = {
        {12, {"0001_0203 0405_0607 0809_0A0B"}, {"0001_0203 0405_0607 0809_0a0b"}},
        {13, {"0001_0203 0405_0607 0809_0A0B", "0C"}, {"0001_0203 0405_0607 0809_0a0b", "0c"}},
        {32,
         {"0001_0203 0405_0607 0809_0A0B", "0C0D_0E0F 1011_1213 1415_1617 1819_1A1B", "1C1D_1E1F"},
         {"0001_0203 0405_0607 0809_0a0b", "0c0d_0e0f 1011_1213 1415_1617 1819_1a1b", "1c1d_1e1f"}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Counting(c.length);
        Clear();
        EXPECT_EQ(trace_hex_bufs(bytes.data(), nullptr, c.length, "cap"), 0);
        std::vector<std::string> expected = {"buf 1 of type cap of len " + std::to_string(c.length) + " is ------ \n"};
        for (const std::string& line : c.upper)
            expected.push_back(line + "\n \n");
        EXPECT_THAT(Texts(), ElementsAreArray(expected)) << c.length;

        Clear();
        trace_bufs(bytes.data(), nullptr, c.length, nullptr);
        expected = {"buf 1 of type   of len " + std::to_string(c.length) + " is ------ \n"};
        for (const std::string& line : c.lower)
            expected.push_back(line + " \n");
        expected.push_back("trace_bufs--  ______________<<   \n");
        EXPECT_THAT(Texts(), ElementsAreArray(expected)) << c.length;
    }
}

TEST_F(DumpTest, SecondBufferAndMissingFirstBuffer)
{
    const uint8_t one[2] = {0xAB, 0xCD};
    const uint8_t two[2] = {0x01, 0x02};
    // The second buffer gets its own "buf 2" header and dump.
    trace_hex_bufs(one, two, 2, "pair");
    // A null first buffer still prints its header but no bytes, and a null second buffer prints
    // nothing.
    trace_hex_bufs(nullptr, nullptr, 4, nullptr);
    EXPECT_THAT(Texts(), ElementsAre("buf 1 of type pair of len 2 is ------ \n", "ABCD\n \n",
                                     "buf 2 of type pair of len 2 is ------ \n", "0102\n \n",
                                     "buf 1 of type   of len 4 is ------ \n"));
}

TEST(HexText, FormatHexBytes)
{
    std::vector<uint8_t> data = Counting(20);
    struct Case {
        int size, length, count;
        const char* text;
    } cases[] = {
        {64, 8, 8, "0001_0203 0405_0607"},
        {64, 20, 10, "0001_0203 0405_0607 . 0809"},
        {64, 3, 10, "0001_02"},
        {23, 20, 20, "0001_0203 0405_06"}, // 23 * 8 / 22 - 1 = 7 bytes fit
        {12, 20, 20, "0001_02"},           // 12 / 4 = 3
        {2, 20, 20, ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        memset(buffer, '#', sizeof(buffer));
        format_hex_bytes(buffer, c.size, data.data(), c.length, c.count);
        EXPECT_STREQ(buffer, c.text) << c.size << "/" << c.count;
    }
    char untouched = '#';
    format_hex_bytes(&untouched, 0, data.data(), 8, 8);
    EXPECT_EQ(untouched, '#') << "size 0 writes nothing";
    // A null buffer is passed with no expectation other than returning.
    format_hex_bytes(nullptr, 16, data.data(), 8, 8);
    char empty[4] = "abc";
    // A count of 0 still writes the terminator over "abc".
    format_hex_bytes(empty, 4, data.data(), 8, 0);
    EXPECT_STREQ(empty, "");

    int fit = -1;
    // For a 23-byte buffer and 8 bytes the call returns 23, and 7 bytes fit. For a 1-byte buffer
    // and 3 bytes it returns 8, and none fit.
    EXPECT_EQ(format_hex_sizes(23, 8, &fit), 23);
    EXPECT_EQ(fit, 7);
    EXPECT_EQ(format_hex_sizes(1, 3, &fit), 8);
    EXPECT_EQ(fit, 0);
    // Only the low nibble is used: 0xAB gives 'B'.
    EXPECT_EQ(hex_digit_upper(0xAB), 'B');
    EXPECT_EQ(hex_digit_lower(10), 'a');
}

using ConvertTest = TraceTest;

TEST_F(ConvertTest, NarrowingTerminatesOnlyWhenThereIsRoom)
{
    const uint8_t source[10] = {'H', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0};
    uint8_t small[5] = {'#', '#', '#', '#', '#'};
    int count = -1;
    // Five UTF-16 units into 4 bytes: four characters are written, the count is 4 and index 4
    // keeps its '#'.
    EXPECT_EQ(convert_U16_to_U8_terminated(small, 4, &count, source, sizeof(source)), 4);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(memcmp(small, "Hell#", 5), 0) << "a full destination gets no NUL";

    uint8_t large[8];
    memset(large, '#', sizeof(large));
    // With 8 bytes of room all five characters fit and a NUL follows them. The conversion also
    // dumps its 10-byte input, which is the first captured line.
    EXPECT_EQ(convert_U16_to_U8_terminated(large, 8, &count, source, sizeof(source)), 5);
    EXPECT_STREQ(reinterpret_cast<char*>(large), "Hello");
    auto texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "buf 1 of type 16bit input  before conv and 8bit output of len 10 is ------ \n");
}

TEST(ByteOrder, BigEndianReads)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(BigP_toLE(bytes, 4), 0x12345678u);
    // Exactly 4 bytes are needed; 3 bytes or a null pointer give 0.
    EXPECT_EQ(BigP_toLE(bytes, 3), 0u);
    EXPECT_EQ(BigP_toLE(nullptr, 4), 0u);
    EXPECT_EQ(Big_toLE(0x12345678u), 0x78563412u);
}

TEST(CaseInsensitive, CompareAndSearch)
{
    EXPECT_EQ(util_strnicmp_s("Modem", 6, "MODEM", 6, 0), 0);
    // The uppercase difference 'C' - 'D' cast to uint8_t is 255, the same value the error cases
    // return. A width of 2 compares only "ab", and a width above the sizes is refused.
    EXPECT_EQ(util_strnicmp_s("abc", 4, "abd", 4, 0), static_cast<uint8_t>('C' - 'D'));
    EXPECT_EQ(util_strnicmp_s("abc", 4, "abd", 4, 2), 0);
    EXPECT_EQ(util_strnicmp_s("abc", 4, "abd", 4, 5), 255) << "width above the sizes";
    EXPECT_EQ(util_strnicmp_s(nullptr, 4, "abd", 4, 0), 255);
    // The search ignores case and returns 0 when found. It returns 255 when not found or when the
    // needle size is 0.
    EXPECT_EQ(util_stristr_s("DEV_4D75", 9, "pci\\ven_14c3&dev_4d75", 22, 0), 0);
    EXPECT_EQ(util_stristr_s("DEV_4D70", 9, "pci\\ven_14c3&dev_4d75", 22, 0), 255);
    EXPECT_EQ(util_stristr_s("x", 0, "abc", 4, 0), 255);
}

using MemoryTest = TraceTest;

TEST_F(MemoryTest, ZeroedBlocksAndFreesThatClearThePointer)
{
    long before = memutil_live_blocks();
    // The block comes back zeroed and raises the live count by one. Free returns 1 and nulls the
    // caller's pointer, which leaves the count where it was.
    auto* block = static_cast<uint8_t*>(memutil_alloc(64, "alloc.cpp", 12));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(block[i], 0);
    EXPECT_EQ(memutil_live_blocks(), before + 1);
    EXPECT_EQ(memutil_free(reinterpret_cast<void**>(&block), "free.cpp", 34), 1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(memutil_live_blocks(), before);

    Clear();
    // Freeing the now-null pointer, or passing a null handle, still returns 1 and logs the file
    // and line, with a null file printed as "NULL".
    EXPECT_EQ(memutil_free(reinterpret_cast<void**>(&block), "again.cpp", 56), 1);
    EXPECT_EQ(memutil_free(nullptr, nullptr, 7), 1);
    EXPECT_THAT(Texts(), ElementsAre("Attempt to free NULL pointer from again.cpp:56\n",
                                     "Attempt to free NULL pointer from NULL:7\n"));

    Clear();
    // With a failure injected, the next alloc returns null and logs twice: the null result, and
    // the zeroing step refusing a null destination. No block is counted.
    memutil_inject_failure(0);
    EXPECT_EQ(memutil_alloc(16, nullptr, 1), nullptr);
    auto texts = Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "memutil_alloc: mem = 0000000000000000 :1\n");
    EXPECT_THAT(texts[1], testing::HasSubstr("memset_n : Invalid params; dest Null ! size: 16"));
    EXPECT_EQ(memutil_live_blocks(), before);

    // The clean-up and the two further entries neither trace nor touch a block.
    Clear();
    memutil_cleanup();
    memutil_reserved1();
    memutil_reserved2();
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(memutil_live_blocks(), before);
}

} // namespace
