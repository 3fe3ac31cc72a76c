// The COM child bus: plugging and ejecting children, their identity, the peer nodes, and the data paths
// between stub port functions and the port driver's peer on the children.
#include "device_fixture.h"

#include "host_test.h"

#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>

#include <wwan_guids.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "ComBus.h"
#include "Device.h"
#include "ModemEventActions.h"
#include "port_registry.h"
#include "sim/peers/com_peer.h"

namespace
{

using Bytes = std::vector<UCHAR>;
// One millisecond in the 100-nanosecond units that KeDelayExecutionThread takes, so -kMs below is
// a relative 1 ms pause; kLimit is then 10,000 ms, the ten-second ceiling for every Await.
constexpr LONGLONG kMs = 10000;
constexpr LONGLONG kLimit = 10000 * kMs;

// Children are found by their first hardware id, which must equal one of these strings exactly;
// the write test also tells the AT and NMEA interface paths apart by their last four digits.
const std::u16string kAt = u"PCI\\VID_8087&PID_0B62";
const std::u16string kGnss = u"PCI\\VID_8087&PID_0B5E";
const std::u16string kMdLog = u"PCI\\VID_8087&PID_0B60";
const std::u16string kAdb = u"PCI\\VID_8087&PID_0B63";
const std::u16string kNmea = u"PCI\\VID_8087&PID_0B66";
const std::u16string kDump = u"PCI\\VID_8087&PID_0B61";

// What the stub port functions saw.
struct PortLog {
    // Guards the three maps only; slowWrites and inside are read by writers without taking it.
    std::mutex lock;
    std::map<ULONG, int> opens, closes;
    std::map<ULONG, std::vector<Bytes>> writes;
    bool slowWrites = false; // a write waits in the middle for another one to come in (if one can)
    // How many StubPostWrite calls are inside their pause right now; atomic because concurrent
    // writers poll it to notice each other.
    std::atomic<int> inside{0};
};
// Global because the stub callbacks are plain function pointers with no context of their own;
// SetUp clears it before each test.
PortLog g_ports;

// Counts opens per function type and always reports success, so the driver's own open of a port
// never fails here.
BOOLEAN StubOpen(PIPC_PORT_FUNCTION Function)
{
    std::lock_guard<std::mutex> guard(g_ports.lock);
    g_ports.opens[Function->FunctionType]++;
    return TRUE;
}

BOOLEAN StubClose(PIPC_PORT_FUNCTION Function)
{
    std::lock_guard<std::mutex> guard(g_ports.lock);
    g_ports.closes[Function->FunctionType]++;
    return TRUE;
}

// Detects a shared buffer: the first half of the bytes is copied before the pause and the whole
// buffer after it. If the first half changed meanwhile, another write reused this block and the
// entry is recorded empty, which fails the size checks. A 32-byte write compares 16 bytes; a
// 1-byte write compares none and can never be marked torn.
NTSTATUS StubPostWrite(PPORT_REQUEST Request)
{
    const auto* data = static_cast<const UCHAR*>(Request->Buffer);
    Bytes first(data, data + Request->Length / 2);
    if (g_ports.slowWrites) {
        g_ports.inside++;
        LARGE_INTEGER pause;
        pause.QuadPart = -kMs;
        // Waits up to about 20 ms for a second writer to enter, then 1 ms more, giving that writer
        // time to overwrite this block if it shares it.
        for (int i = 0; i < 20 && g_ports.inside < 2; i++)
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        g_ports.inside--;
    }
    // The block must still hold this write's bytes after the pause.
    Bytes all(static_cast<const UCHAR*>(Request->Buffer),
              static_cast<const UCHAR*>(Request->Buffer) + Request->Length);
    std::lock_guard<std::mutex> guard(g_ports.lock);
    // Compared under the lock only for recording; the comparison itself uses the two private
    // copies.
    if (!std::equal(first.begin(), first.end(), all.begin()))
        all.clear(); // torn: another write's buffer
    g_ports.writes[Request->Function->FunctionType].push_back(all);
    return STATUS_SUCCESS;
}

class ComBusTest : public taluvotest::DeviceTest
{
  protected:
    // The port stubs and logs are global and outlive a test, so they are reset here; the device is
    // made READY and the peer serves the six known children.
    void SetUp() override
    {
        DeviceTest::SetUp();
        doubles::Ports() = {};
        {
            std::lock_guard<std::mutex> guard(g_ports.lock);
            g_ports.opens.clear();
            g_ports.closes.clear();
            g_ports.writes.clear();
            g_ports.slowWrites = false;
        }
        AddIpcContext();
        Context()->DeviceState = MBB_DEVICE_STATE_READY;
        peer_ = std::make_unique<sim::peers::ComPeer>(
            std::vector<std::u16string>{kAt, kGnss, kMdLog, kAdb, kNmea, kDump});
    }

