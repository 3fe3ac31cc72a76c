// What the modem-event handling does through other parts of the driver: idle and wake settings and the
// resets, the COM child bus, the MBIM and MIPC read-complete routines
// and the IPC context's boot-ROM download and log-dump flags.
#pragma once

#include <wdf.h>

#include "MbbDevice.h"
#include "PortFunction.h"

// Idle time-out in milliseconds (idle is allowed only in DeviceState 3) and wake from Sx; platform- and
// function-level resets of the modem device (C linkage: tests of their callers script them at link
// time).
extern "C" {
void AssignSettings_S0Idle(WDFDEVICE Device, ULONG IdleTimeoutMs);
void AssignSettings_SxWake(WDFDEVICE Device);
NTSTATUS PLDR(PMBB_DEVICE_CONTEXT Context);
NTSTATUS FLDR(PMBB_DEVICE_CONTEXT Context, BOOLEAN Wait);
}

// The COM child bus (ComBus.h): the set-up of a port function that became ready, by its interface kind
// (kinds 6 to 14 plug the function's child, 4 and 5 the firmware-download and dump children with their
// peer nodes, 2 and 3 the peer nodes of every function, 3 also starting the CID processing thread), and
// the link of a port function to the peer node of its type (TRUE when one was linked).
struct _WWAN_PEER_NODE;
NTSTATUS SetupWwanIFDevice(WDFDEVICE Device, int Kind, int Type);
BOOLEAN ConnectPeers(WDFDEVICE Device, struct _WWAN_PEER_NODE* Node, PIPC_PORT_FUNCTION Function);
// Unlinks the interface record of the kind from the device's interface list (under DeviceLock).
void RemoveWwanIFDevice(WDFDEVICE Device, ULONG Kind);
// The receive callback of a COM function's port.
IPC_PORT_COMPLETION* WwanComReceiveCallback(ULONG Type);

// Read-complete routines of the MBIM and MIPC ports.
IPC_PORT_READ_COMPLETE MbimCpReadComplete;
IPC_PORT_READ_COMPLETE MipcReadComplete;

// The IPC context's boot-ROM download flag (its setter and the boot-ROM stage's read), and whether a
// modem log dump is under way.
// IpcMDLogDump: the modem log port is open and the state machine is in its exception state (C linkage:
// tests script it at link time).
void IpcSetBromDLFlag(BOOLEAN Set);
BOOLEAN IpcGetBromDLFlag(void);
extern "C" BOOLEAN IpcMDLogDump(void);
