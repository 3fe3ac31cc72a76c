// Resets of the modem device, its idle and wake policies and its friendly name, beyond the entry points
// other parts declare (FLDR, PLDR and AssignSettings_* in ModemEventActions.h, the wake callbacks and
// SwitchFriendlyName in Device.h).
#pragma once

#include <netadaptercx.h>
#include <wdf.h>

#include "MbbDevice.h"

// The completion of a function-level reset, handed to the bus driver (Context: the device context).
void FLDR_Completetion(NTSTATUS Status, PVOID Context);

// Traces one wake source of the network adapter: a bitmap pattern with its id, sizes, pattern and mask;
// the other types by name.
void TraceWakeSource(NETWAKESOURCE WakeSource, ULONG Index, const char* Caller);

// A PnP property of the device (the driver key name, say) into the caller's buffer.
NTSTATUS GetDeviceProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY Property, ULONG BufferLength,
                           PVOID Buffer);

// Lets go of the bus's reset and re-enumerate interfaces that device add queried, and deletes ResetLock
// (the driver's child, so that the device's own cleanup can still reset it).
void ReleaseResetResources(PMBB_DEVICE_CONTEXT Context);
