// The bridge's IOCTL contract toward the modem driver above it, written once for every bridge that meets
// it: a factory gives the bridge under test (its filter's installation and its library side), and a plain
// function driver above it sends what the modem driver would. Each executable that includes this header
// instantiates the suite with its bridges.
#pragma once

#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <wdf.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "bridge_top.h"
#include "plain_device.h"
#include "sim/mbim/mbim.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace bridgecontract
{

using bridgetop::Bytes;
using bridgetop::Framed;
using bridgetop::Pull;
namespace mbim = sim::mbim;

constexpr std::u16string_view kHardwareId = u"TEST\\BRIDGECONTRACT";
constexpr std::u16string_view kInstance = u"TEST\\BRIDGECONTRACT\\0";

// A bridge as the contract sees it: the filter below the driver and the library's side of it.
class BridgeUnderTest
{
  public:
    virtual ~BridgeUnderTest() = default;
    // Writes what the installation of the bridge below `topService` would, for `hardwareId`.
    virtual NTSTATUS Install(std::u16string_view hardwareId, std::u16string_view topService) = 0;
    // The device started: the library side is ready to be told of messages.
    virtual void Started() {}
    // Before the device is added: the library cannot be told of messages until OpenLibrary (a bridge
    // that hosts it: its session is not open yet). OpenLibrary returns once it can.
    virtual void CloseLibrary() = 0;
    virtual void OpenLibrary() = 0;
    // Elements are read whole (header, message, 8 bytes).
    virtual std::optional<Bytes> ReadHostCommand() = 0;
    virtual std::optional<Bytes> ReadModemMessage() = 0;
    virtual bool WriteHostAnswer(const Bytes& message) = 0;
    // The bridge id the request left with; none when it was refused.
    virtual std::optional<ULONG> WriteVendorRequest(const Bytes& message) = 0;
    virtual std::vector<UCHAR> EventKinds() const = 0;
    // Whether the statuses of the next write or pull can be scripted (a double's); a real bridge has
    // statuses of its own.
    virtual bool Scriptable() const { return false; }
    virtual void FailCidRequests(NTSTATUS) {}
    virtual void CompletePull(NTSTATUS) {}
};

using BridgeFactory = std::function<std::unique_ptr<BridgeUnderTest>()>;

// A suite parameter: the bridge's name (the test names end with it) and its factory.
struct Bridge {
    std::string name;
    BridgeFactory make;
};
inline void PrintTo(const Bridge& bridge, std::ostream* out)
{
    *out << bridge.name;
}
inline std::string BridgeName(const ::testing::TestParamInfo<Bridge>& info)
{
    return info.param.name;
}

class BridgeContract : public ::testing::TestWithParam<Bridge>
{
  protected:
    void SetUp() override
    {
        plaindevice::g_added = nullptr;
        bridge_ = GetParam().make();
        host::DriverRegisterBuiltin(u"BridgeContractTop", plaindevice::Entry);
        ASSERT_EQ(STATUS_SUCCESS, bridge_->Install(kHardwareId, u"BridgeContractTop"));
        if (libraryClosed_)
            bridge_->CloseLibrary();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({std::u16string(kInstance), {std::u16string(kHardwareId)}, {}}));
        ASSERT_NE(nullptr, plaindevice::g_added);
        if (!libraryClosed_)
            bridge_->Started();
    }
    void TearDown() override
    {
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
        bridge_.reset();
    }

    static WDFIOTARGET Target() { return WdfDeviceGetIoTarget(plaindevice::g_added); }
    static NTSTATUS Write(ULONG code, const Bytes& input) { return bridgetop::Write(Target(), code, input); }
    static void SendPull(Pull* pull, ULONG size = bridgetop::kPullSize)
    {
        ASSERT_TRUE(bridgetop::SendPull(Target(), pull, size));
    }
    static bool Completed(const Pull& pull) { return bridgetop::Completed(pull); }
    // Cancels what is held below the driver and lets its target send again.
    static void Purge()
    {
        WdfIoTargetPurge(Target(), WdfIoTargetPurgeIoAndWait);
        ASSERT_EQ(STATUS_SUCCESS, WdfIoTargetStart(Target()));
    }
    // Nothing waits for the driver or the library: reads find nothing and a pull stays held.
    void ExpectNothingQueued()
    {
        EXPECT_EQ(std::nullopt, bridge_->ReadHostCommand());
        EXPECT_EQ(std::nullopt, bridge_->ReadModemMessage());
        Pull pull;
        SendPull(&pull);
        EXPECT_FALSE(Completed(pull));
        Purge();
        ASSERT_TRUE(Completed(pull));
        EXPECT_EQ(STATUS_CANCELLED, pull.status);
    }

    static Bytes Command(ULONG tid, ULONG cid = 7)
    {
        return mbim::BuildCommand(tid, mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), cid, mbim::kQuery, Bytes(4, 0));
    }
    static Bytes Answer(ULONG tid, size_t info = 4)
    {
        return mbim::BuildCommandDone(tid, mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE), 4, 0, Bytes(info, 0));
    }
    static ULONG TidOf(const Bytes& element) { return mbim::ReadU32(element, 24); }

    std::unique_ptr<BridgeUnderTest> bridge_;
    bool libraryClosed_ = false;
};

