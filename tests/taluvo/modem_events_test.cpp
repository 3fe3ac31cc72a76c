// Modem events: reports to IPC states and events, deferral outside D0, the watchdog, and what each
// event does to the device, the port functions and the registry.
#include "device_fixture.h"

#include "host_test.h"

#include <host/host.h>
#include <host/registry.h>
#include <host/trace.h>

#include <string.h>

#include <optional>
#include <thread>

#include "Driver.h"
#include "IpcPcie.h"
#include "ModemEvents.h"
#include "Registry.h"
#include "log_dump.h"
#include "ComBus.h"
#include "modem_event_actions.h"
#include "port_registry.h"

namespace
{

using doubles::Actions;

// The long idle time-out that several events are expected to record in Actions().idleTimeouts; the
// cold-boot-completed and ready paths record 5000 instead, so the two values tell the paths apart.
constexpr ULONG kLong = 7200000;

// Each raised event is kept with the thread that raised it, so a test can tell an event handled
// inline on the reporting thread from one handled later by queued work.
struct RaisedEvent {
    MODEM_EVENT event;
    std::thread::id thread;
};
std::vector<RaisedEvent> g_events;

// Event callback that SetUp installs on the IPC context. It only records the event and always
// succeeds, so reports can be checked without the device-side handler running.
NTSTATUS RecordEvent(WDFDEVICE, MODEM_EVENT Event)
{
    g_events.push_back({Event, std::this_thread::get_id()});
    return STATUS_SUCCESS;
}

// Drops the thread ids, leaving the events in the order they were raised, for whole-vector
// comparison.
std::vector<MODEM_EVENT> Events()
{
    std::vector<MODEM_EVENT> events;
    for (const RaisedEvent& raised : g_events)
        events.push_back(raised.event);
    return events;
}

// The length counts the terminating NUL, so "CRASH" is sent as 6 bytes; OnlyTheExactStringMatches
// shows that a length covering less or more than string plus terminator is not matched.
void Report(const char* text)
{
    IpcNetlinkIndicate(text, int(strlen(text) + 1));
}

// Returns the value only when it is exactly ULONG-sized; a missing value or one of another size
// gives nullopt, so an EXPECT_EQ against a number fails in both cases.
std::optional<ULONG> Status(std::u16string_view key, std::u16string_view name)
{
    std::optional<host::RegistryValue> value = host::RegistryGetValue(key, name);
    if (!value || value->data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG result;
    memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

class ModemEventsTest : public taluvotest::DeviceTest
{
  protected:
    // Each test starts with an empty action recorder and port table, no recorded events, and one
    // IPC context in D0 whose callback is RecordEvent.
    void SetUp() override
    {
        DeviceTest::SetUp();
        Actions() = {};
        doubles::Ports() = {};
        // Set before each test so tests can observe the handler clearing it.
        IpcSetBromDLFlag(TRUE);
        g_events.clear();
        ipc_ = AddIpcContext();
        // D0 makes reports run at once; InD0(false) moves the context out of D0 so they are
        // deferred.
        pci_.PowerState = IPC_PCI_POWER_D0;
        ipc_->PciDevice = &pci_;
        ipc_->EventCallback = RecordEvent;
        // The handler writes status values under these three keys, so they must exist before any
        // test runs.
        for (const char16_t* key : {MBB_FLASH_SERVICE_KEY, MBB_DUMP_SERVICE_KEY, MBB_TOOL_SERVICE_KEY})
            ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(key));
    }

    void TearDown() override
    {
        // Stopped before the device fixture tears down, so no watchdog started by a test outlives
        // the context it belongs to.
        IpcModemWatchdogStop(ipc_);
        DeviceTest::TearDown();
    }

    // A registered port function of a type, found by IpcGetPortFnContextSio.
    PIPC_PORT_FUNCTION Register(ULONG type)
    {
        // The vector owns each function through unique_ptr, so the pointers handed out stay valid
        // when the vector grows.
        functions_.emplace_back(std::make_unique<IPC_PORT_FUNCTION>());
        PIPC_PORT_FUNCTION function = functions_.back().get();
        *function = IPC_PORT_FUNCTION{};
        function->FunctionType = type;
        function->Device = Device();
        function->Kind = 1;
        // This is the table the port lookup reads; registering a type twice replaces the earlier
        // function for that type.
        doubles::Ports().functions[type] = function;
        return function;
    }

    void InD0(bool d0) { pci_.PowerState = d0 ? IPC_PCI_POWER_D0 : 4; }

    // Port functions on the device's list (connected to their peers).
    static size_t PortFunctionsListed()
    {
        // The list is circular with a sentinel head: the walk follows Flink until it returns to
        // the head, and an empty list, whose head points at itself, counts 0.
        size_t count = 0;
        PLIST_ENTRY list = &Context()->PortFunctionList;
        for (PLIST_ENTRY entry = list->Flink; entry != list; entry = entry->Flink)
            count++;
        return count;
    }
    // Read with acquire semantics because watchdog start and stop write the flag.
    bool WatchdogStarted() { return ReadAcquire(&ipc_->WatchdogStarted) != 0; }
    // Counts matching trace lines, so a test calls TraceClear first to count only the expiries it
    // causes.
    size_t Expiries() { return host::TraceFind("modem watchdog expired").size(); }

    PIPC_CONTEXT ipc_ = nullptr;
    // Its address is stored in ipc_->PciDevice, so it lives as long as the fixture.
    IPC_PCI_DEVICE pci_ = {};
    std::vector<std::unique_ptr<IPC_PORT_FUNCTION>> functions_;
};

// ---- reports

TEST_F(ModemEventsTest, EachReportSetsItsStateAndRaisesItsEvent)
{
    struct Case {
        const char* report;
        ULONG state;
        MODEM_EVENT event;
        // The idle time-outs the event must record; empty means none.
        std::vector<ULONG> idle;
        bool watchdog; // running after the event
    };
    const Case cases[] = {
        {"MDM_NOT_READY", 1, ModemEventNotReady, {}, false},
        {"ROM_READY", 2, ModemEventRomReady, {kLong}, true}, // a running watchdog is left alone
        {"MDM_READY", 3, ModemEventReady, {}, false},
        {"CRASH", 4, ModemEventCrash, {kLong}, true},
        {"CD_READY", 5, ModemEventCdReady, {kLong}, false},
        {"WARM_RESET", 8, ModemEventFunctionReset, {kLong}, false},
        {"RESET", 7, ModemEventPlatformReset, {kLong}, false},
    };
    // Every case starts in state None with a watchdog already running, so it shows whether its
    // event stops the watchdog or leaves it running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        ipc_->State = IpcModemStateNone;
        IpcModemWatchdogStart(ipc_, 60000);
        Actions().idleTimeouts.clear();
        g_events.clear();
        Report(c.report);
        // Waits for queued work, so anything handled off the reporting thread has finished before
        // the checks.
        host::Quiesce();
        EXPECT_EQ(c.state, ipc_->State);
        EXPECT_EQ(std::vector<MODEM_EVENT>{c.event}, Events());
        EXPECT_EQ(c.idle, Actions().idleTimeouts);
        EXPECT_EQ(c.watchdog, WatchdogStarted());
        EXPECT_FALSE(ipc_->EventDeferred);
        // Start is ignored while a watchdog is started, so it must be stopped here for the next
        // iteration's Start to take effect.
        IpcModemWatchdogStop(ipc_);
    }
}

TEST_F(ModemEventsTest, OnlyTheExactStringMatches)
{
    IpcNetlinkIndicate("MDM_READY", 4);        // a prefix
    IpcNetlinkIndicate("MDM_READY\0tail", 15); // longer than the string
    IpcNetlinkIndicate("MDM_NOT_READY", 10);   // would read past "MDM_READY" if compared over it
    IpcNetlinkIndicate(nullptr, 10);
    IpcNetlinkIndicate("CRASH", 0);
    Report("SOMETHING_ELSE");
    host::Quiesce();
    // None of the six calls changed the state or raised an event: no prefix, overlong, null,
    // zero-length or unknown text matches.
    EXPECT_EQ(IpcModemStateNone, ipc_->State);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ModemEventsTest, FlagReportsChangeNoState)
{
    ipc_->State = IpcModemStateReady;
    ipc_->MbimOpenDoneSeen = 1;
    ipc_->ColdBootCompleted = 1;
    Report("MDM_COLD_BOOT_STARTED");
    // From Ready, the cold-boot start records the long idle time-out and clears both flags.
    EXPECT_EQ((std::vector<ULONG>{kLong}), Actions().idleTimeouts);
    EXPECT_EQ(0, ipc_->MbimOpenDoneSeen);
    EXPECT_EQ(0, ipc_->ColdBootCompleted);

    // In ROM ready the idle time-out stays, the flags still clear.
    ipc_->State = IpcModemStateRomReady;
    ipc_->MbimOpenDoneSeen = 1;
    ipc_->ColdBootCompleted = 1;
    Report("MDM_COLD_BOOT_STARTED");
    // Still one entry: the second report, made in ROM ready, added none.
    EXPECT_EQ(1u, Actions().idleTimeouts.size());
    EXPECT_EQ(0, ipc_->MbimOpenDoneSeen);
    EXPECT_EQ(0, ipc_->ColdBootCompleted);

    Report("MDM_COLD_BOOT_COMPLETED");
    // Cold-boot completed appends 5000 after the earlier kLong and sets the flag.
    EXPECT_EQ((std::vector<ULONG>{kLong, 5000}), Actions().idleTimeouts);
    EXPECT_EQ(1, ipc_->ColdBootCompleted);
    Report("RGU_RESET_DELAY");
    Report("SSVID_RESET_DELAY");
    EXPECT_TRUE(ipc_->RguResetDelay);
    EXPECT_TRUE(ipc_->SsvidResetDelay);
    host::Quiesce();
    // The flag reports changed neither the state nor the event list.
    EXPECT_EQ(IpcModemStateRomReady, ipc_->State);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ModemEventsTest, AfterResetEveryReportIsIgnored)
{
    // After RESET the state is Reset, and every later report is dropped, including the flag
    // reports, so RguResetDelay and ColdBootCompleted keep their zero values.
    Report("RESET");
    host::Quiesce();
    g_events.clear();
    for (const char* report : {"RGU_RESET_DELAY", "MDM_READY", "MINIDUMP", "MDM_COLD_BOOT_COMPLETED"})
        Report(report);
    host::Quiesce();
    EXPECT_EQ(IpcModemStateReset, ipc_->State);
    EXPECT_FALSE(ipc_->RguResetDelay);
    EXPECT_EQ(0, ipc_->ColdBootCompleted);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ModemEventsTest, RomReadyTwiceRaisesOneEvent)
{
    Report("ROM_READY");
    Report("ROM_READY");
    host::Quiesce();
    // The second ROM_READY finds the state already ROM ready and raises nothing, unlike MDM_READY
    // in the next test.
    EXPECT_EQ(std::vector<MODEM_EVENT>{ModemEventRomReady}, Events());
}

// Ready again keeps the device ready: the ready event runs again, at once, never the ROM-ready one.
TEST_F(ModemEventsTest, ReadyAgainRunsTheReadyEventOnTheReportingThread)
{
    Report("MDM_READY");
    host::Quiesce();
    g_events.clear();
    Report("MDM_READY");
    // Checked before Quiesce: the repeated ready event has already been raised inline.
    ASSERT_EQ(std::vector<MODEM_EVENT>{ModemEventReady}, Events());
    EXPECT_EQ(std::this_thread::get_id(), g_events[0].thread);
    host::Quiesce();
    // Still one event after Quiesce, so nothing was also queued.
    EXPECT_EQ(1u, g_events.size());
}

TEST_F(ModemEventsTest, MinidumpRunsAtOnceInAnyPowerState)
{
    // Outside D0, yet the minidump event is neither deferred nor queued.
    InD0(false);
    Report("MINIDUMP");
    ASSERT_EQ(std::vector<MODEM_EVENT>{ModemEventMinidump}, Events());
    EXPECT_EQ(std::this_thread::get_id(), g_events[0].thread);
    EXPECT_FALSE(ipc_->EventDeferred);

    // With the device handler installed, a minidump writes MiniDumpStatus = 1 under the tool
    // service key.
    ipc_->EventCallback = IpcEvtModemState;
    Report("MINIDUMP");
    EXPECT_EQ(1u, Status(MBB_TOOL_SERVICE_KEY, u"MiniDumpStatus"));
}

TEST_F(ModemEventsTest, OutsideD0OnlyTheLatestStateRunsAtTheNextResume)
{
    InD0(false);
    Report("MDM_NOT_READY");
    Report("MDM_READY");
    host::Quiesce();
    // The state follows the latest report while out of D0; only the deferral flag is set, and no
    // event is raised.
    EXPECT_EQ(IpcModemStateReady, ipc_->State);
    EXPECT_TRUE(ipc_->EventDeferred);
    EXPECT_TRUE(Events().empty());

    // What a successful resume does with a deferred event.
    InD0(true);
    // Once back in D0, executing the deferred work raises only the latest state's event; the
    // earlier not-ready is never raised.
    IpcNetLinkExecute(ipc_);
    host::Quiesce();
    EXPECT_EQ(std::vector<MODEM_EVENT>{ModemEventReady}, Events());
}

TEST_F(ModemEventsTest, AReportAtDispatchLevelIsHandledWholeAtPassiveLevel)
{
    ipc_->State = IpcModemStateReady;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    // Reported at DISPATCH_LEVEL, the report is queued whole: the state change, the idle update
    // and the event all happen after Quiesce.
    Report("WARM_RESET");
    KeLowerIrql(previous);
    host::Quiesce();
    // Handled inline, the idle update would have run at DISPATCH_LEVEL.
    EXPECT_EQ(IpcModemStateWarmReset, ipc_->State);
    EXPECT_EQ(std::vector<KIRQL>{PASSIVE_LEVEL}, Actions().idleIrqls);
    EXPECT_EQ(std::vector<MODEM_EVENT>{ModemEventFunctionReset}, Events());
}

TEST_F(ModemEventsTest, WithoutAHandlerEventsOnlyTrace)
{
    ipc_->EventCallback = nullptr;
    Report("MDM_READY");
    Report("MINIDUMP");
    host::Quiesce();
    // With no callback the state still advances, and neither report fails.
    EXPECT_EQ(IpcModemStateReady, ipc_->State);
}

// ---- the watchdog

TEST_F(ModemEventsTest, WatchdogStartsOnceAndAfterExpiryOnlyAfterAStop)
{
    host::TraceClear();
    // The second Start is ignored while the first is running, so advancing the clock yields
    // exactly one expiry.
    IpcModemWatchdogStart(ipc_, 1000);
    IpcModemWatchdogStart(ipc_, 1000);
    host::ClockAdvance(3000 * 10000LL);
    EXPECT_EQ(1u, Expiries());

    // An expired watchdog still counts as started until it is stopped, so this Start adds no
    // expiry.
    IpcModemWatchdogStart(ipc_, 1000); // the expired one still counts as started
    host::ClockAdvance(3000 * 10000LL);
    EXPECT_EQ(1u, Expiries());

    IpcModemWatchdogStop(ipc_);
    // Only after Stop does Start arm a new watchdog, giving the second expiry.
    IpcModemWatchdogStart(ipc_, 1000);
    host::ClockAdvance(3000 * 10000LL);
    EXPECT_EQ(2u, Expiries());

    // A null context is accepted by both calls.
    IpcModemWatchdogStart(nullptr, 1000);
    IpcModemWatchdogStop(nullptr);
}

TEST_F(ModemEventsTest, CrashThenCoreDumpReadyStopsTheWatchdogAndPlugsTheDumpChild)
{
    ipc_->EventCallback = IpcEvtModemState;
    PIPC_PORT_FUNCTION dump = Register(IPC_FN_FULL_RAM_DUMP);
    // Reports are handled by the device handler here, so the crash and core-dump events act on the
    // device.
    Context()->Functions[WwanComFullRamDump].Enabled = TRUE; // always on, as the registry read sets it
    Context()->IsDumping = TRUE;
    Report("CRASH");
    host::Quiesce();
    EXPECT_TRUE(WatchdogStarted());
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_CRASH), Context()->DeviceState);

    host::TraceClear();
    Report("MDM_COLD_BOOT_COMPLETED");
    Report("CD_READY");
    host::Quiesce();
    // Core-dump ready stopped the watchdog that the crash started; advancing the clock well past
    // its time-out then gives no expiry.
    EXPECT_FALSE(WatchdogStarted());
    host::ClockAdvance(20000 * 10000LL);
    EXPECT_EQ(0u, Expiries());
    // The dump set-up: its one peer node, linked to the port.
    EXPECT_EQ(5u, Context()->IfDevice.Kind);
    ASSERT_NE(nullptr, dump->ComPeer);
    EXPECT_EQ(ULONG(IPC_FN_FULL_RAM_DUMP), static_cast<PWWAN_PEER_NODE>(dump->ComPeer)->FunctionType);
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), dump->State);
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_CD_READY), Context()->DeviceState);
    EXPECT_FALSE(Context()->IsDumping);
    // The dump finished: IsDumping is cleared and the dump request status is written back as 0.
    EXPECT_EQ(0u, Status(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
}

TEST_F(ModemEventsTest, CrashThenResetStopsTheWatchdogAndRequestsAPlatformReset)
{
    ipc_->EventCallback = IpcEvtModemState;
    Report("CRASH");
    host::Quiesce();
    ASSERT_TRUE(WatchdogStarted());
    Report("RESET");
    host::Quiesce();
    // RESET after a crash stops the watchdog and requests one platform reset (pldr).
    EXPECT_FALSE(WatchdogStarted());
    EXPECT_EQ(1, Actions().pldr);
    Report("MDM_READY");
    host::Quiesce();
    // The later MDM_READY is dropped in Reset, so the device keeps its crash state.
    EXPECT_EQ(IpcModemStateReset, ipc_->State);
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_CRASH), Context()->DeviceState);
}

