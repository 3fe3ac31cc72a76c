// The fuzz targets' own assertion: a broken invariant stops the run where it was found.
#pragma once

namespace fuzzcheck {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace fuzzcheck