// The same bridges, started while the library cannot be told of messages yet.
class BridgeContractBeforeTheLibrary : public BridgeContract
{
  protected:
    void SetUp() override
    {
        libraryClosed_ = true;
        BridgeContract::SetUp();
    }
};

// Each executable instantiates both suites for its bridges (a ::testing::Values of Bridge).
#define BRIDGE_CONTRACT_INSTANTIATE(prefix, bridges)                                                         \
    INSTANTIATE_TEST_SUITE_P(prefix, BridgeContract, bridges, BridgeName);                                   \
    INSTANTIATE_TEST_SUITE_P(prefix, BridgeContractBeforeTheLibrary, bridges, BridgeName)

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
    std::vector<UCHAR> kinds = bridge_->EventKinds();
    // A bridge may also signal the oldest waiting modem message again at each power notice.
    if (kinds.size() > 4)
        kinds.erase(std::remove_if(kinds.begin() + 4, kinds.end(),
                                   [](UCHAR k) { return k == EventKindModemMessage || k == EventKindModemMessageCopy; }),
                    kinds.end());
    EXPECT_EQ((std::vector<UCHAR>{4, 5, 6, 7, 10, 11}), kinds);
    EXPECT_EQ(command, bridge_->ReadHostCommand());
    EXPECT_EQ(copy, bridge_->ReadHostCommand());
    EXPECT_EQ(std::nullopt, bridge_->ReadHostCommand());
    std::optional<Bytes> first = bridge_->ReadModemMessage();
    std::optional<Bytes> second = bridge_->ReadModemMessage();
    ASSERT_TRUE(first && second);
    // A bridge that signals waiting messages again rotates them: both arrive, in some order.
    EXPECT_TRUE((*first == message && *second == messageCopy) || (*first == messageCopy && *second == message));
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
    EXPECT_TRUE(bridge_->EventKinds().empty());
    ExpectNothingQueued();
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
    EXPECT_EQ(STATUS_IHV_HOST_ANSWER, second.status);
    ASSERT_EQ(answer.size() + 24, second.output.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), second.output.begin() + 16));
    Pull third;
    SendPull(&third);
    ASSERT_TRUE(Completed(third));
    EXPECT_EQ(STATUS_SUCCESS, third.status);
    ExpectNothingQueued();
}

TEST_P(BridgeContract, ACancelledPullLeavesTheQueuesAloneAndALargeElementIsDropped)
{
    Pull cancelled;
    SendPull(&cancelled);
    Purge();
    ASSERT_TRUE(Completed(cancelled));
    EXPECT_EQ(STATUS_CANCELLED, cancelled.status);
    EXPECT_EQ(1, cancelled.completions);

    ASSERT_TRUE(bridge_->WriteHostAnswer(Answer(1, 100)));
    Pull small;
    SendPull(&small, 64);
    ASSERT_TRUE(Completed(small));
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, small.status);
    EXPECT_EQ(0u, small.information);
    ExpectNothingQueued();
}

