// A bus driver for the framework tests: its device keeps a default child list that its device controls
// change, and it opens a remote target on a child's stack, whose query-remove it vetoes on request.
// Callbacks are traced as "cb <name> <arguments>".
#include <ntstrsafe.h>
#include <wdf.h>

#include "fxtest.h"

namespace
{

#define TRACE(...) DbgPrint(__VA_ARGS__)

// Nonzero while query-removes of the opened target are to be vetoed. IOCTL_FXBUS_VETO sets it from
// its input, and each DeviceAdd clears it, so a new bus instance starts with no veto.
ULONG g_vetoRemove = 0;

// The identification description of one child. The child list is configured with this struct's
// size, and CreateChild gets from the header back to Id through CONTAINING_RECORD, so Header and
// Id must stay in the same struct.
struct ChildDescription {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Header;
    ULONG Id;
};

// The context on each child device. CreateChild copies the description's Id here, and the power
// and cleanup callbacks, FindChild and the list control use it to tell children apart.
struct ChildContext {
    ULONG Id;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ChildContext, GetChildContext)

struct BusContext {
    // The remote target that OpenTarget opened on a child, or null when none is open.
    // TargetRemoveComplete sets it back to null before deleting the target.
    WDFIOTARGET Target;
    PKTHREAD Caller; // the thread inside the last device control
    WDF_CHILD_LIST_ITERATOR Held;
    BOOLEAN Holding; // Held is an iteration under way
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BusContext, GetBusContext)

WDFDEVICE g_bus;

NTSTATUS ChildD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    TRACE("cb ChildD0Entry %u %d", GetChildContext(Device)->Id, PreviousState);
    return STATUS_SUCCESS;
}

NTSTATUS ChildD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    TRACE("cb ChildD0Exit %u %d a%d", GetChildContext(Device)->Id, TargetState,
          (int)WdfDeviceGetSystemPowerAction(Device));
    return STATUS_SUCCESS;
}

void ChildCleanup(WDFOBJECT Object)
{
    TRACE("cb ChildCleanup %u", GetChildContext(static_cast<WDFDEVICE>(Object))->Id);
}

NTSTATUS Text(PUNICODE_STRING text, PCWSTR format, ULONG id)
{
    return RtlUnicodeStringPrintf(text, format, id);
}

NTSTATUS CreateChild(WDFCHILDLIST List, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Header, PWDFDEVICE_INIT Init)
{
    ULONG id = CONTAINING_RECORD(Header, ChildDescription, Header)->Id;
    // caller=1 when the child is created on the thread running the last device control, that is,
    // synchronously inside a plug request. The acquire read pairs with the release write at the
    // start of IoDeviceControl.
    TRACE("cb CreateChild %u caller=%d", id,
          (int)(ReadPointerAcquire((PVOID*)&GetBusContext(WdfChildListGetDevice(List))->Caller) ==
                KeGetCurrentThread()));
    // The id is printed with at least two digits: id 7 gives hardware id TEST\FXCHILD07 and
    // instance id 07. The instance string holds 8 characters, so an id with 9 or more digits fails
    // the print, and CreateChild returns that failure.
    WCHAR hardware[64], instance[8];
    UNICODE_STRING hardwareId = {0, sizeof(hardware), hardware}, instanceId = {0, sizeof(instance), instance};
    NTSTATUS status = Text(&hardwareId, u"TEST\\FXCHILD%02u", id);
    if (NT_SUCCESS(status))
        status = Text(&instanceId, u"%02u", id);
    UNICODE_STRING compatible, description, location;
    RtlInitUnicodeString(&compatible, u"TEST\\FXCHILD");
    RtlInitUnicodeString(&description, u"Test child");
    RtlInitUnicodeString(&location, u"Test bus");
    if (NT_SUCCESS(status))
        status = WdfPdoInitAssignDeviceID(Init, &hardwareId);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddHardwareID(Init, &hardwareId);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddCompatibleID(Init, &compatible);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAssignInstanceID(Init, &instanceId);
    // The text is registered for locale 0x409, which the steps below also make the default locale.
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddDeviceText(Init, &description, &location, 0x409);
    // The first failing step ends the chain, and its status is returned before WdfDeviceCreate, so
    // a failed description produces no child device.
    if (!NT_SUCCESS(status))
        return status;
    WdfPdoInitSetDefaultLocale(Init, 0x409);
    WdfPdoInitAllowForwardingRequestToParent(Init);
    WdfDeviceInitSetDeviceType(Init, FILE_DEVICE_SERIAL_PORT);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = ChildD0Entry;
    pnp.EvtDeviceD0Exit = ChildD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(Init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ChildContext);
    attributes.EvtCleanupCallback = ChildCleanup;
    WDFDEVICE child;
    // WdfDeviceCreate takes over Init. Id is set only after it succeeds but before the interface
    // is created, so ChildCleanup reads a set Id even if the interface step fails.
    status = WdfDeviceCreate(&Init, &attributes, &child);
    if (!NT_SUCCESS(status))
        return status;
    GetChildContext(child)->Id = id;
    // OpenTarget finds the child through this interface with IoGetDeviceInterfaces.
    return WdfDeviceCreateDeviceInterface(child, &GUID_FXBUS_CHILD_INTERFACE, nullptr);
}

