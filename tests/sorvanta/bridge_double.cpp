/*
 * A test double for the bridge driver: each test command or modem message becomes an element in a
 * queue, and the library is signalled through the `s_entries` table. The library then calls back
 * into `ReadHostRequest` or `ReadVendorMessage`, which pop elements through `Take`. Its writes
 * come back through `WriteToModem` and `WriteToHost`, which `Record` appends to the lists in
 * `TheBridge()`. Queues, lists, sequence counters and the host-read action are shared between the
 * test thread and the library's worker, so each is touched under `s_lock`.
 * `ResetAndRegisterBridge` has to run first so that the library holds these callbacks before any
 * signal arrives.
 */
#include "bridge_double.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string.h>

namespace coretest {
namespace {

// The test thread and the library's worker both reach the queues, lists, counters and
// `s_onHostRead` through this one mutex. `ReadHostRequest` releases it before running the
// host-read action, so that action may block.
std::mutex s_lock;

// The linked front's exports. `s_entries` points here until `UseLibrary` installs another table,
// and it returns here when `UseLibrary` gets null.
const LibraryEntries kLinked = {MBIM_EventControlInput, MDMVendor_EventControlInput, MBIM_DriverCallbacksRegister,
                                MBIM_MDMVendorCallbacksRegister};
const LibraryEntries* s_entries = &kLinked;
// Set by `OnHostRead`. `ResetAndRegisterBridge` does not clear it, because it lives outside
// `Bridge`.
std::function<void(const std::vector<uint8_t>&)> s_onHostRead;

// Returned by both readers when either pointer is null or the queue is empty. `ReadNothing` always
// returns it.
constexpr int kNothingQueued = static_cast<int>(0xC0000001); // STATUS_UNSUCCESSFUL

// The element is zero-filled, `TRANSPORT_MESSAGE_OVERHEAD` bytes longer than the message. The
// header goes first, the message follows, and the trailing bytes stay zero. For example, a 12-byte
// message with the 16-byte header and 8-byte trailer gives a 36-byte element.
std::vector<uint8_t> Element(const std::vector<uint8_t>& message, ULONG route, ULONG subType)
{
    std::vector<uint8_t> element(TRANSPORT_MESSAGE_OVERHEAD + message.size(), 0);
    TransportMessageHeader header = {route, subType, static_cast<ULONG>(message.size()), 0};
    memcpy(element.data(), &header, sizeof(header));
    // Skipped for an empty message, whose `data()` may be null.
    if (!message.empty())
        memcpy(element.data() + sizeof(header), message.data(), message.size());
    return element;
}

// Queues an element and builds the record that announces it.
EventControlData Queue(std::deque<std::vector<uint8_t>>& queue, uint16_t& sequence,
                       const std::vector<uint8_t>& message, ULONG route, ULONG subType, UCHAR kind)
{
    std::lock_guard<std::mutex> guard(s_lock);
    // Incremented before the record is built, so the first element announced carries sequence 1.
    // The cast to `UCHAR` below wraps the 16-bit counter every 256 elements.
    sequence++;
    queue.push_back(Element(message, route, subType));
    // The count is taken after the push, so it includes this element. A single queued element is
    // announced with count 1.
    return EventRecord(kind, static_cast<USHORT>(queue.back().size()), static_cast<UCHAR>(queue.size()),
                       static_cast<UCHAR>(sequence));
}

// The bridge's copy to the library: header fields from the element, the message only when it fits the
// bound, else the bound's bytes zeroed.
int Take(std::deque<std::vector<uint8_t>>& queue, int context, CIDTransportDescriptor* descriptor,
         int* length)
{
    std::lock_guard<std::mutex> guard(s_lock);
    // With a null descriptor or length pointer, nothing is popped and no read is logged.
    if (descriptor == nullptr || length == nullptr)
        return kNothingQueued;
    // Logged before the descriptor is overwritten, so `reads` keeps the Route and the bound the
    // library offered rather than what it got back.
    TheBridge().reads.push_back({context, descriptor->Header.Route, descriptor->Header.Length});
    if (queue.empty()) {
        *length = 0;
        return kNothingQueued;
    }
    std::vector<uint8_t> element = std::move(queue.front());
    queue.pop_front();
    TransportMessageHeader header;
    memcpy(&header, element.data(), sizeof(header));
    // The bound has to be saved here, because `Header.Length` is replaced by the message length
    // just below.
    ULONG bound = descriptor->Header.Length;
    descriptor->Header.Route = header.Route;
    descriptor->Header.SubType = header.SubType;
    descriptor->Header.Length = header.Length;
    // An oversized message is not copied in part; the whole offered bound is zeroed instead. For
    // example, with bound 10 and a 12-byte message, 10 zero bytes are written, Length reads 12,
    // and the call still returns 0.
    if (header.Length != 0 && descriptor->Buffer != nullptr) {
        if (header.Length <= bound)
            memcpy(descriptor->Buffer, element.data() + sizeof(header), header.Length);
        else
            memset(descriptor->Buffer, 0, bound);
    }
    *length = static_cast<int>(element.size());
    // `*length` is the whole element size (message plus overhead), while `Header.Length` is the
    // message size alone.
    return 0;
}

BYTE Record(std::vector<Sent>& sent, int context, CIDTransportDescriptor* d, int length)
{
    std::lock_guard<std::mutex> guard(s_lock);
    // A null descriptor or zero length records nothing and returns 0, the same value as a refusal.
    if (d == nullptr || length == 0)
        return 0;
    // Copies exactly `Header.Length` bytes from the library's Buffer, and keeps the length
    // argument separately for comparison.
    sent.push_back({context, d->Header.Route, d->Header.SubType, d->Header.Length,
                    std::vector<uint8_t>(d->Buffer, d->Buffer + d->Header.Length), length});
    // After the push, the index of this write is `size - 1`. With `refuseHostWrite` set to 1, the
    // second host write is turned down. Modem writes never match, because the list address is
    // compared.
    bool refused = &sent == &TheBridge().toHost && static_cast<int>(sent.size()) - 1 == TheBridge().refuseHostWrite;
    // Parsed as `(refuse || refused) ? 0 : 1`, so `refuse` turns down writes on both lists.
    return TheBridge().refuse || refused ? 0 : 1;
}

} // namespace

void UseLibrary(const LibraryEntries* entries)
{
    s_entries = entries != nullptr ? entries : &kLinked;
}

Bridge& TheBridge()
{
    // A function-local static: one `Bridge` for the whole process, built on first use.
    static Bridge bridge;
    return bridge;
}

EventControlData EventRecord(UCHAR kind, USHORT length, UCHAR count, UCHAR sequence)
{
    // The argument order differs from `EventRecord`'s own: `EventControlRecord` gets count before
    // length.
    return EventControlRecord(kind, count, length, sequence);
}

int HostCommand(const std::vector<uint8_t>& message, ULONG route, ULONG subType)
{
    // Route `TransportRouteBoth` selects the also-to-modem kind; every other route selects a plain
    // host command.
    EventControlData record =
        Queue(TheBridge().hostRequests, TheBridge().hostSequence, message, route, subType,
              route == TransportRouteBoth ? EventKindHostCommandAlsoToModem : EventKindHostCommand);
    // The subtype is passed as the executor number.
    return s_entries->hostInput(static_cast<int>(subType), &record);
}

int ModemMessage(const std::vector<uint8_t>& message, ULONG route, ULONG subType)
{
    EventControlData record =
        Queue(TheBridge().vendorMessages, TheBridge().modemSequence, message, route, subType,
              route == TransportRouteBoth ? EventKindModemMessageCopy : EventKindModemMessage);
    return s_entries->modemInput(static_cast<int>(subType), &record);
}

int PowerEvent(bool awake)
{
    EventControlData record = EventRecord(awake ? EventKindModemIoAwake : EventKindModemIoAsleep);
    // No element is queued for a power record; it always goes to executor 1 with length, count and
    // sequence 0.
    return s_entries->modemInput(1, &record);
}

void OnHostRead(std::function<void(const std::vector<uint8_t>& message)> action)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_onHostRead = std::move(action);
}

