// The IPC glue's side of the ccmni net devices: each one is registered as a net link that MBIM data
// sessions bind to, and its packets go to and come from the network adapter's queues.
#pragma once

#include "MbimSession.h"
#include "kal.h"

#define IPC_SESSION_SLOTS 42
#define IPC_LINK_SLOTS 21
// A link record's session id at or above this means "not bound"; 255 is what is stored.
#define IPC_SESSION_NONE 255
#define IPC_SESSION_BOUND_LIMIT 128

// What a refused bind writes into the CONNECT answer's Status: the context is not activated.
#define IPC_MBIM_STATUS_NOT_ACTIVATED 16

#define IPC_PDP_DEACTIVATE 0
#define IPC_PDP_ACTIVATE 1

// Pool tags of the link records and of the session table.
#define IPC_LINK_RECORD_TAG 0x4D494849u   // 'IHIM'
#define IPC_SESSION_TABLE_TAG 0x49504332u // '2CPI'
#define IPC_NET_LINK_TAG 0x494E4332u      // '2CNI'

// The binding record of one registered net device.
typedef struct _IPC_LINK_RECORD {
    UCHAR SessionId; // the bound session, or 255 (any value of 128 or more) for none
    UCHAR LinkIndex;
    UCHAR Opened;    // the bound net device was opened: a repeated activation of one that was not retries
    struct net_device* NetDevice;
} IPC_LINK_RECORD, *PIPC_LINK_RECORD;

// The Sio of the net-link entry.
typedef struct _IPC_SESSION_TABLE {
    PULONG PendingStatus;                // the Status word of a CONNECT answer being delivered, or none
    PMBIM_SESSION_RECORD PendingRecord;  // the record of the bind or unbind in progress, or none
    struct net_device* DefaultNetDevice; // a session without a binding transmits here
    PIPC_LINK_RECORD Sessions[IPC_SESSION_SLOTS];
    PIPC_LINK_RECORD Links[IPC_LINK_SLOTS];
} IPC_SESSION_TABLE, *PIPC_SESSION_TABLE;

// Registers the net device as a net link: 0, -12 (no memory, link index above 20) or -22 (not a link).
// C linkage here and for the transmit entries: tests take them over at link time.
extern "C" int IpcNetAdd(struct net_device* NetDevice);
// Unbinds its session, waits out transmits that may still use it, and frees its record (and the
// entry with the last one).
extern "C" void IpcNetRemove(struct net_device* NetDevice);
// 2 (a net link carried by DPMAIF) or 0.
ULONG IpcNetGetType(const struct net_device* NetDevice);

// The current device's net-link entry, or none.
PIPC_PORT_FUNCTION Mbb_GetNetDeviceEntry(void);
// Points the device's session record at the current net-link entry (adapter creation).
void IpcNetTrackEntry(WDFDEVICE Device);

// Binding; the caller holds the binding's lock (the lookups and registration take it).
void IpcMbimHandlePdpStateChange(PMBIM_SESSION_RECORD Record, PIPC_SESSION_TABLE Table, ULONG SessionId,
                                 ULONG LinkIndex, int Mode, PULONG Status);
NTSTATUS IpcNetAttachSession(PMBIM_SESSION_RECORD Record, struct net_device* NetDevice, ULONG SessionId,
                             PULONG Status);
int IpcNetDetachSession(PIPC_PORT_FUNCTION Entry, PMBIM_SESSION_RECORD Record, struct net_device* NetDevice,
                        PIPC_LINK_RECORD Link, PULONG Status);
NTSTATUS IpcNetLinkOpen(struct net_device* NetDevice);
NTSTATUS IpcNetLinkClose(struct net_device* NetDevice);
int IpcNetCountLinks(const IPC_SESSION_TABLE* Table);
int IpcNetCountSessions(const IPC_SESSION_TABLE* Table);

// Completes a transmit chain (linked through chain_next) and returns how many packets it held.
extern "C" ULONG IpcNetCompleteTxChain(struct sk_buff* First);
// Takes a chain of `Count` received packets (linked through chain_next) for the adapters' receive queues.
extern "C" void WwanRx_IndicatePackets(struct sk_buff* First, ULONG Count);

// Sends one adapter packet (HeaderWord 1) on the net device bound to the session, or the default one:
// 0, or STATUS_UNSUCCESSFUL with what could not be sent completed through WwanTx_IndicateCompletions.
extern "C" NTSTATUS IpcNetPostWrite(struct sk_buff* Skb, PMBIM_SESSION_RECORD Record, ULONG SessionId,
                                    ULONG HeaderWord);
