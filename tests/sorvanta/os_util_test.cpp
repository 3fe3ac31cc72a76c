// The operating-system layer: bounded strings and memory, events and waits, threads with end events.
#include "os_util.h"

#include <host/host.h>
#include <host/sync.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

// ---- strings and memory --------------------------------------------------------------------------

TEST(OsStrings, CopyLengthAndCompare)
{
    char dest[16];
    // Filling with '#' makes every byte a call writes stand out from the ones it leaves, so the
    // checks can see where a NUL lands and that a refused copy wrote nothing.
    memset(dest, '#', sizeof(dest));
    // A count of 3 into 16 bytes copies the three characters and then terminates them, so the
    // four-byte comparison checks the NUL as well.
    EXPECT_EQ(Mbim_strncpy(dest, 16, "abc", 3), 0);
    EXPECT_EQ(memcmp(dest, "abc", 4), 0) << "NUL written at dest[3]";

    const char sixteen[] = "0123456789ABCDEF";
    memset(dest, '#', sizeof(dest));
    // A 16-character source into 16 bytes succeeds and fills every byte, so no room is left for a
    // terminator and dest is no C string afterwards.
    EXPECT_EQ(Mbim_strncpy(dest, 16, sixteen, 16), 0);
    EXPECT_EQ(memcmp(dest, sixteen, 16), 0) << "exactly full: no NUL";

    memset(dest, '#', sizeof(dest));
    // A count of 17 is above the 16-byte destination, so the call returns -2 and dest[0] still
    // holding '#' shows that nothing was copied first.
    EXPECT_EQ(Mbim_strncpy(dest, 16, "a longer source text", 17), -2);
    EXPECT_EQ(dest[0], '#') << "untouched";
    // A destination size of zero or below returns -1, which keeps it apart from the -2 of a source
    // that does not fit or is null.
    EXPECT_EQ(Mbim_strncpy(dest, 0, "abc", 3), -1);
    EXPECT_EQ(Mbim_strncpy(dest, -5, "abc", 3), -1);
    EXPECT_EQ(Mbim_strncpy(dest, 16, nullptr, 3), -2);
    EXPECT_EQ(dest[0], '#');

    // Mbim_strlen counts at most its bound: 0 for a null string or a zero bound, and 4 for
    // "abcdef" bounded at 4. The wide version reports a null string as -2 instead of 0.
    EXPECT_EQ(Mbim_strlen(nullptr, 10), 0);
    EXPECT_EQ(Mbim_strlen("abc", 0), 0);
    EXPECT_EQ(Mbim_strlen("abcdef", 4), 4);
    EXPECT_EQ(Mbim_wstrlen(u"abc", 10), 3);
    EXPECT_EQ(Mbim_wstrlen(nullptr, 10), -2);

    // A count of 0 is rejected with -1. Only the first count characters are compared, so "abc" and
    // "abd" agree over 2 and differ over 3, where the lower string gives a negative result.
    EXPECT_EQ(Mbim_strncmp("abc", 4, "abd", 4, 0), -1);
    EXPECT_EQ(Mbim_strncmp("abc", 4, "abd", 4, 2), 0);
    EXPECT_LT(Mbim_strncmp("abc", 4, "abd", 4, 3), 0);
    EXPECT_EQ(Mbim_strncmp("ab", 3, "ab", 3, 3), 0) << "a NUL both share ends the comparison";
    EXPECT_EQ(Mbim_strncmp("abc", 2, "abc", 4, 3), -1) << "a size below the count";
    // Case is ignored over the 8 characters, so the mixed spellings of the same identifier compare
    // equal.
    EXPECT_EQ(Mbim_strnicmp("VEN_14c3", 9, "ven_14C3", 9, 8), 0);
    // Unlike the narrow comparison, Mbim_wstrncmp returns 1 for equal text and 0 for different
    // text, and also 0 for a null second string; a negative count gives -1.
    EXPECT_EQ(Mbim_wstrncmp(u"modem", u"modem", 5), 1);
    EXPECT_EQ(Mbim_wstrncmp(u"modem", u"model", 5), 0);
    EXPECT_EQ(Mbim_wstrncmp(u"modem", nullptr, 5), 0);
    EXPECT_EQ(Mbim_wstrncmp(u"modem", u"modem", -1), -1);
}

