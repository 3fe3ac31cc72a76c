// The modem going away in the middle of traffic on the whole machine, every deliverable loaded from its
// image: the link dropped and the device surprise-removed, or the modem crashed, with and without a RAM
// dump configured. Whatever a deliverable accepted is completed once, nothing is left behind, and the
// package comes back and carries traffic.
#include "machine_mid_traffic.h"

#include <host/registry.h>
#include <windows.h>

#include <cfgmgr32.h>

#include "DeviceIoctl.h"
#include "Registry.h"

namespace machinetest
{
namespace
{

using MidTraffic = MachineMidTraffic;

// The link drops under traffic with an AT write going into it and the device is surprise-removed; the
// modem plugged again and powered anew boots to ready.
TEST_F(MidTraffic, SurpriseRemovalMidTrafficLosesNothingAndRecovers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
    ASSERT_NO_FATAL_FAILURE(RemoveMidTraffic(flight));
    ExpectTrafficFlows();
}

// The modem raises an exception under traffic and the reset of the function brings it back.
TEST_F(MidTraffic, ModemCrashMidTrafficLosesNothingAndRecovers)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
    ASSERT_NO_FATAL_FAILURE(CrashMidTraffic(flight));
    ExpectTrafficFlows();
}

// The modem device's interface, opened as the dump tool opens it.
HANDLE OpenModemInterface()
{
    GUID guid = GUID_DEVINTERFACE_WWAN_MODEM;
    ULONG size = 0;
    EXPECT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &guid, nullptr,
                                                             CM_GET_DEVICE_INTERFACE_LIST_PRESENT));
    std::vector<char> list(size + 1);
    EXPECT_EQ(CR_SUCCESS, CM_Get_Device_Interface_ListA(&guid, nullptr, list.data(), size,
                                                        CM_GET_DEVICE_INTERFACE_LIST_PRESENT));
    return CreateFileA(list.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The same with a full RAM dump configured: the driver keeps the crashed modem until the dump tool,
// having taken the dump, asks for the platform reset; the crash marked the next start for the dump,
// the modem boots normally instead, that start ends in another reset, and the package is back.
TEST_F(MidTraffic, ModemCrashWithARamDumpConfiguredLosesNothingAndRecovers)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", 0));
    sim::machine::MachineConfig config;
    config.driverKeyValues = {{u"WWANCDConfig", 1}};
    ASSERT_NO_FATAL_FAILURE(Start(std::move(config)));
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(BeginTraffic(flight));
    TraceWatch dump({"ready after a dump: reset"});
    ASSERT_NO_FATAL_FAILURE(CrashMidTraffic(
        flight,
        [] {
            HANDLE tool = OpenModemInterface();
            ASSERT_NE(INVALID_HANDLE_VALUE, tool);
            // The driver takes its codes with buffers both ways.
            char in = 0, out = 0;
            DWORD returned = 0;
            EXPECT_TRUE(
                DeviceIoControl(tool, IOCTL_MBB_DUMP_PLATFORM_RESET, &in, 1, &out, 1, &returned, nullptr))
                << GetLastError();
            CloseHandle(tool);
        },
        "ready after a dump: reset"));
    ASSERT_TRUE(WaitFor([&] { return dump.Seen(0); }, 60 * kSecond));
    EXPECT_EQ(0u, hosttest::RegistryDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
    ExpectTrafficFlows();
}

} // namespace
} // namespace machinetest
