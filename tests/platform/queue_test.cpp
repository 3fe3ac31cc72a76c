// Queue semantics, seen from a driver linked into the test: sequential presentation, serialisation by
// the device's lock, manual retrieval, stop with requeue, cancellation on the queue, exclusive opens.
#include "fxstack.h"

#include "host_test.h"

#include <wdf.h>

#include <atomic>

namespace
{

using namespace fxtest;

// Instance id of the one device under test; SetUp adds it, the stop and start tests drive it, and
// TearDown compares its state against Removed before removing it.
constexpr std::u16string_view kQueueInstance = u"TEST\\QUEUE\\0";
// Any control code other than IOCTL_PARK ends up in Driver::held, uncompleted, so the test decides
// when and with which status it finishes.
#define IOCTL_HOLD CTL_CODE(FXTEST_DEVICE, 0xa01, METHOD_BUFFERED, FILE_ANY_ACCESS)
// HoldRequest sends this code on to the manual queue instead of keeping it, so it waits there
// until retrieved, purged or cancelled.
#define IOCTL_PARK CTL_CODE(FXTEST_DEVICE, 0xa02, METHOD_BUFFERED, FILE_ANY_ACCESS)

// State shared by the driver callbacks, which reach it through g_driver, and the test body, which
// reaches it through QueueTest::driver_; events lists the callbacks in the order they ran.
struct Driver {
    WDFDEVICE device = nullptr;
    WDFQUEUE sequential = nullptr;
    WDFQUEUE manual = nullptr;
    // Requests presented on the sequential queue that the test has not completed; StopHeld removes
    // a stopped one, so after a restart the re-presented request is held[0] again.
    std::vector<WDFREQUEST> held;
    std::vector<std::string> events;
    // Used by StopHeld only when keepStopped is false: TRUE acknowledges the stop with requeue,
    // FALSE completes the request with STATUS_CANCELLED.
    BOOLEAN requeueOnStop = TRUE;
    // Set: a stopped request is kept, unacknowledged, for the test.
    bool keepStopped = false;
    // Atomic because StopHeld stores it on the thread running the stop while the test thread polls
    // it.
    std::atomic<WDFREQUEST> stopped{nullptr};
};
// The callbacks take no context of their own, so SetUp points this at the fixture's Driver before
// the driver is registered and the device added.
Driver* g_driver;

// Default-queue handler. The queue is sequential, so the next request is not presented until this
// one is completed or forwarded; that is why a second IOCTL_HOLD waits.
void HoldRequest(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode)
{
    if (IoControlCode == IOCTL_PARK) {
        g_driver->events.push_back("park");
        // Forwarding hands the request to the manual queue and frees the sequential queue at once;
        // if it fails, the request is completed with that status so the sender's thread still
        // returns.
        NTSTATUS status = WdfRequestForwardToIoQueue(Request, g_driver->manual);
        if (!NT_SUCCESS(status))
            WdfRequestComplete(Request, status);
        return;
    }
    g_driver->events.push_back("present");
    g_driver->held.push_back(Request);
}

// The event text shows which kind of stop the framework asked for: "stop suspend" when the suspend
// bit is set, otherwise "stop purge".
void StopHeld(WDFQUEUE, WDFREQUEST Request, ULONG ActionFlags)
{
    g_driver->events.push_back(ActionFlags & WdfRequestStopActionSuspend ? "stop suspend" : "stop purge");
    auto& held = g_driver->held;
    // The stopped request is no longer the driver's to complete, so it leaves held; if it is
    // requeued, HoldRequest adds it again when it is presented once more.
    held.erase(std::remove(held.begin(), held.end(), Request), held.end());
    // With keepStopped, the request is neither acknowledged nor completed, so the stop stays
    // pending until the test calls WdfRequestStopAcknowledge itself.
    if (g_driver->keepStopped)
        g_driver->stopped = Request;
    else if (g_driver->requeueOnStop)
        WdfRequestStopAcknowledge(Request, TRUE);
    else
        WdfRequestComplete(Request, STATUS_CANCELLED);
}

// Runs for a request still waiting in the manual queue when that queue is purged or the request's
// handle is cleaned up; the sender then sees STATUS_CANCELLED.
void CanceledOnQueue(WDFQUEUE, WDFREQUEST Request)
{
    g_driver->events.push_back("canceled on queue");
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

// Each step runs only if the earlier ones succeeded, and the first failing status is returned. On
// success the named, exclusive device has its link, a sequential default queue and a manual queue.
NTSTATUS QueueDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\FxQueue0");
    WdfDeviceInitAssignName(DeviceInit, &name);
    // Exclusive: with SetUp's handle open, a second IoOpen gets STATUS_ACCESS_DENIED.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Device scope runs both queues' callbacks under the device's lock, so a test that holds
    // WdfObjectAcquireLock keeps HoldRequest from running.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &g_driver->device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\FxQueue0");
    // The link is what host::IoOpen reaches through \\.\FxQueue0.
    status = WdfDeviceCreateSymbolicLink(g_driver->device, &link);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = HoldRequest;
    config.EvtIoStop = StopHeld;
    if (NT_SUCCESS(status))
        status = WdfIoQueueCreate(g_driver->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_driver->sequential);
    // WDF_IO_QUEUE_CONFIG_INIT zeroes the config first, so the manual queue gets none of the
    // default queue's callbacks, only EvtIoCanceledOnQueue.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = CanceledOnQueue;
    if (NT_SUCCESS(status))
        status = WdfIoQueueCreate(g_driver->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_driver->manual);
    return status;
}

NTSTATUS QueueEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return FxTestDriverEntry(DriverObject, RegistryPath, QueueDeviceAdd, nullptr);
}

