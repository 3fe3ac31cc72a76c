// Kernel executive interfaces used by the kernel-mode drivers.
#pragma once

#include <ntdef.h>
#include <host/interlocked.h>
#include <host/rights.h>
#include <wdmio.h>

extern "C" {

// ---------------------------------------------------------------------------------------------
// Interrupt request levels, tracked per thread by the host.
typedef UCHAR KIRQL, *PKIRQL;
// Levels are compared by number, and several names share a value. LOW_LEVEL and PASSIVE_LEVEL are
// both 0, IPI_LEVEL and POWER_LEVEL are both 14, and PROFILE_LEVEL and HIGH_LEVEL are both 15. A
// check such as KeGetCurrentIrql() <= APC_LEVEL therefore accepts exactly 0 and 1.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql(void);
// OldIrql receives the level in force before the raise, and that value is what goes back to
// KeLowerIrql. Raises and lowers must therefore nest in reverse order.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
// Returns the previous level instead of writing it through a pointer; it goes back to KeLowerIrql
// the same way.
KIRQL KeRaiseIrqlToDpcLevel(void);

// A signed byte holding a _MODE value: KernelMode is 0 and UserMode is 1, while MaximumMode only
// bounds the range.
typedef CCHAR KPROCESSOR_MODE;
enum _MODE { KernelMode, UserMode, MaximumMode };
typedef enum _MODE MODE;

// ---------------------------------------------------------------------------------------------
// Spin locks. A lock held raises to DISPATCH_LEVEL; the verifier learns the acquisition order.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// The lock is a single pointer-sized integer, so it can sit inside any driver structure, but it
// must be initialised before its first acquisition.
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// The level returned in OldIrql must be handed to the matching KeReleaseSpinLock; releasing with a
// different value leaves the thread at the wrong level.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// These two leave the level untouched, so they serve only code already at DISPATCH_LEVEL, such as
// a deferred routine. One acquisition cannot mix them with the raising pair.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Same as KeAcquireSpinLock but returns the old level, which still goes to KeReleaseSpinLock.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);

// Each call links or unlinks under `Lock`, so every other access to the same list must take that
// same lock.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects. Every waitable object starts with a DISPATCHER_HEADER.
enum _KOBJECTS {
    // These values are stored in DISPATCHER_HEADER.Type. The numbering skips 7, so code that
    // indexes by Type cannot assume a dense range.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

// KEVENT and KTIMER both begin with this header, so a PVOID passed to the wait routines can be
// read as a PDISPATCHER_HEADER whatever the object's kind.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Initialized; // set by the host's initialisers; waits on an uninitialised object are reported
    UCHAR Reserved[2];
    volatile LONG SignalState;
    // Heads the chain of KWAIT_BLOCKs, linked through their WaitListEntry, of the threads waiting
    // on this object.
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
// WaitAll is 0 and WaitAny is 1; KeWaitForMultipleObjects takes one of these.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Under the WDM contract, a multiple wait on up to THREAD_WAIT_OBJECTS objects may pass
// WaitBlockArray as NULL. Beyond that, up to MAXIMUM_WAIT_OBJECTS, the caller supplies one
// KWAIT_BLOCK per object.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// One block per object in a wait. WaitListEntry links it into that object's Header.WaitListHead,
// and WaitKey is the object's index in the waited array, e.g. 2 for the third object.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread; // the host's waiter record
    PVOID Object;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR Reserved;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// Priority boosts, taken as Increment by KeSetEvent and as PriorityBoost by IoCompleteRequest; 0
// asks for none.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the event's signal state from before the call.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Time-out: NULL waits forever, negative is relative (100 ns units), positive is absolute system time,
// zero polls.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Count is the number of entries in Object[], and Timeout follows the single wait's rule. For
// example, -10000 asks for 10000 × 100 ns, one millisecond, after the call, and a zero value only
// checks the states.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);

// ---------------------------------------------------------------------------------------------
// Time, all from the host clock.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// System time counts 100 ns units, the same unit as a positive, absolute wait time-out.
void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// Multiply the tick count by KeQueryTimeIncrement to get 100 ns units. For example, 1000 ticks at
// an increment of 10000 is 10,000,000 units, one second.
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement(void);
// Interrupt time is counted in 100 ns units on the same clock that KTIMER.DueTime is expressed in.
ULONGLONG KeQueryInterruptTime(void);
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
// PerformanceFrequency receives counts per second, so elapsed time is a difference of counters
// divided by it. For example, 30,000 counts at 10,000,000 per second is 3 ms.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Interval follows the wait time-out signs, so -5,000,000 pauses for half a second.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Busy-waits for the given number of microseconds without giving up the processor.
void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---------------------------------------------------------------------------------------------
// Objects and handles.
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// Filled by ObReferenceObjectByHandle when its last argument is supplied; GrantedAccess is the
// access the handle carries.
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// Set up with InitializeObjectAttributes, which fills every field, including Length as
// sizeof(OBJECT_ATTRIBUTES).
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Flag bits for the Attributes field, combined with |. For example, OBJ_KERNEL_HANDLE |
// OBJ_CASE_INSENSITIVE is 0x240.
#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Arguments come in the order pointer, name, attributes, root, security descriptor, not the field
// order. The do/while(0) keeps it one statement after an unbraced if. `p` is expanded six times,
// so pass an expression without side effects. SecurityQualityOfService is always set to NULL.
#define InitializeObjectAttributes(p, n, a, r, s)                                                          \
    do {                                                                                                   \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                           \
        (p)->RootDirectory = (r);                                                                          \
        (p)->Attributes = (a);                                                                             \
        (p)->ObjectName = (n);                                                                             \
        (p)->SecurityDescriptor = (s);                                                                     \
        (p)->SecurityQualityOfService = NULL;                                                              \
    } while (0)

// Both are pointers to the type pointer, so callers pass *PsThreadType or *ExEventObjectType to
// ObReferenceObjectByHandle.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
// The access right to request when referencing an event handle that will be set or cleared.
#define EVENT_MODIFY_STATE 0x0002

// On success *Object holds a referenced object. Each such reference ends with its own
// ObDereferenceObject, independent of closing the handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
// Plain aliases, so the Obf functions' LONG_PTR result is available through them too.
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
// Closes handles such as those from PsCreateSystemThread, ZwOpenKey and ZwCreateKey.
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------------------------
// Threads and processors.
typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD, ETHREAD, *PETHREAD;

// Process and thread identifiers, returned through PsCreateSystemThread's ClientId when it is
// supplied.
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// The start routine runs on the new thread and receives the StartContext given to
// PsCreateSystemThread.
typedef void KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// Every specific right (the low 16 bits, 0xFFFF), plus the required standard rights and
// SYNCHRONIZE, which a wait on the thread needs.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
// Thread priorities run from 0 to 31, with 16 and above real-time; MAXIMUM_PRIORITY is one past
// the top.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// The returned handle is the caller's to close with ZwClose. To wait for the thread to end,
// reference it first through ObReferenceObjectByHandle with *PsThreadType, then wait on that
// object.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Declared [[noreturn]], so the compiler treats code after the call as unreachable and its
// NTSTATUS result is never seen.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread(void);
PETHREAD PsGetCurrentThread(void);
HANDLE PsGetCurrentThreadId(void);
HANDLE PsGetCurrentProcessId(void);
// Returns the thread's previous priority.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// With the single group described below, Group is the same for every processor and Number alone
// identifies one.
typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;

// Bit n of Mask selects processor n within Group.
typedef struct _GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;

// Passed as the group number to the count queries to count across all groups.
#define ALL_PROCESSOR_GROUPS 0xffff
// A KAFFINITY mask has one bit per processor index, and this is the bound on that index.
#define MAXIMUM_PROCESSORS 64

// Returns the processor's index and fills ProcNumber when given; with one group, the index and
// Number agree.
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
ULONG KeGetCurrentProcessorNumber(void);
ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
// One group, and every processor present from boot (none is hot-added): the maximum counts are the
// active ones.
USHORT KeQueryActiveGroupCount(void);
USHORT KeQueryMaximumGroupCount(void);
ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber);
ULONG KeQueryMaximumProcessorCount(void);
// Maps a flat index back to a group and number, the reverse of what KeGetCurrentProcessorNumberEx
// reports.
NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber);
// Returns the thread's previous affinity, the value to hand to KeRevertToUserAffinityThreadEx when
// done.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity);
void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity);
// PreviousAffinity receives the affinity to restore, passed unchanged to
// KeRevertToUserGroupAffinityThread.
void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY Affinity, PGROUP_AFFINITY PreviousAffinity);
void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY PreviousAffinity);

