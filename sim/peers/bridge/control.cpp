// The host side of the bridge double: the image's registration as a service and its shared state,
// reached through the image's export.
#include "state.h"

#include <host/loader.h>
#include <host/registry.h>
#include <host/utf.h>
#include <wwan_bridge.h>

#include <dlfcn.h>

#include <algorithm>

#include <cstdlib>

namespace sim::peers
{
namespace
{

// Opens the double's image, looks up its BridgeDoubleShared export and calls it for the state. The
// static initialiser runs once even with concurrent callers, and a missing image or export aborts
// the process.
bridge::State& Shared()
{
    // The loader maps the same file; the mapping stays for the process.
    static bridge::State* state = [] {
        void* image = dlopen(WWAN_BRIDGE_DOUBLE_IMAGE, RTLD_NOW | RTLD_LOCAL);
        auto* shared = image != nullptr ? reinterpret_cast<decltype(&BridgeDoubleShared)>(
                                              dlsym(image, "BridgeDoubleShared"))
                                        : nullptr;
        if (shared == nullptr)
            std::abort();
        return shared();
    }();
    return *state;
}

} // namespace

std::string BridgeIoctlEvent(ULONG code)
{
    return "ioctl " + bridge::CodeText(code);
}

// Shared state lives for the whole process, so each new double clears its table, contract, start
// status and events. It then writes the image path under the service key, with the lock released.
BridgeDouble::BridgeDouble()
{
    bridge::State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.table.clear();
        state.contract = bridge::Contract{};
        state.startStatus = STATUS_SUCCESS;
        state.events.clear();
    }
    std::u16string key = std::u16string(host::kServicesKey) + u"\\" + BRIDGE_DOUBLE_SERVICE;
    host::RegistrySetString(key, u"ImagePath", host::utf::ToUtf16(WWAN_BRIDGE_DOUBLE_IMAGE));
}

void BridgeDouble::Handle(ULONG code, BridgeHandler handler)
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.table[code] = std::move(handler);
}

void BridgeDouble::Answer(ULONG code, NTSTATUS status, LONGLONG delay)
{
    BridgeAction action{BridgeAction::Complete, status, delay, 0};
    // The handler ignores the request and always returns the same action, completing with `status`
    // after `delay`.
    Handle(code, [action](const BridgeRequest&) { return action; });
}

void BridgeDouble::Hold(ULONG code)
{
    // Every request under `code` gets a Hold action until the handler is replaced.
    Handle(code, [](const BridgeRequest&) { return BridgeAction{BridgeAction::Hold}; });
}

void BridgeDouble::FailStart(NTSTATUS status)
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.startStatus = status;
}

namespace
{

// Moves the front element out; an empty queue gives nullopt.
std::optional<std::vector<UCHAR>> Take(std::deque<bridge::Element>& queue)
{
    if (queue.empty())
        return std::nullopt;
    std::vector<UCHAR> element = std::move(queue.front());
    queue.pop_front();
    return element;
}

bridge::Element Frame(const std::vector<UCHAR>& message, ULONG route, ULONG subType)
{
    // The element is zero-filled, so the trailer stays zero. A 10-byte message takes the header
    // size plus 10 plus the trailer size, with the payload right after the header and its length
    // recorded in the header.
    bridge::Element element(sizeof(TransportMessageHeader) + message.size() + TRANSPORT_MESSAGE_TRAILER, 0);
    TransportMessageHeader header = {route, subType, ULONG(message.size()), 0};
    std::memcpy(element.data(), &header, sizeof(header));
    std::memcpy(element.data() + sizeof(header), message.data(), message.size());
    return element;
}

constexpr ULONG kMessageOpen = 1;

// Runs `use` on the shared state under its lock.
template <typename Use>
auto Locked(Use use)
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return use(state);
}

} // namespace

std::optional<std::vector<UCHAR>> BridgeDouble::ReadHostCommand()
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    std::optional<std::vector<UCHAR>> element = Take(state.contract.cidRequests);
    // The element is checked to hold a full word after the header before that word is read. When
    // that word equals kMessageOpen, queued cidResponses are dropped.
    if (element && element->size() >= sizeof(TransportMessageHeader) + sizeof(ULONG) &&
        bridge::LoadU32(element->data() + sizeof(TransportMessageHeader)) == kMessageOpen) {
        state.contract.cidResponses.clear();
    }
    return element;
}

