// A bus driver's child list: the PnP manager creates, starts, powers and removes children on its own
// thread, builds their stacks from the match entries of their hardware ids, and tells remote targets
// opened on a child's stack of its removal.
#include "fxstack.h"

#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <ntstrsafe.h>
#include <wdm.h>

#include <algorithm>

namespace
{

constexpr std::u16string_view kBus = u"TEST\\FXBUS\\0";
constexpr std::u16string_view kBusId = u"TEST\\FXBUS";
constexpr LONGLONG kLimit = 10000 * fxtest::kMs;

std::u16string ChildHardwareId(ULONG id)
{
    return id < 10 ? u"TEST\\FXCHILD0" + std::u16string(1, char16_t(u'0' + id))
                   : u"TEST\\FXCHILD" + std::u16string(1, char16_t(u'0' + id / 10)) + char16_t(u'0' + id % 10);
}

std::optional<host::PnpDeviceView> Child(ULONG id)
{
    for (auto& device : host::PnpDevices())
        if (device.hardwareIds.size() == 1 && device.hardwareIds[0] == ChildHardwareId(id))
            return device;
    return std::nullopt;
}

class ChildListTest : public fxtest::StackTest
{
  protected:
    void SetUp() override
    {
        Service(u"FxBus", WWAN_FXBUS_IMAGE);
        Service(u"FxLower", WWAN_FXLOWER_IMAGE);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kBusId, u"FxBus"));
        for (ULONG id : {1u, 2u})
            ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(ChildHardwareId(id), u"FxLower"));
        host::TraceClear();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({std::u16string(kBus), {std::u16string(kBusId)}, {}}));
        auto paths = host::IoInterfaceList(GUID_FXTEST_INTERFACE);
        ASSERT_EQ(1u, paths.size());
        ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(paths[0], &bus_));
    }

    void TearDown() override
    {
        if (bus_ != nullptr)
            host::IoClose(bus_);
        if (host::PnpQueryState(kBus) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kBus));
        }
        host::Quiesce();
        for (ULONG id : {1u, 2u})
            EXPECT_FALSE(Child(id).has_value());
        EXPECT_EQ(nullptr, host::DriverFind(u"FxBus"));
        EXPECT_EQ(nullptr, host::DriverFind(u"FxLower"));
    }

    NTSTATUS Bus(ULONG code, ULONG id)
    {
        ULONG result = 0;
        ULONG_PTR returned = 0;
        NTSTATUS status = host::IoDeviceControl(bus_, code, &id, sizeof(id), &result, sizeof(result), &returned);
        return NT_SUCCESS(status) ? static_cast<NTSTATUS>(result) : status;
    }

    std::vector<ULONG> List()
    {
        ULONG ids[8] = {};
        ULONG_PTR returned = 0;
        EXPECT_EQ(STATUS_SUCCESS, host::IoDeviceControl(bus_, IOCTL_FXBUS_LIST, nullptr, 0, ids, sizeof(ids), &returned));
        return std::vector<ULONG>(ids, ids + returned / sizeof(ULONG));
    }

    static bool Started(ULONG id)
    {
        auto child = Child(id);
        return child && child->state == host::PnpState::Started;
    }

    static bool Gone(ULONG id) { return !Child(id).has_value(); }

    static bool Await(const std::function<bool()>& done) { return hosttest::WaitUntil(done, kLimit, fxtest::kMs); }

    static bool Traced(const fxtest::Calls& calls, const std::string& call)
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    static size_t IndexOf(const fxtest::Calls& calls, const std::string& call)
    {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    }

    HANDLE bus_ = nullptr;
};

