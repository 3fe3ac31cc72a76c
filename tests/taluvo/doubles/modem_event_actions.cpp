/*
 * Counts and records the modem-event actions in one shared ModemEventActions record. Each idle
 * timeout is kept together with the IRQL of its call, and both resets answer with the scripted
 * resetStatus.
 */
#include "modem_event_actions.h"

doubles::ModemEventActions& doubles::Actions()
{
    static ModemEventActions actions;
    return actions;
}

extern "C" void __wrap_AssignSettings_S0Idle(WDFDEVICE, ULONG IdleTimeoutMs)
{
    doubles::Actions().idleTimeouts.push_back(IdleTimeoutMs);
    // Appended in step with idleTimeouts, so entry i holds the IRQL at which the i-th timeout was
    // assigned.
    doubles::Actions().idleIrqls.push_back(KeGetCurrentIrql());
}

extern "C" void __wrap_AssignSettings_SxWake(WDFDEVICE)
{
    doubles::Actions().sxWake++;
}

extern "C" NTSTATUS __wrap_PLDR(PMBB_DEVICE_CONTEXT)
{
    __atomic_add_fetch(&doubles::Actions().pldr, 1, __ATOMIC_SEQ_CST); // a test may poll it meanwhile
    return doubles::Actions().resetStatus;
}

extern "C" NTSTATUS __wrap_FLDR(PMBB_DEVICE_CONTEXT, BOOLEAN)
{
    __atomic_add_fetch(&doubles::Actions().fldr, 1, __ATOMIC_SEQ_CST); // a test may poll it meanwhile
    return doubles::Actions().resetStatus;
}
