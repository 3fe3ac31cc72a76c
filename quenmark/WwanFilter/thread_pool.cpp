// The worker object: one system thread that runs a pass of its routine each time it is woken.
#include "filter.h"

namespace
{

void WorkerThreadMain(PVOID Context)
{
    auto* worker = static_cast<PWORKER_THREAD>(Context);
    worker->CurrentThread = KeGetCurrentThread();
    KeSetEvent(&worker->StartedEvent, IO_NO_INCREMENT, FALSE);
    for (;;) {
        // Cleared before the pass, so a wake during the pass makes the next wait return at once. The stop
        // flag is read after the clear: a stop that set the event before it is seen here.
        KeClearEvent(&worker->WakeEvent);
        if (ReadUCharAcquire(&worker->StopRequested) != 0)
            break;
        worker->Routine(worker->RoutineContext);
        if (ReadUCharAcquire(&worker->StopRequested) != 0)
            break;
        KeWaitForSingleObject(&worker->WakeEvent, Executive, KernelMode, FALSE, nullptr);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS WorkerThreadCreate(PWORKER_THREAD Worker, WORKER_ROUTINE* Routine, PVOID Context)
{
    FILTER_CHECK(Routine != nullptr && Context != nullptr);
    RtlZeroMemory(Worker, sizeof(*Worker));
    KeInitializeEvent(&Worker->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Worker->WakeEvent, NotificationEvent, FALSE);
    Worker->Routine = Routine;
    Worker->RoutineContext = Context;
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThreadMain, Worker);
    if (!NT_SUCCESS(status))
        return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (NT_SUCCESS(status))
        Worker->Thread = static_cast<PKTHREAD>(thread);
    WriteUCharRelease(&Worker->Running, 1);
    return STATUS_SUCCESS;
}

void WorkerThreadWake(PWORKER_THREAD Worker)
{
    if (ReadUCharAcquire(&Worker->Running) == 1)
        KeSetEvent(&Worker->WakeEvent, IO_NO_INCREMENT, FALSE);
}

BOOLEAN WorkerThreadStop(PWORKER_THREAD Worker)
{
    if (ReadUCharAcquire(&Worker->Running) == 0 || ReadUCharAcquire(&Worker->StopRequested) == 1)
        return TRUE;
    WriteUCharRelease(&Worker->StopRequested, 1);
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&Worker->StartedEvent, Executive, KernelMode, FALSE, nullptr);
    KeLeaveCriticalRegion();
    // Known once the thread started: a worker is never stopped from its own thread.
    FILTER_CHECK(Worker->CurrentThread != KeGetCurrentThread());
    KeSetEvent(&Worker->WakeEvent, IO_NO_INCREMENT, FALSE);
    if (Worker->Thread == nullptr)
        return TRUE;
    // The module's context goes once this returns, so the thread must have ended: a pass can outlast
    // 20 seconds (a switch waits up to four times 12 s), which is worth a warning but not a cut-off.
    // Every wait inside a pass is bounded, so this wait is too.
    LARGE_INTEGER limit;
    limit.QuadPart = -LONGLONG(WORKER_STOP_WARN_MS) * 10000;
    KeEnterCriticalRegion();
    NTSTATUS status = KeWaitForSingleObject(Worker->Thread, Executive, KernelMode, FALSE, &limit);
    if (status == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "worker pass still running after %u ms; waiting for it", WORKER_STOP_WARN_MS);
        status = KeWaitForSingleObject(Worker->Thread, Executive, KernelMode, FALSE, nullptr);
    }
    KeLeaveCriticalRegion();
    if (NT_SUCCESS(status))
        ObDereferenceObject(Worker->Thread);
    Worker->Thread = nullptr;
    WriteUCharRelease(&Worker->Running, 0);
    return TRUE;
}

BOOLEAN WorkerThreadStopChecked(PWORKER_THREAD Worker)
{
    return WorkerThreadStop(Worker);
}

void SleepMilliseconds(ULONG Milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(Milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
