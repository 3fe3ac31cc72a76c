// Win32 synchronisation on the shared wait engine: events and their names, waits, mutexes, critical
// sections and condition variables, and kernel code signalling a user event.
#include <gtest/gtest.h>

#include <windows.h>

#include <host/host.h>
#include <host/process.h>
#include <host/sync.h>
#include <wdm.h>

#include "host_test.h"

#include <functional>
#include <vector>

namespace {

// Ms turns milliseconds into 100-nanosecond units, the unit that host::ClockNow differences and
// kernel delays are counted in; for example, Ms(30) is 300000.
constexpr LONGLONG Ms(LONGLONG ms) { return ms * 10000; }

using hosttest::JoinThread;
using hosttest::StartThread;

TEST(Win32Events, AutoResetIsConsumedByOneWaitManualResetStays)
{
    // Each case builds an event that starts signalled through a different creation call. manual
    // says whether a second zero-timeout wait still finds it signalled.
    struct Case {
        const char* name;
        HANDLE (*create)();
        bool manual;
    };
    static const Case kCases[] = {
        {"CreateEventW auto", [] { return CreateEventW(nullptr, FALSE, TRUE, nullptr); }, false},
        {"CreateEventW manual", [] { return CreateEventW(nullptr, TRUE, TRUE, nullptr); }, true},
        {"CreateEventExA auto", [] { return CreateEventExA(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS); }, false},
        {"CreateEventExA manual",
         [] { return CreateEventExA(nullptr, nullptr, CREATE_EVENT_INITIAL_SET | CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS); },
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HANDLE event = c.create();
        ASSERT_NE(nullptr, event);
        // The first wait succeeds because every case sets the initial state. For an auto-reset
        // event this wait also consumes the signal.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
        // The second wait shows the difference: a manual-reset event stays signalled, while an
        // auto-reset one now times out.
        EXPECT_EQ(c.manual ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
        EXPECT_TRUE(SetEvent(event));
        // Set followed by Reset leaves either kind unsignalled.
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
        CloseHandle(event);
    }
    // A flags value that is neither CREATE_EVENT_INITIAL_SET nor CREATE_EVENT_MANUAL_RESET is
    // refused: no handle, and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(nullptr, CreateEventExW(nullptr, nullptr, 4, EVENT_ALL_ACCESS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Win32Events, NamesShareOneObjectUntilTheLastHandleCloses)
{
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"MessageEvent");
    ASSERT_NE(nullptr, first);
    // Creating a new named object leaves ERROR_SUCCESS. That is how a caller tells a fresh object
    // from an existing one.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    // The same name through the narrow Ex call opens the existing manual-reset event. Its flags of
    // 0 do not make a new auto-reset one.
    HANDLE second = CreateEventExA(nullptr, "MessageEvent", 0, EVENT_ALL_ACCESS);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // The two handles have different values but name one object.
    EXPECT_NE(first, second);
    SetEvent(second);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0)); // the existing manual-reset event, not a new one

    // Names are case-sensitive; Local\ is the caller's session, Global\ session 0 (the default process's).
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"messageevent"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    HANDLE local = OpenEventA(SYNCHRONIZE, FALSE, "Local\\MessageEvent");
    HANDLE global = OpenEventA(SYNCHRONIZE, FALSE, "Global\\MessageEvent");
    EXPECT_NE(nullptr, local);
    EXPECT_NE(nullptr, global);
    auto user = host::ProcessCreate(u"C:\\App\\app.exe");
    user->sessionId = 1;
    host::SetCurrentProcess(user);
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"MessageEvent"));
    HANDLE fromSession1 = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\MessageEvent");
    EXPECT_NE(nullptr, fromSession1);
    // Restoring the default process puts later calls back in session 0.
    host::SetCurrentProcess(nullptr);

    // A handle without EVENT_MODIFY_STATE cannot set the event; one without SYNCHRONIZE cannot wait.
    EXPECT_FALSE(SetEvent(local));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // modifyOnly lacks SYNCHRONIZE, so waiting on it fails instead of reporting the signalled
    // state.
    HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"MessageEvent");
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(modifyOnly, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    // The name belongs to the event: a mutex cannot take it.
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, u"MessageEvent"));
    // When the name is held by another object type, the error is ERROR_INVALID_HANDLE rather than
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    // These six handles all refer to one object. The name survives until the last of them closes.
    for (HANDLE handle : {first, second, local, global, fromSession1, modifyOnly})
        EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"MessageEvent"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // ERROR_SUCCESS and the timed-out wait show a new auto-reset event, not the old signalled
    // manual-reset one.
    HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"MessageEvent");
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(fresh, 0));
    CloseHandle(fresh);
}

