// The layer-4 classification of an arbitrary received packet: it reads only inside the packet (the
// buffer is exactly the packet) and names TCP, UDP or nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NetAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::unique_ptr<u8[]> packet(new u8[size == 0 ? 1 : size]);
    if (size != 0)
        memcpy(packet.get(), data, size);
    struct sk_buff skb = {};
    skb.head = skb.data = packet.get();
    skb.len = static_cast<u32>(size);
    skb.end = skb.tail = size;
    UINT8 type = WwanRx_Layer4Type(&skb);
    if (type != 0 && type != NetPacketLayer4TypeTcp && type != NetPacketLayer4TypeUdp)
        abort();
    return 0;
}