// The child device with the id, taken inside an iteration over the added children.
WDFDEVICE FindChild(ULONG id)
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(g_bus);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WdfChildListBeginIteration(list, &iterator);
    WDFDEVICE found = nullptr, child = nullptr;
    // Stops at the first added child whose Id matches. Returns null if none matches.
    while (found == nullptr && NT_SUCCESS(WdfChildListRetrieveNextDevice(list, &iterator, &child, nullptr)))
        if (GetChildContext(child)->Id == id)
            found = child;
    WdfChildListEndIteration(list, &iterator);
    return found;
}

NTSTATUS TargetQueryRemove(WDFIOTARGET Target)
{
    TRACE("cb TargetQueryRemove veto=%u", g_vetoRemove);
    // Failing this callback vetoes the query-remove of the child's stack. Otherwise the target is
    // closed so the remove can go on.
    if (g_vetoRemove)
        return STATUS_UNSUCCESSFUL;
    WdfIoTargetCloseForQueryRemove(Target);
    return STATUS_SUCCESS;
}

void TargetRemoveCanceled(WDFIOTARGET Target)
{
    TRACE("cb TargetRemoveCanceled");
    UNREFERENCED_PARAMETER(Target);
}

void TargetRemoveComplete(WDFIOTARGET Target)
{
    TRACE("cb TargetRemoveComplete");
    // Cleared first so that PingTarget, which reads this field, answers STATUS_NO_SUCH_DEVICE
    // instead of using a deleted target.
    GetBusContext(g_bus)->Target = nullptr;
    WdfObjectDelete(Target);
}

NTSTATUS OpenTarget(ULONG id)
{
    WDFDEVICE child = FindChild(id);
    if (child == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    PZZWSTR links = nullptr;
    // Flags 0 asks only for enabled interfaces on the child's PDO. They come back as a list of
    // strings ended by an empty one, allocated for the caller and freed on each path below.
    NTSTATUS status =
        IoGetDeviceInterfaces(&GUID_FXBUS_CHILD_INTERFACE, WdfDeviceWdmGetPhysicalDevice(child), 0, &links);
    if (!NT_SUCCESS(status))
        return status;
    // An empty list means the child's interface is not enabled, for example because the child has
    // not started.
    if (links[0] == 0) {
        ExFreePool(links);
        return STATUS_NOT_FOUND;
    }
    WDFIOTARGET target;
    status = WdfIoTargetCreate(g_bus, WDF_NO_OBJECT_ATTRIBUTES, &target);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        // Only the first symbolic link in the list is opened.
        RtlInitUnicodeString(&name, links);
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, STANDARD_RIGHTS_ALL);
        params.EvtIoTargetQueryRemove = TargetQueryRemove;
        params.EvtIoTargetRemoveCanceled = TargetRemoveCanceled;
        params.EvtIoTargetRemoveComplete = TargetRemoveComplete;
        status = WdfIoTargetOpen(target, &params);
        // On success the target is kept in the bus context for PingTarget and the remove
        // callbacks. On failure it is deleted here.
        if (NT_SUCCESS(status))
            GetBusContext(g_bus)->Target = target;
        else
            WdfObjectDelete(target);
    }
    ExFreePool(links);
    return status;
}

NTSTATUS PingTarget()
{
    WDFIOTARGET target = GetBusContext(g_bus)->Target;
    if (target == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    ULONG answer = 0;
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &answer, sizeof(answer));
    NTSTATUS status =
        WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_FXLOWER_PING, nullptr, &output, nullptr, nullptr);
    // A successful send whose answer is not FXLOWER_PING_ANSWER becomes STATUS_UNSUCCESSFUL. A
    // failed send keeps its own status.
    return NT_SUCCESS(status) && answer != FXLOWER_PING_ANSWER ? STATUS_UNSUCCESSFUL : status;
}

void IoDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode)
{
    // Published for CreateChild's caller check. The queue is sequential, so only one control runs
    // at a time, and this is the thread running it.
    WritePointerRelease((PVOID*)&GetBusContext(g_bus)->Caller, KeGetCurrentThread());
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(g_bus);
    if (IoControlCode == IOCTL_FXBUS_LIST) {
        ULONG* ids = nullptr;
        size_t length = 0;
        // The output must hold at least one ULONG, and its length fixes how many ids fit. For
        // example, a 10-byte buffer takes 2 ids and ends the walk after the second child.
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), (PVOID*)&ids, &length);
        size_t count = 0;
        if (NT_SUCCESS(status)) {
            WDF_CHILD_LIST_ITERATOR iterator;
            WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
            WdfChildListBeginIteration(list, &iterator);
            WDFDEVICE child;
            ChildDescription description;
            WDF_CHILD_RETRIEVE_INFO info;
            WDF_CHILD_RETRIEVE_INFO_INIT(&info, &description.Header);
            // A slot gets the child's id when the retrieved description agrees with the child's
            // context and the child's parent is this bus, and 0 otherwise, so a test can spot a
            // mismatch. The information is the count times 4 bytes.
            while (count < length / sizeof(ULONG) &&
                   NT_SUCCESS(WdfChildListRetrieveNextDevice(list, &iterator, &child, &info)))
                ids[count++] = description.Id == GetChildContext(child)->Id && WdfPdoGetParent(child) == g_bus
                                   ? description.Id
                                   : 0;
            WdfChildListEndIteration(list, &iterator);
        }
        WdfRequestCompleteWithInformation(Request, status, count * sizeof(ULONG));
        return;
    }
    ULONG* id = nullptr;
    // Every other code needs a ULONG input (an id or a flag) and a ULONG output that receives the
    // outcome. The request itself completes with success and 4 bytes unless the code is unknown.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), (PVOID*)&id, nullptr);
    ULONG* result = nullptr;
    if (NT_SUCCESS(status))
        status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), (PVOID*)&result, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // The header is given the whole struct's size so the framework keeps Id together with it.
    ChildDescription description;
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.Header, sizeof(description));
    description.Id = *id;
    switch (IoControlCode) {
    // Adds the description as present, or updates it if it is already there. CreateChild may run
    // inside this call or later, which its caller= trace shows.
    case IOCTL_FXBUS_PLUG:
        *result = (ULONG)WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &description.Header, nullptr);
        TRACE("cb Plugged %u", *id);
        break;
    case IOCTL_FXBUS_MISSING:
        *result = (ULONG)WdfChildListUpdateChildDescriptionAsMissing(list, &description.Header);
        break;
    // The result here is the BOOLEAN answer to the eject request, 1 or 0, not a status.
    case IOCTL_FXBUS_EJECT:
        *result = WdfChildListRequestChildEject(list, &description.Header);
        break;
    case IOCTL_FXBUS_OPEN_TARGET:
        *result = (ULONG)OpenTarget(*id);
        break;
    // Any nonzero input vetoes later query-removes of the opened target. An input of 0 lets them
    // through.
    case IOCTL_FXBUS_VETO:
        g_vetoRemove = *id;
        *result = STATUS_SUCCESS;
        break;
    case IOCTL_FXBUS_PING_TARGET:
        *result = (ULONG)PingTarget();
        break;
    // A nonzero input begins an iteration over added children and keeps it open across requests in
    // the bus context. A zero input ends it. Beginning twice, or ending when none was begun,
    // leaves STATUS_INVALID_DEVICE_STATE in the result.
    case IOCTL_FXBUS_HOLD_ITERATION: {
        BusContext* bus = GetBusContext(g_bus);
        const bool begin = *id != 0; // the output shares the input's buffer
        *result = (ULONG)STATUS_INVALID_DEVICE_STATE;
        if (begin && !bus->Holding) {
            WDF_CHILD_LIST_ITERATOR_INIT(&bus->Held, WdfRetrieveAddedChildren);
            WdfChildListBeginIteration(list, &bus->Held);
            bus->Holding = TRUE;
            *result = STATUS_SUCCESS;
        } else if (!begin && bus->Holding) {
            WdfChildListEndIteration(list, &bus->Held);
            bus->Holding = FALSE;
            *result = STATUS_SUCCESS;
        }
        break;
    }
    default:
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS BusD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE PreviousState)
{
    TRACE("cb BusD0Entry %d", PreviousState);
    return STATUS_SUCCESS;
}

NTSTATUS BusD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE TargetState)
{
    TRACE("cb BusD0Exit %d", TargetState);
    return STATUS_SUCCESS;
}

void Scan(WDFCHILDLIST List)
{
    TRACE("cb Scan");
    // Reports every description already in the list as present again, so a scan adds no new child.
    WdfChildListUpdateAllChildDescriptionsAsPresent(List);
}

NTSTATUS DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    UNREFERENCED_PARAMETER(Driver);
    g_vetoRemove = 0;
    WDF_CHILD_LIST_CONFIG config;
    // The framework calls CreateChild to build each child's PDO from a description of this size.
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(ChildDescription), CreateChild);
    config.EvtChildListScanForChildren = Scan;
    WdfFdoInitSetDefaultChildListConfig(DeviceInit, &config, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = BusD0Entry;
    pnp.EvtDeviceD0Exit = BusD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, BusContext);
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &g_bus);
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG queue;
    // Sequential dispatch keeps device controls to one at a time, which the Caller field and the
    // held iteration depend on.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.EvtIoDeviceControl = IoDeviceControl;
    status = WdfIoQueueCreate(g_bus, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateDeviceInterface(g_bus, &GUID_FXTEST_INTERFACE, nullptr);
    return status;
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return FxTestDriverEntry(DriverObject, RegistryPath, DeviceAdd, nullptr);
}