TEST(OsStrings, SubstringSearch)
{
    const char path[] = "\\\\?\\pci#ven_14c3&dev_4d75&subsys_00000000#3&11583659&0&e0#{c471d7f9}";
    // The case-insensitive search finds the vendor and device pair at offset 8: four characters of
    // the escaped prefix, then "pci#".
    const char* found = Mbim_strnistr(path, sizeof(path), "VEN_14C3&DEV_4D75", 18, 18);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, path + 8);
    // The exact-case search fails for the uppercase pattern and finds the lowercase one at the
    // same offset.
    EXPECT_EQ(Mbim_strnstr(path, sizeof(path), "VEN_14C3&DEV_4D75", 18, 18), nullptr) << "exact case";
    EXPECT_EQ(Mbim_strnstr(path, sizeof(path), "ven_14c3&dev_4d75", 18, 18), path + 8);
    // An empty substring, a substring buffer larger than the source buffer, a substring longer
    // than the text itself, a zero count and a null source all yield nullptr.
    EXPECT_EQ(Mbim_strnistr(path, sizeof(path), "", 1, 18), nullptr) << "empty sub";
    EXPECT_EQ(Mbim_strnistr("short", 6, "longer than the source", 23, 23), nullptr) << "sub size above src size";
    EXPECT_EQ(Mbim_strnistr("abc", 16, "abcd", 5, 16), nullptr) << "sub longer than the text";
    EXPECT_EQ(Mbim_strnstr(path, sizeof(path), "x", 2, 0), nullptr);
    EXPECT_EQ(Mbim_strnistr(nullptr, 10, "a", 2, 1), nullptr);
}

TEST(OsStrings, ConcatRefusesWhatDoesNotFit)
{
    char dest[8] = "ab";
    // Three characters behind "ab" give "abcde" plus its NUL, which uses six of the eight bytes.
    EXPECT_EQ(Mbim_strncat(dest, 8, "cde", 4, 3), 0);
    EXPECT_STREQ(dest, "abcde");
    // Three more characters fill all eight bytes exactly; the concatenation accepts this and
    // writes no terminator.
    EXPECT_EQ(Mbim_strncat(dest, 8, "fgh", 4, 3), 0);
    EXPECT_EQ(memcmp(dest, "abcdefgh", 8), 0) << "exactly full: no NUL";
    char small[8] = "abcdef";
    // "abcdef" leaves only two bytes behind its six characters, too few for three more, so the
    // call returns -2 and the text stays as it was.
    EXPECT_EQ(Mbim_strncat(small, 8, "xyz", 4, 3), -2);
    EXPECT_STREQ(small, "abcdef");
    // A negative size or count must not become a huge size_t that passes the room check.
    EXPECT_EQ(Mbim_strncat(small, -1, "xyz", 4, 3), -1);
    EXPECT_EQ(Mbim_strncat(small, 8, "xyz", 4, -1), -1);
    EXPECT_EQ(Mbim_strncat(small, 8, "xyz", -4, 3), -1);
    // None of the refused calls changed the text.
    EXPECT_STREQ(small, "abcdef");

    WCHAR wide[8] = u"ab";
    EXPECT_EQ(Mbim_wstrncat(wide, 8, u"cd", 2, 2), 0);
    EXPECT_EQ(memcmp(wide, u"abcd", 5 * sizeof(WCHAR)), 0);
    // Room is measured from the end of the existing text: "abcd" in eight units leaves four, so
    // six more units are refused.
    EXPECT_EQ(Mbim_wstrncat(wide, 8, u"efghij", 6, 6), -2) << "more than the room behind the text";
    EXPECT_EQ(Mbim_wstrncat(wide, 4, u"efghij", 6, 6), -1) << "count above the destination size";
    EXPECT_EQ(Mbim_wstrncat(wide, -1, u"e", 1, 1), -1);
    // A null destination is reported as -2, not as the -1 of a bad size.
    EXPECT_EQ(Mbim_wstrncat(nullptr, 8, u"e", 1, 1), -2);
}

