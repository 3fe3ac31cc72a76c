// The Taluvo driver image as the PnP manager loads it: on the simulated modem, with the bridge double
// below it, it takes the PCI function in normal mode, follows the modem to ready, and unloads clean
// with its device.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/utf.h>
#include <wwan_bridge.h>

#include "host_test.h"
#include "sim/modem/boot.h"
#include "sim/pci/pnp.h"
#include "sim/peers/bridge_double.h"

#include <algorithm>

namespace
{

using sim::modem::Milliseconds;

// The instance ID under which the device is added and later removed; both calls have to name the
// same ID.
constexpr std::u16string_view kInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";

// True once the trace holds a line with `text` from `image`; passing the driver's image keeps
// lines from other images out of the match.
bool Traced(std::string_view text, host::Image* image)
{
    return !host::TraceFind(text, image).empty();
}

TEST(TaluvoImage, TakesTheModemInNormalModeAndUnloadsWithItsDevice)
{
    // Made before the install and the add, so the double is in place to record its events from the
    // driver's first request on.
    sim::peers::BridgeDouble bridge;
    sim::modem::BootBoard board(sim::modem::ModemConfig{}, sim::modem::BootScript{});
    board.boot.PowerOn();
    // The service key's ImagePath names the built driver file, so the loader maps that image
    // rather than using code linked into the test.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Taluvo", u"ImagePath",
                                                      host::utf::ToUtf16(WWAN_TALUVO_IMAGE)));
    const std::vector<std::u16string> ids = sim::pci::HardwareIds(board.board.function.Config());
    // Taluvo is installed for the most generic hardware ID, the last in the list, with the bridge
    // double's service under it.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(ids.back(), u"Taluvo", {BRIDGE_DOUBLE_SERVICE}));

    ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice(sim::pci::PnpDevice(board.board.function, std::u16string(kInstance))));
    PDRIVER_OBJECT driver = host::DriverFind(u"Taluvo");
    ASSERT_NE(nullptr, driver);
    host::Image* image = host::DriverImage(driver);
    // A driver found under its own image, not the test executable's, shows the file on disk was
    // loaded.
    EXPECT_NE(host::ImageMain(), image);
    // Checked at once because the start runs before the add returns; the ready report comes later,
    // so it is polled for up to 10 s in 1 ms steps.
    EXPECT_TRUE(Traced("device started", image));
    EXPECT_TRUE(hosttest::WaitUntil([&] { return Traced("report MDM_READY", image); }, Milliseconds(10000),
                                    Milliseconds(1)));
    std::vector<std::string> events = bridge.Events();
    // The search for the awake IOCTL starts at D0Entry, so it must follow D0 entry; with no
    // D0Entry the search range is empty and the check fails.
    auto entry = std::find(events.begin(), events.end(), "D0Entry");
    EXPECT_NE(events.end(), std::find(entry, events.end(), sim::peers::BridgeIoctlEvent(IOCTL_IHV_MODEM_AWAKE)));

    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    // Lets pending work drain before checking that removing the last device unloaded the driver.
    host::Quiesce();
    EXPECT_EQ(nullptr, host::DriverFind(u"Taluvo"));
    board.board.modem.Stop();
}

} // namespace
