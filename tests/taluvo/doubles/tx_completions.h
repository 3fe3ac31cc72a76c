// Wraps the real functions at link time to observe each completed chain, with no adapter behind it.
// Wraps: WwanTx_IndicateCompletions IpcNetCompleteTxChain
#pragma once

#include "IpcNet.h"

#include <vector>

namespace doubles
{

// The chains handed to WwanTx_IndicateCompletions, in order.
std::vector<struct sk_buff*> TxCompletions();
void ClearTxCompletions();

} // namespace doubles
