// The view of one MBIM message that the session binding gets on its way to and from the host. Until
// the binding joins, its lookups leave the message as it is.
#pragma once

#include <wdf.h>

typedef struct _MBIM_SESSION_RECORD {
    PUCHAR Buffer;
    ULONG BufferSize;    // bytes the buffer holds (the binding may rewrite the message in place)
    ULONG MessageLength; // bytes of the message
} MBIM_SESSION_RECORD, *PMBIM_SESSION_RECORD;

// A host message before it is routed, and an answer copied into MbbCx's buffer before it completes.
void IpcLookupMbimRequest(WDFDEVICE Device, PMBIM_SESSION_RECORD Record);
void IpcLookupMbimResponse(WDFDEVICE Device, PMBIM_SESSION_RECORD Record);
