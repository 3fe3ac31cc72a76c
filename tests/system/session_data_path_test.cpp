// Data sessions end to end: the OS side's MBIM host connects sessions through the miniport to the
// modem's MBIM function, the binding opens their net links, and packets go from the sessions' adapters
// through the ccmni layer and DPMAIF into the modem and back (loopback) or come from the modem's
// generator; across an idle suspend and resume, and as sessions are given up.
#include "system_rig.h"

#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <wwan_guids.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "IpcNet.h"
#include "MbbDevice.h"
#include "PortFunction.h"
#include "ccmni.h"
#include "host_test.h"
#include "pcie_device.h"
#include "pcie_mac.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"
#include "session_packets.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;
using Bytes = mbim::Bytes;

constexpr LONGLONG kSecond = Milliseconds(1000);

bool IsAck(const Bytes& packet)
{
    if (packet.size() < 40)
        return false;
    return (packet[0] >> 4 == 4 && packet[9] == 6 && packet.size() == 40) ||
           (packet[0] >> 4 == 6 && packet[6] == 6 && packet.size() == 60);
}

// Where two packet sequences first differ, for a readable failure.
std::string FirstDifference(const std::vector<Bytes>& expected, const std::vector<Bytes>& got)
{
    for (size_t i = 0; i < std::max(expected.size(), got.size()); i++)
        if (i >= expected.size() || i >= got.size() || expected[i] != got[i])
            return "packet " + std::to_string(i) + " of " + std::to_string(expected.size()) + " expected, " +
                   std::to_string(got.size()) + " received";
    return {};
}

class SessionDataPath : public SystemRig
{
  protected:
    void TearDown() override
    {
        if (host_ != nullptr) {
            for (uint32_t session : {0u, 1u})
                host_->SetReceiveSink(session, nullptr);
        }
        host_.reset();
        Stop();
        SystemRig::TearDown();
    }

    void StartReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitReadyForHost(30 * kSecond));
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
        for (uint32_t session : {0u, 1u})
            host_->SetReceiveSink(session, [this, session](mbim::View packet) {
                std::lock_guard<std::mutex> guard(lock_);
                received_[session].emplace_back(packet.begin(), packet.end());
            });
    }

    // Activates the session; the answer reaches the host as the modem sent it.
    void Connect(uint32_t session, uint32_t status = 0)
    {
        sim::peers::MbimHost::ConnectResult result = host_->Connect(session, u"internet", mbim::kIpV4V6);
        ASSERT_EQ(STATUS_SUCCESS, result.answer.status);
        EXPECT_EQ(status, result.answer.mbimStatus);
        std::optional<mbim::ConnectInfo> info = mbim::ParseConnectInfo(result.answer.information);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(session, info->sessionId);
        EXPECT_EQ(mbim::kActivationStateActivated, info->activationState);
        // A new adapter's queues start on the class extension's own time.
        EXPECT_TRUE(WaitFor([&] { return host::net::DataPathRunning(Adapter(session)); }, 5 * kSecond));
    }

    static struct ccmni_ctl_block* Ctl()
    {
        IPC_PCI_DEVICE* pdev = Pdev();
        return pdev != nullptr && pdev->MdmDevice != nullptr ? pdev->MdmDevice->ccmni : nullptr;
    }

    static PIPC_PORT_FUNCTION Entry() { return Mbb()->SessionRecord.NetLinkEntry; }

    // The session each of links 0 to 7 is bound to (-1: none), with the open count of its net device.
    static std::vector<std::pair<int, LONG>> Links()
    {
        std::vector<std::pair<int, LONG>> links;
        struct ccmni_ctl_block* ctl = Ctl();
        for (u32 k = 0; k < 8; k++) {
            struct net_device* dev = ctl->instances[k]->dev;
            UCHAR s = dev->link_record->SessionId;
            links.emplace_back(s < IPC_SESSION_BOUND_LIMIT ? s : -1, ctl->instances[k]->open_count);
        }
        return links;
    }

    static std::vector<std::pair<int, LONG>> BoundLinks(std::initializer_list<int> sessions)
    {
        std::vector<std::pair<int, LONG>> links(8, {-1, 0});
        for (int s : sessions)
            links[s] = {s, 1};
        return links;
    }

    NETADAPTER Adapter(uint32_t session) { return host::MbbFindAdapter(Device(), session); }

    // Sends `count` packets on each of sessions 0 and 1 at once (one host thread each).
    void SendBoth(uint32_t count)
    {
        auto send = [this, count](uint32_t session) {
            for (uint32_t n = 0; n < count; n++) {
                const uint32_t k = next_[session]++;
                Bytes packet = SessionPacket(session, k);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    expected_[session][IsAck(packet)].push_back(packet);
                }
                EXPECT_EQ(STATUS_SUCCESS, host_->Transmit(session, packet));
            }
        };
        HANDLE other = hosttest::StartThread([&] { send(1); });
        send(0);
        hosttest::JoinThread(other);
    }

    size_t ReceivedCount(uint32_t session)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_[session].size();
    }

    // Each session got what it sent, once, intact and in order per queue of the ccmni layer (pure
    // acknowledgements go ahead of data); every transmit packet came back to its adapter.
    void ExpectLoopedBack()
    {
        for (uint32_t session : {0u, 1u}) {
            SCOPED_TRACE(session);
            size_t sent = expected_[session][false].size() + expected_[session][true].size();
            ASSERT_TRUE(WaitFor([&] { return ReceivedCount(session) >= sent; }, 30 * kSecond))
                << ReceivedCount(session) << " of " << sent;
            std::map<bool, std::vector<Bytes>> got;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (const Bytes& packet : received_[session])
                    got[IsAck(packet)].push_back(packet);
            }
            for (bool ack : {false, true})
                EXPECT_EQ("", FirstDifference(expected_[session][ack], got[ack])) << (ack ? "acknowledgements" : "data");
            ASSERT_TRUE(WaitFor([&] { return host::net::Statistics(Adapter(session)).sent >= sentBefore_[session] + sent; },
                                10 * kSecond));
            EXPECT_EQ(sentBefore_[session] + sent, host::net::Statistics(Adapter(session)).sent);
            EXPECT_EQ(0u, host::net::Statistics(Adapter(session)).dropped);
        }
    }

    void NextRound()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (uint32_t session : {0u, 1u})
            sentBefore_[session] = host::net::Statistics(Adapter(session)).sent;
        expected_.clear();
        received_.clear();
    }

    std::unique_ptr<sim::peers::MbimHost> host_;
    std::mutex lock_;
    std::map<uint32_t, std::vector<Bytes>> received_;
    std::map<uint32_t, std::map<bool, std::vector<Bytes>>> expected_;
    std::array<uint32_t, 2> next_{}; // each session's own sender counts its own

    std::map<uint32_t, ULONG64> sentBefore_;
};

