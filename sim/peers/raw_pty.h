// A pseudo-terminal for a channel of the simulator: the master side non-blocking for the channel's
// thread, the slave side put in raw mode (no echo, no line or output processing: no byte is changed)
// before its path is known to anyone and held open for the channel's life, so that its settings survive
// and a client's close does not hang the terminal up.
#pragma once

#include <wdm.h>

#include <string>

namespace sim::peers
{

class RawPty
{
  public:
    RawPty() = default;
    ~RawPty();
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    // Opens both sides; false when that fails (`error` says why), nothing then being held.
    bool Open(std::string* error);
    bool IsOpen() const { return master_ >= 0; }
    int Master() const { return master_; }
    int Slave() const { return slave_; }
    // The slave's path, for the client ("/dev/pts/N").
    const std::string& Path() const { return path_; }

  private:
    void Close();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A channel's serving thread: a registered thread of the host, kept as a referenced thread object.
NTSTATUS StartChannelThread(PKSTART_ROUTINE routine, PVOID context, PVOID* thread);
// Waits for the thread's end, for ever or at most `timeout` (100 ns units) of host time; when it ended
// the reference is let go and *thread cleared. True when it ended.
bool JoinChannelThread(PVOID* thread, LONGLONG timeout = 0);

} // namespace sim::peers
