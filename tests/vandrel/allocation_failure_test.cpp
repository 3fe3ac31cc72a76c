// The port's device add with each of the driver's allocations failing in turn, with the receive ring at
// its default size and at the smallest and largest sizes a size value asks for: the add fails with the
// framework's status or the port starts as the failed step allows, and removal leaves no serial-device
// map entry and nothing allocated.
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

constexpr size_t kDefaultRing = 3 << 20;

void PrintTo(const Ring& ring, std::ostream* out)
{
    *out << ring.name;
}

// What a run ends in.
enum class Outcome {
    Refused,     // the add fails with the framework's status
    Unlisted,    // the port works but is missing from the serial-device map
    DefaultRing, // the port works with its ring at the default size (the size value unread)
    Whole,       // the port works as installed
};

// Every framework object and the receive buffer the add makes fail it with the framework's status. Of
// the keys it opens (in this order), the hardware key holds the port's name, which it cannot do without;
// the device map's is only traced and leaves the port unlisted; the driver key's leaves the size value
// unread. The buffer lock's failure is only traced.
hosttest::OutcomeTable<Outcome> Outcomes()
{
    using Row = hosttest::OutcomeTable<Outcome>::Row;
    return hosttest::OutcomeTable<Outcome>({
        Row{{host::AllocKind::FxObject, "WDFKEY"}, {Outcome::Refused, Outcome::Unlisted, Outcome::DefaultRing}},
        Row{{host::AllocKind::FxObject, "WDFSPINLOCK"}, {Outcome::Whole}},
        Row{{}, {Outcome::Refused}},
    });
}

class VandrelAllocationFailure : public ::testing::TestWithParam<Ring>
{
};

TEST_P(VandrelAllocationFailure, DeviceAddFailsCleanlyAtEverySite)
{
    const Ring& ring = GetParam();
    auto sized = [](size_t bytes) { return "port ring " + std::to_string(bytes) + " bytes"; };
    hosttest::OutcomeTable<Outcome> outcomes = Outcomes();
    EXPECT_LT(0u,
              hosttest::AllocWalk({hosttest::ImagesNamed({"Vandrel"})}, [&](const host::AllocSite* failing) {
                  vandreltest::Child child(ring.hardwareId);
                  if (ring.sizeValue != nullptr)
                      child.SetDriverValue(ring.sizeValue, ring.mib);
                  host::TraceClear();
                  const NTSTATUS status = child.Add();
                  host::AllocSitesHold();
                  const Outcome outcome = failing == nullptr || !host::AllocSiteInjected()
                                              ? Outcome::Whole
                                              : outcomes.For(*failing).value_or(Outcome::Refused);
                  const bool listed = !host::RegistryValueNames(vandreltest::kSerialCommKey).empty();
                  if (outcome == Outcome::Refused) {
                      EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
                      EXPECT_NE(host::PnpState::Started, host::PnpQueryState(child.Instance()));
                      EXPECT_FALSE(listed);
                  } else {
                      EXPECT_EQ(STATUS_SUCCESS, status);
                      EXPECT_EQ(u"COM3", child.PortName());
                      EXPECT_EQ(outcome != Outcome::Unlisted, listed);
                      const std::string line = sized(outcome == Outcome::DefaultRing ? kDefaultRing : ring.bytes);
                      EXPECT_FALSE(host::TraceFind(line).empty()) << line;
                  }
                  EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(child.Instance()));
                  EXPECT_TRUE(host::RegistryValueNames(vandreltest::kSerialCommKey).empty());
                  EXPECT_EQ(nullptr, host::DriverFind(vandreltest::kService)); // unloaded, its checks passed
              }));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, VandrelAllocationFailure,
    ::testing::Values(Ring{"Default", vandreltest::kAtHardwareId.data(), nullptr, 0, kDefaultRing},
                      Ring{"Smallest", u"PCI\\VID_8087&PID_0B62", u"DefaultLogSize", 1, 1 << 20},
                      Ring{"Largest", u"PCI\\VID_8087&PID_0B60", u"ModemTraceSize", 128, size_t(128) << 20}),
    [](const ::testing::TestParamInfo<Ring>& info) { return std::string(info.param.name); });

} // namespace
