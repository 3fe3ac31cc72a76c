// The worker: the poll for a readable interface and the installation check after it, the order in which
// its events are served, the answer to the filter's removal, the resume key, the radio states it
// writes and its start-up failures.
#include "MbnEvents.h"
#include "StateWork.h"
#include "service_fixture.h"
#include "system_tools.h"

#include <host/host.h>
#include <host/power_broadcast.h>
#include <host/programs.h>
#include <host/sessions.h>
#include <host/sync.h>

namespace brennicktest {
namespace {

// Holds the worker for one test and stops its thread in TearDown only when started_ is set. A test
// that joins the thread or calls StopWork itself clears started_, so the worker is not stopped a
// second time.
class WorkerTest : public ServiceFiles
{
  protected:
    void TearDown() override
    {
        // Guarded so that tests which never ran the thread, or already saw it exit, do not call
        // StopWork again.
        if (started_)
            work_->StopWork();
        ServiceFiles::TearDown();
    }

    // The worker with its events, its thread not started.
    void Build()
    {
        work_ = CStateWork::GetInstance();
        // InitWork must report 1 here: the events it creates are what tests signal between Build
        // and Run, and a failure stops the test before any of them is touched.
        ASSERT_EQ(1, work_->InitWork());
    }
    // Kept apart from Build so a test can signal events, set hooks or change members after
    // InitWork but before the thread's first wait.
    void Run()
    {
        work_->StartThread();
        started_ = true;
    }
    void Start()
    {
        Build();
        Run();
    }
    // Waits through Settle until the installation check's line has been logged at least `times`
    // times, and returns Settle's verdict so callers can ASSERT on it.
    static bool Checked(size_t times = 1)
    {
        return Settle([&] { return LogCount(kCheckLine) >= times; });
    }

