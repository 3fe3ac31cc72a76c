// The modem failing under traffic on the whole machine, through the scenarios the simulator runs: the
// package lets go of the device and comes back on the new one, and the Mobile Broadband API shows the
// service what the operating system sees of the device.
#include <gtest/gtest.h>

#include <host/pnp.h>

#include "machine_fixture.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/mbim_host.h"

namespace machinetest
{
namespace
{

class MachineFaults : public MachineTest
{
  protected:
    // The scenario passes, and the machine it leaves stops clean with nothing held.
    void RunAndStop(const std::string& name)
    {
        const sim::machine::ScenarioResult result = sim::machine::RunScenario(name, machine_, 300 * kSecond);
        std::string notes;
        for (const std::string& note : result.notes)
            notes += "\n" + note;
        ASSERT_TRUE(result.passed) << sim::machine::ScenarioLine(name, result) << notes;
        // The traffic after the return: every packet back, as the connect scenario counts them.
        ASSERT_GE(result.notes.size(), 2u);
        EXPECT_NE(std::string::npos, result.notes[result.notes.size() - 2].find("2000 received"));
        EXPECT_NE(std::string::npos, result.notes.back().find("2000 received"));
        // One interface for the one device there is, shown to the service once more.
        EXPECT_EQ(2u, machine_.OsAttachments());
        EXPECT_TRUE(machine_.InterfaceShown());
        EXPECT_EQ(1u, Machine::ServiceLogged("OnInterfaceRemoval:"));
        EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(sim::machine::kModemInstance));

        const size_t before = machine_.Steps().size();
        machine_.Stop();
        EXPECT_EQ((std::vector<std::string>{"service stopped", "MBIM function closed", "filter detached",
                                            "modem device removed", "filter image unloaded",
                                            "device-mode driver removed"}),
                  PassedSteps(machine_, before));
        for (const sim::machine::MachineLeak& leak : Machine::Leaks())
            ADD_FAILURE() << leak.image << ": " << leak.tag << " " << leak.bytes << " bytes";
    }

    Machine machine_;
};

// The modem raises an exception with packets looping through it: CRASH, the reset's re-enumeration,
// ready again with the library reopened, the OS side back with the function open, traffic again.
TEST_F(MachineFaults, AModemCrashUnderTrafficComesBackAndCarriesTrafficAgain)
{
    RunAndStop("crash");
}

// The link drops under traffic and the PnP manager surprise-removes the modem: every stack comes down
// and the service sees the interface go; plugged again, the modem reaches ready and carries traffic.
TEST_F(MachineFaults, ASurpriseRemovalUnderTrafficTakesEveryStackDownAndTheReplugBringsItBack)
{
    RunAndStop("surprise-removal");
}

// The interface shows the radio state the operating system hears from the device: a radio switched off
// and on from the OS side reaches the service as its radio wish.
TEST_F(MachineFaults, TheInterfaceFollowsTheRadioStateTheOperatingSystemHears)
{
    ASSERT_TRUE(sim::machine::RunScenario("boot", machine_, 120 * kSecond).passed);
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10'000;
    for (const uint8_t on : {0, 1}) {
        SCOPED_TRACE(int(on));
        const std::string told = "software radio:" + std::to_string(on);
        const size_t before = Machine::ServiceLogged(told);
        const sim::mbim::Bytes state = {on, 0, 0, 0};
        const sim::peers::MbimHost::Answer answer = machine_.Host()->Command(
            sim::mbim::kBasicConnect, sim::mbim::kCidRadioState, sim::mbim::kSet, state);
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        for (int i = 0; i < 500 && Machine::ServiceLogged(told) == before; i++)
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        EXPECT_LT(before, Machine::ServiceLogged(told));
    }
    // The filter may turn the radio on again by itself: the last word is the modem's.
    const sim::mbim::Bytes on = {1, 0, 0, 0};
    ASSERT_EQ(STATUS_SUCCESS, machine_.Host()->Command(sim::mbim::kBasicConnect, sim::mbim::kCidRadioState,
                                                       sim::mbim::kSet, on).status);
    for (int i = 0; i < 500 && Machine::ServiceSubkeyValue(u"BrennickCellular") != 1; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(1, Machine::ServiceSubkeyValue(u"BrennickCellular"));
}

} // namespace
} // namespace machinetest
