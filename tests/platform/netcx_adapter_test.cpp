// Adapters and packet queues against a probe driver whose queue callbacks the tests write: the start's
// requirements and every setter's failure, the transmit backfill rule, the checks of the driver's ring
// indexes, the teardown's wait for what the driver holds, and the seam another class extension uses.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <netadaptercx.h>

#include "host_test.h"
#include "netadapter/netcx.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr std::u16string_view kInstance = u"TEST\\NETPROBE\\0";
constexpr std::u16string_view kHardwareId = u"TEST\\NETPROBE";
constexpr LONGLONG kMs = 10000;
// Transmit backfill given in SetCapabilities. A packet's ValidLength is 496 plus its payload, for
// example 600 for 104 bytes.
constexpr size_t kBackfill = 496;
// Pool tag of the receive buffer that the receive test allocates and TearDown frees.
constexpr ULONG kRxTag = 0x78526E50; // "PnRx"

// How the probe's transmit advance treats what the system posts.
enum class Tx {
    Complete,        // gives every packet back at once
    HoldUntilCancel, // keeps them until cancelled, then gives one back per advance
    Keep,            // never gives them back
    // The host must report this as a data-path violation and count nothing as sent.
    BeginPastNext,   // moves BeginIndex beyond NextIndex
};

// A copy of one posted transmit packet, taken by TxAdvance under the probe lock for the test to
// check later.
struct TxPacket {
    UINT16 fragmentCount;
    UINT32 validLength;
    UINT32 capacity;
    UINT32 offset;
    void* virtualAddress;
    UINT64 logicalAddress;
    std::vector<UCHAR> payload; // behind the backfill
};

// A fragment the probe's receive advance lends over its receive buffer.
struct RxLend {
    UINT32 offset;
    UINT32 validLength;
    UINT32 capacity;
};

// State shared by the test thread and the queue callbacks. lock guards seen, events, cancelled,
// lend and rxQueue; mode is set before the adapter starts.
struct Probe {
    std::mutex lock;
    Tx mode = Tx::Complete;
    bool cancelled = false;
    std::vector<TxPacket> seen;
    std::vector<std::string> events;
    NET_EXTENSION virtualAddress{};
    // Filled when each queue is created, and used to find a fragment's virtual and logical
    // addresses by fragment index.
    NET_EXTENSION logicalAddress{};
    bool unknownExtensionEnabled = false; // an extension of an unknown name, version or kind was offered
    NETPACKETQUEUE rxQueue = nullptr;
    NET_EXTENSION rxVirtualAddress{};
    NET_EXTENSION rxReturnContext{};
    // The one buffer every receive lend points at. The test owns it, and TearDown frees it only
    // after Quiesce.
    UCHAR* rxBuffer = nullptr;
    std::vector<RxLend> lend; // oldest first
    WDFDEVICE device = nullptr;
    NTSTATUS (*startCheck)(NETADAPTER, void*) = nullptr;
};
// Points at the fixture's probe_ from SetUp to TearDown. Queue callbacks are plain function
// pointers and reach their state only through it.
Probe* g_probe;

void Event(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_probe->lock);
    g_probe->events.push_back(text);
}

// Packets the driver holds, from BeginIndex to EndIndex. After three posts with none given back,
// it is 3.
UINT32 Outstanding(const NET_RING* packets)
{
    return NetRingGetRangeCount(packets, packets->BeginIndex, packets->EndIndex);
}

// Gives back one packet and one fragment together. This holds only because every packet here has
// exactly one fragment.
void ReturnOne(NET_RING* packets, NET_RING* fragments)
{
    packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
    fragments->BeginIndex = NetRingIncrementIndex(fragments, fragments->BeginIndex);
}