// ---- the event handler

class ModemEventHandlerTest : public ModemEventsTest
{
  protected:
    void SetUp() override
    {
        ModemEventsTest::SetUp();
        // These tests mostly call the handler directly; installing it as the callback also lets
        // reports reach it.
        ipc_->EventCallback = IpcEvtModemState;
    }
};

TEST_F(ModemEventHandlerTest, ReadyConnectsEveryRegisteredFunctionAndTheNetworkLink)
{
    for (ULONG type : {IPC_FN_AT, IPC_FN_MBIM, IPC_FN_GNSS, IPC_FN_FLASH})
        Register(type);
    Register(IPC_FN_MD_LOG)->State = IPC_FN_STATE_OPEN;
    IPC_PORT_FUNCTION link = {};
    link.FunctionType = IPC_FN_NET_LINK;
    link.Device = Device();
    // The link is a stack object, so it is unlinked from the device's list at the end of the test.
    InsertTailList(&ipc_->NetLinks, &link.Link);

    EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventReady));
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_READY), Context()->DeviceState);
    // In the event's order; the flash function, the open modem log and the link get no child.
    // The MBIM set-up built the peer nodes of every function (the COM functions are disabled: no
    // child); the ready ports and the link are on the device's list, the ports linked to their nodes.
    EXPECT_EQ(3u, Context()->IfDevice.Kind);
    // Four entries: the MBIM, AT and GNSS ports plus the link. The flash port stays registered and
    // the already-open modem log port is not added.
    EXPECT_EQ(4u, PortFunctionsListed());
    for (ULONG type : {IPC_FN_MBIM, IPC_FN_AT, IPC_FN_GNSS})
        EXPECT_NE(nullptr, doubles::Ports().functions[type]->ComPeer) << type;
    EXPECT_EQ(nullptr, link.ComPeer);
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), link.State);
    EXPECT_EQ(ULONG(IPC_FN_STATE_OPEN), doubles::Ports().functions[IPC_FN_MD_LOG]->State);
    EXPECT_EQ(ULONG(IPC_FN_STATE_REGISTERED), doubles::Ports().functions[IPC_FN_FLASH]->State);
    PIPC_PORT_FUNCTION mbim = doubles::Ports().functions[IPC_FN_MBIM];
    // Ready sets the MBIM port's read and the two request completions to these functions.
    EXPECT_EQ(MbimCpReadComplete, mbim->Ops.MbimReadComplete);
    EXPECT_EQ(PortCompleteRequest, mbim->Ops.RequestComplete);
    EXPECT_EQ(PortCompleteRequestCb, mbim->Ops.RequestCompleteSecond);
    EXPECT_NE(nullptr, doubles::Ports().functions[IPC_FN_AT]->Ops.Receive);
    EXPECT_TRUE(Context()->Functions[WwanComAt].Connected);
    // Ready records the 5000 idle time-out once and requests one wake.
    EXPECT_EQ((std::vector<ULONG>{5000}), Actions().idleTimeouts);
    EXPECT_EQ(1, Actions().sxWake);

    // Again: nothing is connected twice.
    IpcEvtModemState(Device(), ModemEventReady);
    // A second ready adds nothing, so the count stays at 4.
    EXPECT_EQ(4u, PortFunctionsListed());
    // Required before the stack object goes out of scope, or the device's list would keep a
    // pointer to it.
    RemoveEntryList(&link.DeviceLink);
}

