// Progress of a long byte transfer for the view (a dump read off the modem): a line when it starts, one
// a second while bytes move, each with the time since it started, and a final line once it has been
// quiet for a while or the machine stops.
#pragma once

#include <ntdef.h>

#include <mutex>
#include <optional>
#include <string>

class TransferProgress
{
  public:
    // Times in host time (100 ns units): `quiet` without bytes ends the transfer; progress shows at most
    // once per `every`.
    TransferProgress(std::string name, LONGLONG quiet, LONGLONG every);

    // Bytes moved at `now`: the line that says the transfer started, when it starts.
    std::optional<std::string> Moved(size_t bytes, LONGLONG now);
    // At `now`: the progress line when one is due, or the final line once the transfer went quiet.
    std::optional<std::string> Tick(LONGLONG now);
    // The final line of a transfer still under way.
    std::optional<std::string> Finish();

  private:
    std::string FinalLocked();

    const std::string name_;
    const LONGLONG quiet_;
    const LONGLONG every_;
    std::mutex lock_;
    bool active_ = false;
    LONGLONG since_ = 0;
    LONGLONG last_ = 0;
    LONGLONG shownAt_ = 0;
    unsigned long long bytes_ = 0;
    unsigned long long shownBytes_ = 0;
};