class QueueTest : public ::testing::Test
{
  protected:
    // driver_ and g_driver must be set before PnpAddDevice, because QueueDeviceAdd writes the
    // device and queues through g_driver while the device is being added.
    void SetUp() override
    {
        driver_ = std::make_unique<Driver>();
        g_driver = driver_.get();
        host::DriverRegisterBuiltin(u"FxQueue", QueueEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\QUEUE", u"FxQueue"));
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({std::u16string(kQueueInstance), {u"TEST\\QUEUE"}, {}}));
        ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(u"\\\\.\\FxQueue0", &handle_));
    }
    // A test may already have removed the device, so removal runs only when its state is not
    // Removed; the handle is closed first in either case.
    void TearDown() override
    {
        EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle_));
        if (host::PnpQueryState(kQueueInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kQueueInstance));
        }
        host::Quiesce();
    }
    // Sends `code` from a thread of its own; the status lands in `*status`.
    std::unique_ptr<fxtest::Thread> Send(ULONG code, NTSTATUS* status)
    {
        *status = STATUS_PENDING;
        // The lambda captures the handle by value and status by pointer; *status stays
        // STATUS_PENDING until IoDeviceControl returns on the new thread.
        HANDLE handle = handle_;
        auto thread = std::make_unique<fxtest::Thread>([handle, code, status] {
            ULONG_PTR returned;
            *status = host::IoDeviceControl(handle, code, nullptr, 0, nullptr, 0, &returned);
        });
        // The tests check driver_->events right after Send, so the clock is advanced by zero
        // before returning to the caller.
        host::ClockAdvance(0);
        return thread;
    }
    std::unique_ptr<Driver> driver_;
    HANDLE handle_ = nullptr;
};

// Two holds are sent, but only the first is presented; completing it lets the queue present the
// second, which finishes with its own status.
TEST_F(QueueTest, SequentialQueuePresentsOneRequestAtATime)
{
    NTSTATUS first, second;
    auto a = Send(IOCTL_HOLD, &first);
    auto b = Send(IOCTL_HOLD, &second);
    EXPECT_EQ((std::vector<std::string>{"present"}), driver_->events);
    WdfRequestComplete(driver_->held[0], STATUS_SUCCESS);
    a->Join();
    // The clock is advanced after the first sender joins so that the queue presents the second
    // request before events is checked.
    host::ClockAdvance(0);
    EXPECT_EQ(STATUS_SUCCESS, first);
    EXPECT_EQ((std::vector<std::string>{"present", "present"}), driver_->events);
    WdfRequestComplete(driver_->held[1], STATUS_DEVICE_BUSY);
    b->Join();
    EXPECT_EQ(STATUS_DEVICE_BUSY, second);
}

