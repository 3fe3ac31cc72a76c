// The miniport's own device add and callbacks on the simulated modem, with the bridge double below: the
// cold boot to ready, the bridge's awake and sleep notices around every D0 transition, idle, system
// sleep, flash mode, a stop and restart, resets asked for from user mode, a second modem device, and
// the device add's bounds (its count, the bridge's time limit).
#include "system_rig.h"

#include <windows.h>

#include <cfgmgr32.h>

#include <host/host.h>
#include <host/image.h>
#include <host/mbb.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "CurrentDevice.h"
#include "DeviceIoctl.h"
#include "Driver.h"
#include "ModemEventActions.h"
#include "Registry.h"
#include "host_test.h"
#include "ccmni.h"
#include "dpmaif.h"
#include "pcie_device.h"
#include "sim/pci/pnp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

namespace systemtest
{
namespace
{

using sim::modem::Milliseconds;
using sim::peers::BridgeIoctlEvent;

constexpr LONGLONG kSecond = Milliseconds(1000);
const std::string kAwake = BridgeIoctlEvent(IOCTL_IHV_MODEM_AWAKE);
const std::string kAsleep = BridgeIoctlEvent(IOCTL_IHV_MODEM_SLEEP);

class MiniportDevice : public SystemRig
{
  protected:
    void TearDown() override
    {
        SystemRig::TearDown();
        host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 0);
    }

    bool WaitState(ULONG state, LONGLONG limit = 10 * kSecond)
    {
        return WaitFor([state] { return Mbb() != nullptr && ReadULongAcquire(&Mbb()->DeviceState) == state; }, limit);
    }

    void BootToReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitState(MBB_DEVICE_STATE_READY));
    }

    static bool Traced(std::string_view text) { return !host::TraceFind(text, host::ImageMain()).empty(); }

    // What reached the bridge besides the CID processing thread's pull, which is held while it runs.
    std::vector<std::string> Notices()
    {
        std::vector<std::string> events = Bridge().Events();
        std::erase_if(events, [](const std::string& e) { return e.ends_with("220C94"); });
        return events;
    }

    // Each D0 entry of the stack is followed by the awake notice before anything else reaches the
    // bridge, and each D0 exit is preceded by the sleep notice.
    static void ExpectNoticesFramePowerTransitions(const std::vector<std::string>& events)
    {
        size_t entries = 0, exits = 0;
        for (size_t i = 0; i < events.size(); i++) {
            if (events[i] == "D0Entry") {
                entries++;
                ASSERT_LT(i + 1, events.size());
                EXPECT_EQ(kAwake, events[i + 1]) << "after D0 entry " << entries;
            } else if (events[i] == "D0Exit") {
                exits++;
                ASSERT_GT(i, 0u);
                EXPECT_EQ(kAsleep, events[i - 1]) << "before D0 exit " << exits;
            }
        }
        EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), kAwake)), entries);
        EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), kAsleep)), exits);
    }

    // Whether the data path's downlink interrupts are enabled.
    static bool DownlinkInterrupts()
    {
        IPC_PCI_DEVICE* pdev = Pdev();
        struct ccmni_ctl_block* ctl = pdev != nullptr && pdev->MdmDevice != nullptr ? pdev->MdmDevice->ccmni : nullptr;
        return ctl != nullptr && ctl->dpmaif != nullptr && ReadAcquire(&ctl->dpmaif->dl_irq_enabled) != 0;
    }
};

