/*
 * Turns byte counts from Moved and regular Tick calls into view lines: one when a transfer starts,
 * progress lines while bytes move, and a final one. A transfer opens at the first Moved after none
 * was active and closes through Tick once quiet or through Finish; the next Moved starts a new
 * one. All state sits under one mutex, so the calls may come from different threads.
 */
#include "transfer_progress.h"

#include <cstdio>

namespace
{

// Host time is in 100 ns units: 15000000 shows as "1.500 s".
std::string Seconds(LONGLONG time)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f s", time / 1e7);
    return text;
}

} // namespace

TransferProgress::TransferProgress(std::string name, LONGLONG quiet, LONGLONG every)
    : name_(std::move(name)), quiet_(quiet), every_(every)
{
}

std::optional<std::string> TransferProgress::Moved(size_t bytes, LONGLONG now)
{
    std::lock_guard<std::mutex> guard(lock_);
    const bool starts = !active_;
    if (starts) {
        active_ = true;
        // A new transfer restarts its counts and its start and shown times at now.
        since_ = shownAt_ = now;
        bytes_ = shownBytes_ = 0;
    }
    bytes_ += bytes;
    last_ = now;
    if (!starts)
        return std::nullopt;
    return name_ + ": started";
}

std::optional<std::string> TransferProgress::Tick(LONGLONG now)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_)
        return std::nullopt;
    if (now - last_ >= quiet_)
        return FinalLocked();
    // Only while bytes still move: a burst that is over gets its final line, not a stale count.
    if (now - shownAt_ < every_ || bytes_ == shownBytes_ || now - last_ >= every_)
        return std::nullopt;
    shownAt_ = now;
    shownBytes_ = bytes_;
    return name_ + ": " + std::to_string(bytes_) + " bytes, " + Seconds(now - since_);
}

std::optional<std::string> TransferProgress::Finish()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_)
        return std::nullopt;
    return FinalLocked();
}

std::string TransferProgress::FinalLocked()
{
    active_ = false;
    // Caller holds the lock; the time runs to the last byte, not to now, so the final line above
    // reads "in 1.200 s".
    return name_ + ": finished, " + std::to_string(bytes_) + " bytes in " + Seconds(last_ - since_);
}
