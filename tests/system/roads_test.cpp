// Roads across the whole package: the operating system's MBIM host above the miniport on the booted
// modem, the bridge driver in its host process with the real translation library, and, where a road
// needs them, the COM children with their port driver. Route 0 to every client of the host, and the
// modem coming back from resets and a crash with the library reopened and the function opened again.
#include "bridge_road.h"
#include "com_rig.h"

#include <windows.h>

#include <host/etw.h>
#include <host/mbb.h>
#include <wwan_guids.h>

#include "DeviceIoctl.h"
#include "sim/pci/bus.h"

#include <optional>
#include <vector>

namespace systemtest
{
namespace
{

constexpr uint32_t kCidUnlisted = 7; // no route of its own: the modem's alone
constexpr uint32_t kCidLteAttachConfig = 3;
const mbim::Uuid kComPlug = mbim::Uuid::FromGuid(MBIM_COM_PLUG_SERVICE);

class Roads : public BridgeRoad
{
  protected:
    void SetUp() override
    {
        BridgeRoad::SetUp();
        // The library's trace says when it closes.
        host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_VERBOSE);
    }

    NTSTATUS Install(std::u16string_view hardwareId) override
    {
        NTSTATUS status = BridgeRoad::Install(hardwareId);
        if (NT_SUCCESS(status) && withAtChild_) {
            EXPECT_EQ(STATUS_SUCCESS, sim::install::InstallVandrel());
            EnableComFunctions({u"WWANFeatureAT"});
        }
        return status;
    }

    // After the device went: the new one ready with its pull running and the bridge in a host process;
    // then the host attaches once the library has opened a session again.
    void AttachWhenBack()
    {
        host_.reset();
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr && host::umdf::HostProcessOf(kModemInstance) != nullptr;
            },
            30 * kSecond));
        Attach();
    }

    // The road answers: the modem a route-2 command, the library a route-1 one.
    void ExpectRoadAnswers()
    {
        EXPECT_FALSE(Done(mbim::kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery).empty());
        sim::peers::MbimHost::Answer bridged =
            host_->Command(mbim::kBasicConnectExtensions, kCidLteAttachConfig, mbim::kSet, {});
        ASSERT_EQ(STATUS_SUCCESS, bridged.status);
        EXPECT_EQ(mbim::kStatusInvalidParameters, bridged.mbimStatus);
        EXPECT_EQ(0u, host_->Query().unknownAnswers);
    }

    bool withAtChild_ = false;
};

// The next message of `type` a raw client reads (others, such as indications, are passed over).
std::optional<mbim::Bytes> ReadType(sim::peers::MbimHost::RawClient& client, uint32_t type)
{
    for (;;) {
        std::optional<mbim::Bytes> fragment = client.Read(10 * kSecond);
        if (!fragment || mbim::ReadU32(*fragment, 0) == type)
            return fragment;
    }
}

