// The PnP and power manager with the test driver pair: the callback order of each transition, compared
// with tables.
#include "fxstack.h"

#include "host_test.h"
#include "plain_device.h"

namespace
{

using namespace fxtest;

// WDF_POWER_DEVICE_STATE: 1 D0, 4 D3, 5 D3Final. Power actions: a0 none, a2 sleep, a3 hibernate.
const Calls kStart = {
    "FxLower:DeviceAdd",
    "FxFunc:DeviceAdd",
    "FxLower:PrepareHardware",
    "FxLower:D0Entry 5",
    "FxFunc:PrepareHardware 0",
    "FxFunc:D0Entry 5 a0",
    "FxFunc:D0EntryPostInterruptsEnabled 5 a0",
    "FxFunc:SelfManagedIoInit",
};

// The way down from D0 to D3Final (5) with no power action (a0). The function driver suspends
// self-managed I/O and leaves D0 before the lower filter does. Each driver then releases its
// hardware, the function driver first. Orderly removal, surprise removal, stop and the restart of
// a failed device all share it.
const Calls kLeaveFinal = {
    "FxFunc:SelfManagedIoSuspend", "FxFunc:D0ExitPreInterruptsDisabled 5 a0",
    "FxFunc:D0Exit 5 a0",          "FxLower:D0Exit 5",
    "FxFunc:ReleaseHardware",      "FxLower:ReleaseHardware",
};

// Comes after kLeaveFinal on a removal. It runs self-managed I/O flush and cleanup, then device
// cleanup and driver unload, in each case the function driver before its lower filter.
const Calls kTeardown = {
    "FxFunc:SelfManagedIoFlush", "FxFunc:SelfManagedIoCleanup", "FxFunc:DeviceCleanup",
    "FxLower:DeviceCleanup",     "FxFunc:DriverUnload",         "FxLower:DriverUnload",
};

// Appends the tables in the order given. A test can then write a transition as its own first
// callback followed by the shared tables; an empty list gives an empty Calls.
Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

using PnpTest = StackTest;

// Later tests call Take() on its own after Add to drop the start-up callbacks before checking the
// next transition.
TEST_F(PnpTest, StartsAndRemovesInOrder)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    EXPECT_EQ(kStart, Take());
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kInstance));
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kInstance));

    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    // An orderly removal first queries the function driver alone (QueryRemove), then runs the
    // whole way down and the teardown.
    EXPECT_EQ(Join({{"FxFunc:QueryRemove"}, kLeaveFinal, kTeardown}), Take());
    EXPECT_EQ(host::PnpState::Removed, host::PnpQueryState(kInstance));
}

TEST_F(PnpTest, SurpriseRemovalTellsTheDriverFirst)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kInstance));
    // Identical to an orderly removal except that SurpriseRemoval takes the place of QueryRemove
    // at the head.
    EXPECT_EQ(Join({{"FxFunc:SurpriseRemoval"}, kLeaveFinal, kTeardown}), Take());
}

TEST_F(PnpTest, StopAndRestartPreparesTheHardwareAgain)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kInstance));
    // A stop runs QueryStop and the way down to D3Final but no kTeardown, so both drivers stay
    // loaded for the restart below.
    EXPECT_EQ(Join({{"FxFunc:QueryStop"}, kLeaveFinal}), Take());
    EXPECT_EQ(host::PnpState::Stopped, host::PnpQueryState(kInstance));

    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kInstance));
    // This is kStart without the two DeviceAdd calls, ending in SelfManagedIoRestart instead of
    // SelfManagedIoInit, since self-managed I/O was already initialized once.
    EXPECT_EQ((Calls{"FxLower:PrepareHardware", "FxLower:D0Entry 5", "FxFunc:PrepareHardware 0",
                     "FxFunc:D0Entry 5 a0", "FxFunc:D0EntryPostInterruptsEnabled 5 a0",
                     "FxFunc:SelfManagedIoRestart"}),
              Take());
}