    // A stub port function of the type, found by the port-function lookup.
    PIPC_PORT_FUNCTION Port(ULONG type)
    {
        // Creates the stub once per type and hands out the same pointer after that; ports_ owns it
        // while doubles::Ports() only points at it, so the stub dies with the fixture.
        auto& function = ports_[type];
        if (function == nullptr) {
            function = std::make_unique<IPC_PORT_FUNCTION>();
            *function = IPC_PORT_FUNCTION{};
            function->FunctionType = type;
            function->Device = Device();
            function->Kind = IPC_FN_KIND_SIO;
            function->Ops.Open = StubOpen;
            function->Ops.Close = StubClose;
            function->Ops.PostWrite = StubPostWrite;
            doubles::Ports().functions[type] = function.get();
        }
        return function.get();
    }

    // Data from the modem on the port of the type, through its receive callback.
    NTSTATUS Receive(ULONG type, Bytes data)
    {
        // The request block and reference live on this stack frame, so the callback must finish
        // with data before returning; the callback is looked up per type, as the driver installs
        // it.
        PORT_REQUEST block = {Port(type), nullptr, STATUS_SUCCESS, data.data(), (ULONG)data.size()};
        PORT_REFERENCE reference = {&block, 0};
        return WwanComReceiveCallback(type)(&reference);
    }

    // Returns a copy of the first device whose first hardware id matches, so later state changes
    // are seen only by calling again.
    static std::optional<host::PnpDeviceView> Child(const std::u16string& hardwareId)
    {
        for (auto& device : host::PnpDevices())
            if (!device.hardwareIds.empty() && device.hardwareIds[0] == hardwareId)
                return device;
        return std::nullopt;
    }

    // Polls every millisecond and gives up after ten seconds, returning false on timeout so
    // callers can ASSERT on it.
    static bool Await(const std::function<bool()>& done) { return hosttest::WaitUntil(done, kLimit, kMs); }
    static bool Started(const std::u16string& id)
    {
        return Await([&] {
            auto child = Child(id);
            return child && child->state == host::PnpState::Started;
        });
    }
    static bool Gone(const std::u16string& id) { return Await([&] { return !Child(id).has_value(); }); }

    // Plugs the child of the function type (enabled) and waits for its stack.
    void Plug(ULONG type, const std::u16string& id)
    {
        // Functions is indexed by ChildId - 1, so ChildId counts from one. The function is enabled
        // first because a disabled function is acknowledged without a child, and the stub is
        // registered before enumeration so the new child can find its port.
        Context()->Functions[WwanComFunctionOfType(type)->ChildId - 1].Enabled = TRUE;
        Port(type);
        ASSERT_EQ(STATUS_SUCCESS, WwanEnumerateInterface(Device(), type, TRUE));
        ASSERT_TRUE(Started(id));
    }

    // The peer's device on a child, opened as an application opens its COM port.
    static HANDLE OpenPort(size_t index = 0)
    {
        // Index follows the order of the host's interface list; a missing index is reported and
        // nullptr is returned instead of a handle.
        auto paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
        HANDLE handle = nullptr;
        EXPECT_LT(index, paths.size());
        if (index < paths.size()) {
            EXPECT_EQ(STATUS_SUCCESS, host::IoOpen(paths[index], &handle));
        }
        return handle;
    }

