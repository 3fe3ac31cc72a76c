// The COM port driver under arbitrary sequences of device controls, pushes, reads and writes on one
// port: the driver runs in its host process on a simulated child (a 1 MiB ring, reads that return at
// once until told otherwise), an application holds its handle and the miniport its kernel-mode target.
// The target keeps a model of the ring and of the reads waiting in the driver, and checks that every
// byte read is a byte pushed and kept, in order; that a push serves waiting reads oldest first and is
// kept only whole and below the free space; that no request reports more output than its buffer has;
// that every write reaches the child byte for byte or fails with the child's status; and that only one
// application at a time holds the port. The sanitizers watch the ring's copies.
//
// The rig is built once per process; each input leaves the port as it found it (no waiting reads, an
// empty ring, reads not waiting, registers at zero, a child that completes writes).
//
// Input: a sequence of operations; each takes one byte for its kind and then what it needs (sizes
// little-endian; content from the input where it says so, zeros when the input runs out).
#include "fuzz_check.h"
#include "fuzz_host_rig.h"
#include "fuzz_reader.h"

#include "vandrel_rig.h"

#include <host/host.h>
#include <host/io.h>
#include <host/recycled.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace
{

using fuzzcheck::Check;
using vandreltest::Child;
using vandreltest::Port;

constexpr size_t kRing = 1048576; // ModemTraceSize 1
constexpr size_t kMostWaiting = 8;

struct Rig {
    Child child{u"PCI\\VID_8087&PID_0B60"};
    Port port{u"COM3"}; // the first port name the class installer gives
};

Rig& TheRig()
{
    return fuzzcheck::HostRig<Rig>([] {
        auto* rig = new Rig;
        rig->child.SetDriverValue(u"ModemTraceSize", 1);
        Check(rig->child.Add() == STATUS_SUCCESS);
        Check(rig->port.Open() == STATUS_SUCCESS);
        return rig;
    });
}

// The input, read front to back, with the lengths of the port's large operations.
class Input : public fuzzcheck::Reader
{
  public:
    using Reader::Reader;
    // A length up to `most`, most often below 64 KiB: a megabyte's push or read costs the host and the
    // sanitizers as much as a hundred short operations, so only a selector byte of 0xFF takes one (three
    // bytes of length, up to the whole ring and a byte more).
    size_t Length(size_t most)
    {
        return Take(1) == 0xFF ? Take(3) % (most + 1) : std::min<size_t>(Take(2), most);
    }
};

// A read the miniport's target sends without waiting for it, as a second reader of the port would.
struct SentRead {
    size_t length = 0;
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> bytes;
    int completions = 0;
};

void ReadDone(WDFREQUEST done, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    auto* read = static_cast<SentRead*>(context);
    read->information = params->IoStatus.Information;
    size_t length = 0;
    auto* bytes = static_cast<const UCHAR*>(WdfMemoryGetBuffer(read->memory, &length));
    Check(read->information <= length);
    read->bytes.assign(bytes, bytes + read->information);
    read->completions++;
    read->request = nullptr;
    read->status = params->IoStatus.Status;
    WdfObjectDelete(done);
}

std::unique_ptr<SentRead> SendRead(WDFIOTARGET target, size_t length)
{
    auto read = std::make_unique<SentRead>();
    read->length = length;
    WDFREQUEST request;
    Check(NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request)));
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    PVOID buffer;
    Check(NT_SUCCESS(
        WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x64616552u, length, &read->memory, &buffer)));
    Check(NT_SUCCESS(WdfIoTargetFormatRequestForRead(target, request, read->memory, nullptr, nullptr)));
    read->request = request;
    WdfRequestSetCompletionRoutine(request, ReadDone, read.get());
    Check(WdfRequestSend(request, target, WDF_NO_SEND_OPTIONS));
    return read;
}

// Bytes for large pushes, made once: a slice shifted or repeated against another shows.
const std::vector<UCHAR>& PatternStream()
{
    static const std::vector<UCHAR> stream = vandreltest::Pattern(2 * kRing + 2);
    return stream;
}

// Lets the driver's host and the completions run until everything waits again.
void Settle()
{
    host::ClockAdvance(0);
}

// The bytes the ring should hold, oldest first.
class Held
{
  public:
    bool empty() const { return head_ == bytes_.size(); }
    size_t size() const { return bytes_.size() - head_; }
    const UCHAR* data() const { return bytes_.data() + head_; }
    void Append(const UCHAR* from, size_t count)
    {
        if (bytes_.size() + count > bytes_.capacity() && head_ != 0) { // drop what was read before growing
            bytes_.erase_front(head_);
            head_ = 0;
        }
        bytes_.append(from, count);
    }
    void Drop(size_t count)
    {
        head_ += count;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
    }

