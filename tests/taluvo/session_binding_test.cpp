// The binding of MBIM data sessions to net links over eight stub net devices: what the CONNECT and
// CLOSE traffic binds and unbinds, what the host is told, where transmits go, and registration and
// removal, also while transmits run.
#include <gtest/gtest.h>

#include <host/image.h>
#include <host/pool.h>

#include <atomic>
#include <numeric>

#include "IpcContext.h"
#include "IpcNet.h"
#include "ModemEvents.h"
#include "device_fixture.h"
#include "host_test.h"
#include "net_link_stubs.h"
#include "sim/mbim/mbim.h"

namespace
{

namespace mbim = sim::mbim;
using Bytes = mbim::Bytes;
using Stubs = taluvotest::StubNetDevices<8>;

constexpr u32 kSkbTag = host::PoolTag("sbT1");
constexpr LONGLONG kMs = 10000;

bool Eventually(const std::function<bool()>& done)
{
    return hosttest::WaitUntil(done, 5000 * kMs, kMs);
}

Bytes ConnectSet(uint32_t session, uint32_t activation)
{
    mbim::ConnectSet set;
    set.sessionId = session;
    set.activationCommand = activation;
    return mbim::BuildCommand(7, mbim::kBasicConnect, mbim::kCidConnect, 1, mbim::BuildConnectSetInfo(set));
}

Bytes ConnectDone(uint32_t session, uint32_t state, uint32_t status = 0)
{
    return mbim::BuildCommandDone(7, mbim::kBasicConnect, mbim::kCidConnect, status,
                                  mbim::BuildConnectInfo({session, state, 0, mbim::kIpV4, mbim::kContextTypeInternet, 0}));
}

Bytes ConnectIndication(uint32_t session, uint32_t state)
{
    return mbim::BuildIndicateStatus(mbim::kBasicConnect, mbim::kCidConnect,
                                     mbim::BuildConnectInfo({session, state, 0, mbim::kIpV4, mbim::kContextTypeInternet, 0}));
}

constexpr uint32_t kActive = mbim::kActivationStateActivated;
constexpr uint32_t kInactive = mbim::kActivationStateDeactivated;

class SessionBindingTest : public taluvotest::DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        ipc_ = AddIpcContext();
        ASSERT_EQ(0, stubs_.AddAll());
        Response(mbim::BuildOpenDone(1, 0));
    }

    void TearDown() override
    {
        stubs_.RemoveAll();
        for (struct sk_buff* skb : skbs_)
            kfree_skb(skb, kSkbTag);
        DeviceTest::TearDown();
    }

    // The modem-ready event connects the entry.
    void Ready() { stubs_.Entry()->State = IPC_FN_STATE_CONNECTED; }

    // The message as the host receives it.
    Bytes Response(Bytes message, ULONG bufferSize = 0)
    {
        MBIM_SESSION_RECORD view = {nullptr, message.data(), bufferSize != 0 ? bufferSize : (ULONG)message.size(),
                                    (ULONG)message.size()};
        IpcLookupMbimResponse(Device(), &view);
        CheckInvariant();
        return message;
    }

    void Request(Bytes message)
    {
        MBIM_SESSION_RECORD view = {nullptr, message.data(), (ULONG)message.size(), (ULONG)message.size()};
        IpcLookupMbimRequest(Device(), &view);
        EXPECT_EQ(ConnectSet(mbim::ReadU32(message, 48), mbim::ReadU32(message, 52)), message) << "requests stay as sent";
        CheckInvariant();
    }

    void CheckInvariant()
    {
        if (!checkEach_)
            return;
        if (PIPC_SESSION_TABLE table = stubs_.Table()) {
            EXPECT_EQ("", taluvotest::SessionTableFault(table));
        }
    }

    // The session each link is bound to (-1: none), links 0 to 7.
    std::vector<int> Bound()
    {
        std::vector<int> bound;
        for (size_t k = 0; k < 8; k++) {
            UCHAR s = stubs_[k]->link_record->SessionId;
            bound.push_back(s < IPC_SESSION_BOUND_LIMIT ? s : -1);
        }
        return bound;
    }

    static std::vector<int> BoundTo(std::initializer_list<std::pair<int, int>> links)
    {
        std::vector<int> bound(8, -1);
        for (auto [link, session] : links)
            bound[link] = session;
        return bound;
    }

    ULONG EntryState() { return stubs_.Entry()->State; }

    struct sk_buff* Skb()
    {
        struct sk_buff* skb = alloc_skb(64, kSkbTag);
        skbs_.push_back(skb);
        return skb;
    }

    PIPC_CONTEXT ipc_ = nullptr;
    bool checkEach_ = true; // off while lookups run on two threads: the tables change under the check
    Stubs stubs_;
    std::vector<struct sk_buff*> skbs_;
};