// ---------------------------------------------------------------------------------------------
// Deferred procedure calls, one queue per emulated processor.
struct _KDPC;
// DeferredContext is the value given to KeInitializeDpc. SystemArgument1 and SystemArgument2 are
// those of the KeInsertQueueDpc call that queued this run.
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// The order does not follow weight: MediumHighImportance is 3 while HighImportance is 2, so
// importance values cannot be compared by number.
typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    // Targeting processor 2 therefore stores 3.
    volatile USHORT Number; // target processor + 1, or 0 for the queuing processor
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    // Lets KeInsertQueueDpc and KeRemoveQueueDpc tell whether the DPC is already in a queue. A
    // second insert of a queued DPC returns FALSE under the WDM contract.
    PVOID volatile DpcData; // non-NULL while queued
} KDPC, *PKDPC, *PRKDPC;

// Runs before the DPC is queued or targeted, and fills DeferredRoutine and DeferredContext.
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Returns once the DPCs already queued have run, which a driver needs before freeing a KDPC or
// unloading.
void KeFlushQueuedDpcs(void);

// ---------------------------------------------------------------------------------------------
// Timers on the host clock.
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// Header comes first, so a timer can be waited on like an event; TimerListEntry links it among
// pending timers.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    // Absolute on the KeQueryInterruptTime clock, so a relative DueTime of -10000 set at interrupt
    // time T expires at T + 10000.
    ULARGE_INTEGER DueTime; // interrupt time of expiry
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    // KeSetTimerEx with Period 250 re-arms the timer every 250 ms after its first expiry.
    ULONG Period; // milliseconds, 0 for one-shot
    BOOLEAN Inserted;
    UCHAR Reserved[3];
    PVOID Owner; // code address that set it, for attribution
} KTIMER, *PKTIMER, *PRKTIMER;

