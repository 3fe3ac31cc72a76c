/*
 * Traces each MBIM message as it crosses between host, bridge, library, miniport and modem,
 * writing one described line per crossing to the sink. The constructor hooks the UMDF relay, and
 * TapBoard and TapHost hook the modem firmware and the host peer. Every handler correlates
 * messages by the transaction id at byte 8, sharing the containers under lock_. A command's route
 * is remembered so its answer is described with the same route. Answers and modem lines that come
 * before their command's line are parked in early_ and written right after it, so a command's line
 * always comes before its answer's.
 */
#include "mbim_roads.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <host/umdf.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "sim/mbim/describe.h"
#include "sim/modem/boot.h"
#include "sim/peers/mbim_host.h"

namespace mbim = sim::mbim;

namespace
{

// The bridge's shift of its own ids near the host's.
constexpr uint32_t kBridgeShift = 5000;
// What the correlations keep: answers that never come must not make them grow for ever.
constexpr size_t kKept = 1024;

// Drops entries from the container's beginning, one at a time, until at most kKept remain; 1030
// entries lose six.
template <typename Container> void Bound(Container& container)
{
    while (container.size() > kKept)
        container.erase(container.begin());
}

// The message of a bridge element (its header, the message, perhaps a trailer), or nothing.
std::optional<mbim::View> ElementMessage(mbim::View element, uint32_t* route)
{
    // An element too short for both the transport header and a whole MBIM header yields nothing.
    if (element.size() < sizeof(TransportMessageHeader) + mbim::kHeaderSize)
        return std::nullopt;
    TransportMessageHeader header;
    // Copied out so the header is read without relying on the element's alignment.
    memcpy(&header, element.data(), sizeof(header));
    const size_t room = element.size() - sizeof(header);
    *route = header.Route;
    // The length is clamped to the bytes present: a header claiming 200 bytes with 120 left after
    // it gives a 120-byte view.
    return element.subspan(sizeof(header), header.Length <= room ? header.Length : room);
}

// The COM-function services, which the miniport answers itself.
bool LocalToMiniport(mbim::View message)
{
    const uint32_t type = mbim::ReadU32(message, 0);
    // Only commands and their completions are checked, and they need all 16 UUID bytes at
    // kServiceOffset.
    if ((type != mbim::kCommand && type != mbim::kCommandDone) || message.size() < mbim::kServiceOffset + 16)
        return false;
    mbim::Uuid service;
    std::copy_n(message.begin() + mbim::kServiceOffset, 16, service.bytes.begin());
    return service == mbim::Uuid::FromGuid(MBIM_COM_PLUG_SERVICE) ||
           service == mbim::Uuid::FromGuid(MBIM_COM_PERSIST_SERVICE);
}

} // namespace

MbimRoads::MbimRoads(LineSink sink) : sink_(std::move(sink))
{
    // Pending writes carry what the bridge was handed; only successful completed reads carry what
    // it pulled.
    host::umdf::SetRelayObserver([this](const host::umdf::RelayedRequest& request) {
        if (!request.completed && request.code == IOCTL_IHV_WRITE_CID_REQUEST)
            BridgeHandedHostCommand(request.input);
        else if (!request.completed && request.code == IOCTL_IHV_WRITE_VENDOR_MESSAGE)
            BridgeHandedModemMessage(request.input);
        else if (request.completed && request.code == IOCTL_IHV_READ_MESSAGE && request.status == STATUS_SUCCESS)
            BridgePulled(request.output);
    });
    // Marks the global observer as ours, so Untap clears it once.
    relayTapped_ = true;
}

MbimRoads::~MbimRoads()
{
    // The relay lambda captures this, so it must be removed before the object goes away.
    Untap();
}

void MbimRoads::TapBoard(sim::modem::BootBoard& board)
{
    board.firmware.SetMbimListener([this](const std::vector<UCHAR>& message) { ModemTook(message); });
}

void MbimRoads::TapHost(sim::peers::MbimHost& host)
{
    host.SetObserver([this](const sim::peers::MbimHost::Crossing& crossing) {
        // down means the host is sending; otherwise the host is receiving.
        if (crossing.down)
            HostSent(crossing.message, crossing.fragments);
        else
            HostTook(crossing.message, crossing.fragments);
    });
}

void MbimRoads::Untap()
{
    if (relayTapped_)
        host::umdf::SetRelayObserver(nullptr);
    relayTapped_ = false;
}

void MbimRoads::Emit(const std::string& line)
{
    // Without a sink, lines are dropped.
    if (sink_)
        sink_(line);
}

// A host command copied to the bridge is described as the library gets it (route 1, or route 2 once the
// modem has it too); one that is not is described once its send returned (route 0, or the COM-function
// services the miniport answers).
void MbimRoads::BridgeHandedHostCommand(mbim::View element)
{
    uint32_t route = 0;
    std::optional<mbim::View> message = ElementMessage(element, &route);
    // Continuation fragments are skipped; only a first fragment is described.
    if (!message || mbim::IsContinuation(*message))
        return;
    const uint32_t id = mbim::ReadU32(*message, 8);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The id is kept so HostSent, seeing it later, does not describe it again.
        if (!sentPending_.insert(id).second)
            return; // a second copy of one message
        Bound(sentPending_);
    }
    // Route TransportRouteBridge means the library handles it; any other route is shown as going
    // on to the modem.
    DescribeCommand(*message, 0, route,
                    route == TransportRouteBridge ? mbim::Road::HostToLibrary : mbim::Road::HostToModem);
}