    // Set by Build; owned by CStateWork, never deleted here.
    CStateWork* work_ = nullptr;
    bool started_ = false;
};

// The poll's ticks run into failing reads until one succeeds; the check still runs once, after it.
class PollUntilReadable : public WorkerTest, public testing::WithParamInterface<ULONG>
{
};

// The parameter is how many GetInterfaces calls fail before one succeeds. With 3, the log holds 3
// "SetInitRadioState Fail(80004005)" lines (E_FAIL), 4 interface-event branches (three failing
// ticks plus the readable one) and a single check. After the readable read, m_timer and
// m_timerQueue are null while m_timerCreated stays 1. Ten more seconds add no second check.
TEST_P(PollUntilReadable, WritesTheRadioStateThenChecksOnce)
{
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    host::MbnFailGetInterfaces(GetParam(), E_FAIL);
    Start();
    ASSERT_TRUE(Checked());
    // 1 because the interface's software radio state is MBN_RADIO_ON.
    EXPECT_EQ(1u, FilterSubkeyValue(u"BrennickCellular"));
    EXPECT_EQ(GetParam(), LogCount("SetInitRadioState Fail(80004005)\n"));
    EXPECT_EQ(nullptr, work_->m_timer);
    EXPECT_EQ(nullptr, work_->m_timerQueue);
    EXPECT_EQ(1u, work_->m_timerCreated);
    Pass(10'000);
    EXPECT_EQ(1u, LogCount(kCheckLine));
    EXPECT_EQ(GetParam() + 1, LogCount("[Infomation][CStateWork::Work] Triger MBB_INTERFACE_MONITOR_EVENT Event"));
}

// 0 covers an interface readable on the very first tick.
INSTANTIATE_TEST_SUITE_P(Failures, PollUntilReadable, testing::Values(0u, 3u));

TEST_F(WorkerTest, WithoutAnInterfaceTheTimerPollsEvery1500Ms)
{
    Start();
    // 4400 ms takes in the ticks at 0, 1500 and 3000 ms but stops before the one at 4500 ms.
    Pass(4'400);
    EXPECT_EQ(3u, LogCount("GetInterfaces Fail\n")); // at 0, 1500 and 3000 ms
    EXPECT_EQ(0u, LogCount(kCheckLine));
    host::MbnAddInterface(u"{IF-1}", MBN_RADIO_OFF, MBN_RADIO_ON);
    ASSERT_TRUE(Checked());
    // 0 because the software state given to MbnAddInterface is MBN_RADIO_OFF; the hardware state
    // plays no part in the written value.
    EXPECT_EQ(0u, FilterSubkeyValue(u"BrennickCellular"));
}

// A tick that comes while the radio is read would run the whole check a second time.
TEST_F(WorkerTest, ASignalDuringTheFirstReadDoesNotRepeatTheCheck)
{
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Build();
    // The hook runs inside the interface read and signals the monitor event, so a tick lands while
    // the first check is still in progress.
    host::MbnOnGetInterfaces([this] { SetEvent(work_->m_mbbInterfaceMonitorEvent); });
    Run();
    ASSERT_TRUE(Checked());
    // Removed so that later reads do not keep signalling; the 5 s that follow must still show one
    // check only.
    host::MbnOnGetInterfaces(nullptr);
    Pass(5'000);
    EXPECT_EQ(1u, LogCount(kCheckLine));
}

// All three events are set before the thread's first wait, so it sees them together. Stop must be
// served, and neither other branch may be logged.
TEST_F(WorkerTest, StopWinsOverEveryOtherEvent)
{
    Build();
    SetEvent(work_->m_regChangeNotifyEvent);
    SetEvent(work_->m_pwrResumeMonitorEvent);
    SetEvent(work_->m_stopEvent);
    Run();
    // The thread ends by itself on the stop event; clearing started_ keeps TearDown from stopping
    // it again.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(work_->m_thread, INFINITE));
    started_ = false;
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::Work] Exit Success"));
    EXPECT_FALSE(LogHas("[Infomation][CStateWork::Work] Triger Reg Change Notify Event"));
    EXPECT_FALSE(LogHas("[Infomation][CStateWork::Work] Triger PWR_RESUME_MONITOR_EVENT Event"));
}

TEST_F(WorkerTest, TheInterfaceEventComesBeforeTheResumeEvent)
{
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Build();
    SetEvent(work_->m_pwrResumeMonitorEvent);
    SetEvent(work_->m_mbbInterfaceMonitorEvent);
    Run();
    // BrennickPowerResume appears only once the resume branch has run, so both branches have been
    // logged by then.
    ASSERT_TRUE(Settle([] { return FilterSubkeyValue(u"BrennickPowerResume").has_value(); }));
    auto messages = LogMessages();
    auto interface = std::find(messages.begin(), messages.end(),
                               "[Infomation][CStateWork::Work] Triger MBB_INTERFACE_MONITOR_EVENT Event");
    auto resume = std::find(messages.begin(), messages.end(),
                            "[Infomation][CStateWork::Work] Triger PWR_RESUME_MONITOR_EVENT Event");
    ASSERT_NE(messages.end(), resume);
    // A missing interface line yields end(), which is not less than resume, so this also fails
    // when the interface branch never ran.
    EXPECT_LT(interface, resume);
    EXPECT_EQ(1u, LogCount(kCheckLine));
}

// Writing 0 only makes the registry branch read the key and re-arm. Writing 1 gives check, then
// warning, then disable, with g_uninstallHandled at 1. While the value stays 1, any later write
// under the key, here the radio sink's, runs the warning and disable again.
TEST_F(WorkerTest, EveryChangeWhileUninstallReadsOneWarnsAndDisablesAgain)
{
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Start();
    ASSERT_TRUE(Checked());
    Pass(100);
    // 0, as the filter writes at load: the key is read again (the start's own radio-state write may still
    // be on its way and read it once more), nothing more.
    const std::string regBranch = "[Infomation][CStateWork::Work] Triger Reg Change Notify Event";
    // The watch is one-shot and armed again after each read: a change is made once it listens again.
    auto listening = [] { return host::RegistryArmedNotifications(kFilterKernelKey) > 0; };
    ASSERT_TRUE(Settle(listening));
    // Counted here rather than assumed zero, since the start's own writes may already have run the
    // branch.
    size_t before = LogCount(regBranch);
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 0));
    ASSERT_TRUE(Settle([&] { return LogCount(regBranch) >= before + 1; }));
    // Gives a warning, had one been wrongly started for the value 0, time to appear before it is
    // counted.
    Pass(100);
    EXPECT_EQ(0u, LogCount(kWarningLine));

    ASSERT_TRUE(Settle(listening));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 1));
    ASSERT_TRUE(Settle([] { return LogCount(kDisableLine) == 1; }));
    EXPECT_EQ(1, g_uninstallHandled.load());
    EXPECT_EQ((std::vector<std::string>{kCheckLine, kWarningLine, kDisableLine}), RoutineSequence());
    // Any later change under the key, here the radio sink's write, answers the removal again.
    host::MbnSetRadioState(u"{IF-1}", MBN_RADIO_OFF, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return LogCount(kDisableLine) == 2; }));
    EXPECT_EQ(2u, LogCount(kWarningLine));
}

