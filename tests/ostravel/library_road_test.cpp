// The bridge with the real translation library in its host process: host commands of a bridge route go
// from the modem driver's writes through the bridge into the library, and the library's answers come back
// through the bridge to the modem driver's pull, under the host's TransactionId.
#include "ostravel_rig.h"

#include <host/trace.h>
#include <wwan_guids.h>

#include "sim/mbim/mbim.h"

namespace
{

using namespace ostraveltest;
using bridgetop::Framed;
using bridgetop::Pull;
namespace mbim = sim::mbim;

constexpr uint32_t kLteAttachConfig = 3;
constexpr uint32_t kStatusInvalidParameters = 21;

class LibraryRoad : public ::testing::Test
{
  protected:
    LibraryRoad() : rig_(WWAN_SORVANTA_IMAGE) {}
    void SetUp() override
    {
        host::TraceClear(); // an earlier test's open is not this one's
        ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
        ASSERT_TRUE(WaitFor([] { return !host::TraceFind("library open: session").empty(); }, 5000));
    }
  public:
    // The next answer for the host the library sent, as the modem driver pulls it.
    static std::optional<Bytes> PullAnswer()
    {
        Pull pull;
        if (!bridgetop::SendPull(Rig::Target(), &pull))
            return std::nullopt;
        if (!bridgetop::Completed(pull)) {
            WdfIoTargetPurge(Rig::Target(), WdfIoTargetPurgeIoAndWait);
            WdfIoTargetStart(Rig::Target());
            bridgetop::Completed(pull);
            return std::nullopt;
        }
        if (pull.status != STATUS_IHV_HOST_ANSWER || pull.output.size() < 16)
            return std::nullopt;
        return Bytes(pull.output.begin() + 16, pull.output.begin() + 16 + mbim::ReadU32(pull.output, 8));
    }

  protected:
    Rig rig_;
};

// The host's OPEN reaches the library as the copy of what went to the modem; whatever the library
// answers to it is taken off the road.
void OpenFromHost()
{
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, mbim::BuildOpen(1, 4096))));
    WaitFor([] { return false; }, 50);
    while (LibraryRoad::PullAnswer().has_value()) {
    }
}

// A set without the payload it needs: the library's front refuses it with invalid parameters.
NTSTATUS SendUnservableSet(ULONG tid)
{
    Bytes command =
        mbim::BuildCommand(tid, mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kLteAttachConfig, mbim::kSet, {});
    return Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, command, 0));
}

void ExpectRefusal(const Bytes& answer, ULONG tid)
{
    EXPECT_EQ(uint32_t(mbim::kCommandDone), mbim::ReadU32(answer, 0));
    EXPECT_EQ(tid, mbim::ReadU32(answer, 8));
    EXPECT_EQ(kLteAttachConfig, mbim::ReadU32(answer, 36));
    EXPECT_EQ(kStatusInvalidParameters, mbim::ReadU32(answer, 40));
}

TEST_F(LibraryRoad, AHostCommandOfABridgeRouteIsAnsweredOnceByTheLibraryUnderTheHostsId)
{
    OpenFromHost();
    ASSERT_EQ(STATUS_SUCCESS, SendUnservableSet(0x1234));
    std::optional<Bytes> answer;
    ASSERT_TRUE(WaitFor([&answer] { return (answer = PullAnswer()).has_value(); }, 50));
    ExpectRefusal(*answer, 0x1234);
    EXPECT_EQ(std::nullopt, PullAnswer());
}

TEST_F(LibraryRoad, WhileModemIoSleepsTheLibrarysAnswerWaitsForTheAwakeNotice)
{
    OpenFromHost();
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_MODEM_SLEEP, {}));
    ASSERT_EQ(STATUS_SUCCESS, SendUnservableSet(0x2345));
    EXPECT_EQ(std::nullopt, PullAnswer());
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_MODEM_AWAKE, {}));
    std::optional<Bytes> answer;
    ASSERT_TRUE(WaitFor([&answer] { return (answer = PullAnswer()).has_value(); }, 50));
    ExpectRefusal(*answer, 0x2345);
}

// The library's session not open yet: the recording library holds the first open and passes every call
// on to the real library, placed beside it.
class LibraryRoadBeforeTheSession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host::TraceClear();
        ASSERT_FALSE(
            sim::install::PlaceBridgeLibrary(WWAN_SORVANTA_IMAGE, recording::kForwardedLibrary).empty());
        {
            std::lock_guard<std::mutex> guard(rig_.Library().lock);
            rig_.Library().forwardTo = sim::install::BridgeLibraryPath(recording::kForwardedLibrary);
            rig_.Library().holdOpen = true;
        }
        ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    }
    void OpenSession()
    {
        {
            std::lock_guard<std::mutex> guard(rig_.Library().lock);
            rig_.Library().holdOpen = false;
        }
        ASSERT_TRUE(WaitFor([] { return !host::TraceFind("library open: session").empty(); }, 5000));
    }

    Rig rig_;
};

// The host's OPEN and the commands it sent at once waited for the library's session: once it opens,
// the library reads each under its own record and answers every command once, with no later host
// command to bring them out.
TEST_F(LibraryRoadBeforeTheSession, TheOpenAndTheCommandsThatCameFirstAreAllAnswered)
{
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, mbim::BuildOpen(1, 4096))));
    const ULONG tids[] = {0x11, 0x12};
    for (ULONG tid : tids)
        ASSERT_EQ(STATUS_SUCCESS, SendUnservableSet(tid));
    OpenSession();
    for (ULONG tid : tids) {
        std::optional<Bytes> answer = LibraryRoad::PullAnswer();
        ASSERT_TRUE(answer.has_value()) << tid;
        ExpectRefusal(*answer, tid);
    }
    EXPECT_EQ(std::nullopt, LibraryRoad::PullAnswer());
}

} // namespace
