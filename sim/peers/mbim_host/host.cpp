// The OS-side MBIM host: the function's OPEN and CLOSE, commands of the in-process client and of raw
// clients over one transaction-id sequence, reassembly of what the device answers, and indications.
#include "sim/peers/mbim_host.h"

#include <host/host.h>
#include <host/mbb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace sim::peers
{

using namespace sim::mbim;

// One in-process command's slot. done is a notification event, so once it is set every later wait
// returns at once. answer is written before done is set, and transactionId is the host-side id its
// answer is matched by.
class MbimHost::Pending
{
  public:
    Pending() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    KEVENT done;
    Answer answer;
    uint32_t transactionId = 0;
};

namespace
{

using PendingPtr = std::shared_ptr<MbimHost::Pending>;

// Callers first take the pending out of routes or control under the lock. Only one of an answer, a
// timeout or a failure then finishes it.
void Finish(const PendingPtr& pending, MbimHost::Answer answer)
{
    pending->answer = std::move(answer);
    KeSetEvent(&pending->done, IO_NO_INCREMENT, FALSE);
}

MbimHost::Answer Failed(NTSTATUS status)
{
    MbimHost::Answer answer;
    answer.status = status;
    return answer;
}

// Waits up to `timeout` (100 ns units): false when it passed.
bool WaitFor(KEVENT* event, LONGLONG timeout)
{
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    // A negative due time is relative. Any status other than STATUS_SUCCESS, such as
    // STATUS_TIMEOUT, counts as passed.
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due) == STATUS_SUCCESS;
}

// Takes the oldest entry of a queue that `ready` signals, waiting up to `timeout`.
template <typename T>
std::optional<T> PopWithin(std::mutex& lock, std::deque<T>& queue, KEVENT* ready, LONGLONG timeout)
{
    // The time left is recomputed each round because ready is a synchronization event. One push
    // wakes one waiter, and a waiter that finds the queue already emptied waits again only for
    // what remains.
    LONGLONG deadline = host::ClockNow() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!queue.empty()) {
                T entry = std::move(queue.front());
                queue.pop_front();
                return entry;
            }
        }
        LONGLONG left = deadline - host::ClockNow();
        if (left <= 0 || !WaitFor(ready, left))
            return std::nullopt;
    }
}

// The completion of one request handed to the class extension, awaited by its sender.
struct Outcome {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    Outcome() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

    // The callback holds the outcome by shared_ptr. A completion arriving after its sender gave up
    // then still writes into live memory.
    static host::MbbDone Report(const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome](NTSTATUS status) {
            outcome->status = status;
            KeSetEvent(&outcome->done, IO_NO_INCREMENT, FALSE);
        };
    }
};

} // namespace

// A raw client's queue and session. The RawClient object owns it, while the host holds it only
// weakly, in clients and in routes. An answer or indication for a destroyed client is therefore
// dropped.
struct MbimHost::RawClient::State {
    std::weak_ptr<MbimHost::State> host;
    std::mutex lock;
    std::deque<Bytes> queue;
    KEVENT ready{};
    size_t maxControlTransfer = 0; // 0 until its OPEN: the device's
    // An entry is added at a command's first fragment and erased at its last. Later fragments of
    // the same client id take their host id from here.
    std::map<uint32_t, uint32_t> sending; // client id -> host id of a command whose fragments are coming

    State() { KeInitializeEvent(&ready, SynchronizationEvent, FALSE); }
    void Push(std::vector<Bytes> fragments)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (Bytes& f : fragments)
                queue.push_back(std::move(f));
        }
        KeSetEvent(&ready, IO_NO_INCREMENT, FALSE);
    }
};

using ClientPtr = std::shared_ptr<MbimHost::RawClient::State>;

// Everything the host side shares between callers, the class extension's receive thread and raw
// clients. The receive and removal callbacks reach it through weak_ptr, so they do nothing once
// the MbimHost is gone.
struct MbimHost::State : std::enable_shared_from_this<MbimHost::State> {
    std::u16string instance;
    Options options;

