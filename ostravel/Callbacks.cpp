// What the library calls (its six transport callbacks, registered on executor 0), the copies between the
// library's descriptors and queue elements, and the event records that tell the library of new messages
// and of modem I/O sleeping and waking.
#include "Driver.h"

#include <cstring>

namespace
{

// Process-wide sequence counters, raised without a lock: the library only traces them.
std::atomic<USHORT> g_hostSequence{0};
// The three counters are 16-bit, but a record carries only the low byte of a sequence, so the
// value 256 goes out as 0.
std::atomic<USHORT> g_modemSequence{0};
std::atomic<USHORT> g_sleepSequence{0};

// The TransactionId sits after the MBIM message's type and length fields, so it occupies message
// bytes 8 to 11.
constexpr ULONG kMbimTransactionIdOffset = 8;

} // namespace

// After a reset, the next value drawn from each counter is 1.
void OstravelSequencesReset()
{
    g_hostSequence = 0;
    g_modemSequence = 0;
    g_sleepSequence = 0;
}

USHORT OstravelNextSleepSequence()
{
    // fetch_add returns the value before the increment, so adding one gives the new value.
    // Concurrent callers therefore get distinct numbers, and 65535 wraps to 0.
    return static_cast<USHORT>(g_sleepSequence.fetch_add(1) + 1);
}

int OstravelSendPowerRecord(UCHAR kind, UCHAR sequence)
{
    // A power record announces no queue count and no element length; the library's return value is
    // handed back unchanged.
    EventControlData record = EventControlRecord(kind, 0, 0, sequence);
    return MDMVendor_EventControlInput(1, &record);
}

// The sequence rises with every element queued, told or not.
EventControlData MbimRilSession::QueuedRecord(bool modemSide, ULONG count, ULONG length, ULONG route)
{
    std::atomic<USHORT>& counter = modemSide ? g_modemSequence : g_hostSequence;
    // The counter rises here, so a record that is built but never signalled still uses up a
    // sequence number.
    USHORT sequence = static_cast<USHORT>(counter.fetch_add(1) + 1);
    // Only route 2 (both) picks the copy kinds; any other route, including 0 and 1, gets the plain
    // kind for its side.
    UCHAR kind = modemSide
                     ? (route == TransportRouteBoth ? EventKindModemMessageCopy : EventKindModemMessage)
                     : (route == TransportRouteBoth ? EventKindHostCommandAlsoToModem : EventKindHostCommand);
    // Count and length are truncated to a byte and 16 bits. A sequence of 300 is sent as 44.
    return EventControlRecord(kind, static_cast<UCHAR>(count), static_cast<USHORT>(length),
                              static_cast<UCHAR>(sequence));
}

int MbimRilSession::Signal(bool modemSide, const EventControlData* record, ULONG executor)
{
    PDEVICE_CONTEXT context = OstravelCurrentContext();
    // Without a current context, or while the session is not open, the record is dropped and -1 is
    // returned.
    if (context == nullptr || context->rilSession.state.load() != RilSessionOpen)
        return -1;
    return (modemSide ? MDMVendor_EventControlInput : MBIM_EventControlInput)(static_cast<int>(executor),
                                                                              record);
}

void RegisterRilCallbacks()
{
    // A refused registration is only traced; the modem-side registration is still attempted.
    if (MBIM_DriverCallbacksRegister(0, GetCidRequest, SetCidResponse, NoOpCallback) < 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CALLBACK, "host-side callbacks refused");
    if (MBIM_MDMVendorCallbacksRegister(0, GetMDMVendorResponse, SetMDMVendorRequest, NoOpCallback) < 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CALLBACK, "modem-side callbacks refused");
}