TEST_F(MiniportDevice, ColdBootReachesReadyWithTheDeviceStartedAndTheBridgeAwake)
{
    TraceWatch watch({"device started", "report MDM_READY"});
    BootToReady();
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemInstance));
    EXPECT_TRUE(watch.Seen(0));
    EXPECT_TRUE(watch.Seen(1));
    EXPECT_TRUE(Mbb()->IpcInUse);
    EXPECT_TRUE(Mbb()->MbbCxBound);
    EXPECT_FALSE(Mbb()->IsFlashing);
    EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_EQ((std::vector<std::string>{"D0Entry", kAwake}), Notices());
    // What the class extension took (it takes only a 16-byte record): MBIM 0 with 2048-byte fragments,
    // and every wake reason.
    std::optional<host::MbbParameters> parameters = host::MbbQueryParameters(Device());
    ASSERT_TRUE(parameters.has_value());
    EXPECT_EQ(0u, parameters->version);
    EXPECT_EQ(0u, parameters->extendedVersion);
    EXPECT_EQ(2048u, parameters->maximumFragmentSize);
    std::optional<host::MbbWakeCapabilities> wake = host::MbbQueryWakeCapabilities(Device());
    ASSERT_TRUE(wake.has_value());
    EXPECT_TRUE(wake->packetState && wake->registerState && wake->smsReceive && wake->uiccChange &&
                wake->ussdReceive);
}

// Idle takes the device to D3 with the sleep notice first; coming back, the awake notice follows the
// entry, the DMA enabler clears the idle flag, and the downlink interrupts stay masked (no receive
// queue starts them). A system sleep and resume, then a hibernation, frame their transitions alike.
TEST_F(MiniportDevice, IdleAndSystemSleepFrameEveryTransitionWithTheBridgeNotices)
{
    BootToReady();
    ASSERT_TRUE(WaitFor(DownlinkInterrupts, 10 * kSecond));
    Idle();
    EXPECT_TRUE(Mbb()->IsPowerPolicyIdle);
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceStopIdle(Device(), TRUE));
    EXPECT_EQ(PowerDeviceD0, Power());
    EXPECT_FALSE(Mbb()->IsPowerPolicyIdle);
    EXPECT_FALSE(DownlinkInterrupts());
    WdfDeviceResumeIdle(Device());

    for (SYSTEM_POWER_STATE state : {PowerSystemSleeping3, PowerSystemHibernate}) {
        host::TraceClear();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(state));
        EXPECT_FALSE(Mbb()->IsPowerPolicyIdle);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
        EXPECT_EQ(PowerDeviceD0, Power());
        EXPECT_EQ(state == PowerSystemHibernate, Traced("-->Hiber")) << state;
        EXPECT_TRUE(Traced("resume without interrupts")) << state;
    }
    std::vector<std::string> events = Notices();
    EXPECT_EQ(4, std::count(events.begin(), events.end(), "D0Entry"));
    ExpectNoticesFramePowerTransitions(events);
}

TEST_F(MiniportDevice, FlashModeStartsTheModemStackWithoutTheClassExtension)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 1));
    sim::modem::BootScript script;
    script.path = sim::modem::BootPath::BootRom;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    EXPECT_TRUE(Traced("device started"));
    ASSERT_NE(nullptr, Mbb());
    EXPECT_TRUE(Mbb()->IpcInUse);
    EXPECT_TRUE(Mbb()->IsFlashing);
    EXPECT_FALSE(Mbb()->MbbCxBound);
    EXPECT_TRUE(IpcGetBromDLFlag());
    EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_TRUE(WaitState(MBB_DEVICE_STATE_ROM_READY));
}

// A rebalance stops the device and starts it again: it is counted once throughout and starts again
// with the bridge notices framing its transitions; the modem, which slept at the stop, boots again for
// the new start and is ready within the boot's time, with no handshake time-out or crash on the way;
// removal takes the count to 0 and the device stops being current.
TEST_F(MiniportDevice, AStopAndRestartStartsTheDeviceAgain)
{
    BootToReady();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kModemInstance));
    EXPECT_EQ(0, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    host::TraceClear();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kModemInstance));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemInstance));
    EXPECT_TRUE(Traced("device started"));
    EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_TRUE(Mbb()->IpcInUse);
    std::vector<std::string> events = Notices();
    EXPECT_EQ(2, std::count(events.begin(), events.end(), "D0Entry"));
    ExpectNoticesFramePowerTransitions(events);
    EXPECT_TRUE(WaitFor([] { return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady; },
                        5 * kSecond));
    EXPECT_TRUE(host::TraceFind("report CRASH").empty());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    EXPECT_EQ(nullptr, Device());
}

