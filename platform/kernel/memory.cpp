// The registry of live memory blocks, the DMA view of it, and physical addresses (identity here: a
// device's logical address is the host address).
#include "memory_blocks.h"

#include <host/dma.h>
#include <host/verifier.h>
#include <wdm.h>

#include <algorithm>
#include <array>

#ifdef __SANITIZE_THREAD__
#define WWAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WWAN_TSAN 1
#endif
#endif
#ifdef WWAN_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace host {
namespace memory {
namespace {

using BlockMap = std::map<uintptr_t, Block>;

// The block whose range contains `address`, or end(). Caller holds the lock.
BlockMap::iterator FindContaining(BlockMap& blocks, uintptr_t address)
{
    auto it = blocks.upper_bound(address);
    if (it == blocks.begin())
        return blocks.end();
    --it;
    return address - it->first < it->second.length ? it : blocks.end();
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Pool: return "pool";
    case Kind::Contiguous: return "contiguous memory";
    case Kind::Registered: return "a DMA registration";
    }
    return "?";
}

// The blocks a thread's device accesses found last, valid while the registry's erasures stay as they
// were: a live block does not move or change its length.
struct RecentFinds {
    static constexpr size_t kCount = 8;
    const Registry* registry = nullptr;
    ULONG64 erasures = 0;
    size_t next = 0, used = 0;
    std::array<std::pair<uintptr_t, Block>, kCount> found{};
};
constinit thread_local RecentFinds t_recent __attribute__((tls_model("initial-exec")));

} // namespace

bool FindLive(Registry& registry, uintptr_t address, uintptr_t* start, Block* block)
{
    RecentFinds& recent = t_recent;
    if (recent.registry != &registry || recent.erasures != registry.erasures) {
        recent.registry = &registry;
        recent.erasures = registry.erasures;
        recent.next = recent.used = 0;
    }
    for (size_t i = 0; i < recent.used; i++) {
        const auto& [first, live] = recent.found[i];
        if (address - first < live.length) {
            *start = first;
            *block = live;
            return true;
        }
    }
    auto it = FindContaining(registry.blocks, address);
    if (it == registry.blocks.end())
        return false;
    *start = it->first;
    *block = it->second;
    recent.found[recent.next] = *it;
    recent.next = (recent.next + 1) % RecentFinds::kCount;
    recent.used = std::max(recent.used, recent.next == 0 ? RecentFinds::kCount : recent.next);
    return true;
}

std::map<uintptr_t, Block>::iterator Erase(Registry& registry, std::map<uintptr_t, Block>::iterator it)
{
    registry.erasures++;
    return registry.spare.Erase(registry.blocks, it);
}

Registry& Blocks()
{
    static Registry* registry = new Registry; // device threads may touch it during static teardown
    return *registry;
}

bool Insert(const void* address, Block block)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    Registry& registry = Blocks();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto next = registry.blocks.lower_bound(start);
    if (next != registry.blocks.end() && next->first - start < std::max<SIZE_T>(block.length, 1))
        return false;
    if (FindContaining(registry.blocks, start) != registry.blocks.end())
        return false;
    block.sequence = registry.nextSequence++;
    registry.spare.Insert(registry.blocks, start, block);
    return true;
}

bool Release(const void* address, Kind kind, const char* caller, Block* released)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    Block found;
    uintptr_t foundStart = 0;
    bool exact = false, inside = false;
    {
        Registry& registry = Blocks();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.blocks.find(start);
        if (it != registry.blocks.end() && it->second.kind == kind) {
            *released = it->second;
            Erase(registry, it);
            return true;
        }
        exact = it != registry.blocks.end();
        if (!exact)
            it = FindContaining(registry.blocks, start);
        if (it != registry.blocks.end()) {
            inside = true;
            found = it->second;
            foundStart = it->first;
        }
    }
    if (exact)
        VerifierReport(Check::FreeNotAllocated, "%s(%p): this is %s, not %s", caller, address,
                       KindName(found.kind), KindName(kind));
    else if (inside)
        VerifierReport(Check::FreeNotAllocated, "%s(%p): inside %s at %#zx (%zu bytes), not its start",
                       caller, address, KindName(found.kind), static_cast<size_t>(foundStart), found.length);
    else
        VerifierReport(Check::FreeNotAllocated,
                       "%s(%p): not a live allocation (freed twice or never allocated)", caller, address);
    return false;
}

} // namespace memory

