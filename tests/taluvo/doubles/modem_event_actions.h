// Stands in for what the modem-event handling does through other parts of the driver: records each
// call and answers from settings a test may change.
// Wraps: AssignSettings_S0Idle AssignSettings_SxWake PLDR FLDR
// The passive-level work of AssignSettings_S0Idle (same file) calls the real one: not counted.
#pragma once

#include "ModemEventActions.h"

#include <utility>
#include <vector>

namespace doubles
{

struct ModemEventActions {
    std::vector<ULONG> idleTimeouts;
    std::vector<KIRQL> idleIrqls;
    int sxWake = 0;
    int pldr = 0;
    int fldr = 0;
    NTSTATUS resetStatus = STATUS_SUCCESS;
};

ModemEventActions& Actions();

} // namespace doubles
