// The recycled blocks: power-of-two classes from 128 KiB (where the sanitizer's heap maps each block
// anew) to 256 MiB (the pool's largest ring with its header still lands one class up, on the heap), a
// queue of given-back blocks, and the blocks ready to hand out, oldest first: when they pass their bound
// the oldest go back to the heap, so blocks of a size no longer asked for make way for those in use.
// Under ASan a buffer's bytes past its size stay poisoned where its operations left them so (after it
// grows into a new block, is sized anew or drops bytes): a read past what its owner put there reports
// even when the block is larger, and nothing is zero-filled to make up for it.
#include <host/recycled.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace host
{
namespace
{

constexpr int kFirstClass = 17;
constexpr int kLastClass = 28;
static_assert(kRecycledFrom == size_t(1) << kFirstClass);
constexpr size_t kQueued = size_t(64) << 20; // bytes waiting before the oldest becomes ready
// Bytes ready beyond which the oldest go back to the heap: room for one block of the last class, whose
// pages are resident only as far as its users touched them.
constexpr size_t kReady = size_t(1) << kLastClass;
constexpr std::align_val_t kPage{4096};

struct Queued {
    void* block;
    int sizeClass;
};

struct Recycler {
    std::mutex lock;
    std::deque<Queued> queue;
    size_t queuedBytes = 0;
    std::deque<Queued> ready; // oldest first; a take searches from the newest
    size_t readyBytes = 0;
};

Recycler& R()
{
    static Recycler* recycler = new Recycler; // lives until exit: blocks may be given back by late threads
    return *recycler;
}

// The class a block of `size` bytes comes from, 0 below the first class (the plain heap) and past the
// last one (page-aligned heap blocks).
int ClassOf(size_t size)
{
    if (size < kRecycledFrom || size > (size_t(1) << kLastClass))
        return 0;
    return std::bit_width(size - 1);
}

} // namespace

void* RecycledTake(size_t size)
{
    if (size < kRecycledFrom)
        return ::operator new(size, std::nothrow);
    int sizeClass = ClassOf(size);
    if (sizeClass == 0)
        return ::operator new(size, kPage, std::nothrow);
    void* block = nullptr;
    {
        Recycler& r = R();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = std::find_if(r.ready.rbegin(), r.ready.rend(),
                               [sizeClass](const Queued& ready) { return ready.sizeClass == sizeClass; });
        if (it != r.ready.rend()) {
            block = it->block;
            r.ready.erase(std::next(it).base());
            r.readyBytes -= size_t(1) << sizeClass;
        }
    }
    if (block == nullptr)
        block = ::operator new(size_t(1) << sizeClass, kPage, std::nothrow);
    if (block == nullptr)
        return nullptr;
    // Past the size asked for stays poisoned: an overrun reports as it would on a block of its own size.
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + size, (size_t(1) << sizeClass) - size);
    return block;
}

void RecycledGive(void* block, size_t size)
{
    if (block == nullptr)
        return;
    if (size < kRecycledFrom) {
        ::operator delete(block);
        return;
    }
    int sizeClass = ClassOf(size);
    if (sizeClass == 0) {
        ::operator delete(block, kPage);
        return;
    }
    ASAN_POISON_MEMORY_REGION(block, size_t(1) << sizeClass);
    std::vector<Queued> freed;
    {
        Recycler& r = R();
        std::lock_guard<std::mutex> guard(r.lock);
        r.queue.push_back(Queued{block, sizeClass});
        r.queuedBytes += size_t(1) << sizeClass;
        while (r.queuedBytes > kQueued) {
            Queued oldest = r.queue.front();
            r.queue.pop_front();
            size_t bytes = size_t(1) << oldest.sizeClass;
            r.queuedBytes -= bytes;
            r.ready.push_back(oldest);
            r.readyBytes += bytes;
        }
        while (r.readyBytes > kReady) {
            freed.push_back(r.ready.front());
            r.ready.pop_front();
            r.readyBytes -= size_t(1) << freed.back().sizeClass;
        }
    }
    for (const Queued& gone : freed) {
        ASAN_UNPOISON_MEMORY_REGION(gone.block, size_t(1) << gone.sizeClass);
        ::operator delete(gone.block, kPage);
    }
}

void RecycledBytes::reserve(size_t count)
{
    if (count > capacity_)
        Grow(count, nullptr, 0);
}

// Moves to a block of at least `count` bytes, the new bytes from `from` (which may lie in the old block)
// placed after the kept ones.
void RecycledBytes::Grow(size_t count, const UCHAR* from, size_t added)
{
    // Growing by half again at least keeps appends linear.
    size_t capacity = std::max(count, capacity_ + capacity_ / 2);
    auto* grown = static_cast<UCHAR*>(RecycledTake(capacity));
    if (grown == nullptr)
        throw std::bad_alloc(); // as a vector would
    if (size_ != 0)
        memcpy(grown, data_, size_);
    if (added != 0)
        memcpy(grown + size_, from, added);
    RecycledGive(data_, capacity_);
    data_ = grown;
    capacity_ = capacity;
    size_ += added;
    ASAN_POISON_MEMORY_REGION(data_ + size_, capacity_ - size_);
}

void RecycledBytes::resize_for_overwrite(size_t count)
{
    reserve(count);
    if (count > size_)
        ASAN_UNPOISON_MEMORY_REGION(data_ + size_, count - size_);
    ASAN_POISON_MEMORY_REGION(data_ + count, capacity_ - count);
    size_ = count;
}

void RecycledBytes::resize(size_t count, UCHAR value)
{
    size_t kept = size_;
    resize_for_overwrite(count);
    if (count > kept)
        memset(data_ + kept, value, count - kept);
}

void RecycledBytes::assign(size_t count, UCHAR value)
{
    size_ = 0;
    resize(count, value);
}

void RecycledBytes::assign(const UCHAR* from, const UCHAR* to)
{
    size_ = 0;
    append(from, size_t(to - from));
}

void RecycledBytes::append(const UCHAR* from, size_t count)
{
    if (count == 0)
        return;
    if (size_ + count > capacity_) {
        Grow(size_ + count, from, count);
        return;
    }
    ASAN_UNPOISON_MEMORY_REGION(data_ + size_, count);
    memmove(data_ + size_, from, count);
    size_ += count;
}

void RecycledBytes::erase_front(size_t count)
{
    count = std::min(count, size_);
    if (count != 0 && count != size_)
        memmove(data_, data_ + count, size_ - count);
    size_ -= count;
    ASAN_POISON_MEMORY_REGION(data_ + size_, count);
}

} // namespace host
