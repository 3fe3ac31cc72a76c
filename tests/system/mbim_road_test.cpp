// The road of MBIM messages through the miniport with the modem booted to ready: the operating system's
// MBIM host above, the modem's MBIM function on its MBIM channel below, and the bridge double beside it
// with the library's side played by the test.
#include "system_rig.h"

#include <host/host.h>
#include <host/image.h>
#include <host/mbb.h>
#include <host/pnp.h>
#include <host/pool.h>
#include <host/registry.h>
#include <host/trace.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "Driver.h"
#include "IpcContext.h"
#include "MbbDevice.h"
#include "MbimControl.h"
#include "Registry.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;
using Bytes = std::vector<UCHAR>;

constexpr LONGLONG kSecond = Milliseconds(1000);
constexpr ULONG kCidDeviceCaps = 1;
constexpr ULONG kCidConnect = 12;
constexpr ULONG kCidDeviceServices = 16;
constexpr ULONG kCidSubscribeList = 19;
constexpr ULONG kCidUnlisted = 7;
constexpr ULONG kNoDeviceSupport = 9;

mbim::Uuid Wire(const GUID& g)
{
    return mbim::Uuid::FromGuid(g);
}

ULONG Count(const std::vector<UCHAR>& kinds, UCHAR kind)
{
    return ULONG(std::count(kinds.begin(), kinds.end(), kind));
}

// The control path's pool: the routing table, host and modem copies, local answers, the pull buffer
// and the port's message entries.
constexpr std::array<ULONG, 6> kRoadTags = {host::PoolTag("cTbl"), host::PoolTag("qrhW"), host::PoolTag("qrcW"),
                                            host::PoolTag("crmW"), host::PoolTag("rpcW"), host::PoolTag("isiW")};

// The driver's live blocks of each of those tags.
std::array<size_t, kRoadTags.size()> LiveRoadBlocks()
{
    std::array<size_t, kRoadTags.size()> live{};
    for (const host::PoolAllocation& a : host::PoolLiveAllocations(host::ImageMain()))
        for (size_t i = 0; i < kRoadTags.size(); i++)
            live[i] += a.tag == kRoadTags[i] ? 1 : 0;
    return live;
}

class MbimRoadTest : public SystemRig
{
  protected:
    // Ready and attached, with the attach's own traffic settled: copies of its answers follow the answers
    // to the bridge, so a test's snapshot of the bridge or the pool waits for them.
    void StartReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        AttachWhenReady();
        host::Quiesce();
    }
    // Once the device is ready with its pull held, the host attaches (again).
    void AttachWhenReady()
    {
        ASSERT_TRUE(WaitReadyForHost(20 * kSecond));
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    }
    void TearDown() override
    {
        host_.reset();
        SystemRig::TearDown();
    }

    // The next host command the library reads that is a COMMAND of `cid`, waiting up to a second.
    std::optional<Bytes> NextHostCommand(ULONG cid)
    {
        std::optional<Bytes> found;
        WaitFor(
            [&] {
                while (std::optional<Bytes> element = Bridge().ReadHostCommand())
                    if (mbim::ReadU32(*element, 16) == mbim::kCommand && mbim::ReadU32(*element, 16 + 36) == cid) {
                        found = element;
                        return true;
                    }
                return false;
            },
            kSecond);
        return found;
    }

    // The library answers the host command in `element` with Status 0 and `information`.
    void AnswerFromLibrary(const Bytes& element, const Bytes& information)
    {
        Bytes command(element.begin() + 16, element.end() - 8);
        std::optional<mbim::Message> parsed = mbim::Parse(command);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_TRUE(Bridge().WriteHostAnswer(
            mbim::BuildCommandDone(parsed->transactionId, parsed->service, parsed->cid, 0, information)));
    }

    std::optional<Bytes> NextModemMessage()
    {
        std::optional<Bytes> found;
        WaitFor([&] { return (found = Bridge().ReadModemMessage()).has_value(); }, kSecond);
        return found;
    }

    // Whether `thread` no longer names anything: the driver closed it.
    static bool ThreadHandleClosed(HANDLE thread)
    {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr);
        if (NT_SUCCESS(status))
            ObDereferenceObject(object);
        return status == STATUS_INVALID_HANDLE;
    }

    std::unique_ptr<sim::peers::MbimHost> host_;
};

