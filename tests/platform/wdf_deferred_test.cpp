// Framework work items, timers and DPCs on the host's workers, processors and clock.
#include <gtest/gtest.h>

#include <host/host.h>
#include <wdf.h>

#include <atomic>
#include <vector>

#include "host_test.h"

namespace
{

// Shared state that the callbacks write and the tests read. runs counts finished runs. concurrent
// and maxConcurrent measure how many runs overlap. times and irqls take one entry per run, in the
// order Note is called. done is signalled when runs first equals target.
struct Record {
    std::atomic<int> runs{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    std::vector<LONGLONG> times;
    std::vector<KIRQL> irqls;
    KEVENT done;
    int target = 1;
};
// The callbacks receive only a framework handle, so they reach the current test's Record through
// this pointer, which SetUp sets before any object exists.
Record* g_record;

// Takes the host clock and the IRQL first, then counts the run. Only the run that raises runs to
// exactly target sets done. With target 2, the first run makes runs 1 and nothing is signalled;
// the second makes it 2 and sets done.
void Note(Record& r)
{
    r.times.push_back(host::ClockNow());
    r.irqls.push_back(KeGetCurrentIrql());
    if (++r.runs == r.target)
        KeSetEvent(&r.done, IO_NO_INCREMENT, FALSE);
}

// Waits with no timeout. The ASSERT_EQ inside this void helper returns only from the helper, not
// from the calling test.
void WaitDone(Record& r)
{
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr));
}

class DeferredTest : public ::testing::Test
{
  protected:
    // Each test gets a fresh Record. done is a notification event: once set it stays set until
    // cleared, which the timer cases rely on. The driver is created without a device-add callback.
    void SetUp() override
    {
        record_ = std::make_unique<Record>();
        g_record = record_.get();
        KeInitializeEvent(&record_->done, NotificationEvent, FALSE);
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        ASSERT_EQ(STATUS_SUCCESS, WdfDriverCreate(&driverObject_, &path_, nullptr, &config, &driver_));
    }
    void TearDown() override
    {
        // Unloading the driver object comes before Quiesce, so work that the unload's deletions
        // start is still waited out before the next test.
        driverObject_.DriverUnload(&driverObject_);
        host::Quiesce();
    }
    // Parents every object to the driver, so an object a test does not delete is still tied to the
    // driver. level defaults to inheriting the parent's level.
    WDF_OBJECT_ATTRIBUTES Attributes(WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = driver_;
        attributes.ExecutionLevel = level;
        return attributes;
    }

    std::unique_ptr<Record> record_;
    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING path_ =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\FxDeferred");
    WDFDRIVER driver_ = nullptr;
};

// ---- work items

WDFWORKITEM g_item;

// Measures overlap: concurrent counts the runs inside the callback, and maxConcurrent keeps the
// highest value seen. The 1 ms sleep sits between the increment and the decrement, so any overlap
// would show up there.
void SlowWork(WDFWORKITEM)
{
    Record& r = *g_record;
    int now = ++r.concurrent;
    int seen = r.maxConcurrent.load();
    // compare_exchange_weak reloads seen when it fails. The loop ends once another thread has
    // stored a value at least as high as now, or once this thread's swap succeeds.
    while (now > seen && !r.maxConcurrent.compare_exchange_weak(seen, now)) {
    }
    // runs is raised only in Note, after the sleep, so it is still 0 in the first run only. The
    // item therefore re-enqueues itself exactly once.
    if (r.runs.load() == 0)
        WdfWorkItemEnqueue(g_item); // enqueued while running: runs once more, afterwards
    LARGE_INTEGER delay;
    delay.QuadPart = -10000; // 1 ms, so other workers get a chance to run it concurrently if they could
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    --r.concurrent;
    Note(r);
}

TEST_F(DeferredTest, WorkItemCoalescesRerunsAndNeverRunsConcurrently)
{
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, SlowWork);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &g_item));
    EXPECT_EQ(driver_, WdfWorkItemGetParentObject(g_item));
    // Two runs: one for the two enqueues below and one for the re-enqueue from inside SlowWork.
    record_->target = 2;
    WdfWorkItemEnqueue(g_item);
    WdfWorkItemEnqueue(g_item); // already queued: no effect
    // The checks below read the counts without waiting on done, so they rely on Flush returning
    // only after the run that was queued while the item ran.
    WdfWorkItemFlush(g_item);
    EXPECT_EQ(2, record_->runs.load());
    EXPECT_EQ(1, record_->maxConcurrent.load());
    EXPECT_EQ((std::vector<KIRQL>{PASSIVE_LEVEL, PASSIVE_LEVEL}), record_->irqls);
}

