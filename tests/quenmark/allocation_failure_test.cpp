// The filter's driver entry and attach with each of its allocations failing in turn: the install fails
// or the attach is refused with the status of its failed step, and uninstall leaves nothing behind.
#include <gtest/gtest.h>

#include <host/loader.h>
#include <host/ndis.h>
#include <host/registry.h>
#include <host/utf.h>

#include "alloc_walk.h"
#include "host_test.h"
#include "miniport_edge.h"
#include "os_peer.h"

namespace
{

// What a run ends in.
enum class Outcome {
    EntryFails,     // driver entry fails with the framework's status: nothing is installed
    AttachRefused,  // the attach fails with NDIS_STATUS_RESOURCES after undoing what it set up
    Attached,
};

// Without its control device the driver's entry fails; every other allocation is the attach's (the
// module's context and first internal request, its workers, its registry callback).
hosttest::OutcomeTable<Outcome> Outcomes()
{
    using Row = hosttest::OutcomeTable<Outcome>::Row;
    return hosttest::OutcomeTable<Outcome>({
        Row{{host::AllocKind::Handle, "NdisRegisterDeviceEx"}, {Outcome::EntryFails}},
        Row{{}, {Outcome::AttachRefused}},
    });
}

// The filter is installed before the miniport's edge appears, so that the attach's own status is seen.
void InstallAndUninstall(hosttest::OutcomeTable<Outcome>& outcomes, const host::AllocSite* failing)
{
    const NTSTATUS installed = host::ndis::FilterInstall(u"Quenmark");
    peers::FakeMbimHost mbim;
    peers::OsPeer os;
    peers::MiniportEdge wwan(&mbim, &os);
    os.Attach(wwan.Edge());
    const NDIS_STATUS attached =
        NT_SUCCESS(installed) ? host::ndis::BindAttach(wwan.Edge(), u"Quenmark") : NDIS_STATUS_FAILURE;
    host::AllocSitesHold();
    const Outcome outcome = failing == nullptr || !host::AllocSiteInjected()
                                ? Outcome::Attached
                                : outcomes.For(*failing).value_or(Outcome::AttachRefused);
    switch (outcome) {
    case Outcome::EntryFails:
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, installed);
        EXPECT_EQ(nullptr, host::DriverFind(u"Quenmark"));
        break;
    case Outcome::AttachRefused:
        EXPECT_EQ(STATUS_SUCCESS, installed);
        EXPECT_EQ(NDIS_STATUS_RESOURCES, attached);
        EXPECT_EQ(host::ndis::ModuleState::None, host::ndis::BindState(wwan.Edge()));
        break;
    case Outcome::Attached:
        EXPECT_EQ(STATUS_SUCCESS, installed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, attached);
        EXPECT_EQ(host::ndis::ModuleState::Paused, host::ndis::BindState(wwan.Edge()));
        break;
    }
    if (host::DriverFind(u"Quenmark") != nullptr) {
        EXPECT_EQ(0, host::ndis::FilterUninstall(u"Quenmark")); // no leak, no thread left
    }
    EXPECT_EQ(host::ndis::ModuleState::None, host::ndis::BindState(wwan.Edge()));
}

TEST(QuenmarkAllocationFailure, DriverEntryAndAttachFailCleanlyAtEverySite)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Quenmark", u"ImagePath",
                                                      host::utf::ToUtf16(WWAN_QUENMARK_IMAGE)));
    hosttest::OutcomeTable<Outcome> outcomes = Outcomes();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Quenmark"})}, [&](const host::AllocSite* failing) {
                  InstallAndUninstall(outcomes, failing);
              }));
}

} // namespace
