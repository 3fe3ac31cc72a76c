// The MBIM host seen by the miniport edge, and the fake one of the unit tests.
#include "mbim_link.h"

#include <algorithm>
#include <utility>

namespace peers
{

// The GUID's Data1 to Data3 are written most significant byte first, giving MBIM's big-endian
// order whatever the machine's order; Data4 is already a byte array and is copied as is. Example:
// Data1 0x11223344 becomes bytes 11 22 33 44.
MbimServiceId MbimServiceIdOf(const GUID& guid)
{
    MbimServiceId id{};
    for (int i = 0; i < 4; i++)
        id.bytes[i] = UCHAR(guid.Data1 >> (24 - 8 * i));
    id.bytes[4] = UCHAR(guid.Data2 >> 8);
    id.bytes[5] = UCHAR(guid.Data2);
    id.bytes[6] = UCHAR(guid.Data3 >> 8);
    id.bytes[7] = UCHAR(guid.Data3);
    std::copy(guid.Data4, guid.Data4 + 8, id.bytes + 8);
    return id;
}

// The inverse of MbimServiceIdOf: bytes 0-3 rebuild Data1, 4-5 Data2, 6-7 Data3 and 8-15 Data4, so
// a GUID converted there and back comes out equal.
GUID GuidOfMbimServiceId(const MbimServiceId& id)
{
    GUID guid{};
    guid.Data1 = ULONG(id.bytes[0]) << 24 | ULONG(id.bytes[1]) << 16 | ULONG(id.bytes[2]) << 8 | id.bytes[3];
    guid.Data2 = USHORT(id.bytes[4] << 8 | id.bytes[5]);
    guid.Data3 = USHORT(id.bytes[6] << 8 | id.bytes[7]);
    std::copy(id.bytes + 8, id.bytes + 16, guid.Data4);
    return guid;
}

// Ids start at 1 and are handed out under the lock, so two senders never get the same one.
ULONG FakeMbimHost::NextTransactionId()
{
    std::lock_guard<std::mutex> guard(lock_);
    return next_++;
}

bool FakeMbimHost::SendCommand(const MbimCommand& command)
{
    // The command is recorded and the hook copied under the lock, but the hook runs after the lock
    // is released: a hook that answers at once through Done reaches Clients, which takes the same
    // lock.
    std::function<void(const MbimCommand&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no open session nothing is recorded and no hook runs.
        if (!sessionOpen)
            return false;
        commands_.push_back(command);
        hook = answer;
    }
    if (hook)
        hook(command);
    return true;
}

void FakeMbimHost::Subscribe(MbimClient* client)
{
    std::lock_guard<std::mutex> guard(lock_);
    clients_.push_back(client);
}

void FakeMbimHost::Unsubscribe(MbimClient* client)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(clients_, client);
}

// A copy, so that Done and Indicate call clients without holding the lock; a client that
// unsubscribes during a delivery may still hear that one.
std::vector<MbimClient*> FakeMbimHost::Clients()
{
    std::lock_guard<std::mutex> guard(lock_);
    return clients_;
}

void FakeMbimHost::Done(const MbimCommand& command, ULONG status, const std::vector<UCHAR>& data)
{
    for (MbimClient* client : Clients())
        client->CommandDone(command.transactionId, command.service, command.cid, status, data);
}

void FakeMbimHost::Indicate(const GUID& service, ULONG cid, const std::vector<UCHAR>& data)
{
    for (MbimClient* client : Clients())
        client->IndicateStatus(MbimServiceIdOf(service), cid, data);
}

std::vector<MbimCommand> FakeMbimHost::Commands()
{
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}

std::vector<MbimCommand> FakeMbimHost::TakeCommands()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Leaves commands_ empty, so the next call returns only commands taken after this one.
    return std::exchange(commands_, {});
}

} // namespace peers
