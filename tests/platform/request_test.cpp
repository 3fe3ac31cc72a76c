// Requests through the test driver pair from the user-mode entry: buffers, completion status, time-outs
// of synchronous sends, purge, cancellation, forwarding by a filter and the verifier's double completion.
#include "fxstack.h"

#include "host_test.h"

#include <algorithm>

namespace
{

using namespace fxtest;

using RequestTest = StackTest;

// Linear search over the recorded calls, for tests where only one entry matters and the others
// around it may vary.
bool Contains(const Calls& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST_F(RequestTest, OpensByInterfacePathAndEchoes)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    auto paths = host::IoInterfaceList(GUID_FXTEST_INTERFACE);
    ASSERT_EQ(1u, paths.size());
    EXPECT_EQ(u"\\\\?\\TEST#FXDEV#0#{5b0d3a2e-8f61-4c1e-9b7a-2d4e6f708192}", paths[0]);
    // Discards the calls recorded while adding the device, so the comparison at the end starts at
    // the open.
    Take();

    HANDLE handle = Open();
    const char in[6] = "hello";
    char out[8] = {};
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              Control(handle, IOCTL_FXFUNC_ECHO, &returned, in, sizeof(in), out, sizeof(out)));
    // The echo returns exactly the input length, 6 bytes: five characters plus the terminator.
    EXPECT_EQ(sizeof(in), returned);
    EXPECT_STREQ("hello", out);
    // The output buffer must hold the input: the driver's minimum length is checked.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Control(handle, IOCTL_FXFUNC_ECHO, &returned, in, sizeof(in), out, 2));
    // A failed echo reports zero bytes returned, not a partial copy.
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
    // Each Echo entry carries the status it completed with, 0 and then the too-small status;
    // closing logs cleanup, then close, then the file object's cleanup.
    EXPECT_EQ((Calls{"FxFunc:FileCreate", "FxFunc:Echo 0", "FxFunc:Echo c0000023", "FxFunc:FileCleanup",
                     "FxFunc:FileClose", "FxFunc:FileObjectCleanup"}),
              Take());
}

// A refused open leaves no handle, so no cleanup or close comes for it: its file object goes with the
// failed create, not with the device (a port refusing a second application piled one up per try).
TEST_F(RequestTest, ARefusedOpenDeletesItsFileObjectAtOnce)
{
    // With FailCreate set to 1, every open of the device is answered with STATUS_ACCESS_DENIED.
    Set(u"FailCreate", 1);
    ASSERT_EQ(STATUS_SUCCESS, Add());
    auto paths = host::IoInterfaceList(GUID_FXTEST_INTERFACE);
    ASSERT_EQ(1u, paths.size());
    Take();
    // Two tries show each refused open logs its own FileObjectCleanup at once, so nothing builds
    // up between tries.
    for (int attempt = 0; attempt < 2; attempt++) {
        HANDLE handle = nullptr;
        EXPECT_EQ(STATUS_ACCESS_DENIED, host::IoOpen(paths[0], &handle));
        EXPECT_EQ((Calls{"FxFunc:FileCreate", "FxFunc:FileObjectCleanup"}), Take());
    }
}

