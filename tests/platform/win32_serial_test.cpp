// The serial-port calls against a device that records every device control it gets and answers each
// code as the test says: the controls each call sends, in order and with their records; how the
// answers become a DCB, COMSTAT and the rest; a failed control ending the call. Also the names of a
// link made in the global namespace, as ports make theirs.
#include <windows.h>

#include <host/io.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/utf.h>
#include <ntddser.h>
#include <wdf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<UCHAR>;

// Copies a record's bytes as they lie in memory, so expected records compare byte for byte with
// what the device received.
template <class Record> Bytes BytesOf(const Record& record)
{
    auto* first = reinterpret_cast<const UCHAR*>(&record);
    return Bytes(first, first + sizeof(record));
}

// One device control as the recorder saw it: its code, the input bytes, and the length of the
// output buffer the caller supplied; equality lets EXPECT_EQ compare whole sequences.
struct Sent {
    ULONG code;
    Bytes input;
    size_t outputLength;
    bool operator==(const Sent&) const = default;
};

// Prints a Sent in hex so a failed comparison shows its code and input bytes readably.
std::ostream& operator<<(std::ostream& out, const Sent& sent)
{
    out << std::hex << "{0x" << sent.code << " in";
    for (UCHAR b : sent.input)
        out << ' ' << unsigned(b);
    return out << " out " << std::dec << sent.outputLength << '}';
}

// What the recorder completes a code with; a default Answer succeeds with no data.
struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output; // none: completed without data
};

// The recording device's state, shared with the test.
struct Recorder {
    // Guards both containers, which the device's queue and the test thread each touch.
    std::mutex lock;
    std::vector<Sent> sent;
    // Answers by control code; a code not listed gets the default Answer.
    std::map<ULONG, Answer> answers;
};
Recorder g_recorder;
// The recorder's device, kept so a test can try to make its link again.
WDFDEVICE g_device;

// Records each control, then completes it with the answer set for its code.
void RecordControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code)
{
    Sent sent{code, {}, outputLength};
    PVOID buffer = nullptr;
    // Input is captured only when the request carries some; otherwise input stays empty.
    if (inputLength != 0 && NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, inputLength, &buffer, nullptr)))
        sent.input.assign(static_cast<UCHAR*>(buffer), static_cast<UCHAR*>(buffer) + inputLength);
    Answer answer;
    {
        // The answer is copied out under the lock, so the completion below works on its own copy
        // while the test may change the map.
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        g_recorder.sent.push_back(sent);
        auto it = g_recorder.answers.find(code);
        if (it != g_recorder.answers.end())
            answer = it->second;
    }
    size_t information = 0;
    // Output is written only if the caller's buffer holds the whole answer; otherwise the request
    // completes with the answer's status and no data.
    if (!answer.output.empty() &&
        NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, answer.output.size(), &buffer, nullptr))) {
        memcpy(buffer, answer.output.data(), answer.output.size());
        information = answer.output.size();
    }
    // The information count is the number of bytes copied, zero when no data was written.
    WdfRequestCompleteWithInformation(request, answer.status, information);
}

// Names the device, gives it a sequential default queue so controls reach RecordControl one at a
// time in the order sent, and links it as \DosDevices\Global\COMREC, which the fixture opens as
// \\.\COMREC.
NTSTATUS RecorderAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\SerialRecorder0");
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    WDFDEVICE device = nullptr;
    if (NT_SUCCESS(status))
        status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = RecordControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // Set only once the queue exists, before the link is made.
    g_device = device;
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\Global\\COMREC");
    return WdfDeviceCreateSymbolicLink(device, &link);
}

NTSTATUS RecorderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, RecorderAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

constexpr std::u16string_view kHardwareId = u"TEST\\SERIALRECORDER";
constexpr std::u16string_view kInstance = u"TEST\\SERIALRECORDER\\0";