    std::unique_ptr<sim::peers::ComPeer> peer_;
    std::map<ULONG, std::unique_ptr<IPC_PORT_FUNCTION>> ports_;
};

// Each case sets the modem state and then asks for one child; the expected statuses show which
// types each state admits.
TEST_F(ComBusTest, PlugsFollowTheModemStateAndAPresentChildIsNotPluggedTwice)
{
    struct Case {
        ULONG state;
        ULONG type;
        NTSTATUS status;
    };
    // Before the modem is ready only the firmware-download and dump children come.
    for (const Case& c : {Case{MBB_DEVICE_STATE_ROM_READY, IPC_FN_AT, STATUS_UNSUCCESSFUL},
                          Case{MBB_DEVICE_STATE_ROM_READY, IPC_FN_FLASH, STATUS_SUCCESS},
                          Case{MBB_DEVICE_STATE_CD_READY, IPC_FN_FULL_RAM_DUMP, STATUS_SUCCESS},
                          Case{MBB_DEVICE_STATE_READY, IPC_FN_FULL_RAM_DUMP, STATUS_INVALID_PARAMETER},
                          Case{MBB_DEVICE_STATE_READY, IPC_FN_MBIM, STATUS_UNSUCCESSFUL}}) {
        SCOPED_TRACE(c.type);
        Context()->DeviceState = c.state;
        EXPECT_EQ(c.status, WwanEnumerateInterface(Device(), c.type, TRUE));
    }
    // The dump child may still be starting; its presence is enough here, since the READY case must
    // not add a second one.
    ASSERT_TRUE(Started(kDump) || Child(kDump).has_value());
    size_t dumps = 0;
    for (auto& device : host::PnpDevices())
        dumps += !device.hardwareIds.empty() && device.hardwareIds[0] == kDump;
    EXPECT_EQ(1u, dumps);
}

TEST_F(ComBusTest, AChildCarriesItsIdentityAndRegistersItsInterfaceOnTheModemDevice)
{
    Plug(IPC_FN_FULL_RAM_DUMP, kDump);
    auto child = Child(kDump);
    EXPECT_EQ(u"07", child->instanceId.substr(child->instanceId.size() - 2));
    EXPECT_EQ(std::vector<std::u16string>{kDump}, child->compatibleIds);
    EXPECT_TRUE(Context()->Functions[WwanComFullRamDump].Enabled);
    EXPECT_TRUE(Context()->Functions[WwanComFullRamDump].Connected);
    // Plugging installs the driver's receive callback into the port's ops, which is how Receive
    // reaches the child.
    EXPECT_EQ(WwanComReceiveCallback(IPC_FN_FULL_RAM_DUMP), Port(IPC_FN_FULL_RAM_DUMP)->Ops.Receive);
    PZZWSTR links = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceInterfaces(&GUID_DEVINTERFACE_WWAN_COM_BUS,
                                                    WdfDeviceWdmGetPhysicalDevice(Device()), 0, &links));
    // The interface list is a multi-string; this takes only its first entry, up to the first null.
    std::u16string first(links);
    ExFreePool(links);
    EXPECT_NE(std::u16string::npos, first.find(u"\\WWAN_COM_CD_Interface"));
}

TEST_F(ComBusTest, SetUpsPlugEnabledFunctionsOnlyAndTheAtSetUpBringsNmea)
{
    Port(IPC_FN_AT);
    Context()->Functions[WwanComNmea].Enabled = TRUE;
    // A disabled function: success, no child; AT disabled still brings the NMEA child.
    EXPECT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 9, IPC_FN_SAP_LOG));
    EXPECT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 7, IPC_FN_AT));
    ASSERT_TRUE(Started(kNmea));
    EXPECT_FALSE(Child(kAt).has_value());
    // NMEA rides on the AT set-up, so it gets a child but never a port connection.
    EXPECT_FALSE(Context()->Functions[WwanComNmea].Connected); // no port of its own

    // Ejected, NMEA stays off until enabled again.
    EXPECT_EQ(STATUS_SUCCESS, WwanEnumerateInterface(Device(), IPC_FN_NMEA, FALSE));
    EXPECT_FALSE(Context()->Functions[WwanComNmea].Enabled);
    ASSERT_TRUE(Gone(kNmea));
    EXPECT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 7, IPC_FN_AT));
    host::Quiesce();
    EXPECT_FALSE(Child(kNmea).has_value());
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, Wwan_EjectDevice(Device(), 10));
}

