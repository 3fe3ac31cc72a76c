// The device command set over the PnP manager's devices: id patterns, the choice of devices by class,
// instance id and hardware or compatible id, and the state change with its device lines and result.
#include "DeviceCommands.h"
#include "command_streams.h"
#include "service_fixture.h"

#include <host/pnp.h>
#include <host/setup.h>

namespace brennicktest {
namespace {

// One matching case: the id, the pattern it is tested against, and whether the two should match.
struct PatternCase {
    const char* id;
    const char* pattern;
    bool match;
};

// Google Test uses this to name a failing parameter as "id ~ pattern" instead of dumping the
// struct's bytes.
void PrintTo(const PatternCase& patternCase, std::ostream* out)
{
    *out << patternCase.id << " ~ " << patternCase.pattern;
}

class Pattern : public testing::TestWithParam<PatternCase>
{
};

TEST_P(Pattern, Matches)
{
    // GetIdType turns the pattern text into an IdEntry; MatchIdPattern returns a Windows BOOL, so
    // it is compared with TRUE to get a bool for EXPECT_EQ.
    EXPECT_EQ(GetParam().match, MatchIdPattern(GetParam().id, GetIdType(GetParam().pattern)) == TRUE);
}

// The cases show that case is ignored, that an id must end where a pattern without '*' ends, that
// '*' takes any run including an empty one, and that a leading quote makes '*' literal. Trace
// "abb" against "ab*b": the prefix "ab" takes two characters and the last segment "b" must match
// what is left, which it does. With "ab" nothing is left for the last "b", so there is no match.
INSTANTIATE_TEST_SUITE_P(
    Ids, Pattern,
    testing::Values(PatternCase{"pci\\ven_14c3&dev_4d75", "PCI\\VEN_14C3&DEV_4D75", true},
                    PatternCase{"PCI\\VEN_14C3&DEV_4D751", "PCI\\VEN_14C3&DEV_4D75", false},
                    PatternCase{"PCI\\VEN_14C3&DEV_4D75&SUBSYS_0", "PCI\\VEN_14C3&DEV_4D75", false},
                    PatternCase{"usb\\vid_1234&pid_0001&mi_00", "USB\\VID_*&MI_00", true},
                    PatternCase{"USB\\VID_1234&PID_0001&MI_01", "USB\\VID_*&MI_00", false},
                    PatternCase{"A*B", "'A*B", true},
                    PatternCase{"AxB", "'A*B", false},
                    PatternCase{"ab", "ab*b", false}, // the last segment cannot reuse what the prefix took
                    PatternCase{"abb", "ab*b", true},
                    PatternCase{"a", "a*", true},
                    PatternCase{"", "*", true},
                    PatternCase{"abcde", "a*c*e", true},
                    PatternCase{"abcd", "a*c*e", false},
                    PatternCase{"xAyBz", "*a*b*", true},
                    PatternCase{"xbya", "*a*b", false}));

TEST(PatternList, MatchesAnyIdAndNeverWalksPastTheList)
{
    IdEntry modem = GetIdType("PCI\\VEN_14C3&DEV_4D75");
    // Two ids, each with its own NUL, plus the literal's closing NUL, so sizeof covers the whole
    // double-NUL list.
    const char list[] = "PCI\\VEN_14C3&DEV_4D75&SUBSYS_1\0PCI\\VEN_14C3&DEV_4D75\0";
    EXPECT_TRUE(MatchIdListPattern(list, sizeof(list), modem));
    // A null list of size zero matches nothing and is not read.
    EXPECT_FALSE(MatchIdListPattern(nullptr, 0, modem));
    // A list holding only empty ids does not match a non-empty pattern.
    EXPECT_FALSE(MatchIdListPattern("\0", 2, modem));
    // The last id lacks its terminator within the given size: it is not read.
    const char cut[] = {'P', 'C', 'I', '\\', 'X', '\0', 'A', 'B'};
    // "PCI\\X" ends inside the buffer but "AB" has no NUL before the size runs out, so only the
    // first id is compared: here it does not match, and the next check matches it with the case
    // changed.
    EXPECT_FALSE(MatchIdListPattern(cut, sizeof(cut), GetIdType("AB")));
    EXPECT_TRUE(MatchIdListPattern(cut, sizeof(cut), GetIdType("pci\\x")));
    // A leading '@' marks an instance-id pattern. After the quote, '*' is literal, so no wildcard
    // position is recorded.
    EXPECT_TRUE(GetIdType("@'PCI\\*").InstanceId);
    EXPECT_EQ(nullptr, GetIdType("@'PCI\\*").Wild);
}

// kLonger's device id extends the modem's "DEV_4D75" by one digit, so a pattern without '*' must
// not reach it.
const std::u16string kModem = u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&1A2B3C4D&0&00E0";
const std::u16string kUsb0 = u"USB\\VID_1234&PID_0001&MI_00\\6&ABC&0&0000";
const std::u16string kUsb1 = u"USB\\VID_1234&PID_0001&MI_01\\6&ABC&0&0001";
const std::u16string kLonger = u"PCI\\VEN_14C3&DEV_4D751\\4&99&0&0008";
const std::u16string kBattery = u"ACPI\\PNP0C0A\\1";
constexpr char16_t kNetClass[] = u"{4d36e972-e325-11ce-bfc1-08002be10318}";

class DeviceCommandTest : public ServiceFiles, protected CommandStreams
{
  protected:
    // Each device is added without a driver and stays NotStarted. The streams open last so that
    // Printed() holds only what the test's commands wrote.
    void SetUp() override
    {
        ServiceFiles::SetUp();
        Add(kModem,
            {u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00", u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3",
             u"PCI\\VEN_14C3&DEV_4D75"},
            {u"PCI\\VEN_14C3&CC_0D4000", u"PCI\\CC_0D40"});
        Add(kUsb0, {u"usb\\vid_1234&pid_0001&mi_00"}, {u"USB\\Class_02"});
        Add(kUsb1, {u"USB\\VID_1234&PID_0001&MI_01"}, {});
        Add(kLonger, {u"PCI\\VEN_14C3&DEV_4D751"}, {});
        Add(kBattery, {u"ACPI\\PNP0C0A"}, {});
        // The modem is the only device of the network class.
        host::RegistrySetString(std::u16string(host::kEnumKey) + u"\\" + kModem, u"ClassGUID", kNetClass);
        OpenStreams();
    }
    // The streams close before the checks. A nonzero count of live device info lists means some
    // command leaked one. The devices are then removed so the next test starts from an empty bus.
    void TearDown() override
    {
        CloseStreams();
        EXPECT_EQ(0, host::SetupDeviceInfoListsLive());
        for (const std::u16string& instance : {kModem, kUsb0, kUsb1, kLonger, kBattery})
            host::PnpRemoveDevice(instance);
        ServiceFiles::TearDown();
    }

