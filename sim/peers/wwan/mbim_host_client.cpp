// The miniport edge's client of the operating system's MBIM host (see mbim_host_client.h).
#include "mbim_host_client.h"

#include "sim/mbim/mbim.h"

#include <algorithm>

namespace peers
{
namespace
{

namespace mbim = sim::mbim;

// The reader wakes this often to see whether it must stop (host time, 100 ns units).
constexpr LONGLONG kReadPoll = 10'000'000LL;

mbim::Uuid WireOf(const MbimServiceId& id)
{
    mbim::Uuid uuid;
    std::copy(std::begin(id.bytes), std::end(id.bytes), uuid.bytes.begin());
    return uuid;
}

MbimServiceId ServiceOf(const mbim::Uuid& uuid)
{
    MbimServiceId id{};
    std::copy(uuid.bytes.begin(), uuid.bytes.end(), id.bytes);
    return id;
}

} // namespace

MbimHostClient::MbimHostClient(sim::peers::MbimHost& host) : raw_(host.OpenRawClient())
{
    KeInitializeEvent(&sending_, SynchronizationEvent, TRUE);
    // The OPEN only tells the host the client's fragment size; the host answers it itself.
    raw_->Write(mbim::BuildOpen(NextTransactionId(), kMaxControlTransfer));
    HANDLE thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReadLoop, this))) {
        ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &reader_, nullptr);
        ZwClose(thread);
    }
}

MbimHostClient::~MbimHostClient()
{
    stopping_ = true;
    // The CLOSE's answer wakes the reader at once; a host already gone leaves it to its next poll.
    raw_->Write(mbim::BuildClose(NextTransactionId()));
    if (reader_ != nullptr) {
        KeWaitForSingleObject(reader_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(reader_);
    }
}

ULONG MbimHostClient::NextTransactionId()
{
    std::lock_guard<std::mutex> guard(idLock_);
    ULONG id = next_++;
    if (next_ == 0)
        next_ = 1; // 0 is never a transaction id
    return id;
}

bool MbimHostClient::SendCommand(const MbimCommand& command)
{
    std::vector<mbim::Bytes> fragments = mbim::Fragment(
        mbim::BuildCommand(command.transactionId, WireOf(command.service), command.cid, command.type, command.data),
        kMaxControlTransfer);
    {
        std::lock_guard<std::mutex> guard(writingLock_);
        writing_[command.transactionId].reset();
    }
    KeWaitForSingleObject(&sending_, Executive, KernelMode, FALSE, nullptr);
    bool taken = !fragments.empty();
    for (const mbim::Bytes& fragment : fragments)
        if (!(taken = raw_->Write(fragment)))
            break;
    KeSetEvent(&sending_, IO_NO_INCREMENT, FALSE);
    std::optional<std::vector<UCHAR>> failure;
    {
        std::lock_guard<std::mutex> guard(writingLock_);
        auto found = writing_.find(command.transactionId);
        failure = std::move(found->second);
        writing_.erase(found);
    }
    if (taken && failure)
        Deliver(*failure);
    return taken;
}

void MbimHostClient::Subscribe(MbimClient* client)
{
    std::lock_guard<std::mutex> guard(clientsLock_);
    clients_.push_back(client);
}

void MbimHostClient::Unsubscribe(MbimClient* client)
{
    // Under the lock the reader delivers with, so that nothing reaches a client after it left.
    std::lock_guard<std::mutex> guard(clientsLock_);
    std::erase(clients_, client);
}

void MbimHostClient::ReadLoop(PVOID context)
{
    auto* self = static_cast<MbimHostClient*>(context);
    mbim::Reassembler joiner;
    while (!self->stopping_) {
        std::optional<mbim::Bytes> fragment = self->raw_->Read(kReadPoll);
        if (!fragment)
            continue;
        mbim::Reassembler::Result joined = joiner.Feed(*fragment);
        if (joined.message && !self->HeldForWriter(*joined.message))
            self->Deliver(*joined.message);
    }
}

bool MbimHostClient::HeldForWriter(const std::vector<UCHAR>& whole)
{
    if (mbim::ReadU32(whole, 0) != mbim::kFunctionError)
        return false;
    std::lock_guard<std::mutex> guard(writingLock_);
    auto found = writing_.find(mbim::ReadU32(whole, 8));
    if (found == writing_.end())
        return false;
    found->second = whole;
    return true;
}

void MbimHostClient::Deliver(const std::vector<UCHAR>& whole)
{
    std::optional<mbim::Message> m = mbim::Parse(whole);
    if (!m)
        return;
    std::lock_guard<std::mutex> guard(clientsLock_);
    switch (m->type) {
    case mbim::kCommandDone:
        for (MbimClient* client : clients_)
            client->CommandDone(m->transactionId, ServiceOf(m->service), m->cid, m->status, m->information);
        break;
    case mbim::kFunctionError:
        // The command never reached the device: its sender hears a failure, without a service or CID.
        for (MbimClient* client : clients_)
            client->CommandDone(m->transactionId, MbimServiceId{}, 0, kMbimStatusFailure, {});
        break;
    case mbim::kIndicateStatus:
        for (MbimClient* client : clients_)
            client->IndicateStatus(ServiceOf(m->service), m->cid, m->information);
        break;
    default:
        break; // the OPEN_DONE and CLOSE_DONE the host answered itself
    }
}

} // namespace peers
