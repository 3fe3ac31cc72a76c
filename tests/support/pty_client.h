// A client of a raw MBIM control channel on a pseudo-terminal, as a host tool drives one: it opens the
// path and leaves the terminal's settings as it finds them (the channel's raw mode must do), writes each
// fragment in one write, and cuts what it reads by MessageLength. Its waits are host waits.
#pragma once

#include "host_test.h"
#include "sim/mbim/stream.h"

#include <deque>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace hosttest
{

class PtyClient
{
  public:
    explicit PtyClient(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~PtyClient() { Close(); }
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // One write of the whole fragment.
    bool Write(sim::mbim::View bytes)
    {
        return write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // The next fragment, letting host time pass (1 ms at a time) up to `limit`.
    std::optional<sim::mbim::Bytes> Read(LONGLONG limit)
    {
        WaitUntil([this] { return Drain(); }, limit, 10'000);
        if (fragments_.empty())
            return std::nullopt;
        sim::mbim::Bytes next = std::move(fragments_.front());
        fragments_.pop_front();
        return next;
    }
    // Whether nothing arrived beyond the fragments read (and nothing that was no fragment at all).
    bool Idle()
    {
        Drain();
        return fragments_.empty() && framer_.Held() == 0 && !garbled_;
    }

  private:
    bool Drain()
    {
        uint8_t bytes[4096];
        ssize_t n;
        while ((n = read(fd_, bytes, sizeof(bytes))) > 0) {
            sim::mbim::StreamFramer::Result r = framer_.Feed(sim::mbim::View(bytes, size_t(n)));
            fragments_.insert(fragments_.end(), r.fragments.begin(), r.fragments.end());
            garbled_ = garbled_ || !r.dropped.empty() || r.skipped != 0;
        }
        return !fragments_.empty();
    }

    int fd_;
    sim::mbim::StreamFramer framer_{2048};
    std::deque<sim::mbim::Bytes> fragments_;
    bool garbled_ = false;
};

} // namespace hosttest
