/*
 * Cuts the bytes of successive reads into whole MBIM fragments, keeping an unfinished fragment in
 * held_ across reads and counting in skip_ the bytes still owed by an oversized write; Feed drops
 * those owed bytes before framing, and Quiet ends both.
 */
#include "sim/mbim/stream.h"

#include <algorithm>

namespace sim::mbim
{

StreamFramer::Result StreamFramer::Feed(View bytes)
{
    Result result;
    // For example, with skip_ at 100, a 60-byte read is skipped whole and 40 stay owed.
    result.skipped = std::min(skip_, bytes.size());
    skip_ -= result.skipped;
    bytes = bytes.subspan(result.skipped);
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    size_t start = 0;
    // MessageLength ends at byte 8, so fewer bytes wait for the next read.
    while (held_.size() - start >= 8) {
        size_t left = held_.size() - start;
        uint32_t length = ReadU32(View(held_).subspan(start), 4);
        if (length > max_ && length <= kMostSkipped) {
            // A write too long for the channel: it goes whole, and what follows it is framed.
            result.dropped.push_back(Dropped{std::min<size_t>(left, length), length});
            if (left < length) {
                skip_ = length - left;
                start = held_.size();
                break;
            }
            start += length;
            continue;
        }
        if (length < kHeaderSize || length > max_) {
            // Nothing in what is held tells where the next fragment starts.
            result.dropped.push_back(Dropped{left, length});
            start = held_.size();
            break;
        }
        if (left < length)
            break;
        result.fragments.emplace_back(held_.begin() + start, held_.begin() + start + length);
        start += length;
    }
    // Only consumed bytes go, so a partial fragment stays in front for the next Feed.
    held_.erase(held_.begin(), held_.begin() + start);
    return result;
}

std::optional<StreamFramer::Dropped> StreamFramer::Quiet()
{
    skip_ = 0;
    if (held_.empty())
        return std::nullopt;
    Dropped dropped{held_.size(), held_.size() >= 8 ? ReadU32(held_, 4) : 0};
    held_.clear();
    return dropped;
}

} // namespace sim::mbim
