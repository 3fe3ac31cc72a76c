// Remote I/O targets, names and properties, seen from a client driver linked into the test: it opens the
// test stack by its interface path, sends to it, and hears of its removal.
#include "fxstack.h"

#include "host_test.h"

#include <wdf.h>

namespace
{

using namespace fxtest;

// The client's own instance, installed under TEST\CLIENT in SetUp and removed in TearDown unless a
// test already removed it.
constexpr std::u16string_view kClientInstance = u"TEST\\CLIENT\\0";

// The client driver's state, reached by its framework callbacks through g_client since they take
// no test pointer; events records in order the removal callbacks and deferred work that ran, and
// an empty targetPath leaves the target created but unopened.
struct Client {
    WDFDEVICE device = nullptr;
    WDFIOTARGET target = nullptr;
    WDFQUEUE deferred = nullptr;
    // What TargetQueryRemove returns; a failure vetoes removal of the stack's device and leaves
    // the target open.
    NTSTATUS queryRemoveAnswer = STATUS_SUCCESS;
    std::vector<std::string> events;
    std::u16string targetPath;
};
// Set in TargetTest::SetUp before the client driver can add a device; the callbacks dereference it
// without a check.
Client* g_client;

// Only a successful answer closes the target for the query, letting go of the stack device; a
// failing answer leaves the target open and is returned as the veto.
NTSTATUS TargetQueryRemove(WDFIOTARGET Target)
{
    g_client->events.push_back("QueryRemove");
    if (NT_SUCCESS(g_client->queryRemoveAnswer))
        WdfIoTargetCloseForQueryRemove(Target);
    return g_client->queryRemoveAnswer;
}

// Recorded only; the target is left as it was.
void TargetRemoveCanceled(WDFIOTARGET)
{
    g_client->events.push_back("RemoveCanceled");
}

// Closes the target for good, which leaves it in WdfIoTargetClosed and makes later sends fail.
void TargetRemoveComplete(WDFIOTARGET Target)
{
    g_client->events.push_back("RemoveComplete");
    WdfIoTargetClose(Target);
}

// Names the device \Device\FxClient0 so it can be opened by that name and given links, then makes
// the manual queue and a remote target opened on targetPath; the first failing step's status fails
// the add.
NTSTATUS ClientDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\FxClient0");
    NTSTATUS status = WdfDeviceInitAssignName(DeviceInit, &name);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &g_client->device);
    if (!NT_SUCCESS(status))
        return status;
    // The manual queue a support layer parents its deferred work to: passive, serialised per queue.
    WDF_IO_QUEUE_CONFIG config;
    // Manual dispatch presents no requests; the queue serves only as a parent for deferred work.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    status = WdfIoQueueCreate(g_client->device, &config, &attributes, &g_client->deferred);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfIoTargetCreate(g_client->device, WDF_NO_OBJECT_ATTRIBUTES, &g_client->target);
    // With no path the add still succeeds, the target created but not opened.
    if (!NT_SUCCESS(status) || g_client->targetPath.empty())
        return status;
    UNICODE_STRING path;
    // The string borrows targetPath's storage; Length counts bytes with no terminator, so 10
    // characters give 20.
    path.Buffer = g_client->targetPath.data();
    path.Length = path.MaximumLength = static_cast<USHORT>(g_client->targetPath.size() * sizeof(WCHAR));
    WDF_IO_TARGET_OPEN_PARAMS open;
    // Opened for read and write, with the three callbacks that tell the client of the stack
    // device's removal.
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&open, &path, GENERIC_READ | GENERIC_WRITE);
    open.EvtIoTargetQueryRemove = TargetQueryRemove;
    open.EvtIoTargetRemoveCanceled = TargetRemoveCanceled;
    open.EvtIoTargetRemoveComplete = TargetRemoveComplete;
    return WdfIoTargetOpen(g_client->target, &open);
}

// Registered as a built-in image, so the client service needs no ImagePath; it only hooks device
// add.
NTSTATUS ClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ClientDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Context is the NTSTATUS that Format pointed it at; overwriting it with the final status lets a
// test see STATUS_PENDING change.
void RecordCompletion(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    *static_cast<NTSTATUS*>(Context) = Params->IoStatus.Status;
}