// User mode finds the device through its interface (with its reference string), opens it and sends
// codes: the asleep notice while the device idles wakes it, with the bridge's awake notice before the
// answer; the dump codes change DumpFlags and only the switches that exist; refused requests give their
// Win32 errors.
TEST_F(MiniportDevice, UserModeReachesTheDeviceThroughItsInterface)
{
    BootToReady();
    const std::vector<std::string> paths = InterfacePaths();
    ASSERT_EQ(1u, paths.size());
    EXPECT_TRUE(paths[0].ends_with("}\\GUID_DEVINTERFACE_WWAN_NETADAPTER")) << paths[0];
    HANDLE handle = OpenInterface(paths[0]);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    auto send = [handle](DWORD code, DWORD inputLength = 56, DWORD outputLength = 100) {
        return Send(handle, code, inputLength, outputLength);
    };

    Idle();
    Bridge().ClearEvents();
    EXPECT_EQ(DWORD(ERROR_SUCCESS), send(IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY));
    EXPECT_EQ((std::vector<std::string>{"D0Entry", kAwake}), Notices());

    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(DriverKey(), u"WWANCDConfig", 0));
    ASSERT_EQ(std::nullopt, hosttest::RegistryDword(DriverKey(), u"WWANMiniConfig"));
    WriteRelease(&DumpFlags, 0);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), send(IOCTL_MBB_DUMPS_ON));
    EXPECT_EQ(LONG(MBB_DUMP_FLAG_MINI | MBB_DUMP_FLAG_FULL_RAM), ReadAcquire(&DumpFlags));
    EXPECT_EQ(std::optional<ULONG>(1), hosttest::RegistryDword(DriverKey(), u"WWANCDConfig"));
    EXPECT_EQ(std::nullopt, hosttest::RegistryDword(DriverKey(), u"WWANMiniConfig"));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), send(IOCTL_MBB_FULL_DUMP_OFF));
    EXPECT_EQ(LONG(MBB_DUMP_FLAG_MINI), ReadAcquire(&DumpFlags));
    EXPECT_EQ(std::optional<ULONG>(0), hosttest::RegistryDword(DriverKey(), u"WWANCDConfig"));

    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), send(IOCTL_MBB_DUMPS_ON, 0));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), send(IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, 56, 0));
    EXPECT_EQ(DWORD(ERROR_INVALID_FUNCTION), send(0x222000));
    EXPECT_TRUE(CloseHandle(handle));
}

// A reset asked for by a user-mode client brings the modem back as a new device object: the client's
// handle dies with the old one, the device is counted once and the modem boots again from power-on.
// Before a function-level reset the modem's DRM is switched off (doorbell 14).
TEST_F(MiniportDevice, ResetsFromUserModeBringTheModemBackAsANewDevice)
{
    struct Case {
        DWORD code;
        sim::pci::ResetKind kind;
        bool drm;
    };
    const Case cases[] = {
        {IOCTL_MBB_FUNCTION_RESET, sim::pci::ResetKind::FunctionLevel, true},
        {IOCTL_MBB_PLATFORM_RESET, sim::pci::ResetKind::PlatformLevel, false},
    };
    BootToReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const ULONG resets = Modem().Function().ResetRequests(c.kind);
        HANDLE handle = OpenModemInterface();
        ASSERT_NE(INVALID_HANDLE_VALUE, handle);
        Modem().ClearDoorbellsRung();
        TraceWatch watch({"surprise removal", "device started", "report MDM_READY"});

        EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(handle, c.code));
        // The old device goes and a new one is added (its handle may reuse the old one's address).
        ASSERT_TRUE(WaitFor([&] { return watch.Seen(0) && watch.Seen(1); }, 20 * kSecond));
        ASSERT_TRUE(WaitState(MBB_DEVICE_STATE_READY, 20 * kSecond));
        EXPECT_EQ(resets + 1, Modem().Function().ResetRequests(c.kind));
        EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
        EXPECT_TRUE(WaitFor([] { return !Mbb()->ResetPending; }, kSecond));
        EXPECT_TRUE(watch.Seen(2));
        std::vector<ULONG> rung = Modem().DoorbellsRung();
        EXPECT_EQ(c.drm, std::find(rung.begin(), rung.end(), 14u) != rung.end());
        EXPECT_NE(DWORD(ERROR_SUCCESS), Send(handle, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY)) << "the old handle";
        CloseHandle(handle);
        EXPECT_EQ(1u, InterfacePaths().size());
    }
}

