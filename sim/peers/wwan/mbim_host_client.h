// The miniport edge's MBIM host over the operating system's MBIM host: one more client of it, beside the
// simulator's raw channel. Its commands take their transaction ids from the host's one sequence (the
// host maps the client's ids onto it on the way down and back on the way up, so the driver below sees
// only host ids); each COMMAND_DONE comes back by its id, and every INDICATE_STATUS reaches the
// subscribers. A reader thread of the host delivers them; a command the host could not send comes back
// as an MBIM failure, so that no request waits for an answer that will never come.
#pragma once

#include "mbim_link.h"
#include "sim/peers/mbim_host.h"

#include <wdm.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace peers
{

class MbimHostClient : public MbimHost
{
  public:
    // Opens a client of `host`, which must outlive it. Call at PASSIVE_LEVEL from a registered thread.
    explicit MbimHostClient(sim::peers::MbimHost& host);
    // Stops the reader; no subscriber hears anything afterwards.
    ~MbimHostClient() override;
    MbimHostClient(const MbimHostClient&) = delete;
    MbimHostClient& operator=(const MbimHostClient&) = delete;

    ULONG NextTransactionId() override;
    // Waits only for the host's send of the fragments (at PASSIVE_LEVEL).
    bool SendCommand(const MbimCommand& command) override;
    void Subscribe(MbimClient* client) override;
    void Unsubscribe(MbimClient* client) override;

    // The fragment size of the client's writes and reads, within any MBIM device's control transfer.
    static constexpr ULONG kMaxControlTransfer = 1024;

  private:
    static void ReadLoop(PVOID context);
    // A FUNCTION_ERROR for a command still being written waits for its writer.
    bool HeldForWriter(const std::vector<UCHAR>& whole);
    void Deliver(const std::vector<UCHAR>& whole);

    std::unique_ptr<sim::peers::MbimHost::RawClient> raw_;
    KEVENT sending_{}; // one command's fragments at a time, so that no two interleave on the wire
    std::mutex idLock_;
    ULONG next_ = 1;
    // Commands being written, and the failures the host pushed for them meanwhile: a refused write is
    // the sender's failure alone, a failed send the answer it waits for.
    std::mutex writingLock_;
    std::map<ULONG, std::optional<std::vector<UCHAR>>> writing_;
    std::mutex clientsLock_; // held while the reader delivers
    std::vector<MbimClient*> clients_;
    std::atomic<bool> stopping_{false};
    PVOID reader_ = nullptr;
};

} // namespace peers
