// The COM child bus on the booted modem as the system installs it: the virtual COM port driver on every
// child but the GNSS one (its installation), the port driver's peer reading the GNSS child, and the
// operating system's MBIM host, which plugs and ejects children through the COM-function service.
#pragma once

#include "com_ports.h"
#include "system_rig.h"

#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>

#include "host_test.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/install/vandrel_install.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/boot.h"
#include "sim/peers/com_peer.h"
#include "sim/peers/mbim_host.h"
#include <wwan_guids.h>

namespace systemtest
{

// Where the device's configuration lives, as its installation left it before the device is added.
inline const std::u16string kModemDriver = u"{4d36e97d-e325-11ce-bfc1-08002be10318}\\0042";
inline std::u16string ModemDriverKey()
{
    return std::u16string(host::kClassKey) + u"\\" + kModemDriver;
}

// COM functions enabled by the driver-key values an installation wrote.
inline void EnableComFunctions(std::initializer_list<const char16_t*> values)
{
    std::u16string instance = std::u16string(host::kEnumKey) + u"\\" + std::u16string(kModemInstance);
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(instance, u"Driver", kModemDriver));
    for (const char16_t* value : values)
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(ModemDriverKey(), value, 1));
}

// The values gone again: the registry outlives a test, and a later device of the same process would
// plug the children (which keep their parent in D0) as well.
inline void DisableComFunctions(std::initializer_list<const char16_t*> values)
{
    for (const char16_t* value : values)
        host::RegistryDeleteValue(ModemDriverKey(), value);
}

class ComRig : public SystemRig
{
  protected:
    void SetUp() override
    {
        SystemRig::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, sim::install::InstallVandrel());
        UsePeerOn({kGnss});
    }

    void TearDown() override
    {
        host_.reset();
        SystemRig::TearDown();
    }

    // The port driver's peer instead of the installed driver on these children (and always on the GNSS
    // child); set before the children are plugged.
    void UsePeerOn(std::initializer_list<std::u16string> hardwareIds)
    {
        std::vector<std::u16string> ids(hardwareIds);
        if (std::find(ids.begin(), ids.end(), kGnss) == ids.end())
            ids.push_back(kGnss);
        peer_ = std::make_unique<sim::peers::ComPeer>(ids);
    }

    static void Enable(std::initializer_list<const char16_t*> values) { EnableComFunctions(values); }

    // The operating system's MBIM host on the device.
    void AttachHost()
    {
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    }

    // The COM-function service: SET (plug 1, eject 0) or QUERY of the functions in `mask`; the value the
    // answer carries.
    std::optional<ULONG> ComService(uint32_t type, ULONG mask, ULONG value)
    {
        sim::mbim::Bytes payload(8, 0);
        sim::mbim::WriteU32(payload, 0, mask);
        sim::mbim::WriteU32(payload, 4, value);
        auto answer = host_->Command(sim::mbim::Uuid::FromGuid(MBIM_COM_PLUG_SERVICE), 0, type, payload);
        if (answer.status != STATUS_SUCCESS || answer.mbimStatus != 0)
            return std::nullopt;
        return answer.information.size() >= 8 ? sim::mbim::ReadU32(answer.information, 4) : 0;
    }

    static std::vector<host::PnpDeviceView> Children(const std::u16string& hardwareId) { return ComChildren(hardwareId); }
    static bool Started(const std::u16string& hardwareId) { return ComChildStarted(hardwareId); }

    // The name the ports class installer gave the child's port ("" when it has none).
    static std::u16string PortName(const std::u16string& hardwareId)
    {
        auto children = Children(hardwareId);
        if (children.empty())
            return {};
        auto value = host::RegistryGetValue(
            std::u16string(host::kEnumKey) + u"\\" + children[0].instanceId + u"\\Device Parameters", u"PortName");
        if (!value)
            return {};
        std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        return text;
    }

    std::unique_ptr<sim::peers::ComPeer> peer_;
    std::unique_ptr<sim::peers::MbimHost> host_;
};

} // namespace systemtest
