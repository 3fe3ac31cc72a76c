// IRQL, tracked per thread, and the checks made when a callback returns to the host.
#include "executive_internal.h"

#include <host/verifier.h>

namespace host::exec {

// Reports a verifier finding when the calling thread's tracked IRQL is above APC_LEVEL
// (DISPATCH_LEVEL, say); `what` only names the call in the message.
void CheckBlockingIrql(const char* what)
{
    KIRQL irql = Self().irql;
    if (irql > APC_LEVEL)
        VerifierReport(Check::BlockingWaitAtHighIrql, "%s with a time-out at IRQL %u", what, irql);
}

void ReportIrqlChange(bool raise, KIRQL irql, KIRQL current)
{
    if (raise)
        VerifierReport(Check::InvalidIrql, "KeRaiseIrql to %u below the current IRQL %u", irql, current);
    else
        VerifierReport(Check::InvalidIrql, "KeLowerIrql to %u above the current IRQL %u", irql, current);
}

// Turning the flag off uses SelfIfAny, so it touches only a thread record that already exists and
// does nothing when there is none.
void SetUserModeContext(bool on)
{
    if (on)
        Self().userMode = true;
    else if (ThreadRecord* self = SelfIfAny())
        self->userMode = false;
}

void ReportUserModeRaise(KIRQL irql)
{
    VerifierReport(Check::UserModeIrqlRaised, "a user-mode driver host thread raised IRQL to %u", irql);
}

} // namespace host::exec

namespace host {

using namespace exec;

// Snapshots the thread's IRQL and its count of held spin locks, which CallbackLeave later compares
// against.
void CallbackEnter(const char* what, KIRQL* irqlAtEntry, int* locksAtEntry)
{
    UNREFERENCED_PARAMETER(what);
    ThreadRecord& self = Self();
    *irqlAtEntry = self.irql;
    *locksAtEntry = static_cast<int>(self.held.size());
}

// Example: entered holding 1 lock and returned holding 3, it reports 2 locks, names held[1], then
// releases held[2] and held[1], newest first.
void CallbackLeave(const char* what, KIRQL irqlAtEntry, int locksAtEntry)
{
    ThreadRecord& self = Self();
    // With the verifier off no held-lock list is kept: the lock check has nothing to go on.
    if (static_cast<int>(self.held.size()) > locksAtEntry) {
        VerifierReport(Check::CallbackLockHeld, "%s returned holding %d spin lock(s), first %p", what,
                       static_cast<int>(self.held.size()) - locksAtEntry,
                       static_cast<void*>(self.held[locksAtEntry]));
        // Released here so that the rest of the system keeps running after the report.
        while (static_cast<int>(self.held.size()) > locksAtEntry)
            KeReleaseSpinLockFromDpcLevel(self.held.back());
    }
    if (self.irql != irqlAtEntry) {
        VerifierReport(Check::CallbackIrqlMismatch, "%s returned at IRQL %u, called at %u", what, self.irql,
                       irqlAtEntry);
        // Puts the IRQL back to its entry value so the host's caller goes on at the level it
        // expects.
        self.irql = irqlAtEntry;
    }
}

} // namespace host

using namespace host::exec;

extern "C" {

KIRQL KeGetCurrentIrql(void) { return Self().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    ThreadRecord& self = Self();
    KIRQL old = self.irql;
    if (OldIrql != nullptr)
        *OldIrql = old;
    // A raise to a lower level is reported and leaves the IRQL unchanged, though OldIrql is still
    // written; with the verifier off the lower value is simply taken.
    if (NewIrql < old && host::VerifierEnabled()) {
        ReportIrqlChange(true, NewIrql, old);
        return;
    }
    CheckUserModeRaise(self, NewIrql);
    self.irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) { LowerIrql(Self(), NewIrql); }

// Returns the level in force before the raise, for the caller to pass to KeLowerIrql.
KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Uses the same APC_LEVEL limit as CheckBlockingIrql.
void HostPagedCodeCheck(const char* Function)
{
    KIRQL irql = Self().irql;
    if (irql > APC_LEVEL)
        host::VerifierReport(host::Check::PagedCodeAtHighIrql, "%s entered at IRQL %u", Function, irql);
}

} // extern "C"
