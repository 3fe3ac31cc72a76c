// Thread records, system threads and the thread queries.
#include "executive_internal.h"

#include <host/alloc_sites.h>
#include <host/sync.h>
#include <host/verifier.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace host::exec {
namespace {

// The thread object: its body is the waitable KTHREAD; it owns the host's record of the thread.
struct ThreadHolder : Object {
    ThreadHolder() : Object(ObjectKind::Thread)
    {
        record.object = this;
        record.kthread.Record = &record;
        ObjectSetBody(this, &record.kthread);
    }
    ThreadRecord record;
};

// Threads the host did not start get a record on first use, ended with the thread.
struct ForeignRecord {
    ThreadRecord* record = nullptr;
    ~ForeignRecord()
    {
        if (record != nullptr)
            RecordExit(record);
    }
};
thread_local ForeignRecord t_foreign;

std::atomic<ULONG_PTR> g_nextThreadId{0x1000};

// Unwinds a system thread to its trampoline.
struct Termination {
    NTSTATUS status;
};

void Trampoline(ThreadRecord* record, PKSTART_ROUTINE start, PVOID context)
{
    SetSelf(record);
    NameThread("system");
    KIRQL irql;
    int locks;
    CallbackEnter("system thread", &irql, &locks);
    try {
        start(context);
    } catch (const Termination&) {
    }
    CallbackLeave("system thread", irql, locks);
    RecordExit(record);
}

// The host's own system threads (the PnP manager's calls, packet queues' execution contexts) come and
// go with every device: their OS threads wait here between runs instead of ending, so that a device's
// add or removal makes no thread of the system's. Each run is a system thread of its own (record,
// handle, id); what the host's code keeps per OS thread is left as a run found it.
struct Parked {
    ThreadRecord* record;
    PKSTART_ROUTINE start;
    PVOID context;
    std::condition_variable assigned;
};

struct Park {
    std::mutex lock;
    std::vector<Parked*> idle;
};

constexpr size_t kParkedMost = 16;

Park& ThePark()
{
    static Park* park = new Park; // lives until exit: parked threads wait on it then
    return *park;
}

void ParkedMain(Parked* parked)
{
    Park& park = ThePark();
    std::unique_lock<std::mutex> guard(park.lock);
    for (;;) {
        ThreadRecord* record = parked->record;
        guard.unlock();
        Trampoline(record, parked->start, parked->context);
        guard.lock();
        if (park.idle.size() >= kParkedMost)
            break;
        parked->record = nullptr;
        park.idle.push_back(parked);
        parked->assigned.wait(guard, [parked] { return parked->record != nullptr; });
    }
    guard.unlock();
    delete parked;
}

// Hands the run to a parked thread; false when none waits.
bool Unpark(ThreadRecord* record, PKSTART_ROUTINE start, PVOID context)
{
    Park& park = ThePark();
    std::lock_guard<std::mutex> guard(park.lock);
    if (park.idle.empty())
        return false;
    Parked* parked = park.idle.back();
    park.idle.pop_back();
    parked->record = record;
    parked->start = start;
    parked->context = context;
    parked->assigned.notify_one();
    return true;
}

} // namespace

constinit thread_local ThreadRecord* t_self = nullptr;

void SetSelf(ThreadRecord* record) { t_self = record; }

void NameThread(const char* name)
{
    char kept[16];
    snprintf(kept, sizeof(kept), "%s", name);
    pthread_setname_np(pthread_self(), kept);
}

ThreadRecord& SelfMake()
{
    ThreadRecord* record = RecordCreate(false);
    t_foreign.record = record;
    t_self = record;
    return *record;
}

ThreadRecord* RecordCreate(bool registered)
{
    Lock lock(X().lock);
    return RecordCreateLocked(registered);
}

ThreadRecord* RecordCreateLocked(bool registered)
{
    auto* object = new ThreadHolder;
    ThreadRecord* record = &object->record;
    HeaderInitialize(&record->kthread.Header, ThreadObject, 0);
    record->id = reinterpret_cast<HANDLE>(g_nextThreadId.fetch_add(4));
    Exec& x = X();
    x.records.insert(record);
    if (registered) {
        record->registered = true;
        x.runnable++;
    }
    return record;
}