int GetCidRequest(int context, CIDTransportDescriptor* descriptor, int* length)
{
    UNREFERENCED_PARAMETER(context);
    // Without a context, only the length is cleared, and only when its pointer is non-null. The
    // descriptor is left untouched.
    if (OstravelCurrentContext() == nullptr) {
        if (length != nullptr)
            *length = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return OstravelReadTaluvoRequest(descriptor, length);
}

int GetMDMVendorResponse(int context, CIDTransportDescriptor* descriptor, int* length)
{
    UNREFERENCED_PARAMETER(context);
    // Unlike GetCidRequest, this callback rejects null pointers before looking up the context.
    if (descriptor == nullptr || length == nullptr)
        return STATUS_UNSUCCESSFUL;
    if (OstravelCurrentContext() == nullptr) {
        *length = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return OstravelReadTaluvoResponse(descriptor, length);
}

BYTE SetCidResponse(int context, CIDTransportDescriptor* descriptor, int length)
{
    UNREFERENCED_PARAMETER(context);
    if (descriptor == nullptr || length <= 0 || OstravelCurrentContext() == nullptr)
        return FALSE;
    // The response is queued before CopyCidResponseToComplete runs, so that call can find it.
    if (!NT_SUCCESS(PushQueueMessage(descriptor, length, CidResponseQueue, true)))
        return FALSE;
    CopyCidResponseToComplete();
    return TRUE;
}

// The message leaves with a bridge id of its own, written into the library's buffer before the copy.
BYTE SetMDMVendorRequest(int context, CIDTransportDescriptor* descriptor, int length)
{
    UNREFERENCED_PARAMETER(context);
    if (descriptor == nullptr || length <= 0 || OstravelCurrentContext() == nullptr)
        return FALSE;
    // The message must reach at least byte 12 so that the TransactionId read at offset 8 lies
    // inside it.
    if (descriptor->Buffer == nullptr || descriptor->Header.Length < kMbimTransactionIdOffset + sizeof(ULONG))
        return FALSE;
    ULONG libraryId;
    memcpy(&libraryId, descriptor->Buffer + kMbimTransactionIdOffset, sizeof(libraryId));
    ULONG bridgeId = ManageTid(libraryId, descriptor->Header.SubType, 0, 1);
    // ManageTid returns 0 when it has no id, and the message is then not queued.
    if (bridgeId == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CALLBACK, "no free bridge id for library id 0x%x", libraryId);
        return FALSE;
    }
    // The library's own buffer is rewritten here, so the queued copy carries the bridge id.
    memcpy(descriptor->Buffer + kMbimTransactionIdOffset, &bridgeId, sizeof(bridgeId));
    if (!NT_SUCCESS(PushQueueMessage(descriptor, length, VendorRequestQueue, true)))
        return FALSE;
    OstravelProcessRequest();
    return TRUE;
}

void NoOpCallback(void)
{
}

void CopyDescriptorToQueueMessage(UCHAR* buffer, const CIDTransportDescriptor* descriptor, size_t size)
{
    if (size < sizeof(TransportMessageHeader)) {
        // A buffer smaller than a header is zeroed entirely and nothing is copied.
        memset(buffer, 0, size);
        return;
    }
    memcpy(buffer, &descriptor->Header, sizeof(TransportMessageHeader));
    // The header is always copied as given. The message is copied only when it is present and fits
    // the room; every byte after it, or the whole message area otherwise, is zeroed so the element
    // holds no stale bytes.
    size_t room = size - sizeof(TransportMessageHeader);
    ULONG length = descriptor->Header.Length;
    if (length != 0) {
        if (descriptor->Buffer != nullptr && length <= room) {
            memcpy(buffer + sizeof(TransportMessageHeader), descriptor->Buffer, length);
            memset(buffer + sizeof(TransportMessageHeader) + length, 0, room - length);
        } else {
            memset(buffer + sizeof(TransportMessageHeader), 0, room);
        }
    } else {
        memset(buffer + sizeof(TransportMessageHeader), 0, room);
    }
    // This block only traces. It needs 56 bytes, a 16-byte header plus 40 message bytes, and reads
    // tid, service and cid at message offsets 8, 20 and 36. A message zeroed above traces as
    // zeros.
    if (size >= 56 && length >= 40 && descriptor->Buffer != nullptr) {
        ULONG tid, service, cid;
        memcpy(&tid, buffer + 16 + 8, sizeof(tid));
        memcpy(&service, buffer + 16 + 20, sizeof(service));
        memcpy(&cid, buffer + 16 + 36, sizeof(cid));
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CALLBACK, "queued tid 0x%x service 0x%x (0x%x) cid %u", tid, service,
                    __builtin_bswap32(service), cid);
    }
}

// The message is copied only when it fits the bound (the capacity the library offered) and lies inside
// the element; otherwise the bound's bytes are zeroed. True when it was copied.
bool CopyQueueMessageToDescriptor(CIDTransportDescriptor* descriptor, ULONG bound, const UCHAR* element,
                                  size_t elementSize)
{
    if (descriptor == nullptr || element == nullptr || elementSize == 0)
        return false;
    // An element shorter than a header leaves the header zero, so Length 0 reaches the descriptor
    // and the call returns false.
    TransportMessageHeader header = {};
    if (elementSize >= sizeof(header))
        memcpy(&header, element, sizeof(header));
    // The descriptor's header is written even when no message bytes are copied.
    descriptor->Header.Route = header.Route;
    descriptor->Header.SubType = header.SubType;
    descriptor->Header.Length = header.Length;
    if (header.Length == 0 || descriptor->Buffer == nullptr)
        return false;
    // With bound 100, an element of 60 bytes and Length 40, the message is copied because 40 ≤ 100
    // and 40 ≤ 44. With Length 50, it fails because 50 > 44.
    if (header.Length <= bound && elementSize >= sizeof(header) && header.Length <= elementSize - sizeof(header)) {
        memcpy(descriptor->Buffer, element + sizeof(header), header.Length);
        return true;
    }
    // The announced Length stays in the descriptor, while bound bytes of the buffer are cleared.
    memset(descriptor->Buffer, 0, bound);
    return false;
}
