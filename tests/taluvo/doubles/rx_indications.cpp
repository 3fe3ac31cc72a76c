/*
 * Copies each received chain's bytes, protocol and link index into a list under a mutex, then
 * recycles the chain at once. A test therefore inspects copies and never the driver's buffers.
 */
#include "rx_indications.h"

#include <mutex>

namespace
{

std::mutex g_lock;
std::vector<doubles::RxIndication> g_indications;

} // namespace

extern "C" void __wrap_WwanRx_IndicatePackets(struct sk_buff* First, ULONG Count)
{
    // Count is stored as passed, apart from the packets walked through chain_next, so a test can
    // compare the two.
    doubles::RxIndication indication = {Count, {}};
    for (struct sk_buff* skb = First; skb != NULL; skb = skb->chain_next)
        indication.packets.push_back({{skb->data, skb->data + skb->len}, skb->protocol, skb->link_index});
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_indications.push_back(std::move(indication));
    }
    // The chain is recycled only after its data has been copied. A null chain has nothing to give
    // back.
    if (First != NULL)
        skb_chain_recycle(First);
}

std::vector<doubles::RxIndication> doubles::RxIndications()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_indications;
}

void doubles::ClearRxIndications()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_indications.clear();
}