TEST_F(SessionBindingTest, AnActivationAfterReadyOpensTheLinkOnceAndPassesUnchanged)
{
    Ready();
    Stubs::TakeCalls();
    const Bytes done = ConnectDone(0, kActive);
    EXPECT_EQ(done, Response(done));
    EXPECT_EQ(BoundTo({{0, 0}}), Bound());
    EXPECT_EQ(ULONG(IPC_FN_STATE_OPEN), EntryState());
    // The indication that follows changes nothing.
    const Bytes indication = ConnectIndication(0, kActive);
    EXPECT_EQ(indication, Response(indication));
    EXPECT_EQ(std::vector<std::string>{"open 0"}, Stubs::TakeCalls());
    EXPECT_EQ(BoundTo({{0, 0}}), Bound());
}

// A refused bind reaches the host as Status 16 in the CONNECT answer; the rest of it is unchanged.
TEST_F(SessionBindingTest, RefusedActivationsReachTheHostAsNotActivated)
{
    Ready();
    for (uint32_t session : {9u, 30u, 45u, 0x2Au}) {
        SCOPED_TRACE(session);
        Bytes expected = ConnectDone(session, kActive);
        mbim::WriteU32(expected, 40, mbim::kStatusContextNotActivated);
        EXPECT_EQ(expected, Response(ConnectDone(session, kActive)));
    }
    EXPECT_EQ(BoundTo({}), Bound());
    EXPECT_TRUE(Stubs::TakeCalls().empty());
}

// Before the modem is ready the slot is kept (the deactivation that follows frees it), but the host
// hears that the session is not active; once ready, the same activation opens the link. One whose
// open fails again is refused again instead of being reported active while it carries nothing.
TEST_F(SessionBindingTest, ARepeatedActivationOfALinkThatDidNotOpenRetriesTheOpen)
{
    Bytes refused = ConnectDone(2, kActive);
    mbim::WriteU32(refused, 40, mbim::kStatusContextNotActivated);
    EXPECT_EQ(refused, Response(ConnectDone(2, kActive)));
    EXPECT_EQ(BoundTo({{2, 2}}), Bound());
    EXPECT_EQ(0, stubs_.stubs[2].opens.load());

    Ready();
    stubs_.stubs[2].openResult = -5;
    EXPECT_EQ(refused, Response(ConnectDone(2, kActive)));
    EXPECT_EQ((std::vector<std::string>{"open 2", "close 2"}), Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), EntryState());

    stubs_.stubs[2].openResult = 0;
    EXPECT_EQ(ConnectDone(2, kActive), Response(ConnectDone(2, kActive)));
    EXPECT_EQ(std::vector<std::string>{"open 2"}, Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_OPEN), EntryState());
    // Opened now: the indication neither opens it again nor refuses.
    Response(ConnectIndication(2, kActive));
    EXPECT_TRUE(Stubs::TakeCalls().empty());
}