  private:
    host::RecycledBytes bytes_; // a ring's worth, on pages used before
    size_t head_ = 0;
};

// What the port should hold and do.
struct Model {
    Held ring;
    bool pendReads = false;
    std::deque<std::unique_ptr<SentRead>> waiting; // oldest first
    ULONG baudRate = 0;
    ULONG modemControl = 0;
    ULONG waitMask = 0;
    NTSTATUS childFails = STATUS_SUCCESS;
    bool childHangs = false;
    bool registersSet = false;
    bool childSet = false;
    size_t stream = 0; // where the next large push starts in the pattern

    void Pushed(const UCHAR* bytes, size_t length)
    {
        size_t at = 0;
        while (at < length && !waiting.empty()) {
            std::unique_ptr<SentRead> read = std::move(waiting.front());
            waiting.pop_front();
            size_t count = std::min(read->length, length - at);
            Check(read->completions == 1 && read->status == STATUS_SUCCESS && read->information == count);
            Check(count == 0 || memcmp(read->bytes.data(), bytes + at, count) == 0);
            at += count;
        }
        size_t rest = length - at;
        if (rest != 0 && rest < kRing - ring.size())
            ring.Append(bytes + at, rest);
    }
    // A read of `length` bytes that completed at once: the oldest bytes of the ring, as many as there are.
    void Took(NTSTATUS status, std::span<const UCHAR> bytes, size_t length)
    {
        if (ring.empty()) {
            Check(status == STATUS_SUCCESS && bytes.empty());
            return;
        }
        if (length == 0) { // no buffer to copy into: refused, nothing taken
            Check(!NT_SUCCESS(status));
            return;
        }
        size_t count = std::min(length, ring.size());
        Check(status == STATUS_SUCCESS && bytes.size() == count);
        Check(memcmp(bytes.data(), ring.data(), count) == 0);
        ring.Drop(count);
    }
    // Bytes a push can place: what the waiting reads take and the ring's free space.
    size_t Room() const
    {
        size_t room = kRing - ring.size();
        for (const auto& read : waiting)
            room += read->length;
        return room;
    }
    void StillWaiting() const
    {
        for (const auto& read : waiting)
            Check(read->completions == 0 && read->status == STATUS_PENDING);
    }
};

void Push(Rig& rig, Model& model, const UCHAR* bytes, size_t length)
{
    NTSTATUS status = rig.port.Push(bytes, length);
    if (!model.waiting.empty())
        Settle(); // the reads it served complete on the host's threads
    Check(status == (length == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS));
    model.Pushed(bytes, length);
}

void ReadFromMiniport(Rig& rig, Model& model, size_t length)
{
    if (model.ring.empty() && model.pendReads && model.waiting.size() >= kMostWaiting)
        return;
    std::unique_ptr<SentRead> read = SendRead(rig.port.Target(), length);
    Settle();
    if (model.ring.empty() && model.pendReads) {
        model.waiting.push_back(std::move(read));
        return;
    }
    Check(read->completions == 1);
    model.Took(read->status, read->bytes, length);
}

void ReadFromApplication(Rig& rig, Model& model, size_t length)
{
    if (model.ring.empty() && model.pendReads)
        return; // it would wait, and so would this thread
    // The application's buffer is its own, never the driver's: reused, it spares the host fresh pages.
    static host::RecycledBytes buffer;
    buffer.resize_for_overwrite(length); // only the bytes the read reports are looked at
    ULONG_PTR read = 0;
    NTSTATUS status = host::IoRead(rig.port.Handle(), buffer.data(), length, &read);
    model.Took(status, std::span<const UCHAR>(buffer.data(), NT_SUCCESS(status) ? read : 0), length);
}

struct Code {
    ULONG code;
    size_t in;  // input record the code takes
    size_t out; // output record the code fills
};

// The device's codes, and a few beside them.
const Code kCodes[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, 0, 0},
    {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0},
    {0x1B0018, 0, 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},
    {IOCTL_SERIAL_SET_DTR, 0, 0},
    {IOCTL_SERIAL_CLR_DTR, 0, 0},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0},
    {IOCTL_SERIAL_SET_RTS, 0, 0},
    {IOCTL_SERIAL_CLR_RTS, 0, 0},
    {IOCTL_SERIAL_SET_XOFF, 0, 0},
    {IOCTL_SERIAL_SET_XON, 0, 0},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},
    {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
    {IOCTL_SERIAL_PURGE, 0, 0},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
    {IOCTL_SERIAL_GET_CHARS, 0, 0},
    {IOCTL_SERIAL_SET_CHARS, 0, 0},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, 0},
    {IOCTL_SERIAL_SET_HANDFLOW, 0, 0},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},
    {0x1B0070, 0, 0},
    {0x1B0090, 0, 0},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, 4, 0},
    {IOCTL_COM_PUSH_DATA, 0, 0},
    {IOCTL_COM_PEND_READS_ON, 0, 0},
    {IOCTL_COM_PEND_READS_OFF, 0, 0},
};