TEST_F(RequestTest, CompletionStatusReachesTheSenderUnchanged)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    // The driver's own completion status reaches the caller as it is, not mapped to success or
    // failure.
    EXPECT_EQ(FXFUNC_INFO_STATUS, Control(handle, IOCTL_FXFUNC_STATUS));
    // A function code the driver has no case for is refused with STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              Control(handle, CTL_CODE(FXTEST_DEVICE, 0xfff, METHOD_BUFFERED, 0)));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, TimedOutSynchronousSendIsCancelled)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    Take();
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(STATUS_IO_TIMEOUT, Control(handle, IOCTL_FXFUNC_SEND_TIMED));
    // The elapsed host-clock time is compared exactly: the send waits out its 100 ms time-out and
    // no more.
    EXPECT_EQ(100 * kMs, host::ClockNow() - start);
    // Order matters: the lower driver holds the request, the time-out cancels it through the lower
    // driver's cancel routine, and only then does the function driver log the result with its
    // time-out status.
    EXPECT_EQ((Calls{"FxLower:Hold", "FxLower:EvtRequestCancel lower", "FxFunc:SendTimed c00000b5"}), Take());
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, PurgeCancelsWaitingRequests)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    {
        fxtest::Thread a([&] { first = Control(handle, IOCTL_FXFUNC_PARK); });
        fxtest::Thread b([&] { second = Control(handle, IOCTL_FXFUNC_PARK); });
        // Advancing the clock by zero lets both sender threads run until their requests are parked
        // in the queue.
        host::ClockAdvance(0); // both are parked
        EXPECT_EQ(STATUS_PENDING, first);
        EXPECT_EQ(STATUS_SUCCESS, Control(handle, IOCTL_FXFUNC_PURGE));
    }
    EXPECT_EQ(STATUS_CANCELLED, first);
    EXPECT_EQ(STATUS_CANCELLED, second);
    // Started again, the queue takes requests; removal cancels them.
    NTSTATUS third = STATUS_PENDING;
    fxtest::Thread c([&] { third = Control(handle, IOCTL_FXFUNC_PARK); });
    host::ClockAdvance(0);
    EXPECT_EQ(STATUS_PENDING, third);
    // Removing the device cancels the request still parked; Join waits for the sender thread
    // before its status is read.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    c.Join();
    EXPECT_EQ(STATUS_CANCELLED, third);
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, SecondCompletionIsReported)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    {
        // While this object lives, the host's report of a request completed twice is expected; the
        // sender still sees the status of the first completion.
        hosttest::ExpectReport expect(host::Check::RequestCompletedTwice);
        EXPECT_EQ(STATUS_SUCCESS, Control(handle, IOCTL_FXFUNC_COMPLETE_TWICE));
    }
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, FilterPassesOnWhatItDoesNotHandle)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    Take();
    // The lower filter passes it to the bus's device, which knows nothing of it.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Control(handle, IOCTL_FXFUNC_PASS_DOWN));
    // Only the presence of the filter's pass-down entry is checked, since other entries may come
    // with it.
    EXPECT_TRUE(Contains(Take(), "FxLower:PassDown 81232020"));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, RequestsWaitWhileTheDeviceIsStopped)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kInstance));
    NTSTATUS status = STATUS_PENDING;
    fxtest::Thread sender([&] { status = Control(handle, IOCTL_FXFUNC_STATUS); });
    // A full second of host time passes and the request is still held, not failed, while the
    // device is stopped.
    host::ClockAdvance(1000 * kMs);
    EXPECT_EQ(STATUS_PENDING, status);
    // Starting the device again releases the held request, which then completes with the driver's
    // normal status.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kInstance));
    sender.Join();
    EXPECT_EQ(FXFUNC_INFO_STATUS, status);
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

TEST_F(RequestTest, BadHandlesNamesAndBuffersGetTheirStatus)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = nullptr;
    // An unknown instance, a name without the device prefix and an empty name all give the same
    // status and leave the handle unset.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::IoOpen(u"\\\\?\\TEST#NONE#0#{x}", &handle));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::IoOpen(u"no prefix", &handle));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::IoOpen(u"", &handle));
    EXPECT_EQ(nullptr, handle);
    // A made-up handle value that was never returned by an open, for both a request and a close.
    auto bogus = reinterpret_cast<HANDLE>(0x7ffc);
    EXPECT_EQ(STATUS_INVALID_HANDLE, Control(bogus, IOCTL_FXFUNC_STATUS));
    EXPECT_EQ(STATUS_INVALID_HANDLE, host::IoClose(bogus));
    handle = Open();
    // A null input buffer with a nonzero length is refused before it reaches the driver.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              host::IoDeviceControl(handle, IOCTL_FXFUNC_ECHO, nullptr, 4, nullptr, 0, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
    // After a successful close the handle is gone, so closing it a second time reports an invalid
    // handle.
    EXPECT_EQ(STATUS_INVALID_HANDLE, host::IoClose(handle));
}

TEST_F(RequestTest, RequestsToASurpriseRemovedDeviceFail)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    HANDLE handle = Open();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kInstance));
    // After surprise removal, new requests fail at once and the device's interface is no longer
    // listed, yet the open handle can still be closed.
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Control(handle, IOCTL_FXFUNC_STATUS));
    EXPECT_TRUE(host::IoInterfaceList(GUID_FXTEST_INTERFACE).empty());
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
}

} // namespace