int ReadHostRequest(int context, CIDTransportDescriptor* descriptor, int* length)
{
    // The action is copied and the front message peeked under the lock. The action then runs
    // unlocked, so it may hold the worker without blocking `Take`, which needs `s_lock`.
    std::function<void(const std::vector<uint8_t>&)> action;
    std::vector<uint8_t> next;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        action = s_onHostRead;
        // The peek strips the header from the front and the trailer from the back. With an empty
        // queue, the action still runs but receives an empty vector.
        if (action && !TheBridge().hostRequests.empty())
            next.assign(TheBridge().hostRequests.front().begin() + sizeof(TransportMessageHeader),
                        TheBridge().hostRequests.front().end() - TRANSPORT_MESSAGE_TRAILER);
    }
    if (action)
        action(next);
    // The element the action saw is the one popped here, unless another thread queues or pops in
    // between.
    return Take(TheBridge().hostRequests, context, descriptor, length);
}

int ReadVendorMessage(int context, CIDTransportDescriptor* descriptor, int* length)
{
    return Take(TheBridge().vendorMessages, context, descriptor, length);
}

BYTE WriteToModem(int context, CIDTransportDescriptor* descriptor, int length)
{
    return Record(TheBridge().toModem, context, descriptor, length);
}

BYTE WriteToHost(int context, CIDTransportDescriptor* descriptor, int length)
{
    return Record(TheBridge().toHost, context, descriptor, length);
}

// A read callback that never delivers; it zeroes the length when one is given.
int ReadNothing(int, CIDTransportDescriptor*, int* length)
{
    if (length != nullptr)
        *length = 0;
    return kNothingQueued;
}

void Spare() {}

void ResetAndRegisterBridge()
{
    {
        std::lock_guard<std::mutex> guard(s_lock);
        // Everything in `Bridge` starts over: queues, lists, reads, refusals and both sequence
        // counters.
        TheBridge() = Bridge();
    }
    // `ASSERT_EQ` in a void function returns early, so a failed driver registration skips the
    // vendor registration.
    ASSERT_EQ(s_entries->registerDriver(0, ReadHostRequest, WriteToHost, Spare), 0);
    ASSERT_EQ(s_entries->registerVendor(0, ReadVendorMessage, WriteToModem, Spare), 0);
}

// The message is zero-filled, and up to its first 12 bytes take the three words in host byte
// order. For example, length 8 keeps only type and length, and length 0 copies nothing.
std::vector<uint8_t> MbimMessage(uint32_t type, uint32_t length, uint32_t transaction_id)
{
    std::vector<uint8_t> message(length, 0);
    uint32_t header[3] = {type, length, transaction_id};
    memcpy(message.data(), header, length < sizeof(header) ? length : sizeof(header));
    return message;
}

} // namespace coretest
