// The network adapters over the emulated class extensions: creation and its recovery, the adapter table,
// transmit skbs built in the buffers' backfill and returned strictly in ring order, and received skbs
// lent to the right adapter's ring and given back to their pool.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/mbb.h>
#include <host/netadapter.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Driver.h"
#include "IpcNet.h"
#include "NetAdapter.h"
#include "device_fixture.h"
#include "host_test.h"
#include "net_posts.h"
#include "skbuff.h"

namespace
{

using taluvotest::DeviceTest;
using Bytes = std::vector<UCHAR>;

constexpr LONGLONG kMs = 10000;
constexpr u32 kTag = 0x74654E41; // "ANet"
constexpr u32 kRxBuffer = 3584;
constexpr u32 kRxHeadroom = 72;

int g_resets = 0;

NTSTATUS CountReset(PVOID, DEVICE_RESET_TYPE, ULONG, PVOID Parameters)
{
    g_resets++;
    auto* params = static_cast<PFUNCTION_LEVEL_DEVICE_RESET_PARAMETERS>(Parameters);
    auto* context = static_cast<PMBB_DEVICE_CONTEXT>(params->CompletionContext);
    // Done at once: the device is back where it was.
    context->DeviceState = MBB_DEVICE_STATE_READY;
    context->ResetPending = FALSE;
    KeSetEvent(&context->ResetCompleteEvent, 0, FALSE);
    return STATUS_SUCCESS;
}

Bytes Ipv4(UCHAR protocol, size_t length, unsigned seed)
{
    Bytes bytes(length);
    for (size_t k = 0; k < length; k++)
        bytes[k] = UCHAR(seed * 31 + k);
    bytes[0] = 0x45;
    bytes[9] = protocol;
    return bytes;
}

class NetAdapterTest : public DeviceTest
{
  protected:
    bool WithMbbCx() const override { return true; }
    bool WithDmaEnabler() const override { return true; }

    void SetUp() override
    {
        DeviceTest::SetUp();
        ipc_ = AddIpcContext();
        ipc_->State = IpcModemStateReady;
        Context()->DeviceState = MBB_DEVICE_STATE_READY;
        if (Context()->ResetLock == NULL) {
            ASSERT_EQ(STATUS_SUCCESS, WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Context()->ResetLock));
        }
        KeInitializeEvent(&Context()->ResetCompleteEvent, SynchronizationEvent, FALSE);
        Context()->ResetInterface.DeviceReset = CountReset;
        g_resets = 0;
        doubles::ClearNetPosts();
        skb_queue_head_init(&pool_);
        skb_pool_open(&pool_);
        savedRxPerfOn_ = RxPerfOn;
    }

    void TearDown() override
    {
        for (ULONG session : host::MbbSessions(Device()))
            host::MbbRemoveAdapter(Device(), session);
        host::net::SetStepMode(false);
        host::Quiesce();
        EXPECT_EQ(0, Context()->AdapterCount);
        RxPerfOn = savedRxPerfOn_;
        // Every skb came back to the pool.
        EXPECT_EQ(allocated_.size(), PoolCount());
        for (struct sk_buff* skb : allocated_)
            kfree_skb(skb, kTag);
        skb_pool_close(&pool_);
        skb_queue_head_release(&pool_);
        DeviceTest::TearDown();
    }

    // A received buffer as DPMAIF hands it up: its data starts behind the engine's offset and prefix.
    struct sk_buff* Received(const Bytes& bytes, u32 link)
    {
        struct sk_buff* skb = alloc_skb(kRxBuffer, kTag);
        allocated_.push_back(skb);
        skb->pool = &pool_;
        Fill(skb, bytes, link);
        return skb;
    }

    static void Fill(struct sk_buff* skb, const Bytes& bytes, u32 link)
    {
        skb->len = 0;
        skb_reserve(skb, kRxHeadroom);
        std::memcpy(skb_put(skb, u32(bytes.size())), bytes.data(), bytes.size());
        skb->link_index = link;
    }

    // How many buffers are back in the pool: the receive path returns them from its own threads.
    u32 PoolCount()
    {
        WdfSpinLockAcquire(pool_.lock);
        const u32 count = pool_.qlen;
        WdfSpinLockRelease(pool_.lock);
        return count;
    }

