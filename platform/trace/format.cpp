// The Windows-semantics formatter: one core over the format's character type.
#include <host/format.h>
#include <host/utf.h>

#include <ntdef.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace host {
namespace {

// A bounded output that keeps counting past its end, so that the caller learns the full length.
template <typename Char>
class Output {
public:
    // A null buffer forces the capacity to 0, so nothing is ever stored and only the length is
    // counted. The limit keeps one unit for the terminator: capacity 8 holds 7 units of text, and
    // capacity 0 or 1 holds none.
    Output(Char* out, size_t capacity)
        : out_(out), capacity_(out ? capacity : 0), limit_(capacity_ ? capacity_ - 1 : 0)
    {
    }

    void Put(Char c)
    {
        // The unit is stored only below the limit, but it is always counted. With limit 3, putting
        // "hello" stores "hel" and Length() reports 5.
        if (length_ < limit_)
            out_[length_] = c;
        length_++;
    }

    void Fill(Char c, size_t count)
    {
        // Filling starts at the current length and stops at the limit or after `count` units,
        // whichever comes first. The length still grows by the whole count.
        for (size_t i = length_; i < limit_ && i < length_ + count; i++)
            out_[i] = c;
        length_ += count;
    }

    void Append(const Char* text, size_t count)
    {
        // Only the part that fits is copied. With limit 7, length 5 and count 4, two units are
        // copied and the length becomes 9.
        if (length_ < limit_)
            memcpy(out_ + length_, text, std::min(count, limit_ - length_) * sizeof(Char));
        length_ += count;
    }

    // Digits, signs and other ASCII the formatter makes itself.
    void Ascii(const char* text, size_t count)
    {
        // When Char is one byte, the ASCII bytes already are output units. Otherwise each byte is
        // widened through unsigned char, so that no byte turns into a negative value.
        if constexpr (sizeof(Char) == 1) {
            Append(text, count);
        } else {
            for (size_t i = 0; i < count; i++)
                Put(static_cast<Char>(static_cast<unsigned char>(text[i])));
        }
    }
    void Ascii(std::string_view text) { Ascii(text.data(), text.size()); }

    void Reset() { length_ = 0; }
    size_t Length() const { return length_; }
    void Terminate()
    {
        // Writing at min(length, limit) ends a cut output at the buffer's last unit. With no
        // buffer (capacity 0) nothing is written.
        if (capacity_ > 0)
            out_[std::min(length_, limit_)] = 0;
    }

private:
    Char* out_;
    size_t capacity_;
    size_t limit_; // units that may hold text: the capacity less the terminator
    size_t length_ = 0;
};

// Run maps the length modifiers as follows: hh to Char8, h to Short, l to Long, ll, I, I64, z, j
// and t to Int64, I32 to Int32, L to LongDouble and w to Wide. Long and Wide also pick wide
// characters and strings.
enum class Size { None, Char8, Short, Long, Int32, Int64, LongDouble, Wide };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    // Run refuses a format whose width written in digits exceeds INT_MAX. A width taken from an
    // argument is the magnitude of that int.
    size_t width = 0;
    int precision = -1; // -1: none given
    Size size = Size::None;
};

template <typename Char>
bool IsDigit(Char c)
{
    return c >= '0' && c <= '9';
}

// Pads `length` units of content to the field width: spaces, or zeros with the '0' flag (Windows pads
// strings and characters with zeros too).
template <typename Char, typename Body>
void Padded(Output<Char>& out, const Spec& spec, size_t length, Body body)
{
    // Content at least as wide as the field gets no padding. With width 5 and length 3, the 2 pad
    // units go before the body. A left-aligned field pads with spaces after the body, even when
    // '0' is set.
    size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left)
        out.Fill(spec.zero ? '0' : ' ', pad);
    body();
    if (spec.left)
        out.Fill(' ', pad);
}

template <typename Src>
size_t BoundedLength(const Src* text, int precision)
{
    size_t length = 0;
    // A negative precision means no cut. With precision 0 the loop stops before reading text[0],
    // and precision 3 on "hello" gives 3.
    while ((precision < 0 || length < static_cast<size_t>(precision)) && text[length] != 0)
        length++;
    return length;
}

// Copies `count` units of `text`, converting between UTF-8 and UTF-16 when the widths differ.
template <typename Char, typename Src>
void WriteText(Output<Char>* out, const Src* text, size_t count, size_t* measured)
{
    // When both sides have the same width, the units are copied as they are, and the measured
    // length equals the source count.
    if constexpr (sizeof(Char) == sizeof(Src)) {
        if (out)
            out->Append(reinterpret_cast<const Char*>(text), count);
        if (measured)
            *measured = count;
    } else {
        const Src* end = text + count;
        size_t total = 0;
        Char units[4];
        while (text != end) {
            // Each decoded code point becomes at most four output units. The measured total is in
            // output units, so padding is based on what is actually written, not on the source's
            // units.
            size_t n = utf::Encode(utf::Decode(text, end), units);
            if (out)
                out->Append(units, n);
            total += n;
        }
        if (measured)
            *measured = total;
    }
}

