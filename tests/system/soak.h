// What the soak tests share: rounds sized by a wall-time budget, and the pool they check after each.
#pragma once

#include <gtest/gtest.h>

#include <host/image.h>
#include <host/pool.h>

#include "ccci_bm.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace systemtest
{

// The live pool allocations of every image that `counts` picks, by image and tag ("contiguous" for
// contiguous memory).
inline std::map<std::string, size_t> PoolHeld(const std::function<bool(const host::PoolAllocation&)>& counts)
{
    std::map<std::string, size_t> held;
    for (host::Image* image : host::ImageList())
        for (const host::PoolAllocation& allocation : host::PoolLiveAllocations(image))
            if (counts(allocation))
                held[host::ImageName(image) + ":'" +
                     (allocation.tag == 0 ? std::string("contiguous") : host::PoolTagText(allocation.tag)) +
                     "'"]++;
    return held;
}

// The sequence numbers of every image's live pool allocations.
inline std::set<ULONG64> LivePool()
{
    std::set<ULONG64> live;
    for (host::Image* image : host::ImageList())
        for (const host::PoolAllocation& allocation : host::PoolLiveAllocations(image))
            live.insert(allocation.sequence);
    return live;
}

inline void ExpectNoneHeld(const std::map<std::string, size_t>& held, const char* what)
{
    for (const auto& [where, count] : held)
        ADD_FAILURE() << count << " allocations of " << where << " " << what;
}

// Wall time a soak test spends on its rounds (the test's limit is larger: set-up and tear-down).
constexpr std::chrono::seconds kBudget{150};
constexpr int kMinimumRounds = 3;

// Rounds up to `target` while the budget allows one more of the average round seen so far.
class Rounds
{
  public:
    explicit Rounds(int target) : target_(target) {}
    bool More()
    {
        const auto spent = std::chrono::steady_clock::now() - start_;
        if (done_ >= target_)
            return false;
        if (done_ < kMinimumRounds)
            return true;
        return spent + spent / done_ < kBudget;
    }
    int Next() { return ++done_; }
    ~Rounds()
    {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        ::testing::Test::RecordProperty("rounds", done_);
        std::printf("%d of %d rounds in %.1f s of wall time\n", done_, target_, spent.count() / 1000.0);
    }

  private:
    const int target_;
    int done_ = 0;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The newest live pool allocation's sequence number (0 when none): what is allocated later has a
// higher one.
inline ULONG64 PoolMark()
{
    const std::set<ULONG64> live = LivePool();
    return live.empty() ? 0 : *live.rbegin();
}

// Pool allocated after `from` and up to `to` that is still held: what earlier rounds left behind, the
// buffer manager's pools aside (they refill in the background).
inline void ExpectNoneLeftBetween(ULONG64 from, ULONG64 to)
{
    ExpectNoneHeld(PoolHeld([&](const host::PoolAllocation& allocation) {
                       const ULONG tag = allocation.tag;
                       return allocation.sequence > from && allocation.sequence <= to &&
                              tag != BM_POOL_64K_TAG && tag != BM_POOL_3_5K_TAG && tag != BM_POOL_16_TAG;
                   }),
                   "left by earlier rounds");
}

} // namespace systemtest
