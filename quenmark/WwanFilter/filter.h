// The mobile-broadband NDIS lightweight filter: one FILTER_MODULE_CONTEXT per attached module, the
// driver's globals, and the routines that the filter's sources share.
#pragma once

#include <ndis.h>
#include <ndiswwan.h>
#include <wpp.h>

#include <filter_registry.h>
#include <wwan_guids.h>

// ---------------------------------------------------------------------------------------------
// Identity and constants.
#define FILTER_FRIENDLY_NAME u"Vostrel Taluvo Filter Driver"
#define FILTER_UNIQUE_NAME u"{0E4A3FC6-F62B-4637-9A54-6E792F4EFF94}"
#define FILTER_SERVICE_NAME u"Quenmark"
#define FILTER_MAJOR_DRIVER_VERSION 1
#define FILTER_MINOR_DRIVER_VERSION 0

#define FILTER_ALLOC_TAG 0x746C6946u   // 'Filt'
#define FILTER_REQUEST_TAG 0x646E5446u // 'FTnd'

#define FILTER_INTERNAL_REQUEST_TIMEOUT_MS 35000
#define FILTER_PREDETACH_POLLS 30
#define FILTER_PREDETACH_POLL_MS 1000

// The commands that pass in POC mode without being AT commands.
#define POC_PASS_SERVICE_UUID MBIM_COM_PLUG_SERVICE

// Module states.
#define FILTER_STATE_PAUSING 2
#define FILTER_STATE_PAUSED 3
#define FILTER_STATE_RUNNING 4

#define WORKING_MODE_RESTRICTED 2
#define WORKING_MODE_NORMAL 4
#define PUBLISHED_MODE_ESIM 1

#define MODE_FLAG_PCIOT 0x1
#define MODE_FLAG_SERVICE_MODE 0x2
#define MODE_FLAGS_TARGET (MODE_FLAG_PCIOT | MODE_FLAG_SERVICE_MODE)

// Work of the mode-sync worker.
#define SYNC_EVT_SET_READY 0x1
#define SYNC_EVT_QUERY_PCIOT 0x2
#define SYNC_EVT_QUERY_SERVICE_MODE 0x4
#define SYNC_EVT_QUERY_WORKING_MODE 0x8
#define SYNC_EVT_QUERY_POC 0x10
// Work of the mode-switch worker.
#define SWITCH_EVT_PARKED_OID 0x001
#define SWITCH_EVT_ANSWER_FROM_CACHE 0x002
#define SWITCH_EVT_UNINSTALL 0x004
#define SWITCH_EVT_SYNC_DONE 0x008
#define SWITCH_EVT_RADIO_REGISTRY 0x010
#define SWITCH_EVT_ACQUIRE_LOCK 0x020
#define SWITCH_EVT_RELEASE_LOCK 0x040
#define SWITCH_EVT_RADIO_STATE_SET 0x080
#define SWITCH_EVT_DEVICE_CAPS_EX 0x100
#define SWITCH_EVT_ENDUSER_NOTIFY 0x200
#define SWITCH_EVT_REJECT_BUSY 0x400
#define SWITCH_EVT_POWER_RESUME 0x800
// Work of the confirm worker.
#define CONFIRM_EVT_DISABLE 0x1
#define CONFIRM_EVT_ENABLE 0x2

#define TRACKER_STATUS_IDLE 0xFFFFFFFFu
#define ISDR_CHANNEL_NONE 0xFFFFFFFFu
#define WORKING_SUBMODE_NONE 0xFFFFFFFFu

// Gate results.
#define OID_GATE_PASS 0
#define OID_GATE_HELD 1
#define OID_GATE_HELD_FOR_CACHE 2
#define OID_GATE_REFUSE 3

// Control device.
#define FILTER_CONTROL_DEVICE_NAME u"\\Device\\KvWwanFilter"
#define FILTER_CONTROL_LINK_NAME u"\\DosDevices\\KvWwanFilter"
#define CONTROL_DEVICE_SIGNATURE 0x46544452u // 'FTDR'
#define IOCTL_FILTER_RESTART_INSTANCE CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FILTER_ENUM_INSTANCES CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FILTER_GET_WORKING_MODE CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FILTER_WAIT_MODE_CHANGE CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Checks of what NDIS and the filter's own tables guarantee: reported with the file and line, and the
// system goes on.
void FilterCheckFailed(const char* expression, const char* file, int line);
#define FILTER_CHECK(e) ((e) ? (void)0 : FilterCheckFailed(#e, __FILE__, __LINE__))

