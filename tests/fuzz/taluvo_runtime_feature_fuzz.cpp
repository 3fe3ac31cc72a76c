// The runtime-feature lookup over arbitrary contents of the modem-written runtime area: the walk and the
// copy read only inside the area, an entry found is the one asked for and stands where the walk can
// reach in its own set, and a copy that succeeds took exactly the entry's data from inside its set.
//
// Input: byte 0 the feature asked for; byte 1 bit 0 the set (second when set); bytes 2-3 the size of
// the caller's buffer; the rest the area from its start (zeros after it).
#include <host/host.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "runtime_area.h"

namespace
{

using fuzzcheck::Check;

taluvotest::RuntimeArea* g_area;

u32 ReadU32(const u8* at)
{
    u32 v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::Start(host::Config{});
    g_area = new taluvotest::RuntimeArea();
    Check(g_area->Ready());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const u8 wanted = data[0];
    const bool second = (data[1] & 1) != 0;
    const u32 room = (u32)(data[2] | data[3] << 8);
    g_area->Clear();
    std::memcpy(g_area->Area(), data + 4, std::min<size_t>(size - 4, MD_RUNTIME_AREA_SIZE));

    struct md_runtime_entry* entry = md_runtime_feature(0, wanted, second);
    if (entry == nullptr)
        return 0;
    // The first entry, or the second behind a first of at most 16 bytes.
    const u8* set = g_area->Set(second);
    const u8* at = reinterpret_cast<const u8*>(entry);
    Check(at[0] == wanted);
    Check(at == set || (set[0] != wanted && ReadU32(set + 4) <= 16 && at == set + 8 + ReadU32(set + 4)));

    // An exact buffer, so a copy past the caller's size is a write past the allocation.
    std::vector<u8> out(room);
    const int result = md_runtime_feature_copy(0, entry, out.data(), room);
    const u32 length = ReadU32(at + 4);
    const bool fits = length != 0 && length <= room && length <= (u32)(set + MD_RUNTIME_SET_SIZE - at) - 8;
    Check(result == (fits ? 0 : -14));
    if (result == 0)
        Check(std::memcmp(out.data(), at + 8, length) == 0);
    return 0;
}