TEST_F(ChildListTest, APluggedChildIsCreatedOnThePnpThreadWithItsIdentityAndStack)
{
    Take();
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_TRUE(Await([] { return Started(1); }));
    auto calls = Take();
    // The create-device callback never runs inside the caller.
    EXPECT_TRUE(Traced(calls, "FxBus:CreateChild 1 caller=0"));
    EXPECT_TRUE(Traced(calls, "FxBus:ChildD0Entry 1 5")); // from D3-final
    EXPECT_TRUE(Traced(calls, "FxLower:DeviceAdd"));

    auto child = Child(1);
    EXPECT_EQ(std::u16string(kBus), child->parentInstanceId);
    EXPECT_EQ(std::vector<std::u16string>{u"TEST\\FXCHILD"}, child->compatibleIds);
    EXPECT_EQ(u"01", child->instanceId.substr(child->instanceId.size() - 2));
    EXPECT_FALSE(host::PnpDriverKey(child->instanceId).empty());
    EXPECT_EQ(std::vector<ULONG>{1}, List());

    // A second plug of the same description makes no second child.
    EXPECT_EQ(STATUS_OBJECT_NAME_EXISTS, Bus(IOCTL_FXBUS_PLUG, 1));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 2));
    ASSERT_TRUE(Await([] { return Started(2); }));
    EXPECT_EQ((std::vector<ULONG>{1, 2}), List());
}

TEST_F(ChildListTest, MissingAndEjectedChildrenGoWithTheirStacks)
{
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 2));
    ASSERT_TRUE(Await([] { return Started(1) && Started(2); }));
    Take();
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_MISSING, 1));
    EXPECT_EQ(TRUE, Bus(IOCTL_FXBUS_EJECT, 2));
    ASSERT_TRUE(Await([] { return Gone(1) && Gone(2); }));
    auto calls = Take();
    // The driver above goes before the PDO's own cleanup.
    EXPECT_LT(IndexOf(calls, "FxLower:DeviceCleanup"), IndexOf(calls, "FxBus:ChildCleanup 1"));
    EXPECT_TRUE(Traced(calls, "FxBus:ChildCleanup 2"));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Bus(IOCTL_FXBUS_MISSING, 1));
    EXPECT_EQ(FALSE, Bus(IOCTL_FXBUS_EJECT, 1));
    // A child may be plugged again once it is gone.
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    EXPECT_TRUE(Await([] { return Started(1); }));
}

// A bus driver keeps an iteration open while it uses a child it found: an eject or a plug made meanwhile
// waits for the iteration's end, and a child not created yet is not handed out without its device.
TEST_F(ChildListTest, ChangesMadeDuringAnIterationWaitForItsEnd)
{
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_TRUE(Await([] { return Started(1); }));
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_HOLD_ITERATION, 1));
    EXPECT_EQ(TRUE, Bus(IOCTL_FXBUS_EJECT, 1));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 2));
    EXPECT_FALSE(
        hosttest::WaitUntil([] { return Gone(1) || Child(2).has_value(); }, 1000 * fxtest::kMs, fxtest::kMs));
    EXPECT_TRUE(Started(1));
    // Child 2 is in the list, pending, with no device yet: the iteration skips it.
    EXPECT_EQ(std::vector<ULONG>{1}, List());
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_HOLD_ITERATION, 0));
    EXPECT_TRUE(Await([] { return Gone(1) && Started(2); }));
    EXPECT_EQ(std::vector<ULONG>{2}, List());
}