    // A buffer back in the pool, taken out again; nullptr when none is back.
    struct sk_buff* TakeFromPool()
    {
        auto* free = reinterpret_cast<PLIST_ENTRY>(&pool_);
        struct sk_buff* skb = nullptr;
        WdfSpinLockAcquire(pool_.lock);
        if (!IsListEmpty(free)) {
            skb = CONTAINING_RECORD(RemoveHeadList(free), struct sk_buff, pool_link);
            pool_.qlen--;
        }
        WdfSpinLockRelease(pool_.lock);
        return skb;
    }

    static struct sk_buff* Chain(const std::vector<struct sk_buff*>& skbs)
    {
        for (size_t k = 0; k + 1 < skbs.size(); k++)
            skbs[k]->chain_next = skbs[k + 1];
        return skbs.empty() ? nullptr : skbs.front();
    }

    static bool Eventually(const std::function<bool()>& done)
    {
        return hosttest::WaitUntil(done, 2000 * kMs, kMs);
    }

    // The session's adapter, made, once its queues run (nullptr when they never did).
    NETADAPTER Running(ULONG session)
    {
        if (host::MbbCreateAdapter(Device(), session) != STATUS_SUCCESS)
            return nullptr;
        NETADAPTER adapter = host::MbbFindAdapter(Device(), session);
        return Eventually([&] { return host::net::DataPathRunning(adapter); }) ? adapter : nullptr;
    }

    // The session's adapter with its queues in step mode, armed: nothing advances until the test steps.
    NETADAPTER Stepped(ULONG session)
    {
        host::net::SetStepMode(true);
        NETADAPTER adapter = Running(session);
        if (adapter != nullptr)
            StepAll(adapter);
        return adapter;
    }

    static void StepAll(NETADAPTER adapter)
    {
        while (host::net::Step(adapter)) {
        }
    }

    // `count` UDP packets of 200 bytes received on `link`, handed up as one chain.
    void IndicateUdp(unsigned count, u32 link)
    {
        std::vector<struct sk_buff*> skbs;
        for (unsigned k = 0; k < count; k++)
            skbs.push_back(Received(Ipv4(17, 200, k), link));
        WwanRx_IndicatePackets(Chain(skbs), ULONG(skbs.size()));
    }

    PIPC_CONTEXT ipc_ = nullptr;
    struct sk_buff_head pool_ = {};
    std::vector<struct sk_buff*> allocated_;
    ULONG savedRxPerfOn_ = 0;
};

TEST_F(NetAdapterTest, AdaptersTakeTheirSessionSlotAndGiveItBackWhenRemoved)
{
    for (ULONG session : {0u, 41u, 42u})
        ASSERT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), session)) << session;
    EXPECT_EQ(3, Context()->AdapterCount);
    for (ULONG session : {0u, 41u}) {
        ASSERT_TRUE(Context()->Adapters[session].InUse);
        PNETADAPTER_INSTANCE_CONTEXT adapter = Context()->Adapters[session].Adapter;
        EXPECT_EQ(session, adapter->SessionId);
        EXPECT_EQ(host::MbbFindAdapter(Device(), session), adapter->Adapter);
        EXPECT_TRUE(adapter->Flags & MBB_ADAPTER_INITIALISED);
    }
    // A session without a slot is served but never reset over.
    EXPECT_EQ(0, g_resets);
    EXPECT_EQ(MBB_RX_FRAGMENT_RING_HINT, Context()->DatapathSizes[0]);
    EXPECT_EQ(MBB_TX_MAX_FRAME, Context()->DatapathSizes[4]);

    host::MbbRemoveAdapter(Device(), 41);
    EXPECT_FALSE(Context()->Adapters[41].InUse);
    EXPECT_EQ(nullptr, Context()->Adapters[41].Adapter);
    EXPECT_EQ(2, Context()->AdapterCount);
    // Packets of the removed session's link are recycled, not handed to a freed adapter.
    WwanRx_IndicatePackets(Received(Ipv4(17, 60, 1), 41), 1);
    EXPECT_EQ(1u, PoolCount());
}

