// The driver and driver-store commands on an emulated machine: the store the filter installation uses,
// driver files and nodes from an INF made here, driver updates re-binding devices, and the installation
// of a new root-enumerated device.
#include "DeviceCommands.h"
#include "command_streams.h"
#include "service_fixture.h"

#include "../platform/drivers/plain_device.h"

#include <host/driver_store.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/setup.h>

#include <newdev.h>

#include <string>
#include <vector>

namespace brennicktest
{
namespace
{

constexpr char kInfPath[] = "C:\\Brennick\\drv.inf";
// The hardware id of the USB interface, which the INF below has a model for.
constexpr char kUsbId[] = "USB\\VID_8087&PID_095A&MI_00";

// Both models install UsbInstall, which copies vandrel.sys into destination directory 12 and adds
// the Vandrel service. The PCI id has no model here.
const std::string kInf = "[Version]\r\n"
                         "Signature=\"$WINDOWS NT$\"\r\n"
                         "Class=Net\r\n"
                         "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
                         "Provider=%Vendor%\r\n"
                         "DriverVer=11/27/2025,2.1.3.0\r\n"
                         "[Manufacturer]\r\n"
                         "%Vendor%=Models,NTamd64\r\n"
                         "[Models.NTamd64]\r\n"
                         "%UsbDesc%=UsbInstall, USB\\VID_8087&PID_095A&MI_00\r\n"
                         "%RootDesc%=UsbInstall, Root\\WwanTest\r\n"
                         "[UsbInstall.NT]\r\n"
                         "CopyFiles=UsbCopy\r\n"
                         "[UsbInstall.NT.Services]\r\n"
                         "AddService=Vandrel,0x00000002,Service\r\n"
                         "[DestinationDirs]\r\n"
                         "DefaultDestDir=12\r\n"
                         "[UsbCopy]\r\n"
                         "vandrel.sys\r\n"
                         "[Strings]\r\n"
                         "Vendor=\"Test Vendor\"\r\n"
                         "UsbDesc=\"Modem USB Interface\"\r\n"
                         "RootDesc=\"Test Root Device\"\r\n";

// These repeat the machine's ids; this file builds its own smaller machine.
const std::u16string kModemDevice = u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&1A2B3C4D&0&00E0";
const std::u16string kRootDevice = u"ROOT\\WWANTEST\\0000";
const std::u16string kUsbDevice = u"USB\\VID_8087&PID_095A&MI_00\\6&3A1B2C&0&0000";
const std::u16string kNetClassGuid = u"{4d36e972-e325-11ce-bfc1-08002be10318}";

// A started modem function, and a root-enumerated device and a USB interface without drivers; one
// framework driver linked into the test (an image holds one) serves them all.
class DriverCommandTest : public ServiceFiles, protected CommandStreams
{
  protected:
    void SetUp() override
    {
        ServiceFiles::SetUp();
        // All three devices get their driver from this one registration.
        host::DriverRegisterBuiltin(u"Vandrel", plaindevice::Entry);
        // The modem's id has a driver, so adding it succeeds and starts it. The other two have
        // none and give STATUS_NOT_FOUND.
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"PCI\\VEN_14C3&DEV_4D75", u"Vandrel"));
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({kModemDevice, {u"PCI\\VEN_14C3&DEV_4D75"}, {}}));
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice({kRootDevice, {u"Root\\WwanTest"}, {}}));
        host::PnpBusDevice usb;
        usb.instanceId = kUsbDevice;
        usb.hardwareIds = {u"USB\\VID_8087&PID_095A&REV_0001&MI_00", u"USB\\VID_8087&PID_095A&MI_00"};
        usb.compatibleIds = {u"USB\\Class_02"};
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice(usb));
        // The INF is written before the streams open, so its creation prints nothing.
        WriteInf(kInfPath, kInf);
        OpenStreams();
    }
    void TearDown() override
    {
        CloseStreams();
        EXPECT_EQ(0, host::SetupDeviceInfoListsLive());
        // Every device on the bus is removed, including any a test installed.
        for (const host::PnpDeviceView& device : host::PnpDevices())
            host::PnpRemoveDevice(device.instanceId);
        ServiceFiles::TearDown();
    }

    static int Run(DeviceCommandHandler handler, std::vector<const char*> arguments, const char* machine = nullptr)
    {
        return handler("devices", machine, 0, static_cast<int>(arguments.size()), const_cast<char**>(arguments.data()));
    }

    static void WriteInf(const char* path, const std::string& text)
    {
        // The text is written byte for byte, with no newline or encoding conversion.
        ziptest::WriteFileBytes(path, ziptest::Bytes(text.begin(), text.end()));
    }

    // A value of the device's driver key, read as the commands read it.
    static std::string DriverValue(const std::u16string& instance, const char* name)
    {
        HDEVINFO devices = SetupDiCreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        char value[LINE_LEN] = "<none>";
        DWORD size = sizeof(value);
        if (SetupDiOpenDeviceInfoA(devices, std::string(instance.begin(), instance.end()).c_str(), nullptr, 0, &device)) {
            HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
            if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                RegGetValueA(key, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size);
                RegCloseKey(key);
            }
        }
        SetupDiDestroyDeviceInfoList(devices);
        return value;
    }

    static std::vector<std::string> Published()
    {
        std::vector<std::string> names;
        // Each entry reads published=original, in store order.
        for (const host::DriverStoreEntry& entry : host::DriverStore())
            names.push_back(entry.publishedName + "=" + entry.originalName);
        return names;
    }


    static size_t Calls(const std::string& name)
    {
        // Counts the recorded setup calls with this exact name since the last reset.
        size_t count = 0;
        for (const std::string& call : host::SetupCalls())
            count += call == name;
        return count;
    }
};

