// Executive pool and contiguous memory: every allocation is accounted to the image that made it, can be
// failed on purpose, and is checked at free and at the image's unload.
//
// A pool block carries a header in front, as a real pool's does: the tag and size at allocation. With
// the verifier on, each block is also a live block of the memory registry (checked frees, DMA checks, the
// list of live allocations). With it off, allocation and free take no process-wide lock: the header
// points at a counter of the allocating image and tag, which the leak report reads. Large blocks come
// from the host's recycler: a driver that makes a ring of megabytes per device add is not handed pages
// mapped and faulted in anew every time; blocks of a page and more below those (pool and contiguous) are
// kept by size for the next allocation of the same, for the same reason.
#include "memory_blocks.h"

#include <host/alloc_sites.h>
#include <host/image.h>
#include <host/pool.h>
#include <host/recycled.h>
#include <host/verifier.h>
#include <sanitizer/asan_interface.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace host {
namespace {

// The emulated pool refuses single allocations above this, as a real pool would long before.
constexpr SIZE_T kMaxAllocation = SIZE_T(256) << 20;

constexpr POOL_FLAGS kPoolTypeFlags = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
constexpr POOL_FLAGS kKnownFlags = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                   POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | kPoolTypeFlags;

struct FailRule {
    ULONG skip = 0;
    ULONG count = 0; // kFailAlways: never runs out