// TimerNotificationObject (8) and TimerSynchronizationObject (9) equal 8 plus NotificationTimer
// (0) and SynchronizationTimer (1), the TIMER_TYPE values KeInitializeTimerEx takes.
void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime follows the wait time-out signs. Under the WDM contract, the result is TRUE when the
// timer was already pending and this call replaces that setting; Dpc may be NULL.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was pending. A DPC the timer has already queued is not withdrawn by this
// call.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------------------------
// Pool and memory.
typedef ULONG64 POOL_FLAGS;
// POOL_FLAG_REQUIRED_START shares the value 1 with POOL_FLAG_USE_QUOTA and marks the first of the
// required flag bits. Flags combine with |, so POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED is
// 0x42.
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Under the WDM contract, returns NULL on failure unless POOL_FLAG_RAISE_ON_FAILURE is set, and
// zeroes the memory unless POOL_FLAG_UNINITIALIZED is given. The same Tag goes to
// ExFreePoolWithTag.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

// Pages are 4096 bytes. PAGE_NOCACHE and PAGE_WRITECOMBINE are modifier bits ORed onto a base
// protection, so an uncached read-write mapping is PAGE_READWRITE | PAGE_NOCACHE, 0x204.
#define PAGE_SIZE 0x1000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

// Both allocate physically contiguous memory, and each block goes back through
// MmFreeContiguousMemory.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
// Gives the physical address behind a virtual one, such as the start of a contiguous block to
// program into a device.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
// Looks up an exported routine by name and yields NULL when it is absent, so callers test the
// result before calling.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
// The mapping is released with MmUnmapIoSpace using the same NumberOfBytes, and its contents are
// reached only through the register accessors below.
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Device registers: only these accessors reach a mapped window; a direct dereference faults.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
void WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value);
// Count counts elements of the accessor's width, not bytes; for the ULONG forms, 8 means 32 bytes.
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);

// ---------------------------------------------------------------------------------------------
// Registry (access rights and value types are in host/rights.h).
typedef enum _KEY_INFORMATION_CLASS {
    // Each class names the record a query fills: basic for KEY_BASIC_INFORMATION and full for
    // KEY_FULL_INFORMATION. No record for the node class is declared here.
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
} KEY_INFORMATION_CLASS;

