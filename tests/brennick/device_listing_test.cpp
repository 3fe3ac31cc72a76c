// The listing commands and the hardware-id edits over a machine with the modem (its function driver and
// the bridge below it), a COM port, a root-enumerated device and a USB interface.
#include "device_machine.h"

#include <cfgmgr32.h>

namespace brennicktest
{
namespace
{

// Adds expected-output builders to the machine so tests can compare whole printed listings.
class Listing : public DeviceMachine
{
  protected:
    // The modem's description comes from its match entry. The COM port's line carries the port
    // name after its description.
    static std::string ModemLine() { return Line(kModemDevice, "Modem PCIe Interface"); }
    static std::string ComLine() { return Line(kComDevice, "Modem AT Port (COM3)"); }

    // Each id is indented four spaces and ends with a newline, as under a device line in the
    // listings.
    static std::string Ids(std::initializer_list<const char*> ids)
    {
        std::string text;
        for (const char* id : ids)
            text += std::string("    ") + id + "\n";
        return text;
    }
};

struct FindCase {
    const char* name;
    std::vector<const char*> arguments;
    const char* machine;
    int result;
    // Indexes into the expected lines, in the order the commands print the devices.
    std::vector<int> devices; // 0 modem, 1 COM port, 2 root device, 3 USB interface, in that order
};

void PrintTo(const FindCase& c, std::ostream* out)
{
    *out << c.name;
}

class Find : public Listing, public testing::WithParamInterface<FindCase>
{
};

TEST_P(Find, ListsTheMatchingDevicesByName)
{
    // The root device and the USB interface have no driver, so their lines carry no description.
    const std::string lines[] = {ModemLine(), ComLine(), Line(kRootDevice), Line(kUsbDevice)};
    std::string expected;
    for (int device : GetParam().devices)
        expected += lines[device];
    // find and findall are run in turn with the same arguments and must agree. Printed() empties
    // the capture between them.
    for (DeviceCommandHandler handler : {cmdFind, cmdFindAll}) {
        EXPECT_EQ(GetParam().result, Run(handler, GetParam().arguments, GetParam().machine));
        EXPECT_EQ(expected, Printed());
    }
}

// "PCI\\VEN_14C3&DEV_4D7" is shorter than the modem's id and has no '*', so it matches nothing. A
// remote machine gives 2 here, not the usage result 3.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Find,
    testing::Values(FindCase{"All", {"*"}, nullptr, 0, {0, 1, 2, 3}},
                    FindCase{"UsbInterfaceByWildcard", {"usb\\vid_8087*&mi_00"}, nullptr, 0, {3}},
                    FindCase{"ByCompatibleId", {"PCI\\CC_0D40"}, nullptr, 0, {0}},
                    FindCase{"ByClass", {"=Ports"}, nullptr, 0, {1}},
                    FindCase{"ByInstanceId", {"@ROOT\\*"}, nullptr, 0, {2}},
                    FindCase{"LongerIdDoesNotMatch", {"PCI\\VEN_14C3&DEV_4D7"}, nullptr, 0, {}},
                    FindCase{"NoArguments", {}, nullptr, 3, {}},
                    FindCase{"RemoteMachine", {"*"}, "\\\\far", 2, {}}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST_F(Listing, ADisabledDeviceIsStillFoundWithItsIdsAndItsState)
{
    ASSERT_EQ(0, Run(cmdDisable, {"PCI\\VEN_14C3&DEV_4D75"}));
    ASSERT_EQ(Line(kModemDevice, "Disabled"), Printed());
    EXPECT_EQ(0, Run(cmdFind, {"PCI\\VEN_14C3&DEV_4D75"}));
    EXPECT_EQ(ModemLine(), Printed());
    // hwids prints the hardware ids, then the compatible ids, under each device. The root device
    // has only its one hardware id.
    EXPECT_EQ(0, Run(cmdHwIds, {"PCI\\VEN_14C3&DEV_4D75", "@ROOT\\WWANTEST\\0000"}));
    EXPECT_EQ(
        ModemLine() +
            Ids({"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00", "PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3",
                 "PCI\\VEN_14C3&DEV_4D75", "PCI\\VEN_14C3&CC_0D4000", "PCI\\CC_0D40"}) +
            Line(kRootDevice) + Ids({"Root\\WwanTest"}),
        Printed());
    // The state lines come from the message table, which the executable lacks: the device lines remain.
    EXPECT_EQ(0, Run(cmdStatus, {"*"}));
    EXPECT_EQ(ModemLine() + ComLine() + Line(kRootDevice) + Line(kUsbDevice), Printed());
}

// The node status the status command reports from, for each kind of device.
TEST_F(Listing, NodeStatusTellsStartedDisabledDriverlessAndGoneApart)
{
    // The USB interface is disabled first so that its problem code reads CM_PROB_DISABLED.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisableInstance(kUsbDevice));
    struct {
        const std::u16string& instance;
        ULONG status;
        ULONG problem;
    } const cases[] = {
        {kModemDevice, DN_DRIVER_LOADED | DN_STARTED | DN_DISABLEABLE, 0},
        {kRootDevice, DN_ROOT_ENUMERATED | DN_HAS_PROBLEM | DN_DISABLEABLE, CM_PROB_FAILED_INSTALL},
        {kUsbDevice, DN_HAS_PROBLEM | DN_DISABLEABLE, CM_PROB_DISABLED},
    };
    for (const auto& c : cases) {
        DEVINST node = 0;
        // The narrowed string is a temporary that lives to the end of this full expression, which
        // covers the call.
        ASSERT_EQ(CR_SUCCESS,
                  CM_Locate_DevNode_ExA(&node, const_cast<char*>(Narrow(c.instance).c_str()), 0, nullptr));
        ULONG status = 0;
        ULONG problem = 0;
        EXPECT_EQ(CR_SUCCESS, CM_Get_DevNode_Status_Ex(&status, &problem, node, 0, nullptr))
            << Narrow(c.instance);
        EXPECT_EQ(c.status, status) << Narrow(c.instance);
        EXPECT_EQ(c.problem, problem) << Narrow(c.instance);
    }
    DEVINST com = 0;
    ASSERT_EQ(CR_SUCCESS,
              CM_Locate_DevNode_ExA(&com, const_cast<char*>(Narrow(kComDevice).c_str()), 0, nullptr));
    // The node handle was taken before the removal. It does not keep the device alive, so the
    // status query then fails.
    host::PnpRemoveDevice(kComDevice);
    ULONG status = 0;
    ULONG problem = 0;
    EXPECT_EQ(CR_NO_SUCH_DEVNODE, CM_Get_DevNode_Status_Ex(&status, &problem, com, 0, nullptr));
}

TEST_F(Listing, StackShowsTheClassFiltersTheFunctionDriverAndTheBridgeBelowIt)
{
    // The class's UpperFilters and LowerFilters are written under its class key. stack prints the
    // upper filters, the function service, then the lower filters: the class's first, then the
    // device's "Ostravel".
    std::u16string classKey = std::u16string(host::kClassKey) + u"\\" + kNetClassGuid;
    host::RegistrySetMultiString(classKey, u"UpperFilters", {u"NetUpper"});
    host::RegistrySetMultiString(classKey, u"LowerFilters", {u"NetLower"});
    EXPECT_EQ(0, Run(cmdStack, {"PCI\\VEN_14C3&DEV_4D75", "@ROOT\\WWANTEST\\0000"}));
    EXPECT_EQ(ModemLine() + Ids({"NetUpper", "Taluvo", "NetLower", "Ostravel"}) + Line(kRootDevice),
              Printed());
}

TEST_F(Listing, ResourcesAreTheBusAssignmentWhileStartedAndAfter)
{
    // The expected ranges come from kModemWindows, each printed as start to start plus length
    // minus one. 0xE0000000 + 0x100000 - 1 gives e00fffff, and 0xE0100000 + 0x8000 - 1 gives
    // e0107fff. The interrupt line is 16.
    const std::string modem =
        ModemLine() + "    MEM : e0000000-e00fffff\n" + "    MEM : e0100000-e0107fff\n" + "    IRQ : 16\n";
    EXPECT_EQ(0, Run(cmdResources, {"PCI\\VEN_14C3&DEV_4D75", "USB\\*"}));
    // The USB interface has no assigned resources, so only its line appears.
    EXPECT_EQ(modem + Line(kUsbDevice), Printed());
    // Disabled, the device has no allocated configuration left; its boot configuration is the same.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisableInstance(kModemDevice));
    DEVINST node = 0;
    ASSERT_EQ(CR_SUCCESS,
              CM_Locate_DevNode_ExA(&node, const_cast<char*>(Narrow(kModemDevice).c_str()), 0, nullptr));
    LOG_CONF configuration = 0;
    EXPECT_EQ(CR_NO_MORE_LOG_CONF, CM_Get_First_Log_Conf_Ex(&configuration, node, ALLOC_LOG_CONF, nullptr));
    // With no allocated configuration left, the same ranges still print, so the command also reads
    // the boot configuration.
    EXPECT_EQ(0, Run(cmdResources, {"PCI\\VEN_14C3&DEV_4D75"}));
    EXPECT_EQ(modem, Printed());
}

TEST_F(Listing, ClassesAndTheirDevices)
{
    EXPECT_EQ(0, Run(cmdClasses, {}));
    // Each class name is left-aligned in a fixed-width column, followed by ": " and its
    // description.
    EXPECT_EQ("Net                 : Network adapters\n"
              "System              : System devices\n"
              "Ports               : Ports (COM & LPT)\n"
              "Modem               : Modems\n"
              "USB                 : Universal Serial Bus controllers\n",
              Printed());
    // Class names are matched without case, and an unknown name is skipped. Output follows the
    // argument order: "ports" gives the COM port, "Modem" has no devices, and "Net" gives the
    // modem.
    EXPECT_EQ(0, Run(cmdListClass, {"ports", "Nothing", "Modem", "Net"}));
    EXPECT_EQ(ComLine() + ModemLine(), Printed());
    // With no class named the result is 3. For another machine both commands fail with 2 and print
    // nothing.
    EXPECT_EQ(3, Run(cmdListClass, {}));
    for (DeviceCommandHandler handler : {cmdClasses, cmdListClass}) {
        EXPECT_EQ(2, Run(handler, {"Net"}, "\\\\far"));
    }
    EXPECT_EQ("", Printed());
}

struct EditCase {
    const char* name;
    std::vector<const char*> edits;
    // The expected list after the edits are applied, in order.
    const char* result; // the list, joined by ","; null: the property is gone
};

void PrintTo(const EditCase& c, std::ostream* out)
{
    *out << c.name;
}

class SetHwid : public Listing, public testing::WithParamInterface<EditCase>
{
};

TEST_P(SetHwid, EditsTheRootDevicesIdsInOrder)
{
    // "*" selects every device, and ":=" ends the pattern and starts the edits. Only the
    // root-enumerated device is printed and changed.
    std::vector<const char*> arguments = {"*", ":="};
    arguments.insert(arguments.end(), GetParam().edits.begin(), GetParam().edits.end());
    EXPECT_EQ(0, Run(cmdSetHwid, arguments));
    const char* ids = GetParam().result;
    EXPECT_EQ(Line(kRootDevice, ids != nullptr ? ids : ""), Printed());
    // The stored value is read back from the device's instance key.
    auto stored = host::RegistryGetValue(InstanceKey(kRootDevice), u"HardwareID");
    if (ids == nullptr) {
        EXPECT_FALSE(stored.has_value());
        EXPECT_EQ(0, Run(cmdHwIds, {"@ROOT\\WWANTEST\\0000"}));
        EXPECT_EQ(Line(kRootDevice), Printed());
        return;
    }
    // The new list is what the device is found by; the other devices kept theirs.
    std::string first(ids, strcspn(ids, ","));
    EXPECT_EQ(0, Run(cmdFind, {first.c_str()}));
    EXPECT_EQ(Line(kRootDevice), Printed());
    EXPECT_EQ(0, Run(cmdFind, {"PCI\\VEN_14C3&DEV_4D75", "WWAN\\VEN_14C3&COM_AT"}));
    EXPECT_EQ(ModemLine() + ComLine(), Printed());
}

// A bare id goes last unless it follows a '+' insert, in which case it goes right after the last
// inserted id. Trace the "moved" case: "-root\\wwantest" moves the existing id to the end with the
// new spelling; "A" is appended after it; "+a" matches "A" without regard to case and moves it to
// the front as "a". Removing an absent id changes nothing, and removing the only id deletes the
// value.
INSTANTIATE_TEST_SUITE_P(
    Edits, SetHwid,
    testing::Values(EditCase{"Replace", {"=A", "B"}, "A,B"}, EditCase{"First", {"+A"}, "A,Root\\WwanTest"},
                    EditCase{"Last", {"-A"}, "Root\\WwanTest,A"},
                    EditCase{"BareWithoutInsertGoesLast", {"B", "C"}, "Root\\WwanTest,B,C"},
                    EditCase{"BareFollowsTheLastInserted", {"+A", "B", "C"}, "A,B,C,Root\\WwanTest"},
                    EditCase{
                        "PresentIdIsMovedNotRepeated", {"-root\\wwantest", "A", "+a"}, "a,root\\wwantest"},
                    EditCase{"RemoveAnother", {"+A", "!B"}, "A,Root\\WwanTest"},
                    EditCase{"EmptyListDeletesTheProperty", {"!ROOT\\WWANTEST"}, nullptr}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST_F(Listing, SetHwidUsageIsCheckedBeforeAnyDevice)
{
    const std::vector<std::vector<const char*>> usage = {
        {"*"}, {":=", "+A"}, {"*", ":="}, {"*", ":=", "+"}, {"*", ":=", "A", "!"}, {"*", ":=", ""}};
    for (const auto& arguments : usage)
        EXPECT_EQ(3, Run(cmdSetHwid, arguments)) << arguments.size();
    EXPECT_EQ(2, Run(cmdSetHwid, {"*", ":=", "+A"}, "\\\\far"));
    EXPECT_EQ("", Printed());
    EXPECT_EQ((std::vector<std::u16string>{u"Root\\WwanTest"}),
              host::PnpDevices()[2].hardwareIds); // the bus's view never changes
    auto stored = host::RegistryGetValue(InstanceKey(kRootDevice), u"HardwareID");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(
        std::u16string(u"Root\\WwanTest") + u'\0' + u'\0',
        std::u16string(reinterpret_cast<const char16_t*>(stored->data.data()), stored->data.size() / 2));
}

} // namespace
} // namespace brennicktest
