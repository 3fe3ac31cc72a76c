// Large byte blocks kept for reuse. On the machines the host runs on, a page the process has not used
// before is dear (each first touch traps to the hypervisor), and a megabyte's request buffer made fresh
// per request would be mapped, faulted in and unmapped again every time. A block given back waits in a
// queue before it is handed out again, poisoned under ASan so that a touch after its owner let it go
// still reports; a block taken is addressable only up to the size asked for. Blocks below the first size
// class come from the heap as usual; from it on they are aligned to the power of two that holds them (up
// to 256 MiB; page-aligned past it).
#pragma once

#include <ntdef.h>

#include <cstddef>
#include <utility>

namespace host
{

// The smallest block that is recycled: a page.
inline constexpr size_t kRecycledFrom = 4096;

// A block of at least `size` bytes (not zero-filled), null when there is no memory for it; give it back
// with the same size.
void* RecycledTake(size_t size);
void RecycledGive(void* block, size_t size);

// A byte buffer on recycled blocks, with the vector operations the host's buffers use; its fills and
// copies are single memory operations.
class RecycledBytes
{
  public:
    RecycledBytes() = default;
    explicit RecycledBytes(size_t count, UCHAR value = 0) { assign(count, value); }
    RecycledBytes(const UCHAR* from, const UCHAR* to) { assign(from, to); }
    RecycledBytes(const RecycledBytes& other) { assign(other.begin(), other.end()); }
    RecycledBytes(RecycledBytes&& other) noexcept { swap(other); }
    RecycledBytes& operator=(RecycledBytes other) noexcept
    {
        swap(other);
        return *this;
    }
    ~RecycledBytes() { RecycledGive(data_, capacity_); }

    UCHAR* data() { return data_; }
    const UCHAR* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    UCHAR* begin() { return data_; }
    UCHAR* end() { return data_ + size_; }
    const UCHAR* begin() const { return data_; }
    const UCHAR* end() const { return data_ + size_; }
    UCHAR& operator[](size_t index) { return data_[index]; }
    const UCHAR& operator[](size_t index) const { return data_[index]; }

    void clear() { size_ = 0; }
    void reserve(size_t count);
    void resize(size_t count, UCHAR value = 0);
    // Sizes the buffer to `count` bytes, leaving the bytes past the old size as the block has them.
    void resize_for_overwrite(size_t count);
    void assign(size_t count, UCHAR value);
    void assign(const UCHAR* from, const UCHAR* to);
    void append(const UCHAR* from, size_t count);
    // As append, with room for `room` bytes in all made by the same growth (at most one block taken).
    void append(const UCHAR* from, size_t count, size_t room);
    // Drops the first `count` bytes, moving the rest to the front.
    void erase_front(size_t count);
    void swap(RecycledBytes& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    void Grow(size_t count, const UCHAR* from, size_t added);

    UCHAR* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace host
