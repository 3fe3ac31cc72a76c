// The COM child bus: the table of COM functions, the creation of a child device, plugging and ejecting
// children on the modem device's default child list, and the peer nodes that link port functions to
// the host side.
#include "ComBus.h"

#include <ntstrsafe.h>
#include <wwan_guids.h>

#include "Device.h"
#include "MbimControl.h"
#include "ModemEventActions.h"
#include "Trace.h"

// Entry i must carry ChildId i+1: WwanComFunctionOfChild indexes by ChildId-1, and FlagsOf and
// ComRequestLocks index per-function state the same way. The NMEA entry, child 10, has no port
// name.
const WWAN_COM_FUNCTION WwanComFunctions[WWAN_COM_FUNCTION_COUNT] = {
    {1, u"WWAN COM AT", u"PCI\\VID_8087&PID_0B62", u"WWAN_COM_AT_Interface", IPC_FN_AT, "ttyC0", 7, 0x001, FALSE,
     TRUE},
    {2, u"WWAN COM GNSS", u"PCI\\VID_8087&PID_0B5E", u"WWAN_COM_GNSS_Interface", IPC_FN_GNSS, "ccci_sap_gnss", 6,
     0x080, FALSE, TRUE},
    {3, u"WWAN COM MD_Log", u"PCI\\VID_8087&PID_0B60", u"WWAN_COM_TRACE_Interface", IPC_FN_MD_LOG, "ttyCMdLog", 8,
     0x002, FALSE, FALSE},
    {4, u"WWAN COM SAP_Log", u"PCI\\VID_8087&PID_0B5F", u"WWAN_COM_SAP_TRACE_Interface", IPC_FN_SAP_LOG,
     "ccci_sap_log", 9, 0x004, FALSE, FALSE},
    {5, u"WWAN COM ADB", u"PCI\\VID_8087&PID_0B63", u"WWAN_COM_ADB_Interface", IPC_FN_ADB, "ccci_sap_adb", 10, 0x008,
     FALSE, FALSE},
    {6, u"WWAN COM META SAP", u"PCI\\VID_8087&PID_0B64", u"WWAN_COM_META_SAP_Interface", IPC_FN_META_SAP,
     "ccci_sap_meta", 11, 0x020, FALSE, FALSE},
    {7, u"WWAN COM Full RAM Dump", u"PCI\\VID_8087&PID_0B61", u"WWAN_COM_CD_Interface", IPC_FN_FULL_RAM_DUMP,
     "ttyDUMP", 5, 0x040, TRUE, FALSE},
    {8, u"WWAN COM NPT", u"PCI\\VID_8087&PID_0B65", u"WWAN_COM_NPT_Interface", IPC_FN_NPT, "ttyCMIPC0", 12, 0x010,
     FALSE, TRUE},
    {9, u"WWAN COM FLASH", u"PCI\\VID_8087&PID_0B5D", u"WWAN_COM_FLASH_Interface", IPC_FN_FLASH, "brom_download", 4,
     0, TRUE, FALSE},
    {10, u"WWAN COM NMEA", u"PCI\\VID_8087&PID_0B66", u"WWAN_COM_NMEA_Interface", IPC_FN_NMEA, NULL, 0, 0x400, FALSE,
     FALSE},
    {11, u"WWAN COM TEST GNSS", u"PCI\\VID_8087&PID_0B67", u"WWAN_COM_KELV_GNSS_Interface", IPC_FN_TEST_GNSS,
     "ccci_sap_test_gnss", 13, 0x100, FALSE, TRUE},
    {12, u"WWAN COM META MD", u"PCI\\VID_8087&PID_0B68", u"WWAN_COM_META_MD_Interface", IPC_FN_META_MD,
     "ttyCMdMeta", 14, 0x200, FALSE, FALSE},
};

