// The state machine's boot: the start by boot status, the boot-ROM poll, commands accepted or refused
// per state, the handshake to ready and its time-out, waited commands, the power notification and the
// end of the thread at removal.
#include "fsm_fixture.h"

#include "CurrentDevice.h"
#include "IpcPcie.h"
#include "MbbDevice.h"
#include "ModemEventActions.h"
#include "pcie_device.h"
#include "pcie_mac.h"

#include <host/mmio.h>
#include <host/trace.h>

namespace
{

using fsmtest::FsmTest;
using fsmtest::Strings;

// The modem's MD-core work as the state machine sees it: once the handshake started (modem state 2)
// both cores finish and the modem state moves to 3.
void CoresFinish(u32 state, void* data)
{
    // Every other state is ignored, so the notifier can stay registered through the whole boot.
    if (state != MD_STATE_BOOT_HS)
        return;
    auto* fsm = static_cast<struct md_fsm*>(data);
    // Both cores are marked done before the modem state moves and the waiter wakes, so the woken
    // handshake sees them finished.
    doubles::SetHkDone(CCCI_CORE_MD, true);
    doubles::SetHkDone(CCCI_CORE_SAP, true);
    fsm_set_md_state(fsm, MD_STATE_CORE_HS);
    fsm_hs_wake(fsm);
}

class FsmBoot : public FsmTest
{
  protected:
    void SetUp() override
    {
        FsmTest::SetUp();
        // The notifier is built with the record that exists now, and Register stores fsm_ again at
        // registration time.
        notifier_ = {{}, CoresFinish, fsm_};
    }
    void Register()
    {
        notifier_.data = fsm_;
        // Only modem index 0 is accepted; index 1 returns -22 in the notifier test.
        ASSERT_EQ(0, fsm_register_notifier(0, &notifier_));
    }
    // The thread stays in a handshake that never finishes until the test lets it go.
    void HoldInHandshake()
    {
        // CoresFinish is not registered here, so the handshake this starts never completes on its
        // own. The first recorded modem call shows that the thread has entered it.
        Put(FSM_STATE_STARTING, MD_STATE_INIT);
        ASSERT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_HANDSHAKE, 0));
        ASSERT_TRUE(Until([] { return !doubles::MdCalls().empty(); }));
    }
    // Queues `command` from another thread, waited for behind the held one; runs `release` and returns
    // the waiter's result.
    int WaitBehind(u32 command, const std::function<void()>& release)
    {
        // The result starts at 1, a value that neither 0 nor -1 from Run matches, so a waiter that
        // never finished is easy to tell apart.
        int waited = 1;
        HANDLE waiter = hosttest::StartThread([&] { waited = Run(command); });
        // The waiter gets time to queue its command behind the held one before the release.
        Pass(50);
        release();
        hosttest::JoinThread(waiter);
        return waited;
    }
    struct fsm_notifier notifier_;
};

