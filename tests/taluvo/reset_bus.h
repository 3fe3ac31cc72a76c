// The bus's reset and re-enumerate interfaces as a modem device sees them, faked: requests are recorded
// with the host time they arrived and answered as the test sets; a function-level reset completes inline
// when asked to.
#pragma once

#include <wdf.h>

#include <vector>

#include "MbbDevice.h"

namespace taluvotest
{

struct FakeResetBus {
    NTSTATUS answer = STATUS_PENDING;
    bool completeInline = false;
    std::vector<DEVICE_RESET_TYPE> requests;
    std::vector<LONGLONG> times;
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS last{};
    int reenumerations = 0;
    int dereferences = 0;
};
FakeResetBus& ResetBus();

// The re-enumerate interface's request, counted.
void FakeReenumerate(PVOID Context);

// Gives a modem device what device add gives it for the resets: the lock, the event, the interfaces (of
// the fake bus, cleared).
void PrepareResets(PMBB_DEVICE_CONTEXT Context);

} // namespace taluvotest