class SerialApi : public ::testing::Test
{
  protected:
    // Registers the recorder as a built-in driver, binds it to the test hardware ID, adds a device
    // with that ID and opens the port through its link; an ASSERT failure here skips the test
    // body.
    void SetUp() override
    {
        host::DriverRegisterBuiltin(u"SerialRecorder", RecorderEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kHardwareId, u"SerialRecorder"));
        ASSERT_EQ(STATUS_SUCCESS,
                  host::PnpAddDevice({std::u16string(kInstance), {std::u16string(kHardwareId)}, {}}));
        port_ =
            CreateFileA("\\\\.\\COMREC", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port_);
    }
    // Closes the port before the device is removed, then empties the recorder, whose globals
    // outlive each test.
    void TearDown() override
    {
        if (port_ != INVALID_HANDLE_VALUE)
            CloseHandle(port_);
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        g_recorder.sent.clear();
        g_recorder.answers.clear();
    }

    // Sets the answer for one code, replacing any earlier one.
    static void AnswerWith(ULONG code, Answer answer)
    {
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        g_recorder.answers[code] = std::move(answer);
    }
    // What the device got since the last call.
    static std::vector<Sent> Take()
    {
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        // Returns what was recorded and leaves the list empty.
        return std::exchange(g_recorder.sent, {});
    }

    HANDLE port_ = INVALID_HANDLE_VALUE;
};

// 115200 baud, eight data bits, no parity, one stop bit, binary mode: the base DCB the tests
// adjust.
DCB EightNoneOne()
{
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    return dcb;
}

TEST_F(SerialApi, EachCallSendsItsDeviceControlsInOrder)
{
    DCB lines = EightNoneOne();
    lines.fDtrControl = DTR_CONTROL_ENABLE;
    lines.fRtsControl = RTS_CONTROL_DISABLE;
    lines.fOutxCtsFlow = 1;
    lines.fOutX = 1;
    lines.XonChar = 0x11;
    lines.XoffChar = 0x13;
    lines.EvtChar = '\n';
    lines.XonLim = 100;
    lines.XoffLim = 200;
    DCB handshakes = EightNoneOne();
    handshakes.fDtrControl = DTR_CONTROL_HANDSHAKE;
    handshakes.fRtsControl = RTS_CONTROL_TOGGLE;
    COMMTIMEOUTS timeouts = {1, 2, 3, 4, 5};
    DCB dcb;
    DWORD value;
    COMSTAT stat;

    const Bytes none;
    // SERIAL_LINE_CONTROL bytes in field order: stop bits, parity, word length.
    const Bytes eightNoneOne = {ONESTOPBIT, NOPARITY, 8};
    // fOutxCtsFlow adds SERIAL_CTS_HANDSHAKE to the first field, fOutX becomes
    // SERIAL_AUTO_TRANSMIT, and XonLim and XoffLim carry over as 100 and 200.
    SERIAL_HANDFLOW linesFlow = {0x01 | SERIAL_CTS_HANDSHAKE, SERIAL_AUTO_TRANSMIT, 100, 200};
    // RTS_CONTROL_TOGGLE becomes SERIAL_RTS_MASK in the replace field; no limits are set.
    SERIAL_HANDFLOW handshakeFlow = {0x02, SERIAL_RTS_MASK, 0, 0};
    struct Case {
        const char* call;
        std::function<BOOL(HANDLE)> run;
        std::vector<Sent> sent;
    };
    // Each list is the order its call must send in; SetCommState puts EvtChar fourth in
    // SERIAL_CHARS and adds SET_DTR and CLR_RTS only for lines not under handshake. Query output
    // lengths are record sizes: 4 for a ULONG, 3 for line control, 6 for chars, 16 for handflow,
    // 20 for timeouts and for the status.
    std::vector<Case> cases = {
        {"SetupComm",
         [](HANDLE h) { return SetupComm(h, 4096, 1024); },
         {{IOCTL_SERIAL_SET_QUEUE_SIZE, BytesOf(SERIAL_QUEUE_SIZE{4096, 1024}), 0}}},
        {"SetCommState with DTR on and RTS off",
         [&](HANDLE h) { return SetCommState(h, &lines); },
         {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG(115200)), 0},
          {IOCTL_SERIAL_SET_LINE_CONTROL, eightNoneOne, 0},
          {IOCTL_SERIAL_SET_CHARS, BytesOf(SERIAL_CHARS{0, 0, 0, '\n', 0x11, 0x13}), 0},
          {IOCTL_SERIAL_SET_HANDFLOW, BytesOf(linesFlow), 0},
          {IOCTL_SERIAL_SET_DTR, none, 0},
          {IOCTL_SERIAL_CLR_RTS, none, 0}}},
        {"SetCommState with both lines under handshake",
         [&](HANDLE h) { return SetCommState(h, &handshakes); },
         {{IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(ULONG(115200)), 0},
          {IOCTL_SERIAL_SET_LINE_CONTROL, eightNoneOne, 0},
          {IOCTL_SERIAL_SET_CHARS, Bytes(6), 0},
          {IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handshakeFlow), 0}}},
        {"GetCommState",
         [&](HANDLE h) { return GetCommState(h, &dcb); },
         {{IOCTL_SERIAL_GET_BAUD_RATE, none, 4},
          {IOCTL_SERIAL_GET_LINE_CONTROL, none, 3},
          {IOCTL_SERIAL_GET_CHARS, none, 6},
          {IOCTL_SERIAL_GET_HANDFLOW, none, 16}}},
        {"SetCommTimeouts",
         [&](HANDLE h) { return SetCommTimeouts(h, &timeouts); },
         {{IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts), 0}}},
        {"GetCommTimeouts",
         [&](HANDLE h) { return GetCommTimeouts(h, &timeouts); },
         {{IOCTL_SERIAL_GET_TIMEOUTS, none, 20}}},
        {"SetCommMask",
         [](HANDLE h) { return SetCommMask(h, EV_RXCHAR); },
         {{IOCTL_SERIAL_SET_WAIT_MASK, BytesOf(ULONG(EV_RXCHAR)), 0}}},
        {"GetCommMask",
         [&](HANDLE h) { return GetCommMask(h, &value); },
         {{IOCTL_SERIAL_GET_WAIT_MASK, none, 4}}},
        {"WaitCommEvent",
         [&](HANDLE h) { return WaitCommEvent(h, &value, nullptr); },
         {{IOCTL_SERIAL_WAIT_ON_MASK, none, 4}}},
        {"PurgeComm",
         [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR); },
         {{IOCTL_SERIAL_PURGE, BytesOf(ULONG(PURGE_RXCLEAR | PURGE_TXCLEAR)), 0}}},
        {"ClearCommError",
         [&](HANDLE h) { return ClearCommError(h, &value, &stat); },
         {{IOCTL_SERIAL_GET_COMMSTATUS, none, 20}}},
        {"GetCommModemStatus",
         [&](HANDLE h) { return GetCommModemStatus(h, &value); },
         {{IOCTL_SERIAL_GET_MODEMSTATUS, none, 4}}},
    };
    // Each EscapeCommFunction code maps to one control that carries no input and wants no output.
    const std::pair<DWORD, ULONG> escapes[] = {
        {SETXOFF, IOCTL_SERIAL_SET_XOFF},       {SETXON, IOCTL_SERIAL_SET_XON},
        {SETRTS, IOCTL_SERIAL_SET_RTS},         {CLRRTS, IOCTL_SERIAL_CLR_RTS},
        {SETDTR, IOCTL_SERIAL_SET_DTR},         {CLRDTR, IOCTL_SERIAL_CLR_DTR},
        {RESETDEV, IOCTL_SERIAL_RESET_DEVICE},  {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},
        {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
    };
    // The function is copied into the lambda so each case keeps its own code.
    for (auto [function, code] : escapes)
        cases.push_back({"EscapeCommFunction",
                         [function = function](HANDLE h) { return EscapeCommFunction(h, function); },
                         {{code, none, 0}}});

    // Take empties the record after each case, so every case is checked only against its own
    // controls.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_TRUE(c.run(port_));
        EXPECT_EQ(c.sent, Take());
    }
}

