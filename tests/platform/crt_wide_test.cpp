// The runtime's 16-bit wide strings: they work on char16_t beside the C library's 32-bit functions of
// the same names.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crt_handler.h"

namespace {

using crttest::InvalidParameterLog;
using Calls = std::vector<std::u16string>;

// The text is 17 units long: "Modem" takes units 0 to 4, the é is unit 5, " port " runs from 6 to
// 11 and the lowercase "modem" from 12 to 16, so the last 'm' is at 16.
TEST(CrtWide, LengthsSearchesAndComparisons)
{
    const char16_t* text = u"Modem\u00e9 port modem";
    EXPECT_EQ(17u, wcslen(text));
    EXPECT_EQ(4u, wcsnlen(text, 4));
    EXPECT_EQ(17u, wcsnlen(text, 100));
    EXPECT_EQ(text + 5, wcschr(text, u'\u00e9'));
    // The terminator counts as part of the string, so searching for it finds unit 17 instead of
    // returning null.
    EXPECT_EQ(text + 17, wcschr(text, u'\0'));
    EXPECT_EQ(nullptr, wcschr(text, u'z'));
    EXPECT_EQ(text + 16, wcsrchr(text, u'm'));
    // The search is case-sensitive: "Modem" at unit 0 does not match, so the first hit is at 12.
    EXPECT_EQ(text + 12, wcsstr(text, u"modem"));
    // An empty needle matches at the very start.
    EXPECT_EQ(text, wcsstr(text, u""));
    EXPECT_EQ(nullptr, wcsstr(text, u"modems"));
    char16_t mutableText[] = u"abc";
    *wcschr(mutableText, u'b') = u'x'; // the non-const overload gives a writable pointer
    EXPECT_EQ(std::u16string(u"axc"), mutableText);

    EXPECT_EQ(0, wcscmp(u"abc", u"abc"));
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(wcscmp(u"\uffff", u"a"), 0); // units compare unsigned
    EXPECT_EQ(0, wcsncmp(u"abcX", u"abcY", 3));
    EXPECT_EQ(0, _wcsicmp(u"USB\\VID", u"usb\\vid"));
    EXPECT_NE(0, _wcsicmp(u"\u00c9", u"\u00e9")); // only ASCII letters fold
    EXPECT_EQ(0, _wcsnicmp(u"ABx", u"aby", 2));

    // The log collects the name of each function that reports an invalid parameter, in call order,
    // so the test can check which calls raised one.
    InvalidParameterLog log;
    // A null argument does not crash: it returns _NLSCMPERROR and adds one entry to the log.
    EXPECT_EQ(_NLSCMPERROR, _wcsicmp(u"a", nullptr));
    EXPECT_EQ(Calls{u"_wcsicmp"}, log.Take());
}

TEST(CrtWide, BoundedCopiesInUnits)
{
    InvalidParameterLog log;
    // dest holds 5 units, which is 4 characters plus the terminator. "ab" plus "cd" fills it
    // exactly; appending "e" would need 6, so wcscat_s returns ERANGE and empties dest.
    char16_t dest[5] = u"ab";
    EXPECT_EQ(0, wcscat_s(dest, u"cd"));
    EXPECT_EQ(std::u16string(u"abcd"), dest);
    EXPECT_EQ(ERANGE, wcscat_s(dest, u"e"));
    EXPECT_EQ(std::u16string(u""), dest);
    // The emoji is a surrogate pair of 2 units. With "xyz" the source is 5 units, so _TRUNCATE
    // keeps 4: the pair and "xy". Counting is in units, and the pair gets no special treatment.
    EXPECT_EQ(STRUNCATE, wcsncpy_s(dest, u"\U0001F600xyz", _TRUNCATE));
    EXPECT_EQ(std::u16string(u"\U0001F600xy"), dest);
    // A count of 1 copies only "1"; the wcsncat_s below then appends one unit of "zz", which gives
    // "1z".
    EXPECT_EQ(0, wcsncpy_s(dest, u"12", 1));
    EXPECT_EQ(0, wcsncat_s(dest, 5, u"zz", 1));
    EXPECT_EQ(std::u16string(u"1z"), dest);
    EXPECT_EQ(0, wcscpy_s(dest, 3, u"12"));
    // A null source fails with EINVAL and still writes the terminator into dest[0], as the next
    // check shows.
    EXPECT_EQ(EINVAL, wcscpy_s(dest, nullptr));
    EXPECT_EQ(std::u16string(u""), dest);

    // The units have no terminator, so wmemcpy_s copies exactly 2 units and leaves the 3 and the 4
    // in place.
    char16_t units[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, wmemcpy_s(units, 4, u"xy", 2));
    EXPECT_EQ(std::u16string(u"xy\3\4", 4), std::u16string(units, 4));
    // 5 units do not fit in 4, so wmemcpy_s returns ERANGE and zeroes the whole destination.
    EXPECT_EQ(ERANGE, wmemcpy_s(units, 4, u"12345", 5));
    EXPECT_EQ(std::u16string(4, u'\0'), std::u16string(units, 4));
    // Both calls return the destination pointer, so indexing into the result checks the write
    // itself.
    EXPECT_EQ(u'q', wmemset(units, u'q', 3)[2]);
    EXPECT_EQ(u'y', wmemcpy(units, u"xy", 2)[1]);
    // Only the failures with ERANGE or EINVAL are logged; the STRUNCATE from _TRUNCATE and the
    // bounded copies that succeed leave no entry.
    EXPECT_EQ((Calls{u"wcscat_s", u"wcscpy_s", u"wmemcpy_s"}), log.Take());
}

TEST(CrtWide, NumbersInWideText)
{
    char16_t* end = nullptr;
    // wcstol skips the leading space, accepts the 0x prefix in base 16, and stops at 'Z'.
    // 0x7fffffff is the largest value a 32-bit long holds.
    const char16_t* text = u" 0x7fffffffZ";
    EXPECT_EQ(0x7FFFFFFF, wcstol(text, &end, 16));
    EXPECT_EQ(u'Z', *end);
    errno = 0;
    // 99999999999 exceeds 32 bits, so wcstoul clamps to 0xFFFFFFFF and sets errno to ERANGE.
    EXPECT_EQ(0xFFFFFFFFu, wcstoul(u"99999999999", nullptr, 10));
    EXPECT_EQ(ERANGE, errno);
    // _wtoi stops at the first non-digit. _wtol on "x1" finds no leading digits and returns 0.
    EXPECT_EQ(-17, _wtoi(u"-17 dBm"));
    EXPECT_EQ(0, _wtol(u"x1"));
    {
        InvalidParameterLog log;
        // A null string returns 0, stores null through the end pointer, and logs one invalid
        // parameter.
        EXPECT_EQ(0u, wcstoul(nullptr, &end, 10));
        EXPECT_EQ(nullptr, end);
        EXPECT_EQ(Calls{u"wcstoul"}, log.Take());
    }

    char16_t digits[12];
    EXPECT_EQ(0, _itow_s(-255, digits, 10));
    EXPECT_EQ(std::u16string(u"-255"), digits);
    // Base 16 digits come out lowercase.
    EXPECT_EQ(0, _itow_s(255, digits, 16));
    EXPECT_EQ(std::u16string(u"ff"), digits);
}

} // namespace

