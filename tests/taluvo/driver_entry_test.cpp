// DriverEntry and unload: the framework driver with its context, loaded as the PnP manager loads the
// image and as a driver linked into the test.
#include "host_test.h"

#include <gtest/gtest.h>

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/os_version.h>
#include <host/registry.h>
#include <host/trace.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Driver.h"

namespace
{

constexpr std::u16string_view kService = u"Taluvo";

// Builds the registry key for a service by joining host::kServicesKey, a backslash and the name,
// so kService gives the services key followed by \Taluvo.
std::u16string ServiceKey(std::u16string_view service)
{
    return std::u16string(host::kServicesKey) + u"\\" + std::u16string(service);
}

TEST(DriverEntryTest, TheImageLoadsAsAFrameworkDriverAndUnloadsLeavingNothing)
{
    // The path is widened one char to one char16_t, because the registry value is a UTF-16 string.
    std::string image = WWAN_TALUVO_IMAGE;
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(ServiceKey(kService), u"ImagePath",
                                                      std::u16string(image.begin(), image.end())));
    PDRIVER_OBJECT driver = nullptr;
    // The ImagePath value is written before this load, and the load finds the image under the same
    // service name.
    ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(kService, &driver));
    ASSERT_NE(nullptr, driver);
    EXPECT_NE(nullptr, driver->DriverExtension->AddDevice); // it takes PnP devices
    host::Image* loaded = host::DriverImage(driver);
    EXPECT_TRUE(host::TraceWppActive(loaded));
    // Both trace checks take the loaded image, because the image's traces are kept apart from the
    // test's main image.
    EXPECT_FALSE(host::TraceFind("driver version 2.200.358.0", loaded).empty());

    // The image pointer is still queried after this unload, so its trace records outlive the
    // driver object, and the last "unload" line is still found.
    EXPECT_EQ(0, host::DriverUnload(kService)); // no pool, thread, timer or work item left
    EXPECT_EQ(nullptr, host::DriverFind(kService));
    EXPECT_FALSE(host::TraceWppActive(loaded));
    EXPECT_FALSE(host::TraceFind("unload", loaded).empty());
}

class LinkedDriverTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Registers DriverEntry under its own service name, so DriverLoad runs the entry that is
        // linked into this test, and the test can read the driver's globals directly.
        host::DriverRegisterBuiltin(u"TaluvoLinked", DriverEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(u"TaluvoLinked", &driver_));
    }
    void TearDown() override
    {
        // Some tests unload the driver themselves, so TearDown unloads only a driver that is still
        // there.
        if (host::DriverFind(u"TaluvoLinked") != nullptr)
            host::DriverUnload(u"TaluvoLinked");
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(LinkedDriverTest, TheContextIsReachableUntilTheDriverGoes)
{
    ASSERT_NE(nullptr, g_DriverContextMbb);
    EXPECT_EQ(WdfGetDriver(), g_DriverContextMbb->Driver);
    // A freshly loaded driver has had no AddDevice call, so the device count starts at zero.
    EXPECT_EQ(0, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    EXPECT_EQ(0, host::DriverUnload(u"TaluvoLinked"));
    // Unload clears the global, so nothing may keep the context pointer past the driver.
    EXPECT_EQ(nullptr, g_DriverContextMbb);
}

TEST_F(LinkedDriverTest, DevicesGoToTheModemDeviceAdd)
{
    // Binds the hardware id to the linked service, so the device added next, which lists that id,
    // reaches this driver's AddDevice.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\TALUVO_LINKED", u"TaluvoLinked"));
    host::PnpAddDevice({u"TEST\\TALUVO_LINKED\\0", {u"TEST\\TALUVO_LINKED"}, {}});
    // The linked driver traces into the main image, not into an image of its own.
    EXPECT_FALSE(host::TraceFind("device add: 1 modem device(s)", host::ImageMain()).empty());
}

// The entry traces the system it runs on: a host set to another version shows that version.
class BannerTest : public LinkedDriverTest
{
  protected:
    // The version must be set before the base SetUp loads the driver, because the entry traces the
    // system at load time. The traces are cleared first, so each banner line below is found
    // exactly once.
    void SetUp() override
    {
        RTL_OSVERSIONINFOEXW os = host::OsVersionDefault();
        os.dwMajorVersion = 6;
        os.dwMinorVersion = 3;
        os.dwBuildNumber = 9600;
        os.wServicePackMajor = 1;
        os.wServicePackMinor = 2;
        os.wSuiteMask = 0x110;
        os.wProductType = 3;
        host::OsVersionSet(os);
        host::TraceClear(host::ImageMain());
        LinkedDriverTest::SetUp();
    }
    void TearDown() override
    {
        // The driver is unloaded before the default version comes back, so later tests see the
        // default system.
        LinkedDriverTest::TearDown();
        host::OsVersionSet(host::OsVersionDefault());
    }
};

TEST_F(BannerTest, TheBannerCarriesTheSystemsVersionAndTheTopologyIsTraced)
{
    struct Expected {
        const char* start;
        std::string rest;
    };
    ULONG processors = host::CurrentConfig().processors;
    const std::string n = std::to_string(processors);
    char mask[32];
    // The legacy mask has one low bit set per processor; with 4 processors it is (1 << 4) - 1 =
    // 15, printed as "0xf".
    std::snprintf(mask, sizeof(mask), "0x%llx", (1ull << processors) - 1);
    const Expected lines[] = {
        {"driver version 2.200.358.0, built ",
         "; system 6.3 build 9600, platform 2, service pack 1.2, suite mask 0x110, product type 3"},
        {"processor groups: ", "active 1, maximum 1"},
        {"processors in all groups: ", "active " + n + ", maximum " + n},
        {"processors (legacy): ", "active " + n + ", maximum " + n + ", mask " + mask},
    };
    for (const Expected& line : lines) {
        std::vector<host::TraceLine> found = host::TraceFind(line.start, host::ImageMain());
        ASSERT_EQ(1u, found.size()) << line.start;
        const std::string& text = found[0].text;
        // Only the tail is compared, because the text after "built " varies. std::min keeps the
        // start of the substring in range when a line is shorter than the expected rest, and such
        // a line then fails the comparison.
        EXPECT_EQ(line.rest, text.substr(text.size() - std::min(text.size(), line.rest.size()))) << text;
    }
}

TEST_F(LinkedDriverTest, AFailedCreationReturnsItsStatusAndStopsTracing)
{
    // The framework allows one driver per image, so a second entry fails its creation.
    UNICODE_STRING path =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TaluvoLinked");
    // The entry returns the creation status unchanged, and on this path it also turns WPP tracing
    // off for the main image.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, DriverEntry(driver_, &path));
    EXPECT_FALSE(host::TraceWppActive(host::ImageMain()));
}

} // namespace