TEST_F(ModemEventHandlerTest, ReadyWithAnExistingChildOnlyLinksThePeers)
{
    PIPC_PORT_FUNCTION at = Register(IPC_FN_AT);
    Context()->Functions[WwanComAt].Connected = TRUE;
    IpcEvtModemState(Device(), ModemEventReady);
    // The AT child is marked connected already, so no interface set-up runs; the port is only
    // linked and connected.
    EXPECT_EQ(0u, Context()->IfDevice.Kind); // no set-up
    EXPECT_EQ(1u, PortFunctionsListed());
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), at->State);
}

TEST_F(ModemEventHandlerTest, AFailedInterfaceLeavesTheFunctionUnlinked)
{
    // The NPT child is on the list already, not yet created (its creation waits for the iteration's
    // end): the set-up's plug fails.
    PIPC_PORT_FUNCTION npt = Register(IPC_FN_NPT);
    Context()->Functions[WwanComNpt].Enabled = TRUE;
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device());
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
    WdfChildListBeginIteration(list, &iterator);
    // The table's own text: descriptions are compared byte for byte, the pointer included.
    ASSERT_EQ(STATUS_SUCCESS, Wwan_PlugInDevice(Device(), WwanComFunctionOfChild(8)->HardwareId, 23, 8));
    IpcEvtModemState(Device(), ModemEventReady);
    // The plug in the set-up fails, so the NPT port is not listed and its function is not marked
    // connected.
    EXPECT_EQ(0u, PortFunctionsListed());
    EXPECT_FALSE(Context()->Functions[WwanComNpt].Connected);
    WdfChildListEndIteration(list, &iterator);
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), npt->State);
}

