// Emulated processors: each a registered host thread draining its own DPC queue at DISPATCH_LEVEL.
#include "executive_internal.h"

#include <host/verifier.h>

#include <string>

namespace host::exec {
namespace {

constexpr UCHAR kDpcObject = 19;
constexpr UCHAR kThreadedDpcObject = 24;

// Threads with no record, or whose record is bound to no processor (negative index), report
// processor 0, so a DPC queued from an ordinary host thread without a target lands on processor 0.
ULONG CurrentProcessor()
{
    ThreadRecord* self = SelfIfAny();
    return self != nullptr && self->processor >= 0 ? static_cast<ULONG>(self->processor) : 0;
}

// Takes the executive lock itself; DpcQueueLocked, which runs with that lock held, reads
// x.processors.size() directly instead.
ULONG ProcessorCount()
{
    Lock lock(X().lock);
    return static_cast<ULONG>(X().processors.size());
}

} // namespace

// The loop inspects queues only with the executive lock held and drops it around each callback, so
// a callback can queue more work. Order per pass: ProcessorRun callables first, then DPCs, and
// only when both are empty does stopping end the loop, so queued work drains before the thread
// exits.
void ProcessorMain(Processor* processor)
{
    Exec& x = X();
    // Set before SetSelf so that CurrentProcessor on this thread already returns its own index
    // when the first callback queues a DPC.
    processor->record->processor = static_cast<int>(processor->index);
    SetSelf(processor->record);
    NameThread(("cpu" + std::to_string(processor->index)).c_str());
    Lock lock(x.lock);
    for (;;) {
        if (!processor->runs.empty()) {
            std::function<void()> run = std::move(processor->runs.front());
            processor->runs.pop_front();
            // Set before the lock is dropped, so anything inspecting this processor under the lock
            // while the callable runs still sees it working.
            processor->busy = true;
            lock.unlock();
            KIRQL old = KeRaiseIrqlToDpcLevel();
            run();
            KeLowerIrql(old);
            lock.lock();
        } else if (!IsListEmpty(&processor->dpcs)) {
            PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&processor->dpcs), KDPC, DpcListEntry);
            // Cleared before the call, so the routine may queue its DPC again (or free it).
            dpc->DpcData = nullptr;
            // Copied while the lock is held: once DpcData is cleared, another thread may queue the
            // same DPC again and overwrite its arguments before the routine is called.
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID context = dpc->DeferredContext;
            PVOID argument1 = dpc->SystemArgument1;
            PVOID argument2 = dpc->SystemArgument2;
            processor->busy = true;
            lock.unlock();
            KIRQL old = KeRaiseIrqlToDpcLevel();
            KIRQL irql;
            int locks;
            CallbackEnter("DPC routine", &irql, &locks);
            routine(dpc, context, argument1, argument2);
            CallbackLeave("DPC routine", irql, locks);
            KeLowerIrql(old);
            lock.lock();
        } else if (x.stopping) {
            break;
        } else {
            IdleWait(lock, *processor->record);
            continue;
        }
        // Cleared and quiescers checked with the lock retaken, after both a callable and a DPC
        // routine.
        processor->busy = false;
        CheckQuiescersLocked();
    }
    HostThreadExit(lock, processor->record);
}

namespace {

// One per KeFlushQueuedDpcs call, on the caller's stack; left counts the markers still queued, and
// done is set by the last one to run.
struct Flush {
    KEVENT done;
    LONG left;
};

// Each marker decrements left; for three due processors, left goes 3, 2, 1, 0 and only the third
// marker to run sets the event.
void FlushMarker(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    UNREFERENCED_PARAMETER(dpc);
    auto* flush = static_cast<Flush*>(context);
    if (InterlockedDecrement(&flush->left) == 0)
        KeSetEvent(&flush->done, IO_NO_INCREMENT, FALSE);
}

} // namespace

// Caller holds the executive lock. Returns false if the DPC is already queued (DpcData non-null)
// or no processors exist. Number 0 means untargeted and picks the current processor; otherwise
// Number - 1 is the index, so a target of 2 is stored as 3. An index past the end falls back to
// processor 0.
bool DpcQueueLocked(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    Exec& x = X();
    if (dpc->DpcData != nullptr || x.processors.empty())
        return false;
    ULONG target = dpc->Number != 0 ? dpc->Number - 1u : CurrentProcessor();
    Processor* processor = x.processors[target < x.processors.size() ? target : 0].get();
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = processor;
    // High importance jumps ahead of everything already queued; other levels wait their turn at
    // the tail.
    if (dpc->Importance == HighImportance)
        InsertHeadList(&processor->dpcs, &dpc->DpcListEntry);
    else
        InsertTailList(&processor->dpcs, &dpc->DpcListEntry);
    WakeIdle(processor->record);
    return true;
}

// Matches DPCs to the image by the address of their routine, collects them under the lock, and
// reports only after releasing it.
int DpcLeakCheck(Image* image)
{
    std::vector<PKDPC> leaked;
    {
        Lock lock(X().lock);
        for (auto& processor : X().processors)
            for (PLIST_ENTRY entry = processor->dpcs.Flink; entry != &processor->dpcs; entry = entry->Flink) {
                PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
                if (ImageFromAddress(reinterpret_cast<const void*>(dpc->DeferredRoutine)) == image)
                    leaked.push_back(dpc);
            }
    }
    for (PKDPC dpc : leaked)
        VerifierReport(Check::DpcLeak, "image %s unloaded with its DPC %p still queued", ImageName(image).c_str(),
                       static_cast<void*>(dpc));
    return static_cast<int>(leaked.size());
}

} // namespace host::exec

