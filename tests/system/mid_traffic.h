// The whole road under traffic, for the tests where the modem goes away in the middle of it: two data
// sessions looping packets through the modem, an MBIM command waiting for the modem on each route (the
// miniport's own, and the bridge's with the library waiting for the modem's answer), an application's
// read waiting on the AT port and one parked on the GNSS child. Whatever a deliverable accepted must be
// completed once, nothing left behind, and the device must come back and carry traffic; the soak tests
// repeat the same rounds.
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
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace systemtest
{

inline constexpr uint32_t kCidLteAttachConfig = 3;
inline const mbim::Uuid kBasicConnect = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
inline const mbim::Uuid kExtensions = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);

// An application's write on a port, on a thread of its own: it may wait in the driver.
struct PortWrite {
    PortWrite(HANDLE port, std::string text) : bytes(std::move(text))
    {
        thread = hosttest::StartThread([this, port] {
            ULONG_PTR written = 0;
            status = host::IoWrite(port, bytes.data(), bytes.size(), &written);
        });
    }
    ~PortWrite() { hosttest::JoinThread(thread); }
    PortWrite(const PortWrite&) = delete;
    PortWrite& operator=(const PortWrite&) = delete;

    std::string bytes;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE thread = nullptr;
};

// What is under way when the modem goes. What a failed test leaves of it is cancelled.
struct InFlight {
    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight()
    {
        for (HANDLE port : {at, gnss})
            if (port != nullptr)
                host::IoCancelRequests(port);
        atRead.reset();
        gnssRead.reset();
        atWrite.reset();
        for (HANDLE port : {at, gnss})
            if (port != nullptr)
                host::IoClose(port);
    }

    std::array<NETADAPTER, 2> adapters{};
    std::shared_ptr<sim::peers::MbimHost::Pending> own, bridged;
    HANDLE at = nullptr, gnss = nullptr;
    std::unique_ptr<PortRead> atRead, gnssRead;
    std::unique_ptr<PortWrite> atWrite;
};

class MidTrafficRig : public BridgeRoad
{
  protected:
    void SetUp() override
    {
        BridgeRoad::SetUp();
        if (comFunctions_) {
            ASSERT_EQ(STATUS_SUCCESS, sim::install::InstallVandrel());
            gnssPeer_ = std::make_unique<sim::peers::ComPeer>(std::vector<std::u16string>{kGnss});
            gnssPeer_->Set(kGnss, {.readerMode = true});
            EnableComFunctions({u"WWANFeatureAT", u"WWANFeatureGNSS"});
        }
        host::net::SetGoneSink([this](NETADAPTER adapter, const host::net::Counters& counters) {
            std::lock_guard<std::mutex> guard(lock_);
            gone_[adapter] = counters;
        });
    }

    void TearDown() override
    {
        StopSenders();
        if (host_ != nullptr)
            for (uint32_t session : {0u, 1u})
                host_->SetReceiveSink(session, nullptr);
        BridgeRoad::TearDown();
        gnssPeer_.reset();
        host::net::SetGoneSink(nullptr);
    }