// Records every newly posted packet from NextIndex to EndIndex and takes them all by moving
// NextIndex to EndIndex. Then it gives packets back by moving BeginIndex, as mode says.
void TxAdvance(NETPACKETQUEUE queue)
{
    const NET_RING_COLLECTION* rings = NetTxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(rings);
    std::lock_guard<std::mutex> guard(g_probe->lock);
    for (UINT32 i = packets->NextIndex; i != packets->EndIndex; i = NetRingIncrementIndex(packets, i)) {
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, i);
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, packet->FragmentIndex);
        auto* buffer = static_cast<UCHAR*>(
            NetExtensionGetFragmentVirtualAddress(&g_probe->virtualAddress, packet->FragmentIndex)->VirtualAddress);
        // The payload starts after the fragment's Offset plus the backfill and is ValidLength
        // minus the backfill long.
        UCHAR* payload = buffer + fragment->Offset + kBackfill;
        g_probe->seen.push_back(
            TxPacket{packet->FragmentCount, UINT32(fragment->ValidLength), UINT32(fragment->Capacity),
                     UINT32(fragment->Offset), buffer,
                     NetExtensionGetFragmentLogicalAddress(&g_probe->logicalAddress, packet->FragmentIndex)
                         ->LogicalAddress,
                     std::vector<UCHAR>(payload, payload + fragment->ValidLength - kBackfill)});
    }
    packets->NextIndex = packets->EndIndex;
    fragments->NextIndex = fragments->EndIndex;
    switch (g_probe->mode) {
    case Tx::Complete:
        packets->BeginIndex = packets->NextIndex;
        fragments->BeginIndex = fragments->NextIndex;
        break;
    // Gives back at most one packet per advance, and only after cancel. So between the "cancel 3"
    // and "stop 0" events lie three advances.
    case Tx::HoldUntilCancel:
        if (g_probe->cancelled && Outstanding(packets) != 0)
            ReturnOne(packets, fragments);
        break;
    case Tx::Keep:
        break;
    case Tx::BeginPastNext:
        if (Outstanding(packets) != 0)
            packets->BeginIndex = NetRingIncrementIndex(packets, packets->NextIndex);
        break;
    }
}

// Sets the flag that lets HoldUntilCancel give packets back, and logs how many the driver held
// when cancelled.
void TxCancel(NETPACKETQUEUE queue)
{
    NET_RING* packets = NetRingCollectionGetPacketRing(NetTxQueueGetRingCollection(queue));
    std::lock_guard<std::mutex> guard(g_probe->lock);
    g_probe->cancelled = true;
    g_probe->events.push_back("cancel " + std::to_string(Outstanding(packets)));
}

// Logs what the driver still holds at stop: 0 if everything came back, and 2 under Keep.
void TxStop(NETPACKETQUEUE queue)
{
    Event("stop " + std::to_string(Outstanding(NetRingCollectionGetPacketRing(NetTxQueueGetRingCollection(queue)))));
}

// The receive queue takes what the system posts, lends what the test asked for, and gives the rest back,
// Ignore, when cancelled.
void RxAdvance(NETPACKETQUEUE queue)
{
    const NET_RING_COLLECTION* rings = NetRxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(rings);
    for (NET_RING* ring : {packets, fragments})
        ring->NextIndex = ring->EndIndex;
    std::lock_guard<std::mutex> guard(g_probe->lock);
    while (!g_probe->lend.empty() && packets->BeginIndex != packets->NextIndex) {
        const RxLend lend = g_probe->lend.front();
        g_probe->lend.erase(g_probe->lend.begin());
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
        *packet = NET_PACKET{};
        packet->FragmentIndex = fragments->BeginIndex;
        packet->FragmentCount = 1;
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, fragments->BeginIndex);
        *fragment = NET_FRAGMENT{};
        fragment->Offset = lend.offset;
        fragment->ValidLength = lend.validLength;
        fragment->Capacity = lend.capacity;
        NetExtensionGetFragmentVirtualAddress(&g_probe->rxVirtualAddress, fragments->BeginIndex)
            ->VirtualAddress = g_probe->rxBuffer;
        // The return context is rxBuffer itself. ReturnRxBuffer does nothing because that buffer
        // is reused for every lend.
        NetExtensionGetFragmentReturnContext(&g_probe->rxReturnContext, fragments->BeginIndex)->Handle =
            reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(g_probe->rxBuffer);
        ReturnOne(packets, fragments);
    }
}

