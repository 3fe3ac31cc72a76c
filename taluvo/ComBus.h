// The COM child bus: the modem's auxiliary CCCI ports as child devices of the modem device, one per COM
// function, each with its data path between the port and the child (the port driver above the child,
// or the GNSS child's own reads).
#pragma once

#include <wdf.h>

#include "MbbDevice.h"
#include "PortFunction.h"

#define WWAN_COM_RING_SIZE 0x40000 // the GNSS ring
#define WWAN_COM_HARDWARE_ID_LENGTH 23 // characters of a child's hardware-id multi-string
#define WWAN_CHILD_ID_GNSS 2
#define WWAN_CHILD_ID_NMEA 10

// One row of the COM function table.
typedef struct _WWAN_COM_FUNCTION {
    ULONG ChildId;          // 1 to 12; also the child's instance id
    PCWSTR DeviceText;
    PCWSTR HardwareId;      // device id, hardware id and compatible id alike
    PCWSTR ReferenceString; // of the child's interface instance on the modem device
    ULONG Type;             // port-function type
    PCSTR Port;             // CCCI port (none for NMEA)
    ULONG Kind;             // interface kind of its set-up (0: plugged by the AT set-up)
    ULONG EnableBit;        // in WWANCIDBufferPortConfig (0: none)
    BOOLEAN AlwaysOn;
    BOOLEAN Gate;           // its data is dropped while Enabled is clear
} WWAN_COM_FUNCTION, *PWWAN_COM_FUNCTION;
typedef const WWAN_COM_FUNCTION* PCWWAN_COM_FUNCTION;

extern const WWAN_COM_FUNCTION WwanComFunctions[WWAN_COM_FUNCTION_COUNT];
// The row of a child id or of a port-function type, or none.
PCWWAN_COM_FUNCTION WwanComFunctionOfChild(ULONG ChildId);
PCWWAN_COM_FUNCTION WwanComFunctionOfType(ULONG Type);

// The framework context of a child device.
typedef struct _WWAN_CHILD_DEVICE_EXTENSION {
    ULONG ChildId;
    WDFQUEUE DefaultQueue;
    WDFQUEUE PendingReadQueue; // GNSS reads waiting for data
    WDFSPINLOCK Lock;          // the ring and the parked reads
    ULONG64 ReadIndex;
    ULONG64 WriteIndex;
    // The remote target on the port driver's device and whether that device is being removed. Both are
    // read and written under TargetLock, which a push holds for as long as it uses the target, so the
    // target is never closed or deleted under a push.
    WDFIOTARGET RemoteTarget;
    WDFWAITLOCK TargetLock;
    BOOLEAN TargetRemoving;
    UCHAR CircularBuffer[WWAN_COM_RING_SIZE];
} WWAN_CHILD_DEVICE_EXTENSION, *PWWAN_CHILD_DEVICE_EXTENSION;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WWAN_CHILD_DEVICE_EXTENSION, GetChildExtension);

// The framework context of a child's remote target.
typedef struct _WWANCHILDEXT_TARGET_DEVICE_INFO {
    PWWAN_CHILD_DEVICE_EXTENSION ChildExtension;
} WWANCHILDEXT_TARGET_DEVICE_INFO, *PWWANCHILDEXT_TARGET_DEVICE_INFO;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WWANCHILDEXT_TARGET_DEVICE_INFO, GetTargetDeviceInfo);

// A peer node: the host side of one port-function type. A port function opens only while its ComPeer
// names one.
typedef struct _WWAN_PEER_NODE {
    LIST_ENTRY Link;
    ULONG FunctionType;
    PIPC_PORT_FUNCTION PortFunction;
} WWAN_PEER_NODE, *PWWAN_PEER_NODE;

// Children.
NTSTATUS WwanCreateChildPdo(WDFDEVICE Device, PWDFDEVICE_INIT ChildInit, PCWSTR HardwareId, ULONG ChildId);
extern "C" NTSTATUS WwanEnumerateInterface(WDFDEVICE Device, ULONG FunctionType, BOOLEAN Plug);
NTSTATUS Wwan_PlugInDevice(WDFDEVICE Device, PCWSTR HardwareId, size_t HardwareIdLength, ULONG ChildId);
NTSTATUS Wwan_EjectDevice(WDFDEVICE Device, ULONG ChildId);
void WwanChildDevCleanup(WDFDEVICE Device, ULONG ChildId);
// The child device of a child id on the device's list, or none. Call between BeginIteration and
// EndIteration of `Iterator`: the child stays valid until the iteration ends.
WDFDEVICE WwanFindChild(WDFCHILDLIST List, PWDF_CHILD_LIST_ITERATOR Iterator, ULONG ChildId);

// Set-up of a port function that became ready, and the peer nodes.
NTSTATUS SetupWwanIFDeviceFunctions(WDFDEVICE Device);
NTSTATUS SetupWwanIFDeviceFunction_Flash(WDFDEVICE Device);
NTSTATUS SetupWwanIFDeviceFunction_CD(WDFDEVICE Device);
NTSTATUS WwanIFDevicePlugIn(WDFDEVICE Device, ULONG Kind, WDFSPINLOCK* Lock);

// The data paths (ComChild.cpp).
NTSTATUS PortResponeRecvCb(PPORT_REFERENCE Reference, PBOOLEAN Gate, int ChildId);
NTSTATUS wwan_send_resp(WDFDEVICE Device, PVOID Data, ULONG Length, int ChildId);
NTSTATUS wwan_process_resp(WDFDEVICE Device, PVOID Data, ULONG Length, int ChildId);
NTSTATUS wwan_create_remote_io_target(WDFDEVICE Child);
void WwanWriteToCircularBuf(PUCHAR Ring, const UCHAR* Data, PULONG64 WriteIndex, ULONG Count, ULONG RingSize);
void WwanReadFromCircularBuf(PUCHAR Destination, const UCHAR* Ring, PULONG64 ReadIndex, ULONG Count, ULONG RingSize);
// Bytes held by a ring with these indices.
ULONG WwanCircularBufUsed(ULONG64 ReadIndex, ULONG64 WriteIndex, ULONG RingSize);
EVT_WDF_IO_QUEUE_IO_READ WwanChildEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE WwanChildEvtIoWrite;
EVT_WDF_DEVICE_D0_ENTRY ChildPdo_EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ChildPdo_EvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL ChildPdo_EvtDeviceSurpriseRemoval;
EVT_WDF_IO_TARGET_QUERY_REMOVE WwanChildExtIoTargetQueryRemove;
EVT_WDF_IO_TARGET_REMOVE_CANCELED WwanChildExtIoTargetRemoveCanceled;
EVT_WDF_IO_TARGET_REMOVE_COMPLETE WwanChildExtIoTargetRemoveComplete;
