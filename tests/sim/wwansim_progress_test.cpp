// The simulator's progress lines for a long transfer: started, a line a second while bytes move, and one
// final line whether the transfer goes quiet or the machine stops under it.
#include <gtest/gtest.h>

#include "transfer_progress.h"

namespace
{

constexpr LONGLONG kMs = 10'000;
constexpr LONGLONG kSecond = 1000 * kMs;

TEST(TransferProgress, StartsReportsOnceASecondAndEndsOnceWhenQuiet)
{
    TransferProgress dump("dump transfer", 2 * kSecond, kSecond);
    EXPECT_EQ(std::nullopt, dump.Tick(0));
    EXPECT_EQ("dump transfer: started", dump.Moved(100, 10 * kSecond));
    EXPECT_EQ(std::nullopt, dump.Moved(400, 10 * kSecond + 500 * kMs));
    EXPECT_EQ(std::nullopt, dump.Tick(10 * kSecond + 900 * kMs)); // not a second yet
    EXPECT_EQ("dump transfer: 500 bytes, 1.000 s", dump.Tick(11 * kSecond));
    EXPECT_EQ(std::nullopt, dump.Tick(11 * kSecond + 100 * kMs));
    dump.Moved(12, 11 * kSecond + 500 * kMs);
    EXPECT_EQ("dump transfer: 512 bytes, 2.100 s", dump.Tick(12 * kSecond + 100 * kMs));
    EXPECT_EQ(std::nullopt, dump.Tick(13 * kSecond + 400 * kMs)); // nothing new since
    EXPECT_EQ("dump transfer: finished, 512 bytes in 1.500 s", dump.Tick(13 * kSecond + 500 * kMs));
    EXPECT_EQ(std::nullopt, dump.Tick(20 * kSecond));
    EXPECT_EQ(std::nullopt, dump.Finish());

    // A burst over within its first second gets no count a second later, only its final line.
    EXPECT_EQ("dump transfer: started", dump.Moved(2048, 20 * kSecond));
    EXPECT_EQ(std::nullopt, dump.Tick(21 * kSecond));
    EXPECT_EQ("dump transfer: finished, 2048 bytes in 0.000 s", dump.Tick(22 * kSecond));

    // The machine stopping under a transfer ends it.
    EXPECT_EQ("dump transfer: started", dump.Moved(7, 30 * kSecond));
    EXPECT_EQ("dump transfer: finished, 7 bytes in 0.000 s", dump.Finish());
    EXPECT_EQ(std::nullopt, dump.Finish());
}

} // namespace
