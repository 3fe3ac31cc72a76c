// The simulated modem boots against the modem host interface: cold boot to ready, the boot-ROM and dump
// stages, an exception, a warm reset, and handshakes that get no good answer.
#include "system_rig.h"

#include <algorithm>
#include <atomic>

#include <host/executive.h>
#include <host/host.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>

#include "Registry.h"
#include "ccci_fsm.h"
#include "ccci_md.h"
#include "ccci_port.h"
#include "sim/modem/ccci.h"

namespace systemtest
{
namespace
{

using sim::modem::BootFault;
using sim::modem::BootPath;
using sim::modem::BootScript;
using sim::modem::Milliseconds;
namespace ccci = sim::modem::ccci;

constexpr LONGLONG kSecond = Milliseconds(1000);

class BootTest : public SystemRig
{
  public:
    static bool PortEnabled(const char* name)
    {
        struct ccci_port* port = ccci_port_get_by_name(0, name);
        return port != nullptr && port->enabled != 0;
    }

    // The character ports of both cores that are not enabled (the modem's enumeration enables them all).
    static std::vector<std::string> DisabledCharPorts()
    {
        std::vector<std::string> disabled;
        for (const ccci::Port& port : ccci::kPorts)
            if (port.kind == ccci::PortKind::Char && !PortEnabled(std::string(port.name).c_str()))
                disabled.emplace_back(port.name);
        return disabled;
    }

    void BootToReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitReport("MDM_READY", 10 * kSecond));
    }
};

TEST_F(BootTest, ColdBootReachesReadyWithThePortsTheModemEnumerated)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kModemInstance));
    ASSERT_TRUE(WaitReport("MDM_READY", 10 * kSecond));

    EXPECT_EQ((std::vector<std::string>{"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY", "MDM_COLD_BOOT_COMPLETED",
                                        "MDM_READY"}),
              Reports());
    EXPECT_EQ((u32)FSM_STATE_READY, fsm_get_state(0));
    EXPECT_EQ((u32)MD_STATE_READY, ccci_fsm_get_md_state(0));
    EXPECT_TRUE(Boot().HandshakeDone(ccci::Core::Md));
    EXPECT_TRUE(Boot().HandshakeDone(ccci::Core::Sap));
    EXPECT_EQ(std::vector<std::string>{}, DisabledCharPorts());

    // Ready is reported once per handshake: doorbells after it start nothing new.
    Modem().RingHost(sim::modem::boot::kDoorbellReady | sim::modem::boot::kDoorbellMdHandshake);
    EXPECT_FALSE(WaitReport("MDM_READY", 2 * kSecond, 2));
    EXPECT_EQ((u32)FSM_STATE_READY, fsm_get_state(0));
}

TEST_F(BootTest, BootRomStageSendsTheDownloadHandshakeThenBootsNormally)
{
    BootScript script;
    script.path = BootPath::BootRom;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitReport("MDM_READY", 30 * kSecond));
    EXPECT_EQ((std::vector<UCHAR>{0xA0, 0x0A, 0x50, 0x05, 0xD6}), Boot().DownloadBytes());
    std::vector<std::string> reports = Reports();
    EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "ROM_READY"));
}

TEST_F(BootTest, BootRomStageWithADownloadRequestedReportsRomReadyAndBootsOnceItIsDone)
{
    BootScript script;
    script.path = BootPath::BootRom;
    // A flashing request in the registry: the device's start asks the modem host interface for the
    // download.
    ULONG requested = 1;
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetValue(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", REG_DWORD,
                                                     &requested, sizeof(requested)));
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitReport("ROM_READY", 10 * kSecond));
    std::vector<std::string> reports = Reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ("MDM_COLD_BOOT_COMPLETED", reports[reports.size() - 2]);
    EXPECT_TRUE(PortEnabled("brom_download"));
    EXPECT_TRUE(Boot().DownloadBytes().empty()) << "the flashing tool talks to the boot ROM, not the driver";
    EXPECT_EQ((u32)FSM_STATE_STARTING, fsm_get_state(0));

    // The poll sees the modem leave the boot ROM once the download is done.
    Boot().FinishDownload();
    ASSERT_TRUE(WaitReport("MDM_READY", 30 * kSecond));
    EXPECT_EQ(std::vector<std::string>{}, DisabledCharPorts());
}

TEST_F(BootTest, DumpStageReportsDumpReadyAndServesTheDumpPort)
{
    BootScript script;
    script.path = BootPath::Dump;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitReport("CD_READY", 10 * kSecond));
    std::vector<std::string> reports = Reports();
    EXPECT_EQ("MDM_COLD_BOOT_COMPLETED", reports[reports.size() - 2]);
    // The state machine marks the stage just after its report.
    EXPECT_TRUE(WaitFor([] { return fsm_get_dump_ready(0) == 1; }, kSecond));
    EXPECT_TRUE(PortEnabled("ttyDUMP"));
}

