// Requests from user mode into the driver's device interfaces, as clients reach them.
//
// The modem's interface: device controls with arbitrary codes and buffers of arbitrary lengths, the
// interface found through the configuration manager, opened with CreateFileA, each request sent with
// DeviceIoControl. Every request completes exactly once (a second completion or a request never
// completed stops the run), with the error its code gives (an empty buffer's first).
//
// The COM children: the device, as the modem device does, plugs the AT, GNSS, MD log and NMEA children
// with stub port functions behind them and the port driver's peer on each, which sends user mode's
// writes and reads down to its child. Writes and reads through each child's port and the modem's data
// into each child come in any order; a GNSS read that finds nothing parks until data comes or user mode
// cancels it. Each request completes once and never with more than it asked for, a port child's write
// reaches its port whole, a GNSS read returns the modem's bytes in order, and nothing an input
// allocated outlives it. (A child has no device controls of its own: the framework refuses them.)
//
// Input: byte 0 picks the interface, even the modem's, odd the COM children's.
// Modem: byte 1 picks a known code (below 15) or, above, takes bytes 2-5 as the code; bytes 6-7 and 8-9
// are the input and output lengths (little-endian, at most 4096); the rest fills the input.
// COM: operations, each a byte (bits 0-1 the kind: write, read, modem data, cancel; bits 2-3 the child)
// and a length byte; a write's and the modem data's bytes follow (as many as there are).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <cfgmgr32.h>
#include <host/io.h>
#include <host/image.h>
#include <host/pool.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "ComBus.h"
#include "DeviceIoctl.h"
#include "IpcContext.h"
#include "ModemEventActions.h"
#include "PortFunction.h"
#include "fuzz_call_thread.h"
#include "taluvo_fuzz_device.h"
#include "sim/peers/com_peer.h"

namespace
{

using taluvofuzz::Check;
using Bytes = std::vector<UCHAR>;

// The modem's codes with the error each completes with here (buffers not empty): the device has no reset
// interface, so resets are refused, and no modem state machine to take the log dump's end. Any other
// code is refused as an unknown one.
struct ModemCode {
    ULONG code;
    DWORD error;
};
const ModemCode kCodes[] = {{IOCTL_MBB_NDIS_QUERY_GLOBAL_STATS, ERROR_INVALID_FUNCTION},
                            {IOCTL_MBB_FUNCTION_RESET, ERROR_NOT_SUPPORTED},
                            {IOCTL_MBB_PLATFORM_RESET, ERROR_NOT_SUPPORTED},
                            {IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_SUCCESS},
                            {IOCTL_MBB_LOG_DUMP_DONE, ERROR_GEN_FAILURE},
                            {IOCTL_MBB_DUMP_PLATFORM_RESET, ERROR_NOT_SUPPORTED},
                            {IOCTL_MBB_FULL_DUMP_OFF, ERROR_SUCCESS},
                            {IOCTL_MBB_DUMPS_ON, ERROR_SUCCESS},
                            {IOCTL_MBB_MINIDUMP_ONLY, ERROR_SUCCESS},
                            {IOCTL_MBB_DUMPS_OFF, ERROR_SUCCESS},
                            {IOCTL_MBB_TRACE_IN, ERROR_SUCCESS},
                            {IOCTL_MBB_TRACE_OUT, ERROR_SUCCESS},
                            {IOCTL_MBB_TRACE, ERROR_SUCCESS},
                            {0x221800, ERROR_INVALID_FUNCTION},
                            {0x221C1C, ERROR_INVALID_FUNCTION}};

DWORD ExpectedError(ULONG code)
{
    for (const ModemCode& known : kCodes)
        if (known.code == code)
            return known.error;
    return ERROR_INVALID_FUNCTION;
}

// ---- the COM children

struct ChildPort {
    ULONG type;
    const char16_t* pid; // in the child's hardware id
    bool hasPort;        // NMEA has no port function: its writes are taken and dropped
};
const ChildPort kChildren[] = {{IPC_FN_AT, u"0B62", true},
                               {IPC_FN_GNSS, u"0B5E", true},
                               {IPC_FN_MD_LOG, u"0B60", true},
                               {IPC_FN_NMEA, u"0B66", false}};

// What the stub ports were written, by type.
std::mutex g_writesLock;
std::vector<std::pair<ULONG, Bytes>> g_writes;

BOOLEAN StubOpen(PIPC_PORT_FUNCTION)
{
    return TRUE;
}

NTSTATUS StubPostWrite(PPORT_REQUEST Request)
{
    const auto* data = static_cast<const UCHAR*>(Request->Buffer);
    std::lock_guard<std::mutex> hold(g_writesLock);
    g_writes.emplace_back(Request->Function->FunctionType, Bytes(data, data + Request->Length));
    return STATUS_SUCCESS;
}

// A GNSS read sent from a thread of its own, so that one parked at the child can wait while the run
// goes on.
using Reader = fuzzcheck::CallThread<size_t, std::pair<NTSTATUS, Bytes>>;

std::pair<NTSTATUS, Bytes> ReadFrom(HANDLE handle, size_t length)
{
    Bytes data(length);
    ULONG_PTR n = 0;
    NTSTATUS status = host::IoRead(handle, data.data(), length, &n);
    Check(n <= length);
    data.resize(n);
    return {status, data};
}

struct ComRig {
    WDFDEVICE device = NULL;
    IPC_PORT_FUNCTION ports[4] = {};
    HANDLE handles[4] = {};
    Reader* gnssReader = nullptr;
};

WDFDEVICE FindGnssChild(WDFCHILDLIST list, PWDF_CHILD_LIST_ITERATOR iterator)
{
    WdfChildListBeginIteration(list, iterator);
    return WwanFindChild(list, iterator, WWAN_CHILD_ID_GNSS);
}

// Reads parked at the GNSS child.
ULONG Parked(WDFDEVICE device)
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(device);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WDFDEVICE child = FindGnssChild(list, &iterator);
    ULONG queued = 0;
    if (child != NULL)
        WdfIoQueueGetState(GetChildExtension(child)->PendingReadQueue, &queued, NULL);
    WdfChildListEndIteration(list, &iterator);
    return queued;
}