struct UsageCase {
    const char* name;
    DeviceCommandHandler handler;
    std::vector<const char*> arguments;
    const char* machine;
    int result;
};

void PrintTo(const UsageCase& usage, std::ostream* out)
{
    *out << usage.name;
}

class DriverCommandUsage : public DriverCommandTest, public testing::WithParamInterface<UsageCase>
{
};

// A refusal must leave the store empty, make no driver update, leave the USB interface NotStarted
// and print nothing.
TEST_P(DriverCommandUsage, RefusesBeforeTouchingTheStoreOrADevice)
{
    EXPECT_EQ(GetParam().result, Run(GetParam().handler, GetParam().arguments, GetParam().machine));
    EXPECT_TRUE(host::DriverStore().empty());
    EXPECT_TRUE(host::DriverUpdates().empty());
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kUsbDevice));
    EXPECT_EQ("", Printed());
}

// Over 300 characters long, used to make both add and delete fail with 2.
const std::string kLongPath = "C:\\Brennick\\" + std::string(300, 'x') + ".inf";

// For another machine, add, update, driverfiles, drivernodes and install refuse with 3, while
// dp_enum fails with 2. A missing INF gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCommandUsage,
    testing::Values(UsageCase{"AddWithoutInf", cmdDPAdd, {}, nullptr, 3},
                    UsageCase{"AddRemote", cmdDPAdd, {kInfPath}, "pc2", 3},
                    UsageCase{"AddMissingInf", cmdDPAdd, {"C:\\Brennick\\none.inf"}, nullptr, 2},
                    UsageCase{"AddOverLongPath", cmdDPAdd, {kLongPath.c_str()}, nullptr, 2},
                    UsageCase{"DeleteWithoutName", cmdDPDelete, {}, nullptr, 3},
                    UsageCase{"DeleteUnpublished", cmdDPDelete, {"oem4.inf"}, nullptr, 2},
                    UsageCase{"DeleteOverLongPath", cmdDPDelete, {kLongPath.c_str()}, nullptr, 2},
                    UsageCase{"EnumRemote", cmdDPEnum, {}, "pc2", 2},
                    UsageCase{"UpdateWithoutId", cmdUpdate, {kInfPath}, nullptr, 3},
                    UsageCase{"UpdateRemote", cmdUpdate, {kInfPath, kUsbId}, "pc2", 3},
                    UsageCase{"UpdateMissingInf", cmdUpdate, {"C:\\Brennick\\none.inf", kUsbId}, nullptr, 2},
                    UsageCase{"UpdateNiWithoutId", cmdUpdateNI, {kInfPath}, nullptr, 3},
                    UsageCase{"FilesRemote", cmdDriverFiles, {kUsbId}, "pc2", 3},
                    UsageCase{"FilesWithoutIds", cmdDriverFiles, {}, nullptr, 3},
                    UsageCase{"NodesRemote", cmdDriverNodes, {kUsbId}, "pc2", 3},
                    UsageCase{"InstallWithoutId", cmdInstall, {kInfPath}, nullptr, 3},
                    UsageCase{"InstallRemote", cmdInstall, {kInfPath, kUsbId}, "pc2", 3}));

