// The OS-side MBIM host attached to the mobile-broadband test driver, through the class extension: the
// fixture of the host's tests and of its raw clients' tests.
#pragma once

#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/utf.h>

#include "mbbtest.h"
#include "sim/peers/mbim_host.h"

#include <memory>
#include <string>
#include <vector>

namespace mbimhostloop
{

using namespace sim::mbim;
using sim::peers::MbimHost;

inline constexpr LONGLONG kSecond = 10'000'000;

inline Bytes Pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

// The test driver's device, added and its function opened by the host on demand; each test ends with
// the device removed and the driver unloaded.
class MbimHostLoop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::u16string key = std::u16string(host::kServicesKey) + u"\\" MBBTEST_SERVICE;
        // The values a test sets must not reach the next test of the same process.
        host::RegistryDeleteTree(key + u"\\Parameters");
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(key, u"ImagePath", host::utf::ToUtf16(WWAN_MBBTEST_IMAGE)));
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(MBBTEST_HARDWARE_ID, MBBTEST_SERVICE));
        host::TraceClear();
    }

    void TearDown() override
    {
        host_.reset();
        if (host::PnpQueryState(MBBTEST_INSTANCE) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(MBBTEST_INSTANCE));
        }
        host::Quiesce();
        EXPECT_EQ(nullptr, host::DriverFind(MBBTEST_SERVICE));
    }

    static void Set(std::u16string_view name, ULONG value)
    {
        std::u16string key = std::u16string(host::kServicesKey) + u"\\" MBBTEST_SERVICE u"\\Parameters";
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(key, name, value));
    }

    static NTSTATUS Add() { return host::PnpAddDevice({MBBTEST_INSTANCE, {MBBTEST_HARDWARE_ID}, {}}); }

    static WDFDEVICE Device() { return host::MbbFindDevice(MBBTEST_INSTANCE); }

    // Adds the device and opens its function.
    MbimHost& Open(MbimHost::Options options = {})
    {
        EXPECT_EQ(STATUS_SUCCESS, Add());
        host_ = std::make_unique<MbimHost>(MBBTEST_INSTANCE, options);
        EXPECT_EQ(STATUS_SUCCESS, host_->Attach());
        return *host_;
    }

    // The driver's traced callbacks that start with `prefix`, without the "cb ".
    static std::vector<std::string> Calls(const std::string& prefix = "")
    {
        std::vector<std::string> calls;
        for (const host::TraceLine& line : host::TraceFind("cb " + prefix))
            calls.push_back(line.text.substr(3));
        return calls;
    }

    std::unique_ptr<MbimHost> host_;
};

} // namespace mbimhostloop
