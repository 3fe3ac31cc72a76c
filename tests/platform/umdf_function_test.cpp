// The user-mode driver host with the user-mode driver as the function driver of a bus's device
// (drivers/umdffunction.cpp): applications reach it through its link and interface, kernel-mode senders
// keep their requestor mode, and its default I/O target is the device below, where a synchronous send
// with a time-out ends with STATUS_IO_TIMEOUT.
#include <gtest/gtest.h>

#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/umdf.h>

#include "plain_device.h"
#include "umdffunction.h"

#include <atomic>
#include <mutex>
#include <string>

namespace
{

// This is the hardware id the function driver is installed for, and the instance path of the bus
// device that carries it.
constexpr std::u16string_view kHardwareId = u"TEST\\UMDFFUNCTION";
constexpr std::u16string_view kInstance = u"TEST\\UMDFFUNCTION\\0";

class UmdfFunction : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The service's image path must be in the registry before the driver is installed and the
        // device added.
        std::string image = WWAN_UMDFFUNCTION_IMAGE;
        ASSERT_EQ(STATUS_SUCCESS,
                  host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" UMDF_FUNCTION_SERVICE,
                                          u"ImagePath", std::u16string(image.begin(), image.end())));
        ASSERT_EQ(STATUS_SUCCESS, host::umdf::InstallFunctionDriver(kHardwareId, UMDF_FUNCTION_SERVICE));
        host::PnpBusDevice bus{std::u16string(kInstance), {std::u16string(kHardwareId)}, {}};
        // While hang_ is set, a write returns STATUS_PENDING and is never completed, which the
        // time-out test relies on. Otherwise the bytes are appended under the lock and all of them
        // are reported as taken.
        bus.write = [this](const void* data, size_t length, ULONG_PTR* information) {
            if (hang_)
                return NTSTATUS(STATUS_PENDING);
            std::lock_guard<std::mutex> guard(lock_);
            written_.append(static_cast<const char*>(data), length);
            *information = length;
            return NTSTATUS(STATUS_SUCCESS);
        };
        ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice(bus));
    }
    void TearDown() override
    {
        // The device is removed only if the test has not removed it already.
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
    }

    static ULONG ModeSeen(HANDLE handle)
    {
        // 0xFF is neither UserMode nor KernelMode, so a reply that writes nothing shows up as a
        // failure.
        ULONG mode = 0xFF;
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(handle, UMDF_FUNCTION_IOCTL_MODE, nullptr, 0, &mode, sizeof(mode),
                                    &returned, nullptr));
        return mode;
    }

    std::atomic<bool> hang_{false};
    std::mutex lock_;
    std::string written_;
};

TEST_F(UmdfFunction, ApplicationsReachTheDriverThroughItsLinkAndInterfaceAndItsWritesGoToTheDeviceBelow)
{
    ASSERT_NE(nullptr, host::umdf::HostProcessOf(kInstance));
    std::vector<std::u16string> paths = host::IoInterfaceList(kUmdfFunctionInterface);
    ASSERT_EQ(1u, paths.size());
    // The port is opened once by its interface path and once by its link, and each open writes
    // "AT\r", so the device below receives "AT\rAT\r".
    for (std::u16string path : {paths[0], std::u16string(u"\\\\.\\UMDFFN0")}) {
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle);
        EXPECT_EQ(ULONG(UserMode), ModeSeen(handle));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, "AT\r", 3, &written, nullptr));
        EXPECT_EQ(3u, written);
        CloseHandle(handle);
    }
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ("AT\rAT\r", written_);
}

TEST_F(UmdfFunction, AWriteTheDeviceBelowHoldsEndsWithATimeOut)
{
    hang_ = true;
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(u"\\\\.\\UMDFFN0"), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(handle, "x", 1, &written, nullptr));
    // The driver's STATUS_IO_TIMEOUT reaches the application as ERROR_SEM_TIMEOUT, and the byte
    // count drops from 7 to 0.
    EXPECT_EQ(DWORD(ERROR_SEM_TIMEOUT), GetLastError());
    EXPECT_EQ(0u, written);
    // The port still serves the next request: the held write was cancelled, not left behind.
    EXPECT_EQ(ULONG(UserMode), ModeSeen(handle));
    CloseHandle(handle);
}

TEST_F(UmdfFunction, AKernelModeOpenOfTheInterfaceReachesTheDriverAsKernelMode)
{
    WDFDEVICE sender = plaindevice::Add(u"UmdfFunctionSender", u"TEST\\UMDFSENDER", u"TEST\\UMDFSENDER\\0");
    ASSERT_NE(nullptr, sender);
    // A plain kernel-mode device opens the port through its \DosDevices\Global name, so the
    // request enters the driver from kernel mode.
    WDFIOTARGET target = plaindevice::OpenByName(sender, u"\\DosDevices\\Global\\UMDFFN0");
    ASSERT_NE(nullptr, target);
    ULONG mode = 0xFF;
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, &mode, sizeof(mode));
    ULONG_PTR information = 0;
    EXPECT_EQ(STATUS_SUCCESS, WdfIoTargetSendIoctlSynchronously(target, nullptr, UMDF_FUNCTION_IOCTL_MODE,
                                                                nullptr, &out, nullptr, &information));
    EXPECT_EQ(ULONG(KernelMode), mode);
    WdfObjectDelete(target);
    // Only the sender is removed here; TearDown removes the user-mode driver's device.
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(u"TEST\\UMDFSENDER\\0"));
}

} // namespace