class TargetTest : public StackTest
{
  protected:
    void SetUp() override
    {
        // The stack's setup runs first, then the Client and g_client, which must exist before the
        // client driver is installed and can add its device.
        StackTest::SetUp();
        client_ = std::make_unique<Client>();
        g_client = client_.get();
        host::DriverRegisterBuiltin(u"FxClient", ClientEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\CLIENT", u"FxClient"));
    }
    void TearDown() override
    {
        // The client goes before the stack's TearDown so its target no longer holds the stack
        // device.
        if (host::PnpQueryState(kClientInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kClientInstance));
        }
        StackTest::TearDown();
    }
    // Adds the stack, then the client with its target opened on the stack's interface.
    void AddBoth()
    {
        ASSERT_EQ(STATUS_SUCCESS, Add());
        auto paths = host::IoInterfaceList(GUID_FXTEST_INTERFACE);
        ASSERT_EQ(1u, paths.size());
        client_->targetPath = u"\\??\\" + paths[0].substr(4);
        ASSERT_EQ(STATUS_SUCCESS,
                  host::PnpAddDevice({std::u16string(kClientInstance), {u"TEST\\CLIENT"}, {}}));
        // Null here means ClientDeviceAdd failed before creating the target.
        ASSERT_NE(nullptr, client_->target);
    }
    // Sends the text with its terminator and checks, on success, that the reply equals it; for
    // "remote" that is 7 bytes, six characters and the zero.
    NTSTATUS Echo(const char* text, size_t* returned)
    {
        // Zeroed so a reply shorter than 16 bytes still reads as terminated.
        char out[16] = {};
        WDF_MEMORY_DESCRIPTOR input, output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, const_cast<char*>(text),
                                          static_cast<ULONG>(strlen(text) + 1));
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, out, sizeof(out));
        ULONG_PTR bytes = 0;
        // A null request lets the framework supply one, and null options set no time-out.
        NTSTATUS status = WdfIoTargetSendIoctlSynchronously(client_->target, nullptr, IOCTL_FXFUNC_ECHO,
                                                            &input, &output, nullptr, &bytes);
        *returned = bytes;
        if (NT_SUCCESS(status)) {
            EXPECT_STREQ(text, out);
        }
        return status;
    }
    // A request of the client's for `code`, formatted for its target (again, when reused); its
    // completion status lands in `*completed`.
    WDFREQUEST Format(WDFREQUEST request, ULONG code, NTSTATUS* completed)
    {
        // A new request is parented to the target; a reused one is reset to STATUS_SUCCESS so it
        // can be formatted and sent again.
        if (request == nullptr) {
            EXPECT_EQ(STATUS_SUCCESS, WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, client_->target, &request));
        } else {
            WDF_REQUEST_REUSE_PARAMS reuse;
            WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
            EXPECT_EQ(STATUS_SUCCESS, WdfRequestReuse(request, &reuse));
        }
        // No buffers: the ioctl carries neither input nor output.
        EXPECT_EQ(STATUS_SUCCESS, WdfIoTargetFormatRequestForIoctl(client_->target, request, code, nullptr,
                                                                   nullptr, nullptr, nullptr));
        *completed = STATUS_PENDING;
        WdfRequestSetCompletionRoutine(request, RecordCompletion, completed);
        return request;
    }
    std::unique_ptr<Client> client_;
};

TEST_F(TargetTest, SendsThroughARemoteTargetOpenedByInterfacePath)
{
    AddBoth();
    size_t returned = 0;
    EXPECT_EQ(STATUS_SUCCESS, Echo("remote", &returned));
    EXPECT_EQ(7u, returned);
    EXPECT_EQ(WdfIoTargetStarted, WdfIoTargetGetState(client_->target));

    // Stopped, the target refuses requests until it is started again.
    WdfIoTargetStop(client_->target, WdfIoTargetCancelSentIo);
    // A stopped target fails the send before it reaches the stack.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Echo("x", &returned));
    EXPECT_EQ(STATUS_SUCCESS, WdfIoTargetStart(client_->target));
    EXPECT_EQ(STATUS_SUCCESS, Echo("again", &returned));
}

