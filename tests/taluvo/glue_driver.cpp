/*
 * Installs a test WDF driver on a simulated PCI function and handles its hardware preparation and
 * release in one of two ways, chosen by the GlueDriver's module_start flag. With the flag set, it
 * goes through IpcInit and IpcEvtPrepareHardware. Without it, it fills the GlueDriver's own
 * IPC_PCI_DEVICE record and calls mdm_pci_probe directly. GlueDriverStart stores the GlueDriver in
 * a file-wide pointer that every callback reads, so it has to be set before the device is added.
 * GlueDriverStop clears that pointer only after removing the device and quiescing the host. Pdev
 * hands tests whichever record the chosen path uses.
 */
#include "glue_driver.h"

#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <wdmguid.h>

#include "CurrentDevice.h"
#include "MbbDevice.h"
#include "ModemEventActions.h"
#include "ModemEvents.h"
#include "Registry.h"
#include "sim/pci/pnp.h"

namespace taluvotest
{
namespace
{

// Fixed instance path the function is added under; GlueDriverKey and GlueDriverStop look the
// device up by the same path.
constexpr std::u16string_view kInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";
// Service name under which DriverEntry is registered as a builtin and installed for the function's
// last hardware ID.
constexpr std::u16string_view kService = u"TaluvoGlueTest";

// Set by GlueDriverStart and cleared by GlueDriverStop; the WDF callbacks below reach the test's
// GlueDriver only through it.
GlueDriver* g_driver;

// The test's own device record and context, as the PCIe tests drive the probe.
NTSTATUS PrepareOwnRecord(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated)
{
    // The record lives in the GlueDriver rather than in a WDF context, so Pdev can return it
    // without going through the device.
    IPC_PCI_DEVICE& pdev = g_driver->pdev;
    g_driver->context.Device = device;
    g_driver->context.PciDevice = &pdev;
    // Links the record back to the context, so code given only the record can reach the context.
    pdev.IpcContext = &g_driver->context;
    pdev.RawResources = raw;
    pdev.TranslatedResources = translated;
    pdev.IdTable = mdm_pcie_bus_driver()->id_table;
    // A failed query leaves the interface zeroed, so GetBusData and InterfaceDereference are null;
    // the code below and ReleaseOwnRecord check those pointers before calling them.
    if (!NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD,
                                            reinterpret_cast<PINTERFACE>(&pdev.BusInterface),
                                            sizeof(pdev.BusInterface), 1, nullptr)))
        pdev.BusInterface = {};
    // The MSI-X capability, as the glue's device information keeps it.
    UCHAR config[256] = {};
    // Only a full 256-byte read of configuration space is used; a short read leaves MsixCapOffset
    // and MsixCap untouched.
    if (pdev.BusInterface.GetBusData != nullptr &&
        pdev.BusInterface.GetBusData(pdev.BusInterface.Context, PCI_WHICHSPACE_CONFIG, config, 0, sizeof(config)) ==
            sizeof(config)) {
        // Walks the capability list starting from the standard capability pointer at offset 0x34,
        // looking for ID 0x11; an offset of 0 means it was not found, and nothing is copied.
        pdev.MsixCapOffset = PcieConfigLookupCapabilityID(config, config[0x34], 0x11);
        if (pdev.MsixCapOffset != 0)
            memcpy(pdev.MsixCap, config + pdev.MsixCapOffset, sizeof(pdev.MsixCap));
    }
    // Same fallback as for the bus interface: a zeroed interface has a null dereference routine,
    // which ReleaseOwnRecord skips.
    if (!NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_MSIX_TABLE_CONFIG_INTERFACE,
                                            reinterpret_cast<PINTERFACE>(&pdev.MsixTableInterface),
                                            sizeof(pdev.MsixTableInterface), 1, nullptr)))
        pdev.MsixTableInterface = {};
    // The probe's raw return is kept for tests to check; any non-zero value becomes
    // STATUS_UNSUCCESSFUL and fails preparation.
    g_driver->probe = mdm_pci_probe(&pdev, &g_driver->id);
    return g_driver->probe == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void ReleaseOwnRecord()
{
    IPC_PCI_DEVICE& pdev = g_driver->pdev;
    // The bus driver's remove runs before the interfaces it was given are dereferenced and
    // cleared.
    mdm_pci_remove(&pdev);
    // Each queried interface gets one dereference, matching the reference a successful query
    // takes; a zeroed interface is skipped by the null check.
    for (PINTERFACE iface : {reinterpret_cast<PINTERFACE>(&pdev.BusInterface),
                             reinterpret_cast<PINTERFACE>(&pdev.MsixTableInterface)}) {
        if (iface->InterfaceDereference != nullptr)
            iface->InterfaceDereference(iface->Context);
    }
    // Zeroing the interfaces means a second release dereferences nothing.
    pdev.BusInterface = {};
    pdev.MsixTableInterface = {};
}

