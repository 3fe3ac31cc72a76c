#include "sim/mbim/stream.h"

namespace sim::mbim
{

StreamFramer::Result StreamFramer::Feed(View bytes)
{
    Result result;
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    size_t start = 0;
    while (held_.size() - start >= 8) {
        uint32_t length = ReadU32(View(held_).subspan(start), 4);
        if (length < kHeaderSize || length > max_) {
            // Nothing tells where the next fragment starts within what is held: resynchronise at the
            // next read.
            result.dropped = Dropped{held_.size() - start, length};
            held_.clear();
            return result;
        }
        if (held_.size() - start < length)
            break;
        result.fragments.emplace_back(held_.begin() + start, held_.begin() + start + length);
        start += length;
    }
    held_.erase(held_.begin(), held_.begin() + start);
    return result;
}

std::optional<StreamFramer::Dropped> StreamFramer::DropHeld()
{
    if (held_.empty())
        return std::nullopt;
    Dropped dropped{held_.size(), held_.size() >= 8 ? ReadU32(held_, 4) : 0};
    held_.clear();
    return dropped;
}

} // namespace sim::mbim