// What is not an activating CONNECT answer binds nothing and reaches the host as it came.
TEST_F(SessionBindingTest, OnlyAWholeSuccessfulActivatingAnswerBinds)
{
    Ready();
    struct Case {
        const char* name;
        Bytes message;
        ULONG bufferSize = 0;
    };
    Bytes continuation = ConnectDone(1, kActive);
    mbim::WriteU32(continuation, 16, 1);
    Bytes otherService = mbim::BuildCommandDone(
        7, mbim::kBasicConnectExtensions, mbim::kCidConnect, 0,
        mbim::BuildConnectInfo({1, kActive, 0, mbim::kIpV4, mbim::kContextTypeInternet, 0}));
    Bytes otherCid = ConnectDone(1, kActive);
    mbim::WriteU32(otherCid, 36, mbim::kCidIpConfiguration);
    Bytes shortDone = ConnectDone(1, kActive);
    mbim::WriteU32(shortDone, 4, 55);
    Bytes shortIndication = ConnectIndication(1, kActive);
    mbim::WriteU32(shortIndication, 4, 51);
    Bytes command = ConnectSet(1, mbim::kActivationActivate);
    const Case cases[] = {
        {"failed", ConnectDone(1, kActive, mbim::kStatusFailure)},
        {"deactivated", ConnectDone(1, kInactive)},
        {"state 2", ConnectDone(1, 2)},
        {"continuation fragment", continuation},
        {"other service", otherService},
        {"other CID", otherCid},
        {"answer of 55 bytes", shortDone},
        {"indication of 51 bytes", shortIndication},
        {"buffer of 55 bytes", ConnectDone(1, kActive), 55},
        {"a command", command},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = c.message;
        // Bytes past the message's length are not the binding's to read: cut them off.
        const ULONG length = std::min<ULONG>(mbim::ReadU32(message, 4), (ULONG)message.size());
        Bytes cut(message.begin(), message.begin() + length);
        EXPECT_EQ(cut, Response(cut, c.bufferSize != 0 ? c.bufferSize : length));
        EXPECT_EQ(BoundTo({}), Bound());
    }
    EXPECT_TRUE(Stubs::TakeCalls().empty());
}

TEST_F(SessionBindingTest, SessionIdsAreTruncatedToSixteenBitsInWhatTheHostGets)
{
    Ready();
    EXPECT_EQ(ConnectDone(1, kActive), Response(ConnectDone(0x00010001, kActive)));
    EXPECT_EQ(BoundTo({{1, 1}}), Bound());
    // Whatever the answer says otherwise.
    EXPECT_EQ(ConnectDone(3, kInactive, 5), Response(ConnectDone(0xFFFF0003, kInactive, 5)));
    EXPECT_EQ(ConnectIndication(4, 2), Response(ConnectIndication(0x00070004, 2)));
}

// The host's deactivation closes the link before the modem answers; the modem's deactivating
// indication does the same for a session it drops.
TEST_F(SessionBindingTest, DeactivationsUnbindAndTheLastOneReturnsTheEntryToConnected)
{
    Ready();
    Response(ConnectDone(0, kActive));
    Response(ConnectDone(1, kActive));
    Stubs::TakeCalls();
    Request(ConnectSet(1, mbim::kActivationDeactivate));
    EXPECT_EQ(BoundTo({{0, 0}}), Bound());
    EXPECT_EQ(std::vector<std::string>{"close 1"}, Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_OPEN), EntryState());

    // Neither an unbound session, one without a slot nor an activation request changes anything.
    Request(ConnectSet(1, mbim::kActivationDeactivate));
    Request(ConnectSet(42, mbim::kActivationDeactivate));
    Request(ConnectSet(0, mbim::kActivationActivate));
    Response(ConnectIndication(5, kInactive));
    EXPECT_TRUE(Stubs::TakeCalls().empty());

    Response(ConnectIndication(0, kInactive));
    EXPECT_EQ(BoundTo({}), Bound());
    EXPECT_EQ(std::vector<std::string>{"close 0"}, Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), EntryState());
}

