// The MBIM control path's round trip against a bare CLDMA frame echo, on the booted modem in real time
// (same modem, same threads, same clock in both):
// - BM_CldmaFrameEcho: a CCCI frame written on the modem log port ("ttyCMdLog", the MD core's CLDMA like
//   the MBIM channel), turned round by the modem firmware's echo of character channels, and taken by
//   the port function's receive callback;
// - BM_MbimRoundTrip: a basic connect SIGNAL_STATE query (CID 11, which the routing table does not list:
//   the modem's alone) from the operating system's MBIM host into the driver's send-fragment callback,
//   over CLDMA to the modem's MBIM function, and its COMMAND_DONE back through the read-complete
//   routine, the response list, MbbDeviceResponseAvailable and the receive-fragment callback.
// - BM_LibraryRoundTrip: a request the routing table gives to the translation library (route 1) from the
//   same host through the send-fragment callback, the bridge link's pull IOCTL to the bridge filter below
//   the driver (its user-mode host process, the real library loaded there), the library's worker, its
//   own command to the modem back down the pull, the modem's COMMAND_DONE routed to the bridge, the
//   library's answer up the pull and the host's receive-fragment callback. It is the SAR query (5G tools
//   service, CID 4) once the library takes it to the modem; until then DEVICE_SERVICES (basic connect
//   CID 16), which the library asks the modem for itself and answers from the modem's answer. The label
//   names the request measured; `x_mbim` is its time over the MBIM round trip's, and the `hop_*_us`
//   counters the median time of each hop, taken in rounds of their own after the timed ones.
// The bridge filter is below the driver for all three: the echo and the MBIM round trip never reach it.
// The host sends at PASSIVE_LEVEL, as the operating system does, so the send-fragment callback's
// hand-over to a work item (and its spin waiting for it) above passive level is not measured. A power
// reference keeps the device in D0, so the read-complete routine never waits for the device to leave its
// idle state. The echo runs first in each process, then the MBIM round trip, which reports its time as a
// multiple of the echo's (`x_echo`), then the library round trip; with repetitions, each ratio is to the
// median of its yardstick's repetitions. Counters per round trip: register accesses, interrupts, DPCs
// and work items queued, pool allocations, host stall time, time blocked on spin locks, and the
// process's CPU time (every thread).
#include <benchmark/benchmark.h>

#include <host/executive.h>
#include <host/files.h>
#include <host/interrupt.h>
#include <host/pool.h>
#include <host/trace.h>
#include <host/umdf.h>
#include <wwan_guids.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "IpcContext.h"
#include "MbbDevice.h"
#include "PortFunction.h"
#include "booted_modem.h"
#include "host_run.h"
#include "sim/install/ostravel_install.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/mbim_host.h"

