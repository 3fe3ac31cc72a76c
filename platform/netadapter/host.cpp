// The host-side control of the network-adapter class extension (host/netadapter.h).
#include "internal.h"

#include <algorithm>

namespace netadapter
{
namespace
{

struct Registry {
    std::mutex lock;
    std::vector<DeviceBinding*> bindings;
};

// The registry is created on first use and never deleted here, so it stays valid for as long as
// any caller can reach it.
Registry& Bound()
{
    static auto* registry = new Registry;
    return *registry;
}

// A handle that AdapterFrom rejects leaves nothing changed. Otherwise the edit runs under the
// adapter's state lock.
template <typename Edit> void Change(NETADAPTER handle, const char* api, Edit change)
{
    if (Adapter* adapter = AdapterFrom(handle, api)) {
        std::lock_guard<std::mutex> guard(adapter->state);
        change(*adapter);
    }
}

// Yields `none` for a handle AdapterFrom rejects, such as nullptr from HeldReceiveBuffer or 0 from
// HeldReceiveBufferCount.
template <typename Result, typename Reader> Result Read(NETADAPTER handle, const char* api, Result none, Reader read)
{
    Adapter* adapter = AdapterFrom(handle, api);
    if (adapter == nullptr)
        return none;
    std::lock_guard<std::mutex> guard(adapter->state);
    return read(*adapter);
}

// Guards g_gone. Only SetGoneSink writes it, and ReportGone reads it.
std::mutex g_goneLock;
std::function<void(NETADAPTER, const host::net::Counters&)> g_gone;

// The caller must hold a.state, since the queue pointers are read here. Queues already torn down
// (nullptr) add nothing. For example, 2 unarmed notifies on transmit and 3 on receive report 5.
host::net::Counters CountersOf(Adapter& a)
{
    ULONG64 unarmed = 0;
    for (PacketQueue* q : {a.txQueue, a.rxQueue})
        if (q != nullptr)
            unarmed += q->unarmedNotifies;
    return host::net::Counters{a.sent, a.received, a.dropped, a.creations, unarmed, a.advances, a.notifies};
}

} // namespace

// Copies the sink under g_goneLock, then reads the counters under the adapter's state lock, and
// calls the sink with neither lock held. The sink may therefore call SetGoneSink or the host::net
// readers without deadlocking on either mutex.
void ReportGone(Adapter* adapter)
{
    std::function<void(NETADAPTER, const host::net::Counters&)> gone;
    {
        std::lock_guard<std::mutex> guard(g_goneLock);
        gone = g_gone;
    }
    if (!gone)
        return;
    host::net::Counters counters;
    {
        std::lock_guard<std::mutex> guard(adapter->state);
        counters = CountersOf(*adapter);
    }
    gone(adapter->Handle(), counters);
}

// Any existing entry is erased first, so registering twice leaves one entry, and passing false
// only removes.
void RegisterBinding(DeviceBinding* binding, bool bound)
{
    Registry& registry = Bound();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto& list = registry.bindings;
    list.erase(std::remove(list.begin(), list.end(), binding), list.end());
    if (bound)
        list.push_back(binding);
}

} // namespace netadapter

using namespace netadapter;

