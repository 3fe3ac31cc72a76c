// The allocation-failure walk: one run of a start path records every allocation site it reaches, then
// the path runs again once per site with that one allocation failing, and once more clean at the end.
// A site made many times over (a loop, or a library template every caller shares) is failed at its first
// and last count only, unless every count is asked for (the soak walks).
#pragma once

#include <host/alloc_sites.h>

#include <functional>
#include <string>

namespace hosttest {

struct AllocWalkOptions {
    host::AllocSiteFilter filter; // whose allocations are sites (the path's own images)
    bool everyCount = false;      // fail each count of each site, not only a site's first and last
};

// `run` starts the path and tears it down, checking what it must (a clear failure status or a start,
// teardown with no leak and no hang); `failing` is the site failed in this run, or nullptr for the
// recording run and the closing clean run, which must start. Whether the site was actually reached is
// AllocSiteInjected(). `run` calls host::AllocSitesHold() where the path ends and its teardown begins.
// The walk stops at the first run that fails the test. Returns the number of sites recorded.
size_t AllocWalk(const AllocWalkOptions& options, const std::function<void(const host::AllocSite* failing)>& run);

// A filter taking the images of these names.
host::AllocSiteFilter ImagesNamed(std::initializer_list<std::string> names);

} // namespace hosttest