// ---------------------------------------------------------------------------------------------
// Records.
typedef void WORKER_ROUTINE(PVOID Context);

typedef struct _WORKER_THREAD {
    KEVENT StartedEvent;
    KEVENT WakeEvent;
    PKTHREAD Thread;
    PKTHREAD CurrentThread;
    UCHAR StopRequested;
    UCHAR Running;
    WORKER_ROUTINE* Routine;
    PVOID RoutineContext;
} WORKER_THREAD, *PWORKER_THREAD;

typedef struct _OID_CACHE_ENTRY {
    ULONG Oid;
    ULONG StatusCode;
    ULONG Length;
    PVOID Buffer;
} OID_CACHE_ENTRY, *POID_CACHE_ENTRY;

typedef struct _FILTER_MODULE_CONTEXT {
    LIST_ENTRY FilterModuleLink;
    NDIS_HANDLE FilterHandle;
    NDIS_STRING FilterModuleName;
    NDIS_STRING MiniportFriendlyName;
    NDIS_STRING MiniportName;
    NET_IFINDEX MiniportIfIndex;
    NDIS_SPIN_LOCK ModuleLock;
    ULONG State;
    UCHAR TrackSends;
    UCHAR TrackReceives;
    LONG OutstandingSends;
    LONG OutstandingRcvs;
    PNDIS_OID_REQUEST PendingOidRequest;
    LONG SyncBits;
    WORKER_THREAD SyncWorker;
    UCHAR SyncWorkerStarted;
    NDIS_EVENT SyncResponseEvent;
    LONG SwitchBits;
    WORKER_THREAD SwitchWorker;
    UCHAR SwitchWorkerStarted;
    NDIS_EVENT SwitchResponseEvent;
    LONG ConfirmBits;
    WORKER_THREAD ConfirmWorker;
    UCHAR ConfirmWorkerStarted;
    NDIS_EVENT ConfirmResponseEvent;
    ULONG WorkingMode;
    ULONG ModeFlags;
    NDIS_EVENT FirstWwanOidEvent;
    UCHAR SyncInProgress;
    UCHAR FirstPowerEvent;
    NDIS_SPIN_LOCK ParkedLock;
    PNDIS_OID_REQUEST ParkedRequest;
    UCHAR WaitingForSwitch;
    NDIS_EVENT SwitchDoneEvent;
    NDIS_SPIN_LOCK CacheQueryLock;
    PNDIS_OID_REQUEST ParkedCacheQuery;
    NDIS_SPIN_LOCK CacheLock;
    POID_CACHE_ENTRY OidCache;
    ULONG64 OidCacheCount;
    UCHAR InitialSyncPending;
    LARGE_INTEGER RegistryCookie;
    UCHAR ReadyFlag;
    UCHAR LockGranted;
    NDIS_EVENT LockReleasedEvent;
    ULONG IsdrChannel;
    ULONG IsdrChannelGroup;
    ULONG64 IsdrOpenRequestId;
    ULONG SlotIndex;
    ULONG LastPowerState;
    ULONG WorkingSubMode;
    LONG RadioRegistryBusy;
    ULONG RadioTarget;
    ULONG PocMode;
    ULONG PocStatus;
    LONG TrackerArmed;
    ULONG TrackerStatus;
    ULONG64 TrackerRequestId;
    ULONG ApduIndicationCount;
    ULONG PocFailureCount;
    UCHAR PocQueryExhausted;
    NDIS_SPIN_LOCK PublishLock;
    UCHAR EsimFlag;
    ULONG PublishedMode;
    LIST_ENTRY ModeIrpList;
    // Cancel routines of this module's mode requests that are running: detach waits for them before it
    // frees the module they unlink from.
    LONG CancelsRunning;
    // The three name buffers follow the record.
} FILTER_MODULE_CONTEXT, *PFILTER_MODULE_CONTEXT;