// Keeps every system worker the pool can have busy once Hold is called, until Release.
class HeldWorkers
{
  public:
    HeldWorkers()
    {
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        for (Holder& holder : holders_) {
            holder.item.routine = [](host::WorkItem* item) {
                LARGE_INTEGER limit;
                limit.QuadPart = -10 * kSecond;
                KeWaitForSingleObject(reinterpret_cast<Holder*>(item)->release, Executive, KernelMode, FALSE, &limit);
            };
            holder.release = &release_;
        }
    }
    ~HeldWorkers()
    {
        Release();
        host::Quiesce();
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;
    void Hold()
    {
        for (Holder& holder : holders_)
            host::WorkQueue(&holder.item);
    }
    void Release() { KeSetEvent(&release_, IO_NO_INCREMENT, FALSE); }

  private:
    struct Holder {
        host::WorkItem item; // first: the routine gets the holder back from it
        KEVENT* release = nullptr;
    };
    KEVENT release_;
    Holder holders_[32]; // more than the pool's workers: what is queued after them waits
};

// The dump stage's report is handled on a work item: when the device is removed meanwhile, the item runs
// after release-hardware's disconnect and sets up the dump's peer node on a leaving device. The device's
// cleanup frees it (the rig checks the pool once the device is gone).
TEST_F(BootTest, ADumpReadyHandledWhileTheDeviceLeavesLeavesNoPeerNodeBehind)
{
    HeldWorkers workers;
    std::atomic<int> stage{0}; // 1: workers held, 2: released after the disconnect
    std::atomic<int> lateSetUps{0};
    const int watch = host::TraceSubscribe([&](const host::TraceLine& line) {
        // The report is traced before its work item is queued.
        if (line.text.starts_with("report CD_READY in state")) {
            workers.Hold();
            stage = 1;
        } else if (stage == 1 && line.function == "SettlesAfterRelease") {
            stage = 2;
            workers.Release();
        } else if (stage == 2 && line.text == "IpcEvtModemCDReadyState") {
            lateSetUps++;
        }
    });
    BootScript script;
    script.path = BootPath::Dump;
    EXPECT_EQ(STATUS_SUCCESS, Start(script));
    EXPECT_TRUE(WaitReport("CD_READY", 10 * kSecond));
    Stop();
    host::TraceUnsubscribe(watch);
    EXPECT_EQ(1, lateSetUps.load()) << "the dump's set-up ran once, after the disconnect";
}

// Without a dump configured the driver answers the modem's exception with a platform reset of its own:
// the device goes and comes back, and the rebooted modem is brought up as at a cold boot.
TEST_F(BootTest, AnExceptionWithoutADumpConfiguredResetsThePlatformAndBootsBackToReady)
{
    BootToReady();
    const size_t before = Reports().size();
    Boot().RaiseException(std::vector<UCHAR>(100, 0x5A));
    ASSERT_TRUE(WaitReport("MDM_READY", 30 * kSecond, 2));
    std::vector<std::string> reports = Reports();
    ASSERT_GE(reports.size(), before + 2);
    EXPECT_EQ("CRASH", reports[before]);
    EXPECT_EQ("RESET", reports[before + 1]);
    EXPECT_EQ(1u, Traced("platform reset"));
    EXPECT_EQ((u32)FSM_STATE_READY, fsm_get_state(0));
    EXPECT_EQ(std::vector<std::string>{}, DisabledCharPorts());
}

// With a full RAM dump configured the modem is left in its exception for the dump: the exception pass
// runs to its end and the log ports serve it.
TEST_F(BootTest, AnExceptionWithADumpConfiguredRunsTheExceptionPass)
{
    BootToReady();
    ConfigureFullDump();
    Boot().RaiseException(std::vector<UCHAR>(100, 0x5A));
    ASSERT_TRUE(WaitFor([&] { return Boot().ExceptionPassDone(); }, 60 * kSecond));
    EXPECT_TRUE(WaitReport("CRASH", kSecond));
    EXPECT_EQ((u32)MD_STATE_EXCEPTION, ccci_fsm_get_md_state(0));
    EXPECT_TRUE(WaitFor([] { return PortEnabled("ttyCMdLog") && PortEnabled("ttyCMdMeta"); }, 10 * kSecond));
    std::vector<std::string> reports = Reports();
    EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "RESET"));
}

