// A user-mode image whose one export allocates once through each kind of heap call, and reports which
// allocations it got: a failed operator new is seen as the std::bad_alloc it throws, a failed realloc
// must leave its block as it was.
#include <cstdlib>
#include <cstring>
#include <new>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// Keeps the compiler from pairing an allocation with its release and dropping both.
template <typename T> T* Kept(T* block)
{
    asm volatile("" : : "r"(block) : "memory");
    return block;
}

struct alignas(64) Wide {
    char bytes[64];
};

} // namespace

// Bit i set: allocation i succeeded (malloc, calloc, realloc, new, new[], new(nothrow), aligned new).
EXPORT unsigned HeapSitesPath(void)
{
    unsigned made = 0;
    char* block = Kept(static_cast<char*>(malloc(8)));
    made |= block != nullptr ? 1u : 0u;
    void* zeroed = Kept(calloc(4, 4));
    made |= zeroed != nullptr ? 2u : 0u;
    if (block != nullptr) {
        memcpy(block, "heapsite", 8);
        char* kept = Kept(block); // the block as it stays when the realloc fails
        char* grown = Kept(static_cast<char*>(realloc(block, 64)));
        if (grown != nullptr)
            made |= 4u;
        else if (memcmp(kept, "heapsite", 8) != 0)
            made |= 0x100u; // the failed realloc lost the block's contents
        block = grown != nullptr ? grown : kept;
    }
    free(block);
    free(zeroed);
    try {
        delete Kept(new int(1));
        made |= 8u;
    } catch (const std::bad_alloc&) {
    }
    try {
        delete[] Kept(new int[4]);
        made |= 0x10u;
    } catch (const std::bad_alloc&) {
    }
    int* quiet = Kept(new (std::nothrow) int(2));
    made |= quiet != nullptr ? 0x20u : 0u;
    delete quiet;
    try {
        delete Kept(new Wide());
        made |= 0x40u;
    } catch (const std::bad_alloc&) {
    }
    return made;
}
