// Socket buffers: allocation and release by size, the reference counts, pointer operations, fragments,
// adapter packets, the IPv6 extension-header walk, recycling into a pool, and queues.
#include <gtest/gtest.h>

#include <host/image.h>
#include <host/pool.h>
#include <host/verifier.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "host_test.h"
#include "skbuff.h"
#include "tx_completions.h"

namespace
{

// One tag for every allocation and release in this file; the strict verifier turned on in SetUp
// checks that each release passes back the tag its allocation was made with.
constexpr u32 kTag = host::PoolTag("skbT");

// The live allocation that starts at `address`, if any.
const host::PoolAllocation* Live(const std::vector<host::PoolAllocation>& live, const void* address)
{
    // Matches only an allocation's start address, so a pointer into the middle of a buffer gives
    // nullptr.
    for (const auto& a : live)
        if (a.address == address)
            return &a;
    return nullptr;
}

bool IsLive(const void* address)
{
    // Takes a fresh snapshot on each call, so it sees every release made since the last one.
    auto live = host::PoolLiveAllocations(host::ImageMain());
    return Live(live, address) != nullptr;
}

// Every release must pass the allocation's tag back.
class SkbTest : public ::testing::Test
{
  protected:
    void SetUp() override { host::VerifierSetStrict(true); }
    // Each test must leave no pool allocation behind, and strict mode is switched off again so
    // fixtures that never asked for it run without it.
    void TearDown() override
    {
        EXPECT_TRUE(host::PoolLeaks(host::ImageMain()).empty());
        host::VerifierSetStrict(false);
    }
};

TEST_F(SkbTest, DataUpTo4096BytesIsPoolMemoryAndLargerIsContiguous)
{
    struct Case {
        u32 size;
        u64 end;
        host::PoolKind kind;
    };
    // Data sizes round up to multiples of 64: 1 gives 64, 4096 stays 4096, and 4097 gives 65 × 64
    // = 4160 and moves to contiguous memory; a size of 0 allocates with an end of 0.
    const Case cases[] = {
        {0, 0, host::PoolKind::NonPaged},
        {1, 64, host::PoolKind::NonPaged},
        {4096, 4096, host::PoolKind::NonPaged},
        {4097, 4160, host::PoolKind::Contiguous},
    };
    for (const Case& c : cases) {
        struct sk_buff* skb = alloc_skb(c.size, kTag);
        ASSERT_NE(nullptr, skb) << c.size;
        EXPECT_EQ(c.end, skb->end) << c.size;
        EXPECT_EQ(c.end, skb->buf_size) << c.size;
        EXPECT_EQ(skb->head, skb->data);
        EXPECT_EQ(0u, skb->tail);
        EXPECT_EQ(1, skb->users);
        EXPECT_EQ(1, skb->dataref);
        EXPECT_EQ(0u, skb->owner_marker);
        // The data is looked up by head because it is an allocation of its own, apart from the
        // record.
        auto live = host::PoolLiveAllocations(host::ImageMain());
        const host::PoolAllocation* data = Live(live, skb->head);
        ASSERT_NE(nullptr, data) << c.size;
        EXPECT_EQ(c.kind, data->kind) << c.size;
        kfree_skb(skb, kTag);
        // Empty afterwards: one release frees both the record and its data.
        EXPECT_TRUE(host::PoolLiveAllocations(host::ImageMain()).empty()) << c.size;
    }
}

TEST_F(SkbTest, FailedAllocationsLeaveNothing)
{
    // Each call fails a different step of alloc_skb; TearDown's leak check then shows that
    // whatever was allocated before the failure was released again.
    host::PoolFailTag(kTag, 1); // the record
    EXPECT_EQ(nullptr, alloc_skb(100, kTag));
    host::PoolFailTag(kTag, 1, 1); // the data buffer
    EXPECT_EQ(nullptr, alloc_skb(100, kTag));
    host::PoolFailTagClear(kTag);
    // 8000 is above 4096, so the data takes the contiguous path, which is failed per thread rather
    // than per tag.
    host::PoolFailThread(1); // contiguous data
    EXPECT_EQ(nullptr, alloc_skb(8000, kTag));
    host::PoolFailThreadClear();
}

TEST_F(SkbTest, ReleaseWaitsForTheLastUserBeforeFreeingTheData)
{
    struct sk_buff* skb = alloc_skb(100, kTag);
    u8* data = skb->head;
    // users becomes 2, so the first kfree_skb only drops it to 1 and frees nothing.
    InterlockedIncrement(&skb->users); // a second holder
    kfree_skb(skb, kTag);
    EXPECT_TRUE(IsLive(skb));
    EXPECT_TRUE(IsLive(data));
    EXPECT_EQ(data, skb->head);
    data[99] = 1; // still the holder's to touch
    // The count reaches 0 here, and the data is released along with the record.
    kfree_skb(skb, kTag);
    EXPECT_FALSE(IsLive(data));
    EXPECT_FALSE(IsLive(skb));
    // A null buffer must be a no-op, even under the strict verifier.
    kfree_skb(nullptr, kTag);
}

TEST_F(SkbTest, AnAdapterPacketGoesToTheCompletionPathAndNothingIsFreed)
{
    struct sk_buff* skb = alloc_skb(64, kTag);
    struct sk_buff* other = alloc_skb(64, kTag);
    // The marker makes kfree_skb pass the buffer to the completion path instead of releasing it;
    // the link to the next buffer is cut and users stays at 1.
    skb->owner_marker = SKB_ADAPTER_PACKET_MARKER;
    skb->chain_next = other;
    kfree_skb(skb, kTag);
    EXPECT_EQ(std::vector<struct sk_buff*>{skb}, doubles::TxCompletions());
    EXPECT_EQ(nullptr, skb->chain_next);
    EXPECT_TRUE(IsLive(skb));
    EXPECT_TRUE(IsLive(skb->head));
    EXPECT_EQ(1, skb->users);
    // With the marker cleared, the next kfree_skb releases the buffer as usual; other is freed on
    // its own because the chain was cut.
    skb->owner_marker = 0;
    kfree_skb(skb, kTag);
    kfree_skb(other, kTag);
}

TEST_F(SkbTest, ContiguousRecordsAreReleasedWithoutCounting)
{
    // users is 2, yet one contiguous release must free everything, or TearDown reports a leak.
    struct sk_buff* skb = alloc_skb(8192, kTag);
    InterlockedIncrement(&skb->users);
    kfree_skb_contiguous(skb, kTag);
}

TEST_F(SkbTest, PointerOperations)
{
    struct Case {
        const char* what;
        std::function<u8*(struct sk_buff*)> op;
        long returned; // offset from head, or -1 for no pointer returned
        long data;
        u64 tail;
        u32 len;
    };
    // From data at 32, tail at 132 and 100 bytes.
    const Case cases[] = {
        {"put 10", [](struct sk_buff* s) { return skb_put(s, 10); }, 132, 32, 142, 110},
        {"push 16", [](struct sk_buff* s) { return skb_push(s, 16); }, 16, 16, 132, 116},
        {"pull 20", [](struct sk_buff* s) { return skb_pull(s, 20); }, 52, 52, 132, 80},
        {"reserve 8",
         [](struct sk_buff* s) {
             skb_reserve(s, 8);
             return (u8*)nullptr;
         },
         -1, 40, 140, 100},
        {"trim 16", [](struct sk_buff* s) { return skb_trim(s, 16); }, 32, 32, 132, 16},
        {"tail at 50",
         [](struct sk_buff* s) {
             skb_set_tail_pointer(s, 50);
             return (u8*)nullptr;
         },
         -1, 32, 82, 100},
    };
    for (const Case& c : cases) {
        struct sk_buff* skb = alloc_skb(256, kTag);
        skb_reserve(skb, 32);
        // put returns the old tail, head + 32, and leaves tail at 132 with len 100.
        EXPECT_EQ(skb->head + 32, skb_put(skb, 100));
        u8* returned = c.op(skb);
        if (c.returned >= 0) {
            EXPECT_EQ(skb->head + c.returned, returned) << c.what;
        }
        EXPECT_EQ(skb->head + c.data, skb->data) << c.what;
        EXPECT_EQ(c.tail, skb->tail) << c.what;
        EXPECT_EQ(c.len, skb->len) << c.what;
        // With no fragments, the head length equals the whole length.
        EXPECT_EQ(c.len, skb_headlen(skb)) << c.what;
        kfree_skb(skb, kTag);
    }
}

TEST_F(SkbTest, ReceiveFragmentsUseSlotsUpTo16)
{
    struct sk_buff* skb = alloc_skb(128, kTag);
    skb_put(skb, 100);
    int page;
    // Slot 16 is the last one accepted: nr_frags becomes slot + 1 = 17, len grows by the 30
    // fragment bytes, and data_len counts only those.
    skb_add_rx_frag(skb, 16, &page, 8, 30, 64);
    EXPECT_EQ(17, skb->nr_frags);
    EXPECT_EQ(&page, skb->frags[16].page);
    EXPECT_EQ(8u, skb->frags[16].page_offset);
    EXPECT_EQ(30u, skb_frag_size(&skb->frags[16]));
    EXPECT_EQ(130u, skb->len);
    EXPECT_EQ(30u, skb->data_len);
    EXPECT_EQ(64u, skb->truesize);
    EXPECT_EQ(100u, skb_headlen(skb));

    // The whole record is snapshotted, so slots 17 and -1 must leave every byte of it unchanged.
    std::vector<u8> before(reinterpret_cast<u8*>(skb), reinterpret_cast<u8*>(skb + 1));
    skb_add_rx_frag(skb, 17, &page, 0, 10, 10);
    skb_add_rx_frag(skb, -1, &page, 0, 10, 10);
    EXPECT_EQ(0, memcmp(before.data(), skb, sizeof(*skb)));
    kfree_skb(skb, kTag);
}

TEST_F(SkbTest, Ipv6ExtensionHeaders)
{
    struct Case {
        const char* what;
        std::vector<u8> headers; // from offset 40 of the packet
        u8 next;                 // next header at the start
        u32 headlen;             // head data (0: just the headers)
        int offset;
        u8 upper;
    };
    // Lengths follow IPv6: routing length 2 spans (2+1)×8 = 24 bytes, so upper at 64;
    // authentication length 4 spans (4+2)×4 = 24; fragment is a fixed 8; hop-by-hop 8 plus routing
    // 16 reaches 64; hop-by-hop length 3 would need 32 bytes, past 48.
    const Case cases[] = {
        {"upper layer at once", {}, 6, 0, 40, 6},
        {"no next header", {}, 59, 0, -1, 0},
        {"routing, length 2", {6, 2, 0, 0, 0, 0, 0, 0}, 43, 40 + 24, 64, 6},
        {"authentication, length 4", {17, 4, 0, 0}, 51, 40 + 24, 64, 17},
        {"fragment", {6, 0, 0, 0, 0, 0, 0, 0}, 44, 0, 48, 6},
        {"one byte before the end", {6}, 0, 0, -1, 0},
        {"hop-by-hop, routing, TCP", {43, 0, 0, 0, 0, 0, 0, 0, 6, 1}, 0, 40 + 24, 64, 6},
        {"advanced past the head data", {0, 3}, 0, 48, -1, 0},
    };
    for (const Case& c : cases) {
        struct sk_buff* skb = alloc_skb(64, kTag);
        std::copy(c.headers.begin(), c.headers.end(), skb->data + 40);
        skb->len = c.headlen != 0 ? c.headlen : 40 + (u32)c.headers.size();
        u8 next = c.next;
        // Every case expects 0 here, so the walk must write the fragment field, replacing 0xFFFF,
        // even when no fragment header is seen.
        u16 fragment = 0xFFFF;
        int offset = skb_skip_ipv6_exthdr(skb, 40, &next, &fragment);
        EXPECT_EQ(c.offset < 0 ? SKB_NO_UPPER_HEADER : c.offset, offset) << c.what;
        if (offset >= 0) {
            EXPECT_EQ(c.upper, next) << c.what;
        }
        EXPECT_EQ(0, fragment) << c.what;
        kfree_skb(skb, kTag);
    }
}

// ---- queues and pools: their locks belong to the modem device

class SkbQueueTest : public taluvotest::DeviceTest
{
  protected:
    void TearDown() override
    {
        // Runs after every test, including one whose queue was never initialised, so closing and
        // releasing must both accept a zeroed head; the pool is closed before its head is
        // released.
        skb_pool_close(&queue_);
        skb_queue_head_release(&queue_);
        DeviceTest::TearDown();
    }
    struct sk_buff_head queue_ {
    };
};

TEST_F(SkbQueueTest, FifoWithCount)
{
    skb_queue_head_init(&queue_);
    EXPECT_TRUE(skb_queue_empty(&queue_));
    EXPECT_EQ(nullptr, skb_peek(&queue_));
    EXPECT_EQ(nullptr, skb_dequeue(&queue_));
    EXPECT_EQ(0u, queue_.qlen);
    struct sk_buff* skbs[3];
    for (auto*& skb : skbs) {
        skb = alloc_skb(16, kTag);
        skb_queue_tail(&queue_, skb);
    }
    EXPECT_EQ(3u, queue_.qlen);
    EXPECT_EQ(skbs[0], skb_peek(&queue_));
    for (int i = 0; i < 3; i++) {
        // Alternates the locked and unlocked dequeue; both must unlink the buffer and lower the
        // count.
        struct sk_buff* skb = i % 2 ? __skb_dequeue(&queue_) : skb_dequeue(&queue_);
        EXPECT_EQ(skbs[i], skb);
        EXPECT_EQ(nullptr, skb->next);
        EXPECT_EQ(nullptr, skb->prev);
        EXPECT_EQ(2u - i, queue_.qlen);
        kfree_skb(skb, kTag);
    }
    EXPECT_TRUE(skb_queue_empty(&queue_));
}

TEST_F(SkbQueueTest, AQueueNeverInitialisedTakesAndGivesNothing)
{
    struct sk_buff* skb = alloc_skb(16, kTag);
    // On a head that was never initialised, the buffer is not linked, so the caller still owns it
    // and frees it itself.
    skb_queue_tail(&queue_, skb);
    EXPECT_EQ(nullptr, skb->next);
    EXPECT_EQ(0u, queue_.qlen);
    EXPECT_EQ(nullptr, skb_dequeue(&queue_));
    kfree_skb(skb, kTag);
}

TEST_F(SkbQueueTest, ProducersAndConsumersKeepTheCount)
{
    skb_queue_head_init(&queue_);
    constexpr int kPerProducer = 300;
    constexpr int kProducers = 2;
    std::atomic<int> consumed{0};
    std::vector<HANDLE> threads;
    for (int p = 0; p < kProducers; p++)
        threads.push_back(hosttest::StartThread([this] {
            for (int i = 0; i < kPerProducer; i++)
                skb_queue_tail(&queue_, alloc_skb(16, kTag));
        }));
    for (int c = 0; c < 2; c++)
        threads.push_back(hosttest::StartThread([this, &consumed] {
            // Consumers may start before any producer, so an empty dequeue only yields and retries
            // until all 600 buffers are consumed.
            while (consumed.load() < kPerProducer * kProducers) {
                struct sk_buff* skb = skb_dequeue(&queue_);
                if (skb == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                kfree_skb(skb, kTag);
                consumed++;
            }
        }));
    for (HANDLE thread : threads)
        hosttest::JoinThread(thread);
    EXPECT_EQ(kPerProducer * kProducers, consumed.load());
    EXPECT_EQ(0u, queue_.qlen);
    EXPECT_TRUE(skb_queue_empty(&queue_));
}

TEST_F(SkbQueueTest, RecyclingPutsPooledBuffersOfAChainBack)
{
    // The queue head doubles as the pool's free list.
    skb_queue_head_init(&queue_); // the pool's free list
    ASSERT_TRUE(skb_pool_open(&queue_));
    struct sk_buff* chain[3];
    for (auto*& skb : chain) {
        skb = alloc_skb(512, kTag);
        skb_reserve(skb, 64);
        skb_put(skb, 100);
        // Setting end to 7 shows whether recycling restores end to the allocated 512.
        skb->end = 7;
    }
    chain[0]->pool = chain[2]->pool = &queue_;
    chain[0]->chain_next = chain[1];
    chain[1]->chain_next = chain[2];
    // The return value counts all three buffers walked along the chain, although only the two with
    // a pool are queued, in chain order.
    EXPECT_EQ(3u, skb_chain_recycle(chain[0]));
    EXPECT_EQ(2u, queue_.qlen);
    // The head is read as a LIST_ENTRY, so the list links must be its first member, with pool_link
    // as each buffer's node.
    PLIST_ENTRY list = reinterpret_cast<PLIST_ENTRY>(&queue_);
    EXPECT_EQ(&chain[0]->pool_link, list->Flink);
    EXPECT_EQ(&chain[2]->pool_link, list->Flink->Flink);
    EXPECT_EQ(list, list->Flink->Flink->Flink);
    for (struct sk_buff* skb : {chain[0], chain[2]}) {
        EXPECT_EQ(skb->head, skb->data);
        EXPECT_EQ(0u, skb->tail);
        EXPECT_EQ(512u, skb->end);
        EXPECT_EQ(nullptr, skb->chain_next);
    }
    EXPECT_EQ(7u, chain[1]->end); // not pooled: untouched
    // end is put back so the release sees the buffer's real size.
    chain[1]->end = 512;
    for (struct sk_buff* skb : chain)
        kfree_skb(skb, kTag);
}

// Buffers lent out come back whenever their borrower is done, which may be after the pool closed and
// its memory went: they are freed then, the pool not touched (its lock is gone).
TEST_F(SkbQueueTest, BuffersComingBackAfterTheirPoolClosedAreFreed)
{
    skb_queue_head_init(&queue_);
    ASSERT_TRUE(skb_pool_open(&queue_));
    struct sk_buff* lent[2];
    for (auto*& skb : lent) {
        skb = alloc_skb(512, kTag);
        skb->pool = &queue_;
    }
    // The first buffer is recycled while the pool is open and is queued; the second comes back
    // after the close and release, so it is freed and qlen stays 1.
    EXPECT_EQ(1u, skb_chain_recycle(lent[0]));
    EXPECT_EQ(1u, queue_.qlen);
    skb_pool_close(&queue_);
    skb_queue_head_release(&queue_);
    EXPECT_EQ(1u, skb_chain_recycle(lent[1]));
    EXPECT_EQ(1u, queue_.qlen);
    // The one recycled while the pool was open is still the pool's; the late one is gone.
    kfree_skb(lent[0], kTag);
}

} // namespace