TEST_F(NetAdapterTest, CreationStopsAtTheFirstFailureAndResetsTheFunction)
{
    const host::net::Call calls[] = {
        host::net::Call::SetLinkLayerCapabilities,   host::net::Call::SetLinkLayerMtuSize,
        host::net::Call::WakeSetBitmapCapabilities,  host::net::Call::WakeSetMediaChangeCapabilities,
        host::net::Call::WakeSetPacketFilterCapabilities, host::net::Call::SetDataPathCapabilities,
        host::net::Call::AdapterStart,
    };
    int expected = 0;
    for (host::net::Call call : calls) {
        host::net::FailNext(call, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_NE(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), 0)) << int(call);
        EXPECT_EQ(++expected, g_resets) << int(call);
        EXPECT_FALSE(Context()->Adapters[0].InUse);
    }
    EXPECT_EQ(0, Context()->AdapterCount);

    // The reset delay: the adapter starts and the function is reset all the same.
    ipc_->RguResetDelay = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), 0));
    EXPECT_EQ(expected + 1, g_resets);
    EXPECT_TRUE(Context()->Adapters[0].InUse);
}

// A failed creation during a crash with minidump gives the crash up to 300 x 200 ms to move on, and
// resets the function only when it does not.
TEST_F(NetAdapterTest, CreationDuringACrashWithMinidumpWaitsForItBeforeResetting)
{
    struct Case {
        const char* what;
        LONG dumpFlags;
        LONGLONG movesOnAfter; // the crash ends after this long (0: never)
        LONGLONG waited;       // how long the creation waits at least
        int resets;
    };
    constexpr LONGLONG kSecond = 1000 * kMs;
    const Case cases[] = {
        {"no minidump: reset at once", 0, 0, 0, 1},
        {"the crash moves on: no reset", MBB_DUMP_FLAG_MINI, 5 * kSecond, 5 * kSecond, 0},
        {"the crash stays: reset after the wait", MBB_DUMP_FLAG_MINI, 0, 60 * kSecond, 1},
    };
    const LONG savedDumpFlags = DumpFlags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_resets = 0;
        InterlockedExchange(&DumpFlags, c.dumpFlags);
        WriteULongRelease(&ipc_->State, IpcModemStateCrash);
        HANDLE mover = c.movesOnAfter == 0 ? nullptr : hosttest::StartThread([&] {
            LARGE_INTEGER interval;
            interval.QuadPart = -c.movesOnAfter;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            WriteULongRelease(&ipc_->State, IpcModemStateReady);
        });
        const LONGLONG start = LONGLONG(KeQueryInterruptTime());
        host::net::FailNext(host::net::Call::SetLinkLayerCapabilities, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_NE(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), 0));
        const LONGLONG waited = LONGLONG(KeQueryInterruptTime()) - start;
        EXPECT_GE(waited, c.waited);
        EXPECT_LT(waited, c.waited + kSecond);
        EXPECT_EQ(c.resets, g_resets);
        if (mover != nullptr)
            hosttest::JoinThread(mover);
    }
    InterlockedExchange(&DumpFlags, savedDumpFlags);
    ipc_->State = IpcModemStateReady;
}

TEST_F(NetAdapterTest, TransmitBuildsTheSkbInTheBackfillAndReturnsPacketsInRingOrder)
{
    ASSERT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), 3));
    NETADAPTER adapter = host::MbbFindAdapter(Device(), 3);
    Bytes first = Ipv4(6, 104, 1), second = Ipv4(17, 1500, 2);
    ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 3, first));
    ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 3, second));
    ASSERT_TRUE(Eventually([] { return doubles::NetPosts().size() == 2; }));
    std::vector<doubles::NetPost> posts = doubles::NetPosts();
    for (size_t k = 0; k < 2; k++) {
        const Bytes& sent = k == 0 ? first : second;
        struct sk_buff* skb = posts[k].skb;
        EXPECT_EQ(3u, posts[k].session);
        EXPECT_EQ(1u, posts[k].header);
        EXPECT_EQ(SKB_ADAPTER_PACKET_MARKER, skb->owner_marker);
        EXPECT_EQ(reinterpret_cast<u8*>(skb) + MBB_TX_BACKFILL, skb->data);
        EXPECT_EQ(skb->data - MBB_TX_CCMNI_HEADER, skb->head);
        ASSERT_EQ(sent.size(), skb->len);
        EXPECT_EQ(0, std::memcmp(sent.data(), skb->data, sent.size()));
    }
    // The later packet completes first: nothing goes back until the earlier one does.
    kfree_skb(posts[1].skb, kTag);
    host::Quiesce();
    EXPECT_FALSE(hosttest::WaitUntil([&] { return host::net::Statistics(adapter).sent != 0; }, 50 * kMs, kMs));
    EXPECT_EQ(1u, IpcNetCompleteTxChain(posts[0].skb));
    EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapter).sent == 2; }));
}

