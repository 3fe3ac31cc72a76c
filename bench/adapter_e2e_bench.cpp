// Data sessions end to end, threaded and in real time: the modem booted once through the driver's code
// (the system tests' rig), the OS side's MBIM host connecting sessions through the session binding
// (session s on link s, DPMAIF channel s), and the DPMAIF engine looping every uplink packet back on its
// channel. Packets go through the adapters' transmit queues, the binding, the ccmni layer and DPMAIF,
// and an iteration ends once every packet came back on its own session's adapter. Packet sizes: one
// size, or 0 for the mix 64, 576, 1500.
//
// BM_TwoSessionsLoopback: a burst on sessions 0 and 1 at once (one host thread each); packets/s and
// send-to-receive latency percentiles by the sequence number each packet carries.
// BM_SessionGrowth: the per-packet cost as the bound sessions grow from 1 to 8, the burst spread evenly
// over them; the process's CPU time per packet (every thread: host, driver and simulated modem) as a
// ratio to the 1-session figure and to a memcpy of the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <host/host.h>
#include <host/netadapter.h>
#include <host/mbb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "dpmaif_measure.h"
#include "host_run.h"
#include "host_test.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/mbim_host.h"
#include "system_rig.h"

namespace
{

using dpmaifbench::Require;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxSessions = 8;    // links 0 to 7, each on its own DPMAIF channel
constexpr uint32_t kPairBurst = 256;    // BM_TwoSessionsLoopback: packets per session per iteration
constexpr uint32_t kWarmPackets = 2048; // sent before the timed loop, so caches and rings reach their size
constexpr LONGLONG kLimit = 300000000;  // 30 s (100 ns units)
constexpr size_t kSeqOffset = 28;       // after the IPv4 and UDP headers

// What is in flight in one iteration: per session, one slot per packet it sends.
struct Flight {
    std::vector<Clock::time_point> sent[kMaxSessions], arrived[kMaxSessions];
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> target{0};
    std::atomic<uint64_t> strays{0};
    std::atomic<uint32_t> first{0}; // sequence number of the round's first slot
    KEVENT done;
};
Flight g_flight;

std::vector<UCHAR> Packet(uint32_t session, size_t size)
{
    std::vector<UCHAR> b(size, UCHAR(size));
    b[0] = 0x45;
    b[2] = UCHAR(size >> 8);
    b[3] = UCHAR(size);
    b[8] = 64;
    b[9] = 17;
    b[12] = UCHAR(session);
    return b;
}

// On the session's receive queue thread.
void Arrived(uint32_t session, sim::mbim::View packet)
{
    uint32_t seq = 0;
    if (packet.size() >= kSeqOffset + sizeof(seq))
        std::memcpy(&seq, packet.data() + kSeqOffset, sizeof(seq));
    const uint32_t slot = seq - g_flight.first.load();
    if (packet.size() < kSeqOffset + sizeof(seq) || packet[12] != session || slot >= g_flight.arrived[session].size()) {
        g_flight.strays++;
        return;
    }
    g_flight.arrived[session][slot] = Clock::now();
    if (++g_flight.received >= g_flight.target.load())
        KeSetEvent(&g_flight.done, IO_NO_INCREMENT, FALSE);
}

class Sessions : public systemtest::SystemRig
{
  public:
    Sessions()
    {
        KeInitializeEvent(&g_flight.done, NotificationEvent, FALSE);
        SetUp(); // the driver registered and the bridge double made, as for a test
        Require(Start() == STATUS_SUCCESS, "the driver did not start on the modem");
        Require(Poll([this] { return ReadyForHost(); }), "the device never became ready for the host");
        EndTraceWatch(); // the rig's watch would format every line of the data path for nobody
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(systemtest::kModemInstance));
        Require(host_->Attach() == STATUS_SUCCESS, "the host did not attach");
        Modem().Dpmaif().SetLoopback(true);
        Modem().Dpmaif().SetUplinkRecording(false);
    }
    ~Sessions() override
    {
        for (uint32_t s = 0; s < bound_; s++)
            host_->SetReceiveSink(s, nullptr);
        host_.reset();
        Stop();
    }
    void TestBody() override {}

    // At least `count` sessions active, each bound to its link by the CONNECT answer; sessions stay
    // active once connected, so a benchmark reports how many were (`bound`).
    uint32_t Bind(uint32_t count)
    {
        for (; bound_ < count; bound_++) {
            const uint32_t s = bound_;
            Require(host_->Connect(s, u"internet", sim::mbim::kIpV4).answer.mbimStatus == 0, "session not connected");
            Require(Poll([&] { return host::net::DataPathRunning(host::MbbFindAdapter(Device(), s)); }),
                    "the session's queues never ran");
            host_->SetReceiveSink(s, [s](sim::mbim::View packet) { Arrived(s, packet); });
        }
        return bound_;
    }

    sim::peers::MbimHost& Host() { return *host_; }