namespace
{

namespace mbim = sim::mbim;
using benchhost::Require;
using Clock = std::chrono::steady_clock;

constexpr ULONG kEchoPort = IPC_FN_MD_LOG;
constexpr size_t kEchoBytes = 48; // the size of the SIGNAL_STATE query
constexpr int kWarmRounds = 64;   // before the counted loop, so the path's caches and lists reach their size
constexpr int kHopRounds = 200;   // after the counted loop, timing the library round trip's hops
constexpr LONGLONG kEchoLimit = 100000000; // 10 s (100 ns units): an echo taking longer failed

// What the driver did, counted by the wrappers at the end of the file.
struct Tally {
    std::atomic<u64> registers{0};
    std::atomic<u64> dpcs{0};
    std::atomic<u64> works{0};
};
Tally g_tally;

// The echo's bytes as the port's receive callback takes them.
struct Echo {
    std::atomic<u64> received{0};
    KEVENT arrived;
};
Echo g_echo;

NTSTATUS EchoReceived(PPORT_REFERENCE Reference)
{
    g_echo.received += Reference->Block->Length;
    KeSetEvent(&g_echo.arrived, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The booted modem with the bridge filter below the driver, the host attached to its MBIM function and
// the echo port open.

// The bridge filter's installation with the real library, and the library's trace lines that tell when
// its session is open and when it has read the host's OPEN (host commands queued before that are dropped).
// The watch goes once both are seen: a watch makes the recorder format every line.
struct BridgeInstall {
    enum Line { kSessionOpen, kHostOpenRead };
    host::FilesTemporarySandbox sandbox;
    std::unique_ptr<systemtest::TraceWatch> watch =
        std::make_unique<systemtest::TraceWatch>(std::vector<std::string>{"library open: session", "host OPEN read"});

    NTSTATUS Install(std::u16string_view hardwareId)
    {
        Require(!sim::install::PlaceBridgeLibrary(WWAN_SORVANTA_IMAGE).empty(), "the library was not placed");
        Require(sim::install::RegisterOstravel(WWAN_OSTRAVEL_IMAGE) == STATUS_SUCCESS,
                "the bridge filter's service was not registered");
        return host::umdf::InstallLowerFilter(hardwareId, u"Taluvo", sim::install::kOstravelService);
    }
};

class ControlModem : private BridgeInstall, public benchhost::BootedModem
{
  public:
    ControlModem()
        : BootedModem([this](std::u16string_view hardwareId) { return BridgeInstall::Install(hardwareId); })
    {
        KeInitializeEvent(&g_echo.arrived, NotificationEvent, FALSE);
        Require(WaitReal([this] {
                    return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                           Mbb()->CidThread != nullptr &&
                           host::umdf::HostProcessOf(systemtest::kModemInstance) != nullptr &&
                           watch->Seen(kSessionOpen);
                }),
                "the modem and the library never became ready for MBIM");
        Require(NT_SUCCESS(WdfDeviceStopIdle(Device(), TRUE)), "the device did not stay in D0");
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(systemtest::kModemInstance));
        Require(host_->Attach() == STATUS_SUCCESS, "the MBIM host did not attach");
        Require(WaitReal([this] { return watch->Seen(kHostOpenRead); }),
                "the library never read the host's OPEN");
        watch.reset();
        EndTraceWatch();

        port_ = IpcGetPortFnContextSio(kEchoPort);
        Require(port_ != nullptr, "no modem log port");
        // The COM bus links the peer and installs the receive callback; here the benchmark does.
        saved_ = {port_->ComPeer, port_->Ops.Receive};
        port_->ComPeer = port_;
        port_->Ops.Receive = EchoReceived;
        Require(sio_open(port_), "the modem log port did not open");
    }
    ~ControlModem() override
    {
        sio_close(port_);
        port_->ComPeer = saved_.peer;
        port_->Ops.Receive = saved_.receive;
        host_.reset();
        WdfDeviceResumeIdle(Device());
    }

    sim::peers::MbimHost& Host() { return *host_; }
    PIPC_PORT_FUNCTION Port() { return port_; }

    // The interrupt service routine's runs over the function's vectors.
    u64 Interrupts()
    {
        sim::pci::Function& function = Modem().Function();
        u64 runs = 0;
        for (ULONG m = 0; m < function.MessageCount(); m++)
            runs += host::InterruptVectorCounters(function.Vector(m)).runs;
        return runs;
    }

  private:
    struct Saved {
        PVOID peer;
        IPC_PORT_COMPLETION* receive;
    };
    std::unique_ptr<sim::peers::MbimHost> host_;
    PIPC_PORT_FUNCTION port_ = nullptr;
    Saved saved_{};
};

// The counters from its making to Report, per round trip.
class RoundTally
{
  public:
    explicit RoundTally(ControlModem& modem)
        : modem_(modem), start_(Take(modem)), cpu_(benchhost::ProcessCpuNs()), wall_(Clock::now())
    {
    }

    // Reports the figures of `rounds` round trips; the wall time per round trip, in ns.
    double Report(benchmark::State& state, u64 rounds)
    {
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - wall_).count();
        const double cpu = benchhost::ProcessCpuNs() - cpu_;
        const Figures end = Take(modem_);
        const double n = rounds == 0 ? 1.0 : static_cast<double>(rounds);
        state.counters["reg_rw/rt"] = static_cast<double>(end.registers - start_.registers) / n;
        state.counters["irq/rt"] = static_cast<double>(end.interrupts - start_.interrupts) / n;
        state.counters["dpc/rt"] = static_cast<double>(end.dpcs - start_.dpcs) / n;
        state.counters["work/rt"] = static_cast<double>(end.works - start_.works) / n;
        state.counters["allocs/rt"] = static_cast<double>(end.allocations - start_.allocations) / n;
        state.counters["stall_us/rt"] = static_cast<double>(end.stall_us - start_.stall_us) / n;
        state.counters["lock_us/rt"] = static_cast<double>(end.blockedNs - start_.blockedNs) / n / 1000.0;
        state.counters["cpu_us/rt"] = cpu / n / 1000.0;
        state.SetItemsProcessed(static_cast<int64_t>(rounds));
        return wall / n;
    }

  private:
    struct Figures {
        u64 registers, interrupts, dpcs, works, allocations, stall_us, blockedNs;
    };
    static Figures Take(ControlModem& modem)
    {
        return {g_tally.registers,
                modem.Interrupts(),
                g_tally.dpcs,
                g_tally.works,
                host::PoolAllocationCount(),
                benchhost::StalledUs(),
                host::SpinLockBlockedNs()};
    }

    ControlModem& modem_;
    Figures start_;
    double cpu_;
    Clock::time_point wall_;
};

// The middle of `values`; 0 when there are none.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The yardsticks' times per round trip in this process (its verifier mode), one per repetition: a round
// trip's ratio is to their median, so each repetition compares with the yardstick's typical run, not
// with its last one.
std::vector<double> g_echoNs;
std::vector<double> g_mbimNs;

// Round trips by `once`: the warm-up, then the timed ones with their counters; the wall time per round
// trip, in ns.
template <class Once> double TimedRounds(benchmark::State& state, ControlModem& modem, Once once)
{
    for (int warm = 0; warm < kWarmRounds; warm++)
        once();
    RoundTally tally(modem);
    u64 rounds = 0;
    for (auto _ : state) {
        once();
        rounds++;
    }
    return tally.Report(state, rounds);
}

void EchoOnce(ControlModem& modem, std::vector<UCHAR>& frame)
{
    const u64 before = g_echo.received;
    PORT_REQUEST request = {modem.Port(), nullptr, STATUS_PENDING, frame.data(),
                            static_cast<ULONG>(frame.size())};
    Require(ProcessPortReq(&request, kEchoPort) == STATUS_SUCCESS && request.Status == STATUS_SUCCESS,
            "the echo frame was not written");
    LARGE_INTEGER limit;
    limit.QuadPart = -kEchoLimit;
    for (;;) {
        KeClearEvent(&g_echo.arrived);
        if (g_echo.received - before >= frame.size())
            break;
        Require(KeWaitForSingleObject(&g_echo.arrived, Executive, KernelMode, FALSE, &limit) ==
                    STATUS_SUCCESS,
                "the echo did not come back");
    }
    Require(g_echo.received - before == frame.size(), "the echo came back with other bytes");
}

void BM_CldmaFrameEcho(benchmark::State& state)
{
    ControlModem& modem = benchhost::Booted<ControlModem>();
    std::vector<UCHAR> frame(kEchoBytes);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<UCHAR>('a' + i % 26);
    g_echoNs.push_back(TimedRounds(state, modem, [&] { EchoOnce(modem, frame); }));
}

void QueryOnce(ControlModem& modem)
{
    const sim::peers::MbimHost::Answer answer = modem.Host().Command(
        mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), mbim::kCidSignalState, mbim::kQuery, {});
    Require(answer.status == STATUS_SUCCESS && answer.type == mbim::kCommandDone && answer.mbimStatus == 0 &&
                !answer.information.empty(),
            "the signal state query was not answered");
}