TEST_F(TargetTest, PurgeCancelsWhatWasSentAndRefusesMoreUntilStarted)
{
    AddBoth();
    NTSTATUS completed;
    // The stack holds this request, so after the send completed is still STATUS_PENDING.
    WDFREQUEST request = Format(nullptr, IOCTL_FXFUNC_PEND, &completed);
    ASSERT_TRUE(WdfRequestSend(request, client_->target, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(STATUS_PENDING, completed);

    // Purging with wait cancels what was sent and returns only after it completed, so completed
    // already reads STATUS_CANCELLED.
    WdfIoTargetPurge(client_->target, WdfIoTargetPurgeIoAndWait);
    EXPECT_EQ(STATUS_CANCELLED, completed);
    EXPECT_EQ(WdfIoTargetPurged, WdfIoTargetGetState(client_->target));

    // A purged target refuses the send: it returns FALSE and sets the request's status itself,
    // with no completion routine call.
    Format(request, IOCTL_FXFUNC_STATUS, &completed);
    EXPECT_FALSE(WdfRequestSend(request, client_->target, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, WdfRequestGetStatus(request));

    EXPECT_EQ(STATUS_SUCCESS, WdfIoTargetStart(client_->target));
    WDF_REQUEST_SEND_OPTIONS options;
    // Synchronous, the send returns after completion, so the status can be read at once.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    Format(request, IOCTL_FXFUNC_STATUS, &completed);
    EXPECT_TRUE(WdfRequestSend(request, client_->target, &options));
    EXPECT_EQ(FXFUNC_INFO_STATUS, WdfRequestGetStatus(request));
    // A synchronous send's completion is there for its sender too (a request it forwards completes with it).
    WDF_REQUEST_COMPLETION_PARAMS params = {};
    WdfRequestGetCompletionParams(request, &params);
    EXPECT_EQ(FXFUNC_INFO_STATUS, params.IoStatus.Status);
    WdfObjectDelete(request);
}

TEST_F(TargetTest, AsynchronousSendIsCancelledAtItsTimeOut)
{
    AddBoth();
    NTSTATUS completed;
    WDFREQUEST request = Format(nullptr, IOCTL_FXFUNC_PEND, &completed);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // Relative 50 ms, measured on the host clock that the test advances.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(50));
    ASSERT_TRUE(WdfRequestSend(request, client_->target, &options));
    // At 49 of the 50 ms the request has not yet been cancelled.
    host::ClockAdvance(49 * kMs);
    EXPECT_EQ(STATUS_PENDING, completed);
    host::ClockAdvance(1 * kMs);
    host::ClockAdvance(0);
    EXPECT_EQ(STATUS_CANCELLED, completed);

    // Completed before its time-out, a request is not cancelled later.
    Format(request, IOCTL_FXFUNC_STATUS, &completed);
    // This ioctl completes during the send; advancing past the time-out must leave its status
    // alone.
    ASSERT_TRUE(WdfRequestSend(request, client_->target, &options));
    EXPECT_EQ(FXFUNC_INFO_STATUS, completed);
    host::ClockAdvance(100 * kMs);
    EXPECT_EQ(FXFUNC_INFO_STATUS, completed);
    WdfObjectDelete(request);
}

TEST_F(TargetTest, RemovalOfTheTargetsDeviceIsAnnounced)
{
    AddBoth();
    // Removal drives the target through query-remove and remove-complete; a successful answer
    // records no cancel.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_EQ((std::vector<std::string>{"QueryRemove", "RemoveComplete"}), client_->events);
    EXPECT_EQ(WdfIoTargetClosed, WdfIoTargetGetState(client_->target));
    size_t returned = 0;
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Echo("gone", &returned));
}

TEST_F(TargetTest, ATargetCanVetoTheRemoval)
{
    AddBoth();
    // A failing answer makes the removal itself fail with that status, and the device stays
    // started with the target open.
    client_->queryRemoveAnswer = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, host::PnpRemoveDevice(kInstance));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kInstance));
    size_t returned = 0;
    EXPECT_EQ(STATUS_SUCCESS, Echo("kept", &returned));
    client_->queryRemoveAnswer = STATUS_SUCCESS;
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    // The vetoed query leaves no RemoveCanceled in the record.
    EXPECT_EQ((std::vector<std::string>{"QueryRemove", "QueryRemove", "RemoveComplete"}), client_->events);
}

