// SAR and the platform's device mode on the package's road: the operating system's MBIM host above the
// miniport, the bridge in its host process with the real library image, the booted modem's MBIM
// function answering, and the platform's device-mode driver (the peer) that the library's client finds
// on its own. The host's SAR commands reach the modem through the library; the platform's mode changes
// reach the modem as SAR sets and the host as device-mode indications; the registered network's country
// picks the platform's regulatory mode from the region file beside the bridge's host process.
#include "bridge_road.h"

#include <host/etw.h>
#include <host/pnp.h>
#include <host/utf.h>
#include <wwan_guids.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "sim/peers/device_mode_peer.h"

namespace systemtest
{
namespace
{

using Words = std::vector<uint32_t>;
using Profile = std::pair<uint32_t, uint32_t>; // {SAR table index, device mode}

constexpr uint32_t kCidSar = 4;
constexpr uint32_t kCidDeviceMode = 3;

const mbim::Uuid kSar = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
const mbim::Uuid kOem = mbim::Uuid::FromGuid(MBIM_REVAD_OEM_CUST_SERVICE);

Words ToWords(mbim::View bytes)
{
    Words words;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        words.push_back(mbim::ReadU32(bytes, at));
    return words;
}

mbim::Bytes FromWords(const Words& words)
{
    mbim::Bytes bytes(4 * words.size());
    for (size_t i = 0; i < words.size(); i++)
        mbim::WriteU32(bytes, 4 * i, words[i]);
    return bytes;
}

class SarSystemTest : public BridgeRoad
{
  protected:
    void SetUp() override
    {
        BridgeRoad::SetUp();
        peer_ = std::make_unique<sim::peers::DeviceModePeer>(WWAN_DEVICE_MODE_PEER_IMAGE);
    }
    // The modem's device goes first, so that the library lets go of the platform's driver before it leaves.
    void TearDown() override
    {
        BridgeRoad::TearDown();
        if (host::PnpQueryState(peer_->Instance()) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, peer_->Unplug());
        }
        peer_.reset();
    }

    // The platform reports `data` from the start; the road is up once the library has given the
    // platform's profile to the modem at the modem's OPEN_DONE and keeps the modem's acceptance as its
    // device-mode record. The host attaches once the library holds the report: one taken later, after
    // the OPEN_DONE, would reach the modem as further sets that could land after a test's own. The
    // indication of that first acceptance may come before the library has taken the host's OPEN, which
    // drops it; the record is asked for instead.
    void StartWithPlatform(const CCDDeviceModeData& data)
    {
        host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_VERBOSE);
        TraceWatch buffered({"SAR Data will be buffered"});
        peer_->SetModeData(data);
        ASSERT_EQ(STATUS_SUCCESS, peer_->Plug());
        StartRoad();
        ASSERT_TRUE(WaitFor([&buffered] { return buffered.Seen(0); }, 10 * kSecond));
        Attach();
        const Profile profile{data.sarTableIndex & 0xFF, data.device_Mode};
        ASSERT_TRUE(WaitFor([this, profile] { return Function().SarProfile() == profile; }, 10 * kSecond));
        const Words record{data.device_Mode, profile.first, 0};
        ASSERT_TRUE(WaitFor(
            [this, &record] {
                sim::peers::MbimHost::Answer answer = host_->Command(kOem, kCidDeviceMode, mbim::kQuery, {});
                return answer.status == STATUS_SUCCESS && answer.mbimStatus == 0 && ToWords(answer.information) == record;
            },
            10 * kSecond));
    }

    // Host time passes until the host hears the device-mode indication `record` (other indications are
    // passed over); whether it did.
    bool WaitDeviceMode(const Words& record)
    {
        return host_
            ->WaitIndicationWhere(
                [&](const mbim::Message& m) {
                    return m.service == kOem && m.cid == kCidDeviceMode && ToWords(m.information) == record;
                },
                10 * kSecond)
            .has_value();
    }

    std::unique_ptr<sim::peers::DeviceModePeer> peer_;
};

