// The plain function driver that bridge tests place above the bridge: its one device is g_top, whose
// default I/O target is the bridge below it.
#pragma once

#include <wdf.h>

namespace bridgetest
{

inline WDFDEVICE g_top;

inline NTSTATUS TopDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    return WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &g_top);
}

inline NTSTATUS TopEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TopDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

} // namespace bridgetest