template <typename Char, typename Src>
void EmitText(Output<Char>& out, const Spec& spec, const Src* text, size_t count)
{
    size_t length = 0;
    // The measuring pass runs only when a width is given. With width 0 no padding is possible, so
    // a second conversion would be wasted.
    if (spec.width > 0)
        WriteText<Char, Src>(nullptr, text, count, &length);
    Padded(out, spec, length, [&] { WriteText<Char, Src>(&out, text, count, nullptr); });
}

template <typename Char>
void EmitNull(Output<Char>& out, const Spec& spec)
{
    static const char kNull[] = "(null)";
    // "(null)" is cut by the precision like any other string: %.3s of a null pointer prints "(nu".
    EmitText(out, spec, kNull, BoundedLength(kNull, spec.precision));
}

template <typename Char>
void EmitInteger(Output<Char>& out, const Spec& spec, bool isSigned, bool negative, uint64_t magnitude,
                 unsigned base, bool upper)
{
    // 24 chars hold a 64-bit value in any of the bases used here; base 8 needs the most, 22
    // digits.
    char digits[24];
    size_t count = 0;
    // A zero value with precision 0 produces no digits at all, so %.0d of 0 prints only padding.
    // Otherwise digits are made least significant first and then reversed.
    if (!(magnitude == 0 && spec.precision == 0)) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[24];
        do {
            reversed[count++] = set[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
        for (size_t i = 0; i < count; i++)
            digits[i] = reversed[count - 1 - i];
    }
    // nonZero is false for no digits or for the single digit '0', so %#x of 0 prints "0" without
    // "0x".
    bool nonZero = count > 0 && !(count == 1 && digits[0] == '0');

    char prefix[2];
    size_t prefixLength = 0;
    // Only signed conversions get a sign: '-' wins over '+', which wins over ' '. Signed
    // conversions are always base 10 and "0x" comes only with base 16, so at most two prefix chars
    // are used.
    if (isSigned) {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (spec.plus)
            prefix[prefixLength++] = '+';
        else if (spec.space)
            prefix[prefixLength++] = ' ';
    }
    if (spec.alt && base == 16 && nonZero) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = upper ? 'X' : 'x';
    }

    size_t zeros = 0;
    // A given precision pads the digits up to that count and overrides the '0' flag. Otherwise '0'
    // fills the width between prefix and digits: %#08x of 255 has prefix "0x" and 2 digits, so it
    // gets 4 zeros and prints "0x0000ff".
    if (spec.precision >= 0) {
        if (static_cast<size_t>(spec.precision) > count)
            zeros = spec.precision - count;
    } else if (spec.zero && !spec.left && spec.width > prefixLength + count) {
        zeros = spec.width - prefixLength - count;
    }
    // '#' with octal makes sure the result starts with '0' by adding one zero only when none is
    // there yet. So %#.0o of 0 prints "0" and %#o of 8 prints "010".
    if (spec.alt && base == 8 && zeros == 0 && (count == 0 || digits[0] != '0'))
        zeros = 1;

    Spec field = spec;
    // Padded would otherwise pad with zeros in front of the prefix too.
    field.zero = false; // zeros are already counted in
    Padded(out, field, prefixLength + zeros + count, [&] {
        out.Ascii(prefix, prefixLength);
        out.Fill('0', zeros);
        out.Ascii(digits, count);
    });
}

// A string argument: `count` units at `data` (char or char16_t), or a null string.
struct TextArg {
    // A null data pointer means a null string, printed "(null)". The count is in units of the
    // string's own width.
    const void* data = nullptr;
    size_t count = 0;
};

// The arguments of a call, read from (a copy of) its va_list. Capture and Replay read the same
// sequence of values, so that a record made by one formats through the other exactly as the call would.
class VaArgs {
public:
    // Run and EmitWppExtension write text only for sources whose kEmit is true. Other sources just
    // consume the arguments in the same order.
    static constexpr bool kEmit = true;

    // Reading a copy leaves the caller's va_list where it was. The destructor's va_end pairs with
    // this va_copy.
    explicit VaArgs(va_list source) { va_copy(list_, source); }
    ~VaArgs() { va_end(list_); }
    VaArgs(const VaArgs&) = delete;
    VaArgs& operator=(const VaArgs&) = delete;

    int Int() { return va_arg(list_, int); }

