// The whole package on the machine its installation leaves: every image in its place, the modem to
// ready, the bridge's library open, the OS side attached, the service running with the filter installed
// from its package and the filter's mode in step with the modem's; then the orderly stop, clean.
#include <gtest/gtest.h>

#include <host/files.h>
#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/pool.h>
#include <host/registry.h>
#include <host/programs.h>
#include <host/services.h>
#include <host/trace.h>
#include <host/utf.h>

#include <algorithm>
#include <string>

#include "host_test.h"
#include "machine_fixture.h"
#include "sim/peers/mbim_host.h"

namespace machinetest
{
namespace
{

using MachineBoot = MachineTest;

constexpr char16_t kSerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kDownloadChild[] = u"PCI\\VID_8087&PID_0B5D";
constexpr char16_t kDumpChild[] = u"PCI\\VID_8087&PID_0B61";

// Whether the modem's COM child with `hardwareId` is there and started.
bool ChildStarted(std::u16string_view hardwareId)
{
    for (const host::PnpDeviceView& device : host::PnpDevices())
        if (device.parentInstanceId == sim::machine::kModemInstance && !device.hardwareIds.empty() &&
            device.hardwareIds[0] == hardwareId)
            return device.state == host::PnpState::Started;
    return false;
}

TEST_F(MachineBoot, ThePackageComesUpInItsPlacesAndStopsClean)
{
    // The simulator's boot scenario, on the machine it starts.
    Machine machine;
    const sim::machine::ScenarioResult boot = sim::machine::RunScenario("boot", machine, 120 * kSecond);
    ASSERT_TRUE(boot.passed) << sim::machine::ScenarioLine("boot", boot);
    const size_t startSteps = PassedSteps(machine).size();

    // The drivers loaded as the PnP manager and NDIS load them; the service's executable as the SCM
    // starts it.
    EXPECT_NE(nullptr, host::ServiceProcess(sim::machine::kBrennickService));
    EXPECT_NE(nullptr, host::DriverFind(sim::machine::kTaluvoService));
    EXPECT_NE(nullptr, host::DriverFind(sim::machine::kQuenmarkService));
    // One COM child per enabled function, on the modem's own bus, each started under its driver.
    size_t children = 0;
    for (const host::PnpDeviceView& device : host::PnpDevices()) {
        if (device.parentInstanceId != sim::machine::kModemInstance)
            continue;
        children++;
        EXPECT_EQ(host::PnpState::Started, device.state) << host::utf::ToUtf8(device.hardwareIds[0]);
    }
    EXPECT_EQ(sim::machine::MachineConfig().comFeatures.size(), children);
    // The AT child is a named port of the port driver; the GNSS child has none (a reader has it).
    EXPECT_EQ(1u, host::RegistryValueNames(kSerialComm).size());
    EXPECT_EQ(std::vector<std::string>{"COM ports named by the port driver: COM3"}, boot.notes);

    // The filter came from its package through netcfg, with the version its INF declares.
    std::vector<std::string> commands;
    for (const host::ProcessCreation& creation : host::ProcessCreations())
        commands.push_back(creation.commandLine);
    EXPECT_NE(commands.end(), std::find_if(commands.begin(), commands.end(), [](const std::string& line) {
                  return line.find("netcfg -v -l \"C:\\Program Files\\Brennick\\quenmark.inf\"") != std::string::npos;
              }));
    EXPECT_EQ("2.1.3.0", Machine::InstalledFilterVersion());
    // The bridge's open thread opened the library; the filter's mode texts crossed the miniport to the
    // modem's AT engine, and the service wrote the radio wish it read from the interface.
    EXPECT_FALSE(host::TraceFind("library open: session").empty());
    EXPECT_FALSE(machine.Board()->firmware.At().Received().empty());
    const ULONG mode = Machine::FilterWorkingMode();
    EXPECT_TRUE(mode == 2 || mode == 4) << mode;
    EXPECT_EQ(1, Machine::ServiceSubkeyValue(u"BrennickCellular"));
    // Device add named the modem from the installed driver key: WWANFlexRat 2 picks the 5G name.
    const std::optional<host::RegistryValue> name = host::RegistryGetValue(
        std::u16string(host::kEnumKey) + u"\\" + std::u16string(sim::machine::kModemInstance), u"FriendlyName");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(u"Cellular Modem (5G)", std::u16string(reinterpret_cast<const char16_t*>(name->data.data())));

    // A step's time is its own: the machine idling before the stop counts for none of the stop's steps.
    hosttest::WaitUntil([] { return false; }, 20 * kSecond, kSecond);
    const LONGLONG stopBegan = host::ClockNow();
    machine.Stop();
    const LONGLONG stopTook = host::ClockNow() - stopBegan;
    LONGLONG stepsTook = 0;
    for (size_t i = startSteps; i < machine.Steps().size(); i++)
        stepsTook += machine.Steps()[i].elapsed;
    EXPECT_LE(stepsTook, stopTook);
    EXPECT_FALSE(machine.Running());
    EXPECT_EQ((std::vector<std::string>{"service stopped", "MBIM function closed", "filter detached",
                                        "modem device removed", "filter image unloaded", "device-mode driver removed"}),
              PassedSteps(machine, startSteps));
    EXPECT_EQ(SERVICE_STOPPED, host::ServiceStatusHistory(sim::machine::kBrennickService).back().dwCurrentState);
    EXPECT_EQ(nullptr, host::DriverFind(sim::machine::kTaluvoService));
    EXPECT_EQ(nullptr, host::DriverFind(sim::machine::kQuenmarkService));
    EXPECT_TRUE(host::RegistryValueNames(kSerialComm).empty());
    EXPECT_EQ(0u, Machine::FilterWorkingMode()); // the control device went with the filter
    // No pool left anywhere, the test's own image included (the unload checks report the images' own).
    for (const sim::machine::MachineLeak& leak : Machine::Leaks())
        ADD_FAILURE() << leak.image << ": " << leak.tag << " " << leak.bytes << " bytes";
}

// The boot ROM with a flashing request waiting: the device reports ROM_READY and plugs the download
// child, a named port for the flashing tool, and sends the boot ROM nothing itself. Once the download is
// done the modem boots on to ready; the device, started for flashing, has no mobile-broadband function
// until it is reset, so the start ends at the OS side's OPEN, and the machine still stops clean.
TEST_F(MachineBoot, ABootRomWithAFlashingRequestShowsTheDownloadChildAndReachesReadyOnceTheDownloadIsDone)
{
    sim::machine::MachineConfig config;
    config.script.path = sim::modem::BootPath::BootRom;
    config.flashingRequested = true;
    Machine machine(config);
    const ULONG64 since = sim::machine::LastTraceSequence();
    bool started = true;
    HANDLE start = hosttest::StartThread([&] { started = machine.Start(120 * kSecond); });
    ASSERT_TRUE(hosttest::WaitUntil(
        [since] {
            return sim::machine::TracedSince("report ROM_READY", since) > 0 && ChildStarted(kDownloadChild);
        },
        30 * kSecond, kSecond / 100));
    EXPECT_EQ(1u, host::RegistryValueNames(kSerialComm).size());
    EXPECT_TRUE(machine.Board()->boot.DownloadBytes().empty()) << "the flashing tool talks to the boot ROM";
    EXPECT_EQ(0u, sim::machine::TracedSince("report MDM_READY", since));

    machine.Board()->boot.FinishDownload();
    hosttest::JoinThread(start);
    EXPECT_EQ(1u, sim::machine::TracedSince("report MDM_READY", since));
    EXPECT_FALSE(started);
    ASSERT_NE(nullptr, machine.Failed());
    EXPECT_EQ("MBIM function open", machine.Failed()->name);
    const size_t before = machine.Steps().size();
    machine.Stop();
    EXPECT_EQ((std::vector<std::string>{"modem device removed", "device-mode driver removed"}),
              PassedSteps(machine, before));
}

// A dump boot: the device reports CD_READY and plugs the full-RAM-dump child, a named port for the dump
// tool; the modem never reaches ready, so the start fails there, and the machine still stops clean.
TEST_F(MachineBoot, ADumpBootShowsTheFullRamDumpChildAndNeverReachesReady)
{
    sim::machine::MachineConfig config;
    config.script.path = sim::modem::BootPath::Dump;
    config.script.dump = std::vector<UCHAR>(64, 0xD5);
    Machine machine(config);
    const ULONG64 since = sim::machine::LastTraceSequence();
    EXPECT_FALSE(machine.Start(10 * kSecond));
    ASSERT_NE(nullptr, machine.Failed());
    EXPECT_EQ("modem ready", machine.Failed()->name);
    EXPECT_EQ(1u, sim::machine::TracedSince("report CD_READY", since));
    EXPECT_TRUE(ChildStarted(kDumpChild));
    EXPECT_EQ(1u, host::RegistryValueNames(kSerialComm).size());

    const size_t before = machine.Steps().size();
    machine.Stop();
    EXPECT_EQ((std::vector<std::string>{"modem device removed", "device-mode driver removed"}),
              PassedSteps(machine, before));
    EXPECT_TRUE(host::RegistryValueNames(kSerialComm).empty());
}

// A machine whose modem never reports ready fails the boot scenario at that step and stops as cleanly
// as a whole one: the stop takes down what was built.
TEST_F(MachineBoot, AStartThatEndsEarlyFailsTheScenarioAtItsStepAndStillStopsClean)
{
    sim::machine::MachineConfig config;
    config.script.fault = sim::modem::BootFault::Silent;
    Machine machine(config);
    const sim::machine::ScenarioResult boot = sim::machine::RunScenario("boot", machine, 20 * kSecond);
    EXPECT_EQ("scenario boot: FAILED at modem ready: no MDM_READY", sim::machine::ScenarioLine("boot", boot));
    EXPECT_EQ(nullptr, machine.Host());
    const size_t before = machine.Steps().size();
    machine.Stop();
    EXPECT_EQ((std::vector<std::string>{"modem device removed", "device-mode driver removed"}),
              PassedSteps(machine, before));
    EXPECT_EQ(nullptr, host::DriverFind(sim::machine::kTaluvoService));
}

// COM children left without the port driver have no named port: the boot scenario says so, though the
// machine itself came up.
TEST_F(MachineBoot, ComChildrenWithoutThePortDriverFailTheBootScenario)
{
    sim::machine::MachineConfig config;
    config.comPorts = nullptr;
    Machine machine(config);
    const sim::machine::ScenarioResult boot = sim::machine::RunScenario("boot", machine, 120 * kSecond);
    EXPECT_EQ("scenario boot: FAILED at COM ports named: a COM child with a data path has no named port of the port "
              "driver",
              sim::machine::ScenarioLine("boot", boot));
    EXPECT_EQ(nullptr, machine.Failed());
    machine.Stop();
    PassedSteps(machine);
}

} // namespace
} // namespace machinetest