TEST_P(BridgeContract, ScriptedStatusesEndTheWriteOrThePull)
{
    if (!bridge_->Scriptable())
        GTEST_SKIP() << "the bridge's statuses are its own";
    bridge_->FailCidRequests(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(1))));
    EXPECT_EQ(std::nullopt, bridge_->ReadHostCommand());
    for (NTSTATUS status : {STATUS_IHV_BRIDGE_GONE, STATUS_IHV_BRIDGE_CLOSED, STATUS_UNSUCCESSFUL}) {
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
    // The counter's id, then, while it is taken, the first free one below it.
    EXPECT_EQ(BRIDGE_TID_COUNTER_START, bridge_->WriteVendorRequest(Command(7)));
    EXPECT_EQ(BRIDGE_TID_COUNTER_START - 1, bridge_->WriteVendorRequest(Command(8)));

    struct Case {
        const char* what;
        ULONG route;
        ULONG sent;
        ULONG read;
    };
    const Case cases[] = {
        {"mapped back", 1, BRIDGE_TID_COUNTER_START, 7},
        {"the entry went with it", 1, BRIDGE_TID_COUNTER_START, 0},
        {"a copy keeps its id", 2, BRIDGE_TID_COUNTER_START - 1, BRIDGE_TID_COUNTER_START - 1},
        {"unknown", 1, 0x1234, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(c.route, Answer(c.sent), 10)));
        std::optional<Bytes> read = bridge_->ReadModemMessage();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(c.read, TidOf(*read));
    }

    // An id the driver shifted down by 5000 maps back through m + 5000 and moves the counter down by as
    // much, so the next request leaves 5000 lower.
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE,
                                    Framed(1, Answer(BRIDGE_TID_COUNTER_START - 1 - BRIDGE_TID_SHIFT), 10)));
    std::optional<Bytes> shifted = bridge_->ReadModemMessage();
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(8u, TidOf(*shifted));
    EXPECT_EQ(BRIDGE_TID_COUNTER_START - BRIDGE_TID_SHIFT, bridge_->WriteVendorRequest(Command(9)));
}

TEST_P(BridgeContract, TheDownwardSearchForAFreeIdIsBounded)
{
    for (ULONG i = 0; i < BRIDGE_TID_SEARCH; i++)
        ASSERT_EQ(BRIDGE_TID_COUNTER_START - i, bridge_->WriteVendorRequest(Command(i + 1)));
    EXPECT_EQ(std::nullopt, bridge_->WriteVendorRequest(Command(0xABCD)));
}

// The library reading the host's OPEN late (the host had its OPEN_DONE from the modem and went on): the
// answers not yet pulled are stale and go, the commands the host sent after its OPEN stay to be served.
TEST_P(BridgeContract, AnOpenReadByTheLibraryDropsUnpulledAnswersAndKeepsTheCommandsBehindIt)
{
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, mbim::BuildOpen(1, 4096))));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(2))));
    ASSERT_TRUE(bridge_->WriteHostAnswer(Answer(1)));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(3))));
    std::optional<Bytes> open = bridge_->ReadHostCommand();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(ULONG(mbim::kOpen), mbim::ReadU32(*open, 16));
    for (ULONG tid : {2u, 3u}) {
        std::optional<Bytes> command = bridge_->ReadHostCommand();
        ASSERT_TRUE(command.has_value()) << tid;
        EXPECT_EQ(tid, TidOf(*command));
    }
    ExpectNothingQueued();
}

// The library reads one element, the oldest, per record and acts on it as the record's kind says. What
// came before it could be told (the host's OPEN and the commands it sent at once, a modem message) is
// told in the order it came once it can, one record each, so the OPEN read late leaves nothing behind:
// every command is read under its own kind and answered, with no later host command needed.
TEST_P(BridgeContractBeforeTheLibrary, WhatCameFirstIsToldInOrderOnceTheLibraryCanBeAndAllOfItIsServed)
{
    const Bytes open = Framed(2, mbim::BuildOpen(1, 4096));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, open));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(2))));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Command(3))));
    EXPECT_EQ(STATUS_SUCCESS, Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(2, Answer(1))));
    EXPECT_TRUE(bridge_->EventKinds().empty());

    bridge_->OpenLibrary();
    ASSERT_EQ((std::vector<UCHAR>{EventKindHostCommandAlsoToModem, EventKindHostCommand, EventKindHostCommand,
                                  EventKindModemMessageCopy}),
              bridge_->EventKinds());
    EXPECT_EQ(open, bridge_->ReadHostCommand());
    for (ULONG tid : {2u, 3u}) {
        std::optional<Bytes> command = bridge_->ReadHostCommand();
        ASSERT_TRUE(command.has_value()) << tid;
        EXPECT_EQ(ULONG(TransportRouteBridge), mbim::ReadU32(*command, 0));
        EXPECT_EQ(tid, TidOf(*command));
        ASSERT_TRUE(bridge_->WriteHostAnswer(Answer(tid)));
        Pull answer;
        SendPull(&answer);
        ASSERT_TRUE(Completed(answer));
        EXPECT_EQ(STATUS_IHV_HOST_ANSWER, answer.status);
        EXPECT_EQ(tid, TidOf(answer.output));
    }
    std::optional<Bytes> copy = bridge_->ReadModemMessage();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(1u, TidOf(*copy));
    ExpectNothingQueued();
}

} // namespace bridgecontract
