// Allocation sites: while recording, every allocation the host can fail is listed in the order it was
// made; a rerun of the same path can then fail exactly one of them. A site is named by what it
// allocates and where, never by a global count, so background threads allocating meanwhile do not
// move it: pool by (image, tag, n-th of that tag), everything else by (image, call site, n-th there).
// Images are told apart by name, so a site holds across a fresh mapping of the same image.
#pragma once

#include <windef.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace host {

struct Image;

enum class AllocKind : UCHAR {
    Pool,       // ExAllocatePool2 and the framework's and NDIS's pool on behalf of a driver; key: the tag
    Contiguous, // MmAllocateContiguousMemory*; key: the call site
    FxObject,   // framework object creation (objects, memory, requests, queues, locks, timers, DMA...)
    Thread,     // PsCreateSystemThread, CreateThread
    Handle,     // handle-making calls: events, registry opens, registry callbacks, control devices
    Heap,       // a user-mode image's malloc, calloc, realloc and operator new; key: the call site
};

struct AllocSite {
    AllocKind kind;
    Image* image;
    ULONG64 key;      // the tag for pool, otherwise the caller's return address as an offset in its object
    ULONG nth;        // 1 for the first allocation of this kind, image and key since recording began
    const char* what; // the call or object kind, for messages
};

// "Taluvo pool 'Tagx' #2", "Taluvo WdfQueue at +0x1a2b #1".
std::string AllocSiteText(const AllocSite& site);

// Which images' allocations count; everything, when empty.
using AllocSiteFilter = std::function<bool(Image*)>;

// Starts listing sites afresh (and stops any injection).
void AllocSitesRecord(AllocSiteFilter filter = {});
// Counts afresh and fails the one allocation that matches `site`, once.
void AllocSitesFail(const AllocSite& site, AllocSiteFilter filter = {});
// Stops counting at the end of the path under test (its teardown is not walked); keeps what was listed.
void AllocSitesHold();
// Stops recording or injecting; returns the sites listed while recording.
std::vector<AllocSite> AllocSitesStop();
// Whether the injected site was reached since AllocSitesFail.
bool AllocSiteInjected();

namespace detail {
extern std::atomic<bool> g_allocSitesOn;
bool AllocSiteCheck(AllocKind kind, Image* image, ULONG64 key, const char* what);
bool AllocSiteCheckAt(AllocKind kind, const void* caller, const char* what);
} // namespace detail

// True when this allocation is the one to fail. Costs one relaxed load while nothing is recorded.
inline bool AllocSiteFails(AllocKind kind, Image* image, ULONG64 key, const char* what)
{
    if (!detail::g_allocSitesOn.load(std::memory_order_relaxed)) [[likely]]
        return false;
    return detail::AllocSiteCheck(kind, image, key, what);
}
// The same for a site keyed by its caller; calls made from the host's own code are not sites (an API
// implemented over another is one site, where the driver called it).
inline bool AllocSiteFailsAt(AllocKind kind, const void* caller, const char* what)
{
    if (!detail::g_allocSitesOn.load(std::memory_order_relaxed)) [[likely]]
        return false;
    return detail::AllocSiteCheckAt(kind, caller, what);
}

} // namespace host