// A change made while the removal is being answered (here while the warning program runs) is answered
// again, not lost between the read and the next arming of the watch.
TEST_F(WorkerTest, AChangeWhileTheRemovalIsAnsweredIsAnsweredAgain)
{
    // A single active console session lets the warning launch. The program never ends on its own,
    // so the first answer to the removal blocks on it.
    host::SessionsSet({{2, "Console", WTSActive, u"bob"}}, 1);
    peers::tools::InstallWarningProgram(u"C:\\Brennick\\Larkspen.exe");
    peers::tools::WarningProgramRunsFor(std::nullopt);
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Build();
    // Set before Run so the worker starts the warning program from the folder where it was
    // installed.
    work_->m_runPath = "C:\\Brennick\\";
    Run();
    ASSERT_TRUE(Checked());
    ASSERT_TRUE(Settle([] { return host::RegistryArmedNotifications(kFilterKernelKey) > 0; }));

    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 1));
    ASSERT_TRUE(Settle([] { return peers::tools::WarningRuns().size() == 1; }));
    host::MbnSetRadioState(u"{IF-1}", MBN_RADIO_OFF, MBN_RADIO_OFF); // the radio sink writes under the key
    // Waiting for the cellular value to read 0 proves that the radio write landed while the first
    // answer was still blocked.
    ASSERT_TRUE(Settle([] { return FilterSubkeyValue(u"BrennickCellular") == std::optional<ULONG>(0); }));
    // The second run ends at once; releasing the first one lets the blocked answer finish and see
    // the pending change.
    peers::tools::WarningProgramRunsFor(0);
    peers::tools::WarningProgramRelease();

    ASSERT_TRUE(Settle([] { return LogCount(kDisableLine) == 2; }));
    Pass(1'000);
    // After a further second there is still no third disable: the one change was answered once
    // more, not repeatedly.
    EXPECT_EQ(2u, LogCount(kDisableLine));
    EXPECT_EQ(2u, peers::tools::WarningRuns().size());
}

// Only REG_DWORD data of exactly four bytes holding 1 counts as a request. A missing value, a
// zero, two bytes, the same bytes as REG_BINARY, and a QWORD all count as none.
TEST_F(WorkerTest, OnlyAFourByteDwordOneAsksForTheRemoval)
{
    struct Case {
        const char* what;
        ULONG type;
        std::vector<UCHAR> data; // empty with REG_NONE: no value
        bool requested;
    };
    const Case cases[] = {
        {"dword 1", REG_DWORD, {1, 0, 0, 0}, true},
        {"dword 0", REG_DWORD, {0, 0, 0, 0}, false},
        {"missing", REG_NONE, {}, false},
        {"binary 01", REG_BINARY, {1}, false},
        {"dword of two bytes 01 00", REG_DWORD, {1, 0}, false},
        {"binary 01 00 00 00", REG_BINARY, {1, 0, 0, 0}, false},
        {"qword 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    HKEY key = nullptr;
    // Opened once with query rights and reused; UninstallRequested reads the value through this
    // handle on each case.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_QUERY_VALUE, &key));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before every case so each starts with no value, which is exactly the "missing"
        // case.
        host::RegistryDeleteValue(kFilterKernelKey, u"QuenmarkUninstall");
        if (c.type != REG_NONE) {
            ASSERT_EQ(STATUS_SUCCESS,
                      host::RegistrySetValue(kFilterKernelKey, u"QuenmarkUninstall", c.type, c.data.data(), c.data.size()));
        }
        EXPECT_EQ(c.requested, UninstallRequested(key));
    }
    RegCloseKey(key);
}

// With the filter key deleted before the start, the open fails with code 2, BrennickCellular is
// not written, and the watch is never armed. A value later written under a recreated key is
// therefore never answered.
TEST_F(WorkerTest, AFilterKeyMissingAtTheStartIsNeverWatched)
{
    host::RegistryDeleteTree(kFilterKernelKey);
    AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Start();
    ASSERT_TRUE(Checked());
    EXPECT_TRUE(LogHas("Error in RegOpenKeyEx (2).\n"));
    EXPECT_FALSE(FilterSubkeyValue(u"BrennickCellular").has_value());
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 1));
    Pass(5'000);
    EXPECT_FALSE(LogHas("[Infomation][CStateWork::Work] Triger Reg Change Notify Event"));
    EXPECT_EQ(0u, LogCount(kWarningLine));
}