// While the test holds the device lock the request is not presented; once the lock is released and
// the clock advanced, it is.
TEST_F(QueueTest, DeviceScopeSerialisesPresentationWithTheDeviceLock)
{
    WdfObjectAcquireLock(driver_->device);
    NTSTATUS status;
    auto sender = Send(IOCTL_HOLD, &status);
    EXPECT_TRUE(driver_->events.empty());
    WdfObjectReleaseLock(driver_->device);
    host::ClockAdvance(0);
    EXPECT_EQ((std::vector<std::string>{"present"}), driver_->events);
    WdfRequestComplete(driver_->held[0], STATUS_SUCCESS);
}

// An empty manual queue answers STATUS_NO_MORE_ENTRIES; the parked request can be retrieved once,
// and after that the queue is empty again.
TEST_F(QueueTest, ManualQueueHandsOutRequestsOnRetrieval)
{
    WDFREQUEST request = nullptr;
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, WdfIoQueueRetrieveNextRequest(driver_->manual, &request));
    NTSTATUS status;
    auto sender = Send(IOCTL_PARK, &status);
    ASSERT_EQ(STATUS_SUCCESS, WdfIoQueueRetrieveNextRequest(driver_->manual, &request));
    // After the forward, the request belongs to the manual queue.
    EXPECT_EQ(driver_->manual, WdfRequestGetIoQueue(request));
    WDFREQUEST none = nullptr;
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, WdfIoQueueRetrieveNextRequest(driver_->manual, &none));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    sender->Join();
    EXPECT_EQ(STATUS_SUCCESS, status);
}

// Purging cancels the waiting request through CanceledOnQueue.
TEST_F(QueueTest, PurgeCallsCanceledOnQueueForWaitingRequests)
{
    NTSTATUS status;
    auto sender = Send(IOCTL_PARK, &status);
    WdfIoQueuePurgeSynchronously(driver_->manual);
    sender->Join();
    EXPECT_EQ(STATUS_CANCELLED, status);
    EXPECT_EQ((std::vector<std::string>{"park", "canceled on queue"}), driver_->events);
    // Purged, the queue refuses new requests until started.
    auto refused = Send(IOCTL_PARK, &status);
    refused->Join();
    EXPECT_EQ(STATUS_CANCELLED, status);
    // Restarting the purged queue leaves it accepting requests again.
    WdfIoQueueStart(driver_->manual);
}

// Closing the sender's handle cancels its request that waits on the manual queue, which leaves the
// queue empty; the handle is reopened for TearDown to close.
TEST_F(QueueTest, AHandlesCleanupCancelsItsRequestsWaitingOnAQueue)
{
    NTSTATUS status;
    auto sender = Send(IOCTL_PARK, &status);
    ASSERT_EQ(STATUS_SUCCESS, host::IoClose(handle_));
    sender->Join();
    EXPECT_EQ(STATUS_CANCELLED, status);
    EXPECT_EQ((std::vector<std::string>{"park", "canceled on queue"}), driver_->events);
    WDFREQUEST none = nullptr;
    EXPECT_EQ(STATUS_NO_MORE_ENTRIES, WdfIoQueueRetrieveNextRequest(driver_->manual, &none));
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(u"\\\\.\\FxQueue0", &handle_));
}

