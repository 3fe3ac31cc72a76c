// A call made from a thread of its own, kept for the whole run, so that a request the driver holds can
// wait while the run goes on. While it calls, the thread is registered with the host's clock as a
// user-mode thread is: a lock it holds is a running thread's, and a cancel of the handle's requests
// finds its request.
#pragma once

#include <host/host.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace fuzzcheck
{

template <typename Argument, typename Outcome> class CallThread
{
  public:
    explicit CallThread(std::function<Outcome(Argument)> call) : call_(std::move(call)), thread_([this] { Run(); }) {}

    void Send(Argument argument)
    {
        std::lock_guard<std::mutex> guard(lock_);
        argument_ = std::move(argument);
        done_ = false;
        go_ = true;
        changed_.notify_all();
    }
    bool Done()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return done_;
    }
    // Waits for the call sent last.
    Outcome Result()
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return done_; });
        return outcome_;
    }

  private:
    void Run()
    {
        for (;;) {
            Argument argument;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return go_; });
                go_ = false;
                argument = argument_;
            }
            host::ClockRegisterThread();
            Outcome outcome = call_(argument);
            host::ClockUnregisterThread();
            std::lock_guard<std::mutex> guard(lock_);
            outcome_ = std::move(outcome);
            done_ = true;
            changed_.notify_all();
        }
    }

    std::function<Outcome(Argument)> call_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool go_ = false;
    bool done_ = true;
    Argument argument_{};
    Outcome outcome_{};
    std::thread thread_;
};

} // namespace fuzzcheck