TEST(OsMemory, SetAndCopy)
{
    uint8_t buffer[8] = {};
    // Only the low byte of the fill value is used, so 0x1AB writes 0xAB into the first four bytes
    // and buffer[4] stays zero.
    EXPECT_EQ(Mbim_memset(buffer, 8, 0x1AB, 4), 0);
    EXPECT_EQ(buffer[3], 0xAB);
    EXPECT_EQ(buffer[4], 0);
    // A count of 9 over 8 bytes returns -2 and a negative size returns -1; buffer[0] still holding
    // 0xAB shows that neither call wrote anything.
    EXPECT_EQ(Mbim_memset(buffer, 8, 0, 9), -2);
    EXPECT_EQ(Mbim_memset(buffer, -1, 0, 1), -1);
    EXPECT_EQ(buffer[0], 0xAB);

    const uint8_t source[4] = {1, 2, 3, 4};
    // Copies use the same codes: a destination size below the count or a null source gives -2, a
    // negative size gives -1, and a zero count succeeds.
    EXPECT_EQ(Mbim_memcpy(buffer, 8, source, 4), 0);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(Mbim_memcpy(buffer, 3, source, 4), -2);
    EXPECT_EQ(Mbim_memcpy(buffer, 8, nullptr, 4), -2);
    EXPECT_EQ(Mbim_memcpy(buffer, 8, source, 0), 0);
    EXPECT_EQ(Mbim_memcpy(buffer, -2, source, 4), -1);

    WCHAR wide[4] = {};
    // The wide fill and copy count in WCHAR units, not bytes.
    EXPECT_EQ(Mbim_wmemset(wide, 4, u'z', 4), 0);
    EXPECT_EQ(wide[3], u'z');
    EXPECT_EQ(Mbim_wmemcpy(wide, 4, u"ab", 2), 0);
    EXPECT_EQ(wide[1], u'b');
    EXPECT_EQ(Mbim_wmemcpy(wide, 1, u"ab", 2), -2);
    // Mbim_wstrncpy terminates the text after the two copied characters, so wide[2] becomes NUL
    // over the earlier 'z'.
    EXPECT_EQ(Mbim_wstrncpy(wide, 4, u"xy", 2), 0);
    EXPECT_EQ(wide[2], u'\0');
    EXPECT_EQ(Mbim_wstrncpy(wide, -1, u"xy", 2), -1);
}

// ---- events and waits ----------------------------------------------------------------------------

