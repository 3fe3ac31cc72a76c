// The modem device's callbacks that stand on their own: the link-state power setting, its
// serialisation with D0 entry, the power capabilities, and the failures of the hardware and D0
// callbacks (the glue's power handlers and probe fail on this device, which is no PCI function).
#include <gtest/gtest.h>

#include "Device.h"
#include "Driver.h"
#include "IpcContext.h"
#include "IpcPcie.h"
#include "ModemEvents.h"
#include "device_fixture.h"
#include "host_test.h"
#include "prepare_steps.h"
#include "reset_bus.h"

#include <host/host.h>
#include <host/pnp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using taluvotest::DeviceTest;

const GUID kAspm = {0xEE12F906, 0xD277, 0x404B, {0xB6, 0xDA, 0xE5, 0xFA, 0x1A, 0x57, 0x6D, 0xF5}};
const GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

// The device counted as the driver's only modem device, as its add leaves it.
class CountedDeviceTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        saved_ = g_DriverContextMbb;
        driver_.DeviceCount = 1;
        g_DriverContextMbb = &driver_;
        Context()->Counted = TRUE;
    }
    void TearDown() override
    {
        g_DriverContextMbb = saved_;
        DeviceTest::TearDown();
    }
    DRIVER_CONTEXT_MBB driver_{};
    PDRIVER_CONTEXT_MBB saved_ = nullptr;
};

class AspmSettingTest : public CountedDeviceTest
{
};

TEST_F(AspmSettingTest, MalformedCallsAreRefusedAndLeaveThePolicyAlone)
{
    ULONG value = 0;
    Context()->AspmPolicyEnabled = 1;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcieAspmPowerSettingCallback(&kAspm, nullptr, 4, Context()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcieAspmPowerSettingCallback(&kAspm, &value, 4, nullptr));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcieAspmPowerSettingCallback(&kAspm, &value, 2, Context()));
    driver_.DeviceCount = 0;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcieAspmPowerSettingCallback(&kAspm, &value, 4, Context()));
    EXPECT_EQ(1u, Context()->AspmPolicyEnabled);
}

TEST_F(AspmSettingTest, TheValueSetsThePolicyInEveryStateAndOtherSettingsDoNot)
{
    struct Case {
        const GUID* setting;
        ULONG value;
        ULONG state;
        ULONG policy;
    };
    const Case cases[] = {
        {&kAspm, 0, 3, 0}, {&kAspm, 5, 3, 1}, {&kAspm, 1, 2, 1}, {&kAspm, 0, 2, 0}, {&kOther, 0, 3, 1},
    };
    for (const Case& c : cases) {
        Context()->AspmPolicyEnabled = 1;
        Context()->DeviceState = c.state;
        ULONG value = c.value;
        EXPECT_EQ(STATUS_SUCCESS, PcieAspmPowerSettingCallback(c.setting, &value, sizeof(value), Context()));
        EXPECT_EQ(c.policy, Context()->AspmPolicyEnabled) << c.value << " in state " << c.state;
    }
}

// The power setting and D0 entry re-apply the link settings one at a time: while one holds the lock the
// other waits for it, and then does its work (the setting's value becomes the policy; D0 entry keeps it).
TEST_F(AspmSettingTest, ThePowerSettingAndD0EntryReapplyTheLinkSettingsOneAtATime)
{
    ASSERT_EQ(STATUS_SUCCESS, WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Context()->LinkPowerLock));
    Context()->DeviceState = 3;
    const struct {
        const char* what;
        std::function<void()> call;
        ULONG policyAfter;
    } callers[] = {
        {"power setting 0",
         [] {
             ULONG value = 0;
             EXPECT_EQ(STATUS_SUCCESS, PcieAspmPowerSettingCallback(&kAspm, &value, sizeof(value), Context()));
         },
         0},
        {"D0 entry", [] { EXPECT_EQ(STATUS_SUCCESS, Mbb_EvtDeviceD0Entry(Device(), WdfPowerDeviceD3Final)); }, 1},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.what);
        Context()->AspmPolicyEnabled = 1;
        std::atomic<bool> done{false};
        WdfWaitLockAcquire(Context()->LinkPowerLock, nullptr);
        HANDLE thread = hosttest::StartThread([&] {
            caller.call();
            done = true;
        });
        EXPECT_FALSE(hosttest::WaitUntil([&] { return done.load(); }, 100 * 10000, 10000));
        EXPECT_EQ(1u, Context()->AspmPolicyEnabled);
        WdfWaitLockRelease(Context()->LinkPowerLock);
        hosttest::JoinThread(thread);
        EXPECT_TRUE(done);
        EXPECT_EQ(caller.policyAfter, Context()->AspmPolicyEnabled);
    }
    EXPECT_EQ(STATUS_SUCCESS, WdfWaitLockAcquire(Context()->LinkPowerLock, nullptr)) << "left free";
    WdfWaitLockRelease(Context()->LinkPowerLock);
    WdfObjectDelete(Context()->LinkPowerLock);
    Context()->LinkPowerLock = nullptr;
}

// The working state keeps the device in D0; every sleep state and shutdown put it in D3.
TEST_F(DeviceTest, PowerCapabilitiesMapTheWorkingStateToD0AndTheOthersToD3)
{
    SetCapabilities_Power(Device());
    host::PnpPowerCapabilities caps = host::PnpQueryPowerCapabilities(BusDevice().instanceId);
    EXPECT_EQ(PowerDeviceD0, caps.deviceState[PowerSystemWorking]);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++)
        EXPECT_EQ(PowerDeviceD3, caps.deviceState[s]) << "S" << s - 1;
    EXPECT_EQ(PowerDeviceD3, caps.deviceWake);
}

// ---- failures of the hardware and D0 callbacks

constexpr LONGLONG kMs = 10000;

// The device as prepare-hardware took it: its glue context (with no PCI device record behind it) and
// the fake bus's reset interface.
class DeviceCallbackTest : public CountedDeviceTest
{
  protected:
    void SetUp() override
    {
        CountedDeviceTest::SetUp();
        doubles::Prepare() = {};
        ipc_ = AddIpcContext();
        taluvotest::PrepareResets(Context());
        Context()->IpcInUse = TRUE;
    }
    void TearDown() override
    {
        IpcModemWatchdogStop(ipc_);
        CountedDeviceTest::TearDown();
    }
    static std::vector<DEVICE_RESET_TYPE> PlatformResets(size_t count)
    {
        return std::vector<DEVICE_RESET_TYPE>(count, PlatformLevelDeviceReset);
    }
    PIPC_CONTEXT ipc_ = nullptr;
};

// A resume or suspend of the glue that fails in a D0 callback ends the modem's reports when it was
// ready (IPC state 3 becomes 7) and asks for a platform-level reset; the suspend's callback returns the
// failure, the resume's its own success. A device already being reset is not resumed.
TEST_F(DeviceCallbackTest, AFailedResumeOrSuspendAsksForAPlatformReset)
{
    enum Callback { Resume, Suspend };
    struct Case {
        const char* what;
        Callback callback;
        ULONG ipcState;
        ULONG deviceState;
        BOOLEAN resetPending;
        NTSTATUS result;
        ULONG ipcStateAfter;
        size_t resets;
    };
    const Case cases[] = {
        {"resume when ready", Resume, IpcModemStateReady, MBB_DEVICE_STATE_READY, FALSE, STATUS_SUCCESS,
         IpcModemStateReset, 1},
        {"resume in ROM ready", Resume, IpcModemStateRomReady, MBB_DEVICE_STATE_ROM_READY, FALSE,
         STATUS_SUCCESS, IpcModemStateRomReady, 1},
        {"resume while a reset is asked for", Resume, IpcModemStateReady, MBB_DEVICE_STATE_FLDR_REQUESTED,
         FALSE, STATUS_SUCCESS, IpcModemStateReady, 0},
        {"resume while a reset is pending", Resume, IpcModemStateReady, MBB_DEVICE_STATE_READY, TRUE,
         STATUS_SUCCESS, IpcModemStateReady, 0},
        {"suspend when ready", Suspend, IpcModemStateReady, MBB_DEVICE_STATE_READY, FALSE,
         STATUS_UNSUCCESSFUL, IpcModemStateReset, 1},
        {"suspend in ROM ready", Suspend, IpcModemStateRomReady, MBB_DEVICE_STATE_ROM_READY, FALSE,
         STATUS_UNSUCCESSFUL, IpcModemStateRomReady, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        taluvotest::ResetBus().requests.clear();
        ipc_->State = c.ipcState;
        Context()->DeviceState = c.deviceState;
        Context()->ResetPending = c.resetPending;
        NTSTATUS result = c.callback == Resume
                              ? Mbb_EvtDeviceD0EntryPostInterruptsEnabled(Device(), WdfPowerDeviceD3)
                              : Mbb_EvtDeviceD0ExitPreInterruptsDisabled(Device(), WdfPowerDeviceD3);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.ipcStateAfter, ipc_->State);
        EXPECT_EQ(PlatformResets(c.resets), taluvotest::ResetBus().requests);
        if (c.resets != 0) {
            EXPECT_EQ(ULONG(MBB_DEVICE_STATE_PLDR_REQUESTED), Context()->DeviceState);
        }
    }
}