TEST_F(ModemEventHandlerTest, ReadyAfterFlashingOrDumpingResetsInsteadOfConnecting)
{
    struct Case {
        const char* what;
        BOOLEAN flashing;
        BOOLEAN dumping;
    };
    for (const Case& c : {Case{"flashing", TRUE, FALSE}, Case{"dumping", FALSE, TRUE}}) {
        SCOPED_TRACE(c.what);
        // The fixture is shared across cases, so the recorder, port table and BROM flag are reset
        // for each.
        Actions() = {};
        doubles::Ports() = {};
        IpcSetBromDLFlag(TRUE);
        Register(IPC_FN_AT);
        // Both requests are set to 1, so each case shows which one the handler clears.
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 1));
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", 1));
        Context()->DeviceState = MBB_DEVICE_STATE_STARTED;
        Context()->IsFlashing = c.flashing;
        Context()->IsDumping = c.dumping;
        Context()->IpcInUse = TRUE;
        ipc_->State = IpcModemStateReady;

        EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventReady));
        EXPECT_EQ(0u, PortFunctionsListed());
        EXPECT_EQ(ULONG(MBB_DEVICE_STATE_STARTED), Context()->DeviceState);
        // Instead of connecting, ready requests one platform reset. The state ends in Reset and
        // the device state stays STARTED.
        EXPECT_EQ(1, Actions().pldr);
        EXPECT_EQ(IpcModemStateReset, ipc_->State);
        EXPECT_FALSE(Context()->IsFlashing);
        EXPECT_FALSE(Context()->IsDumping);
        // Only the status of the operation in progress is cleared to 0; the other stays 1.
        EXPECT_EQ(c.flashing ? 0u : 1u, Status(MBB_FLASH_SERVICE_KEY, u"FlashingStatus"));
        EXPECT_EQ(c.dumping ? 0u : 1u, Status(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
        // The BROM flag is cleared on the flashing path and stays set on the dumping path.
        EXPECT_EQ(!c.flashing, IpcGetBromDLFlag());
    }
}