// Note reaches the Record through g_record rather than through item, so it does not depend on the
// item still existing after the delete.
void FlushSelf(WDFWORKITEM item)
{
    WdfWorkItemFlush(item);
    WdfObjectDelete(item); // deferred until this callback returns
    Note(*g_record);
}

TEST_F(DeferredTest, WorkItemFlushedFromItsOwnCallbackIsReportedAndSelfDeleteIsDeferred)
{
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, FlushSelf);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));
    // Created before the enqueue, so it is in scope when the callback's flush raises the check on
    // the worker.
    hosttest::ExpectReport expect(host::Check::FlushFromOwnCallback);
    WdfWorkItemEnqueue(item);
    WaitDone(*record_);
    // Called while expect is still in scope, so the run and its deferred delete finish before the
    // expectation ends.
    host::Quiesce();
}

// Set when the callback starts, so the test deletes the parent only while the run is under way.
KEVENT g_selfDeleteStarted;

void DeleteSelfLater(WDFWORKITEM item)
{
    KeSetEvent(&g_selfDeleteStarted, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER later;
    // A negative value is a relative delay in 100 ns units: 50 * 10000 = 500000 units, which is 50
    // ms.
    later.QuadPart = -50 * 10'000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &later); // the parent's deletion now waits for this run
    WdfObjectDelete(item);
    Note(*g_record);
}

// A work item that deletes itself at the end of its run while its parent's deletion waits for that run:
// one deletion, taken by the parent's, and nothing to report.
TEST_F(DeferredTest, AWorkItemDeletingItselfWhileItsParentIsDeletedIsNoDoubleDeletion)
{
    WDFOBJECT parent;
    WDF_OBJECT_ATTRIBUTES parentAttributes = Attributes();
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectCreate(&parentAttributes, &parent));
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, DeleteSelfLater);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    attributes.ParentObject = parent;
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));
    // Initialised before the enqueue, because the callback sets this event.
    KeInitializeEvent(&g_selfDeleteStarted, NotificationEvent, FALSE);
    WdfWorkItemEnqueue(item);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&g_selfDeleteStarted, Executive, KernelMode, FALSE, nullptr));
    // Issued during the callback's 50 ms sleep.
    WdfObjectDelete(parent);
    // runs is 1 as soon as the parent's deletion returns. This shows that the deletion waited
    // until the callback's Note had run.
    EXPECT_EQ(1, record_->runs.load());
    host::Quiesce();
}

// A child being deleted on a worker (its cleanup callback held) while its parent is deleted.
struct HeldTeardown {
    // child is deleted on a worker. inCleanup is set once its cleanup is entered. release lets
    // that cleanup finish. parentDestroyed is set by the parent's destroy callback.
    WDFOBJECT child = nullptr;
    KEVENT inCleanup;
    KEVENT release;
    std::atomic<bool> parentDestroyed{false};
};
HeldTeardown* g_held;

// Keeps the child's deletion in progress on the worker until the test sets release.
void HoldChildCleanup(WDFOBJECT)
{
    KeSetEvent(&g_held->inCleanup, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&g_held->release, Executive, KernelMode, FALSE, nullptr);
}

void NoteParentDestroyed(WDFOBJECT)
{
    g_held->parentDestroyed = true;
}

// WdfObjectDelete blocks inside HoldChildCleanup, so Note, and with it done, comes only after the
// child's deletion finishes.
void DeleteHeldChild(WDFWORKITEM)
{
    WdfObjectDelete(g_held->child);
    Note(*g_record);
}

// The parent's deletion leaves the child to the deletion under way, and the parent itself lives on until
// the child has left it: the child's deletion still unlinks it from its parent.
TEST_F(DeferredTest, AParentDeletedWhileAWorkerDeletesItsChildOutlivesTheChild)
{
    HeldTeardown held;
    g_held = &held;
    KeInitializeEvent(&held.inCleanup, NotificationEvent, FALSE);
    KeInitializeEvent(&held.release, NotificationEvent, FALSE);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    // A destroy callback, so parentDestroyed shows when the parent's memory is actually released,
    // not merely when its deletion is asked for.
    attributes.EvtDestroyCallback = NoteParentDestroyed;
    WDFOBJECT parent;
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectCreate(&attributes, &parent));
    // Reset so that the child does not also carry the parent's destroy callback.
    attributes = Attributes();
    attributes.ParentObject = parent;
    attributes.EvtCleanupCallback = HoldChildCleanup;
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectCreate(&attributes, &held.child));
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, DeleteHeldChild);
    // The item is parented to the driver, not to parent, so deleting parent does not wait on or
    // take the item that is deleting the child.
    attributes = Attributes();
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));
    WdfWorkItemEnqueue(item);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&held.inCleanup, Executive, KernelMode, FALSE, nullptr));
    // The child's cleanup is blocked at this point, so the parent's deletion has to leave the
    // child to the deletion already under way.
    WdfObjectDelete(parent);
    EXPECT_FALSE(held.parentDestroyed.load());
    // Releasing the cleanup lets the child's deletion finish and unlink it. The test expects
    // parent to be destroyed by the time done is set.
    KeSetEvent(&held.release, IO_NO_INCREMENT, FALSE);
    WaitDone(*record_);
    EXPECT_TRUE(held.parentDestroyed.load());
    host::Quiesce();
}