TEST_F(FsmBoot, StartFollowsTheBootStatus)
{
    struct Case {
        const char* name;
        u32 status;
        bool download;
        bool reset_in_progress;
        Strings reports;
        bool poll_armed;
    };
    const Case cases[] = {
        {"dump stage", 0x0103, false, false, {"MDM_COLD_BOOT_COMPLETED", "CD_READY"}, false},
        {"boot ROM, download requested", 0x0041, true, false, {"MDM_COLD_BOOT_COMPLETED", "ROM_READY"}, true},
        {"boot ROM, no download", 0x0041, false, false, {}, true},
        {"unreadable", 0xFFFF, false, false, {"RESET"}, false},
        {"read error", CCCI_BOOT_STATUS_NO_DEVICE, false, false, {"RESET"}, false},
        {"unreadable during a device reset", 0xFFFF, false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh record, and the recorded indications and frames are cleared, so
        // each case is judged only on what it does itself.
        Restart();
        doubles::Indications().clear();
        doubles::MdOpsState().boot_status = c.status;
        IpcSetBromDLFlag(c.download);
        Context()->ResetPending = c.reset_in_progress ? TRUE : FALSE;
        fsmtest::SentFrames().clear();

        // A status whose low 16 bits are all ones, or the no-device status, counts as unreadable.
        // For example, 0xFFFF makes Run return -1, leaves the state at CREATED and stores 0xFFFF
        // as the last status.
        bool readable = (c.status & 0xFFFF) != 0xFFFF && c.status != CCCI_BOOT_STATUS_NO_DEVICE;
        EXPECT_EQ(readable ? 0 : -1, Run(FSM_CMD_START));
        EXPECT_EQ(c.reports, Reports());
        EXPECT_EQ(c.poll_armed, fsm_->poll_timer != nullptr);
        // Only the dump-stage status 0x0103 marks the dump as ready.
        EXPECT_EQ(c.status == 0x0103 ? 1u : 0u, fsm_get_dump_ready(0));
        EXPECT_EQ(readable ? FSM_STATE_STARTING : FSM_STATE_CREATED, fsm_get_state(0));
        EXPECT_EQ(readable ? c.status : 0xFFFFu, fsm_->last_status);
        std::vector<std::vector<u8>> sent;
        for (const fsmtest::Sent& frame : fsmtest::SentFrames()) {
            EXPECT_EQ(CLDMA_HIF_SAP, frame.hif);
            sent.push_back(frame.bytes);
        }
        // Only the boot ROM without a requested download sends frames, all on the SAP interface;
        // the five one-byte frames are checked as given.
        if (c.status == 0x0041 && !c.download) {
            EXPECT_EQ((std::vector<std::vector<u8>>{{0xA0}, {0x0A}, {0x50}, {0x05}, {0xD6}}), sent);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // The boot-ROM stage follows the status alone, whether or not a download was requested.
        EXPECT_EQ(c.status == 0x0041, ccci_fsm_brom_stage(nullptr));
        // Reset-pending is cleared so that it does not carry into the next case or into later
        // tests.
        Context()->ResetPending = FALSE;
    }
}

TEST_F(FsmBoot, NormalBootReachesReadyOnce)
{
    Register();
    // The cold boot is started from outside Run, and the test polls until the thread reaches
    // READY.
    doubles::MdOpsState().boot_status = 0x2004; // normal stage, boot reason 2
    md_cold_boot(0);
    ASSERT_TRUE(Until([] { return fsm_get_state(0) == FSM_STATE_READY; }));
    // No second ready without a new handshake (the refusal also waits out the ready routine).
    EXPECT_EQ(-1, Run(FSM_CMD_READY));
    EXPECT_EQ((Strings{"MDM_COLD_BOOT_STARTED", "MDM_NOT_READY", "MDM_COLD_BOOT_COMPLETED", "MDM_READY"}),
              Reports());
    EXPECT_EQ(MD_STATE_READY, ccci_fsm_get_md_state(0));
    EXPECT_EQ(2u, fsm_get_public_state(0));
    EXPECT_EQ((Strings{"irq_stage 0", "hw_init 7", "hw_init 8", "start", "irq_stage 1", "irq_stage 2"}),
              doubles::MdCalls());
    // The port layer hears the modem states in order: handshake 2, core handshake 3 and ready 4.
    EXPECT_EQ((Strings{"state 2", "state 3", "state 4"}), fsmtest::PortCalls());
}

TEST_F(FsmBoot, CommandsAreAcceptedOrRefusedByState)
{
    struct Case {
        u32 state;
        u32 command;
        int result;
        u32 state_after;
    };
    const Case cases[] = {
        {FSM_STATE_CREATED, FSM_CMD_HANDSHAKE, -1, FSM_STATE_CREATED},
        {FSM_STATE_CREATED, FSM_CMD_READY, -1, FSM_STATE_CREATED},
        {FSM_STATE_CREATED, FSM_CMD_EXCEPTION, -1, FSM_STATE_CREATED},
        {FSM_STATE_CREATED, FSM_CMD_STOP, 0, FSM_STATE_STOPPED},
        {FSM_STATE_CREATED, FSM_CMD_HALT, 0, FSM_STATE_STOPPED},
        {FSM_STATE_HANDSHAKE, FSM_CMD_START, -1, FSM_STATE_HANDSHAKE},
        {FSM_STATE_HANDSHAKE, FSM_CMD_HANDSHAKE, -1, FSM_STATE_HANDSHAKE},
        {FSM_STATE_READY, FSM_CMD_START, -1, FSM_STATE_READY},
        {FSM_STATE_READY, FSM_CMD_READY, -1, FSM_STATE_READY},
        {FSM_STATE_EXCEPTION, FSM_CMD_EXCEPTION, -1, FSM_STATE_EXCEPTION},
        {FSM_STATE_EXCEPTION, FSM_CMD_STOP, 0, FSM_STATE_STOPPED},
        {FSM_STATE_STOPPING, FSM_CMD_STOP, -1, FSM_STATE_STOPPING},
        {FSM_STATE_STOPPING, FSM_CMD_HALT, 0, FSM_STATE_STOPPED},
        {FSM_STATE_STOPPED, FSM_CMD_STOP, -1, FSM_STATE_STOPPED},
        {FSM_STATE_STOPPED, FSM_CMD_HALT, -1, FSM_STATE_STOPPED},
        {FSM_STATE_READY, 7, -1, FSM_STATE_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " command " << c.command);
        doubles::MdOpsState().calls.clear();
        // Each case forces the record into its state with the modem at READY. Only a successful
        // STOP or HALT moves the modem state to STOPPED.
        Put(c.state, MD_STATE_READY);
        EXPECT_EQ(c.result, Run(c.command));
        EXPECT_EQ(c.state_after, fsm_get_state(0));
        bool stopped = c.state_after == FSM_STATE_STOPPED && c.result == 0;
        EXPECT_EQ(stopped ? MD_STATE_STOPPED : MD_STATE_READY, ccci_fsm_get_md_state(0));
    }
    // Commands 0 and 9 are refused with -106 when they are queued, with or without the wait flag,
    // and nothing is reported.
    EXPECT_EQ(-106, fsm_queue_command(fsm_, 0, 0));
    EXPECT_EQ(-106, fsm_queue_command(fsm_, 9, FSM_CMD_FLAG_WAIT));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(FsmBoot, StartWithoutModemObjectCompletes)
{
    // With no modem object, start fails with -1 and the record stays in CREATED.
    doubles::Modem().exists = false;
    EXPECT_EQ(-1, Run(FSM_CMD_START));
    EXPECT_EQ(FSM_STATE_CREATED, fsm_get_state(0));
}

TEST_F(FsmBoot, UnknownCommandFlushesTheQueue)
{
    // The thread is held in a handshake while the queue fills.
    HoldInHandshake();
    // Command 8 waits behind the held handshake. Once the abort ends the handshake, the unknown
    // command flushes the queue, so the STOP waiter gets -1 and the abort's EXCEPTION state
    // remains.
    ASSERT_EQ(0, fsm_queue_command(fsm_, 8, 0));
    EXPECT_EQ(-1, WaitBehind(FSM_CMD_STOP, [this] { fsm_hs_abort(fsm_); }));
    EXPECT_EQ(FSM_STATE_EXCEPTION, fsm_get_state(0));
}

TEST_F(FsmBoot, RepeatedZeroStatusIsRetried200TimesThenGivenUp)
{
    // A zero status still lets start return 0, but the start is retried. Each attempt records
    // "irq_stage 0", so 201 is the first attempt plus 200 retries.
    doubles::MdOpsState().boot_status = 0;
    ASSERT_EQ(0, Run(FSM_CMD_START));
    auto starts = [] {
        size_t n = 0;
        for (const std::string& call : doubles::MdCalls())
            n += call == "irq_stage 0";
        return n;
    };
    ASSERT_TRUE(Until([&] { return starts() == 201; }, 60));
    // The count is checked again after a further second, to show that the retries have stopped.
    Pass(1000);
    EXPECT_EQ(201u, starts());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(FsmBoot, BootPollGivesUpAfter400RoundsWithoutProgress)
{
    doubles::MdOpsState().boot_status = 0x0011; // boot ROM, sub-stage 1
    ASSERT_EQ(0, Run(FSM_CMD_START));
    // A boot-ROM status with no download requested makes start disable the port's ROM download.
    EXPECT_EQ((Strings{"disable brom_download"}), fsmtest::PortCalls());
    // 401 rounds of 50 ms, then the poll stops: its count stays cleared.
    ASSERT_TRUE(Until([this] { return ReadAcquire(&fsm_->poll_count) > 400; }, 60));
    ASSERT_TRUE(Until([this] { return ReadAcquire(&fsm_->poll_count) == 0; }, 1));
    Pass(5000);
    EXPECT_EQ(0, ReadAcquire(&fsm_->poll_count));
    WdfTimerStop(fsm_->poll_timer, TRUE); // the last callback has ended
    EXPECT_EQ((Strings{"RESET"}), Reports());
}

TEST_F(FsmBoot, BootPollWaitsOnDownloadAndFollowsProgress)
{
    doubles::MdOpsState().boot_status = 0x0031; // sub-stage 3: downloading
    ASSERT_EQ(0, Run(FSM_CMD_START));
    // Start records one boot-status write, which is checked as given.
    EXPECT_EQ((std::vector<u32>{0x20000031u}), doubles::MdOpsState().boot_writes);
    // During the download sub-stage the poll waits without counting, so a minute passes with no
    // report and a count of zero.
    Pass(60000);
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(0, fsm_->poll_count);

    // A move to the normal stage is picked up by the running poll, which leads on into the
    // handshake.
    doubles::SetBootStatus(0x0004);
    ASSERT_TRUE(Until([] { return fsm_get_state(0) == FSM_STATE_HANDSHAKE; }, 10));
    fsm_hs_abort(fsm_); // the handshake is not under test here
}

TEST_F(FsmBoot, HandshakeTimeoutAbortsPendingCoresAndReportsTheCrash)
{
    for (bool dump_config : {false, true}) {
        SCOPED_TRACE(dump_config ? "dump configured" : "no dump configuration");
        Restart();
        doubles::Indications().clear();
        // With dumps configured the time-out reports nothing; without them it reports CRASH and
        // then RESET.
        WriteRelease(&DumpFlags, dump_config ? 1 : 0);
        // Only the MD core is pending, so only its abort event is queued and none is queued for
        // SAP.
        doubles::MdOpsState().hk_pending[CCCI_CORE_MD] = true;
        doubles::MdOpsState().hk_pending[CCCI_CORE_SAP] = false;
        Put(FSM_STATE_STARTING, MD_STATE_INIT);
        EXPECT_EQ(-1, Run(FSM_CMD_HANDSHAKE));
        EXPECT_EQ(FSM_STATE_EXCEPTION, fsm_get_state(0));
        EXPECT_EQ(dump_config ? Strings{} : (Strings{"CRASH", "RESET"}), Reports());
        struct fsm_event* md_abort = fsm_take_event(fsm_, FSM_EVENT_BIT(FSM_EVENT_MD_HS_ABORT));
        EXPECT_NE(nullptr, md_abort);
        // The taken event belongs to the test, which frees it.
        fsm_free_event(md_abort);
        EXPECT_EQ(nullptr, fsm_take_event(fsm_, FSM_EVENT_BIT(FSM_EVENT_SAP_HS_ABORT)));

        // The timer is made once and serves the next handshake.
        WDFTIMER timer = fsm_->hs_timer;
        ASSERT_NE(nullptr, timer);
        // The abort flag is cleared so that the second handshake runs until it times out, instead
        // of ending at once.
        fsm_->hs_abort = 0;
        Put(FSM_STATE_STARTING, MD_STATE_INIT);
        EXPECT_EQ(-1, Run(FSM_CMD_HANDSHAKE));
        EXPECT_EQ(timer, fsm_->hs_timer);
    }
}

TEST_F(FsmBoot, ResumedBootWithoutClassExtensionResetsInsteadOfReady)
{
    Register();
    // Without a bound class extension, a resumed boot returns 0 from the handshake, reports RESET
    // and stays in HANDSHAKE rather than moving to READY.
    Context()->MbbCxBound = FALSE;
    fsm_->resume_boot = 1;
    Put(FSM_STATE_STARTING, MD_STATE_INIT);
    EXPECT_EQ(0, Run(FSM_CMD_HANDSHAKE));
    EXPECT_EQ((Strings{"RESET"}), Reports());
    EXPECT_EQ(FSM_STATE_HANDSHAKE, fsm_get_state(0));
}

TEST_F(FsmBoot, WaitedCommands)
{
    // Flushed while queued: the waiter is released with -1.
    HoldInHandshake();
    // A flush while the command is queued releases its waiter with -1.
    EXPECT_EQ(-1, WaitBehind(FSM_CMD_READY, [this] { fsm_flush(fsm_); }));

    // At dispatch level the caller does not wait.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At DISPATCH_LEVEL the wait flag is ignored and 0 comes back at once. The STOP runs after the
    // held handshake is aborted.
    EXPECT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_STOP, FSM_CMD_FLAG_WAIT));
    KeLowerIrql(old);
    fsm_hs_abort(fsm_);
    ASSERT_TRUE(Until([] { return fsm_get_state(0) == FSM_STATE_STOPPED; }));
}

TEST_F(FsmBoot, PowerNotificationHaltsBeforeSuspend)
{
    struct mdm_pci_dev dev = {};
    // A null device is refused with this value, and the state does not change.
    EXPECT_EQ((int)0xFFFFFFEA, md_pm_state_callback(0, nullptr));
    Put(FSM_STATE_READY, MD_STATE_READY);
    // Notification 0 halts a READY record to STOPPED. A second one returns -1, as HALT does from
    // STOPPED, and notification 7 is ignored with 0.
    EXPECT_EQ(0, md_pm_state_callback(0, &dev));
    EXPECT_EQ(FSM_STATE_STOPPED, fsm_get_state(0));
    EXPECT_EQ(MD_STATE_STOPPED, ccci_fsm_get_md_state(0));
    EXPECT_EQ(-1, md_pm_state_callback(0, &dev));
    EXPECT_EQ(0, md_pm_state_callback(7, &dev));
}

TEST_F(FsmBoot, ModemStateMovesToReadyOnlyFromCoreHandshake)
{
    std::vector<u32> heard;
    struct fsm_notifier notifier = {{}, [](u32 state, void* data) { static_cast<std::vector<u32>*>(data)->push_back(state); },
                                    &heard};
    ASSERT_EQ(0, fsm_register_notifier(0, &notifier));
    fsm_set_md_state(fsm_, MD_STATE_BOOT_HS);
    // READY is ignored unless the modem is in the core handshake, so no notification is heard for
    // it.
    fsm_set_md_state(fsm_, MD_STATE_READY);
    EXPECT_EQ(MD_STATE_BOOT_HS, ccci_fsm_get_md_state(0));
    fsm_set_md_state(fsm_, MD_STATE_CORE_HS);
    fsm_set_md_state(fsm_, MD_STATE_READY);
    EXPECT_EQ((std::vector<u32>{2, 3, 4}), heard);
    EXPECT_EQ(0, fsm_unregister_notifier(0, &notifier));
    // After the notifier is unregistered it hears nothing more.
    fsm_set_md_state(fsm_, MD_STATE_STOPPED);
    EXPECT_EQ(3u, heard.size());
    // Both the unknown state 9 and modem index 1 are refused with -22.
    EXPECT_EQ(-22, fsm_notify_state(0, 9));
    EXPECT_EQ(-22, fsm_register_notifier(1, &notifier));
}

// A notifier unregistered while a walk stands on it: the unregister returns only after the walk has
// moved on, so its owner may free it at once.
TEST_F(FsmBoot, NotifierUnregisteredDuringTheWalk)
{
    // The flags are static so that the callback lambda, which captures nothing, can reach them.
    static volatile LONG in_callback;
    static volatile LONG walk_done;
    in_callback = 0;
    walk_done = 0;
    // The notifier is on the heap, so deleting it right after the unregister shows that the walk
    // no longer touches it.
    auto* slow = new fsm_notifier{{}, [](u32, void*) {
                                      WriteRelease(&in_callback, 1);
                                      msleep(100);
                                  },
                                  nullptr};
    ASSERT_EQ(0, fsm_register_notifier(0, slow));
    HANDLE walker = hosttest::StartThread([this] {
        fsm_set_md_state(fsm_, MD_STATE_BOOT_HS);
        WriteRelease(&walk_done, 1);
    });
    ASSERT_TRUE(Until([] { return ReadAcquire(&in_callback) == 1; }, 1));
    // The callback is known to have started, so this call has to wait out its 100 ms sleep before
    // returning.
    EXPECT_EQ(0, fsm_unregister_notifier(0, slow));
    delete slow;
    hosttest::JoinThread(walker);
    EXPECT_EQ(1, ReadAcquire(&walk_done));
}

// The subsystem vendor id read at start: a change is stored and reported once.
TEST_F(FsmBoot, SubsystemVendorChangeIsReported)
{
    // Static so that the captureless bus-read callback can return it.
    static USHORT ssvid;
    ssvid = 0x1234;
    IPC_PCI_DEVICE pdev = {};
    KeInitializeEvent(&pdev.ResumeEvent, NotificationEvent, TRUE);
    // The stored id differs from the 0x1234 that is read back. So the first start reports
    // SSVID_RESET_DELAY and stores 0x1234, and a second start reads the same id and reports
    // nothing extra.
    pdev.SubsystemVendorId = 0x14C3;
    pdev.BusInterface.GetBusData = [](PVOID, ULONG space, PVOID buffer, ULONG offset, ULONG length) -> ULONG {
        // Only a 2-byte config-space read at offset 0x2C is answered; any other read returns 0
        // bytes.
        if (space != PCI_WHICHSPACE_CONFIG || offset != 0x2C || length != 2)
            return 0;
        memcpy(buffer, &ssvid, 2);
        return 2;
    };
    struct mdm_pci_dev dev = {};
    dev.pdev = &pdev;
    doubles::MdOpsState().pcie_dev = &dev;
    doubles::MdOpsState().boot_status = 0x0103;
    EXPECT_EQ(0, Run(FSM_CMD_START));
    EXPECT_EQ((Strings{"SSVID_RESET_DELAY", "MDM_COLD_BOOT_COMPLETED", "CD_READY"}), Reports());
    EXPECT_EQ(0x1234u, pdev.SubsystemVendorId);
    Restart();
    doubles::Indications().clear();
    EXPECT_EQ(0, Run(FSM_CMD_START));
    EXPECT_EQ((Strings{"MDM_COLD_BOOT_COMPLETED", "CD_READY"}), Reports());
    doubles::MdOpsState().pcie_dev = nullptr;
}

// The dump stage traces the MAC's two diagnostic registers as it enters; without a device nothing is read.
TEST_F(FsmBoot, DumpStageTracesTheMacDiagnosticRegisters)
{
    constexpr ULONG64 kMacBase = 0x7E000000;
    constexpr ULONG kMacSize = 0x1000;
    host::IoWindow* window = host::IoWindowRegister(kMacBase, kMacSize, {[](ULONG64 offset, ULONG) -> ULONG64 {
        // Reads at the two diagnostic offsets return fixed patterns that can be recognised in the
        // trace, and any other offset reads 0.
        return offset == MAC_DUMP_180 ? 0x18018018 : offset == MAC_DUMP_184 ? 0x18418418 : 0;
    }, nullptr});
    ASSERT_NE(nullptr, window);
    PHYSICAL_ADDRESS base;
    base.QuadPart = (LONGLONG)kMacBase;
    IPC_PCI_DEVICE pdev = {};
    KeInitializeEvent(&pdev.ResumeEvent, NotificationEvent, TRUE);
    struct mdm_pci_dev dev = {};
    dev.pdev = &pdev;
    dev.mac = static_cast<u8*>(MmMapIoSpaceEx(base, kMacSize, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(nullptr, dev.mac);
    doubles::MdOpsState().boot_status = 0x0103;
    const char* kLine = "CCCI_FSM: dump stage: MAC 0x180 0x18018018, 0x184 0x18418418";
    for (bool device : {true, false}) {
        SCOPED_TRACE(device ? "device" : "no device");
        Restart();
        doubles::MdOpsState().pcie_dev = device ? &dev : nullptr;
        // The traces are cleared on each pass, so the no-device pass must find no MAC line at all.
        host::TraceClear();
        EXPECT_EQ(0, Run(FSM_CMD_START));
        EXPECT_EQ(1u, fsm_get_dump_ready(0));
        std::vector<std::string> traced;
        for (const host::TraceLine& line : host::TraceFind("dump stage: MAC"))
            traced.push_back(line.text);
        EXPECT_EQ(device ? Strings{kLine} : Strings{}, traced);
    }
    doubles::MdOpsState().pcie_dev = nullptr;
    MmUnmapIoSpace(dev.mac, kMacSize);
    host::IoWindowUnregister(window);
}

// Once the driver's threads must end, the thread still runs what is queued for about 51 ms, then ends.
TEST_F(FsmBoot, TerminatingThreadDrainsThenEnds)
{
    HoldInHandshake();
    // With the termination flag set, the thread still runs the queued STOP and reaches STOPPED. A
    // STOP queued 200 ms later is never run, so READY remains.
    ASSERT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_STOP, 0));
    UCHAR terminate = 1;
    IpcShouldTerminateThreads(&terminate);
    ASSERT_TRUE(Until([] { return fsm_get_state(0) == FSM_STATE_STOPPED; }, 1));
    Pass(200);
    Put(FSM_STATE_READY, MD_STATE_READY);
    ASSERT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_STOP, 0));
    Pass(200);
    EXPECT_EQ(FSM_STATE_READY, fsm_get_state(0));
}

