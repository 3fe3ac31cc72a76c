// What crosses between the miniport, the user-mode bridge and the translation library: the message
// header in front of every MBIM message, the descriptor of the library's transport callbacks, the
// bridge's event record and the IOCTL codes of that road.
#pragma once

#include <ntdef.h>

#include <stddef.h>
#include <string.h>

#pragma pack(push, 1)

enum : ULONG {
    TransportRouteModem = 0,
    TransportRouteBridge = 1,
    TransportRouteBoth = 2,
};

// In front of every MBIM message in the bridge IOCTLs and the bridge's queues; the IOCTL inputs carry
// 8 bytes without meaning behind the message.
typedef struct _TransportMessageHeader {
    ULONG Route;    // TransportRoute*
    ULONG SubType;  // the executor
    ULONG Length;   // bytes of the message that follows
    ULONG Reserved;
} TransportMessageHeader;
static_assert(sizeof(TransportMessageHeader) == 16, "16-byte wire header");

// Bytes that follow a message in a bridge element (header, message, trailer).
#define TRANSPORT_MESSAGE_TRAILER 8
#define TRANSPORT_MESSAGE_OVERHEAD (sizeof(TransportMessageHeader) + TRANSPORT_MESSAGE_TRAILER)

// The unit the library's transport callbacks exchange: a header and the message's address.
typedef struct _CIDTransportDescriptor {
    TransportMessageHeader Header;
    UCHAR* Buffer;
} CIDTransportDescriptor;
static_assert(sizeof(CIDTransportDescriptor) == 24, "24-byte descriptor");

// Event kinds of EventControlData.
enum : UCHAR {
    EventKindHostCommand = 4,
    EventKindHostCommandAlsoToModem = 5,
    EventKindModemMessage = 6,
    EventKindModemMessageCopy = 7,
    EventKindModemIoAwake = 10,
    EventKindModemIoAsleep = 11,
};

#define EVENT_CONTROL_DATA_SIZE 260
#define EVENT_CONTROL_TLV_SIZE 7

// The bridge's 260-byte event record: a 32-bit count of the type-length-value bytes that follow (7),
// the event kind, the value length (5), then the value: the queue count, the queued element's length
// big-endian, and a sequence byte written twice. The rest is zero.
typedef struct _EventControlData {
    ULONG evsize;
    UCHAR t;
    UCHAR l;
    UCHAR v[EVENT_CONTROL_DATA_SIZE - 6];
} EventControlData;
static_assert(sizeof(EventControlData) == EVENT_CONTROL_DATA_SIZE, "260-byte event record");
static_assert(offsetof(EventControlData, t) == 4, "event kind at byte 4");

// The announced element length, bytes 7 and 8 big-endian.
inline USHORT EventControlDataLength(const EventControlData* data)
{
    return static_cast<USHORT>((data->v[1] << 8) | data->v[2]);
}

// A record as the bridge sends it: the kind, the queue count, the element length and the sequence byte
// (twice); every other byte zero.
inline EventControlData EventControlRecord(UCHAR kind, UCHAR count, USHORT length, UCHAR sequence)
{
    EventControlData data = {};
    data.evsize = EVENT_CONTROL_TLV_SIZE;
    data.t = kind;
    data.l = 5;
    data.v[0] = count;
    data.v[1] = static_cast<UCHAR>(length >> 8);
    data.v[2] = static_cast<UCHAR>(length);
    data.v[3] = sequence;
    data.v[4] = sequence;
    return data;
}

#pragma pack(pop)

// The bridge's contract beyond its records. A pull completes with STATUS_IHV_HOST_ANSWER when its
// element is an answer for the host; it (and every later request) fails with one of the other two when
// the bridge's host process is gone, and the miniport then has its function reset.
#define STATUS_IHV_HOST_ANSWER ((NTSTATUS)0x40100001L)
#define STATUS_IHV_BRIDGE_GONE ((NTSTATUS)0xC0000450L)
#define STATUS_IHV_BRIDGE_CLOSED ((NTSTATUS)0xC0000037L)

// An element's size must fit a record's 16-bit length.
#define BRIDGE_INPUT_LIMIT 0xFFFFu
// A message routed by its TransactionId holds at least the MBIM header (type, length, id).
#define BRIDGE_MIN_ROUTED_MESSAGE 12u
// The TransactionId in an element: the header, then the message's offset 8.
#define BRIDGE_ELEMENT_TID_OFFSET 24u

// The bridge's ids for the library's requests: the counter's value when free, else the first free id
// below it, at most BRIDGE_TID_SEARCH tried. The miniport moves an id within BRIDGE_TID_SHIFT_WINDOW of
// the host's highest down by BRIDGE_TID_SHIFT; the bridge maps such an answer back through id + shift.
#define BRIDGE_TID_COUNTER_START 0xFFFFFFFEu
#define BRIDGE_TID_SEARCH 1000u
#define BRIDGE_TID_SHIFT 5000u
#define BRIDGE_TID_SHIFT_WINDOW 1500u

// An IOCTL input the bridge can queue: a whole header with its message inside the input, a size a
// record can announce, and on a Route 1 modem message room for the TransactionId the bridge maps.
inline bool BridgeQueueableInput(const UCHAR* input, size_t length, bool vendorMessage)
{
    if (input == NULL || length < sizeof(TransportMessageHeader) || length > BRIDGE_INPUT_LIMIT)
        return false;
    TransportMessageHeader header;
    memcpy(&header, input, sizeof(header));
    if (header.Length > length - sizeof(header))
        return false;
    return !(vendorMessage && header.Route == TransportRouteBridge &&
             header.Length < BRIDGE_MIN_ROUTED_MESSAGE);
}

// IOCTL codes are built as the Windows device-control layout: device type, access, function, method.
constexpr ULONG WwanControlCode(ULONG deviceType, ULONG function, ULONG method, ULONG access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

#define WWAN_DEVICE_UNKNOWN 0x22
#define WWAN_METHOD_BUFFERED 0
#define WWAN_ANY_ACCESS 0

// Miniport to bridge.
constexpr ULONG IOCTL_IHV_READ_MESSAGE = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x325, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_IHV_WRITE_VENDOR_MESSAGE = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x326, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_IHV_WRITE_CID_REQUEST = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x327, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_IHV_MODEM_AWAKE = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x329, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_IHV_MODEM_SLEEP = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x32A, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);

// Library to miniport while modem I/O sleeps: a fixed text that the miniport only traces.
constexpr ULONG IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x603, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);

static_assert(IOCTL_IHV_READ_MESSAGE == 0x220C94 && IOCTL_IHV_WRITE_VENDOR_MESSAGE == 0x220C98 &&
              IOCTL_IHV_WRITE_CID_REQUEST == 0x220C9C && IOCTL_IHV_MODEM_AWAKE == 0x220CA4 &&
              IOCTL_IHV_MODEM_SLEEP == 0x220CA8 && IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY == 0x22180C,
              "bridge and wake codes");
