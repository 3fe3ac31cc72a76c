// What the image calls into code that has not joined it yet: the COM child bus (which starts the CID
// processing thread for now). Each one is weak, so the real definition takes over as soon as its source
// is part of the driver's tree; until then the image runs without it and frees whatever it is handed.
#include "MbimControl.h"
#include "ModemEventActions.h"
#include "Trace.h"

#define PLACEHOLDER __attribute__((weak))

// Without the child bus no port function gets an interface record: it stays registered only. The
// MBIM port needs no child: its read-complete routine is installed all the same.
PLACEHOLDER int SetupWwanIFDevice(WDFDEVICE, ULONG Kind, ULONG Type)
{
    if (Type == IPC_FN_MBIM)
        return 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no interface of kind %u yet", Kind);
    return -1;
}

// The MBIM port connected on the ready event is its own peer (it serves no child), and opens the
// bridge's road to the modem.
PLACEHOLDER void ConnectPeers(WDFDEVICE Device, PVOID, PIPC_PORT_FUNCTION Function)
{
    if (Function == NULL || Function->FunctionType != IPC_FN_MBIM)
        return;
    Function->ComPeer = Function;
    StartCidProcessingThread(GetMbbDeviceContext(Device));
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

} // namespace

// Without the child bus no COM child is plugged or ejected.
PLACEHOLDER NTSTATUS WwanEnumerateInterface(WDFDEVICE, ULONG FunctionType, BOOLEAN Plug)
{
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "no COM child bus: function %u not %s", FunctionType,
                Plug ? "plugged" : "ejected");
    return STATUS_NOT_SUPPORTED;
}

PLACEHOLDER IPC_PORT_COMPLETION* WwanComReceiveCallback(ULONG)
{
    return DropReceived;
}