namespace
{

// SetupWwanIFDeviceFunctions adds the node's index, so the twelve nodes of a full set-up get
// kPeerTag through kPeerTag+11.
constexpr ULONG kPeerTag = 0x6E775769u; // 'iWwn'; the first letter advances with the node's index
constexpr ULONG kFlashPeerTag = 0x6E775774u; // 'tWwn'
constexpr ULONG kDumpPeerTag = 0x6E77576Fu;  // 'oWwn'
// The peer nodes of a full set-up, by index.
constexpr ULONG kPeerTypes[] = {IPC_FN_MBIM,      IPC_FN_AT,        IPC_FN_MD_LOG, IPC_FN_SAP_LOG,
                                IPC_FN_ADB,       IPC_FN_META_SAP,  IPC_FN_FULL_RAM_DUMP, IPC_FN_GNSS,
                                IPC_FN_TEST_GNSS, IPC_FN_NPT,       IPC_FN_META_MD, IPC_FN_FLASH};
// One locale serves both the device text and the default locale of every child.
constexpr LCID kLocale = 0x409;

PWWAN_COM_FUNCTION_FLAGS FlagsOf(PMBB_DEVICE_CONTEXT Context, PCWWAN_COM_FUNCTION Function)
{
    // Valid only for entries of WwanComFunctions: ChildId 1 maps to Functions[0].
    return &Context->Functions[Function->ChildId - 1];
}

NTSTATUS CreateQueues(WDFDEVICE Child, PWWAN_CHILD_DEVICE_EXTENSION Extension)
{
    WDF_IO_QUEUE_CONFIG config;
    // The default queue takes reads and writes in parallel.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoRead = WwanChildEvtIoRead;
    config.EvtIoWrite = WwanChildEvtIoWrite;
    NTSTATUS status = WdfIoQueueCreate(Child, &config, WDF_NO_OBJECT_ATTRIBUTES, &Extension->DefaultQueue);
    if (!NT_SUCCESS(status))
        return status;
    // A manual queue holds reads until data arrives to complete them.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    // Data completes parked GNSS reads while the child is in a low-power state.
    if (Extension->ChildId == WWAN_CHILD_ID_GNSS)
        config.PowerManaged = WdfFalse;
    return WdfIoQueueCreate(Child, &config, WDF_NO_OBJECT_ATTRIBUTES, &Extension->PendingReadQueue);
}

NTSTATUS CreateChildLocks(WDFDEVICE Child, PWWAN_CHILD_DEVICE_EXTENSION Extension)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Child;
    // Both locks have the child as parent and go with it; the wait lock is made only if the spin
    // lock was.
    NTSTATUS status = WdfSpinLockCreate(&attributes, &Extension->Lock);
    if (NT_SUCCESS(status))
        status = WdfWaitLockCreate(&attributes, &Extension->TargetLock);
    return status;
}

// The function's write block lock, made with its first child.
NTSTATUS CreateRequestLock(WDFDEVICE Device, PMBB_DEVICE_CONTEXT Context, ULONG Index)
{
    // Made once per function on the parent device, so it outlives the child and is reused when the
    // same child is plugged again.
    if (Context->ComRequestLocks[Index] != NULL)
        return STATUS_SUCCESS;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfWaitLockCreate(&attributes, &Context->ComRequestLocks[Index]);
}

// Allocates a peer node of a type and links it to the port functions of that type and to PeerList.
NTSTATUS AddPeerNode(WDFDEVICE Device, ULONG Type, ULONG Tag)
{
    auto* node = static_cast<PWWAN_PEER_NODE>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(WWAN_PEER_NODE), Tag));
    if (node == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    node->FunctionType = Type;
    node->PortFunction = NULL;
    // Links the node to every port function of its type before the node is on PeerList.
    // ConnectPeers takes DeviceLock itself, so it runs before the lock is taken here.
    ConnectPeers(Device, node, NULL);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    WdfSpinLockAcquire(context->DeviceLock);
    InsertHeadList(&context->PeerList, &node->Link);
    WdfSpinLockRelease(context->DeviceLock);
    return STATUS_SUCCESS;
}