TEST_F(SerialApi, AnswersBecomeTheRecordsAndAnAnswerWithoutDataReadsAsZeros)
{
    AnswerWith(IOCTL_SERIAL_GET_BAUD_RATE, {STATUS_SUCCESS, BytesOf(ULONG(9600))});
    // Answered as stop bits, parity, word length: two stop bits, even parity, seven bits.
    AnswerWith(IOCTL_SERIAL_GET_LINE_CONTROL, {STATUS_SUCCESS, {TWOSTOPBITS, EVENPARITY, 7}});
    SERIAL_CHARS chars = {0x1A, '?', 0, '\r', 0x11, 0x13};
    AnswerWith(IOCTL_SERIAL_GET_CHARS, {STATUS_SUCCESS, BytesOf(chars)});
    // The named flags turn into fOutxDsrFlow, fAbortOnError, fInX, fNull and fTXContinueOnXoff in
    // the expectations below, and XonLim and XoffLim become 10 and 20.
    SERIAL_HANDFLOW flow = {0x02 | SERIAL_DSR_HANDSHAKE | SERIAL_ERROR_ABORT,
                            0x80 | SERIAL_AUTO_RECEIVE | SERIAL_NULL_STRIPPING | SERIAL_XOFF_CONTINUE, 10,
                            20};
    AnswerWith(IOCTL_SERIAL_GET_HANDFLOW, {STATUS_SUCCESS, BytesOf(flow)});
    DCB dcb;
    // Filled with 0xFF so any field the call leaves unwritten shows up.
    memset(&dcb, 0xFF, sizeof(dcb));
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(sizeof(DCB), dcb.DCBlength);
    EXPECT_EQ(9600u, dcb.BaudRate);
    EXPECT_EQ((Bytes{7, EVENPARITY, TWOSTOPBITS}), (Bytes{dcb.ByteSize, dcb.Parity, dcb.StopBits}));
    // BreakChar has no DCB field, so five of the six chars are compared.
    EXPECT_EQ((Bytes{0x1A, '?', '\r', 0x11, 0x13}),
              (Bytes{UCHAR(dcb.EofChar), UCHAR(dcb.ErrorChar), UCHAR(dcb.EvtChar), UCHAR(dcb.XonChar),
                     UCHAR(dcb.XoffChar)}));
    EXPECT_EQ(1u, dcb.fBinary);
    EXPECT_EQ(0u, dcb.fParity);
    EXPECT_EQ(DWORD(DTR_CONTROL_HANDSHAKE), dcb.fDtrControl);
    EXPECT_EQ(DWORD(RTS_CONTROL_HANDSHAKE), dcb.fRtsControl);
    EXPECT_EQ((std::vector<DWORD>{0, 1, 1, 1, 1, 0, 0, 1}),
              (std::vector<DWORD>{dcb.fOutxCtsFlow, dcb.fOutxDsrFlow, dcb.fAbortOnError, dcb.fInX, dcb.fNull,
                                  dcb.fOutX, dcb.fErrorChar, dcb.fTXContinueOnXoff}));
    EXPECT_EQ((std::vector<WORD>{10, 20}), (std::vector<WORD>{dcb.XonLim, dcb.XoffLim}));
    // Drops the four queries so the next Take sees only the SetCommState controls.
    Take();
    // The settings read are the settings sent back.
    ASSERT_TRUE(SetCommState(port_, &dcb));
    std::vector<Sent> sent = Take();
    ASSERT_EQ(4u, sent.size()); // both lines under handshake: no line of their own
    // The chars, BreakChar included, and the handflow go back exactly as answered.
    EXPECT_EQ(BytesOf(chars), sent[2].input);
    EXPECT_EQ(BytesOf(flow), sent[3].input);

    // Errors 0x0C pass through unchanged; the CTS and XOFF-sent hold reasons become fCtsHold and
    // fXoffSent, EofReceived TRUE sets fEof, and the amounts 400 and 3 fill cbInQue and cbOutQue.
    SERIAL_STATUS status = {0x0C, SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_XOFF_SENT, 400, 3, TRUE,
                            FALSE};
    AnswerWith(IOCTL_SERIAL_GET_COMMSTATUS, {STATUS_SUCCESS, BytesOf(status)});
    DWORD errors = 0;
    COMSTAT stat;
    memset(&stat, 0xFF, sizeof(stat));
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_EQ(0x0Cu, errors);
    EXPECT_EQ(
        (std::vector<DWORD>{1, 0, 0, 0, 1, 1, 0, 0, 400, 3}),
        (std::vector<DWORD>{stat.fCtsHold, stat.fDsrHold, stat.fRlsdHold, stat.fXoffHold, stat.fXoffSent,
                            stat.fEof, stat.fTxim, stat.fReserved, stat.cbInQue, stat.cbOutQue}));
    // Both outputs may be null.
    EXPECT_TRUE(ClearCommError(port_, nullptr, nullptr));

    // Nothing answered with data: every field reads zero, whatever the caller's record held.
    {
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        // With no answers every query succeeds with no data.
        g_recorder.answers.clear();
    }
    memset(&dcb, 0xFF, sizeof(dcb));
    ASSERT_TRUE(GetCommState(port_, &dcb));
    DCB zeros = {};
    zeros.DCBlength = sizeof(DCB);
    zeros.fBinary = 1;
    // Only DCBlength and fBinary come from the call itself; every other field comes from answers
    // and so reads zero.
    EXPECT_EQ(BytesOf(zeros), BytesOf(dcb));
    COMMTIMEOUTS timeouts = {7, 7, 7, 7, 7};
    ASSERT_TRUE(GetCommTimeouts(port_, &timeouts));
    EXPECT_EQ(BytesOf(COMMTIMEOUTS{}), BytesOf(timeouts));
    DWORD value = 7;
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type.
    for (auto get : {+[](HANDLE h, DWORD*v) { return GetCommMask(h, v); },
                     +[](HANDLE h, DWORD*v) { return WaitCommEvent(h, v, nullptr); },
                     +[](HANDLE h, DWORD*v) { return GetCommModemStatus(h, v); }}) {
        // Reset before each call so a zero shows that call wrote it.
        value = 7;
        EXPECT_TRUE(get(port_, &value));
        EXPECT_EQ(0u, value);
    }
}

