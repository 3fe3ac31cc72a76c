// Wraps the real function at link time to observe each chain handed up; the buffers go back at once.
// Wraps: WwanRx_IndicatePackets
#pragma once

#include <vector>

#include "IpcNet.h"

namespace doubles
{

struct RxPacket {
    std::vector<u8> bytes;
    u16 protocol;
    u32 link_index;
};

struct RxIndication {
    ULONG count;
    std::vector<RxPacket> packets;
};

std::vector<RxIndication> RxIndications();
void ClearRxIndications();

} // namespace doubles