    // hh and h values arrive promoted to int and are narrowed back before sign extension, so %hhd
    // of 255 gives -1. Only Int64 reads 64 bits; every other size reads an int.
    int64_t Signed(Size size)
    {
        switch (size) {
        case Size::Int64: return va_arg(list_, long long);
        case Size::Short: return static_cast<short>(va_arg(list_, int));
        case Size::Char8: return static_cast<signed char>(va_arg(list_, int));
        default: return va_arg(list_, int);
        }
    }

    // As with Signed, narrow sizes are cut back: %hhu of an argument of -1 gives 255.
    uint64_t Unsigned(Size size)
    {
        switch (size) {
        case Size::Int64: return va_arg(list_, unsigned long long);
        case Size::Short: return static_cast<unsigned short>(va_arg(list_, unsigned));
        case Size::Char8: return static_cast<unsigned char>(va_arg(list_, unsigned));
        default: return va_arg(list_, unsigned);
        }
    }

    // The pointer is widened to 64 bits, so Capture keeps it as one 8-byte item whatever the
    // pointer size.
    uint64_t Pointer() { return reinterpret_cast<uintptr_t>(va_arg(list_, void*)); }
    double Double() { return va_arg(list_, double); }
    long double LongDouble() { return va_arg(list_, long double); }

    // A terminated string cut at `precision` units, or (`counted`) an ANSI_STRING or UNICODE_STRING.
    TextArg Text(bool wide, bool counted, int precision)
    {
        const void* arg = va_arg(list_, const void*);
        if (arg == nullptr)
            return {};
        // Counted strings are cut by the precision too, in units of their own width.
        size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
        if (!counted) {
            // A terminated string is measured here, bounded by the precision, so with a precision
            // only that many units are read.
            if (wide)
                return {arg, BoundedLength(static_cast<const char16_t*>(arg), precision)};
            return {arg, BoundedLength(static_cast<const char*>(arg), precision)};
        }
        if (wide) {
            auto* string = static_cast<const UNICODE_STRING*>(arg);
            // A counted string whose Buffer is null reads as a null string. Its Length is in
            // bytes, so a UNICODE_STRING with Length 10 gives 5 units.
            if (string->Buffer == nullptr)
                return {};
            return {string->Buffer, std::min<size_t>(string->Length / sizeof(WCHAR), limit)};
        }
        auto* string = static_cast<const ANSI_STRING*>(arg);
        if (string->Buffer == nullptr)
            return {};
        return {string->Buffer, std::min<size_t>(string->Length, limit)};
    }

    // An argument pointing to `size` bytes (a GUID, a MAC address).
    const void* Bytes(size_t) { return va_arg(list_, const void*); }

private:
    va_list list_;
};

// Records are a sequence of 8-byte aligned items: raw values, and strings or pointed-to bytes as a
// 64-bit count (kNullItem for a null pointer) followed by the units.
constexpr uint64_t kNullItem = UINT64_MAX;
// Aligned rounds up to a multiple of 8: 5 becomes 8, 8 stays 8, 13 becomes 16.
constexpr size_t kItemAlign = 8;
// A string leaves room for the arguments after it (this much, or a quarter of a small record), so that
// a long string is cut instead.
constexpr size_t kRoomAfterText = 256;

size_t Aligned(size_t size)
{
    return (size + kItemAlign - 1) & ~(kItemAlign - 1);
}

// Reads the call's arguments and keeps them in a record, without formatting anything. Once an item
// does not fit, nothing more is kept and Replay reads zeros.
class Capture : public VaArgs {
public:
    static constexpr bool kEmit = false;

    // These methods hide VaArgs' methods of the same names (no virtual calls). Run instantiated
    // with Capture therefore calls these, and each forwards to VaArgs and keeps the value.
    Capture(va_list source, void* record, size_t capacity)
        : VaArgs(source), record_(static_cast<unsigned char*>(record)), capacity_(capacity)
    {
    }

    // Each value is kept at its own type's size, padded to 8 bytes. An int takes one item whose
    // first 4 bytes Replay's Take<int> reads back.
    int Int() { return Keep(VaArgs::Int()); }
    int64_t Signed(Size size) { return Keep(VaArgs::Signed(size)); }
    uint64_t Unsigned(Size size) { return Keep(VaArgs::Unsigned(size)); }
    uint64_t Pointer() { return Keep(VaArgs::Pointer()); }
    double Double() { return Keep(VaArgs::Double()); }
    // The x87 format fills 10 bytes of the object; the rest are kept as zeros, not as whatever the
    // stack held, so that a record holds no stray bytes.
    long double LongDouble()
    {
        long double value = VaArgs::LongDouble();
        unsigned char bytes[sizeof(long double)] = {};
        // A 64-bit mantissa means the x87 extended format, whose meaningful bytes are the first
        // 10. Any other long double format is copied whole.
        memcpy(bytes, &value, LDBL_MANT_DIG == 64 ? 10 : sizeof(long double));
        Put(bytes, sizeof(bytes));
        return value;
    }