// PnpStopDevice presents the held request to StopHeld as a suspend; StopHeld acknowledges with
// requeue and drops it from held, and the restart presents it again.
TEST_F(QueueTest, StopRequeuesAcknowledgedRequestsAndPresentsThemAgain)
{
    NTSTATUS status;
    auto sender = Send(IOCTL_HOLD, &status);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kQueueInstance));
    EXPECT_EQ((std::vector<std::string>{"present", "stop suspend"}), driver_->events);
    EXPECT_TRUE(driver_->held.empty());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kQueueInstance));
    EXPECT_EQ((std::vector<std::string>{"present", "stop suspend", "present"}), driver_->events);
    ASSERT_EQ(1u, driver_->held.size());
    WdfRequestComplete(driver_->held[0], STATUS_SUCCESS);
    sender->Join();
    EXPECT_EQ(STATUS_SUCCESS, status);
}

// A queue the driver deletes on a thread of its own while its device leaves D0 (the stop of another
// queue's request still unacknowledged) is not touched after its deletion; the device starts again
// without it.
TEST_F(QueueTest, AQueueDeletedDuringAPowerChangeIsLeftAlone)
{
    NTSTATUS status;
    auto sender = Send(IOCTL_HOLD, &status);
    // Set only after the request is presented, so the one stop that follows is the one held back.
    driver_->keepStopped = true;
    NTSTATUS stopped = STATUS_PENDING;
    // PnpStopDevice does not return while the stop is unacknowledged, so it runs on its own
    // thread.
    fxtest::Thread stopper([&stopped] { stopped = host::PnpStopDevice(kQueueInstance); });
    // Polls every millisecond, for up to 1000 ms, until StopHeld has kept the request.
    ASSERT_TRUE(hosttest::WaitUntil([this] { return driver_->stopped.load() != nullptr; }, 1000 * kMs, kMs));
    WdfObjectDelete(driver_->manual);
    driver_->manual = nullptr;
    // Acknowledging after the deletion lets the stop finish with the manual queue gone.
    WdfRequestStopAcknowledge(driver_->stopped, TRUE);
    stopper.Join();
    EXPECT_EQ(STATUS_SUCCESS, stopped);
    // Cleared so that a later stop, such as TearDown's removal, is acknowledged by StopHeld.
    driver_->keepStopped = false;
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kQueueInstance));
    ASSERT_EQ(1u, driver_->held.size());
    WdfRequestComplete(driver_->held[0], STATUS_SUCCESS);
    sender->Join();
    EXPECT_EQ(STATUS_SUCCESS, status);
}

// With a 100 ms idle timeout the device drops to D3 once the clock has moved 100 ms.
// WdfDeviceStopIdle brings it back to D0 and keeps it there until WdfDeviceResumeIdle, after which
// the timeout applies again.
TEST_F(QueueTest, StopIdleBringsTheDeviceBackAndHoldsItInD0)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.IdleTimeout = 100;
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceAssignS0IdleSettings(driver_->device, &idle));
    host::ClockAdvance(100 * kMs);
    host::ClockAdvance(0);
    ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kQueueInstance));

    // TRUE makes the call return only once the device is in D0, so the very next query already
    // sees PowerDeviceD0.
    EXPECT_EQ(STATUS_SUCCESS, WdfDeviceStopIdle(driver_->device, TRUE));
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kQueueInstance));
    host::ClockAdvance(1000 * kMs);
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kQueueInstance));
    // Balances the earlier WdfDeviceStopIdle; the idle timeout only counts again from this point.
    WdfDeviceResumeIdle(driver_->device);
    host::ClockAdvance(100 * kMs);
    host::ClockAdvance(0);
    EXPECT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kQueueInstance));

    // Without an idle policy the device returns to D0 and stays.
    idle.Enabled = WdfFalse;
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceAssignS0IdleSettings(driver_->device, &idle));
    host::ClockAdvance(0);
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kQueueInstance));
}

// SetUp already holds the one handle the exclusive device allows, so this open is refused and
// second stays null.
TEST_F(QueueTest, AnExclusiveDeviceOpensOnce)
{
    HANDLE second = nullptr;
    EXPECT_EQ(STATUS_ACCESS_DENIED, host::IoOpen(u"\\\\.\\FxQueue0", &second));
    EXPECT_EQ(nullptr, second);
}

} // namespace
