// What the COM peer's image and its host-side object share, per child hardware id, under one lock. The
// state lives in the image; the host side reaches it through the image's export ComPeerShared.
#pragma once

#include <wdm.h>

#include "sim/peers/com_peer.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim::peers::com
{

struct Child {
    ComPeerKnobs knobs;
    std::vector<std::vector<UCHAR>> pushes;
    size_t readPush = 0;   // the application's reads: the next push and the offset in it
    size_t readOffset = 0;
    ULONG cancelled = 0;
};

struct State {
    std::mutex lock;
    std::map<std::u16string, Child> children;
};

} // namespace sim::peers::com

extern "C" __attribute__((visibility("default"))) sim::peers::com::State* ComPeerShared(void);
