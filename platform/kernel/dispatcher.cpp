// The wait engine on dispatcher headers, and the kernel's events and waits built on it.
#include "executive_internal.h"

#include <host/verifier.h>

#include <algorithm>

namespace host::exec {
namespace {

// A mutant counts as signalled for its current owner even at state zero or below, which lets the
// owner acquire it again.
bool SignalledFor(const DISPATCHER_HEADER* header, const ThreadRecord* record)
{
    if (header->Type == MutantObject)
        return SignalState(header) > 0 || reinterpret_cast<const Mutant*>(header)->owner == record;
    return SignalState(header) > 0;
}

// Applies what a satisfied wait does to the object: synchronization objects reset, semaphores count
// down, mutants pass to the waiter.
void Consume(DISPATCHER_HEADER* header, ThreadRecord* record)
{
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        SetSignalState(header, 0);
        break;
    case SemaphoreObject:
        SetSignalState(header, SignalState(header) - 1);
        break;
    case MutantObject:
        // Recursive acquisition drives the state below zero. An unowned mutant at 1 goes to 0 on
        // the first acquire and to -1 when its owner acquires it again.
        SetSignalState(header, SignalState(header) - 1);
        reinterpret_cast<Mutant*>(header)->owner = record;
        break;
    default:
        break; // notification objects stay signalled
    }
}

// Satisfies the wait now if it can (lock held).
bool TrySatisfy(ThreadRecord* record, ULONG count, DISPATCHER_HEADER* const* headers, WAIT_TYPE type,
                NTSTATUS* status)
{
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; i++)
            if (SignalledFor(headers[i], record)) {
                Consume(headers[i], record);
                *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        return false;
    }
    for (ULONG i = 0; i < count; i++)
        if (!SignalledFor(headers[i], record))
            return false;
    for (ULONG i = 0; i < count; i++)
        Consume(headers[i], record);
    *status = STATUS_WAIT_0;
    return true;
}

} // namespace

// Atomic so that KeClearEvent, KeResetEvent and KeReadStateEvent can act without the executive
// lock.
LONG SignalState(const DISPATCHER_HEADER* header) { return __atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE); }

void SetSignalState(DISPATCHER_HEADER* header, LONG state)
{
    __atomic_store_n(&header->SignalState, state, __ATOMIC_RELEASE);
}

// Reinitialises the wait list, which would orphan any linked wait blocks. KeInitializeEvent checks
// for waiters before calling this.
void HeaderInitialize(DISPATCHER_HEADER* header, UCHAR type, LONG signalState)
{
    header->Type = type;
    header->Initialized = 1;
    header->Reserved[0] = header->Reserved[1] = 0;
    SetSignalState(header, signalState);
    InitializeListHead(&header->WaitListHead);
}

// Each entry pairs a header with the number of wait blocks linked on it. SignalLocked consults it
// first, so a header no one waits on never has its wait list walked.
auto FindWaited(Exec& x, const DISPATCHER_HEADER* header)
{
    return std::find_if(x.waited.begin(), x.waited.end(), [header](const auto& w) { return w.first == header; });
}

bool HasWaitersLocked(const DISPATCHER_HEADER* header)
{
    Exec& x = X();
    return FindWaited(x, header) != x.waited.end();
}

// Walks the waiters in queue order while the object stays signalled. A synchronization event
// therefore wakes one satisfiable waiter, and a notification event wakes all of them.
void SignalLocked(DISPATCHER_HEADER* header)
{
    if (!HasWaitersLocked(header))
        return;
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    while (entry != &header->WaitListHead && SignalState(header) > 0) {
        PLIST_ENTRY next = entry->Flink;
        KWAIT_BLOCK* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        auto* record = static_cast<ThreadRecord*>(block->Thread);
        entry = next;
        if (!record->blocked)
            continue; // woken already, not yet unlinked
        // A WaitAny block needs only this object. A WaitAll block rechecks every object of the
        // waiting thread, from its own wait blocks.
        ULONG count = block->WaitType == WaitAny ? 1 : record->waitCount;
        DISPATCHER_HEADER* single[1] = {header};
        DISPATCHER_HEADER* all[MAXIMUM_WAIT_OBJECTS];
        for (ULONG i = 0; block->WaitType != WaitAny && i < count; i++)
            all[i] = static_cast<DISPATCHER_HEADER*>(record->blocks[i].Object);
        NTSTATUS status;
        if (TrySatisfy(record, count, block->WaitType == WaitAny ? single : all,
                       static_cast<WAIT_TYPE>(block->WaitType), &status))
            Wake(*record, block->WaitType == WaitAny ? STATUS_WAIT_0 + block->WaitKey : status);
    }
}

