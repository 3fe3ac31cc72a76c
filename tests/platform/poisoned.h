// Whether the address sanitizer would report a touch of a byte, for the tests of memory the host keeps
// poisoned while no one owns it. Without the sanitizer every byte counts as poisoned.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WWAN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WWAN_TEST_ASAN 1
#endif
#ifdef WWAN_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace hosttest
{

inline bool Poisoned(const void* at)
{
#ifdef WWAN_TEST_ASAN
    return __asan_address_is_poisoned(at) != 0;
#else
    (void)at;
    return true;
#endif
}

} // namespace hosttest
