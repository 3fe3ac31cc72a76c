// Images by address range, so that allocations and objects are attributed to the code that made them.
#include <host/image.h>
#include <host/verifier.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace host {

// Each range is a half-open [start, end) span of one loadable segment.
struct Image {
    std::string name;
    const void* base = nullptr; // load base reported by the dynamic loader
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

namespace {

// main is the fallback image for any address that lies in no other image's ranges. checks are the
// functions summed by ImageCheckUnload.
struct Registry {
    std::shared_mutex lock;
    std::vector<std::unique_ptr<Image>> images;
    Image* main = nullptr;
    std::vector<UnloadCheck> checks;
};

// Bumped whenever an image is added: an address's image found earlier may since belong to the new one.
std::atomic<uint64_t> g_generation{1};

// A thread's recent lookups (callers' return addresses, so a few of them cover a hot path).
struct CachedLookup {
    uintptr_t address;
    // A cached entry is stale once g_generation has moved past this value.
    uint64_t generation;
    Image* image;
};
constexpr size_t kCachedLookups = 8;
// Zero-initialized slots hold generation 0, which never matches because g_generation starts at 1.
// The initial-exec model keeps each access a fixed TLS offset.
constinit thread_local CachedLookup t_lookups[kCachedLookups] __attribute__((tls_model("initial-exec"))) = {};

Registry& Images()
{
    // The registry is never freed, so lookups during static teardown still find it.
    static Registry* registry = new Registry; // lives until exit: images are looked up from any thread
    return *registry;
}

struct RangeQuery {
    uintptr_t target;
    std::vector<std::pair<uintptr_t, uintptr_t>>* ranges;
};

// Collects the loadable segments of the object that contains the target address.
int CollectRanges(dl_phdr_info* info, size_t, void* data)
{
    auto* query = static_cast<RangeQuery*>(data);
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    bool contains = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        // A segment's address is the load bias plus its virtual address. With a bias of
        // 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x500, the range is [0x7f0000001000,
        // 0x7f0000001500).
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        uintptr_t end = start + ph.p_memsz;
        ranges.emplace_back(start, end);
        contains = contains || (query->target >= start && query->target < end);
    }
    if (!contains)
        return 0;
    *query->ranges = std::move(ranges);
    // Returning 1 stops dl_iterate_phdr at the object that contains the target. Objects that do
    // not contain it leave the output untouched.
    return 1;
}

// Returns null when dladdr fails. When an image with the same load base already exists it is only
// renamed, with no generation change. A new image gets its segments and bumps the generation so
// that stale cached lookups are redone.
Image* Create(Registry& registry, const std::string& name, const void* anyAddressInside)
{
    Dl_info info{};
    if (!dladdr(anyAddressInside, &info))
        return nullptr;
    for (auto& image : registry.images)
        if (image->base == info.dli_fbase) {
            image->name = name;
            return image.get();
        }
    auto image = std::make_unique<Image>();
    image->name = name;
    image->base = info.dli_fbase;
    RangeQuery query{reinterpret_cast<uintptr_t>(anyAddressInside), &image->ranges};
    dl_iterate_phdr(CollectRanges, &query);
    registry.images.push_back(std::move(image));
    g_generation.fetch_add(1, std::memory_order_release);
    return registry.images.back().get();
}

Image* MainLocked(Registry& registry)
{
    if (registry.main == nullptr) {
        registry.main = Create(registry, "main", reinterpret_cast<const void*>(dlsym(RTLD_DEFAULT, "main")));
        if (registry.main == nullptr) {
            // Without a resolvable main symbol, main is an image with no ranges. It is still
            // reached as the fallback.
            registry.images.push_back(std::make_unique<Image>());
            registry.images.back()->name = "main";
            registry.main = registry.images.back().get();
            g_generation.fetch_add(1, std::memory_order_release);
        }
    }
    return registry.main;
}

} // namespace

Image* ImageMain()
{
    Registry& registry = Images();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    return MainLocked(registry);
}

Image* ImageRegister(const std::string& name, const void* anyAddressInside)
{
    Registry& registry = Images();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    // This makes sure main exists before any other image is registered.
    MainLocked(registry);
    return Create(registry, name, anyAddressInside);
}

Image* ImageFromAddress(const void* codeAddress)
{
    Registry& registry = Images();
    auto address = reinterpret_cast<uintptr_t>(codeAddress);
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    // The slot is the address without its low two bits, modulo 8. For example, 0x1004 gives 0x401
    // % 8 = 1.
    CachedLookup& cached = t_lookups[(address >> 2) % kCachedLookups];
    if (cached.address == address && cached.generation == generation)
        return cached.image;
    Image* found = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(registry.lock);
        // The first non-main image whose range holds the address wins. Main is consulted only
        // after all the others.
        for (auto& image : registry.images)
            if (found == nullptr && image.get() != registry.main)
                for (auto& range : image->ranges)
                    if (address >= range.first && address < range.second)
                        found = image.get();
        if (found == nullptr)
            found = registry.main;
    }
    // This is only reached when main has not been created yet.
    if (found == nullptr)
        return ImageMain(); // not cached: making the main image changes the generation
    cached = CachedLookup{address, generation, found};
    return found;
}

const std::string& ImageName(const Image* image) { return image->name; }

std::vector<Image*> ImageList()
{
    Registry& registry = Images();
    std::shared_lock<std::shared_mutex> guard(registry.lock);
    std::vector<Image*> list;
    for (auto& image : registry.images)
        list.push_back(image.get());
    return list;
}

void ImageAddUnloadCheck(UnloadCheck check)
{
    Registry& registry = Images();
    std::unique_lock<std::shared_mutex> guard(registry.lock);
    registry.checks.push_back(std::move(check));
}

// The checks are copied under the shared lock and run outside it, so a check may itself take the
// registry lock. The result is the sum of every check's reports.
int ImageCheckUnload(Image* image)
{
    std::vector<UnloadCheck> checks;
    {
        Registry& registry = Images();
        std::shared_lock<std::shared_mutex> guard(registry.lock);
        checks = registry.checks;
    }
    int reports = 0;
    for (auto& check : checks)
        reports += check(image);
    return reports;
}

} // namespace host
