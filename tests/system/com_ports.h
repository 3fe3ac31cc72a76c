// The modem's COM children as applications see them, over the host alone (no driver internals): their
// hardware ids, whether a child is there and started, its port opened through the COM port interface,
// and an application's read or write waiting in the driver on a thread of its own.
#pragma once

#include <host/io.h>
#include <host/pnp.h>
#include <wwan_guids.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host_test.h"
#include "sim/modem/boot.h"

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

// An application's write on a port, on a thread of its own: it may wait in the driver.
struct PortWrite {
    PortWrite(HANDLE port, std::string text) : bytes(std::move(text))
    {
        thread = hosttest::StartThread([this, port] {
            ULONG_PTR written = 0;
            status = host::IoWrite(port, bytes.data(), bytes.size(), &written);
        });
    }
    ~PortWrite() { hosttest::JoinThread(thread); }
    PortWrite(const PortWrite&) = delete;
    PortWrite& operator=(const PortWrite&) = delete;

    std::string bytes;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    HANDLE thread = nullptr;
};

} // namespace systemtest
