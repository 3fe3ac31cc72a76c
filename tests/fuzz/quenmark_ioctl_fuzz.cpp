// The filter's control device over arbitrary sequences of its four IOCTLs and others, with arbitrary
// input bytes and buffer lengths: every request completes once with the status its lengths call for,
// never reports more output than there was room for, and a pended wait for a mode change ends once,
// by the change, a cancel or the module's going, and is off the module's list afterwards.
//
// Input: records of [op] [input length] [output length] [input bytes...]; op picks the IOCTL (low three
// bits), how a pended wait ends (bits 3-4) and whether the filter has a current module (bit 5).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <host/host.h>
#include <host/io.h>
#include <host/ndis.h>

#include "fuzz_call_thread.h"
#include "quenmark_fuzz_rig.h"

namespace
{

using fuzzcheck::Check;

// One thread kept for the whole run sends the waits, which the I/O manager makes synchronous.
using Waiter = fuzzcheck::CallThread<ULONG, host::IoRawResult>;

host::IoRawResult WaitModeChange(HANDLE device, ULONG outputLength)
{
    host::IoRawResult result;
    result.buffer.resize(outputLength);
    result.status = host::IoDeviceControl(device, IOCTL_FILTER_WAIT_MODE_CHANGE, nullptr, 0, result.buffer.data(),
                                          outputLength, &result.information);
    return result;
}

struct Rig : quenmarkfuzz::Rig {
    HANDLE device = nullptr;
    std::u16string name;
    Waiter* waiter = nullptr;
};

Rig* Start()
{
    Rig* rig = quenmarkfuzz::Start<Rig>();
    Check(host::ndis::BindRestart(rig->edge->Edge()) == NDIS_STATUS_SUCCESS);
    Check(host::IoOpen(u"\\\\.\\KvWwanFilter", &rig->device) == STATUS_SUCCESS);
    rig->name = host::ndis::BindModuleName(rig->edge->Edge());
    rig->waiter = new Waiter([device = rig->device](ULONG length) { return WaitModeChange(device, length); });
    return rig;
}

bool Queued(PFILTER_MODULE_CONTEXT module)
{
    NdisAcquireSpinLock(&module->PublishLock);
    bool queued = !IsListEmpty(&module->ModeIrpList);
    NdisReleaseSpinLock(&module->PublishLock);
    return queued;
}

void Restart(Rig* rig, const std::vector<UCHAR>& input)
{
    host::IoRawResult result =
        host::IoDeviceControlRaw(rig->device, IOCTL_FILTER_RESTART_INSTANCE, input.data(), input.size(), 0);
    Check(result.status == STATUS_SUCCESS && result.information == 0);
    host::Quiesce();
    // A restart it asked for has run to its end: the module is running again.
    Check(host::ndis::BindState(rig->edge->Edge()) == host::ndis::ModuleState::Running);
}

void Enumerate(Rig* rig, ULONG outputLength)
{
    host::IoRawResult result = host::IoDeviceControlRaw(rig->device, IOCTL_FILTER_ENUM_INSTANCES, nullptr, 0, outputLength);
    USHORT length = USHORT(rig->name.size() * sizeof(char16_t));
    ULONG needed = sizeof(USHORT) + length;
    Check(result.information == needed);
    if (outputLength < needed) {
        Check(result.status == STATUS_BUFFER_TOO_SMALL);
        return;
    }
    Check(result.status == STATUS_SUCCESS);
    Check(memcmp(result.buffer.data(), &length, sizeof(length)) == 0);
    Check(memcmp(result.buffer.data() + sizeof(length), rig->name.data(), length) == 0);
}

void GetMode(Rig* rig, ULONG outputLength, bool present)
{
    host::IoRawResult result = host::IoDeviceControlRaw(rig->device, IOCTL_FILTER_GET_WORKING_MODE, nullptr, 0, outputLength);
    if (!present || outputLength < sizeof(ULONG)) {
        Check(result.status == (present ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER));
        Check(result.information == 0);
        return;
    }
    Check(result.status == STATUS_SUCCESS && result.information == sizeof(ULONG));
    ULONG mode;
    memcpy(&mode, result.buffer.data(), sizeof(mode));
    Check(mode == rig->module->WorkingMode);
}

void Wait(Rig* rig, ULONG outputLength, bool present, uint8_t end)
{
    PFILTER_MODULE_CONTEXT module = rig->module;
    rig->waiter->Send(outputLength);
    // It either pends on the module's list or is refused at once.
    while (!rig->waiter->Done() && !Queued(module))
        std::this_thread::yield();
    bool pended = present && outputLength >= sizeof(ULONG);
    if (!pended) {
        host::IoRawResult result = rig->waiter->Result();
        Check(result.status == (present ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER));
        Check(result.information == 0);
        return;
    }
    Check(!rig->waiter->Done());
    NTSTATUS expected;
    ULONG published = 0;
    switch (end % 3) {
    case 0: {
        ULONG mode = module->PublishedMode == WORKING_MODE_NORMAL ? WORKING_MODE_RESTRICTED : WORKING_MODE_NORMAL;
        FilterSetWorkingMode(module, mode);
        published = module->PublishedMode;
        expected = STATUS_SUCCESS;
        break;
    }
    case 1:
        Check(host::IoCancelRequests(rig->device) == STATUS_SUCCESS);
        expected = STATUS_CANCELLED;
        break;
    default:
        FilterCompletePendedModeIrps(module); // as the module's going does
        expected = STATUS_DEVICE_NOT_READY;
        break;
    }
    host::IoRawResult result = rig->waiter->Result();
    Check(result.status == expected);
    Check(!Queued(module));
    if (expected != STATUS_SUCCESS) {
        Check(result.information == 0);
        return;
    }
    Check(result.information == sizeof(ULONG));
    ULONG mode;
    memcpy(&mode, result.buffer.data(), sizeof(mode));
    Check(mode == published);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = Start();
    size_t at = 0;
    while (size - at >= 3) {
        uint8_t op = data[at];
        // The lengths reach past a byte, so the enumeration's full answer and the mode's four bytes are
        // both on either side of them.
        size_t inputLength = std::min<size_t>(data[at + 1], size - at - 3);
        ULONG outputLength = data[at + 2];
        // An exact copy, so a read past the request's input is a read past the allocation.
        std::vector<UCHAR> input(data + at + 3, data + at + 3 + inputLength);
        at += 3 + inputLength;
        bool present = (op & 0x20) == 0;
        // No current module: as between a detach and the next attach.
        if (!present) {
            NdisAcquireSpinLock(&FilterListLock);
            CurrentModule = nullptr;
            NdisReleaseSpinLock(&FilterListLock);
        }
        switch (op & 0x7) {
        case 0:
            Restart(rig, input);
            break;
        case 1:
            Enumerate(rig, outputLength);
            break;
        case 2:
            GetMode(rig, outputLength, present);
            break;
        case 3:
        case 4:
            Wait(rig, outputLength, present, uint8_t(op >> 3));
            break;
        default: {
            // Any other code is taken and answered with nothing.
            ULONG code = 0x170000 | (ULONG(op) << 4) | (inputLength & 0xF);
            if (code == IOCTL_FILTER_RESTART_INSTANCE || code == IOCTL_FILTER_ENUM_INSTANCES ||
                code == IOCTL_FILTER_GET_WORKING_MODE || code == IOCTL_FILTER_WAIT_MODE_CHANGE)
                break;
            host::IoRawResult result = host::IoDeviceControlRaw(rig->device, code, input.data(), input.size(), outputLength);
            Check(result.status == STATUS_SUCCESS && result.information == 0);
            break;
        }
        }
        if (!present) {
            NdisAcquireSpinLock(&FilterListLock);
            CurrentModule = rig->module;
            NdisReleaseSpinLock(&FilterListLock);
        }
    }
    host::Quiesce();
    quenmarkfuzz::EndInput(*rig);
    return 0;
}