TEST_F(SessionBindingTest, CloseDoneUnbindsEverySessionLinkZeroFirst)
{
    EXPECT_TRUE(ipc_->MbimOpen);
    EXPECT_EQ(1, ipc_->MbimOpenDoneSeen);
    Ready();
    Response(ConnectDone(3, kActive));
    Response(ConnectIndication(0, kActive));
    Stubs::TakeCalls();
    Response(mbim::BuildCloseDone(2, 0));
    EXPECT_FALSE(ipc_->MbimOpen);
    EXPECT_EQ(1, ipc_->MbimOpenDoneSeen);
    EXPECT_EQ(BoundTo({}), Bound());
    EXPECT_EQ((std::vector<std::string>{"close 0", "close 3"}), Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), EntryState());
}

// A bound session transmits on its link, any other on link 0; a session without a slot, or without
// any net link, has its chain completed at once.
TEST_F(SessionBindingTest, TransmitsGoToTheBoundOrTheDefaultNetDevice)
{
    Ready();
    Response(ConnectDone(3, kActive));
    Stubs::TakeCalls();
    PMBIM_SESSION_RECORD record = &Context()->SessionRecord;
    EXPECT_EQ(STATUS_SUCCESS, IpcNetPostWrite(Skb(), record, 3, 1));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0}), stubs_.Sent());
    EXPECT_EQ(STATUS_SUCCESS, IpcNetPostWrite(Skb(), record, 5, 1));
    EXPECT_EQ((std::vector<int>{1, 0, 0, 1, 0, 0, 0, 0}), stubs_.Sent());

    // A completed packet is marked for the adapter's drain.
    NETPACKETQUEUE_CONTEXT queue = {};
    for (ULONG session : {42u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(session);
        NET_PACKET packet = {};
        struct sk_buff* skb = Skb();
        MBB_PACKET_ENTRY entry = {0, 0, &packet, nullptr, 0, skb, &queue, 0};
        skb->adapter_entry = &entry;
        EXPECT_EQ(STATUS_UNSUCCESSFUL, IpcNetPostWrite(skb, record, session, 1));
        EXPECT_EQ(1, entry.Completed);
        EXPECT_EQ(nullptr, entry.Skb);
    }
    stubs_.RemoveAll();
    EXPECT_EQ(nullptr, record->NetLinkEntry);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, IpcNetPostWrite(Skb(), record, 0, 1));
    EXPECT_EQ((std::vector<int>{1, 0, 0, 1, 0, 0, 0, 0}), stubs_.Sent());
    EXPECT_EQ(std::vector<std::string>{"close 3"}, Stubs::TakeCalls());
}

TEST_F(SessionBindingTest, RemovalUnbindsFirstMovesTheDefaultAndFreesTheEntryWithTheLastLink)
{
    Ready();
    Response(ConnectDone(0, kActive));
    Response(ConnectDone(4, kActive));
    Stubs::TakeCalls();
    PIPC_PORT_FUNCTION entry = stubs_.Entry();
    IpcNetRemove(stubs_[4]);
    EXPECT_EQ(std::vector<std::string>{"close 4"}, Stubs::TakeCalls());
    EXPECT_EQ(nullptr, stubs_[4]->link_record);
    EXPECT_EQ(nullptr, stubs_[4]->link_entry);
    IpcNetRemove(stubs_[0]);
    EXPECT_EQ(std::vector<std::string>{"close 0"}, Stubs::TakeCalls());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), entry->State);
    // Link 1 is the default now.
    EXPECT_EQ(STATUS_SUCCESS, IpcNetPostWrite(Skb(), &Context()->SessionRecord, 0, 1));
    EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0}), stubs_.Sent());
    EXPECT_EQ(entry, Context()->SessionRecord.NetLinkEntry);

    stubs_.RemoveAll();
    EXPECT_EQ(nullptr, Context()->SessionRecord.NetLinkEntry);
    EXPECT_EQ(nullptr, RetrieveIpcLinkFnContext(ipc_->ListLock, &ipc_->NetLinks, IPC_FN_NET_LINK));
    for (const host::PoolAllocation& a : host::PoolLiveAllocations(host::ImageMain()))
        for (ULONG tag : {IPC_NET_LINK_TAG, IPC_SESSION_TABLE_TAG, IPC_LINK_RECORD_TAG})
            EXPECT_NE(tag, a.tag);
    // Registered again (the next modem start), sessions bind on the new entry.
    ASSERT_EQ(0, stubs_.AddAll());
    EXPECT_EQ(stubs_.Entry(), Context()->SessionRecord.NetLinkEntry);
    Ready();
    EXPECT_EQ(ConnectDone(6, kActive), Response(ConnectDone(6, kActive)));
    EXPECT_EQ(BoundTo({{6, 6}}), Bound());
}

