/*
 * Records every completed transmit chain and runs a test's hook on it, if one is installed.
 * IpcNetCompleteTxChain's wrapper counts the chain's links and routes through the same recorder,
 * so both entry points land in one list.
 */
#include "tx_completions.h"

#include <mutex>

namespace
{

std::mutex g_lock;
std::vector<struct sk_buff*> g_chains;
std::function<void(struct sk_buff*)> g_hook;

} // namespace

extern "C" void __wrap_WwanTx_IndicateCompletions(struct sk_buff* chain)
{
    // The hook is copied under the lock and run after it is released. This lets it call
    // TxCompletions or OnTxCompletion without deadlocking on the non-recursive mutex.
    std::function<void(struct sk_buff*)> hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_chains.push_back(chain);
        hook = g_hook;
    }
    if (hook)
        hook(chain);
}

extern "C" ULONG __wrap_IpcNetCompleteTxChain(struct sk_buff* First)
{
    // Counts links by following chain_next. A null First gives 0 and is still recorded as one
    // completion.
    ULONG count = 0;
    for (struct sk_buff* skb = First; skb != NULL; skb = skb->chain_next)
        count++;
    __wrap_WwanTx_IndicateCompletions(First);
    return count;
}

std::vector<struct sk_buff*> doubles::TxCompletions()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_chains;
}

void doubles::ClearTxCompletions()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_chains.clear();
}

void doubles::OnTxCompletion(std::function<void(struct sk_buff*)> hook)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = std::move(hook);
}