void BM_MbimRoundTrip(benchmark::State& state)
{
    ControlModem& modem = benchhost::Booted<ControlModem>();
    const double ns = TimedRounds(state, modem, [&] { QueryOnce(modem); });
    g_mbimNs.push_back(ns);
    if (Median(g_echoNs) > 0)
        state.counters["x_echo"] = ns / Median(g_echoNs);
}

// A route-1 request of the library that it answers through a command of its own to the modem.
struct LibraryRequest {
    const char* name;
    mbim::Uuid service;
    uint32_t cid;
};
constexpr LibraryRequest kSarQuery = {"SAR query (5G tools CID 4)",
                                      mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE), 4};
constexpr LibraryRequest kDeviceServicesQuery = {"DEVICE_SERVICES query (basic connect CID 16)",
                                                 mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE),
                                                 mbim::kCidDeviceServices};
// The transaction id of the bridge's commands on the modem's side, above every host id.
constexpr uint32_t kBridgeTransactionId = 0xFFFFFFFE;

sim::peers::MbimHost::Answer Ask(ControlModem& modem, const LibraryRequest& request)
{
    return modem.Host().Command(request.service, request.cid, mbim::kQuery, {});
}

// Whether the library answered `request` and took it to the modem on the way, as a command of the bridge.
bool ReachesTheModem(ControlModem& modem, const LibraryRequest& request)
{
    const size_t before = modem.Firmware().MbimMessages().size();
    const sim::peers::MbimHost::Answer answer = Ask(modem, request);
    if (answer.status != STATUS_SUCCESS || answer.type != mbim::kCommandDone || answer.mbimStatus != 0)
        return false;
    const std::vector<std::vector<UCHAR>> seen = modem.Firmware().MbimMessages();
    for (size_t i = before; i < seen.size(); i++) {
        const mbim::View message(seen[i].data(), seen[i].size());
        if (message.size() >= mbim::kCommandInfo && mbim::ReadU32(message, 0) == mbim::kCommand &&
            mbim::ReadU32(message, 8) == kBridgeTransactionId &&
            mbim::ReadU32(message, mbim::kCidOffset) == request.cid &&
            std::equal(request.service.bytes.begin(), request.service.bytes.end(),
                       seen[i].begin() + mbim::kServiceOffset))
            return true;
    }
    return false;
}

