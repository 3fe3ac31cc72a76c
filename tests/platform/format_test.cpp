// The Windows-semantics formatter: conversions, sizes, string widths, bounds and the WPP extensions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include <host/format.h>
#include <host/utf.h>
#include <ntdef.h>

namespace {

// format is kept only so that a failing expectation can show which case it was.
struct Narrow {
    std::string format;
    std::string text;
};

// The text of a record captured from `args`, or "<refused>".
std::string Replayed(const host::FormatOptions& options, const char* format, va_list args, size_t capacity = 1024)
{
    // The record stays 1024 bytes, while capacity can be made smaller to test the limits.
    alignas(8) unsigned char record[1024];
    size_t size = host::FormatCapture(record, capacity, format, args, options);
    // A literal's kept parse reads the same record.
    alignas(8) unsigned char planned[1024];
    host::FormatOptions literal = options;
    literal.literal = true;
    // Two rounds, so that both the first literal parse and a repeated one must give the same size
    // and bytes as the plain capture.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(size, host::FormatCapture(planned, capacity, format, args, literal)) << format;
        if (size != host::kFormatRefused) {
            EXPECT_EQ(0, memcmp(record, planned, size)) << format;
        }
    }
    if (size == host::kFormatRefused)
        return "<refused>";
    // A successful capture never reports more than the capacity it was given.
    EXPECT_LE(size, capacity) << format;
    char buffer[1024];
    size_t length = host::FormatRecord(buffer, sizeof(buffer), format, record, size, options);
    EXPECT_EQ(strlen(buffer), length) << format;
    return buffer;
}

// Formats at once, and also through a record, which must give the same text.
Narrow FormatWith(const host::FormatOptions& options, const char* format, va_list args)
{
    // The immediate and the recorded formatting must agree, both on the text and on refusal.
    std::string replayed = Replayed(options, format, args);
    char buffer[256];
    size_t length = host::FormatV(buffer, sizeof(buffer), format, args, options);
    if (length == host::kFormatRefused) {
        EXPECT_EQ("<refused>", replayed) << format;
        return {format, "<refused>"};
    }
    EXPECT_EQ(strlen(buffer), length) << format;
    EXPECT_EQ(buffer, replayed) << "through a record: " << format;
    return {format, buffer};
}

Narrow N(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Narrow result = FormatWith({}, format, args);
    va_end(args);
    return result;
}

Narrow Wpp(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // %!FUNC! prints the function set here, so expected texts contain PortOpen.
    Narrow result = FormatWith({.wpp = true, .function = "PortOpen"}, format, args);
    va_end(args);
    return result;
}

std::u16string W(const char16_t* format, ...)
{
    char16_t buffer[128];
    va_list args;
    va_start(args, format);
    // Formats into 128 units and builds the text from the returned length, not from a terminator.
    size_t length = host::FormatV(buffer, RTL_NUMBER_OF(buffer), format, args);
    va_end(args);
    if (length == host::kFormatRefused)
        return u"<refused>";
    return std::u16string(buffer, length);
}

struct NarrowCase {
    Narrow actual;
    const char* expected;
};

