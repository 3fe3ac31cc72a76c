// Framework DMA enablers in the device's power-up: their callbacks answer with a status, and a failure
// fails the device's entry into D0.
#include <gtest/gtest.h>

#include <host/dma.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <wdf.h>

#include <string>
#include <vector>

#include "host_test.h"

namespace
{

// One instance id, used by every case to add, query and remove the device.
constexpr std::u16string_view kInstance = u"TEST\\FXDMA\\0";

// Per-case input, meaning the status Enable returns, the profile and the version override, plus
// what the callbacks record. calls lists the enabler callbacks in the order they ran.
struct Driver {
    NTSTATUS enableStatus = STATUS_SUCCESS;
    std::vector<std::string> calls;
    WDF_DMA_PROFILE profile = WdfDmaProfileScatterGather64;
    ULONG versionOverride = 0;
    // What device add saw: the creation's status and the enabler's adapters.
    NTSTATUS createStatus = STATUS_UNSUCCESSFUL;
    PDMA_ADAPTER read = nullptr;
    PDMA_ADAPTER write = nullptr;
    PDMA_ADAPTER other = nullptr; // asked with a direction that is neither
};
// The driver entry and device-add callbacks have fixed signatures, so each case hands its Driver
// over through this pointer before adding the device.
Driver* g_driver;

// The status returned here decides whether the device's entry into D0 succeeds.
NTSTATUS Enable(WDFDMAENABLER)
{
    g_driver->calls.push_back("enable");
    return g_driver->enableStatus;
}

NTSTATUS SelfManagedIoStart(WDFDMAENABLER)
{
    g_driver->calls.push_back("start");
    return STATUS_SUCCESS;
}

// Creates the device and a DMA enabler with the case's profile, a maximum transfer length of
// 0x1000 and the version override. It returns the enabler's status, so a failed creation also
// fails the device add.
NTSTATUS DmaDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, g_driver->profile, 0x1000);
    config.EvtDmaEnablerEnable = Enable;
    config.EvtDmaEnablerSelfManagedIoStart = SelfManagedIoStart;
    config.WdmDmaVersionOverride = g_driver->versionOverride;
    WDFDMAENABLER enabler;
    status = WdfDmaEnablerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler);
    // Recorded even on failure, so the version test can check the refusal directly.
    g_driver->createStatus = status;
    if (NT_SUCCESS(status)) {
        g_driver->read = WdfDmaEnablerWdmGetDmaAdapter(enabler, WdfDmaDirectionReadFromDevice);
        g_driver->write = WdfDmaEnablerWdmGetDmaAdapter(enabler, WdfDmaDirectionWriteToDevice);
        // The adapters are queried only after a successful creation. On failure all three stay
        // null.
        g_driver->other = WdfDmaEnablerWdmGetDmaAdapter(enabler, static_cast<WDF_DMA_DIRECTION>(2));
    }
    return status;
}

// Registers DmaDeviceAdd as the device-add callback.
NTSTATUS DmaEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DmaDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

TEST(WdfDma, EnablerCallbacksAnswerWithAStatus)
{
    struct Case {
        NTSTATUS enable;
        bool started;
        std::vector<std::string> calls;
    };
    // STATUS_PENDING passes NT_SUCCESS, so it starts the device like STATUS_SUCCESS does. The
    // failure status stops the power-up after enable: start is never called and the device never
    // reaches Started.
    const Case cases[] = {
        {STATUS_SUCCESS, true, {"enable", "start"}},
        {STATUS_PENDING, true, {"enable", "start"}}, // any success status
        {STATUS_INSUFFICIENT_RESOURCES, false, {"enable"}},
    };
    // Registered and installed once; each case then adds and removes the same instance.
    host::DriverRegisterBuiltin(u"FxDma", DmaEntry);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\FXDMA", u"FxDma"));
    for (const Case& c : cases) {
        Driver driver;
        driver.enableStatus = c.enable;
        g_driver = &driver;
        // The returned status covers the power-up, so a failing enable callback shows up here as a
        // failed add.
        NTSTATUS status = host::PnpAddDevice({std::u16string(kInstance), {u"TEST\\FXDMA"}, {}});
        EXPECT_EQ(c.started, NT_SUCCESS(status)) << std::hex << c.enable;
        EXPECT_EQ(c.started, host::PnpQueryState(kInstance) == host::PnpState::Started)
            << std::hex << c.enable;
        EXPECT_EQ(c.calls, driver.calls) << std::hex << c.enable;
        // Removal has to succeed whether or not the device started, so the next case can add the
        // instance again.
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
}

TEST(WdfDma, AdaptersServeTheRequestedVersionOnePerDirectionOnlyWhenDuplex)
{
    struct Case {
        WDF_DMA_PROFILE profile;
        ULONG versionOverride;
        NTSTATUS create;
        ULONG version; // of both adapters
    };
    // An override of 0 gives version 2. Overrides 1 and 3 are used as given. An override of 4
    // makes creation fail with STATUS_INVALID_PARAMETER, so no adapters are checked for it.
    const Case cases[] = {
        {WdfDmaProfileScatterGather64, 0, STATUS_SUCCESS, 2}, // the framework's default
        {WdfDmaProfileScatterGather64, 3, STATUS_SUCCESS, 3},
        {WdfDmaProfileScatterGather64Duplex, 1, STATUS_SUCCESS, 1},
        {WdfDmaProfileScatterGather64, 4, STATUS_INVALID_PARAMETER, 0}, // no such version
    };
    host::DriverRegisterBuiltin(u"FxDma", DmaEntry);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\FXDMA", u"FxDma"));
    for (const Case& c : cases) {
        Driver driver;
        driver.profile = c.profile;
        driver.versionOverride = c.versionOverride;
        g_driver = &driver;
        NTSTATUS status = host::PnpAddDevice({std::u16string(kInstance), {u"TEST\\FXDMA"}, {}});
        // Placed after the add, so the assertions that follow report which case failed.
        SCOPED_TRACE(testing::Message() << "profile " << c.profile << ", override " << c.versionOverride);
        EXPECT_EQ(c.create, driver.createStatus);
        if (NT_SUCCESS(c.create)) {
            EXPECT_EQ(STATUS_SUCCESS, status);
            ASSERT_NE(nullptr, driver.read);
            ASSERT_NE(nullptr, driver.write);
            EXPECT_EQ(c.version, host::DmaAdapterVersion(driver.read));
            EXPECT_EQ(c.version, host::DmaAdapterVersion(driver.write));
            // Only the duplex profile gives separate read and write adapters; the other profiles
            // share one.
            EXPECT_EQ(c.profile == WdfDmaProfileScatterGather64Duplex, driver.read != driver.write);
            // A direction other than read or write yields no adapter.
            EXPECT_EQ(nullptr, driver.other);
        }
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
}

} // namespace
