// Framework devices: WDFDEVICE_INIT and WdfDeviceCreate, the PnP and power callbacks in the order the
// framework calls them, file objects, names, interfaces and device properties.
#include "fxio.h"

#include <host/verifier.h>

#include <algorithm>
#include <new>

namespace fx
{
namespace
{

// Runs a PnP or power callback of the driver. These are not serialised with the queues' callbacks.
template <typename Callback, typename... Args>
NTSTATUS Run(Device* device, const char* what, Callback callback, Args... args)
{
    // When the driver registered no callback, status stays STATUS_SUCCESS, so an absent optional
    // callback counts as success for callers such as EnterD0 that stop on the first failure.
    NTSTATUS status = STATUS_SUCCESS;
    if (callback == nullptr)
        return status;
    {
        // The scope closes before the deferred deletions run, so objects that the callback deleted
        // are torn down only after the callback has returned.
        CallbackScope scope(device, what, false);
        // A void callback such as EvtDeviceSurpriseRemoval cannot report a status, so this
        // compile-time branch leaves success in place for it and stores the result of an NTSTATUS
        // callback.
        if constexpr (std::is_void_v<decltype(callback(args...))>)
            callback(args...);
        else
            status = callback(args...);
    }
    RunDeferredDeletions();
    return status;
}

// Installed as the WDM AddDevice routine by DriverInstallAddDevice. The WDFDEVICE_INIT lives on
// this stack frame, so it is valid only while EvtDriverDeviceAdd runs; WdfDeviceCreate records the
// device it made in init.created and nulls the driver's pointer on success.
NTSTATUS FxAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    Driver* driver = DriverFromObject(driverObject);
    // Without an add-device callback no framework device can be built, so the PnP add fails with
    // STATUS_INVALID_DEVICE_STATE.
    if (driver == nullptr || driver->config.EvtDriverDeviceAdd == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT init;
    init.driver = driver;
    // The host wrapper of the physical device object, which WdfFdoInitWdmGetPhysicalDevice and
    // WdfFdoInitQueryProperty read back and to which WdfDeviceCreate attaches a plain function or
    // filter device.
    init.pdo = host::io::Device::From(physicalDeviceObject);
    PWDFDEVICE_INIT pointer = &init;
    NTSTATUS status = STATUS_SUCCESS;
    {
        CallbackScope scope(driver, "EvtDriverDeviceAdd", false);
        status = driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(ToHandle(driver)), pointer);
    }
    // Objects deleted inside EvtDriverDeviceAdd are torn down here, after its scope has closed and
    // before a failed add removes the device.
    RunDeferredDeletions();
    // A device created before the callback failed goes with the failure.
    if (!NT_SUCCESS(status) && init.created != nullptr)
        init.created->Removed();
    return status;
}

// Converts by casting the numeric value, so D0 to D3 map to the framework states that share their
// values. A final leave reports WdfPowerDeviceD3Final whatever the target; for example,
// PowerDeviceD3 with final false gives the plain D3 state.
WDF_POWER_DEVICE_STATE FxState(DEVICE_POWER_STATE state, bool final)
{
    if (final)
        return WdfPowerDeviceD3Final;
    return static_cast<WDF_POWER_DEVICE_STATE>(state);
}

// Records whether the device is started, which interface creation and
// WdfDeviceSetDeviceInterfaceState consult later. Each registered interface is then set on the
// host: enabled only when the device is started and the driver has not disabled that interface.
void SetInterfaces(Device* device, bool started)
{
    device->started = started;
    for (auto& i : device->interfaces)
        host::io::InterfaceSetState(i.path, started && i.enabled);
}

// The required size is written before the buffer check. A call with length 0 and a null buffer
// therefore learns the size through STATUS_BUFFER_TOO_SMALL, which WdfDeviceAllocAndQueryProperty
// relies on. For example, size 10 with length 8 sets *result to 10 and copies nothing.
NTSTATUS CopyProperty(const void* data, ULONG size, ULONG length, PVOID buffer, PULONG result)
{
    if (result == nullptr)
        return STATUS_INVALID_PARAMETER;
    *result = size;
    if (length < size || buffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

// Builds the property as UTF-16 text and then appends one terminating NUL. For the ID lists each
// id already carries its own NUL, so ids "A" and "B" become "A\0B\0\0", 5 characters or 10 bytes.
NTSTATUS QueryProperty(host::io::Node* node, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                       PULONG result)
{
    std::u16string text;
    switch (property) {
    case DevicePropertyHardwareID:
        for (auto& id : host::io::NodeHardwareIds(node)) {
            text += id;
            text.push_back(0);
        }
        break;
    // The driver key is cut after its second-to-last backslash. For key "X\Y\Z", the last
    // backslash is at 3 and the one before it at 1, so the result is "Y\Z".
    case DevicePropertyDriverKeyName: {
        std::u16string key = host::io::NodeDriverKey(node);
        size_t classes = key.rfind(u'\\', key.rfind(u'\\') - 1);
        text = key.substr(classes + 1);
        break;
    }
    // This takes the segment between the last two backslashes. For "X\Y\Z", last is 3 and classes
    // is 1, so substr(2, 1) gives "Y".
    case DevicePropertyClassGuid: {
        std::u16string key = host::io::NodeDriverKey(node);
        size_t last = key.rfind(u'\\');
        size_t classes = key.rfind(u'\\', last - 1);
        text = key.substr(classes + 1, last - classes - 1);
        break;
    }
    // This is the same multi-string layout as the hardware IDs: each compatible id is
    // NUL-terminated, and the final push_back ends the list.
    case DevicePropertyCompatibleIDs:
        for (auto& id : host::io::NodeCompatibleIds(node)) {
            text += id;
            text.push_back(0);
        }
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        text = host::io::NodePdo(node)->name;
        break;
    // The enumerator is the instance id up to its first backslash, so "A\B\C" gives "A". An id
    // without a backslash is returned whole, because find yields npos and substr then takes
    // everything.
    case DevicePropertyEnumeratorName: {
        std::u16string id = host::io::NodeInstanceId(node);
        text = id.substr(0, id.find(u'\\'));
        break;
    }
    default:
        // Any other property is refused as an invalid second parameter, the position
        // DeviceProperty holds in the public query calls.
        return STATUS_INVALID_PARAMETER_2;
    }
    text.push_back(0);
    // size() counts UTF-16 units, including every NUL. Multiplying by sizeof(WCHAR) turns that
    // count into the byte length that the caller's buffer must hold.
    return CopyProperty(text.data(), static_cast<ULONG>(text.size() * sizeof(WCHAR)), length, buffer, result);
}

// Looks up the framework file object recorded for a host file at create time, under ioLock. It
// returns null when the device has no file object config, or when a close has already taken the
// entry.
FileObject* FileOf(Device* device, host::io::File* file)
{
    std::lock_guard<std::mutex> guard(device->ioLock);
    auto it = device->files.find(file);
    return it == device->files.end() ? nullptr : it->second;
}

} // namespace

ClassExtensions& DeviceInitExtensions(PWDFDEVICE_INIT init)
{
    return init->extensions;
}

// Only a driver object that has an extension can carry an AddDevice routine; otherwise nothing is
// installed and no devices are added through FxAddDevice.
void DriverInstallAddDevice(PDRIVER_OBJECT driverObject)
{
    if (driverObject->DriverExtension != nullptr)
        driverObject->DriverExtension->AddDevice = FxAddDevice;
}

// A queue configured for this major function wins. Otherwise the default queue is used, and it may
// be null when the driver created none.
Queue* Device::QueueFor(UCHAR major)
{
    std::lock_guard<std::mutex> guard(ioLock);
    auto it = dispatching.find(major);
    return it != dispatching.end() ? it->second : defaultQueue;
}

// A device with nothing below it fails the IRP with STATUS_INVALID_DEVICE_REQUEST instead of
// sending it down. Otherwise the IRP is passed to the lower device with no completion routine.
void Device::Forward(host::io::Irp* irp)
{
    host::io::Device* lower = Lower();
    if (lower == nullptr) {
        host::io::Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    host::io::Call(lower, irp, nullptr);
}

namespace
{
// Kept per thread, so only WdfDeviceCreate calls made on the thread that set a placement are
// hosted; calls on other threads attach normally.
thread_local HostedPlacement* t_placement = nullptr;
}

// The placement stays in force for this thread until it is replaced; passing null ends hosted
// creation on this thread.
void SetHostedPlacement(HostedPlacement* placement)
{
    t_placement = placement;
}

// Create, cleanup and close go to the file path. Read, write and the two device-control majors go
// to a queue. Every other major is passed down by a filter and failed by a function driver.
void Device::Dispatch(host::io::Device*, host::io::Irp* irp)
{
    switch (irp->major) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        DispatchFile(irp);
        return;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        break;
    default:
        if (filter)
            Forward(irp);
        else
            host::io::Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    Queue* queue = QueueFor(irp->major);
    // A filter passes on what it has no queue for; a function driver refuses it.
    if (queue == nullptr) {
        if (filter)
            Forward(irp);
        else
            host::io::Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    // The request wraps the IRP. A null result means it could not be created, and the IRP is then
    // failed with STATUS_INSUFFICIENT_RESOURCES.
    Request* request =
        RequestCreateForIrp(this, irp, reinterpret_cast<const void*>(driver->config.EvtDriverDeviceAdd));
    if (request == nullptr) {
        host::io::Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // With EvtIoInCallerContext registered, the request goes there instead of to the queue.
    // Queueing it is then up to the driver, for instance through WdfDeviceEnqueueRequest.
    if (ioInCallerContext != nullptr) {
        ioInCallerContext(Handle(), request->Handle());
        return;
    }
    queue->Enqueue(request);
}

// Creates go to EvtDeviceFileCreate with a new file object, cleanups and closes to the file's
// callbacks. Without a create callback, a filter passes the request on and a function driver
// completes it with success.
void Device::DispatchFile(host::io::Irp* irp)
{
    if (irp->major == IRP_MJ_CREATE) {
        FileObject* fileObject = nullptr;
        // File objects exist only when the driver set a file object config. Without one, cleanup
        // and close find nothing in files and skip the file callbacks.
        if (hasFileConfig) {
            fileObject = new (std::nothrow) FileObject;
            if (fileObject == nullptr) {
                host::io::Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
                return;
            }
            fileObject->device = this;
            fileObject->file = irp->file;
            // A create without a host file leaves the name empty, and WdfFileObjectGetFileName
            // then returns null for it.
            if (irp->file != nullptr)
                fileObject->name = host::io::Counted(irp->file->name);
            WDFFILEOBJECT handle = nullptr;
            NTSTATUS status =
                Publish(fileObject, hasFileAttributes ? &fileAttributes : nullptr, this,
                        reinterpret_cast<const void*>(driver->config.EvtDriverDeviceAdd), &handle);
            // If publishing fails, the create IRP is completed with Publish's own status and the
            // file object is never entered in files.
            if (!NT_SUCCESS(status)) {
                host::io::Complete(irp, status, 0);
                return;
            }
            // The entry is keyed by the host file, so later cleanup and close IRPs for the same
            // handle find this object. The lock is held only until the end of this block.
            std::lock_guard<std::mutex> guard(ioLock);
            files[irp->file] = fileObject;
        }
        // With no create callback the open succeeds outright for a function driver, while a filter
        // lets the lower driver decide.
        if (!hasFileConfig || fileConfig.EvtDeviceFileCreate == nullptr) {
            if (filter)
                Forward(irp);
            else
                host::io::Complete(irp, STATUS_SUCCESS, 0);
            return;
        }
        // From here EvtDeviceFileCreate owns the request and completes it, so this path returns
        // without completing the IRP itself.
        Request* request =
            RequestCreateForIrp(this, irp, reinterpret_cast<const void*>(fileConfig.EvtDeviceFileCreate));
        if (request == nullptr) {
            host::io::Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
        // Passed to the scope as the object that the file object's callbacks synchronise on.
        Object* serializer = SynchronizationOwner(fileObject);
        {
            CallbackScope scope(this, "EvtDeviceFileCreate", serializer);
            fileConfig.EvtDeviceFileCreate(Handle(), request->Handle(),
                                           reinterpret_cast<WDFFILEOBJECT>(ToHandle(fileObject)));
        }
        RunDeferredDeletions();
        return;
    }
    FileObject* fileObject = FileOf(this, irp->file);
    if (fileObject != nullptr) {
        // One lookup serves both majors: cleanup runs EvtFileCleanup and close runs EvtFileClose,
        // and either may be absent.
        auto callback = irp->major == IRP_MJ_CLEANUP ? fileConfig.EvtFileCleanup : fileConfig.EvtFileClose;
        if (callback != nullptr) {
            CallbackScope scope(fileObject, irp->major == IRP_MJ_CLEANUP ? "EvtFileCleanup" : "EvtFileClose",
                                true);
            callback(reinterpret_cast<WDFFILEOBJECT>(ToHandle(fileObject)));
        }
        // This runs even when no callback was registered, so deletions already pending are drained
        // before a close removes the file object.
        RunDeferredDeletions();
        // Only close removes the mapping and deletes the file object, so a cleanup and its
        // callbacks still see it. TakeFile empties the entry, so a repeated close of the same file
        // deletes nothing twice.
        if (irp->major == IRP_MJ_CLOSE) {
            if (FileObject* closing = TakeFile(irp->file))
                Delete(closing);
        }
    }
    // The handle's requests that still wait in a queue go with it (STATUS_CANCELLED, or the queue's
    // EvtIoCanceledOnQueue).
    if (irp->major == IRP_MJ_CLEANUP) {
        // The queue list is copied under ioLock and cancelled outside it, so a queue's cancel
        // callbacks never run while this lock is held.
        std::vector<Queue*> all;
        {
            std::lock_guard<std::mutex> guard(ioLock);
            all = queues;
        }
        for (Queue* queue : all)
            queue->CancelWaitingOf(irp->file);
    }
    // Cleanup and close are always reported successful by a function driver; a filter passes them
    // on so the lower driver sees them too.
    if (filter)
        Forward(irp);
    else
        host::io::Complete(irp, STATUS_SUCCESS, 0);
}

// Removes the file's entry and returns it under the lock. Two concurrent closes of one host file
// therefore get the object only once, and the loser gets null.
FileObject* Device::TakeFile(host::io::File* file)
{
    std::lock_guard<std::mutex> guard(ioLock);
    auto it = files.find(file);
    if (it == files.end())
        return nullptr;
    FileObject* taken = it->second;
    files.erase(it);
    return taken;
}

// Under ioLock, queuesPowered is set and the queue list is copied, with a reference taken on each
// queue. The callback then runs without the lock held, and each queue is released right after its
// turn.
void Device::PowerQueues(bool powered, const std::function<void(Queue*)>& each)
{
    std::vector<Queue*> all;
    {
        std::lock_guard<std::mutex> guard(ioLock);
        queuesPowered = powered;
        all = queues;
        // A queue the driver deletes meanwhile (from a callback of another queue, or on a thread of its
        // own, as a real framework allows) stays readable until it was handled.
        for (Queue* queue : all)
            Reference(queue);
    }
    for (Queue* queue : all) {
        each(queue);
        Dereference(queue);
    }
}

NTSTATUS Device::PrepareHardware()
{
    // Makes one published resource list, parented to this device, and fills it with the partial
    // descriptors of the host's CM_RESOURCE_LIST image. Only the first full descriptor's partial
    // list is read.
    auto makeList = [this](bool translated) -> Object* {
        auto* list = new (std::nothrow) ResourceList;
        WDFOBJECT handle = nullptr;
        if (list == nullptr || !NT_SUCCESS(Publish(list, nullptr, this, nullptr, &handle)))
            return nullptr;
        const std::vector<UCHAR>& image = host::io::NodeResources(node, translated);
        // The byte offset where the first partial descriptor starts. An image shorter than this
        // gives an empty list rather than a failure.
        const size_t header = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
        if (image.size() < header)
            return list;
        CM_RESOURCE_LIST head;
        // Only the header bytes are copied into a local structure, and the counts are read from
        // that copy instead of from the byte vector.
        memcpy(&head, image.data(), header);
        // Count 0 means there is no full descriptor, so its partial count is not read and the list
        // stays empty.
        size_t count = head.Count == 0 ? 0 : head.List[0].PartialResourceList.Count;
        // The count from the image is capped by the bytes actually present. A header claiming 5
        // descriptors with room for only 3 copies 3.
        count = std::min(count, (image.size() - header) / sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
        list->descriptors.resize(count);
        memcpy(list->descriptors.data(), image.data() + header,
               count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
        return list;
    };
    rawResources = makeList(false);
    translatedResources = makeList(true);
    if (rawResources == nullptr || translatedResources == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Interrupts are assigned from the resources before EvtDevicePrepareHardware runs, so the
    // driver's callback can see them.
    InterruptsAssign(this);
    // preparing is true only while the driver's prepare callback runs, and it is cleared whatever
    // status the callback returns.
    preparing = true;
    NTSTATUS status = Run(this, "EvtDevicePrepareHardware", pnp.EvtDevicePrepareHardware, Handle(),
                          reinterpret_cast<WDFCMRESLIST>(ToHandle(rawResources)),
                          reinterpret_cast<WDFCMRESLIST>(ToHandle(translatedResources)));
    preparing = false;
    return status;
}

// The order is D0Entry, interrupt connection, the post-interrupts callback and the DMA enablers,
// then wake disarm, queue start and self-managed I/O. A failure after D0Entry is undone and
// reported without starting any queue.
NTSTATUS Device::EnterD0(DEVICE_POWER_STATE previous, bool first)
{
    // On a device's first start the driver is told it comes from WdfPowerDeviceD3Final, whatever
    // the previous WDM state was.
    WDF_POWER_DEVICE_STATE from = first ? WdfPowerDeviceD3Final : FxState(previous, false);
    NTSTATUS status = Run(this, "EvtDeviceD0Entry", pnp.EvtDeviceD0Entry, Handle(), from);
    if (!NT_SUCCESS(status))
        return status;
    // If connecting fails, the post-interrupts callback and the DMA enablers are skipped, and the
    // status goes to the D0Exit rollback below.
    status = InterruptsConnect(this);
    if (NT_SUCCESS(status)) {
        status = Run(this, "EvtDeviceD0EntryPostInterruptsEnabled", pnp.EvtDeviceD0EntryPostInterruptsEnabled,
                     Handle(), from);
        // The DMA enablers are entered only after the post-interrupts callback succeeds. Their
        // failure has no status of its own, so it becomes STATUS_UNSUCCESSFUL.
        if (NT_SUCCESS(status) && !DmaEnablersEnter(this))
            status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status))
            InterruptsDisconnect(this);
    }
    if (!NT_SUCCESS(status)) {
        // This rollback reports WdfPowerDeviceD3Final, and its own status is ignored: the original
        // failure is what EnterD0 returns.
        Run(this, "EvtDeviceD0Exit", pnp.EvtDeviceD0Exit, Handle(), WdfPowerDeviceD3Final);
        return status;
    }
    // Wake is disarmed and the power-managed queues start.
    if (armedS0) {
        // The flag is cleared before the disarm callback runs, so a later WakeTriggered no longer
        // treats the device as armed.
        armedS0 = false;
        Run(this, "EvtDeviceDisarmWakeFromS0", policy.EvtDeviceDisarmWakeFromS0, Handle());
    }
    if (armedSx) {
        armedSx = false;
        Run(this, "EvtDeviceDisarmWakeFromSx", policy.EvtDeviceDisarmWakeFromSx, Handle());
    }
    // Only power-managed queues are started. Others keep whatever state the driver gave them,
    // although every queue is visited and queuesPowered is set for all.
    PowerQueues(true, [](Queue* queue) {
        if (queue->powerManaged)
            queue->Start(true);
    });
    // Init runs once over the device's life, and every later D0 entry runs Restart instead. Its
    // status becomes EnterD0's result, even though the queues have already started.
    if (!selfManagedIoInitialised) {
        selfManagedIoInitialised = true;
        status = Run(this, "EvtDeviceSelfManagedIoInit", pnp.EvtDeviceSelfManagedIoInit, Handle());
    } else {
        status = Run(this, "EvtDeviceSelfManagedIoRestart", pnp.EvtDeviceSelfManagedIoRestart, Handle());
    }
    // Only the first start enables the registered interfaces and scans the child list; later D0
    // entries after idle or sleep leave both alone.
    if (first) {
        SetInterfaces(this, true);
        ChildListScan(this);
    }
    // Extensions hear of D0 entry only when self-managed I/O init or restart also succeeded.
    if (NT_SUCCESS(status))
        for (auto& extension : extensions)
            extension->D0Entered(this);
    return status;
}

// Undoes EnterD0 in reverse order: extensions, power-managed queues, self-managed I/O, then wake
// arming, DMA enablers and interrupts, ending with EvtDeviceD0Exit. No status is returned, so the
// driver's failures here are not reported.
void Device::LeaveD0(DEVICE_POWER_STATE target, bool final)
{
    WDF_POWER_DEVICE_STATE to = FxState(target, final);
    for (auto& extension : extensions)
        extension->D0Leaving(this, to);
    PowerQueues(false, [](Queue* queue) {
        if (queue->powerManaged)
            queue->Stop(false, true, true);
    });
    // Suspend runs only if Init ever ran; a device that never reached self-managed I/O gets no
    // suspend.
    if (selfManagedIoInitialised)
        Run(this, "EvtDeviceSelfManagedIoSuspend", pnp.EvtDeviceSelfManagedIoSuspend, Handle());
    // Interfaces are disabled only on a final leave; an idle or sleep transition keeps them
    // registered as enabled.
    if (final)
        SetInterfaces(this, false);
    // Only the power policy owner arms wake, and never on a final leave. PowerActionNone means the
    // device is idling in S0; any other action means a system sleep.
    if (!final && powerPolicyOwner) {
        POWER_ACTION action = host::io::NodePowerAction(node);
        if (action == PowerActionNone && idleCanWake) {
            armedS0 = true;
            Run(this, "EvtDeviceArmWakeFromS0", policy.EvtDeviceArmWakeFromS0, Handle());
        } else if (action != PowerActionNone && sxWakeEnabled) {
            armedSx = true;
            // The reason variant is preferred when registered, and is called with TRUE and FALSE
            // for its two BOOLEAN arguments. Otherwise the plain Sx arm callback runs.
            if (policy.EvtDeviceArmWakeFromSxWithReason != nullptr)
                Run(this, "EvtDeviceArmWakeFromSxWithReason", policy.EvtDeviceArmWakeFromSxWithReason,
                    Handle(), BOOLEAN(TRUE), BOOLEAN(FALSE));
            else
                Run(this, "EvtDeviceArmWakeFromSx", policy.EvtDeviceArmWakeFromSx, Handle());
        }
    }
    // DMA enablers leave before the pre-interrupts-disabled callback, mirroring EnterD0, where
    // they entered after the post-interrupts-enabled one.
    DmaEnablersLeave(this);
    Run(this, "EvtDeviceD0ExitPreInterruptsDisabled", pnp.EvtDeviceD0ExitPreInterruptsDisabled, Handle(), to);
    InterruptsDisconnect(this);
    Run(this, "EvtDeviceD0Exit", pnp.EvtDeviceD0Exit, Handle(), to);
}

// The driver gets only the translated list. Both lists are then deleted and nulled, so the next
// PrepareHardware builds fresh ones from the node.
void Device::ReleaseHardware()
{
    Run(this, "EvtDeviceReleaseHardware", pnp.EvtDeviceReleaseHardware, Handle(),
        reinterpret_cast<WDFCMRESLIST>(ToHandle(translatedResources)));
    InterruptsRelease(this);
    for (Object** list : {&rawResources, &translatedResources})
        if (*list != nullptr) {
            Delete(*list);
            *list = nullptr;
        }
}

NTSTATUS Device::QueryStop()
{
    return Run(this, "EvtDeviceQueryStop", pnp.EvtDeviceQueryStop, Handle());
}

NTSTATUS Device::QueryRemove()
{
    return Run(this, "EvtDeviceQueryRemove", pnp.EvtDeviceQueryRemove, Handle());
}

void Device::SurpriseRemoved()
{
    Run(this, "EvtDeviceSurpriseRemoval", pnp.EvtDeviceSurpriseRemoval, Handle());
}

// A wake signal is passed to the driver only while the device is armed for wake from S0; otherwise
// it is dropped.
void Device::WakeTriggered()
{
    if (armedS0)
        Run(this, "EvtDeviceWakeFromS0Triggered", policy.EvtDeviceWakeFromS0Triggered, Handle());
}

// Removal: self-managed I/O flushed and cleaned up, the queues purged, the requests on their way in
// run down, then the device deleted with its children (newest first, what was sent cancelled) and its
// device object freed.
void Device::Removed()
{
    // Extensions are told first, before any self-managed I/O callback or queue purge runs.
    for (auto& extension : extensions)
        extension->Removing(this);
    if (selfManagedIoInitialised) {
        Run(this, "EvtDeviceSelfManagedIoFlush", pnp.EvtDeviceSelfManagedIoFlush, Handle());
        Run(this, "EvtDeviceSelfManagedIoCleanup", pnp.EvtDeviceSelfManagedIoCleanup, Handle());
    }
    // Every queue is stopped here, power-managed or not, and queuesPowered is cleared.
    PowerQueues(false, [](Queue* queue) { queue->Stop(true, false, true); });
    host::io::DeviceRundown(wdm);
    ChildListPdoRemoved(this);
    // The host device object is saved before the framework device is deleted, so it can still be
    // freed after the device's members are gone.
    host::io::Device* object = wdm;
    // The extra reference keeps the device readable until Delete has returned, and releasing it
    // lets the object go.
    Reference(this);
    Delete(this);
    Dereference(this);
    host::io::DeviceDelete(object);
}

} // namespace fx

using namespace fx;

extern "C" {

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    // The callbacks are copied only when Size matches this build's structure exactly; a mismatch
    // is ignored silently and keeps the earlier set.
    if (DeviceInit != nullptr && PnpPowerEventCallbacks != nullptr &&
        PnpPowerEventCallbacks->Size == sizeof(WDF_PNPPOWER_EVENT_CALLBACKS))
        DeviceInit->pnp = *PnpPowerEventCallbacks;
}

void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks)
{
    if (DeviceInit != nullptr && PowerPolicyEventCallbacks != nullptr &&
        PowerPolicyEventCallbacks->Size == sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS))
        DeviceInit->policy = *PowerPolicyEventCallbacks;
}

void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                               PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext)
{
    // Passing null clears a callback set earlier, so Dispatch goes back to enqueueing requests
    // directly.
    if (DeviceInit != nullptr)
        DeviceInit->ioInCallerContext = EvtIoInCallerContext;
}

NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceEnqueueRequest");
    auto* request = As<fx::Request>(Request, Kind::Request, "WdfDeviceEnqueueRequest");
    if (device == nullptr || request == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Picks the queue by the request's major function, as Dispatch does, and fails with
    // STATUS_INVALID_DEVICE_REQUEST when there is no queue for it.
    fx::Queue* queue = device->QueueFor(request->irp->major);
    if (queue == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    queue->Enqueue(request);
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    // A wrong Size leaves the init unchanged. With no config set, creates get no file object and
    // succeed without a callback.
    if (DeviceInit == nullptr || FileObjectConfig == nullptr ||
        FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG))
        return;
    DeviceInit->hasFileConfig = true;
    DeviceInit->fileConfig = *FileObjectConfig;
    // The attributes are optional, and DispatchFile publishes each file object with them only when
    // they were given here.
    DeviceInit->hasFileAttributes = FileObjectAttributes != nullptr;
    if (FileObjectAttributes != nullptr)
        DeviceInit->fileAttributes = *FileObjectAttributes;
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    UNREFERENCED_PARAMETER(DeviceInit);
    // Accepted and ignored, since the requested I/O type changes nothing about how requests are
    // built.
    UNREFERENCED_PARAMETER(IoType); // every request carries a system buffer here
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType)
{
    if (DeviceInit != nullptr)
        DeviceInit->deviceType = DeviceType;
}

void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics,
                                     BOOLEAN OrInValues)
{
    // With OrInValues set, the new bits are added: for example, 0x1 with 0x2 gives 0x3. Without it
    // the value is replaced, so the same call gives 0x2.
    if (DeviceInit != nullptr)
        DeviceInit->characteristics =
            OrInValues ? DeviceInit->characteristics | DeviceCharacteristics : DeviceCharacteristics;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    if (DeviceInit != nullptr)
        DeviceInit->exclusive = IsExclusive != FALSE;
}

void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    if (DeviceInit != nullptr)
        DeviceInit->powerPolicyOwner = IsPowerPolicyOwner ? WdfTrue : WdfFalse;
}

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    if (DeviceInit == nullptr || RequestAttributes == nullptr)
        return;
    DeviceInit->hasRequestAttributes = true;
    DeviceInit->requestAttributes = *RequestAttributes;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    if (DeviceInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A null name clears any earlier one, and the device is then created unnamed unless it is a
    // child, which gets an automatic name.
    if (DeviceName == nullptr) {
        DeviceInit->name.clear();
        return STATUS_SUCCESS;
    }
    // Length is in bytes, so an odd value such as 5 cannot hold whole UTF-16 units and is
    // rejected, like an empty or bufferless string.
    if (DeviceName->Buffer == nullptr || DeviceName->Length == 0 || DeviceName->Length % sizeof(WCHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    DeviceInit->name = host::io::Text(DeviceName);
    return STATUS_SUCCESS;
}

void WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit)
{
    if (DeviceInit != nullptr)
        DeviceInit->filter = true;
}

NTSTATUS WdfFdoInitQueryProperty(PWDFDEVICE_INIT DeviceInit, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                 ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    if (DeviceInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    return QueryProperty(host::io::NodeOf(DeviceInit->pdo), DeviceProperty, BufferLength, PropertyBuffer,
                         ResultLength);
}

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit)
{
    // Returns the WDM object of the physical device that FxAddDevice stored in the init.
    return DeviceInit == nullptr ? nullptr : &DeviceInit->pdo->object;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData)
{
    UNREFERENCED_PARAMETER(InterfaceSpecificData);
    auto* device = As<fx::Device>(Fdo, Kind::Device, "WdfFdoQueryForInterface");
    if (device == nullptr || InterfaceType == nullptr || Interface == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The query must run at PASSIVE_LEVEL. At any other level the call is reported to the verifier
    // and fails without asking the node.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host::VerifierReport(host::Check::InvalidIrql, "WdfFdoQueryForInterface at IRQL %u",
                             KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return host::io::NodeQueryInterface(device->node, *InterfaceType, Size, Version, Interface);
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device)
{
    // Clearing the output first means the caller sees null after any failure, whenever Device
    // itself is valid.
    if (Device != nullptr)
        *Device = nullptr;
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    PWDFDEVICE_INIT init = *DeviceInit;
    // An init yields at most one device; a second WdfDeviceCreate on it is refused.
    if (init->created != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (init->childNode != nullptr && init->identity.deviceId.empty())
        return STATUS_INVALID_DEVICE_STATE; // a child needs its device id first
    auto* device = new (std::nothrow) fx::Device;
    if (device == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    bool child = init->childNode != nullptr;
    device->driver = init->driver;
    device->filter = init->filter;
    // A child's PDO leaves power policy to the function driver above it.
    device->powerPolicyOwner = init->powerPolicyOwner == WdfUseDefault ? !init->filter && !child
                                                                        : init->powerPolicyOwner == WdfTrue;
    device->parentDevice = init->parent;
    // Copies the configuration part of the init, such as callbacks, file config and flags, into
    // the device in one assignment.
    static_cast<fx::DeviceConfig&>(*device) = *init;
    host::io::Device* wdm = nullptr;
    // An unnamed child gets a generated name, while an unnamed function or filter device stays
    // unnamed.
    std::u16string name = init->name.empty() && child ? host::io::DeviceAutoName() : init->name;
    NTSTATUS status = host::io::DeviceCreate(init->driver->driverObject, name, init->deviceType,
                                             init->characteristics, init->exclusive, device, &wdm);
    if (!NT_SUCCESS(status)) {
        // The device was never published, so it is freed directly when the host object cannot be
        // created.
        delete device;
        return status;
    }
    device->wdm = wdm;
    // A user-mode driver's callbacks all run at passive level: its device's locks are passive ones.
    WDF_OBJECT_ATTRIBUTES hostedAttributes;
    bool hosted = !child && t_placement != nullptr && t_placement->standIn != nullptr;
    // Only absent attributes, or attributes that inherit their execution level, are replaced. An
    // explicit level chosen by the driver is kept.
    if (hosted && (DeviceAttributes == nullptr ||
                   (DeviceAttributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) &&
                    DeviceAttributes->ExecutionLevel == WdfExecutionLevelInheritFromParent))) {
        if (DeviceAttributes == nullptr)
            WDF_OBJECT_ATTRIBUTES_INIT(&hostedAttributes);
        else
            hostedAttributes = *DeviceAttributes;
        hostedAttributes.ExecutionLevel = WdfExecutionLevelPassive;
        DeviceAttributes = &hostedAttributes;
    }
    WDFDEVICE handle = nullptr;
    status = Publish(device, DeviceAttributes, init->driver, _ReturnAddress(), &handle);
    if (!NT_SUCCESS(status)) {
        host::io::DeviceDelete(wdm);
        return status;
    }
    if (child) {
        host::io::NodeAttachPdo(init->childNode, wdm, init->identity);
    } else if (t_placement != nullptr && t_placement->standIn != nullptr) {
        wdm->node = t_placement->standIn->node;
        device->hostedBelow = t_placement->standIn->lower;
        t_placement->created = wdm;
    } else {
        host::io::DeviceAttach(wdm, init->pdo);
    }
    device->node = host::io::NodeOf(wdm);
    // Clearing DO_DEVICE_INITIALIZING marks the device object as ready to receive requests, and it
    // happens only after attachment.
    wdm->object.Flags &= ~DO_DEVICE_INITIALIZING;
    device->defaultTarget = IoTargetCreateDefault(device);
    // The init records the device, which refuses a second create and lets FxAddDevice remove this
    // device if the add callback later fails.
    init->created = device;
    if (init->hasChildList)
        ChildListCreate(device, init->childListConfig,
                        init->hasChildListAttributes ? &init->childListAttributes : nullptr);
    for (auto& extension : device->extensions)
        extension->Created(device);
    *Device = handle;
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                PVOID PropertyBuffer, PULONG ResultLength)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceQueryProperty");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Fills the caller's buffer directly, returning STATUS_BUFFER_TOO_SMALL together with the
    // needed byte count when it is short.
    return QueryProperty(device->node, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        POOL_TYPE PoolType, PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes,
                                        WDFMEMORY* PropertyMemory)
{
    if (PropertyMemory != nullptr)
        *PropertyMemory = nullptr;
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceAllocAndQueryProperty");
    if (device == nullptr || PropertyMemory == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG length = 0;
    // This first pass only sizes the property. Since the text always holds at least one NUL, a fit
    // in zero bytes does not occur, and an unexpected success becomes STATUS_UNSUCCESSFUL.
    NTSTATUS status = QueryProperty(device->node, DeviceProperty, 0, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // The memory belongs to the device unless the caller names another parent.
    WDF_OBJECT_ATTRIBUTES attributes;
    if (PropertyMemoryAttributes != nullptr)
        attributes = *PropertyMemoryAttributes;
    else
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With no parent named, the device becomes the memory's parent.
    if (attributes.ParentObject == nullptr)
        attributes.ParentObject = Device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    // Allocates exactly the byte count that the first query reported, with tag 0, and the second
    // query below fills it.
    status = WdfMemoryCreate(&attributes, PoolType, 0, length, &memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    status = QueryProperty(device->node, DeviceProperty, length, buffer, &length);
    if (!NT_SUCCESS(status)) {
        // If the second query fails, the memory is deleted, so the caller never receives a partly
        // filled object.
        WdfObjectDelete(memory);
        return status;
    }
    *PropertyMemory = memory;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceCreateSymbolicLink");
    if (device == nullptr || SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A user-mode driver's link names its stack, whose stand-in hands the opens to the host.
    if (device->hostedBelow != nullptr)
        return host::io::LinkCreate(host::io::Text(SymbolicLinkName),
                                    host::io::DeviceTop(host::io::NodePdo(device->node)));
    // A link needs a named device to point at. WdfDeviceInitAssignName, or an automatic child
    // name, provides one.
    if (device->wdm->name.empty())
        return STATUS_INVALID_DEVICE_REQUEST; // a link needs a named device to point at
    return host::io::LinkCreate(host::io::Text(SymbolicLinkName), device->wdm);
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceCreateDeviceInterface");
    if (device == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string reference = host::io::Text(ReferenceString);
    std::u16string path;
    NTSTATUS status =
        host::io::InterfaceRegister(host::io::NodePdo(device->node), *InterfaceClassGUID, reference, &path);
    if (!NT_SUCCESS(status))
        return status;
    // The same interface again (a bus driver registering it at each child's arrival) is the one
    // registration, enabled again; a record per call would grow with every arrival.
    auto same = std::find_if(device->interfaces.begin(), device->interfaces.end(),
                             [&path](const fx::Device::Interface& i) { return i.path == path; });
    if (same != device->interfaces.end())
        same->enabled = true;
    else
        device->interfaces.push_back(fx::Device::Interface{*InterfaceClassGUID, reference, path, true});
    // A started device enables the interface now. Otherwise SetInterfaces enables it at the first
    // D0 entry.
    if (device->started)
        host::io::InterfaceSetState(path, true);
    return STATUS_SUCCESS;
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceSetDeviceInterfaceState");
    if (device == nullptr || InterfaceClassGUID == nullptr)
        return;
    std::u16string reference = host::io::Text(ReferenceString);
    // Every record with this GUID and reference string is updated. The host state changes only
    // while the device is started, and SetInterfaces applies it later otherwise.
    for (auto& i : device->interfaces)
        if (i.guid == *InterfaceClassGUID && i.reference == reference) {
            i.enabled = IsInterfaceEnabled != FALSE;
            if (device->started)
                host::io::InterfaceSetState(i.path, i.enabled);
        }
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString, WDFSTRING String)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceRetrieveDeviceInterfaceString");
    if (device == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string reference = host::io::Text(ReferenceString);
    // The first record with a matching GUID and reference string supplies the path; none matching
    // gives STATUS_OBJECT_NAME_NOT_FOUND.
    for (auto& i : device->interfaces)
        if (i.guid == *InterfaceClassGUID && i.reference == reference) {
            UNICODE_STRING text = host::io::Counted(i.path);
            return StringAssign(String, &text);
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void WdfDeviceSetFailed(WDFDEVICE Device, WDF_DEVICE_FAILED_ACTION FailedAction)
{
    if (auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceSetFailed"))
        host::io::NodeSetFailed(device->node, FailedAction == WdfDeviceFailedAttemptRestart);
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceWdmGetDeviceObject");
    return device == nullptr ? nullptr : &device->wdm->object;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceWdmGetPhysicalDevice");
    return device == nullptr ? nullptr : &host::io::NodePdo(device->node)->object;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceWdmGetAttachedDevice");
    // Null when the handle is invalid or the device has nothing below it.
    return device == nullptr || device->Lower() == nullptr ? nullptr : &device->Lower()->object;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceGetDriver");
    return device == nullptr ? nullptr : reinterpret_cast<WDFDRIVER>(ToHandle(device->driver));
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceGetIoTarget");
    return device == nullptr || device->defaultTarget == nullptr ? nullptr : device->defaultTarget->Handle();
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceGetDefaultQueue");
    if (device == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(device->ioLock);
    return device->defaultQueue == nullptr ? nullptr : device->defaultQueue->Handle();
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr)
        return nullptr;
    // A device object whose handler is not a framework device gives null.
    auto* handler = dynamic_cast<fx::Device*>(host::io::Device::From(DeviceObject)->handler);
    return handler == nullptr ? nullptr : handler->Handle();
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceAssignS0IdleSettings");
    if (device == nullptr || Settings == nullptr ||
        Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS))
        return STATUS_INVALID_PARAMETER;
    if (!device->powerPolicyOwner)
        return STATUS_INVALID_DEVICE_REQUEST;
    // IdleCapsInvalid and a DxState of D0 are rejected, since an idle device must actually leave
    // D0.
    if (Settings->IdleCaps == IdleCapsInvalid || Settings->DxState == PowerDeviceD0)
        return STATUS_INVALID_PARAMETER;
    // Any capability other than IdleCannotWakeFromS0 counts as wake-capable.
    bool canWake = Settings->IdleCaps != IdleCannotWakeFromS0;
    // Wake from idle needs a bus that can signal it.
    if (canWake && !host::io::NodeWakeFromS0(device->node))
        return STATUS_POWER_STATE_INVALID;
    host::io::IdlePolicy policy;
    policy.enabled = Settings->Enabled != WdfFalse;
    // The default timeout is 5000 ms; any other value is used as the timeout in milliseconds.
    policy.timeoutMs = Settings->IdleTimeout == IdleTimeoutDefaultValue ? 5000 : Settings->IdleTimeout;
    policy.canWake = canWake;
    // Stored on the device too, because LeaveD0 reads it to decide whether an idle leave arms wake
    // from S0.
    device->idleCanWake = canWake;
    host::io::NodeSetIdlePolicy(device->node, policy);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceAssignSxWakeSettings");
    if (device == nullptr || Settings == nullptr ||
        Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS))
        return STATUS_INVALID_PARAMETER;
    if (!device->powerPolicyOwner)
        return STATUS_INVALID_DEVICE_REQUEST;
    // WdfUseDefault: enabled until the user turns it off.
    device->sxWakeEnabled = Settings->Enabled != WdfFalse;
    host::PnpSxWakeSettings held;
    held.dxState = Settings->DxState;
    // Only WakeAllowUserControl grants user control; every other value denies it.
    held.userControl = Settings->UserControlOfWakeSettings == WakeAllowUserControl;
    held.enabled = device->sxWakeEnabled;
    held.armIfChildrenArmed = Settings->ArmForWakeIfChildrenAreArmedForWake != FALSE;
    held.indicateChildWake = Settings->IndicateChildWakeOnParentWake != FALSE;
    host::io::NodeSetSxWakeSettings(device->node, held);
    return STATUS_SUCCESS;
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities)
{
    // Kept for the host to read back; the emulated bus powers the device by its own rules.
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceSetPowerCapabilities");
    if (device == nullptr || PowerCapabilities == nullptr || PowerCapabilities->Size != sizeof(*PowerCapabilities))
        return;
    host::PnpPowerCapabilities capabilities;
    // Copies as many device states as the host's array holds, taken in order from the driver's
    // structure.
    for (size_t s = 0; s < capabilities.deviceState.size(); s++)
        capabilities.deviceState[s] = PowerCapabilities->DeviceState[s];
    capabilities.deviceWake = PowerCapabilities->DeviceWake;
    capabilities.systemWake = PowerCapabilities->SystemWake;
    host::io::NodeSetPowerCapabilities(device->node, capabilities);
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    // Kept for the host to read back. What a driver leaves to the default (WdfUseDefault, an address or
    // UI number of 0xFFFFFFFF) keeps what another driver of the stack set.
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceSetPnpCapabilities");
    if (device == nullptr || PnpCapabilities == nullptr || PnpCapabilities->Size != sizeof(*PnpCapabilities))
        return;
    // Starts from the node's current values, so fields the driver leaves at their default keep
    // what was already set.
    host::PnpCapabilities capabilities = host::io::NodePnpCapabilities(device->node);
    // Only WdfTrue or WdfFalse overwrite the flag. For example, WdfUseDefault leaves
    // ejectSupported as another driver set it.
    auto set = [](WDF_TRI_STATE state, std::optional<bool>& flag) {
        if (state != WdfUseDefault)
            flag = state == WdfTrue;
    };
    set(PnpCapabilities->EjectSupported, capabilities.ejectSupported);
    set(PnpCapabilities->Removable, capabilities.removable);
    set(PnpCapabilities->SurpriseRemovalOK, capabilities.surpriseRemovalOk);
    if (PnpCapabilities->Address != 0xFFFFFFFF)
        capabilities.address = PnpCapabilities->Address;
    if (PnpCapabilities->UINumber != 0xFFFFFFFF)
        capabilities.uiNumber = PnpCapabilities->UINumber;
    host::io::NodeSetPnpCapabilities(device->node, capabilities);
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceGetSystemPowerAction");
    // An invalid handle reads as PowerActionNone, the same value an idling device reports.
    return device == nullptr ? PowerActionNone : host::io::NodePowerAction(device->node);
}

NTSTATUS WdfDeviceStopIdleActual(WDFDEVICE Device, BOOLEAN WaitForD0, PVOID Tag, LONG Line, PCSTR File)
{
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceStopIdle");
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Takes a power reference on the node, and asks the host to wait for D0 when WaitForD0 is set.
    // The result says whether the device is in D0.
    bool inD0 = host::io::NodePowerReference(device->node, WaitForD0 != FALSE);
    if (!inD0 && WaitForD0) {
        // A failed stop-idle takes no reference: its caller does not resume idle.
        host::io::NodePowerDereference(device->node);
        return STATUS_POWER_STATE_INVALID;
    }
    // Without waiting, a device not yet in D0 keeps its reference and gets STATUS_PENDING. The
    // caller must still resume idle later, just as after success.
    return inD0 ? STATUS_SUCCESS : STATUS_PENDING;
}

void WdfDeviceResumeIdleActual(WDFDEVICE Device, PVOID Tag, LONG Line, PCSTR File)
{
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    // Drops the power reference that a successful or pending stop-idle took; an invalid handle
    // does nothing.
    if (auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceResumeIdle"))
        host::io::NodePowerDereference(device->node);
}

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List)
{
    auto* list = As<ResourceList>(List, Kind::ResourceList, "WdfCmResourceListGetCount");
    return list == nullptr ? 0 : static_cast<ULONG>(list->descriptors.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    auto* list = As<ResourceList>(List, Kind::ResourceList, "WdfCmResourceListGetDescriptor");
    // An index at or past the count, or an invalid list, gives null instead of a descriptor.
    return list == nullptr || Index >= list->descriptors.size() ? nullptr : &list->descriptors[Index];
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    auto* file = As<fx::FileObject>(FileObject, Kind::FileObject, "WdfFileObjectGetDevice");
    return file == nullptr ? nullptr : file->device->Handle();
}

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject)
{
    auto* file = As<fx::FileObject>(FileObject, Kind::FileObject, "WdfFileObjectGetFileName");
    // An unnamed open, whether it had no host file or an empty name, gives null rather than an
    // empty string.
    return file == nullptr || file->name.Length == 0 ? nullptr : &file->name;
}

} // extern "C"
