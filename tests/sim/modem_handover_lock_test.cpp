// The engines' lock: mutual exclusion under contention, a holder letting a spinning waiter in between
// its steps without ever leaving its own step half done, and a waiter that went to sleep woken.
#include "sim/modem/handover_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using sim::modem::HandoverLock;

// Waiters count under the lock while a holder works through steps of two stores that must stay paired,
// letting spinners in between them.
TEST(HandoverLock, HolderStepsStayWholeWhileWaitersGetIn)
{
    HandoverLock lock;
    long counter = 0;
    long first = 0, second = 0;
    std::atomic<bool> holding{false};
    constexpr int kWaiters = 3, kRounds = 5000, kSteps = 5000;

    std::thread holder([&] {
        std::lock_guard<HandoverLock> guard(lock);
        holding = true;
        for (int step = 0; step < kSteps; step++) {
            first = step;
            second = step;
            lock.YieldToSpinner();
            EXPECT_EQ(first, second);
        }
    });
    while (!holding)
        std::this_thread::yield();
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; w++)
        waiters.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                std::lock_guard<HandoverLock> guard(lock);
                EXPECT_EQ(first, second); // never between the holder's two stores
                counter++;
            }
        });
    for (std::thread& waiter : waiters)
        waiter.join();
    holder.join();
    EXPECT_EQ(long(kWaiters) * kRounds, counter);
}

// A waiter that outlasts its spin sleeps, and the unlock wakes it.
TEST(HandoverLock, ASleepingWaiterIsWokenByTheUnlock)
{
    HandoverLock lock;
    lock.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // far past the spin
    EXPECT_FALSE(got);
    EXPECT_FALSE(lock.SpinnerWaiting()); // asleep by now: not let in between steps
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got);
}

} // namespace
