// Arbitrary content of the region table through its reader (and so its line parser): every item the
// reader fills stays inside its fields and terminated, and nothing is written past the items.
//
// The reader takes the file a byte at a time through the C runtime, so each lookup costs a pass over the
// whole input: one lookup per input, for the country code the input's length picks (of three).
#include "ril_sar.h"

#include <cstdint>
#include <cstring>
#include "fuzz_check.h"
#include "fuzz_current_directory.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::ReplaceFile("RegionMappingTable.xml", data, size);
    struct {
        line_tag_val items[SAR_LINE_ITEMS];
        uint8_t guard[32];
    } buffer;
    memset(&buffer, 0, sizeof(buffer));
    memset(buffer.guard, 0x5A, sizeof(buffer.guard));
    static const char* const kMccs[] = {"302", "310", "262"};
    mbim_sar_read_regulatory_info(kMccs[size % 3], 3, buffer.items, SAR_LINE_ITEMS);
    for (const line_tag_val& item : buffer.items) {
        Check(memchr(item.name, 0, sizeof(item.name)) != nullptr);
        Check(memchr(item.value, 0, sizeof(item.value)) != nullptr);
        Check(item.name_len <= SAR_TOKEN_CHARS + 1 && item.value_len <= SAR_TOKEN_CHARS + 1);
    }
    for (uint8_t byte : buffer.guard)
        Check(byte == 0x5A);
    return 0;
}
