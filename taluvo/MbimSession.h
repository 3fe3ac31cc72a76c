// The view of one MBIM message that the session binding gets on its way to and from the host.
#pragma once

#include <wdf.h>

typedef struct _IPC_PORT_FUNCTION IPC_PORT_FUNCTION, *PIPC_PORT_FUNCTION;

typedef struct _MBIM_SESSION_RECORD {
    // The net-link entry, or none. The device's own record follows the entry: it is set where the
    // entry is made and at adapter creation, and cleared, under the binding's lock, before the entry
    // is freed.
    PIPC_PORT_FUNCTION NetLinkEntry;
    PUCHAR Buffer;
    ULONG BufferSize;    // bytes the buffer holds (the binding may rewrite the message in place)
    ULONG MessageLength; // bytes of the message
} MBIM_SESSION_RECORD, *PMBIM_SESSION_RECORD;

// A host message before it is routed, and an answer copied into MbbCx's buffer before it completes.
// Each call reads only the message fields of `Record` (the caller's own copy); the entry is the one of
// the device's record.
void IpcLookupMbimRequest(WDFDEVICE Device, PMBIM_SESSION_RECORD Record);
void IpcLookupMbimResponse(WDFDEVICE Device, PMBIM_SESSION_RECORD Record);