// Removal while the thread waits for D0 and while it waits for the handshake: the thread ends and the
// record goes, long before any of the routines' own time-outs.
TEST_F(FsmBoot, RemovalEndsTheThreadWhereverItWaits)
{
    IPC_PCI_DEVICE pdev = {};
    // The resume event starts unsignaled, so start waits for D0, and Restart removes the record
    // while it waits.
    KeInitializeEvent(&pdev.ResumeEvent, NotificationEvent, FALSE);
    struct mdm_pci_dev dev = {};
    dev.pdev = &pdev;
    doubles::MdOpsState().pcie_dev = &dev;
    doubles::MdOpsState().boot_status = 0x0004;
    LARGE_INTEGER before;
    KeQueryTickCount(&before);
    ASSERT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_START, 0));
    Pass(1000);
    EXPECT_TRUE(doubles::MdCalls().empty()); // still waiting for D0
    Restart();

    // The event is now signaled and there is no device, so the handshake begins and Restart
    // removes the record while it waits.
    KeSetEvent(&pdev.ResumeEvent, IO_NO_INCREMENT, FALSE);
    Put(FSM_STATE_STARTING, MD_STATE_INIT);
    doubles::MdOpsState().pcie_dev = nullptr;
    ASSERT_EQ(0, fsm_queue_command(fsm_, FSM_CMD_HANDSHAKE, 0));
    ASSERT_TRUE(Until([] { return !doubles::MdCalls().empty(); }));
    Restart();

    LARGE_INTEGER after;
    KeQueryTickCount(&after);
    // Ticks times the time increment gives 100 ns units, so the limit of 30 × 10,000,000 units is
    // 30 seconds.
    EXPECT_LT((after.QuadPart - before.QuadPart) * (LONGLONG)KeQueryTimeIncrement(), 30LL * 10000000);
    EXPECT_TRUE(Reports().empty());
}

} // namespace
