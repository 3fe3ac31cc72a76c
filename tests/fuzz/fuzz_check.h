// The fuzz targets' own assertion: a broken invariant stops the run where it was found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzcheck {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The blocks of one allocation tag a pool report (host::PoolLeaks) lists: a target reads it before and
// after an input to see that what the input allocated was released exactly once.
template <typename Report> size_t BlocksOfTag(const Report& report, uint32_t tag)
{
    size_t blocks = 0;
    for (const auto& held : report)
        if (!held.contiguous && held.tag == tag)
            blocks += held.count;
    return blocks;
}

} // namespace fuzzcheck