TEST(OsEvents, NamedEventsAreSharedAndWaitsReportTheLowestIndex)
{
    HANDLE first = nullptr, second = nullptr;
    // Two creations with the same name give two handles to one object, so setting it through the
    // first handle is seen through the second.
    EXPECT_EQ(Mbim_Event_create(nullptr, "OsUtilTestEvent", &first, OS_EVENT_MANUAL_RESET), 0);
    EXPECT_EQ(Mbim_Event_create(nullptr, "OsUtilTestEvent", &second, OS_EVENT_MANUAL_RESET), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // A zero-timeout wait on an unset event returns -2, the same code a time-out gives.
    EXPECT_EQ(Mbim_Event_wait(second, 0), -2);
    // On a live handle the test asks only for a nonzero result from Mbim_Event_set; a null handle
    // gives -2.
    EXPECT_NE(Mbim_Event_set(first), 0);
    EXPECT_EQ(Mbim_Event_wait(second, 0), 0) << "the same object";

    HANDLE a = nullptr, b = nullptr;
    // Both events are unnamed, and b starts signalled because of OS_EVENT_INITIAL_SET.
    Mbim_Event_create(nullptr, nullptr, &a, OS_EVENT_MANUAL_RESET);
    Mbim_Event_create(nullptr, nullptr, &b, OS_EVENT_MANUAL_RESET | OS_EVENT_INITIAL_SET);
    HANDLE handles[] = {a, b, first};
    // Only b, at index 1, is set, so 1 is reported. Once a is also set, both are signalled and the
    // lower index, 0, is reported.
    EXPECT_EQ(Mbim_Event_wait_multiple(handles, 3, 0), 1);
    Mbim_Event_set(a);
    EXPECT_EQ(Mbim_Event_wait_multiple(handles, 3, 0), 0) << "lowest signalled index wins";
    // The events are manual-reset and stay set after a wait, so each one must be reset before the
    // time-out checks.
    Mbim_Event_reset(a);
    Mbim_Event_reset(b);
    Mbim_Event_reset(first);
    EXPECT_EQ(Mbim_Event_wait_multiple(handles, 3, 50), -2) << "time-out";
    EXPECT_EQ(Mbim_Event_wait(a, 50), -2);

    // Each delete clears the caller's handle to nullptr. Deleting that nulled handle again returns
    // -2, and passing a null pointer to the handle returns -1.
    for (HANDLE* h : {&first, &second, &a, &b})
        EXPECT_EQ(Mbim_Event_delete(h), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(Mbim_Event_delete(&first), -2) << "already null";
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(Mbim_Event_delete(nullptr), -1);
    EXPECT_EQ(Mbim_Event_set(nullptr), -2);
    EXPECT_EQ(Mbim_Event_reset(nullptr), -2);
    EXPECT_EQ(Mbim_Event_wait_multiple(nullptr, 2, 0), -2);
}

// The thread takes the mutex and ends without releasing it, which leaves the mutex abandoned.
unsigned WINAPI HoldMutexAndEnd(void* mutex)
{
    WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
    return 0;
}

TEST(OsEvents, AnAbandonedOrFailedWaitIsMinusOne)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    HANDLE thread = nullptr;
    ASSERT_EQ(Mbim_Thread_create(nullptr, HoldMutexAndEnd, 0, mutex, &thread), 0);
    // Waiting on the thread's handle until the thread ends makes sure the mutex is already
    // abandoned before the multiple wait.
    EXPECT_EQ(Mbim_Event_wait(thread, INFINITE), 0);
    HANDLE event = nullptr;
    Mbim_Event_create(nullptr, nullptr, &event, OS_EVENT_MANUAL_RESET);
    HANDLE handles[] = {event, mutex};
    // The event at index 0 is unset, so the wait reaches the abandoned mutex and reports -1
    // instead of an index.
    EXPECT_EQ(Mbim_Event_wait_multiple(handles, 2, 0), -1) << "abandoned by its ended owner";
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(thread);
    Mbim_Event_delete(&event);

    HANDLE closed = nullptr;
    Mbim_Event_create(nullptr, nullptr, &closed, 0);
    // The copy outlives the delete, which nulls only the variable passed to it.
    HANDLE stale = closed;
    Mbim_Event_delete(&closed);
    EXPECT_EQ(Mbim_Event_wait(stale, 0), -1) << "a handle that is no longer valid";
}

// ---- critical sections ---------------------------------------------------------------------------

TEST(OsMutex, LockTryAndNullSections)
{
    CRITICAL_SECTION section;
    Mbim_Mutex_init(&section);
    // Sections are recursive: the owner's trylock succeeds again, and each successful lock or
    // trylock needs its own unlock, hence two unlocks.
    EXPECT_EQ(Mbim_Mutex_lock(&section), 0);
    EXPECT_EQ(Mbim_Mutex_trylock(&section), 0) << "the owner enters again";
    EXPECT_EQ(Mbim_Mutex_unlock(&section), 0);
    EXPECT_EQ(Mbim_Mutex_unlock(&section), 0);
    Mbim_Mutex_delete(&section);
    // Lock, trylock and unlock on a null section return -2; delete and init return nothing and are
    // only called on null here.
    EXPECT_EQ(Mbim_Mutex_lock(nullptr), -2);
    EXPECT_EQ(Mbim_Mutex_trylock(nullptr), -2);
    EXPECT_EQ(Mbim_Mutex_unlock(nullptr), -2);
    Mbim_Mutex_delete(nullptr);
    Mbim_Mutex_init(nullptr);
}

// ---- threads with end events ---------------------------------------------------------------------

HANDLE s_gate = nullptr;

// Ends when its record's end event is set.
unsigned WINAPI EndsOnItsEvent(void* argument)
{
    // The function expects to be started with its own os_thread_rec as argument, and it waits on
    // the end event stored there.
    auto* record = static_cast<os_thread_rec*>(argument);
    Mbim_Event_wait(record->end_event, INFINITE);
    return 0;
}

// Ignores its end event until the gate opens.
unsigned WINAPI WaitsForTheGate(void*)
{
    // This thread never looks at its end event, so Mbim_Thread_exit cannot end it until s_gate is
    // set.
    Mbim_Event_wait(s_gate, INFINITE);
    return 0;
}

TEST(OsThreads, EndingAThreadThroughItsRecord)
{
    os_thread_rec record = {};
    // A successful creation fills both the thread handle and the end event in the record.
    ASSERT_EQ(Mbim_Thread_create_with_event("OsUtilTestEnd1", nullptr, EndsOnItsEvent, 0, &record), 0);
    ASSERT_NE(record.thread, nullptr);
    ASSERT_NE(record.end_event, nullptr);
    // With 0 milliseconds the call returns -2 and leaves the end event unset.
    EXPECT_EQ(Mbim_Thread_exit(&record, 0, 0), -2) << "milliseconds 0";
    EXPECT_EQ(Mbim_Event_wait(record.end_event, 0), -2) << "the end event was not set";
    // With 1000 ms the end event is set, the thread ends on it, and both record fields are
    // cleared; a later call then finds nothing and returns -2.
    EXPECT_EQ(Mbim_Thread_exit(&record, 0, 1000), 0);
    EXPECT_EQ(record.thread, nullptr);
    EXPECT_EQ(record.end_event, nullptr);
    EXPECT_EQ(Mbim_Thread_exit(&record, 0, 1000), -2) << "nothing left to end";

    // The gate must exist before the thread starts, because the thread waits on s_gate at once.
    Mbim_Event_create(nullptr, nullptr, &s_gate, OS_EVENT_MANUAL_RESET);
    ASSERT_EQ(Mbim_Thread_create_with_event("OsUtilTestEnd2", nullptr, WaitsForTheGate, 0, &record), 0);
    // When the thread does not end within 100 ms, the call keeps both handles, so the thread can
    // still be ended with INFINITE once the gate is open.
    EXPECT_EQ(Mbim_Thread_exit(&record, 0, 100), -2) << "time-out";
    EXPECT_NE(record.thread, nullptr);
    EXPECT_NE(record.end_event, nullptr);
    Mbim_Event_set(s_gate);
    EXPECT_EQ(Mbim_Thread_exit(&record, 0, INFINITE), 0);
    Mbim_Event_delete(&s_gate);

    // A name is required: without one the call returns -1 and record.thread stays null.
    EXPECT_EQ(Mbim_Thread_create_with_event(nullptr, nullptr, EndsOnItsEvent, 0, &record), -1) << "no name";
    EXPECT_EQ(record.thread, nullptr);
}

TEST(OsThreads, CreationFailuresLeaveNothingBehind)
{
    os_thread_rec record = {};
    // FailNextCreations makes the next creation of the given kind fail once. A failed end event
    // fails the whole call with -1.
    host::FailNextCreations(host::Creation::Event, 1);
    EXPECT_EQ(Mbim_Thread_create_with_event("OsUtilTestFail1", nullptr, EndsOnItsEvent, 0, &record), -1);
    EXPECT_EQ(record.end_event, nullptr);

    // When the thread creation fails instead, the end event that was already created is closed
    // again and both fields end up null.
    host::FailNextCreations(host::Creation::Thread, 1);
    EXPECT_EQ(Mbim_Thread_create_with_event("OsUtilTestFail2", nullptr, EndsOnItsEvent, 0, &record), -1);
    EXPECT_EQ(record.end_event, nullptr) << "the end event is closed again";
    EXPECT_EQ(record.thread, nullptr);

    // The handle is set to a non-null value first, so the check shows that a failure writes
    // nullptr instead of leaving the old value.
    HANDLE thread = reinterpret_cast<HANDLE>(1);
    host::FailNextCreations(host::Creation::Thread, 1);
    EXPECT_EQ(Mbim_Thread_create(nullptr, WaitsForTheGate, 0, nullptr, &thread), -1);
    EXPECT_EQ(thread, nullptr);

    HANDLE event = reinterpret_cast<HANDLE>(1);
    host::FailNextCreations(host::Creation::Event, 1);
    // A failed event creation still returns 0, so callers have to test the handle.
    EXPECT_EQ(Mbim_Event_create(nullptr, "OsUtilTestFail3", &event, OS_EVENT_MANUAL_RESET), 0);
    EXPECT_EQ(event, nullptr) << "create_event reports failure through the handle";
}

TEST(OsThreads, SleepAndIds)
{
    // ClockNow counts 100-nanosecond units, so 25 ms is 250000. The test expects exactly that
    // much, and Mbim_sleep returns the milliseconds it was asked for.
    const LONGLONG start = host::ClockNow();
    EXPECT_EQ(Mbim_sleep(25), 25u);
    EXPECT_EQ(host::ClockNow() - start, 25 * 10000) << "25 ms of host time passed";
    EXPECT_EQ(Mbim_Thread_get_id(), GetCurrentThreadId());
}

} // namespace
