// The allocation-site recorder: sites listed in order by tag or call site, one site failed on a rerun.
#include <gtest/gtest.h>

#include <host/alloc_sites.h>
#include <host/image.h>
#include <host/pool.h>
#include <synchapi.h>
#include <handleapi.h>
#include <wdm.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr ULONG kTagA = host::PoolTag("SitA");
constexpr ULONG kTagB = host::PoolTag("SitB");

// Three pool blocks (two of one tag) and an event made through the ANSI form, which the host
// implements over the wide one; returns which of the four succeeded.
std::vector<bool> Path()
{
    void* blocks[] = {ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA), ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagB),
                      ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTagA)};
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<bool> made;
    for (void* block : blocks) {
        made.push_back(block != nullptr);
        if (block != nullptr)
            ExFreePoolWithTag(block, 0);
    }
    made.push_back(event != nullptr);
    if (event != nullptr)
        CloseHandle(event);
    return made;
}

TEST(AllocSites, RecordsEachSiteInOrderAndFailsOnlyTheChosenOne)
{
    host::AllocSitesRecord();
    EXPECT_EQ(std::vector<bool>(4, true), Path());
    const std::vector<host::AllocSite> sites = host::AllocSitesStop();
    ASSERT_EQ(4u, sites.size()); // the wide call under the ANSI one is the host's, not a site
    EXPECT_EQ(kTagA, sites[0].key);
    EXPECT_EQ(kTagB, sites[1].key);
    EXPECT_EQ(kTagA, sites[2].key);
    EXPECT_EQ(2u, sites[2].nth);
    EXPECT_EQ(host::AllocKind::Handle, sites[3].kind);
    EXPECT_EQ(host::ImageMain(), sites[3].image);
    EXPECT_NE(std::string::npos, host::AllocSiteText(sites[2]).find("pool 'SitA' #2"));

    for (size_t i = 0; i < sites.size(); i++) {
        SCOPED_TRACE(host::AllocSiteText(sites[i]));
        host::AllocSitesFail(sites[i]);
        std::vector<bool> expected(4, true);
        expected[i] = false;
        EXPECT_EQ(expected, Path());
        EXPECT_TRUE(host::AllocSiteInjected());
        host::AllocSitesStop();
    }
    EXPECT_EQ(std::vector<bool>(4, true), Path()); // off again
}

TEST(AllocSites, TheFilterLeavesOtherImagesAlone)
{
    host::AllocSitesRecord([](host::Image* image) { return image != host::ImageMain(); });
    Path();
    EXPECT_TRUE(host::AllocSitesStop().empty());
}

// A user-mode image's heap calls are sites by call site; the executable's own are not.
TEST(AllocSites, AUserModeImagesHeapCallsFailOneAtATime)
{
    void* mapped = dlopen(WWAN_HEAPSITES_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, mapped);
    auto path = reinterpret_cast<unsigned (*)()>(dlsym(mapped, "HeapSitesPath"));
    ASSERT_NE(nullptr, path);
    host::Image* image = host::ImageRegister("HeapSites", reinterpret_cast<const void*>(path));
    constexpr unsigned kAll = 0x7F;

    host::AllocSitesRecord();
    EXPECT_EQ(kAll, path());
    std::unique_ptr<int> own(new int(3));
    free(malloc(16));
    const std::vector<host::AllocSite> sites = host::AllocSitesStop();
    const std::vector<std::string> calls = {"malloc", "calloc",       "realloc",     "new",
                                            "new[]",  "new(nothrow)", "new(aligned)"};
    ASSERT_EQ(calls.size(), sites.size());
    for (size_t i = 0; i < sites.size(); i++) {
        EXPECT_EQ(host::AllocKind::Heap, sites[i].kind);
        EXPECT_EQ(image, sites[i].image);
        EXPECT_EQ(calls[i], sites[i].what);
        EXPECT_EQ(1u, sites[i].nth);
    }
    EXPECT_NE(std::string::npos, host::AllocSiteText(sites[0]).find("HeapSites heap malloc at +0x"));

    for (size_t i = 0; i < sites.size(); i++) {
        SCOPED_TRACE(host::AllocSiteText(sites[i]));
        host::AllocSitesFail(sites[i]);
        const unsigned lost = i == 0 ? 5u : 1u << i; // no block from malloc, nothing to realloc
        EXPECT_EQ(kAll & ~lost, path());             // and a failed realloc kept its block (bit 8 clear)
        EXPECT_TRUE(host::AllocSiteInjected());
        host::AllocSitesStop();
    }
    EXPECT_EQ(kAll, path());
}

} // namespace