    // Counts one allocation; true when it is to fail.
    bool Consume()
    {
        if (skip > 0) {
            skip--;
            return false;
        }
        if (count == 0)
            return false;
        if (count != kFailAlways)
            count--;
        return true;
    }
};

struct TagRules {
    std::mutex lock;
    std::unordered_map<ULONG, FailRule> rules;
    std::atomic<bool> any{false}; // lets allocations skip the lock while no tag rule is set
};

TagRules& Rules()
{
    static TagRules* rules = new TagRules;
    return *rules;
}

thread_local FailRule t_threadRule __attribute__((tls_model("initial-exec")));
std::atomic<ULONG64> g_tagMismatches{0};

// Live pool of one image and tag, counted while the verifier is off. What threads still hold as deltas
// (below) is not in it yet.
struct TagCounter {
    Image* image;
    ULONG tag;
    std::atomic<SSIZE_T> count{0};
    std::atomic<SSIZE_T> bytes{0};
    std::atomic<ULONG64> allocations{0}; // ever made
};

// A thread's own share of a few counters. Only the thread writes its deltas (a load and a store, no
// locked instruction); readers sum them under the counters' lock, which also guards a slot's change of
// counter, so a delta is never seen both folded and in its slot.
struct CounterDelta {
    std::atomic<TagCounter*> counter{nullptr};
    std::atomic<SSIZE_T> count{0};
    std::atomic<SSIZE_T> bytes{0};
    std::atomic<ULONG64> allocations{0};
};

constexpr size_t kCachedCounters = 8;

// Freed small blocks kept by size class for the thread's next allocations: a class holds blocks of
// 64 << class bytes, header included. Beyond the bound, and at thread exit, they go back to the C
// library. Address sanitizer builds keep none, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kCachedBlocks = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr unsigned kCachedBlocks = 0;
#else
constexpr unsigned kCachedBlocks = 32;
#endif
#else
constexpr unsigned kCachedBlocks = 32;
#endif
constexpr unsigned kSizeClasses = 7; // up to 4096 bytes
constexpr UCHAR kNoClass = 0xff;

struct ThreadPool {
    CounterDelta deltas[kCachedCounters];
    void* blocks[kSizeClasses][kCachedBlocks > 0 ? kCachedBlocks : 1];
    unsigned held[kSizeClasses] = {};
};

struct TagCounters {
    std::mutex lock;
    std::map<std::pair<Image*, ULONG>, std::unique_ptr<TagCounter>> counters; // never removed
    std::vector<ThreadPool*> threads;
};

TagCounters& Counters()
{
    static TagCounters* counters = new TagCounters;
    return *counters;
}

constinit thread_local ThreadPool* t_pool __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local bool t_poolRetired __attribute__((tls_model("initial-exec"))) = false;

void FoldLocked(CounterDelta& delta)
{
    TagCounter* counter = delta.counter.load(std::memory_order_relaxed);
    if (counter == nullptr)
        return;
    counter->count.fetch_add(delta.count.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    counter->bytes.fetch_add(delta.bytes.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    counter->allocations.fetch_add(delta.allocations.exchange(0, std::memory_order_relaxed),
                                   std::memory_order_relaxed);
}

// At thread exit: the deltas folded in, the cached blocks returned.
struct ThreadPoolReaper {
    ThreadPool* pool = nullptr;
    ~ThreadPoolReaper()
    {
        if (pool == nullptr)
            return;
        {
            TagCounters& counters = Counters();
            std::lock_guard<std::mutex> guard(counters.lock);
            for (CounterDelta& delta : pool->deltas)
                FoldLocked(delta);
            counters.threads.erase(std::find(counters.threads.begin(), counters.threads.end(), pool));
        }
        for (unsigned c = 0; c < kSizeClasses; c++)
            for (unsigned i = 0; i < pool->held[c]; i++)
                free(pool->blocks[c][i]);
        t_pool = nullptr;
        t_poolRetired = true; // later frees on this thread (other thread-locals' destructors) go direct
        delete pool;
    }
};
thread_local ThreadPoolReaper t_reaper;

// The calling thread's pool, null once the thread is exiting.
inline ThreadPool* ThisThreadPool()
{
    if (t_pool != nullptr) [[likely]]
        return t_pool;
    if (t_poolRetired)
        return nullptr;
    auto* pool = new ThreadPool;
    {
        TagCounters& counters = Counters();
        std::lock_guard<std::mutex> guard(counters.lock);
        counters.threads.push_back(pool);
    }
    t_reaper.pool = pool;
    t_pool = pool;
    return pool;
}

inline size_t SlotOf(const Image* image, ULONG tag)
{
    return (tag ^ (reinterpret_cast<uintptr_t>(image) >> 4)) % kCachedCounters;
}

// Owner-only update: no other thread writes the delta.
inline void Bump(std::atomic<SSIZE_T>& value, SSIZE_T by)
{
    value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Counts an allocation of the image and tag; returns the counter the header keeps.
TagCounter* CountAllocation(Image* image, ULONG tag, SIZE_T size)
{
    ThreadPool* pool = ThisThreadPool();
    CounterDelta* delta = pool != nullptr ? &pool->deltas[SlotOf(image, tag)] : nullptr;
    TagCounter* counter = delta != nullptr ? delta->counter.load(std::memory_order_relaxed) : nullptr;
    if (counter == nullptr || counter->image != image || counter->tag != tag) [[unlikely]] {
        TagCounters& counters = Counters();
        std::lock_guard<std::mutex> guard(counters.lock);
        auto& owned = counters.counters[{image, tag}];
        if (owned == nullptr)
            owned.reset(new TagCounter{image, tag});
        counter = owned.get();
        if (delta == nullptr) {
            counter->count.fetch_add(1, std::memory_order_relaxed);
            counter->bytes.fetch_add(static_cast<SSIZE_T>(size), std::memory_order_relaxed);
            counter->allocations.fetch_add(1, std::memory_order_relaxed);
            return counter;
        }
        FoldLocked(*delta);
        delta->counter.store(counter, std::memory_order_relaxed);
    }
    Bump(delta->count, 1);
    Bump(delta->bytes, static_cast<SSIZE_T>(size));
    delta->allocations.store(delta->allocations.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return counter;
}

// A free on a thread that keeps no delta of the counter goes to the counter itself.
void CountFree(ThreadPool* pool, TagCounter* counter, SIZE_T size)
{
    if (pool != nullptr) {
        CounterDelta& delta = pool->deltas[SlotOf(counter->image, counter->tag)];
        if (delta.counter.load(std::memory_order_relaxed) == counter) [[likely]] {
            Bump(delta.count, -1);
            Bump(delta.bytes, -static_cast<SSIZE_T>(size));
            return;
        }
    }
    counter->count.fetch_sub(1, std::memory_order_relaxed);
    counter->bytes.fetch_sub(static_cast<SSIZE_T>(size), std::memory_order_relaxed);
}

// The size class of a block of `total` bytes (header included), kNoClass above the largest.
inline UCHAR SizeClassOf(SIZE_T total)
{
    if (total > (SIZE_T(64) << (kSizeClasses - 1)))
        return kNoClass;
    const int width = std::bit_width(std::max<SIZE_T>(total, 64) - 1);
    return static_cast<UCHAR>(width - 6);
}

struct PoolHeader {
    TagCounter* counter; // null: the block is in the memory registry (allocated with the verifier on)
    SIZE_T size;
    ULONG tag;
    USHORT prefix;   // from the start of the memory to the caller's address
    UCHAR sizeClass; // kNoClass: not for the thread's cache
    bool recycled;   // from RecycledTake, of prefix + size bytes
};
static_assert(sizeof(PoolHeader) <= 32); // within the smallest prefix

PoolHeader* HeaderOf(void* address) { return static_cast<PoolHeader*>(address) - 1; }

bool TagRuleFails(ULONG tag)
{
    TagRules& rules = Rules();
    if (!rules.any.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(rules.lock);
    auto it = rules.rules.find(tag);
    return it != rules.rules.end() && it->second.Consume();
}

void* Allocate(SIZE_T alignment, SIZE_T size)
{
    if (size > kMaxAllocation)
        return nullptr;
    void* memory = nullptr;
    if (alignment <= alignof(std::max_align_t)) // what malloc gives, without the aligned allocator's cost
        memory = malloc(std::max<SIZE_T>(size, 1));
    else if (posix_memalign(&memory, alignment, std::max<SIZE_T>(size, 1)) != 0)
        memory = nullptr;
    return memory;
}

// Fresh memory overlaps a live block only when a DMA registration outlived the buffer it covered.
void Track(void* address, const memory::Block& block)
{
    if (!memory::Insert(address, block))
        VerifierReport(Check::InvalidParameter, "new allocation at %p overlaps a live DMA registration",
                       address);
}

void FreeBlock(void* address)
{
    const PoolHeader* header = HeaderOf(address);
    void* memory = static_cast<UCHAR*>(address) - header->prefix;
    if (header->recycled)
        RecycledGive(memory, header->prefix + header->size);
    else
        free(memory);
}

void CountMismatch(void* address, ULONG tag, ULONG allocatedTag, const char* caller)
{
    g_tagMismatches.fetch_add(1);
    if (VerifierIsStrict())
        VerifierReport(Check::FreeTagMismatch, "%s(%p, '%s'): allocated with tag '%s'", caller, address,
                       PoolTagText(tag).c_str(), PoolTagText(allocatedTag).c_str());
}

// Without the verifier a free trusts the header, as a real pool does; a block made while the verifier
// was on is still the registry's.
void PoolFree(PVOID address, const ULONG* tag, const char* caller)
{
    ULONG allocatedTag;
    if (VerifierEnabled() || HeaderOf(address)->counter == nullptr) {
        memory::Block released;
        if (!memory::Release(address, memory::Kind::Pool, caller, &released))
            return;
        allocatedTag = released.tag;
    } else {
        const PoolHeader* header = HeaderOf(address);
        allocatedTag = header->tag;
        ThreadPool* pool = ThisThreadPool();
        CountFree(pool, header->counter, header->size);
        if (tag != nullptr && *tag != allocatedTag) [[unlikely]]
            CountMismatch(address, *tag, allocatedTag, caller);
        const UCHAR c = header->sizeClass;
        if (c != kNoClass && pool != nullptr && pool->held[c] < kCachedBlocks) {
            pool->blocks[c][pool->held[c]++] = static_cast<UCHAR*>(address) - header->prefix;
            return;
        }
        FreeBlock(address);
        return;
    }
    if (tag != nullptr && *tag != allocatedTag)
        CountMismatch(address, *tag, allocatedTag, caller);
    FreeBlock(address);
}

PVOID ContiguousAllocate(SIZE_T size, ULONG64 lowest, ULONG64 highest, ULONG64 boundary, Image* image)
{
    if (size == 0 || size > kMaxAllocation || (boundary & (boundary - 1)) != 0)
        return nullptr;
    SIZE_T length = ALIGN_UP_BY(size, PAGE_SIZE);
    if (boundary != 0 && length > boundary)
        return nullptr;
    if (t_threadRule.Consume())
        return nullptr;
    // A recycled block is aligned to the power of two that holds it, so it lies inside any boundary
    // multiple at least as long.
    void* address = RecycledTake(length);
    if (address == nullptr)
        return nullptr;
    auto start = reinterpret_cast<ULONG64>(address);
    if (start < lowest || start + length - 1 > highest) {
        RecycledGive(address, length);
        return nullptr;
    }
    memset(address, 0, length);
    memory::Block block;
    block.length = length;
    block.kind = memory::Kind::Contiguous;
    block.dmaVisible = true;
    block.image = image;
    Track(address, block);
    return address;
}

PoolKind KindOf(const memory::Block& block)
{
    if (block.kind == memory::Kind::Contiguous)
        return PoolKind::Contiguous;
    return block.dmaVisible ? PoolKind::NonPaged : PoolKind::Paged;
}

bool Owned(const memory::Block& block, const Image* image)
{
    return block.kind != memory::Kind::Registered && block.image == image;
}

// Reports each leaking tag of the image once.
int CheckLeaks(Image* image)
{
    int reports = 0;
    for (const PoolLeak& leak : PoolLeaks(image)) {
        if (leak.contiguous)
            VerifierReport(Check::PoolLeak, "%s: contiguous memory %zu allocations %zu bytes",
                           ImageName(image).c_str(), leak.count, leak.bytes);
        else
            VerifierReport(Check::PoolLeak, "%s: tag '%s' %zu allocations %zu bytes",
                           ImageName(image).c_str(), PoolTagText(leak.tag).c_str(), leak.count, leak.bytes);
        reports++;
    }
    return reports;
}

const bool g_leakCheckAdded = (ImageAddUnloadCheck(CheckLeaks), true);

} // namespace

// POOL_FLAG_RAISE_ON_FAILURE is accepted, but a failure still returns NULL: the host raises no exceptions.
void* PoolAllocate(POOL_FLAGS flags, SIZE_T size, ULONG tag, Image* image)
{
    POOL_FLAGS type = flags & kPoolTypeFlags;
    if ((flags & ~kKnownFlags) != 0 || (type & (type - 1)) != 0 || type == 0)
        return nullptr;
    bool fail = t_threadRule.Consume();
    fail = TagRuleFails(tag) || fail; // both rules count the allocation
    fail = AllocSiteFails(AllocKind::Pool, image, tag, "pool") || fail;
    if (fail)
        return nullptr;
    const SIZE_T alignment = (flags & POOL_FLAG_CACHE_ALIGNED) ? 64 : 16;
    const SIZE_T prefix = std::max<SIZE_T>(alignment, 32); // a multiple of the alignment that holds the header
    if (size > kMaxAllocation)
        return nullptr;
    const bool verifier = VerifierEnabled();
    // Blocks of malloc's own alignment are made whole size classes, so a freed one fits any later
    // allocation of its class.
    const UCHAR sizeClass = !verifier && alignment <= alignof(std::max_align_t) ? SizeClassOf(prefix + size)
                                                                                : kNoClass;
    // Recycled blocks are page-aligned, which serves either alignment.
    const bool recycled = prefix + size >= kRecycledFrom;
    UCHAR* memory = nullptr;
    if (sizeClass != kNoClass) {
        ThreadPool* pool = ThisThreadPool();
        if (pool != nullptr && pool->held[sizeClass] > 0)
            memory = static_cast<UCHAR*>(pool->blocks[sizeClass][--pool->held[sizeClass]]);
        else
            memory = static_cast<UCHAR*>(Allocate(alignment, SIZE_T(64) << sizeClass));
    } else if (recycled) {
        memory = static_cast<UCHAR*>(RecycledTake(prefix + size));
    } else {
        memory = static_cast<UCHAR*>(Allocate(alignment, prefix + size));
    }
    if (memory == nullptr)
        return nullptr;
    void* address = memory + prefix;
    if (!(flags & POOL_FLAG_UNINITIALIZED))
        memset(address, 0, size);
    PoolHeader* header = HeaderOf(address);
    *header = PoolHeader{nullptr, size, tag, static_cast<USHORT>(prefix), sizeClass, recycled};
    if (!verifier) {
        header->counter = CountAllocation(image, tag, size);
        return address;
    }
    memory::Block block;
    block.length = size;
    block.kind = memory::Kind::Pool;
    block.dmaVisible = type != POOL_FLAG_PAGED;
    block.tag = tag;
    block.image = image;
    Track(address, block);
    return address;
}


std::string PoolTagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return text;
}

void PoolFailTag(ULONG tag, ULONG count, ULONG skip)
{
    TagRules& rules = Rules();
    std::lock_guard<std::mutex> guard(rules.lock);
    rules.rules[tag] = FailRule{skip, count};
    rules.any.store(true, std::memory_order_release);
}

void PoolFailTagClear(ULONG tag)
{
    TagRules& rules = Rules();
    std::lock_guard<std::mutex> guard(rules.lock);
    rules.rules.erase(tag);
    rules.any.store(!rules.rules.empty(), std::memory_order_release);
}

void PoolFailThread(ULONG count, ULONG skip)
{
    t_threadRule = FailRule{skip, count};
}
void PoolFailThreadClear()
{
    t_threadRule = FailRule{};
}

std::vector<PoolAllocation> PoolLiveAllocations(const Image* image)
{
    std::vector<PoolAllocation> live;
    {
        memory::Registry& registry = memory::Blocks();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (const auto& [start, block] : registry.blocks)
            if (Owned(block, image))
                live.push_back(PoolAllocation{reinterpret_cast<const void*>(start), block.length, block.tag,
                                              KindOf(block), block.image, block.sequence});
    }
    std::sort(live.begin(), live.end(),
              [](const PoolAllocation& a, const PoolAllocation& b) { return a.sequence < b.sequence; });
    return live;
}

std::vector<PoolLeak> PoolLeaks(const Image* image)
{
    std::vector<PoolLeak> leaks;
    auto add = [&leaks](ULONG tag, bool contiguous, SIZE_T count, SIZE_T bytes) {
        auto it = std::find_if(leaks.begin(), leaks.end(), [&](const PoolLeak& leak) {
            return leak.contiguous == contiguous && leak.tag == tag;
        });
        if (it == leaks.end())
            it = leaks.insert(leaks.end(), PoolLeak{tag, contiguous, 0, 0});
        it->count += count;
        it->bytes += bytes;
    };
    for (const PoolAllocation& allocation : PoolLiveAllocations(image))
        add(allocation.tag, allocation.kind == PoolKind::Contiguous, 1, allocation.size);
    {
        TagCounters& counters = Counters();
        std::lock_guard<std::mutex> guard(counters.lock);
        std::map<const TagCounter*, std::pair<SSIZE_T, SSIZE_T>> held;
        for (const auto& [key, counter] : counters.counters)
            if (key.first == image)
                held[counter.get()] = {counter->count.load(), counter->bytes.load()};
        for (ThreadPool* pool : counters.threads)
            for (const CounterDelta& delta : pool->deltas)
                if (auto it = held.find(delta.counter.load(std::memory_order_relaxed)); it != held.end()) {
                    it->second.first += delta.count.load(std::memory_order_relaxed);
                    it->second.second += delta.bytes.load(std::memory_order_relaxed);
                }
        for (const auto& [counter, figures] : held)
            if (figures.first != 0)
                add(counter->tag, false, static_cast<SIZE_T>(figures.first), static_cast<SIZE_T>(figures.second));
    }
    std::sort(leaks.begin(), leaks.end(), [](const PoolLeak& a, const PoolLeak& b) {
        return a.contiguous != b.contiguous ? b.contiguous : a.tag < b.tag;
    });
    return leaks;
}

SIZE_T PoolFreeAll(const Image* image)
{
    std::vector<std::pair<void*, memory::Block>> owned;
    {
        memory::Registry& registry = memory::Blocks();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (auto it = registry.blocks.begin(); it != registry.blocks.end();) {
            if (Owned(it->second, image)) {
                owned.emplace_back(reinterpret_cast<void*>(it->first), it->second);
                it = memory::Erase(registry, it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [address, block] : owned) {
        if (block.kind == memory::Kind::Pool)
            FreeBlock(address); // behind its header
        else
            RecycledGive(address, block.length);
    }
    return owned.size();
}

ULONG64 PoolTagMismatches()
{
    return g_tagMismatches.load();
}

ULONG64 PoolAllocationCount()
{
    ULONG64 count = 0;
    {
        memory::Registry& registry = memory::Blocks();
        std::lock_guard<std::mutex> guard(registry.lock);
        count += registry.nextSequence - 1;
    }
    TagCounters& counters = Counters();
    std::lock_guard<std::mutex> guard(counters.lock);
    for (const auto& entry : counters.counters)
        count += entry.second->allocations.load();
    for (ThreadPool* pool : counters.threads)
        for (const CounterDelta& delta : pool->deltas)
            count += delta.allocations.load(std::memory_order_relaxed);
    return count;
}

} // namespace host

// Exported entry points stay out of line: the caller's return address names the allocating image.
extern "C" {

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    return host::PoolAllocate(Flags, NumberOfBytes, Tag, host::ImageFromAddress(__builtin_return_address(0)));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    host::PoolFree(P, &Tag, "ExFreePoolWithTag");
}

void ExFreePool(PVOID P)
{
    host::PoolFree(P, nullptr, "ExFreePool");
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress)
{
    if (host::AllocSiteFailsAt(host::AllocKind::Contiguous, __builtin_return_address(0), "MmAllocateContiguousMemory"))
        return nullptr;
    return host::ContiguousAllocate(NumberOfBytes, 0, static_cast<ULONG64>(HighestAcceptableAddress.QuadPart),
                                    0, host::ImageFromAddress(__builtin_return_address(0)));
}

// The caching type does not change host memory; DMA here is always coherent.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    if (host::AllocSiteFailsAt(host::AllocKind::Contiguous, __builtin_return_address(0),
                               "MmAllocateContiguousMemorySpecifyCache"))
        return nullptr;
    return host::ContiguousAllocate(NumberOfBytes, static_cast<ULONG64>(LowestAcceptableAddress.QuadPart),
                                    static_cast<ULONG64>(HighestAcceptableAddress.QuadPart),
                                    static_cast<ULONG64>(BoundaryAddressMultiple.QuadPart),
                                    host::ImageFromAddress(__builtin_return_address(0)));
}

void MmFreeContiguousMemory(PVOID BaseAddress)
{
    host::memory::Block released;
    if (host::memory::Release(BaseAddress, host::memory::Kind::Contiguous, "MmFreeContiguousMemory",
                              &released))
        host::RecycledGive(BaseAddress, released.length);
}

} // extern "C"
