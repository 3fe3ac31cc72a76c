// Recycled large blocks: reused only after the queue has moved on, poisoned while given back, and
// addressable only up to the size asked for.
#include <gtest/gtest.h>

#include <host/recycled.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "poisoned.h"

namespace
{

constexpr size_t kMiB = size_t(1) << 20;

using hosttest::Poisoned;

TEST(Recycled, GivenBackBlocksWaitPoisonedBeforeReuse)
{
    // 65 blocks of a megabyte overrun the 64 MiB queue by one: the first becomes ready again.
    std::vector<UCHAR*> blocks;
    for (int i = 0; i < 65; i++) {
        auto* block = static_cast<UCHAR*>(host::RecycledTake(kMiB - 100));
        block[0] = block[kMiB - 101] = UCHAR(i); // all of it usable (touching every page here is slow)
        blocks.push_back(block);
    }
    EXPECT_TRUE(Poisoned(blocks[0] + kMiB - 100)); // past the size asked for
    for (UCHAR* block : blocks)
        host::RecycledGive(block, kMiB - 100);
    for (UCHAR* block : blocks)
        EXPECT_TRUE(Poisoned(block));

    // Same class (513 KiB to 1 MiB): the one ready block, now addressable up to the new size only.
    auto* again = static_cast<UCHAR*>(host::RecycledTake(600 * 1024));
    EXPECT_EQ(blocks[0], again);
    again[600 * 1024 - 1] = 1;
    EXPECT_TRUE(Poisoned(again + 600 * 1024));
    // Nothing else is ready: the next one is new.
    auto* fresh = static_cast<UCHAR*>(host::RecycledTake(kMiB));
    EXPECT_EQ(blocks.end(), std::find(blocks.begin(), blocks.end(), fresh));
    host::RecycledGive(again, 600 * 1024);
    host::RecycledGive(fresh, kMiB);
}

TEST(Recycled, ReadyBlocksOfASizeNoLongerAskedForMakeWay)
{
    // Blocks of 16 MiB fill the queue and everything ready behind it, and are never asked for again.
    std::vector<void*> big;
    for (int i = 0; i < 21; i++)
        big.push_back(host::RecycledTake(16 * kMiB));
    for (void* block : big)
        host::RecycledGive(block, 16 * kMiB);
    // Megabyte blocks still come back once through the queue.
    std::vector<void*> blocks;
    for (int i = 0; i < 65; i++)
        blocks.push_back(host::RecycledTake(kMiB));
    for (void* block : blocks)
        host::RecycledGive(block, kMiB);
    void* again = host::RecycledTake(kMiB);
    EXPECT_EQ(blocks[0], again);
    host::RecycledGive(again, kMiB);
}

TEST(Recycled, SmallAndHugeBlocksUseTheHeap)
{
    for (size_t size : {size_t(0), size_t(1), host::kRecycledFrom - 1, 256 * kMiB + 1}) {
        auto* block = static_cast<UCHAR*>(host::RecycledTake(size));
        ASSERT_NE(nullptr, block);
        if (size >= host::kRecycledFrom) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 4096);
        }
        if (size != 0)
            block[size - 1] = 7;
        host::RecycledGive(block, size);
    }
}

TEST(Recycled, BytesGrowKeepingTheirContent)
{
    host::RecycledBytes bytes(300 * 1024, 5);
    bytes.resize(2 * kMiB, 6); // into another class
    EXPECT_EQ(5, bytes[300 * 1024 - 1]);
    EXPECT_EQ(6, bytes[bytes.size() - 1]);
    // Its own bytes appended as it grows: read before the old block goes back.
    host::RecycledBytes own(reinterpret_cast<const UCHAR*>("abcdef"), reinterpret_cast<const UCHAR*>("abcdef") + 6);
    for (int i = 0; i < 18; i++)
        own.append(own.data(), own.size());
    ASSERT_EQ(size_t(6) << 18, own.size());
    EXPECT_EQ(0, memcmp(own.data() + own.size() - 6, "abcdef", 6));
    own.erase_front(own.size() - 4);
    EXPECT_EQ(0, memcmp(own.data(), "cdef", 4));
    host::RecycledBytes copy = own;
    own.assign(3, 'x');
    EXPECT_EQ(4u, copy.size());
    EXPECT_EQ('c', copy[0]);
    EXPECT_EQ('x', own[2]);
}

// Bytes past a buffer's size are its owner's to write before anyone reads them: sized anew they keep
// what the block had (nothing is filled), and under the sanitizer they stay poisoned until the buffer
// covers them again, in a small block and in a recycled one.
TEST(Recycled, BytesPastTheSizeAreNeitherFilledNorReadable)
{
    for (size_t capacity : {size_t(64), 300 * size_t(1024)}) {
        SCOPED_TRACE(capacity);
        host::RecycledBytes bytes(capacity, 7);
        bytes.resize_for_overwrite(16);
        EXPECT_TRUE(Poisoned(bytes.data() + 16));
        bytes.resize_for_overwrite(capacity);
        EXPECT_EQ(7, bytes[capacity - 1]);
        bytes.erase_front(8);
        EXPECT_TRUE(Poisoned(bytes.data() + capacity - 8));
        // Cleared and filled again within the block: every byte written is the buffer's again.
        bytes.clear();
        const UCHAR one = 1;
        bytes.append(&one, 1);
        bytes.resize(capacity - 8, 2);
        EXPECT_EQ(1, bytes[0]);
        EXPECT_EQ(2, bytes[capacity - 9]);
        EXPECT_TRUE(Poisoned(bytes.data() + capacity - 8));
    }
}

} // namespace