TEST_F(PnpTest, FailedPrepareReleasesAndLeavesTheDeviceFailed)
{
    // With FailPrepare set, the function driver's PrepareHardware fails and Add returns
    // STATUS_DEVICE_CONFIGURATION_ERROR.
    Set(u"FailPrepare", 1);
    EXPECT_EQ(STATUS_DEVICE_CONFIGURATION_ERROR, Add());
    // The function driver never reaches D0Entry, so it gets ReleaseHardware but no D0Exit. The
    // lower filter, already in D0, leaves D0 and then releases its hardware.
    EXPECT_EQ((Calls{"FxLower:DeviceAdd", "FxFunc:DeviceAdd", "FxLower:PrepareHardware", "FxLower:D0Entry 5",
                     "FxFunc:PrepareHardware 0", "FxFunc:ReleaseHardware", "FxLower:D0Exit 5",
                     "FxLower:ReleaseHardware"}),
              Take());
    EXPECT_EQ(host::PnpState::Failed, host::PnpQueryState(kInstance));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    // Nothing is prepared or initialized any more, so removing a failed device skips the query,
    // the D0 exit, the release and every self-managed I/O callback. It goes straight to cleanup
    // and unload.
    EXPECT_EQ((Calls{"FxFunc:DeviceCleanup", "FxLower:DeviceCleanup", "FxFunc:DriverUnload",
                     "FxLower:DriverUnload"}),
              Take());
}

TEST_F(PnpTest, FunctionDriverTalksToItsLowerFilterFromItsPowerCallbacks)
{
    Set(u"ProbeLower", 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Calls calls = Take();
    Calls expected = kStart;
    // end() - 1 is the position of SelfManagedIoInit, so the filter's Ping and the function
    // driver's probe record fall between D0EntryPostInterruptsEnabled and SelfManagedIoInit.
    expected.insert(expected.end() - 1, {"FxLower:Ping", "FxFunc:Probe entry 0 1234 4"});
    EXPECT_EQ(expected, calls);

    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    calls = Take();
    ASSERT_GE(calls.size(), 5u);
    // The five entries from index 2 follow QueryRemove and SelfManagedIoSuspend. On the way down
    // the probe lands between D0ExitPreInterruptsDisabled and D0Exit, while the filter is still in
    // D0.
    EXPECT_EQ((Calls{"FxFunc:D0ExitPreInterruptsDisabled 5 a0", "FxLower:Ping", "FxFunc:Probe exit 0 1234 4",
                     "FxFunc:D0Exit 5 a0", "FxLower:D0Exit 5"}),
              Calls(calls.begin() + 2, calls.begin() + 7));
}

TEST_F(PnpTest, AFailedDeviceIsRestarted)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    Take();
    // ClockAdvance(0) runs the queued work without moving time. The stack then goes down to
    // D3Final and straight back up with the restart callbacks, with no teardown and no DeviceAdd,
    // and the open handle survives it.
    EXPECT_EQ(STATUS_SUCCESS, Control(handle, IOCTL_FXFUNC_FAIL_RESTART));
    host::ClockAdvance(0);
    Calls expected = kLeaveFinal;
    expected.insert(expected.end(),
                    {"FxLower:PrepareHardware", "FxLower:D0Entry 5", "FxFunc:PrepareHardware 0",
                     "FxFunc:D0Entry 5 a0", "FxFunc:D0EntryPostInterruptsEnabled 5 a0",
                     "FxFunc:SelfManagedIoRestart"});
    EXPECT_EQ(expected, Take());
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kInstance));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(PnpTest, DisableAndEnableByHardwareId)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    // Disabling unloads FxFunc and withdraws its interface. The second Take() drops the disable's
    // callbacks unchecked, and enabling then gives a full kStart with exactly one interface again.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisable(kHardwareId));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kInstance));
    EXPECT_EQ(nullptr, host::DriverFind(u"FxFunc"));
    EXPECT_TRUE(host::IoInterfaceList(GUID_FXTEST_INTERFACE).empty());
    Take();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpEnable(kHardwareId));
    EXPECT_EQ(kStart, Take());
    EXPECT_EQ(1u, host::IoInterfaceList(GUID_FXTEST_INTERFACE).size());
}

TEST_F(PnpTest, StackComesFromTheRegistry)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    // The instance's enum key is host::kEnumKey, a backslash, then the instance id.
    std::u16string enumKey = std::u16string(host::kEnumKey) + u"\\" + std::u16string(kInstance);
    auto service = host::RegistryGetValue(enumKey, u"Service");
    ASSERT_TRUE(service.has_value());
    // The Service value's bytes are read as a terminated UTF-16 string naming the function driver.
    EXPECT_EQ(u"FxFunc", std::u16string(reinterpret_cast<const char16_t*>(service->data.data())));
    EXPECT_TRUE(host::RegistryKeyExists(enumKey + u"\\Device Parameters"));
    // A device nothing matches stays on the bus without drivers.
    EXPECT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice({u"TEST\\OTHER\\0", {u"TEST\\OTHER"}, {}}));
    // A second Add of the same instance collides. The driverless TEST\OTHER\0 stays on the bus
    // until it is removed on the next line.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, Add());
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(u"TEST\\OTHER\\0"));
}