TEST_F(NetAdapterTest, TransmitBufferShorterThanTheBackfillCompletesAsDropped)
{
    UCHAR buffer[MBB_TX_BACKFILL + 8] = {};
    EXPECT_EQ(nullptr, WwanTx_BuildSkb(nullptr, sizeof(buffer), nullptr));
    for (ULONG length : {0u, 1u, ULONG(MBB_TX_BACKFILL - 1)})
        EXPECT_EQ(nullptr, WwanTx_BuildSkb(buffer, length, nullptr)) << length;
    struct sk_buff* empty = WwanTx_BuildSkb(buffer, MBB_TX_BACKFILL, nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->len);

    // A short buffer between two sound ones is handed back unsent, and the drain does not stall on it.
    NETADAPTER adapter = Stepped(0);
    ASSERT_NE(nullptr, adapter);
    NET_RING* fragments = Context()->Adapters[0].Adapter->TxQueue->FragmentRing;
    for (unsigned k = 0; k < 3; k++) {
        // The system writes its next packet at the ring's end, for the driver to see at the next step.
        const UINT32 end = fragments->EndIndex;
        ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 0, Ipv4(17, 100, k)));
        if (k == 1)
            NetRingGetFragmentAtIndex(fragments, end)->ValidLength = MBB_TX_BACKFILL - 1;
        StepAll(adapter);
    }
    std::vector<doubles::NetPost> posts = doubles::NetPosts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(Ipv4(17, 100, 2), Bytes(posts[1].skb->data, posts[1].skb->data + posts[1].skb->len));
    EXPECT_EQ(0u, host::net::Statistics(adapter).sent) << "the short one waits for the one before it";
    EXPECT_EQ(1u, IpcNetCompleteTxChain(posts[0].skb));
    StepAll(adapter);
    EXPECT_EQ(2u, host::net::Statistics(adapter).sent);
    EXPECT_EQ(1u, IpcNetCompleteTxChain(posts[1].skb));
    StepAll(adapter);
    EXPECT_EQ(3u, host::net::Statistics(adapter).sent);
}

// A cancelled transmit queue keeps the packets DPMAIF still holds (their buffers are its DMA source)
// until DPMAIF completes them; during a device reset nothing will, and they go at once.
TEST_F(NetAdapterTest, TransmitCancelKeepsPacketsInFlightUnlessADeviceResetRuns)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "during a reset" : "outside a reset");
        Context()->DeviceState = MBB_DEVICE_STATE_READY;
        doubles::ClearNetPosts();
        ASSERT_NE(nullptr, Running(0));
        for (unsigned k = 0; k < 2; k++)
            ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 0, Ipv4(17, 300, k)));
        ASSERT_TRUE(Eventually([] { return doubles::NetPosts().size() == 2; }));
        if (reset)
            Context()->DeviceState = MBB_DEVICE_STATE_FLDR_REQUESTED;
        std::atomic<bool> removed{false};
        HANDLE remover = hosttest::StartThread([&] {
            host::MbbRemoveAdapter(Device(), 0);
            removed.store(true);
        });
        if (!reset) {
            // Completing packets already let go would touch buffers the system took back.
            ASSERT_FALSE(hosttest::WaitUntil([&] { return removed.load(); }, 1000 * kMs, kMs));
            std::vector<doubles::NetPost> posts = doubles::NetPosts();
            EXPECT_EQ(2u, IpcNetCompleteTxChain(Chain({posts[0].skb, posts[1].skb})));
        }
        EXPECT_TRUE(Eventually([&] { return removed.load(); }));
        hosttest::JoinThread(remover);
    }
    Context()->DeviceState = MBB_DEVICE_STATE_READY;
}

TEST_F(NetAdapterTest, TransmitWhileTheModemIsNotReadyCompletesAsDropped)
{
    ASSERT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), 0));
    NETADAPTER adapter = host::MbbFindAdapter(Device(), 0);
    Context()->DeviceState = MBB_DEVICE_STATE_ROM_READY;
    for (unsigned k = 0; k < 3; k++)
        ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 0, Ipv4(6, 40 + k, k)));
    EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapter).sent == 3; }));
    EXPECT_TRUE(doubles::NetPosts().empty());
}