TEST(Win32Events, InjectedFailuresRefuseCreation)
{
    // This injects one failure into the next event creation. Without an explicit error the
    // creation fails with ERROR_NOT_ENOUGH_MEMORY.
    host::FailNextCreations(host::Creation::Event, 1);
    EXPECT_EQ(nullptr, CreateEventW(nullptr, FALSE, FALSE, u"Injected"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    // The refused named creation leaves no object behind to open.
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, u"Injected"));
    // Only one failure was injected, so the same call now succeeds.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Injected");
    EXPECT_NE(nullptr, event);
    CloseHandle(event);

    // Failures after a number of creations that still succeed.
    host::FailNextCreations(host::Creation::Event, 1, ERROR_NO_SYSTEM_RESOURCES, 2);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(nullptr, first);
    EXPECT_NE(nullptr, second);
    EXPECT_EQ(nullptr, CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES), GetLastError());
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(nullptr, event);
    for (HANDLE made : {first, second, event})
        CloseHandle(made);
}

TEST(Win32Waits, WaitAnyGivesTheLowestSignalledIndexWaitAllNeedsEvery)
{
    HANDLE events[3];
    for (HANDLE& event : events)
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Signals are set at index 2 and then 1. Wait-any reports the lowest signalled index, 1, and
    // consumes only that auto-reset signal. The next wait reports 2, and the one after finds
    // nothing.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, events, FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, events, FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events, FALSE, 0));

    SetEvent(events[0]);
    SetEvent(events[2]);
    // Index 1 is still unset, so wait-all times out. It consumes neither of the signals at 0 and
    // 2, which is why the later wait-all can succeed once 1 is set.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events, TRUE, 0));
    HANDLE setter = StartThread([&] {
        Sleep(30);
        SetEvent(events[1]);
    });
    LONGLONG start = host::ClockNow();
    // Wait-all returns WAIT_OBJECT_0 rather than an index. The virtual clock moved exactly the
    // setter's 30 ms, so the waiter woke exactly when index 1 was set.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events, TRUE, INFINITE));
    EXPECT_EQ(Ms(30), host::ClockNow() - start);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events, FALSE, 0)); // all consumed
    JoinThread(setter);

    start = host::ClockNow();
    // With nothing signalled, the whole 5000 ms time-out passes on the clock; exact equality means
    // no extra time is charged.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events, FALSE, 5000));
    EXPECT_EQ(Ms(5000), host::ClockNow() - start);
    for (HANDLE event : events)
        CloseHandle(event);
}

