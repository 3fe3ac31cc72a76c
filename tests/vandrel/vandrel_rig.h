// The COM port driver on a simulated COM child: the installation (Ports class, the driver as the
// child's user-mode function driver), a child whose writes complete with their length (or hang), the
// serial-device map as applications read it, and the miniport that pushes received bytes.
#pragma once

#include <host/pnp.h>
#include <host/registry.h>
#include <host/umdf.h>
#include <wdf.h>
#include <wwan_com.h>

#include "plain_device.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vandreltest
{

constexpr std::u16string_view kService = u"Vandrel";
constexpr std::u16string_view kAtHardwareId = u"PCI\\VID_8087&PID_0B62";
inline const std::u16string kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

inline std::u16string Text(const host::RegistryValue& value)
{
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

class Child
{
  public:
    // Installs the driver for `hardwareId` as a port (or, with `port` false, outside the Ports class).
    explicit Child(std::u16string hardwareId = std::u16string(kAtHardwareId), bool port = true,
                   std::u16string instance = u"WWAN\\COMCHILD\\1")
        : hardwareId_(std::move(hardwareId)), instance_(std::move(instance))
    {
        std::string image = WWAN_VANDREL_IMAGE;
        host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" + std::u16string(kService),
                                u"ImagePath", std::u16string(image.begin(), image.end()));
        host::umdf::InstallFunctionDriver(hardwareId_, kService);
        if (port)
            host::RegistrySetString(host::PnpMatchKey(hardwareId_), u"ClassGuid", host::kPortsClass);
        host::RegistrySetString(host::PnpMatchKey(hardwareId_), u"DeviceDesc", u"WWAN COM port");
    }
    ~Child()
    {
        if (added_ && host::PnpQueryState(instance_) != host::PnpState::Removed)
            host::PnpRemoveDevice(instance_);
    }

    std::u16string EnumKey() const { return std::u16string(host::kEnumKey) + u"\\" + instance_; }
    void SeedPortName(std::u16string_view name)
    {
        host::RegistrySetString(EnumKey() + u"\\Device Parameters", u"PortName", name);
    }
    NTSTATUS Add()
    {
        added_ = true;
        host::PnpBusDevice bus{instance_, {hardwareId_}, {}};
        bus.write = [this](const void* data, size_t length, ULONG_PTR* information) {
            if (hang)
                return NTSTATUS(STATUS_PENDING);
            std::lock_guard<std::mutex> guard(lock_);
            written_.append(static_cast<const char*>(data), length);
            *information = length;
            return NTSTATUS(STATUS_SUCCESS);
        };
        return host::PnpAddDevice(bus);
    }
    const std::u16string& Instance() const { return instance_; }
    std::u16string PortName() const
    {
        auto value = host::RegistryGetValue(EnumKey() + u"\\Device Parameters", u"PortName");
        return value ? Text(*value) : std::u16string();
    }
    std::string Written()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return written_;
    }

    std::atomic<bool> hang{false};

  private:
    std::u16string hardwareId_;
    std::u16string instance_;
    bool added_ = false;
    std::mutex lock_;
    std::string written_;
};

// The serial-device map's entry of `deviceName`, or nothing.
inline std::optional<std::u16string> SerialCommEntry(std::u16string_view deviceName)
{
    auto value = host::RegistryGetValue(kSerialCommKey, deviceName);
    if (!value)
        return std::nullopt;
    return Text(*value);
}

// The miniport's side of a port: a kernel-mode driver that opens the port by its link, as the miniport
// opens it, and pushes the bytes its modem port received.
class Miniport
{
  public:
    explicit Miniport(std::u16string_view port = u"COM3")
    {
        device_ = plaindevice::Add(u"PushMiniport", u"TEST\\PUSHER", kInstance);
        if (device_ != nullptr)
            target_ = plaindevice::OpenByName(device_, u"\\DosDevices\\Global\\" + std::u16string(port));
    }
    ~Miniport()
    {
        if (target_ != nullptr)
            WdfObjectDelete(target_);
        if (device_ != nullptr)
            host::PnpRemoveDevice(kInstance);
    }
    bool Opened() const { return target_ != nullptr; }
    NTSTATUS Push(std::string_view bytes)
    {
        WDF_MEMORY_DESCRIPTOR in;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, const_cast<char*>(bytes.data()), ULONG(bytes.size()));
        return WdfIoTargetSendIoctlSynchronously(target_, nullptr, IOCTL_COM_PUSH_DATA, &in, nullptr, nullptr,
                                                 nullptr);
    }

  private:
    static constexpr std::u16string_view kInstance = u"TEST\\PUSHER\\0";
    WDFDEVICE device_ = nullptr;
    WDFIOTARGET target_ = nullptr;
};

} // namespace vandreltest