// Name is variable-length. NameLength counts bytes, not characters, and no terminator follows, so
// a three-character name has NameLength 6 and needs a buffer of Name's offset plus 6.
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    // SubKeys and Values bound the indexes for ZwEnumerateKey and ZwEnumerateValueKey, and the Max
    // fields size one buffer for every entry.
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    // The class string lies ClassOffset bytes from the record's start.
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    // Basic returns a value's name and type, full returns its name and data, and partial returns
    // the data alone.
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // The data sits DataOffset bytes from the record's start, after the name, so it is read at
    // (PUCHAR)info + DataOffset.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// A REG_DWORD comes back with DataLength 4, so the buffer must hold Data's offset plus 4.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// When Length is too small, the status says so and ResultLength holds the size needed. The caller
// can allocate that much and query again.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
// Index starts at 0 and rises by one per call; an index past the last entry ends the loop with
// STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength);

// Called once per value found, with the Context given to RtlQueryRegistryValues and the table
// entry's EntryContext.
typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                            PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// A table is an array ended by an entry whose QueryRoutine and Name are both NULL. With
// RTL_QUERY_REGISTRY_DIRECT, EntryContext is where the value is stored and no routine runs; the
// Default fields stand in for an absent value.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
// With TYPECHECK, the expected type sits in DefaultType's top byte. REG_DWORD (4) shifted left by
// 24 is 0x04000000, ORed with the default's own type.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

// RelativeTo selects the base for Path. HANDLE and OPTIONAL are high bits ORed onto a base, so
// RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL is 0x80000001; with HANDLE, Path carries an open
// key handle.
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment);
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);

