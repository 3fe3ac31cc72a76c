// The COM port's queues: the serial register model, its device controls, the receive ring that the
// miniport's pushes fill, and reads and writes.
#pragma once

#include "Driver.h"

typedef struct _QUEUE_CONTEXT {
    WDFQUEUE defaultQueue;
    WDFQUEUE pendingReadQueue; // reads parked on an empty ring, oldest first
    WDFQUEUE waitMaskQueue;
    PDEVICE_CONTEXT deviceContext;
    ULONG waitMask;
} QUEUE_CONTEXT, *PQUEUE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QUEUE_CONTEXT, QueueGetContext)

NTSTATUS VandrelQueueInitialize(PDEVICE_CONTEXT Context);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL VandrelEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ VandrelEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE VandrelEvtIoWrite;
NTSTATUS VandrelGetLineControl(PQUEUE_CONTEXT QueueContext, WDFREQUEST Request);
NTSTATUS VandrelSetLineControl(PQUEUE_CONTEXT QueueContext, WDFREQUEST Request);
void VandrelPushData(WDFQUEUE Queue, WDFREQUEST Request, size_t InputLength);

// The receive ring's copies: `count` bytes out of or into a ring of `size` bytes at `*index`, wrapping
// at its end; the index moves past them.
void ReadFromCircularBuf(PUCHAR Destination, const UCHAR* Ring, ULONG64* ReadIndex, size_t Count,
                         ULONG64 Size);
void WwanWriteToCircularBuf(PUCHAR Ring, const UCHAR* Source, ULONG64* WriteIndex, size_t Count,
                            ULONG64 Size);

NTSTATUS CopyToRequestOutput(WDFREQUEST Request, const void* Source, size_t Count);
NTSTATUS CopyFromRequestInput(WDFREQUEST Request, void* Destination, size_t Count);