// Builds the record's peer nodes for a kind (under the record's lock) and links the record.
NTSTATUS BuildInterfaceRecord(WDFDEVICE Device, ULONG Kind, NTSTATUS (*Builder)(WDFDEVICE))
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PWWAN_IF_DEVICE record = &context->IfDevice;
    // A failed lock creation leaves record->Lock NULL, and the builder then runs without that
    // lock.
    WwanIFDevicePlugIn(Device, Kind, &record->Lock);
    if (record->Lock != NULL)
        WdfSpinLockAcquire(record->Lock);
    // The nodes of the previous set-up leave PeerList; port functions may still name them.
    WdfSpinLockAcquire(context->DeviceLock);
    // Nodes are retired rather than freed because port functions may still point at them.
    // DisconnectPeers frees both lists.
    while (!IsListEmpty(&context->PeerList))
        InsertTailList(&context->RetiredPeerList, RemoveHeadList(&context->PeerList));
    WdfSpinLockRelease(context->DeviceLock);
    record->Kind = Kind;
    NTSTATUS status = Builder(Device);
    if (record->Lock != NULL)
        WdfSpinLockRelease(record->Lock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "peer nodes of kind %u: %!STATUS!", Kind, status);
        return status;
    }
    WdfSpinLockAcquire(context->DeviceLock);
    // A NULL Flink means the record is not on InterfaceList. RemoveWwanIFDevice resets it on
    // removal, so a repeated set-up inserts the record only once.
    if (record->Link.Flink == NULL)
        InsertHeadList(&context->InterfaceList, &record->Link);
    WdfSpinLockRelease(context->DeviceLock);
    return STATUS_SUCCESS;
}

void FreePeerList(PLIST_ENTRY List)
{
    while (!IsListEmpty(List)) {
        // Takes no lock; every node is freed and the head is left empty but valid.
        PWWAN_PEER_NODE node = CONTAINING_RECORD(RemoveTailList(List), WWAN_PEER_NODE, Link);
        ExFreePool(node);
    }
}

bool IsNodeOn(PLIST_ENTRY List, PVOID Node)
{
    // Compares addresses only and stops at the first match.
    for (PLIST_ENTRY entry = List->Flink; entry != List; entry = entry->Flink)
        if (CONTAINING_RECORD(entry, WWAN_PEER_NODE, Link) == Node)
            return true;
    return false;
}

} // namespace

PCWWAN_COM_FUNCTION WwanComFunctionOfChild(ULONG ChildId)
{
    // Ids 1 through WWAN_COM_FUNCTION_COUNT are valid; 0 or a larger id gives NULL.
    return ChildId >= 1 && ChildId <= WWAN_COM_FUNCTION_COUNT ? &WwanComFunctions[ChildId - 1] : NULL;
}

PCWWAN_COM_FUNCTION WwanComFunctionOfType(ULONG Type)
{
    // Returns the first entry with a matching Type.
    for (const WWAN_COM_FUNCTION& function : WwanComFunctions)
        if (function.Type == Type)
            return &function;
    return NULL;
}