TEST_F(MbimRoadTest, BringUpReachesTheModemWithCopiesToTheBridge)
{
    StartReady();
    // The OPEN went to the modem and, as a copy, to the bridge; so did the OPEN_DONE.
    std::optional<Bytes> open = Bridge().ReadHostCommand();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(ULONG(TransportRouteBoth), mbim::ReadU32(*open, 0));
    EXPECT_EQ(1u, mbim::ReadU32(*open, 4));
    EXPECT_EQ(ULONG(mbim::kOpen), mbim::ReadU32(*open, 16));
    std::optional<Bytes> openDone = NextModemMessage();
    ASSERT_TRUE(openDone.has_value());
    EXPECT_EQ(ULONG(mbim::kOpenDone), mbim::ReadU32(*openDone, 16));

    // DEVICE_CAPS and VERSION are the modem's to answer by default; the bridge sees both copies.
    struct Case {
        const GUID& service;
        ULONG cid;
        Bytes information;
    };
    const Case cases[] = {{MBIM_BASIC_CONNECT_SERVICE, kCidDeviceCaps, {}},
                          {MBIM_BASIC_CONNECT_EXT_SERVICE, mbim::kCidVersion, {0x00, 0x01, 0x00, 0x02}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cid);
        std::vector<UCHAR> before = Bridge().EventKinds();
        size_t modemBefore = Firmware().MbimMessages().size();
        sim::peers::MbimHost::Answer answer =
            host_->Command(Wire(c.service), c.cid, mbim::kQuery, c.information);
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(0u, answer.mbimStatus);
        EXPECT_FALSE(answer.information.empty());
        EXPECT_EQ(modemBefore + 1, Firmware().MbimMessages().size());
        ASSERT_TRUE(WaitFor(
            [&] {
                return Count(Bridge().EventKinds(), EventKindModemMessageCopy) >
                       Count(before, EventKindModemMessageCopy);
            },
            kSecond));
        EXPECT_EQ(Count(before, EventKindHostCommandAlsoToModem) + 1,
                  Count(Bridge().EventKinds(), EventKindHostCommandAlsoToModem));
    }

    // DEVICE_SERVICES is the library's.
    auto pending = host_->Begin(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidDeviceServices, mbim::kQuery, {});
    std::optional<Bytes> services = NextHostCommand(kCidDeviceServices);
    ASSERT_TRUE(services.has_value());
    EXPECT_EQ(ULONG(TransportRouteBridge), mbim::ReadU32(*services, 0));
    AnswerFromLibrary(*services, Bytes(8, 0));
    sim::peers::MbimHost::Answer answer = host_->Wait(pending);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(0u, answer.mbimStatus);
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// With the version downgrade, the version commands are the library's: the modem never sees them.
TEST_F(MbimRoadTest, DowngradedVersionCommandsAreAnsweredByTheLibrary)
{
    StartReady();
    Bridge().ReadHostCommand(); // the OPEN
    Mbb()->WwanMbimVersionDowngrade = 1; // as the driver key's value reads at device add
    size_t modemBefore = Firmware().MbimMessages().size();
    struct Case {
        const GUID& service;
        ULONG cid;
    };
    const Case cases[] = {{MBIM_BASIC_CONNECT_SERVICE, kCidDeviceCaps}, {MBIM_BASIC_CONNECT_EXT_SERVICE, 15}};
    for (const Case& c : cases) {
        auto pending = host_->Begin(Wire(c.service), c.cid, mbim::kQuery, {});
        std::optional<Bytes> command = NextHostCommand(c.cid);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(ULONG(TransportRouteBridge), mbim::ReadU32(*command, 0));
        AnswerFromLibrary(*command, Bytes(4, 0));
        sim::peers::MbimHost::Answer answer = host_->Wait(pending);
        EXPECT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(Bytes(4, 0), answer.information);
    }
    EXPECT_EQ(modemBefore, Firmware().MbimMessages().size());
}

TEST_F(MbimRoadTest, AnUnlistedCommandIsTheModemsAloneAndFragmentsTravelIntact)
{
    StartReady();
    Bridge().ReadHostCommand(); // the OPEN, dropping the answers not yet pulled
    std::vector<UCHAR> kinds = Bridge().EventKinds();
    sim::peers::MbimHost::Answer unlisted =
        host_->Command(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidUnlisted, mbim::kQuery, {});
    ASSERT_EQ(STATUS_SUCCESS, unlisted.status);
    EXPECT_EQ(kNoDeviceSupport, unlisted.mbimStatus);

    // A 6,000-byte answer reaches the host in fragments of at most 2048 bytes.
    Bytes big(6000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = UCHAR(i * 7);
    sim::modem::MbimFunction::Script script;
    script.status = 0;
    script.information = big;
    Firmware().Mbim().SetScript(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidUnlisted, script);
    ULONG64 delivered = host::MbbQueryCounters(Device()).delivered;
    sim::peers::MbimHost::Answer large =
        host_->Command(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidUnlisted, mbim::kQuery, {});
    ASSERT_EQ(STATUS_SUCCESS, large.status);
    EXPECT_EQ(big, large.information);
    EXPECT_GE(host::MbbQueryCounters(Device()).delivered - delivered, 3u);

    // A 5,000-byte command reaches the modem whole: its subscribe list comes back echoed.
    Bytes list(5000, 0);
    sim::peers::MbimHost::Answer echoed =
        host_->Command(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidSubscribeList, mbim::kSet, list);
    ASSERT_EQ(STATUS_SUCCESS, echoed.status);
    EXPECT_EQ(0u, echoed.mbimStatus);
    EXPECT_EQ(list, echoed.information);
    EXPECT_EQ(kinds, Bridge().EventKinds());
}

TEST_F(MbimRoadTest, SessionZeroConnectsAndGetsItsAddresses)
{
    StartReady();
    mbim::ConnectSet set;
    set.sessionId = 0;
    set.accessString = u"internet";
    set.ipType = mbim::kIpV4V6;
    sim::peers::MbimHost::Answer connect =
        host_->Command(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidConnect, mbim::kSet, mbim::BuildConnectSetInfo(set));
    ASSERT_EQ(STATUS_SUCCESS, connect.status);
    ASSERT_EQ(0u, connect.mbimStatus);
    std::optional<mbim::ConnectInfo> info = mbim::ParseConnectInfo(connect.information);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(mbim::kActivationStateActivated, info->activationState);
    EXPECT_EQ(std::vector<uint32_t>{0}, Firmware().Mbim().ActiveSessions());

    sim::peers::MbimHost::IpConfigurationResult ip = host_->QueryIpConfiguration(0);
    ASSERT_EQ(STATUS_SUCCESS, ip.answer.status);
    ASSERT_TRUE(ip.configuration.has_value());
    ASSERT_FALSE(ip.configuration->ipv4Addresses.empty());
    EXPECT_EQ(192, ip.configuration->ipv4Addresses[0].address[0]);
    EXPECT_EQ(1500u, ip.configuration->ipv4Mtu);
}

TEST_F(MbimRoadTest, ABridgeCommandCompletesWithTheBridgesStatus)
{
    StartReady();
    Bridge().ReadHostCommand(); // the OPEN, which drops the answers not yet pulled
    auto pending = host_->Begin(Wire(MBIM_REVAD_5G_TOOLS_SERVICE), 4, mbim::kSet, Bytes(8, 0));
    std::optional<Bytes> sar = NextHostCommand(4);
    ASSERT_TRUE(sar.has_value());
    EXPECT_EQ(ULONG(TransportRouteBridge), mbim::ReadU32(*sar, 0));
    AnswerFromLibrary(*sar, {});
    EXPECT_EQ(STATUS_SUCCESS, host_->Wait(pending).status);

    Bridge().FailCidRequests(STATUS_UNSUCCESSFUL);
    sim::peers::MbimHost::Answer refused =
        host_->Command(Wire(MBIM_REVAD_5G_TOOLS_SERVICE), 4, mbim::kSet, Bytes(8, 0));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, refused.status);
}

TEST_F(MbimRoadTest, TheBridgesOwnRequestsComeBackToItAlone)
{
    StartReady();
    Bytes query = mbim::BuildCommand(5, Wire(MBIM_BASIC_CONNECT_SERVICE), kCidUnlisted, mbim::kQuery, {});
    ASSERT_EQ(std::optional<ULONG>(0xFFFFFFFE), Bridge().WriteVendorRequest(query));
    std::optional<Bytes> answer = NextModemMessage();
    while (answer && mbim::ReadU32(*answer, 16) != mbim::kCommandDone)
        answer = NextModemMessage();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ULONG(TransportRouteBridge), mbim::ReadU32(*answer, 0));
    EXPECT_EQ(10u, mbim::ReadU32(*answer, 4));
    EXPECT_EQ(5u, mbim::ReadU32(*answer, 24)); // the library's id again
    EXPECT_EQ(kNoDeviceSupport, mbim::ReadU32(*answer, 16 + 40));

    // Close to the host's ids the driver shifts the bridge's id down; it still comes back to the bridge.
    ULONG highest = Mbb()->HighestHostTid;
    Bridge().SetTidCounter(highest + 100);
    ASSERT_EQ(std::optional<ULONG>(highest + 100), Bridge().WriteVendorRequest(
                                                       mbim::BuildCommand(6, Wire(MBIM_BASIC_CONNECT_SERVICE),
                                                                          kCidUnlisted, mbim::kQuery, {})));
    answer = NextModemMessage();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(6u, mbim::ReadU32(*answer, 24));
    EXPECT_EQ(highest + 100 - 5000, Bridge().TidCounter());
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

TEST_F(MbimRoadTest, TheComServicesAreAnsweredByTheDriver)
{
    StartReady();
    Bytes payload(8, 0);
    mbim::WriteU32(payload, 0, 0x80);
    mbim::WriteU32(payload, 4, 1);
    sim::peers::MbimHost::Answer query = host_->Command(Wire(MBIM_COM_PLUG_SERVICE), 0, mbim::kQuery, payload);
    ASSERT_EQ(STATUS_SUCCESS, query.status);
    EXPECT_EQ(0u, query.mbimStatus);
    ASSERT_EQ(8u, query.information.size());
    EXPECT_EQ(0u, mbim::ReadU32(query.information, 4)); // GNSS not enabled

    // A SET on the persist service answers, but never creates the configuration value.
    sim::peers::MbimHost::Answer set = host_->Command(Wire(MBIM_COM_PERSIST_SERVICE), 1, mbim::kSet, payload);
    ASSERT_EQ(STATUS_SUCCESS, set.status);
    EXPECT_EQ(0u, set.mbimStatus);
    EXPECT_FALSE(host::RegistryGetValue(DriverKey(), u"WWANCIDBufferPortConfig").has_value());
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(DriverKey(), u"WWANCIDBufferPortConfig", 0x01));
    ASSERT_EQ(STATUS_SUCCESS, host_->Command(Wire(MBIM_COM_PERSIST_SERVICE), 1, mbim::kSet, payload).status);
    std::optional<host::RegistryValue> written = host::RegistryGetValue(DriverKey(), u"WWANCIDBufferPortConfig");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(0x81u, mbim::ReadU32(written->data, 0));

    // A QUERY answers whether the configuration has the Mask's bit, whatever Value it carries.
    for (auto [mask, expected] : {std::pair<ULONG, ULONG>{0x80, 1}, {0x02, 0}}) {
        Bytes query(8, 0);
        mbim::WriteU32(query, 0, mask);
        sim::peers::MbimHost::Answer answer = host_->Command(Wire(MBIM_COM_PERSIST_SERVICE), 1, mbim::kQuery, query);
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        ASSERT_EQ(8u, answer.information.size());
        EXPECT_EQ(expected, mbim::ReadU32(answer.information, 4)) << "mask 0x" << std::hex << mask;
    }
}

