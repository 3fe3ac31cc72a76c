/*
 * Follows each OID request of the operating system's by its request id through three reports: its
 * send returning (Sent), its arrival at the miniport (ReachedMiniport) and its completion
 * (Completed). A request can reach the miniport inside its own send, before the send's return is
 * reported, so an arrival with no held entry is parked in reached_ for Sent to claim. A send that
 * returned pending without having arrived goes into held_ with its OID and the time. It leaves
 * held_ by arriving (a released line with the wait) or by completing first (an answered line).
 * Lines and the served callback go out only after the lock is released.
 */
#include "oid_watch.h"

#include <host/host.h>
#include <ndiswwan.h>

#include <cstdio>

#include "miniport_edge.h"
#include "os_peer.h"

namespace
{

// What the requests remembered may grow to: requests that never come back must not grow them for ever.
constexpr size_t kKept = 1024;

// Host time counts 100 ns units, so 15000000 shows as "1.500 s".
std::string Seconds(LONGLONG time)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f s", time / 1e7);
    return text;
}

} // namespace

std::string OidWatch::OidName(ULONG oid)
{
    static const std::pair<ULONG, const char*> names[] = {
        {OID_WWAN_DEVICE_CAPS, "DEVICE_CAPS"},
        {OID_WWAN_READY_INFO, "READY_INFO"},
        {OID_WWAN_RADIO_STATE, "RADIO_STATE"},
        {OID_WWAN_PIN, "PIN"},
        {OID_WWAN_HOME_PROVIDER, "HOME_PROVIDER"},
        {OID_WWAN_VISIBLE_PROVIDERS, "VISIBLE_PROVIDERS"},
        {OID_WWAN_REGISTER_STATE, "REGISTER_STATE"},
        {OID_WWAN_PACKET_SERVICE, "PACKET_SERVICE"},
        {OID_WWAN_SIGNAL_STATE, "SIGNAL_STATE"},
        {OID_WWAN_CONNECT, "CONNECT"},
        {OID_WWAN_PROVISIONED_CONTEXTS, "PROVISIONED_CONTEXTS"},
        {OID_WWAN_DEVICE_SERVICE_COMMAND, "DEVICE_SERVICE_COMMAND"},
        {OID_WWAN_SYS_SLOTMAPPINGS, "SYS_SLOTMAPPINGS"},
        {OID_WWAN_SLOT_INFO_STATUS, "SLOT_INFO_STATUS"},
        {OID_WWAN_UICC_OPEN_CHANNEL, "UICC_OPEN_CHANNEL"},
        {OID_WWAN_UICC_CLOSE_CHANNEL, "UICC_CLOSE_CHANNEL"},
        {OID_WWAN_UICC_APDU, "UICC_APDU"},
        {OID_WWAN_LTE_ATTACH_CONFIG, "LTE_ATTACH_CONFIG"},
    };
    // A linear search of the table; an OID not listed shows as its number in hex after "OID 0x".
    for (const auto& [value, name] : names)
        if (value == oid)
            return std::string("OID_WWAN_") + name;
    char text[24];
    snprintf(text, sizeof text, "OID 0x%08X", static_cast<unsigned>(oid));
    return text;
}

void OidWatch::Tap(peers::OsPeer& os, peers::MiniportEdge& edge)
{
    os_ = &os;
    edge_ = &edge;
    edge.SetObserver([this](const peers::MiniportEdge::Received& received) { ReachedMiniport(received.requestId); });
    // The OS peer's one observer carries both kinds of event; its completion flag picks the entry.
    os.SetObserver([this](const peers::OsPeer::Event& event) {
        if (event.completion)
            Completed(event.requestId, event.oid, event.status);
        else
            Sent(event.requestId, event.oid, event.status);
    });
}

void OidWatch::Untap()
{
    if (os_ != nullptr)
        os_->SetObserver(nullptr);
    if (edge_ != nullptr)
        edge_->SetObserver(nullptr);
    os_ = nullptr;
    edge_ = nullptr;
}

void OidWatch::ReachedMiniport(ULONG64 requestId)
{
    std::string line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Held means the send already returned pending, so this arrival is its release; otherwise
        // the send's return is not reported yet and the arrival is parked.
        auto held = held_.find(requestId);
        if (held != held_.end()) {
            line = "released " + OidName(held->second.first) + " (request " + std::to_string(requestId) + ") after " +
                   Seconds(host::ClockNow() - held->second.second);
            held_.erase(held);
        } else {
            reached_.insert(requestId);
            // Kept to kKept entries by dropping the lowest ids, the set's first; a dropped id
            // makes a later Sent treat its request as not reached.
            while (reached_.size() > kKept)
                reached_.erase(reached_.begin());
        }
    }
    // Called outside the lock, so a sink or callback that reports back into the watch does not
    // block on the non-recursive mutex.
    if (!line.empty() && sink_)
        sink_(line);
    if (!line.empty() && served_)
        served_();
}

void OidWatch::Sent(ULONG64 requestId, ULONG oid, LONG status)
{
    std::string line;
    bool reached = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Claims a parked arrival: the request reached the miniport inside its send, so it is
        // never held and served is reported here instead.
        reached = reached_.erase(requestId) != 0;
        // Only a pended send that has not arrived is held; any other status leaves no trace.
        if (status == NDIS_STATUS_PENDING && !reached) {
            held_[requestId] = {oid, host::ClockNow()};
            // The same bound as reached_, dropping the lowest request ids first.
            while (held_.size() > kKept)
                held_.erase(held_.begin());
            line = "holds " + OidName(oid) + " (request " + std::to_string(requestId) + ")";
        }
    }
    if (!line.empty() && sink_)
        sink_(line);
    if (reached && served_)
        served_();
}

void OidWatch::Completed(ULONG64 requestId, ULONG oid, LONG status)
{
    std::string line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto held = held_.find(requestId);
        // Still held at completion means it never reached the miniport, so the filter answered it
        // itself; a released or never-held request gives no line.
        if (held != held_.end()) {
            char text[32];
            snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
            line = "answered " + OidName(oid) + " (request " + std::to_string(requestId) + ") itself, " + text;
            held_.erase(held);
        }
    }
    if (!line.empty() && sink_)
        sink_(line);
}
