// The adapters' paths, thread-free. The session binding alone: the transmit hand-over of one packet
// (IpcNetPostWrite to the bound net device, to the default one, and the immediate completion of a
// session without a slot) over stub net devices that take the packet, and the CONNECT lookups of an
// activation and a deactivation on their way to the host. The whole path with the packet queues in
// step mode, over real ccmni devices and the DPMAIF instance with the simulated engine stepped outside
// the timed regions: transmit (ring, advance, hand-over, ccmni, DPMAIF, completion, drain) and receive
// (PIT, ccmni, indication, advance, buffer return), in both receive modes. Yardstick: a memcpy of the
// same packets. Every benchmark's last argument is the verifier mode.
#include <benchmark/benchmark.h>

#include <host/netadapter.h>
#include <host/mbb.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/taluvo/net_link_stubs.h"
#include "CurrentDevice.h"
#include "Device.h"
#include "Driver.h"
#include "IpcContext.h"
#include "IpcNet.h"
#include "MbbDevice.h"
#include "ccmni.h"
#include "dpmaif_measure.h"
#include "dpmaif_rig.h"
#include "host_run.h"

namespace
{

using benchhost::Require;
using Clock = std::chrono::steady_clock;

// The IPC context of the rig's device, as the modem's start leaves it for the data path.
PIPC_CONTEXT AddIpcContext(WDFDEVICE device)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = NULL;
    Require(NT_SUCCESS(WdfObjectAllocateContext(device, &attributes, &allocated)), "IPC context");
    auto* ipc = static_cast<PIPC_CONTEXT>(allocated);
    ipc->Device = device;
    InitializeListHead(&ipc->SioFunctions);
    InitializeListHead(&ipc->NetLinks);
    Require(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ListLock)), "list lock");
    Require(NT_SUCCESS(CreateDeviceLocks(GetMbbDeviceContext(device))), "device locks");
    ipc->State = IpcModemStateReady;
    return ipc;
}

// One modem device (the DPMAIF rig's) with its IPC context and eight stub net links registered, the
// modem reported ready. Made for each benchmark run, since the host restarts between verifier modes.
struct StubLinks {
    dpmaifbench::Rig rig;
    PMBB_DEVICE_CONTEXT modem = GetMbbDeviceContext(IpcGetCurrentDevice(NULL));
    taluvotest::StubNetDevices<8> links;

    StubLinks()
    {
        AddIpcContext(modem->Device);
        Require(links.AddAll() == 0, "net links");
        links.Entry()->State = IPC_FN_STATE_CONNECTED;
    }
    ~StubLinks()
    {
        links.RemoveAll();
        taluvotest::StubNetDevices<8>::TakeCalls();
    }
};

// A CONNECT answer (COMMAND_DONE) or indication for `session` in `state`, as the wire lays it out.
std::vector<UCHAR> Connect(bool indication, ULONG session, ULONG state)
{
    static const UCHAR kService[16] = {0xA2, 0x89, 0xCC, 0x33, 0xBC, 0xBB, 0x8B, 0x4F,
                                       0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF};
    std::vector<UCHAR> m(indication ? 80 : 84, 0);
    auto put = [&m](size_t at, ULONG v) { std::memcpy(&m[at], &v, sizeof(v)); };
    put(0, indication ? 0x80000007u : 0x80000003u);
    put(4, ULONG(m.size()));
    put(12, 1);
    std::memcpy(&m[20], kService, sizeof(kService));
    put(36, 12);
    put(indication ? 44 : 48, session);
    put(indication ? 48 : 52, state);
    return m;
}

