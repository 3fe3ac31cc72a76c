// The Taluvo image's start under allocation failure, each allocation the driver makes failing in turn:
// every run ends in a failed start or a start, and unload then leaves nothing behind.
#include <gtest/gtest.h>

#include <host/image.h>
#include <host/loader.h>
#include <host/registry.h>
#include <host/utf.h>

#include "alloc_walk.h"
#include "host_test.h"

namespace
{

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
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Taluvo", u"ImagePath",
                                                      host::utf::ToUtf16(WWAN_TALUVO_IMAGE)));
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Taluvo"})}, LoadAndUnload));
}

} // namespace