    // The road up, the host attached, both sessions connected and looping through the modem.
    void StartSessions()
    {
        ASSERT_NO_FATAL_FAILURE(StartReady());
        ConnectSessions();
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

    // One sender per session, paced in host time; each counts what its adapter accepted.
    void StartSenders()
    {
        stop_ = false;
        for (uint32_t session : {0u, 1u})
            senders_[session] = hosttest::StartThread([this, session] {
                LARGE_INTEGER pace;
                pace.QuadPart = -Milliseconds(1);
                for (uint32_t n = 0; !stop_.load(); n++) {
                    Transmit(session, n);
                    KeDelayExecutionThread(KernelMode, FALSE, &pace);
                }
            });
    }

    void StopSenders()
    {
        stop_ = true;
        for (HANDLE& sender : senders_) {
            if (sender != nullptr)
                hosttest::JoinThread(sender);
            sender = nullptr;
        }
    }

    NTSTATUS Transmit(uint32_t session, uint32_t n)
    {
        NTSTATUS status = host_->Transmit(session, SessionPacket(session, n));
        if (status == STATUS_SUCCESS)
            accepted_[session]++;
        return status;
    }

    // How many commands of (service, cid) the modem took.
    size_t ModemTook(const mbim::Uuid& service, uint32_t cid)
    {
        size_t took = 0;
        for (const mbim::Bytes& command : Function().Commands())
            took += command.size() >= 40 &&
                    std::equal(service.bytes.begin(), service.bytes.end(), command.begin() + 20) &&
                    mbim::ReadU32(command, 36) == cid;
        return took;
    }

    // The road up with both sessions looping packets, then the traffic of BeginTraffic.
    void StartTraffic(InFlight& flight)
    {
        ASSERT_NO_FATAL_FAILURE(StartSessions());
        BeginTraffic(flight);
    }

    // On a road whose sessions are connected: session 1 keeping some receive buffers lent, a command
    // the modem keeps (route 0) and one the library passed on to the modem, which keeps it (route 1),
    // and reads waiting on the AT port and on the GNSS child, where nothing comes.
    void BeginTraffic(InFlight& flight)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            gone_.clear();
        }
        ASSERT_TRUE(WaitFor([] { return ComChildStarted(kAt) && ComChildStarted(kGnss); }, 10 * kSecond));
        flight.adapters = {Adapter(0), Adapter(1)};
        const ULONG64 base0 = received_[0], base1 = received_[1];
        host::net::HoldReceiveBuffers(flight.adapters[1], true);
        StartSenders();
        ASSERT_TRUE(WaitFor(
            [&] {
                return received_[0] >= base0 + 40 &&
                       host::net::HeldReceiveBufferCount(flight.adapters[1]) >= 8;
            },
            20 * kSecond));
        host::net::HoldReceiveBuffers(flight.adapters[1], false);
        ASSERT_TRUE(WaitFor([&] { return received_[1] >= base1 + 40; }, 20 * kSecond));

        sim::modem::MbimFunction::Script keep;
        keep.silent = true;
        Function().SetScript(kBasicConnect, mbim::kCidSignalState, keep);
        Function().SetScript(kExtensions, kCidLteAttachConfig, keep);
        const size_t own = ModemTook(kBasicConnect, mbim::kCidSignalState);
        const size_t bridged = ModemTook(kExtensions, kCidLteAttachConfig);
        flight.own = host_->Begin(kBasicConnect, mbim::kCidSignalState, mbim::kQuery, {});
        flight.bridged = host_->Begin(kExtensions, kCidLteAttachConfig, mbim::kSet,
                                      LteAttachSet({u"internet", u"roam", u"other"}));
        ASSERT_TRUE(
            WaitFor([&] { return ModemTook(kBasicConnect, mbim::kCidSignalState) == own + 1; }, 5 * kSecond));
        ASSERT_TRUE(
            WaitFor([&] { return ModemTook(kExtensions, kCidLteAttachConfig) == bridged + 1; }, 5 * kSecond));