TEST_F(SessionDataPath, TwoSessionsLoopThroughTheModemEachOnItsOwnAdapter)
{
    StartReady();
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), Entry()->State);
    Connect(0);
    Connect(1);
    EXPECT_EQ(BoundLinks({0, 1}), Links());
    EXPECT_EQ(ULONG(IPC_FN_STATE_OPEN), Entry()->State);
    EXPECT_TRUE(host_->LinkUp(0));
    EXPECT_TRUE(host_->LinkUp(1));

    Modem().Dpmaif().SetLoopback(true);
    SendBoth(300);
    ExpectLoopedBack();
}

// The generator feeds channels 0 and 1 while both sessions send (which also keeps the device from
// idling): packet n arrives on session n % 2.
TEST_F(SessionDataPath, GeneratedDownlinkReachesTheSessionsWhileUplinkRuns)
{
    StartReady();
    Connect(0);
    Connect(1);
    std::atomic<size_t> uplink{0};
    Modem().Dpmaif().SetUplinkSink([&](const sim::modem::DpmaifUplinkPacket&) { uplink++; });
    const std::vector<SIZE_T> sizes = {60, 1500, 576, 40, 1024};
    constexpr ULONG64 kGenerated = 600;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    Modem().Dpmaif().StartGenerator({0, {0, 1}, sizes, kGenerated});
    HANDLE sender = hosttest::StartThread([&] {
        // Paced in host time, which passes only while every host thread waits.
        LARGE_INTEGER pace;
        pace.QuadPart = -Milliseconds(1);
        for (uint32_t n = 0; !stop.load(); n++) {
            EXPECT_EQ(STATUS_SUCCESS, host_->Transmit(n % 2, SessionPacket(n % 2, n)));
            sent++;
            KeDelayExecutionThread(KernelMode, FALSE, &pace);
        }
    });
    const bool all = WaitFor(
        [&] { return ReceivedCount(0) >= kGenerated / 2 && ReceivedCount(1) >= kGenerated / 2; }, 30 * kSecond);
    stop = true;
    hosttest::JoinThread(sender);
    ASSERT_TRUE(all) << ReceivedCount(0) << " and " << ReceivedCount(1) << " received";
    for (uint32_t session : {0u, 1u}) {
        SCOPED_TRACE(session);
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Bytes> expected;
        for (ULONG64 n = session; n < kGenerated; n += 2)
            expected.push_back(sim::modem::DpmaifEngine::GeneratedPayload(n, sizes[n % sizes.size()]));
        EXPECT_EQ("", FirstDifference(expected, received_[session]));
    }
    Modem().Dpmaif().StopGenerator();
    EXPECT_TRUE(WaitFor([&] { return uplink.load() >= sent.load(); }, 10 * kSecond));
    Modem().Dpmaif().SetUplinkSink(nullptr);
    EXPECT_EQ(sent.load(), uplink.load());
}