// The driver answers a warm reset with a reset of the function: the device goes and comes back by
// itself, and the rebooted modem is brought up as at a cold boot.
TEST_F(BootTest, AWarmResetIsAnsweredWithAFunctionResetAndTheModemBootsBackToReady)
{
    BootToReady();
    const size_t before = Reports().size();

    Boot().RaiseReset(2);
    ASSERT_TRUE(WaitReport("MDM_READY", 30 * kSecond, 2));
    std::vector<std::string> reports = Reports();
    ASSERT_GE(reports.size(), before + 2);
    EXPECT_EQ((std::vector<std::string>{"CRASH", "WARM_RESET"}),
              std::vector<std::string>(reports.begin() + before, reports.begin() + before + 2));
    EXPECT_EQ(1u, Boot().ResetAcknowledgements());
    EXPECT_EQ(1u, Traced("function reset"));
    EXPECT_EQ(0u, Traced("function-level reset refused"));
    EXPECT_EQ((u32)FSM_STATE_READY, fsm_get_state(0));
    EXPECT_EQ(std::vector<std::string>{}, DisabledCharPorts());
}

// A removal that comes while the driver still prepares the function reset a warm reset asked for: the
// bus refuses the reset of a device going away, and the removal does not wait for a completion that
// will never come.
TEST_F(BootTest, ARemovalWhileAFunctionResetIsPreparedIsNotHeldByIt)
{
    BootToReady();
    Boot().RaiseReset(2);
    ASSERT_TRUE(WaitReport("WARM_RESET", 5 * kSecond));

    const ULONGLONG removed = KeQueryInterruptTime();
    ASSERT_EQ(STATUS_SUCCESS, Replug());
    EXPECT_LT(KeQueryInterruptTime() - removed, 5ull * kSecond);
    EXPECT_EQ(1u, Traced("function-level reset refused"));
    ASSERT_TRUE(WaitReport("MDM_READY", 30 * kSecond, 2));
    EXPECT_EQ((u32)FSM_STATE_READY, fsm_get_state(0));
}

TEST_F(BootTest, AHandshakeWithoutAGoodAnswerTimesOutAsAnException)
{
    for (BootFault fault : {BootFault::Silent, BootFault::WrongAnswer, BootFault::ShortAnswer}) {
        SCOPED_TRACE(static_cast<int>(fault));
        BootScript script;
        script.fault = fault;
        ASSERT_EQ(STATUS_SUCCESS, Start(script));
        ASSERT_TRUE(WaitReport("RESET", 120 * kSecond));
        std::vector<std::string> reports = Reports();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ("CRASH", reports[reports.size() - 2]);
        EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "MDM_READY"));
        EXPECT_EQ((u32)FSM_STATE_EXCEPTION, fsm_get_state(0));
        Stop();
        ClearReports();
    }
}

// A transfer error on the control path while the modem keeps the host waiting for its answer: the error
// aborts the handshake through the modem object at once, long before the handshake's 60 s timer, and the
// abandoned handshake ends as an exception with a reset.
TEST_F(BootTest, ATransferErrorDuringTheHandshakeAbortsItAtOnce)
{
    BootScript script;
    script.fault = BootFault::Silent;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitFor(
        [] {
            struct ccci_md* md = ccci_md_get(0);
            return fsm_get_state(0) == FSM_STATE_HANDSHAKE && md != nullptr && ccci_md_hk_pending(md, CCCI_CORE_MD);
        },
        10 * kSecond));

    Modem().CldmaMd().RaiseErrors(sim::modem::CldmaDirection::Tx, sim::modem::cldma::ErrorBit(0), 0x1, 0);
    ASSERT_TRUE(WaitReport("WARM_RESET", kSecond));
    ASSERT_TRUE(WaitReport("RESET", 5 * kSecond));
    std::vector<std::string> reports = Reports();
    EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "MDM_READY"));
    EXPECT_EQ((u32)FSM_STATE_EXCEPTION, fsm_get_state(0));
}

// A modem surprise-removed during the boot handshake never answers it: the removal ends the handshake at
// once instead of waiting for its 60 s timer, and no exception or reset follows.
TEST_F(BootTest, ASurpriseRemovalDuringTheHandshakeEndsItAtOnce)
{
    BootScript script;
    script.fault = BootFault::Silent;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitFor([] { return fsm_get_state(0) == FSM_STATE_HANDSHAKE; }, 10 * kSecond));

    const ULONGLONG removed = KeQueryInterruptTime();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
    ASSERT_TRUE(WaitFor([] { return host::PnpQueryState(kModemInstance) == host::PnpState::Removed; }, 60 * kSecond));
    EXPECT_LT(KeQueryInterruptTime() - removed, 5ull * kSecond);
    std::vector<std::string> reports = Reports();
    EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "CRASH"));
    EXPECT_EQ(reports.end(), std::find(reports.begin(), reports.end(), "RESET"));
}

} // namespace
} // namespace systemtest
