// Bounded string functions. Every function validates the destination first: none, no room or more than
// NTSTRSAFE_MAX_CCH characters is STATUS_INVALID_PARAMETER. A result that does not fit is truncated,
// terminated and STATUS_BUFFER_OVERFLOW. A null source or format is STATUS_INVALID_PARAMETER (the real
// functions fault on it); Copy and Printf then leave an empty string, Cat leaves the destination alone.
#include <ntstrsafe.h>

#include <host/format.h>

#include <cstring>
#include <vector>

namespace {

// Length also uses this for the string it measures, so a zero cchMax or one above
// NTSTRSAFE_MAX_CCH fails there too.
template <typename Char>
bool ValidDestination(const Char* dest, size_t cch)
{
    return dest != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// Any destination with a pointer and at least one character is emptied, even one whose size
// exceeded the limit, so a caller that ignores the status still reads a terminated string.
template <typename Char>
NTSTATUS Refuse(Char* dest, size_t cch)
{
    if (dest != nullptr && cch != 0)
        dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
}

// Stops at whichever comes first: the source's terminator, maxCopy characters or a full
// destination. Overflow is reported only while another source character remains, so a source of
// exactly cch-1 characters succeeds. With cch 4 and "hello", 'h', 'e' and 'l' are copied, and at i
// 3 the terminator goes in, leaving "hel" and STATUS_BUFFER_OVERFLOW. With maxCopy 2, "hello" into
// a larger buffer gives "he" and success.
template <typename Char>
NTSTATUS CopyN(Char* dest, size_t cch, const Char* src, size_t maxCopy)
{
    if (!ValidDestination(dest, cch) || src == nullptr || maxCopy > NTSTRSAFE_MAX_CCH)
        return Refuse(dest, cch);
    size_t i = 0;
    for (; i < maxCopy && src[i] != 0; i++) {
        if (i + 1 == cch) {
            dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        dest[i] = src[i];
    }
    dest[i] = 0;
    return STATUS_SUCCESS;
}

// The count excludes the terminator. Zeroing *length first means every failure reports 0. With
// cchMax 3 and "abc", three characters are read without a terminator, so the result is
// STATUS_INVALID_PARAMETER.
template <typename Char>
NTSTATUS Length(const Char* psz, size_t cchMax, size_t* length)
{
    if (length != nullptr)
        *length = 0;
    if (!ValidDestination(psz, cchMax))
        return STATUS_INVALID_PARAMETER;
    for (size_t i = 0; i < cchMax; i++)
        if (psz[i] == 0) {
            if (length != nullptr)
                *length = i;
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_PARAMETER; // not terminated within the limit
}

// Length both validates the destination and finds its end. An unterminated destination fails
// before anything is written, and since used < cch, at least one character remains for CopyN. With
// cch 8, "abc" and source "defgh", five slots are left, giving "abcdefg" and
// STATUS_BUFFER_OVERFLOW.
template <typename Char>
NTSTATUS Cat(Char* dest, size_t cch, const Char* src)
{
    size_t used;
    if (src == nullptr || !NT_SUCCESS(Length(dest, cch, &used)))
        return STATUS_INVALID_PARAMETER;
    return CopyN(dest + used, cch - used, src, NTSTRSAFE_MAX_CCH);
}

// A returned length of cch or more is taken as a result that did not fit, and kFormatRefused
// becomes STATUS_INVALID_PARAMETER.
template <typename Char>
NTSTATUS VPrintf(Char* dest, size_t cch, const Char* format, va_list args)
{
    if (!ValidDestination(dest, cch) || format == nullptr)
        return Refuse(dest, cch);
    size_t length = host::FormatV(dest, cch, format, args);
    if (length == host::kFormatRefused)
        return STATUS_INVALID_PARAMETER;
    return length < cch ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Byte counts that are not a whole number of characters round down, as the real functions do.
template <typename Char>
size_t Cch(size_t cb)
{
    // For WCHAR, 7 bytes give 3 characters.
    return cb / sizeof(Char);
}

} // namespace

extern "C" {

NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList)
{
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList)
{
    return VPrintf(pszDest, Cch<CHAR>(cbDest), pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList)
{
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

// A byte size of 1 becomes 0 characters here and is refused as having no room.
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList)
{
    return VPrintf(pszDest, Cch<WCHAR>(cbDest), pszFormat, argList);
}

// The variadic forms only gather their arguments for the va_list forms.
#define STRSAFE_VARIADIC_PRINTF(Name, VName, Char, Size)                                                   \
    NTSTATUS Name(Char* pszDest, size_t Size, const Char* pszFormat, ...)                                  \
    {                                                                                                      \
        va_list args;                                                                                      \
        va_start(args, pszFormat);                                                                         \
        NTSTATUS status = VName(pszDest, Size, pszFormat, args);                                           \
        va_end(args);                                                                                      \
        return status;                                                                                     \
    }

// The byte forms pass their byte count unchanged to their va_list forms, which convert it.
STRSAFE_VARIADIC_PRINTF(RtlStringCchPrintfA, RtlStringCchVPrintfA, CHAR, cchDest)
STRSAFE_VARIADIC_PRINTF(RtlStringCbPrintfA, RtlStringCbVPrintfA, CHAR, cbDest)
STRSAFE_VARIADIC_PRINTF(RtlStringCchPrintfW, RtlStringCchVPrintfW, WCHAR, cchDest)
STRSAFE_VARIADIC_PRINTF(RtlStringCbPrintfW, RtlStringCbVPrintfW, WCHAR, cbDest)

// A counted string holds no terminator: the text fills up to MaximumLength bytes and Length counts it.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...)
{
    if (DestinationString == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Length is cleared before the other checks, so every later failure leaves an empty counted
    // string.
    DestinationString->Length = 0;
    size_t cch = Cch<WCHAR>(DestinationString->MaximumLength);
    if (DestinationString->Buffer == nullptr || cch == 0 || pszFormat == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The extra character gives VPrintf's terminator room after a full cch characters. With
    // MaximumLength 10, cch is 5 and the buffer holds 6. A 5-character result fits with success
    // and fills all 10 bytes. A 7-character result is cut to 5 with STATUS_BUFFER_OVERFLOW.
    std::vector<WCHAR> text(cch + 1);
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(text.data(), text.size(), pszFormat, args);
    va_end(args);
    // Overflow goes on to copy the truncated text; only a refused destination or format stops
    // here.
    if (status == STATUS_INVALID_PARAMETER)
        return status;
    size_t length = 0;
    // Bounded by cch so the copy never exceeds MaximumLength, which also keeps Length within a
    // USHORT.
    while (length < cch && text[length] != 0)
        length++;
    memcpy(DestinationString->Buffer, text.data(), length * sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return status;
}

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc)
{
    return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc)
{
    return CopyN(pszDest, Cch<CHAR>(cbDest), pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc)
{
    return CopyN(pszDest, Cch<WCHAR>(cbDest), pszSrc, NTSTRSAFE_MAX_CCH);
}

// A cchToCopy above NTSTRSAFE_MAX_CCH is refused and empties the destination.
NTSTATUS RtlStringCchCopyNA(PSTR pszDest, size_t cchDest, PCSTR pszSrc, size_t cchToCopy)
{
    return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCbCopyNA(PSTR pszDest, size_t cbDest, PCSTR pszSrc, size_t cbToCopy)
{
    return CopyN(pszDest, Cch<CHAR>(cbDest), pszSrc, Cch<CHAR>(cbToCopy));
}

NTSTATUS RtlStringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy)
{
    return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

// Both sizes round down, so a cbToCopy of 5 copies at most 2 characters.
NTSTATUS RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy)
{
    return CopyN(pszDest, Cch<WCHAR>(cbDest), pszSrc, Cch<WCHAR>(cbToCopy));
}

NTSTATUS RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) { return Cat(pszDest, cchDest, pszSrc); }

NTSTATUS RtlStringCbCatA(PSTR pszDest, size_t cbDest, PCSTR pszSrc)
{
    return Cat(pszDest, Cch<CHAR>(cbDest), pszSrc);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) { return Cat(pszDest, cchDest, pszSrc); }

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc)
{
    return Cat(pszDest, Cch<WCHAR>(cbDest), pszSrc);
}

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}

// CHAR is one byte, so the character count is already the byte count.
NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t* pcbLength)
{
    return Length(psz, Cch<CHAR>(cbMax), pcbLength);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    // L"abc" counts 3 characters and is reported as 6 bytes. After a failure the zeroed count
    // stays 0.
    NTSTATUS status = Length(psz, Cch<WCHAR>(cbMax), pcbLength);
    if (pcbLength != nullptr)
        *pcbLength *= sizeof(WCHAR);
    return status;
}

} // extern "C"
