// What the image calls into code that has not joined it yet: the COM child bus, the MBIM and MIPC read
// completion and the network adapters' packet hand-over. Each one is weak, so the real definition takes
// over as soon as its source is part of the driver's tree; until then the image runs without it and
// frees whatever it is handed.
#include "IpcNet.h"
#include "ModemEventActions.h"
#include "Trace.h"
#include "skbuff.h"

#define PLACEHOLDER __attribute__((weak))

// Without the child bus no port function gets an interface record: it stays registered only.
PLACEHOLDER int SetupWwanIFDevice(WDFDEVICE, ULONG Kind, ULONG)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no interface of kind %u yet", Kind);
    return -1;
}

PLACEHOLDER void ConnectPeers(WDFDEVICE, PVOID, PIPC_PORT_FUNCTION)
{
}

PLACEHOLDER void RemoveWwanIFDevice(WDFDEVICE, ULONG)
{
}

namespace
{

NTSTATUS DropReceived(PPORT_REFERENCE)
{
    return STATUS_SUCCESS;
}

// Messages read from the modem have no reader yet: they are freed in order.
NTSTATUS DropMessages(PLIST_ENTRY Messages, PKSPIN_LOCK Lock)
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(Lock, &irql);
        PLIST_ENTRY link = IsListEmpty(Messages) ? NULL : RemoveHeadList(Messages);
        KeReleaseSpinLock(Lock, irql);
        if (link == NULL)
            return STATUS_SUCCESS;
        WdfObjectDelete(CONTAINING_RECORD(link, MBIM_MESSAGE_ENTRY, Link)->Memory);
    }
}

} // namespace

PLACEHOLDER IPC_PORT_COMPLETION* WwanComReceiveCallback(ULONG)
{
    return DropReceived;
}

PLACEHOLDER NTSTATUS MbimCpReadComplete(PLIST_ENTRY Messages, PKSPIN_LOCK Lock, WDFDEVICE)
{
    return DropMessages(Messages, Lock);
}

PLACEHOLDER NTSTATUS MipcReadComplete(PLIST_ENTRY Messages, PKSPIN_LOCK Lock, WDFDEVICE)
{
    return DropMessages(Messages, Lock);
}

// Without adapters no link is bound: the net devices stay without a binding record.
PLACEHOLDER int IpcNetAdd(struct net_device*)
{
    return 0;
}

PLACEHOLDER void IpcNetRemove(struct net_device*)
{
}

PLACEHOLDER void WwanTx_IndicateCompletions(struct sk_buff*)
{
}

PLACEHOLDER ULONG IpcNetCompleteTxChain(struct sk_buff* First)
{
    ULONG count = 0;
    for (struct sk_buff* skb = First; skb != NULL; skb = skb->chain_next)
        count++;
    WwanTx_IndicateCompletions(First);
    return count;
}

PLACEHOLDER void WwanRx_IndicatePackets(struct sk_buff* First, ULONG)
{
    if (First != NULL)
        skb_chain_recycle(First);
}