TEST_F(SessionBindingTest, RegistrationRefusesWhatHasNoLinkSlot)
{
    taluvotest::StubNetDevices<1> extra;
    extra[0]->index = 21;
    EXPECT_EQ(-12, IpcNetAdd(extra[0]));
    EXPECT_EQ(nullptr, extra[0]->link_entry);
    extra[0]->index = 3; // taken
    EXPECT_EQ(-12, IpcNetAdd(extra[0]));
    EXPECT_EQ(nullptr, extra[0]->link_record);
    EXPECT_EQ(8, IpcNetCountLinks(stubs_.Table()));
    EXPECT_EQ(stubs_[3], stubs_.Table()->Links[3]->NetDevice);
}

// Binding and unbinding from the send and receive paths at once keep the tables whole, and transmits
// running while the net devices go never reach a freed record (the sanitizer builds see to that).
TEST_F(SessionBindingTest, BindingTransmitAndRemovalRunTogether)
{
    Ready();
    checkEach_ = false;
    std::atomic<bool> stop{false};
    std::atomic<int> posts{0};
    struct sk_buff* skb = Skb();
    HANDLE transmit = hosttest::StartThread([&] {
        // Paced in host time, as packets arrive: host time passes only while every host thread waits.
        LARGE_INTEGER pace;
        pace.QuadPart = -100;
        while (!stop.load()) {
            IpcNetPostWrite(skb, &Context()->SessionRecord, (ULONG)(posts.load() % 4), 1);
            posts++;
            KeDelayExecutionThread(KernelMode, FALSE, &pace);
        }
    });
    HANDLE requests = hosttest::StartThread([&] {
        for (int i = 0; i < 400; i++)
            Request(ConnectSet((uint32_t)(i % 4), mbim::kActivationDeactivate));
    });
    for (int i = 0; i < 400; i++) {
        Response(ConnectDone((uint32_t)(i % 4), kActive));
        Response(ConnectIndication((uint32_t)((i + 1) % 4), i % 2 ? kActive : kInactive));
    }
    hosttest::JoinThread(requests);
    checkEach_ = true;
    CheckInvariant();
    const int before = posts.load();
    ASSERT_TRUE(Eventually([&] { return posts.load() > before + 10; }));
    stubs_.RemoveAll();
    const int after = posts.load();
    ASSERT_TRUE(Eventually([&] { return posts.load() > after + 10; }));
    stop = true;
    hosttest::JoinThread(transmit);
    // Everything after the removal was completed at once.
    const std::vector<int> sent = stubs_.Sent();
    EXPECT_LT(std::accumulate(sent.begin(), sent.end(), 0), posts.load());
    for (auto& stub : stubs_.stubs)
        EXPECT_LE(stub.closes.load(), stub.opens.load() + 1) << stub.dev.name;
    for (const std::string& call : Stubs::TakeCalls())
        EXPECT_EQ(std::string::npos, call.find("bad")) << call;
}

} // namespace