    mutable std::mutex lock;
    WDFDEVICE device = nullptr;
    // The device's maximum fragment size from its MBIM parameters. It fragments the in-process
    // commands and caps raw clients.
    size_t maxFragment = 0;
    ULONG extendedVersion = 0;
    bool open = false;
    // One sequence for every client. Raw clients' ids are mapped onto it, so ids from different
    // clients never collide on the device.
    uint32_t nextId = 1;
    // Messages being reassembled, by transaction id: the miniport may hand over a message of another
    // source (an indication, the library's answer) between the fragments of a modem answer.
    std::map<uint32_t, Reassembler> joiners;
    // What answers are awaited, by host transaction id: an in-process command, or a raw client's.
    struct Route {
        PendingPtr pending;
        std::weak_ptr<RawClient::State> client;
        uint32_t clientId = 0;
    };
    std::map<uint32_t, Route> routes;
    // At most one OPEN or CLOSE is tracked. Its answer must carry this pending's transaction id.
    PendingPtr control; // the OPEN or CLOSE awaiting its answer
    std::deque<Message> indications;
    KEVENT indicationReady{};
    std::vector<std::weak_ptr<RawClient::State>> clients;
    Counters counters;
    std::vector<Answer> bringUp;
    // Tracked so that Detach can clear every sink it installed.
    std::set<uint32_t> sinks; // sessions given a receive sink
    // Held as a shared_ptr to const. Observe copies it under the lock and calls it outside, and a
    // concurrent SetObserver cannot destroy a function that is running.
    std::shared_ptr<const std::function<void(const Crossing&)>> observer;
    struct SessionCounters {
        std::atomic<ULONG64> txPackets{0}, txBytes{0}, txRefused{0}, rxPackets{0}, rxBytes{0};
    };
    static constexpr uint32_t kCountedSessions = 8;
    // Atomic, because Transmit and the receive sinks update the counters without the host's lock.
    std::array<SessionCounters, kCountedSessions> traffic;

    // What a CONNECT answer or indication does to its session's adapter.
    struct SessionChange {
        uint32_t session = 0;
        std::optional<bool> link;
        bool remove = false;
    };
    // Activated (with Status 0 for an answer) raises the link; deactivated takes it down and ends the
    // adapter of a session above 0. Session 0's adapter is the device's own and stays.
    static std::optional<SessionChange> ConnectChange(const Message& m)
    {
        // Only basic-connect CONNECT messages whose information parses as ConnectInfo move a
        // session.
        if (!(m.service == kBasicConnect) || m.cid != kCidConnect)
            return std::nullopt;
        std::optional<ConnectInfo> info = ParseConnectInfo(m.information);
        if (!info)
            return std::nullopt;
        SessionChange change;
        change.session = info->sessionId;
        if (info->activationState == kActivationStateDeactivated) {
            change.link = false;
            // For example, deactivated on session 2 takes its link down and removes its adapter,
            // while deactivated on session 0 only takes the link down.
            change.remove = info->sessionId != 0;
        } else if (m.type == kCommandDone && m.status == kStatusSuccess &&
                   info->activationState == kActivationStateActivated) {
            // An activated indication, or an answer with a failure status, leaves the link as it
            // is, but still yields a change with no link value.
            change.link = true;
        }
        return change;
    }

    static void Apply(WDFDEVICE target, const SessionChange& change)
    {
        // After Detach or removal there is no device, and the change is dropped.
        if (target == nullptr)
            return;
        if (change.link)
            host::MbbSetLinkState(target, change.session, *change.link);
        if (change.remove)
            host::MbbRemoveAdapter(target, change.session);
    }

    // The fragments of one message go down back to back: held (a host wait, so virtual time goes on)
    // from a message's first send to its last.
    KEVENT sending{};

    State()
    {
        KeInitializeEvent(&indicationReady, SynchronizationEvent, FALSE);
        KeInitializeEvent(&sending, SynchronizationEvent, TRUE);
    }

    WDFDEVICE Target() const;

    uint32_t NextIdLocked()
    {
        uint32_t id = nextId;
        // 0xFFFFFFFF is followed by 1, so 0 is never handed out.
        nextId = id == 0xFFFFFFFFu ? 1 : id + 1;
        return id;
    }

