// The MBIM messages of the running machine as the view shows them: one described line per message, with
// the road it took. It taps three places that already see every message whole: the OS side's MBIM host
// (what it sends down and takes up), the modem's firmware (what reaches the modem) and the stand-in that
// relays the miniport's requests to the bridge (what the library is handed and pulls). Where one place
// cannot tell the road, another decides it: a host command copied to the bridge took route 1 or 2 (one
// that was not, route 0), the bridge id a pull carried tells a library command at the modem from a host
// one, and the route of a command names the road of its answer, which waits for its command's line when
// it overtakes it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/mbim/describe.h"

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

    // Hears of the AT texts that cross between the OS side and the modem (the filter's commands, the
    // modem's answers and events); set before the taps.
    void SetAtListener(std::function<void(bool toModem, const std::string& text)> listener)
    {
        atListener_ = std::move(listener);
    }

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
    void DescribeCommand(sim::mbim::View message, uint32_t fragments, uint32_t route, sim::mbim::Road road);

    LineSink sink_;
    std::function<void(bool toModem, const std::string& text)> atListener_;
    std::mutex lock_;
    std::set<uint32_t> sentPending_; // host ids described as the bridge got them, their send not returned
    std::map<uint32_t, uint32_t> commandRoutes_; // host id -> the route its command took, for the answer
    std::set<uint32_t> pulled_;                  // bridge ids pulled, not yet at the modem
    std::set<uint32_t> arrived_;                 // host ids at the modem before their send returned
    // What overtook its command's line (the modem answered before the send returned): the host's answer
    // (its bytes and fragments) and the bridge's copies (their lines), shown right after it in order.
    struct Overtaking {
        sim::mbim::Bytes answer; // empty for a copy's line
        uint32_t fragments = 0;
        std::string line;
    };
    std::map<uint32_t, std::vector<Overtaking>> early_;
    bool relayTapped_ = false;
};
