// The whole machine under traffic, for the tests where the modem goes away in the middle of it (the link
// dropped and the device surprise-removed, or the modem crashed). Under way when it goes:
// - two data sessions looping packets through the modem, session 1 keeping receive buffers lent;
// - MBIM commands on both routes: on route 0 one the modem answered and one it keeps, on route 1 one
//   the library passed on to the modem, which keeps it, so that the library waits for it;
// - an application's read waiting on the AT port, one parked on the GNSS child, and (once the link is
//   down) a write into the dead link;
// - the filter in its restricted mode holding the operating system's connect, and a user-mode wait for
//   its next mode change pended on its control device (0x172004).
// Whatever a deliverable accepted must be completed once, nothing left behind (the images' unload
// checks and the machine's leak report), and the package must come back and carry traffic.
#pragma once

#include <evntprov.h>
#include <host/etw.h>
#include <host/host.h>
#include <host/io.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <host/trace.h>
#include <ndiswwan.h>
#include <wdm.h>
#include <wwan_guids.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "com_ports.h"
#include "host_test.h"
#include "lte_attach_set.h"
#include "machine_fixture.h"
#include "os_peer.h"
#include "session_packets.h"
#include "sim/machine/trace_watch.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace machinetest
{

namespace mbim = sim::mbim;
using sim::machine::kModemInstance;
using sim::machine::TraceWatch;
using systemtest::kAt;
using systemtest::kGnss;
using systemtest::PortRead;
using systemtest::PortWrite;

constexpr LONGLONG kMillisecond = 10'000;
// The translation library's trace provider: its stop says what it failed.
constexpr GUID kLibraryTraceProvider = {
    0x364364D3, 0x0FD7, 0x4493, {0xBD, 0xE8, 0xB4, 0x25, 0x2D, 0x00, 0xC2, 0xB3}};
constexpr uint32_t kCidVisibleProviders = 8; // route 0
constexpr uint32_t kCidLteAttachConfig = 3;  // basic connect extensions, route 1
inline const mbim::Uuid kExtensions = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
// The filter's control device: the wait for its next mode change, and the restricted mode it reads.
constexpr ULONG kWaitModeChange =
    CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRestricted = 2;
constexpr ULONG kNormal = 4;
// The operating system's connects the filter holds, one per round.
constexpr ULONG64 kHeldConnects = 0x5EED0900;

// A user-mode client's wait for the filter's next mode change, on a thread of its own.
struct ModeWait {
    ModeWait()
    {
        if (host::IoOpen(sim::machine::kFilterControlDevice, &device) != STATUS_SUCCESS)
            return;
        thread = hosttest::StartThread([this] {
            ULONG mode = 0;
            status = host::IoDeviceControl(device, kWaitModeChange, nullptr, 0, &mode, sizeof(mode), nullptr);
        });
    }
    ~ModeWait()
    {
        if (thread != nullptr) {
            if (status == STATUS_PENDING)
                host::IoCancelRequests(device);
            hosttest::JoinThread(thread);
        }
        if (device != nullptr)
            host::IoClose(device);
    }
    ModeWait(const ModeWait&) = delete;
    ModeWait& operator=(const ModeWait&) = delete;

    HANDLE device = nullptr;
    HANDLE thread = nullptr;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
};

// What is under way when the modem goes. What a failed test leaves of it is cancelled.
struct InFlight {
    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { EndPorts(); }
    void EndPorts()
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
        at = gnss = nullptr;
    }

    std::array<NETADAPTER, 2> adapters{};
    std::shared_ptr<sim::peers::MbimHost::Pending> kept, bridged;
    HANDLE at = nullptr, gnss = nullptr;
    std::unique_ptr<PortRead> atRead, gnssRead;
    std::unique_ptr<PortWrite> atWrite;
    std::unique_ptr<ModeWait> modeWait;
    ULONG64 heldConnect = 0;
    // Lines that must appear once the device is gone: the miniport's pull loop over (its pull cancelled,
    // or answered by the library's stop and the next one refused), the library failing the request it
    // passed on to the modem.
    std::unique_ptr<TraceWatch> ends;
};