// Session 3 bound; session 5 unbound (default net device); session 42 without a slot.
void BM_PostWrite(benchmark::State& state)
{
    StubLinks stubs;
    const ULONG session = ULONG(state.range(1));
    std::vector<UCHAR> bind = Connect(false, 3, 1);
    MBIM_SESSION_RECORD view = {NULL, bind.data(), ULONG(bind.size()), ULONG(bind.size())};
    IpcLookupMbimResponse(stubs.modem->Device, &view);
    std::vector<struct sk_buff*> skbs;
    for (SIZE_T size : dpmaifbench::PacketSizes(state.range(0))) {
        struct sk_buff* skb = alloc_skb(u32(size + 16), 0);
        skb_reserve(skb, 16);
        std::memset(skb_put(skb, u32(size)), 0x45, size);
        skbs.push_back(skb);
    }
    size_t n = 0;
    u64 bytes = 0;
    for (auto _ : state) {
        struct sk_buff* skb = skbs[n++ % skbs.size()];
        benchmark::DoNotOptimize(IpcNetPostWrite(skb, &stubs.modem->SessionRecord, session, 1));
        bytes += skb->len;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    for (struct sk_buff* skb : skbs)
        kfree_skb(skb, 0);
    std::vector<UCHAR> unbind = Connect(true, 3, 3);
    view = {NULL, unbind.data(), ULONG(unbind.size()), ULONG(unbind.size())};
    IpcLookupMbimResponse(stubs.modem->Device, &view);
}
BENCHMARK(BM_PostWrite)
    ->ArgsProduct({{64, 576, 1500, 0}, {3, 5, 42}, {0, 1}})
    ->ArgNames({"size", "session", "verifier"})
    ->Setup(benchhost::VerifierArg<2>);

// An activating answer and the deactivating indication of the same session: one bind and one unbind.
void BM_ConnectLookups(benchmark::State& state)
{
    StubLinks stubs;
    const std::vector<UCHAR> bind = Connect(false, 1, 1), unbind = Connect(true, 1, 3);
    std::vector<UCHAR> message(bind.size());
    size_t n = 0;
    for (auto _ : state) {
        // The stubs' call record would grow without end.
        if (++n % 4096 == 0)
            taluvotest::StubNetDevices<8>::TakeCalls();
        message.assign(bind.begin(), bind.end());
        MBIM_SESSION_RECORD view = {NULL, message.data(), ULONG(message.size()), ULONG(message.size())};
        IpcLookupMbimResponse(stubs.modem->Device, &view);
        message.assign(unbind.begin(), unbind.end());
        view = {NULL, message.data(), ULONG(message.size()), ULONG(message.size())};
        IpcLookupMbimResponse(stubs.modem->Device, &view);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ConnectLookups)->Arg(0)->Arg(1)->ArgName("verifier")->Setup(benchhost::VerifierArg<0>);

// ---------------------------------------------------------------------------------------------
// The whole path in step mode.

constexpr u32 kTxBatch = 256;  // packets the OS side writes into the transmit ring per iteration
constexpr u32 kRxBatch = 1024; // downlink packets the engine writes per iteration
constexpr ULONG kSession = 0;  // bound to link 0, the engine's channel 0

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct dpmaif_hif* g_rig_hif = nullptr; // the instance the ccmni layer takes over (see the wrappers)

// The rig's device as a started modem's: its ccmni devices over the rig's DPMAIF instance, session 0
// bound to link 0 (ccmni0 open), the receive mode asked for, and session 0's adapter with its data path
// in step mode. A power reference keeps the device in D0 throughout.
class SteppedPath
{
  public:
    explicit SteppedPath(ULONG rxPerfOn) : rig_(true), savedRxPerfOn_(RxPerfOn)
    {
        device_ = IpcGetCurrentDevice(NULL);
        PMBB_DEVICE_CONTEXT modem = GetMbbDeviceContext(device_);
        modem->DeviceState = MBB_DEVICE_STATE_READY;
        Require(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &modem->ResetLock)), "reset lock");
        KeInitializeEvent(&modem->ResetCompleteEvent, SynchronizationEvent, FALSE);
        AddIpcContext(device_);
        g_rig_hif = rig_.Hif();
        Require(ccmni_create_instances(0, rig_.PciDevice()) == 0, "ccmni devices");
        Mbb_GetNetDeviceEntry()->State = IPC_FN_STATE_CONNECTED;
        std::vector<UCHAR> bind = Connect(false, kSession, 1);
        MBIM_SESSION_RECORD view = {NULL, bind.data(), ULONG(bind.size()), ULONG(bind.size())};
        IpcLookupMbimResponse(device_, &view);
        RxPerfOn = rxPerfOn;
        Require(NT_SUCCESS(WdfDeviceStopIdle(device_, TRUE)), "power reference");
        host::net::SetStepMode(true);
        Require(host::MbbCreateAdapter(device_, kSession) == STATUS_SUCCESS, "adapter");
        adapter_ = host::MbbFindAdapter(device_, kSession);
        for (int wait = 0; wait < 1000 && !host::net::DataPathRunning(adapter_); wait++)
            host::Quiesce();
        Require(host::net::DataPathRunning(adapter_), "data path");
        host::net::SetReceiveSink(adapter_,
                                  [this](const UCHAR*, size_t, const NET_PACKET_LAYOUT&) { received_++; });
        Step();
    }
    ~SteppedPath()
    {
        host::MbbRemoveAdapter(device_, kSession);
        host::net::SetStepMode(false);
        WdfDeviceResumeIdle(device_);
        ccmni_remove_instances(0, rig_.PciDevice());
        RxPerfOn = savedRxPerfOn_;
        host::Quiesce();
    }

    dpmaifbench::Rig& Rig() { return rig_; }
    NETADAPTER Adapter() { return adapter_; }
    u64 Received() const { return received_; }
    void Step() { host::net::Step(adapter_); }
    host::net::Counters Counters() { return host::net::Statistics(adapter_); }

  private:
    dpmaifbench::Rig rig_;
    ULONG savedRxPerfOn_;
    WDFDEVICE device_ = NULL;
    NETADAPTER adapter_ = nullptr;
    u64 received_ = 0;
};