TEST(Format, NarrowConversionsFollowWindowsRules)
{
    char ansiText[] = "abcdef";
    // Length 3 over the six letters "abcdef" makes %Z print "abc". Likewise, a Length of 4 bytes
    // in the UNICODE_STRING gives the two units "xy", and the NULL Buffer of noBuffer prints
    // "(null)".
    ANSI_STRING ansi = {3, sizeof(ansiText), ansiText};
    WCHAR wideText[] = u"xyz";
    UNICODE_STRING unicode = {4, sizeof(wideText), wideText};
    UNICODE_STRING noBuffer = {4, 4, nullptr};
    // Every N call formats when the array is built; the loop below only compares the results.
    const NarrowCase cases[] = {
        // integers, flags, width and precision
        {N("%d|%i", -5, 12), "-5|12"},
        {N("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {N("%+d|% d|%+u", 7, 7, 7u), "+7| 7|7"},
        {N("%.3d|%.0d|%8.3d|%08.3d", 7, 0, 7, 7), "007||     007|     007"},
        {N("%x|%X|%#x|%#X|%#x", 255u, 255u, 255u, 255u, 0u), "ff|FF|0xff|0XFF|0"},
        {N("%o|%#o|%#.0o", 8u, 8u, 0u), "10|010|0"},
        {N("%u", -1), "4294967295"},
        {N("%*d|%*d|%.*d|%.*d", 5, 42, -5, 42, 3, 7, -1, 7), "   42|42   |007|7"},
        // size prefixes: l is 32 bits; I, I64, ll, z, j, t are 64; I32 is 32; h and hh narrow the value
        {N("%ld|%lx", 0xFFFFFFFFu, 0x12345678u), "-1|12345678"},
        {N("%I32d|%I32u", 0xFFFFFFFFu, 0xFFFFFFFFu), "-1|4294967295"},
        {N("%I64d|%lld", INT64_MIN, -3LL), "-9223372036854775808|-3"},
        {N("%I64u|%I64X", UINT64_MAX, 0xABCDEF0123ULL), "18446744073709551615|ABCDEF0123"},
        {N("%Ix|%zu|%jd|%td", size_t(1) << 40, size_t(1) << 33, intmax_t(-2), ptrdiff_t(-3)),
         "10000000000|8589934592|-2|-3"},
        {N("%hd|%hu|%hhd|%hhx", 65535, 65537, 255, 0x1ff), "-1|1|-1|ff"},
        // pointers: 16 upper-case digits
        {N("%p|%p", reinterpret_cast<void*>(0xab12), nullptr), "000000000000AB12|0000000000000000"},
        {N("%20p|", reinterpret_cast<void*>(1)), "    0000000000000001|"},
        {N("100%%"), "100%"},
        // characters and strings; Windows pads them with zeros under the 0 flag
        {N("%c|%3c|%-3c|", 'A', 'B', 'C'), "A|  B|C  |"},
        {N("%C|%lc|%wc|%hc", 0xE9, 0x20AC, 0x20AC, 'n'), "\xC3\xA9|\xE2\x82\xAC|\xE2\x82\xAC|n"},
        {N("%s|%5s|%-5s|%.2s|%05s", "abc", "abc", "abc", "abc", "ab"), "abc|  abc|abc  |ab|000ab"},
        {N("%s|%.3s|%S|%wZ|%Z", nullptr, nullptr, nullptr, nullptr, nullptr), "(null)|(nu|(null)|(null)|(null)"},
        {N("%S|%ls|%ws|%hs|%hS", u"wide", u"wide", u"wide", "narrow", "narrow"), "wide|wide|wide|narrow|narrow"},
        // wide text becomes UTF-8; width counts output bytes, precision source units
        {N("%S|%5S|%.1S", u"\U0001F600", u"\u00E9", u"ab"), "\xF0\x9F\x98\x80|   \xC3\xA9|a"},
        {N("%S|%S", u"\xD800x", u"y\xDC00"), "\xEF\xBF\xBDx|y\xEF\xBF\xBD"},
        // counted strings are not terminated
        {N("%Z|%wZ|%.1wZ|%wZ", &ansi, &unicode, &unicode, &noBuffer), "abc|xy|x|(null)"},
        // floating point
        {N("%f|%.2f|%08.2f|%-8.2f|", 1.5, 3.14159, -3.14159, 2.5), "1.500000|3.14|-0003.14|2.50    |"},
        {N("%+e|%E|%g|%G", 12345.678, 0.5, 0.0001, 1e-10), "+1.234568e+04|5.000000E-01|0.0001|1E-10"},
        {N("%Lf|%05f|%+.1f", 2.5L, HUGE_VAL, 0.25), "2.500000|  inf|+0.2"},
        {N("%a|%010.1a", 1.0, 1.0), "0x1p+0|0x001.0p+0"},
        // refused: %n, unknown conversions, a dangling %, WPP extensions outside a trace
        {N("%n", nullptr), "<refused>"},
        {N("%y", 1), "<refused>"},
        {N("abc%"), "<refused>"},
        {N("%-5"), "<refused>"},
        {N("%!FUNC!"), "<refused>"},
        {N("%99999999999d", 1), "<refused>"},
    };
    for (const NarrowCase& c : cases)
        EXPECT_EQ(c.expected, c.actual.text) << "format: " << c.actual.format;
}

TEST(Format, WideFormatsSwapTheStringWidths)
{
    WCHAR wideText[] = u"counted";
    // A Length of 6 bytes is three UTF-16 units, so %wZ prints "cou".
    UNICODE_STRING unicode = {6, sizeof(wideText), wideText};
    // In a wide format, %s takes wide text and %S narrow text, the reverse of the narrow
    // formatter.
    EXPECT_EQ(u"wide|narrow|n|w", W(u"%s|%S|%hs|%ls", u"wide", "narrow", "n", u"w"));
    EXPECT_EQ(u"\u20AC|A|cou", W(u"%c|%C|%wZ", u'\u20AC', 'A', &unicode));
    EXPECT_EQ(u"   42|0000000000000010|(null)", W(u"%5d|%p|%s", 42, reinterpret_cast<void*>(16), nullptr));
    // narrow text is read as UTF-8; each maximal ill-formed subsequence becomes one U+FFFD
    EXPECT_EQ(u"\u00E9|\uFFFDa|\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD",
              W(u"%S|%S|%S|%S|%S", "\xC3\xA9", "\xFF" "a", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80"));
    EXPECT_EQ(u"<refused>", W(u"%n", nullptr));
}

TEST(Format, BoundedOutputIsTruncatedTerminatedAndMeasured)
{
    auto format = [](char* out, size_t capacity, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        size_t length = host::FormatV(out, capacity, fmt, args);
        va_end(args);
        return length;
    };
    char small[5];
    EXPECT_EQ(8u, format(small, sizeof(small), "%s", "abcdefgh"));
    EXPECT_STREQ("abcd", small);
    // Ten characters are counted, but only four spaces and the terminator fit into five bytes.
    EXPECT_EQ(10u, format(small, sizeof(small), "%10d", 1)); // padding past the end is only counted
    EXPECT_STREQ("    ", small);
    EXPECT_EQ(8u, format(small, 1, "%s", "abcdefgh"));
    EXPECT_STREQ("", small);
    // A NULL buffer with capacity 0 only measures, so even two billion characters cost nothing.
    EXPECT_EQ(2000000000u, format(nullptr, 0, "%2000000000d", 1)); // a probe writes nothing
    // 302 is "1", ".", and 300 digits.
    EXPECT_EQ(302u, format(nullptr, 0, "%.300f", 1.0));

    char refused[] = "xxxx";
    EXPECT_EQ(host::kFormatRefused, format(refused, sizeof(refused), "ab%ncd", nullptr));
    // A refusal leaves the buffer holding an empty string.
    EXPECT_STREQ("", refused);
    EXPECT_EQ(host::kFormatRefused, format(refused, sizeof(refused), nullptr));
}

TEST(Format, WppExtensions)
{
    GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    UCHAR ip[4] = {192, 168, 0, 1};
    ULONG address;
    // The four bytes are copied in memory order, and %!IPADDR! prints them in that same order as
    // 192.168.0.1.
    memcpy(&address, ip, sizeof(address));
    UCHAR mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const NarrowCase cases[] = {
        {Wpp("%!FUNC!: %!STATUS! %!HRESULT!", STATUS_UNSUCCESSFUL, 0x80070005), "PortOpen: 0xC0000001 0x80070005"},
        {Wpp("%!GUID!|%!GUID!", &guid, nullptr), "12345678-9ABC-DEF0-0102-030405060708|(null)"},
        {Wpp("%!bool! %!bool! %!BOOLEAN! %!BOOLEAN!", false, true, (BOOLEAN)FALSE, (BOOLEAN)TRUE),
         "false true FALSE TRUE"},
        {Wpp("%!IPADDR! %!MACADDR!", address, mac), "192.168.0.1 00-1A-2B-3C-4D-5E"},
        {Wpp("%d %!FUNC! %s", 1, "x"), "1 PortOpen x"},
        {Wpp("%!NOPE!", 1), "<refused>"},
        {Wpp("%!FUNC"), "<refused>"},
    };
    for (const NarrowCase& c : cases)
        EXPECT_EQ(c.expected, c.actual.text) << "format: " << c.actual.format;
}

// Captures with WPP extensions on and a chosen capacity, then replays the record.
std::string Record(size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Replayed({.wpp = true}, format, args, capacity);
    va_end(args);
    return text;
}

// A record holds copies: the text stays as the arguments were when captured. Strings are cut to leave
// room for the values after them; values that no longer fit read as zero, never past the record.
TEST(Format, RecordsKeepCopiesWithinTheirCapacity)
{
    alignas(8) unsigned char record[256];
    char name[] = "modem";
    char16_t wide[] = u"port";
    GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto capture = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        size_t size = host::FormatCapture(record, sizeof(record), format, args, {.wpp = true});
        va_end(args);
        return size;
    };
    size_t size = capture("%s %S %!GUID! %d", name, wide, &guid, 7);
    ASSERT_NE(host::kFormatRefused, size);
    // The arguments are changed after the capture; the replay must still show the captured values.
    strcpy(name, "xxxxx");
    wide[0] = u'X';
    guid.Data1 = 0;
    char text[128];
    host::FormatRecord(text, sizeof(text), "%s %S %!GUID! %d", record, size, {.wpp = true});
    EXPECT_STREQ("modem port 12345678-9ABC-DEF0-0102-030405060708 7", text);

    std::string longText(2000, 'a');
    // 760 is 1024 − 8 − 256: the text gives way to the 8 bytes of the int after it and to a
    // quarter of the record. The same rule gives 22 letters at a capacity of 40, since 40 − 8 − 10
    // = 22.
    EXPECT_EQ(std::string(1024 - 8 - 256, 'a') + " 42", Record(1024, "%s %d", longText.c_str(), 42));
    EXPECT_EQ("abcdefghijklmnopqrstuv 42", Record(40, "%s %d", "abcdefghijklmnopqrstuvwxyz", 42))
        << "a quarter of a small record stays free";
    EXPECT_EQ(" 0", Record(8, "%s %d", "abc", 42)) << "no room for the string's text nor the number";
    EXPECT_EQ("(null) (null)", Record(64, "%s %!MACADDR!", nullptr, nullptr));
    // With capacity 0, every value reads as zero.
    EXPECT_EQ("0 0", Record(0, "%d %u", 1, 2));
    // A NULL format is refused when replaying, just as it is when capturing.
    EXPECT_EQ(host::kFormatRefused, host::FormatRecord(text, sizeof(text), nullptr, record, size));
}

TEST(Utf, ConversionsReplaceMalformedInput)
{
    EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", host::utf::ToUtf8(u"a\u00E9\u20AC\U0001F600"));
    // Each lone surrogate becomes its own three-byte U+FFFD.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", host::utf::ToUtf8(std::u16string(u"\xDC00\xD800")));
    EXPECT_EQ(u"a\u00E9\u20AC\U0001F600", host::utf::ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    // F4 90 would start a code point above U+10FFFF, so each of the two bytes is replaced.
    EXPECT_EQ(u"\uFFFD\uFFFD", host::utf::ToUtf16("\xF4\x90")); // past U+10FFFF
    EXPECT_EQ(u"\uFFFD", host::utf::ToUtf16("\xF0\x9F\x98")); // truncated
}

} // namespace
