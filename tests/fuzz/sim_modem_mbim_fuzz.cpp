// The modem's MBIM function over arbitrary host fragments. Input: byte 0 picks the MaxControlTransfer of
// the OPEN the run starts with (byte 0 below 8: no OPEN); then records of a 2-byte little-endian length
// and that many bytes, each one fragment handed to the function in a buffer of exactly its size. Every
// fragment it answers with is well formed and fits the transfer size, and the answers join into whole
// messages the parser accepts.
#include "sim/mbim/mbim.h"
#include "sim/modem/mbim_function.h"

#include <cstdint>
#include <cstdlib>

namespace
{

using namespace sim::mbim;

void Check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    sim::modem::MbimFunction function;
    size_t limit = sim::modem::MbimFunction::kMaxAnswerFragment;
    Reassembler joiner;
    auto take = [&](const std::vector<Bytes>& answers) {
        for (const Bytes& fragment : answers) {
            Check(CheckFragment(fragment));
            Check(fragment.size() <= limit);
            Reassembler::Result r = joiner.Feed(fragment);
            Check(r.error.empty());
            if (r.message)
                Check(Parse(*r.message).has_value());
        }
    };
    if (data[0] >= 8) {
        const uint32_t maxTransfer = 64 + (uint32_t(data[0]) - 8) * 16;
        take(function.Handle(BuildOpen(1, maxTransfer)));
        limit = std::min<size_t>(limit, maxTransfer);
    }
    size_t at = 1;
    while (size - at >= 2) {
        size_t length = data[at] | size_t(data[at + 1]) << 8;
        at += 2;
        length = std::min(length, size - at);
        Bytes fragment(data + at, data + at + length);
        at += length;
        take(function.Handle(fragment));
    }
    return 0;
}
