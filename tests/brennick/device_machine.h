// A machine for the device command set: the modem's PCI function with its function driver and the
// bridge below it as a lower filter (framework test drivers standing in for the package's), with memory
// windows and an interrupt from the bus; a COM port the ports class installer named; a root-enumerated device
// without a driver; a USB interface without a driver. The commands' standard output and standard error are
// captured.
#pragma once

#include "DeviceCommands.h"
#include "command_streams.h"
#include "service_fixture.h"

#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/security.h>
#include <host/setup.h>
#include <wdf.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace brennicktest
{

inline const std::u16string kModemDevice =
    u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&1A2B3C4D&0&00E0";
inline const std::u16string kComDevice = u"WWAN\\VEN_14C3&COM_AT\\5&2B1C0F&0&0001";
inline const std::u16string kRootDevice = u"ROOT\\WWANTEST\\0000";
inline const std::u16string kUsbDevice = u"USB\\VID_8087&PID_095A&MI_00\\6&3A1B2C&0&0000";
inline const std::u16string kNetClassGuid = u"{4d36e972-e325-11ce-bfc1-08002be10318}";

// The bus's assignment of the modem: two memory windows and a line-based interrupt.
struct ModemWindow {
    ULONGLONG start;
    ULONG length;
};
inline constexpr ModemWindow kModemWindows[] = {{0xE0000000, 0x100000}, {0xE0100000, 0x8000}};
inline constexpr ULONG kModemLine = 16;

namespace devicemachine
{

inline NTSTATUS FunctionAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

inline NTSTATUS FunctionEntry(PDRIVER_OBJECT object, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FunctionAdd);
    return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

inline std::u16string Wide(const char* text)
{
    return std::u16string(text, text + strlen(text));
}

// A CM_RESOURCE_LIST image of the modem's windows and interrupt.
inline std::vector<UCHAR> ModemResources()
{
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    for (const ModemWindow& window : kModemWindows) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeMemory;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(window.start);
        d.u.Memory.Length = window.length;
        descriptors.push_back(d);
    }
    CM_PARTIAL_RESOURCE_DESCRIPTOR line{};
    line.Type = CmResourceTypeInterrupt;
    line.ShareDisposition = CmResourceShareShared;
    line.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    line.u.Interrupt.Level = static_cast<USHORT>(kModemLine);
    line.u.Interrupt.Vector = kModemLine;
    line.u.Interrupt.Affinity = 1;
    descriptors.push_back(line);
    const size_t header = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
    std::vector<UCHAR> image(header + descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR), 0);
    CM_RESOURCE_LIST list{};
    list.Count = 1;
    list.List[0].InterfaceType = PCIBus;
    list.List[0].PartialResourceList.Version = 1;
    list.List[0].PartialResourceList.Revision = 1;
    list.List[0].PartialResourceList.Count = static_cast<ULONG>(descriptors.size());
    memcpy(image.data(), &list, header);
    memcpy(image.data() + header, descriptors.data(),
           descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return image;
}

} // namespace devicemachine

class DeviceMachine : public ServiceFiles, protected CommandStreams
{
  protected:
    void SetUp() override
    {
        ServiceFiles::SetUp();
        host::SecurityReset();
        // One framework driver per image: the function driver is linked into the test, the filter and the
        // port driver are images of their own.
        host::DriverRegisterBuiltin(u"Taluvo", devicemachine::FunctionEntry);
        const std::u16string services(host::kServicesKey);
        host::RegistrySetString(services + u"\\Taluvo", u"ImagePath",
                                u"\\SystemRoot\\System32\\drivers\\Taluvo.sys");
        host::RegistrySetString(services + u"\\Ostravel", u"ImagePath",
                                devicemachine::Wide(WWAN_FXLOWER_IMAGE));
        host::RegistrySetString(services + u"\\Vandrel", u"ImagePath",
                                devicemachine::Wide(WWAN_FXFUNC_IMAGE));
        Install(u"PCI\\VEN_14C3&DEV_4D75", u"Taluvo", {u"Ostravel"}, kNetClassGuid, u"Modem PCIe Interface");
        Install(u"WWAN\\VEN_14C3&COM_AT", u"Vandrel", {}, host::kPortsClass, u"Modem AT Port");

        host::PnpBusDevice modem;
        modem.instanceId = kModemDevice;
        modem.hardwareIds = {u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00",
                             u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3", u"PCI\\VEN_14C3&DEV_4D75"};
        modem.compatibleIds = {u"PCI\\VEN_14C3&CC_0D4000", u"PCI\\CC_0D40"};
        modem.rawResources = devicemachine::ModemResources();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice(modem));
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({kComDevice, {u"WWAN\\VEN_14C3&COM_AT"}, {}}));
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice({kRootDevice, {u"Root\\WwanTest"}, {}}));
        host::PnpBusDevice usb;
        usb.instanceId = kUsbDevice;
        usb.hardwareIds = {u"USB\\VID_8087&PID_095A&REV_0001&MI_00", u"USB\\VID_8087&PID_095A&MI_00"};
        usb.compatibleIds = {u"USB\\Class_02&SubClass_0e", u"USB\\Class_02"};
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice(usb));

        OpenStreams();
    }

    void TearDown() override
    {
        CloseStreams();
        EXPECT_EQ(0, host::SetupDeviceInfoListsLive());
        EXPECT_EQ(0, host::SetupConfigHandlesLive());
        for (const std::u16string& instance : {kComDevice, kModemDevice, kRootDevice, kUsbDevice})
            host::PnpRemoveDevice(instance);
        ServiceFiles::TearDown();
    }

    // A match entry: what installing a driver package for the hardware id leaves.
    static void Install(std::u16string_view hardwareId, std::u16string_view service,
                        const std::vector<std::u16string>& lowerFilters, std::u16string_view classGuid,
                        std::u16string_view description)
    {
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(hardwareId, service, lowerFilters));
        host::RegistrySetString(host::PnpMatchKey(hardwareId), u"ClassGuid", classGuid);
        host::RegistrySetString(host::PnpMatchKey(hardwareId), u"DeviceDesc", description);
    }

    static std::u16string InstanceKey(const std::u16string& instance)
    {
        return std::u16string(host::kEnumKey) + u"\\" + instance;
    }

    // Runs a handler as the table calls it.
    static int Run(DeviceCommandHandler handler, std::vector<const char*> arguments,
                   const char* machine = nullptr, const char* program = "devices")
    {
        return handler(program, machine, 0, static_cast<int>(arguments.size()),
                       const_cast<char**>(arguments.data()));
    }

    // What the commands printed since the last look, on the standard output and on the standard error.
};

} // namespace brennicktest