TEST_F(DriverCommandTest, TheStoreCommandsShareTheStoreOfTheFilterInstallation)
{
    host::DriverStoreAdd({"oem3.inf", "quenmark.inf", "Kelvane", "Net", "11/27/2025,2.1.3.0", "Kelvane"});
    EXPECT_EQ(0, Run(cmdDPAdd, {kInfPath}));
    // Adding the same INF again neither republishes it nor adds a second entry.
    EXPECT_EQ(0, Run(cmdDPAdd, {kInfPath})); // the same INF keeps its name
    EXPECT_EQ((std::vector<std::string>{"oem3.inf=quenmark.inf", "oem0.inf=drv.inf"}), Published());
    // The listing reads each published INF, a damaged one included.
    WriteInf("C:\\Windows\\INF\\oem3.inf", std::string("[Version\0\xff", 10));
    // The damaged INF does not make the listing fail.
    EXPECT_EQ(0, Run(cmdDPEnum, {}));
    EXPECT_EQ(0, Run(cmdDPDelete, {"oem3.inf"}));
    // A second delete finds nothing published under that name and fails.
    EXPECT_EQ(2, Run(cmdDPDelete, {"oem3.inf"}));
    EXPECT_EQ((std::vector<std::string>{"oem0.inf=drv.inf"}), Published());

    // Bound to a device, the INF stays unless the removal is forced (bit 0 of the flags).
    ASSERT_EQ(0, Run(cmdUpdate, {kInfPath, kUsbId}));
    // Without the force bit, the INF that the update just bound stays in the store.
    EXPECT_EQ(2, Run(cmdDPDelete, {"oem0.inf"}));
    EXPECT_EQ(1u, host::DriverStore().size());
    const char* name[] = {"C:\\Somewhere\\OEM0.INF"}; // only the file name counts
    // The directory differs and the name is upper case, yet the published INF is found and,
    // forced, removed.
    EXPECT_EQ(0, cmdDPDelete("devices", nullptr, 1, 1, const_cast<char**>(name)));
    EXPECT_TRUE(host::DriverStore().empty());
    EXPECT_EQ(0, Run(cmdDPEnum, {}));
    EXPECT_EQ("", Printed()); // every message by id prints nothing
}

TEST_F(DriverCommandTest, UpdateRebindsTheDevicesWithTheIdAndUpdateNiDoesItNonInteractively)
{
    // The id is lowercase, so update matches the device without regard to case.
    ASSERT_EQ(0, Run(cmdUpdate, {kInfPath, "usb\\vid_8087&pid_095a&mi_00"}));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kUsbDevice));
    // The driver key holds the published name rather than the original file name. The section,
    // description and provider come from the INF's models and [Strings].
    EXPECT_EQ("oem0.inf", DriverValue(kUsbDevice, "InfPath"));
    EXPECT_EQ("UsbInstall", DriverValue(kUsbDevice, "InfSection"));
    EXPECT_EQ("Modem USB Interface", DriverValue(kUsbDevice, "DriverDesc"));
    EXPECT_EQ("Test Vendor", DriverValue(kUsbDevice, "ProviderName"));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemDevice)); // another id: untouched

    ASSERT_EQ(0, Run(cmdUpdateNI, {kInfPath, kUsbId}));
    char* id[] = {const_cast<char*>(kUsbId)};
    // The direct call passes flags 0, so this third update is interactive and not forced.
    ASSERT_EQ(0, cmdUpdateWithInf("devices", nullptr, 0, kInfPath, 1, id));
    auto updates = host::DriverUpdates();
    ASSERT_EQ(3u, updates.size());
    EXPECT_EQ((std::vector<bool>{false, true, false}),
              (std::vector<bool>{updates[0].nonInteractive, updates[1].nonInteractive, updates[2].nonInteractive}));
    EXPECT_EQ(static_cast<DWORD>(INSTALLFLAG_FORCE), updates[1].flags);
    EXPECT_EQ(kInfPath, updates[1].infPath);
    // SetupSetNonInteractiveMode returns the previous mode, so FALSE here means the mode was off
    // again.
    EXPECT_FALSE(SetupSetNonInteractiveMode(FALSE)); // switched back after the call
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kUsbDevice));
    // Repeated updates from one INF keep a single store entry.
    EXPECT_EQ(1u, host::DriverStore().size());

    // No device with the id, or no driver for it in the INF: nothing is bound.
    EXPECT_EQ(2, Run(cmdUpdate, {kInfPath, "USB\\VID_8087&PID_FFFF"}));
    // The modem exists, but the INF has no model for its id.
    EXPECT_EQ(2, Run(cmdUpdate, {kInfPath, "PCI\\VEN_14C3&DEV_4D75"}));
    EXPECT_EQ("", Printed());
}

