// The whole road of the bridge: the miniport on the booted modem with the bridge driver below it in its
// host process, the bridge importing a library image (the real translation library unless a suite places
// another), and the operating system's MBIM host attached once the library's session is open.
#pragma once

#include "lte_attach_set.h"
#include "system_rig.h"

#include <winerror.h>

#include <host/files.h>
#include <host/process.h>
#include <host/trace.h>
#include <host/umdf.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <memory>

#include "IpcContext.h"
#include "MbbDevice.h"
#include "sim/install/ostravel_install.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/mbim_function.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;

constexpr LONGLONG kSecond = Milliseconds(1000);

// The translation library's trace provider.
constexpr GUID kLibraryTraceProvider = {0x364364D3, 0x0FD7, 0x4493, {0xBD, 0xE8, 0xB4, 0x25, 0x2D, 0x00, 0xC2, 0xB3}};

class BridgeRoad : public SystemRig
{
  protected:
    NTSTATUS Install(std::u16string_view hardwareId) override
    {
        libraryDisk_ = sim::install::PlaceBridgeLibrary(library_);
        EXPECT_FALSE(libraryDisk_.empty());
        if (placed_)
            placed_(libraryDisk_);
        EXPECT_EQ(STATUS_SUCCESS, sim::install::RegisterOstravel(WWAN_OSTRAVEL_IMAGE));
        return host::umdf::InstallLowerFilter(hardwareId, u"Taluvo", sim::install::kOstravelService);
    }
    void TearDown() override
    {
        host_.reset();
        SystemRig::TearDown();
    }

    // The modem ready, the miniport's pull thread running and the library's session open; then the host
    // attaches (its OPEN goes to the modem and, as a copy, to the library).
    void StartReady()
    {
        StartRoad();
        if (!::testing::Test::HasFatalFailure())
            Attach();
    }
    // The same up to the host's attaching.
    void StartRoad()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            20 * kSecond));
        ASSERT_NE(nullptr, host::umdf::HostProcessOf(kModemInstance));
    }
    // Once the library's session is open (what reached the bridge before is told to it then, in order),
    // so that a test's host traffic meets an open library. Commands follow at once: the library reading
    // the OPEN's copy late still serves the ones queued behind it.
    void Attach()
    {
        ASSERT_TRUE(WaitFor([] { return host::TraceFind("library open: session").size() > opens_; }, 5 * kSecond));
        opens_ = host::TraceFind("library open: session").size();
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
    }

    sim::modem::MbimFunction& Function() { return Firmware().Mbim(); }

    // The host's command, answered with Status 0; its information.
    mbim::Bytes Done(const mbim::Uuid& service, uint32_t cid, uint32_t type, mbim::View information = {})
    {
        sim::peers::MbimHost::Answer answer = host_->Command(service, cid, type, information);
        EXPECT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(uint32_t(mbim::kCommandDone), answer.type);
        EXPECT_EQ(0u, answer.mbimStatus);
        return answer.information;
    }

    // The disk file behind `name` in the bridge host process's current directory, where the library
    // looks for its configuration files.
    std::filesystem::path HostDirectoryFile(std::u16string_view name)
    {
        std::shared_ptr<host::Process> bridgeHost = host::umdf::HostProcessOf(kModemInstance);
        EXPECT_NE(nullptr, bridgeHost);
        if (bridgeHost == nullptr)
            return {};
        host::FilesResolved file;
        EXPECT_EQ(ERROR_SUCCESS, host::FilesResolve(bridgeHost->currentDirectory + u"\\" + std::u16string(name), &file));
        EXPECT_TRUE(file.parentExists);
        return file.disk;
    }

    host::FilesTemporarySandbox sandbox_;
    std::filesystem::path library_ = WWAN_SORVANTA_IMAGE; // the library the bridge imports
    std::filesystem::path libraryDisk_;
    std::function<void(const std::filesystem::path&)> placed_; // runs once the library is placed
    std::unique_ptr<sim::peers::MbimHost> host_;
    static inline size_t opens_ = 0;
};

} // namespace systemtest