NTSTATUS WwanCreateChildPdo(WDFDEVICE Device, PWDFDEVICE_INIT ChildInit, PCWSTR HardwareId, ULONG ChildId)
{
    PCWWAN_COM_FUNCTION function = WwanComFunctionOfChild(ChildId);
    if (function == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no COM function with child id %u", ChildId);
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR textBuffer[128], instanceBuffer[16];
    // Length starts at 0 and MaximumLength is the buffer size in bytes. Device text too long for
    // 128 WCHARs makes the printf fail, and that status is returned.
    UNICODE_STRING description = {0, sizeof(textBuffer), textBuffer};
    UNICODE_STRING instance = {0, sizeof(instanceBuffer), instanceBuffer};
    NTSTATUS status = RtlUnicodeStringPrintf(&description, u"%ws", function->DeviceText);
    if (!NT_SUCCESS(status))
        return status;
    WdfDeviceInitSetDeviceType(ChildInit, FILE_DEVICE_SERIAL_PORT);
    UNICODE_STRING hardwareId, location;
    RtlInitUnicodeString(&hardwareId, HardwareId);
    RtlInitUnicodeString(&location, u"WWAN COM Bus");
    // The same string serves as device id, hardware id and compatible id. The steps run in order
    // and stop at the first failure.
    status = WdfPdoInitAssignDeviceID(ChildInit, &hardwareId);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddHardwareID(ChildInit, &hardwareId);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddCompatibleID(ChildInit, &hardwareId);
    if (NT_SUCCESS(status))
        status = RtlUnicodeStringPrintf(&instance, u"%02d", (int)ChildId);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAssignInstanceID(ChildInit, &instance);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddDeviceText(ChildInit, &description, &location, kLocale);
    if (!NT_SUCCESS(status))
        return status;
    WdfPdoInitSetDefaultLocale(ChildInit, kLocale);

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = ChildPdo_EvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = ChildPdo_EvtDeviceD0Exit;
    pnp.EvtDeviceSurpriseRemoval = ChildPdo_EvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(ChildInit, &pnp);
    // Lets the child's queues pass requests on to the parent device.
    WdfPdoInitAllowForwardingRequestToParent(ChildInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WWAN_CHILD_DEVICE_EXTENSION);
    WDFDEVICE child;
    // On failure nothing is left made for this child. Failures after this line return with the
    // child device already created.
    status = WdfDeviceCreate(&ChildInit, &attributes, &child);
    if (!NT_SUCCESS(status))
        return status;
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(child);
    extension->ChildId = ChildId;
    extension->RemoteTarget = NULL;
    extension->ReadIndex = extension->WriteIndex = 0;
    extension->TargetRemoving = FALSE;
    status = CreateChildLocks(child, extension);
    if (NT_SUCCESS(status))
        status = CreateQueues(child, extension);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    if (NT_SUCCESS(status))
        status = CreateRequestLock(Device, context, ChildId - 1);
    if (!NT_SUCCESS(status))
        return status;

    // The modem-event handling reads these on its own thread.
    PWWAN_COM_FUNCTION_FLAGS flags = FlagsOf(context, function);
    // NMEA is enabled like the rest but is never marked Connected and gets no receive callback. A
    // port function that does not exist yet gets no callback here either.
    WriteBooleanRelease(&flags->Enabled, TRUE);
    if (ChildId != WWAN_CHILD_ID_NMEA) {
        WriteBooleanRelease(&flags->Connected, TRUE);
        PIPC_PORT_FUNCTION port = IpcGetPortFnContextSio(function->Type);
        if (port != NULL)
            WritePointerRelease(reinterpret_cast<PVOID*>(&port->Ops.Receive),
                                reinterpret_cast<PVOID>(WwanComReceiveCallback(function->Type)));
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, function->ReferenceString);
    // The interface is registered on the parent device with the function's reference string, one
    // for each child created.
    status = WdfDeviceCreateDeviceInterface(Device, &GUID_DEVINTERFACE_WWAN_COM_BUS, &reference);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "COM child %02u created: %!STATUS!", ChildId, status);
    return status;
}

NTSTATUS Wwan_EvtDeviceListCreatePdo(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Description,
                                     PWDFDEVICE_INIT ChildInit)
{
    // The header sits inside the WWAN_CHILD_ID_DESCRIPTION that Wwan_PlugInDevice filled.
    auto* child = CONTAINING_RECORD(Description, WWAN_CHILD_ID_DESCRIPTION, Header);
    return WwanCreateChildPdo(WdfChildListGetDevice(ChildList), ChildInit, child->HardwareId, child->ChildId);
}

void Bus_EvtChildListScanForChildren(WDFCHILDLIST ChildList)
{
    // A rescan keeps every reported child present.
    WdfChildListUpdateAllChildDescriptionsAsPresent(ChildList);
}

BOOLEAN Bus_EvtChildListDeviceReenumerated(WDFCHILDLIST, WDFDEVICE, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER)
{
    return TRUE;
}