TEST_F(ComBusTest, PeerNodesLinkPortFunctionsAndStayValidUntilDisconnected)
{
    PIPC_PORT_FUNCTION mbim = Port(IPC_FN_MBIM);
    EXPECT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 3, IPC_FN_MBIM));
    // Of the three types tried, only MBIM is linked; MIPC and NMEA are refused.
    EXPECT_TRUE(ConnectPeers(Device(), nullptr, mbim));
    EXPECT_FALSE(ConnectPeers(Device(), nullptr, Port(IPC_FN_MIPC)));
    EXPECT_FALSE(ConnectPeers(Device(), nullptr, Port(IPC_FN_NMEA)));
    auto* node = static_cast<PWWAN_PEER_NODE>(mbim->ComPeer);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(ULONG(IPC_FN_MBIM), node->FunctionType);

    // The MBIM port registered again: a new set of nodes; the old one the port names stays readable.
    EXPECT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 3, IPC_FN_MBIM));
    // After re-registration ComPeer may point at a retired node, which must still read as MBIM
    // until DisconnectPeers empties both lists.
    EXPECT_EQ(ULONG(IPC_FN_MBIM), static_cast<PWWAN_PEER_NODE>(mbim->ComPeer)->FunctionType);
    DisconnectPeers(Device());
    EXPECT_EQ(nullptr, mbim->ComPeer);
    for (PLIST_ENTRY list : {&Context()->PeerList, &Context()->RetiredPeerList})
        EXPECT_TRUE(IsListEmpty(list));
}

TEST_F(ComBusTest, EjectClosesAnOpenedPort)
{
    Plug(IPC_FN_ADB, kAdb);
    HANDLE port = OpenPort();
    ULONG_PTR written = 0;
    // The first write makes the driver open its port; closing the handle alone leaves PortOpened
    // set, so only the eject issues the close counted below.
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, "x", 1, &written));
    EXPECT_TRUE(Context()->Functions[WwanComAdb].PortOpened);
    host::IoClose(port);
    EXPECT_EQ(STATUS_SUCCESS, WwanEnumerateInterface(Device(), IPC_FN_ADB, FALSE));
    EXPECT_EQ(1, g_ports.closes[IPC_FN_ADB]);
    EXPECT_FALSE(Context()->Functions[WwanComAdb].PortOpened);
    EXPECT_TRUE(Gone(kAdb));
}

TEST_F(ComBusTest, ModemDataIsPushedWholeInOrderAndGatedFunctionsDropItWhileDisabled)
{
    Plug(IPC_FN_AT, kAt);
    Plug(IPC_FN_MD_LOG, kMdLog);
    // Applications hold the ports open: the driver's own opens of them succeed all the same.
    HANDLE other = OpenPort(1);
    HANDLE application = OpenPort();
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_AT, {'A', 'T'}));
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_AT, {'\r', '\n'}));
    EXPECT_EQ((std::vector<Bytes>{{'A', 'T'}, {'\r', '\n'}}), peer_->Pushes(kAt));
    host::IoClose(application);
    host::IoClose(other);

    Context()->Functions[WwanComAt].Enabled = FALSE;
    Context()->Functions[WwanComMdLog].Enabled = FALSE;
    // AT is gated by Enabled and refuses data; MD_LOG is not gated and still pushes while
    // disabled.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Receive(IPC_FN_AT, {'X'}));
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_MD_LOG, {'L'}));
    EXPECT_EQ(2u, peer_->Pushes(kAt).size());
    EXPECT_EQ((std::vector<Bytes>{{'L'}}), peer_->Pushes(kMdLog));
    // Nothing to push, or no child for the data: dropped.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, wwan_send_resp(Device(), nullptr, 0, 1));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, wwan_send_resp(Device(), (PVOID) "x", 1, 5));
}