// Sends wait for the modem: a command before it is ready is refused; an OPEN before its cold boot
// completed is held until it has, then goes once.
TEST_F(MbimRoadTest, SendsAreRefusedBeforeReadyAndAnOpenWaitsForTheColdBoot)
{
    sim::modem::BootScript slow;
    slow.stageDelay = Milliseconds(1500);
    ASSERT_EQ(STATUS_SUCCESS, Start(slow));
    ASSERT_NE(nullptr, Device());
    ASSERT_FALSE(IpcColdBootCompleted(GetIpcContext(Device())));
    const size_t modemBefore = Firmware().MbimMessages().size();
    // Before ready, a command is refused without reaching the modem.
    std::atomic<NTSTATUS> refused{STATUS_PENDING};
    ASSERT_EQ(STATUS_SUCCESS,
              host::MbbSend(Device(), mbim::BuildCommand(1, Wire(MBIM_BASIC_CONNECT_SERVICE), kCidUnlisted,
                                                         mbim::kQuery, {}),
                            PASSIVE_LEVEL, [&](NTSTATUS status) { refused = status; }));
    ASSERT_TRUE(WaitFor([&] { return refused != STATUS_PENDING; }, kSecond));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, refused.load());
    EXPECT_NE(ULONG(IpcModemStateReady), ReadULongAcquire(&GetIpcContext(Device())->State));

    host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
    ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    EXPECT_TRUE(IpcColdBootCompleted(GetIpcContext(Device())));
    EXPECT_EQ(0u, host_->Query().openRetries);
    const std::vector<Bytes> reached = Firmware().MbimMessages();
    ASSERT_EQ(modemBefore + 1, reached.size());
    EXPECT_EQ(ULONG(mbim::kOpen), mbim::ReadU32(reached.back(), 0));
}