    // One send per fragment, each awaited: the first failure, or STATUS_IO_TIMEOUT.
    NTSTATUS SendFragments(WDFDEVICE target, const std::vector<Bytes>& fragments, KIRQL irql)
    {
        if (fragments.empty())
            return STATUS_INVALID_PARAMETER;
        // The event starts signalled and is a synchronization event, so it acts as a lock held
        // across the sends. Another message's fragments cannot go down between this message's.
        KeWaitForSingleObject(&sending, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = SendEach(target, fragments, irql);
        KeSetEvent(&sending, IO_NO_INCREMENT, FALSE);
        if (NT_SUCCESS(status))
            Observe({true, fragments.front(), fragments.size() > 1 ? uint32_t(fragments.size()) : 0});
        return status;
    }

    void Observe(const Crossing& crossing)
    {
        std::shared_ptr<const std::function<void(const Crossing&)>> seen;
        {
            std::lock_guard<std::mutex> guard(lock);
            seen = observer;
        }
        if (seen != nullptr)
            (*seen)(crossing);
    }

    // Each fragment's completion is awaited before the next is sent, so fragments reach the class
    // extension in order.
    NTSTATUS SendEach(WDFDEVICE target, const std::vector<Bytes>& fragments, KIRQL irql)
    {
        for (const Bytes& fragment : fragments) {
            auto outcome = std::make_shared<Outcome>();
            NTSTATUS status = host::MbbSend(target, fragment, irql, Outcome::Report(outcome));
            if (!NT_SUCCESS(status))
                return status;
            // A timed-out send leaves its outcome alive through the callback's shared_ptr, and the
            // rest of the message is not sent.
            if (!WaitFor(&outcome->done, options.commandTimeout)) {
                std::lock_guard<std::mutex> guard(lock);
                ++counters.timeouts;
                return STATUS_IO_TIMEOUT;
            }
            if (!NT_SUCCESS(outcome->status))
                return outcome->status;
        }
        return STATUS_SUCCESS;
    }

    void CountProtocolError()
    {
        std::lock_guard<std::mutex> guard(lock);
        ++counters.protocolErrors;
    }

    // A fragment from the device, on the class extension's receive thread.
    Reassembler::Result Join(View fragment)
    {
        // Keyed by the transaction id at offset 8 of the header. A fragment shorter than 12 bytes
        // goes under key 0.
        auto joiner = joiners.try_emplace(fragment.size() >= 12 ? ReadU32(fragment, 8) : 0).first;
        Reassembler::Result result = joiner->second.Feed(fragment);
        // A finished or failed reassembly is removed, so joiners holds only partial messages.
        if (!joiner->second.InProgress())
            joiners.erase(joiner);
        return result;
    }

    void Received(View fragment)
    {
        // These are filled under the lock and acted on after it, so observers, sinks and waiters
        // run without the host's lock held.
        PendingPtr finished;
        Answer answer;
        Route route;
        bool toClient = false;
        std::vector<ClientPtr> everyone;
        Bytes whole;
        std::optional<SessionChange> change;
        std::optional<Message> indication;
        WDFDEVICE target;
        uint32_t fragments = 1;
        {
            std::lock_guard<std::mutex> guard(lock);
            Reassembler::Result r = Join(fragment);
            if (!r.error.empty())
                ++counters.protocolErrors;
            if (!r.message)
                return;
            std::optional<Message> m = Parse(*r.message);
            if (!m) {
                ++counters.protocolErrors;
                return;
            }
            whole = std::move(*r.message);
            // For a fragmented type, the count is the TotalFragments field at offset 12 of the
            // fragment that completed the message.
            fragments = IsFragmented(m->type) ? ReadU32(fragment, 12) : 1;
            target = device;
            answer.type = m->type;
            answer.mbimStatus = m->status;
            answer.information = m->information;
            switch (m->type) {
            case kOpenDone:
            case kCloseDone:
                // A late OPEN_DONE or CLOSE_DONE, for example after its sender timed out and
                // cleared control, is counted as unknown.
                if (control == nullptr || control->transactionId != m->transactionId) {
                    ++counters.unknownAnswers;
                    return;
                }
                finished = std::move(control);
                break;
            case kCommandDone:
            case kFunctionError: {
                auto it = routes.find(m->transactionId);
                if (it == routes.end()) {
                    ++counters.unknownAnswers;
                    return;
                }
                route = std::move(it->second);
                routes.erase(it);
                finished = route.pending;
                // A route without a pending belongs to a raw client, which gets the whole answer
                // under its own id.
                toClient = finished == nullptr;
                change = ConnectChange(*m);
                break;
            }
            case kIndicateStatus:
                change = ConnectChange(*m);
                indication = std::move(*m);
                // Live raw clients are snapshotted under the lock. Each of them gets the
                // indication with transaction id 0.
                for (auto& weak : clients)
                    if (ClientPtr c = weak.lock())
                        everyone.push_back(c);
                break;
            default:
                ++counters.protocolErrors;
                return;
            }
        }
        Observe({false, whole, fragments});
        // The session changes before anyone hears of the answer or indication, so that whoever waits
        // for it finds the link and the adapter as the device left them.
        if (change)
            Apply(target, *change);
        if (indication) {
            std::lock_guard<std::mutex> guard(lock);
            indications.push_back(std::move(*indication));
            KeSetEvent(&indicationReady, IO_NO_INCREMENT, FALSE);
        }
        if (finished != nullptr)
            Finish(finished, std::move(answer));
        if (toClient)
            if (ClientPtr c = route.client.lock())
                Deliver(*c, whole, route.clientId);
        for (const ClientPtr& c : everyone)
            Deliver(*c, whole, 0);
    }

    // A whole message to a raw client, with the client's transaction id, in its fragment size.
    void Deliver(RawClient::State& client, Bytes message, uint32_t clientId)
    {
        // message is taken by value, so each client's id is written into its own copy.
        WriteU32(message, 8, clientId);
        size_t size;
        {
            std::lock_guard<std::mutex> guard(client.lock);
            size = client.maxControlTransfer;
        }
        // Before a client's OPEN its size is 0, so the device's fragment size is used.
        if (size == 0) {
            std::lock_guard<std::mutex> guard(lock);
            size = maxFragment;
        }
        client.Push(Fragment(message, size));
    }

    // Fails what is outstanding and forgets any partial answer. A raw client's command gets a
    // FUNCTION_ERROR under its own id: no answer will come for it once the function is closed.
    void FailOutstanding(NTSTATUS status, bool closeFunction)
    {
        std::vector<PendingPtr> failed;
        std::vector<std::pair<ClientPtr, uint32_t>> refused;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& [id, route] : routes) {
                if (route.pending != nullptr) {
                    // In-process commands are finished after the lock is released, with the given
                    // status.
                    failed.push_back(route.pending);
                } else if (ClientPtr c = route.client.lock()) {
                    std::lock_guard<std::mutex> clientGuard(c->lock);
                    // Forgets any half-written command under that id. A later fragment of it then
                    // finds no host id.
                    c->sending.erase(route.clientId);
                    refused.emplace_back(c, route.clientId);
                }
            }
            routes.clear();
            if (control != nullptr)
                failed.push_back(std::move(control));
            // Partial answers belong to commands that are now failed and will not be completed.
            joiners.clear();
            if (closeFunction)
                open = false;
        }
        for (const PendingPtr& pending : failed)
            Finish(pending, Failed(status));
        for (const auto& [client, clientId] : refused)
            client->Push({BuildFunctionError(clientId, kErrorNotOpened)});
    }

    void Removed()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Cleared first, so sends started after this point find no target.
            device = nullptr;
        }
        FailOutstanding(STATUS_DEVICE_REMOVED, true);
    }

    // The OPEN or CLOSE: its answer's status, or why there is none.
    Answer Control(const Bytes& message, ULONG retries)
    {
        WDFDEVICE target;
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard<std::mutex> guard(lock);
            target = device;
            // The id is taken from the built message's header at offset 8.
            pending->transactionId = ReadU32(message, 8);
            control = pending;
        }
        NTSTATUS status = STATUS_NO_SUCH_DEVICE;
        // With no device, the loop never runs and the result is STATUS_NO_SUCH_DEVICE. retries
        // counts extra sends: with 3, there are up to 4 sends with 1 s delays between them.
        for (ULONG attempt = 0; target != nullptr; ++attempt) {
            status = SendFragments(target, {message}, PASSIVE_LEVEL);
            if (NT_SUCCESS(status) || attempt == retries)
                break;
            {
                std::lock_guard<std::mutex> guard(lock);
                ++counters.openRetries;
            }
            LARGE_INTEGER second;
            second.QuadPart = -10'000'000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &second);
        }
        if (NT_SUCCESS(status) && !WaitFor(&pending->done, options.openTimeout)) {
            std::lock_guard<std::mutex> guard(lock);
            // If control no longer holds this pending, an answer or FailOutstanding took it
            // between the timeout and the lock. Its result is then read from done below.
            if (control == pending) {
                control = nullptr;
                ++counters.timeouts;
                DbgPrint("MbimHost: message type 0x%X (transaction %u) got no answer", ReadU32(message, 0),
                         pending->transactionId);
                return Failed(STATUS_IO_TIMEOUT);
            }
        }
        if (!NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> guard(lock);
            if (control == pending)
                control = nullptr;
            return Failed(status);
        }
        // Reached only once whoever took this pending out of control has finished it, or will
        // finish it.
        KeWaitForSingleObject(&pending->done, Executive, KernelMode, FALSE, nullptr);
        return pending->answer;
    }

    PendingPtr Begin(const Uuid& service, uint32_t cid, uint32_t commandType, View information, KIRQL irql)
    {
        auto pending = std::make_shared<Pending>();
        WDFDEVICE target;
        size_t size;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!open) {
                // Before the OPEN succeeds, the pending comes back already finished and no id is
                // spent. Wait then returns STATUS_INVALID_DEVICE_STATE at once.
                Finish(pending, Failed(STATUS_INVALID_DEVICE_STATE));
                return pending;
            }
            pending->transactionId = NextIdLocked();
            // The route is registered before the sends, so an answer that arrives during them is
            // matched.
            routes[pending->transactionId].pending = pending;
            target = device;
            size = maxFragment;
        }
        Bytes message = BuildCommand(pending->transactionId, service, cid, commandType, information);
        NTSTATUS status = SendFragments(target, Fragment(message, size), irql);
        if (!NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> guard(lock);
            // When the route is already gone, an answer or FailOutstanding finished the pending,
            // and that result stays.
            if (routes.erase(pending->transactionId) != 0)
                Finish(pending, Failed(status));
        }
        return pending;
    }

    Answer Wait(const PendingPtr& pending)
    {
        if (!WaitFor(&pending->done, options.commandTimeout)) {
            std::lock_guard<std::mutex> guard(lock);
            auto it = routes.find(pending->transactionId);
            // Same rule as in Begin: only the route's own pending is timed out. An answer that won
            // the race keeps its result.
            if (it != routes.end() && it->second.pending == pending) {
                routes.erase(it);
                ++counters.timeouts;
                Finish(pending, Failed(STATUS_IO_TIMEOUT));
            }
        }
        KeWaitForSingleObject(&pending->done, Executive, KernelMode, FALSE, nullptr);
        return pending->answer;
    }

    // A raw client's fragment on its way down.
    bool Write(const ClientPtr& client, View fragment)
    {
        size_t limit;
        {
            std::lock_guard<std::mutex> guard(client->lock);
            limit = client->maxControlTransfer;
        }
        WDFDEVICE target;
        bool isOpen;
        size_t deviceLimit;
        {
            std::lock_guard<std::mutex> guard(lock);
            deviceLimit = maxFragment;
            // Before its OPEN, a raw client may write fragments up to the device's size.
            limit = limit != 0 ? limit : maxFragment;
            target = device;
            isOpen = open;
        }
        // A fragment that fails CheckFragment or exceeds the limit is counted and refused, and the
        // next write is handled normally.
        if (!CheckFragment(fragment) || fragment.size() > limit) {
            CountProtocolError();
            return false;
        }
        uint32_t type = ReadU32(fragment, 0);
        uint32_t clientId = ReadU32(fragment, 8);
        switch (type) {
        case kOpen: {
            // A new session of the client (a tool that opened the channel again): its size is capped by
            // the device's alone, and nothing queued or half-written for the session before is its.
            std::lock_guard<std::mutex> guard(client->lock);
            client->maxControlTransfer =
                std::clamp<size_t>(ReadU32(fragment, kOpenMaxControlTransfer), kCommandInfo, deviceLimit);
            client->queue.clear();
            client->sending.clear();
            // Answered locally from the host's open state. The device's function is not opened
            // again.
            client->queue.push_back(BuildOpenDone(clientId, isOpen ? kStatusSuccess : kStatusFailure));
            KeSetEvent(&client->ready, IO_NO_INCREMENT, FALSE);
            return true;
        }
        case kClose:
            // Answered locally, so the function stays open for the other clients.
            client->Push({BuildCloseDone(clientId, kStatusSuccess)});
            return true;
        case kCommand:
        case kHostError:
            break;
        default:
            CountProtocolError();
            return false;
        }
        uint32_t hostId = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            std::lock_guard<std::mutex> clientGuard(client->lock);
            auto sending = client->sending.find(clientId);
            if (type == kHostError) {
                // A HOST_ERROR goes under the host id of this client's routed command with the
                // same client id. With no such route it is counted and dropped.
                for (auto& [id, route] : routes)
                    if (route.client.lock() == client && route.clientId == clientId)
                        hostId = id;
            } else if (ReadU32(fragment, 16) == 0 && isOpen) {
                hostId = NextIdLocked();
                routes[hostId] = Route{nullptr, client, clientId};
                client->sending[clientId] = hostId;
            } else if (sending != client->sending.end()) {
                hostId = sending->second;
            }
            if (hostId == 0) {
                ++counters.protocolErrors;
            } else if (type == kCommand && ReadU32(fragment, 16) + 1 == ReadU32(fragment, 12)) {
                client->sending.erase(clientId);
            }
        }
        if (hostId == 0) {
            // While the function is closed, the client hears FUNCTION_ERROR NOT_OPENED. Otherwise
            // the write is only counted and refused.
            if (!isOpen)
                client->Push({BuildFunctionError(clientId, kErrorNotOpened)});
            return false;
        }
        Bytes mapped(fragment.begin(), fragment.end());
        WriteU32(mapped, 8, hostId);
        // On a send failure, the route is dropped and the client gets FUNCTION_ERROR UNKNOWN under
        // its own id. The write still returns true.
        if (!NT_SUCCESS(SendFragments(target, {mapped}, PASSIVE_LEVEL))) {
            {
                std::lock_guard<std::mutex> guard(lock);
                routes.erase(hostId);
            }
            client->Push({BuildFunctionError(clientId, kErrorUnknown)});
        }
        return true;
    }
};

