// The translation library's feature handling on the package's road: the operating system's MBIM host
// above the miniport, the bridge in its host process with the real library image, the booted modem's
// MBIM function answering. What the host sees is the library's work on the modem's answers: the rebuilt
// device-services list, the version answers capped or not as the miniport's setting routes them, and
// the LTE attach configuration the modem ends up holding when the APN file overrides the host's.
#include "bridge_road.h"

#include <host/etw.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <wwan_guids.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace systemtest
{
namespace
{

using Cids = std::vector<uint32_t>;
using ServiceList = std::vector<std::pair<mbim::Uuid, Cids>>;

constexpr uint32_t kCidDeviceCaps = mbim::kCidDeviceCaps;
constexpr uint32_t kCidSubscriberReadyStatus = mbim::kCidSubscriberReadyStatus;
constexpr uint32_t kCidHomeProvider = 6;
constexpr uint32_t kCidLteAttachConfig = 3;
constexpr size_t kDataClassAt = 16;

const mbim::Uuid kBasicConnect = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
const mbim::Uuid kExtensions = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
const mbim::Uuid kAuth = mbim::Uuid::FromFields(0x1D2B5FF7, 0x0AA1, 0x48B2, {0xAA, 0x52, 0x50, 0xF1, 0x57, 0x67, 0x17, 0x4E});
const mbim::Uuid kOem = mbim::Uuid::FromGuid(MBIM_REVAD_OEM_CUST_SERVICE);

// Where the library reads its setting of the authentication service.
constexpr std::u16string_view kAkapKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters";

mbim::Bytes BuildServices(const ServiceList& services)
{
    mbim::InfoBuilder list(8 + 8 * services.size());
    list.U32(0, uint32_t(services.size()));
    for (size_t i = 0; i < services.size(); i++) {
        const Cids& cids = services[i].second;
        mbim::InfoBuilder element(28 + 4 * cids.size());
        element.Uuid(0, services[i].first);
        element.U32(24, uint32_t(cids.size()));
        for (size_t c = 0; c < cids.size(); c++)
            element.U32(28 + 4 * c, cids[c]);
        list.Data(8 + 8 * i, element.Take());
    }
    return list.Take();
}

// The services and CIDs of a DEVICE_SERVICES answer; none when an element lies outside it.
std::optional<ServiceList> ParseServices(mbim::View info)
{
    ServiceList services;
    const uint32_t count = mbim::ReadU32(info, 0);
    if (info.size() < 8 || count > (info.size() - 8) / 8)
        return std::nullopt;
    for (uint32_t i = 0; i < count; i++) {
        std::optional<mbim::View> element = mbim::ReadPair(info, 8 + 8 * i);
        if (!element || element->size() < 28)
            return std::nullopt;
        mbim::Uuid uuid;
        std::copy(element->begin(), element->begin() + 16, uuid.bytes.begin());
        const uint32_t cidCount = mbim::ReadU32(*element, 24);
        if (cidCount > (element->size() - 28) / 4)
            return std::nullopt;
        Cids cids;
        for (uint32_t c = 0; c < cidCount; c++)
            cids.push_back(mbim::ReadU32(*element, 28 + 4 * c));
        services.emplace_back(uuid, cids);
    }
    return services;
}

class FeatureHandlersSystemTest : public BridgeRoad
{
  protected:
    // The downgrade setting is the miniport's, read from its driver key at device add: it is written as
    // an installation leaves it, into the driver key the instance is given before the device arrives.
    NTSTATUS Install(std::u16string_view hardwareId) override
    {
        NTSTATUS status = BridgeRoad::Install(hardwareId);
        if (!NT_SUCCESS(status) || !downgrade_)
            return status;
        const std::u16string driver = u"{4d36e972-e325-11ce-bfc1-08002be10318}\\0000";
        status = host::RegistrySetString(std::u16string(host::kEnumKey) + u"\\" + std::u16string(kModemInstance),
                                         u"Driver", driver);
        if (NT_SUCCESS(status))
            status = host::RegistrySetDword(std::u16string(host::kClassKey) + u"\\" + driver,
                                            u"WwanMbimVersionDowngrade", *downgrade_);
        return status;
    }

    // The commands of (service, cid) the modem took.
    std::vector<mbim::Bytes> ModemTook(const mbim::Uuid& service, uint32_t cid)
    {
        std::vector<mbim::Bytes> took;
        for (const mbim::Bytes& command : Function().Commands()) {
            if (command.size() >= 40 && std::equal(service.bytes.begin(), service.bytes.end(), command.begin() + 20) &&
                mbim::ReadU32(command, 36) == cid)
                took.push_back(command);
        }
        return took;
    }

    std::optional<ULONG> downgrade_;
};

// The modem's own list reaches the host with the package's services added, CID 3 added to the OEM
// service and, with DisableAKAP set, the authentication service's CID 2 gone; the modem is asked once,
// by the library.
class DeviceServices : public FeatureHandlersSystemTest, public ::testing::WithParamInterface<std::optional<ULONG>>
{
};

TEST_P(DeviceServices, TheHostSeesTheRebuiltList)
{
    const std::optional<ULONG> disableAkap = GetParam();
    if (disableAkap) {
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", *disableAkap));
    }
    StartReady();
    const ServiceList modemList = {{kBasicConnect, {1, 2, 3}}, {kAuth, {1, 2, 3}}, {kOem, {50}}};
    sim::modem::MbimFunction::Script script;
    script.status = 0;
    script.information = BuildServices(modemList);
    Function().SetScript(kBasicConnect, mbim::kCidDeviceServices, script);

    constexpr uint32_t kHostId = 0x100;
    host_->SetNextTransactionId(kHostId);
    mbim::Bytes information = Done(kBasicConnect, mbim::kCidDeviceServices, mbim::kQuery);
    const Cids auth = disableAkap == 1u ? Cids{1, 3} : Cids{1, 2, 3};
    const ServiceList expected = {{kBasicConnect, {1, 2, 3}},
                                  {kAuth, auth},
                                  {kOem, {50, 3}},
                                  {mbim::Uuid::FromGuid(MBIM_MODEM_VENDOR_SERVICE), {1, 2, 3, 4, 7, 8, 9}},
                                  {mbim::Uuid::FromGuid(MBIM_COM_PLUG_SERVICE), {1}},
                                  {mbim::Uuid::FromGuid(MBIM_COM_PERSIST_SERVICE), {1}}};
    EXPECT_EQ(std::optional<ServiceList>(expected), ParseServices(information));

    std::vector<mbim::Bytes> took = ModemTook(kBasicConnect, mbim::kCidDeviceServices);
    ASSERT_EQ(1u, took.size());
    EXPECT_EQ(uint32_t(mbim::kQuery), mbim::ReadU32(took[0], 40));
    EXPECT_NE(kHostId, mbim::ReadU32(took[0], 8)) << "the library's own query, under the bridge's id";
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

INSTANTIATE_TEST_SUITE_P(FeatureHandlersSystemTest, DeviceServices,
                         ::testing::Values(std::nullopt, std::optional<ULONG>(0), std::optional<ULONG>(1)),
                         [](const ::testing::TestParamInfo<std::optional<ULONG>>& info) {
                             return info.param ? "DisableAKAP" + std::to_string(*info.param) : std::string("NoSetting");
                         });

// Without the downgrade the host gets the modem's own VERSION and DEVICE_CAPS; with it the library
// answers them, the extension release capped at 3.0 on the way to the modem and back, the data classes
// forced.
struct VersionCase {
    ULONG downgrade;
    uint16_t modemSaw;  // the extension release in the VERSION the modem took
    uint16_t hostGot;   // and in the answer the host got
    uint32_t dataClass; // DEVICE_CAPS's, as the host got it
};

class VersionAndCaps : public FeatureHandlersSystemTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(VersionAndCaps, FollowTheDowngradeSetting)
{
    const VersionCase c = GetParam();
    downgrade_ = c.downgrade;
    host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_VERBOSE);
    StartReady();
    ASSERT_EQ(c.downgrade, Mbb()->WwanMbimVersionDowngrade);
    Function().SetExtendedVersion(0x0400);
    Function().SetDataClass(0x3C);

    // Answered by the modem, both still reach the library as copies of the answers: it learns the
    // modem's release and its firmware from them.
    TraceWatch libraryLearnt({"mdmMbimExtReleaseVersion is 4.0", "firmware SIMMODEM_FW"});
    const mbim::Bytes hostVersion = {0x00, 0x01, 0x00, 0x04};
    EXPECT_EQ((mbim::Bytes{0x00, 0x01, uint8_t(c.hostGot), uint8_t(c.hostGot >> 8)}),
              Done(kExtensions, mbim::kCidVersion, mbim::kQuery, hostVersion));
    EXPECT_EQ(std::make_pair(uint16_t(0x0100), c.modemSaw), Function().VersionReceived());

    mbim::Bytes caps = Done(kBasicConnect, kCidDeviceCaps, mbim::kQuery);
    ASSERT_GE(caps.size(), kDataClassAt + 4);
    EXPECT_EQ(c.dataClass, mbim::ReadU32(caps, kDataClassAt));
    if (c.downgrade == 0) {
        EXPECT_TRUE(WaitFor([&libraryLearnt] { return libraryLearnt.Seen(0) && libraryLearnt.Seen(1); }, 5 * kSecond));
    }
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

INSTANTIATE_TEST_SUITE_P(FeatureHandlersSystemTest, VersionAndCaps,
                         ::testing::Values(VersionCase{0, 0x0400, 0x0400, 0x3C},
                                           VersionCase{1, 0x0300, 0x0300, 0x800000FC}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return "Downgrade" + std::to_string(info.param.downgrade);
                         });

// The APN file: one entry, its home context's access string `apn`, the partner's and the others' with a suffix.
std::string ApnFile(const std::string& entryAttributes, const std::string& apn)
{
    std::string contexts;
    const std::pair<std::string, std::string> kinds[] = {
        {"ConnectionInfoHome", ""}, {"ConnectionInfoPartner", "-p"}, {"ConnectionInfoNonPartner", "-n"}};
    for (const auto& [name, suffix] : kinds)
        contexts += "<" + name + " IPType=\"IPV4\" Source=\"User\" AccessString=\"" + apn + suffix +
                    "\" UserName=\"\" Password=\"\" Compression=\"True\" Auth=\"CHAP\"></" + name + ">";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Configuration><APNDB_Global " + entryAttributes + ">" +
           contexts + "</APNDB_Global></Configuration>";
}

// The library learns the SIM and the home network from the host's own queries (copies of the modem's
// answers); an LTE attach set with an empty home APN then takes the contexts of the APN file in the
// bridge host process's current directory when the file knows the SIM or its network, and goes to the
// modem as the host sent it when not.
TEST_F(FeatureHandlersSystemTest, TheModemHoldsTheApnFilesAttachConfiguration)
{
    // The copies reach the library after the host has its answers: the library's trace tells when it
    // has taken the SIM's ICCID (written out with its UTF-16 zero bytes as spaces) and the network.
    host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_VERBOSE);
    StartReady();
    Function().SetHomeProvider(u"310260");
    TraceWatch learnt({"print_line : 8 9 0 0 1 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4", "home plmn 310260"});
    Done(kBasicConnect, kCidSubscriberReadyStatus, mbim::kQuery);
    Done(kBasicConnect, kCidHomeProvider, mbim::kQuery);
    ASSERT_TRUE(WaitFor([&learnt] { return learnt.Seen(0) && learnt.Seen(1); }, 5 * kSecond));

    const std::filesystem::path file = HostDirectoryFile(u"sorvanta_global_configuration.xml");
    ASSERT_FALSE(file.empty());

    const mbim::Bytes set = LteAttachSet({u"", u"roam", u"other"});
    struct Case {
        const char* what;
        std::string entry;
        bool overridden;
    } cases[] = {
        {"the SIM's range", "Low=\"89001012345678901230\" High=\"89001012345678901239\"", true},
        {"the home network", "Low=\"\" High=\"\" MccMnc=\"310260\"", true},
        {"neither", "Low=\"\" High=\"\" MccMnc=\"310410\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << ApnFile(c.entry, "file");
        Done(kExtensions, kCidLteAttachConfig, mbim::kSet, set);
        const mbim::Bytes held = Function().LteAttachConfigSet();
        if (!c.overridden) {
            EXPECT_EQ(set, held);
            continue;
        }
        ASSERT_GE(held.size(), 8u);
        EXPECT_EQ(0u, mbim::ReadU32(held, 0)) << "Operation";
        ASSERT_EQ(3u, mbim::ReadU32(held, 4));
        const std::u16string apns[] = {u"file", u"file-p", u"file-n"};
        for (uint32_t i = 0; i < 3; i++) {
            std::optional<mbim::View> context = mbim::ReadPair(held, 8 + 8 * i);
            ASSERT_TRUE(context.has_value()) << i;
            EXPECT_EQ(i, mbim::ReadU32(*context, 4)) << "Roaming of " << i;
            EXPECT_EQ(std::optional<std::u16string>(apns[i]), mbim::ReadString(*context, 12)) << i;
        }
    }
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

} // namespace
} // namespace systemtest
