// The COM port driver on a simulated COM child: the installation (Ports class, the driver as the
// child's user-mode function driver), a child whose writes complete with their length (or hang, or
// fail), the serial-device map as applications read it, and the port as its two users reach it.
#pragma once

#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/umdf.h>
#include <wdf.h>
#include <wwan_com.h>

#include "plain_device.h"

#include <ntddser.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // A REG_DWORD in the device's driver key, as an installation leaves it before the device is added
    // (the PnP manager keeps a driver key that the instance key already names).
    // Each child gets a driver key of its own, so values never carry over from another child.
    void SetDriverValue(std::u16string_view name, ULONG value)
    {
        static int nextKey = 800;
        if (driverKey_.empty()) {
            std::string index = std::to_string(nextKey++);
            driverKey_ =
                std::u16string(host::kPortsClass) + u"\\" + std::u16string(index.begin(), index.end());
            host::RegistrySetString(EnumKey(), u"Driver", driverKey_);
        }
        host::RegistrySetDword(std::u16string(host::kClassKey) + u"\\" + driverKey_, name, value);
    }
    NTSTATUS Add()
    {
        added_ = true;
        host::PnpBusDevice bus{instance_, {hardwareId_}, {}};
        bus.write = [this](const void* data, size_t length, ULONG_PTR* information) {
            if (hang)
                return NTSTATUS(STATUS_PENDING);
            if (fail != STATUS_SUCCESS)
                return NTSTATUS(fail);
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
    // What reached the child since the last call.
    std::string TakeWritten()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(written_, std::string());
    }

    std::atomic<bool> hang{false};
    std::atomic<NTSTATUS> fail{STATUS_SUCCESS}; // a status the child fails writes with

  private:
    std::u16string hardwareId_;
    std::u16string instance_;
    std::u16string driverKey_;
    bool added_ = false;
    std::mutex lock_;
    std::string written_;
};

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
    WDFIOTARGET Target() const { return target_; }
    NTSTATUS Push(const void* bytes, size_t length)
    {
        WDF_MEMORY_DESCRIPTOR in;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, const_cast<void*>(bytes), ULONG(length));
        return WdfIoTargetSendIoctlSynchronously(target_, nullptr, IOCTL_COM_PUSH_DATA,
                                                 length == 0 ? nullptr : &in, nullptr, nullptr, nullptr);
    }
    NTSTATUS Push(std::string_view bytes) { return Push(bytes.data(), bytes.size()); }
    NTSTATUS Push(const std::vector<UCHAR>& bytes) { return Push(bytes.data(), bytes.size()); }

  private:
    static constexpr std::u16string_view kInstance = u"TEST\\PUSHER\\0";
    WDFDEVICE device_ = nullptr;
    WDFIOTARGET target_ = nullptr;
};

// The port as its two users reach it: an application's handle on its name, and the miniport's
// kernel-mode target opened on its link, through which the miniport pushes.
class Port
{
  public:
    explicit Port(std::u16string_view name = u"COM3") : name_(name) {}
    ~Port()
    {
        miniport_.reset();
        Close();
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens the application's handle and the miniport's target; the first failing status.
    NTSTATUS Open()
    {
        NTSTATUS status = Reopen();
        if (!NT_SUCCESS(status))
            return status;
        miniport_ = std::make_unique<Miniport>(name_);
        return miniport_->Opened() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    // The application's handle is opened (again).
    NTSTATUS Reopen()
    {
        Close();
        return host::IoOpen(u"\\\\.\\" + name_, &handle_);
    }
    // The application's handle goes (cleanup and close reach the driver).
    void Close()
    {
        if (handle_ != nullptr)
            host::IoClose(handle_);
        handle_ = nullptr;
    }
    HANDLE Handle() const { return handle_; }
    WDFIOTARGET Target() const { return miniport_->Target(); }

    NTSTATUS Push(const void* bytes, size_t length) { return miniport_->Push(bytes, length); }
    NTSTATUS Push(const std::vector<UCHAR>& bytes) { return miniport_->Push(bytes); }
    // An application's read of up to `length` bytes: what it got (its status in `status`).
    std::vector<UCHAR> Read(size_t length, NTSTATUS* status = nullptr)
    {
        std::vector<UCHAR> bytes(length);
        ULONG_PTR read = 0;
        NTSTATUS result = host::IoRead(handle_, bytes.data(), length, &read);
        if (status != nullptr)
            *status = result;
        bytes.resize(NT_SUCCESS(result) ? read : 0);
        return bytes;
    }
    NTSTATUS Control(ULONG code, const void* in, size_t inLength, void* out, size_t outLength,
                     ULONG_PTR* returned)
    {
        *returned = 0;
        return host::IoDeviceControl(handle_, code, in, inLength, out, outLength, returned);
    }
    // Bytes waiting in the receive ring, as the application's status query reports them.
    ULONG InQueue()
    {
        SERIAL_STATUS status{};
        ULONG_PTR returned = 0;
        if (!NT_SUCCESS(
                Control(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status), &returned)) ||
            returned != sizeof(status))
            return ~0u;
        return status.AmountInInQueue;
    }

  private:
    std::u16string name_;
    HANDLE handle_ = nullptr;
    std::unique_ptr<Miniport> miniport_;
};

// `length` bytes that show a shifted or repeated copy: byte i of a stream that starts at `seed`.
inline std::vector<UCHAR> Pattern(size_t length, size_t seed = 0)
{
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; i++) {
        size_t at = seed + i;
        bytes[i] = UCHAR(at ^ (at >> 8) ^ (at >> 16) ^ (at >> 24));
    }
    return bytes;
}

// The serial-device map's entry of `deviceName`, or nothing.
inline std::optional<std::u16string> SerialCommEntry(std::u16string_view deviceName)
{
    auto value = host::RegistryGetValue(kSerialCommKey, deviceName);
    if (!value)
        return std::nullopt;
    return Text(*value);
}


} // namespace vandreltest