    TextArg Text(bool wide, bool counted, int precision)
    {
        TextArg text = VaArgs::Text(wide, counted, precision);
        size_t unit = wide ? sizeof(char16_t) : 1;
        // The string's count is capped so that, after the count item and the string, room stays
        // for later arguments. With capacity 6400 and 16 bytes used, reserved is 16+8+256 = 280,
        // so a narrow string keeps at most 6120 units. With capacity 400 and none used, reserved
        // is 8+100 = 108, so at most 292.
        size_t reserved = used_ + kItemAlign + std::min(kRoomAfterText, capacity_ / 4);
        size_t count = std::min(text.count, capacity_ > reserved ? (capacity_ - reserved) / unit : 0);
        // The kept count is the cut length, and that is what Replay formats. A null pointer keeps
        // only the marker.
        Keep<uint64_t>(text.data ? count : kNullItem);
        if (text.data)
            Put(text.data, count * unit);
        return text;
    }

    const void* Bytes(size_t size)
    {
        const void* bytes = VaArgs::Bytes(size);
        // A null pointer keeps only the marker. Otherwise the size item comes first, then the
        // bytes padded to 8.
        Keep<uint64_t>(bytes ? size : kNullItem);
        if (bytes)
            Put(bytes, size);
        return bytes;
    }

    size_t Used() const { return used_; }

private:
    template <typename T>
    T Keep(T value)
    {
        Put(&value, sizeof(value));
        return value;
    }

    void Put(const void* data, size_t size)
    {
        size_t padded = Aligned(size);
        // Once one item fails, every later one is dropped even if it would fit, so the record
        // stays a prefix of the argument sequence. Replay then reads zeros beyond its end. used_
        // never exceeds capacity_, so the subtraction cannot wrap.
        if (full_ || padded > capacity_ - used_) {
            full_ = true;
            return;
        }
        memcpy(record_ + used_, data, size);
        // Padding bytes are zeroed so that a record holds nothing beyond its values.
        memset(record_ + used_ + size, 0, padded - size);
        used_ += padded;
    }

    unsigned char* record_;
    size_t capacity_;
    size_t used_ = 0;
    bool full_ = false;
};

// What a format reads from its arguments, in order: the parse of a literal format made once, so that a
// capture afterwards only reads and keeps the values. A format whose precision comes from an argument
// (".*") cuts its strings by that value and is not planned.
class Plan {
public:
    // Every method records a step and returns zero or a null string. Run therefore walks the
    // format exactly once, and Read can later repeat only the reads.
    static constexpr bool kEmit = false;

    enum class Op : uint8_t { Int, Signed, Unsigned, Pointer, Double, LongDouble, Text, Bytes };
    struct Step {
        Op op;
        Size size = Size::None;
        bool wide = false;
        bool counted = false;
        int precision = -1;
        size_t bytes = 0;
    };

    // The comma operator returns 0 after the step is recorded.
    int Int() { return Add({Op::Int}), 0; }
    int64_t Signed(Size size) { return Add({Op::Signed, size}), 0; }
    uint64_t Unsigned(Size size) { return Add({Op::Unsigned, size}), 0; }
    uint64_t Pointer() { return Add({Op::Pointer}), 0; }
    double Double() { return Add({Op::Double}), 0; }
    long double LongDouble() { return Add({Op::LongDouble}), 0; }
    TextArg Text(bool wide, bool counted, int precision)
    {
        Add({Op::Text, Size::None, wide, counted, precision});
        return {};
    }
    const void* Bytes(size_t size)
    {
        Add({Op::Bytes, Size::None, false, false, -1, size});
        return nullptr;
    }

    // Reads the arguments as the parse did; the source's answer for a refused format.
    template <typename Source>
    bool Read(Source& source) const
    {
        // The steps are replayed on the source in parse order. A refused plan still replays the
        // steps recorded before the refusal, then reports false.
        for (const Step& step : steps_) {
            switch (step.op) {
            case Op::Int: source.Int(); break;
            case Op::Signed: source.Signed(step.size); break;
            case Op::Unsigned: source.Unsigned(step.size); break;
            case Op::Pointer: source.Pointer(); break;
            case Op::Double: source.Double(); break;
            case Op::LongDouble: source.LongDouble(); break;
            case Op::Text: source.Text(step.wide, step.counted, step.precision); break;
            case Op::Bytes: source.Bytes(step.bytes); break;
            }
        }
        return !refused;
    }

    const char* format = nullptr;
    bool wpp = false;
    bool planned = false; // false: every capture parses the format
    bool refused = false;

private:
    void Add(const Step& step) { steps_.push_back(step); }