// Prepare-hardware fails without a default I/O target and asks for no reset; a failing start of the
// glue or probe asks for a platform-level reset and fails with its status; a pending function-level
// reset skips the probe.
TEST_F(DeviceCallbackTest, PrepareHardwareFailsWithTheFailingStepsStatus)
{
    struct Case {
        const char* what;
        bool ioTarget;
        std::optional<NTSTATUS> ipcInit;
        BOOLEAN resetPending;
        NTSTATUS result;
        int ipcInits;
        size_t resets;
        BOOLEAN probed;
    };
    const Case cases[] = {
        {"no default I/O target", false, STATUS_SUCCESS, FALSE, STATUS_UNSUCCESSFUL, 0, 0, FALSE},
        {"the glue does not start", true, STATUS_INSUFFICIENT_RESOURCES, FALSE, STATUS_INSUFFICIENT_RESOURCES,
         1, 1, FALSE},
        {"the probe fails", true, STATUS_SUCCESS, FALSE, STATUS_UNSUCCESSFUL, 1, 1, TRUE},
        {"a reset is pending", true, STATUS_SUCCESS, TRUE, STATUS_SUCCESS, 1, 0, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        doubles::Prepare() = {!c.ioTarget, c.ipcInit, 0};
        taluvotest::ResetBus().requests.clear();
        ipc_->State = IpcModemStateReady;
        ipc_->HardwarePrepared = FALSE;
        Context()->DeviceState = MBB_DEVICE_STATE_READY;
        Context()->ResetPending = c.resetPending;
        EXPECT_EQ(c.result, Mbb_EvtDevicePrepareHardware(Device(), nullptr, nullptr));
        EXPECT_EQ(c.ipcInits, doubles::Prepare().ipcInits);
        EXPECT_EQ(PlatformResets(c.resets), taluvotest::ResetBus().requests);
        EXPECT_EQ(ULONG(c.resets != 0 ? IpcModemStateReset : IpcModemStateReady), ipc_->State);
        EXPECT_EQ(c.probed, ipc_->HardwarePrepared);
    }
}

// Release-hardware lets the modem settle for 700 ms (host time) before a next start, unless the PCI
// record shows one of the two subsystem vendors whose modem needs none.
TEST_F(DeviceCallbackTest, ReleaseSettlesUnlessTheVendorNeedsNone)
{
    struct Case {
        USHORT vendor;
        bool record;
        bool settles;
    };
    const Case cases[] = {
        {0x14C3, true, false}, {0x1CF8, true, false}, {0x17AA, true, true}, {0, false, true}};
    auto record = std::make_unique<IPC_PCI_DEVICE>();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << " record " << c.record);
        driver_.DeviceCount = 1;
        Context()->Counted = TRUE;
        record->SubsystemVendorId = c.vendor;
        ipc_->PciDevice = c.record ? record.get() : nullptr;
        const LONGLONG before = host::ClockNow();
        EXPECT_EQ(STATUS_SUCCESS, Mbb_EvtDeviceReleaseHardware(Device(), nullptr));
        const LONGLONG elapsed = host::ClockNow() - before;
        if (c.settles) {
            EXPECT_GE(elapsed, 700 * kMs);
            EXPECT_LT(elapsed, 800 * kMs);
        } else {
            EXPECT_LT(elapsed, 700 * kMs);
        }
        EXPECT_EQ(0, driver_.DeviceCount);
    }
    ipc_->PciDevice = nullptr;
}

} // namespace
