// Two data sessions end to end, threaded and in real time: the modem booted once through the driver's
// code (the system tests' rig), the OS side's MBIM host connecting sessions 0 and 1, and the DPMAIF
// engine looping every uplink packet back. Each iteration sends a burst on both sessions at once (one
// host thread each) through the adapters' transmit queues, the binding, the ccmni layer and DPMAIF, and
// ends once every packet came back on its own session's adapter. Arg 0 is the packet size (0: the mix
// 64, 576, 1500). Reported: packets/s, and send-to-receive latency percentiles by the sequence number
// each packet carries.
#include <benchmark/benchmark.h>

#include <host/host.h>
#include <host/netadapter.h>
#include <host/mbb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

constexpr uint32_t kSessions = 2;
constexpr uint32_t kBurst = 256;        // packets per session per iteration
constexpr LONGLONG kLimit = 300000000;  // 30 s (100 ns units)
constexpr size_t kSeqOffset = 28;       // after the IPv4 and UDP headers

// What is in flight in one iteration.
struct Flight {
    std::vector<Clock::time_point> sent[kSessions], arrived[kSessions];
    std::atomic<uint32_t> received{0};
    std::atomic<uint64_t> strays{0};
    uint32_t first = 0; // sequence number of the burst's first packet
};
Flight g_flight;

std::vector<UCHAR> Packet(uint32_t session, uint32_t seq, size_t size)
{
    std::vector<UCHAR> b(size, UCHAR(seq));
    b[0] = 0x45;
    b[2] = UCHAR(size >> 8);
    b[3] = UCHAR(size);
    b[8] = 64;
    b[9] = 17;
    b[12] = UCHAR(session);
    std::memcpy(&b[kSeqOffset], &seq, sizeof(seq));
    return b;
}

void Arrived(uint32_t session, sim::mbim::View packet)
{
    uint32_t seq = 0;
    if (packet.size() >= kSeqOffset + sizeof(seq))
        std::memcpy(&seq, packet.data() + kSeqOffset, sizeof(seq));
    const uint32_t slot = seq - g_flight.first;
    if (packet.size() < kSeqOffset + sizeof(seq) || packet[12] != session || slot >= kBurst) {
        g_flight.strays++;
        return;
    }
    g_flight.arrived[session][slot] = Clock::now();
    g_flight.received++;
}

class TwoSessions : public systemtest::SystemRig
{
  public:
    TwoSessions()
    {
        SetUp(); // the driver registered and the bridge double made, as for a test
        Require(Start() == STATUS_SUCCESS, "the driver did not start on the modem");
        Require(Poll([this] { return ReadyForHost(); }), "the device never became ready for the host");
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(systemtest::kModemInstance));
        Require(host_->Attach() == STATUS_SUCCESS, "the host did not attach");
        for (uint32_t s = 0; s < kSessions; s++) {
            Require(host_->Connect(s, u"internet", sim::mbim::kIpV4).answer.mbimStatus == 0, "session not connected");
            Require(Poll([&] { return host::net::DataPathRunning(host::MbbFindAdapter(Device(), s)); }),
                    "the session's queues never ran");
            host_->SetReceiveSink(s, [s](sim::mbim::View packet) { Arrived(s, packet); });
        }
        Modem().Dpmaif().SetLoopback(true);
        Modem().Dpmaif().SetUplinkRecording(false);
    }
    ~TwoSessions() override
    {
        for (uint32_t s = 0; s < kSessions; s++)
            host_->SetReceiveSink(s, nullptr);
        host_.reset();
        Stop();
    }
    void TestBody() override {}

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
};

std::unique_ptr<TwoSessions> g_rig;
uint32_t g_seq = 1;

void BM_TwoSessionsLoopback(benchmark::State& state)
{
    if (g_rig == nullptr)
        g_rig = std::make_unique<TwoSessions>();
    const std::vector<SIZE_T> sizes = dpmaifbench::PacketSizes(state.range(0));
    std::vector<std::vector<UCHAR>> packets[kSessions];
    std::vector<double> latencies;
    uint64_t total = 0, bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        g_flight.first = g_seq;
        for (uint32_t s = 0; s < kSessions; s++) {
            packets[s].clear();
            for (uint32_t n = 0; n < kBurst; n++)
                packets[s].push_back(Packet(s, g_seq + n, sizes[n % sizes.size()]));
            g_flight.sent[s].assign(kBurst, Clock::time_point{});
            g_flight.arrived[s].assign(kBurst, Clock::time_point{});
        }
        g_flight.received = 0;
        const Clock::time_point start = Clock::now();
        auto send = [&](uint32_t s) {
            for (uint32_t n = 0; n < kBurst; n++) {
                g_flight.sent[s][n] = Clock::now();
                Require(g_rig->Host().Transmit(s, packets[s][n]) == STATUS_SUCCESS, "transmit refused");
            }
        };
        HANDLE other = hosttest::StartThread([&] { send(1); });
        send(0);
        hosttest::JoinThread(other);
        Require(TwoSessions::Poll([] { return g_flight.received.load() >= kSessions * kBurst; }),
                "not every packet came back");
        const double taken = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(taken);
        seconds += taken;
        g_seq += kBurst;
        for (uint32_t s = 0; s < kSessions; s++)
            for (uint32_t n = 0; n < kBurst; n++) {
                latencies.push_back(std::chrono::duration<double, std::micro>(g_flight.arrived[s][n] - g_flight.sent[s][n]).count());
                bytes += packets[s][n].size();
            }
        total += kSessions * kBurst;
    }
    Require(g_flight.strays.load() == 0, "a packet came back on the wrong session or changed");
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    state.counters["pkts/s"] = seconds > 0 ? double(total) / seconds : 0;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_TwoSessionsLoopback)->Arg(64)->Arg(576)->Arg(1500)->Arg(0)->ArgName("size")->UseManualTime();

void BM_Memcpy(benchmark::State& state) { dpmaifbench::MemcpyPackets(state, state.range(0)); }
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500)->Arg(0)->ArgName("size");

} // namespace

int main(int argc, char** argv)
{
    host::Config config;
    config.clock = host::ClockMode::Real;
    config.verifier = false;
    return benchhost::RunBenchmarks(argc, argv, config, [] { g_rig.reset(); });
}