// The line that ends each hop of a library round trip, in order (the first such line after the hop
// before), and the counter of the hop it ends; the last hop ends when the host has the answer.
struct Hop {
    const char* line;
    const char* counter;
    const char* unless = nullptr; // a line holding this too does not end the hop
    bool Ends(const std::string& text) const
    {
        return text.find(line) != std::string::npos &&
               (unless == nullptr || text.find(unless) == std::string::npos);
    }
};
// The bridge's commands are queued under its own id, the library's answers under the host's.
constexpr const char* kBridgeQueued = "queued tid 0xfffffffe ";
constexpr Hop kHops[] = {
    // host, send-fragment callback, pull IOCTL, bridge, library worker, its command in the bridge's queue
    {kBridgeQueued, "hop_to_library_us"},
    {"ttyCMBIM0: write of ", "hop_to_port_us"}, // the bridge's pull, the miniport's MBIM port write
    {"PCIE: isr message", "hop_modem_us"},      // CLDMA to the modem, its COMMAND_DONE, the interrupt
    {"queued tid 0x", "hop_library_answer_us", kBridgeQueued}, // DPC, read complete, bridge, library,
                                                               // its answer queued
    {"delivered 0x", "hop_to_miniport_us"}, // the pull, the response list, receive-fragment callback
};

// The hops of a library round trip, told apart by the lines the drivers trace on the way (the code
// measured is left as it is: the watch only reads the clock when a line it waits for is written). Its
// rounds run after the timed ones, since the watch adds its own work to every line traced.
class HopWatch
{
  public:
    static constexpr size_t kCount = std::size(kHops) + 1;

    HopWatch()
    {
        id_ = host::TraceSubscribe([this](const host::TraceLine& line) {
            std::lock_guard<std::mutex> guard(lock_);
            if (next_ < std::size(kHops) && kHops[next_].Ends(line.text))
                ends_[next_++] = Clock::now();
        });
    }
    ~HopWatch() { host::TraceUnsubscribe(id_); }
    HopWatch(const HopWatch&) = delete;
    HopWatch& operator=(const HopWatch&) = delete;

    void Begin()
    {
        std::lock_guard<std::mutex> guard(lock_);
        next_ = 0;
        start_ = Clock::now();
    }
    // The round's hops, kept when every line was seen in order.
    void End()
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        if (next_ != std::size(kHops))
            return;
        ends_[std::size(kHops)] = now;
        Clock::time_point from = start_;
        for (size_t hop = 0; hop < kCount; hop++) {
            hops_[hop].push_back(std::chrono::duration<double, std::micro>(ends_[hop] - from).count());
            from = ends_[hop];
        }
    }
    // Each hop's median, and in how many rounds every hop was seen.
    void Report(benchmark::State& state)
    {
        std::lock_guard<std::mutex> guard(lock_);
        state.counters["hop_rounds"] = static_cast<double>(hops_[0].size());
        for (size_t hop = 0; hop < kCount && !hops_[0].empty(); hop++) {
            std::vector<double>& times = hops_[hop];
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            state.counters[hop < std::size(kHops) ? kHops[hop].counter : "hop_to_host_us"] =
                times[times.size() / 2];
        }
    }

  private:
    std::mutex lock_;
    size_t next_ = std::size(kHops); // no round open
    Clock::time_point start_;
    Clock::time_point ends_[kCount];
    std::vector<double> hops_[kCount];
    int id_ = 0;
};

