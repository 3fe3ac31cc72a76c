// Framework spin locks and wait locks.
#include "fx.h"

#include <host/executive.h>

#include <new>

namespace fx
{
namespace
{

// Acquire stores the IRQL and raised flag on the lock itself, so that release, which gets only the
// handle, can restore them.
struct SpinLock : Object {
    SpinLock() : Object(Kind::SpinLock) { KeInitializeSpinLock(&lock); }
    KSPIN_LOCK lock = 0;
    KIRQL irql = PASSIVE_LEVEL;
    bool raised = false;
};

// A wait lock is a synchronization event: signalled means free.
struct WaitLock : Object {
    WaitLock() : Object(Kind::WaitLock) { KeInitializeEvent(&event, SynchronizationEvent, TRUE); }
    KEVENT event{};
};

} // namespace
} // namespace fx

using namespace fx;

extern "C" {

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock)
{
    if (SpinLock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *SpinLock = nullptr;
    // The caller's return address picks the default parent: the driver object registered for the
    // caller's image.
    return Publish(new (std::nothrow) fx::SpinLock, SpinLockAttributes, DriverOfCaller(_ReturnAddress()),
                   _ReturnAddress(), SpinLock);
}

void WdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    if (auto* lock = As<fx::SpinLock>(SpinLock, Kind::SpinLock, "WdfSpinLockAcquire")) {
        bool raised;
        const KIRQL irql = host::FrameworkSpinLockAcquire(&lock->lock, &raised);
        // These are written only after the lock is held, so a contending acquirer cannot overwrite
        // the values the current holder must restore.
        lock->irql = irql;
        lock->raised = raised;
    }
}

void WdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    // A handle that fails the check is ignored, so release returns without any status.
    if (auto* lock = As<fx::SpinLock>(SpinLock, Kind::SpinLock, "WdfSpinLockRelease"))
        host::FrameworkSpinLockRelease(&lock->lock, lock->irql, lock->raised);
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock)
{
    if (Lock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Lock = nullptr;
    return Publish(new (std::nothrow) fx::WaitLock, LockAttributes, DriverOfCaller(_ReturnAddress()),
                   _ReturnAddress(), Lock);
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    auto* lock = As<fx::WaitLock>(Lock, Kind::WaitLock, "WdfWaitLockAcquire");
    if (lock == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A synchronization event resets when one wait is satisfied, so only one waiter takes the
    // lock; a null Timeout waits forever.
    return KeWaitForSingleObject(&lock->event, Executive, KernelMode, FALSE,
                                 reinterpret_cast<PLARGE_INTEGER>(Timeout));
}

void WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    // Setting the event frees the lock and wakes at most one waiter.
    if (auto* lock = As<fx::WaitLock>(Lock, Kind::WaitLock, "WdfWaitLockRelease"))
        KeSetEvent(&lock->event, IO_NO_INCREMENT, FALSE);
}

} // extern "C"