TEST_F(ChildListTest, ARemoteTargetOnAChildHearsOfItsRemovalAndMayVetoIt)
{
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_TRUE(Await([] { return Started(1); }));
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_OPEN_TARGET, 1));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PING_TARGET, 1));
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_VETO, 1));
    Take();

    // A veto keeps the child's stack; the drivers are not asked, and the target that vetoed keeps its
    // open file.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, host::PnpDisable(ChildHardwareId(1)));
    auto calls = Take();
    EXPECT_EQ((fxtest::Calls{"FxBus:TargetQueryRemove veto=1"}), calls);
    EXPECT_TRUE(Started(1));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PING_TARGET, 1));

    // Without the veto the target is asked first and lets it go.
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_VETO, 0));
    std::u16string instance = Child(1)->instanceId;
    EXPECT_EQ(STATUS_SUCCESS, host::PnpDisable(ChildHardwareId(1)));
    calls = Take();
    ASSERT_TRUE(Traced(calls, "FxBus:TargetQueryRemove veto=0"));
    EXPECT_LT(IndexOf(calls, "FxBus:TargetQueryRemove veto=0"), IndexOf(calls, "FxLower:D0Exit 5"));
    EXPECT_TRUE(Traced(calls, "FxBus:TargetRemoveComplete"));
    // The PDO stays and left D0 for good; enabling starts it again from D3-final.
    EXPECT_TRUE(Traced(calls, "FxBus:ChildD0Exit 1 5 a0"));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(instance));
    EXPECT_EQ(STATUS_SUCCESS, host::PnpEnable(ChildHardwareId(1)));
    EXPECT_TRUE(Traced(Take(), "FxBus:ChildD0Entry 1 5"));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_OPEN_TARGET, 1));
    EXPECT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PING_TARGET, 1));
}

TEST_F(ChildListTest, ChildrenLeaveD0BeforeTheirParentEnterAfterItAndKeepItFromIdling)
{
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_TRUE(Await([] { return Started(1); }));
    Take();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemHibernate));
    auto calls = Take();
    ASSERT_TRUE(Traced(calls, "FxBus:ChildD0Exit 1 4 a3")); // D3 for hibernation
    EXPECT_LT(IndexOf(calls, "FxBus:ChildD0Exit 1 4 a3"), IndexOf(calls, "FxBus:BusD0Exit 4"));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    calls = Take();
    ASSERT_TRUE(Traced(calls, "FxBus:ChildD0Entry 1 4"));
    EXPECT_LT(IndexOf(calls, "FxBus:BusD0Entry 4"), IndexOf(calls, "FxBus:ChildD0Entry 1 4"));
    EXPECT_EQ(STATUS_DEVICE_BUSY, host::PnpIdleNow(kBus));
}

TEST_F(ChildListTest, ChildrenGoWithTheirParent)
{
    ASSERT_EQ(STATUS_SUCCESS, Bus(IOCTL_FXBUS_PLUG, 1));
    ASSERT_TRUE(Await([] { return Started(1); }));
    Take();
    host::IoClose(bus_);
    bus_ = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kBus));
    auto calls = Take();
    EXPECT_LT(IndexOf(calls, "FxBus:ChildCleanup 1"), IndexOf(calls, "FxBus:BusD0Exit 5"));
    EXPECT_TRUE(Gone(1));
}

TEST(DeviceInterfaces, AreListedPerPdoAsAMultiStringTheCallerFrees)
{
    const GUID none = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
    PZZWSTR list = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceInterfaces(&none, nullptr, 0, &list));
    EXPECT_EQ(0, list[0]);
    ExFreePool(list);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, IoGetDeviceInterfaces(nullptr, nullptr, 0, &list));
}

TEST(UnicodeStringPrintf, FillsTheCountedStringWithoutATerminator)
{
    WCHAR buffer[4];
    UNICODE_STRING text = {0, sizeof(buffer), buffer};
    EXPECT_EQ(STATUS_SUCCESS, RtlUnicodeStringPrintf(&text, u"%02d", 7));
    EXPECT_EQ(4, text.Length);
    EXPECT_EQ(u'0', buffer[0]);
    EXPECT_EQ(u'7', buffer[1]);
    EXPECT_EQ(STATUS_SUCCESS, RtlUnicodeStringPrintf(&text, u"%d", 1234)); // exactly full
    EXPECT_EQ(8, text.Length);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, RtlUnicodeStringPrintf(&text, u"%d", 12345));
    EXPECT_EQ(8, text.Length);
    EXPECT_EQ(u'4', buffer[3]);
}

} // namespace
