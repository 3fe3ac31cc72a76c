// The whole road of a bridge command: the operating system's MBIM host, the miniport on the booted
// modem, the bridge driver below it in its host process and the real translation library loaded there.
// A host command of a bridge route goes host -> miniport -> bridge -> library -> bridge -> miniport ->
// host and is answered once, under the host's TransactionId.
#include "system_rig.h"

#include <host/files.h>
#include <host/process.h>
#include <host/trace.h>
#include <host/umdf.h>
#include <wwan_guids.h>

#include "IpcContext.h"
#include "MbbDevice.h"
#include "ostravel_install.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;

constexpr LONGLONG kSecond = Milliseconds(1000);
constexpr uint32_t kCidLteAttachConfig = 3;
constexpr uint32_t kStatusInvalidParameters = 21;

class BridgeRoad : public SystemRig
{
  protected:
    NTSTATUS Install(std::u16string_view hardwareId) override
    {
        EXPECT_FALSE(ostraveltest::PlaceLibrary(WWAN_SORVANTA_IMAGE).empty());
        EXPECT_EQ(STATUS_SUCCESS, ostraveltest::RegisterService(WWAN_OSTRAVEL_IMAGE));
        return host::umdf::InstallLowerFilter(hardwareId, u"Taluvo", ostraveltest::kService);
    }
    void TearDown() override
    {
        host_.reset();
        SystemRig::TearDown();
    }

    // The modem ready, the miniport's pull thread running and the library's session open; then the host
    // attaches (its OPEN goes to the modem and, as a copy, to the library).
    void StartReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            20 * kSecond));
        ASSERT_NE(nullptr, host::umdf::HostProcessOf(kModemInstance));
        Attach();
    }
    // Once the library's session is open: an OPEN copy that reached the bridge before would wait
    // unannounced, and the library reading it late would drop the host commands queued after it.
    void Attach()
    {
        ASSERT_TRUE(WaitFor([] { return host::TraceFind("library open: session").size() > opens_; }, 5 * kSecond));
        opens_ = host::TraceFind("library open: session").size();
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
        // The library reads the OPEN's copy and drops every host message queued behind it: commands are
        // sent once it has.
        ASSERT_TRUE(WaitFor([] { return host::TraceFind("host OPEN read").size() > reads_; }, 5 * kSecond));
        reads_ = host::TraceFind("host OPEN read").size();
    }

    host::FilesTemporarySandbox sandbox_;
    std::unique_ptr<sim::peers::MbimHost> host_;
    static inline size_t opens_ = 0;
    static inline size_t reads_ = 0;
};

TEST_F(BridgeRoad, ABridgeCommandIsAnsweredOnceByTheLibraryThroughBothDrivers)
{
    StartReady();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        sim::peers::MbimHost::Answer answer =
            host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kCidLteAttachConfig, mbim::kSet, {});
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(uint32_t(mbim::kCommandDone), answer.type);
        EXPECT_EQ(kStatusInvalidParameters, answer.mbimStatus);
    }
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// The bridge's host process ending fails the miniport's pull; the miniport has its function reset, and
// the stack comes back with a new host process on which the road works again.
TEST_F(BridgeRoad, TheBridgesHostProcessEndingResetsTheFunctionAndTheRoadComesBack)
{
    StartReady();
    std::shared_ptr<host::Process> first = host::umdf::HostProcessOf(kModemInstance);
    ASSERT_EQ(STATUS_SUCCESS, host::umdf::HostProcessEnd(kModemInstance));
    ASSERT_TRUE(WaitFor(
        [&first] {
            std::shared_ptr<host::Process> now = host::umdf::HostProcessOf(kModemInstance);
            return now != nullptr && now != first && Device() != nullptr &&
                   GetIpcContext(Device())->State == IpcModemStateReady && Mbb()->CidThread != nullptr;
        },
        30 * kSecond));
    Attach();
    sim::peers::MbimHost::Answer answer =
        host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kCidLteAttachConfig, mbim::kSet, {});
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(kStatusInvalidParameters, answer.mbimStatus);
}

} // namespace
} // namespace systemtest
