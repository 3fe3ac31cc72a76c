// The modem device's framework context. Fields of the MBIM control path, bridge link, adapter, session
// binding and COM child bus join it with their own code.
#pragma once

#include <wdf.h>

#include "MbimSession.h"
#include "NetAdapter.h"
#include "PortFunction.h"

// DeviceState values (the modem's own states 2 to 5 are mirrored from its reports).
#define MBB_DEVICE_STATE_STARTED 0
#define MBB_DEVICE_STATE_ROM_READY 2
#define MBB_DEVICE_STATE_READY 3
#define MBB_DEVICE_STATE_CRASH 4
#define MBB_DEVICE_STATE_CD_READY 5
#define MBB_DEVICE_STATE_PLDR_REQUESTED 7
#define MBB_DEVICE_STATE_RESET_UNUSED 8 // blocks resets like 7 and 9; never set
#define MBB_DEVICE_STATE_FLDR_REQUESTED 9
// States 7 to 9 block further resets.
#define MBB_DEVICE_STATE_IS_RESETTING(State)                                                                \
    ((State) >= MBB_DEVICE_STATE_PLDR_REQUESTED && (State) <= MBB_DEVICE_STATE_FLDR_REQUESTED)

#define WWAN_COM_FUNCTION_COUNT 12

// Slots of the record of host transaction ids skipped on the way to the host.
#define MBB_MISSING_TID_SLOTS 40

// Index of each COM function in Functions (its child id less one).
typedef enum _WWAN_COM_INDEX {
    WwanComAt = 0,
    WwanComGnss,
    WwanComMdLog,
    WwanComSapLog,
    WwanComAdb,
    WwanComMetaSap,
    WwanComFullRamDump,
    WwanComNpt,
    WwanComFlash,
    WwanComNmea,
    WwanComTestGnss,
    WwanComMetaMd,
} WWAN_COM_INDEX;

typedef struct _WWAN_COM_FUNCTION_FLAGS {
    BOOLEAN Enabled;
    BOOLEAN Connected;
    BOOLEAN PortOpened;
} WWAN_COM_FUNCTION_FLAGS, *PWWAN_COM_FUNCTION_FLAGS;

// The interface record of the COM child bus: what the last set-up of kinds 2 to 5 made. Its peer nodes
// are the device's PeerList.
typedef struct _WWAN_IF_DEVICE {
    WDFSPINLOCK Lock; // created at each set-up; taken before DeviceLock, never after it
    LIST_ENTRY Link;  // in InterfaceList (Flink NULL while not linked)
    ULONG Kind;
} WWAN_IF_DEVICE, *PWWAN_IF_DEVICE;

typedef struct _MBB_DEVICE_CONTEXT {
    WDFDEVICE Device;
    ULONG DeviceState;
    WDFQUEUE IoctlQueue;
    WDFQUEUE ReadQueue;
    WDFQUEUE WriteQueue;
    LIST_ENTRY InterfaceList;
    LIST_ENTRY PortFunctionList;
    LIST_ENTRY PeerList;
    WDFSPINLOCK DeviceLock;
    REENUMERATE_SELF_INTERFACE_STANDARD ReenumerateInterface;
    DEVICE_RESET_INTERFACE_STANDARD ResetInterface;
    KEVENT ResetCompleteEvent;
    BOOLEAN ResetPending;
    WDFSPINLOCK ResetLock;
    BOOLEAN IsPowerPolicyIdle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS IdleSettings;
    WDFWAITLOCK IdleSettingsLock; // guards IdleSettings; made at device add
    ULONG PreviousPowerState;
    ULONG AspmPolicyEnabled;
    PVOID PowerSettingHandle;
    WDFWAITLOCK LinkPowerLock; // one re-apply of the link power settings at a time (D0 entry, power setting)
    WDFWAITLOCK MbimPortLock;
    ULONG MbimPortOpened;
    HANDLE CidThread;
    WDFIOTARGET IhvTarget;
    BOOLEAN CidThreadStop;
    PKTHREAD CidThreadObject;
    BOOLEAN MbimTraceEnabled;
    BOOLEAN IsFlashing;
    BOOLEAN IsDumping;
    BOOLEAN MbbCxBound;
    BOOLEAN IpcInUse;
    BOOLEAN Counted; // this device is in DeviceCount
    BOOLEAN Departing; // its context cleanup runs: a reset's completion does not bring it back
    BOOLEAN AerDisableUR;
    ULONG WwanMbimVersionDowngrade;
    ULONG DeliveredTidLowMark; // low mark of the ids delivered to the host; an OPEN from the host sets it
    ULONG DeliveredTidLast;
    ULONG MissingTids[MBB_MISSING_TID_SLOTS]; // 0 = free
    ULONG HighestHostTid;                     // raised by every host message, never lowered
    volatile LONG SendDone;                   // the dispatch-level send's work item ran
    volatile LONG SendsInProgress;            // host sends not yet completed, waited for by release-hardware
    PORT_REQUEST MbimPortRequest;             // the one write block, under MbimPortLock
    MBIM_SESSION_RECORD SessionRecord;
    WDFREQUEST PendingPull; // the CID processing thread's pull while it runs
    KEVENT CidThreadStopEvent; // cuts the pause between failing pulls short
    WWAN_COM_FUNCTION_FLAGS Functions[WWAN_COM_FUNCTION_COUNT];
    WWAN_IF_DEVICE IfDevice;
    // Peer nodes a later set-up took off PeerList: port functions may still name them, so they stay
    // until DisconnectPeers (under DeviceLock).
    LIST_ENTRY RetiredPeerList;
    // Each COM function's block for writes and eject, and the lock that gives it to one write at a time
    // (made with the function's first child).
    PORT_REQUEST ComRequests[WWAN_COM_FUNCTION_COUNT];
    WDFWAITLOCK ComRequestLocks[WWAN_COM_FUNCTION_COUNT];
    ULONG DatapathSizes[5];
    volatile LONG AdapterCount;
    MBB_ADAPTER_SLOT Adapters[MBB_ADAPTER_SLOTS]; // by session id
    // Guards the table and the adapters' receive-queue pointers: the receive path holds it from its
    // lookup until it is done with the queue it found, so what is unpublished under it is out of use.
    KSPIN_LOCK AdapterTableLock;
    BOOLEAN SurpriseRemoved;
} MBB_DEVICE_CONTEXT, *PMBB_DEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_DEVICE_CONTEXT, GetMbbDeviceContext);