TEST_F(ModemEventHandlerTest, RomReadyPlugsTheFlashChildAndClearsTheFlashingRequest)
{
    PIPC_PORT_FUNCTION flash = Register(IPC_FN_FLASH);
    Context()->Functions[WwanComFlash].Enabled = TRUE; // always on, as the registry read sets it
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 1));
    Context()->IsFlashing = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventRomReady));
    // Kind 4 shows the flash interface set-up ran, and the flash port is then linked to its peer.
    EXPECT_EQ(4u, Context()->IfDevice.Kind);
    ASSERT_NE(nullptr, flash->ComPeer);
    EXPECT_EQ(ULONG(IPC_FN_FLASH), static_cast<PWWAN_PEER_NODE>(flash->ComPeer)->FunctionType);
    EXPECT_EQ(ULONG(IPC_FN_STATE_CONNECTED), flash->State);
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_ROM_READY), Context()->DeviceState);
    // ROM ready records the long idle time-out, clears the flashing request in memory and in the
    // registry, and clears the BROM flag.
    EXPECT_EQ((std::vector<ULONG>{kLong}), Actions().idleTimeouts);
    EXPECT_FALSE(Context()->IsFlashing);
    EXPECT_EQ(0u, Status(MBB_FLASH_SERVICE_KEY, u"FlashingStatus"));
    EXPECT_FALSE(IpcGetBromDLFlag());
}

