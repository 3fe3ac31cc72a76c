// The fuzz input read in order: little-endian values and byte runs, zeros once it runs out, so every
// input decodes to a whole sequence of operations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzzcheck {

class Reader
{
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint32_t Take(size_t bytes)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes && at_ < size_; i++)
            value |= uint32_t(data_[at_++]) << (8 * i);
        return value;
    }
    std::vector<uint8_t> Fill(size_t bytes)
    {
        std::vector<uint8_t> out(bytes, 0);
        size_t have = std::min(bytes, size_ - std::min(at_, size_));
        if (have != 0)
            memcpy(out.data(), data_ + at_, have);
        at_ += have;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzzcheck
