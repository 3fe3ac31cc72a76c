// The driver loader and the unload checks, power-setting callbacks and system work items on a device.
#include "fxstack.h"

#include "host_test.h"

#include <host/image.h>
#include <host/pool.h>

#include <exception>

namespace
{

using namespace fxtest;

using LoaderTest = StackTest;

// Each load failure has its own status; a failed load leaves driver null, and unloading a service
// never loaded returns -1.
TEST_F(LoaderTest, ServicesThatCannotLoadGetTheirStatus)
{
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::DriverLoad(u"NoSuchService", &driver));
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, host::DriverLoad(u"", &driver));
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, host::DriverLoad(u"Bad\\Name", &driver));
    std::u16string key = std::u16string(host::kServicesKey) + u"\\Broken";
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(key));
    // The key exists but has no ImagePath.
    EXPECT_EQ(STATUS_INVALID_IMAGE_FORMAT, host::DriverLoad(u"Broken", &driver));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(key, u"ImagePath", u"/nonexistent/driver.so"));
    EXPECT_EQ(STATUS_INVALID_IMAGE_FORMAT, host::DriverLoad(u"Broken", &driver));
    EXPECT_EQ(nullptr, driver);
    EXPECT_EQ(-1, host::DriverUnload(u"Broken"));
}

TEST_F(LoaderTest, LoadsAnImageWithItsOwnDriverObjectAndUnloadsItOnce)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(u"FxLower", &driver));
    ASSERT_NE(nullptr, driver);
    // Lookup ignores case.
    EXPECT_EQ(driver, host::DriverFind(u"fxlower"));
    EXPECT_EQ("FxLower", host::ImageName(host::DriverImage(driver)));
    EXPECT_EQ(u"\\Driver\\FxLower",
              std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
    ASSERT_NE(nullptr, driver->DriverExtension);
    EXPECT_NE(nullptr, driver->DriverExtension->AddDevice); // a framework driver takes PnP devices

    // A second load returns the same object; the first unload then keeps the driver and only the
    // second removes it and runs DriverUnload.
    PDRIVER_OBJECT again = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(u"FxLower", &again));
    EXPECT_EQ(driver, again);
    EXPECT_EQ(0, host::DriverUnload(u"FxLower"));
    EXPECT_EQ(driver, host::DriverFind(u"FxLower"));
    // Clears the trace so only the final unload's callbacks are compared.
    Take();
    EXPECT_EQ(0, host::DriverUnload(u"FxLower"));
    EXPECT_EQ(nullptr, host::DriverFind(u"FxLower"));
    EXPECT_EQ((Calls{"FxLower:DriverUnload"}), Take());
}

TEST_F(LoaderTest, PoolLeftAtUnloadIsReportedAndFreed)
{
    // Set before Add, since FxFunc reads its Parameters when it adds its device.
    Set(u"LeakPool", 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    // Kept so the image's pool can be checked after the driver is gone.
    host::Image* image = host::DriverImage(host::DriverFind(u"FxFunc"));
    ASSERT_NE(nullptr, image);
    {
        // The leak report is expected only around this removal, which unloads FxFunc with pool
        // still allocated.
        hosttest::ExpectReport expect(host::Check::PoolLeak);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
    // Reported allocations are freed too.
    EXPECT_TRUE(host::PoolLiveAllocations(image).empty());
}

// Lookups are remembered per thread: an address first found in no image (the main one) belongs to an
// image registered after, and to it from then on.
TEST(ImageLookup, AnAddressFollowsAnImageRegisteredAfterItWasLookedUp)
{
    // An address no image covers until ImageRegister, so it first resolves to the main image.
    const auto* inside = reinterpret_cast<const void*>(&std::set_terminate); // the C++ runtime's image
    ASSERT_EQ(host::ImageMain(), host::ImageFromAddress(inside));
    EXPECT_EQ(host::ImageMain(), host::ImageFromAddress(inside)); // remembered
    host::Image* runtime = host::ImageRegister("c++ runtime", inside);
    ASSERT_NE(host::ImageMain(), runtime);
    EXPECT_EQ(runtime, host::ImageFromAddress(inside));
}

// ---- power settings

// {7d8c3a1f-52b4-4e9a-8c61-0f1e2d3c4b5a}
DEFINE_GUID(GUID_TEST_SETTING, 0x7d8c3a1f, 0x52b4, 0x4e9a, 0x8c, 0x61, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a);

// Values OnSetting received, in order; MAXULONG marks a call with no data or a length other than a
// ULONG.
std::vector<ULONG> g_values;

NTSTATUS OnSetting(LPCGUID Setting, PVOID Value, ULONG Length, PVOID Context)
{
    EXPECT_TRUE(*Setting == GUID_TEST_SETTING);
    EXPECT_EQ(&g_values, Context);
    g_values.push_back(Value == nullptr || Length != sizeof(ULONG) ? MAXULONG : *static_cast<ULONG*>(Value));
    return STATUS_SUCCESS;
}

TEST(PowerSettingTest, CalledAtRegistrationAndOnEveryChange)
{
    // Global, so cleared for each run.
    g_values.clear();
    PVOID first = nullptr, second = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              PoRegisterPowerSettingCallback(nullptr, &GUID_TEST_SETTING, OnSetting, &g_values, &first));
    // Registration calls back at once with the current value, here none.
    EXPECT_EQ((std::vector<ULONG>{MAXULONG}), g_values); // never set: no data
    ULONG value = 3;
    host::PnpSetPowerSetting(GUID_TEST_SETTING, &value, sizeof(value));
    ASSERT_EQ(STATUS_SUCCESS,
              PoRegisterPowerSettingCallback(nullptr, &GUID_TEST_SETTING, OnSetting, &g_values, &second));
    // Setting 3 reaches the first callback; the second registration then receives the current 3.
    EXPECT_EQ((std::vector<ULONG>{MAXULONG, 3, 3}), g_values);
    ASSERT_EQ(STATUS_SUCCESS, PoUnregisterPowerSettingCallback(first));
    value = 7;
    host::PnpSetPowerSetting(GUID_TEST_SETTING, &value, sizeof(value));
    // With the first unregistered, 7 reaches only the second.
    EXPECT_EQ((std::vector<ULONG>{MAXULONG, 3, 3, 7}), g_values);
    ASSERT_EQ(STATUS_SUCCESS, PoUnregisterPowerSettingCallback(second));
    {
        hosttest::ExpectReport expect(host::Check::InvalidParameter);
        // Unregistering the same handle twice is reported and refused.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, PoUnregisterPowerSettingCallback(second));
    }
    // A null callback is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PoRegisterPowerSettingCallback(nullptr, &GUID_TEST_SETTING, nullptr, nullptr, &first));
}

// ---- system work items on a device object

void IoWork(PDEVICE_OBJECT Device, PVOID Context)
{
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    *static_cast<PDEVICE_OBJECT*>(Context) = Device;
}

TEST(IoWorkItemTest, RunsOnAWorkerWithItsDevice)
{
    // A zeroed device object is enough for the item to carry.
    DEVICE_OBJECT device{};
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    ASSERT_NE(nullptr, item);
    PDEVICE_OBJECT seen = nullptr;
    // IoWork stores the device the item was allocated for in seen.
    IoQueueWorkItem(item, IoWork, DelayedWorkQueue, &seen);
    // Runs the queued item before the check.
    host::Quiesce();
    EXPECT_EQ(&device, seen);
    IoFreeWorkItem(item);
    // From here to the end, a null device is expected to be reported and to yield no item.
    hosttest::ExpectReport expect(host::Check::InvalidParameter);
    EXPECT_EQ(nullptr, IoAllocateWorkItem(nullptr));
}

} // namespace
