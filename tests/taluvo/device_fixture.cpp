/*
 * Builds the test driver that DeviceTest fixtures install and holds its one State record. SetUp
 * resets that record from the fixture's virtual options, registers DriverEntry as a built-in
 * driver, installs it for the bus device's last hardware id and adds the device. The device's
 * DeviceAdd then fills in the device and DMA enabler handles. The static accessors read the same
 * record, so they mean something only between SetUp and removal. TearDown removes the device if it
 * is still there, drains pending work and fails the test for each pool block the main image still
 * holds.
 */
#include "device_fixture.h"

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/pool.h>
#include <host/trace.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "ModemEvents.h"

namespace taluvotest
{
namespace
{

constexpr std::u16string_view kInstance = u"TEST\\TALUVO\\0";
constexpr std::u16string_view kHardwareId = u"TEST\\TALUVO";

// A single global record written by SetUp and the driver callbacks, so only one test device can
// exist at a time.
struct State {
    bool dma = false;
    bool mbb = false;
    bool deviceScope = false;
    WDFDEVICE device = nullptr;
    WDFDMAENABLER enabler = nullptr;
    std::u16string instance;
    // Counts every D0 entry, including one after a restart.
    ULONG d0Entries = 0;
};
State g_state;

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    g_state.d0Entries++;
    return STATUS_SUCCESS;
}

// As the driver's own release does: the COM bus's peer nodes go.
NTSTATUS ReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    // Release drops the COM bus peer nodes, so they do not outlive the hardware.
    DisconnectPeers(Device);
    return STATUS_SUCCESS;
}

// MbbCx and net configuration must touch DeviceInit before WdfDeviceCreate consumes it. The device
// is made current as soon as it exists, before MbbCx or DMA set-up, so it stays current even if a
// later step fails.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = D0Entry;
    callbacks.EvtDeviceReleaseHardware = ReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    ConfigureChildList(DeviceInit);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    // Device scope at passive level serialises child callbacks behind the device's lock.
    if (g_state.deviceScope) {
        attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
        attributes.ExecutionLevel = WdfExecutionLevelPassive;
    }
    // NetDeviceInitConfig runs before MbbDeviceInitConfig. A failure in either fails the add
    // before any device is created.
    NTSTATUS status = g_state.mbb ? NetDeviceInitConfig(DeviceInit) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && g_state.mbb)
        status = MbbDeviceInitConfig(DeviceInit);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &g_state.device);
    if (!NT_SUCCESS(status))
        return status;
    // The context records its own device handle, so code given only the context can reach the
    // device.
    GetMbbDeviceContext(g_state.device)->Device = g_state.device;
    IpcGetCurrentDevice(g_state.device);
    if (g_state.mbb) {
        MBB_DEVICE_CONFIG config;
        MBB_DEVICE_CONFIG_INIT(&config, EvtMbbDeviceSendMbimFragment, EvtMbbDeviceReceiveMbimFragment,
                               EvtMbbDeviceSendServiceSessionData, EvtMbbDeviceCreateAdapter);
        status = MbbDeviceInitialize(g_state.device, &config);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (!g_state.dma)
        return STATUS_SUCCESS;
    WDF_DMA_ENABLER_CONFIG config;
    // Uses 64-bit scatter-gather with a maximum transfer length of 0x10000 bytes.
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64, 0x10000);
    config.EvtDmaEnablerEnable = Mbb_EvtWdfDmaEnablerEnable;
    config.EvtDmaEnablerDisable = Mbb_EvtWdfDmaEnablerDisable;
    return WdfDmaEnablerCreate(g_state.device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_state.enabler);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

} // namespace

void DeviceTest::SetUp()
{
    // The whole record is reset so no handle or count carries over from an earlier test; the
    // options are read only after that.
    g_state = State{};
    g_state.dma = WithDmaEnabler();
    g_state.mbb = WithMbbCx();
    g_state.deviceScope = WithDeviceScope();
    host::PnpBusDevice bus = BusDevice();
    g_state.instance = bus.instanceId;
    host::DriverRegisterBuiltin(u"TaluvoTest", DriverEntry);
    // back() is the least specific hardware id, and it receives the test driver.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(bus.hardwareIds.back(), u"TaluvoTest", LowerFilters()));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice(bus));
    // A null handle means the add never completed a successful WdfDeviceCreate.
    ASSERT_NE(nullptr, g_state.device);
}

void DeviceTest::TearDown()
{
    RemoveDevice();
    // Queued work that frees pool finishes before the leak check, so it is not counted as a leak.
    host::Quiesce();
    for (const host::PoolLeak& leak : host::PoolLeaks(host::ImageMain()))
        ADD_FAILURE() << "pool left: '" << host::PoolTagText(leak.tag) << "'"
                      << (leak.contiguous ? " contiguous" : "") << ", " << leak.count << " blocks, "
                      << leak.bytes << " bytes";
}

void DeviceTest::RemoveDevice()
{
    // Tests that removed the device themselves do not trigger a second removal.
    if (host::PnpQueryState(g_state.instance) != host::PnpState::Removed) {
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(g_state.instance));
    }
}

host::PnpBusDevice DeviceTest::BusDevice()
{
    return {std::u16string(kInstance), {std::u16string(kHardwareId)}, {}};
}

WDFDEVICE DeviceTest::Device()
{
    return g_state.device;
}

PMBB_DEVICE_CONTEXT DeviceTest::Context()
{
    return GetMbbDeviceContext(g_state.device);
}

WDFDMAENABLER DeviceTest::DmaEnabler()
{
    return g_state.enabler;
}

ULONG DeviceTest::D0Entries()
{
    return g_state.d0Entries;
}

PIPC_CONTEXT DeviceTest::AddIpcContext()
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, WdfObjectAllocateContext(Device(), &attributes, &allocated));
    auto* ipc = static_cast<PIPC_CONTEXT>(allocated);
    ipc->Device = Device();
    // Zeroed context memory is not an empty list; each head must point to itself.
    for (PLIST_ENTRY list : {&ipc->SioFunctions, &ipc->NetLinks, &ipc->HostResponses, &ipc->ModemMessages})
        InitializeListHead(list);
    KeInitializeSpinLock(&ipc->HostResponseLock);
    KeInitializeSpinLock(&ipc->ModemMessageLock);
    EXPECT_EQ(STATUS_SUCCESS, WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ListLock));
    EXPECT_EQ(STATUS_SUCCESS, WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ReadCompleteLock));
    // The COM bus's device lock lives in the MBB context, not in the IPC context.
    EXPECT_EQ(STATUS_SUCCESS, CreateDeviceLocks(Context()));
    EXPECT_EQ(STATUS_SUCCESS, IpcModemWatchdogInit(ipc));
    return ipc;
}

} // namespace taluvotest