MbimHost::MbimHost(std::u16string instanceId) : MbimHost(std::move(instanceId), Options{}) {}

MbimHost::MbimHost(std::u16string instanceId, Options options) : state_(std::make_shared<State>())
{
    state_->instance = std::move(instanceId);
    state_->options = options;
    // 0 is not a usable id, so it starts the sequence at 1.
    state_->nextId = options.firstTransactionId != 0 ? options.firstTransactionId : 1;
}

MbimHost::~MbimHost()
{
    Detach();
}

NTSTATUS MbimHost::Attach()
{
    WDFDEVICE device = host::MbbFindDevice(state_->instance);
    if (device == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    std::optional<host::MbbParameters> parameters = host::MbbQueryParameters(device);
    if (!parameters)
        return STATUS_INVALID_DEVICE_STATE;
    // Both callbacks hold the state weakly, so a fragment or removal after this MbimHost is gone
    // does nothing.
    std::weak_ptr<State> weak = state_;
    host::MbbHostSide side;
    side.received = [weak](std::span<const UCHAR> fragment) {
        if (auto state = weak.lock())
            state->Received(fragment);
    };
    side.removed = [weak] {
        if (auto state = weak.lock())
            state->Removed();
    };
    NTSTATUS status = host::MbbConnect(device, std::move(side));
    if (!NT_SUCCESS(status))
        return status;
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->device = device;
        state_->maxFragment = parameters->maximumFragmentSize;
        state_->extendedVersion = parameters->extendedVersion;
        state_->bringUp.clear();
        id = state_->NextIdLocked();
    }
    // The OPEN asks for the device's own fragment size as its MaxControlTransfer, and is retried
    // per openRetries.
    Answer open = state_->Control(BuildOpen(id, uint32_t(parameters->maximumFragmentSize)), state_->options.openRetries);
    if (!NT_SUCCESS(open.status))
        return open.status;
    // The device refused the OPEN: open stays false and no adapter is created.
    if (open.mbimStatus != kStatusSuccess)
        return STATUS_UNSUCCESSFUL;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Set only after a successful OPEN_DONE. Begin refuses commands until then.
        state_->open = true;
    }
    // Session 0's adapter comes with the open function; without it the function still serves commands.
    if (host::MbbFindAdapter(device, 0) == nullptr) {
        NTSTATUS created = host::MbbCreateAdapter(device, 0);
        if (!NT_SUCCESS(created)) {
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                ++state_->counters.adapterFailures;
            }
            DbgPrint("MbimHost: no adapter for session 0 (0x%08X)", unsigned(created));
        }
    }
    if (!state_->options.bringUp)
        return STATUS_SUCCESS;
    // What the OS asks once the function is open.
    Bytes version(4, 0);
    version[1] = 0x01; // MBIM 1.0
    // The payload holds two little-endian 16-bit values, the MBIM version 0x0100 and the extended
    // version. For example, extended version 0x0200 gives the bytes 00 01 00 02.
    version[2] = uint8_t(parameters->extendedVersion);
    version[3] = uint8_t(parameters->extendedVersion >> 8);
    const struct {
        Uuid service;
        uint32_t cid;
        Bytes payload;
    } queries[] = {
        {kBasicConnect, kCidDeviceCaps, {}},
        {kBasicConnect, kCidDeviceServices, {}},
        {kBasicConnect, kCidSubscriberReadyStatus, {}},
        {kBasicConnect, kCidRadioState, {}},
        {kBasicConnectExtensions, kCidVersion, version},
    };
    std::vector<Answer> answers;
    // Each query is awaited in turn. A failed query is recorded as its answer and does not stop
    // the rest.
    for (const auto& q : queries)
        answers.push_back(Command(q.service, q.cid, kQuery, q.payload));
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->bringUp = std::move(answers);
    return STATUS_SUCCESS;
}