// The table's entry for a code, or nullptr.
const Code* Entry(ULONG code)
{
    auto it =
        std::find_if(std::begin(kCodes), std::end(kCodes), [code](const Code& c) { return c.code == code; });
    return it == std::end(kCodes) ? nullptr : it;
}

bool Known(ULONG code)
{
    if (code == IOCTL_SERIAL_SET_BREAK_ON || code == IOCTL_SERIAL_SET_BREAK_OFF || code == 0x1B0018)
        return false;
    if (code >= 0x1B0070 && code <= 0x1B0090)
        return false;
    return Entry(code) != nullptr;
}

ULONG Dword(const std::vector<UCHAR>& bytes)
{
    ULONG value;
    memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

void Control(Rig& rig, Model& model, Input& in)
{
    ULONG pick = in.Take(1);
    Code code = pick < std::size(kCodes) ? kCodes[pick] : Code{in.Take(4), 0, 0};
    // A code given whole may be one of the table's: its buffers are that entry's.
    if (const Code* entry = Entry(code.code))
        code = *entry;
    std::vector<UCHAR> input = in.Fill(in.Take(1) % 64);
    size_t outLength = in.Take(1) % 32;
    host::IoRawResult result =
        host::IoDeviceControlRaw(rig.port.Handle(), code.code, input.data(), input.size(), outLength);
    if (code.code == IOCTL_COM_PUSH_DATA && !model.waiting.empty())
        Settle(); // the reads it served complete on the host's threads
    // Nothing reports more output than its buffer holds, and a setter reports none.
    if (!NT_ERROR(result.status)) {
        Check(result.information <= outLength);
        if (code.out == 0)
            Check(result.information == 0);
    }
    if (!Known(code.code)) {
        Check(result.status == STATUS_INVALID_PARAMETER);
        return;
    }
    if (input.size() < code.in || outLength < code.out) {
        Check(!NT_SUCCESS(result.status));
        return;
    }
    switch (code.code) {
    case IOCTL_COM_PUSH_DATA:
        Check(result.status == (input.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS));
        model.Pushed(input.data(), input.size());
        return;
    case IOCTL_COM_PEND_READS_ON:
    case IOCTL_COM_PEND_READS_OFF:
        model.pendReads = code.code == IOCTL_COM_PEND_READS_ON;
        break;
    case IOCTL_SERIAL_SET_BAUD_RATE:
        model.baudRate = Dword(input);
        model.registersSet = true;
        break;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        model.modemControl = Dword(input);
        model.registersSet = true;
        break;
    case IOCTL_SERIAL_SET_WAIT_MASK:
        model.waitMask = Dword(input);
        model.registersSet = true;
        break;
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_TIMEOUTS:
        Check(result.status == STATUS_SUCCESS || result.status == STATUS_INVALID_PARAMETER);
        return;
    default:
        break;
    }
    Check(result.status == STATUS_SUCCESS);
    Check(result.information == code.out);
    switch (code.code) {
    case IOCTL_SERIAL_GET_BAUD_RATE:
        Check(Dword(result.buffer) == model.baudRate);
        break;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        Check(Dword(result.buffer) == model.modemControl);
        break;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        Check(Dword(result.buffer) == model.waitMask);
        break;
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        SERIAL_STATUS status;
        memcpy(&status, result.buffer.data(), sizeof(status));
        Check(status.AmountInInQueue == model.ring.size());
        break;
    }
    default:
        break;
    }
}

void Write(Rig& rig, Model& model, Input& in)
{
    std::vector<UCHAR> bytes = in.Fill(in.Take(2) % 8192);
    ULONG_PTR written = 0;
    NTSTATUS status = host::IoWrite(rig.port.Handle(), bytes.data(), bytes.size(), &written);
    std::string reached = rig.child.TakeWritten();
    if (bytes.empty()) {
        Check(status == STATUS_SUCCESS && written == 0 && reached.empty());
    } else if (model.childHangs) {
        Check(status == STATUS_IO_TIMEOUT && reached.empty());
    } else if (model.childFails != STATUS_SUCCESS) {
        Check(status == model.childFails && reached.empty());
    } else {
        Check(status == STATUS_SUCCESS && written == bytes.size());
        Check(reached.size() == bytes.size() && memcmp(reached.data(), bytes.data(), bytes.size()) == 0);
    }
}

