// The C library's calls for libFuzzer's own files. A target linking a user-mode image's C runtime
// (platform/crt) binds every fopen, rename, strtol and strtoul in the executable to the runtime's,
// which open files in the emulated host's sandbox: libFuzzer's new corpus units and crash inputs went
// there and were lost with it. The fuzz build links a copy of the libFuzzer runtime whose calls to
// these are renamed to the functions below, which reach the C library's own definitions.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

template <typename Fn> Fn Libc(Fn, const char* name)
{
    // The runtime's definitions are hidden in the executable, so the next definition is the C
    // library's (or a sanitizer's interceptor of it).
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

FILE* wwan_libc_fopen(const char* path, const char* mode)
{
    static const auto real = Libc(&fopen, "fopen");
    return real(path, mode);
}

int wwan_libc_rename(const char* from, const char* to)
{
    static const auto real = Libc(&rename, "rename");
    return real(from, to);
}

long wwan_libc_strtol(const char* text, char** end, int base)
{
    static const auto real = Libc(&strtol, "strtol");
    return real(text, end, base);
}

unsigned long wwan_libc_strtoul(const char* text, char** end, int base)
{
    static const auto real = Libc(&strtoul, "strtoul");
    return real(text, end, base);
}
}