// The GNSS ring emptied, as after every input, so that inputs do not depend on one another.
void EmptyGnssRing(WDFDEVICE device)
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(device);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WDFDEVICE child = FindGnssChild(list, &iterator);
    Check(child != NULL);
    PWWAN_CHILD_DEVICE_EXTENSION extension = GetChildExtension(child);
    WdfSpinLockAcquire(extension->Lock);
    extension->ReadIndex = extension->WriteIndex;
    WdfSpinLockRelease(extension->Lock);
    WdfChildListEndIteration(list, &iterator);
}

void PlugChildren(ComRig* rig, PMBB_DEVICE_CONTEXT context)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = NULL;
    Check(NT_SUCCESS(WdfObjectAllocateContext(rig->device, &attributes, &allocated)));
    auto* ipc = static_cast<PIPC_CONTEXT>(allocated);
    ipc->Device = rig->device;
    for (PLIST_ENTRY list : {&ipc->SioFunctions, &ipc->NetLinks, &ipc->HostResponses, &ipc->ModemMessages})
        InitializeListHead(list);
    Check(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ListLock)));
    Check(NT_SUCCESS(CreateDeviceLocks(context)));
    ipc->State = IpcModemStateReady;
    context->DeviceState = MBB_DEVICE_STATE_READY;

    std::vector<std::u16string> ids;
    for (const ChildPort& child : kChildren)
        ids.push_back(WwanComFunctionOfType(child.type)->HardwareId);
    static sim::peers::ComPeer peer(ids);
    // Pushes are refused: the peer would keep every one for the whole run otherwise.
    for (const std::u16string& id : ids)
        peer.Set(id, {.failPush = true, .readerMode = true});

    for (size_t i = 0; i < std::size(kChildren); i++) {
        PCWWAN_COM_FUNCTION function = WwanComFunctionOfType(kChildren[i].type);
        if (kChildren[i].hasPort) {
            IPC_PORT_FUNCTION& port = rig->ports[i];
            port.FunctionType = kChildren[i].type;
            port.Device = rig->device;
            port.Ops.Open = StubOpen;
            port.Ops.PostWrite = StubPostWrite;
            IpcInsertEntryDevice(&port, &ipc->SioFunctions, IPC_FN_KIND_SIO);
        }
        context->Functions[function->ChildId - 1].Enabled = TRUE;
        Check(NT_SUCCESS(WwanEnumerateInterface(rig->device, kChildren[i].type, TRUE)));
    }
    // The children's stacks start on the PnP manager's thread, as host time passes.
    std::vector<std::u16string> paths;
    for (int step = 0; step < 1000 && paths.size() < std::size(kChildren); step++) {
        host::ClockAdvance(10000);
        paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
    }
    Check(paths.size() == std::size(kChildren));
    // The first push to a child opens its target, kept from then on: opened here, not by an input.
    for (size_t i = 0; i < std::size(kChildren); i++) {
        if (!kChildren[i].hasPort || kChildren[i].type == IPC_FN_GNSS)
            continue;
        UCHAR byte = 0;
        PORT_REQUEST block = {&rig->ports[i], NULL, STATUS_SUCCESS, &byte, 1};
        PORT_REFERENCE reference = {&block, 0};
        WwanComReceiveCallback(kChildren[i].type)(&reference);
    }
    for (const std::u16string& path : paths)
        for (size_t i = 0; i < std::size(kChildren); i++)
            if (path.find(kChildren[i].pid) != std::u16string::npos)
                Check(host::IoOpen(path, &rig->handles[i]) == STATUS_SUCCESS);
    for (HANDLE handle : rig->handles)
        Check(handle != NULL);
    rig->gnssReader = new Reader([handle = rig->handles[1]](size_t length) { return ReadFrom(handle, length); });
}