// ---- power policy

const Calls kIdleOut = {
    "FxFunc:SelfManagedIoSuspend",
    "FxFunc:D0ExitPreInterruptsDisabled 4 a0",
    "FxFunc:D0Exit 4 a0",
    "FxLower:D0Exit 4",
};

// Idling leaves D0 for D3 (4) rather than D3Final, so it neither releases nor prepares hardware.
// Coming back enters D0 from D3 and restarts self-managed I/O.
const Calls kBackFromIdle = {
    "FxLower:D0Entry 4",
    "FxFunc:D0Entry 4 a0",
    "FxFunc:D0EntryPostInterruptsEnabled 4 a0",
    "FxFunc:SelfManagedIoRestart",
};

TEST_F(PnpTest, IdlesOutAndComesBackForARequest)
{
    Set(u"IdleMs", 100);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    Take();
    // At 99 ms of the 100 ms time-out the device is still in D0. The last millisecond fires the
    // time-out, and the next ClockAdvance(0) runs the queued power-down.
    host::ClockAdvance(99 * kMs);
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kInstance));
    host::ClockAdvance(1 * kMs);
    host::ClockAdvance(0); // the idle time-out's work runs
    EXPECT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kInstance));
    EXPECT_EQ(kIdleOut, Take());

    char in[4] = {'p', 'i', 'n', 'g'}, out[4] = {};
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              Control(handle, IOCTL_FXFUNC_ECHO, &returned, in, sizeof(in), out, sizeof(out)));
    EXPECT_EQ(sizeof(in), returned);
    EXPECT_EQ(0, memcmp(in, out, sizeof(in)));
    host::ClockAdvance(0); // the power-up finishes on its worker
    // The request is presented once the queue starts again, in D0.
    Calls calls = Take();
    auto echo = std::find(calls.begin(), calls.end(), "FxFunc:Echo 0");
    ASSERT_NE(calls.end(), echo);
    // The echo must come after at least the first three power-up entries. Its place relative to
    // SelfManagedIoRestart is not fixed, so it is erased before comparing with the table.
    EXPECT_GT(echo - calls.begin(), 2);
    calls.erase(echo);
    EXPECT_EQ(kBackFromIdle, calls);
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(PnpTest, IdleNowSkipsTheRestOfTheTimeOut)
{
    // With no such device PnpIdleNow gives STATUS_NO_SUCH_DEVICE, and with a device but no IdleMs
    // it gives STATUS_DEVICE_BUSY. IdleMs is set before the re-add, and IdleNow then idles out at
    // once under a 60 s time-out without advancing the clock.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, host::PnpIdleNow(kInstance));
    ASSERT_EQ(STATUS_SUCCESS, Add());
    EXPECT_EQ(STATUS_DEVICE_BUSY, host::PnpIdleNow(kInstance)); // no idle policy
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    Set(u"IdleMs", 60000);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    EXPECT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
    EXPECT_EQ(kIdleOut, Take());
}

TEST_F(PnpTest, AHeldRequestKeepsTheDeviceInD0)
{
    Set(u"IdleMs", 100);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    // A request the driver holds keeps the device in D0 however long it waits.
    fxtest::Thread pending([handle] { EXPECT_EQ(STATUS_CANCELLED, Control(handle, IOCTL_FXFUNC_PEND)); });
    // A full second is ten times the 100 ms time-out, and the device still stays in D0.
    host::ClockAdvance(1000 * kMs);
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kInstance));
    Take();
    // Removal cancels what the driver holds cancelable.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    pending.Join();
    Calls calls = Take();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "FxFunc:EvtRequestCancel"));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(PnpTest, WakeFromIdleIsSignalledToTheArmedDriver)
{
    Set(u"IdleMs", 100);
    Set(u"IdleWake", 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    host::ClockAdvance(100 * kMs);
    host::ClockAdvance(0);
    Calls expected = kIdleOut;
    // With IdleWake set, the driver arms wake from S0 after suspending self-managed I/O and before
    // the D0 exit callbacks.
    expected.insert(expected.begin() + 1, "FxFunc:ArmWakeFromS0");
    EXPECT_EQ(expected, Take());

    // The test expects the whole wake-up in the very next Take, with no ClockAdvance.
    // WakeFromS0Triggered comes first, and DisarmWakeFromS0 comes between
    // D0EntryPostInterruptsEnabled and SelfManagedIoRestart.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSignalWake(kInstance));
    expected = kBackFromIdle;
    expected.insert(expected.begin(), "FxFunc:WakeFromS0Triggered");
    expected.insert(expected.end() - 1, "FxFunc:DisarmWakeFromS0");
    EXPECT_EQ(expected, Take());
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kInstance));
}

