// The MBIM control path over arbitrary input from its three outside parties, on a device bound to MbbCx
// with a stub MBIM port that takes every write and the bridge double below: host fragments into the
// send callback (each request must complete exactly once), modem messages into the read-complete
// routine, and pull completions into the CID processing thread's handling. Every buffer is exactly as
// large as its input, so a read past it stops the run.
//
// The device is added once per process, with the modem device's child list for the COM children. What
// an input can leave behind is put back after it, once the class extension has delivered every answer:
// the answers still queued, the transaction-id records, the COM functions' flags and the children the
// local services plugged, the snooped MBIM open state, and the bridge double's queues and records (the
// COM configuration value is only rewritten where it exists, and the rig has none). Each input must
// leave no send in progress.
//
// Input: byte 0 picks the party (mod 3); for the host and the modem the rest is the message; for a pull,
// byte 1 picks the status (mod 5), bytes 2-5 the information (little-endian) and the rest fills the
// pull buffer from its start.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <host/mbb.h>
#include <netadaptercx.h>
#include <wwan_bridge.h>

#include "ComBus.h"
#include "Device.h"
#include "IpcContext.h"
#include "fuzz_host_rig.h"
#include "MbimControl.h"
#include "ModemEventActions.h"
#include "taluvo_fuzz_device.h"
#include "sim/peers/bridge_double.h"

namespace
{

WDFDEVICE g_device;
IPC_PORT_FUNCTION g_port;
PIPC_CONTEXT g_ipc;

NTSTATUS TakeWrite(PPORT_REQUEST Request)
{
    Request->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    taluvofuzz::Check(NT_SUCCESS(NetDeviceInitConfig(init)) && NT_SUCCESS(MbbDeviceInitConfig(init)));
    ConfigureChildList(init); // the COM children, which the local services plug and eject
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    GetMbbDeviceContext(g_device)->Device = g_device;
    status = CreateDeviceLocks(GetMbbDeviceContext(g_device));
    if (!NT_SUCCESS(status))
        return status;
    IpcGetCurrentDevice(g_device);
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, EvtMbbDeviceSendMbimFragment, EvtMbbDeviceReceiveMbimFragment,
                           EvtMbbDeviceSendServiceSessionData, EvtMbbDeviceCreateAdapter);
    return MbbDeviceInitialize(g_device, &config);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

constexpr std::u16string_view kInstance = u"TEST\\TALUVO\\0";

// Adds the device and gives it what the control path reads: an IPC context of a ready modem with the
// MBIM port function, the CID table, the bridge below as its IHV target, and a connected host side.
PMBB_DEVICE_CONTEXT AddDevice()
{
    g_port = IPC_PORT_FUNCTION{};
    taluvofuzz::Check(host::PnpAddDevice({std::u16string(kInstance), {u"TEST\\TALUVO"}, {}}) == STATUS_SUCCESS);
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(g_device);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = NULL;
    taluvofuzz::Check(NT_SUCCESS(WdfObjectAllocateContext(g_device, &attributes, &allocated)));
    g_ipc = static_cast<PIPC_CONTEXT>(allocated);
    g_ipc->Device = g_device;
    for (PLIST_ENTRY list : {&g_ipc->SioFunctions, &g_ipc->NetLinks, &g_ipc->HostResponses, &g_ipc->ModemMessages})
        InitializeListHead(list);
    KeInitializeSpinLock(&g_ipc->HostResponseLock);
    KeInitializeSpinLock(&g_ipc->ModemMessageLock);
    taluvofuzz::Check(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &g_ipc->ListLock)));
    taluvofuzz::Check(NT_SUCCESS(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &context->MbimPortLock)));
    taluvofuzz::Check(CidTableInit(context) == STATUS_SUCCESS);
    g_ipc->State = IpcModemStateReady;
    g_ipc->ColdBootCompleted = IPC_COLD_BOOT_DONE;
    context->IhvTarget = WdfDeviceGetIoTarget(g_device);
    g_port.FunctionType = IPC_FN_MBIM;
    g_port.Device = g_device;
    g_port.Ops.PostWrite = TakeWrite;
    IpcInsertEntryDevice(&g_port, &g_ipc->SioFunctions, IPC_FN_KIND_SIO);
    g_port.State = IPC_FN_STATE_CONNECTED;
    host::MbbHostSide side;
    side.received = [](std::span<const UCHAR>) {};
    taluvofuzz::Check(host::MbbConnect(g_device, side) == STATUS_SUCCESS);
    host::MbbSetReceiveCapacity(g_device, 2048);
    return context;
}

void RemoveDevice()
{
    host::MbbDisconnect(g_device);
    IpcRemoveEntryDevice(&g_port);
    taluvofuzz::Check(host::PnpRemoveDevice(kInstance) == STATUS_SUCCESS);
    host::Quiesce();
}

// The device for the run, and the bridge double below it (made first, gone last).
struct Rig {
    sim::peers::BridgeDouble bridge;
    PMBB_DEVICE_CONTEXT context = nullptr;
    ~Rig() { RemoveDevice(); }
};

