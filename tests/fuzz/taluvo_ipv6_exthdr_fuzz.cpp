// The IPv6 extension-header skip over an arbitrary received packet: it reads only inside the head data
// (the buffer is exactly the packet, so a read past it is a read past the allocation), always ends, and
// agrees with the model of the header chain below on the upper-layer offset and header type.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "skbuff.h"

namespace
{

using fuzzcheck::Check;

// The header chain as a packet carries it: each extension header names the next one in its first byte
// and its own size in its second, in units that depend on the header.
struct ChainEnd {
    int offset; // of the upper-layer header, or -1 when none can be reached
    uint8_t upper;
};

ChainEnd ModelChain(const uint8_t* packet, size_t size, uint8_t next)
{
    size_t at = 0;
    for (;;) {
        size_t length;
        switch (next) {
        case 59: // no next header
            return {-1, 0};
        case 44: // fragment: fixed size
            length = 8;
            break;
        case 51: // authentication: 32-bit words, less two
            length = at + 2 <= size ? (size_t(packet[at + 1]) + 2) * 4 : 0;
            break;
        case 0:  // hop-by-hop options
        case 43: // routing
        case 60: // destination options: 8-byte units, less one
            length = at + 2 <= size ? (size_t(packet[at + 1]) + 1) * 8 : 0;
            break;
        default:
            return {int(at), next};
        }
        // The next-header and length bytes must be there; the rest of the header need not be.
        if (at + 2 > size)
            return {-1, 0};
        next = packet[at];
        at += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte is the next-header value the fixed header named; the rest is what follows it.
    if (size < 1 || size > 4096)
        return 0;
    const u32 tag = 0x7A7A7546; // "Fuzz"
    const u32 length = static_cast<u32>(size - 1);
    struct sk_buff* skb = alloc_skb(length, tag);
    if (skb == NULL)
        return 0;
    memcpy(skb_put(skb, length), data + 1, length);
    u8 next = data[0];
    u16 fragment = 0xFFFF;
    const int offset = skb_skip_ipv6_exthdr(skb, 0, &next, &fragment);
    const ChainEnd expected = ModelChain(data + 1, length, data[0]);
    Check(offset == expected.offset);
    if (offset >= 0)
        Check(next == expected.upper);
    // No caller reads the fragment offset: it is always reported as 0.
    Check(fragment == 0);
    kfree_skb(skb, tag);
    return 0;
}
