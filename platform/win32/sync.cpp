// Win32 events, mutexes, waits, critical sections and condition variables on the executive's dispatcher
// headers: one wait engine and one clock for kernel and user code.
#include <synchapi.h>

#include <host/process.h>
#include <host/verifier.h>

#include "kernel/executive_internal.h"
#include "win32_internal.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

using namespace host::exec;

namespace host::win32 {
namespace {

// ---------------------------------------------------------------------------------------------
// Failure injection.

struct Injection {
    ULONG count = 0;
    DWORD error = ERROR_SUCCESS;
    ULONG skip = 0; // creations that still succeed first
};
// Each thread has its own injection for threads (index 0) and one shared by every other creation
// kind (index 1), so an injection armed on one thread never makes another thread's creations fail.
thread_local Injection t_injections[2];

// Any kind other than Creation::Thread maps to slot 1, so events and any other kinds draw on the
// same count.
Injection& InjectionFor(Creation kind) { return t_injections[kind == Creation::Thread ? 0 : 1]; }

// ---------------------------------------------------------------------------------------------
// Named objects. Win32 names live in a session's namespace: "Global\" names session 0's, "Local\" and
// bare names the caller's session. Names are case-sensitive, as Win32 object names are. A name lives as
// long as its object.

using NameKey = std::pair<ULONG, std::u16string>;

// An Object that may own an entry in the name map; the entry holds no reference, so the destructor
// is what removes it.
struct NamedObject : Object {
    using Object::Object;
    ~NamedObject() override;
    NameKey name;
    // Set only once the object is entered in the map; unnamed objects skip the namespace lock when
    // they die.
    bool named = false;
};

struct Namespace {
    std::mutex lock;
    // Keyed by (session, name); a pointer may briefly name an object whose reference count has
    // already reached zero, which TryReference guards against.
    std::map<NameKey, NamedObject*> objects;
};

Namespace& Names()
{
    static Namespace* names = new Namespace; // objects may die on threads that outlive static teardown
    return *names;
}

// The entry is erased only if it still points here: once this object's count reached zero,
// CreateNamed may already have put a new object under the same name, and that entry must survive.
NamedObject::~NamedObject()
{
    if (!named)
        return;
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.objects.find(name);
    if (it != names.objects.end() && it->second == this)
        names.objects.erase(it);
}

// A reference on an object found in the namespace, unless it is already on its way out.
bool TryReference(Object* object)
{
    // compare_exchange_weak reloads count when it fails, so the loop retries until it wins or sees
    // zero; a count of zero means the destructor is due, and reviving the object would leave it
    // referenced after deletion.
    long count = object->references.load();
    while (count > 0)
        if (object->references.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

// Splits a Win32 name into its session and bare name: in session 3, "Global\Foo" gives (0, "Foo"),
// while "Local\Foo" and "Foo" both give (3, "Foo"); "a\b" and "" fail with ERROR_PATH_NOT_FOUND.
DWORD ParseName(LPCWSTR text, NameKey* key)
{
    std::u16string_view name(text);
    ULONG session = CurrentProcess().sessionId;
    constexpr std::u16string_view kGlobal = u"Global\\";
    constexpr std::u16string_view kLocal = u"Local\\";
    if (name.starts_with(kGlobal)) {
        session = 0;
        name.remove_prefix(kGlobal.size());
    } else if (name.starts_with(kLocal)) {
        name.remove_prefix(kLocal.size());
    }
    // The limit applies to the name after the prefix is removed.
    if (name.size() > MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos)
        return ERROR_PATH_NOT_FOUND; // another directory of the object namespace: none exists here
    *key = NameKey(session, std::u16string(name));
    return ERROR_SUCCESS;
}

// The Win32 creation pattern: an unnamed object is always new; a named one is opened when the name
// exists (ERROR_ALREADY_EXISTS, or ERROR_INVALID_HANDLE when it names an object of another kind).
template <class Make>
HANDLE CreateNamed(LPCWSTR name, ObjectKind kind, ACCESS_MASK access, Make make)
{
    NamedObject* object = nullptr;
    DWORD error = ERROR_SUCCESS;
    // A null or empty name makes an unnamed object that never enters the map.
    if (name != nullptr && name[0] != 0) {
        NameKey key;
        if (DWORD bad = ParseName(name, &key); bad != ERROR_SUCCESS) {
            SetLastError(bad);
            return nullptr;
        }
        Namespace& names = Names();
        // The lock is held across make() so that two threads creating the same name end up with
        // one object.
        std::lock_guard<std::mutex> guard(names.lock);
        auto it = names.objects.find(key);
        if (it != names.objects.end() && TryReference(it->second)) {
            object = it->second;
            error = ERROR_ALREADY_EXISTS;
        } else {
            object = make();
            object->name = std::move(key);
            object->named = true;
            // operator[] overwrites an entry whose object was dying (TryReference failed), so the
            // name now refers to the new object.
            names.objects[object->name] = object;
        }
    } else {
        object = make();
    }
    // Only an opened object can be of another kind, as make() builds the requested one; the
    // reference taken on it is dropped before failing.
    if (object->kind != kind) {
        ObjectDereference(object);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE handle = HandleCreate(object, access);
    // The handle now keeps the object; the reference from make() or TryReference is released.
    ObjectDereference(object);
    // The last error is set on success too: ERROR_SUCCESS for a new object, ERROR_ALREADY_EXISTS
    // for an opened one, which is how callers tell them apart.
    SetLastError(error);
    return handle;
}

HANDLE OpenNamed(LPCWSTR name, ObjectKind kind, ACCESS_MASK access)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NameKey key;
    if (DWORD bad = ParseName(name, &key); bad != ERROR_SUCCESS) {
        // An empty name is reported as not found rather than as a bad path.
        SetLastError(bad == ERROR_PATH_NOT_FOUND && name[0] == 0 ? ERROR_FILE_NOT_FOUND : bad);
        return nullptr;
    }
    NamedObject* object = nullptr;
    {
        Namespace& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        auto it = names.objects.find(key);
        // The lookup and reference happen under the lock; the handle is made after the lock is
        // released.
        if (it != names.objects.end() && TryReference(it->second))
            object = it->second;
    }
    if (object == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = nullptr;
    if (object->kind == kind)
        handle = HandleCreate(object, access);
    else
        SetLastError(ERROR_INVALID_HANDLE);
    ObjectDereference(object);
    return handle;
}

// Generic rights folded into the object's own rights.
ACCESS_MASK MapAccess(ACCESS_MASK desired, ACCESS_MASK modify, ACCESS_MASK all)
{
    // MAXIMUM_ALLOWED is granted as full access. Example for an event: GENERIC_READ |
    // GENERIC_WRITE becomes READ_CONTROL | SYNCHRONIZE | EVENT_MODIFY_STATE, with the generic bits
    // stripped at the end.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        desired |= all;
    if (desired & GENERIC_READ)
        desired |= READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_WRITE)
        desired |= modify;
    if (desired & GENERIC_EXECUTE)
        desired |= SYNCHRONIZE;
    return desired & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// ---------------------------------------------------------------------------------------------
// Events and mutexes.

struct EventObject : NamedObject {
    EventObject(bool manualReset, bool initialState) : NamedObject(ObjectKind::Event)
    {
        // A manual-reset event is a notification event, which stays signalled and releases every
        // waiter; an auto-reset event is a synchronisation event, which releases one waiter and
        // resets.
        KeInitializeEvent(&event, manualReset ? NotificationEvent : SynchronizationEvent, initialState);
        // The body points at the KEVENT, whose dispatcher header is what Wait and
        // WaitableReference read from object->body.
        ObjectSetBody(this, &event);
    }
    KEVENT event{};
};

struct Mutexes {
    std::mutex lock;
    // Every mutex that exists, so that AbandonMutexesOf can find those owned by an ending thread.
    std::set<struct MutexObject*> live;
};

Mutexes& LiveMutexes()
{
    static Mutexes* mutexes = new Mutexes;
    return *mutexes;
}

struct MutexObject : NamedObject {
    explicit MutexObject(bool owned) : NamedObject(ObjectKind::Mutex)
    {
        MutantInitialize(&mutant, owned);
        ObjectSetBody(this, &mutant);
        // A mutex is registered for the whole of its life: added here and removed in the
        // destructor under the same lock.
        std::lock_guard<std::mutex> guard(LiveMutexes().lock);
        LiveMutexes().live.insert(this);
    }
    ~MutexObject() override
    {
        std::lock_guard<std::mutex> guard(LiveMutexes().lock);
        LiveMutexes().live.erase(this);
    }
    Mutant mutant{};
    bool abandoned = false; // dispatcher lock: its owner ended; the next acquirer is told
};

HANDLE CreateEventCommon(LPCWSTR name, bool manualReset, bool initialState, ACCESS_MASK access)
{
    // An armed injection fails the call before any name is parsed or object made, with the
    // injected error as the last error.
    if (InjectedFailure(Creation::Event))
        return nullptr;
    return CreateNamed(name, ObjectKind::Event, MapAccess(access, EVENT_MODIFY_STATE, EVENT_ALL_ACCESS),
                       [&] { return new EventObject(manualReset, initialState); });
}

// Mutexes take no desired access and no injection: every handle gets MUTEX_ALL_ACCESS.
HANDLE CreateMutexCommon(LPCWSTR name, bool initialOwner)
{
    // Opening an existing mutex by name never takes ownership of it.
    return CreateNamed(name, ObjectKind::Mutex, MUTEX_ALL_ACCESS, [&] { return new MutexObject(initialOwner); });
}

BOOL WithEvent(HANDLE handle, void (*change)(PKEVENT event))
{
    Object* object = nullptr;
    // The handle must be an event with EVENT_MODIFY_STATE granted; a failed status is turned into
    // a Win32 error.
    NTSTATUS status = HandleReference(handle, ObjectKind::Event, EVENT_MODIFY_STATE, &object, nullptr);
    if (!NT_SUCCESS(status))
        return Fail(ErrorFromStatus(status));
    change(&static_cast<EventObject*>(object)->event);
    ObjectDereference(object);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Waits.

DWORD Wait(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds)
{
    // Windows allows at most MAXIMUM_WAIT_OBJECTS (64) handles per wait.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Object* objects[MAXIMUM_WAIT_OBJECTS];
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    // Counts the objects actually referenced, so the cleanup below releases exactly those even
    // when a handle fails midway.
    DWORD referenced = 0;
    DWORD error = ERROR_SUCCESS;
    for (; referenced < count; referenced++) {
        // Waiting needs SYNCHRONIZE on each handle.
        NTSTATUS status = WaitableReference(handles[referenced], SYNCHRONIZE, &objects[referenced]);
        if (!NT_SUCCESS(status)) {
            error = ErrorFromStatus(status);
            break;
        }
        // A duplicate in a wait-all sets the error but does not stop the loop, so later handles
        // are still referenced and later released.
        headers[referenced] = static_cast<DISPATCHER_HEADER*>(objects[referenced]->body);
        // A wait-all names each object once.
        for (DWORD j = 0; all && j < referenced; j++)
            if (headers[j] == headers[referenced])
                error = ERROR_INVALID_PARAMETER;
    }
    DWORD result = WAIT_FAILED;
    if (error == ERROR_SUCCESS) {
        // A zero time-out only polls and never blocks, so the IRQL check is skipped.
        if (milliseconds != 0)
            CheckBlockingIrql(all ? "WaitForMultipleObjects" : "WaitForSingleObject");
        NTSTATUS status = WaitHeaders(count, headers, all ? WaitAll : WaitAny, DeadlineAfter(milliseconds));
        if (status == STATUS_TIMEOUT) {
            result = WAIT_TIMEOUT;
        } else {
            // The status offset is the index of the satisfying object: STATUS_WAIT_0 + 2 becomes
            // WAIT_OBJECT_0 + 2.
            result = WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
            // The waiter now owns the mutexes it waited for: an abandoned one is reported (and healed).
            ThreadRecord* self = &Self();
            // The dispatcher lock guards both owner and abandoned, which AbandonMutexesOf sets
            // under the same lock.
            Lock lock(X().lock);
            for (DWORD i = 0; i < count; i++) {
                // In a wait-any only the object at the returned index was acquired; in a wait-all
                // every mutex was.
                if (objects[i]->kind != ObjectKind::Mutex || (!all && i != result - WAIT_OBJECT_0))
                    continue;
                auto* mutex = static_cast<MutexObject*>(objects[i]);
                if (mutex->abandoned && mutex->mutant.owner == self) {
                    mutex->abandoned = false;
                    // A wait-all reports WAIT_ABANDONED_0 without an index; a wait-any reports the
                    // index of the abandoned mutex.
                    result = WAIT_ABANDONED_0 + (all ? 0 : i);
                }
            }
        }
    }
    for (DWORD i = 0; i < referenced; i++)
        ObjectDereference(objects[i]);
    // Only a failure touches the last error.
    if (result == WAIT_FAILED)
        SetLastError(error);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Critical sections: a host mutant behind DebugInfo, so that a blocked Enter is a host wait.

struct SectionLock {
    Mutant mutant;
};

SectionLock* SectionOf(LPCRITICAL_SECTION section, const char* what)
{
    // DebugInfo holds the SectionLock pointer; it is null before initialisation and after
    // DeleteCriticalSection.
    auto* lock = section != nullptr ? static_cast<SectionLock*>(section->DebugInfo) : nullptr;
    if (lock == nullptr)
        VerifierReport(Check::InvalidParameter, "%s on critical section %p, not initialised", what,
                       static_cast<void*>(section));
    return lock;
}

void SectionInitialize(LPCRITICAL_SECTION section, DWORD spinCount)
{
    auto* lock = new SectionLock;
    MutantInitialize(&lock->mutant, false);
    *section = RTL_CRITICAL_SECTION{lock, -1, 0, nullptr, nullptr, spinCount};
}

bool SectionAcquire(LPCRITICAL_SECTION section, LONGLONG deadline, const char* what)
{
    SectionLock* lock = SectionOf(section, what);
    if (lock == nullptr)
        return false;
    DISPATCHER_HEADER* header = &lock->mutant.Header;
    // A zero deadline is TryEnter's single check, which never blocks and so needs no IRQL check.
    if (deadline != 0)
        CheckBlockingIrql(what);
    // Any status other than the object being acquired, such as a try that found the section held,
    // leaves the section untouched.
    if (WaitHeaders(1, &header, WaitAny, deadline) != STATUS_WAIT_0)
        return false;
    // Written by the owner only; ownership passes through the dispatcher lock.
    section->OwningThread = Self().id;
    // Each successful acquire adds one, and each LeaveCriticalSection removes one and releases the
    // mutant once.
    section->RecursionCount++;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Condition variables: each sleeper waits on a header of its own, queued under the variable's address
// (dispatcher lock); a wake signals the oldest. Nothing is allocated for a variable without sleepers,
// as Windows allows condition variables that are never deleted.

std::unordered_map<const void*, std::deque<DISPATCHER_HEADER*>>& Sleepers()
{
    // Entries are keyed by the variable's address and guarded by the dispatcher lock; the map is
    // never freed, so threads that outlive static teardown can still use it.
    static auto* sleepers = new std::unordered_map<const void*, std::deque<DISPATCHER_HEADER*>>;
    return *sleepers;
}

void WakeSleepers(PCONDITION_VARIABLE variable, bool all)
{
    Lock lock(X().lock);
    auto it = Sleepers().find(variable);
    // A wake with no sleepers does nothing and is not remembered.
    if (it == Sleepers().end())
        return;
    do {
        // Sleepers are appended at the back, so the front is the oldest.
        DISPATCHER_HEADER* header = it->second.front();
        it->second.pop_front();
        // The header is signalled under the dispatcher lock; because the sleeper is already off
        // the queue, a sleeper that times out knows it was woken.
        SetSignalState(header, 1);
        SignalLocked(header);
    } while (all && !it->second.empty());
    // An entry is kept only while a variable has sleepers.
    if (it->second.empty())
        Sleepers().erase(it);
}

} // namespace

NTSTATUS WaitableReference(HANDLE handle, ACCESS_MASK desired, Object** object)
{
    ACCESS_MASK granted = 0;
    // The reference is taken with no access check so that the granted mask can be tested after the
    // kind.
    NTSTATUS status = HandleReference(handle, ObjectKind::Any, 0, object, &granted);
    if (!NT_SUCCESS(status))
        return status;
    // The kind is checked before the access, so a handle that can never be waited on says so.
    switch ((*object)->kind) {
    case ObjectKind::Thread:
    case ObjectKind::Event:
    case ObjectKind::Mutex:
    case ObjectKind::Semaphore:
    case ObjectKind::Process:
        // For example, an event opened only with EVENT_MODIFY_STATE lacks SYNCHRONIZE, so a wait
        // on it gets STATUS_ACCESS_DENIED.
        status = (desired & ~granted) == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
        break;
    default:
        status = STATUS_OBJECT_TYPE_MISMATCH;
        break;
    }
    if (!NT_SUCCESS(status)) {
        // On failure the reference is already released and *object is null, so callers dereference
        // only after success.
        ObjectDereference(*object);
        *object = nullptr;
    }
    return status;
}

void AbandonMutexesOf(ThreadRecord* record)
{
    Mutexes& mutexes = LiveMutexes();
    // The lock order is the mutex set's lock, then the dispatcher lock.
    std::lock_guard<std::mutex> guard(mutexes.lock);
    Lock lock(X().lock);
    for (MutexObject* mutex : mutexes.live) {
        if (mutex->mutant.owner != record)
            continue;
        // Owner is cleared and the mutant signalled so that a waiter can acquire it; that waiter's
        // Wait then sees abandoned and returns WAIT_ABANDONED.
        mutex->mutant.owner = nullptr;
        mutex->abandoned = true;
        SetSignalState(&mutex->mutant.Header, 1);
        SignalLocked(&mutex->mutant.Header);
    }
}

bool SiteFails(AllocKind kind, const void* caller, const char* what)
{
    // The site check is keyed by caller address; a hit fails the call as out of memory.
    if (!AllocSiteFailsAt(kind, caller, what))
        return false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

// Example: FailNextCreations(kind, 2, e, 1) lets the next creation succeed, fails the two after it
// with e, and then lets creations succeed again.
bool InjectedFailure(Creation kind)
{
    Injection& injection = InjectionFor(kind);
    if (injection.count == 0)
        return false;
    if (injection.skip > 0) {
        injection.skip--;
        return false;
    }
    injection.count--;
    SetLastError(injection.error);
    return true;
}

} // namespace host::win32

namespace host {

void FailNextCreations(Creation kind, ULONG count, DWORD error, ULONG after)
{
    // Replaces any pending injection of this kind, for the calling thread only.
    win32::InjectionFor(kind) = win32::Injection{count, error, after};
}

NTSTATUS EventObjectFromHandle(HANDLE handle, PKEVENT* event)
{
    Object* object = nullptr;
    // No access is required, and on success the reference is kept and nothing here releases it;
    // the returned KEVENT stays valid only while that reference is held.
    NTSTATUS status = HandleReference(handle, ObjectKind::Event, 0, &object, nullptr);
    if (NT_SUCCESS(status))
        *event = &static_cast<win32::EventObject*>(object)->event;
    return status;
}

} // namespace host

using namespace host::win32;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    // The return address identifies the call site that the allocation-failure check keys on.
    if (SiteFails(host::AllocKind::Handle, __builtin_return_address(0), "CreateEventW"))
        return nullptr;
    UNREFERENCED_PARAMETER(lpEventAttributes);
    return CreateEventCommon(lpName, bManualReset, bInitialState, EVENT_ALL_ACCESS);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (SiteFails(host::AllocKind::Handle, __builtin_return_address(0), "CreateEventA"))
        return nullptr;
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, WideText(lpName).get());
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    if (SiteFails(host::AllocKind::Handle, __builtin_return_address(0), "CreateEventExW"))
        return nullptr;
    UNREFERENCED_PARAMETER(lpEventAttributes);
    // Flags other than manual reset and initial set are rejected.
    if ((dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateEventCommon(lpName, dwFlags & CREATE_EVENT_MANUAL_RESET, dwFlags & CREATE_EVENT_INITIAL_SET,
                             dwDesiredAccess);
}

HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    if (SiteFails(host::AllocKind::Handle, __builtin_return_address(0), "CreateEventExA"))
        return nullptr;
    return CreateEventExW(lpEventAttributes, WideText(lpName).get(), dwFlags, dwDesiredAccess);
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    UNREFERENCED_PARAMETER(bInheritHandle);
    // The inherit flag is ignored; the desired access is mapped as for creation.
    return OpenNamed(lpName, host::ObjectKind::Event, MapAccess(dwDesiredAccess, EVENT_MODIFY_STATE, EVENT_ALL_ACCESS));
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    return OpenEventW(dwDesiredAccess, bInheritHandle, WideText(lpName).get());
}

BOOL SetEvent(HANDLE hEvent)
{
    // IO_NO_INCREMENT with Wait FALSE: no priority boost, and the dispatcher lock is not kept for
    // a following wait.
    return WithEvent(hEvent, [](PKEVENT event) { KeSetEvent(event, IO_NO_INCREMENT, FALSE); });
}

BOOL ResetEvent(HANDLE hEvent)
{
    return WithEvent(hEvent, [](PKEVENT event) { KeClearEvent(event); });
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    UNREFERENCED_PARAMETER(lpMutexAttributes);
    return CreateMutexCommon(lpName, bInitialOwner);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    return CreateMutexW(lpMutexAttributes, bInitialOwner, WideText(lpName).get());
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    host::Object* object = nullptr;
    // No access right is required to release a mutex here.
    NTSTATUS status = host::HandleReference(hMutex, host::ObjectKind::Mutex, 0, &object, nullptr);
    if (!NT_SUCCESS(status))
        return Fail(ErrorFromStatus(status));
    // MutantRelease reports false when the calling thread does not own the mutex, which becomes
    // ERROR_NOT_OWNER.
    bool released = MutantRelease(&static_cast<MutexObject*>(object)->mutant);
    host::ObjectDereference(object);
    return released ? TRUE : Fail(ERROR_NOT_OWNER);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) { return Wait(1, &hHandle, false, dwMilliseconds); }

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return Wait(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { SectionInitialize(lpCriticalSection, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    SectionInitialize(lpCriticalSection, dwSpinCount);
    return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    SectionInitialize(lpCriticalSection, dwSpinCount);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // The result is not checked: an uninitialised section is reported by the verifier and the call
    // returns without holding anything.
    SectionAcquire(lpCriticalSection, kInfinite, "EnterCriticalSection");
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // A deadline of zero means one attempt, with no wait.
    return SectionAcquire(lpCriticalSection, 0, "TryEnterCriticalSection");
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    SectionLock* lock = SectionOf(lpCriticalSection, "LeaveCriticalSection");
    if (lock == nullptr)
        return;
    // The mutant's owner, not OwningThread, decides who may leave.
    if (lock->mutant.owner != &Self()) {
        host::VerifierReport(host::Check::InvalidParameter, "LeaveCriticalSection on %p by a thread that does not own it",
                             static_cast<void*>(lpCriticalSection));
        return;
    }
    // OwningThread is cleared before the release, so the next owner writes it only after acquiring
    // the section.
    if (--lpCriticalSection->RecursionCount == 0)
        lpCriticalSection->OwningThread = nullptr;
    MutantRelease(&lock->mutant);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    SectionLock* lock = SectionOf(lpCriticalSection, "DeleteCriticalSection");
    if (lock == nullptr)
        return;
    bool waited;
    {
        Lock guard(X().lock);
        // The waiters are checked under the dispatcher lock; a section with waiters is reported
        // and left alive, since deleting it would free a header they block on.
        waited = HasWaitersLocked(&lock->mutant.Header);
    }
    if (waited) {
        host::VerifierReport(host::Check::InvalidParameter, "DeleteCriticalSection on %p while threads wait for it",
                             static_cast<void*>(lpCriticalSection));
        return;
    }
    delete lock;
    // A later use of the section is then reported by SectionOf instead of touching freed memory.
    lpCriticalSection->DebugInfo = nullptr;
}

// Ptr is only cleared; sleepers are found by the variable's address, not through Ptr.
void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { ConditionVariable->Ptr = nullptr; }

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                              DWORD dwMilliseconds)
{
    if (SectionOf(CriticalSection, "SleepConditionVariableCS") == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The header lives on this stack frame, so it must be off the queue before the function
    // returns.
    DISPATCHER_HEADER header;
    HeaderInitialize(&header, EventSynchronizationObject, 0);
    DISPATCHER_HEADER* headers[1] = {&header};
    {
        Lock lock(X().lock);
        // Queued before the section is left, both under the dispatcher lock, so a wake issued
        // between leaving and waiting still finds this sleeper.
        Sleepers()[ConditionVariable].push_back(&header);
    }
    LeaveCriticalSection(CriticalSection);
    if (dwMilliseconds != 0)
        CheckBlockingIrql("SleepConditionVariableCS");
    bool woken = WaitHeaders(1, headers, WaitAny, DeadlineAfter(dwMilliseconds)) == STATUS_WAIT_0;
    if (!woken) {
        // A wake that took this sleeper off the queue after the time-out still counts: it is not lost.
        Lock lock(X().lock);
        auto it = Sleepers().find(ConditionVariable);
        woken = true;
        if (it != Sleepers().end()) {
            auto found = std::find(it->second.begin(), it->second.end(), &header);
            // Still queued means no wake came: remove the header so it cannot dangle, and report
            // the time-out.
            if (found != it->second.end()) {
                it->second.erase(found);
                woken = false;
            }
            if (it->second.empty())
                Sleepers().erase(it);
        }
    }
    // The section is re-entered whether woken or timed out, as the caller expects to hold it on
    // return.
    EnterCriticalSection(CriticalSection);
    return woken ? TRUE : Fail(ERROR_TIMEOUT);
}

void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { WakeSleepers(ConditionVariable, false); }

void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) { WakeSleepers(ConditionVariable, true); }

} // extern "C"
