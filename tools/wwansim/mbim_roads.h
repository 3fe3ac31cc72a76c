// The MBIM messages of the running machine as the view shows them: one described line per message, with
// the road it took. It taps three places that already see every message whole: the OS side's MBIM host
// (what it sends down and takes up), the modem's firmware (what reaches the modem) and the stand-in that
// relays the miniport's requests to the bridge (what the library is handed and pulls). Where one place
// cannot tell the road, what an earlier one saw decides it: the bridge's copy of a host command gives its
// route, the bridge id a pull carried tells a library command at the modem from a host one, and the route
// of a command names the road of its answer.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sim/mbim/mbim.h"

namespace sim::modem
{
struct BootBoard;
}
namespace sim::peers
{
class MbimHost;
}

class MbimRoads
{
  public:
    using LineSink = std::function<void(const std::string& line)>;
    explicit MbimRoads(LineSink sink);
    // Stops the bridge's tap; the board's and the host's go with them, so both must go before this.
    ~MbimRoads();
    MbimRoads(const MbimRoads&) = delete;
    MbimRoads& operator=(const MbimRoads&) = delete;

    void TapBoard(sim::modem::BootBoard& board);
    void TapHost(sim::peers::MbimHost& host);
    void Untap();

    // The taps' entries, public for the simulator's own test of the roads.
    void HostSent(sim::mbim::View message, uint32_t fragments);
    void HostTook(sim::mbim::View message, uint32_t fragments);
    void ModemTook(sim::mbim::View message);
    void BridgeHandedHostCommand(sim::mbim::View element);
    void BridgeHandedModemMessage(sim::mbim::View element);
    void BridgePulled(sim::mbim::View element);

  private:
    void Emit(const std::string& line);
    void EmitAnswer(sim::mbim::View message, uint32_t fragments, std::optional<uint32_t> route);

    LineSink sink_;
    std::mutex lock_;
    std::map<uint32_t, uint32_t> bridgeRoutes_; // host id -> the route of its copy to the bridge
    std::map<uint32_t, uint32_t> commandRoutes_; // host id -> the route its command took, for the answer
    std::set<uint32_t> pulled_;                  // bridge ids pulled, not yet at the modem
    std::set<uint32_t> arrived_;                 // host ids at the modem before their send returned
    // Answers that overtook their command's line (the modem answered before the send returned): shown
    // right after it.
    std::map<uint32_t, std::pair<sim::mbim::Bytes, uint32_t>> early_;
    bool relayTapped_ = false;
};