TEST_F(DriverCommandTest, DriverFilesListWhatTheCurrentDriverInstalls)
{
    // Without a driver from an INF nothing is listed but the device.
    EXPECT_EQ(0, Run(cmdDriverFiles, {"USB\\VID_8087*", "PCI\\VEN_14C3&DEV_4D75"}));
    // The modem's driver was not installed from an INF, so no files are listed under it.
    EXPECT_EQ(Line(kModemDevice) + Line(kUsbDevice), Printed());
    ASSERT_EQ(0, Run(cmdUpdate, {kInfPath, kUsbId}));
    EXPECT_EQ(0, Run(cmdDriverFiles, {"USB\\VID_8087*"}));
    // The copied file lands where destination directory 12 points, under the drivers folder.
    EXPECT_EQ(Line(kUsbDevice) + "    C:\\Windows\\System32\\drivers\\vandrel.sys\n", Printed());
    EXPECT_EQ(0, Run(cmdDriverFiles, {"USB\\NONE"}));
    EXPECT_EQ("", Printed());
}

TEST_F(DriverCommandTest, DriverNodesComeFromTheStoresInfs)
{
    EXPECT_EQ(0, Run(cmdDriverNodes, {"@USB\\VID_8087&PID_095A&MI_00\\6&3A1B2C&0&0000"}));
    EXPECT_EQ(Line(kUsbDevice), Printed());
    // With the store empty, the single enumeration call returns the list's end at once.
    EXPECT_EQ(1u, Calls("SetupDiEnumDriverInfoA")); // none
    ASSERT_EQ(0, Run(cmdDPAdd, {kInfPath}));
    host::SetupReset();
    EXPECT_EQ(0, Run(cmdDriverNodes, {kUsbId, "Root\\WwanTest"}));
    // Output follows the device walk rather than the argument order.
    EXPECT_EQ(Line(kRootDevice) + Line(kUsbDevice), Printed());
    // Each of the two devices yields one node, then the end of its list: two calls each. Details
    // are read once per node.
    EXPECT_EQ(4u, Calls("SetupDiEnumDriverInfoA")); // one node each, and each list's end
    EXPECT_EQ(2u, Calls("SetupDiGetDriverInfoDetailA"));
}

TEST_F(DriverCommandTest, InstallRegistersARootDeviceOfTheInfsClassAndBindsIt)
{
    ASSERT_EQ(0, Run(cmdInstall, {kInfPath, "Root\\WwanTest"}));
    EXPECT_EQ("", Printed());
    // The new device is named after the INF's class.
    const std::u16string created = u"ROOT\\NET\\0000";
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(created));
    // The existing device with the same hardware id is bound by the same install.
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kRootDevice)); // the same id: re-bound too
    EXPECT_EQ("Test Root Device", DriverValue(created, "DriverDesc"));
    bool listed = false;
    for (const host::PnpDeviceView& device : host::PnpDevices())
        if (device.instanceId == created) {
            listed = true;
            EXPECT_EQ(kNetClassGuid, device.classGuid);
            EXPECT_EQ((std::vector<std::u16string>{u"Root\\WwanTest"}), device.hardwareIds);
        }
    EXPECT_TRUE(listed);
    // Removed here so the final count reflects only the two failing installs.
    host::PnpRemoveDevice(created);

    // A device that cannot be made: its error, and nothing on the bus.
    std::string longId(300, 'I');
    EXPECT_EQ(2, Run(cmdInstall, {kInfPath, longId.c_str()}));
    // The 300-character id cannot be registered, and the command prints the last error code in
    // this form.
    EXPECT_EQ("Get Last value = 0x57\n", Printed());
    // An INF without a class: no device at all.
    WriteInf("C:\\Brennick\\noclass.inf", "[Version]\r\nProvider=x\r\n");
    EXPECT_EQ(2, Run(cmdInstall, {"C:\\Brennick\\noclass.inf", "Root\\WwanTest"}));
    EXPECT_EQ("", Printed());
    // Neither failing install left a device on the bus.
    EXPECT_EQ(3u, host::PnpDevices().size()); // the machine as it was
}

} // namespace
} // namespace brennicktest
