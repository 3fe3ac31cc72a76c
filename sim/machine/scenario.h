// Scripted scenarios on a live machine, the same for the simulator (--scenario NAME) and the system
// tests: each runs its steps, checks what it should see and says where it failed.
#pragma once

#include <string>
#include <vector>

#include "machine.h"

namespace sim::machine
{

struct ScenarioResult {
    bool passed = false;
    std::string step; // where it failed
    std::string why;
    std::vector<std::string> notes; // what the scenario measured, for the view
};

// The names the runner knows.
std::vector<std::string> ScenarioNames();

// Runs the scenario on `machine` (started by it when it is not running yet; host time passes up to
// `limit`, 100 ns units). The machine is left running; the caller stops it.
ScenarioResult RunScenario(const std::string& name, Machine& machine, LONGLONG limit);

// "scenario NAME: passed" or "scenario NAME: FAILED at STEP: WHY".
std::string ScenarioLine(const std::string& name, const ScenarioResult& result);

} // namespace sim::machine
