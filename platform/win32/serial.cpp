// The serial-port calls. Each stands for a fixed series of serial device controls on the port's handle,
// sent in order through DeviceIoControl; the first that fails ends the call with its error and the
// rest are not sent. The port driver keeps the state: nothing is cached here.
#include <windows.h>

#include <ntddser.h>

#include "win32_internal.h"

#include <cstring>

using host::win32::Fail;

namespace
{

// One device control. A query's record is zero-filled first, so an answer without data reads as zeros.
BOOL Control(HANDLE port, ULONG code, const void* input, DWORD inputLength, void* output = nullptr,
             DWORD outputLength = 0, LPOVERLAPPED overlapped = nullptr)
{
    if (output != nullptr)
        memset(output, 0, outputLength);
    DWORD returned = 0;
    // DeviceIoControl takes a non-const input pointer, so the cast only satisfies its signature.
    // The returned byte count is not passed back to callers.
    return DeviceIoControl(port, code, const_cast<void*>(input), inputLength, output, outputLength, &returned,
                           overlapped);
}

BOOL Send(HANDLE port, ULONG code)
{
    return Control(port, code, nullptr, 0);
}

// The record's own size is the input length, so the record type must match what the driver expects
// for `code`. For example, SetCommMask passes a ULONG, which is 4 bytes.
template <class Record> BOOL Set(HANDLE port, ULONG code, const Record& record)
{
    return Control(port, code, &record, sizeof(record));
}

// Receives sizeof(Record) bytes into `*record`.
template <class Record> BOOL Get(HANDLE port, ULONG code, Record* record)
{
    return Control(port, code, nullptr, 0, record, sizeof(*record));
}

// A 4-byte query into the caller's DWORD, written only when the query succeeded.
BOOL GetValue(HANDLE port, ULONG code, LPDWORD value, LPOVERLAPPED overlapped = nullptr)
{
    // A null destination is refused before any control reaches the driver.
    if (value == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Answered into a local, so the caller's DWORD keeps its old value whenever the control fails.
    ULONG answer;
    if (!Control(port, code, nullptr, 0, &answer, sizeof(answer), overlapped))
        return FALSE;
    *value = answer;
    return TRUE;
}

// The flow-control fields of a DCB and the driver's handshake record: the DTR and RTS line controls
// share their codes, the rest are one bit each.
constexpr unsigned kRtsShift = 6; // SERIAL_RTS_MASK's place in FlowReplace

// Any nonzero DCB bit-field yields `bit`, and zero yields 0.
ULONG BitIf(DWORD field, ULONG bit)
{
    return field != 0 ? bit : 0;
}

// FlowOf turns a DCB into the driver's handshake record for SetCommState. ApplyFlow turns that
// record back into a DCB for GetCommState, over the same fields.
SERIAL_HANDFLOW FlowOf(const DCB& dcb)
{
    SERIAL_HANDFLOW flow = {};
    // fDtrControl already holds the driver's DTR code, so it is masked in place without shifting.
    // Each boolean field becomes one handshake bit.
    flow.ControlHandShake =
        (dcb.fDtrControl & SERIAL_DTR_MASK) | BitIf(dcb.fOutxCtsFlow, SERIAL_CTS_HANDSHAKE) |
        BitIf(dcb.fOutxDsrFlow, SERIAL_DSR_HANDSHAKE) | BitIf(dcb.fDsrSensitivity, SERIAL_DSR_SENSITIVITY) |
        BitIf(dcb.fAbortOnError, SERIAL_ERROR_ABORT);
    // RTS_CONTROL_HANDSHAKE (2) shifted left by 6 gives 0x80, which is SERIAL_RTS_HANDSHAKE inside
    // SERIAL_RTS_MASK.
    flow.FlowReplace = ((ULONG(dcb.fRtsControl) << kRtsShift) & SERIAL_RTS_MASK) |
                       BitIf(dcb.fOutX, SERIAL_AUTO_TRANSMIT) | BitIf(dcb.fInX, SERIAL_AUTO_RECEIVE) |
                       BitIf(dcb.fErrorChar, SERIAL_ERROR_CHAR) | BitIf(dcb.fNull, SERIAL_NULL_STRIPPING) |
                       BitIf(dcb.fTXContinueOnXoff, SERIAL_XOFF_CONTINUE);
    flow.XonLimit = dcb.XonLim;
    flow.XoffLimit = dcb.XoffLim;
    return flow;
}

void ApplyFlow(const SERIAL_HANDFLOW& flow, DCB* dcb)
{
    // Only the flow-control members are written; every other DCB member keeps what the caller had.
    ULONG lines = flow.ControlHandShake, replace = flow.FlowReplace;
    dcb->fDtrControl = lines & SERIAL_DTR_MASK;
    dcb->fOutxCtsFlow = (lines & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (lines & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDsrSensitivity = (lines & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (lines & SERIAL_ERROR_ABORT) != 0;
    // The reverse of FlowOf's shift: 0x80 masked and shifted right by 6 gives 2 again.
    dcb->fRtsControl = (replace & SERIAL_RTS_MASK) >> kRtsShift;
    dcb->fOutX = (replace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (replace & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (replace & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (replace & SERIAL_NULL_STRIPPING) != 0;
    dcb->fTXContinueOnXoff = (replace & SERIAL_XOFF_CONTINUE) != 0;
    // The driver keeps ULONG limits; only their low 16 bits fit the DCB's WORD fields.
    dcb->XonLim = WORD(flow.XonLimit);
    dcb->XoffLim = WORD(flow.XoffLimit);
}

// SET_x or CLR_x for a line whose control is plainly on or off; a handshake leaves it to the driver.
BOOL SetLine(HANDLE port, DWORD control, ULONG on, ULONG off)
{
    if (control == DTR_CONTROL_ENABLE) // RTS_CONTROL_ENABLE too
        return Send(port, on);
    if (control == DTR_CONTROL_DISABLE)
        return Send(port, off);
    // A handshake or toggle value sends nothing and counts as success. The line then follows the
    // handflow record sent just before.
    return TRUE;
}

} // namespace

extern "C" {

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    SERIAL_QUEUE_SIZE size = {dwInQueue, dwOutQueue};
    return Set(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, size);
}

// Four queries run in order: baud, line control, special characters, handflow. The first failure
// returns FALSE, and `*lpDCB` stays untouched because the result is built in a local and copied
// only at the end.
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    ULONG baud;
    SERIAL_LINE_CONTROL line;
    SERIAL_CHARS chars;
    SERIAL_HANDFLOW flow;
    if (!Get(hFile, IOCTL_SERIAL_GET_BAUD_RATE, &baud) || !Get(hFile, IOCTL_SERIAL_GET_LINE_CONTROL, &line) ||
        !Get(hFile, IOCTL_SERIAL_GET_CHARS, &chars) || !Get(hFile, IOCTL_SERIAL_GET_HANDFLOW, &flow))
        return FALSE;
    // Members not read from the driver, such as fParity, stay zero.
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fBinary = 1; // the only mode there is
    dcb.ByteSize = line.WordLength;
    dcb.Parity = line.Parity;
    dcb.StopBits = line.StopBits;
    dcb.XonChar = char(chars.XonChar);
    dcb.XoffChar = char(chars.XoffChar);
    dcb.ErrorChar = char(chars.ErrorChar);
    dcb.EofChar = char(chars.EofChar);
    dcb.EvtChar = char(chars.EventChar);
    ApplyFlow(flow, &dcb);
    *lpDCB = dcb;
    return TRUE;
}

// Six steps run in a fixed order: baud, line control, characters, handflow, then the DTR and RTS
// lines. `&&` stops at the first failure, so a failure setting handflow leaves the first three
// settings already applied.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const DCB& dcb = *lpDCB;
    ULONG baud = dcb.BaudRate;
    // The braces follow SERIAL_LINE_CONTROL's member order, which is stop bits, parity, word
    // length: the reverse of how a DCB names them.
    SERIAL_LINE_CONTROL line = {dcb.StopBits, dcb.Parity, dcb.ByteSize};
    // Zeroed first, so the break character, which a DCB has no field for, is sent as zero.
    SERIAL_CHARS chars = {};
    chars.EofChar = UCHAR(dcb.EofChar);
    chars.ErrorChar = UCHAR(dcb.ErrorChar);
    chars.EventChar = UCHAR(dcb.EvtChar);
    chars.XonChar = UCHAR(dcb.XonChar);
    chars.XoffChar = UCHAR(dcb.XoffChar);
    return Set(hFile, IOCTL_SERIAL_SET_BAUD_RATE, baud) && Set(hFile, IOCTL_SERIAL_SET_LINE_CONTROL, line) &&
           Set(hFile, IOCTL_SERIAL_SET_CHARS, chars) && Set(hFile, IOCTL_SERIAL_SET_HANDFLOW, FlowOf(dcb)) &&
           SetLine(hFile, dcb.fDtrControl, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR) &&
           SetLine(hFile, dcb.fRtsControl, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS);
}

// Copied by position; both structures list the same five timeouts in the same order.
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    SERIAL_TIMEOUTS timeouts;
    if (!Get(hFile, IOCTL_SERIAL_GET_TIMEOUTS, &timeouts))
        return FALSE;
    *lpCommTimeouts = {timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                       timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                       timeouts.WriteTotalTimeoutConstant};
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS& t = *lpCommTimeouts;
    SERIAL_TIMEOUTS timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                                t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
                                t.WriteTotalTimeoutConstant};
    return Set(hFile, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    return GetValue(hFile, IOCTL_SERIAL_GET_WAIT_MASK, lpEvtMask);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    return Set(hFile, IOCTL_SERIAL_SET_WAIT_MASK, ULONG(dwEvtMask));
}

// The same 4-byte query as GetCommMask, but through the driver's wait control and with the
// caller's OVERLAPPED passed on.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    return GetValue(hFile, IOCTL_SERIAL_WAIT_ON_MASK, lpEvtMask, lpOverlapped);
}

// The flags travel as a 4-byte ULONG record.
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    return Set(hFile, IOCTL_SERIAL_PURGE, ULONG(dwFlags));
}

// The status is always queried; a null output pointer only skips copying into it.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status;
    if (!Get(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status))
        return FALSE;
    if (lpErrors != nullptr)
        *lpErrors = status.Errors;
    if (lpStat != nullptr) {
        COMSTAT stat = {};
        // Each hold reason maps to its own COMSTAT flag, and any other reason bit is dropped.
        stat.fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        stat.fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        stat.fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        stat.fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        stat.fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        stat.fEof = status.EofReceived != 0;
        stat.fTxim = status.WaitForImmediate != 0;
        stat.cbInQue = status.AmountInInQueue;
        stat.cbOutQue = status.AmountInOutQueue;
        *lpStat = stat;
    }
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    // Indexed by dwFunc. Slot 0 stands for no function and is never read, because the range check
    // rejects 0.
    static constexpr ULONG kCodes[] = {
        0,
        IOCTL_SERIAL_SET_XOFF,
        IOCTL_SERIAL_SET_XON,
        IOCTL_SERIAL_SET_RTS,
        IOCTL_SERIAL_CLR_RTS,
        IOCTL_SERIAL_SET_DTR,
        IOCTL_SERIAL_CLR_DTR,
        IOCTL_SERIAL_RESET_DEVICE,
        IOCTL_SERIAL_SET_BREAK_ON,
        IOCTL_SERIAL_SET_BREAK_OFF,
    };
    // Slot n holds function n at compile time: SETDTR (5) sends IOCTL_SERIAL_SET_DTR.
    static_assert(ARRAYSIZE(kCodes) == CLRBREAK + 1, "one code per function, SETXOFF to CLRBREAK");
    // The range is checked before indexing, so any value outside SETXOFF to CLRBREAK fails without
    // touching the table.
    if (dwFunc < SETXOFF || dwFunc > CLRBREAK)
        return Fail(ERROR_INVALID_PARAMETER);
    return Send(hFile, kCodes[dwFunc]);
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    return GetValue(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, lpModemStat);
}

} // extern "C"