NTSTATUS WwanEnumerateInterface(WDFDEVICE Device, ULONG FunctionType, BOOLEAN Plug)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PCWWAN_COM_FUNCTION function = WwanComFunctionOfType(FunctionType);
    if (function == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no COM function of type %u", FunctionType);
        return STATUS_UNSUCCESSFUL;
    }
    // Before the modem is ready only the firmware-download and dump children may come and go.
    if (context->DeviceState != MBB_DEVICE_STATE_READY && FunctionType != IPC_FN_FLASH &&
        FunctionType != IPC_FN_FULL_RAM_DUMP) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "function %u not %s in state %u", FunctionType,
                    Plug ? "plugged" : "ejected", context->DeviceState);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = Plug ? Wwan_PlugInDevice(Device, function->HardwareId, WWAN_COM_HARDWARE_ID_LENGTH,
                                               function->ChildId)
                           : Wwan_EjectDevice(Device, function->ChildId);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "%s of child %u: %!STATUS!", Plug ? "plug" : "eject",
                    function->ChildId, status);
    return status;
}

NTSTATUS Wwan_PlugInDevice(WDFDEVICE Device, PCWSTR HardwareId, size_t HardwareIdLength, ULONG ChildId)
{
    WWAN_CHILD_ID_DESCRIPTION description;
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.Header, sizeof(description));
    description.ChildId = ChildId;
    description.HardwareIdLength = HardwareIdLength;
    description.HardwareId = HardwareId;
    NTSTATUS status = WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(Device),
                                                                       &description.Header, NULL);
    // Plugging a child that is already present is reported as STATUS_INVALID_PARAMETER rather than
    // as success.
    return status == STATUS_OBJECT_NAME_EXISTS ? STATUS_INVALID_PARAMETER : status;
}

WDFDEVICE WwanFindChild(WDFCHILDLIST List, PWDF_CHILD_LIST_ITERATOR Iterator, ULONG ChildId)
{
    WDFDEVICE child = NULL;
    // Walks until retrieval fails, which also covers reaching the end of the list.
    while (NT_SUCCESS(WdfChildListRetrieveNextDevice(List, Iterator, &child, NULL))) {
        // A pending child may come without a device yet.
        if (child != NULL && GetChildExtension(child)->ChildId == ChildId)
            return child;
    }
    return NULL;
}

NTSTATUS Wwan_EjectDevice(WDFDEVICE Device, ULONG ChildId)
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WDF_CHILD_LIST_ITERATOR iterator;
    // Only children already added are searched.
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WdfChildListBeginIteration(list, &iterator);
    NTSTATUS status = STATUS_NO_MORE_ENTRIES;
    // A child that is not found leaves STATUS_NO_MORE_ENTRIES, and nothing is ejected or cleaned
    // up.
    if (WwanFindChild(list, &iterator, ChildId) != NULL) {
        status = STATUS_SUCCESS;
        PCWWAN_COM_FUNCTION function = WwanComFunctionOfChild(ChildId);
        WWAN_CHILD_ID_DESCRIPTION description;
        WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.Header, sizeof(description));
        description.ChildId = ChildId;
        description.HardwareIdLength = WWAN_COM_HARDWARE_ID_LENGTH;
        description.HardwareId = function->HardwareId;
        // Even a refused eject is followed by marking the child missing and by cleanup.
        if (!WdfChildListRequestChildEject(list, &description.Header))
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "eject of child %u refused", ChildId);
        WdfChildListUpdateChildDescriptionAsMissing(list, &description.Header);
        WwanChildDevCleanup(Device, ChildId);
    }
    // The iteration begun above is ended on both paths.
    WdfChildListEndIteration(list, &iterator);
    return status;
}

void WwanChildDevCleanup(WDFDEVICE Device, ULONG ChildId)
{
    PCWWAN_COM_FUNCTION function = WwanComFunctionOfChild(ChildId);
    if (function == NULL)
        return;
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PWWAN_COM_FUNCTION_FLAGS flags = FlagsOf(context, function);
    // NMEA has no port to close, so it is only disabled.
    if (ChildId == WWAN_CHILD_ID_NMEA) {
        flags->Enabled = FALSE;
        return;
    }
    // The lock exists only after the child was created once. Without it, the close runs unlocked.
    WDFWAITLOCK lock = context->ComRequestLocks[ChildId - 1];
    if (lock != NULL)
        WdfWaitLockAcquire(lock, NULL);
    // The close runs only for an opened port. The flag is cleared under the lock, so a second
    // cleanup does nothing.
    if (flags->PortOpened) {
        PPORT_REQUEST block = &context->ComRequests[ChildId - 1];
        block->Function = IpcGetPortFnContextSio(function->Type);
        if (block->Function != NULL && block->Function->Ops.Close != NULL)
            block->Function->Ops.Close(block->Function);
        flags->PortOpened = FALSE;
    }
    if (lock != NULL)
        WdfWaitLockRelease(lock);
}

