// A bounded first-in first-out queue of element handles for any number of producers and consumers
// without a lock: each cell carries a sequence number that says whose turn it is, and producers and
// consumers claim positions with a compare-and-exchange. A push fails when the queue is full, a pop when
// it is empty or when the oldest element is still being published. Claiming a position and counting are
// sequentially consistent, so a producer that looks at a consumer's flag after its push and a consumer
// that counts after setting that flag cannot both miss each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T, size_t Capacity> class MessageQueue
{
    static_assert((Capacity & (Capacity - 1)) == 0, "a power of two");

  public:
    MessageQueue() { Reset(); }

    // Only while no other thread uses the queue.
    void Reset()
    {
        for (size_t i = 0; i < Capacity; i++)
            cells_[i].sequence.store(i, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
        head_.store(0, std::memory_order_release);
    }

    bool Push(T value)
    {
        size_t position = tail_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[position & (Capacity - 1)];
            size_t sequence = cell->sequence.load(std::memory_order_acquire);
            intptr_t difference = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
            if (difference == 0) {
                if (tail_.compare_exchange_weak(position, position + 1))
                    break;
            } else if (difference < 0) {
                return false;
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
        cell->value = value;
        cell->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    bool Pop(T* value)
    {
        size_t position = head_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[position & (Capacity - 1)];
            size_t sequence = cell->sequence.load(std::memory_order_acquire);
            intptr_t difference = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position + 1);
            if (difference == 0) {
                if (head_.compare_exchange_weak(position, position + 1))
                    break;
            } else if (difference < 0) {
                return false;
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
        *value = cell->value;
        cell->sequence.store(position + Capacity, std::memory_order_release);
        return true;
    }

    // A snapshot: elements pushed and not yet popped.
    size_t Count() const
    {
        size_t head = head_.load();
        size_t tail = tail_.load();
        return tail > head ? tail - head : 0;
    }
    bool Empty() const { return Count() == 0; }

  private:
    struct Cell {
        std::atomic<size_t> sequence;
        T value;
    };
    Cell cells_[Capacity];
    alignas(64) std::atomic<size_t> tail_;
    alignas(64) std::atomic<size_t> head_;
};
