#include "alloc_walk.h"

#include <gtest/gtest.h>

#include <host/image.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

namespace hosttest {
namespace {

// A site repeated in a loop (ring entries, buffer pools) is failed at its first and last count: the
// iterations between unwind as the last one does. Order is kept.
std::vector<host::AllocSite> Representatives(const std::vector<host::AllocSite>& sites)
{
    std::map<std::tuple<host::AllocKind, host::Image*, ULONG64>, ULONG> last;
    for (const host::AllocSite& site : sites)
        last[{site.kind, site.image, site.key}] = site.nth;
    std::vector<host::AllocSite> chosen;
    for (const host::AllocSite& site : sites)
        if (site.nth == 1 || site.nth == last[{site.kind, site.image, site.key}])
            chosen.push_back(site);
    return chosen;
}

} // namespace

size_t AllocWalk(const AllocWalkOptions& options, const std::function<void(const host::AllocSite* failing)>& run)
{
    host::AllocSitesRecord(options.filter);
    run(nullptr);
    const std::vector<host::AllocSite> sites = host::AllocSitesStop();
    EXPECT_FALSE(sites.empty()) << "the path allocated nothing the walk can fail";
    if (testing::Test::HasFailure())
        return 0; // the clean run itself failed: every rerun would repeat it
    const std::vector<host::AllocSite> walked = options.everyCount ? sites : Representatives(sites);
    const auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    for (const host::AllocSite& site : walked) {
        if (options.budget && std::chrono::steady_clock::now() - start >= *options.budget) {
            fprintf(stderr, "[walk] %zu of %zu sites failed in the budget of %llds\n", done, walked.size(),
                    static_cast<long long>(options.budget->count()));
            break;
        }
        done++;
        const std::string text = host::AllocSiteText(site);
        SCOPED_TRACE("failing " + text);
        fprintf(stderr, "[walk] failing %s\n", text.c_str()); // reports from other threads carry no trace
        host::AllocSitesFail(site, options.filter);
        run(&site);
        host::AllocSitesStop();
        if (testing::Test::HasFailure()) // later reruns would start from whatever this one left
            return sites.size();
    }
    SCOPED_TRACE("clean run after the walk");
    run(nullptr);
    return sites.size();
}

bool SiteMatch::Matches(const host::AllocSite& site) const
{
    return (!kind || *kind == site.kind) && (what == nullptr || std::string_view(what) == site.what) &&
           (image == nullptr || (site.image != nullptr && host::ImageName(site.image) == image)) &&
           (tag == 0 || (site.kind == host::AllocKind::Pool && site.key == tag));
}

host::AllocSiteFilter ImagesNamed(std::initializer_list<std::string> names)
{
    std::vector<std::string> wanted(names);
    return [wanted](host::Image* image) {
        const std::string& name = host::ImageName(image);
        for (const std::string& w : wanted)
            if (name == w)
                return true;
        return false;
    };
}

} // namespace hosttest