std::optional<std::vector<UCHAR>> BridgeDouble::ReadModemMessage()
{
    return Locked([](bridge::State& state) { return Take(state.contract.vendorMessages); });
}

bool BridgeDouble::WriteHostAnswer(const std::vector<UCHAR>& message, ULONG subType)
{
    // An empty message is refused and nothing is queued.
    if (message.empty())
        return false;
    bridge::State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.contract.cidResponses.push_back(Frame(message, TransportRouteBridge, subType));
    }
    // The guard's scope has ended, so ServeHeldPull is called without state.lock held.
    bridge::ServeHeldPull(state);
    return true;
}

std::optional<ULONG> BridgeDouble::WriteVendorRequest(const std::vector<UCHAR>& message, ULONG subType)
{
    // BRIDGE_ELEMENT_TID_OFFSET counts from the element's start, and the header precedes the
    // payload, so this is the same position within `message`; it must hold a whole ULONG.
    constexpr size_t kTransactionId = BRIDGE_ELEMENT_TID_OFFSET - sizeof(TransportMessageHeader);
    if (message.size() < kTransactionId + sizeof(ULONG))
        return std::nullopt;
    bridge::State& state = Shared();
    std::optional<ULONG> id;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // If no id can be assigned, nothing is queued and nullopt is returned.
        id = bridge::AssignTidLocked(state.contract);
        if (!id)
            return std::nullopt;
        bridge::Element element = Frame(message, TransportRouteModem, subType);
        // Maps the assigned id to the message's own tid, then writes the assigned id into the
        // framed copy. With tid 7 and id 3, tids[3] is 7 and the element carries 3.
        state.contract.tids[*id] = bridge::LoadU32(message.data() + kTransactionId);
        bridge::StoreU32(element.data() + BRIDGE_ELEMENT_TID_OFFSET, *id);
        state.contract.vendorRequests.push_back(std::move(element));
    }
    bridge::ServeHeldPull(state);
    return id;
}

void BridgeDouble::CloseLibrary()
{
    Locked([](bridge::State& state) { return state.contract.libraryClosed = true; });
}

void BridgeDouble::OpenLibrary()
{
    Locked([](bridge::State& state) {
        bridge::Contract& c = state.contract;
        c.libraryClosed = false;
        // Untold kinds are appended to eventKinds in their order and then cleared.
        c.eventKinds.insert(c.eventKinds.end(), c.untoldKinds.begin(), c.untoldKinds.end());
        c.untoldKinds.clear();
        return true;
    });
}

std::vector<UCHAR> BridgeDouble::EventKinds() const
{
    return Locked([](bridge::State& state) { return state.contract.eventKinds; });
}

void BridgeDouble::SetTidCounter(ULONG counter)
{
    Locked([counter](bridge::State& state) { return state.contract.counter = counter; });
}

ULONG BridgeDouble::TidCounter() const
{
    return Locked([](bridge::State& state) { return state.contract.counter; });
}

void BridgeDouble::FailCidRequests(NTSTATUS status)
{
    Locked([status](bridge::State& state) { return state.contract.cidRequestStatus = status; });
}

void BridgeDouble::CompletePull(NTSTATUS status)
{
    bridge::State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.contract.pullStatuses.push_back(status);
    }
    bridge::ServeHeldPull(state);
}

size_t BridgeDouble::Queued() const
{
    return Locked([](bridge::State& state) {
        const bridge::Contract& c = state.contract;
        // Counts the four message queues only; kept requests and events are not included.
        return c.cidRequests.size() + c.vendorMessages.size() + c.cidResponses.size() + c.vendorRequests.size();
    });
}

std::vector<std::string> BridgeDouble::Events() const
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.events;
}

size_t BridgeDouble::Held() const
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.kept.size();
}

size_t BridgeDouble::Held(ULONG code) const
{
    return Locked([code](bridge::State& state) {
        // Counts only kept requests whose code equals `code`.
        return size_t(std::count_if(state.kept.begin(), state.kept.end(),
                                    [code](const bridge::Kept& kept) { return kept.code == code; }));
    });
}

void BridgeDouble::ClearEvents()
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.events.clear();
}

} // namespace sim::peers
