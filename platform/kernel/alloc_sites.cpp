// The allocation-site recorder. It is on only while a test records or injects, so its lock and map
// cost nothing on the allocators' usual path (they test one flag first).
#include <host/alloc_sites.h>
#include <host/image.h>
#include <host/pool.h>

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

namespace host {
namespace detail {
// Allocators read this before taking the recorder's lock. Start sets it only after the state is in
// place, and Hold and Stop clear it, both with release ordering.
std::atomic<bool> g_allocSitesOn{false};
}

namespace {

enum class Mode { Off, Record, Inject };

// The counts number each site's calls (1, 2, 3 and on), which identifies a site's nth allocation
// across runs. The target is read only in Inject mode. The injected flag limits a run to a single
// failure.
struct Recorder {
    std::mutex lock;
    Mode mode = Mode::Off;
    AllocSiteFilter filter;
    // By image name: a service's every start maps a fresh copy of its image.
    std::map<std::tuple<AllocKind, std::string, ULONG64>, ULONG> counts;
    std::vector<AllocSite> sites;
    AllocSite target{};
    bool injected = false;
};

Recorder& R()
{
    static Recorder* recorder = new Recorder; // allocators may run during exit
    return *recorder;
}

// The load base of the shared object that holds the address, or null when dladdr finds none.
const void* ObjectBase(const void* address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// The host's own base is computed once, on the first call, from the object that contains this
// code.
bool InHost(const void* caller)
{
    static const void* const host = ObjectBase(reinterpret_cast<const void*>(&AllocSitesRecord));
    return ObjectBase(caller) == host;
}

// Clearing the counts restarts every site's numbering at 1. A null target leaves the previous one
// in place, which Record mode never reads.
void Start(Mode mode, AllocSiteFilter filter, const AllocSite* target)
{
    Recorder& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    r.mode = mode;
    r.filter = std::move(filter);
    r.counts.clear();
    r.sites.clear();
    r.injected = false;
    if (target != nullptr)
        r.target = *target;
    detail::g_allocSitesOn.store(true, std::memory_order_release);
}

const char* KindText(AllocKind kind)
{
    switch (kind) {
    case AllocKind::Pool:
        return "pool";
    case AllocKind::Contiguous:
        return "contiguous";
    case AllocKind::FxObject:
        return "object";
    case AllocKind::Thread:
        return "thread";
    case AllocKind::Handle:
        return "handle";
    case AllocKind::Heap:
        return "heap";
    }
    return "?";
}

} // namespace

namespace detail {

// Returns true only when this allocation must fail. Calls that the filter rejects are not counted.
// For example, with a target of {Pool, image "a", key K, nth 3}, the first and second matching
// calls count 1 and 2 and pass, and the third fails and sets injected. The fourth and later calls
// pass.
bool AllocSiteCheck(AllocKind kind, Image* image, ULONG64 key, const char* what)
{
    Recorder& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.mode == Mode::Off || (r.filter && !r.filter(image)))
        return false;
    const std::string& name = ImageName(image);
    const ULONG nth = ++r.counts[{kind, name, key}];
    if (r.mode == Mode::Record) {
        r.sites.push_back(AllocSite{kind, image, key, nth, what});
        return false;
    }
    if (r.injected || r.target.kind != kind || r.target.key != key || r.target.nth != nth ||
        ImageName(r.target.image) != name)
        return false;
    r.injected = true;
    return true;
}

// The key is the caller's offset inside its object, so it stays the same wherever the image loads.
// Null callers and calls from the host's own object are never counted.
bool AllocSiteCheckAt(AllocKind kind, const void* caller, const char* what)
{
    if (caller == nullptr || InHost(caller))
        return false;
    const auto offset = static_cast<const char*>(caller) - static_cast<const char*>(ObjectBase(caller));
    return AllocSiteCheck(kind, ImageFromAddress(caller), static_cast<ULONG64>(offset), what);
}

} // namespace detail

// Pool sites print their tag text. Other sites print their kind, what and offset. snprintf cuts
// the text at 159 characters.
std::string AllocSiteText(const AllocSite& site)
{
    char text[160];
    const std::string& image = site.image != nullptr ? ImageName(site.image) : std::string("?");
    if (site.kind == AllocKind::Pool) {
        snprintf(text, sizeof(text), "%s pool '%s' #%lu", image.c_str(),
                 PoolTagText(static_cast<ULONG>(site.key)).c_str(), static_cast<unsigned long>(site.nth));
    } else {
        snprintf(text, sizeof(text), "%s %s %s at +0x%llx #%lu", image.c_str(), KindText(site.kind), site.what,
                 static_cast<unsigned long long>(site.key), static_cast<unsigned long>(site.nth));
    }
    return text;
}

void AllocSitesRecord(AllocSiteFilter filter)
{
    Start(Mode::Record, std::move(filter), nullptr);
}

void AllocSitesFail(const AllocSite& site, AllocSiteFilter filter)
{
    Start(Mode::Inject, std::move(filter), &site);
}

// Stops counting but keeps the filter, the counts and the recorded sites, unlike AllocSitesStop.
void AllocSitesHold()
{
    Recorder& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    detail::g_allocSitesOn.store(false, std::memory_order_release);
    r.mode = Mode::Off;
}

std::vector<AllocSite> AllocSitesStop()
{
    Recorder& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    detail::g_allocSitesOn.store(false, std::memory_order_release);
    r.mode = Mode::Off;
    r.filter = {};
    r.counts.clear();
    return std::move(r.sites);
}

// Tells a test whether its injected failure was reached. The value holds until the next Start.
bool AllocSiteInjected()
{
    Recorder& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.injected;
}

} // namespace host