TEST_F(PnpTest, SystemSleepAndResumeCarryThePowerAction)
{
    Set(u"SxWake", 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    // Sleep takes the device to D3 with power action a2 in both the exit and the entry callbacks.
    // SxWake is armed before the D0 exit and disarmed after D0EntryPostInterruptsEnabled, and the
    // lower filter only leaves and re-enters D0.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemSleeping3));
    EXPECT_EQ((Calls{"FxFunc:SelfManagedIoSuspend", "FxFunc:ArmWakeFromSx",
                     "FxFunc:D0ExitPreInterruptsDisabled 4 a2", "FxFunc:D0Exit 4 a2", "FxLower:D0Exit 4"}),
              Take());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    EXPECT_EQ((Calls{"FxLower:D0Entry 4", "FxFunc:D0Entry 4 a2", "FxFunc:D0EntryPostInterruptsEnabled 4 a2",
                     "FxFunc:DisarmWakeFromSx", "FxFunc:SelfManagedIoRestart"}),
              Take());
}

TEST_F(PnpTest, BusHearsOfPowerChanges)
{
    std::vector<std::pair<DEVICE_POWER_STATE, SYSTEM_POWER_STATE>> seen;
    // A bus device added directly carries a callback for every power change it is told of. No Take
    // is checked here; only what the bus hears matters.
    host::PnpBusDevice device{
        std::u16string(kInstance),
        {std::u16string(kHardwareId)},
        [&seen](DEVICE_POWER_STATE d, SYSTEM_POWER_STATE s) { seen.emplace_back(d, s); }};
    ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice(device));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemHibernate));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    // The expected sequence is D0 at start, D3 with Hibernate on sleep, D0 on resume and D3 with
    // PowerSystemWorking on removal.
    EXPECT_EQ(
        (std::vector<std::pair<DEVICE_POWER_STATE, SYSTEM_POWER_STATE>>{{PowerDeviceD0, PowerSystemWorking},
                                                                        {PowerDeviceD3, PowerSystemHibernate},
                                                                        {PowerDeviceD0, PowerSystemWorking},
                                                                        {PowerDeviceD3, PowerSystemWorking}}),
        seen);
}

// What drivers set of a device's PnP capabilities reaches the PnP manager; what one leaves to the
// default keeps what was set before.
TEST(PnpCapabilities, WhatDriversSetIsKeptAndDefaultsLeaveItAlone)
{
    constexpr std::u16string_view kCapsInstance = u"TEST\\PNPCAPS\\0";
    WDFDEVICE device = plaindevice::Add(u"PnpCapsTest", u"TEST\\PNPCAPS", kCapsInstance);
    ASSERT_NE(nullptr, device);
    host::PnpCapabilities caps = host::PnpQueryPnpCapabilities(kCapsInstance);
    EXPECT_FALSE(caps.ejectSupported.has_value());
    // Before any driver sets capabilities, eject support is unset and the address reads
    // 0xFFFFFFFF.
    EXPECT_EQ(0xFFFFFFFFu, caps.address);

    WDF_DEVICE_PNP_CAPABILITIES set;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&set);
    set.EjectSupported = WdfFalse;
    set.Removable = WdfTrue;
    set.Address = 7;
    WdfDeviceSetPnpCapabilities(device, &set);
    // INIT resets every field to its default, so the second call carries only SurpriseRemovalOK
    // and UINumber. The checks below show that EjectSupported, Removable and Address from the
    // first call are kept.
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&set);
    set.SurpriseRemovalOK = WdfTrue;
    set.UINumber = 3;
    WdfDeviceSetPnpCapabilities(device, &set);
    caps = host::PnpQueryPnpCapabilities(kCapsInstance);
    EXPECT_EQ(std::optional<bool>(false), caps.ejectSupported);
    EXPECT_EQ(std::optional<bool>(true), caps.removable);
    EXPECT_EQ(std::optional<bool>(true), caps.surpriseRemovalOk);
    EXPECT_EQ(7u, caps.address);
    EXPECT_EQ(3u, caps.uiNumber);
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kCapsInstance));
}

} // namespace
