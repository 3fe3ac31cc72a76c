// The COM child bus on the booted modem: children plugged and ejected by the operating system's MBIM
// host through the driver's COM-function service, the port driver's peer installed on them by
// hardware id, and bytes an application writes on a child's port going to the modem's port and its
// answer pushed back up.
#include "system_rig.h"

#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>
#include <wwan_guids.h>

#include <optional>
#include <vector>

#include "ComBus.h"
#include "MbbDevice.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/com_peer.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;
using Bytes = std::vector<UCHAR>;

constexpr LONGLONG kSecond = Milliseconds(1000);
const std::u16string kSapLog = u"PCI\\VID_8087&PID_0B5F";

class ComChild : public SystemRig
{
  protected:
    void SetUp() override
    {
        SystemRig::SetUp();
        peer_ = std::make_unique<sim::peers::ComPeer>(std::vector<std::u16string>{kSapLog});
    }

    void TearDown() override
    {
        host_.reset();
        SystemRig::TearDown();
    }

    void StartReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            20 * kSecond));
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    }

    // The COM-function service: SET (plug 1, eject 0) or QUERY of the functions in `mask`; the value the
    // answer carries.
    std::optional<ULONG> ComService(uint32_t type, ULONG mask, ULONG value)
    {
        Bytes payload(8, 0);
        mbim::WriteU32(payload, 0, mask);
        mbim::WriteU32(payload, 4, value);
        auto answer = host_->Command(mbim::Uuid::FromGuid(MBIM_COM_PLUG_SERVICE), 0, type, payload);
        if (answer.status != STATUS_SUCCESS || answer.mbimStatus != 0)
            return std::nullopt;
        return answer.information.size() >= 8 ? mbim::ReadU32(answer.information, 4) : 0;
    }

    static std::vector<host::PnpDeviceView> Children(const std::u16string& hardwareId)
    {
        std::vector<host::PnpDeviceView> found;
        for (auto& device : host::PnpDevices())
            if (!device.hardwareIds.empty() && device.hardwareIds[0] == hardwareId)
                found.push_back(device);
        return found;
    }

    static bool Started(const std::u16string& hardwareId)
    {
        auto children = Children(hardwareId);
        return children.size() == 1 && children[0].state == host::PnpState::Started;
    }

    std::unique_ptr<sim::peers::ComPeer> peer_;
    std::unique_ptr<sim::peers::MbimHost> host_;
};

TEST_F(ComChild, TheMbimServicePlugsAndEjectsAChildWhosePortCarriesBytesBothWays)
{
    StartReady();
    ASSERT_EQ(std::optional<ULONG>(0), ComService(mbim::kQuery, 0x004, 0));
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 1).has_value());
    ASSERT_TRUE(WaitFor([] { return Started(kSapLog); }, 10 * kSecond));
    EXPECT_EQ(u"04", Children(kSapLog)[0].instanceId.substr(Children(kSapLog)[0].instanceId.size() - 2));
    EXPECT_EQ(std::optional<ULONG>(1), ComService(mbim::kQuery, 0x004, 0));
    // A second plug of the present child makes no second device.
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 1).has_value());
    host::Quiesce();
    EXPECT_EQ(1u, Children(kSapLog).size());

    // An application's bytes go down the child to the modem's port, which echoes them: pushed back up
    // to the port driver, in order.
    auto paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
    ASSERT_EQ(1u, paths.size());
    HANDLE port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(paths[0], &port));
    const char text[] = "sap log line";
    ULONG_PTR written = 0;
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, text, sizeof(text) - 1, &written));
    EXPECT_EQ(sizeof(text) - 1, written);
    EXPECT_TRUE(Mbb()->Functions[WwanComSapLog].PortOpened);
    Bytes echoed;
    EXPECT_TRUE(WaitFor(
        [&] {
            echoed.clear();
            for (auto& push : peer_->Pushes(kSapLog))
                echoed.insert(echoed.end(), push.begin(), push.end());
            return echoed.size() >= sizeof(text) - 1;
        },
        5 * kSecond));
    EXPECT_EQ(Bytes(text, text + sizeof(text) - 1), echoed);
    host::IoClose(port);

    // Ejected: the child goes with the peer above it, its port function closed and its flag cleared.
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 0).has_value());
    EXPECT_TRUE(WaitFor([] { return Children(kSapLog).empty(); }, 10 * kSecond));
    EXPECT_FALSE(Mbb()->Functions[WwanComSapLog].PortOpened);
    EXPECT_FALSE(Mbb()->Functions[WwanComSapLog].Enabled);
    EXPECT_EQ(std::optional<ULONG>(0), ComService(mbim::kQuery, 0x004, 0));
}

} // namespace
} // namespace systemtest
