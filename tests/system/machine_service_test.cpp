// The service's answer to its filter's removal on the whole machine: the user of the first active session
// is warned, and the modem is disabled by its hardware id, which takes its device stack down in order
// while the operating system sees the interface go. Its reinstall of the filter when the package carries
// another version than the one recorded: the real filter leaves the modem and comes back bound to the
// miniport, with no warning; an installation that fails then warns and disables.
#include <gtest/gtest.h>

#include <host/loader.h>
#include <host/ndis.h>
#include <host/pnp.h>
#include <host/programs.h>
#include <host/registry.h>
#include <host/services.h>
#include <host/sessions.h>
#include <host/umdf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "miniport_edge.h"
#include "sim/modem/firmware.h"
#include "system_tools.h"

namespace machinetest
{
namespace
{

constexpr char kDisabled[] = "[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0";

class MachineService : public MachineTest
{
  protected:
    // Waits in steps of 10 ms of host time, up to `limit`.
    static bool Until(const std::function<bool()>& done, LONGLONG limit = 60 * kSecond)
    {
        LARGE_INTEGER step;
        step.QuadPart = -10 * 10'000;
        for (LONGLONG waited = 0; !done(); waited += 10 * 10'000) {
            if (waited >= limit)
                return false;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        return true;
    }
    // The command lines created since the `from`th creation.
    static std::vector<std::string> CommandLinesSince(size_t from)
    {
        std::vector<std::string> lines;
        const std::vector<host::ProcessCreation> creations = host::ProcessCreations();
        for (size_t i = from; i < creations.size(); i++)
            lines.push_back(creations[i].commandLine);
        return lines;
    }
    // The booted machine's service restarted over a recorded filter version older than its package's,
    // the console's user logged on; `from_` is the number of process creations before the restart.
    void RestartOverAnOlderVersion(Machine& machine, bool installFails)
    {
        host::SessionsSet({{0, "Services", WTSDisconnected, u""}, {1, "Console", WTSActive, u"carl"}}, 1);
        peers::tools::WarningProgramRunsFor(2'000);
        ASSERT_TRUE(machine.Start(120 * kSecond)) << machine.Failed()->name << ": " << machine.Failed()->why;
        if (installFails)
            peers::tools::NetcfgFailNext(peers::tools::NetcfgRun::Install);
        package_ = Machine::InstalledFilterVersion();
        ASSERT_FALSE(package_.empty());
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  host::ServiceControl(sim::machine::kBrennickService, SERVICE_CONTROL_STOP));
        ASSERT_TRUE(host::ServiceWaitEnded(sim::machine::kBrennickService, 60'000));
        host::RegistrySetString(sim::machine::kServiceConfigKey, u"QuenmarkVersion", u"0.9.0.0");
        from_ = host::ProcessCreations().size();
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(sim::machine::kBrennickService));
    }
    static bool Bound(Machine& machine)
    {
        return machine.Edge() != nullptr &&
               host::ndis::BindState(machine.Edge()->Edge()) != host::ndis::ModuleState::None;
    }
    static void ExpectNoLeaks(Machine& machine)
    {
        machine.Stop();
        for (const sim::machine::MachineLeak& leak : Machine::Leaks())
            ADD_FAILURE() << leak.image << ": " << leak.tag << " " << leak.bytes << " bytes";
    }

    std::string package_; // the package's version
    size_t from_ = 0;
};

const std::string kRemove = "netcfg -v -u WwanFilterHardwareId";
const std::string kListing = "cmd /c PnPUtil /enum-drivers > \"C:\\Program Files\\Brennick\\enum_inf.tmp\"";
const std::string kInstall =
    "netcfg -v -l \"C:\\Program Files\\Brennick\\quenmark.inf\" -c s -i WwanFilterHardwareId";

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

    ExpectNoLeaks(machine);
}

TEST_F(MachineService, ANewPackageVersionReinstallsTheFilterAboveTheModemWithoutAWarning)
{
    Machine machine;
    ASSERT_NO_FATAL_FAILURE(RestartOverAnOlderVersion(machine, false));
    ASSERT_TRUE(Until([&] { return CommandLinesSince(from_).size() >= 5 && host::ProgramsRunning() == 0; }));
    const std::vector<std::string> lines = CommandLinesSince(from_);
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(kRemove, lines[0]);
    EXPECT_EQ(kListing, lines[1]);
    EXPECT_EQ(kInstall, lines[4]);
    EXPECT_EQ(package_, Machine::InstalledFilterVersion());
    // The filter's removal told the modem, as a filter that leaves does.
    const std::vector<std::string> at = machine.Board()->firmware.At().Received();
    EXPECT_NE(at.end(), std::find(at.begin(), at.end(), "AT+GTPCTH2M=2,1,2"));
    // The removal's flag, read after the new filter wrote 0, warns nobody and leaves the modem up.
    ASSERT_TRUE(Until([] { return Machine::ServiceLogged("Triger Reg Change Notify Event") >= 1; }));
    LARGE_INTEGER later;
    later.QuadPart = -20 * kSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &later);
    EXPECT_TRUE(Bound(machine));
    EXPECT_NE(0u, Machine::FilterWorkingMode());
    EXPECT_TRUE(peers::tools::WarningRuns().empty());
    EXPECT_EQ(0u, Machine::ServiceLogged(kDisabled));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(sim::machine::kModemInstance));
    ExpectNoLeaks(machine);
}

TEST_F(MachineService, AReinstallWhoseInstallationFailsWarnsAndTakesTheModemDown)
{
    Machine machine;
    ASSERT_NO_FATAL_FAILURE(RestartOverAnOlderVersion(machine, true));
    ASSERT_TRUE(Until([] { return Machine::ServiceLogged(kDisabled) == 1; }));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(sim::machine::kModemInstance));
    EXPECT_EQ(nullptr, host::DriverFind(sim::machine::kQuenmarkService));
    const std::vector<peers::tools::WarningRun> runs = peers::tools::WarningRuns();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(1u, runs[0].sessionId);
    // The new version stays recorded: the next check finds the filter missing and installs it again.
    EXPECT_EQ(package_, Machine::InstalledFilterVersion());
    ExpectNoLeaks(machine);
}

} // namespace
} // namespace machinetest