namespace {

TEST(CrtWide, WideToSingleBytesIsBoundedAndTerminated)
{
    InvalidParameterLog log;
    struct Case {
        const char* what;
        std::u16string text;
        // size is the capacity of the destination in bytes; count is the most characters to
        // convert, or _TRUNCATE. converted counts the bytes written including the terminator:
        // "mcc=302" gives 8, and "Regu" cut to fit 5 bytes gives 5.
        size_t size, count;
        errno_t result;
        std::string out;
        size_t converted;
    } cases[] = {
        {"fits", u"mcc=302", 16, _TRUNCATE, 0, "mcc=302", 8},
        {"cut with _TRUNCATE", u"Regulatory", 5, _TRUNCATE, STRUNCATE, "Regu", 5},
        {"a count shorter than the text", u"302720", 16, 3, 0, "302", 4},
        {"a unit past the single bytes", u"a\u0100b", 16, _TRUNCATE, EILSEQ, "", static_cast<size_t>(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[16];
        // Filling with 'x' makes a missing terminator show up, because std::string(out) would then
        // run on into the x's.
        memset(out, 'x', sizeof(out));
        // The 99 proves converted is written in every case, including the EILSEQ case, which
        // stores (size_t)-1.
        size_t converted = 99;
        EXPECT_EQ(c.result, wcstombs_s(&converted, out, c.size, c.text.c_str(), c.count));
        EXPECT_EQ(c.out, std::string(out));
        EXPECT_EQ(c.converted, converted);
    }
    // Truncation and EILSEQ are ordinary results here: none of the four cases logs an invalid
    // parameter.
    EXPECT_TRUE(log.Take().empty());

    char small[4];
    // "toolong" needs 8 bytes and only 4 are there. Without _TRUNCATE the call fails with ERANGE
    // and zeroes small[0].
    EXPECT_EQ(ERANGE, wcstombs_s(nullptr, small, sizeof(small), u"toolong", 7));
    EXPECT_EQ('\0', small[0]);
    EXPECT_EQ(Calls{u"wcstombs_s"}, log.Take()) << "too small without _TRUNCATE is an invalid parameter";
}

} // namespace