    std::vector<Step> steps_;
};

// Plans by format pointer, without a lock: a slot once set never changes. Plans live as long as the
// process, as the literals they describe do; a full table leaves further formats unplanned.
class Plans {
public:
    const Plan* Find(const char* format, bool wpp)
    {
        // A multiplicative hash of the pointer: the top kBits bits of the product give a start
        // slot from 0 to 4095.
        size_t start = (reinterpret_cast<uintptr_t>(format) >> 3) * 0x9E3779B97F4A7C15ull >> (64 - kBits);
        for (size_t i = 0; i < kProbes; i++) {
            // Linear probing over at most kProbes slots, wrapping around through the mask.
            std::atomic<const Plan*>& slot = slots_[(start + i) & (kSlots - 1)];
            const Plan* plan = slot.load(std::memory_order_acquire);
            if (plan == nullptr) {
                // On an empty slot a plan is made (parsing the format) and installed. When another
                // thread wins the exchange, the made plan is deleted, and compare_exchange has
                // loaded the winner into `plan` for the check below. Two threads may both parse,
                // but a slot keeps a single plan.
                const Plan* made = Make(format, wpp);
                if (slot.compare_exchange_strong(plan, made, std::memory_order_acq_rel))
                    return made;
                delete made;
            }
            if (plan->format == format && plan->wpp == wpp)
                return plan;
        }
        // Every probed slot held another format, so the caller parses this one itself.
        return nullptr;
    }

private:
    static constexpr size_t kBits = 12;
    static constexpr size_t kSlots = size_t(1) << kBits;
    static constexpr size_t kProbes = 16;

    static const Plan* Make(const char* format, bool wpp);

    std::atomic<const Plan*> slots_[kSlots] = {};
};

// Reads the arguments back from a record that Capture made.
class Replay {
public:
    static constexpr bool kEmit = true;

    // Items are taken in the same order and at the same padded sizes as Capture kept them.
    Replay(const void* record, size_t size) : record_(static_cast<const unsigned char*>(record)), size_(size) {}

    int Int() { return Take<int>(); }
    // The size is ignored: Capture kept the value already widened to 64 bits.
    int64_t Signed(Size) { return Take<int64_t>(); }
    uint64_t Unsigned(Size) { return Take<uint64_t>(); }
    uint64_t Pointer() { return Take<uint64_t>(); }
    double Double() { return Take<double>(); }
    long double LongDouble() { return Take<long double>(); }

    TextArg Text(bool wide, bool, int)
    {
        uint64_t count = Take<uint64_t>();
        if (count == kNullItem)
            return {};
        size_t unit = wide ? sizeof(char16_t) : 1;
        // Dividing the remaining bytes, rather than multiplying the count, keeps a corrupt count
        // from overflowing. A string that does not fit in what remains prints as empty rather than
        // as "(null)".
        const void* data = count <= (size_ - used_) / unit ? Span(count * unit) : nullptr;
        return data ? TextArg{data, static_cast<size_t>(count)} : TextArg{"", 0};
    }

    const void* Bytes(size_t size)
    {
        uint64_t kept = Take<uint64_t>();
        // Data is returned only when the kept size matches the request. A null marker or a missing
        // item yields null, printed "(null)".
        return kept == size ? Span(size) : nullptr;
    }

private:
    template <typename T>
    T Take()
    {
        T value{};
        // Past the record's end the value stays value-initialized, that is, zero.
        if (const void* data = Span(sizeof(T)))
            memcpy(&value, data, sizeof(T));
        return value;
    }

    const void* Span(size_t size)
    {
        size_t padded = Aligned(size);
        // used_ only advances within size_, so the subtraction cannot wrap.
        if (padded > size_ - used_)
            return nullptr;
        const void* data = record_ + used_;
        used_ += padded;
        return data;
    }

    const unsigned char* record_;
    size_t size_;
    size_t used_ = 0;
};

template <typename Char>
void EmitString(Output<Char>& out, const Spec& spec, const TextArg& text, bool wide)
{
    // A null string prints "(null)" whichever width it has.
    if (text.data == nullptr)
        EmitNull(out, spec);
    else if (wide)
        EmitText(out, spec, static_cast<const char16_t*>(text.data), text.count);
    else
        EmitText(out, spec, static_cast<const char*>(text.data), text.count);
}

