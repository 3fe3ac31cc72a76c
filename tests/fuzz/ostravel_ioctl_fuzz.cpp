// The bridge driver's IOCTL inputs and the library's descriptors, interleaved with pulls and reads: the
// bridge runs in its host process below a plain function driver, over the recording library, and every
// write, read, pull or other code of an input takes its sizes and bytes from the fuzzer. Invariants: no
// crash, no copy outside a buffer (the sanitizers watch: every buffer has exactly its announced size),
// no pull completed with more than its output buffer, every held request completed exactly once, and
// after each input the bridge drains back to empty.
//
// One device serves the whole run; each input ends by cancelling what it holds and draining the queues
// it filled, so the next starts from the same empty bridge.
//
// Input: a sequence of operations; each takes one byte for its kind, two for a size and as many bytes
// as it needs for content (zeros when the input runs out).
#include "fuzz_check.h"
#include "fuzz_reader.h"
#include "fuzz_host_rig.h"

#include <host/files.h>
#include <host/loader.h>
#include <host/umdf.h>

#include "bridge_top.h"
#include "sim/install/ostravel_install.h"
#include "recording_library.h"

#include <host/host.h>
#include <host/pnp.h>

#include <wdf.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace
{

using bridgetop::Bytes;
using fuzzcheck::Check;
using fuzzcheck::Reader;

constexpr std::u16string_view kInstance = u"TEST\\OSTRAVELFUZZ\\0";

WDFDEVICE g_top = nullptr;

NTSTATUS TopDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_top);
}

NTSTATUS TopEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TopDeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

struct Bridge {
    recording::State* library = nullptr;
    WDFIOTARGET target = nullptr;
};

// The host, the installation, the library's state and the device, once per run; the device is removed
// before the host shuts down.
struct Rig {
    Bridge bridge;
    ~Rig() { Check(host::PnpRemoveDevice(kInstance) == STATUS_SUCCESS); }
};