// Under the executive lock, a wait that can be satisfied at once returns immediately, and a
// deadline already reached returns STATUS_TIMEOUT. Otherwise it links one block per object, counts
// them in waited and blocks. On waking it unlinks them and returns the result left in self.result.
NTSTATUS WaitHeaders(ULONG count, DISPATCHER_HEADER* const* headers, WAIT_TYPE type, LONGLONG deadline)
{
    Exec& x = X();
    ThreadRecord& self = Self();
    Lock lock(x.lock);
    NTSTATUS status;
    if (TrySatisfy(&self, count, headers, type, &status))
        return status;
    if (deadline <= NowLocked())
        return STATUS_TIMEOUT;
    for (ULONG i = 0; i < count; i++) {
        KWAIT_BLOCK& block = self.blocks[i];
        block.Thread = &self;
        block.Object = headers[i];
        block.WaitKey = static_cast<USHORT>(i);
        block.WaitType = static_cast<UCHAR>(type);
        InsertTailList(&headers[i]->WaitListHead, &block.WaitListEntry);
        auto it = FindWaited(x, headers[i]);
        if (it != x.waited.end())
            it->second++;
        else
            x.waited.emplace_back(headers[i], 1);
    }
    self.waitType = type;
    self.waitCount = count;
    Block(lock, self, deadline);
    for (ULONG i = 0; i < count; i++) {
        RemoveEntryList(&self.blocks[i].WaitListEntry);
        auto it = FindWaited(x, headers[i]);
        // Entries whose count drops to zero are removed by swapping with the last, since the order
        // of waited does not matter.
        if (--it->second == 0) {
            *it = x.waited.back();
            x.waited.pop_back();
        }
    }
    self.waitCount = 0;
    return self.result;
}

// An owned mutant starts at state 0 with the caller as owner. An unowned one starts at 1 with no
// owner.
void MutantInitialize(Mutant* mutant, bool owned)
{
    HeaderInitialize(&mutant->Header, MutantObject, owned ? 0 : 1);
    mutant->owner = owned ? &Self() : nullptr;
}

// Only the owner may release. Each release adds 1, and ownership ends only at 1: a mutant acquired
// twice goes from -1 to 0, still owned, and then to 1, freed with its waiters signalled.
bool MutantRelease(Mutant* mutant)
{
    ThreadRecord& self = Self();
    Lock lock(X().lock);
    if (mutant->owner != &self)
        return false;
    LONG state = SignalState(&mutant->Header) + 1;
    SetSignalState(&mutant->Header, state);
    if (state == 1) {
        mutant->owner = nullptr;
        SignalLocked(&mutant->Header);
    }
    return true;
}

} // namespace host::exec

using namespace host::exec;

extern "C" {

// If threads already wait on the event, the header is not reset. Only its type and state change,
// and any newly satisfiable waiters are woken. The report is made after the lock is released.
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    UCHAR type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    {
        Lock lock(X().lock);
        if (!HasWaitersLocked(&Event->Header)) {
            HeaderInitialize(&Event->Header, type, State ? 1 : 0);
            return;
        }
        // The waiters stay linked so that their waits still end cleanly.
        Event->Header.Type = type;
        SetSignalState(&Event->Header, State ? 1 : 0);
        SignalLocked(&Event->Header);
    }
    host::VerifierReport(host::Check::EventReinitWithWaiters, "event %p initialised while threads wait on it",
                         static_cast<void*>(Event));
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    Lock lock(X().lock);
    // Returns the previous state. Increment and Wait are ignored.
    LONG previous = SignalState(&Event->Header);
    SetSignalState(&Event->Header, 1);
    SignalLocked(&Event->Header);
    return previous;
}

// Takes no lock and wakes nobody; it only stores zero.
void KeClearEvent(PRKEVENT Event) { SetSignalState(&Event->Header, 0); }

// Atomically clears the state and returns what it was.
LONG KeResetEvent(PRKEVENT Event) { return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_ACQ_REL); }

LONG KeReadStateEvent(PRKEVENT Event) { return SignalState(&Event->Header); }

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // The host keeps its own wait blocks; the caller's array only decides how many objects are allowed.
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        host::VerifierReport(host::Check::WaitTooManyObjects, "wait on %u objects %s a wait-block array", Count,
                             WaitBlockArray != nullptr ? "with" : "without");
        return STATUS_INVALID_PARAMETER;
    }
    if (Count == 0 || Object == nullptr || (WaitType != WaitAny && WaitType != WaitAll)) {
        host::VerifierReport(host::Check::InvalidParameter, "wait on %u objects of wait type %d", Count, WaitType);
        return STATUS_INVALID_PARAMETER;
    }
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; i++) {
        headers[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
        if (headers[i] == nullptr || headers[i]->Initialized == 0) {
            host::VerifierReport(host::Check::WaitUninitialisedObject, "wait on object %p, never initialised",
                                 Object[i]);
            return STATUS_INVALID_PARAMETER;
        }
    }
    // A zero timeout only polls, so the blocking-IRQL check is skipped for it. A null timeout
    // waits without limit and is checked.
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        CheckBlockingIrql("KeWaitForMultipleObjects");
    return WaitHeaders(Count, headers, WaitType, DeadlineFromTimeout(Timeout, Now()));
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    // One object waited as WaitAny, needing no caller wait-block array.
    return KeWaitForMultipleObjects(1, &Object, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

} // extern "C"