// Marks every held packet Ignore, then gives back all packets and fragments at once by setting
// BeginIndex and NextIndex to EndIndex.
void RxCancel(NETPACKETQUEUE queue)
{
    const NET_RING_COLLECTION* rings = NetRxQueueGetRingCollection(queue);
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    for (UINT32 i = packets->BeginIndex; i != packets->EndIndex; i = NetRingIncrementIndex(packets, i))
        NetRingGetPacketAtIndex(packets, i)->Ignore = 1;
    for (NET_RING* ring : {packets, NetRingCollectionGetFragmentRing(rings)})
        ring->NextIndex = ring->BeginIndex = ring->EndIndex;
}

void SetNotification(NETPACKETQUEUE, BOOLEAN) {}

// What the test asked to lend before the queue armed is told at once.
void RxSetNotification(NETPACKETQUEUE queue, BOOLEAN enabled)
{
    // Reads lend under the lock but notifies only after releasing it.
    bool waiting;
    {
        std::lock_guard<std::mutex> guard(g_probe->lock);
        waiting = !g_probe->lend.empty();
    }
    if (enabled && waiting)
        NetRxQueueNotifyMoreReceivedPacketsAvailable(queue);
}

// Queries a fragment extension by name and version through the given getter, so the transmit and
// receive queues share it.
void FragmentExtension(void (*get)(NETPACKETQUEUE, const NET_EXTENSION_QUERY*, NET_EXTENSION*),
                       NETPACKETQUEUE queue, PCWSTR name, ULONG version, NET_EXTENSION* extension)
{
    NET_EXTENSION_QUERY query;
    NET_EXTENSION_QUERY_INIT(&query, name, version, NetExtensionTypeFragment);
    get(queue, &query, extension);
}

// Registers the transmit callbacks, including EvtStop, which logs the stop event. It fetches the
// two address extensions, then queries four extensions that must not be granted.
NTSTATUS CreateTxQueue(NETADAPTER, NETTXQUEUE_INIT* init)
{
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, TxAdvance, SetNotification, TxCancel);
    config.EvtStop = TxStop;
    NETPACKETQUEUE queue;
    NTSTATUS status = NetTxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &queue);
    if (!NT_SUCCESS(status))
        return status;
    FragmentExtension(NetTxQueueGetExtension, queue, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME,
                      NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1, &g_probe->virtualAddress);
    FragmentExtension(NetTxQueueGetExtension, queue, NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_NAME,
                      NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_VERSION_1, &g_probe->logicalAddress);
    NET_EXTENSION_QUERY query;
    struct Unknown {
        PCWSTR name;
        ULONG version;
        NET_EXTENSION_TYPE type;
    };
    const Unknown unknown[] = {
        {u"ms_fragment_unknown", 1, NetExtensionTypeFragment},
        {NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, 2, NetExtensionTypeFragment},
        {NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, 1, NetExtensionTypePacket},
        {NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, 1, NetExtensionTypeFragment}, // receive queues only
    };
    for (const Unknown& u : unknown) {
        NET_EXTENSION extension;
        NET_EXTENSION_QUERY_INIT(&query, u.name, u.version, u.type);
        NetTxQueueGetExtension(queue, &query, &extension);
        // Any enabled flag or non-null base sets the flag, and the backfill test expects it to
        // stay false.
        g_probe->unknownExtensionEnabled |= extension.Enabled != FALSE || extension.Base != nullptr;
    }
    return STATUS_SUCCESS;
}

