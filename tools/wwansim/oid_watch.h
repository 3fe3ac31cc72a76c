// The operating system's OID requests as the filter treats them, for the view: a request whose send
// returned pending without reaching the miniport below is held by the filter; it is released when it
// reaches the miniport, or answered by the filter itself when it completes without ever reaching it.
#pragma once

#include <ntdef.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace peers
{
class OsPeer;
class MiniportEdge;
} // namespace peers

class OidWatch
{
  public:
    using LineSink = std::function<void(const std::string& line)>;
    // `served` hears of each request of the operating system's that reaches the miniport.
    explicit OidWatch(LineSink sink, std::function<void()> served = {})
        : sink_(std::move(sink)), served_(std::move(served))
    {
    }

    // Taps both sides; Untap before either goes.
    void Tap(peers::OsPeer& os, peers::MiniportEdge& edge);
    void Untap();

    // The taps' entries.
    void Sent(ULONG64 requestId, ULONG oid, LONG status);
    void Completed(ULONG64 requestId, ULONG oid, LONG status);
    void ReachedMiniport(ULONG64 requestId);

    static std::string OidName(ULONG oid);

  private:
    LineSink sink_;
    std::function<void()> served_;
    std::mutex lock_;
    std::set<ULONG64> reached_;                             // OS requests that reached the miniport
    std::map<ULONG64, std::pair<ULONG, LONGLONG>> held_;    // request -> OID, since when
    peers::OsPeer* os_ = nullptr;
    peers::MiniportEdge* edge_ = nullptr;
};
