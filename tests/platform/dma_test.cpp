// DMA-visible memory: what a device may reach, what it may not, and a device racing the driver's frees.
#include <gtest/gtest.h>

#include <host/dma.h>
#include <host/image.h>
#include <host/pool.h>
#include <wdm.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host_test.h"

namespace {

// Every pool allocation in these tests uses this tag, and each free passes the same tag.
constexpr ULONG kTag = host::PoolTag("DmaT");

// The device addresses memory by what MmGetPhysicalAddress reports for a pointer. The const_cast
// is there only because that call takes a non-const pointer.
ULONG64 Logical(const void* p)
{
    return static_cast<ULONG64>(MmGetPhysicalAddress(const_cast<void*>(p)).QuadPart);
}

// Covers four kinds of memory a device may reach: non-paged pool, executable non-paged pool,
// contiguous memory, and a static buffer that is reachable only because it was registered.
TEST(Dma, DeviceReachesEveryLiveNonPagedBlock)
{
    // Setting every bit puts no upper limit on where MmAllocateContiguousMemory may place the
    // page.
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = -1;
    alignas(64) static UCHAR commonBuffer[256];
    ASSERT_TRUE(host::DmaRegister(commonBuffer, sizeof(commonBuffer), &commonBuffer));
    struct Case {
        UCHAR* block;
        SIZE_T size;
    };
    const Case cases[] = {
        {static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kTag)), 100},
        {static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 16, kTag)), 16},
        {static_cast<UCHAR*>(MmAllocateContiguousMemory(PAGE_SIZE, highest)), PAGE_SIZE},
        {commonBuffer, sizeof(commonBuffer)},
    };
    for (const Case& c : cases) {
        // With i*7+1, neighbouring bytes differ, so a transfer shifted by one byte would mismatch.
        // The UCHAR cast wraps the value; for example byte 37 gives 260, which stores 4.
        std::vector<UCHAR> pattern(c.size);
        for (SIZE_T i = 0; i < c.size; i++)
            pattern[i] = static_cast<UCHAR>(i * 7 + 1);
        EXPECT_TRUE(host::DmaWrite(Logical(c.block), pattern.data(), c.size));
        EXPECT_EQ(0, memcmp(c.block, pattern.data(), c.size));
        // This read starts one byte into the block and takes size-1 bytes, so it ends exactly on
        // the block's last byte.
        std::vector<UCHAR> back(c.size - 1);
        EXPECT_TRUE(host::DmaRead(Logical(c.block + 1), back.data(), back.size()));
        EXPECT_EQ(0, memcmp(back.data(), pattern.data() + 1, back.size()));
        EXPECT_TRUE(host::DmaCheck(Logical(c.block + c.size - 1), 1));
        // A zero-length check at the start of a live block is accepted.
        EXPECT_TRUE(host::DmaCheck(Logical(c.block), 0));
    }
    // Each block goes back through its own kind of free; the registered buffer is withdrawn, not
    // freed.
    ExFreePoolWithTag(cases[0].block, kTag);
    ExFreePoolWithTag(cases[1].block, kTag);
    MmFreeContiguousMemory(cases[2].block);
    EXPECT_TRUE(host::DmaUnregister(commonBuffer));
}

// The device's last finds are remembered; a block freed since is refused however many live ones the
// device reached after the free.
TEST(Dma, AFreedBlockStaysOutOfReachAfterTheDeviceReachedOthers)
{
    UCHAR* blocks[4];
    for (UCHAR*& block : blocks)
        block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
    // Checking every block first makes all four of them blocks the device has already reached.
    for (UCHAR* block : blocks)
        EXPECT_TRUE(host::DmaCheck(Logical(block), 64));
    // The logical address is taken before the free, because the pointer is not valid afterwards.
    const ULONG64 freed = Logical(blocks[0]);
    ExFreePoolWithTag(blocks[0], kTag);
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(host::DmaCheck(Logical(blocks[i]), 64)) << i;
    // The reporter counts DmaOutsideAllocation reports while it lives; the refused check below
    // must add exactly one.
    hosttest::ExpectReport expect(host::Check::DmaOutsideAllocation);
    EXPECT_FALSE(host::DmaCheck(freed, 4));
    EXPECT_EQ(1, expect.Count());
    for (int i = 1; i < 4; i++)
        ExFreePoolWithTag(blocks[i], kTag);
}