// A request of the filter's own, waited for by its sender. The information buffer is a copy that the
// block owns, so a completion after the sender gave up writes into the block, not the sender's memory.
typedef struct _INTERNAL_OID_REQUEST {
    NDIS_OID_REQUEST Request;
    NDIS_EVENT CompletionEvent;
    NDIS_STATUS CompletionStatus;
    LONG ReferenceCount;
} INTERNAL_OID_REQUEST, *PINTERNAL_OID_REQUEST;

typedef void REPLAY_RADIO_STATE_ROUTINE(PFILTER_MODULE_CONTEXT Module, struct _PENDING_RADIO_STATE_RECORD* Record);

#define PENDING_RADIO_STATE_IDLE 0xFFu
#define PENDING_RADIO_STATE_ARMED 1u

typedef struct _PENDING_RADIO_STATE_RECORD {
    ULONG Oid;
    LONG State;
    REPLAY_RADIO_STATE_ROUTINE* Replay;
    PNDIS_WWAN_SET_RADIO_STATE Buffer;
} PENDING_RADIO_STATE_RECORD, *PPENDING_RADIO_STATE_RECORD;

// ---------------------------------------------------------------------------------------------
// Driver globals.
extern PDRIVER_OBJECT FilterDriverObject;
extern NDIS_HANDLE FilterDriverHandle;
extern LIST_ENTRY FilterModuleList;
extern NDIS_SPIN_LOCK FilterListLock;
extern PFILTER_MODULE_CONTEXT CurrentModule;
extern PDEVICE_OBJECT ControlDeviceObject;
extern NDIS_HANDLE ControlDeviceHandle;
extern UCHAR Unloading;
extern PENDING_RADIO_STATE_RECORD PENDING_RADIO_STATE;

// ---------------------------------------------------------------------------------------------
// Registration and life cycle (filter.cpp).
DRIVER_UNLOAD FilterUnload;
FILTER_SET_OPTIONS FilterSetOptions;
FILTER_ATTACH FilterAttach;
FILTER_DETACH FilterDetach;
FILTER_RESTART FilterRestart;
FILTER_PAUSE FilterPause;
FILTER_STATUS FilterStatus;
FILTER_NET_PNP_EVENT FilterNetPnPEvent;
FILTER_SEND_NET_BUFFER_LISTS FilterSendNetBufferLists;
FILTER_SEND_NET_BUFFER_LISTS_COMPLETE FilterSendNetBufferListsComplete;
FILTER_RECEIVE_NET_BUFFER_LISTS FilterReceiveNetBufferLists;
FILTER_RETURN_NET_BUFFER_LISTS FilterReturnNetBufferLists;
// Sets work bits of a worker and wakes it.
void FilterSignalSync(PFILTER_MODULE_CONTEXT Module, LONG Bits);
void FilterSignalSwitch(PFILTER_MODULE_CONTEXT Module, LONG Bits);

// OID path (oid_func.cpp).
FILTER_OID_REQUEST FilterOidRequest;
FILTER_OID_REQUEST_COMPLETE FilterOidRequestComplete;
FILTER_CANCEL_OID_REQUEST FilterCancelOidRequest;
NDIS_STATUS FilterSendInternalOidRequest(PFILTER_MODULE_CONTEXT Module, NDIS_REQUEST_TYPE RequestType, NDIS_OID Oid,
                                         PVOID InformationBuffer, ULONG InformationBufferLength,
                                         ULONG OutputBufferLength, ULONG MethodId, PULONG BytesProcessed,
                                         ULONG64 RequestId);
