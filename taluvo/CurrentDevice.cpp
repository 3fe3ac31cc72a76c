// The current device, the queries made on it, and the modem device's DMA-enabler callbacks.
#include "CurrentDevice.h"

#include "MbbDevice.h"
#include "Trace.h"

namespace
{

// Written when the glue starts and cleared when its device goes, read everywhere without a lock.
WDFDEVICE g_current_device;

// Read once: a cleanup on another thread may clear the reference between two reads.
PMBB_DEVICE_CONTEXT CurrentContext()
{
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    return device != NULL ? GetMbbDeviceContext(device) : NULL;
}

BOOLEAN IsResetPending(PMBB_DEVICE_CONTEXT context)
{
    return context != NULL && context->ResetPending;
}

} // namespace

WDFDEVICE IpcGetCurrentDevice(WDFDEVICE device)
{
    if (device != NULL)
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&g_current_device), device);
    return static_cast<WDFDEVICE>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&g_current_device)));
}

void IpcForgetCurrentDevice(WDFDEVICE device)
{
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_current_device), NULL, device);
}

// With no device current, nothing is reset and nothing is bound.
BOOLEAN Mbb_IsResetPending(void)
{
    return IsResetPending(CurrentContext());
}

BOOLEAN Mbb_IsResetInProgress(void)
{
    PMBB_DEVICE_CONTEXT context = CurrentContext();
    if (context == NULL)
        return FALSE;
    ULONG state = ReadULongAcquire(&context->DeviceState);
    if (state == MBB_DEVICE_STATE_PLDR_REQUESTED || state == MBB_DEVICE_STATE_RESET_UNUSED ||
        state == MBB_DEVICE_STATE_FLDR_REQUESTED)
        return TRUE;
    return IsResetPending(context);
}

BOOLEAN Mbb_IsSurpriseRemoved(void)
{
    return IpcGetCurrentDevice(NULL) != NULL && ReadBooleanAcquire(&CurrentContext()->SurpriseRemoved);
}

BOOLEAN Mbb_IsMbbCxInitialized(void)
{
    PMBB_DEVICE_CONTEXT context = CurrentContext();
    return context != NULL && context->MbbCxBound;
}

NTSTATUS Mbb_EvtWdfDmaEnablerEnable(WDFDMAENABLER)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "DMA enabler enable");
    PMBB_DEVICE_CONTEXT context = CurrentContext();
    // Resets and the idle exit write it from other threads.
    if (context != NULL)
        WriteBooleanRelease(&context->IsPowerPolicyIdle, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS Mbb_EvtWdfDmaEnablerDisable(WDFDMAENABLER)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "DMA enabler disable");
    return STATUS_SUCCESS;
}
