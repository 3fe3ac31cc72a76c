// The session binding on the adapters' paths, thread-free: the transmit hand-over of one packet
// (IpcNetPostWrite to the bound net device, to the default one, and the immediate completion of a
// session without a slot) over stub net devices that take the packet, and the CONNECT lookups of an
// activation and a deactivation on their way to the host. The ccmni and DPMAIF steps behind the
// hand-over are measured by dpmaif_bench. Yardstick: a memcpy of the same packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/fuzz/taluvo_fuzz_device.h"
#include "../tests/taluvo/net_link_stubs.h"
#include "IpcContext.h"
#include "MbbDevice.h"

namespace
{

taluvotest::StubNetDevices<8>* g_links = nullptr;
PMBB_DEVICE_CONTEXT g_modem = nullptr;

void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "adapter_bench: %s\n", what);
        std::abort();
    }
}

// One modem device with its IPC context and eight net links registered, the modem reported ready.
void Setup()
{
    if (g_links != nullptr)
        return;
    g_modem = taluvofuzz::StartModemDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = NULL;
    Require(NT_SUCCESS(WdfObjectAllocateContext(g_modem->Device, &attributes, &allocated)), "IPC context");
    auto* ipc = static_cast<PIPC_CONTEXT>(allocated);
    ipc->Device = g_modem->Device;
    InitializeListHead(&ipc->SioFunctions);
    InitializeListHead(&ipc->NetLinks);
    Require(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ListLock)), "list lock");
    g_links = new taluvotest::StubNetDevices<8>();
    Require(g_links->AddAll() == 0, "net links");
    g_links->Entry()->State = IPC_FN_STATE_CONNECTED;
}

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

std::vector<SIZE_T> Sizes(int64_t arg)
{
    return arg == 0 ? std::vector<SIZE_T>{64, 576, 1500} : std::vector<SIZE_T>{SIZE_T(arg)};
}

// Session 3 bound; session 5 unbound (default net device); session 42 without a slot.
void BM_PostWrite(benchmark::State& state)
{
    Setup();
    const ULONG session = ULONG(state.range(1));
    std::vector<UCHAR> bind = Connect(false, 3, 1);
    MBIM_SESSION_RECORD view = {NULL, bind.data(), ULONG(bind.size()), ULONG(bind.size())};
    IpcLookupMbimResponse(g_modem->Device, &view);
    std::vector<struct sk_buff*> skbs;
    for (SIZE_T size : Sizes(state.range(0))) {
        struct sk_buff* skb = alloc_skb(u32(size + 16), 0);
        skb_reserve(skb, 16);
        std::memset(skb_put(skb, u32(size)), 0x45, size);
        skbs.push_back(skb);
    }
    size_t n = 0;
    u64 bytes = 0;
    for (auto _ : state) {
        struct sk_buff* skb = skbs[n++ % skbs.size()];
        benchmark::DoNotOptimize(IpcNetPostWrite(skb, &g_modem->SessionRecord, session, 1));
        bytes += skb->len;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    for (struct sk_buff* skb : skbs)
        kfree_skb(skb, 0);
    std::vector<UCHAR> unbind = Connect(true, 3, 3);
    view = {NULL, unbind.data(), ULONG(unbind.size()), ULONG(unbind.size())};
    IpcLookupMbimResponse(g_modem->Device, &view);
}
BENCHMARK(BM_PostWrite)->ArgsProduct({{64, 576, 1500, 0}, {3, 5, 42}})->ArgNames({"size", "session"});

// An activating answer and the deactivating indication of the same session: one bind and one unbind.
void BM_ConnectLookups(benchmark::State& state)
{
    Setup();
    const std::vector<UCHAR> bind = Connect(false, 1, 1), unbind = Connect(true, 1, 3);
    std::vector<UCHAR> message(bind.size());
    size_t n = 0;
    for (auto _ : state) {
        // The stubs' call record would grow without end.
        if (++n % 4096 == 0)
            taluvotest::StubNetDevices<8>::TakeCalls();
        message.assign(bind.begin(), bind.end());
        MBIM_SESSION_RECORD view = {NULL, message.data(), ULONG(message.size()), ULONG(message.size())};
        IpcLookupMbimResponse(g_modem->Device, &view);
        message.assign(unbind.begin(), unbind.end());
        view = {NULL, message.data(), ULONG(message.size()), ULONG(message.size())};
        IpcLookupMbimResponse(g_modem->Device, &view);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    taluvotest::StubNetDevices<8>::TakeCalls();
}
BENCHMARK(BM_ConnectLookups);

// The yardstick: the packet's bytes copied once.
void BM_Memcpy(benchmark::State& state)
{
    const std::vector<SIZE_T> sizes = Sizes(state.range(0));
    std::vector<UCHAR> from(1500, 0x45), to(1500);
    size_t n = 0;
    u64 bytes = 0;
    for (auto _ : state) {
        SIZE_T size = sizes[n++ % sizes.size()];
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
        bytes += size;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500)->Arg(0)->ArgName("size");

} // namespace

BENCHMARK_MAIN();