TEST(Win32Waits, BadArgumentsFailTheWait)
{
    // The event is manual-reset and already signalled, so each failure below comes from the
    // arguments alone.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HKEY key = nullptr;
    // A registry key is a valid handle but not a waitable one.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key));
    // many holds one more than MAXIMUM_WAIT_OBJECTS, all the same event.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    struct Case {
        const char* name;
        DWORD count;
        std::vector<HANDLE> handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {"null handle", 1, {nullptr}, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", 2, {event, reinterpret_cast<HANDLE>(0x7ff0)}, FALSE, ERROR_INVALID_HANDLE},
        {"not waitable", 1, {reinterpret_cast<HANDLE>(key)}, FALSE, ERROR_INVALID_HANDLE},
        {"no objects", 0, {event}, FALSE, ERROR_INVALID_PARAMETER},
        {"over the limit", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"wait-all twice on one", 2, {event, event}, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Last error is cleared per case so each check sees only that case's error.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles.data(), c.all, INFINITE));
        EXPECT_EQ(c.error, GetLastError());
    }
    // Exactly MAXIMUM_WAIT_OBJECTS is accepted, and a handle repeated in a wait-any is fine. The
    // lowest index, 0, is reported.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0));
    RegCloseKey(key);
    CloseHandle(event);
}

TEST(Win32Waits, KernelCodeSignalsTheEventBehindAUserHandle)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"DeviceModeNotifyEvent");
    PKEVENT kernelEvent = nullptr;
    // This resolves the kernel event behind the user handle. The test balances it with
    // ObDereferenceObject before closing the handle.
    ASSERT_EQ(STATUS_SUCCESS, host::EventObjectFromHandle(event, &kernelEvent));
    HANDLE system = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(
                                  &system, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                  [](PVOID context) {
                                      LARGE_INTEGER delay;
                                      // A negative interval is relative; -Ms(10) is a 10 ms delay.
                                      delay.QuadPart = -Ms(10);
                                      KeDelayExecutionThread(KernelMode, FALSE, &delay);
                                      KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                                  },
                                  kernelEvent));
    // The user-mode wait wakes when kernel code calls KeSetEvent on the same object.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(system, INFINITE)); // a kernel thread handle is waitable too
    ZwClose(system);
    ObDereferenceObject(kernelEvent);
    CloseHandle(event);

    // Once the user handle is closed it no longer resolves to an event.
    EXPECT_EQ(STATUS_INVALID_HANDLE, host::EventObjectFromHandle(event, &kernelEvent));
}

// What a driver does with an event handle a user-mode caller gave it: it resolves it as an event object
// and signals it; the caller's wait on several handles wakes, and the auto-reset event is consumed.
TEST(Win32Waits, ADriverResolvesAUserEventHandleAndItsSignalWakesTheWait)
{
    // other is never signalled and sits at index 0, so the wake must report index 1.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    // Resolving with UserMode checks the handle both for EVENT_MODIFY_STATE access and for the
    // event type.
    ASSERT_EQ(STATUS_SUCCESS,
              ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr));
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    const HANDLE both[] = {other, event};
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 0)) << "auto-reset";
    ObDereferenceObject(object);

    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    // A mutex handle fails the event type check.
    EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH,
              ObReferenceObjectByHandle(mutex, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr));
    CloseHandle(mutex);
    CloseHandle(event);
    EXPECT_EQ(STATUS_INVALID_HANDLE,
              ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr));
    CloseHandle(other);
}

TEST(Win32Mutexes, OwnershipIsRecursiveReleasedOnlyByTheOwnerAndAbandonedWithIt)
{
    // The creator owns the mutex from the start, so the zero-timeout wait succeeds by recursion
    // and leaves it acquired twice.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); // recursion
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    // Another thread can neither acquire the mutex within 20 ms nor release it.
    JoinThread(StartThread([&] {
        otherWait = WaitForSingleObject(mutex, 20);
        otherRelease = ReleaseMutex(mutex);
        otherError = GetLastError();
    }));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), otherWait);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), otherError);
    // Two releases match the two acquisitions; a third finds no ownership left.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());

    // A thread that ends owning it abandons it: the next owner is told once.
    JoinThread(StartThread([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE)); }));
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {other, mutex};
    // The helper thread ended while owning the mutex. This wait is told WAIT_ABANDONED_0 + 1 for
    // index 1, and it still takes ownership.
    EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The abandonment is reported once: the next acquisition is a plain WAIT_OBJECT_0.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(other);
    CloseHandle(mutex);
}