void MbimRoads::HostSent(mbim::View message, uint32_t fragments)
{
    if (mbim::IsContinuation(message))
        return;
    const uint32_t id = mbim::ReadU32(message, 8);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Once the send has returned, answers for this id no longer need parking.
        arrived_.erase(id);
        if (sentPending_.erase(id) != 0)
            return; // described as the bridge got it
    }
    // Commands the bridge did not see go to the modem, except the COM-function services.
    if (LocalToMiniport(message))
        DescribeCommand(message, fragments, TransportRouteBridge, mbim::Road::HostToMiniport);
    else
        DescribeCommand(message, fragments, TransportRouteModem, mbim::Road::HostToModem);
}

void MbimRoads::DescribeCommand(mbim::View message, uint32_t fragments, uint32_t route, mbim::Road road)
{
    const uint32_t id = mbim::ReadU32(message, 8);
    std::vector<Overtaking> early;
    bool answered = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = early_.find(id);
        if (found != early_.end()) {
            early = std::move(found->second);
            early_.erase(found);
        }
        // An early answer is written right below, so no route is kept for it to be matched with
        // later.
        answered = std::any_of(early.begin(), early.end(), [](const Overtaking& o) { return !o.answer.empty(); });
        if (!answered) {
            commandRoutes_[id] = route;
            Bound(commandRoutes_);
        }
    }
    Emit(mbim::Describe(message, {road, route, {}, fragments}));
    if (std::optional<std::string> text = mbim::AtTextOf(message); text && atListener_)
        atListener_(true, *text);
    // Parked items are replayed in arrival order, answers taking this command's route.
    for (const Overtaking& o : early) {
        if (o.answer.empty())
            Emit(o.line);
        else
            EmitAnswer(o.answer, o.fragments, route);
    }
}

void MbimRoads::HostTook(mbim::View message, uint32_t fragments)
{
    const uint32_t id = mbim::ReadU32(message, 8);
    std::optional<uint32_t> route;
    // Id 0 is never correlated and is described with no route.
    if (id != 0) {
        std::lock_guard<std::mutex> guard(lock_);
        auto sent = commandRoutes_.find(id);
        if (sent != commandRoutes_.end()) {
            route = sent->second;
            // Erased so a command's route serves a single answer.
            commandRoutes_.erase(sent);
        } else if (arrived_.count(id) != 0) {
            early_[id].push_back({mbim::Bytes(message.begin(), message.end()), fragments, {}});
            Bound(early_);
            return;
        }
    }
    EmitAnswer(message, fragments, route);
}

void MbimRoads::EmitAnswer(mbim::View message, uint32_t fragments, std::optional<uint32_t> route)
{
    mbim::Crossing crossing{mbim::Road::ModemToHost, route, {}, fragments};
    if (route == TransportRouteBridge)
        crossing.road = LocalToMiniport(message) ? mbim::Road::MiniportToHost : mbim::Road::LibraryToHost;
    Emit(mbim::Describe(message, crossing));
    if (std::optional<std::string> text = mbim::AtTextOf(message); text && atListener_)
        atListener_(false, *text);
}

void MbimRoads::BridgeHandedModemMessage(mbim::View element)
{
    uint32_t route = 0;
    std::optional<mbim::View> message = ElementMessage(element, &route);
    if (!message || mbim::IsContinuation(*message))
        return;
    const mbim::Road road = route == TransportRouteBoth ? mbim::Road::ModemToLibraryCopy : mbim::Road::ModemToLibrary;
    // The line is built before taking the lock, which then guards only the containers.
    std::string line = mbim::Describe(*message, {road, route, {}, 0});
    const uint32_t id = mbim::ReadU32(*message, 8);
    if (id != 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // Parks the line when its command reached the modem but has not been described yet.
        if (arrived_.count(id) != 0 && commandRoutes_.count(id) == 0) {
            early_[id].push_back({{}, 0, std::move(line)});
            Bound(early_);
            return;
        }
    }
    Emit(line);
}

void MbimRoads::BridgePulled(mbim::View element)
{
    uint32_t route = 0;
    std::optional<mbim::View> message = ElementMessage(element, &route);
    if (!message)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // Remembers the id of a message the bridge read to forward, for ModemTook to recognise.
    pulled_.insert(mbim::ReadU32(*message, 8));
    Bound(pulled_);
}

void MbimRoads::ModemTook(mbim::View message)
{
    if (message.size() < mbim::kHeaderSize || mbim::IsContinuation(message))
        return;
    const uint32_t id = mbim::ReadU32(message, 8);
    uint32_t bridgeId = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The bridge's id may be the modem's id itself or that id plus kBridgeShift: modem id 7
        // matches a pulled 5007.
        for (uint32_t candidate : {id, id + kBridgeShift}) {
            auto found = pulled_.find(candidate);
            if (found != pulled_.end()) {
                bridgeId = candidate;
                pulled_.erase(found);
                break;
            }
        }
    }
    // Not pulled by the bridge, so it came from the host; arrived_ lets its early answer be
    // parked.
    if (bridgeId == 0) {
        // A host message: its line is written once its send returned, with the route it took.
        std::lock_guard<std::mutex> guard(lock_);
        arrived_.insert(id);
        Bound(arrived_);
        return;
    }
    mbim::Bytes original(message.begin(), message.end());
    // The copy gets the bridge's id so the line shows the id the bridge used, with the modem's id
    // beside it.
    mbim::WriteU32(original, 8, bridgeId);
    Emit(mbim::Describe(original, {mbim::Road::LibraryToModem, {}, id, 0}));
}