TEST_F(ComBusTest, AHeldPushTimesOutAndIsLostTheNextOneArrives)
{
    Plug(IPC_FN_ADB, kAdb);
    // holdMs makes the peer sit on the push longer than the driver waits, so the push is cancelled
    // and its data lost.
    peer_->Set(kAdb, {.holdMs = 200});
    EXPECT_NE(STATUS_SUCCESS, wwan_send_resp(Device(), (PVOID) "lost", 4, 5));
    EXPECT_EQ(1u, peer_->Cancelled(kAdb));
    peer_->Set(kAdb, {});
    EXPECT_EQ(STATUS_SUCCESS, wwan_send_resp(Device(), (PVOID) "next", 4, 5));
    EXPECT_EQ((std::vector<Bytes>{{'n', 'e', 'x', 't'}}), peer_->Pushes(kAdb));
    // A failing push is only reported back.
    peer_->Set(kAdb, {.failPush = true});
    // A failed push at the peer is not turned into a failure of the receive callback.
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_ADB, {'f'}));
}

TEST_F(ComBusTest, ThePortDriversRemovalStopsPushesUntilItsStackIsBack)
{
    Plug(IPC_FN_ADB, kAdb);
    ASSERT_EQ(STATUS_SUCCESS, wwan_send_resp(Device(), (PVOID) "1", 1, 5));
    // Vetoed: the target was closed for the query and is reopened; data flows again.
    peer_->Set(kAdb, {.vetoRemove = true});
    // The veto leaves the child in place; the driver closed its target for the query and reopens
    // it so pushes resume.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, host::PnpDisable(kAdb));
    EXPECT_EQ(STATUS_SUCCESS, wwan_send_resp(Device(), (PVOID) "2", 1, 5));
    // Completed: data is dropped until the stack is back with a new target.
    peer_->Set(kAdb, {});
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisable(kAdb));
    // After a completed removal the driver has no target, so pushes fail until PnpEnable brings a
    // new stack.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, wwan_send_resp(Device(), (PVOID) "3", 1, 5));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpEnable(kAdb));
    EXPECT_EQ(STATUS_SUCCESS, wwan_send_resp(Device(), (PVOID) "4", 1, 5));
    EXPECT_EQ((std::vector<Bytes>{{'1'}, {'2'}, {'4'}}), peer_->Pushes(kAdb));
}

TEST_F(ComBusTest, WritesReachThePortWholeAndReadsOfPortChildrenEndAtOnce)
{
    Plug(IPC_FN_AT, kAt);
    Context()->Functions[WwanComNmea].Enabled = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, WwanEnumerateInterface(Device(), IPC_FN_NMEA, TRUE));
    ASSERT_TRUE(Started(kNmea));
    // The AT port driver takes reads itself: ask the child directly through reader mode.
    peer_->Set(kAt, {.readerMode = true});
    auto paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
    ASSERT_EQ(2u, paths.size());
    Bytes data(64, 'w');
    std::map<std::u16string, ULONG_PTR> written;
    for (auto& path : paths) {
        HANDLE handle = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(path, &handle));
        // Preset to 99 so the check below proves the driver wrote the count.
        ULONG_PTR n = 99;
        EXPECT_EQ(STATUS_SUCCESS, host::IoWrite(handle, data.data(), data.size(), &n));
        written[path.find(u"0B66") != std::u16string::npos ? kNmea : kAt] = n;
        if (path.find(u"0B62") != std::u16string::npos) {
            UCHAR buffer[8];
            ULONG_PTR read = 99;
            EXPECT_EQ(STATUS_SUCCESS, host::IoRead(handle, buffer, sizeof(buffer), &read));
            EXPECT_EQ(0u, read);
        }
        host::IoClose(handle);
    }
    EXPECT_EQ(64u, written[kAt]);
    // The NMEA child has no port, so its write succeeds with 0 bytes taken.
    EXPECT_EQ(0u, written[kNmea]);
    // Every write through the child reuses one driver open of the AT port.
    EXPECT_EQ(1, g_ports.opens[IPC_FN_AT]);
    EXPECT_EQ(std::vector<Bytes>{data}, g_ports.writes[IPC_FN_AT]);
}

