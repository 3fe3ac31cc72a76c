// A user-mode image's heap calls as allocation sites. The image is linked with its calls to the C
// library's allocators and to the global operator new bound to these (ld --wrap, see the platform's
// CMakeLists.txt), so a walk can fail any one of them at its call site; otherwise each goes straight on
// to the process's allocator (the C library's, or a sanitizer's), which also takes the block back:
// free and operator delete are left alone.
#include <host/alloc_sites.h>

#include <cstddef>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real__Znwm(size_t size);
void* __real__Znam(size_t size);
void* __real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept;
void* __real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept;
void* __real__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment);
void* __real__ZnamSt11align_val_t(size_t size, std::align_val_t alignment);
void* __real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept;
void* __real__ZnamSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept;
}

namespace
{

// Whether the call returning to `caller` (in the image) is the one to fail. The caller is taken by
// each wrapper itself, where the image called.
inline bool Fails(const void* caller, const char* what)
{
    return host::AllocSiteFailsAt(host::AllocKind::Heap, caller, what);
}

// A failed operator new throws, as the language has it; the nothrow forms return null.
[[noreturn]] void* Thrown()
{
    throw std::bad_alloc();
}

} // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

void* __wrap_malloc(size_t size)
{
    return Fails(CALLER, "malloc") ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    return Fails(CALLER, "calloc") ? nullptr : __real_calloc(count, size);
}

// A failed realloc leaves the block as it was; shrinking to nothing frees it and is no allocation.
void* __wrap_realloc(void* block, size_t size)
{
    if ((block == nullptr || size != 0) && Fails(CALLER, "realloc"))
        return nullptr;
    return __real_realloc(block, size);
}

void* __wrap__Znwm(size_t size)
{
    return Fails(CALLER, "new") ? Thrown() : __real__Znwm(size);
}

void* __wrap__Znam(size_t size)
{
    return Fails(CALLER, "new[]") ? Thrown() : __real__Znam(size);
}

void* __wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept
{
    return Fails(CALLER, "new(nothrow)") ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

void* __wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept
{
    return Fails(CALLER, "new[](nothrow)") ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}

void* __wrap__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment)
{
    return Fails(CALLER, "new(aligned)") ? Thrown() : __real__ZnwmSt11align_val_t(size, alignment);
}

void* __wrap__ZnamSt11align_val_t(size_t size, std::align_val_t alignment)
{
    return Fails(CALLER, "new[](aligned)") ? Thrown() : __real__ZnamSt11align_val_t(size, alignment);
}

void* __wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept
{
    return Fails(CALLER, "new(aligned, nothrow)")
               ? nullptr
               : __real__ZnwmSt11align_val_tRKSt9nothrow_t(size, alignment, tag);
}

void* __wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) noexcept
{
    return Fails(CALLER, "new[](aligned, nothrow)")
               ? nullptr
               : __real__ZnamSt11align_val_tRKSt9nothrow_t(size, alignment, tag);
}

} // extern "C"
