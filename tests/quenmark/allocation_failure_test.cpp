// The filter's driver entry and attach with each of its allocations failing in turn: the install fails
// or the module is left unattached, and uninstall leaves nothing behind.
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

void InstallAndUninstall(const host::AllocSite* failing)
{
    peers::FakeMbimHost mbim;
    peers::OsPeer os;
    peers::MiniportEdge wwan(&mbim, &os);
    os.Attach(wwan.Edge());
    const NTSTATUS status = host::ndis::FilterInstall(u"Quenmark");
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_EQ(host::ndis::ModuleState::Paused, host::ndis::BindState(wwan.Edge()));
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
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Quenmark"})}, InstallAndUninstall));
}

} // namespace
