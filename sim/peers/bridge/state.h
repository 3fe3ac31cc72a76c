// What the bridge double's filter driver (its own image, BridgeDouble) and its host-side object share:
// the dispatch table, the records and the requests the filter keeps, under one lock. The state lives in
// the image; the host side reaches it through the image's second export, BridgeDoubleShared.
#pragma once

#include <wdf.h>

#include "sim/peers/bridge_double.h"

#include <wwan_bridge.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::peers::bridge
{

// A request the filter keeps: held until cancelled (due 0) or completed once the host clock reaches
// `due` (interrupt time, 100 ns units).
struct Kept {
    WDFDEVICE device;
    WDFREQUEST request;
    ULONG code;
    ULONGLONG due;
    NTSTATUS status;
    ULONG_PTR information;
    bool pull = false; // the bridge's own held pull, served by the queues
};

using Element = std::vector<UCHAR>;

// The bridge's own side: its four queues, the transaction-id map of the library's requests and what
// the library would have been told.
struct Contract {
    std::deque<Element> vendorRequests; // from the library, for the modem
    std::deque<Element> cidRequests;    // host commands, for the library
    std::deque<Element> cidResponses;   // from the library, for the host
    std::deque<Element> vendorMessages; // modem messages, for the library
    std::map<ULONG, ULONG> tids;        // bridge id -> the library's id
    ULONG counter = BRIDGE_TID_COUNTER_START;
    std::vector<UCHAR> eventKinds;
    bool libraryClosed = false;     // the library cannot be told of messages yet
    std::vector<UCHAR> untoldKinds; // what it is told, in order, once it can
    NTSTATUS cidRequestStatus = STATUS_SUCCESS;
    std::deque<NTSTATUS> pullStatuses; // scripted completions of the next pulls, without data
};

struct State {
    std::mutex lock;
    std::mutex pullLock; // one pull decision at a time: arrival or service, never both
    Contract contract;
    std::map<ULONG, BridgeHandler> table;
    NTSTATUS startStatus = STATUS_SUCCESS;
    std::vector<std::string> events;
    std::list<Kept> kept;

    void Record(std::string event)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
    }
    // The table's entry for `code` (a copy, so it runs outside the lock); none when the bridge's own
    // contract decides.
    std::optional<BridgeHandler> Lookup(ULONG code)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = table.find(code);
        if (it != table.end())
            return it->second;
        return std::nullopt;
    }
};

// The library is told of a message just queued; while it cannot be told, the kind waits its turn.
inline void TellLocked(Contract& contract, UCHAR kind)
{
    (contract.libraryClosed ? contract.untoldKinds : contract.eventKinds).push_back(kind);
}

inline ULONG LoadU32(const UCHAR* at)
{
    ULONG value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline void StoreU32(UCHAR* at, ULONG value)
{
    std::memcpy(at, &value, sizeof(value));
}

// The library's id of a Route 1 modem message with bridge id `id` (0 when unknown); the entry goes.
inline ULONG MapBackLocked(Contract& contract, ULONG id)
{
    auto it = contract.tids.find(id);
    if (it == contract.tids.end()) {
        it = contract.tids.find(id + BRIDGE_TID_SHIFT);
        if (it == contract.tids.end())
            return 0;
        contract.counter -= BRIDGE_TID_SHIFT;
    }
    ULONG library = it->second;
    contract.tids.erase(it);
    return library;
}

// The id a library request leaves with: the counter when free, else the first free id below it
// (at most BRIDGE_TID_SEARCH ids); none when all of those are taken.
inline std::optional<ULONG> AssignTidLocked(const Contract& contract)
{
    ULONG id = contract.counter;
    for (ULONG tried = 0; tried < BRIDGE_TID_SEARCH; tried++, id--)
        if (contract.tids.count(id) == 0)
            return id;
    return std::nullopt;
}

// What the next pull gets, taken off its queue: a scripted status first, then an answer for the host
// (0x40100001), then a message for the modem (success). Nothing when all are empty.
inline bool TakeForPullLocked(Contract& contract, NTSTATUS& status, Element& element)
{
    element.clear();
    if (!contract.pullStatuses.empty()) {
        status = contract.pullStatuses.front();
        contract.pullStatuses.pop_front();
        return true;
    }
    std::deque<Element>* queue = !contract.cidResponses.empty()     ? &contract.cidResponses
                                 : !contract.vendorRequests.empty() ? &contract.vendorRequests
                                                                    : nullptr;
    if (queue == nullptr)
        return false;
    status = queue == &contract.cidResponses ? STATUS_IHV_HOST_ANSWER : STATUS_SUCCESS;
    element = std::move(queue->front());
    queue->pop_front();
    return true;
}

// One whole element into the pull's output, or none: an element larger than the output is dropped and
// the pull fails with STATUS_BUFFER_TOO_SMALL.
inline void CompletePull(WDFREQUEST request, NTSTATUS status, const Element& element)
{
    if (element.empty()) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    PVOID output = nullptr;
    size_t size = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &output, &size)) || element.size() > size) {
        WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    std::memcpy(output, element.data(), element.size());
    WdfRequestCompleteWithInformation(request, status, element.size());
}

// Completes the held pull when there is something for it.
inline void ServeHeldPull(State& state)
{
    WDFREQUEST request = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    Element element;
    {
        std::lock_guard<std::mutex> serve(state.pullLock);
        {
            std::lock_guard<std::mutex> guard(state.lock);
            auto it = state.kept.begin();
            while (it != state.kept.end() && !it->pull)
                ++it;
            if (it == state.kept.end() || !TakeForPullLocked(state.contract, status, element))
                return;
            request = it->request;
            state.kept.erase(it);
        }
        if (!NT_SUCCESS(WdfRequestUnmarkCancelable(request))) {
            // Its cancellation completes it; what it would have carried waits for the next pull.
            std::lock_guard<std::mutex> guard(state.lock);
            if (status == STATUS_IHV_HOST_ANSWER)
                state.contract.cidResponses.push_front(std::move(element));
            else if (!element.empty())
                state.contract.vendorRequests.push_front(std::move(element));
            else
                state.contract.pullStatuses.push_front(status);
            return;
        }
    }
    CompletePull(request, status, element);
}

// A code as the records write it: upper-case hex without a prefix.
inline std::string CodeText(ULONG code)
{
    char text[12];
    std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(code));
    return text;
}

} // namespace sim::peers::bridge

// The image's state (exported by name).
extern "C" __attribute__((visibility("default"))) sim::peers::bridge::State* BridgeDoubleShared(void);