// Route 0 on the whole road: an indication (TransactionId 0) reaches the host's own client and a raw
// client; an answer longer than the miniport's 2048-byte fragments reaches the host in several, is
// reassembled there and handed to the raw client again in fragments of the client's own size, each
// under the client's id; the COM-function service is answered by the miniport, never the modem.
TEST_F(Roads, RouteZeroReachesEveryClientAndLongAnswersArriveAtEachClientsSize)
{
    StartReady();
    while (host_->WaitIndication(0).has_value()) {
    }
    std::unique_ptr<sim::peers::MbimHost::RawClient> raw = host_->OpenRawClient();
    constexpr uint32_t kClientTransfer = 512;
    ASSERT_TRUE(raw->Write(mbim::BuildOpen(0x0A, kClientTransfer)));
    EXPECT_EQ(mbim::BuildOpenDone(0x0A, mbim::kStatusSuccess), ReadType(*raw, mbim::kOpenDone));

    const mbim::Bytes signal = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_FALSE(Function().Indicate(mbim::kBasicConnect, mbim::kCidSignalState, signal).empty());
    std::optional<mbim::Message> heard = host_->WaitIndicationWhere(
        [](const mbim::Message& m) { return m.cid == mbim::kCidSignalState; }, 5 * kSecond);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(signal, heard->information);
    // The raw client gets it whole, TransactionId 0, among the modem's own indications.
    const mbim::Bytes indication = mbim::BuildIndicateStatus(mbim::kBasicConnect, mbim::kCidSignalState, signal);
    std::optional<mbim::Bytes> rawHeard;
    while ((rawHeard = ReadType(*raw, mbim::kIndicateStatus)).has_value() && *rawHeard != indication) {
    }
    EXPECT_TRUE(rawHeard.has_value());

    mbim::Bytes big(6000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = UCHAR(i * 7 + 3);
    sim::modem::MbimFunction::Script script;
    script.status = mbim::kStatusSuccess;
    script.information = big;
    Function().SetScript(mbim::kBasicConnect, kCidUnlisted, script);
    EXPECT_EQ(big, Done(mbim::kBasicConnect, kCidUnlisted, mbim::kQuery));

    const ULONG64 delivered = host::MbbQueryCounters(Device()).delivered;
    constexpr uint32_t kClientId = 0x0D0A0D0A;
    ASSERT_TRUE(raw->Write(mbim::BuildCommand(kClientId, mbim::kBasicConnect, kCidUnlisted, mbim::kQuery, {})));
    mbim::Reassembler reassembler;
    std::optional<mbim::Bytes> whole;
    size_t fragments = 0;
    while (!whole) {
        std::optional<mbim::Bytes> fragment = ReadType(*raw, mbim::kCommandDone);
        ASSERT_TRUE(fragment.has_value()) << "after " << fragments << " fragments";
        fragments++;
        EXPECT_LE(fragment->size(), kClientTransfer);
        EXPECT_EQ(kClientId, mbim::ReadU32(*fragment, 8));
        mbim::Reassembler::Result fed = reassembler.Feed(*fragment);
        ASSERT_TRUE(fed.error.empty()) << fed.error;
        whole = fed.message;
    }
    std::optional<mbim::Message> answer = mbim::Parse(*whole);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(big, answer->information);
    EXPECT_GE(fragments, big.size() / kClientTransfer);
    EXPECT_GE(host::MbbQueryCounters(Device()).delivered - delivered, 3u) << "the miniport's own fragments";

    // The COM-function service: the GNSS function is not enabled, and the modem never hears of it.
    mbim::Bytes mask(8, 0);
    mbim::WriteU32(mask, 0, 0x80);
    mbim::WriteU32(mask, 4, 1);
    const mbim::Bytes functions = Done(kComPlug, 0, mbim::kQuery, mask);
    ASSERT_EQ(8u, functions.size());
    EXPECT_EQ(0u, mbim::ReadU32(functions, 4));
    for (const mbim::Bytes& command : Function().Commands())
        EXPECT_FALSE(command.size() >= 36 && std::equal(kComPlug.bytes.begin(), kComPlug.bytes.end(), command.begin() + 20));
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// A reset asked for by a user-mode client on the modem's interface brings the whole road back: the
// modem is reset the way asked, the library is closed with the old device and opened on the new one,
// the host opens the MBIM function again, and both the modem and the library answer.
TEST_F(Roads, ResetsAskedFromUserModeBringTheRoadBackWithTheFunctionReopened)
{
    struct Case {
        DWORD code;
        sim::pci::ResetKind kind;
    } const cases[] = {
        {IOCTL_MBB_FUNCTION_RESET, sim::pci::ResetKind::FunctionLevel},
        {IOCTL_MBB_PLATFORM_RESET, sim::pci::ResetKind::PlatformLevel},
    };
    StartReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const ULONG resets = Modem().Function().ResetRequests(c.kind);
        HANDLE handle = OpenModemInterface();
        ASSERT_NE(INVALID_HANDLE_VALUE, handle);
        TraceWatch watch({"surprise removal", "device started", "RIL_close++"});
        EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(handle, c.code));
        ASSERT_TRUE(WaitFor([&watch] { return watch.Seen(0) && watch.Seen(1); }, 30 * kSecond));
        CloseHandle(handle);
        AttachWhenBack();
        EXPECT_EQ(resets + 1, Modem().Function().ResetRequests(c.kind));
        EXPECT_TRUE(watch.Seen(2)) << "the library closed with the old device";
        EXPECT_TRUE(Function().IsOpen());
        ExpectRoadAnswers();
    }
}

// A modem exception: the crash is reported, the modem reset and the device enumerated again; the
// library is closed and opened again, the AT child plugged again, and the road answers as before.
TEST_F(Roads, AModemCrashBringsBackTheLibraryAndTheChildren)
{
    withAtChild_ = true;
    StartReady();
    ASSERT_TRUE(WaitFor([] { return ComChildStarted(kAt); }, 10 * kSecond));
    const std::u16string child = ComChildren(kAt)[0].instanceId;
    TraceWatch watch({"report CRASH", "surprise removal", "device started", "RIL_close++"});
    Boot().RaiseException(std::vector<UCHAR>(100, 0x5A));
    ASSERT_TRUE(WaitFor([&watch] { return watch.Seen(0) && watch.Seen(1) && watch.Seen(2); }, 60 * kSecond));
    AttachWhenBack();
    EXPECT_TRUE(watch.Seen(3)) << "the library closed with the old device";
    EXPECT_TRUE(Function().IsOpen());
    ExpectRoadAnswers();
    ASSERT_TRUE(WaitFor([] { return ComChildStarted(kAt); }, 10 * kSecond));
    EXPECT_EQ(child, ComChildren(kAt)[0].instanceId);
}

} // namespace
} // namespace systemtest