NTSTATUS SetupWwanIFDevice(WDFDEVICE Device, int Kind, int Type)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // Kinds 6 to 14 plug one COM child each; a disabled function gets no child and returns
    // success. Kind 7 also plugs NMEA when NMEA is enabled.
    if (Kind >= 6 && Kind <= 14) {
        PCWWAN_COM_FUNCTION function = WwanComFunctionOfType((ULONG)Type);
        NTSTATUS status = STATUS_SUCCESS;
        // A disabled function gets no child.
        if (function != NULL && FlagsOf(context, function)->Enabled)
            status = WwanEnumerateInterface(Device, (ULONG)Type, TRUE);
        if (Kind == 7) {
            if (!NT_SUCCESS(status))
                return status;
            // The NMEA plug's status is ignored; kind 7 returns its own function's status.
            if (context->Functions[WwanComNmea].Enabled)
                WwanEnumerateInterface(Device, IPC_FN_NMEA, TRUE);
        }
        return status;
    }
    if (Kind == 4 || Kind == 5) {
        // Kind 4 is flash and kind 5 full RAM dump. Either one rebuilds the peer list as a single
        // node before plugging its child.
        WWAN_COM_INDEX index = Kind == 4 ? WwanComFlash : WwanComFullRamDump;
        if (!context->Functions[index].Enabled) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "kind %d set-up of a disabled function", Kind);
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = BuildInterfaceRecord(Device, (ULONG)Kind,
                                               Kind == 4 ? SetupWwanIFDeviceFunction_Flash : SetupWwanIFDeviceFunction_CD);
        if (!NT_SUCCESS(status))
            return status;
        return WwanEnumerateInterface(Device, (ULONG)Type, TRUE);
    }
    // Every other kind builds the full node set first. Kind 3 then starts the CID thread, kind 2
    // returns success, and any other kind, such as 1, returns STATUS_NOT_SUPPORTED with the record
    // already built.
    NTSTATUS status = BuildInterfaceRecord(Device, (ULONG)Kind, SetupWwanIFDeviceFunctions);
    if (!NT_SUCCESS(status))
        return status;
    if (Kind == 3) {
        if (context->IhvTarget == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "no bridge: no CID processing thread");
            return STATUS_SUCCESS;
        }
        return StartCidProcessingThread(context); // one thread at a time: a running one is kept
    }
    return Kind == 2 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS SetupWwanIFDeviceFunctions(WDFDEVICE Device)
{
    // Stops at the first failure; nodes already added stay on PeerList.
    for (ULONG i = 0; i < ARRAYSIZE(kPeerTypes); i++) {
        NTSTATUS status = AddPeerNode(Device, kPeerTypes[i], kPeerTag + i);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetupWwanIFDeviceFunction_Flash(WDFDEVICE Device)
{
    return AddPeerNode(Device, IPC_FN_FLASH, kFlashPeerTag);
}

NTSTATUS SetupWwanIFDeviceFunction_CD(WDFDEVICE Device)
{
    return AddPeerNode(Device, IPC_FN_FULL_RAM_DUMP, kDumpPeerTag);
}

NTSTATUS WwanIFDevicePlugIn(WDFDEVICE Device, ULONG Kind, WDFSPINLOCK* Lock)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    // The lock of an earlier set-up goes with its device; a new one is made each time.
    NTSTATUS status = WdfSpinLockCreate(&attributes, Lock);
    if (Kind == 2 || Kind == 3)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s interface record: %!STATUS!",
                    Kind == 2 ? "MIPC" : "MBIM", status);
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "interface record of kind %u: %!STATUS!", Kind, status);
    if (!NT_SUCCESS(status))
        *Lock = NULL;
    return status;
}