TEST_F(ComBusTest, ConcurrentWritesToOneChildNeverShareTheirBlock)
{
    Plug(IPC_FN_AT, kAt);
    // Each write now pauses until another writer joins, so four writes overlap inside the stub.
    g_ports.slowWrites = true;
    std::vector<HANDLE> threads;
    for (UCHAR fill : {'a', 'b', 'c', 'd'})
        threads.push_back(hosttest::StartThread([fill] {
            HANDLE handle = OpenPort();
            Bytes data(32, fill);
            ULONG_PTR n = 0;
            EXPECT_EQ(STATUS_SUCCESS, host::IoWrite(handle, data.data(), data.size(), &n));
            host::IoClose(handle);
        }));
    for (HANDLE thread : threads)
        hosttest::JoinThread(thread);
    // Four handles and four writes still make one open; each recorded write must be 32 bytes of a
    // single fill.
    EXPECT_EQ(1, g_ports.opens[IPC_FN_AT]);
    auto writes = g_ports.writes[IPC_FN_AT];
    ASSERT_EQ(4u, writes.size());
    for (auto& write : writes) {
        ASSERT_EQ(32u, write.size());
        EXPECT_EQ(32, std::count(write.begin(), write.end(), write[0]));
    }
}

// ---- the GNSS child: parked reads and the ring

class GnssTest : public ComBusTest
{
  protected:
    void SetUp() override
    {
        ComBusTest::SetUp();
        // Reader mode is set before plugging so reads go to the child and park there instead of
        // being served by the peer.
        peer_->Set(kGnss, {.readerMode = true});
        Plug(IPC_FN_GNSS, kGnss);
        port_ = OpenPort();
    }

    void TearDown() override
    {
        // Cancels first: parked reader threads return only once their reads complete, so joining
        // them before this would hang.
        host::IoCancelRequests(port_);
        for (HANDLE thread : readers_)
            hosttest::JoinThread(thread);
        host::IoClose(port_);
        ComBusTest::TearDown();
    }

    // A read that parks at the child, on a thread of its own; its result lands in `result`.
    struct ReadResult {
        // Written after data, so a waiter that sees a status other than STATUS_PENDING also sees
        // the complete data.
        std::atomic<NTSTATUS> status{STATUS_PENDING}; // set after `data`
        Bytes data;
    };
    void ParkRead(size_t length, ReadResult* result)
    {
        // Waits until the parked count grows by one before returning, so successive ParkRead calls
        // park in call order, which the ordering tests rely on.
        size_t before = Parked();
        readers_.push_back(hosttest::StartThread([this, length, result] {
            Bytes buffer(length);
            ULONG_PTR n = 0;
            NTSTATUS status = host::IoRead(port_, buffer.data(), buffer.size(), &n);
            buffer.resize(n);
            result->data = buffer;
            result->status = status;
        }));
        ASSERT_TRUE(Await([&] { return Parked() == before + 1; }));
    }

    static size_t Parked()
    {
        // Counts the reads queued in the GNSS child's pending queue; it stays 0 while no GNSS
        // child exists.
        WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device());
        WDF_CHILD_LIST_ITERATOR iterator;
        WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
        WdfChildListBeginIteration(list, &iterator);
        WDFDEVICE child = WwanFindChild(list, &iterator, WWAN_CHILD_ID_GNSS);
        ULONG queued = 0;
        if (child != nullptr)
            WdfIoQueueGetState(GetChildExtension(child)->PendingReadQueue, &queued, nullptr);
        WdfChildListEndIteration(list, &iterator);
        return queued;
    }

    Bytes Read(size_t length)
    {
        Bytes buffer(length);
        ULONG_PTR n = 0;
        EXPECT_EQ(STATUS_SUCCESS, host::IoRead(port_, buffer.data(), buffer.size(), &n));
        buffer.resize(n);
        return buffer;
    }

    static Bytes Block(size_t length, UCHAR first = 0)
    {
        // Bytes follow first + 7*i wrapped to a byte, so neighbours differ: with first 0 they run
        // 0, 7, 14, and i = 37 gives 259, stored as 3.
        Bytes block(length);
        for (size_t i = 0; i < length; i++)
            block[i] = UCHAR(first + i * 7);
        return block;
    }

    HANDLE port_ = nullptr;
    std::vector<HANDLE> readers_;
};

TEST_F(GnssTest, DataServesParkedReadsInOrderAndTheRestWaitsInTheRing)
{
    ReadResult first, second;
    ParkRead(4, &first);
    ParkRead(4, &second);
    Bytes block = Block(10);
    // Ten bytes: the first parked read takes bytes 0-3, the second 4-7, and bytes 8-9 stay in the
    // ring.
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, block));
    ASSERT_TRUE(Await([&] { return first.status != STATUS_PENDING && second.status != STATUS_PENDING; }));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), first.data);
    EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + 8), second.data);
    // A read with data buffered returns what there is at once, two bytes here, instead of waiting
    // for 100.
    EXPECT_EQ(Bytes(block.begin() + 8, block.end()), Read(100)); // what is buffered, at once
}