TEST_F(SessionDataPath, BothSessionsCarryOnAcrossAnIdleSuspendAndResume)
{
    StartReady();
    Connect(0);
    Connect(1);
    Modem().Dpmaif().SetLoopback(true);
    SendBoth(60);
    ExpectLoopedBack();
    NextRound();

    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kModemInstance));
    EXPECT_FALSE(host::net::DataPathRunning(Adapter(0)));
    EXPECT_FALSE(host::net::DataPathRunning(Adapter(1)));
    Modem().SetMacRegister(MAC_RESUME_STATE, 1); // slept with its context kept
    // The next send brings the device back with new queues; both sessions are still bound.
    SendBoth(120);
    EXPECT_TRUE(host::net::DataPathRunning(Adapter(0)));
    EXPECT_TRUE(host::net::DataPathRunning(Adapter(1)));
    EXPECT_EQ(BoundLinks({0, 1}), Links());
    ExpectLoopedBack();
}

TEST_F(SessionDataPath, SessionsUnbindAsTheHostOrTheModemGivesThemUp)
{
    StartReady();
    Connect(0);
    Connect(1);
    // The modem follows each CONNECT answer with an indication of the same state: session 1's must have
    // reached the host before the host gives the session up, or that late news would bind it again.
    ASSERT_TRUE(host_->WaitIndicationWhere(
        [](const mbim::Message& m) {
            std::optional<mbim::ConnectInfo> info = mbim::ParseConnectInfo(m.information);
            return m.service == mbim::kBasicConnect && m.cid == mbim::kCidConnect && info.has_value() &&
                   info->sessionId == 1;
        },
        5 * kSecond));
    // The host's deactivation closes link 1 before the modem has answered it.
    Firmware().Mbim().SetScript(mbim::kBasicConnect, mbim::kCidConnect, {std::nullopt, {}, 3 * kSecond, false, 1});
    mbim::ConnectSet set;
    set.sessionId = 1;
    set.activationCommand = mbim::kActivationDeactivate;
    auto pending = host_->Begin(mbim::kBasicConnect, mbim::kCidConnect, mbim::kSet, mbim::BuildConnectSetInfo(set));
    // Well before the modem's answer, whatever the machine's load.
    ASSERT_TRUE(WaitFor([] { return Links() == BoundLinks({0}); }, 2 * kSecond));
    EXPECT_EQ(STATUS_SUCCESS, host_->Wait(pending).status);
    EXPECT_EQ(std::vector<uint32_t>{0}, Firmware().Mbim().ActiveSessions());

    // The network drops session 0: its indication unbinds it and the entry is back to connected.
    Firmware().Mbim().DropSession(0);
    ASSERT_TRUE(WaitFor([] { return Links() == BoundLinks({}); }, 5 * kSecond));
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), Entry()->State);

    // CLOSE unbinds what is left.
    Connect(0);
    Connect(1);
    EXPECT_EQ(BoundLinks({0, 1}), Links());
    ASSERT_EQ(STATUS_SUCCESS, host_->Close());
    EXPECT_EQ(BoundLinks({}), Links());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), Entry()->State);
    EXPECT_FALSE(GetIpcContext(Device())->MbimOpen);
}

// The modem's answers carry high bits in SessionId: the host sees the session it asked for, and it is
// bound.
TEST_F(SessionDataPath, HighSessionIdBitsAreCutOffOnTheWayToTheHost)
{
    StartReady();
    Firmware().Mbim().SetConnectSessionIdHighBits(0x00010000);
    Connect(1);
    EXPECT_EQ(BoundLinks({1}), Links());
    EXPECT_TRUE(host_->LinkUp(1));
}

// The modem activates session 9, but no net link carries it: the host is told it is not activated.
TEST_F(SessionDataPath, ASessionWithoutANetLinkIsNotActivatedForTheHost)
{
    StartReady();
    sim::peers::MbimHost::ConnectResult result = host_->Connect(9, u"internet", mbim::kIpV4);
    ASSERT_EQ(STATUS_SUCCESS, result.answer.status);
    EXPECT_EQ(mbim::kStatusContextNotActivated, result.answer.mbimStatus);
    EXPECT_FALSE(host_->LinkUp(9));
    EXPECT_EQ(BoundLinks({}), Links());
}

} // namespace
} // namespace systemtest
