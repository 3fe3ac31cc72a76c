// The Taluvo image's start under allocation failure, each allocation the driver makes failing in turn:
// every run ends in a failed start or a start, and unload then leaves nothing behind.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/utf.h>
#include <wwan_bridge.h>

#include "alloc_walk.h"
#include "host_test.h"
#include "sim/modem/boot.h"
#include "sim/pci/pnp.h"
#include "sim/peers/bridge_double.h"

namespace
{

using sim::modem::Milliseconds;

constexpr std::u16string_view kInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";

bool Traced(std::string_view text)
{
    PDRIVER_OBJECT driver = host::DriverFind(u"Taluvo");
    return driver != nullptr && !host::TraceFind(text, host::DriverImage(driver)).empty();
}

void SetImagePath()
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Taluvo", u"ImagePath",
                                                      host::utf::ToUtf16(WWAN_TALUVO_IMAGE)));
}

// Driver entry, device add, prepare-hardware and D0 entry: what the PnP manager runs before the add
// returns. The modem's road to ready runs on after it, unwalked.
void AddAndRemove(const host::AllocSite* failing)
{
    host::TraceClear();
    sim::peers::BridgeDouble bridge;
    sim::modem::BootBoard board(sim::modem::ModemConfig{}, sim::modem::BootScript{});
    board.boot.PowerOn();
    const std::vector<std::u16string> ids = sim::pci::HardwareIds(board.board.function.Config());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(ids.back(), u"Taluvo", {BRIDGE_DOUBLE_SERVICE}));
    const NTSTATUS status =
        host::PnpAddDevice(sim::pci::PnpDevice(board.board.function, std::u16string(kInstance)));
    host::AllocSitesHold();
    const bool ready = NT_SUCCESS(status) && hosttest::WaitUntil([] { return Traced("report MDM_READY"); },
                                                                 Milliseconds(10000), Milliseconds(10));
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_TRUE(ready);
    } else if (!NT_SUCCESS(status)) {
        EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
    }
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    host::Quiesce();
    EXPECT_EQ(nullptr, host::DriverFind(u"Taluvo")); // unloaded, with its leak checks passed
    board.board.modem.Stop();
}

void LoadAndUnload(const host::AllocSite* failing)
{
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = host::DriverLoad(u"Taluvo", &driver); // a failed entry is checked for leaks
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
    }
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(0, host::DriverUnload(u"Taluvo"));
    }
    EXPECT_EQ(nullptr, host::DriverFind(u"Taluvo"));
}

TEST(TaluvoAllocationFailure, DriverEntryFailsCleanlyAtEverySite)
{
    SetImagePath();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Taluvo"})}, LoadAndUnload));
}

TEST(TaluvoAllocationFailure, DeviceStartFailsCleanlyAtEverySite)
{
    SetImagePath();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Taluvo"})}, AddAndRemove));
}

} // namespace