// Gets the virtual-address and return-context extensions. It stores the queue under the lock so
// Lend can notify it.
NTSTATUS CreateRxQueue(NETADAPTER, NETRXQUEUE_INIT* init)
{
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, RxAdvance, RxSetNotification, RxCancel);
    NETPACKETQUEUE queue;
    NTSTATUS status = NetRxQueueCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &config, &queue);
    if (!NT_SUCCESS(status))
        return status;
    FragmentExtension(NetRxQueueGetExtension, queue, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME,
                      NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1, &g_probe->rxVirtualAddress);
    FragmentExtension(NetRxQueueGetExtension, queue, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME,
                      NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1, &g_probe->rxReturnContext);
    std::lock_guard<std::mutex> guard(g_probe->lock);
    g_probe->rxQueue = queue;
    return STATUS_SUCCESS;
}

void ReturnRxBuffer(NETADAPTER, PVOID, NET_FRAGMENT_RETURN_CONTEXT_HANDLE) {}

// Logs cleanup so the removal test can check it comes after the data path stopped.
void AdapterCleanup(WDFOBJECT)
{
    Event("cleanup");
}

void AdapterDestroy(WDFOBJECT)
{
    Event("destroy");
}

// Fails the add if the seam does not see the init as configured after NetDeviceInitConfig. It
// stores the device for Create. The idle timeout of 60000 ms keeps the device in D0 unless a test
// calls PnpIdleNow.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    NTSTATUS status = NetDeviceInitConfig(init);
    if (!NT_SUCCESS(status))
        return status;
    if (!netcx::DeviceInitConfigured(init))
        return STATUS_INTERNAL_ERROR;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS net;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(&net);
    status = NetDeviceInitSetPowerPolicyEventCallbacks(init, &net);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_probe->device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.IdleTimeout = 60000;
    return WdfDeviceAssignS0IdleSettings(g_probe->device, &idle);
}

NTSTATUS Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// What an adapter is given before its start; each step can be left out.
struct AdapterSetup {
    bool datapath = true;
    bool capabilities = true;
    NTSTATUS (*startCheck)(NETADAPTER, void*) = nullptr;
};

class NetAdapterProbeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_probe = &probe_;
        host::DriverRegisterBuiltin(u"NetProbe", Entry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kHardwareId, u"NetProbe"));
    }

    // Frees rxBuffer only after Quiesce, so no receive callback can still be using it.
    void TearDown() override
    {
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
        if (probe_.rxBuffer != nullptr)
            ExFreePoolWithTag(probe_.rxBuffer, kRxTag);
        g_probe = nullptr;
    }

    static NTSTATUS AddDevice()
    {
        return host::PnpAddDevice({std::u16string(kInstance), {std::u16string(kHardwareId)}, {}});
    }

    // An adapter of the probe device, configured as `setup` says.
    NETADAPTER Create(const AdapterSetup& setup, int* context = nullptr)
    {
        // The seam takes the start check and the context it counts into. The init is freed right
        // after NetAdapterCreate, and capabilities are set only after the adapter exists.
        NETADAPTER_INIT* init = netcx::AllocateInit(probe_.device, setup.startCheck, context);
        EXPECT_NE(nullptr, init);
        if (init == nullptr)
            return nullptr;
        if (setup.datapath) {
            NET_ADAPTER_DATAPATH_CALLBACKS datapath;
            NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, CreateTxQueue, CreateRxQueue);
            NetAdapterInitSetDatapathCallbacks(init, &datapath);
        }
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.EvtCleanupCallback = AdapterCleanup;
        attributes.EvtDestroyCallback = AdapterDestroy;
        NETADAPTER adapter = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, NetAdapterCreate(init, &attributes, &adapter));
        NetAdapterInitFree(init);
        if (setup.capabilities) {
            EXPECT_EQ(STATUS_SUCCESS, SetCapabilities(adapter));
        }
        return adapter;
    }

    static NTSTATUS SetCapabilities(NETADAPTER adapter)
    {
        NET_ADAPTER_TX_CAPABILITIES tx;
        // One queue, one fragment per packet, and a fragment ring of 16. The overflow test relies
        // on the 16.
        NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
        tx.PayloadBackfill = kBackfill;
        tx.MaximumFrameSize = 4096;
        tx.MaximumNumberOfFragments = 1;
        tx.FragmentRingNumberOfElementsHint = 16;
        NET_ADAPTER_RX_CAPABILITIES rx;
        // Receive buffers are driver-managed: ReturnRxBuffer, a maximum frame size of 4096, and
        // one queue.
        NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, ReturnRxBuffer, 4096, 1);
        return NetAdapterSetDataPathCapabilities(adapter, &tx, &rx);
    }

    // A started adapter with its data path running, its transmit advance as `mode` says.
    NETADAPTER Running(Tx mode)
    {
        // mode is set before the start, so the first TxAdvance already uses it.
        probe_.mode = mode;
        EXPECT_EQ(STATUS_SUCCESS, AddDevice());
        NETADAPTER adapter = Create(AdapterSetup{});
        EXPECT_EQ(STATUS_SUCCESS, NetAdapterStart(adapter));
        // Waits up to 1000 * kMs for the data path to run, so transmits do not race the queue
        // creation.
        EXPECT_TRUE(hosttest::WaitUntil([&] { return host::net::DataPathRunning(adapter); }, 1000 * kMs, kMs));
        return adapter;
    }

    bool WaitSeen(size_t count)
    {
        return hosttest::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(probe_.lock);
                return probe_.seen.size() >= count;
            },
            1000 * kMs, kMs);
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(probe_.lock);
        return probe_.events;
    }

    // Has the probe's receive queue lend `lend` from its receive buffer.
    void Lend(const RxLend& lend)
    {
        NETPACKETQUEUE queue;
        {
            std::lock_guard<std::mutex> guard(probe_.lock);
            probe_.lend.push_back(lend);
            queue = probe_.rxQueue;
        }
        NetRxQueueNotifyMoreReceivedPacketsAvailable(queue);
    }

    Probe probe_;
};

// Drivers rely on the flag bits' and the fragment lengths' places in the records.
TEST(NetRecords, FlagsAndLengthsSitWhereDriversFindThem)
{
    // Byte 11 of NET_PACKET holds the flags: Ignore is bit 0 and Scratch is bit 1.
    auto byte11 = [](const NET_PACKET& packet) { return reinterpret_cast<const UCHAR*>(&packet)[11]; };
    NET_PACKET packet{};
    packet.Ignore = 1;
    EXPECT_EQ(0x01, byte11(packet));
    packet = NET_PACKET{};
    packet.Scratch = 1;
    EXPECT_EQ(0x02, byte11(packet));

    // A fragment packs into one 64-bit word. ValidLength fills the low 26 bits (0x3FFFFFF is 26
    // ones), Capacity the next 26, and Offset the top 12, so 0x201 lands at bit 52.
    static_assert(sizeof(NET_FRAGMENT) == sizeof(UINT64));
    NET_FRAGMENT fragment{};
    fragment.ValidLength = 0x3FFFFFF;
    fragment.Offset = 0x201;
    UINT64 word;
    memcpy(&word, &fragment, sizeof(word));
    EXPECT_EQ((UINT64(0x201) << 52) | 0x3FFFFFF, word);
    fragment = NET_FRAGMENT{};
    fragment.Capacity = 0x3FFFFFF;
    memcpy(&word, &fragment, sizeof(word));
    EXPECT_EQ(UINT64(0x3FFFFFF) << 26, word);
}

// Counts its calls in the context, so the case can check that the check ran exactly once.
NTSTATUS RefuseStart(NETADAPTER, void* context)
{
    ++*static_cast<int*>(context);
    return STATUS_DEVICE_NOT_READY;
}

