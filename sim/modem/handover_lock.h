// The engines' lock: it spins a while before it sleeps, and its holder can let a spinning waiter in
// between two packets of a batch. A register access of the driver then waits about one packet's DMA,
// spinning, instead of sleeping through a whole batch and costing a thread wake-up on each side (on a
// virtual machine, tens of microseconds of processor time each). Not taken in arrival order: a waiter
// that went to sleep never holds up the others (a queue would hand the lock to it and wait for its
// wake-up).
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sim::modem {

class HandoverLock {
public:
    void lock()
    {
        uint32_t free = kFree;
        if (state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire))
            return;
        spinners_.fetch_add(1, std::memory_order_relaxed);
        for (unsigned i = 0; i < kSpins; i++) {
            Pause();
            free = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(free, kHeld, std::memory_order_acquire)) {
                spinners_.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
        }
        spinners_.fetch_sub(1, std::memory_order_relaxed);
        // Held with a sleeper from here on, so that the unlock wakes one.
        while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
            state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }

    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
            state_.notify_one();
    }

    // For the holder: whether a thread spins for the lock now.
    bool SpinnerWaiting() const { return spinners_.load(std::memory_order_relaxed) != 0; }

    // Lets a spinning waiter take the lock, then takes it back (the holder's call); false when nobody
    // spun for it, and the lock was kept throughout.
    bool YieldToSpinner()
    {
        if (!SpinnerWaiting())
            return false;
        unlock();
        for (unsigned i = 0; i < kHandover && state_.load(std::memory_order_relaxed) == kFree; i++)
            Pause();
        lock();
        return true;
    }

private:
    static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
    // A pause takes 10-140 processor cycles: the spin lasts some 5-40 microseconds, longer than a
    // packet's DMA and shorter than a thread's wake-up here; the hand-over about a microsecond.
    static constexpr unsigned kSpins = 2048;
    static constexpr unsigned kHandover = 64;

    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::atomic<uint32_t> state_{kFree};
    std::atomic<uint32_t> spinners_{0};
};

} // namespace sim::modem
