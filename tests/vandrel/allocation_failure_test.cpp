// The port's device add with each of the driver's allocations failing in turn, with the receive ring at
// its default size and at the smallest and largest sizes a size value asks for: the add fails or the
// port starts with its ring, and removal leaves no serial-device map entry and nothing allocated.
#include <gtest/gtest.h>

#include <host/loader.h>
#include <host/pnp.h>
#include <host/trace.h>

#include "alloc_walk.h"
#include "host_test.h"
#include "vandrel_rig.h"

#include <ostream>
#include <string>

namespace
{

struct Ring {
    const char* name;
    const char16_t* hardwareId;
    const char16_t* sizeValue; // nullptr: none installed
    ULONG mib;
    size_t bytes;
};

void PrintTo(const Ring& ring, std::ostream* out)
{
    *out << ring.name;
}

class VandrelAllocationFailure : public ::testing::TestWithParam<Ring>
{
};

TEST_P(VandrelAllocationFailure, DeviceAddFailsCleanlyAtEverySite)
{
    const Ring& ring = GetParam();
    const std::string sized = "port ring " + std::to_string(ring.bytes) + " bytes";
    EXPECT_LT(0u,
              hosttest::AllocWalk({hosttest::ImagesNamed({"Vandrel"})}, [&](const host::AllocSite* failing) {
                  vandreltest::Child child(ring.hardwareId);
                  if (ring.sizeValue != nullptr)
                      child.SetDriverValue(ring.sizeValue, ring.mib);
                  host::TraceClear();
                  const NTSTATUS status = child.Add();
                  host::AllocSitesHold();
                  if (failing == nullptr || !host::AllocSiteInjected()) {
                      EXPECT_EQ(STATUS_SUCCESS, status);
                      EXPECT_EQ(u"COM3", child.PortName());
                      EXPECT_FALSE(host::TraceFind(sized).empty()) << sized;
                  } else if (!NT_SUCCESS(status)) {
                      EXPECT_NE(host::PnpState::Started, host::PnpQueryState(child.Instance()));
                  }
                  EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(child.Instance()));
                  EXPECT_TRUE(host::RegistryValueNames(vandreltest::kSerialCommKey).empty());
                  EXPECT_EQ(nullptr, host::DriverFind(vandreltest::kService)); // unloaded, its checks passed
              }));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, VandrelAllocationFailure,
    ::testing::Values(Ring{"Default", vandreltest::kAtHardwareId.data(), nullptr, 0, 3 << 20},
                      Ring{"Smallest", u"PCI\\VID_8087&PID_0B62", u"DefaultLogSize", 1, 1 << 20},
                      Ring{"Largest", u"PCI\\VID_8087&PID_0B60", u"ModemTraceSize", 128, size_t(128) << 20}),
    [](const ::testing::TestParamInfo<Ring>& info) { return std::string(info.param.name); });

} // namespace