TEST_F(NetAdapterProbeTest, StartNeedsCallbacksCapabilitiesAndTheStartCheck)
{
    ASSERT_EQ(STATUS_SUCCESS, AddDevice());
    struct Case {
        const char* what;
        AdapterSetup setup;
        bool injected; // the start itself fails with kInjected
        NTSTATUS status;
    };
    constexpr NTSTATUS kInjected = STATUS_INSUFFICIENT_RESOURCES;
    const Case cases[] = {
        {"no datapath callbacks", {false, true, nullptr}, false, STATUS_INVALID_DEVICE_STATE},
        {"no capabilities", {true, false, nullptr}, false, STATUS_INVALID_DEVICE_STATE},
        {"the start check refuses", {true, true, RefuseStart}, false, STATUS_DEVICE_NOT_READY},
        {"the start fails", {true, true, nullptr}, true, kInjected},
    };
    // Every case leaves the adapter not started and removes it through the seam before the next
    // case creates another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int checks = 0;
        NETADAPTER adapter = Create(c.setup, &checks);
        // Makes only the next AdapterStart fail with kInjected, after the check has passed.
        if (c.injected)
            host::net::FailNext(host::net::Call::AdapterStart, kInjected);
        EXPECT_EQ(c.status, NetAdapterStart(adapter));
        EXPECT_EQ(c.setup.startCheck != nullptr ? 1 : 0, checks);
        EXPECT_FALSE(netcx::Started(adapter));
        netcx::RemoveAdapter(adapter);
    }
    // A start that passes the check starts the adapter, once.
    NETADAPTER adapter = Create(AdapterSetup{});
    EXPECT_EQ(STATUS_SUCCESS, NetAdapterStart(adapter));
    EXPECT_TRUE(netcx::Started(adapter));
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, NetAdapterStart(adapter));
}

TEST_F(NetAdapterProbeTest, EverySetterReportsItsInjectedFailure)
{
    ASSERT_EQ(STATUS_SUCCESS, AddDevice());
    // Capabilities are left out, so the SetDataPathCapabilities case is their first setting.
    NETADAPTER adapter = Create(AdapterSetup{true, false, nullptr});
    using Call = host::net::Call;
    struct Case {
        Call call;
        std::function<NTSTATUS()> set;
    };
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1000, 1000);
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES media;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(&media);
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES filter;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(&filter);
    const Case cases[] = {
        {Call::SetLinkLayerCapabilities, [&] { return NetAdapterSetLinkLayerCapabilities(adapter, &link); }},
        {Call::SetLinkLayerMtuSize, [&] { return NetAdapterSetLinkLayerMtuSize(adapter, 1500); }},
        {Call::SetDataPathCapabilities, [&] { return SetCapabilities(adapter); }},
        {Call::WakeSetBitmapCapabilities, [&] { return NetAdapterWakeSetBitmapCapabilities(adapter, &bitmap); }},
        {Call::WakeSetMediaChangeCapabilities, [&] { return NetAdapterWakeSetMediaChangeCapabilities(adapter, &media); }},
        {Call::WakeSetPacketFilterCapabilities,
         [&] { return NetAdapterWakeSetPacketFilterCapabilities(adapter, &filter); }},
    };
    // Each setter fails once with the injected status, then succeeds on retry, so a failure leaves
    // it settable. The final start succeeds only because the retried capabilities were stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.call));
        host::net::FailNext(c.call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, c.set());
        EXPECT_EQ(STATUS_SUCCESS, c.set());
    }
    EXPECT_EQ(STATUS_SUCCESS, NetAdapterStart(adapter));
}

