// The raw MBIM channel's framing over arbitrary client bytes. Input: the first byte picks how the rest is
// cut into reads (1..256 bytes each). Whatever arrives, every fragment handed on carries its own length
// within 12..2048, a drop never takes more than a too-long length claims, and the bytes handed on,
// dropped, skipped and still held account for every byte fed.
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
        size_t out = r.skipped;
        for (const Bytes& f : r.fragments) {
            fuzzcheck::Check(f.size() >= kHeaderSize && f.size() <= 2048);
            fuzzcheck::Check(ReadU32(f, 4) == f.size());
            out += f.size();
        }
        for (const StreamFramer::Dropped& d : r.dropped) {
            fuzzcheck::Check(d.length < kHeaderSize || d.length > 2048);
            fuzzcheck::Check(d.bytes != 0 && (d.length < kHeaderSize || d.bytes <= d.length));
            out += d.bytes;
        }
        fuzzcheck::Check(heldBefore + read.size() == out + framer.Held());
        accounted += out;
    }
    if (std::optional<StreamFramer::Dropped> held = framer.Quiet())
        accounted += held->bytes;
    fuzzcheck::Check(accounted == rest.size());
    return 0;
}