template <typename Char, typename Value>
void EmitFloat(Output<Char>& out, const Spec& spec, Char conv, Value value)
{
    // A printf format is rebuilt from the spec's sign, space and '#' flags, then ".*", then 'L'
    // for long double: with '+' and 'f' it is "%+.*f". Width and '0' are left out and handled
    // below, so at most 9 chars are used.
    char format[16];
    size_t f = 0;
    format[f++] = '%';
    if (spec.plus)
        format[f++] = '+';
    if (spec.space)
        format[f++] = ' ';
    if (spec.alt)
        format[f++] = '#';
    format[f++] = '.';
    format[f++] = '*';
    if (spec.size == Size::LongDouble)
        format[f++] = 'L';
    format[f++] = static_cast<char>(conv);
    format[f] = 0;
    // %a without a precision prints the exact value; every other conversion defaults to 6 digits.
    int precision = spec.precision >= 0 ? spec.precision : ((conv == 'a' || conv == 'A') ? -1 : 6);

    char stack[256];
    std::string heap;
    char* text = stack;
    auto render = [&] {
        // Formatting goes first into 256 stack chars. When more is needed, as %f of 1e300 needs, a
        // heap string of the reported size is used and the value is formatted again. A negative
        // result counts as empty.
        int needed = snprintf(stack, sizeof(stack), format, precision, value);
        if (needed >= static_cast<int>(sizeof(stack))) {
            heap.resize(needed + 1);
            text = heap.data();
            snprintf(text, needed + 1, format, precision, value);
        }
        return needed;
    };
    int length = render();
    if (length < 0)
        length = 0;

    // Zeros go between the sign (and 0x) and the digits, and only for finite values.
    size_t head = 0;
    // head covers the sign and, for %a, the "0x" after a leading '0'. For "-0x1.8p+1", head is 3.
    if (length > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' '))
        head = 1;
    if ((conv == 'a' || conv == 'A') && length >= static_cast<int>(head + 2) && text[head] == '0')
        head += 2;
    // Only text ending in a digit gets zeros, so inf and nan, which end in a letter, are padded
    // with spaces. %08.2f of -3.14159 renders "-3.14", gets 3 zeros after the sign, and prints
    // "-0003.14".
    bool finite = length > 0 && IsDigit(text[length - 1]);
    size_t zeros = 0;
    if (spec.zero && !spec.left && finite && spec.width > static_cast<size_t>(length))
        zeros = spec.width - length;
    Spec field = spec;
    field.zero = false;
    Padded(out, field, length + zeros, [&] {
        out.Ascii(text, head);
        out.Fill('0', zeros);
        out.Ascii(text + head, length - head);
    });
}

// %!NAME! after the '%'; returns the position after the closing '!', or null for an unknown name.
template <typename Char, typename Source>
const Char* EmitWppExtension(Output<Char>& out, const Spec& spec, const Char* p, Source& args,
                             const FormatOptions& options)
{
    constexpr bool emit = Source::kEmit;
    char name[16];
    size_t n = 0;
    // p starts at the '!' before the name. A name of 15 or more chars, or one the format ends
    // inside, is refused.
    for (p++; *p != '!'; p++) {
        if (*p == 0 || n + 1 == sizeof(name))
            return nullptr;
        name[n++] = static_cast<char>(*p);
    }
    std::string_view id(name, n);
    char text[64];
    int length = -1;
    if (id == "FUNC") {
        // FUNC reads no argument and prints the caller-supplied function name, or nothing.
        const char* function = options.function ? options.function : "";
        if (emit)
            EmitText(out, spec, function, strlen(function));
    } else if (id == "STATUS" || id == "HRESULT") {
        // The value is read as an unsigned int and printed as "0x" plus 8 uppercase hex digits:
        // 255 prints "0x000000FF".
        unsigned value = static_cast<unsigned>(args.Unsigned(Size::None));
        if (emit)
            length = snprintf(text, sizeof(text), "0x%08X", value);
    } else if (id == "bool" || id == "BOOLEAN") {
        // "bool" prints lowercase words and "BOOLEAN" uppercase ones; any nonzero int counts as
        // true.
        int value = args.Int();
        if (emit)
            length = snprintf(text, sizeof(text), "%s",
                              id == "bool" ? (value ? "true" : "false") : (value ? "TRUE" : "FALSE"));
    } else if (id == "IPADDR") {
        ULONG address = static_cast<ULONG>(args.Unsigned(Size::None));
        // The address's bytes are printed in their memory order, lowest address first.
        auto* b = reinterpret_cast<const UCHAR*>(&address);
        if (emit)
            length = snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if (id == "GUID") {
        // While capturing, the 16 bytes are only kept. When emitting, a null pointer prints
        // "(null)" and otherwise the 36-char hyphenated uppercase form is printed, which fits in
        // `text`.
        auto* g = static_cast<const GUID*>(args.Bytes(sizeof(GUID)));
        if (!emit) {
        } else if (g == nullptr) {
            EmitNull(out, spec);
        } else {
            length = snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g->Data1,
                              g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4],
                              g->Data4[5], g->Data4[6], g->Data4[7]);
        }
    } else if (id == "MACADDR") {
        auto* m = static_cast<const UCHAR*>(args.Bytes(6));
        if (!emit) {
        } else if (m == nullptr) {
            EmitNull(out, spec);
        } else {
            length = snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        }
    } else {
        return nullptr;
    }
    // length stays -1 for FUNC, when not emitting, and after EmitNull; otherwise the text is
    // emitted and padded to the width.
    if (length >= 0)
        EmitText(out, spec, text, static_cast<size_t>(length));
    return p + 1;
}

