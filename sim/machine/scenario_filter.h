// The filter-mode scenario (see scenario.h): an OS connect held in the restricted mode until the modem
// switches, the switch seen through the filter's control device.
#pragma once

#include "scenario.h"

namespace sim::machine
{

ScenarioResult FilterModeScenario(Machine& machine, LONGLONG limit);

} // namespace sim::machine