void SetChild(Rig& rig, Model& model, ULONG mode)
{
    model.childSet = true;
    model.childHangs = mode == 1;
    model.childFails = mode == 2 ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
    rig.child.hang = model.childHangs;
    rig.child.fail = model.childFails;
}

void CancelWaiting(Model& model, size_t index)
{
    auto at = model.waiting.begin() + ptrdiff_t(index);
    std::unique_ptr<SentRead> read = std::move(*at);
    model.waiting.erase(at);
    WdfRequestCancelSentRequest(read->request);
    Settle();
    Check(read->completions == 1 && read->status == STATUS_CANCELLED && read->information == 0);
}

// One application at a time: a second open is refused until the first handle is closed, and the open
// after the close is served (the port's own handle, opened again).
void Reopen(Rig& rig)
{
    HANDLE second = nullptr;
    Check(host::IoOpen(u"\\\\.\\COM3", &second) == STATUS_UNSUCCESSFUL);
    Check(rig.port.Reopen() == STATUS_SUCCESS);
}

// Puts back what the input changed, as the next input expects the port, checking what it still held.
void Reset(Rig& rig, Model& model)
{
    while (!model.waiting.empty())
        CancelWaiting(model, 0);
    ULONG_PTR returned;
    if (model.pendReads) {
        Check(rig.port.Control(IOCTL_COM_PEND_READS_OFF, nullptr, 0, nullptr, 0, &returned) ==
              STATUS_SUCCESS);
        model.pendReads = false;
    }
    if (!model.ring.empty())
        ReadFromApplication(rig, model, model.ring.size());
    Check(model.ring.empty() && rig.port.InQueue() == 0);
    ULONG zero = 0;
    if (model.registersSet)
        for (ULONG code :
             {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_MODEM_CONTROL, IOCTL_SERIAL_SET_WAIT_MASK})
            Check(rig.port.Control(code, &zero, sizeof(zero), nullptr, 0, &returned) == STATUS_SUCCESS);
    if (model.childSet)
        SetChild(rig, model, 0);
}

} // namespace

#if WWAN_LIBFUZZER
// Every input ends with a few more blocks held than it started with: the host keeps its books on each
// completed request and re-arms the port's idle timer after it, freeing the previous input's on the
// way. libFuzzer would take that for a leak after each input and scan the whole heap, the ring
// included, at a hundred times the cost of the input. What the driver allocates belongs to its device
// and stays reachable, so the per-input check finds nothing there; it is off unless asked for.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; i++)
        if (strncmp((*argv)[i], "-detect_leaks=", 14) == 0)
            return 0;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char off[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, off);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}
#endif

// A push or read of up to the whole ring is one operation: a few dozen reach every state of the ring and
// of the waiting reads a longer sequence does.
constexpr int kOpsPerInput = 32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    Model model;
    Input in(data, size);
    for (int op = 0; op < kOpsPerInput && !in.Done(); op++) {
        switch (in.Take(1) % 9) {
        case 0: {
            std::vector<UCHAR> bytes = in.Fill(in.Take(1));
            Push(rig, model, bytes.data(), bytes.size());
            break;
        }
        case 1: { // a large push: pattern bytes, up to a ring and a byte more
            // Past what the waiting reads take and the ring's free space, a push is dropped whole however
            // long it is: a byte beyond that reaches all a longer one does, without its copying.
            size_t length = std::min(in.Length(kRing + 1), model.Room() + 1);
            const std::vector<UCHAR>& pattern = PatternStream();
            size_t from = model.stream % (pattern.size() - length + 1);
            model.stream += length;
            Push(rig, model, pattern.data() + from, length);
            break;
        }
        case 2:
            ReadFromMiniport(rig, model, 1 + in.Take(2));
            break;
        case 3: { // up to a ring and a byte more
            // The driver copies what the ring holds, at most: a read longer than that by more than a byte
            // reaches nothing a shorter one does not, but costs the host and the sanitizers buffers of its
            // length.
            ReadFromApplication(rig, model, std::min(in.Length(kRing + 1), model.ring.size() + 1));
            break;
        }
        case 4:
            Control(rig, model, in);
            break;
        case 5:
            Write(rig, model, in);
            break;
        case 6:
            SetChild(rig, model, in.Take(1) % 3);
            break;
        case 7: {
            ULONG index = in.Take(1);
            if (!model.waiting.empty())
                CancelWaiting(model, index % model.waiting.size());
            break;
        }
        default:
            Reopen(rig);
            break;
        }
        model.StillWaiting();
    }
    Reset(rig, model);
    return 0;
}
