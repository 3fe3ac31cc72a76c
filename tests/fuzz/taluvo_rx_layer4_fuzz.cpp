// The layer-4 classification of an arbitrary received packet: it reads only inside the packet (the
// buffer is exactly the packet) and names TCP or UDP exactly when the packet's upper-layer protocol is
// one of them: the protocol byte of an IPv4 header, the header the extension-header skip reaches in an
// IPv6 one (the skip has its own target), nothing for anything shorter or of another version.
#include <cstdint>
#include <cstring>
#include <memory>

#include "NetAdapter.h"
#include "fuzz_check.h"
#include "skbuff.h"

namespace
{

UINT8 TypeOf(int protocol)
{
    return protocol == 6 ? UINT8(NetPacketLayer4TypeTcp) : protocol == 17 ? UINT8(NetPacketLayer4TypeUdp) : 0;
}

// The upper-layer protocol, or -1 when the packet names none.
int Protocol(const struct sk_buff* skb)
{
    const u8* ip = skb->data;
    if (skb->len >= 20 && ip[0] >> 4 == 4)
        return ip[9];
    if (skb->len < 40 || ip[0] >> 4 != 6)
        return -1;
    u8 next = ip[6];
    u16 fragment = 0;
    return skb_skip_ipv6_exthdr(skb, 40, &next, &fragment) < 0 ? -1 : next;
}

} // namespace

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
    fuzzcheck::Check(WwanRx_Layer4Type(&skb) == TypeOf(Protocol(&skb)));
    return 0;
}
