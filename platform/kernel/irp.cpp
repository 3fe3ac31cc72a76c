// The request record: frames pushed by each device it passes, completion unwinding them, and
// cancellation through the cancel routine of the device that holds it.
#include "iomgr.h"

#include "executive_internal.h"

#include <host/verifier.h>

#include <algorithm>
#include <cstring>

namespace host::io
{
namespace
{

#if defined(__SANITIZE_ADDRESS__)
#define WWAN_IRP_FILL_UNWRITTEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WWAN_IRP_FILL_UNWRITTEN 1
#endif
#endif

#ifdef WWAN_IRP_FILL_UNWRITTEN
// The sanitizer's own heap fills the start of a fresh block with this byte and leaves the rest.
constexpr UCHAR kUnwritten = 0xBE;
constexpr size_t kUnwrittenFill = 4096;
#endif

} // namespace

Irp::Irp()
{
    irp.Type = 6;
    irp.Size = sizeof(IRP);
    irp.IoStatus.Status = STATUS_PENDING;
}

void Irp::Format(UCHAR newMajor, ULONG newIoctl, const void* input, size_t newInputLength,
                 size_t newOutputLength, LONGLONG newOffset)
{
    major = newMajor;
    irp.MajorFunction = newMajor;
    ioctl = newIoctl;
    inputLength = newInputLength;
    outputLength = newOutputLength;
    offset = newOffset;
    // A driver may format a request with its own input (a write passed down as it came): the buffer's
    // append reads those bytes before it moves them or lets their block go, and while the request fits
    // the block the driver's memory stays valid. The block is sized for the output too at once: one
    // block per request rather than a second taken, and the input copied again, for a longer output.
    const size_t total = std::max(newInputLength, newOutputLength);
    buffer.clear();
    if (input != nullptr) {
        buffer.append(static_cast<const UCHAR*>(input), newInputLength, total);
    } else {
        buffer.reserve(total);
        buffer.resize(newInputLength, 0);
    }
    // The space past the input is the driver's to write: the I/O manager leaves it as its pool block
    // had it, and so does the host (a megabyte's read costs no fill). The sanitizer build marks its
    // start the way its heap marks a fresh block, so that a driver reporting output it never wrote
    // returns the same wrong bytes on every run instead of passing on zeros.
    buffer.resize_for_overwrite(total);
#ifdef WWAN_IRP_FILL_UNWRITTEN
    if (buffer.size() > newInputLength)
        memset(buffer.data() + newInputLength, kUnwritten,
               std::min(buffer.size() - newInputLength, kUnwrittenFill));
#endif
    irp.AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
    irp.IoStatus.Status = STATUS_PENDING;
    irp.IoStatus.Information = 0;
    irp.Cancel = FALSE;
    irp.PendingReturned = FALSE;
}

void Call(Device* device, Irp* irp, Irp::Completion completion)
{
    {
        std::lock_guard<std::mutex> guard(irp->lock);
        irp->frames.push_back(Irp::Frame{device, std::move(completion)});
    }
    device->dispatching++;
    if (!device->removing) {
        device->handler->Dispatch(device, irp);
    } else {
        bool closing = irp->major == IRP_MJ_CLEANUP || irp->major == IRP_MJ_CLOSE;
        Complete(irp, closing ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE, 0);
    }
    if (--device->dispatching == 0 && device->removing)
        KeSetEvent(&device->drained, IO_NO_INCREMENT, FALSE);
}

void Complete(Irp* irp, NTSTATUS status, ULONG_PTR information)
{
    irp->irp.IoStatus.Status = status;
    irp->irp.IoStatus.Information = information;
    for (;;) {
        Irp::Frame frame;
        bool last;
        {
            std::lock_guard<std::mutex> guard(irp->lock);
            if (irp->frames.empty()) {
                VerifierReport(Check::RequestCompletedTwice, "request %p completed with no device holding it",
                               static_cast<void*>(irp));
                return;
            }
            irp->cancelRoutine = nullptr;
            frame = std::move(irp->frames.back());
            irp->frames.pop_back();
            last = irp->frames.empty();
        }
        // The sender's routine may free the request: nothing touches it after the last one.
        if (frame.completion && !frame.completion(irp))
            return;
        if (last)
            return;
    }
}

void Cancel(Irp* irp)
{
    std::function<void(Irp*)> routine;
    {
        std::lock_guard<std::mutex> guard(irp->lock);
        if (!irp->plain)
            irp->irp.Cancel = TRUE;
        routine.swap(irp->cancelRoutine);
    }
    if (routine)
        routine(irp);
}

bool SetCancelRoutine(Irp* irp, std::function<void(Irp*)> routine)
{
    std::lock_guard<std::mutex> guard(irp->lock);
    if (irp->irp.Cancel)
        return false;
    irp->cancelRoutine = std::move(routine);
    return true;
}

bool ClearCancelRoutine(Irp* irp)
{
    std::lock_guard<std::mutex> guard(irp->lock);
    bool wasSet = static_cast<bool>(irp->cancelRoutine);
    irp->cancelRoutine = nullptr;
    return wasSet || !irp->irp.Cancel;
}

NTSTATUS CallSynchronously(Device* device, Irp* irp, const LONGLONG* timeout,
                           const std::function<void(Irp*)>& completed)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Without a time-out the sender only waits: a user-mode driver's host may run the request here.
    irp->waiter.store(timeout == nullptr ? &exec::Self() : nullptr, std::memory_order_relaxed);
    Call(device, irp, [&done, &completed](Irp* finished) {
        if (completed)
            completed(finished);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        return false;
    });
    bool timedOut = false;
    if (timeout != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = *timeout;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &due) == STATUS_TIMEOUT) {
            timedOut = true;
            Cancel(irp);
        }
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    irp->waiter.store(nullptr, std::memory_order_relaxed);
    // A request the time-out cancelled reports the time-out, as the framework's synchronous sends do.
    if (timedOut && irp->irp.IoStatus.Status == STATUS_CANCELLED)
        irp->irp.IoStatus.Status = STATUS_IO_TIMEOUT;
    return irp->irp.IoStatus.Status;
}

} // namespace host::io