// ---- the rig: one device serving both interfaces

struct Rig {
    HANDLE modem = INVALID_HANDLE_VALUE;
    ComRig com;
};

Rig* Start()
{
    auto* rig = new Rig;
    taluvofuzz::g_with_children = true;
    PMBB_DEVICE_CONTEXT context = taluvofuzz::StartModemDevice();
    taluvofuzz::DropChattyTraces();
    WDFDEVICE device = context->Device;
    rig->com.device = device;
    Check(NT_SUCCESS(MbbDeviceQueueInitialize(device)));
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"GUID_DEVINTERFACE_WWAN_NETADAPTER");
    Check(NT_SUCCESS(WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_WWAN_MODEM, &reference)));
    GUID guid = GUID_DEVINTERFACE_WWAN_MODEM;
    ULONG size = 0;
    Check(CM_Get_Device_Interface_List_SizeA(&size, &guid, NULL, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) == CR_SUCCESS);
    std::vector<char> list(size);
    Check(CM_Get_Device_Interface_ListA(&guid, NULL, list.data(), size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) ==
          CR_SUCCESS);
    Check(list[0] != 0 && list[strlen(list.data()) + 1] == 0);
    rig->modem = CreateFileA(list.data(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             NULL);
    Check(rig->modem != INVALID_HANDLE_VALUE);
    PlugChildren(&rig->com, context);
    return rig;
}

ULONG Field(const uint8_t* data, size_t at, size_t bytes)
{
    ULONG value = 0;
    memcpy(&value, data + at, bytes);
    return value;
}

void ModemIoctl(Rig* rig, const uint8_t* data, size_t size)
{
    if (size < 9)
        return;
    ULONG code = data[0] < std::size(kCodes) ? kCodes[data[0]].code : Field(data, 1, 4);
    size_t inputLength = Field(data, 5, 2) % 4097;
    size_t outputLength = Field(data, 7, 2) % 4097;
    Bytes input(inputLength);
    if (!input.empty())
        memcpy(input.data(), data + 9, std::min(inputLength, size - 9));
    Bytes output(outputLength);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(rig->modem, code, input.data(), (DWORD)input.size(), output.data(),
                              (DWORD)output.size(), &returned, NULL);
    Check(returned <= outputLength);
    const DWORD error = ok ? DWORD(ERROR_SUCCESS) : GetLastError();
    Check(error ==
          (inputLength == 0 || outputLength == 0 ? DWORD(ERROR_INVALID_PARAMETER) : ExpectedError(code)));
}

size_t PoolBlocks()
{
    size_t blocks = 0;
    for (const host::PoolLeak& held : host::PoolLeaks(host::ImageMain()))
        blocks += held.count;
    return blocks;
}

