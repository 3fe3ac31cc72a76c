// The whole road of the bridge for the tests where the modem crashes between states or goes while the
// miniport writes, and for the idle rounds: both data sessions connected and looping packets through
// the modem, and the package back at ready and carrying traffic afterwards. The modem going away under
// traffic runs on the whole machine (machine_mid_traffic.h).
#pragma once

#include "bridge_road.h"
#include "com_rig.h"

#include "host_test.h"
#include "session_packets.h"

#include <host/host.h>
#include <host/io.h>
#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <wwan_guids.h>

#include <array>
#include <atomic>
#include <string>

namespace systemtest
{

inline constexpr uint32_t kCidLteAttachConfig = 3;
inline const mbim::Uuid kBasicConnect = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
inline const mbim::Uuid kExtensions = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);

class RecoveryRig : public BridgeRoad
{
  protected:
    // No COM function: their children would keep the device in D0. The registry outlives a test, so
    // what an earlier test of the process enabled goes.
    void SetUp() override
    {
        BridgeRoad::SetUp();
        DisableComFunctions({u"WWANFeatureAT", u"WWANFeatureGNSS", u"WWANFeatureNMEA", u"WWANFeatureADB"});
    }

    void TearDown() override
    {
        if (host_ != nullptr)
            for (uint32_t session : {0u, 1u})
                host_->SetReceiveSink(session, nullptr);
        BridgeRoad::TearDown();
    }

    // New adapters count from zero.
    void ConnectSessions()
    {
        for (uint32_t session : {0u, 1u}) {
            received_[session] = 0;
            accepted_[session] = 0;
            host_->SetReceiveSink(session, [this, session](mbim::View) { received_[session]++; });
            sim::peers::MbimHost::ConnectResult result = host_->Connect(session, u"internet", mbim::kIpV4V6);
            ASSERT_EQ(STATUS_SUCCESS, result.answer.status);
            ASSERT_EQ(0u, result.answer.mbimStatus);
            ASSERT_TRUE(WaitFor([&] { return host::net::DataPathRunning(Adapter(session)); }, 5 * kSecond));
        }
        Modem().Dpmaif().SetLoopback(true);
    }

    NETADAPTER Adapter(uint32_t session) { return host::MbbFindAdapter(Device(), session); }

    NTSTATUS Transmit(uint32_t session, uint32_t n)
    {
        NTSTATUS status = host_->Transmit(session, SessionPacket(session, n));
        if (status == STATUS_SUCCESS)
            accepted_[session]++;
        return status;
    }

    // The device back at ready: the OS side reopens and reconnects, and packets loop again.
    void ExpectTrafficFlows()
    {
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            30 * kSecond));
        ASSERT_NO_FATAL_FAILURE(Attach());
        ASSERT_NO_FATAL_FAILURE(ConnectSessions());
        ExpectTrafficBothWays([this](uint32_t session, uint32_t n) { return Transmit(session, n); },
                              received_);
    }

    std::array<std::atomic<ULONG64>, 2> accepted_{};
    std::array<std::atomic<ULONG64>, 2> received_{};
};

} // namespace systemtest
