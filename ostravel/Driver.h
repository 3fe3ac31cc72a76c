// The bridge driver: a user-mode lower filter below the modem's function driver that hosts the
// translation library and carries MBIM messages between the two. Declarations shared by its files:
// the driver and device contexts, the RIL session, the message queues and IOCTLs, the library callbacks
// and the event records.
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wwan_bridge.h>

#include "LibraryImports.h"
#include "Trace.h"

#include <atomic>

// ---- driver and device -----------------------------------------------------------------------------

// Session states: records of kinds 4 to 7 reach the library only in the open state.
enum : ULONG {
    RilSessionInitial = 0,
    RilSessionOpen = 1, // from the return of the first MBIMRIL_Open, whatever its result
    RilSessionClosed = 2,
};

#define OSTRAVEL_OPEN_ATTEMPTS 3
#define OSTRAVEL_OPEN_PAUSE_MS 5000

struct MbimRilSession {
    HANDLE thread;       // the open thread, null before Start
    ULONG sessionValue;  // result of the last MBIMRIL_Open (0: not open)
    std::atomic<ULONG> state; // RilSession*: read by the signalling functions on other threads
    HANDLE openEvent;    // manual reset; ends a pause between open attempts when signalled
    ULONG modemId;
    ULONG modemContextHandle;

    bool Start();
    static DWORD WINAPI ThreadProc(LPVOID session);
    bool OpenWithRetry();
    bool WaitOpenEvent(DWORD milliseconds);
    bool Stop(int shutdown);
    bool Close(int shutdown);
    // The record of an element just queued for the library, a host command (kinds 4 and 5) or a modem
    // message (6 and 7), with its side's next sequence.
    static EventControlData QueuedRecord(bool modemSide, ULONG count, ULONG length, ULONG route);
    // Gives the library a record: its result, or -1 while the session cannot be told (not open yet).
    static int Signal(bool modemSide, const EventControlData* record, ULONG executor);
};

typedef struct _MC_DRIVER_CONTEXT {
    ULONG deviceCount;
    ULONG modemId;
    ULONG modemContextHandle;
} MC_DRIVER_CONTEXT, *PMC_DRIVER_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MC_DRIVER_CONTEXT, OstravelGetDriverContext)

typedef struct _DEVICE_CONTEXT {
    MbimRilSession rilSession;
    BOOLEAN rilStarted;
    WDFQUEUE ioctlQueue;
    WDFQUEUE readQueue;
    WDFQUEUE writeQueue;
    std::atomic<WDFREQUEST> pendingPull; // the held pull, or null
    std::atomic<LONG> pullAvailable;     // claim on pendingPull: 1 free to take, 0 taken or none
    std::atomic<WDFREQUEST> pullCancelled; // the held pull, once its cancel routine ran
    std::atomic<LONG> pullCancelArrivals;  // the cancel routine and a claimant meet here: the second completes
    WDFWAITLOCK tidLock;
    WDFWAITLOCK cidSignalLock;
    WDFWAITLOCK mdmSignalLock;
    ULONG tidCounter;
    BOOLEAN deviceCounted; // the device still counts in the driver's deviceCount
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, OstravelGetDeviceContext)

extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD OstravelEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP OstravelEvtDriverContextCleanup;
NTSTATUS OstravelCreateDevice(PWDFDEVICE_INIT deviceInit);
void OstravelSetPnpPowerCallbacks(PWDFDEVICE_INIT deviceInit);
void SetCapabilities_Pnp(WDFDEVICE device, ULONG value);

// The one device this driver instance serves, for code that runs outside its framework callbacks (the
// library's callbacks, the queue and TID functions). Stores a non-null device; returns the stored one.
WDFDEVICE OstravelRememberDevice(WDFDEVICE device);
// The remembered device's context, or null once the device is gone.
PDEVICE_CONTEXT OstravelCurrentContext();

// ---- message queues and IOCTLs ---------------------------------------------------------------------

#define OSTRAVEL_STATUS_NOTHING_QUEUED ((NTSTATUS)0xC0000010L)

enum OstravelQueueId { VendorRequestQueue, CidRequestQueue, CidResponseQueue, VendorMessageQueue };

NTSTATUS OstravelQueueInitialize(WDFDEVICE device);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL OstravelEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ OstravelEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE OstravelEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_STOP OstravelEvtIoStop;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE OstravelEvtIoCanceledOnQueue;
EVT_WDF_REQUEST_CANCEL OstravelEvtRequestCancel;

// Copies `size` bytes (from a descriptor: the descriptor's header and message) into a new element at the
// queue's tail.
NTSTATUS PushQueueMessage(const void* source, LONG size, OstravelQueueId queue, bool fromDescriptor);
NTSTATUS OstravelProcessRequest();
NTSTATUS CopyCidResponseToComplete();
NTSTATUS OstravelReadTaluvoRequest(CIDTransportDescriptor* descriptor, int* length);
NTSTATUS OstravelReadTaluvoResponse(CIDTransportDescriptor* descriptor, int* length);
NTSTATUS CheckPendingMdmRespAndSendEvnt();
// Tells the library, oldest first, of the queued elements it could not be told of when they came.
void OstravelTellUntold();
void FlushCidReqRespBuffer();
void FlushMbimReqRespBuffer();
// Resets the process-wide queues and map for a new driver instance.
void OstravelQueuesReset();

// Direction 1: a bridge id for a library request (0 when none is free). Direction 0: the library's id
// of a Route 1 modem message's bridge id (0 when unknown).
ULONG ManageTid(ULONG libraryId, ULONG executor, ULONG bridgeId, ULONG direction);
ULONG finddeleteentry(ULONG id);

// ---- library callbacks and event records -----------------------------------------------------------

int GetCidRequest(int context, CIDTransportDescriptor* descriptor, int* length);
BYTE SetCidResponse(int context, CIDTransportDescriptor* descriptor, int length);
int GetMDMVendorResponse(int context, CIDTransportDescriptor* descriptor, int* length);
BYTE SetMDMVendorRequest(int context, CIDTransportDescriptor* descriptor, int length);
void NoOpCallback(void);
void RegisterRilCallbacks();

void CopyDescriptorToQueueMessage(UCHAR* buffer, const CIDTransportDescriptor* descriptor, size_t size);
bool CopyQueueMessageToDescriptor(CIDTransportDescriptor* descriptor, ULONG bound, const UCHAR* element,
                                  size_t elementSize);

// The power records (kinds 10 and 11, executor 1); the library's result.
int OstravelSendPowerRecord(UCHAR kind, UCHAR sequence);
// Counter of the kind-11 records the driver sends at its own D0 exit.
USHORT OstravelNextSleepSequence();
void OstravelSequencesReset();