// A node links to the port functions of its type; a function links to the nodes of its type on
// PeerList. Only the second mode can return TRUE.
BOOLEAN ConnectPeers(WDFDEVICE Device, PWWAN_PEER_NODE Node, PIPC_PORT_FUNCTION Function)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    BOOLEAN linked = FALSE;
    if (Node == NULL && Function == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "nothing to connect");
        return FALSE;
    }
    WdfSpinLockAcquire(context->DeviceLock);
    if (Node != NULL) {
        // Every port function of the type points at the node, but Node->PortFunction ends up
        // naming the last match in the list.
        for (PLIST_ENTRY entry = context->PortFunctionList.Flink; entry != &context->PortFunctionList;
             entry = entry->Flink) {
            PIPC_PORT_FUNCTION port = CONTAINING_RECORD(entry, IPC_PORT_FUNCTION, DeviceLink);
            if (port->FunctionType == Node->FunctionType) {
                Node->PortFunction = port;
                port->ComPeer = Node;
            }
        }
    } else {
        // A function connected again (its child exists from an earlier start) is on the list already.
        if (Function->DeviceLink.Flink == NULL)
            InsertHeadList(&context->PortFunctionList, &Function->DeviceLink);
        // Nodes are searched only while the interface record is linked, and retired nodes are
        // never linked. The result is TRUE if any node on PeerList took the function.
        if (context->IfDevice.Link.Flink != NULL) {
            for (PLIST_ENTRY entry = context->PeerList.Flink; entry != &context->PeerList; entry = entry->Flink) {
                PWWAN_PEER_NODE node = CONTAINING_RECORD(entry, WWAN_PEER_NODE, Link);
                if (node->FunctionType == Function->FunctionType) {
                    node->PortFunction = Function;
                    Function->ComPeer = node;
                    linked = TRUE;
                }
            }
        }
    }
    WdfSpinLockRelease(context->DeviceLock);
    return linked;
}

void DisconnectPeers(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // Without DeviceLock nothing was set up, so there is nothing to disconnect.
    if (context->DeviceLock == NULL)
        return;
    WdfSpinLockAcquire(context->DeviceLock);
    // No port function keeps naming a node that goes.
    for (PLIST_ENTRY entry = context->PortFunctionList.Flink; entry != NULL && entry != &context->PortFunctionList;
         entry = entry->Flink) {
        PIPC_PORT_FUNCTION port = CONTAINING_RECORD(entry, IPC_PORT_FUNCTION, DeviceLink);
        // Only pointers to nodes about to be freed are cleared; a port function naming anything
        // else keeps it.
        if (port->ComPeer != NULL &&
            (IsNodeOn(&context->PeerList, port->ComPeer) || IsNodeOn(&context->RetiredPeerList, port->ComPeer)))
            port->ComPeer = NULL;
    }
    FreePeerList(&context->PeerList);
    FreePeerList(&context->RetiredPeerList);
    WdfSpinLockRelease(context->DeviceLock);
}

void ReleasePeerNodes(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    // A NULL Flink means the lists were never initialised. This path frees them without
    // DeviceLock.
    if (context->PeerList.Flink == NULL)
        return;
    FreePeerList(&context->PeerList);
    FreePeerList(&context->RetiredPeerList);
}

void RemoveWwanIFDevice(WDFDEVICE Device, ULONG Kind)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    PWWAN_IF_DEVICE record = &context->IfDevice;
    WdfSpinLockAcquire(context->DeviceLock);
    // The record is unlinked only when it is linked and of the same kind. Resetting Flink to NULL
    // lets BuildInterfaceRecord link it again.
    if (record->Link.Flink != NULL && record->Kind == Kind) {
        RemoveEntryList(&record->Link);
        record->Link.Flink = record->Link.Blink = NULL;
    }
    WdfSpinLockRelease(context->DeviceLock);
}