// The GNSS read parked at the child: it ends with its status.
void EndParkedRead(ComRig& com, NTSTATUS expected, const Bytes& data)
{
    auto [status, read] = com.gnssReader->Result();
    Check(status == expected);
    Check(read == data);
}

void ComRequests(Rig* rig, const uint8_t* data, size_t size)
{
    ComRig& com = rig->com;
    const size_t blocks = PoolBlocks();
    std::deque<UCHAR> gnss;      // what the GNSS ring holds
    size_t parkedLength = 0;     // of the read parked at the GNSS child; 0 for none
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t index = (op >> 2) % std::size(kChildren);
        const ChildPort& child = kChildren[index];
        switch (op & 3) {
        case 0: { // a write through the child's port
            Bytes bytes(data + at, data + at + std::min(length, size - at));
            at += bytes.size();
            {
                std::lock_guard<std::mutex> hold(g_writesLock);
                g_writes.clear();
            }
            ULONG_PTR written = 99;
            Check(host::IoWrite(com.handles[index], bytes.data(), bytes.size(), &written) == STATUS_SUCCESS);
            std::lock_guard<std::mutex> hold(g_writesLock);
            if (!child.hasPort) {
                Check(written == 0 && g_writes.empty());
            } else {
                Check(written == bytes.size());
                if (!bytes.empty())
                    Check(g_writes.size() == 1 && g_writes[0].first == child.type && g_writes[0].second == bytes);
            }
            break;
        }
        case 1: { // a read of the child's port
            if (length == 0)
                break;
            if (child.type != IPC_FN_GNSS) {
                Bytes buffer(length);
                ULONG_PTR n = 99;
                Check(host::IoRead(com.handles[index], buffer.data(), length, &n) == STATUS_SUCCESS && n == 0);
                break;
            }
            if (parkedLength != 0)
                break; // one parked read at a time: the reader thread is busy
            com.gnssReader->Send(length);
            if (gnss.empty()) {
                while (!com.gnssReader->Done() && Parked(com.device) == 0)
                    std::this_thread::yield();
                Check(!com.gnssReader->Done());
                parkedLength = length;
                break;
            }
            const size_t n = std::min(length, gnss.size());
            EndParkedRead(com, STATUS_SUCCESS, Bytes(gnss.begin(), gnss.begin() + n));
            gnss.erase(gnss.begin(), gnss.begin() + n);
            break;
        }
        case 2: { // the modem's data on the child's port function
            Bytes bytes(data + at, data + at + std::min(length, size - at));
            at += bytes.size();
            if (!child.hasPort)
                break;
            PORT_REQUEST block = {&com.ports[index], NULL, STATUS_SUCCESS, bytes.data(), (ULONG)bytes.size()};
            PORT_REFERENCE reference = {&block, 0};
            NTSTATUS status = WwanComReceiveCallback(child.type)(&reference);
            if (child.type != IPC_FN_GNSS || bytes.empty())
                break;
            Check(status == STATUS_SUCCESS);
            size_t used = 0;
            if (parkedLength != 0) {
                used = std::min(parkedLength, bytes.size());
                EndParkedRead(com, STATUS_SUCCESS, Bytes(bytes.begin(), bytes.begin() + used));
                parkedLength = 0;
            }
            gnss.insert(gnss.end(), bytes.begin() + used, bytes.end());
            break;
        }
        default: // user mode cancels what it has pending
            if (parkedLength != 0) {
                Check(host::IoCancelRequests(com.handles[1]) == STATUS_SUCCESS);
                EndParkedRead(com, STATUS_CANCELLED, {});
                parkedLength = 0;
            }
            break;
        }
    }
    if (parkedLength != 0) {
        Check(host::IoCancelRequests(com.handles[1]) == STATUS_SUCCESS);
        EndParkedRead(com, STATUS_CANCELLED, {});
    }
    Check(Parked(com.device) == 0);
    EmptyGnssRing(com.device);
    host::Quiesce();
    Check(PoolBlocks() == blocks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = Start();
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        ModemIoctl(rig, data + 1, size - 1);
    else
        ComRequests(rig, data + 1, size - 1);
    return 0;
}
