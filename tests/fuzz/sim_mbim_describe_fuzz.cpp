// The describer over any bytes: it reads within them and always gives a line. The first byte picks the
// road and whether a route and a moved id are shown.
#include "sim/mbim/describe.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    sim::mbim::Crossing crossing;
    crossing.road = static_cast<sim::mbim::Road>(data[0] % 9);
    if (data[0] & 0x10)
        crossing.route = data[0] >> 6;
    if (data[0] & 0x20)
        crossing.movedId = 0xFFFFEC76;
    std::string line = sim::mbim::Describe(sim::mbim::View(data + 1, size - 1), crossing);
    if (line.empty())
        abort();
    return 0;
}