TEST(Dma, AccessOutsideLiveDmaMemoryIsReportedAndTouchesNothing)
{
    auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
    // Paged pool is live memory but not DMA-visible, so it is one of the refused cases below.
    auto* paged = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_PAGED, 64, kTag));
    auto* freed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
    static UCHAR unregistered[64];
    // Registering and then withdrawing means this range was once reachable, and it must stop being
    // reachable.
    ASSERT_TRUE(host::DmaRegister(unregistered, sizeof(unregistered), nullptr));
    ASSERT_TRUE(host::DmaUnregister(unregistered));
    ULONG64 freedLogical = Logical(freed);
    ExFreePoolWithTag(freed, kTag);

    struct Case {
        const char* what;
        ULONG64 logical;
        SIZE_T length;
    };
    // With 64-byte blocks, a length of 65 runs one byte past the end, and block+60 with 8 bytes
    // ends 4 past it. Starting at ~0ULL-1 with 4 bytes passes 2^64.
    const Case cases[] = {
        {"overrun by one byte", Logical(block), 65},
        {"tail overrun", Logical(block + 60), 8},
        {"starts before", Logical(block) - 1, 4},
        {"paged pool", Logical(paged), 4},
        {"freed", freedLogical, 4},
        {"registration withdrawn", Logical(unregistered), 4},
        {"wraps", ~0ULL - 1, 4},
    };
    // All seven cases fail on write, read and check, with one report each, so the expected count
    // is 3 × 7 = 21.
    hosttest::ExpectReport expect(host::Check::DmaOutsideAllocation);
    int expected = 0;
    for (const Case& c : cases) {
        // The 0xEE fill stays unchanged only if a refused read copied nothing.
        std::vector<UCHAR> data(c.length, 0xEE);
        EXPECT_FALSE(host::DmaWrite(c.logical, data.data(), c.length)) << c.what;
        EXPECT_FALSE(host::DmaRead(c.logical, data.data(), c.length)) << c.what;
        EXPECT_FALSE(host::DmaCheck(c.logical, c.length)) << c.what;
        EXPECT_EQ(std::vector<UCHAR>(c.length, 0xEE), data) << c.what;
        expected += 3;
    }
    EXPECT_EQ(expected, expect.Count());
    // ExAllocatePool2 returns zeroed memory, so zeros here show that none of the refused writes
    // reached block or paged.
    UCHAR zeros[64] = {};
    EXPECT_EQ(0, memcmp(block, zeros, 64));
    EXPECT_EQ(0, memcmp(paged, zeros, 64));
    ExFreePoolWithTag(block, kTag);
    ExFreePoolWithTag(paged, kTag);
}

TEST(Dma, RegistrationsMustNotOverlapAndAreWithdrawnOnlyAsRegistrations)
{
    auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag));
    static UCHAR buffer[128];
    {
        hosttest::ExpectReport expect(host::Check::InvalidParameter);
        // The first request lies inside the 64-byte pool block, the second overlaps its first 8
        // bytes, and a zero length is refused. Together with the overlap into the registered
        // buffer, that makes four InvalidParameter reports.
        EXPECT_FALSE(host::DmaRegister(block + 8, 16, nullptr)); // inside a pool block
        EXPECT_FALSE(host::DmaRegister(block - 8, 16, nullptr)); // runs into it
        EXPECT_FALSE(host::DmaRegister(buffer, 0, nullptr));
        ASSERT_TRUE(host::DmaRegister(buffer, sizeof(buffer), nullptr));
        EXPECT_FALSE(host::DmaRegister(buffer + 64, 8, nullptr));
        EXPECT_EQ(4, expect.Count());
    }
    {
        hosttest::ExpectReport expect(host::Check::FreeNotAllocated);
        // Each of the three wrong releases reports FreeNotAllocated once. Withdrawing a
        // registration needs its exact start address, so buffer+1 is refused.
        EXPECT_FALSE(host::DmaUnregister(block)); // pool is freed as pool
        ExFreePool(buffer);                       // and a registration only by withdrawing it
        EXPECT_FALSE(host::DmaUnregister(buffer + 1));
        EXPECT_EQ(3, expect.Count());
    }
    // The failed attempts left the registration intact, so withdrawing it with the right address
    // still works.
    EXPECT_TRUE(host::DmaUnregister(buffer));
    ExFreePoolWithTag(block, kTag);
}

// Drivers allocate and free buffers while a device writes into whichever buffer was published last. The
// device either writes into a live buffer or is refused with a report; never into freed memory (ASan
// and TSan watch for that).
TEST(Dma, DeviceRacingTheDriversFreesNeverTouchesFreedMemory)
{
    constexpr int kDrivers = 2;
    constexpr int kRounds = 2000;
    constexpr SIZE_T kSize = 256;
    hosttest::ExpectReport expect(host::Check::DmaOutsideAllocation);
    // Holds the logical address of the buffer published last; the device skips 0, which means
    // nothing has been published yet.
    std::atomic<ULONG64> published{0};
    // The device loops until this count of running drivers drops to zero.
    std::atomic<int> driversLeft{kDrivers};
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; d++)
        drivers.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                void* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, kSize, kTag);
                ASSERT_NE(nullptr, buffer);
                // The address is published before the buffer is freed, so the device can pick up
                // an address that is already gone. That window is the race under test.
                published.store(Logical(buffer));
                ExFreePoolWithTag(buffer, kTag);
            }
            driversLeft.fetch_sub(1);
        });
    std::thread device([&] {
        UCHAR frame[kSize];
        memset(frame, 0x5C, sizeof(frame));
        while (driversLeft.load() > 0) {
            ULONG64 target = published.load();
            // The read happens only after the write was accepted; the free can still land in
            // between, and then the read is refused.
            if (target != 0 && host::DmaWrite(target, frame, sizeof(frame)))
                host::DmaRead(target, frame, sizeof(frame));
        }
        // This write is always refused and reported, which guarantees the at-least-one count
        // checked below.
        host::DmaWrite(published.load(), frame, sizeof(frame)); // every buffer is freed by now
    });
    for (auto& driver : drivers)
        driver.join();
    device.join();
    EXPECT_GE(expect.Count(), 1);
    // Nothing from this image is still allocated, so every round freed its buffer.
    EXPECT_TRUE(host::PoolLiveAllocations(host::ImageMain()).empty());
}

} // namespace
