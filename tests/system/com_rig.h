// The COM child bus on the booted modem as the system installs it: the virtual COM port driver on every
// child but the GNSS one (its installation), the port driver's peer reading the GNSS child, and the
// operating system's MBIM host, which plugs and ejects children through the COM-function service.
#pragma once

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

inline constexpr LONGLONG kComSecond = sim::modem::Milliseconds(1000);
inline const std::u16string kSapLog = u"PCI\\VID_8087&PID_0B5F";
inline const std::u16string kAt = u"PCI\\VID_8087&PID_0B62";
inline const std::u16string kNmea = u"PCI\\VID_8087&PID_0B66";
inline const std::u16string kGnss = u"PCI\\VID_8087&PID_0B5E";
inline const std::u16string kAdb = u"PCI\\VID_8087&PID_0B63";
inline const std::u16string kFlash = u"PCI\\VID_8087&PID_0B5D";
inline const std::u16string kDump = u"PCI\\VID_8087&PID_0B61";
inline const std::u16string kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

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

// The COM children of a hardware id, and whether there is one, started.
inline std::vector<host::PnpDeviceView> ComChildren(const std::u16string& hardwareId)
{
    std::vector<host::PnpDeviceView> found;
    for (auto& device : host::PnpDevices())
        if (!device.hardwareIds.empty() && device.hardwareIds[0] == hardwareId)
            found.push_back(device);
    return found;
}

inline bool ComChildStarted(const std::u16string& hardwareId)
{
    auto children = ComChildren(hardwareId);
    return children.size() == 1 && children[0].state == host::PnpState::Started;
}

// The port device on the child of the hardware id, opened as an application opens the COM port.
inline HANDLE OpenComChildPort(const std::u16string& hardwareId)
{
    HANDLE handle = nullptr;
    for (auto& path : host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT)) {
        std::u16string tag = hardwareId.substr(hardwareId.size() - 4);
        if (path.find(tag) != std::u16string::npos) {
            EXPECT_EQ(STATUS_SUCCESS, host::IoOpen(path, &handle));
        }
    }
    EXPECT_NE(nullptr, handle);
    return handle;
}

// An application's read on a port, on a thread of its own: it may wait in the driver.
struct PortRead {
    PortRead(HANDLE port, size_t length) : buffer(length)
    {
        thread = hosttest::StartThread([this, port] {
            ULONG_PTR read = 0;
            NTSTATUS result = host::IoRead(port, buffer.data(), buffer.size(), &read);
            buffer.resize(read);
            status = result;
        });
    }
    ~PortRead() { hosttest::JoinThread(thread); }
    PortRead(const PortRead&) = delete;
    PortRead& operator=(const PortRead&) = delete;
    std::string Text() const { return std::string(buffer.begin(), buffer.end()); }

    std::vector<UCHAR> buffer;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE thread = nullptr;
};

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
