// The packets the data-session tests send: IPv4 or IPv6, UDP or TCP, each naming its session and its
// number in the source address.
#pragma once

#include "host_test.h"
#include "sim/mbim/mbim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include <wdm.h>

namespace systemtest
{

inline void PutBe16(sim::mbim::Bytes& b, size_t at, size_t value)
{
    b[at] = UCHAR(value >> 8);
    b[at + 1] = UCHAR(value);
}

// Packet n of a session: IPv4 or IPv6 carrying UDP, TCP with data or a pure TCP acknowledgement (which
// the ccmni layer sends ahead on its own queue), 40 to 1500 bytes. The source address names the session
// and n.
inline sim::mbim::Bytes SessionPacket(uint32_t session, uint32_t n)
{
    const uint32_t kind = n % 6;
    const bool v6 = kind >= 3;
    const bool ack = kind % 3 == 2;
    const bool tcp = kind % 3 != 0;
    const size_t ip = v6 ? 40 : 20;
    const size_t transport = tcp ? 20 : 8;
    const size_t size = ack ? ip + transport : std::max<size_t>(ip + transport + 1, 40 + (n * 277 + session * 61) % 1461);
    sim::mbim::Bytes b(size, 0);
    if (v6) {
        b[0] = 0x60;
        PutBe16(b, 4, size - ip);
        b[6] = tcp ? 6 : 17;
        b[7] = 64;
    } else {
        b[0] = 0x45;
        PutBe16(b, 2, size);
        b[8] = 64;
        b[9] = tcp ? 6 : 17;
    }
    const size_t source = v6 ? 8 : 12;
    b[source] = UCHAR(session);
    b[source + 1] = UCHAR(n >> 16);
    b[source + 2] = UCHAR(n >> 8);
    b[source + 3] = UCHAR(n);
    if (tcp) {
        b[ip + 12] = 5 << 4;
        b[ip + 13] = ack ? 0x10 : 0x18;
    } else {
        PutBe16(b, ip + 4, size - ip);
    }
    for (size_t i = ip + transport; i < size; i++)
        b[i] = UCHAR(n * 31 + i + session);
    return b;
}

// Packets 0 to 19 of sessions 0 and 1, each taken by `transmit`, and all of them back as `received`
// counts them within 20 s of host time: the data path carries traffic both ways.
inline void ExpectTrafficBothWays(const std::function<NTSTATUS(uint32_t session, uint32_t n)>& transmit,
                                  const std::array<std::atomic<ULONG64>, 2>& received)
{
    constexpr uint32_t kPackets = 20;
    for (uint32_t session : {0u, 1u})
        for (uint32_t n = 0; n < kPackets; n++)
            EXPECT_EQ(STATUS_SUCCESS, transmit(session, n));
    EXPECT_TRUE(hosttest::WaitUntil([&] { return received[0] >= kPackets && received[1] >= kPackets; },
                                    20 * 10'000'000LL, 10'000))
        << received[0] << " and " << received[1] << " received";
}

} // namespace systemtest