// What the power callback hears before the worker runs, and whether BrennickPowerResume is written.
struct ResumeCase {
    // Test name, shown through PrintTo and used as the instance name.
    const char* name;
    // Power broadcast types delivered, in order, before the worker runs.
    std::vector<ULONG> types;
    bool interfacePresent;
    // Whether BrennickPowerResume must hold 1 and "set power resume key" must be logged.
    bool written;
};

// Lets gtest print the case by its name instead of its bytes.
void PrintTo(const ResumeCase& resumeCase, std::ostream* out) { *out << resumeCase.name; }

class Resume : public WorkerTest, public testing::WithParamInterface<ResumeCase>
{
};

// Broadcasts are delivered between Build and Run. Settle's result is not asserted. The following
// 31 s cover the longest path, 20 reads at 1500 ms, which is 30000 ms, whether or not an interface
// ever appears.
TEST_P(Resume, WritesTheKeyOnlyAfterAResumeWithAnInterface)
{
    if (GetParam().interfacePresent)
        AddInterfaceBeforeStart(u"{IF-1}", MBN_RADIO_ON);
    Build();
    for (ULONG type : GetParam().types)
        host::PowerBroadcastSuspendResume(type);
    Run();
    // The longest way: 20 reads of the interface list, 1500 ms apart.
    Settle([] { return LogHas("[Infomation][CStateWork::Work] CheckMbbInterfaceExist result(0)"); }, 35'000);
    Pass(31'000);
    EXPECT_EQ(GetParam().written, FilterSubkeyValue(u"BrennickPowerResume") == std::optional<ULONG>(1));
    EXPECT_EQ(GetParam().written, LogHas("[Infomation][CStateWork::Work] set power resume key"));
}

// A suspend after the resume withdraws it; an automatic resume alone does not count; no interface
// within twenty reads means no key.
INSTANTIATE_TEST_SUITE_P(
    Types, Resume,
    testing::Values(ResumeCase{"ResumeWithInterface", {PBT_APMRESUMESUSPEND}, true, true},
                    ResumeCase{"SuspendWithdrawsTheResume", {PBT_APMRESUMESUSPEND, PBT_APMSUSPEND}, true, false},
                    ResumeCase{"AutomaticResumeAlone", {PBT_APMRESUMEAUTOMATIC}, true, false},
                    ResumeCase{"NoInterfaceWithinTwentyTries", {PBT_APMRESUMESUSPEND}, false, false}),
    [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// SetInitRadioState over a list of interfaces: its result and what BrennickCellular holds after it.
struct RadioCase {
    const char* name;
    std::vector<std::pair<const char16_t*, MBN_RADIO>> interfaces;
    // Interface whose calls fail, or null for none.
    const char16_t* failing;
    // The first entry fails the radio query and ends SetInitRadioState with that code. The second
    // fails the software state read, which is then skipped while the result stays S_OK.
    host::MbnInterfaceFailures failures;
    HRESULT result;
    // std::nullopt means BrennickCellular is never written.
    std::optional<ULONG> cellular;
};

void PrintTo(const RadioCase& radioCase, std::ostream* out) { *out << radioCase.name; }

class InitRadioState : public WorkerTest, public testing::WithParamInterface<RadioCase>
{
};

// Interfaces are written in list order, so the last readable one decides the value.
// MbnSetNoInterfaceResult(S_OK) makes an empty list a success. m_timerCreated = 1 selects the
// single read rather than the twenty-try loop.
TEST_P(InitRadioState, WritesEachReadSoftwareState)
{
    host::MbnSetNoInterfaceResult(S_OK);
    for (const auto& [id, software] : GetParam().interfaces)
        AddInterfaceBeforeStart(id, software);
    if (GetParam().failing != nullptr)
        host::MbnSetInterfaceFailures(GetParam().failing, GetParam().failures);
    Build();
    work_->m_timerCreated = 1;
    EXPECT_EQ(GetParam().result, work_->SetInitRadioState());
    EXPECT_EQ(GetParam().cellular, FilterSubkeyValue(u"BrennickCellular"));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, InitRadioState,
    testing::Values(RadioCase{"EmptyList", {}, nullptr, {}, S_OK, std::nullopt},
                    RadioCase{"TheLastInterfaceDecides",
                              {{u"{A}", MBN_RADIO_ON}, {u"{B}", MBN_RADIO_OFF}},
                              nullptr,
                              {},
                              S_OK,
                              0u},
                    RadioCase{"RadioQueryFailureStopsAfterTheFirst",
                              {{u"{A}", MBN_RADIO_ON}, {u"{B}", MBN_RADIO_OFF}},
                              u"{B}",
                              {E_NOINTERFACE, S_OK, S_OK},
                              E_NOINTERFACE,
                              1u},
                    // A state that could not be read is no wish: the earlier interface's stays.
                    RadioCase{"UnreadSoftwareStateIsNotWritten",
                              {{u"{A}", MBN_RADIO_ON}, {u"{B}", MBN_RADIO_OFF}},
                              u"{B}",
                              {S_OK, E_ACCESSDENIED, S_OK},
                              S_OK,
                              1u},
                    RadioCase{"UnreadStateOfTheOnlyInterface",
                              {{u"{A}", MBN_RADIO_ON}},
                              u"{A}",
                              {S_OK, E_ACCESSDENIED, E_ACCESSDENIED},
                              S_OK,
                              std::nullopt}),
    [](const testing::TestParamInfo<RadioCase>& info) { return std::string(info.param.name); });

// With m_timerCreated at 0 and no interface, SetInitRadioState reads 20 times, 1500 ms apart
// (30000 ms of mocked clock). It logs retry 19 as the last and returns
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND). Once an interface exists, a single CheckMbbInterfaceExist
// succeeds.
TEST_F(WorkerTest, RetryingReadsGiveUpAfterTwentyTries)
{
    Build();
    work_->m_timerCreated = 0;
    LONGLONG before = host::ClockNow();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), work_->SetInitRadioState());
    EXPECT_EQ(20 * 1500 * kMs, host::ClockNow() - before);
    EXPECT_TRUE(LogHas("GetInterfaces Retry(19) Fail\n"));
    EXPECT_EQ(1u, LogCount("GetInterfaces Fail\n"));
    host::MbnAddInterface(u"{A}", MBN_RADIO_ON, MBN_RADIO_OFF);
    EXPECT_EQ(S_OK, work_->CheckMbbInterfaceExist());
    EXPECT_TRUE(LogHas("GetInterfaces success(0)\n"));
}

// InitWork returns 0 at the registry-change event. The stop event made before it stays, no thread
// is created, and the last log line names the failed event.
TEST_F(WorkerTest, InitWorkStopsAtTheFirstEventItCannotCreate)
{
    work_ = CStateWork::GetInstance();
    host::FailNextCreations(host::Creation::Event, 1, ERROR_NOT_ENOUGH_MEMORY, 2);
    EXPECT_EQ(0, work_->InitWork());
    EXPECT_EQ(nullptr, work_->m_thread);
    EXPECT_NE(nullptr, work_->m_stopEvent);
    EXPECT_EQ(nullptr, work_->m_regChangeNotifyEvent);
    auto messages = LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("[Fail][CStateWork::InitWork] Create REG_CHANGE_NOTIFY_EVENT Event Fail.", messages.back());
    // Stopping a worker without a thread returns at once.
    work_->StopWork();
}

// Waiting for the first failing read proves the thread is running with both sinks advised once.
// StopWork unadvises both, clears the timer queue and lets the thread log its exit.
TEST_F(WorkerTest, StopUnadvisesBothSinksAndDeletesTheTimer)
{
    Start();
    ASSERT_TRUE(Settle([] { return LogHas("GetInterfaces Fail\n"); }));
    EXPECT_EQ(1u, host::MbnAdvisedSinks(IID_IMbnInterfaceManagerEvents));
    EXPECT_EQ(1u, host::MbnAdvisedSinks(IID_IMbnRadioEvents));
    work_->StopWork();
    started_ = false;
    EXPECT_EQ(0u, host::MbnAdvisedSinks(IID_IMbnInterfaceManagerEvents));
    EXPECT_EQ(0u, host::MbnAdvisedSinks(IID_IMbnRadioEvents));
    EXPECT_EQ(nullptr, work_->m_timerQueue);
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::Work] Exit Success"));
}

} // namespace
} // namespace brennicktest