Rig& TheRig()
{
    return fuzzcheck::HostRig<Rig>([] {
        taluvofuzz::DropChattyTraces();
        auto* rig = new Rig;
        host::DriverRegisterBuiltin(u"TaluvoMbimFuzz", DriverEntry);
        taluvofuzz::Check(host::PnpInstallDriver(u"TEST\\TALUVO", u"TaluvoMbimFuzz",
                                                 {BRIDGE_DOUBLE_SERVICE}) == STATUS_SUCCESS);
        rig->context = AddDevice();
        return rig;
    });
}

// Before the modem is ready the local services may plug the firmware-download and dump children: every
// child described goes again, and its removal runs to its end.
void UnplugChildren()
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(g_device);
    bool unplugged = false;
    for (ULONG id = 1; id <= WWAN_COM_FUNCTION_COUNT; id++) {
        WWAN_CHILD_ID_DESCRIPTION description;
        WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.Header, sizeof(description));
        description.ChildId = id;
        description.HardwareIdLength = WWAN_COM_HARDWARE_ID_LENGTH;
        description.HardwareId = WwanComFunctionOfChild(id)->HardwareId;
        unplugged |= NT_SUCCESS(WdfChildListUpdateChildDescriptionAsMissing(list, &description.Header));
    }
    if (unplugged)
        host::ClockAdvance(0);
}

// Puts back what one input may have changed, after every answer it queued was delivered or dropped.
void Reset(Rig& rig)
{
    host::ClockAdvance(0); // the class extension's receive thread delivers on its own
    host::Quiesce();
    PMBB_DEVICE_CONTEXT context = rig.context;
    taluvofuzz::Check(context->SendsInProgress == 0 && IsListEmpty(&g_ipc->ModemMessages));
    UnplugChildren();
    while (PLIST_ENTRY link = ExInterlockedRemoveHeadList(&g_ipc->HostResponses, &g_ipc->HostResponseLock))
        WdfObjectDelete(CONTAINING_RECORD(link, MBIM_MESSAGE_ENTRY, Link)->Memory);
    context->HighestHostTid = 0;
    context->DeliveredTidLowMark = 0;
    context->DeliveredTidLast = 0;
    memset(context->MissingTids, 0, sizeof(context->MissingTids));
    memset(context->Functions, 0, sizeof(context->Functions));
    g_ipc->MbimOpen = FALSE;
    g_ipc->MbimOpenDoneSeen = 0;
    sim::peers::BridgeDouble{}; // its queues and records, which hold what the input sent down
}

void FromHost(const uint8_t* data, size_t size)
{
    int completions = 0;
    NTSTATUS sent = host::MbbSend(g_device, std::span<const UCHAR>(data, size), PASSIVE_LEVEL,
                                  [&completions](NTSTATUS) { completions++; });
    taluvofuzz::Check(!NT_SUCCESS(sent) || completions == 1);
}

void FromModem(const uint8_t* data, size_t size)
{
    WDFMEMORY memory;
    PVOID buffer;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = g_device;
    taluvofuzz::Check(NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x7A7A7566u, size ? size : 1, &memory,
                                                 &buffer)));
    attributes.ParentObject = memory;
    WDFMEMORY entryMemory;
    PVOID entryBuffer;
    taluvofuzz::Check(NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x7A7A7566u, sizeof(MBIM_MESSAGE_ENTRY),
                                                 &entryMemory, &entryBuffer)));
    memcpy(buffer, data, size);
    auto* entry = static_cast<PMBIM_MESSAGE_ENTRY>(entryBuffer);
    entry->Buffer = buffer;
    entry->Length = size;
    entry->Memory = memory;
    ExInterlockedInsertTailList(&g_ipc->ModemMessages, &entry->Link, &g_ipc->ModemMessageLock);
    MbimCpReadComplete(&g_ipc->ModemMessages, &g_ipc->ModemMessageLock, g_device);
}

void FromPull(PMBB_DEVICE_CONTEXT context, const uint8_t* data, size_t size)
{
    static const NTSTATUS kStatuses[] = {STATUS_SUCCESS, STATUS_IHV_HOST_ANSWER, STATUS_CANCELLED,
                                         STATUS_IHV_BRIDGE_GONE, STATUS_BUFFER_TOO_SMALL};
    if (size < 5)
        return;
    NTSTATUS status = kStatuses[data[0] % 5];
    ULONG information;
    memcpy(&information, data + 1, sizeof(information));
    std::vector<UCHAR> pull(MBIM_BRIDGE_BUFFER_SIZE, 0);
    size_t fill = size - 5 < pull.size() ? size - 5 : pull.size();
    memcpy(pull.data(), data + 5, fill);
    CidProcessPull(context, status, pull.data(), information);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    if (size < 1)
        return 0;
    std::unique_ptr<uint8_t[]> rest(new uint8_t[size - 1 ? size - 1 : 1]);
    memcpy(rest.get(), data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        FromHost(rest.get(), size - 1);
        break;
    case 1:
        FromModem(rest.get(), size - 1);
        break;
    default:
        FromPull(rig.context, rest.get(), size - 1);
        break;
    }
    Reset(rig);
    return 0;
}