TEST_F(ModemEventHandlerTest, CrashSetsTheDumpRequestOnlyWhenConfiguredAndNoLogDump)
{
    struct Case {
        ULONG config;
        BOOLEAN logDump;
        ULONG status;
    };
    // Traced: config 1 without a log dump writes 1; config 1 with a log dump, or config 2, leaves
    // 0.
    const Case cases[] = {{1, FALSE, 1}, {1, TRUE, 0}, {2, FALSE, 0}};
    std::optional<host::RegistryValue> driver =
        host::RegistryGetValue(std::u16string(host::kEnumKey) + u"\\TEST\\TALUVO\\0", u"Driver");
    ASSERT_TRUE(driver.has_value());
    // The Driver value's data is used as a NUL-terminated UTF-16 string.
    std::u16string key(reinterpret_cast<const char16_t*>(driver->data.data()));
    key = std::u16string(host::kClassKey) + u"\\" + key;
    for (const Case& c : cases) {
        // Reset to 0 on every case, so a 1 can only come from that case's crash.
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", 0));
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(key, u"WWANCDConfig", c.config));
        doubles::SetLogDump(c.logDump);
        EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventCrash));
        EXPECT_EQ(ULONG(MBB_DEVICE_STATE_CRASH), Context()->DeviceState);
        EXPECT_EQ(c.status, Status(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
    }
}

