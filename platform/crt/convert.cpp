// Text to integer and integer to text, with Windows' 32-bit long.
#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>

#include "text.h"

namespace wincrt {
namespace {

// Kept 64 bits wide so that Parse can compare magnitudes. ToSigned passes kLongMax + 1, so the
// magnitude of "-2147483648" parses without overflow.
constexpr uint64_t kLongMax = INT32_MAX;
constexpr uint64_t kUlongMax = UINT32_MAX;

// Decimal digits give 0 to 9, and letters that FoldCase gives as a to z give 10 to 35. Anything
// else gives 99, which is above every base up to 36, so any digit loop stops there.
template <typename Char>
int DigitValue(Char c)
{
    unsigned u = Unit(c);
    if (u >= '0' && u <= '9')
        return u - '0';
    u = FoldCase(c);
    return u >= 'a' && u <= 'z' ? u - 'a' + 10 : 99;
}

template <typename Char>
struct Parsed {
    // Stops growing once overflow is set, but later digits are still taken, so end moves past all
    // of them.
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false; // the magnitude passed `limit`
    const Char* end;       // the first character not taken; the text itself when there were no digits
};

// Whitespace, a sign, a radix prefix (base 0 or 16), then digits while they are below the base.
template <typename Char>
Parsed<Char> Parse(const Char* text, int base, uint64_t limit)
{
    Parsed<Char> result{};
    // With no digits, end stays at the text itself and not past any whitespace or sign, so "  -x"
    // reports nothing taken.
    result.end = text;
    const Char* p = text;
    // Takes the space and tab through carriage return, '\t' to '\r'.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    // Only one sign is taken, so "+-5" has no digits.
    if (*p == '-' || *p == '+')
        result.negative = *p++ == '-';
    // The prefix counts only when a hex digit follows it. In base 16, "0x" alone parses as 0, with
    // end just after the '0'.
    bool hexPrefix = p[0] == '0' && FoldCase(p[1]) == 'x' && DigitValue(p[2]) < 16;
    if ((base == 0 || base == 16) && hexPrefix) {
        base = 16;
        p += 2;
    } else if (base == 0) {
        // With base 0, a leading '0' means octal: "010" is 8, and "09" stops at '9' with the value
        // 0.
        base = *p == '0' ? 8 : 10;
    }
    const Char* digits = p;
    for (int d; (d = DigitValue(*p)) < base; p++) {
        // Tests magnitude * base + d > limit without overflowing. With limit 4294967295 in base
        // 10, magnitude 429496729 takes d = 5 but overflows on d = 6.
        if (result.magnitude > (limit - d) / base)
            result.overflow = true;
        else
            result.magnitude = result.magnitude * base + d;
    }
    if (p != digits)
        result.end = p;
    return result;
}

template <typename Char>
bool ValidBase(const char16_t* function, const Char* text, int base)
{
    // Null text and bases 1, negative or above 36 are refused, and the callers then return 0.
    if (text != nullptr && (base == 0 || (base >= 2 && base <= 36)))
        return true;
    InvalidParameter(function, EINVAL);
    return false;
}

template <typename Char>
void SetEnd(Char** end, const Char* value)
{
    if (end != nullptr)
        *end = const_cast<Char*>(value);
}

// strtol and its relatives over a signed 32-bit range (atoi's int and Windows' long are both 32 bits).
template <typename Char>
int32_t ToSigned(const char16_t* function, const Char* text, Char** end, int base)
{
    // Set before validation, so a refused call still reports that nothing was taken.
    SetEnd(end, text);
    if (!ValidBase(function, text, base))
        return 0;
    Parsed<Char> parsed = Parse(text, base, kLongMax + 1);
    SetEnd(end, parsed.end);
    // A positive 2147483648 fits the limit but not the type, so it clamps to INT32_MAX. Overflow
    // clamps by sign.
    if (parsed.overflow || (!parsed.negative && parsed.magnitude > kLongMax)) {
        errno = ERANGE;
        return parsed.negative ? INT32_MIN : INT32_MAX;
    }
    // The negation is done in 64 bits, so a magnitude of 2^31 becomes INT32_MIN without signed
    // overflow.
    return static_cast<int32_t>(parsed.negative ? -static_cast<int64_t>(parsed.magnitude) : parsed.magnitude);
}

template <typename Char>
uint32_t ToUnsigned(const char16_t* function, const Char* text, Char** end, int base)
{
    SetEnd(end, text);
    if (!ValidBase(function, text, base))
        return 0;
    Parsed<Char> parsed = Parse(text, base, kUlongMax);
    SetEnd(end, parsed.end);
    if (parsed.overflow) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    auto value = static_cast<uint32_t>(parsed.magnitude);
    // A negative result wraps: "-1" gives 4294967295, and "-4294967295" gives 1.
    return parsed.negative ? 0u - value : value;
}

template <typename Char>
errno_t ToText(const char16_t* function, uint64_t magnitude, bool negative, Char* buffer, size_t size,
               int radix)
{
    if (buffer == nullptr || size == 0)
        return InvalidParameter(function, EINVAL);
    // Emptied before the radix check, so a refused radix still leaves a terminated buffer.
    buffer[0] = 0;
    if (radix < 2 || radix > 36)
        return InvalidParameter(function, EINVAL);
    Char digits[64];
    size_t count = 0;
    // The do loop makes zero give "0". Digits come least significant first, and 64 of them hold
    // any 64-bit value in radix 2.
    do {
        unsigned d = magnitude % radix;
        digits[count++] = static_cast<Char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= radix;
    } while (magnitude != 0);
    // Digits, sign and terminator must all fit: -123 needs 5 units, so a size of 4 fails with
    // ERANGE and an empty buffer.
    if (count + negative + 1 > size)
        return InvalidParameter(function, ERANGE);
    Char* p = buffer;
    if (negative)
        *p++ = '-';
    while (count > 0)
        *p++ = digits[--count];
    *p = 0;
    return 0;
}

// A value's magnitude and sign as the radix shows it: signed in radix 10, two's complement otherwise.
template <typename Signed>
errno_t SignedToText(const char16_t* function, Signed value, auto* buffer, size_t size, int radix)
{
    using Unsigned = std::make_unsigned_t<Signed>;
    // Only radix 10 shows a sign. Otherwise the raw bits are written, so _itoa_s(-1, ..., 16)
    // gives "ffffffff".
    bool negative = radix == 10 && value < 0;
    Unsigned bits = static_cast<Unsigned>(value);
    // Negates in unsigned arithmetic: -5 gives bits 4294967291, and 0 minus that is 5. INT_MIN
    // gives 2147483648 with no overflow.
    return ToText(function, negative ? Unsigned(0) - bits : bits, negative, buffer, size, radix);
}

// The C library declares strtol, strtoul, atoi and atol as never taking null, which would let the
// compiler drop the runtime's null checks in their definitions; the text passes through here unseen.
const char* Unchecked(const char* text)
{
    asm("" : "+r"(text));
    return text;
}

} // namespace
} // namespace wincrt