    // STATUS_NOT_FOUND is the expected result because no driver is installed for any of these ids.
    // The ASSERT inside this void helper ends only the helper, not the test.
    static void Add(const std::u16string& instance, std::vector<std::u16string> hardwareIds,
                    std::vector<std::u16string> compatibleIds)
    {
        host::PnpBusDevice device;
        device.instanceId = instance;
        device.hardwareIds = std::move(hardwareIds);
        device.compatibleIds = std::move(compatibleIds);
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice(device)); // on the bus, without a driver
    }

    static int Disable(std::vector<const char*> ids, const char* machine = nullptr)
    {
        // The program name is null and the flags are zero. An empty vector gives argc 0 with
        // whatever data() returns.
        return cmdDisable(nullptr, machine, 0, static_cast<int>(ids.size()), const_cast<char**>(ids.data()));
    }

};

TEST_F(DeviceCommandTest, WithoutIdsOrForAnotherMachineNothingIsTouched)
{
    // Both no ids and a remote machine name give usage result 3 before any setup call is made.
    EXPECT_EQ(3, Disable({}));
    EXPECT_EQ(3, Disable({"PCI\\VEN_14C3&DEV_4D75"}, "\\\\elsewhere"));
    EXPECT_TRUE(host::SetupCalls().empty());
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kModem));
}

