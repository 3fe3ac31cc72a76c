// The serial port device-control codes and the records they carry, as serial drivers and the serial
// API use them (only what the COM port driver and the API need).
#pragma once

#include <ntdef.h>

// Builds the device-control codes that serial drivers and the serial API exchange, and lays out
// the records those requests carry. Each code puts the fixed value 0x1B in bits 16 and up, with
// the function number shifted left by two below it, so the low two bits stay zero. Function 1
// gives 0x1B0004, and function 27 gives 27 * 4 = 0x6C, so 0x1B006C. The static_asserts at the end
// pin three such codes and every record size, so a changed number or field type stops the build
// instead of disagreeing with the other side.
#define SERIAL_CTL_CODE(function) ((0x1Bu << 16) | ((function) << 2))

#define IOCTL_SERIAL_SET_BAUD_RATE SERIAL_CTL_CODE(1)
#define IOCTL_SERIAL_SET_QUEUE_SIZE SERIAL_CTL_CODE(2)
#define IOCTL_SERIAL_SET_LINE_CONTROL SERIAL_CTL_CODE(3)
#define IOCTL_SERIAL_SET_BREAK_ON SERIAL_CTL_CODE(4)
#define IOCTL_SERIAL_SET_BREAK_OFF SERIAL_CTL_CODE(5)
// Function numbers skip 6 and later 28 to 36, so a code's value comes from its own number and not
// from its place in this list.
#define IOCTL_SERIAL_SET_TIMEOUTS SERIAL_CTL_CODE(7)
#define IOCTL_SERIAL_GET_TIMEOUTS SERIAL_CTL_CODE(8)
#define IOCTL_SERIAL_SET_DTR SERIAL_CTL_CODE(9)
#define IOCTL_SERIAL_CLR_DTR SERIAL_CTL_CODE(10)
#define IOCTL_SERIAL_RESET_DEVICE SERIAL_CTL_CODE(11)
#define IOCTL_SERIAL_SET_RTS SERIAL_CTL_CODE(12)
#define IOCTL_SERIAL_CLR_RTS SERIAL_CTL_CODE(13)
#define IOCTL_SERIAL_SET_XOFF SERIAL_CTL_CODE(14)
#define IOCTL_SERIAL_SET_XON SERIAL_CTL_CODE(15)
#define IOCTL_SERIAL_GET_WAIT_MASK SERIAL_CTL_CODE(16)
#define IOCTL_SERIAL_SET_WAIT_MASK SERIAL_CTL_CODE(17)
#define IOCTL_SERIAL_WAIT_ON_MASK SERIAL_CTL_CODE(18)
#define IOCTL_SERIAL_PURGE SERIAL_CTL_CODE(19)
#define IOCTL_SERIAL_GET_BAUD_RATE SERIAL_CTL_CODE(20)
#define IOCTL_SERIAL_GET_LINE_CONTROL SERIAL_CTL_CODE(21)
#define IOCTL_SERIAL_GET_CHARS SERIAL_CTL_CODE(22)
#define IOCTL_SERIAL_SET_CHARS SERIAL_CTL_CODE(23)
#define IOCTL_SERIAL_GET_HANDFLOW SERIAL_CTL_CODE(24)
#define IOCTL_SERIAL_SET_HANDFLOW SERIAL_CTL_CODE(25)
#define IOCTL_SERIAL_GET_MODEMSTATUS SERIAL_CTL_CODE(26)
#define IOCTL_SERIAL_GET_COMMSTATUS SERIAL_CTL_CODE(27)
#define IOCTL_SERIAL_GET_MODEM_CONTROL SERIAL_CTL_CODE(37)
#define IOCTL_SERIAL_SET_MODEM_CONTROL SERIAL_CTL_CODE(38)
#define IOCTL_SERIAL_SET_FIFO_CONTROL SERIAL_CTL_CODE(39)

typedef struct _SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;

typedef struct _SERIAL_LINE_CONTROL {
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLength;
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;

// Four ULONGs take 16 bytes and the two BOOLEANs take 2 more; ULONG alignment then pads the record
// to 20, the size asserted below.
typedef struct _SERIAL_STATUS {
    ULONG Errors;
    ULONG HoldReasons;
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
} SERIAL_STATUS, *PSERIAL_STATUS;

typedef struct _SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
} SERIAL_QUEUE_SIZE, *PSERIAL_QUEUE_SIZE;

typedef struct _SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;

// Flow control: the handshake lines in ControlHandShake, the software flow and the RTS line in
// FlowReplace.
typedef struct _SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

// This is a two-bit value, not two flags. Compare (ControlHandShake & SERIAL_DTR_MASK) with 1 or
// 2, since handshake (2) does not include the on bit.
#define SERIAL_DTR_MASK 0x03u // DTR off, on (1) or handshake (2)
#define SERIAL_CTS_HANDSHAKE 0x08u
#define SERIAL_DSR_HANDSHAKE 0x10u
#define SERIAL_DSR_SENSITIVITY 0x40u
// This shares the value 0x80000000 with SERIAL_XOFF_CONTINUE, but this one belongs in
// ControlHandShake and that one in FlowReplace.
#define SERIAL_ERROR_ABORT 0x80000000u

#define SERIAL_AUTO_TRANSMIT 0x01u
#define SERIAL_AUTO_RECEIVE 0x02u
#define SERIAL_ERROR_CHAR 0x04u
#define SERIAL_NULL_STRIPPING 0x08u
// Transmit toggle equals the whole mask, so testing the 0x80 bit alone is true for both handshake
// and toggle; compare the masked value instead.
#define SERIAL_RTS_MASK 0xC0u // RTS off, on (0x40), handshake (0x80) or transmit toggle (0xC0)
#define SERIAL_XOFF_CONTINUE 0x80000000u

// SERIAL_STATUS.HoldReasons: why transmission waits.
#define SERIAL_TX_WAITING_FOR_CTS 0x01u
// Each reason is its own bit, so several can be reported at once.
#define SERIAL_TX_WAITING_FOR_DSR 0x02u
#define SERIAL_TX_WAITING_FOR_DCD 0x04u
#define SERIAL_TX_WAITING_FOR_XON 0x08u
#define SERIAL_TX_WAITING_XOFF_SENT 0x10u

static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x1B0004 && IOCTL_SERIAL_GET_COMMSTATUS == 0x1B006C &&
                  IOCTL_SERIAL_SET_FIFO_CONTROL == 0x1B009C,
              "serial codes");
static_assert(sizeof(SERIAL_STATUS) == 20 && sizeof(SERIAL_TIMEOUTS) == 20 &&
                  sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_QUEUE_SIZE) == 8 &&
                  sizeof(SERIAL_CHARS) == 6 && sizeof(SERIAL_HANDFLOW) == 16,
              "serial records");
