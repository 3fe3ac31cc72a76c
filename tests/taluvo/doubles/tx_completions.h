// Wraps the real functions at link time to observe each completed chain, with no adapter behind it.
// Wraps: WwanTx_IndicateCompletions IpcNetCompleteTxChain
// The real IpcNetCompleteTxChain would call the real WwanTx_IndicateCompletions (same file): both go.
#pragma once

#include "IpcNet.h"

#include <functional>
#include <vector>

namespace doubles
{

// The chains handed to WwanTx_IndicateCompletions, in order.
std::vector<struct sk_buff*> TxCompletions();
void ClearTxCompletions();
// Runs `hook` on the completing thread after each chain is recorded; an empty one runs nothing.
void OnTxCompletion(std::function<void(struct sk_buff*)> hook);

} // namespace doubles
