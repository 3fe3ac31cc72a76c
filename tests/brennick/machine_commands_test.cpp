// The machine commands (restart of the machine, re-enumeration, device restart and removal), the
// location-sensor probe and machine names, over the device machine.
#include "device_machine.h"

#include <winuser.h>

namespace brennicktest
{
namespace
{

class MachineCommands : public DeviceMachine
{
};

TEST_F(MachineCommands, RebootAsksForARestartWithTheShutdownPrivilege)
{
    EXPECT_EQ(0, Run(cmdReboot, {}));
    EXPECT_EQ("", Printed());
    // cmdReboot asks for one restart of this machine (empty machine name), with no message, no
    // delay and no forced closing, under the reason code shown, after enabling
    // SeShutdownPrivilege; it prints nothing.
    auto requests = host::ShutdownRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("", requests[0].machine);
    EXPECT_EQ("", requests[0].message);
    EXPECT_EQ(0u, requests[0].timeout);
    EXPECT_FALSE(requests[0].forceAppsClosed);
    EXPECT_TRUE(requests[0].reboot);
    EXPECT_EQ(0x80010002u, requests[0].reason);
    EXPECT_TRUE(requests[0].granted);
    auto adjustments = host::PrivilegeAdjustments();
    ASSERT_EQ(1u, adjustments.size());
    EXPECT_EQ("SeShutdownPrivilege", adjustments[0].privilege);
    EXPECT_TRUE(adjustments[0].enabled);
    // The routine alone does the same.
    EXPECT_TRUE(RestartMachine());
    EXPECT_EQ(2u, host::ShutdownRequests().size());
}

TEST_F(MachineCommands, RebootRefusedOrForAnotherMachine)
{
    // A remote machine gives 3 before any request is made.
    EXPECT_EQ(3, Run(cmdReboot, {}, "\\\\far"));
    EXPECT_TRUE(host::ShutdownRequests().empty());
    host::PrivilegeRemove("SeShutdownPrivilege");
    // Without the privilege the request is still made but not granted, and the command gives 2.
    EXPECT_EQ(2, Run(cmdReboot, {}));
    auto requests = host::ShutdownRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_FALSE(requests[0].granted);
    EXPECT_FALSE(RestartMachine());
    // RestartMachine leaves the privilege error as the last error.
    EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD, GetLastError());
}

TEST_F(MachineCommands, RescanStartsADeviceWhoseDriverCameSince)
{
    ASSERT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kRootDevice));
    // Installing a driver that matches the root device does not start it; only the rescan does.
    Install(u"Root\\WwanTest", u"Vandrel", {}, u"{4d36e97d-e325-11ce-bfc1-08002be10318}",
            u"Test Root Device");
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kRootDevice));
    // No remote machine can be reached: nothing is re-enumerated.
    EXPECT_EQ(2, Run(cmdRescan, {}, "\\\\far"));
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kRootDevice));
    // A local rescan gives 0 and starts the root device.
    EXPECT_EQ(0, Run(cmdRescan, {}));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kRootDevice));
    // A disabled device stays disabled, and started ones stay as they are.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisableInstance(kComDevice));
    EXPECT_EQ(0, Run(cmdRescan, {}));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kComDevice));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemDevice));
    EXPECT_EQ("", Printed());
}

TEST_F(MachineCommands, RestartAndRemoveLackTheirTextsAndTouchNoDevice)
{
    char text[80] = "x";
    // String resource 3006 is absent: LoadStringA gives 0 and writes an empty string over x.
    EXPECT_EQ(0, LoadStringA(nullptr, 3006, text, sizeof(text)));
    EXPECT_EQ('\0', text[0]);
    // Each handler fails with 2 on * before any setup call, so both devices stay started.
    for (DeviceCommandHandler handler : {cmdRestart, cmdRemove})
        EXPECT_EQ(2, Run(handler, {"*"}));
    EXPECT_TRUE(host::SetupCalls().empty());
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemDevice));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kComDevice));
    EXPECT_EQ("", Printed());
}

TEST_F(MachineCommands, LocationSensorProbeFindsTheFirstKnownSensor)
{
    // With no device described as a known sensor, the probe gives 0 and prints nothing.
    EXPECT_EQ(0, ProbeLocationSensor());
    EXPECT_EQ("", Printed());
    // A sensor without a driver has a problem; a started one has none.
    host::RegistrySetString(InstanceKey(kUsbDevice), u"DeviceDesc", u"Halvik LTE Module Location Sensor");
    EXPECT_EQ(0, ProbeLocationSensor());
    // A match with no device class prints Class:? and still gives 0.
    EXPECT_EQ("Class:?\r\nDesc:Halvik LTE Module Location Sensor\r\n\r\n", Printed());
    host::RegistrySetString(InstanceKey(kComDevice), u"DeviceDesc", u"Nuvesta 5G Module Location Sensor");
    EXPECT_EQ(1, ProbeLocationSensor());
    // Once both devices match, only the started COM device is printed, with its class, and the
    // result is 1.
    EXPECT_EQ("Class:Ports\r\nDesc:Nuvesta 5G Module Location Sensor\r\n\r\n", Printed());
    // Only an exact description counts.
    host::RegistrySetString(InstanceKey(kComDevice), u"DeviceDesc", u"nuvesta 5g module location sensor");
    host::RegistrySetString(InstanceKey(kUsbDevice), u"DeviceDesc", u"Halvik LTE Module Location Sensor 2");
    // A lower-case description and one with a suffix both miss, so nothing is found.
    EXPECT_EQ(0, ProbeLocationSensor());
    EXPECT_EQ("", Printed());
}

// Every command that can work on another machine refuses one: none can be reached from here.
TEST_F(MachineCommands, RemoteMachinesAreRefused)
{
    // The expected result for each command word: disable, enable and reboot give 3, and the rest
    // give 2.
    struct {
        const char* word;
        int result;
    } const cases[] = {{"classes", 2}, {"disable", 3},   {"enable", 3}, {"find", 2},   {"findall", 2},
                       {"hwids", 2},   {"listclass", 2}, {"reboot", 3}, {"rescan", 2}, {"resources", 2},
                       {"sethwid", 2}, {"stack", 2},     {"status", 2}};
    for (const auto& c : cases) {
        // The table ends at a row whose word is null. The loop stops there or at the word, and the
        // assertion catches a word the table lacks.
        const DeviceCommand* row = DeviceCommandTable;
        while (row->word != nullptr && strcmp(row->word, c.word) != 0)
            row++;
        ASSERT_NE(nullptr, row->word);
        std::vector<const char*> arguments = {"Net", "*", ":=", "+A"};
        // Only sethwid gets all four arguments; every other command gets Net and *.
        if (strcmp(c.word, "sethwid") != 0)
            arguments.resize(2);
        EXPECT_EQ(c.result, Run(row->handler, arguments, "\\\\far")) << c.word;
    }
    // No command printed anything, restarted the machine or changed a device.
    EXPECT_EQ("", Printed());
    EXPECT_TRUE(host::ShutdownRequests().empty());
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemDevice));
}

} // namespace
} // namespace brennicktest