TEST_F(ModemEventHandlerTest, ResetEventsGuardTheStateAndReturnTheResetStatus)
{
    Context()->IpcInUse = TRUE;
    Actions().resetStatus = STATUS_DEVICE_BUSY;
    ipc_->State = IpcModemStateReady;
    // A function reset sets WarmReset, requests one function reset (fldr) and returns the reset
    // status, here STATUS_DEVICE_BUSY.
    EXPECT_EQ(STATUS_DEVICE_BUSY, IpcEvtModemState(Device(), ModemEventFunctionReset));
    EXPECT_EQ(IpcModemStateWarmReset, ipc_->State);
    EXPECT_EQ(1, Actions().fldr);
    ipc_->State = IpcModemStateReady;
    EXPECT_EQ(STATUS_DEVICE_BUSY, IpcEvtModemState(Device(), ModemEventPlatformReset));
    EXPECT_EQ(IpcModemStateReset, ipc_->State);
    // Link down requests the reset but does not report it.
    ipc_->State = IpcModemStateCrash;
    // Link down leaves the Crash state alone and returns success. It still requests a platform
    // reset, bringing the count to two.
    EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventLinkDown));
    EXPECT_EQ(IpcModemStateCrash, ipc_->State);
    EXPECT_EQ(2, Actions().pldr);
}

TEST_F(ModemEventHandlerTest, UnhandledEventsFailAndChangeNothing)
{
    Context()->DeviceState = MBB_DEVICE_STATE_READY;
    // Event values not handled here return STATUS_UNSUCCESSFUL and leave the device state, the
    // idle time-outs and the reset counts untouched.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, IpcEvtModemState(Device(), MODEM_EVENT(8)));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, IpcEvtModemState(Device(), MODEM_EVENT(10)));
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_READY), Context()->DeviceState);
    EXPECT_TRUE(Actions().idleTimeouts.empty());
    EXPECT_EQ(0, Actions().pldr + Actions().fldr);
}

