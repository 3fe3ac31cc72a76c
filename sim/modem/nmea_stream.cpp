/*
 * Produces a simulated stream of NMEA position fixes for the sink, each fix being a GGA and an RMC
 * sentence for the same time. Fixes are sent on ticks from the shared scheduler while the stream
 * is both started and enabled, or at once by Burst. Each tick re-arms the next under the lock and
 * sends outside it. Stop and SetEnabled bump the generation so a tick already queued returns
 * without sending, and they cancel the stored tick only after releasing the lock. The fix time
 * starts at zero after each Stop and advances one period per fix.
 */
#include "sim/modem/nmea_stream.h"

#include <chrono>
#include <cstdio>

namespace sim::modem {

namespace {

// Host time is in 100 ns units, so 100,000 units make one centisecond.
constexpr ULONG64 kUnitsPerCentisecond = 100'000;
constexpr ULONG64 kCentisecondsPerDay = 24ull * 3600 * 100;

// The fixes' first day: the RMC sentence's date moves on when their time passes midnight.
constexpr std::chrono::year_month_day kFirstDay{std::chrono::year{2026}, std::chrono::January, std::chrono::day{1}};

} // namespace

NmeaStream::NmeaStream(Sink sink, sim::pci::Scheduler& scheduler) : sink_(std::move(sink)), scheduler_(scheduler) {}

NmeaStream::~NmeaStream() { Stop(); }

std::string NmeaStream::Sentence(std::string_view body)
{
    // The checksum is the XOR of every character between the '$' and the '*', printed as two hex
    // digits.
    UCHAR sum = 0;
    for (char c : body)
        sum ^= static_cast<UCHAR>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + std::string(body) + tail;
}

std::string NmeaStream::Fix(ULONG64 utc)
{
    // Example: utc 36,000,000,000 gives 360,000 centiseconds, so hour 1 and time 010000.00; every
    // 8,640,000 centiseconds moves the date one day.
    const ULONG64 total = utc / kUnitsPerCentisecond;
    const ULONG64 cs = total % kCentisecondsPerDay;
    const std::chrono::year_month_day day{std::chrono::sys_days(kFirstDay) +
                                          std::chrono::days(static_cast<int>(total / kCentisecondsPerDay))};
    char time[32], date[32];
    std::snprintf(time, sizeof time, "%02u%02u%02u.%02u", static_cast<unsigned>(cs / 360000),
                  static_cast<unsigned>(cs / 6000 % 60), static_cast<unsigned>(cs / 100 % 60),
                  static_cast<unsigned>(cs % 100));
    // The RMC date field is day, month, two-digit year (ddmmyy).
    std::snprintf(date, sizeof date, "%02u%02u%02d", static_cast<unsigned>(day.day()),
                  static_cast<unsigned>(day.month()), static_cast<int>(day.year()) % 100);
    return Sentence(std::string("GPGGA,") + time + ",4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,") +
           Sentence(std::string("GPRMC,") + time + ",A,4807.0380,N,01131.0000,E,0.0,0.0," + date + ",,,A");
}

void NmeaStream::Start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (running_)
        return;
    running_ = true;
    if (enabled_)
        ArmLocked();
}

void NmeaStream::Stop()
{
    std::optional<sim::pci::Scheduler::Id> tick;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        sent_ = 0;
        utc_ = 0;
        // Cancel is called outside lock_, so a tick that already started may still run; the new
        // generation makes it return without sending or re-arming.
        generation_++;
        tick.swap(tick_);
    }
    if (tick)
        scheduler_.Cancel(*tick);
}

bool NmeaStream::Running() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

void NmeaStream::SetPeriod(LONGLONG period)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A non-positive period falls back to the default; it applies from the next arm and the next
    // time step.
    period_ = period > 0 ? period : kDefaultPeriod;
}

void NmeaStream::SetEnabled(bool enabled)
{
    std::optional<sim::pci::Scheduler::Id> tick;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Setting the same value keeps the pending tick and the generation unchanged.
        if (enabled == enabled_)
            return;
        enabled_ = enabled;
        generation_++;
        tick.swap(tick_);
        if (enabled && running_)
            ArmLocked();
    }
    if (tick)
        scheduler_.Cancel(*tick);
}

void NmeaStream::Burst(ULONG count)
{
    // Burst ignores running and enabled, and it advances the same fix time and count as the ticks.
    for (ULONG i = 0; i < count; i++) {
        std::string frame;
        {
            std::lock_guard<std::mutex> guard(lock_);
            frame = NextLocked();
        }
        Send(frame);
    }
}

size_t NmeaStream::FixesSent() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

void NmeaStream::ArmLocked()
{
    const ULONG64 generation = generation_;
    tick_ = scheduler_.After(period_, [this, generation] { Tick(generation); });
}

void NmeaStream::Tick(ULONG64 generation)
{
    std::string frame;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation != generation_ || !running_ || !enabled_)
            return;
        frame = NextLocked();
        // Re-arming before the send keeps the sink's time out of the period.
        ArmLocked();
    }
    Send(frame);
}

std::string NmeaStream::NextLocked()
{
    std::string frame = Fix(utc_);
    utc_ += static_cast<ULONG64>(period_);
    sent_++;
    return frame;
}

void NmeaStream::Send(const std::string& frame)
{
    sink_(std::span<const UCHAR>(reinterpret_cast<const UCHAR*>(frame.data()), frame.size()));
}

} // namespace sim::modem