// Per 1000 packets from its making to Report: the engine's and the pool's counts (dpmaif_bench's), and
// the packet queues' notifications and advances.
class PathTally
{
  public:
    explicit PathTally(SteppedPath& path) : path_(path), engine_(path.Rig().Engine()), queues_(path.Counters()) {}

    void Report(benchmark::State& state, u64 packets, u64 bytes)
    {
        const host::net::Counters now = path_.Counters();
        engine_.Report(state, packets);
        state.counters["notify/1k"] = dpmaifbench::PerThousand(now.notifies - queues_.notifies, packets);
        state.counters["advance/1k"] = dpmaifbench::PerThousand(now.advances - queues_.advances, packets);
        dpmaifbench::ReportRates(state, packets, bytes);
    }

  private:
    SteppedPath& path_;
    dpmaifbench::EngineTally engine_;
    host::net::Counters queues_;
};

// The OS side's packets for one transmit batch, sizes as the argument names them.
struct OsPackets {
    std::vector<std::vector<UCHAR>> packets;
    u64 bytes = 0;

    explicit OsPackets(const std::vector<SIZE_T>& sizes)
    {
        for (u32 n = 0; n < kTxBatch; n++) {
            std::vector<UCHAR> packet(sizes[n % sizes.size()], UCHAR(n));
            packet[0] = 0x45; // IPv4
            bytes += packet.size();
            packets.push_back(std::move(packet));
        }
    }
};

// One iteration: the OS side fills the ring (not timed); the adapter's advance hands every packet to
// the binding, ccmni and DPMAIF, which writes the descriptors; the engine walks them (not timed); the
// uplink-done status decode and release complete them, and the next advance drains the ring.
double TransmitBatch(SteppedPath& path, const OsPackets& os)
{
    for (const std::vector<UCHAR>& packet : os.packets)
        Require(host::net::Transmit(path.Adapter(), packet.data(), packet.size()) == STATUS_SUCCESS, "ring full");
    struct dpmaif_hif* hif = path.Rig().Hif();
    const ULONG64 sent = path.Counters().sent;
    Clock::time_point start = Clock::now();
    path.Step();
    Require(!dpmaif_tx_push_serve(hif), "the push side ended");
    double taken = Seconds(start);
    path.Rig().Engine().RunNow();
    Require(path.Rig().Engine().UplinkErrors() == 0, "the engine found a bad descriptor");
    start = Clock::now();
    struct dpmaif_irq_status status;
    drv_dpmaif_hw_get_interrupt_status(&hif->hw, &status, 0);
    for (u8 q = 0; q < DPMAIF_TXQ_NUM; q++)
        if (hif->txq[q].rel_idx != hif->txq[q].wr_idx)
            dpmaif_tx_done(hif->txq[q].done_timer);
    path.Step();
    taken += Seconds(start);
    Require(path.Counters().sent - sent == kTxBatch, "not every packet came back to the ring");
    return taken;
}