// Walks the format, reading each argument from `args`; only a Source that emits writes text.
template <typename Char, typename Source>
bool Run(Output<Char>& out, const Char* p, Source& args, const FormatOptions& options)
{
    // The format's width decides which of %s and %S (and %c and %C) is wide. In a narrow format %s
    // is narrow and %S wide; in a wide format it is the reverse.
    constexpr bool wideFormat = sizeof(Char) == 2;
    constexpr bool emit = Source::kEmit;
    while (*p != 0) {
        if (*p != '%') {
            const Char* start = p;
            // A run of literal text up to the next '%' is copied in one Append.
            while (*p != 0 && *p != '%')
                p++;
            if (emit)
                out.Append(start, p - start);
            continue;
        }
        p++;
        Spec spec;
        // Flags may repeat and come in any order.
        for (;; p++) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alt = true;
            else if (*p == '0')
                spec.zero = true;
            else
                break;
        }
        if (*p == '*') {
            // The width is held in a long long so that negating INT_MIN cannot overflow. A
            // negative width means left alignment with its magnitude.
            long long width = args.Int();
            if (width < 0) {
                spec.left = true;
                width = -width;
            }
            spec.width = static_cast<size_t>(width);
            p++;
        } else {
            for (; IsDigit(*p); p++) {
                spec.width = spec.width * 10 + (*p - '0');
                // A width beyond INT_MAX refuses the whole format; the check inside the loop stops
                // the accumulation from overflowing.
                if (spec.width > INT_MAX)
                    return false;
            }
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                int precision = args.Int();
                // A negative precision from an argument counts as no precision at all.
                spec.precision = precision < 0 ? -1 : precision;
                p++;
            } else {
                // "%.f" has no digits and gives precision 0.
                long long precision = 0;
                for (; IsDigit(*p); p++) {
                    precision = precision * 10 + (*p - '0');
                    if (precision > INT_MAX)
                        return false;
                }
                spec.precision = static_cast<int>(precision);
            }
        }
        if (*p == 'h') {
            spec.size = p[1] == 'h' ? Size::Char8 : Size::Short;
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            spec.size = p[1] == 'l' ? Size::Int64 : Size::Long;
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'I') {
            // A bare 'I' means 64 bits; I32 and I64 consume their two digits.
            spec.size = Size::Int64;
            if (p[1] == '3' && p[2] == '2') {
                spec.size = Size::Int32;
                p += 2;
            } else if (p[1] == '6' && p[2] == '4') {
                p += 2;
            }
            p++;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            spec.size = Size::Int64;
            p++;
        } else if (*p == 'L') {
            spec.size = Size::LongDouble;
            p++;
        } else if (*p == 'w') {
            spec.size = Size::Wide;
            p++;
        }

        Char conv = *p;
        // A format ending inside a conversion is refused.
        if (conv == 0)
            return false;
        p++;
        // l and w select wide characters and strings, h and hh narrow ones. Without a size, the
        // format's own width decides.
        bool wideArg = spec.size == Size::Long || spec.size == Size::Wide;
        bool narrowArg = spec.size == Size::Short || spec.size == Size::Char8;
        switch (conv) {
        case '%':
            if (emit)
                out.Put('%');
            break;
        case '!':
            if (!options.wpp)
                return false;
            // p - 1 points back at the '!' just consumed, which EmitWppExtension steps over to
            // read the name.
            p = EmitWppExtension(out, spec, p - 1, args, options);
            if (p == nullptr)
                return false;
            break;
        case 'd':
        case 'i': {
            int64_t value = args.Signed(spec.size);
            // Negating in unsigned arithmetic handles INT64_MIN: its magnitude comes out as 2^63.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            if (emit)
                EmitInteger(out, spec, true, value < 0, magnitude, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t value = args.Unsigned(spec.size);
            if (emit)
                EmitInteger(out, spec, false, false, value, conv == 'o' ? 8 : conv == 'u' ? 10 : 16, conv == 'X');
            break;
        }
        case 'p': {
            Spec pointer = spec;
            // Pointers print as uppercase hex padded to two digits per byte, with "0x" only under
            // '#'. Because a precision is set, '0' has no effect, but the width still pads.
            pointer.precision = 2 * sizeof(void*);
            uint64_t value = args.Pointer();
            if (emit)
                EmitInteger(out, pointer, false, false, value, 16, true);
            break;
        }
        case 'c':
        case 'C': {
            int value = args.Int();
            // The value is cut to a single unit of the chosen width. The precision is cleared, so
            // %.0c still prints the character.
            bool wide = wideArg || (!narrowArg && ((conv == 'c') == wideFormat));
            Spec field = spec;
            field.precision = -1;
            if (!emit) {
            } else if (wide) {
                char16_t unit = static_cast<char16_t>(value);
                EmitText(out, field, &unit, 1);
            } else {
                char unit = static_cast<char>(value);
                EmitText(out, field, &unit, 1);
            }
            break;
        }
        case 's':
        case 'S': {
            bool wide = wideArg || (!narrowArg && ((conv == 's') == wideFormat));
            // The source cuts the string by the precision and measures it, so EmitString needs no
            // precision of its own.
            TextArg text = args.Text(wide, false, spec.precision);
            if (emit)
                EmitString(out, spec, text, wide);
            break;
        }
        case 'Z': {
            // %Z takes an ANSI_STRING, or a UNICODE_STRING with l or w.
            TextArg text = args.Text(wideArg, true, spec.precision);
            if (emit)
                EmitString(out, spec, text, wideArg);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // Only 'L' reads a long double; float arguments arrive promoted to double.
            if (spec.size == Size::LongDouble) {
                long double value = args.LongDouble();
                if (emit)
                    EmitFloat(out, spec, conv, value);
            } else {
                double value = args.Double();
                if (emit)
                    EmitFloat(out, spec, conv, value);
            }
            break;
        default:
            return false; // %n and anything unknown
        }
    }
    return true;
}

