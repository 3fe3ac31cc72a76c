// The roads of the running package on the whole machine, through the same scenarios the simulator runs.
#include <gtest/gtest.h>

#include <host/pnp.h>

#include "machine_fixture.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace machinetest
{
namespace
{

class MachineRoads : public MachineTest
{
  protected:
    Machine machine_;
};

// Two sessions connected with the radio on; packets each way on both, all back once, intact and in
// order per session; both disconnected, their links down.
TEST_F(MachineRoads, TwoSessionsCarryPacketsBothWaysUntilDisconnected)
{
    const sim::machine::ScenarioResult connect = sim::machine::RunScenario("connect", machine_, 300 * kSecond);
    std::string notes;
    for (const std::string& note : connect.notes)
        notes += "\n" + note;
    ASSERT_TRUE(connect.passed) << sim::machine::ScenarioLine("connect", connect) << notes;
    ASSERT_EQ(2u, connect.notes.size());
    EXPECT_NE(std::string::npos, connect.notes[0].find("2000 received"));
    EXPECT_FALSE(machine_.Host()->LinkUp(0));
    EXPECT_FALSE(machine_.Host()->LinkUp(1));
    machine_.Stop();
    PassedSteps(machine_);
}

// A SAR set from the OS side takes route 1: the modem gets it from the library under the bridge's id,
// moved down by 5000 once the host's ids come near it, and the query answers what the modem holds.
TEST_F(MachineRoads, TheHostsSarCommandsReachTheModemThroughTheLibrary)
{
    const sim::machine::ScenarioResult sar = sim::machine::RunScenario("sar", machine_, 120 * kSecond);
    ASSERT_TRUE(sar.passed) << sim::machine::ScenarioLine("sar", sar);
    ASSERT_EQ(3u, sar.notes.size());
    EXPECT_NE(std::string::npos, sar.notes[1].find("(moved by 500")) << sar.notes[1];
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{7, 2}), machine_.Board()->firmware.Mbim().SarProfile());
    EXPECT_EQ(0u, machine_.Host()->Query().unknownAnswers);
}

// Left alone, the started modem idles to D3 (the library is told); a SAR set the library sends meanwhile
// pokes the miniport, waits and reaches the modem after the wake; back in D3, a command of the OS side
// wakes the device through the full resume and is answered, with no crash on the way.
TEST_F(MachineRoads, AnIdleModemWakesForAHostCommandAndTakesTheLibrarysParkedSend)
{
    const sim::machine::ScenarioResult idle = sim::machine::RunScenario("idle", machine_, 120 * kSecond);
    ASSERT_TRUE(idle.passed) << sim::machine::ScenarioLine("idle", idle);
    EXPECT_EQ(5u, idle.notes.size());
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(sim::machine::kModemInstance));
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{7, 2}), machine_.Board()->firmware.Mbim().SarProfile());
    machine_.Stop();
    PassedSteps(machine_);
}

// The modem starts restricted: the OS's connect is held while the filter's end-user event switches the
// modem, a pended mode wait wakes with the normal mode, and the connect then reaches the modem.
TEST_F(MachineRoads, AConnectHeldInTheRestrictedModeReachesTheModemOnceItSwitched)
{
    const sim::machine::ScenarioResult filter = sim::machine::RunScenario("filter-mode", machine_, 120 * kSecond);
    std::string notes;
    for (const std::string& note : filter.notes)
        notes += "\n" + note;
    ASSERT_TRUE(filter.passed) << sim::machine::ScenarioLine("filter-mode", filter) << notes;
    EXPECT_EQ(0u, machine_.Board()->firmware.At().State().workingMode);
    EXPECT_FALSE(machine_.Host()->LinkUp(0));
    EXPECT_EQ(0u, machine_.Host()->Query().unknownAnswers);
    machine_.Stop();
    PassedSteps(machine_);
}

} // namespace
} // namespace machinetest
