// The COM child bus of the modem device. Its children are not enumerated yet.
#include "Device.h"
#include "Trace.h"

NTSTATUS Wwan_EvtDeviceListCreatePdo(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER, PWDFDEVICE_INIT)
{
    return STATUS_NOT_SUPPORTED;
}

void Bus_EvtChildListScanForChildren(WDFCHILDLIST)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "child scan: no children yet");
}

BOOLEAN Bus_EvtChildListDeviceReenumerated(WDFCHILDLIST, WDFDEVICE, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER)
{
    return TRUE;
}

void DisconnectPeers(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "disconnect peers of %p", Device);
}