// Terminates what Run wrote, or empties it when the format was refused.
template <typename Char>
size_t Finish(Output<Char>& output, bool ok)
{
    // A refused format leaves an empty terminated buffer. Otherwise Length() is the full length,
    // which may reach or exceed the capacity when the text was cut.
    if (!ok)
        output.Reset();
    output.Terminate();
    return ok ? output.Length() : kFormatRefused;
}

template <typename Char>
size_t Format(Char* out, size_t capacity, const Char* format, va_list args, const FormatOptions& options)
{
    Output<Char> output(out, capacity);
    VaArgs source(args);
    // A null format is refused without reading any argument.
    return Finish(output, format != nullptr && Run(output, format, source, options));
}

const Plan* Plans::Make(const char* format, bool wpp)
{
    auto* plan = new Plan;
    plan->format = format;
    plan->wpp = wpp;
    // Any ".*" in the text, even in literal text, leaves the format unplanned, so every capture
    // parses it with real values.
    plan->planned = strstr(format, ".*") == nullptr;
    if (plan->planned) {
        Output<char> none(nullptr, 0);
        // The parse reads arguments from the Plan itself and writes into an output with no buffer.
        // A refusal is kept, so later captures refuse without parsing.
        plan->refused = !Run(none, format, *plan, FormatOptions{.wpp = wpp});
    }
    return plan;
}

} // namespace

// Instantiates the formatter for narrow formats and output.
size_t FormatV(char* out, size_t capacity, const char* format, va_list args, const FormatOptions& options)
{
    return Format(out, capacity, format, args, options);
}

// Instantiates the formatter for UTF-16 formats and output.
size_t FormatV(char16_t* out, size_t capacity, const char16_t* format, va_list args, const FormatOptions& options)
{
    return Format(out, capacity, format, args, options);
}

size_t FormatCapture(void* record, size_t capacity, const char* format, va_list args, const FormatOptions& options)
{
    Capture source(args, record, capacity);
    if (format == nullptr)
        return kFormatRefused;
    // Plans are keyed by the format's address, so `literal` requires text that lives, and never
    // changes, for the rest of the process. An unplanned format, or one that found no slot, falls
    // through to a full parse.
    if (options.literal) {
        static Plans* plans = new Plans; // lives until exit, as the literals do
        if (const Plan* plan = plans->Find(format, options.wpp); plan != nullptr && plan->planned)
            return plan->Read(source) ? source.Used() : kFormatRefused;
    }
    Output<char> none(nullptr, 0);
    // The format is parsed with an output that holds nothing, so only the record is written.
    return Run(none, format, source, options) ? source.Used() : kFormatRefused;
}

size_t FormatRecord(char* out, size_t capacity, const char* format, const void* record, size_t size,
                    const FormatOptions& options)
{
    // The format and wpp option must match the capture's: Replay takes items by position and
    // cannot check their types.
    Output<char> output(out, capacity);
    Replay source(record, size);
    return Finish(output, format != nullptr && Run(output, format, source, options));
}

} // namespace host
