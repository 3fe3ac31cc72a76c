// The bridge's IOCTL contract toward the modem driver above it, written once for every bridge that
// meets it: a factory gives the bridge under test (its filter service and its library side), and a plain
// function driver above it sends what the modem driver would. The double is the first bridge here.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <wdf.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "sim/mbim/mbim.h"
#include "plain_device.h"
#include "sim/peers/bridge_double.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<UCHAR>;
namespace mbim = sim::mbim;

constexpr std::u16string_view kHardwareId = u"TEST\\BRIDGECONTRACT";
constexpr std::u16string_view kInstance = u"TEST\\BRIDGECONTRACT\\0";
constexpr LONGLONG kMs = 10000;
constexpr ULONG kPullSize = 0x8000;

// A bridge as the contract sees it: the filter below the driver and the library's side of it.
class BridgeUnderTest
{
  public:
    virtual ~BridgeUnderTest() = default;
    virtual std::u16string Service() const = 0;
    virtual std::optional<Bytes> ReadHostCommand() = 0;
    virtual std::optional<Bytes> ReadModemMessage() = 0;
    virtual bool WriteHostAnswer(const Bytes& message) = 0;
    virtual std::optional<ULONG> WriteVendorRequest(const Bytes& message) = 0;
    virtual std::vector<UCHAR> EventKinds() const = 0;
    virtual void SetTidCounter(ULONG counter) = 0;
    virtual ULONG TidCounter() const = 0;
    virtual void FailCidRequests(NTSTATUS status) = 0;
    virtual void CompletePull(NTSTATUS status) = 0;
    virtual size_t Queued() const = 0;
};

class DoubleBridge : public BridgeUnderTest
{
  public:
    std::u16string Service() const override { return BRIDGE_DOUBLE_SERVICE; }
    std::optional<Bytes> ReadHostCommand() override { return bridge_.ReadHostCommand(); }
    std::optional<Bytes> ReadModemMessage() override { return bridge_.ReadModemMessage(); }
    bool WriteHostAnswer(const Bytes& message) override { return bridge_.WriteHostAnswer(message); }
    std::optional<ULONG> WriteVendorRequest(const Bytes& message) override
    {
        return bridge_.WriteVendorRequest(message);
    }
    std::vector<UCHAR> EventKinds() const override { return bridge_.EventKinds(); }
    void SetTidCounter(ULONG counter) override { bridge_.SetTidCounter(counter); }
    ULONG TidCounter() const override { return bridge_.TidCounter(); }
    void FailCidRequests(NTSTATUS status) override { bridge_.FailCidRequests(status); }
    void CompletePull(NTSTATUS status) override { bridge_.CompletePull(status); }
    size_t Queued() const override { return bridge_.Queued(); }

  private:
    sim::peers::BridgeDouble bridge_;
};

using BridgeFactory = std::function<std::unique_ptr<BridgeUnderTest>()>;

WDFDEVICE& g_top = plaindevice::g_added;
constexpr auto TopEntry = plaindevice::Entry;

// A header {route, subType, Length}, the message and 8 zero bytes: what the driver writes down.
Bytes Framed(ULONG route, const Bytes& message, ULONG subType = 1)
{
    Bytes input(16 + message.size() + 8, 0);
    TransportMessageHeader header = {route, subType, ULONG(message.size()), 0};
    std::memcpy(input.data(), &header, sizeof(header));
    std::memcpy(input.data() + 16, message.data(), message.size());
    return input;
}

Bytes Command(ULONG tid, ULONG cid = 7)
{
    return mbim::BuildCommand(tid, mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), cid, mbim::kQuery, Bytes(4, 0));
}

Bytes Answer(ULONG tid, size_t info = 4)
{
    return mbim::BuildCommandDone(tid, mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE), 4, 0, Bytes(info, 0));
}

ULONG TidOf(const Bytes& element)
{
    return mbim::ReadU32(element, 24);
}

// A pull sent without waiting; its completion is recorded.
struct Pull {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes output;
    WDFMEMORY memory = nullptr;
};