    // Time passes by itself here: poll on the host clock.
    template <typename F> static bool Poll(F done)
    {
        LARGE_INTEGER step;
        step.QuadPart = -sim::modem::Milliseconds(1);
        for (LONGLONG waited = 0; waited < kLimit; waited += -step.QuadPart) {
            if (done())
                return true;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        return false;
    }

  private:
    std::unique_ptr<sim::peers::MbimHost> host_;
    uint32_t bound_ = 0;
};

std::unique_ptr<Sessions> g_rig;
uint32_t g_seq = 1;

Sessions& Rig()
{
    if (g_rig == nullptr)
        g_rig = std::make_unique<Sessions>();
    return *g_rig;
}

// One iteration's packets: `perSession` on each of sessions 0 to `sessions` - 1. Slot n of session s is
// the round's packet n * sessions + s, which takes its size from `sizes` in turn, so the burst holds the
// same sizes however many sessions carry it.
class Round
{
  public:
    Round(uint32_t sessions, uint32_t perSession, const std::vector<SIZE_T>& sizes) : sessions_(sessions)
    {
        for (uint32_t s = 0; s < sessions; s++)
            for (uint32_t n = 0; n < perSession; n++) {
                packets_[s].push_back(Packet(s, sizes[(n * sessions + s) % sizes.size()]));
                bytes_ += packets_[s].back().size();
            }
    }

    uint32_t Sessions() const { return sessions_; }
    uint32_t PerSession() const { return uint32_t(packets_[0].size()); }
    uint32_t Count() const { return sessions_ * PerSession(); }
    uint64_t Bytes() const { return bytes_; }
    const std::vector<UCHAR>& At(uint32_t session, uint32_t n) const { return packets_[session][n]; }

    // Numbers the packets for this iteration and clears what is in flight.
    void Begin()
    {
        const uint32_t per = PerSession();
        g_flight.first = g_seq;
        g_flight.received = 0;
        g_flight.target = Count();
        for (uint32_t s = 0; s < sessions_; s++) {
            for (uint32_t n = 0; n < per; n++) {
                const uint32_t seq = g_seq + n;
                std::memcpy(&packets_[s][n][kSeqOffset], &seq, sizeof(seq));
            }
            g_flight.sent[s].assign(per, Clock::time_point{});
            g_flight.arrived[s].assign(per, Clock::time_point{});
        }
        for (uint32_t s = sessions_; s < kMaxSessions; s++) {
            g_flight.sent[s].clear();
            g_flight.arrived[s].clear();
        }
        g_seq += per;
    }

    void Send(uint32_t session, uint32_t n)
    {
        g_flight.sent[session][n] = Clock::now();
        Require(g_rig->Host().Transmit(session, packets_[session][n]) == STATUS_SUCCESS, "transmit refused");
    }

    // Until every packet came back. The receive sinks set the event once the count is reached; it is
    // cleared before each check, so no setting is lost.
    static void End()
    {
        LARGE_INTEGER limit;
        limit.QuadPart = -kLimit;
        for (;;) {
            KeClearEvent(&g_flight.done);
            if (g_flight.received.load() >= g_flight.target.load())
                return;
            if (KeWaitForSingleObject(&g_flight.done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
                std::fprintf(stderr, "%u of %u came back, %llu strays\n", g_flight.received.load(),
                             g_flight.target.load(), (unsigned long long)g_flight.strays.load());
                Require(false, "not every packet came back");
            }
        }
    }

  private:
    uint32_t sessions_;
    std::vector<std::vector<UCHAR>> packets_[kMaxSessions];
    uint64_t bytes_ = 0;
};

void BM_TwoSessionsLoopback(benchmark::State& state)
{
    Rig().Bind(2);
    Round round(2, kPairBurst, dpmaifbench::PacketSizes(state.range(0)));
    std::vector<double> latencies;
    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        round.Begin();
        const Clock::time_point start = Clock::now();
        auto send = [&](uint32_t s) {
            for (uint32_t n = 0; n < kPairBurst; n++)
                round.Send(s, n);
        };
        HANDLE other = hosttest::StartThread([&] { send(1); });
        send(0);
        hosttest::JoinThread(other);
        Round::End();
        const double taken = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(taken);
        seconds += taken;
        for (uint32_t s = 0; s < 2; s++)
            for (uint32_t n = 0; n < kPairBurst; n++)
                latencies.push_back(std::chrono::duration<double, std::micro>(g_flight.arrived[s][n] - g_flight.sent[s][n]).count());
        total += round.Count();
    }
    Require(g_flight.strays.load() == 0, "a packet came back on the wrong session or changed");
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    state.counters["pkts/s"] = seconds > 0 ? double(total) / seconds : 0;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetBytesProcessed(int64_t(total / round.Count() * round.Bytes()));
}

// The yardstick of the same run: CPU ns per packet of one memcpy of each of the round's packets into a
// buffer, over at least 20 ms of CPU.
double MemcpyCpuNs(const Round& round)
{
    std::vector<UCHAR> to(dpmaifbench::kLargestPacket);
    uint64_t packets = 0;
    const double start = benchhost::ThreadCpuNs();
    double now = start;
    while (now - start < 20e6) {
        for (uint32_t n = 0; n < round.PerSession(); n++)
            for (uint32_t s = 0; s < round.Sessions(); s++) {
                const std::vector<UCHAR>& from = round.At(s, n);
                std::memcpy(to.data(), from.data(), from.size());
                benchmark::ClobberMemory();
            }
        packets += round.Count();
        now = benchhost::ThreadCpuNs();
    }
    return (now - start) / double(packets);
}

// The process's context switches so far, every thread's: a thread that blocks (a wake-up owed to it
// later) and one preempted.
struct ContextSwitches {
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};

ContextSwitches Switches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {uint64_t(usage.ru_nvcsw), uint64_t(usage.ru_nivcsw)};
}