TEST_F(GnssTest, TheRingTakesWholeBlocksOnlyAndAlwaysKeepsOneByteFree)
{
    // Exactly the free space: dropped whole.
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, Block(WWAN_COM_RING_SIZE)));
    ReadResult parked;
    ParkRead(8, &parked); // nothing buffered: the read waits
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, {1, 2}));
    ASSERT_TRUE(Await([&] { return parked.status != STATUS_PENDING; }));
    EXPECT_EQ((Bytes{1, 2}), parked.data);
    // One byte less than the free space: stored, and wrapping keeps every byte.
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, Block(100)));
    EXPECT_EQ(Block(100), Read(100));
    Bytes big = Block(WWAN_COM_RING_SIZE - 1, 3);
    // Into an empty ring a block of size minus one leaves exactly the one free byte, so the single
    // byte that follows has no room.
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, big));
    EXPECT_EQ(STATUS_SUCCESS, Receive(IPC_FN_GNSS, {9})); // no room: dropped
    Bytes back;
    while (back.size() < big.size()) {
        // Reads of up to 70000 bytes each, repeated until the whole block is back; an empty read
        // would mean bytes were lost.
        Bytes part = Read(70000);
        ASSERT_FALSE(part.empty());
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(big, back);
}

TEST_F(GnssTest, HibernationAnswersTheOldestParkedReadWithinItsBuffer)
{
    ReadResult shortRead, second;
    // Parked in this order, so the 2-byte read is the oldest and is answered first.
    ParkRead(2, &shortRead);
    ParkRead(16, &second);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemHibernate));
    ASSERT_TRUE(Await([&] { return shortRead.status != STATUS_PENDING; }));
    // The answer is cut to the 2-byte buffer, while the second read stays parked until the next
    // hibernation.
    EXPECT_EQ((Bytes{'O', 'K'}), shortRead.data); // never more than its buffer holds
    EXPECT_EQ(STATUS_PENDING, second.status);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemHibernate));
    ASSERT_TRUE(Await([&] { return second.status != STATUS_PENDING; }));
    EXPECT_EQ((Bytes{'O', 'K', '\r', '\n'}), second.data);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
}

// The ring helpers against a byte stream, over random block and read sizes that wrap many times.
TEST(ComRing, MatchesAByteStreamModel)
{
    // A small ring so the 5000 steps wrap the indices many times.
    constexpr ULONG kSize = 97;
    std::vector<UCHAR> ring(kSize);
    ULONG64 readIndex = 0, writeIndex = 0;
    std::deque<UCHAR> model;
    // Fixed seed: every run takes the same sequence of steps.
    std::mt19937 random(26);
    UCHAR next = 0;
    for (int step = 0; step < 5000; step++) {
        ULONG used = WwanCircularBufUsed(readIndex, writeIndex, kSize);
        ASSERT_EQ(model.size(), used);
        if (random() % 2 == 0) {
            ULONG count = random() % kSize;
            // Block sizes run 0-96; with 90 bytes used only blocks of at most 6 are written,
            // keeping one byte free.
            if (count >= kSize - used)
                continue; // the callers' rule: whole blocks, one byte free
            Bytes block(count);
            for (auto& b : block)
                b = next++;
            WwanWriteToCircularBuf(ring.data(), block.data(), &writeIndex, count, kSize);
            model.insert(model.end(), block.begin(), block.end());
        } else {
            // Reads take between zero and every byte in use, so the ring is sometimes emptied
            // completely.
            ULONG count = used == 0 ? 0 : random() % (used + 1);
            Bytes out(count);
            WwanReadFromCircularBuf(out.data(), ring.data(), &readIndex, count, kSize);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
            model.erase(model.begin(), model.begin() + count);
        }
        // The helpers must keep both indices wrapped below the ring size after every step.
        ASSERT_LT(readIndex, kSize);
        ASSERT_LT(writeIndex, kSize);
    }
}

} // namespace