namespace {

enum class DmaOp { Check, Read, Write };

// The device's side of an access. A device reads and writes descriptors that the driver fills and polls
// in the same memory; the ownership bits and the barriers order them, as on the bus, which the language's
// memory model does not describe: the race detector leaves the device's copy out (the driver's own
// accesses are still checked against every other thread).
void DmaCopy(DmaOp op, ULONG64 logical, void* buffer, SIZE_T length)
{
    auto* target = reinterpret_cast<UCHAR*>(logical);
#ifdef WWAN_TSAN
    __tsan_ignore_thread_begin();
#endif
    if (op == DmaOp::Read)
        memcpy(buffer, target, length);
    else if (op == DmaOp::Write)
        memcpy(target, buffer, length);
#ifdef WWAN_TSAN
    __tsan_ignore_thread_end();
#endif
}

bool DmaAccess(DmaOp op, ULONG64 logical, void* buffer, SIZE_T length)
{
    if (length == 0)
        return true;
    if (!VerifierEnabled()) {
        // A real device's DMA reaches whatever the address names; without the verifier nothing checks it.
        DmaCopy(op, logical, buffer, length);
        return true;
    }
    static const char* const kOpNames[] = {"check", "read", "write"};
    const char* opName = kOpNames[static_cast<int>(op)];
    if (logical + length < logical) {
        VerifierReport(Check::DmaOutsideAllocation, "DMA %s of %zu bytes at %#llx wraps the address space",
                       opName, length, static_cast<unsigned long long>(logical));
        return false;
    }
    memory::Block found;
    uintptr_t foundStart = 0;
    bool inside = false;
    {
        memory::Registry& registry = memory::Blocks();
        std::lock_guard<std::mutex> guard(registry.lock);
        if (memory::FindLive(registry, logical, &foundStart, &found)) {
            if (found.dmaVisible && logical + length - foundStart <= found.length) {
                // Copy under the lock: a free waits until the device's access is done.
                DmaCopy(op, logical, buffer, length);
                return true;
            }
            inside = true;
        }
    }
    if (!inside)
        VerifierReport(Check::DmaOutsideAllocation, "DMA %s of %zu bytes at %#llx: no live allocation there",
                       opName, length, static_cast<unsigned long long>(logical));
    else if (!found.dmaVisible)
        VerifierReport(Check::DmaOutsideAllocation,
                       "DMA %s of %zu bytes at %#llx: paged pool is not DMA-visible", opName, length,
                       static_cast<unsigned long long>(logical));
    else
        VerifierReport(
            Check::DmaOutsideAllocation,
            "DMA %s of %zu bytes at %#llx overruns the allocation at %#zx (%zu bytes) by %llu bytes", opName,
            length, static_cast<unsigned long long>(logical), static_cast<size_t>(foundStart), found.length,
            static_cast<unsigned long long>(logical + length - foundStart - found.length));
    return false;
}

} // namespace

bool DmaRegister(const void* address, SIZE_T length, const void* owner)
{
    memory::Block block;
    block.length = length;
    block.kind = memory::Kind::Registered;
    block.dmaVisible = true;
    block.owner = owner;
    if (length != 0 && memory::Insert(address, block))
        return true;
    VerifierReport(Check::InvalidParameter, "DmaRegister(%p, %zu bytes) by %p: empty or overlaps live memory",
                   address, length, owner);
    return false;
}

bool DmaUnregister(const void* address)
{
    memory::Block released;
    return memory::Release(address, memory::Kind::Registered, "DmaUnregister", &released);
}

bool DmaCheck(ULONG64 logical, SIZE_T length)
{
    return DmaAccess(DmaOp::Check, logical, nullptr, length);
}
bool DmaRead(ULONG64 logical, void* buffer, SIZE_T length)
{
    return DmaAccess(DmaOp::Read, logical, buffer, length);
}
bool DmaWrite(ULONG64 logical, const void* data, SIZE_T length)
{
    return DmaAccess(DmaOp::Write, logical, const_cast<void*>(data), length);
}

} // namespace host

extern "C" PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(BaseAddress));
    return physical;
}
