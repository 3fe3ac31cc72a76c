// The filter's road to the modem: the simulated modem booted, the miniport's device started, the
// operating system's MBIM host open on it, the mobile-broadband edge created over that host, and the
// filter attached above the edge by the binding engine.
#include "system_rig.h"

#include "filter.h"
#include "host_test.h"
#include "mbim_host_client.h"
#include "miniport_edge.h"
#include "os_peer.h"

#include <host/host.h>
#include <host/io.h>
#include <host/loader.h>
#include <host/ndis.h>
#include <wwan_guids.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "IpcContext.h"
#include "MbbDevice.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;

constexpr std::u16string_view kFilterService = u"Quenmark";
constexpr std::u16string_view kControlDevice = u"\\\\.\\KvWwanFilter";
constexpr LONGLONG kSecond = Milliseconds(1000);
constexpr ULONG64 kAtRequestId = 0x4000000000000001;
constexpr ULONG64 kOsId = 0x3001;

class QuenmarkSystemTest : public SystemRig
{
  protected:
    void SetUp() override
    {
        SystemRig::SetUp();
        host::DriverRegisterBuiltin(kFilterService, QuenmarkDriverEntry);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(kFilterService, &driver));
    }
    void TearDown() override
    {
        host::Quiesce();
        if (host::DriverFind(kFilterService) != nullptr)
            host::DriverUnload(kFilterService);
        edge_.reset();
        client_.reset();
        host_.reset();
        SystemRig::TearDown();
    }

    // The whole machine, the filter attached above the edge (paused, in its first synchronisation).
    void Assemble()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            10 * kSecond));
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
        client_ = std::make_unique<peers::MbimHostClient>(*host_);
        edge_ = std::make_unique<peers::MiniportEdge>(client_.get(), &os_);
        os_.Attach(edge_->Edge());
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host::ndis::BindAttach(edge_->Edge(), kFilterService));
        module_ = CurrentModule;
        ASSERT_NE(nullptr, module_);
    }

    std::optional<peers::OsPeer::Indication> SeenWithId(NDIS_STATUS code, ULONG64 requestId)
    {
        for (const peers::OsPeer::Indication& seen : os_.Indications())
            if (seen.code == code && seen.requestId == requestId)
                return seen;
        return std::nullopt;
    }

    peers::OsPeer os_;
    std::unique_ptr<sim::peers::MbimHost> host_;
    std::unique_ptr<peers::MbimHostClient> client_;
    std::unique_ptr<peers::MiniportEdge> edge_;
    PFILTER_MODULE_CONTEXT module_ = nullptr;
};

TEST_F(QuenmarkSystemTest, AnAtCommandReachesTheModemAndItsAnswerReachesTheStatusHandler)
{
    Assemble();
    const std::string_view text = "AT+GTPCTH2M=0,0,0\r\n";
    std::vector<UCHAR> command = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, text);
    size_t modemBefore = Firmware().MbimMessages().size();
    ULONG processed = 0;
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED,
              FilterSendInternalOidRequest(module_, NdisRequestSetInformation, OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           command.data(), ULONG(command.size()), 0, 0, &processed, kAtRequestId));

    // The modem's MBIM function got it as a COMMAND with the service in MBIM byte order and the text.
    std::optional<mbim::Message> reached;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::vector<UCHAR>> messages = Firmware().MbimMessages();
            for (size_t i = modemBefore; i < messages.size(); i++)
                if (std::optional<mbim::Message> m = mbim::Parse(messages[i]);
                    m && m->type == mbim::kCommand && m->service == mbim::Uuid::FromGuid(AT_SERVICE_UUID))
                    reached = m;
            return reached.has_value();
        },
        kSecond));
    const UCHAR wireService[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xCA, 0x4B, 0x11,
                                 0xA4, 0xE2, 0xF2, 0xFC, 0x87, 0xF9, 0x44, 0x88};
    EXPECT_EQ(0, memcmp(wireService, reached->service.bytes.data(), sizeof(wireService)));
    EXPECT_EQ(1u, reached->cid);
    EXPECT_EQ(ULONG(mbim::kSet), reached->commandType);
    EXPECT_EQ(std::string(text), std::string(reached->information.begin(), reached->information.end()));

    // Not serving the AT service, the modem answers "no device support": the filter takes the answer as its
    // own (the operating system never sees it) and, with nobody to talk AT to, ends its first sync in the
    // normal mode.
    ASSERT_TRUE(WaitFor([&] { return ReadUCharAcquire(&module_->SyncInProgress) == 0; }, kSecond));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module_->WorkingMode));
    EXPECT_FALSE(SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kAtRequestId));
    // The edge's ids were mapped onto the host's sequence and back: nothing went astray.
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