// The host's SAR set goes to the modem through the library and completes with Status 0; a query answers
// the modem's record as the modem gave it.
TEST_F(SarSystemTest, TheHostsSarCommandsReachTheModem)
{
    StartWithPlatform({1, 0, 0, 3});
    const mbim::Bytes set = FromWords({6, 2});
    EXPECT_TRUE(Done(kSar, kCidSar, mbim::kSet, set).empty());
    EXPECT_EQ(Profile(6, 2), Function().SarProfile());
    EXPECT_EQ(set, Done(kSar, kCidSar, mbim::kQuery));
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// With the host's ids within 1500 of the bridge's, the miniport moves the bridge's id down by 5000 on the
// way to the modem; the modem's answer under the moved id still reaches the library, and the host is
// answered under its own ids. The next command, too, reaches the modem clear of the host's ids.
TEST_F(SarSystemTest, ASarSetNearTheHostsIdsCrossesTheModemUnderTheMovedIdAndIsAnswered)
{
    constexpr uint32_t kBridgeFirst = 0xFFFFFFFE;
    constexpr uint32_t kShift = 5000;
    StartWithPlatform({1, 0, 0, 3});
    // The SAR commands of the library the modem took, by id.
    auto sarIds = [this] {
        std::vector<uint32_t> ids;
        for (const mbim::Bytes& command : Function().Commands())
            if (command.size() >= 40 && std::equal(kSar.bytes.begin(), kSar.bytes.end(), command.begin() + 20) &&
                mbim::ReadU32(command, 36) == kCidSar)
                ids.push_back(mbim::ReadU32(command, 8));
        return ids;
    };
    const size_t before = sarIds().size();
    host_->SetNextTransactionId(kBridgeFirst - 1200);

    const mbim::Bytes set = FromWords({6, 2});
    EXPECT_TRUE(Done(kSar, kCidSar, mbim::kSet, set).empty());
    EXPECT_EQ(Profile(6, 2), Function().SarProfile());
    EXPECT_EQ(set, Done(kSar, kCidSar, mbim::kQuery));
    const std::vector<uint32_t> ids = sarIds();
    ASSERT_EQ(before + 2, ids.size());
    const uint32_t moved = ids[before];
    EXPECT_LE(moved, kBridgeFirst - kShift);
    EXPECT_GT(moved, kBridgeFirst - kShift - 100) << "moved once, from near the bridge's first id";
    EXPECT_LE(ids[before + 1], moved);
    EXPECT_GT(ids[before + 1], moved - 100);
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// A mode change on the platform reaches the modem as a set of its table index; once the modem took it
// the host is told {mode, index, 0}, and a device-mode query answers the same record.
TEST_F(SarSystemTest, APlatformModeChangeReachesTheModemAndTheHost)
{
    StartWithPlatform({1, 0, 0, 3});
    peer_->SetModeData({2, 0, 0, 0x107});
    ASSERT_TRUE(WaitDeviceMode({2, 7, 0}));
    EXPECT_EQ(Profile(7, 2), Function().SarProfile());
    EXPECT_EQ(Words({2, 7, 0}), ToWords(Done(kOem, kCidDeviceMode, mbim::kQuery)));
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// The registered network's country sets the platform's regulatory mode from the region file in the
// bridge host process's current directory.
TEST_F(SarSystemTest, TheRegisteredNetworkSetsThePlatformsRegulatoryMode)
{
    StartWithPlatform({1, 0, 0, 3});
    const std::filesystem::path file = HostDirectoryFile(u"RegionMappingTable.xml");
    ASSERT_FALSE(file.empty());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "<RegionMappingTable>\n"
           "<!-- <Region mcc=\"302\" Country=\"CA\" Regulatory=\"CE\"/> -->\n"
           "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>\n"
           "<Region mcc=\"310\" Country=\"US\" Regulatory=\"FCC\"/>\n"
           "<Region mcc=\"262\" Country=\"DE\" Regulatory=\"CE\"/>\n"
           "</RegionMappingTable>\n";

    struct Step {
        const char16_t* providerId;
        Words modes; // the modes the platform has taken by then
    } steps[] = {{u"302720", {2}}, {u"262010", {2, 1}}};
    for (const Step& step : steps) {
        Function().SetNetwork(3, step.providerId);
        EXPECT_TRUE(WaitFor([this, &step] { return peer_->RegulatoryModes() == step.modes; }, 10 * kSecond))
            << "after " << host::utf::ToUtf8(step.providerId);
    }
}

} // namespace
} // namespace systemtest