// The bridge's host process going away ends the pull with 0xC0000450: the thread resets the function,
// the modem comes back as a new device the host attaches to again with the control path's pool as it
// was. A stop then purges the pull and joins the thread.
TEST_F(MbimRoadTest, TheBridgeGoingAwayResetsTheFunctionAndTheHostAttachesAgain)
{
    StartReady();
    const auto before = LiveRoadBlocks();
    const ULONG resets = Modem().Function().ResetRequests(sim::pci::ResetKind::FunctionLevel);
    const HANDLE oldThread = Mbb()->CidThread;
    TraceWatch watch({"surprise removal", "device started"});
    Bridge().CompletePull(STATUS_IHV_BRIDGE_GONE);
    ASSERT_TRUE(WaitFor([&] { return watch.Seen(0) && watch.Seen(1); }, 20 * kSecond));
    EXPECT_EQ(resets + 1, Modem().Function().ResetRequests(sim::pci::ResetKind::FunctionLevel));
    EXPECT_TRUE(ThreadHandleClosed(oldThread)) << "the old device's CID thread";
    host_.reset();
    AttachWhenReady();
    EXPECT_EQ(1, ReadAcquire(&g_DriverContextMbb->DeviceCount));
    sim::peers::MbimHost::Answer caps =
        host_->Command(Wire(MBIM_BASIC_CONNECT_SERVICE), kCidDeviceCaps, mbim::kQuery, {});
    ASSERT_EQ(STATUS_SUCCESS, caps.status);
    EXPECT_EQ(0u, caps.mbimStatus);
    host::Quiesce();
    EXPECT_EQ(before, LiveRoadBlocks());

    host_.reset();
    PMBB_DEVICE_CONTEXT context = Mbb();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kModemInstance));
    EXPECT_EQ(0u, Bridge().Held(IOCTL_IHV_READ_MESSAGE));
    EXPECT_EQ(nullptr, context->CidThread);
    EXPECT_EQ(nullptr, context->CidThreadObject);
    const auto stopped = LiveRoadBlocks();
    EXPECT_EQ(0u, stopped[4]) << "the pull buffer";
}