TEST_F(TargetTest, NamedDeviceGetsSymbolicLinksAndProperties)
{
    AddBoth();
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\FxClient0");
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceCreateSymbolicLink(client_->device, &link));
    // A second link of the same name collides.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, WdfDeviceCreateSymbolicLink(client_->device, &link));
    HANDLE handle = nullptr;
    // The link reaches the device by its DOS name; the device name from ClientDeviceAdd opens it
    // as well.
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(u"\\\\.\\FxClient0", &handle));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(u"\\Device\\FxClient0", &handle));
    EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));

    WCHAR buffer[64];
    ULONG length = 0;
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
              WdfDeviceQueryProperty(client_->device, DevicePropertyHardwareID, 4, buffer, &length));
    EXPECT_EQ(sizeof(u"TEST\\CLIENT\0"), length);
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceQueryProperty(client_->device, DevicePropertyHardwareID,
                                                     sizeof(buffer), buffer, &length));
    // 13 characters: the hardware ID and both terminators of its multi-string.
    EXPECT_EQ(std::u16string(u"TEST\\CLIENT\0", 13), std::u16string(buffer, length / sizeof(WCHAR)));
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceQueryProperty(client_->device, DevicePropertyDriverKeyName,
                                                     sizeof(buffer), buffer, &length));
    // Compared only up to the buffer's first terminator.
    EXPECT_EQ(u"{4d36e97d-e325-11ce-bfc1-08002be10318}\\0001", std::u16string(buffer));
}

TEST_F(TargetTest, DeviceKeysHoldWhatTheDriverWrites)
{
    AddBoth();
    WDFKEY key;
    // The device key lives under the instance's Device Parameters key, where the host registry is
    // then checked for the DWORD.
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceOpenRegistryKey(client_->device, PLUGPLAY_REGKEY_DEVICE,
                                                       KEY_READ | KEY_WRITE, WDF_NO_OBJECT_ATTRIBUTES, &key));
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Setting");
    ASSERT_EQ(STATUS_SUCCESS, WdfRegistryAssignULong(key, &name, 42));
    ULONG value = 0;
    EXPECT_EQ(STATUS_SUCCESS, WdfRegistryQueryULong(key, &name, &value));
    EXPECT_EQ(42u, value);
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryQueryULong(key, &missing, &value));
    WdfRegistryClose(key);
    auto stored = host::RegistryGetValue(std::u16string(host::kEnumKey) + u"\\" +
                                             std::u16string(kClientInstance) + u"\\Device Parameters",
                                         u"Setting");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ULONG(REG_DWORD), stored->type);

    // A key opened for reading refuses writes.
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceOpenRegistryKey(client_->device, PLUGPLAY_REGKEY_DRIVER, KEY_READ,
                                                       WDF_NO_OBJECT_ATTRIBUTES, &key));
    // The driver key was opened with KEY_READ only.
    EXPECT_EQ(STATUS_ACCESS_DENIED, WdfRegistryAssignULong(key, &name, 1));
    WdfRegistryClose(key);
}

// Work items and timers parented to a passive, queue-scoped queue run at PASSIVE_LEVEL under the
// queue's lock; a DPC cannot be serialised by it.
void Deferred(WDFWORKITEM)
{
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    g_client->events.push_back("work");
}

void DeferredDpc(WDFDPC) {}

TEST_F(TargetTest, QueueCarriesExecutionLevelAndScopeToDeferredWork)
{
    AddBoth();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The queue as parent carries its passive level and queue scope to the work item.
    attributes.ParentObject = client_->deferred;
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, Deferred);
    WDFWORKITEM item;
    ASSERT_EQ(STATUS_SUCCESS, WdfWorkItemCreate(&config, &attributes, &item));
    // Holding the queue's lock keeps the item from running, even after the clock is advanced.
    WdfObjectAcquireLock(client_->deferred);
    WdfWorkItemEnqueue(item);
    host::ClockAdvance(0);
    EXPECT_TRUE(client_->events.empty()); // held off by the queue's lock
    WdfObjectReleaseLock(client_->deferred);
    // Once the lock is free the flush waits for the item to have run.
    WdfWorkItemFlush(item);
    EXPECT_EQ((std::vector<std::string>{"work"}), client_->events);

    WDF_DPC_CONFIG dpcConfig;
    WDF_DPC_CONFIG_INIT(&dpcConfig, DeferredDpc);
    WDFDPC dpc;
    // The same passive, queue-scoped parent makes DPC creation fail.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, WdfDpcCreate(&dpcConfig, &attributes, &dpc));
}

} // namespace