NTSTATUS MbimHost::Close()
{
    uint32_t id;
    WDFDEVICE device;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->open)
            return STATUS_INVALID_DEVICE_STATE;
        // Cleared before anything else, so a concurrent Begin cannot register a command that a
        // closed function would never answer.
        state_->open = false;
        id = state_->NextIdLocked();
        device = state_->device;
    }
    state_->FailOutstanding(STATUS_CANCELLED, true);
    // Every adapter's link goes down before the CLOSE is sent, and the adapters themselves stay.
    for (ULONG session : host::MbbSessions(device))
        host::MbbSetLinkState(device, session, false);
    // The CLOSE is sent once, with no retries.
    Answer answer = state_->Control(BuildClose(id), 0);
    if (!NT_SUCCESS(answer.status))
        return answer.status;
    return answer.mbimStatus == kStatusSuccess ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void MbimHost::Detach()
{
    WDFDEVICE device;
    std::set<uint32_t> sinks;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        device = state_->device;
        state_->device = nullptr;
        // Swapped out under the lock, so the sinks are cleared outside it, and a later
        // SetReceiveSink starts with an empty set.
        sinks.swap(state_->sinks);
    }
    if (device != nullptr) {
        for (uint32_t session : sinks)
            host::MbbSetReceiveSink(device, session, nullptr);
        host::MbbDisconnect(device);
    }
    // Runs even when no device was attached, failing whatever is still outstanding.
    state_->FailOutstanding(STATUS_CANCELLED, true);
}

