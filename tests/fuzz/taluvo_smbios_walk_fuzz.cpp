// The SMBIOS walk over an arbitrary structure table: it reads only inside the table, always ends, and
// reports only what lies wholly inside it. The model below walks the table on its own; the walk must
// end as the model ends (at a structure that runs past the end, at the end-of-table structure, at the
// system information or when the table runs out), and the system information's manufacturer and product
// it reports must be exactly the bytes of strings that lie inside that structure's string set, inside
// the table.
#include <cstdint>
#include <string>
#include <vector>

#include <host/trace.h>

#include "IpcPcie.h"
#include "fuzz_check.h"

namespace
{

using fuzzcheck::Check;

struct Span {
    size_t offset;
    size_t length;
};

// Where the walk ends and the line it leaves ("" when the table runs out first).
struct WalkEnd {
    std::string line;
};

// String `number` (1-based, 0 for none) of the set [from, to): the strings follow one another, each
// ended by a NUL; a number past the set names the empty string.
Span SetString(const std::vector<uint8_t>& table, size_t from, size_t to, uint8_t number)
{
    size_t start = from;
    for (uint8_t n = 1; number != 0 && start < to; n++) {
        size_t stop = start;
        while (stop < to && table[stop] != 0)
            stop++;
        if (n == number)
            return {start, stop - start};
        start = stop + 1;
    }
    return {from, 0};
}

std::string Text(const std::vector<uint8_t>& table, Span span)
{
    // The string and the structure around it lie inside the table.
    Check(span.offset <= table.size() && span.length <= table.size() - span.offset);
    return std::string(table.begin() + long(span.offset), table.begin() + long(span.offset + span.length));
}

WalkEnd ModelWalk(const std::vector<uint8_t>& table)
{
    const size_t size = table.size();
    size_t at = 0;
    // A structure: type, formatted length (header included), handle, the rest of the formatted area,
    // then its string set up to a double NUL.
    while (size - at >= 4) {
        const uint8_t type = table[at];
        const size_t formatted = table[at + 1];
        if (formatted < 4 || formatted > size - at)
            return {"SMBIOS structure at " + std::to_string(at) + " runs past the end"};
        // Without a double NUL the set runs to the table's end, whose last byte would begin it.
        const size_t strings = at + formatted;
        size_t end = strings;
        for (; end + 1 < size; end++)
            if (table[end] == 0 && table[end + 1] == 0)
                break;
        if (type == 127)
            return {"SMBIOS end of table"};
        if (type == 1) {
            auto field = [&](size_t offset) -> uint8_t {
                return offset < formatted ? table[at + offset] : 0;
            };
            return {"SMBIOS manufacturer \"" + Text(table, SetString(table, strings, end, field(4))) +
                    "\" product \"" + Text(table, SetString(table, strings, end, field(5))) + "\""};
        }
        at = end + 2;
        if (at > size)
            break;
    }
    return {""};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so a read past the table's end is a read past the allocation.
    std::vector<UCHAR> table(data, data + size);
    host::TraceClear();
    IpcSmbiosWalk(table.data(), static_cast<ULONG>(table.size()));
    const WalkEnd expected = ModelWalk(table);
    std::vector<std::string> lines;
    for (const host::TraceLine& line : host::TraceFind("SMBIOS "))
        lines.push_back(line.text);
    Check(lines.size() == (expected.line.empty() ? 0u : 1u));
    if (!expected.line.empty())
        Check(lines[0] == expected.line);
    return 0;
}