TEST_F(QuenmarkSystemTest, UserModeSeesTheModeAndTheFirstOsQueryWaitsForTheSync)
{
    Assemble();
    HANDLE device = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(kControlDevice, &device));
    ULONG mode = 0;
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              host::IoDeviceControl(device, IOCTL_FILTER_GET_WORKING_MODE, nullptr, 0, &mode, sizeof(mode), &returned));
    EXPECT_EQ(2u, mode);
    EXPECT_EQ(sizeof(mode), returned);

    struct Waiter {
        HANDLE thread = nullptr;
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_PENDING;
        ULONG mode = 0;
    };
    auto startWait = [&](Waiter* waiter) {
        waiter->thread = hosttest::StartThread([device, waiter] {
            waiter->status = host::IoDeviceControl(device, IOCTL_FILTER_WAIT_MODE_CHANGE, nullptr, 0, &waiter->mode,
                                                   sizeof(waiter->mode), nullptr);
            waiter->done = true;
        });
        host::ClockAdvance(0); // it reaches the driver and pends
        EXPECT_FALSE(waiter->done);
    };

    // The OS's first WWAN query is held while the sync runs; ending the sync changes the published mode,
    // which completes the pended wait, and sends the query on.
    peers::MiniportEdge::Rule caps;
    caps.bytes = 16;
    edge_->Script(OID_WWAN_DEVICE_CAPS, caps);
    Waiter changed;
    startWait(&changed);
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(kOsId).has_value(); }, 10 * kSecond));
    // It reached the miniport only after the sync's first question to the modem (which, not serving AT,
    // ends the sync in the normal mode).
    std::vector<peers::MiniportEdge::Received> requests = edge_->Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(ULONG64(0x4000000000000001), requests[0].requestId);
    EXPECT_EQ(kOsId, requests[1].requestId);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(kOsId)->status);
    EXPECT_EQ(16u, os_.CompletionOf(kOsId)->bytesWritten);
    hosttest::JoinThread(changed.thread);
    EXPECT_EQ(STATUS_SUCCESS, changed.status);
    EXPECT_EQ(4u, changed.mode);

    // A wait still pended when the module detaches ends with the device not ready.
    Waiter detached;
    startWait(&detached);
    os_.Remove();
    hosttest::JoinThread(detached.thread);
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, detached.status);
    host::IoClose(device);
}

TEST_F(QuenmarkSystemTest, AnOsCommandLongerThanAFragmentArrivesWholeAndAClosedSessionRefusesAtOnce)
{
    Assemble();
    // The first sync over: the operating system's requests pass in the normal mode.
    module_->InitialSyncPending = 0;
    FilterSetWorkingMode(module_, WORKING_MODE_NORMAL);
    WriteUCharRelease(&module_->SyncInProgress, 0);
    // Three fragments of the edge's client, joined again before the modem.
    const std::string data(2 * peers::MbimHostClient::kMaxControlTransfer + 100, 'x');
    size_t modemBefore = Firmware().MbimMessages().size();
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           peers::wwanbuf::DeviceServiceCommand(MODEM_EVENT_SERVICE_UUID, 7, data), kOsId));
    std::optional<peers::OsPeer::Indication> answer;
    ASSERT_TRUE(WaitFor(
        [&] { return (answer = SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kOsId)).has_value(); }, kSecond));
    ASSERT_TRUE(os_.CompletionOf(kOsId));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os_.CompletionOf(kOsId)->status);
    // The modem's records are its fragments.
    bool whole = false;
    mbim::Reassembler joiner;
    std::vector<std::vector<UCHAR>> fragments = Firmware().MbimMessages();
    for (size_t i = modemBefore; i < fragments.size(); i++)
        if (std::optional<mbim::Bytes> joined = joiner.Feed(fragments[i]).message)
            if (std::optional<mbim::Message> m = mbim::Parse(*joined); m && m->type == mbim::kCommand && m->cid == 7)
                whole = std::string(m->information.begin(), m->information.end()) == data;
    EXPECT_TRUE(whole);

    // Without an open session the command is refused at once, and nothing answers it later.
    ASSERT_EQ(STATUS_SUCCESS, host_->Close());
    std::vector<UCHAR> command = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, "AT\r\n");
    ULONG processed = 0;
    EXPECT_EQ(NDIS_STATUS_FAILURE,
              FilterSendInternalOidRequest(module_, NdisRequestSetInformation, OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           command.data(), ULONG(command.size()), 0, 0, &processed, kOsId + 1));
    EXPECT_FALSE(WaitFor([&] { return SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kOsId + 1).has_value(); },
                         Milliseconds(100)));
}

} // namespace
} // namespace systemtest