bool MbimHost::IsOpen() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->open;
}

MbimHost::Answer MbimHost::Command(const Uuid& service, uint32_t cid, uint32_t commandType, View information,
                                   KIRQL irql)
{
    // Blocks for up to commandTimeout. An answer's FUNCTION_ERROR still comes back with
    // STATUS_SUCCESS and type kFunctionError.
    return Wait(Begin(service, cid, commandType, information, irql));
}

std::shared_ptr<MbimHost::Pending> MbimHost::Begin(const Uuid& service, uint32_t cid, uint32_t commandType,
                                                   View information, KIRQL irql)
{
    return state_->Begin(service, cid, commandType, information, irql);
}

MbimHost::Answer MbimHost::Wait(const std::shared_ptr<Pending>& pending)
{
    return state_->Wait(pending);
}

MbimHost::ConnectResult MbimHost::Connect(uint32_t sessionId, std::u16string_view accessString, uint32_t ipType)
{
    ConnectSet set;
    set.sessionId = sessionId;
    set.accessString = accessString;
    set.ipType = ipType;
    return SetConnect(set);
}

MbimHost::ConnectResult MbimHost::Disconnect(uint32_t sessionId)
{
    ConnectSet set;
    set.sessionId = sessionId;
    set.activationCommand = kActivationDeactivate;
    return SetConnect(set);
}

