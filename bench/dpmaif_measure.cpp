/*
 * Counts every heap call the process makes and turns counters into per-thousand-packet figures for
 * the benchmarks. The heap wrappers feed one relaxed atomic counter. EngineTally snapshots the
 * engine's register, ring-index and interrupt counts, the pool and heap allocations and the
 * spin-lock blocked time when built, and Report posts the differences. SplitRegion adds up each
 * region's wall time, split at Ran() into run and wait, along with its thread and process CPU
 * time. MemcpyPackets times the memcpy yardstick over the same size list.
 */
#include "dpmaif_measure.h"

#include <host/executive.h>
#include <host/pool.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// The heap's entry points, replaced for the whole process: each call is counted, then served by the C
// library's own allocator. Sanitizer builds keep their own allocator uncounted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WWAN_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WWAN_COUNT_HEAP 0
#endif
#endif
#ifndef WWAN_COUNT_HEAP
#define WWAN_COUNT_HEAP 1
#endif

namespace
{
std::atomic<u64> g_heapAllocations{0};
// Relaxed ordering is enough because only the running total is read; nothing else is published
// through this counter.
void CountHeap() { g_heapAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

#if WWAN_COUNT_HEAP
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

// Only these four entry points increment the counter; free is left as it is, so the figure counts
// acquisitions, not pairs.
void* malloc(size_t size)
{
    CountHeap();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    CountHeap();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    CountHeap();
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size)
{
    CountHeap();
    return __libc_memalign(alignment, size);
}
// Routed through memalign so that it is counted exactly once.
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** block, size_t alignment, size_t size)
{
    // Alignments below the pointer size or not a power of two give EINVAL and leave *block
    // untouched; for example 24 & 23 is 16, so 24 is refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* got = memalign(alignment, size);
    if (got == nullptr)
        return ENOMEM;
    *block = got;
    return 0;
}
}
#endif

namespace dpmaifbench
{

u64 HeapAllocationCount() { return g_heapAllocations.load(std::memory_order_relaxed); }

std::vector<SIZE_T> PacketSizes(int64_t arg)
{
    // 0 selects the three-size mix; any other value is one fixed size, so 576 gives {576}.
    if (arg == 0)
        return {64, 576, 1500};
    return {static_cast<SIZE_T>(arg)};
}

void ReportRates(benchmark::State& state, u64 packets, u64 bytes)
{
    // kIsRate combined with kInvert reports elapsed seconds divided by packets, which is the time
    // per packet.
    state.counters["s/pkt"] = benchmark::Counter(static_cast<double>(packets),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

double PerThousand(u64 count, u64 packets)
{
    // Zero packets give 0 rather than a division by zero; for example 3 interrupts over 1500
    // packets give 2 per 1k.
    return packets == 0 ? 0 : static_cast<double>(count) * 1000.0 / static_cast<double>(packets);
}

EngineTally::EngineTally(sim::modem::DpmaifEngine& engine)
    : engine_(engine), counts_(engine.AccessCounts()), pool_(host::PoolAllocationCount()),
      heap_(HeapAllocationCount()), blockedNs_(host::SpinLockBlockedNs())
{
}

void EngineTally::Report(benchmark::State& state, u64 packets)
{
    const ULONG64 allocations = host::PoolAllocationCount() - pool_;
    const u64 heap = HeapAllocationCount() - heap_;
    const sim::modem::DpmaifEngine::Counts now = engine_.AccessCounts();
    state.counters["reg_rw/1k"] =
        PerThousand(now.reads + now.writes - counts_.reads - counts_.writes, packets);
    state.counters["idx_wr/1k"] = PerThousand(now.ringIndexWrites - counts_.ringIndexWrites, packets);
    state.counters["irq/1k"] = PerThousand(now.interrupts - counts_.interrupts, packets);
    state.counters["allocs/1k"] = PerThousand(allocations, packets);
    state.counters["heap/1k"] = PerThousand(heap, packets);
    // Blocked nanoseconds per 1k divided by 1000 give microseconds per 1k.
    state.counters["lock_us/1k"] = PerThousand(host::SpinLockBlockedNs() - blockedNs_, packets) / 1000.0;
}

namespace
{

double WallNs()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Each region needs Start, then Ran, then Stop; Ran marks where the path's own run ends and the
// wait for deferred work begins.
void SplitRegion::Start()
{
    wall_ = WallNs();
    thread_ = benchhost::ThreadCpuNs();
    process_ = benchhost::ProcessCpuNs();
}

void SplitRegion::Ran() { ran_ = WallNs(); }

double SplitRegion::Stop()
{
    const double process = benchhost::ProcessCpuNs() - process_;
    const double thread = benchhost::ThreadCpuNs() - thread_;
    const double wall = WallNs();
    // Start at 0, Ran at 800 and Stop at 1000 add 800 ns to run and 200 ns to wait.
    runNs_ += ran_ - wall_;
    waitNs_ += wall - ran_;
    threadCpuNs_ += thread;
    processCpuNs_ += process;
    // Returns the process CPU time across all threads, in seconds, not wall time.
    return process / 1e9;
}

void SplitRegion::Report(benchmark::State& state, u64 packets) const
{
    if (packets == 0)
        return;
    const double n = static_cast<double>(packets);
    state.counters["wall_ns/pkt"] = (runNs_ + waitNs_) / n;
    state.counters["run_ns/pkt"] = runNs_ / n;
    state.counters["wait_ns/pkt"] = waitNs_ / n;
    state.counters["own_cpu_ns/pkt"] = threadCpuNs_ / n;
    // Process CPU minus this thread's CPU is the time spent by the other threads.
    state.counters["other_cpu_ns/pkt"] = (processCpuNs_ - threadCpuNs_) / n;
}

void MemcpyPackets(benchmark::State& state, int64_t sizeArg)
{
    const std::vector<SIZE_T> sizes = PacketSizes(sizeArg);
    std::vector<u8> from(kLargestPacket, 0x5A);
    std::vector<u8> to(kLargestPacket);
    u64 packets = 0;
    u64 bytes = 0;
    for (auto _ : state) {
        // Cycles through the size list by packet count, so the mix copies 64, 576 and 1500 bytes
        // in turn.
        const SIZE_T size = sizes[packets % sizes.size()];
        std::memcpy(to.data(), from.data(), size);
        // Forces the copy to memory so that the compiler cannot drop it as unused.
        benchmark::ClobberMemory();
        packets++;
        bytes += size;
    }
    ReportRates(state, packets, bytes);
}

} // namespace dpmaifbench