using namespace wincrt;

extern "C" {

long strtol(const char* text, char** end, int base)
{
    return ToSigned(u"strtol", Unchecked(text), end, base);
}

// The result stays in the 32-bit range, whatever the width of unsigned long here.
unsigned long strtoul(const char* text, char** end, int base)
{
    return ToUnsigned(u"strtoul", Unchecked(text), end, base);
}

// atoi and atol still clamp and set errno to ERANGE on overflow.
int atoi(const char* text) { return ToSigned<char>(u"atoi", Unchecked(text), nullptr, 10); }
long atol(const char* text) { return ToSigned<char>(u"atol", Unchecked(text), nullptr, 10); }

errno_t _itoa_s(int value, char* buffer, size_t size, int radix)
{
    return SignedToText(u"_itoa_s", value, buffer, size, radix);
}

errno_t _ultoa_s(uint32_t value, char* buffer, size_t size, int radix)
{
    return ToText(u"_ultoa_s", value, false, buffer, size, radix);
}

errno_t _i64toa_s(int64_t value, char* buffer, size_t size, int radix)
{
    return SignedToText(u"_i64toa_s", value, buffer, size, radix);
}

errno_t _ui64toa_s(uint64_t value, char* buffer, size_t size, int radix)
{
    return ToText(u"_ui64toa_s", value, false, buffer, size, radix);
}

} // extern "C"

namespace wincrt16 {

int32_t wcstol(const char16_t* text, char16_t** end, int base)
{
    return ToSigned(u"wcstol", text, end, base);
}

uint32_t wcstoul(const char16_t* text, char16_t** end, int base)
{
    return ToUnsigned(u"wcstoul", text, end, base);
}

int _wtoi(const char16_t* text) { return ToSigned<char16_t>(u"_wtoi", text, nullptr, 10); }
int32_t _wtol(const char16_t* text) { return ToSigned<char16_t>(u"_wtol", text, nullptr, 10); }

errno_t _itow_s(int value, char16_t* buffer, size_t size, int radix)
{
    return SignedToText(u"_itow_s", value, buffer, size, radix);
}

} // namespace wincrt16

namespace wincrt16 {

// Each UTF-16 unit is copied as one byte. Any unit above 0xFF fails with EILSEQ, an emptied dest
// and converted set to (size_t)-1.
errno_t wcstombs_s(size_t* converted, char* dest, size_t size, const char16_t* src, size_t count)
{
    // Zeroed up front, so the refused calls below report nothing converted.
    if (converted != nullptr)
        *converted = 0;
    if (dest == nullptr || size == 0 || src == nullptr) {
        if (dest != nullptr && size > 0)
            dest[0] = '\0';
        return wincrt::InvalidParameter(u"wcstombs_s", EINVAL);
    }
    size_t n = 0;
    for (; n < count && src[n] != 0; ++n) {
        if (src[n] > 0xFF) {
            dest[0] = '\0';
            if (converted != nullptr)
                *converted = static_cast<size_t>(-1);
            return EILSEQ;
        }
        // No room is left for this unit and a terminator. With size 4 and "abcdef", _TRUNCATE
        // keeps "abc" and returns STRUNCATE with converted 4. Any other count empties dest and
        // fails with ERANGE.
        if (n + 1 >= size) {
            if (count == _TRUNCATE) {
                dest[n] = '\0';
                if (converted != nullptr)
                    *converted = n + 1;
                return STRUNCATE;
            }
            dest[0] = '\0';
            return wincrt::InvalidParameter(u"wcstombs_s", ERANGE);
        }
        dest[n] = static_cast<char>(src[n]);
    }
    dest[n] = '\0';
    // The count includes the terminator, so "ab" gives 3.
    if (converted != nullptr)
        *converted = n + 1;
    return 0;
}

} // namespace wincrt16