MbimHost::ConnectResult MbimHost::SetConnect(const ConnectSet& set)
{
    ConnectResult result;
    WDFDEVICE device = state_->Target();
    // A data session's adapter exists before its first activation goes down; without one the
    // activation is not sent. Session 0's adapter is the device's own and stays.
    if (set.activationCommand == kActivationActivate && set.sessionId != 0 &&
        host::MbbFindAdapter(device, set.sessionId) == nullptr) {
        NTSTATUS status = host::MbbCreateAdapter(device, set.sessionId);
        if (!NT_SUCCESS(status)) {
            result.answer.status = status;
            return result;
        }
    }
    // The answer has moved the session's link and adapter by the time it arrives here.
    result.answer = Command(kBasicConnect, kCidConnect, kSet, BuildConnectSetInfo(set));
    // Parsed from whatever information came back, even a failed answer. activationState stays 0
    // when it does not parse.
    if (std::optional<ConnectInfo> info = ParseConnectInfo(result.answer.information))
        result.activationState = info->activationState;
    return result;
}

MbimHost::IpConfigurationResult MbimHost::QueryIpConfiguration(uint32_t sessionId)
{
    IpConfiguration query;
    query.sessionId = sessionId;
    IpConfigurationResult result;
    result.answer = Command(kBasicConnect, kCidIpConfiguration, kQuery, BuildIpConfigurationInfo(query));
    // The configuration is parsed only from a COMMAND_DONE with Status 0.
    if (NT_SUCCESS(result.answer.status) && result.answer.type == kCommandDone &&
        result.answer.mbimStatus == kStatusSuccess)
        result.configuration = ParseIpConfigurationInfo(result.answer.information);
    return result;
}

WDFDEVICE MbimHost::State::Target() const
{
    std::lock_guard<std::mutex> guard(lock);
    return device;
}

bool MbimHost::LinkUp(uint32_t sessionId) const
{
    WDFDEVICE device = state_->Target();
    return device != nullptr && host::MbbLinkUp(device, sessionId);
}

NTSTATUS MbimHost::Transmit(uint32_t sessionId, View packet)
{
    WDFDEVICE device = state_->Target();
    NTSTATUS status = device == nullptr ? STATUS_NO_SUCH_DEVICE : host::MbbTransmit(device, sessionId, packet);
    // Only sessions 0 to 7 are counted. A refusal includes the case of no device.
    if (sessionId < State::kCountedSessions) {
        State::SessionCounters& counters = state_->traffic[sessionId];
        if (NT_SUCCESS(status)) {
            counters.txPackets++;
            counters.txBytes += packet.size();
        } else {
            counters.txRefused++;
        }
    }
    return status;
}

MbimHost::Traffic MbimHost::SessionTraffic(uint32_t sessionId) const
{
    Traffic traffic;
    if (sessionId >= State::kCountedSessions)
        return traffic;
    const State::SessionCounters& counters = state_->traffic[sessionId];
    traffic.txPackets = counters.txPackets;
    traffic.txBytes = counters.txBytes;
    traffic.txRefused = counters.txRefused;
    traffic.rxPackets = counters.rxPackets;
    traffic.rxBytes = counters.rxBytes;
    return traffic;
}

