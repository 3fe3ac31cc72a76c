#include "modem_event_actions.h"

#include "MbimControl.h"

doubles::ModemEventActions& doubles::Actions()
{
    static ModemEventActions actions;
    return actions;
}

extern "C" void __wrap_AssignSettings_S0Idle(WDFDEVICE, ULONG IdleTimeoutMs)
{
    doubles::Actions().idleTimeouts.push_back(IdleTimeoutMs);
    doubles::Actions().idleIrqls.push_back(KeGetCurrentIrql());
}

extern "C" void __wrap_AssignSettings_SxWake(WDFDEVICE)
{
    doubles::Actions().sxWake++;
}

extern "C" NTSTATUS __wrap_PLDR(PMBB_DEVICE_CONTEXT)
{
    doubles::Actions().pldr++;
    return doubles::Actions().resetStatus;
}

extern "C" NTSTATUS __wrap_FLDR(PMBB_DEVICE_CONTEXT, BOOLEAN)
{
    doubles::Actions().fldr++;
    return doubles::Actions().resetStatus;
}

int SetupWwanIFDevice(WDFDEVICE, ULONG Kind, ULONG Type)
{
    doubles::Actions().setups.emplace_back(Kind, Type);
    return doubles::Actions().setupResult;
}

// The MBIM port is linked as the image links it until the child bus does: its own peer, and the start
// of the CID processing thread.
void ConnectPeers(WDFDEVICE Device, PVOID, PIPC_PORT_FUNCTION Function)
{
    doubles::Actions().peers.push_back(Function->FunctionType);
    if (Function->FunctionType == IPC_FN_MBIM && GetMbbDeviceContext(Device)->IhvTarget != NULL) {
        Function->ComPeer = Function;
        StartCidProcessingThread(GetMbbDeviceContext(Device));
    }
}

void RemoveWwanIFDevice(WDFDEVICE, ULONG Kind)
{
    doubles::Actions().removedInterfaces.push_back(Kind);
}

namespace
{

NTSTATUS ComReceive(PPORT_REFERENCE)
{
    return STATUS_SUCCESS;
}

} // namespace

IPC_PORT_COMPLETION* WwanComReceiveCallback(ULONG)
{
    return ComReceive;
}
