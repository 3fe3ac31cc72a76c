// What the image calls into code that has not joined it yet: the session binding and the network
// adapters' transmit hand-over. Each one is weak, so the real definition takes over as soon as its
// source is part of the driver's tree; until then the image runs without it and frees whatever it is
// handed.
#include "IpcNet.h"
#include "MbimControl.h"
#include "ModemEventActions.h"
#include "Trace.h"
#include "skbuff.h"

#define PLACEHOLDER __attribute__((weak))

// Without the session binding messages pass unchanged.
PLACEHOLDER void IpcLookupMbimRequest(WDFDEVICE, PMBIM_SESSION_RECORD)
{
}

PLACEHOLDER void IpcLookupMbimResponse(WDFDEVICE, PMBIM_SESSION_RECORD)
{
}

// Without adapters no link is bound: the net devices stay without a binding record.
PLACEHOLDER int IpcNetAdd(struct net_device*)
{
    return 0;
}

PLACEHOLDER void IpcNetRemove(struct net_device*)
{
}

// Without the session binding no packet is sent: each completes as dropped.
PLACEHOLDER void IpcNetPostWrite(struct sk_buff* Skb, PMBIM_SESSION_RECORD, ULONG, ULONG)
{
    WwanTx_IndicateCompletions(Skb);
}
