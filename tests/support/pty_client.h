// Clients of the simulator's channels on pseudo-terminals: each opens the path and leaves the terminal's
// settings as it finds them (the channel's raw mode must do). Their waits are host waits.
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

// The open terminal.
class PtyFile
{
  public:
    explicit PtyFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~PtyFile() { Close(); }
    PtyFile(const PtyFile&) = delete;
    PtyFile& operator=(const PtyFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  protected:
    int fd_;
};

// A terminal program on a text channel: it writes what it is given at once and reads what comes.
class PtyTerminal : public PtyFile
{
  public:
    using PtyFile::PtyFile;
    bool Write(const std::string& text) { return write(fd_, text.data(), text.size()) == ssize_t(text.size()); }
    // What came, once it holds `size` bytes, letting host time pass (1 ms at a time) up to `limit`.
    std::string Read(size_t size, LONGLONG limit)
    {
        std::string text;
        WaitUntil(
            [&] {
                char bytes[4096];
                ssize_t n;
                while ((n = read(fd_, bytes, sizeof(bytes))) > 0)
                    text.append(bytes, size_t(n));
                return text.size() >= size;
            },
            limit, 10'000);
        return text;
    }
};

// A host tool on a raw MBIM control channel: it writes each fragment in one write and cuts what it reads
// by MessageLength.
class PtyClient : public PtyFile
{
  public:
    using PtyFile::PtyFile;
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
    // One read of the terminal, as a host tool makes it once something is there: what that read gives,
    // letting host time pass (1 ms at a time) up to `limit` for it (empty when nothing came).
    sim::mbim::Bytes ReadOnce(LONGLONG limit)
    {
        sim::mbim::Bytes bytes(4096);
        ssize_t n = 0;
        WaitUntil([&] { return (n = read(fd_, bytes.data(), bytes.size())) > 0; }, limit, 10'000);
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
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

    sim::mbim::StreamFramer framer_{2048};
    std::deque<sim::mbim::Bytes> fragments_;
    bool garbled_ = false;
};

} // namespace hosttest
