// A raw MBIM control channel on a pseudo-terminal: a client of the OS-side MBIM host that behaves like
// a Linux MBIM control character device, so that a standard MBIM host tool can drive the device.
//
// The slave side is put in raw mode before its path is known to anyone (no echo, no line or output
// processing: no byte is changed) and stays open here, so that its settings survive and a client's
// close does not hang the channel up. Each client write is one whole fragment, framed by MessageLength;
// a fragment shorter than 12 bytes or longer than kMaxFragment is dropped with a report, and framing
// starts again with the next write. Bytes of an unfinished fragment that nothing follows within
// Options::staleAfter are dropped the same way. What the host hands back for the client (its answers
// reassembled and cut again at the client's MaxControlTransfer, under its own transaction ids, and
// every indication) is written one fragment per write, each whole, and each only once the client has
// read all of the one before, so that every read gets one fragment, as from the character device. A
// client's OPEN discards what is still unread in the terminal when the channel takes it (above all a
// fragment half written to a client that went); a client that reads at once may still find a whole
// fragment from before its OPEN_DONE.
//
// One registered thread serves both directions, waiting through the host clock. Create and destroy from
// registered threads at PASSIVE_LEVEL; the host must outlive the channel.
#pragma once

#include "sim/mbim/stream.h"
#include "sim/peers/mbim_host.h"
#include "sim/peers/raw_pty.h"

#include <wdm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sim::peers
{

class MbimPty
{
  public:
    // The miniport's maximum fragment: nothing longer is a fragment of this channel.
    static constexpr size_t kMaxFragment = 2048;

    struct Options {
        LONGLONG poll = 2 * 10'000LL;          // how often the thread looks at the terminal (100 ns units)
        LONGLONG staleAfter = 1000 * 10'000LL; // an unfinished fragment's bytes are dropped after this
        // Where the channel's lines go (the view); DbgPrint when empty. Called on the channel's thread.
        std::function<void(const std::string&)> report;
    };

    struct Counters {
        ULONG64 fragmentsIn = 0;  // whole fragments handed to the host
        ULONG64 fragmentsOut = 0; // fragments written to the client
        ULONG64 dropped = 0;      // cut out of the stream by the framing
        ULONG64 refused = 0;      // framed, but refused by the host
    };

    // Opens the pseudo-terminal and starts serving it: nullptr when that fails (`error` says why).
    static std::unique_ptr<MbimPty> Open(MbimHost& host, Options options, std::string* error = nullptr);
    static std::unique_ptr<MbimPty> Open(MbimHost& host);
    // Stops the thread and closes both sides.
    ~MbimPty();
    MbimPty(const MbimPty&) = delete;
    MbimPty& operator=(const MbimPty&) = delete;

    // The slave's path, for the client ("/dev/pts/N").
    const std::string& Path() const { return tty_.Path(); }
    // The line that gives the path: "MBIM control channel: /dev/pts/N".
    std::string PathLine() const;
    Counters Query() const;

  private:
    MbimPty(MbimHost& host, Options options);
    static void Serve(PVOID context);
    void Report(const std::string& line);
    bool TakeInput();  // true when bytes came
    bool GiveOutput(); // true when bytes went
    // Whether the client has read everything written to the terminal so far.
    bool ClientReadAll() const;
    void Handle(const mbim::Bytes& fragment);
    void Dropped(const mbim::StreamFramer::Dropped& dropped, const char* why);

    MbimHost& host_;
    Options options_;
    std::unique_ptr<MbimHost::RawClient> raw_;
    RawPty tty_;
    mbim::StreamFramer framer_{kMaxFragment};
    LONGLONG lastInput_ = 0;
    mbim::Bytes out_;    // the fragment being written
    size_t outDone_ = 0; // how much of it went
    mutable std::mutex countersLock_;
    Counters counters_;
    std::atomic<bool> stopping_{false};
    PVOID thread_ = nullptr;
};

} // namespace sim::peers