// ---------------------------------------------------------------------------------------------
// Run-time library: strings and memory.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Unlike RtlInitUnicodeString, returns a failure status when the source is too long for a
// UNICODE_STRING's 16-bit lengths.
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// CaseInSensitive folds case before comparing; RtlCompareUnicodeString's sign orders the strings
// as memcmp would.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Copies at most the destination's MaximumLength and drops the rest.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// Returns how many leading bytes match, not a sign. Buffers are equal only when the result equals
// Length; two 16-byte buffers differing at byte 5 give 5.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// The running system's version. dwOSVersionInfoSize says which record the caller passes: the base one
// gets the fields up to szCSDVersion, the extended one all of them.
typedef struct _OSVERSIONINFOW {
    // Must be set before the call to the size of whichever record is passed: 276 for the base
    // record, 284 for the extended one.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// The base record's fields, then these.
typedef struct _OSVERSIONINFOEXW : _OSVERSIONINFOW {
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
// Five ULONGs (20 bytes) plus 128 WCHARs (256) give 276. The extended record adds three USHORTs
// and two UCHARs, 8 bytes, for 284, so no padding may appear in either.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276 && sizeof(RTL_OSVERSIONINFOEXW) == 284,
              "the version records keep their Windows sizes");

#define VER_PLATFORM_WIN32_NT 2
#define VER_SUITE_SINGLEUSERTS 0x00000100
#define VER_NT_WORKSTATION 0x0000001

// Fills the record that dwOSVersionInfoSize names.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);

// RtlCopyMemory is memcpy, so overlapping ranges need RtlMoveMemory. RtlFillMemory takes Length
// before Fill, the reverse of memset. RtlEqualMemory yields true when the ranges match, whereas
// RtlCompareMemory counts bytes.
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

// ---------------------------------------------------------------------------------------------
// Driver objects. DriverEntry receives one from the host's loader.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
struct _DRIVER_OBJECT;
// Stored in DRIVER_OBJECT.DriverUnload and called with the same driver object when the driver is
// unloaded.
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

// The entry point a driver image exports (its only visible symbol).
__attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;

// Equal to IRP_MJ_PNP (0x1b), the highest code, so MajorFunction has 0x1c = 28 slots, one per
// IRP_MJ_* value.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// DriverEntry fills DriverUnload, MajorFunction and DriverExtension->AddDevice for the host to
// call.
typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    struct _DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Slots are PVOID, so a PDRIVER_DISPATCH is stored by cast at the index of its code;
    // IRP_MJ_DEVICE_CONTROL is slot 14.
    PVOID MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// Legacy pool types, still taken by the framework's memory objects.
typedef enum _POOL_TYPE {
    // NonPagedPool and NonPagedPoolExecute are both 0, so they cannot be told apart;
    // NonPagedPoolNx is 512.
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// ---------------------------------------------------------------------------------------------
// Debug output and checks.
#define DPFLTR_ERROR_LEVEL 0
// Levels for DbgPrintEx, with 0 the most severe; the IDs that follow select the component.
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVNETWORK_ID 78
#define DPFLTR_DEFAULT_ID 101

// Takes a printf-style format; DbgPrintEx adds a component and level ahead of it.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

// Reported by the verifier: a page-able routine entered above APC_LEVEL.
void HostPagedCodeCheck(const char* Function);
// __func__ passes the enclosing routine's name, so a report names it; PAGED_CODE_LOCKED expands to
// nothing.
#define PAGED_CODE() HostPagedCodeCheck(__func__)
#define PAGED_CODE_LOCKED() ((void)0)

void HostAssertionFailed(const char* Expression, const char* File, int Line);
// No build switch guards it, so the expression is always evaluated, side effects included, and
// NT_VERIFY and ASSERT expand to the same thing. A failure passes the expression text, file and
// line.
#define NT_ASSERT(e) ((e) ? (void)0 : HostAssertionFailed(#e, __FILE__, __LINE__))
// Passes the message m in place of the expression text.
#define NT_ASSERTMSG(m, e) ((e) ? (void)0 : HostAssertionFailed(m, __FILE__, __LINE__))
#define ASSERT(e) NT_ASSERT(e)
#define NT_VERIFY(e) NT_ASSERT(e)


// ---------------------------------------------------------------------------------------------
// Device objects, I/O requests and control codes.
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;

// AddDevice is the routine set by DriverEntry for new devices; ServiceKeyName names the driver's
// service key.
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// Device types for DEVICE_OBJECT.DeviceType and the control-code macros of devioctl.h.
// FILE_NON_DIRECTORY_FILE among them is a create-option bit, not a type.
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_MODEM 0x0000002b
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014

#include <devioctl.h>

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

// DO_DEVICE_INITIALIZING is set on a new device and, under the WDM contract, must be cleared once
// the device is ready to take requests.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000

// IRP_MJ_* codes index DRIVER_OBJECT.MajorFunction and appear in IO_STACK_LOCATION.MajorFunction.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b

// Status and Pointer share storage. Information usually holds the bytes transferred, such as the
// output length an IOCTL wrote.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _IRP;
// Under the WDM contract, runs with the cancel spin lock held and must release it with
// IoReleaseCancelSpinLock(Irp->CancelIrql).
typedef void DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

struct _FILE_OBJECT;
// The current stack location of a request, as a plain (non-framework) device's dispatch routine reads it.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            // IoControlCode is built and decoded with the macros of devioctl.h. For buffered codes
            // both buffers are Irp->AssociatedIrp.SystemBuffer, so output overwrites input.
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    struct _FILE_OBJECT* FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The public part of the I/O manager's request record; the rest is the host's.
typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    // IoCancelIrp sets this before running the cancel routine.
    BOOLEAN Cancel;
    UCHAR MajorFunction;
    union {
        PVOID SystemBuffer; // buffered I/O: input on the way down, output on the way up
    } AssociatedIrp;
    PVOID UserBuffer;
    // Plain devices only: what their drivers own while they hold a request.
    KIRQL CancelIrql;
    // Changed only through IoSetCancelRoutine, whose exchange decides whether the cancel routine
    // or the driver completes the request.
    PDRIVER_CANCEL volatile CancelRoutine;
    union {
        struct {
            // Free for the holding driver: ListEntry can queue the request on a driver list, and
            // DriverContext keeps up to four pointers.
            PVOID DriverContext[4];
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
} IRP, *PIRP;

// A plain device's dispatch routine, one per major function (DRIVER_OBJECT's MajorFunction table or an
// NDIS device's).
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

// Reads the stored stack location without advancing it; IoMarkIrpPending only sets PendingReturned
// before the dispatch routine returns STATUS_PENDING.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
inline void IoMarkIrpPending(PIRP Irp) { Irp->PendingReturned = TRUE; }
// Completes a request that a plain device's dispatch routine received, with its IoStatus.
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
// An atomic exchange: NULL back while clearing means the cancel routine has the request.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
// The Irql from the acquire goes back to the release.
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);
// Marks the request cancelled and, under the cancel spin lock, runs its cancel routine when one is set.
BOOLEAN IoCancelIrp(PIRP Irp);
// Tells the PnP manager that the state of the device (its physical device object) changed.
void IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

// DeviceExtension is the driver's per-device area, and NextDevice chains a driver's devices from
// DRIVER_OBJECT.DeviceObject.
typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
} DEVICE_OBJECT;

// System work items on a device object: run by a system worker at PASSIVE_LEVEL, attributed to the
// image of their routine (an unload with one queued or running is reported).
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
// Receives the device object the item was allocated for and the Context passed to IoQueueWorkItem.
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
// Items follow the order allocate, queue, then IoFreeWorkItem once their routine has run.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

// ---------------------------------------------------------------------------------------------
// Registry callbacks: run on the writer's thread after each value set, from either view.
typedef enum _REG_NOTIFY_CLASS {
    // A registry callback receives the class as Argument1; for RegNtPostSetValueKey, Argument2
    // points to a REG_POST_OPERATION_INFORMATION.
    RegNtDeleteKey = 0,
    RegNtSetValueKey = 1,
    RegNtPostSetValueKey = 16,
} REG_NOTIFY_CLASS;
typedef struct _REG_POST_OPERATION_INFORMATION {
    PVOID Object; // the key; its name through CmCallbackGetKeyObjectIDEx
    // The outcome of the set that triggered the callback.
    NTSTATUS Status;
    PVOID PreInformation;
    NTSTATUS ReturnStatus;
    PVOID CallContext;
    PVOID ObjectContext;
    PVOID Reserved;
} REG_POST_OPERATION_INFORMATION, *PREG_POST_OPERATION_INFORMATION;
// CallbackContext is the Context given to CmRegisterCallbackEx.
typedef NTSTATUS EX_CALLBACK_FUNCTION(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);
typedef EX_CALLBACK_FUNCTION* PEX_CALLBACK_FUNCTION;
#define STATUS_FLT_INSTANCE_ALTITUDE_COLLISION ((NTSTATUS)0xC01C0011L)
// A second registration at an altitude already taken fails with STATUS_FLT_INSTANCE_ALTITUDE_COLLISION.
NTSTATUS CmRegisterCallbackEx(PEX_CALLBACK_FUNCTION Function, PCUNICODE_STRING Altitude, PVOID Driver,
                              PVOID Context, PLARGE_INTEGER Cookie, PVOID Reserved);
// Returns once no call of the callback is running.
NTSTATUS CmUnRegisterCallback(LARGE_INTEGER Cookie);
// The key's full kernel name (\REGISTRY\MACHINE\SYSTEM\ControlSet001\...), valid until released.
NTSTATUS CmCallbackGetKeyObjectIDEx(PLARGE_INTEGER Cookie, PVOID Object, PULONG_PTR ObjectID,
                                    PCUNICODE_STRING* ObjectName, ULONG Flags);
// Releases a name obtained from CmCallbackGetKeyObjectIDEx, after which the name must not be read.
void CmCallbackReleaseKeyObjectIDEx(PCUNICODE_STRING ObjectName);
// Each enter needs a matching leave on the same thread.
void KeEnterCriticalRegion(void);
void KeLeaveCriticalRegion(void);

// ---------------------------------------------------------------------------------------------
// Power.
typedef enum _SYSTEM_POWER_STATE {
    // States rise with depth of sleep: Working is 1, Sleeping1 to Sleeping3 are 2 to 4, Hibernate
    // is 5 and Shutdown is 6; Maximum bounds the range at 7.
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    // D0 (1) is fully on and D3 (4) is off; Unspecified is 0.
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

// Called once at registration with the setting's current value, then on every change.
typedef NTSTATUS POWER_SETTING_CALLBACK(LPCGUID SettingGuid, PVOID Value, ULONG ValueLength, PVOID Context);
typedef POWER_SETTING_CALLBACK* PPOWER_SETTING_CALLBACK;
// Handle receives the registration, which is later passed to PoUnregisterPowerSettingCallback.
NTSTATUS PoRegisterPowerSettingCallback(PDEVICE_OBJECT DeviceObject, LPCGUID SettingGuid,
                                        PPOWER_SETTING_CALLBACK Callback, PVOID Context, PVOID* Handle);
NTSTATUS PoUnregisterPowerSettingCallback(PVOID Handle);

// The symbolic links of a device interface class's instances, as a multi-string from non-paged pool
// that the caller frees with ExFreePool (just its terminator when there are none): those registered on
// the stack of `PhysicalDeviceObject` (any stack when NULL), enabled ones only unless the flags include
// DEVICE_INTERFACE_INCLUDE_NONACTIVE.
typedef WCHAR* PZZWSTR;
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001
// Callers walk the result string by string: each link ends in one NUL and the list in a second, so
// a result with no links is a single NUL.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList);

} // extern "C"
