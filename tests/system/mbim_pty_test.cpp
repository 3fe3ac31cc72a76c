// The raw MBIM control channel on a pseudo-terminal with the modem booted to ready: a client that opens
// the path and writes raw bytes drives the modem through the OS-side host and the miniport, under its
// own transaction ids, while the miniport sees the host's one sequence.
#include "system_rig.h"

#include "pty_client.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"
#include "sim/peers/mbim_pty.h"

#include <host/host.h>

#include <mutex>

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;

constexpr LONGLONG kSecond = Milliseconds(1000);

class MbimPtySystemTest : public SystemRig
{
  protected:
    void TearDown() override
    {
        pty_.reset();
        host_.reset();
        SystemRig::TearDown();
    }

    std::unique_ptr<sim::peers::MbimHost> host_;
    std::unique_ptr<sim::peers::MbimPty> pty_;
};

TEST_F(MbimPtySystemTest, AClientsRawBytesReachTheModemAndItsAnswersComeBackByteForByte)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    ASSERT_TRUE(WaitReadyForHost(20 * kSecond));
    host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
    ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    host::Quiesce();
    std::string error;
    pty_ = sim::peers::MbimPty::Open(*host_, {}, &error);
    ASSERT_NE(nullptr, pty_) << error;

    // What the modem tells the OS side, for the client's answer to be compared with.
    sim::peers::MbimHost::Answer caps =
        host_->Command(mbim::kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery, {});
    ASSERT_EQ(STATUS_SUCCESS, caps.status);
    ASSERT_EQ(mbim::kStatusSuccess, caps.mbimStatus);
    const ULONG hostIdBefore = Mbb()->HighestHostTid;
    const size_t modemBefore = Firmware().MbimMessages().size();

    hosttest::PtyClient client(pty_->Path());
    ASSERT_TRUE(client.IsOpen());
    // Each fragment in one write; the command's id holds the bytes 0x0A and 0x0D, which a terminal that
    // were not raw would turn into others.
    const uint32_t clientId = 0x0D0A0D0A;
    ASSERT_TRUE(client.Write(mbim::BuildOpen(0x0A, 2048)));
    EXPECT_EQ(mbim::BuildOpenDone(0x0A, mbim::kStatusSuccess), client.Read(10 * kSecond));
    ASSERT_TRUE(client.Write(
        mbim::BuildCommand(clientId, mbim::kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery, {})));
    EXPECT_EQ(mbim::BuildCommandDone(clientId, mbim::kBasicConnect, mbim::kCidDeviceCaps,
                                     mbim::kStatusSuccess, caps.information),
              client.Read(10 * kSecond));
    ASSERT_TRUE(client.Write(mbim::BuildClose(0x0B)));
    EXPECT_EQ(mbim::BuildCloseDone(0x0B, mbim::kStatusSuccess), client.Read(10 * kSecond));
    EXPECT_TRUE(client.Idle());

    // The modem got the query alone (neither the client's OPEN nor its CLOSE), under the host's next id,
    // so the miniport's highest host id moved by one and not to the client's.
    std::vector<std::vector<UCHAR>> modem = Firmware().MbimMessages();
    ASSERT_EQ(modemBefore + 1, modem.size());
    EXPECT_EQ(ULONG(mbim::kCommand), mbim::ReadU32(modem.back(), 0));
    EXPECT_EQ(hostIdBefore + 1, mbim::ReadU32(modem.back(), 8));
    EXPECT_EQ(hostIdBefore + 1, Mbb()->HighestHostTid);

    // The OS side still has its function open.
    EXPECT_TRUE(host_->IsOpen());
    EXPECT_EQ(STATUS_SUCCESS,
              host_->Command(mbim::kBasicConnect, mbim::kCidRadioState, mbim::kQuery, {}).status);
    EXPECT_EQ(0u, pty_->Query().dropped + pty_->Query().refused);
}

} // namespace
} // namespace systemtest
