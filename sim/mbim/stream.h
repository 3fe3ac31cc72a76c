// MBIM fragments out of a byte stream (a pseudo-terminal that stands for an MBIM control device): each
// client write is one whole fragment, and the stream is cut by the MessageLength at offset 4. A length
// outside 12..maxFragment cannot start a fragment: what is held is dropped, and framing starts again
// with the bytes of the next read (the client's next write).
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
        size_t bytes = 0;   // how many bytes went
        uint32_t length = 0; // the MessageLength they claimed; 0 when too few bytes came to tell
    };
    struct Result {
        std::vector<Bytes> fragments; // whole fragments, in stream order
        std::optional<Dropped> dropped;
    };

    // The bytes of one read.
    Result Feed(View bytes);
    // Drops the bytes of an unfinished fragment (the caller decides it will not be finished).
    std::optional<Dropped> DropHeld();
    size_t Held() const { return held_.size(); }

  private:
    size_t max_;
    Bytes held_;
};

} // namespace sim::mbim