TEST(Win32CriticalSections, RecursiveForTheOwnerAndBlockingAsAHostWait)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The owner's TryEnter succeeds by recursion, so two Leaves are needed.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    BOOL otherTry = TRUE;
    JoinThread(StartThread([&] { otherTry = TryEnterCriticalSection(&section); }));
    EXPECT_FALSE(otherTry);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);

    // Holders sleep inside the section: a blocked Enter must let virtual time move on.
    int inside = 0;
    int most = 0;
    std::vector<HANDLE> threads;
    // inside and most are only touched while the section is held. A most of 1 shows the three
    // holders never overlapped.
    for (int i = 0; i < 3; i++)
        threads.push_back(StartThread([&] {
            EnterCriticalSection(&section);
            most = std::max(most, ++inside);
            Sleep(100);
            inside--;
            LeaveCriticalSection(&section);
        }));
    LONGLONG start = host::ClockNow();
    for (HANDLE thread : threads)
        JoinThread(thread);
    EXPECT_EQ(1, most);
    // The three 100 ms holds run one after another, giving Ms(300) of virtual time in total.
    EXPECT_EQ(Ms(300), host::ClockNow() - start);
    DeleteCriticalSection(&section);

    // The expectation stays in force to the end of the test and covers the Enter on the deleted
    // section.
    hosttest::ExpectReport expect(host::Check::InvalidParameter);
    EnterCriticalSection(&section); // deleted
}

TEST(Win32CriticalSections, LeaveByANonOwnerIsReported)
{
    CRITICAL_SECTION section;
    InitializeCriticalSectionAndSpinCount(&section, 4000);
    EnterCriticalSection(&section);
    {
        hosttest::ExpectReport expect(host::Check::InvalidParameter);
        JoinThread(StartThread([&] { LeaveCriticalSection(&section); }));
    }
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

TEST(Win32ConditionVariables, WakeOneWakeAllAndTimeOut)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
    int items = 0;
    int taken = 0;
    std::vector<HANDLE> consumers;
    for (int i = 0; i < 3; i++)
        consumers.push_back(StartThread([&] {
            EnterCriticalSection(&section);
            // The loop rechecks items under the section after every wake, so a woken consumer that
            // finds nothing goes back to sleep.
            while (items == 0)
                EXPECT_TRUE(SleepConditionVariableCS(&ready, &section, INFINITE));
            items--;
            taken++;
            LeaveCriticalSection(&section);
        }));
    host::ClockAdvance(0); // all three asleep
    EnterCriticalSection(&section);
    items = 1;
    LeaveCriticalSection(&section);
    // One item and one wake: exactly one consumer takes it, and taken becomes 1 before the next
    // step reads it.
    WakeConditionVariable(&ready);
    host::ClockAdvance(0);
    EnterCriticalSection(&section);
    EXPECT_EQ(1, taken);
    items = 2;
    LeaveCriticalSection(&section);
    // Two items are made for the two remaining consumers; wake-all lets both take one, bringing
    // taken to 3.
    WakeAllConditionVariable(&ready);
    for (HANDLE consumer : consumers)
        JoinThread(consumer);
    EXPECT_EQ(3, taken);

    EnterCriticalSection(&section);
    LONGLONG start = host::ClockNow();
    // The timed wait returns FALSE with ERROR_TIMEOUT after exactly 250 ms of virtual time.
    EXPECT_FALSE(SleepConditionVariableCS(&ready, &section, 250));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
    EXPECT_EQ(Ms(250), host::ClockNow() - start);
    // The recursive TryEnter adds a second hold, so two Leaves follow.
    EXPECT_TRUE(TryEnterCriticalSection(&section)); // the section is held again after the time-out
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    WakeConditionVariable(&ready); // nobody asleep: nothing happens
    DeleteCriticalSection(&section);
}

} // namespace