struct Seen {
    std::mutex lock;
    std::vector<Bytes> packets;
    std::vector<UINT8> layer4;
};

TEST_F(NetAdapterTest, ReceivedChainsReachEachLinksAdapterIntactAndComeBackToThePool)
{
    for (ULONG ringMode : {0u, 1u}) {
        SCOPED_TRACE(ringMode);
        RxPerfOn = ringMode;
        Seen seen[2];
        for (ULONG session : {0u, 1u}) {
            ASSERT_EQ(STATUS_SUCCESS, host::MbbCreateAdapter(Device(), session));
            host::MbbSetReceiveSink(
                Device(), session,
                [&seen, session](const UCHAR* data, size_t length, const NET_PACKET_LAYOUT& layout) {
                    std::lock_guard<std::mutex> guard(seen[session].lock);
                    seen[session].packets.emplace_back(data, data + length);
                    seen[session].layer4.push_back(layout.Layer4Type);
                });
        }
        ASSERT_TRUE(Eventually([&] {
            return host::net::DataPathRunning(host::MbbFindAdapter(Device(), 0)) &&
                   host::net::DataPathRunning(host::MbbFindAdapter(Device(), 1));
        }));
        // Links 0, 0, 1, 7 (no adapter), 1, 0 and a link far out of range. The last packet of link 0 is
        // above 2048 bytes: its fragment must offer the buffer's room behind its data, no more, no less.
        std::vector<std::pair<u32, Bytes>> sent = {
            {0, Ipv4(6, 40, 1)},          {0, Ipv4(17, 1500, 2)},
            {1, Ipv4(6, 576, 3)},         {7, Ipv4(6, 100, 4)},
            {1, Ipv4(17, 64, 5)},         {0, Ipv4(1, 84, 6)},
            {0xFFFFFFFF, Ipv4(6, 60, 7)}, {0, Ipv4(17, kRxBuffer - kRxHeadroom, 10)}};
        std::vector<struct sk_buff*> skbs;
        for (auto& [link, bytes] : sent)
            skbs.push_back(Received(bytes, link));
        // Neither a packet with bytes outside its linear buffer, nor one above the frame, nor one longer
        // than its buffer can be lent as one fragment: each is recycled.
        struct sk_buff* paged = Received(Ipv4(17, 200, 8), 0);
        paged->data_len = 64;
        paged->len += 64;
        struct sk_buff* oversized = Received(Ipv4(17, 200, 9), 1);
        oversized->len = MBB_RX_MAX_FRAME + 1;
        struct sk_buff* overrun = Received(Ipv4(17, 200, 11), 0);
        overrun->len = kRxBuffer - kRxHeadroom + 1;
        skbs.insert(skbs.begin() + 1, paged);
        skbs.push_back(oversized);
        skbs.push_back(overrun);
        WwanRx_IndicatePackets(Chain(skbs), ULONG(skbs.size()));
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> a(seen[0].lock), b(seen[1].lock);
            return seen[0].packets.size() == 4 && seen[1].packets.size() == 2;
        }));
        EXPECT_EQ(sent[0].second, seen[0].packets[0]);
        EXPECT_EQ(sent[1].second, seen[0].packets[1]);
        EXPECT_EQ(sent[5].second, seen[0].packets[2]);
        EXPECT_EQ(sent[7].second, seen[0].packets[3]);
        EXPECT_EQ(sent[2].second, seen[1].packets[0]);
        EXPECT_EQ(sent[4].second, seen[1].packets[1]);
        // The layer-4 type the drain wrote reaches the system with each packet (ICMP has none).
        EXPECT_EQ(
            (std::vector<UINT8>{NetPacketLayer4TypeTcp, NetPacketLayer4TypeUdp, 0, NetPacketLayer4TypeUdp}),
            seen[0].layer4);
        EXPECT_EQ((std::vector<UINT8>{NetPacketLayer4TypeTcp, NetPacketLayer4TypeUdp}), seen[1].layer4);
        EXPECT_TRUE(Eventually([&] { return PoolCount() == allocated_.size(); }));
        for (ULONG session : {0u, 1u}) {
            host::MbbSetReceiveSink(Device(), session, nullptr);
            host::MbbRemoveAdapter(Device(), session);
        }
    }
}

