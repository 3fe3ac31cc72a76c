// The message ports' handlers over an arbitrary frame from the modem: the first byte picks the port (MD
// control, SAP control, system), the rest is the frame, in a buffer of exactly its size so that a read
// past the frame is a read past the allocation. Every handler takes the buffer and releases it exactly
// once, whatever path the frame takes (counted by the pool: the frame's tag holds as many blocks after
// the handler as before the frame was made).
#include <cstdint>
#include <cstring>

#include <host/image.h>
#include <host/pool.h>

#include "fuzz_check.h"
#include "port_kinds.h"

namespace
{

size_t PortBlocks()
{
    return fuzzcheck::BlocksOfTag(host::PoolLeaks(host::ImageMain()), CCCI_PORT_TAG);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static struct ccci_port ports[3];
    ports[0].rx_ch = CCCI_CONTROL_RX;
    ports[0].name = "ccci_ctrl";
    ports[1].rx_ch = CCCI_SAP_CONTROL_RX;
    ports[1].name = "ccci_sap_ctrl";
    ports[2].rx_ch = CCCI_SYSTEM_RX;
    ports[2].tx_ch = CCCI_SYSTEM_TX;
    ports[2].name = "ccci_sys";
    struct ccci_port* port = &ports[data[0] % 3];
    const size_t before = PortBlocks();
    const u32 length = static_cast<u32>(size - 1);
    struct sk_buff* skb = alloc_skb(length, CCCI_PORT_TAG);
    if (skb == NULL)
        return 0;
    memcpy(skb_put(skb, length), data + 1, length);
    fuzzcheck::Check(PortBlocks() > before);
    if (port == &ports[2])
        port_sys_handler(port, skb);
    else
        port_ctrl_handler(port, skb);
    fuzzcheck::Check(PortBlocks() == before);
    return 0;
}
