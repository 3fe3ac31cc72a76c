// Arbitrary messages through both session lookups over eight registered net links: nothing is read or
// written outside the message's length or its buffer (the buffer is exactly as large as it says), and
// the session table keeps its invariant after each message.
//
// Input: byte 0 picks the lookup (bit 0: request), whether the links' net devices open (bit 1), whether
// the modem was reported ready (bit 2), and whether MessageLength is the message's own field (bit 3)
// or the buffer's size; byte 1 cuts that many bytes off the buffer; the rest is the message.
#include <cstdint>
#include <cstring>
#include <memory>

#include "../taluvo/net_link_stubs.h"
#include "IpcContext.h"
#include "MbimSession.h"
#include "fuzz_check.h"
#include "taluvo_fuzz_device.h"

namespace
{

taluvotest::StubNetDevices<8>* g_links = nullptr;

void Setup()
{
    PMBB_DEVICE_CONTEXT modem = taluvofuzz::StartModemDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = NULL;
    fuzzcheck::Check(NT_SUCCESS(WdfObjectAllocateContext(modem->Device, &attributes, &allocated)));
    auto* ipc = static_cast<PIPC_CONTEXT>(allocated);
    ipc->Device = modem->Device;
    InitializeListHead(&ipc->SioFunctions);
    InitializeListHead(&ipc->NetLinks);
    fuzzcheck::Check(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ipc->ListLock)));
    g_links = new taluvotest::StubNetDevices<8>();
    fuzzcheck::Check(g_links->AddAll() == 0);
    fuzzcheck::Check(modem->SessionRecord.NetLinkEntry == g_links->Entry());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    if (size < 2 || size > 4096)
        return 0;
    const uint8_t control = data[0];
    const size_t cut = data[1];
    data += 2;
    size -= 2;
    const size_t bufferSize = cut < size ? size - cut : 0;
    std::unique_ptr<UCHAR[]> buffer(new UCHAR[bufferSize == 0 ? 1 : bufferSize]);
    if (bufferSize != 0)
        memcpy(buffer.get(), data, bufferSize);

    for (taluvotest::StubNetDevice& stub : g_links->stubs)
        stub.openResult = (control & 2) ? -5 : 0;
    PIPC_PORT_FUNCTION entry = g_links->Entry();
    // The ready report moves a registered entry on; an open one stays open.
    if (control & 4) {
        if (entry->State == IPC_FN_STATE_REGISTERED)
            entry->State = IPC_FN_STATE_CONNECTED;
    } else if (entry->State != IPC_FN_STATE_OPEN) {
        entry->State = IPC_FN_STATE_REGISTERED;
    }
    ULONG length = (ULONG)bufferSize;
    if ((control & 8) && bufferSize >= 8)
        memcpy(&length, buffer.get() + 4, sizeof(length));

    MBIM_SESSION_RECORD view = {NULL, bufferSize != 0 ? buffer.get() : NULL, (ULONG)bufferSize, length};
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    if (control & 1)
        IpcLookupMbimRequest(device, &view);
    else
        IpcLookupMbimResponse(device, &view);

    fuzzcheck::Check(taluvotest::SessionTableFault(g_links->Table()).empty());
    taluvotest::StubNetDevices<8>::TakeCalls();
    return 0;
}