// The process's CPU time per second of wall time with no traffic (every thread): what the bound
// sessions cost by themselves, measured over 200 ms.
double IdleCpu()
{
    LARGE_INTEGER pause;
    pause.QuadPart = -2000000;
    const Clock::time_point start = Clock::now();
    const double cpu = benchhost::ProcessCpuNs();
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    return (benchhost::ProcessCpuNs() - cpu) / std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Per (burst, size), the CPU per packet with one session, for the ratios of the runs with more.
std::map<std::pair<int64_t, int64_t>, double> g_oneSession;

// Args: burst (packets in flight per iteration, over every session), packet size, sessions, verifier.
// One thread sends the burst packet by packet to each session in turn.
void BM_SessionGrowth(benchmark::State& state)
{
    const uint32_t burst = uint32_t(state.range(0));
    const uint32_t sessions = uint32_t(state.range(2));
    Require(sessions >= 1 && sessions <= kMaxSessions && burst % sessions == 0, "sessions must divide the burst");
    const uint32_t bound = Rig().Bind(sessions);
    Round round(sessions, burst / sessions, dpmaifbench::PacketSizes(state.range(1)));
    auto once = [&] {
        round.Begin();
        for (uint32_t n = 0; n < round.PerSession(); n++)
            for (uint32_t s = 0; s < sessions; s++)
                round.Send(s, n);
        Round::End();
    };
    for (uint32_t sent = 0; sent < kWarmPackets; sent += round.Count())
        once();
    const double idle = IdleCpu();
    const uint64_t strays = g_flight.strays;
    dpmaifbench::EngineTally tally(g_rig->Modem().Dpmaif());
    uint64_t packets = 0;
    double seconds = 0;
    const double cpuStart = benchhost::ProcessCpuNs();
    const ContextSwitches switchesStart = Switches();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        once();
        const double taken = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(taken);
        seconds += taken;
        packets += round.Count();
    }
    const double cpu = (benchhost::ProcessCpuNs() - cpuStart) / double(packets);
    const ContextSwitches switches = Switches();
    Require(g_flight.strays == strays, "a packet came back on the wrong session or changed");
    const double copy = MemcpyCpuNs(round);
    const std::pair<int64_t, int64_t> key{state.range(0), state.range(1)};
    if (sessions == 1)
        g_oneSession[key] = cpu;
    state.counters["bound"] = bound;
    state.counters["pkts/s"] = seconds > 0 ? double(packets) / seconds : 0;
    state.counters["cpu_ns/pkt"] = cpu;
    state.counters["idle_cpu"] = idle;
    state.counters["sleeps/pkt"] = double(switches.voluntary - switchesStart.voluntary) / double(packets);
    state.counters["preempt/pkt"] = double(switches.involuntary - switchesStart.involuntary) / double(packets);
    state.counters["memcpy_ns"] = copy;
    state.counters["x_memcpy"] = cpu / copy;
    if (g_oneSession.count(key) != 0)
        state.counters["x_1sess"] = cpu / g_oneSession[key];
    tally.Report(state, packets);
    state.SetBytesProcessed(int64_t(packets / round.Count() * round.Bytes()));
}

void BM_Memcpy(benchmark::State& state) { dpmaifbench::MemcpyPackets(state, state.range(0)); }
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500)->Arg(0)->ArgName("size");

// The benchmarks of one verifier mode: the modem boots once per process, so each mode has its own.
// The growth runs first, its sessions varying slowest (the first argument varies fastest): each run has
// as many sessions bound as it names, and the 1-session figures are there for the ratios of the others.
void RegisterMode(int64_t verifier)
{
    benchmark::RegisterBenchmark("BM_SessionGrowth", BM_SessionGrowth)
        ->ArgsProduct({{16, 128, 256}, {1500, 0}, {1, 2, 4, 8}, {verifier}})
        ->ArgNames({"burst", "size", "sessions", "verifier"})
        ->Setup(benchhost::VerifierArg<3>)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TwoSessionsLoopback", BM_TwoSessionsLoopback)
        ->ArgsProduct({{64, 576, 1500, 0}, {verifier}})
        ->ArgNames({"size", "verifier"})
        ->Setup(benchhost::VerifierArg<1>)
        ->UseManualTime();
}

} // namespace

// One child process per verifier mode, each booting the modem once.
int main(int argc, char** argv)
{
    return benchhost::RunEachModeInChild(argc, argv, RegisterMode, [] { g_rig.reset(); });
}