TEST_F(DeviceCommandTest, EveryMatchingDeviceIsDisabledAndARestartIsReported)
{
    // The scripted NeedsRestart on kUsb0 makes the command return 1 and print "Disabled on
    // reboot". kUsb1 (MI_01) and kLonger do not match and stay untouched.
    host::SetupScriptPropertyChange(kUsb0, host::PropertyChangeOutcome::NeedsRestart);
    EXPECT_EQ(1, Disable({"PCI\\VEN_14C3&DEV_4D75", "USB\\VID_*&MI_00"}));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kUsb0));
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kUsb1));
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kLonger));
    EXPECT_EQ(Line(kModem, "Disabled") + Line(kUsb0, "Disabled on reboot"), Printed());
    // A disabled device is still present, and disabling it again succeeds.
    EXPECT_EQ(0, Disable({"PCI\\CC_0D40"}));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
}

TEST_F(DeviceCommandTest, NoMatchIsSuccessButAllFailingIsAFailure)
{
    // A pattern matching no device is success with nothing printed.
    EXPECT_EQ(0, Disable({"USB\\VID_FFFF&PID_0000&MI_00"}));
    EXPECT_EQ("", Printed());
    host::SetupScriptPropertyChange(kUsb0, host::PropertyChangeOutcome::Fails);
    host::SetupScriptPropertyChange(kUsb1, host::PropertyChangeOutcome::Fails);
    // Both matched devices fail, so the result is 2 and their states stay unchanged.
    EXPECT_EQ(2, Disable({"USB\\VID_1234*"}));
    EXPECT_EQ(Line(kUsb0, "Disabled Failed") + Line(kUsb1, "Disabled Failed"), Printed());
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kUsb0));
    // One of two failing: the other counts, the result is success.
    EXPECT_EQ(0, Disable({"USB\\VID_1234*", "PCI\\VEN_14C3&DEV_4D75"}));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
}

TEST_F(DeviceCommandTest, InstanceIdsAloneOpenOnlyThoseDevices)
{
    // The char16_t to char copy is exact only because these ids are ASCII.
    std::string modem(kModem.begin(), kModem.end());
    std::string pattern = "@" + modem;
    // The unknown instance id is skipped without a line or an error.
    EXPECT_EQ(0, Disable({pattern.c_str(), "@ROOT\\NOSUCH\\0000"}));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
    auto calls = host::SetupCalls();
    // '@' ids open each device directly, one open per argument including the missing one, and
    // never enumerate a class.
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "SetupDiGetClassDevsExA"));
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "SetupDiOpenDeviceInfoA"));
    EXPECT_EQ(Line(kModem, "Disabled"), Printed());
}

TEST_F(DeviceCommandTest, EnableBringsADisabledDeviceBack)
{
    // The pattern is lowercase to show that enable matches without regard to case, like disable.
    ASSERT_EQ(0, Disable({"ACPI\\PNP0C0A"}));
    const char* ids[] = {"acpi\\pnp0c0a"};
    EXPECT_EQ(0, cmdEnable(nullptr, nullptr, 0, 1, const_cast<char**>(ids)));
    // Enabled again, the battery has no driver, so it returns to NotStarted rather than Started.
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(kBattery));
    EXPECT_EQ(Line(kBattery, "Disabled") + Line(kBattery, "Enable"), Printed());
}

// Counts the devices the walk hands over.
int CountDevice(HDEVINFO, PSP_DEVINFO_DATA, DWORD, LPVOID context)
{
    // The context is the test's counter. Returning 0 lets the walk go on, as the "All" case
    // counting five devices shows.
    ++*static_cast<int*>(context);
    return 0;
}