// Counts cleanup callbacks on the item. It is global, so the test resets it first.
std::atomic<int> g_itemCleanups;

void CountItemCleanup(WDFOBJECT)
{
    ++g_itemCleanups;
}

// parent owns item, so the first delete also covers the item, and then the item asks for its own
// deletion.
void DeleteParentThenSelf(WDFWORKITEM item)
{
    WdfObjectDelete(WdfWorkItemGetParentObject(item)); // both wait for the end of this run
    WdfObjectDelete(item);
    Note(*g_record);
}

// The parent's deferred deletion takes the item with it: the item's own deferred deletion then finds it
// deleted already, and nothing is deleted, cleaned up or released twice.
TEST_F(DeferredTest, AWorkItemDeletingItsParentAndThenItselfIsDeletedOnce)
{
    g_itemCleanups = 0;
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFOBJECT parent;
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectCreate(&attributes, &parent));
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, DeleteParentThenSelf);
    // attributes is reused: the parent changes from the driver to parent, and the cleanup counter
    // is added only to the item.
    attributes.ParentObject = parent;
    attributes.EvtCleanupCallback = CountItemCleanup;
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));
    WdfWorkItemEnqueue(item);
    WaitDone(*record_);
    host::Quiesce();
    // Checked after Quiesce, so any second cleanup from the deferred deletions would already have
    // been counted.
    EXPECT_EQ(1, g_itemCleanups.load());
}

// ---- timers

void TimerTick(WDFTIMER)
{
    // Each tick records the host clock and the IRQL it ran at.
    Note(*g_record);
}

TEST_F(DeferredTest, TimersFireOnHostTimeAtTheirExecutionLevel)
{
    // An execution level inherited from the driver gives DISPATCH_LEVEL; an explicit passive level
    // gives PASSIVE_LEVEL.
    struct {
        WDF_EXECUTION_LEVEL level;
        KIRQL expected;
    } cases[] = {{WdfExecutionLevelInheritFromParent, DISPATCH_LEVEL},
                 {WdfExecutionLevelPassive, PASSIVE_LEVEL}};
    for (auto& c : cases) {
        // Reset between cases. done must also be cleared, because it stays set from the previous
        // case.
        record_->runs = 0;
        record_->times.clear();
        record_->irqls.clear();
        KeClearEvent(&record_->done);
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, TimerTick);
        WDF_OBJECT_ATTRIBUTES attributes = Attributes(c.level);
        WDFTIMER timer;
        ASSERT_EQ(STATUS_SUCCESS, WdfTimerCreate(&config, &attributes, &timer));
        // The expected fire time below is exact: 100 ms is 100 * 10000 = 1000000 units of 100 ns
        // after start. The tick is therefore taken on host time, not on wall time.
        LONGLONG start = host::ClockNow();
        // FALSE because the timer was not already set when it was started.
        EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(100)));
        WaitDone(*record_);
        ASSERT_EQ(1u, record_->times.size());
        EXPECT_EQ(start + 100 * 10000, record_->times[0]);
        EXPECT_EQ(c.expected, record_->irqls[0]);
        // Deleted in each case, so the next case creates a fresh timer at its own level.
        WdfObjectDelete(timer);
    }
}

TEST_F(DeferredTest, PeriodicTimerStopsAndReportsWhetherItWasSet)
{
    WDF_TIMER_CONFIG config;
    // A 10 ms period after a first due time of 10 ms. With target 3, the ticks fall at start +
    // 100000, + 200000 and + 300000.
    WDF_TIMER_CONFIG_INIT_PERIODIC(&config, TimerTick, 10);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFTIMER timer;
    ASSERT_EQ(STATUS_SUCCESS, WdfTimerCreate(&config, &attributes, &timer));
    record_->target = 3;
    LONGLONG start = host::ClockNow();
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10));
    WaitDone(*record_);
    // The first stop returns TRUE because the periodic timer is still set after its third tick.
    // The second returns FALSE because the first already cancelled it.
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    EXPECT_FALSE(WdfTimerStop(timer, TRUE));
    ASSERT_EQ(3u, record_->times.size());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(start + (i + 1) * 10 * 10000, record_->times[i]);
    EXPECT_EQ(3, record_->runs.load());
}