class MachineMidTraffic : public MachineTest
{
  protected:
    void SetUp() override
    {
        host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_ERROR);
        host::net::SetGoneSink([this](NETADAPTER adapter, const host::net::Counters& counters) {
            std::lock_guard<std::mutex> guard(lock_);
            gone_[adapter] = counters;
        });
    }

    // The machine started and both sessions connected.
    void Start(sim::machine::MachineConfig config = {})
    {
        machine_ = std::make_unique<Machine>(std::move(config));
        ASSERT_TRUE(machine_->Start(120 * kSecond))
            << machine_->Failed()->name << ": " << machine_->Failed()->why;
        ASSERT_NO_FATAL_FAILURE(ConnectSessions());
    }

    void TearDown() override
    {
        StopSenders();
        if (machine_ != nullptr) {
            const size_t from = machine_->Steps().size();
            machine_->Stop();
            PassedSteps(*machine_, from);
        }
        for (const sim::machine::MachineLeak& leak : Machine::Leaks())
            ADD_FAILURE() << leak.image << ": " << leak.tag << " " << leak.bytes << " bytes left";
        host::net::SetGoneSink(nullptr);
        host::EtwDisableProvider(kLibraryTraceProvider);
    }

    static bool WaitFor(const std::function<bool()>& done, LONGLONG limit)
    {
        return hosttest::WaitUntil(done, limit, 10 * kMillisecond);
    }

    sim::modem::MbimFunction& Function() { return machine_->Board()->firmware.Mbim(); }
    sim::modem::AtInterpreter& At() { return machine_->Board()->firmware.At(); }
    sim::modem::Modem& Modem() { return machine_->Board()->board.modem; }
    sim::peers::MbimHost& Host() { return *machine_->Host(); }
    NETADAPTER Adapter(uint32_t session)
    {
        return host::MbbFindAdapter(host::MbbFindDevice(kModemInstance), session);
    }

    // Radio on, both sessions connected and looping through the modem; new adapters count from zero.
    void ConnectSessions()
    {
        const mbim::Bytes radioOn = {1, 0, 0, 0};
        ASSERT_EQ(0u,
                  Host().Command(mbim::kBasicConnect, mbim::kCidRadioState, mbim::kSet, radioOn).mbimStatus);
        for (uint32_t session : {0u, 1u}) {
            received_[session] = 0;
            accepted_[session] = 0;
            Host().SetReceiveSink(session, [this, session](mbim::View) { received_[session]++; });
            sim::peers::MbimHost::ConnectResult result = Host().Connect(session, u"internet", mbim::kIpV4V6);
            ASSERT_EQ(STATUS_SUCCESS, result.answer.status);
            ASSERT_EQ(0u, result.answer.mbimStatus);
            ASSERT_TRUE(WaitFor([&] { return host::net::DataPathRunning(Adapter(session)); }, 5 * kSecond));
        }
        Modem().Dpmaif().SetLoopback(true);
    }

    // One sender per session, paced in host time; each counts what its adapter accepted.
    void StartSenders()
    {
        stop_ = false;
        for (uint32_t session : {0u, 1u})
            senders_[session] = hosttest::StartThread([this, session] {
                LARGE_INTEGER pace;
                pace.QuadPart = -kMillisecond;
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
        NTSTATUS status = Host().Transmit(session, systemtest::SessionPacket(session, n));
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

    // Whether the modem leaves its restricted mode on its end user's event.
    void SwitchOnEvent(bool switches)
    {
        sim::modem::AtInterpreter::VendorState state = At().State();
        state.switchOnEvent = switches;
        At().SetState(state);
    }

    // The modem in its restricted mode, confirmed by the filter, and staying in it: its end user's
    // event no longer switches it.
    void Restrict()
    {
        SwitchOnEvent(false);
        if (Machine::FilterWorkingMode() != kRestricted)
            At().Raise("1,2,1");
        ASSERT_TRUE(WaitFor([] { return Machine::FilterWorkingMode() == kRestricted; }, 10 * kSecond));
    }

    // On a machine whose sessions are connected: packets both ways with session 1 keeping receive
    // buffers lent, the commands, the filter's held connect and pended wait, and the reads.
    void BeginTraffic(InFlight& flight)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            gone_.clear();
        }
        ASSERT_TRUE(
            WaitFor([] { return systemtest::ComChildStarted(kAt) && systemtest::ComChildStarted(kGnss); },
                    10 * kSecond));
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

        // Route 0: one command the modem answers, one it keeps; route 1: the library's, which the modem
        // keeps.
        sim::modem::MbimFunction::Script answer;
        answer.status = 0;
        answer.information = {0, 0, 0, 0};
        Function().SetScript(mbim::kBasicConnect, kCidVisibleProviders, answer);
        sim::modem::MbimFunction::Script keep;
        keep.silent = true;
        Function().SetScript(mbim::kBasicConnect, mbim::kCidSignalState, keep);
        Function().SetScript(kExtensions, kCidLteAttachConfig, keep);
        const sim::peers::MbimHost::Answer answered =
            Host().Command(mbim::kBasicConnect, kCidVisibleProviders, mbim::kQuery, {});
        EXPECT_EQ(STATUS_SUCCESS, answered.status);
        EXPECT_EQ(0u, answered.mbimStatus);
        const size_t kept = ModemTook(mbim::kBasicConnect, mbim::kCidSignalState);
        const size_t bridged = ModemTook(kExtensions, kCidLteAttachConfig);
        flight.kept = Host().Begin(mbim::kBasicConnect, mbim::kCidSignalState, mbim::kQuery, {});
        flight.bridged = Host().Begin(kExtensions, kCidLteAttachConfig, mbim::kSet,
                                      systemtest::LteAttachSet({u"internet", u"roam", u"other"}));
        ASSERT_TRUE(WaitFor([&] { return ModemTook(mbim::kBasicConnect, mbim::kCidSignalState) == kept + 1; },
                            5 * kSecond));
        ASSERT_TRUE(
            WaitFor([&] { return ModemTook(kExtensions, kCidLteAttachConfig) == bridged + 1; }, 5 * kSecond));

        // The filter holds the operating system's connect while the modem stays restricted, and a
        // client waits for the mode to change.
        ASSERT_NO_FATAL_FAILURE(Restrict());
        flight.modeWait = std::make_unique<ModeWait>();
        ASSERT_NE(nullptr, flight.modeWait->thread);
        const size_t atFrom = At().Received().size();
        flight.heldConnect = kHeldConnects + rounds_++;
        ASSERT_EQ(NDIS_STATUS_PENDING,
                  machine_->Os()->Set(OID_WWAN_CONNECT, ::peers::wwanbuf::Connect(0), flight.heldConnect));
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::vector<std::string> lines = At().Received();
                return std::find(lines.begin() + std::min(atFrom, lines.size()), lines.end(),
                                 "AT+GTPCTH2M=2,1,1") != lines.end();
            },
            10 * kSecond))
            << "the held connect never told the modem of the end user's event";
        EXPECT_EQ(STATUS_PENDING, flight.modeWait->status.load()) << "the wait ended with no change";
        EXPECT_FALSE(machine_->Os()->CompletionOf(flight.heldConnect).has_value())
            << "the connect was not held";

        flight.at = systemtest::OpenComChildPort(kAt);
        flight.gnss = systemtest::OpenComChildPort(kGnss);
        ASSERT_NE(nullptr, flight.at);
        ASSERT_NE(nullptr, flight.gnss);
        flight.atRead = std::make_unique<PortRead>(flight.at, 64);
        flight.gnssRead = std::make_unique<PortRead>(flight.gnss, 64);
        flight.ends = std::make_unique<TraceWatch>(std::vector<std::string>{
            "CID processing thread ends", "still waiting for the modem (cmd 3), completed as failed"});
    }

    // Once the device the traffic ran on is gone: every packet an adapter took came back to it, as sent
    // or as dropped, every receive buffer back before its adapter went; the commands the modem kept
    // failed for the removal, the library failed the one it waited for, the miniport's pull loop
    // ended; the port reads ended without data and the write ended; the filter completed the held
    // connect with a failure and the mode wait with STATUS_DEVICE_NOT_READY; the miniport's image
    // gone.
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
        EXPECT_EQ(STATUS_DEVICE_REMOVED, Host().Wait(flight.kept).status);
        // The library's failure may reach the host before the removal fails the command.
        const sim::peers::MbimHost::Answer bridged = Host().Wait(flight.bridged);
        EXPECT_TRUE(bridged.status == STATUS_DEVICE_REMOVED ||
                    (bridged.status == STATUS_SUCCESS && bridged.mbimStatus != 0))
            << std::hex << bridged.status << ", MBIM status " << bridged.mbimStatus;
        for (PortRead* read : {flight.atRead.get(), flight.gnssRead.get()}) {
            EXPECT_TRUE(WaitFor([&] { return read->status != STATUS_PENDING; }, 10 * kSecond));
            EXPECT_FALSE(NT_SUCCESS(read->status.load())) << std::hex << read->status.load();
        }
        if (flight.atWrite != nullptr) {
            EXPECT_TRUE(WaitFor([&] { return flight.atWrite->status != STATUS_PENDING; }, 10 * kSecond))
                << "the write outlived its device";
        }
        flight.EndPorts();
        // The filter's switch wait runs out (12 s) before its module may go.
        EXPECT_TRUE(WaitFor([&] { return machine_->Os()->CompletionOf(flight.heldConnect).has_value(); },
                            30 * kSecond))
            << "the held connect outlived the filter's module";
        ExpectFailed(flight.heldConnect);
        EXPECT_TRUE(WaitFor([&] { return flight.modeWait->status != STATUS_PENDING; }, 10 * kSecond));
        EXPECT_EQ(STATUS_DEVICE_NOT_READY, flight.modeWait->status.load());
        flight.modeWait.reset();
        // The next filter module's start switches the modem as usual.
        SwitchOnEvent(true);
        EXPECT_TRUE(WaitFor([&] { return flight.ends->Seen(0) && flight.ends->Seen(1); }, 10 * kSecond))
            << "pull loop over: " << flight.ends->Seen(0)
            << ", library request failed: " << flight.ends->Seen(1);
        Function().ClearScripts();
    }

    // A request of the operating system's that ended in a failure: its completion's status, or (an
    // answer indicated) the context state's.
    void ExpectFailed(ULONG64 requestId)
    {
        const std::optional<::peers::OsPeer::Completion> done = machine_->Os()->CompletionOf(requestId);
        ASSERT_TRUE(done.has_value());
        if (done->status != NDIS_STATUS_INDICATION_REQUIRED) {
            EXPECT_FALSE(NT_SUCCESS(done->status)) << std::hex << done->status;
            return;
        }
        std::optional<NDIS_WWAN_CONTEXT_STATE> state;
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const ::peers::OsPeer::Indication& seen : machine_->Os()->Indications())
                    if (seen.requestId == requestId && seen.code == NDIS_STATUS_WWAN_CONTEXT_STATE &&
                        seen.buffer.size() >= sizeof(NDIS_WWAN_CONTEXT_STATE)) {
                        state.emplace();
                        memcpy(&*state, seen.buffer.data(), sizeof(*state));
                    }
                return state.has_value();
            },
            kSecond))
            << "no answer indicated for the request";
        if (state.has_value()) {
            EXPECT_NE(WWAN_STATUS_SUCCESS, state->uStatus);
        }
    }

    // The link drops under traffic (registers read all ones, DMA stops), the senders and an
    // application's AT write go on a little into the dead link, and the PnP manager surprise-removes
    // the device; then the accounting, the miniport's image unloaded with the device (its unload checks
    // found nothing), and the modem plugged again.
    void RemoveMidTraffic(InFlight& flight)
    {
        const ULONG64 before = accepted_[0] + accepted_[1];
        Modem().SetLinkDown(true);
        // More than the port takes while the modem answers nothing: the write waits in the driver.
        flight.atWrite = std::make_unique<PortWrite>(flight.at, std::string(256 * 1024, 'A'));
        ASSERT_TRUE(WaitFor([&] { return accepted_[0] + accepted_[1] >= before + 16; }, 5 * kSecond));
        StopSenders();
        mark_ = Mark();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
        ASSERT_NO_FATAL_FAILURE(ExpectAccounted(flight));
        EXPECT_TRUE(
            WaitFor([] { return host::DriverFind(sim::machine::kTaluvoService) == nullptr; }, 20 * kSecond))
            << "the miniport's image outlived its device";
        ASSERT_EQ(STATUS_SUCCESS, machine_->Replug());
    }

    // The modem raises an exception under traffic: the driver reports the crash and has the platform
    // reset the function, which is surprise-removed and added again. The senders stop just before the
    // exception (a send racing the device's deletion is the test's, not the driver's); the packets
    // they left are still looping and session 1's receive buffers still lent. `crashed` runs once the
    // crash is reported. The package's return counts from the trace line `returnAfter` when one is given
    // (a device that comes and goes on the way back does not count).
    void CrashMidTraffic(InFlight& flight, const std::function<void()>& crashed = {},
                         const std::string& returnAfter = {})
    {
        TraceWatch crash({"report CRASH"});
        StopSenders();
        mark_ = Mark(returnAfter);
        machine_->Board()->boot.RaiseException();
        ASSERT_TRUE(WaitFor([&] { return crash.Seen(0); }, 10 * kSecond)) << "the crash went unreported";
        if (crashed) {
            ASSERT_NO_FATAL_FAILURE(crashed());
        }
        ASSERT_NO_FATAL_FAILURE(ExpectAccounted(flight));
    }

    // The device's ready report and the library's open, seen once the line `after` was (from the start
    // when it is empty).
    class ReturnWatch
    {
      public:
        explicit ReturnWatch(std::string after) : after_(std::move(after)), armed_(after_.empty())
        {
            id_ = host::TraceSubscribe([this](const host::TraceLine& line) {
                if (!armed_)
                    armed_ = line.text.find(after_) != std::string::npos;
                else if (line.text.find("report MDM_READY") != std::string::npos)
                    ready_ = true;
                else if (line.text.find("library open: session") != std::string::npos)
                    libraryOpen_ = true;
            });
        }
        ~ReturnWatch() { host::TraceUnsubscribe(id_); }
        ReturnWatch(const ReturnWatch&) = delete;
        ReturnWatch& operator=(const ReturnWatch&) = delete;
        bool Ready() const { return ready_; }
        bool LibraryOpen() const { return libraryOpen_; }

      private:
        const std::string after_;
        std::atomic<bool> armed_;
        std::atomic<bool> ready_{false};
        std::atomic<bool> libraryOpen_{false};
        int id_ = 0;
    };

    // Where the package stood before the modem went, to tell its return.
    struct Return {
        ULONG attachments = 0;
        size_t syncQueries = 0; // the filter's first question of a mode synchronisation, to the modem
        std::shared_ptr<ReturnWatch> reports;
    };
    Return Mark(const std::string& after = {})
    {
        return {machine_->OsAttachments(), SyncQueries(), std::make_shared<ReturnWatch>(after)};
    }
    size_t SyncQueries()
    {
        const std::vector<std::string> lines = At().Received();
        return size_t(std::count(lines.begin(), lines.end(), "AT+GTPCTH2M=0,0,0"));
    }

    // The package back on the new device: ready with the library reopened by the bridge, the OS side
    // attached again with the filter bound and re-synchronised with the modem's mode, the COM children
    // back; then the sessions reconnect and packets loop again.
    void ExpectTrafficFlows()
    {
        ASSERT_TRUE(
            WaitFor([&] { return mark_.reports->Ready() && mark_.reports->LibraryOpen(); }, 60 * kSecond))
            << "ready: " << mark_.reports->Ready() << ", library open: " << mark_.reports->LibraryOpen();
        ASSERT_TRUE(WaitFor(
            [&] {
                return machine_->OsAttachments() > mark_.attachments && machine_->InterfaceShown() &&
                       Host().IsOpen() && Machine::FilterWorkingMode() != 0;
            },
            30 * kSecond))
            << "the OS side did not come back";
        EXPECT_LT(mark_.syncQueries, SyncQueries()) << "the filter did not ask the modem its mode again";
        const ULONG modemMode = At().State().workingMode == 0 ? kNormal : kRestricted;
        EXPECT_TRUE(WaitFor([&] { return Machine::FilterWorkingMode() == modemMode; }, 10 * kSecond))
            << "the filter reads " << Machine::FilterWorkingMode() << ", the modem is in " << modemMode;
        EXPECT_TRUE(
            WaitFor([] { return systemtest::ComChildStarted(kAt) && systemtest::ComChildStarted(kGnss); },
                    10 * kSecond))
            << "the COM children did not come back";
        ASSERT_NO_FATAL_FAILURE(ConnectSessions());
        systemtest::ExpectTrafficBothWays(
            [this](uint32_t session, uint32_t n) { return Transmit(session, n); }, received_);
    }

    std::unique_ptr<Machine> machine_;
    ULONG rounds_ = 0;
    Return mark_;
    std::array<std::atomic<ULONG64>, 2> accepted_{};
    std::array<std::atomic<ULONG64>, 2> received_{};
    std::array<HANDLE, 2> senders_{};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<NETADAPTER, host::net::Counters> gone_;
};

} // namespace machinetest