void RecordExit(ThreadRecord* record)
{
    Exec& x = X();
    {
        Lock lock(x.lock);
        record->exited = true;
        SetSignalState(&record->kthread.Header, 1);
        SignalLocked(&record->kthread.Header);
        x.records.erase(record);
        x.systemThreads.erase(record);
        UnregisterLocked(lock, *record, true);
    }
    if (t_self == record)
        t_self = nullptr;
    ObjectDereference(record->object);
}

void HostThreadExit(Lock& lock, ThreadRecord*& record)
{
    ThreadRecord* ending = record;
    record = nullptr; // stopping the host must not wake a freed record
    lock.unlock();
    RecordExit(ending);
}

int ThreadLeakCheck(Image* image)
{
    std::vector<HANDLE> leaked;
    {
        Lock lock(X().lock);
        for (ThreadRecord* record : X().systemThreads)
            if (record->image == image)
                leaked.push_back(record->id);
    }
    for (HANDLE id : leaked)
        VerifierReport(Check::ThreadLeak, "image %s unloaded with its thread %p still running",
                       ImageName(image).c_str(), id);
    return static_cast<int>(leaked.size());
}

} // namespace host::exec

using namespace host::exec;

namespace {

struct SystemThreadInjection {
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG skip = 0;
};
thread_local SystemThreadInjection t_systemThreadInjection;

bool SystemThreadFails(NTSTATUS* status)
{
    SystemThreadInjection& injection = t_systemThreadInjection;
    if (injection.count == 0)
        return false;
    if (injection.skip != 0) {
        injection.skip--;
        return false;
    }
    injection.count--;
    *status = injection.status;
    return true;
}

// A system thread's record, handle and thread; `reuse` runs it on a parked thread of an earlier one.
NTSTATUS CreateSystemThread(PHANDLE ThreadHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                            PVOID StartContext, const void* site, bool reuse)
{
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (SystemThreadFails(&injected))
        return injected;
    if (host::AllocSiteFailsAt(host::AllocKind::Thread, site, "PsCreateSystemThread"))
        return STATUS_INSUFFICIENT_RESOURCES;
    ThreadRecord* record = RecordCreate(true);
    record->systemThread = true;
    record->image = host::ImageFromAddress(reinterpret_cast<const void*>(StartRoutine));
    {
        Lock lock(X().lock);
        X().systemThreads.insert(record);
    }
    // Kernel handles carry full access.
    HANDLE handle = host::HandleCreate(record->object, THREAD_ALL_ACCESS);
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = PsGetCurrentProcessId();
        ClientId->UniqueThread = record->id;
    }
    if (!(reuse && Unpark(record, StartRoutine, StartContext))) {
        try {
            if (reuse)
                std::thread(ParkedMain, new Parked{record, StartRoutine, StartContext, {}}).detach();
            else
                std::thread(Trampoline, record, StartRoutine, StartContext).detach();
        } catch (const std::system_error&) {
            host::HandleClose(handle);
            RecordExit(record);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

} // namespace

namespace host {

void FailNextSystemThreads(ULONG count, NTSTATUS status, ULONG after)
{
    t_systemThreadInjection = {count, status, after};
}

NTSTATUS StartHostSystemThread(PHANDLE thread, PKSTART_ROUTINE routine, PVOID context)
{
    return CreateSystemThread(thread, nullptr, routine, context, __builtin_return_address(0), true);
}

} // namespace host

extern "C" {

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    return CreateSystemThread(ThreadHandle, ClientId, StartRoutine, StartContext, __builtin_return_address(0), false);
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (!Self().systemThread) {
        host::VerifierReport(host::Check::InvalidParameter, "PsTerminateSystemThread on a thread it did not create");
        abort();
    }
    throw Termination{ExitStatus};
}

PKTHREAD KeGetCurrentThread(void) { return &Self().kthread; }
PETHREAD PsGetCurrentThread(void) { return &Self().kthread; }
HANDLE PsGetCurrentThreadId(void) { return Self().id; }
HANDLE PsGetCurrentProcessId(void) { return reinterpret_cast<HANDLE>(4); } // the system process

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    Lock lock(X().lock);
    KPRIORITY previous = Thread->Record->priority;
    Thread->Record->priority = Priority;
    return previous;
}

LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment)
{
    Lock lock(X().lock);
    LONG previous = Thread->Record->baseIncrement;
    Thread->Record->baseIncrement = Increment;
    Thread->Record->priority = kDefaultPriority + Increment;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    Lock lock(X().lock);
    return Thread->Record->priority;
}

} // extern "C"
