// A list read far more often than it changes (the trace's subscribers, the registry's observers): a
// reader takes the whole list with one shared pointer and walks it without a lock or a copy; a change
// replaces the list whole, so a walk under way keeps the list it took.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace host
{

template <typename T> class SnapshotList
{
  public:
    using Entries = std::vector<std::pair<int, T>>;

    // The entry's id, for its removal.
    int Add(T value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto next = std::make_shared<Entries>(*entries_);
        next->emplace_back(nextId_, std::move(value));
        Replace(std::move(next));
        return nextId_++;
    }
    // The removed entry's value (empty when `id` names none).
    T Remove(int id)
    {
        T removed{};
        std::lock_guard<std::mutex> guard(lock_);
        auto next = std::make_shared<Entries>();
        next->reserve(entries_->size());
        for (const auto& entry : *entries_) {
            if (entry.first == id)
                removed = entry.second;
            else
                next->push_back(entry);
        }
        Replace(std::move(next));
        return removed;
    }
    std::shared_ptr<const Entries> Snapshot() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    // Without a lock: a writer may skip the snapshot while the list is empty.
    bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }

  private:
    void Replace(std::shared_ptr<Entries> next)
    {
        size_.store(next->size(), std::memory_order_release);
        entries_ = std::move(next);
    }

    mutable std::mutex lock_;
    std::shared_ptr<const Entries> entries_ = std::make_shared<const Entries>();
    std::atomic<size_t> size_{0};
    int nextId_ = 1;
};

} // namespace host
