// The filter's road to the modem: the simulated modem booted, the miniport's device started, the
// operating system's MBIM host open on it, the mobile-broadband edge created over that host, and the
// filter attached above the edge by the binding engine.
#pragma once

#include "system_rig.h"

#include "filter.h"
#include "host_test.h"
#include "mbim_host_client.h"
#include "miniport_edge.h"
#include "os_peer.h"

#include <host/host.h>
#include <host/loader.h>
#include <host/ndis.h>
#include <windows.h>
#include <wwan_guids.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <optional>
#include <string_view>

#include "IpcContext.h"
#include "MbbDevice.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace systemtest
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;

constexpr std::u16string_view kFilterService = u"Quenmark";
constexpr std::u16string_view kControlDevice = u"\\\\.\\KvWwanFilter";
constexpr LONGLONG kSecond = Milliseconds(1000);
constexpr ULONG64 kAtRequestId = 0x4000000000000001;
constexpr ULONG64 kOsId = 0x3001;

class QuenmarkRoad : public SystemRig
{
  protected:
    void SetUp() override
    {
        SystemRig::SetUp();
        host::DriverRegisterBuiltin(kFilterService, QuenmarkDriverEntry);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(kFilterService, &driver));
    }
    void TearDown() override
    {
        host::Quiesce();
        if (host::DriverFind(kFilterService) != nullptr)
            host::DriverUnload(kFilterService);
        edge_.reset();
        client_.reset();
        host_.reset();
        SystemRig::TearDown();
    }

    // The whole machine, the filter attached above the edge (paused, in its first synchronisation).
    void Assemble()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            10 * kSecond));
        host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
        ASSERT_EQ(STATUS_SUCCESS, host_->Attach());
        client_ = std::make_unique<peers::MbimHostClient>(*host_);
        edge_ = std::make_unique<peers::MiniportEdge>(client_.get(), &os_);
        os_.Attach(edge_->Edge());
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host::ndis::BindAttach(edge_->Edge(), kFilterService));
        module_ = CurrentModule;
        ASSERT_NE(nullptr, module_);
    }

    // The first sync over with the modem restricted, as the default modem starts: the workers idle.
    void SettleRestricted()
    {
        module_->InitialSyncPending = 0;
        FilterSetWorkingMode(module_, WORKING_MODE_RESTRICTED);
        WriteUCharRelease(&module_->SyncInProgress, 0);
    }
    // The AT texts the modem received since `from`, without their terminators.
    std::vector<std::string> AtReceived(size_t from = 0)
    {
        std::vector<std::string> all = Firmware().At().Received();
        return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
    }
    void ModemState(const std::function<void(sim::modem::AtInterpreter::VendorState&)>& change)
    {
        sim::modem::AtInterpreter::VendorState state = Firmware().At().State();
        change(state);
        Firmware().At().SetState(state);
    }
    // The control device opened from user mode.
    static HANDLE OpenControl()
    {
        return CreateFileW(reinterpret_cast<LPCWSTR>(std::u16string(kControlDevice).c_str()),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // A user-mode IOCTL_FILTER_WAIT_MODE_CHANGE, pended in the driver: its result and Win32 error.
    struct Waiter {
        HANDLE device = INVALID_HANDLE_VALUE;
        HANDLE thread = nullptr;
        std::atomic<bool> done{false};
        BOOL ok = FALSE;
        DWORD error = ERROR_SUCCESS;
        DWORD returned = 0;
        ULONG mode = 0;
    };
    void StartWait(Waiter* waiter)
    {
        waiter->device = OpenControl();
        ASSERT_NE(INVALID_HANDLE_VALUE, waiter->device);
        waiter->thread = hosttest::StartThread([waiter] {
            waiter->ok = DeviceIoControl(waiter->device, IOCTL_FILTER_WAIT_MODE_CHANGE, nullptr, 0,
                                         &waiter->mode, sizeof(waiter->mode), &waiter->returned, nullptr);
            waiter->error = waiter->ok ? ERROR_SUCCESS : GetLastError();
            waiter->done = true;
        });
        // It reaches the driver and pends there before the test goes on.
        ASSERT_TRUE(WaitFor(
            [this] {
                NdisAcquireSpinLock(&module_->PublishLock);
                bool pended = !IsListEmpty(&module_->ModeIrpList);
                NdisReleaseSpinLock(&module_->PublishLock);
                return pended;
            },
            kSecond));
        EXPECT_FALSE(waiter->done);
    }
    void EndWait(Waiter* waiter)
    {
        hosttest::JoinThread(waiter->thread);
        CloseHandle(waiter->device);
        waiter->device = INVALID_HANDLE_VALUE;
    }
    // The wait ended with the mode published.
    static void ExpectMode(const Waiter& waiter, ULONG mode)
    {
        EXPECT_TRUE(waiter.ok) << waiter.error;
        EXPECT_EQ(sizeof(ULONG), waiter.returned);
        EXPECT_EQ(mode, waiter.mode);
    }
    bool ModemGotRadioSet(ULONG radio)
    {
        for (const std::vector<UCHAR>& bytes : Firmware().MbimMessages())
            if (std::optional<mbim::Message> m = mbim::Parse(bytes);
                m && m->type == mbim::kCommand && m->service == mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE) &&
                m->cid == mbim::kCidRadioState && m->commandType == mbim::kSet && m->information.size() >= 4 &&
                mbim::ReadU32(m->information, 0) == radio)
                return true;
        return false;
    }

    std::optional<peers::OsPeer::Indication> SeenWithId(NDIS_STATUS code, ULONG64 requestId)
    {
        for (const peers::OsPeer::Indication& seen : os_.Indications())
            if (seen.code == code && seen.requestId == requestId)
                return seen;
        return std::nullopt;
    }

    peers::OsPeer os_;
    std::unique_ptr<sim::peers::MbimHost> host_;
    std::unique_ptr<peers::MbimHostClient> client_;
    std::unique_ptr<peers::MiniportEdge> edge_;
    PFILTER_MODULE_CONTEXT module_ = nullptr;
};

} // namespace systemtest
