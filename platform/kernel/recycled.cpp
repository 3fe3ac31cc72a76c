// The recycled blocks: power-of-two classes from a page to 256 MiB (the pool's largest ring with its header
// still lands one class up, on the heap), each block aligned to its class's size (so it never crosses a
// boundary of that size). Blocks from 128 KiB (where the sanitizer's heap maps each block anew) wait in a
// queue once given back; smaller ones are ready again at once, so a buffer made and freed per frame stays
// warm as it would on the heap. A take gets the newest ready block of its class; when the ready ones pass
// their bound the oldest of all go back to the heap, so blocks of a size no longer asked for make way for
// those in use.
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

constexpr int kFirstClass = 12;
constexpr int kLastClass = 28;
constexpr int kClasses = kLastClass - kFirstClass + 1;
static_assert(kRecycledFrom == size_t(1) << kFirstClass);
constexpr int kFirstQueuedClass = 17;
constexpr size_t kQueued = size_t(64) << 20; // bytes waiting before the oldest becomes ready
// Bytes ready beyond which the oldest go back to the heap: room for one block of the last class, whose
// pages are resident only as far as its users touched them.
constexpr size_t kReady = size_t(1) << kLastClass;
constexpr std::align_val_t kPage{4096};

struct Queued {
    void* block;
    int sizeClass;
};

struct Ready {
    void* block;
    unsigned long long order; // when it became ready
};

struct Recycler {
    std::mutex lock;
    std::deque<Queued> queue;
    size_t queuedBytes = 0;
    std::deque<Ready> ready[kClasses]; // per class, oldest first
    size_t readyBytes = 0;
    unsigned long long order = 0;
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
    return std::max(int(std::bit_width(size - 1)), kFirstClass);
}

std::align_val_t AlignmentOf(int sizeClass) { return std::align_val_t(size_t(1) << sizeClass); }

// The ready block that waited longest, of any class.
std::deque<Ready>& OldestReady(Recycler& r)
{
    std::deque<Ready>* oldest = nullptr;
    for (std::deque<Ready>& ready : r.ready)
        if (!ready.empty() && (oldest == nullptr || ready.front().order < oldest->front().order))
            oldest = &ready;
    return *oldest;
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
        std::deque<Ready>& ready = r.ready[sizeClass - kFirstClass];
        if (!ready.empty()) {
            block = ready.back().block;
            ready.pop_back();
            r.readyBytes -= size_t(1) << sizeClass;
        }
    }
    if (block == nullptr)
        block = ::operator new(size_t(1) << sizeClass, AlignmentOf(sizeClass), std::nothrow);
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
        if (sizeClass < kFirstQueuedClass) {
            r.ready[sizeClass - kFirstClass].push_back(Ready{block, r.order++});
            r.readyBytes += size_t(1) << sizeClass;
        } else {
            r.queue.push_back(Queued{block, sizeClass});
            r.queuedBytes += size_t(1) << sizeClass;
        }
        while (r.queuedBytes > kQueued) {
            Queued oldest = r.queue.front();
            r.queue.pop_front();
            size_t bytes = size_t(1) << oldest.sizeClass;
            r.queuedBytes -= bytes;
            r.ready[oldest.sizeClass - kFirstClass].push_back(Ready{oldest.block, r.order++});
            r.readyBytes += bytes;
        }
        while (r.readyBytes > kReady) {
            std::deque<Ready>& oldest = OldestReady(r);
            int oldestClass = int(&oldest - r.ready) + kFirstClass;
            freed.push_back(Queued{oldest.front().block, oldestClass});
            oldest.pop_front();
            r.readyBytes -= size_t(1) << oldestClass;
        }
    }
    for (const Queued& gone : freed) {
        ASAN_UNPOISON_MEMORY_REGION(gone.block, size_t(1) << gone.sizeClass);
        ::operator delete(gone.block, AlignmentOf(gone.sizeClass));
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

void RecycledBytes::append(const UCHAR* from, size_t count, size_t room)
{
    size_t needed = std::max(size_ + count, room);
    if (needed > capacity_)
        Grow(needed, from, count);
    else
        append(from, count);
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