class BridgeContract : public ::testing::TestWithParam<BridgeFactory>
{
  protected:
    void SetUp() override
    {
        g_top = nullptr;
        bridge_ = GetParam()();
        host::DriverRegisterBuiltin(u"BridgeContractTop", TopEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kHardwareId, u"BridgeContractTop", {bridge_->Service()}));
        ASSERT_EQ(STATUS_SUCCESS,
                  host::PnpAddDevice({std::u16string(kInstance), {std::u16string(kHardwareId)}, {}}));
        ASSERT_NE(nullptr, g_top);
    }
    void TearDown() override
    {
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
        bridge_.reset();
    }

    static WDFIOTARGET Target() { return WdfDeviceGetIoTarget(g_top); }

    static NTSTATUS Write(ULONG code, const Bytes& input)
    {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -1000 * kMs);
        WDF_MEMORY_DESCRIPTOR in;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, const_cast<UCHAR*>(input.data()), ULONG(input.size()));
        return WdfIoTargetSendIoctlSynchronously(Target(), nullptr, code, input.empty() ? nullptr : &in, nullptr,
                                                 &options, nullptr);
    }

    static void SendPull(Pull* pull, ULONG size = kPullSize)
    {
        WDFREQUEST request;
        ASSERT_EQ(STATUS_SUCCESS, WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, Target(), &request));
        PVOID buffer;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = request;
        ASSERT_EQ(STATUS_SUCCESS, WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x6C6C7570u, size, &pull->memory, &buffer));
        ASSERT_EQ(STATUS_SUCCESS, WdfIoTargetFormatRequestForIoctl(Target(), request, IOCTL_IHV_READ_MESSAGE, nullptr,
                                                                   nullptr, pull->memory, nullptr));
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST done, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
                auto* p = static_cast<Pull*>(context);
                p->information = params->IoStatus.Information;
                size_t length = 0;
                auto* bytes = static_cast<const UCHAR*>(WdfMemoryGetBuffer(p->memory, &length));
                p->output.assign(bytes, bytes + (p->information <= length ? p->information : 0));
                p->status = params->IoStatus.Status;
                WdfObjectDelete(done);
            },
            pull);
        ASSERT_TRUE(WdfRequestSend(request, Target(), WDF_NO_SEND_OPTIONS));
    }

    // Host time passes until the pull completed (at most a second).
    static bool Completed(const Pull& pull)
    {
        for (int i = 0; i < 1000 && pull.status == STATUS_PENDING; i++) {
            LARGE_INTEGER step;
            step.QuadPart = -kMs;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        return pull.status != STATUS_PENDING;
    }

    std::unique_ptr<BridgeUnderTest> bridge_;
};

TEST_P(BridgeContract, WritesAreQueuedForTheLibraryWhichIsToldTheirKinds)
{
    const Bytes command = Framed(0, Command(1));
    const Bytes copy = Framed(2, Command(2));
    const Bytes message = Framed(0, Answer(3));
    const Bytes messageCopy = Framed(2, Answer(4));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, command));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, copy));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, message));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, messageCopy));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_MODEM_AWAKE, {}));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_MODEM_SLEEP, {}));
    EXPECT_EQ((std::vector<UCHAR>{4, 5, 6, 7, 10, 11}), bridge_->EventKinds());
    EXPECT_EQ(command, bridge_->ReadHostCommand());
    EXPECT_EQ(copy, bridge_->ReadHostCommand());
    EXPECT_EQ(std::nullopt, bridge_->ReadHostCommand());
    EXPECT_EQ(message, bridge_->ReadModemMessage());
    EXPECT_EQ(messageCopy, bridge_->ReadModemMessage());
}

TEST_P(BridgeContract, InputsItCannotQueueAreRefusedAndQueueNothing)
{
    Bytes pastItsEnd = Framed(0, Command(1));
    pastItsEnd[8] += 9; // Length beyond the input
    Bytes oversized = Framed(0, Bytes(0xFFF0, 0));
    struct Case {
        const char* what;
        ULONG code;
        Bytes input;
    };
    const Case cases[] = {
        {"shorter than a header", IOCTL_IHV_WRITE_CID_REQUEST, Bytes(15, 0)},
        {"a Length past the input", IOCTL_IHV_WRITE_CID_REQUEST, pastItsEnd},
        {"a Length past the input", IOCTL_IHV_WRITE_VENDOR_MESSAGE, pastItsEnd},
        {"a Route 1 vendor message below 12 bytes", IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(1, Bytes(11, 0))},
        {"above 0xFFFF bytes", IOCTL_IHV_WRITE_CID_REQUEST, oversized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Write(c.code, c.input));
    }
    EXPECT_EQ(0u, bridge_->Queued());
    EXPECT_TRUE(bridge_->EventKinds().empty());
}

TEST_P(BridgeContract, APullIsHeldUntilThereIsSomethingAndHostAnswersGoFirst)
{
    Pull first;
    SendPull(&first);
    EXPECT_FALSE(Completed(first));
    Bytes request = Command(7);
    std::optional<ULONG> id = bridge_->WriteVendorRequest(request);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(Completed(first));
    EXPECT_EQ(STATUS_SUCCESS, first.status);
    ASSERT_EQ(request.size() + 24, first.information);
    EXPECT_EQ(request.size(), mbim::ReadU32(first.output, 8));
    EXPECT_EQ(*id, TidOf(first.output));

    // Both kinds wait: the host's answer is pulled first, each element whole with its 8 bytes.
    Bytes answer = Answer(3);
    ASSERT_TRUE(bridge_->WriteVendorRequest(Command(8)).has_value());
    ASSERT_TRUE(bridge_->WriteHostAnswer(answer));
    Pull second;
    SendPull(&second);
    ASSERT_TRUE(Completed(second));
    EXPECT_EQ(BRIDGE_STATUS_HOST_ANSWER, second.status);
    ASSERT_EQ(answer.size() + 24, second.output.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), second.output.begin() + 16));
    Pull third;
    SendPull(&third);
    ASSERT_TRUE(Completed(third));
    EXPECT_EQ(STATUS_SUCCESS, third.status);
    EXPECT_EQ(0u, bridge_->Queued());
}