Rig* MakeRig()
{
    static host::FilesTemporarySandbox sandbox;
    std::filesystem::path placed = sim::install::PlaceBridgeLibrary(WWAN_RECORDING_LIBRARY_IMAGE);
    Check(!placed.empty());
    Check(sim::install::RegisterOstravel(WWAN_OSTRAVEL_IMAGE) == STATUS_SUCCESS);
    void* handle = dlopen(placed.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    auto state = reinterpret_cast<recording::State* (*)()>(dlsym(handle, "RecordingLibraryState"));
    Check(state != nullptr);
    host::DriverRegisterBuiltin(u"OstravelFuzzTop", TopEntry);
    Check(host::umdf::InstallLowerFilter(u"TEST\\OSTRAVELFUZZ", u"OstravelFuzzTop", sim::install::kOstravelService) ==
          STATUS_SUCCESS);
    auto* rig = new Rig;
    Bridge& bridge = rig->bridge;
    bridge.library = state();
    bridge.library->Reset();
    Check(host::PnpAddDevice({std::u16string(kInstance), {u"TEST\\OSTRAVELFUZZ"}, {}}) == STATUS_SUCCESS);
    bridge.target = WdfDeviceGetIoTarget(g_top);
    // Records of kinds 4 to 7 reach the library once its open has returned.
    for (int i = 0; i < 1000 && bridge.library->Calls().size() < 5; i++) {
        LARGE_INTEGER step;
        step.QuadPart = -bridgetop::kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    Check(bridge.library->Calls().size() >= 5);
    return rig;
}

// The pull outstanding, if any: completed once, never with more than its buffer. A host thread may
// complete it meanwhile: its status is read as the completion publishes it, the rest only after it.
void CheckPull(const bridgetop::Pull& pull, ULONG size)
{
    if (__atomic_load_n(&pull.status, __ATOMIC_ACQUIRE) == STATUS_PENDING)
        return;
    Check(pull.completions == 1);
    Check(pull.information <= size);
}

// What the input holds (the pull, a request of another code) is cancelled when it is still pending:
// each is completed exactly once.
void Settle(Bridge& bridge, std::unique_ptr<bridgetop::Pull>& pull, ULONG size)
{
    if (!pull)
        return;
    if (__atomic_load_n(&pull->status, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
        WdfIoTargetPurge(bridge.target, WdfIoTargetPurgeIoAndWait);
        Check(WdfIoTargetStart(bridge.target) == STATUS_SUCCESS);
        Check(bridgetop::Completed(*pull));
    }
    CheckPull(*pull, size);
    pull.reset();
}

// The library's read: its status, and the element's size in `length`.
NTSTATUS Read(recording::ReadCallback read, ULONG capacity, int* length)
{
    Bytes buffer(capacity);
    CIDTransportDescriptor descriptor = {{1, 1, capacity, 0}, capacity == 0 ? nullptr : buffer.data()};
    *length = 0;
    return NTSTATUS(read(0, &descriptor, length));
}

// Everything the input queued goes: the library reads what waits for it, the miniport pulls what waits
// for it, and modem I/O is awake again if the input left it asleep. Each queue holds a bounded number of
// elements.
void Drain(Bridge& bridge, bool asleep)
{
    constexpr int kMostElements = 1 << 16;
    int length;
    for (recording::ReadCallback read : {bridge.library->readHost, bridge.library->readModem}) {
        int reads = 0;
        while (NT_SUCCESS(Read(read, 0x10000, &length)) && length > 0)
            Check(++reads < kMostElements);
    }
    for (int pulls = 0;; pulls++) {
        Check(pulls < kMostElements);
        bridgetop::Pull pull;
        Check(bridgetop::SendPull(bridge.target, &pull, 0x10000));
        if (__atomic_load_n(&pull.status, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
            WdfIoTargetPurge(bridge.target, WdfIoTargetPurgeIoAndWait);
            Check(WdfIoTargetStart(bridge.target) == STATUS_SUCCESS);
            Check(bridgetop::Completed(pull) && pull.completions == 1);
            break;
        }
        CheckPull(pull, 0x10000);
    }
    if (asleep)
        bridgetop::Write(bridge.target, IOCTL_IHV_MODEM_AWAKE, {});
    std::lock_guard<std::mutex> guard(bridge.library->lock);
    bridge.library->events.clear();
}

// The bridge holds one pull and one other request at a time: a few dozen operations reach every
// interleaving a longer sequence does.
constexpr int kOpsPerInput = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bridge& bridge = fuzzcheck::HostRig<Rig>(MakeRig).bridge;
    recording::State& library = *bridge.library;
    Reader in(data, size);
    std::unique_ptr<bridgetop::Pull> pull;
    ULONG pullSize = 0;
    std::unique_ptr<bridgetop::Pull> other;
    int element;
    bool asleep = false;
    for (int ops = 0; ops < kOpsPerInput && !in.Done(); ops++) {
        ULONG op = in.Take(1) % 9;
        ULONG length = in.Take(2) % 0x1100;
        switch (op) {
        case 0:
        case 1: { // a write of any header and length
            Bytes input = in.Fill(length);
            bridgetop::Write(bridge.target, op == 0 ? IOCTL_IHV_WRITE_CID_REQUEST : IOCTL_IHV_WRITE_VENDOR_MESSAGE, input);
            break;
        }
        case 2: // a pull, one at a time
            Settle(bridge, pull, pullSize);
            pull = std::make_unique<bridgetop::Pull>();
            pullSize = length + 1;
            Check(bridgetop::SendPull(bridge.target, pull.get(), pullSize));
            break;
        case 3:
            Read(library.readHost, length, &element);
            break;
        case 4:
            Read(library.readModem, length, &element);
            break;
        case 8: { // any other code, with an output buffer of `length` + 1 bytes: held until cancelled
            Settle(bridge, other, 0);
            ULONG code = in.Take(4);
            if (code == IOCTL_IHV_READ_MESSAGE || code == IOCTL_IHV_WRITE_CID_REQUEST ||
                code == IOCTL_IHV_WRITE_VENDOR_MESSAGE || code == IOCTL_IHV_MODEM_AWAKE ||
                code == IOCTL_IHV_MODEM_SLEEP)
                break;
            other = std::make_unique<bridgetop::Pull>();
            Check(bridgetop::SendPull(bridge.target, other.get(), length + 1, code));
            break;
        }
        case 5:
        case 6: { // the library's write: its message of `length` bytes, any route, length argument
            Bytes message = in.Fill(length);
            ULONG route = in.Take(1) % 3;
            int argument = int(in.Take(2));
            CIDTransportDescriptor descriptor = {{route, 1, length, 0}, length == 0 ? nullptr : message.data()};
            (op == 5 ? library.writeHost : library.writeModem)(1, &descriptor, argument);
            break;
        }
        default:
            asleep = length % 2 == 0;
            bridgetop::Write(bridge.target, asleep ? IOCTL_IHV_MODEM_SLEEP : IOCTL_IHV_MODEM_AWAKE, {});
            break;
        }
        if (pull)
            CheckPull(*pull, pullSize);
    }
    Settle(bridge, pull, pullSize);
    Settle(bridge, other, 0);
    Drain(bridge, asleep);
    return 0;
}
