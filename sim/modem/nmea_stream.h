// The modem firmware's GNSS output on "ccci_sap_gnss": once the host has written anything on the GNSS
// channel (its start command), one fix per period goes to the host as one frame, a "$GPGGA" and a
// "$GPRMC" sentence each ended by CR LF. The fixes report a fixed position; their UTC time starts at
// 000000.00 and advances by the period with every fix. The stream runs until the modem starts again or
// leaves its normal operation.
//
// Knobs: the period (host time), on/off (off: no fixes, the stream stays started), a burst of N fixes
// at once, and a start without the host's command. Thread-safe; the sink is called without the stream's
// lock.
#pragma once

#include <ntdef.h>

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/pci/scheduler.h"

namespace sim::modem {

class NmeaStream {
public:
    using Sink = std::function<void(std::span<const UCHAR> bytes)>;
    static constexpr LONGLONG kDefaultPeriod = 10'000'000; // 1 s

    NmeaStream(Sink sink, sim::pci::Scheduler& scheduler);
    ~NmeaStream();
    NmeaStream(const NmeaStream&) = delete;
    NmeaStream& operator=(const NmeaStream&) = delete;

    // The host wrote on the GNSS channel: the stream starts if it has not.
    void HostWrote() { Start(); }
    // Starts the stream unasked (nothing when it runs): the first fix one period from now.
    void Start();
    // The modem starts again or leaves its normal operation: no more fixes until the next start; the
    // fixes count from 000000.00 again.
    void Stop();
    bool Running() const;

    void SetPeriod(LONGLONG period);
    // Off: the fixes stop, the stream stays started; on again: the next fix one period later.
    void SetEnabled(bool enabled);
    // Sends `count` fixes at once, each its own frame, continuing the fixes' times.
    void Burst(ULONG count);
    size_t FixesSent() const;

    // The frame of the fix at `utc` host time (100 ns units) after 000000.00 of the first day:
    // "$GPGGA,...*hh\r\n$GPRMC,...*hh\r\n".
    static std::string Fix(ULONG64 utc);
    // "$" body "*" checksum CR LF; the checksum is the XOR of the body's bytes, two upper-case hex digits.
    static std::string Sentence(std::string_view body);

private:
    // Schedules the next tick, the lock held.
    void ArmLocked();
    void Tick(ULONG64 generation);
    // The next fix's frame, the lock held.
    std::string NextLocked();
    void Send(const std::string& frame);

    const Sink sink_;
    sim::pci::Scheduler& scheduler_;

    mutable std::mutex lock_;
    bool running_ = false;
    bool enabled_ = true;
    LONGLONG period_ = kDefaultPeriod;
    ULONG64 sent_ = 0;
    ULONG64 utc_ = 0;        // the next fix's time
    ULONG64 generation_ = 0; // a tick of an older arming does nothing
    std::optional<sim::pci::Scheduler::Id> tick_;
};

} // namespace sim::modem