namespace host {

// Returns false for an index past the end; an accepted callable runs at DISPATCH_LEVEL ahead of
// any DPCs queued on that processor.
bool ProcessorRun(ULONG index, std::function<void()> run)
{
    exec::Exec& x = exec::X();
    exec::Lock lock(x.lock);
    if (index >= x.processors.size())
        return false;
    exec::Processor* processor = x.processors[index].get();
    processor->runs.push_back(std::move(run));
    exec::WakeIdle(processor->record);
    return true;
}

} // namespace host

using namespace host::exec;

extern "C" {

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    // Zeroing leaves DpcData null (not queued) and Number 0 (untargeted).
    memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = kDpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

// Threaded DPCs run as ordinary DPCs, at DISPATCH_LEVEL, as Windows does when threaded DPCs are off.
void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
    Dpc->Type = kThreadedDpcObject;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    Lock lock(X().lock);
    return DpcQueueLocked(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

// A DPC already taken off its queue for running has DpcData cleared, so this returns FALSE for it.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    Lock lock(X().lock);
    if (Dpc->DpcData == nullptr)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    return TRUE;
}

void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    // An out-of-range target is reported and the DPC keeps its previous target.
    if (Number < 0 || static_cast<ULONG>(Number) >= ProcessorCount()) {
        host::VerifierReport(host::Check::InvalidParameter, "DPC %p targeted at processor %d of %u",
                             static_cast<void*>(Dpc), Number, ProcessorCount());
        return;
    }
    // Stored one above the index so that 0 keeps meaning untargeted.
    Dpc->Number = static_cast<USHORT>(Number + 1);
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber)
{
    // Only group 0 exists.
    if (ProcNumber == nullptr || ProcNumber->Group != 0 || ProcNumber->Number >= ProcessorCount())
        return STATUS_INVALID_PARAMETER;
    Dpc->Number = static_cast<USHORT>(ProcNumber->Number + 1);
    return STATUS_SUCCESS;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

// Queues a marker behind the queue of every processor that has work queued or is running some, and
// waits for all of them. An idle processor with an empty queue has nothing to flush: waking it for a
// marker would cost two thread hand-overs per flush, and a driver may flush on every notification.
void KeFlushQueuedDpcs(void)
{
    Flush flush;
    KeInitializeEvent(&flush.done, NotificationEvent, FALSE);
    // Sized once before any marker is queued, so the addresses handed to the queues never move;
    // the wait below keeps the markers alive until every one has run.
    std::vector<KDPC> markers;
    {
        Lock lock(X().lock);
        std::vector<USHORT> due;
        for (size_t i = 0; i < X().processors.size(); i++) {
            if (!ProcessorIdleLocked(*X().processors[i]))
                due.push_back(static_cast<USHORT>(i + 1));
        }
        // Nothing due: return at once, without waiting on the event.
        if (due.empty())
            return;
        flush.left = static_cast<LONG>(due.size());
        markers.resize(due.size());
        for (size_t i = 0; i < due.size(); i++) {
            KeInitializeDpc(&markers[i], FlushMarker, &flush);
            markers[i].Number = due[i];
            // Each marker is freshly initialized and the processor list is non-empty here, so
            // queuing succeeds.
            DpcQueueLocked(&markers[i], nullptr, nullptr);
        }
    }
    KeWaitForSingleObject(&flush.done, Executive, KernelMode, FALSE, nullptr);
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber)
{
    ULONG index = CurrentProcessor();
    if (ProcNumber != nullptr) {
        ProcNumber->Group = 0;
        ProcNumber->Number = static_cast<UCHAR>(index);
        ProcNumber->Reserved = 0;
    }
    return index;
}

ULONG KeGetCurrentProcessorNumber(void) { return CurrentProcessor(); }

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber)
{
    return GroupNumber == 0 || GroupNumber == ALL_PROCESSOR_GROUPS ? ProcessorCount() : 0;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    ULONG count = ProcessorCount();
    if (ActiveProcessors != nullptr)
        *ActiveProcessors = count >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << count) - 1;
    return count;
}

USHORT KeQueryActiveGroupCount(void) { return 1; }

USHORT KeQueryMaximumGroupCount(void) { return 1; }

ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber)
{
    return KeQueryActiveProcessorCountEx(GroupNumber);
}

ULONG KeQueryMaximumProcessorCount(void) { return ProcessorCount(); }

NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber)
{
    if (ProcNumber == nullptr || ProcIndex >= ProcessorCount())
        return STATUS_INVALID_PARAMETER;
    ProcNumber->Group = 0;
    ProcNumber->Number = static_cast<UCHAR>(ProcIndex);
    ProcNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

// Affinity is recorded, not applied: DPCs and threads run where the host put them.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity)
{
    // Only recorded on the thread's record; nothing reads it to restrict where the thread runs.
    ThreadRecord& self = Self();
    KAFFINITY previous = self.systemAffinity;
    self.systemAffinity = Affinity;
    return previous;
}

void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity) { Self().systemAffinity = Affinity; }

void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY Affinity, PGROUP_AFFINITY PreviousAffinity)
{
    ThreadRecord& self = Self();
    if (PreviousAffinity != nullptr)
        *PreviousAffinity = self.groupAffinity;
    if (Affinity != nullptr)
        self.groupAffinity = *Affinity;
}

void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY PreviousAffinity)
{
    ThreadRecord& self = Self();
    // A null previous affinity resets the recorded group affinity to all zeros.
    self.groupAffinity = PreviousAffinity != nullptr ? *PreviousAffinity : GROUP_AFFINITY{};
}

} // extern "C"