// classLookupError is the error the class-name lookup is scripted to fail with (0 for none).
// result is what EnumerateMatchingDevices returns, and devices is how many times the callback ran.
struct SelectionCase {
    const char* name;
    std::vector<const char*> arguments;
    DWORD classLookupError;
    int result;
    int devices;
};

void PrintTo(const SelectionCase& selection, std::ostream* out) { *out << selection.name; }

class Selection : public DeviceCommandTest, public testing::WithParamInterface<SelectionCase>
{
};

TEST_P(Selection, ChoosesTheDevices)
{
    host::SetupFailClassLookup(GetParam().classLookupError);
    int devices = 0;
    std::vector<const char*> arguments = GetParam().arguments;
    EXPECT_EQ(GetParam().result, EnumerateMatchingDevices(nullptr, nullptr, DIGCF_PRESENT, static_cast<int>(arguments.size()),
                                                          const_cast<char**>(arguments.data()), CountDevice, &devices));
    EXPECT_EQ(GetParam().devices, devices);
}

// With no arguments the result is 3. An unknown class selects nothing but succeeds. A denied
// lookup fails with 2, while a too-small buffer is not treated as failure. A class together with a
// pattern needs both to hold, so "=Net" with "USB\\*" gives 0. The two compatible ids match kUsb0
// and the modem, and "@USB\\*" matches the instance ids of both USB interfaces.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Selection,
    testing::Values(SelectionCase{"NoArguments", {}, 0, 3, 0},
                    SelectionCase{"All", {"*"}, 0, 0, 5},
                    SelectionCase{"UnknownClass", {"=Nothing", "*"}, 0, 0, 0},
                    SelectionCase{"ClassLookupFails", {"=Net"}, ERROR_ACCESS_DENIED, 2, 0},
                    SelectionCase{"ClassLookupTooSmallIsTolerated", {"=Net"}, ERROR_INSUFFICIENT_BUFFER, 0, 0},
                    SelectionCase{"ClassAlone", {"=Net"}, 0, 0, 1},
                    SelectionCase{"ClassAndPattern", {"=Net", "USB\\*"}, 0, 0, 0},
                    SelectionCase{"CompatibleIds", {"USB\\Class_02", "PCI\\CC_0D40"}, 0, 0, 2},
                    SelectionCase{"InstancePattern", {"@USB\\*"}, 0, 0, 2}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceCommandTest, HelpListsEveryRowOrOneCommandsLongHelp)
{
    std::vector<std::string> words;
    // The table ends at a row with a null word.
    for (const DeviceCommand* row = DeviceCommandTable; row->word != nullptr; row++)
        words.push_back(row->word);
    EXPECT_EQ((std::vector<std::string>{"classes", "disable", "driverfiles", "drivernodes", "enable", "find",
                                        "findall", "help", "hwids", "listclass", "reboot", "rescan", "resources",
                                        "restart", "sethwid", "stack", "status", "update", "updateni", "dp_add",
                                        "dp_delete", "dp_enum", "?"}),
              words);
    // The index is that of the last row, "?", which shares cmdHelp with "help".
    EXPECT_EQ(cmdHelp, DeviceCommandTable[words.size() - 1].handler);
    // The executable has no message table: of the general help, each row's line end remains.
    const std::string rows(words.size(), '\n');
    struct {
        std::vector<const char*> arguments;
        std::string printed;
    } const cases[] = {{{}, rows}, {{"nosuch"}, rows}, {{"help"}, rows}, {{"?"}, rows}, {{"Disable"}, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(0, cmdHelp("devices", nullptr, 0, static_cast<int>(c.arguments.size()),
                             const_cast<char**>(c.arguments.data())));
        EXPECT_EQ(c.printed, Printed());
    }
}

} // namespace
} // namespace brennicktest
