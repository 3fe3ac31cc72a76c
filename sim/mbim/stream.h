// MBIM fragments out of a byte stream (a pseudo-terminal that stands for an MBIM control device): each
// client write is one whole fragment, and the stream is cut by the MessageLength at offset 4. A length
// outside 12..maxFragment cannot start a fragment. One beyond maxFragment (up to 64 KiB) is taken as the
// size of a write too long for the channel: that many bytes are dropped, however many reads they come
// in, and framing goes on after them. Any other length tells nothing: what is held is dropped, and
// framing starts again with the next read. A claim that was not true ends when the stream goes quiet.
#pragma once

#include "sim/mbim/mbim.h"

#include <optional>
#include <vector>

namespace sim::mbim
{

class StreamFramer
{
  public:
    explicit StreamFramer(size_t maxFragment) : max_(maxFragment) {}

    struct Dropped {
        size_t bytes = 0;    // how many bytes went
        uint32_t length = 0; // the MessageLength they claimed; 0 when too few bytes came to tell
    };
    struct Result {
        std::vector<Bytes> fragments; // whole fragments, in stream order
        std::vector<Dropped> dropped;
        size_t skipped = 0; // bytes that went as the rest of a fragment dropped before
    };

    // The bytes of one read.
    Result Feed(View bytes);
    // The stream has gone quiet: an unfinished fragment will not be finished (its bytes are dropped),
    // and no more bytes are skipped.
    std::optional<Dropped> Quiet();
    // Whether bytes are held or still to be skipped.
    bool Waiting() const { return !held_.empty() || skip_ != 0; }
    size_t Held() const { return held_.size(); }

  private:
    // The most bytes a length beyond the fragment size makes the framer skip.
    static constexpr size_t kMostSkipped = 64 * 1024;

    size_t max_;
    Bytes held_;
    size_t skip_ = 0;
};

} // namespace sim::mbim