NTSTATUS MbimHost::SetReceiveSink(uint32_t sessionId, std::function<void(View packet)> sink)
{
    WDFDEVICE device;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        device = state_->device;
        if (device == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        // Tracked so that Detach can clear every installed sink.
        if (sink)
            state_->sinks.insert(sessionId);
        else
            state_->sinks.erase(sessionId);
    }
    host::net::ReceiveSink wrapped;
    if (sink)
        wrapped = [sink = std::move(sink), weak = std::weak_ptr<State>(state_), sessionId](
                      const UCHAR* data, size_t length, const NET_PACKET_LAYOUT&) {
            // Packets are counted before the sink runs. When the host is gone, the sink still gets
            // packets but nothing is counted.
            if (auto state = weak.lock(); state != nullptr && sessionId < State::kCountedSessions) {
                state->traffic[sessionId].rxPackets++;
                state->traffic[sessionId].rxBytes += length;
            }
            sink(View(data, length));
        };
    host::MbbSetReceiveSink(device, sessionId, std::move(wrapped));
    return STATUS_SUCCESS;
}

const std::vector<MbimHost::Answer>& MbimHost::BringUpAnswers() const
{
    return state_->bringUp;
}

std::optional<Message> MbimHost::WaitIndication(LONGLONG timeout)
{
    return PopWithin(state_->lock, state_->indications, &state_->indicationReady, timeout);
}

std::optional<Message> MbimHost::WaitIndicationWhere(const std::function<bool(const Message&)>& wanted,
                                                     LONGLONG timeout)
{
    const LONGLONG deadline = host::ClockNow() + timeout;
    std::optional<Message> indication;
    // Each round waits only for what is left of the overall deadline. Indications that wanted
    // rejects are dropped, not queued again, and the result is nullopt on timeout.
    while ((indication = WaitIndication(std::max<LONGLONG>(deadline - host::ClockNow(), 0))).has_value() &&
           !wanted(*indication)) {
    }
    return indication;
}

NTSTATUS MbimHost::SendSessionData(ULONG sessionId, View data)
{
    WDFDEVICE device = state_->Target();
    auto outcome = std::make_shared<Outcome>();
    NTSTATUS status = host::MbbSendSessionData(device, sessionId, data, Outcome::Report(outcome));
    if (!NT_SUCCESS(status))
        return status;
    // A timeout returns without cancelling. The completion still lands in the outcome, which the
    // callback keeps alive.
    if (!WaitFor(&outcome->done, state_->options.commandTimeout))
        return STATUS_IO_TIMEOUT;
    return outcome->status;
}

void MbimHost::SetObserver(std::function<void(const Crossing&)> observer)
{
    // An empty function is stored as nullptr, so Observe skips it.
    auto held = observer ? std::make_shared<const std::function<void(const Crossing&)>>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->observer = std::move(held);
}

void MbimHost::SetNextTransactionId(uint32_t id)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    // 0 becomes 1, keeping 0 out of the sequence.
    state_->nextId = id != 0 ? id : 1;
}

MbimHost::Counters MbimHost::Query() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->counters;
}

std::unique_ptr<MbimHost::RawClient> MbimHost::OpenRawClient()
{
    auto client = std::make_shared<RawClient::State>();
    client->host = state_;
    std::lock_guard<std::mutex> guard(state_->lock);
    // Once registered, the client receives every indication from now on.
    state_->clients.push_back(client);
    return std::unique_ptr<RawClient>(new RawClient(client));
}

MbimHost::RawClient::RawClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

MbimHost::RawClient::~RawClient()
{
    if (auto host = state_->host.lock()) {
        std::lock_guard<std::mutex> guard(host->lock);
        auto& clients = host->clients;
        // Removes only this client's entry. Routes it still has expire with its state, and their
        // answers are dropped in Received.
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [this](const std::weak_ptr<State>& c) { return c.lock() == state_; }),
                      clients.end());
    }
}

bool MbimHost::RawClient::Write(View fragment)
{
    auto host = state_->host.lock();
    // Once the host is gone, writes return false without being counted.
    return host != nullptr && host->Write(state_, fragment);
}

size_t MbimHost::RawClient::MaxControlTransfer() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->maxControlTransfer;
}

std::optional<Bytes> MbimHost::RawClient::Read(LONGLONG timeout)
{
    // Fragments arrive in the order Deliver or Write pushed them. An OPEN clears what was queued
    // before it.
    return PopWithin(state_->lock, state_->queue, &state_->ready, timeout);
}

} // namespace sim::peers
