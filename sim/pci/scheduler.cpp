/*
 * Keeps a time-ordered action queue. actions_ is keyed by (when, id), so actions due at the same
 * time run in the order they were scheduled, and times_ maps each id to its time so Cancel can
 * rebuild the key. In threaded mode the first At starts a thread that takes due actions and
 * otherwise sleeps on wake_. In step mode Step and Drain run them on the caller. Nodes of finished
 * or cancelled actions are reused by At. Every action runs with lock_ released, so it may schedule
 * more.
 */
#include "sim/pci/scheduler.h"

#include <host/host.h>

#include <future>

#include <pthread.h>

namespace sim::pci {

namespace {

// Nodes kept for reuse: more than a model has queued at once in steady running.
constexpr size_t kSpareNodes = 32;

// A node from `spare` (or a new one when none is left) holding `key` and `value`, inserted in `map`.
template <class Map, class Value>
typename Map::iterator Insert(Map& map, std::vector<typename Map::node_type>& spare,
                              const typename Map::key_type& key, Value&& value)
{
    // Without a spare node emplace allocates. Otherwise the spare's key and value are overwritten
    // and it is relinked. Ids are unique, so the insert never meets an existing key.
    if (spare.empty())
        return map.emplace(key, std::forward<Value>(value)).first;
    typename Map::node_type node = std::move(spare.back());
    spare.pop_back();
    node.key() = key;
    node.mapped() = std::forward<Value>(value);
    return map.insert(std::move(node)).position;
}

template <class Map> void Keep(std::vector<typename Map::node_type>& spare, typename Map::node_type node)
{
    // An empty node is what extract returns for a missing key. Beyond kSpareNodes the node is
    // destroyed, which bounds the spares' memory.
    if (!node.empty() && spare.size() < kSpareNodes)
        spare.push_back(std::move(node));
}

} // namespace

Scheduler::Scheduler(ExecutionMode mode) : mode_(mode)
{
    // A synchronization event resets when it releases the waiter, so each set wakes the thread
    // once.
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    spareActions_.reserve(kSpareNodes);
    spareTimes_.reserve(kSpareNodes);
}

void Scheduler::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        actions_.clear();
        times_.clear();
    }
    // The join happens outside the lock. Main checks stopping_ before every action, so an action
    // already running finishes first.
    if (thread_.joinable()) {
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
        thread_.join();
    }
}

// The thread registers with the clock before its creator goes on, so virtual time cannot pass its
// first action while it starts.
void Scheduler::Start()
{
    std::promise<void> ready;
    // `ready` is captured by reference. The wait at the end keeps it alive until set_value, and
    // threadId_ is set before that, so OnSchedulerThread is correct once Start returns.
    thread_ = std::thread([this, &ready] {
        host::ClockRegisterThread();
        pthread_setname_np(pthread_self(), "modem");
        threadId_ = std::this_thread::get_id();
        ready.set_value();
        Main();
        host::ClockUnregisterThread();
    });
    ready.get_future().wait();
}

void Scheduler::Main()
{
    for (;;) {
        Action action;
        LONGLONG next = -1;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                return;
            // With nothing due, next is the earliest queued time; it stays -1 when the queue is
            // empty, which means waiting without a timeout.
            if (!TakeFirst(true, &action) && !actions_.empty())
                next = actions_.begin()->first.when;
        }
        if (action) {
            action();
            continue;
        }
        if (next < 0) {
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        } else {
            LARGE_INTEGER timeout;
            // A negative timeout is relative. With next 1500 and now 1000 the wait is 500; a time
            // already passed is clamped to 1 so the loop rechecks at once. A set from At or Stop
            // ends the wait early.
            timeout.QuadPart = -std::max<LONGLONG>(next - host::ClockNow(), 1);
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
        }
    }
}

Scheduler::Id Scheduler::At(LONGLONG when, Action action)
{
    bool start = false, first = false;
    Id id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = nextId_++;
        // The id is consumed even when stopping, but nothing is queued under it, so Cancel returns
        // false for it.
        if (stopping_)
            return id;
        auto it = Insert(actions_, spareActions_, Key{when, id}, std::move(action));
        Insert(times_, spareTimes_, id, when);
        // A new earliest action means the sleeping thread's timeout is too long, so it is woken
        // after the lock is released.
        first = it == actions_.begin();
        // started_ is set under the lock, so only one caller starts the thread; that caller skips
        // the wake because the new thread reads the queue first.
        if (mode_ == ExecutionMode::Threaded && !started_)
            start = started_ = true;
    }
    if (start)
        Start();
    else if (first && mode_ == ExecutionMode::Threaded)
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    return id;
}

Scheduler::Id Scheduler::After(LONGLONG delay, Action action)
{
    return At(host::ClockNow() + delay, std::move(action));
}

bool Scheduler::Cancel(Id id)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = times_.find(id);
    if (it == times_.end())
        return false;
    // A times_ entry exists only while its action is queued, so the rebuilt key always finds it.
    RecycleLocked(actions_.find(Key{it->second, id}));
    return true;
}

void Scheduler::CancelAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    actions_.clear();
    times_.clear();
}

size_t Scheduler::Pending() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return actions_.size();
}

// Before Start threadId_ holds a default id, which matches no thread.
bool Scheduler::OnSchedulerThread() const { return threadId_.load() == std::this_thread::get_id(); }

bool Scheduler::TakeFirst(bool onlyDue, Action* action)
{
    if (actions_.empty())
        return false;
    auto first = actions_.begin();
    // Caller holds lock_. Drain passes false and ignores the time.
    if (onlyDue && first->first.when > host::ClockNow())
        return false;
    *action = std::move(first->second);
    RecycleLocked(first);
    return true;
}

void Scheduler::RecycleLocked(Actions::iterator action)
{
    Actions::node_type node = actions_.extract(action);
    node.mapped() = nullptr; // what the action held goes now, not at the node's reuse
    // Extracting by id removes the matching times_ entry; Keep drops an empty node.
    Keep<Times>(spareTimes_, times_.extract(node.key().id));
    Keep<Actions>(spareActions_, std::move(node));
}

size_t Scheduler::RunWhile(bool onlyDue)
{
    size_t ran = 0;
    for (;;) {
        Action action;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The lock is released before each action runs, and the queue is checked again
            // afterwards. Step therefore also runs actions scheduled for now by earlier ones, and
            // Drain runs until the queue is empty.
            if (!TakeFirst(onlyDue, &action))
                return ran;
        }
        action();
        ran++;
    }
}

size_t Scheduler::Step() { return RunWhile(true); }
size_t Scheduler::Drain() { return RunWhile(false); }

} // namespace sim::pci
