// The COM port device: its name from the installation, its link and serial-device map entry, one
// user-mode handle at a time beside the miniport's kernel-mode opens, and the map entry's removal.
#include <gtest/gtest.h>

#include <windows.h>
#include <wdf.h>

#include "plain_device.h"
#include "vandrel_rig.h"

#include <optional>
#include <vector>

namespace
{

using vandreltest::Child;

HANDLE Open(std::u16string_view port)
{
    std::u16string path = u"\\\\.\\" + std::u16string(port);
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::vector<std::u16string> SerialCommNames()
{
    return host::RegistryValueNames(vandreltest::kSerialCommKey);
}

TEST(PortDevice, ThePortIsListedUnderItsDeviceNameAndOpensByItsName)
{
    Child child;
    ASSERT_EQ(STATUS_SUCCESS, child.Add());
    EXPECT_EQ(u"COM3", child.PortName());
    std::vector<std::u16string> names = SerialCommNames();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].rfind(u"\\Device\\", 0));
    EXPECT_EQ(u"COM3", vandreltest::SerialCommEntry(names[0]).value_or(u""));
    HANDLE port = Open(u"COM3");
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    CloseHandle(port);
    // Neither ejectable nor removable on its own: it goes with the modem.
    host::PnpCapabilities capabilities = host::PnpQueryPnpCapabilities(child.Instance());
    EXPECT_EQ(std::optional<bool>(false), capabilities.ejectSupported);
    EXPECT_EQ(std::optional<bool>(false), capabilities.removable);
    // An orderly removal takes the entry out of the map.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(child.Instance()));
    EXPECT_TRUE(SerialCommNames().empty());
}

TEST(PortDevice, PortNamesUpToNineCharactersAreTakenLongerOrMissingOnesFailTheAdd)
{
    struct Case {
        const char16_t* seeded; // nullptr: the device is not a port, so it has no name
        NTSTATUS add;
    };
    const Case cases[] = {
        {u"COM123456", STATUS_SUCCESS},
        {u"COM1234567", STATUS_BUFFER_OVERFLOW},
        {nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        Child child(c.seeded != nullptr ? std::u16string(vandreltest::kAtHardwareId)
                                        : u"PCI\\VID_8087&PID_0B60",
                    c.seeded != nullptr, u"WWAN\\COMCHILD\\" + std::u16string(1, char16_t(u'1' + n++)));
        if (c.seeded != nullptr)
            child.SeedPortName(c.seeded);
        EXPECT_EQ(c.add, child.Add());
        if (c.add == STATUS_SUCCESS) {
            HANDLE port = Open(c.seeded);
            EXPECT_NE(INVALID_HANDLE_VALUE, port);
            CloseHandle(port);
        }
    }
}

TEST(PortDevice, OneApplicationAtATimeAndTheMiniportsOpensNeverFreeThePort)
{
    Child child;
    ASSERT_EQ(STATUS_SUCCESS, child.Add());
    // The name the instance holds: an earlier case may have seeded it.
    const std::u16string name = child.PortName();
    ASSERT_FALSE(name.empty());
    HANDLE first = Open(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(name));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    // The miniport opens the port's interface from kernel mode, and closes it again (query-remove):
    // neither changes who holds the port.
    WDFDEVICE miniport = plaindevice::Add(u"PortMiniport", u"TEST\\MINIPORT", u"TEST\\MINIPORT\\0");
    ASSERT_NE(nullptr, miniport);
    WDFIOTARGET target = plaindevice::OpenByName(miniport, u"\\DosDevices\\Global\\" + name);
    ASSERT_NE(nullptr, target);
    WdfIoTargetClose(target);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(name));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    CloseHandle(first);
    HANDLE second = Open(name);
    EXPECT_NE(INVALID_HANDLE_VALUE, second);
    CloseHandle(second);
    WdfObjectDelete(target);
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(u"TEST\\MINIPORT\\0"));
}

// A map that refuses the port's entry leaves the port working, and its removal leaves the map as it was.
TEST(PortDevice, APortWhoseMapEntryCannotBeWrittenStillWorksAndItsRemovalLeavesTheMapAlone)
{
    ASSERT_EQ(STATUS_SUCCESS,
              host::RegistrySetString(vandreltest::kSerialCommKey, u"\\Device\\Other", u"COM9"));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDenyWrites(vandreltest::kSerialCommKey));
    Child child;
    ASSERT_EQ(STATUS_SUCCESS, child.Add());
    const std::vector<std::u16string> seeded = {u"\\Device\\Other"};
    EXPECT_EQ(seeded, SerialCommNames());
    {
        vandreltest::Port port(child.PortName());
        ASSERT_EQ(STATUS_SUCCESS, port.Open());
        const std::vector<UCHAR> bytes = vandreltest::Pattern(100);
        ASSERT_EQ(STATUS_SUCCESS, port.Push(bytes));
        EXPECT_EQ(bytes, port.Read(bytes.size()));
    }
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(child.Instance()));
    EXPECT_EQ(seeded, SerialCommNames());
    EXPECT_EQ(u"COM9", vandreltest::SerialCommEntry(u"\\Device\\Other").value_or(u""));
    host::RegistryDenyWrites(vandreltest::kSerialCommKey, false);
    host::RegistryDeleteValue(vandreltest::kSerialCommKey, u"\\Device\\Other");
}

TEST(PortDevice, SurpriseRemovalTakesTheEntryOut)
{
    Child child;
    ASSERT_EQ(STATUS_SUCCESS, child.Add());
    ASSERT_EQ(1u, SerialCommNames().size());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(child.Instance()));
    EXPECT_TRUE(SerialCommNames().empty());
}

} // namespace