void LibraryOnce(ControlModem& modem, const LibraryRequest& request)
{
    const sim::peers::MbimHost::Answer answer = Ask(modem, request);
    Require(answer.status == STATUS_SUCCESS && answer.type == mbim::kCommandDone && answer.mbimStatus == 0 &&
                !answer.information.empty(),
            "the library request was not answered");
}

void BM_LibraryRoundTrip(benchmark::State& state)
{
    ControlModem& modem = benchhost::Booted<ControlModem>();
    const LibraryRequest& request = ReachesTheModem(modem, kSarQuery) ? kSarQuery : kDeviceServicesQuery;
    Require(&request == &kSarQuery || ReachesTheModem(modem, request),
            "no library request reaches the modem");
    const double ns = TimedRounds(state, modem, [&] { LibraryOnce(modem, request); });
    if (Median(g_mbimNs) > 0)
        state.counters["x_mbim"] = ns / Median(g_mbimNs);
    HopWatch hops;
    for (int round = 0; round < kHopRounds; round++) {
        hops.Begin();
        LibraryOnce(modem, request);
        hops.End();
    }
    hops.Report(state);
    state.SetLabel(request.name);
}

// The echo first, then the MBIM round trip: each reads the figure of the one before.
void RegisterMode(int64_t verifier)
{
    for (auto* bench : {benchmark::RegisterBenchmark("BM_CldmaFrameEcho", BM_CldmaFrameEcho),
                        benchmark::RegisterBenchmark("BM_MbimRoundTrip", BM_MbimRoundTrip),
                        benchmark::RegisterBenchmark("BM_LibraryRoundTrip", BM_LibraryRoundTrip)})
        bench->Arg(verifier)
            ->ArgName("verifier")
            ->Setup(benchhost::VerifierArg<0>)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
}

} // namespace

// Counting wrappers (--wrap): every register access of the driver, DPC and work-item queueing.
#define WRAP_READ(type, name)                                                                                \
    extern "C" type __real_##name(volatile type* Register);                                                  \
    extern "C" type __wrap_##name(volatile type* Register)                                                   \
    {                                                                                                        \
        g_tally.registers++;                                                                                 \
        return __real_##name(Register);                                                                      \
    }
#define WRAP_WRITE(type, name)                                                                               \
    extern "C" void __real_##name(volatile type* Register, type Value);                                      \
    extern "C" void __wrap_##name(volatile type* Register, type Value)                                       \
    {                                                                                                        \
        g_tally.registers++;                                                                                 \
        __real_##name(Register, Value);                                                                      \
    }
WRAP_READ(UCHAR, READ_REGISTER_UCHAR)
WRAP_READ(USHORT, READ_REGISTER_USHORT)
WRAP_READ(ULONG, READ_REGISTER_ULONG)
WRAP_READ(ULONG64, READ_REGISTER_ULONG64)
WRAP_WRITE(UCHAR, WRITE_REGISTER_UCHAR)
WRAP_WRITE(USHORT, WRITE_REGISTER_USHORT)
WRAP_WRITE(ULONG, WRITE_REGISTER_ULONG)
WRAP_WRITE(ULONG64, WRITE_REGISTER_ULONG64)

extern "C" BOOLEAN __real_WdfDpcEnqueue(WDFDPC Dpc);
extern "C" BOOLEAN __wrap_WdfDpcEnqueue(WDFDPC Dpc)
{
    g_tally.dpcs++;
    return __real_WdfDpcEnqueue(Dpc);
}

extern "C" BOOLEAN __real_WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
extern "C" BOOLEAN __wrap_WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt)
{
    g_tally.dpcs++;
    return __real_WdfInterruptQueueDpcForIsr(Interrupt);
}

extern "C" void __real_WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
extern "C" void __wrap_WdfWorkItemEnqueue(WDFWORKITEM WorkItem)
{
    g_tally.works++;
    __real_WdfWorkItemEnqueue(WorkItem);
}

// One child process per verifier mode, each booting the modem once.
int main(int argc, char** argv)
{
    return benchhost::RunEachModeInChild(argc, argv, RegisterMode,
                                         [] { benchhost::Kept<ControlModem>().reset(); });
}