namespace host::net
{

// Locks the registry, then each binding's own lock, in that order. Bindings with no device are
// skipped.
std::vector<NETADAPTER> Adapters(std::u16string_view instanceId)
{
    std::vector<NETADAPTER> found;
    Registry& registry = Bound();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (DeviceBinding* binding : registry.bindings) {
        if (binding->device == nullptr || host::io::NodeInstanceId(binding->device->node) != instanceId)
            continue;
        std::lock_guard<std::mutex> adapters(binding->lock);
        for (Adapter* adapter : binding->adapters)
            found.push_back(adapter->Handle());
    }
    return found;
}

bool Started(NETADAPTER adapter)
{
    return netcx::Started(adapter);
}

bool DataPathRunning(NETADAPTER adapter)
{
    return Read(adapter, "host::net::DataPathRunning", false, [](Adapter& a) { return a.running; });
}

void RemoveAdapter(NETADAPTER adapter)
{
    netcx::RemoveAdapter(adapter);
}

void SetLinkState(NETADAPTER adapter, bool up)
{
    netcx::SetLinkState(adapter, up);
}

bool LinkUp(NETADAPTER adapter)
{
    return netcx::LinkUp(adapter);
}

NTSTATUS Transmit(NETADAPTER adapter, const void* data, size_t length)
{
    return netcx::Transmit(adapter, data, length);
}

void SetReceiveSink(NETADAPTER adapter, ReceiveSink sink)
{
    netcx::SetReceiveSink(adapter, std::move(sink));
}

void HoldReceiveBuffers(NETADAPTER adapter, bool hold)
{
    // Only sets the flag that Collect consults for later receives. Turning holding off leaves
    // buffers already held in `held` until they are released.
    Change(adapter, "host::net::HoldReceiveBuffers", [hold](Adapter& a) { a.holdRx = hold; });
}

size_t HeldReceiveBufferCount(NETADAPTER adapter)
{
    return Read(adapter, "host::net::HeldReceiveBufferCount", size_t(0), [](Adapter& a) { return a.held.size(); });
}

const void* HeldReceiveBuffer(NETADAPTER adapter, size_t index)
{
    return Read(adapter, "host::net::HeldReceiveBuffer", static_cast<const void*>(nullptr),
                [index](Adapter& a) -> const void* { return index < a.held.size() ? a.held[index].buffer : nullptr; });
}

// Moves one held buffer to `returning`, so later indexes shift down by one. For example, releasing
// 0 of 3 makes the old index 1 the new index 0. An index out of range does nothing and wakes no
// worker.
void ReleaseReceiveBuffer(NETADAPTER handle, size_t index)
{
    Adapter* adapter = AdapterFrom(handle, "host::net::ReleaseReceiveBuffer");
    if (adapter == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(adapter->state);
        if (index >= adapter->held.size())
            return;
        adapter->returning.push_back(adapter->held[index]);
        adapter->held.erase(adapter->held.begin() + ptrdiff_t(index));
    }
    // Called after the state lock is released, because KickWorker takes that non-recursive mutex
    // itself.
    KickWorker(adapter);
}

Counters Statistics(NETADAPTER handle)
{
    return Read(handle, "host::net::Statistics", Counters{}, [](Adapter& a) { return CountersOf(a); });
}

void SetGoneSink(std::function<void(NETADAPTER, const Counters&)> sink)
{
    std::lock_guard<std::mutex> guard(g_goneLock);
    g_gone = std::move(sink);
}

void SetStepMode(bool on)
{
    netadapter::SetStepMode(on);
}

bool Step(NETADAPTER handle)
{
    Adapter* adapter = AdapterFrom(handle, "host::net::Step");
    // False both for a rejected handle and when StepDataPath ran no driver callback.
    return adapter != nullptr && StepDataPath(adapter);
}

void AddWakeBitmapPattern(NETADAPTER adapter, ULONG id, std::vector<UCHAR> pattern, std::vector<UCHAR> mask)
{
    // Pattern and mask are moved into the adapter's requests. A repeated id is appended again, not
    // replaced.
    Change(adapter, "host::net::AddWakeBitmapPattern", [&](Adapter& a) {
        a.wake.patterns.push_back(WakeRequests::Pattern{id, std::move(pattern), std::move(mask)});
    });
}

void SetWakeOnMediaChange(NETADAPTER adapter, bool enabled)
{
    Change(adapter, "host::net::SetWakeOnMediaChange", [enabled](Adapter& a) { a.wake.mediaChange = enabled; });
}

void SetWakeOnPacketFilterMatch(NETADAPTER adapter, bool enabled)
{
    Change(adapter, "host::net::SetWakeOnPacketFilterMatch", [enabled](Adapter& a) { a.wake.packetFilter = enabled; });
}

} // namespace host::net