TEST_P(BridgeContract, ACancelledPullLeavesTheQueuesAloneAndALargeElementIsDropped)
{
    Pull cancelled;
    SendPull(&cancelled);
    WdfIoTargetPurge(Target(), WdfIoTargetPurgeIoAndWait);
    ASSERT_TRUE(Completed(cancelled));
    EXPECT_EQ(STATUS_CANCELLED, cancelled.status);
    ASSERT_EQ(STATUS_SUCCESS, WdfIoTargetStart(Target()));

    ASSERT_TRUE(bridge_->WriteHostAnswer(Answer(1, 100)));
    EXPECT_EQ(1u, bridge_->Queued());
    Pull small;
    SendPull(&small, 64);
    ASSERT_TRUE(Completed(small));
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, small.status);
    EXPECT_EQ(0u, small.information);
    EXPECT_EQ(0u, bridge_->Queued());
}

TEST_P(BridgeContract, ScriptedStatusesEndTheWriteOrThePull)
{
    bridge_->FailCidRequests(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(1))));
    EXPECT_EQ(0u, bridge_->Queued());
    for (NTSTATUS status : {(NTSTATUS)0xC0000450L, (NTSTATUS)0xC0000037L, STATUS_UNSUCCESSFUL}) {
        Pull pull;
        SendPull(&pull);
        bridge_->CompletePull(status);
        ASSERT_TRUE(Completed(pull));
        EXPECT_EQ(status, pull.status);
        EXPECT_EQ(0u, pull.information);
    }
}

TEST_P(BridgeContract, TheLibrarysIdsLeaveMappedAndComeBack)
{
    EXPECT_EQ(BRIDGE_TID_COUNTER_START, bridge_->TidCounter());
    // The counter's id, then, while it is taken, the first free one below it.
    EXPECT_EQ(0xFFFFFFFEu, bridge_->WriteVendorRequest(Command(7)));
    EXPECT_EQ(0xFFFFFFFDu, bridge_->WriteVendorRequest(Command(8)));
    EXPECT_EQ(BRIDGE_TID_COUNTER_START, bridge_->TidCounter());

    struct Case {
        const char* what;
        ULONG route;
        ULONG sent;
        ULONG read;
    };
    const Case cases[] = {
        {"mapped back", 1, 0xFFFFFFFE, 7},
        {"the entry went with it", 1, 0xFFFFFFFE, 0},
        {"a copy keeps its id", 2, 0xFFFFFFFD, 0xFFFFFFFD},
        {"unknown", 1, 0x1234, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(c.route, Answer(c.sent), 10)));
        std::optional<Bytes> read = bridge_->ReadModemMessage();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(c.read, TidOf(*read));
    }

    // An id the driver shifted down by 5000 maps back through m + 5000 and lowers the counter.
    bridge_->SetTidCounter(100);
    EXPECT_EQ(100u, bridge_->WriteVendorRequest(Command(9)));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(1, Answer(100u - 5000u), 10)));
    std::optional<Bytes> shifted = bridge_->ReadModemMessage();
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(9u, TidOf(*shifted));
    EXPECT_EQ(100u - 5000u, bridge_->TidCounter());
}

TEST_P(BridgeContract, TheDownwardSearchForAFreeIdIsBounded)
{
    bridge_->SetTidCounter(5000);
    for (ULONG i = 0; i < BRIDGE_TID_SEARCH; i++)
        ASSERT_EQ(5000u - i, bridge_->WriteVendorRequest(Command(i + 1)));
    EXPECT_EQ(std::nullopt, bridge_->WriteVendorRequest(Command(0xABCD)));
}

TEST_P(BridgeContract, AnOpenReadByTheLibraryFlushesWaitingHostTraffic)
{
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, mbim::BuildOpen(1, 4096))));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(2))));
    ASSERT_TRUE(bridge_->WriteHostAnswer(Answer(1)));
    std::optional<Bytes> open = bridge_->ReadHostCommand();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(ULONG(mbim::kOpen), mbim::ReadU32(*open, 16));
    EXPECT_EQ(std::nullopt, bridge_->ReadHostCommand());
    EXPECT_EQ(0u, bridge_->Queued());
}

INSTANTIATE_TEST_SUITE_P(Double, BridgeContract,
                         ::testing::Values(BridgeFactory([] { return std::make_unique<DoubleBridge>(); })));

} // namespace
