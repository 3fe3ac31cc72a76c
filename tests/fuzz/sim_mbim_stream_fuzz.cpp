// The raw MBIM channel's framing over arbitrary client bytes. Input: the first byte picks how the rest is
// cut into reads (1..256 bytes each). Whatever arrives, every fragment handed on carries its own length
// within 12..2048, the bytes handed on, dropped and still held account for every byte fed, and nothing
// is held past a length that cannot be a fragment's.
#include "sim/mbim/stream.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace sim::mbim;
    if (size == 0)
        return 0;
    size_t step = size_t(data[0]) + 1;
    View rest(data + 1, size - 1);
    StreamFramer framer(2048);
    size_t accounted = 0;
    for (size_t at = 0; at < rest.size(); at += step) {
        View read = rest.subspan(at, std::min(step, rest.size() - at));
        size_t heldBefore = framer.Held();
        StreamFramer::Result r = framer.Feed(read);
        size_t out = 0;
        for (const Bytes& f : r.fragments) {
            fuzzcheck::Check(f.size() >= kHeaderSize && f.size() <= 2048);
            fuzzcheck::Check(ReadU32(f, 4) == f.size());
            out += f.size();
        }
        if (r.dropped) {
            fuzzcheck::Check(framer.Held() == 0);
            fuzzcheck::Check(r.dropped->length < kHeaderSize || r.dropped->length > 2048);
            out += r.dropped->bytes;
        }
        fuzzcheck::Check(heldBefore + read.size() == out + framer.Held());
        accounted += out;
    }
    if (std::optional<StreamFramer::Dropped> held = framer.DropHeld())
        accounted += held->bytes;
    fuzzcheck::Check(accounted == rest.size());
    return 0;
}