// A second modem device is refused at its start, with a platform-level reset of it asked for; its
// removal takes its count back and leaves the running modem current and untouched.
TEST_F(MiniportDevice, ASecondModemDeviceIsRefusedAndLeavesTheRunningOneAlone)
{
    constexpr std::u16string_view kSecondInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00F0";
    BootToReady();
    const WDFDEVICE running = Device();
    sim::modem::Board second;
    host::PnpBusDevice bus = sim::pci::PnpDevice(second.function, std::u16string(kSecondInstance));
    // Its bus resets it without adding it again, or its refused start would repeat for ever.
    second.function.SetPnpHooks({});

    EXPECT_EQ(STATUS_UNSUCCESSFUL, host::PnpAddDevice(bus));
    EXPECT_EQ(2, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_EQ(1u, second.function.ResetRequests(sim::pci::ResetKind::PlatformLevel));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kSecondInstance));
    host::Quiesce();
    EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_EQ(running, Device());
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_READY), Mbb()->DeviceState);
    EXPECT_FALSE(Mbb_IsResetInProgress());
    EXPECT_EQ(0, second.function.InterfaceReferences()) << "the reset interfaces were let go";
    for (auto kind : {sim::pci::ResetKind::FunctionLevel, sim::pci::ResetKind::PlatformLevel})
        EXPECT_EQ(0u, Modem().Function().ResetRequests(kind));
}

// An add that fails, before or after its framework device exists, takes its count back: the next add
// is served as the only modem device.
TEST_F(MiniportDevice, AFailedAddTakesItsCountBack)
{
    for (host::MbbCall call : {host::MbbCall::DeviceInitConfig, host::MbbCall::DeviceInitialize}) {
        host::MbbFailNext(call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Start());
        EXPECT_TRUE(g_DriverContextMbb == nullptr || ReadAcquire(&g_DriverContextMbb->DeviceCount) == 0);
        Stop();
        host::TraceClear();
        ASSERT_EQ(STATUS_SUCCESS, Start());
        EXPECT_TRUE(Traced("device started"));
        EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
        Stop();
    }
}

// A bridge that fails or delays its notices does not stop the device; one that never answers holds a
// power transition for the 5 s limit only, and its request is cancelled.
TEST_F(MiniportDevice, TheBridgeNoticesAreBoundedAndTheirFailuresOnlyTraced)
{
    struct Case {
        NTSTATUS status;
        LONGLONG delay;
        bool hold;
        LONGLONG atLeast;
    };
    const Case cases[] = {
        {STATUS_UNSUCCESSFUL, 0, false, 0},
        {STATUS_SUCCESS, 2 * kSecond, false, 2 * kSecond},
        {STATUS_SUCCESS, 0, true, 5 * kSecond},
    };
    for (const Case& c : cases) {
        if (c.hold)
            Bridge().Hold(IOCTL_IHV_MODEM_AWAKE);
        else
            Bridge().Answer(IOCTL_IHV_MODEM_AWAKE, c.status, c.delay);
        Bridge().ClearEvents();
        host::TraceClear();
        const LONGLONG before = host::ClockNow();
        ASSERT_EQ(STATUS_SUCCESS, Start());
        EXPECT_GE(host::ClockNow() - before, c.atLeast);
        EXPECT_LT(host::ClockNow() - before, c.atLeast + 5 * kSecond);
        EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemInstance));
        EXPECT_EQ(c.hold, Traced("bridge did not answer 0x220ca4 in time"));
        std::vector<std::string> events = Notices();
        EXPECT_EQ(c.hold, std::find(events.begin(), events.end(), "cancel 220CA4") != events.end());
        EXPECT_EQ(0u, Bridge().Held(IOCTL_IHV_MODEM_AWAKE));
        Stop();
    }
}

} // namespace
} // namespace systemtest
