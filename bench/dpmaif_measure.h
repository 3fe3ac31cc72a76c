// What the DPMAIF benchmarks share: their packet sizes, and the rates and counts they report.
#pragma once

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "host_run.h"
#include "kal_types.h"
#include "sim/modem/dpmaif.h"

namespace dpmaifbench
{

using benchhost::Require;

// The packet sizes a benchmark's argument names: that size, or for 0 the mix 64, 576, 1500.
std::vector<SIZE_T> PacketSizes(int64_t arg);

// Packets and bytes per second, and the time per packet (s/pkt).
void ReportRates(benchmark::State& state, u64 packets, u64 bytes);

// The yardstick of the data path: each packet's bytes copied with one memcpy, sizes as PacketSizes.
constexpr SIZE_T kLargestPacket = 2048;
void MemcpyPackets(benchmark::State& state, int64_t sizeArg);

// The timed loop of a receive benchmark over the engine's generated downlink (sizes cycling through
// `sizes`): `batch` has the engine write one batch of `perBatch` packets on queue 0 and the path take
// it, returning the seconds it took. The packets and their bytes.
template <typename Batch>
std::pair<u64, u64> RunGeneratedBatches(benchmark::State& state, sim::modem::DpmaifEngine& engine,
                                        const std::vector<SIZE_T>& sizes, u32 perBatch, Batch batch)
{
    // Generated packet n has size n modulo the sizes: the loop's packets follow the warm-up's.
    const u64 first = engine.DownlinkWritten(0);
    u64 packets = 0;
    for (auto _ : state) {
        state.SetIterationTime(batch());
        packets += perBatch;
    }
    u64 bytes = 0;
    for (u64 n = first; n < first + packets; n++)
        bytes += sizes[n % sizes.size()];
    return {packets, bytes};
}

// The receive path's timed region ends with a wait for the BAT refill, which the run hands to a host
// worker thread as the road does; but the road does not wait for it. So the region is charged with the
// process's CPU time over it (every thread: the run, the refill and the hand-over between them), not
// with its wall time, which would also count the worker's wait for a free core. Kept per step: the
// driver thread's wall time up to the end of its run (Ran), its wait for the refill after that, its
// own CPU time and that of the other threads (the refill work and the worker's wake-up).
class SplitRegion
{
  public:
    void Start();
    void Ran();
    // Ends the region; returns the CPU seconds charged for it.
    double Stop();
    void Report(benchmark::State& state, u64 packets) const;

  private:
    double wall_ = 0, process_ = 0, thread_ = 0, ran_ = 0;
    double runNs_ = 0, waitNs_ = 0, threadCpuNs_ = 0, processCpuNs_ = 0;
};

// `count` per 1000 of `packets` (0 without packets).
double PerThousand(u64 count, u64 packets);

// The C library's heap allocations of the whole process so far (malloc and its kin, which operator new
// goes through), counted by this library's hooks: every binary that links it counts.
u64 HeapAllocationCount();

// Counted from its making to Report, per 1000 packets: register accesses and ring index writes reaching
// the engine, its interrupt rises, pool allocations and heap allocations (made after the warm-up, they
// show what the steady path still allocates) and the time spin-lock acquirers spent blocked.
class EngineTally
{
  public:
    explicit EngineTally(sim::modem::DpmaifEngine& engine);

    void Report(benchmark::State& state, u64 packets);

  private:
    sim::modem::DpmaifEngine& engine_;
    sim::modem::DpmaifEngine::Counts counts_;
    ULONG64 pool_;
    u64 heap_;
    ULONG64 blockedNs_;
};

} // namespace dpmaifbench