TEST_F(NetAdapterProbeTest, DeviceInitFailuresFailTheDeviceAdd)
{
    // Each failing init call fails the add with its status. Removal still succeeds, so the next
    // iteration can add again.
    for (auto call : {host::net::Call::DeviceInitConfig, host::net::Call::DeviceInitSetPowerPolicyEventCallbacks}) {
        SCOPED_TRACE(int(call));
        host::net::FailNext(call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, AddDevice());
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
}

TEST_F(NetAdapterProbeTest, TransmitPacketsLieBehindTheBackfillInOneFragment)
{
    NETADAPTER adapter = Running(Tx::Complete);
    std::vector<std::vector<UCHAR>> sent = {std::vector<UCHAR>(104), std::vector<UCHAR>(4096)};
    for (size_t i = 0; i < sent.size(); i++) {
        for (size_t k = 0; k < sent[i].size(); k++)
            sent[i][k] = UCHAR(k * 3 + i);
        ASSERT_EQ(STATUS_SUCCESS, host::net::Transmit(adapter, sent[i].data(), sent[i].size()));
    }
    ASSERT_TRUE(WaitSeen(2));
    std::lock_guard<std::mutex> guard(probe_.lock);
    EXPECT_FALSE(probe_.unknownExtensionEnabled);
    for (size_t i = 0; i < sent.size(); i++) {
        const TxPacket& packet = probe_.seen[i];
        EXPECT_EQ(1u, packet.fragmentCount);
        // 496 + 4096 = 4592 for the large packet.
        EXPECT_EQ(kBackfill + sent[i].size(), packet.validLength); // 600 for the 104-byte packet
        EXPECT_LE(packet.validLength, packet.capacity);
        EXPECT_EQ(0u, packet.offset);
        // The logical address must equal the physical address of the fragment's virtual address.
        EXPECT_EQ(UINT64(MmGetPhysicalAddress(packet.virtualAddress).QuadPart), packet.logicalAddress);
        EXPECT_TRUE(packet.payload == sent[i]);
    }
}

// The system may use a receive fragment's whole Capacity from its virtual address: that room must exist,
// and the packet must lie inside it.
TEST_F(NetAdapterProbeTest, AReceiveFragmentMustLieInsideTheRoomItsBufferHas)
{
    // A receive buffer of 256 bytes. The test owns it and TearDown frees it.
    constexpr UINT32 kRoom = 256;
    probe_.rxBuffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kRoom, kRxTag));
    ASSERT_NE(nullptr, probe_.rxBuffer);
    NETADAPTER adapter = Running(Tx::Complete);
    struct Case {
        const char* what;
        RxLend lend;
        std::optional<host::Check> report;
    };
    // Offset 56 plus length 200 is exactly 256 and fits. Capacity 257 exceeds the buffer. Offset
    // 200 plus length 100 is 300 and exceeds the capacity of 256.
    const Case cases[] = {
        {"the whole buffer", {0, kRoom, kRoom}, std::nullopt},
        {"behind an offset", {56, 200, kRoom}, std::nullopt},
        {"a capacity beyond the buffer", {0, 100, kRoom + 1}, host::Check::DmaOutsideAllocation},
        {"a packet beyond the capacity", {200, 100, kRoom}, host::Check::NetDataPathViolation},
    };
    ULONG64 delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<hosttest::ExpectReport> report;
        if (c.report)
            report.emplace(*c.report);
        Lend(c.lend);
        // Only lends without a report count as delivered, so after a reported lend the received
        // total must stay the same.
        if (!c.report)
            delivered++;
        EXPECT_TRUE(hosttest::WaitUntil(
            [&] {
                return c.report ? report->Count() != 0 : host::net::Statistics(adapter).received == delivered;
            },
            1000 * kMs, kMs));
        EXPECT_EQ(delivered, host::net::Statistics(adapter).received);
    }
}

TEST_F(NetAdapterProbeTest, BeginIndexMovedPastNextIndexIsReported)
{
    NETADAPTER adapter = Running(Tx::BeginPastNext);
    hosttest::ExpectReport report(host::Check::NetDataPathViolation);
    UCHAR packet[20] = {};
    ASSERT_EQ(STATUS_SUCCESS, host::net::Transmit(adapter, packet, sizeof(packet)));
    EXPECT_TRUE(hosttest::WaitUntil([&] { return report.Count() > 0; }, 1000 * kMs, kMs));
    EXPECT_EQ(0u, host::net::Statistics(adapter).sent);
}

