// What the driver's fuzz targets share: a set-up check that stops the run, and a framework device made
// the current device (as the modem device is) for the driver's locks, work items and timers to hang off.
#pragma once

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/trace.h>
#include <wdf.h>
#include <wpp.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "MbbDevice.h"

namespace taluvofuzz
{

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Lines below warnings are dropped before they are formatted (a bad input may make the driver dump whole
// rings at verbose level, line by line, and nobody reads them here), and the recorder keeps few lines: once
// its ring is full an input's lines allocate nothing that outlives the input, which is what spares a run
// libFuzzer's leak scan after each input.
inline void DropChattyTraces()
{
    host::TraceSetWppFilter(TRACE_LEVEL_WARNING, ~0u);
    host::TraceSetRingSize(64);
}

// Set before StartDevice by targets whose code allocates common buffers: the device gets a DMA enabler.
inline bool g_with_dma = false;
// Set before StartDevice by targets of the COM children: the device is their bus, as the modem device is.
inline bool g_with_children = false;
inline WDFDMAENABLER g_dma_enabler = NULL;

inline NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    if (g_with_children)
        ConfigureChildList(init);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    IpcGetCurrentDevice(device);
    if (!g_with_dma)
        return status;
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64, 0x10000);
    return WdfDmaEnablerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_dma_enabler);
}

inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Starts the host and brings the device up (with a DMA enabler when asked); stops the run when that fails.
inline void StartDevice(bool with_dma = false)
{
    g_with_dma = with_dma;
    host::Start(host::Config{});
    host::DriverRegisterBuiltin(u"TaluvoFuzz", DriverEntry);
    Check(host::PnpInstallDriver(u"TEST\\TALUVO", u"TaluvoFuzz") == STATUS_SUCCESS);
    Check(host::PnpAddDevice({u"TEST\\TALUVO\\0", {u"TEST\\TALUVO"}, {}}) == STATUS_SUCCESS);
    Check(IpcGetCurrentDevice(NULL) != NULL);
}

// The started device given the modem device's context, for targets of code that reads it.
inline PMBB_DEVICE_CONTEXT StartModemDevice()
{
    StartDevice();
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    PVOID context = NULL;
    Check(NT_SUCCESS(WdfObjectAllocateContext(device, &attributes, &context)));
    auto* modem = static_cast<PMBB_DEVICE_CONTEXT>(context);
    modem->Device = device;
    return modem;
}

} // namespace taluvofuzz
