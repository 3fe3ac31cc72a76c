// DPCs on the emulated processors: targeting, importance, flushing, callback checks and leak reports.
#include <gtest/gtest.h>

#include <host/executive.h>
#include <host/image.h>
#include <wdm.h>

#include <string>

#include "executive_fixtures.h"
#include "host_test.h"

namespace {

// order collects the names of the probes that ran. processor and irql keep what the last Record
// saw; the 99 cannot match processor 0 or 1, so a DPC that never ran shows up.
struct Trace {
    std::string order;
    ULONG processor = 99;
    KIRQL irql = PASSIVE_LEVEL;
};

// Init passes the whole Probe as the DPC's context, which is how Record finds the trace and the
// name.
struct Probe {
    KDPC dpc;
    Trace* trace;
    char name;
};

// Each run appends the probe's name and overwrites the processor and IRQL, so after several DPCs
// they describe the last one.
void Record(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* probe = static_cast<Probe*>(context);
    probe->trace->order += probe->name;
    probe->trace->processor = KeGetCurrentProcessorNumber();
    probe->trace->irql = KeGetCurrentIrql();
}

// Keeps its processor busy in a stall until the clock moves.
void Busy(PKDPC, PVOID, PVOID, PVOID) { KeStallExecutionProcessor(100); }

void Init(Probe& probe, Trace& trace, char name, CCHAR processor)
{
    probe.trace = &trace;
    probe.name = name;
    KeInitializeDpc(&probe.dpc, Record, &probe);
    KeSetTargetProcessorDpc(&probe.dpc, processor);
}

TEST(Dpcs, RunAtDispatchOnTheirTargetProcessor)
{
    EXPECT_EQ(2u, KeQueryActiveProcessorCount(nullptr));
    for (CCHAR processor : {0, 1}) {
        Trace trace;
        Probe probe;
        Init(probe, trace, 'a', processor);
        EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
        // The flush returns only after the queued DPC has run, so the trace can be read right
        // after it.
        KeFlushQueuedDpcs();
        EXPECT_EQ("a", trace.order);
        EXPECT_EQ(static_cast<ULONG>(processor), trace.processor);
        EXPECT_EQ(DISPATCH_LEVEL, trace.irql);
    }
}

TEST(Dpcs, QueuedOnceHighImportanceFirstAndRemovable)
{
    // The stall keeps processor 1 busy, so the three DPCs below stay queued instead of running as
    // soon as they are inserted.
    KDPC busy;
    KeInitializeDpc(&busy, Busy, nullptr);
    KeSetTargetProcessorDpc(&busy, 1);
    KeInsertQueueDpc(&busy, nullptr, nullptr);
    host::ClockAdvance(0); // processor 1 is now inside the stall

    Trace trace;
    Probe a, b, c;
    Init(a, trace, 'a', 1);
    Init(b, trace, 'b', 1);
    Init(c, trace, 'c', 1);
    // b goes to the front of the queue; a and c keep the default importance and queue in order.
    KeSetImportanceDpc(&b.dpc, HighImportance);
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    // Inserting a DPC that is already queued returns FALSE and adds no second entry.
    EXPECT_FALSE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&c.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&c.dpc));
    // c is no longer queued, so removing it again returns FALSE.
    EXPECT_FALSE(KeRemoveQueueDpc(&c.dpc));
    KeFlushQueuedDpcs();
    // b ran ahead of a, a ran only once, and the removed c never ran.
    EXPECT_EQ("ba", trace.order);
}

// A flush skips processors with nothing queued, but not one whose queue is empty because its DPC is
// running: it returns only once that DPC has returned.
TEST(Dpcs, FlushWaitsForTheDpcRunningBehindAnEmptyQueue)
{
    // done is set from processor 1 with an interlocked write. The compare-exchange of 0 with 0
    // below reads it without changing it.
    struct Running {
        KDPC dpc;
        LONG done = 0;
    } running;
    KeInitializeDpc(&running.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        KeStallExecutionProcessor(100);
        InterlockedExchange(&static_cast<Running*>(context)->done, 1);
    }, &running);
    KeSetTargetProcessorDpc(&running.dpc, 1);
    KeInsertQueueDpc(&running.dpc, nullptr, nullptr);
    host::ClockAdvance(0); // processor 1 is now inside the stall, its queue empty
    KeFlushQueuedDpcs();
    EXPECT_EQ(1, InterlockedCompareExchange(&running.done, 0, 0));
}