// The receive path looks a link's queue up while the class extension may be destroying it (the adapter
// removed, or the data path taken down before the device idles): what it found stays alive until it is
// done with it. Each removal starts with a burst of indications on the receiver's thread.
TEST_F(NetAdapterTest, ReceiveRacingTheQueuesGoingAndComingNeverTouchesAGoneQueue)
{
    constexpr unsigned kBuffers = 256, kCycles = 40;
    for (unsigned k = 0; k < kBuffers; k++) {
        struct sk_buff* skb = Received(Ipv4(17, 100, k), 0);
        skb->chain_next = nullptr;
        skb_chain_recycle(skb);
    }
    ASSERT_NE(nullptr, Running(0));
    KEVENT burst;
    KeInitializeEvent(&burst, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    HANDLE receiver = hosttest::StartThread([&] {
        while (KeWaitForSingleObject(&burst, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS &&
               !stop.load()) {
            for (unsigned k = 0; k < kBuffers; k++) {
                struct sk_buff* skb = TakeFromPool();
                if (skb == nullptr)
                    break;
                Fill(skb, Ipv4(6, 60, k), 0);
                WwanRx_IndicatePackets(skb, 1);
            }
        }
    });
    for (unsigned cycle = 0; cycle < kCycles; cycle++) {
        KeSetEvent(&burst, IO_NO_INCREMENT, FALSE);
        host::MbbRemoveAdapter(Device(), 0);
        if (Running(0) == nullptr) {
            ADD_FAILURE() << "the adapter did not come back after removal " << cycle;
            break;
        }
    }
    stop.store(true);
    KeSetEvent(&burst, IO_NO_INCREMENT, FALSE);
    hosttest::JoinThread(receiver);
    EXPECT_TRUE(Eventually([&] { return PoolCount() == allocated_.size(); }));
}

TEST_F(NetAdapterTest, AFullRingDropsTheRestOfTheChain)
{
    RxPerfOn = 1;
    NETADAPTER adapter = Stepped(0);
    ASSERT_NE(nullptr, adapter);
    constexpr unsigned kOver = 5;
    IndicateUdp(MBB_RX_RING_SLOTS + kOver, 0);
    // Nothing drained yet: the ring took its fill and the rest went straight back to the pool.
    EXPECT_EQ(kOver, PoolCount());
    EXPECT_EQ(ULONG(MBB_RX_RING_SLOTS), ULONG(Context()->Adapters[0].Adapter->RxQueues[0]->RingCount));
    StepAll(adapter);
    EXPECT_EQ(ULONG64(MBB_RX_RING_SLOTS), host::net::Statistics(adapter).received);
    EXPECT_EQ(allocated_.size(), PoolCount());
}

TEST_F(NetAdapterTest, CancelGivesEveryWaitingPacketBack)
{
    for (ULONG ringMode : {0u, 1u}) {
        SCOPED_TRACE(ringMode);
        RxPerfOn = ringMode;
        NETADAPTER adapter = Running(0);
        ASSERT_NE(nullptr, adapter);
        host::net::HoldReceiveBuffers(adapter, true);
        IndicateUdp(40, 0);
        host::MbbRemoveAdapter(Device(), 0);
        host::Quiesce();
        EXPECT_TRUE(Eventually([&] { return PoolCount() == allocated_.size(); }));
    }
}

// The class extension arms a queue's notification only after an advance found nothing; what the driver
// parks or completes in between finds the flag clear, so the arming itself must tell the queue.
TEST_F(NetAdapterTest, WorkArrivingBeforeTheQueueArmsIsNotLeftWaiting)
{
    for (ULONG ringMode : {0u, 1u}) {
        SCOPED_TRACE(ringMode);
        RxPerfOn = ringMode;
        NETADAPTER adapter = Running(0);
        ASSERT_NE(nullptr, adapter);
        PNETPACKETQUEUE_CONTEXT rx = Context()->Adapters[0].Adapter->RxQueues[0];
        ASSERT_TRUE(Eventually([&] { return ReadAcquire(&rx->NotificationEnabled) == 1; }));
        InterlockedExchange(&rx->NotificationEnabled, 0); // the advance found nothing, not armed yet
        IndicateUdp(3, 0);
        EvtQueueSetNotificationEnabled_Rx(rx->Queue, TRUE);
        EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapter).received == 3; }));
        host::MbbRemoveAdapter(Device(), 0);
    }

    NETADAPTER adapter = Running(1);
    ASSERT_NE(nullptr, adapter);
    ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 1, Ipv4(17, 300, 1)));
    ASSERT_TRUE(Eventually([] { return doubles::NetPosts().size() == 1; }));
    PNETPACKETQUEUE_CONTEXT tx = Context()->Adapters[1].Adapter->TxQueue;
    ASSERT_TRUE(Eventually([&] { return ReadAcquire(&tx->NotificationEnabled) == 1; }));
    InterlockedExchange(&tx->NotificationEnabled, 0);
    EXPECT_EQ(1u, IpcNetCompleteTxChain(doubles::NetPosts()[0].skb));
    EvtQueueSetNotificationEnabled_Tx(tx->Queue, TRUE);
    EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapter).sent == 1; }));
}