TEST_F(SerialApi, AFailedControlEndsTheCallWithItsErrorAndSendsNoMore)
{
    struct Case {
        ULONG failing;
        NTSTATUS status;
        DWORD error;
        size_t sent;
    };
    // SetCommState with DTR and RTS enabled sends baud, line control, chars, handflow, SET_DTR and
    // SET_RTS in that order; sent counts controls up to and including the failing one, so line
    // control is 2, SET_DTR 5 and SET_RTS 6. Each status maps to its own Win32 error.
    const Case cases[] = {
        {IOCTL_SERIAL_SET_LINE_CONTROL, STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, 2},
        {IOCTL_SERIAL_SET_BAUD_RATE, STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE, 1},
        {IOCTL_SERIAL_SET_DTR, STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT, 5},
        {IOCTL_SERIAL_SET_RTS, STATUS_CANCELLED, ERROR_OPERATION_ABORTED, 6},
    };
    DCB dcb = EightNoneOne();
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.failing);
        AnswerWith(c.failing, {c.status, {}});
        EXPECT_FALSE(SetCommState(port_, &dcb));
        EXPECT_EQ(c.error, GetLastError());
        std::vector<Sent> sent = Take();
        EXPECT_EQ(c.sent, sent.size());
        // The last control sent must be the failing one; the empty check keeps back() off an empty
        // vector.
        EXPECT_EQ(c.failing, sent.empty() ? 0 : sent.back().code);
        // Restores the default success answer so the next case fails only at its own code.
        AnswerWith(c.failing, {});
    }

    // A failed query leaves the caller's record as it was.
    AnswerWith(IOCTL_SERIAL_GET_BAUD_RATE, {STATUS_SUCCESS, BytesOf(ULONG(9600))});
    AnswerWith(IOCTL_SERIAL_GET_CHARS, {STATUS_UNSUCCESSFUL, {}});
    DCB before = EightNoneOne(), got = before;
    // Baud and line control succeed and chars fail, so three controls are sent and handflow never
    // is; the caller's DCB stays as it was although the baud rate had been read.
    EXPECT_FALSE(GetCommState(port_, &got));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_EQ(BytesOf(before), BytesOf(got));
    EXPECT_EQ(3u, Take().size());

    // Arguments that never become a request.
    for (DWORD function : {DWORD(0), DWORD(CLRBREAK + 1)}) {
        // 0 and the value after CLRBREAK are rejected before any request is sent.
        EXPECT_FALSE(EscapeCommFunction(port_, function));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_FALSE(GetCommState(port_, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(WaitCommEvent(port_, nullptr, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // None of the rejected calls reached the device.
    EXPECT_TRUE(Take().empty());
    // Nothing waits on the port, so there is nothing to cancel.
    EXPECT_FALSE(CancelIoEx(port_, nullptr));
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());
    // Requests here are never known by an OVERLAPPED.
    OVERLAPPED overlapped{};
    EXPECT_FALSE(CancelIoEx(port_, &overlapped));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SerialApi, ALinkMadeInTheGlobalNamespaceAnswersToEveryFormOfItsName)
{
    // The link was made as \DosDevices\Global\COMREC.
    const char16_t* names[] = {u"\\\\.\\COMREC", u"\\\\.\\Global\\COMREC", u"\\??\\Global\\COMREC",
                               u"\\??\\COMREC",  u"\\DosDevices\\COMREC",  u"\\GLOBAL??\\comrec"};
    for (const char16_t* name : names) {
        SCOPED_TRACE(host::utf::ToUtf8(name));
        HANDLE handle = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, host::IoOpen(name, &handle));
        EXPECT_EQ(STATUS_SUCCESS, host::IoClose(handle));
    }
    HANDLE handle = nullptr;
    // A shorter name is not matched as a prefix.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, host::IoOpen(u"\\??\\Global\\COMRE", &handle));
    // "Global\COMREC" in the other spelling is the same link again.
    UNICODE_STRING again = RTL_CONSTANT_STRING(u"\\??\\Global\\COMREC");
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, WdfDeviceCreateSymbolicLink(g_device, &again));
}

} // namespace