TEST_F(DeferredTest, TimerDueInThePastFiresAtOnce)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, TimerTick);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFTIMER timer;
    ASSERT_EQ(STATUS_SUCCESS, WdfTimerCreate(&config, &attributes, &timer));
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG start = host::ClockNow();
    // A positive due time is absolute system time. now - 1 lies one 100 ns unit in the past.
    WdfTimerStart(timer, now.QuadPart - 1); // absolute, already past
    WaitDone(*record_);
    // The tick is recorded at start itself, with no advance of the host clock.
    EXPECT_EQ(start, record_->times[0]);
}

void StopSelf(WDFTIMER timer)
{
    // Stopping with wait from the timer's own callback is the case that ExpectReport below expects
    // to be reported.
    WdfTimerStop(timer, TRUE);
    Note(*g_record);
}

TEST_F(DeferredTest, TimerStoppedWithWaitFromItsOwnCallbackIsReported)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, StopSelf);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFTIMER timer;
    ASSERT_EQ(STATUS_SUCCESS, WdfTimerCreate(&config, &attributes, &timer));
    hosttest::ExpectReport expect(host::Check::FlushFromOwnCallback);
    // A 1 ms relative due time.
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    WaitDone(*record_);
}

// ---- DPCs and automatic serialisation

void DpcRun(WDFDPC)
{
    Note(*g_record);
}

TEST_F(DeferredTest, DpcRunsAtDispatchLevel)
{
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, DpcRun);
    WDF_OBJECT_ATTRIBUTES attributes = Attributes();
    WDFDPC dpc;
    ASSERT_EQ(STATUS_SUCCESS, WdfDpcCreate(&config, &attributes, &dpc));
    // The framework DPC wraps a WDM DPC that can be reached through its handle.
    ASSERT_NE(nullptr, WdfDpcWdmGetDpc(dpc));
    EXPECT_EQ(driver_, WdfDpcGetParentObject(dpc));

    // TRUE because the DPC was not already queued.
    EXPECT_TRUE(WdfDpcEnqueue(dpc));
    WaitDone(*record_);
    EXPECT_FALSE(WdfDpcCancel(dpc, TRUE)); // it ran: nothing left to cancel
    EXPECT_EQ(1, record_->runs.load());
    EXPECT_EQ(DISPATCH_LEVEL, record_->irqls[0]);
}

// The lock owner for the serialisation test. g_ownerLocked is true exactly while the test itself
// holds the owner's lock.
WDFOBJECT g_owner;
std::atomic<bool> g_ownerLocked;

// Runs under the owner's lock, so it can only start after the test has cleared the flag and
// released the lock.
void CheckSerialized(WDFWORKITEM)
{
    // The owner's lock is held around the callback: a poll for it from here would deadlock, so check
    // the flag the test sets while it holds the lock itself.
    EXPECT_FALSE(g_ownerLocked.load());
    Note(*g_record);
}

TEST_F(DeferredTest, AutomaticSerializationTakesTheOwnersLock)
{
    // A passive owner with queue scope. Its children that inherit their level are serialised on
    // its lock.
    WDF_OBJECT_ATTRIBUTES ownerAttributes = Attributes(WdfExecutionLevelPassive);
    ownerAttributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectCreate(&ownerAttributes, &g_owner));

    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, CheckSerialized);
    WDF_OBJECT_ATTRIBUTES attributes;
    // Plain attributes instead of Attributes(), so the item's parent is g_owner and its level is
    // inherited.
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_owner;
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));

    // The flag is set while the lock is held and cleared before the release. A callback that ran
    // without the lock would therefore find it true.
    WdfObjectAcquireLock(g_owner);
    g_ownerLocked = true;
    WdfWorkItemEnqueue(item);
    LARGE_INTEGER delay;
    delay.QuadPart = -50 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay); // the item is blocked on the lock meanwhile
    // Still no run after 50 ms, so the item is waiting for the lock.
    EXPECT_EQ(0, record_->runs.load());
    g_ownerLocked = false;
    WdfObjectReleaseLock(g_owner);
    WaitDone(*record_);

    // A dispatch-level DPC cannot be serialised with a passive owner.
    WDF_DPC_CONFIG dpcConfig;
    WDF_DPC_CONFIG_INIT(&dpcConfig, DpcRun);
    WDFDPC dpc;
    // attributes still names the passive owner, so this DPC would need serialising with it, and
    // creation is refused.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, WdfDpcCreate(&dpcConfig, &attributes, &dpc));
}

} // namespace