// A function-level reset whose completion never comes holds the device's release for 60 s of host time
// only, says so, and lets the CID thread that asked for it go as well.
TEST_F(MbimRoadTest, ReleaseGivesUpOnAResetThatNeverCompletes)
{
    StartReady();
    host_.reset();
    Modem().Function().ScriptReset(STATUS_SUCCESS, 3600 * kSecond);
    const HANDLE thread = Mbb()->CidThread;
    auto resets = [this] { return Modem().Function().ResetRequests(sim::pci::ResetKind::FunctionLevel); };
    const ULONG before = resets();
    Bridge().CompletePull(STATUS_IHV_BRIDGE_GONE);
    // The bus took the request (a removal before that would have it refused).
    ASSERT_TRUE(WaitFor([&] { return resets() == before + 1; }, kSecond));
    TraceWatch watch({"function-level reset did not complete in time", "CID processing thread ends"});
    const LONGLONG removal = host::ClockNow();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    const LONGLONG took = host::ClockNow() - removal;
    EXPECT_GE(took, 60 * kSecond);
    EXPECT_LT(took, 65 * kSecond);
    EXPECT_TRUE(watch.Seen(0));
    EXPECT_TRUE(watch.Seen(1));
    EXPECT_TRUE(ThreadHandleClosed(thread));
}

} // namespace
} // namespace systemtest