TEST_F(ModemEventHandlerTest, NotReadyGoesBackToStarted)
{
    Context()->DeviceState = MBB_DEVICE_STATE_READY;
    EXPECT_EQ(STATUS_SUCCESS, IpcEvtModemState(Device(), ModemEventNotReady));
    // Not-ready moves the device from READY back to STARTED and records the long idle time-out.
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_STARTED), Context()->DeviceState);
    EXPECT_EQ((std::vector<ULONG>{kLong}), Actions().idleTimeouts);
}

// ---- port functions

int g_closes;
// Counts Close calls and always reports success.
BOOLEAN CountClose(PIPC_PORT_FUNCTION)
{
    g_closes++;
    return TRUE;
}

TEST_F(ModemEventHandlerTest, RemovingTheFlashFunctionUnlinksItsInterfaceAndClearsPortOpened)
{
    g_closes = 0;
    PIPC_PORT_FUNCTION flash = Register(IPC_FN_FLASH);
    flash->Ops.Close = CountClose;
    LIST_ENTRY list;
    InitializeListHead(&list);
    InsertTailList(&list, &flash->DeviceLink);
    Context()->Functions[WwanComFlash].PortOpened = TRUE;
    // Kind 4 is the flash interface record, the kind that removing the flash function takes off
    // the list.
    Context()->IfDevice.Kind = 4;
    InsertHeadList(&Context()->InterfaceList, &Context()->IfDevice.Link);

    // Removal closes the port once, unlinks it from the list it was on, removes the flash
    // interface record, clears PortOpened and releases the port's type once.
    EXPECT_EQ(STATUS_SUCCESS, IpcFunctionRemove(flash));
    EXPECT_EQ(1, g_closes);
    EXPECT_TRUE(IsListEmpty(&list));
    EXPECT_TRUE(IsListEmpty(&Context()->InterfaceList)); // the record of its kind
    EXPECT_FALSE(Context()->Functions[WwanComFlash].PortOpened);
    EXPECT_EQ(std::vector<ULONG>{IPC_FN_FLASH}, doubles::Ports().released);

    // Functions without an interface record of their own, and none at all.
    EXPECT_EQ(STATUS_SUCCESS, IpcFunctionRemove(Register(IPC_FN_AT)));
    EXPECT_EQ(STATUS_SUCCESS, IpcFunctionRemove(nullptr));
}

TEST_F(ModemEventHandlerTest, LinkLookupTakesTheFirstOfItsType)
{
    IPC_PORT_FUNCTION first = {}, second = {}, other = {};
    first.FunctionType = second.FunctionType = IPC_FN_NET_LINK;
    other.FunctionType = IPC_FN_AT;
    InsertTailList(&ipc_->NetLinks, &other.Link);
    InsertTailList(&ipc_->NetLinks, &first.Link);
    InsertTailList(&ipc_->NetLinks, &second.Link);
    // The walk skips the AT entry and returns the first net link, not the second.
    EXPECT_EQ(&first, RetrieveIpcLinkFnContext(ipc_->ListLock, &ipc_->NetLinks, IPC_FN_NET_LINK));
    EXPECT_EQ(nullptr, RetrieveIpcLinkFnContext(ipc_->ListLock, &ipc_->NetLinks, IPC_FN_MBIM));
    LIST_ENTRY never = {};
    // A head whose links are null, rather than pointing at itself, also gives nullptr.
    EXPECT_EQ(nullptr, RetrieveIpcLinkFnContext(ipc_->ListLock, &never, IPC_FN_NET_LINK));
}

TEST(PortCompletionTest, ACompletionWithoutARequestFails)
{
    PORT_REQUEST block = {};
    PORT_REFERENCE reference = {&block, 0};
    // Fails with no reference at all, and with a reference whose block holds no request.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, PortCompleteRequest(nullptr));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, PortCompleteRequest(&reference));
    // Any non-null request makes completion succeed; the block's own address serves as one.
    block.Request = reinterpret_cast<WDFREQUEST>(&block);
    EXPECT_EQ(STATUS_SUCCESS, PortCompleteRequest(&reference));
    EXPECT_EQ(STATUS_SUCCESS, PortCompleteRequestCb(&reference));
}

} // namespace
