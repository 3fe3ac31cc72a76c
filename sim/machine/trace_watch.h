// Lines of the trace seen since the watch was made, whatever the trace ring has dropped since (a boot,
// a reset, heavy traffic and a boot again can write more lines than the ring keeps).
#pragma once

#include <host/trace.h>

#include <atomic>
#include <string>
#include <vector>

namespace sim::machine
{

class TraceWatch
{
  public:
    explicit TraceWatch(std::vector<std::string> texts) : texts_(std::move(texts)), seen_(texts_.size())
    {
        id_ = host::TraceSubscribe([this](const host::TraceLine& line) {
            for (size_t i = 0; i < texts_.size(); i++)
                if (line.text.find(texts_[i]) != std::string::npos)
                    seen_[i] = true;
        });
    }
    ~TraceWatch() { host::TraceUnsubscribe(id_); }
    TraceWatch(const TraceWatch&) = delete;
    TraceWatch& operator=(const TraceWatch&) = delete;
    bool Seen(size_t i) const { return seen_[i].load(); }

  private:
    std::vector<std::string> texts_;
    std::vector<std::atomic<bool>> seen_;
    int id_ = 0;
};

} // namespace sim::machine
