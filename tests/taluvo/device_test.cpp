// The modem device's callbacks that stand on their own: the link-state power setting, its
// serialisation with D0 entry, and the power capabilities.
#include <gtest/gtest.h>

#include "Device.h"
#include "Driver.h"
#include "device_fixture.h"
#include "host_test.h"

#include <host/pnp.h>

#include <atomic>

namespace
{

using taluvotest::DeviceTest;

const GUID kAspm = {0xEE12F906, 0xD277, 0x404B, {0xB6, 0xDA, 0xE5, 0xFA, 0x1A, 0x57, 0x6D, 0xF5}};
const GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

class AspmSettingTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        saved_ = g_DriverContextMbb;
        driver_.DeviceCount = 1;
        g_DriverContextMbb = &driver_;
    }
    void TearDown() override
    {
        g_DriverContextMbb = saved_;
        DeviceTest::TearDown();
    }
    DRIVER_CONTEXT_MBB driver_{};
    PDRIVER_CONTEXT_MBB saved_ = nullptr;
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
// other waits for it, and then does its work.
TEST_F(AspmSettingTest, ThePowerSettingAndD0EntryReapplyTheLinkSettingsOneAtATime)
{
    ASSERT_EQ(STATUS_SUCCESS, WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Context()->LinkPowerLock));
    Context()->DeviceState = 3;
    const std::function<void()> callers[] = {
        [this] {
            ULONG value = 0;
            EXPECT_EQ(STATUS_SUCCESS, PcieAspmPowerSettingCallback(&kAspm, &value, sizeof(value), Context()));
        },
        [this] { EXPECT_EQ(STATUS_SUCCESS, Mbb_EvtDeviceD0Entry(Device(), WdfPowerDeviceD3Final)); },
    };
    for (const std::function<void()>& call : callers) {
        Context()->AspmPolicyEnabled = 1;
        std::atomic<bool> done{false};
        WdfWaitLockAcquire(Context()->LinkPowerLock, nullptr);
        HANDLE thread = hosttest::StartThread([&] {
            call();
            done = true;
        });
        EXPECT_FALSE(hosttest::WaitUntil([&] { return done.load(); }, 100 * 10000, 10000));
        EXPECT_EQ(1u, Context()->AspmPolicyEnabled);
        WdfWaitLockRelease(Context()->LinkPowerLock);
        hosttest::JoinThread(thread);
        EXPECT_TRUE(done);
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

} // namespace