void FilterInternalOidRequestComplete(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request, NDIS_STATUS Status);
void FilterReleaseInternalOidRequest(PINTERNAL_OID_REQUEST Request);
NDIS_STATUS ForwardParkedRequest(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
// Takes a held request out of its slot (under the slot's lock); null when the slot is empty or, with a
// RequestId given, holds another request.
PNDIS_OID_REQUEST FilterTakeParked(PNDIS_SPIN_LOCK Lock, PNDIS_OID_REQUEST* Slot, PVOID RequestId, BOOLEAN MatchId);
void FilterParkRequest(PNDIS_SPIN_LOCK Lock, PNDIS_OID_REQUEST* Slot, PNDIS_OID_REQUEST Request);
// What holds the operating system's WWAN requests in ParkedRequest.
typedef enum _FILTER_HOLD { FILTER_HOLD_NONE, FILTER_HOLD_RADIO_REGISTRY, FILTER_HOLD_SYNC } FILTER_HOLD;
// Clears a hold's flag under ParkedLock; the worker then takes the slot, finding any request the gate held.
void FilterEndHold(PFILTER_MODULE_CONTEXT Module, FILTER_HOLD Hold);

// Working modes and the gate (oid_func.cpp).
UCHAR OidPocModeDecision(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
BOOLEAN CheckAtAllowList(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
ULONG ParsePocArgument(const char* Text, ULONG Length);
void ParkRequestAsBusy(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
UCHAR OidInterceptRestrictedMode(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
void SavePendingRadioState(PFILTER_MODULE_CONTEXT Module, NDIS_OID Oid, PVOID Buffer, ULONG Length);
void ClearPendingRadioState(PFILTER_MODULE_CONTEXT Module, NDIS_OID Oid);
UCHAR OidDispatchPerOidHandler(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
typedef UCHAR OID_HANDLER(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request);
OID_HANDLER OidArmExpectedIndication;
OID_HANDLER OidHandleUiccOpenChannel;
OID_HANDLER OidHandleUiccCloseChannel;
OID_HANDLER OidHandleUiccApdu;
OID_HANDLER OidHandleSlotMappings;
OID_HANDLER OidHandleDeviceCapsEx;
void FilterPublishWorkingMode(PFILTER_MODULE_CONTEXT Module, ULONG Mode);
// Publishes `Mode` and then makes it the working mode, as every change of the working mode does.
void FilterSetWorkingMode(PFILTER_MODULE_CONTEXT Module, ULONG Mode);
// The tracker of the indication an OID request waits for. The status path, the OID completion and the
// switch worker use it at once, so its fields are read and written only through these.
void FilterArmTracker(PFILTER_MODULE_CONTEXT Module, ULONG Status, ULONG64 RequestId);
// TRUE while armed for exactly this request and status.
BOOLEAN FilterTrackerAwaits(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, ULONG Status);
void FilterDisarmTracker(PFILTER_MODULE_CONTEXT Module);
// An answer to the operating system's request (RequestId, RequestHandle) indicated by the filter.
void FilterIndicateAnswer(PFILTER_MODULE_CONTEXT Module, NDIS_STATUS StatusCode, PVOID Buffer, ULONG Size,
                          PVOID RequestId, NDIS_HANDLE RequestHandle);
// The two fabricated answers, indicated to the operating system.
void IndicateFakeContextState(PFILTER_MODULE_CONTEXT Module, ULONG ConnectionId, PVOID RequestId,
                              NDIS_HANDLE RequestHandle);
void IndicateFakeRadioState(PFILTER_MODULE_CONTEXT Module, WWAN_RADIO RadioAction, PVOID RequestId,
                            NDIS_HANDLE RequestHandle);
// The request's information buffer and its length, whatever its type.
PUCHAR OidRequestBuffer(PNDIS_OID_REQUEST Request, PULONG Length);
NDIS_OID OidRequestOid(PNDIS_OID_REQUEST Request);
BOOLEAN OidRequestIsSet(PNDIS_OID_REQUEST Request);

// Tables (mode_switch_oid_tables.cpp).
typedef struct _MODE_SWITCH_OID_ENTRY {
    ULONG Oid;
    UCHAR GateOnSet;
    UCHAR GateOnQuery;
    USHORT Reserved;
    ULONG Valid;
    ULONG Group;
} MODE_SWITCH_OID_ENTRY;
typedef struct _MODE_SWITCH_GROUP {
    ULONG Found;
    ULONG Group;
} MODE_SWITCH_GROUP;
typedef struct _EXPECTED_INDICATION_ENTRY {
    ULONG Oid;
    ULONG Status;
} EXPECTED_INDICATION_ENTRY;
typedef struct _PER_OID_HANDLER_ENTRY {
    ULONG Oid;
    OID_HANDLER* Handler;
} PER_OID_HANDLER_ENTRY;
extern const MODE_SWITCH_OID_ENTRY ModeSwitchOidTable[];
extern const ULONG64 ModeSwitchOidTableRows;
extern const ULONG64 ModeSwitchOidTableRowSize;
extern const EXPECTED_INDICATION_ENTRY ExpectedIndicationTable[];
extern const ULONG ExpectedIndicationTableRows;
extern const PER_OID_HANDLER_ENTRY PerOidHandlerTable[];
extern const ULONG PerOidHandlerTableRows;
extern const char* const AtAllowList[];
extern const UCHAR ISDR_AID[16];
UCHAR IsModeSwitchOid(PNDIS_OID_REQUEST Request);
MODE_SWITCH_GROUP LookupModeSwitchGroup(NDIS_OID Oid);
ULONG LookupExpectedIndication(PNDIS_OID_REQUEST Request);

// OID cache and name tables (cache_oid_tables.cpp).
typedef struct _OID_CACHE_TEMPLATE_ENTRY {
    ULONG Oid;
    ULONG Status;
} OID_CACHE_TEMPLATE_ENTRY;
#define OID_CACHE_ENTRIES 40
extern const OID_CACHE_TEMPLATE_ENTRY OidCacheTemplate[OID_CACHE_ENTRIES];
NDIS_STATUS OidCacheCreate(PFILTER_MODULE_CONTEXT Module);
void OidCacheDestroy(PFILTER_MODULE_CONTEXT Module);
POID_CACHE_ENTRY OidCacheFind(PFILTER_MODULE_CONTEXT Module, NDIS_OID Oid);
BOOLEAN OidCacheStore(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
BOOLEAN IsWwanOid(NDIS_OID Oid);
BOOLEAN IsSuppressedIndication(NDIS_STATUS Status);
const char* GetOidName(NDIS_OID Oid);
const char* GetStatusName(NDIS_STATUS Status);
const char* GetStatusOidName(NDIS_STATUS Status);
const char* GetRequestTypeName(NDIS_REQUEST_TYPE Type);
const char* GetStatusCodeName(NDIS_STATUS Status);

// Control device and registry protocol (control_device.cpp).
NDIS_STATUS FilterRegisterControlDevice(void);
void FilterDeregisterControlDevice(void);
DRIVER_DISPATCH FilterControlDeviceCreateClose;
DRIVER_DISPATCH FilterControlDeviceIoctl;
DRIVER_CANCEL FilterCancelModeIrp;
void FilterCompletePendedModeIrps(PFILTER_MODULE_CONTEXT Module);
void FilterCompleteModeIrps(PFILTER_MODULE_CONTEXT Module, ULONG Mode, NTSTATUS Status);
PFILTER_MODULE_CONTEXT FilterFindModuleByName(const UCHAR* Name, ULONG Length);
NTSTATUS FilterRegisterRegistryCallback(PFILTER_MODULE_CONTEXT Module);
EX_CALLBACK_FUNCTION FilterRegistryCallback;
void FilterWriteUninstallFlag(ULONG Value);

// ---------------------------------------------------------------------------------------------
// Worker threads (thread_pool.cpp).
NTSTATUS WorkerThreadCreate(PWORKER_THREAD Worker, WORKER_ROUTINE* Routine, PVOID Context);
void WorkerThreadWake(PWORKER_THREAD Worker);
BOOLEAN WorkerThreadStop(PWORKER_THREAD Worker);
BOOLEAN WorkerThreadStopChecked(PWORKER_THREAD Worker);
void SleepMilliseconds(ULONG Milliseconds);
#define WORKER_STOP_WARN_MS 20000

// Mode-sync and confirm workers (mode_sync_thread.cpp).
NTSTATUS ModeSyncThreadStart(PFILTER_MODULE_CONTEXT Module);
void ModeSyncThreadStop(PFILTER_MODULE_CONTEXT Module);
NTSTATUS ConfirmThreadStart(PFILTER_MODULE_CONTEXT Module);
void ConfirmThreadStop(PFILTER_MODULE_CONTEXT Module);
WORKER_ROUTINE ModeSyncThread;
WORKER_ROUTINE ConfirmThread;
void ReplayPendingRadioState(PFILTER_MODULE_CONTEXT Module);
REPLAY_RADIO_STATE_ROUTINE ReplayRadioStateSet;

// Mode-switch worker (mode_switch_thread.cpp).
NTSTATUS ModeSwitchThreadStart(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchThreadStop(PFILTER_MODULE_CONTEXT Module);
WORKER_ROUTINE ModeSwitchThread;
void ModeSwitchHandleParkedOid(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchAnswerFromCache(PFILTER_MODULE_CONTEXT Module);
BOOLEAN ModeSwitchSendUninstallEvent(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchProcessParkedAfterSync(PFILTER_MODULE_CONTEXT Module);
// Applies the radio wish in the registry; FALSE when the read failed and the radio event was re-armed.
BOOLEAN ModeSwitchApplyRadioRegistryState(PFILTER_MODULE_CONTEXT Module);
void SetModemRadio(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchSendReleaseLock(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchIndicateRadioState(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchAcquireIsdrLock(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchForwardDeviceCapsEx(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchSendEndUserEventNotify(PFILTER_MODULE_CONTEXT Module);
void ModeSwitchCompleteParkedBusy(PFILTER_MODULE_CONTEXT Module);
// The end-user event; NDIS_STATUS_INDICATION_REQUIRED when the modem took it.
NDIS_STATUS ModeSwitchSendEndUserEvent(PFILTER_MODULE_CONTEXT Module);
#define SWITCH_WAIT_MS 12000
#define ISDR_LOCK_WAIT_MS 10000
#define RETRY_SLEEP_MS 1000

// AT commands over the device service (at_cmd_handler.cpp).
#define FILTER_QUERY_PCIOT_REQUEST_ID 0x4000000000000001ull
#define FILTER_QUERY_SERVICE_MODE_REQUEST_ID 0x4000000000000002ull
#define FILTER_QUERY_WORKING_MODE_REQUEST_ID 0x4000000000000003ull
#define FILTER_SET_READY_REQUEST_ID 0x4000000000000004ull
#define FILTER_ENABLE_CONFIRM_REQUEST_ID 0x4000000000000005ull
#define FILTER_DISABLE_CONFIRM_REQUEST_ID 0x4000000000000006ull
#define FILTER_ENDUSER_EVT_REQUEST_ID 0x4000000000000007ull
#define FILTER_UNINSTALL_EVT_REQUEST_ID 0x4000000000000008ull
#define FILTER_RADIO_OFF_EVT_REQUEST_ID 0x4000000000000009ull
#define FILTER_RADIO_ON_EVT_REQUEST_ID 0x400000000000000Aull
#define FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID 0x400000000000000Bull
#define FILTER_RELEASE_LOCK_EVT_REQUEST_ID 0x400000000000000Cull
#define FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID 0x400000000000000Dull
#define FILTER_ENDUSER_EVENT_NOTIFY_REQUEST_ID 0x400000000000000Eull
#define FILTER_AT_REQUEST_ID_FIRST 0x4000000000000001ull
#define FILTER_AT_REQUEST_ID_LAST 0x40000000000000F9ull
#define FILTER_REPLAY_RADIO_REQUEST_ID 0x40000000000000FDull
#define FILTER_SWITCH_RADIO_REQUEST_ID 0x40000000000000FFull
#define AT_ANSWER_WAIT_MS 2000
#define AT_TEXT_MAX 128

// The answer handlers: whether the answer ends the first synchronisation.
typedef BOOLEAN AT_RESPONSE_HANDLER(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length);
typedef struct _AT_REQUEST_ENTRY {
    ULONG64 RequestId;
    AT_RESPONSE_HANDLER* Handler;
    const char* Name;
    const char* Text;
} AT_REQUEST_ENTRY;
#define AT_REQUEST_ROWS 14
extern const AT_REQUEST_ENTRY AtRequestTable[AT_REQUEST_ROWS];

typedef struct _AT_TRIPLE {
    ULONG A;
    ULONG B;
    ULONG C;
} AT_TRIPLE;
typedef void AT_UNSOLICITED_HANDLER(PFILTER_MODULE_CONTEXT Module, const AT_TRIPLE* Triple);
typedef struct _AT_UNSOLICITED_ENTRY {
    ULONG A;
    ULONG B;
    ULONG64 Reserved;
    AT_UNSOLICITED_HANDLER* Handler;
} AT_UNSOLICITED_ENTRY;
#define AT_UNSOLICITED_ROWS 3
extern const AT_UNSOLICITED_ENTRY AtUnsolicitedTable[AT_UNSOLICITED_ROWS];

// An AT answer or event text: at most 128 bytes of the indication's data, zero-terminated.
typedef struct _AT_TEXT {
    char Bytes[AT_TEXT_MAX + 1];
    ULONG Length;
} AT_TEXT;
// The text of a DEVICE_SERVICE_RESPONSE or DEVICE_SERVICE_EVENT, bounded by 128, the declared data size
// and what the buffer holds; FALSE (and an empty text) for a buffer shorter than its record.
BOOLEAN AtIndicationText(PNDIS_STATUS_INDICATION Indication, AT_TEXT* Text);
// Whether the first `Length` characters hold `Needle`; the index after it in `After`.
BOOLEAN AtFindText(const char* Text, ULONG Length, const char* Needle, PULONG After);

NDIS_STATUS SendDeviceServiceCommand(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length,
                                     BOOLEAN Query);
NDIS_STATUS SendAtCommand(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length);
NDIS_STATUS SendRadioStateSet(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, WWAN_RADIO Action);
// A worker's AT step: sends the request's text (or `Text` when given) and waits up to 2000 ms for the
// answer on the worker's response event (reset first when asked). TRUE on an answer or an immediate
// success; `Immediate` tells which.
BOOLEAN AtRequest(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, BOOLEAN ResetFirst,
                  PBOOLEAN Immediate);
// The response event that an answer to `RequestId` signals; null for none.
PNDIS_EVENT AtResponseEvent(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId);
void OidHandleAtResponse(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
void OidDispatchUnsolicitedAt(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
void OidHandleInternalRadioState(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
BOOLEAN AtDispatchResponse(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length);
void AtDispatchUnsolicited(PFILTER_MODULE_CONTEXT Module, const AT_TRIPLE* Triple);
// FALSE when the text holds fewer than two ",": the event has no row.
BOOLEAN AtParseUnsolicitedTriple(AT_TRIPLE* Triple, const char* Text, ULONG Length);
// The number in the first `Length` characters: blanks skipped anywhere, any other non-digit ends it.
ULONG AtParseDecimal(const char* Text, ULONG Length);
const char* AtGetRequestName(ULONG64 RequestId);
AT_RESPONSE_HANDLER AtHandleQueryPciotResponse;
AT_RESPONSE_HANDLER AtHandleQueryServiceModeResponse;
AT_RESPONSE_HANDLER AtHandleQueryWorkingModeResponse;
AT_RESPONSE_HANDLER AtHandleSetReadyResponse;
AT_RESPONSE_HANDLER AtHandleTryAcquireLockResponse;
AT_RESPONSE_HANDLER AtHandleQueryDpdDeactiveFlagResponse;
AT_UNSOLICITED_HANDLER AtOnUnsolicitedQuery;
AT_UNSOLICITED_HANDLER AtOnUnsolicitedModeChange;
AT_UNSOLICITED_HANDLER AtOnUnsolicitedLockRelease;

// The status path (cache_oid_tables.cpp).
void OidProcessStatusIndication(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
BOOLEAN OidFilterDeviceServiceEvent(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
BOOLEAN OidIsPocEvent(PNDIS_STATUS_INDICATION Indication);
BOOLEAN OidIsPocResponse(PNDIS_STATUS_INDICATION Indication);
BOOLEAN CountApduIndications(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);

// eSIM profile filter (esim_profile_filter.cpp).
typedef struct _PROFILE_INFO_NODE {
    ULONG Length;
    PUCHAR Entry;
    struct _PROFILE_INFO_NODE* Next;
} PROFILE_INFO_NODE, *PPROFILE_INFO_NODE;
BOOLEAN OidRewriteApduResponse(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication);
PUCHAR EsimFilterProfileList(PFILTER_MODULE_CONTEXT Module, const UCHAR* Response, ULONG Length, PULONG NewLength);
BOOLEAN EsimParseProfileList(PFILTER_MODULE_CONTEXT Module, PPROFILE_INFO_NODE Head, const UCHAR* Bytes, ULONG Length);
BOOLEAN EsimBuildProfileList(PFILTER_MODULE_CONTEXT Module, PPROFILE_INFO_NODE Head, PUCHAR* Buffer, PULONG Length);
void EsimFreeProfileList(PPROFILE_INFO_NODE Head);
