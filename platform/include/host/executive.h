// System work queue: host worker threads that run routines at PASSIVE_LEVEL. Framework work items
// and the I/O manager's work items are built on it.
#pragma once

#include <wdm.h>

#include <functional>

namespace host {

struct WorkItem {
    void (*routine)(WorkItem* item) = nullptr;
    const void* owner = nullptr; // code address the item is attributed to (its image)
    // Host bookkeeping.
    LIST_ENTRY link{};
    bool queued = false;
};

// Queues the item for a worker thread; false when it is already queued.
bool WorkQueue(WorkItem* item);
// Removes a queued item; false when it is not queued (running or done).
bool WorkCancel(WorkItem* item);
// Whether any item waits for a worker now.
bool WorkWaiting();

// Runs `run` on emulated processor `index`'s thread at DISPATCH_LEVEL, ahead of its queued DPCs (the
// hook interrupt delivery uses to run an ISR there). False when there is no such processor.
bool ProcessorRun(ULONG index, std::function<void()> run);

// Runs `routine` as a host callback: IRQL and held spin locks are checked when it returns.
// `what` names the callback in reports.
void CallbackEnter(const char* what, KIRQL* irqlAtEntry, int* locksAtEntry);
void CallbackLeave(const char* what, KIRQL irqlAtEntry, int locksAtEntry);

// Real time, in ns, that spin-lock acquirers (every lock and thread) spent blocked after their spinning
// failed, over the process's life: the time benchmarks report as blocked on locks.
ULONG64 SpinLockBlockedNs();

// A framework spin lock (WdfSpinLockAcquire, an object's presentation lock): raised to DISPATCH_LEVEL as
// KeAcquireSpinLock does, but on a thread of a user-mode driver host, which has no IRQL, it only excludes.
// `raised` goes back to the release.
KIRQL FrameworkSpinLockAcquire(PKSPIN_LOCK lock, bool* raised);
void FrameworkSpinLockRelease(PKSPIN_LOCK lock, KIRQL old, bool raised);

} // namespace host
