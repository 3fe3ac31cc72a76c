// The service's answer to its filter's removal on the whole machine: the user of the first active session
// is warned, and the modem is disabled by its hardware id, which takes its device stack down in order
// while the operating system sees the interface go.
#include <gtest/gtest.h>

#include <host/loader.h>
#include <host/ndis.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/sessions.h>
#include <host/umdf.h>

#include "machine_fixture.h"
#include "system_tools.h"

namespace machinetest
{
namespace
{

using MachineService = MachineTest;

TEST_F(MachineService, TheFiltersRemovalWarnsTheActiveSessionAndTakesTheModemDown)
{
    // The console's user is disconnected; another user works in a remote session.
    host::SessionsSet({{0, "Services", WTSDisconnected, u""},
                       {1, "Console", WTSDisconnected, u"carl"},
                       {3, "RDP-Tcp#0", WTSActive, u"dana"}},
                      1);
    peers::tools::WarningProgramRunsFor(2'000);
    Machine machine;
    ASSERT_TRUE(sim::machine::RunScenario("boot", machine, 120 * kSecond).passed);
    const std::u16string kSerialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    ASSERT_FALSE(host::RegistryValueNames(kSerialComm).empty());

    // Someone else removes the filter; its unload tells the service.
    EXPECT_EQ(0, host::ndis::FilterUninstall(sim::machine::kQuenmarkService));
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10'000;
    for (int i = 0; i < 3000 && host::PnpQueryState(sim::machine::kModemInstance) != host::PnpState::Disabled; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    ASSERT_EQ(host::PnpState::Disabled, host::PnpQueryState(sim::machine::kModemInstance));
    const std::vector<peers::tools::WarningRun> runs = peers::tools::WarningRuns();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(3u, runs[0].sessionId);

    // The stack went down whole: the children with their ports, the bridge with the library, the miniport;
    // the operating system let go of the device and the service saw its interface go.
    EXPECT_TRUE(host::RegistryValueNames(kSerialComm).empty());
    EXPECT_EQ(nullptr, host::umdf::HostProcessOf(sim::machine::kModemInstance));
    EXPECT_EQ(nullptr, host::DriverFind(sim::machine::kTaluvoService));
    for (int i = 0; i < 500 && Machine::ServiceLogged("OnInterfaceRemoval:") == 0; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_FALSE(machine.InterfaceShown());
    EXPECT_EQ(1u, Machine::ServiceLogged("OnInterfaceRemoval:"));

    machine.Stop();
    for (const sim::machine::MachineLeak& leak : Machine::Leaks())
        ADD_FAILURE() << leak.image << ": " << leak.tag << " " << leak.bytes << " bytes";
}

} // namespace
} // namespace machinetest