        flight.at = OpenComChildPort(kAt);
        flight.gnss = OpenComChildPort(kGnss);
        ASSERT_NE(nullptr, flight.at);
        ASSERT_NE(nullptr, flight.gnss);
        flight.atRead = std::make_unique<PortRead>(flight.at, 64);
        flight.gnssRead = std::make_unique<PortRead>(flight.gnss, 64);
    }

    // Once the device the traffic ran on is gone: every packet an adapter took came back to it, as
    // sent or as dropped, and every receive buffer was back with the driver before its adapter went;
    // both commands failed for the removal (none for a time-out), and the reads and the write ended,
    // the reads without data.
    void ExpectAccounted(InFlight& flight)
    {
        for (uint32_t session : {0u, 1u}) {
            SCOPED_TRACE(session);
            ASSERT_TRUE(WaitFor(
                [&] {
                    std::lock_guard<std::mutex> guard(lock_);
                    return gone_.count(flight.adapters[session]) != 0;
                },
                20 * kSecond))
                << "the adapter outlived its device";
            std::lock_guard<std::mutex> guard(lock_);
            const host::net::Counters& last = gone_[flight.adapters[session]];
            EXPECT_EQ(accepted_[session].load(), last.sent + last.dropped);
        }
        EXPECT_EQ(STATUS_DEVICE_REMOVED, host_->Wait(flight.own).status);
        EXPECT_EQ(STATUS_DEVICE_REMOVED, host_->Wait(flight.bridged).status);
        for (PortRead* read : {flight.atRead.get(), flight.gnssRead.get()}) {
            EXPECT_TRUE(WaitFor([&] { return read->status != STATUS_PENDING; }, 10 * kSecond));
            EXPECT_FALSE(NT_SUCCESS(read->status.load())) << std::hex << read->status.load();
        }
        if (flight.atWrite != nullptr) {
            EXPECT_TRUE(WaitFor([&] { return flight.atWrite->status != STATUS_PENDING; }, 10 * kSecond))
                << "the write outlived its device";
        }
        for (HANDLE port : {flight.at, flight.gnss})
            host::IoCancelRequests(port);
        flight.atRead.reset();
        flight.gnssRead.reset();
        flight.atWrite.reset();
        for (HANDLE port : {flight.at, flight.gnss})
            host::IoClose(port);
        flight.at = flight.gnss = nullptr;
        host_.reset();
        host::Quiesce();
        Function().ClearScripts();
    }

    // The link drops under traffic (registers read all ones, DMA stops), the senders and an application's
    // AT write go on a little into the dead link, and the PnP manager surprise-removes the device; then
    // the accounting. The modem is left powered anew and plugged again.
    void RemoveMidTraffic(InFlight& flight)
    {
        const ULONG64 before = accepted_[0] + accepted_[1];
        Modem().SetLinkDown(true);
        // More than the port takes while the modem answers nothing: the write waits in the driver.
        flight.atWrite = std::make_unique<PortWrite>(flight.at, std::string(256 * 1024, 'A'));
        ASSERT_TRUE(WaitFor([&] { return accepted_[0] + accepted_[1] >= before + 16; }, 5 * kSecond));
        StopSenders();
        TraceWatch pull({"pull cancelled"});
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
        ASSERT_NO_FATAL_FAILURE(ExpectAccounted(flight));
        EXPECT_TRUE(pull.Seen(0)) << "the miniport's pull did not end cancelled";
        if (afterRemoval_)
            afterRemoval_();
        Modem().SetLinkDown(false);
        Boot().PowerOn();
        ASSERT_EQ(STATUS_SUCCESS, Replug());
    }

    // The modem raises an exception under traffic: the driver reports the crash and has the platform
    // reset the function, which is surprise-removed and added again; the modem boots to ready on its own.
    // The reset takes the device at a moment of its own, so the host's senders stop just before the
    // exception (a send racing the device's deletion is the test's, not the driver's); the packets they
    // left are still looping and the receive buffers session 1 kept are still lent. `crashed` runs once
    // the crash is reported. Returns once the accounting is done and the modem has reported ready again.
    void CrashMidTraffic(InFlight& flight, const std::function<void()>& crashed = {})
    {
        TraceWatch reports({"report CRASH", "report MDM_READY"});
        StopSenders();
        TraceWatch pull({"pull cancelled"});
        Boot().RaiseException();
        ASSERT_TRUE(WaitFor([&] { return reports.Seen(0); }, 10 * kSecond));
        if (crashed) {
            ASSERT_NO_FATAL_FAILURE(crashed());
        }
        ASSERT_NO_FATAL_FAILURE(ExpectAccounted(flight));
        EXPECT_TRUE(pull.Seen(0)) << "the miniport's pull did not end cancelled";
        if (afterRemoval_)
            afterRemoval_();
        ASSERT_TRUE(WaitFor([&] { return reports.Seen(1); }, 30 * kSecond));
    }

    // The device back at ready with its COM children: the OS side reopens and reconnects, and packets
    // loop again.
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
        if (comFunctions_) {
            EXPECT_TRUE(WaitFor([] { return ComChildStarted(kAt) && ComChildStarted(kGnss); }, 10 * kSecond))
                << "the COM children did not come back";
        }
        for (uint32_t session : {0u, 1u})
            for (uint32_t n = 0; n < 20; n++)
                EXPECT_EQ(STATUS_SUCCESS, Transmit(session, n));
        EXPECT_TRUE(WaitFor([&] { return received_[0] >= 20 && received_[1] >= 20; }, 20 * kSecond))
            << received_[0] << " and " << received_[1] << " received";
    }

    // The AT and GNSS children, with the port driver on the AT one (set before SetUp).
    bool comFunctions_ = true;
    // Runs once the device that carried the traffic is gone and everything is accounted for.
    std::function<void()> afterRemoval_;
    std::unique_ptr<sim::peers::ComPeer> gnssPeer_;
    std::array<std::atomic<ULONG64>, 2> accepted_{};
    std::array<std::atomic<ULONG64>, 2> received_{};
    std::array<HANDLE, 2> senders_{};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<NETADAPTER, host::net::Counters> gone_;
};

} // namespace systemtest