// Held packets are not counted as sent until the idle transition cancels the queue and they come
// back one per advance.
TEST_F(NetAdapterProbeTest, LeavingD0WaitsUntilTheDriverGaveEverythingBack)
{
    NETADAPTER adapter = Running(Tx::HoldUntilCancel);
    UCHAR packet[60] = {};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(STATUS_SUCCESS, host::net::Transmit(adapter, packet, sizeof(packet)));
    ASSERT_TRUE(WaitSeen(3));
    EXPECT_EQ(0u, host::net::Statistics(adapter).sent);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
    // Cancelled with three packets held, stopped with none: one advance per packet lay between.
    EXPECT_EQ((std::vector<std::string>{"cancel 3", "stop 0"}), Events());
    EXPECT_EQ(3u, host::net::Statistics(adapter).sent);
}

// A queue whose driver keeps the whole ring fails the next transmit after its bound instead of hanging
// the caller; the packets taken stay accepted and come back at the teardown.
TEST_F(NetAdapterProbeTest, ATransmitFindingNoRoomForLongFailsInsteadOfHanging)
{
    NETADAPTER adapter = Running(Tx::HoldUntilCancel);
    UCHAR packet[60] = {};
    for (int i = 0; i < 15; i++) // a ring of 16 holds 15
        ASSERT_EQ(STATUS_SUCCESS, host::net::Transmit(adapter, packet, sizeof(packet))) << i;
    ASSERT_TRUE(WaitSeen(15));
    // The sixteenth transmit finds the ring full and returns STATUS_IO_TIMEOUT instead of
    // blocking.
    EXPECT_EQ(STATUS_IO_TIMEOUT, host::net::Transmit(adapter, packet, sizeof(packet)));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
    // Idle gives back all 15 held packets as sent, with none dropped.
    EXPECT_EQ(15u, host::net::Statistics(adapter).sent);
    EXPECT_EQ(0u, host::net::Statistics(adapter).dropped);
}

TEST_F(NetAdapterProbeTest, ADriverThatNeverGivesPacketsBackIsReportedAndStopped)
{
    NETADAPTER adapter = Running(Tx::Keep);
    UCHAR packet[60] = {};
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(STATUS_SUCCESS, host::net::Transmit(adapter, packet, sizeof(packet)));
    ASSERT_TRUE(WaitSeen(2));
    {
        // Exactly one violation is reported, and the idle transition still completes.
        hosttest::ExpectReport report(host::Check::NetDataPathViolation);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
        EXPECT_EQ(1, report.Count());
    }
    // The stop still sees both packets held, yet the device reaches D3.
    EXPECT_EQ((std::vector<std::string>{"cancel 2", "stop 2"}), Events());
    EXPECT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kInstance));
}

TEST_F(NetAdapterProbeTest, RemovingAnAdapterStopsItsDataPathBeforeItsCleanup)
{
    NETADAPTER adapter = Running(Tx::HoldUntilCancel);
    netcx::SetLinkState(adapter, true);
    EXPECT_TRUE(netcx::LinkUp(adapter));
    UCHAR packet[60] = {};
    // Sends through the seam. Removal must cancel the held packet, stop with none left, and only
    // then run cleanup and destroy.
    ASSERT_EQ(STATUS_SUCCESS, netcx::Transmit(adapter, packet, sizeof(packet)));
    ASSERT_TRUE(WaitSeen(1));
    netcx::RemoveAdapter(adapter);
    EXPECT_EQ((std::vector<std::string>{"cancel 1", "stop 0", "cleanup", "destroy"}), Events());
    EXPECT_TRUE(host::net::Adapters(kInstance).empty());
}

} // namespace
