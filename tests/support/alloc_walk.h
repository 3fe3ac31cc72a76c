// The allocation-failure walk: one run of a start path records every allocation site it reaches, then
// the path runs again once per site with that one allocation failing, and once more clean at the end.
// A site made many times over (a loop, or a library template every caller shares) is failed at its first
// and last count only, unless every count is asked for (the soak walks).
#pragma once

#include <host/alloc_sites.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hosttest {

struct AllocWalkOptions {
    host::AllocSiteFilter filter; // whose allocations are sites (the path's own images)
    bool everyCount = false;      // fail each count of each site, not only a site's first and last
    // Wall time the failing runs may take (none: no limit). A soak walk stops after the run that spends
    // it and says how far it came, as the soak tests' rounds do.
    std::optional<std::chrono::seconds> budget = std::nullopt;
};

// `run` starts the path and tears it down, checking what it must (a clear failure status or a start,
// teardown with no leak and no hang); `failing` is the site failed in this run, or nullptr for the
// recording run and the closing clean run, which must start. Whether the site was actually reached is
// AllocSiteInjected(). `run` calls host::AllocSitesHold() where the path ends and its teardown begins.
// The walk stops at the first run that fails the test. Returns the number of sites recorded.
size_t AllocWalk(const AllocWalkOptions& options, const std::function<void(const host::AllocSite* failing)>& run);

// A filter taking the images of these names.
host::AllocSiteFilter ImagesNamed(std::initializer_list<std::string> names);

// Which sites a row of an outcome table stands for: unset fields match any.
struct SiteMatch {
    std::optional<host::AllocKind> kind;
    const char* what = nullptr;  // the call or object kind ("WDFKEY", "CreateThread"); pool sites: "pool"
    const char* image = nullptr; // the image's name
    ULONG tag = 0;               // pool sites: the tag
    bool Matches(const host::AllocSite& site) const;
};

// What a walk's failing runs must end in, by the failed site: the first row that matches the site gives
// it. A row with several outcomes gives them to the sites it matches in the order the path reaches them
// (the last one to any further site), for calls of one kind that the path makes for different ends.
template <typename Outcome>
class OutcomeTable
{
  public:
    struct Row {
        SiteMatch match;
        std::vector<Outcome> outcomes;
    };
    explicit OutcomeTable(std::vector<Row> rows) : rows_(std::move(rows)), used_(rows_.size()) {}

    // The outcome for the site failed in this run; none when no row matches it.
    std::optional<Outcome> For(const host::AllocSite& site)
    {
        for (size_t i = 0; i < rows_.size(); i++) {
            if (!rows_[i].match.Matches(site))
                continue;
            const std::vector<Outcome>& outcomes = rows_[i].outcomes;
            return outcomes[std::min(used_[i]++, outcomes.size() - 1)];
        }
        return std::nullopt;
    }

  private:
    std::vector<Row> rows_;
    std::vector<size_t> used_;
};

} // namespace hosttest