// The device callbacks' part of a start through the glue: its start, then (in D0 already, as the host
// interface's threads expect) the hardware preparation that probes.
NTSTATUS PrepareByModuleStart(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated)
{
    // Set before IpcInit; DeviceAdd leaves it FALSE on this path.
    GetMbbDeviceContext(device)->IpcInUse = TRUE;
    // On failure the hardware is never prepared, and probe keeps its previous value.
    NTSTATUS status = IpcInit(device);
    if (!NT_SUCCESS(status))
        return status;
    IPC_CONTEXT* context = GetIpcContext(device);
    // The modem's events reach the device from here on.
    GetMbbDeviceContext(device)->DeviceState = 0;
    context->EventCallback = IpcEvtModemState;
    // A PCI record may not exist yet; when one does, its resume event is signalled before
    // preparation starts.
    if (context->PciDevice != nullptr)
        KeSetEvent(&context->PciDevice->ResumeEvent, IO_NO_INCREMENT, FALSE);
    status = IpcEvtPrepareHardware(device, raw, translated);
    // Only 0 or -1 is recorded, so on this path a test reads success or failure rather than a
    // probe code.
    g_driver->probe = NT_SUCCESS(status) ? 0 : -1;
    return status;
}

// Release through the glue: the bus driver's remove once the hardware was prepared, then its clean-up.
void ReleaseByModuleEnd(WDFDEVICE device)
{
    IPC_CONTEXT* context = GetIpcContext(device);
    // Hardware release is skipped when the context is missing or preparation never ran; IpcCleanup
    // runs either way.
    if (context != nullptr && context->HardwarePrepared)
        IpcEvtReleaseHardware(device);
    IpcCleanup(device);
}

NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated)
{
    // Stored before either path runs, so Pdev can reach the IPC context through it in module_start
    // mode.
    g_driver->device = device;
    if (g_driver->module_start)
        return PrepareByModuleStart(device, raw, translated);
    return PrepareOwnRecord(device, raw, translated);
}

NTSTATUS ReleaseHardware(WDFDEVICE device, WDFCMRESLIST)
{
    // Always reports success; failures in either release path are not passed on.
    if (g_driver->module_start)
        ReleaseByModuleEnd(device);
    else
        ReleaseOwnRecord();
    return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = PrepareHardware;
    callbacks.EvtDeviceReleaseHardware = ReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(device);
    context->Device = device;
    // The port functions' removal unlinks them from the COM bus's lists under this lock.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    status = WdfSpinLockCreate(&attributes, &context->DeviceLock);
    if (!NT_SUCCESS(status))
        return status;
    IpcGetCurrentDevice(device);
    // Only the module_start path reads these registry settings; the own-record path leaves the
    // mode fields as WDF zeroed them.
    if (g_driver->module_start) {
        // The start's mode as the registry asks for it: flashing, a RAM dump, the dump switches.
        context->IsFlashing = IsFlashingRequested();
        context->IsDumping = IsRAMDumpRequested();
        // Cleared here and set again by PrepareByModuleStart.
        context->IpcInUse = FALSE;
        IpcSetAerDisableURFlag(GetWWANAerDisableUR(device));
        GetFullRAMDumpConfig(device);
        GetMiniDumpConfig(device);
        IpcSetBromDLFlag(context->IsFlashing);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

} // namespace

IPC_PCI_DEVICE* GlueDriver::Pdev()
{
    // With module_start, the record is whatever the IPC context points to, or null before
    // PrepareHardware has stored a device.
    if (!module_start)
        return &pdev;
    return device != nullptr ? GetIpcContext(device)->PciDevice : nullptr;
}

NTSTATUS GlueDriverStart(GlueDriver& driver, sim::pci::Function& function)
{
    // Set before the device is added, since the driver callbacks that adding triggers read
    // g_driver.
    g_driver = &driver;
    const std::vector<std::u16string> ids = sim::pci::HardwareIds(function.Config());
    host::DriverRegisterBuiltin(kService, DriverEntry);
    // A failed install is only reported as a test failure; adding the device is still attempted.
    EXPECT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(ids.back(), kService));
    return host::PnpAddDevice(sim::pci::PnpDevice(function, std::u16string(kInstance)));
}

std::u16string GlueDriverKey()
{
    return host::PnpDriverKey(kInstance);
}

void GlueDriverStop(GlueDriver& driver)
{
    // Stopping a GlueDriver other than the one started does nothing and leaves the live device
    // alone.
    if (g_driver != &driver)
        return;
    // A device the test has already removed is not removed a second time.
    if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
    // The host is quiesced while g_driver is still set, so callbacks left pending by the removal
    // can still reach it.
    host::Quiesce();
    g_driver = nullptr;
}

} // namespace taluvotest
