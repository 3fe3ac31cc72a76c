// The modem's COM ports on pseudo-terminals, for a terminal program: every port the serial-device map
// lists (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM) is opened as an application opens it (CreateFileW on
// \\.\COMn) and bridged to a raw pseudo-terminal: what the terminal program writes goes to WriteFile,
// what ReadFile gives goes to the terminal. The GNSS child, which has no port, gets one too, fed by reads
// on the COM port interface of that child (the reader the port driver's side offers there).
//
// A terminal is made when its port is first seen and stays for the bridge's life; it is given as a line
// "COM5 (AT): /dev/pts/8" (the GNSS one "GNSS: /dev/pts/9"). A port that goes away (removal, reset)
// keeps its terminal, and is opened again when it comes back; what the terminal program writes
// meanwhile is dropped with a line.
//
// With `closeWhenQuiet` set, a port is not held for ever: it is opened when its terminal program writes
// and closed again once nothing crossed it for that long, so that a quiet terminal does not keep the
// modem out of idle (an open port with a read waiting holds its device in D0).
//
// Each port has a thread of its own doing all I/O on its handle (a read waits in the driver until data
// comes; a write from the terminal cancels it, goes down, and the read is made again); one more thread
// serves the terminals and looks for new ports. Every wait is a host wait, so the bridge works in virtual
// time. Start and destroy from registered threads at PASSIVE_LEVEL.
#pragma once

#include "sim/peers/raw_pty.h"

#include <wdm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::peers
{

// The GNSS child's hardware id.
inline constexpr char16_t kGnssHardwareId[] = u"PCI\\VID_8087&PID_0B5E";

// The serial-device map as an application lists it: (device name, port name) pairs.
std::vector<std::pair<std::u16string, std::u16string>> SerialDeviceMap();

class ComPty
{
  public:
    struct Options {
        LONGLONG poll = 2 * 10'000LL;     // how often the terminals are looked at (100 ns units)
        LONGLONG rescan = 100 * 10'000LL; // how often new ports, and ports that went, are looked for
        // 0: each port is held open while it is there; otherwise host time without traffic after which
        // a port is closed until its terminal writes again (100 ns units).
        LONGLONG closeWhenQuiet = 0;
        std::u16string gnssHardwareId = kGnssHardwareId;
        // Where the bridge's lines go (the view); DbgPrint when empty. Called on the bridge's threads,
        // several at once.
        std::function<void(const std::string&)> report;
        // Each transfer, for the view: the port's label ("COM5 (AT)", "GNSS"), whether it went to the
        // device, and its bytes. Called on the port's thread.
        std::function<void(const std::string&, bool, std::string_view)> traffic;
    };

    struct Channel {
        std::string port;     // "COM5", or "GNSS"
        std::string function; // "AT", "MD Log", ..., "GNSS"
        std::string path;     // of the terminal
        bool open = false;    // whether the port is open now
        ULONG opens = 0;      // how often it was opened
        ULONG64 toDevice = 0;   // bytes written to the port
        ULONG64 fromDevice = 0; // bytes read from it
        ULONG64 dropped = 0;    // bytes from the terminal that no port took
    };

    // Makes the terminals of the ports there are now and starts serving them: nullptr when that fails
    // (`error` says why).
    static std::unique_ptr<ComPty> Start(Options options, std::string* error = nullptr);
    // Stops the threads, closes the ports and the terminals.
    ~ComPty();
    ComPty(const ComPty&) = delete;
    ComPty& operator=(const ComPty&) = delete;

    // One line per terminal, in the order they were made: "COM5 (AT): /dev/pts/8".
    std::vector<std::string> PathLines() const;
    std::vector<Channel> Channels() const;
    // The terminal's path of a port ("COM5", "GNSS"); empty when it has none.
    std::string PathOf(std::string_view port) const;

  private:
    struct Port;

    explicit ComPty(Options options);
    static void Serve(PVOID context);
    static void RunPort(PVOID context);
    void Report(const std::string& line);
    bool Scan(std::string* error);
    bool Add(const std::string& name, const std::string& function, std::string* error);
    bool Pump(Port& port);
    bool OpenPort(Port& port);
    void Lost(Port& port, const char* why, ULONG error);
    void CloseQuiet(Port& port);

    Options options_;
    mutable std::mutex portsLock_; // the list; each port's state under its own lock
    std::vector<std::unique_ptr<Port>> ports_;
    LONGLONG lastScan_ = 0;
    std::string scanError_; // the last look's, reported once
    std::atomic<bool> stopping_{false};
    PVOID thread_ = nullptr;
};

} // namespace sim::peers