// Both sessions send through the same DPMAIF queue, so one released chain holds packets of both
// adapters: every adapter in it is told, not only the last one's (an armed queue with a full ring has
// nothing else to wake it).
TEST_F(NetAdapterTest, AChainMixingSessionsWakesEveryArmedQueueInIt)
{
    NETADAPTER adapters[2] = {Running(0), Running(1)};
    ASSERT_NE(nullptr, adapters[0]);
    ASSERT_NE(nullptr, adapters[1]);
    for (ULONG session : {0u, 1u})
        ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), session, Ipv4(17, 300, session)));
    ASSERT_TRUE(Eventually([] { return doubles::NetPosts().size() == 2; }));
    for (ULONG session : {0u, 1u}) {
        PNETPACKETQUEUE_CONTEXT tx = Context()->Adapters[session].Adapter->TxQueue;
        ASSERT_TRUE(Eventually([&] { return ReadAcquire(&tx->NotificationEnabled) == 1; }));
    }
    // Session 0, then session 1, then session 0 again: the first run is told before the second begins.
    ASSERT_EQ(STATUS_SUCCESS, host::MbbTransmit(Device(), 0, Ipv4(17, 200, 2)));
    ASSERT_TRUE(Eventually([] { return doubles::NetPosts().size() == 3; }));
    PNETPACKETQUEUE_CONTEXT tx0 = Context()->Adapters[0].Adapter->TxQueue;
    ASSERT_TRUE(Eventually([&] { return ReadAcquire(&tx0->NotificationEnabled) == 1; }));
    std::vector<struct sk_buff*> bySession[2];
    for (const doubles::NetPost& post : doubles::NetPosts())
        bySession[post.session].push_back(post.skb);
    ASSERT_EQ(2u, bySession[0].size());
    ASSERT_EQ(1u, bySession[1].size());
    std::vector<struct sk_buff*> chain = {bySession[0][0], bySession[1][0], bySession[0][1]};
    EXPECT_EQ(3u, IpcNetCompleteTxChain(Chain(chain)));
    EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapters[0]).sent == 2; }));
    EXPECT_TRUE(Eventually([&] { return host::net::Statistics(adapters[1]).sent == 1; }));
}

TEST(NetAdapterLayer4, ClassifiesOnlyWhatThePacketHolds)
{
    struct Case {
        Bytes bytes;
        UINT8 type;
    };
    Bytes v6(60, 0);
    v6[0] = 0x60;
    v6[6] = 6;
    Bytes v6Short(39, 0);
    v6Short[0] = 0x60;
    v6Short[6] = 17;
    const Case cases[] = {
        {Ipv4(6, 20, 0), NetPacketLayer4TypeTcp}, {Ipv4(17, 40, 0), NetPacketLayer4TypeUdp},
        {Ipv4(1, 40, 0), 0},                      {Ipv4(6, 19, 0), 0},
        {v6, NetPacketLayer4TypeTcp},             {v6Short, 0},
        {Bytes{0x45}, 0},
    };
    for (const Case& c : cases) {
        struct sk_buff skb = {};
        Bytes copy = c.bytes;
        skb.data = skb.head = copy.data();
        skb.len = u32(copy.size());
        EXPECT_EQ(c.type, WwanRx_Layer4Type(&skb)) << c.bytes.size();
    }
}

} // namespace
