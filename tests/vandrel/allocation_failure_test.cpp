// The port's device add with each of the driver's allocations failing in turn: the add fails or the
// port starts, and removal leaves no serial-device map entry and nothing allocated.
#include <gtest/gtest.h>

#include <host/loader.h>
#include <host/pnp.h>

#include "alloc_walk.h"
#include "host_test.h"
#include "vandrel_rig.h"

namespace
{

void AddAndRemove(const host::AllocSite* failing)
{
    vandreltest::Child child;
    const NTSTATUS status = child.Add();
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_EQ(u"COM3", child.PortName());
    } else if (!NT_SUCCESS(status)) {
        EXPECT_NE(host::PnpState::Started, host::PnpQueryState(child.Instance()));
    }
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(child.Instance()));
    EXPECT_TRUE(host::RegistryValueNames(vandreltest::kSerialCommKey).empty());
    EXPECT_EQ(nullptr, host::DriverFind(vandreltest::kService)); // unloaded, its checks passed
}

TEST(VandrelAllocationFailure, DeviceAddFailsCleanlyAtEverySite)
{
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Vandrel"})}, AddAndRemove));
}

} // namespace