void BM_AdapterTransmit(benchmark::State& state)
{
    SteppedPath path(ULONG(state.range(1)));
    path.Rig().Engine().SetUplinkRecording(false);
    OsPackets os(dpmaifbench::PacketSizes(state.range(0)));
    for (int warm = 0; warm < 8; warm++)
        TransmitBatch(path, os);
    PathTally tally(path);
    u64 sent = 0;
    for (auto _ : state) {
        state.SetIterationTime(TransmitBatch(path, os));
        sent += kTxBatch;
    }
    tally.Report(state, sent, sent / kTxBatch * os.bytes);
}
BENCHMARK(BM_AdapterTransmit)
    ->ArgsProduct({{64, 576, 1500, 0}, {0, 1}, {0, 1}})
    ->ArgNames({"size", "rxperf", "verifier"})
    ->Setup(benchhost::VerifierArg<2>)
    ->UseManualTime();

// One iteration: the engine writes the batch on channel 0 (not timed); the interrupt's status decode,
// the queue's run over the PIT into ccmni and the adapter's indication, the advance that lends every
// packet to the OS side, which hands each buffer straight back, and the BAT refill the run queued.
// Returns the CPU seconds it took (see SplitRegion).
double ReceiveBatch(SteppedPath& path, dpmaifbench::SplitRegion& region)
{
    struct dpmaif_hif* hif = path.Rig().Hif();
    sim::modem::DpmaifEngine& engine = path.Rig().Engine();
    const ULONG64 written = engine.DownlinkWritten(0);
    engine.RunNow(kRxBatch);
    Require(engine.DownlinkWritten(0) - written == kRxBatch, "the engine wrote short of the batch");
    const u64 received = path.Received();
    region.Start();
    struct dpmaif_irq_status status;
    drv_dpmaif_hw_get_interrupt_status(&hif->hw, &status, 0);
    dpmaif_rxq_tasklet(hif->rxq[0].tasklet);
    path.Step();
    region.Ran();
    WdfWorkItemFlush(hif->bat_refill_work);
    const double taken = region.Stop();
    Require(path.Received() - received == kRxBatch, "the adapter did not deliver the batch");
    return taken;
}

void BM_AdapterReceive(benchmark::State& state)
{
    SteppedPath path(ULONG(state.range(1)));
    const std::vector<SIZE_T> sizes = dpmaifbench::PacketSizes(state.range(0));
    sim::modem::DpmaifGenerator generator;
    generator.sizes = sizes;
    path.Rig().Engine().StartGenerator(generator);
    dpmaifbench::SplitRegion warmUp;
    for (int warm = 0; warm < 32; warm++)
        ReceiveBatch(path, warmUp);
    PathTally tally(path);
    dpmaifbench::SplitRegion region;
    const auto [packets, bytes] = dpmaifbench::RunGeneratedBatches(
        state, path.Rig().Engine(), sizes, kRxBatch, [&] { return ReceiveBatch(path, region); });
    tally.Report(state, packets, bytes);
    region.Report(state, packets);
}
BENCHMARK(BM_AdapterReceive)
    ->ArgsProduct({{64, 576, 1500, 0}, {0, 1}, {0, 1}})
    ->ArgNames({"size", "rxperf", "verifier"})
    ->Setup(benchhost::VerifierArg<2>)
    ->UseManualTime();

// The yardstick: each packet's bytes copied once.
void BM_Memcpy(benchmark::State& state) { dpmaifbench::MemcpyPackets(state, state.range(0)); }
BENCHMARK(BM_Memcpy)
    ->ArgsProduct({{64, 576, 1500, 0}, {0, 1}})
    ->ArgNames({"size", "verifier"})
    ->Setup(benchhost::VerifierArg<1>);

} // namespace

// The ccmni layer made over the rig's DPMAIF instance instead of one of its own, and without the
// modem's state machine (linked in place of the real calls, --wrap).
extern "C" int __wrap_dpmaif_hif_init(u8, struct ccmni_ctl_block* ccmni)
{
    ccmni->dpmaif = g_rig_hif;
    g_rig_hif->ccmni = ccmni;
    return 0;
}
extern "C" void __wrap_dpmaif_hif_exit(u8, struct ccmni_ctl_block* ccmni)
{
    if (ccmni->dpmaif != nullptr)
        ccmni->dpmaif->ccmni = nullptr;
    ccmni->dpmaif = nullptr;
}
extern "C" int __wrap_fsm_register_notifier(u32, struct fsm_notifier*)
{
    return 0;
}
extern "C" int __wrap_fsm_unregister_notifier(u32, struct fsm_notifier*)
{
    return 0;
}