TEST(Dpcs, ProcessorQueriesAndAffinityAreRecorded)
{
    KAFFINITY active = 0;
    EXPECT_EQ(2u, KeQueryActiveProcessorCount(&active));
    // Mask 3 sets bits 0 and 1, one for each of the two processors.
    EXPECT_EQ(KAFFINITY{3}, active);
    EXPECT_EQ(2u, KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS));
    // One group, nothing hot-added: the maxima are the active counts.
    EXPECT_EQ(1, KeQueryActiveGroupCount());
    EXPECT_EQ(1, KeQueryMaximumGroupCount());
    EXPECT_EQ(2u, KeQueryMaximumProcessorCountEx(ALL_PROCESSOR_GROUPS));
    EXPECT_EQ(2u, KeQueryMaximumProcessorCountEx(0));
    // Group 1 does not exist, so its count is 0.
    EXPECT_EQ(0u, KeQueryMaximumProcessorCountEx(1));
    EXPECT_EQ(2u, KeQueryMaximumProcessorCount());
    PROCESSOR_NUMBER number{};
    EXPECT_EQ(STATUS_SUCCESS, KeGetProcessorNumberFromIndex(1, &number));
    EXPECT_EQ(1, number.Number);
    // Index 2 lies past the two processors, and so does processor number 2 below.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, KeGetProcessorNumberFromIndex(2, &number));
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, nullptr);
    number.Number = 2;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, KeSetTargetProcessorDpcEx(&dpc, &number));
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&number), KeGetCurrentProcessorNumber());

    // Each call returns the affinity it replaces: first 0, since none was set, then the 2 set by
    // the first call.
    EXPECT_EQ(KAFFINITY{0}, KeSetSystemAffinityThreadEx(2));
    EXPECT_EQ(KAFFINITY{2}, KeSetSystemAffinityThreadEx(1));
    KeRevertToUserAffinityThreadEx(0);
    GROUP_AFFINITY group{}, previous{};
    group.Mask = 1;
    // The first call sets mask 1 and saves the old affinity; the second call restores it and saves
    // the 1 into group.
    KeSetSystemGroupAffinityThread(&group, &previous);
    KeSetSystemGroupAffinityThread(&previous, &group);
    EXPECT_EQ(KAFFINITY{1}, group.Mask);
    KeRevertToUserGroupAffinityThread(&previous);
}

TEST(Dpcs, ProcessorRunExecutesOnThatProcessor)
{
    ULONG processor = 99;
    KIRQL irql = PASSIVE_LEVEL;
    // ProcessorRun runs the lambda on processor 1 at DISPATCH_LEVEL; for processor 2, which does
    // not exist, it returns false. Quiesce waits for the work to finish before the captured values
    // are read.
    EXPECT_TRUE(host::ProcessorRun(1, [&] {
        processor = KeGetCurrentProcessorNumber();
        irql = KeGetCurrentIrql();
    }));
    EXPECT_FALSE(host::ProcessorRun(2, [] {}));
    host::Quiesce();
    EXPECT_EQ(1u, processor);
    EXPECT_EQ(DISPATCH_LEVEL, irql);
}

TEST(Dpcs, ReturningAtAnotherIrqlIsReported)
{
    hosttest::ExpectReport expect(host::Check::CallbackIrqlMismatch);
    KDPC dpc;
    // The callback returns at PASSIVE_LEVEL instead of the level it was called at, and that
    // triggers the report.
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
}

TEST(Dpcs, StillQueuedAtUnloadIsALeak)
{
    // The busy DPC holds a processor in its stall, so the probe, targeted at processor 0, is still
    // queued when the unload check runs.
    KDPC busy;
    KeInitializeDpc(&busy, Busy, nullptr);
    KeInsertQueueDpc(&busy, nullptr, nullptr);
    host::ClockAdvance(0);
    Trace trace;
    Probe probe;
    Init(probe, trace, 'a', 0);
    KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
    {
        hosttest::ExpectReport expect(host::Check::DpcLeak);
        // The one problem found is the probe still waiting in the queue.
        EXPECT_EQ(1, host::ImageCheckUnload(host::ImageMain()));
    }
    // The flush runs the leaked probe after all, so it finishes before the trace and probe on this
    // stack go away.
    KeFlushQueuedDpcs();
    EXPECT_EQ("a", trace.order);
}

} // namespace
