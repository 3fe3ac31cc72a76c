// The service as the system runs it: its image started by the service control manager in a process of
// its own, following the mobile-broadband interfaces, a system sleep and the filter's removal through
// the filter key, until it is stopped.
#include "service_system.h"

namespace brennicktest {
namespace {

// Whether `expected` appear in the log in this order (other lines between them).
::testing::AssertionResult LogInOrder(const std::vector<std::string>& expected)
{
    auto messages = LogMessages();
    auto at = messages.begin();
    for (const std::string& line : expected) {
        at = std::find(at, messages.end(), line);
        if (at == messages.end())
            return ::testing::AssertionFailure() << "missing or out of order: \"" << line << "\"";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(BrennickSystemTest, FollowsInterfacesSleepAndTheFilterRemovalUntilStopped)
{
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));

    // No interface: the worker polls.
    ASSERT_TRUE(Settle([] { return LogCount("GetInterfaces Fail\n") >= 2; }));
    EXPECT_EQ(0u, LogCount(kCheckLine));

    host::MbnAddInterface(u"{5C0E1A2B-0001-4D00-8000-00000000CAFE}", MBN_RADIO_ON, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return LogCount(kCheckLine) == 1; }));
    EXPECT_EQ(1u, FilterSubkeyValue(u"BrennickCellular"));
    Pass(6'000);
    EXPECT_EQ(1u, LogCount(kCheckLine)); // the timer is gone

    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    ASSERT_TRUE(Settle([] { return FilterSubkeyValue(u"BrennickPowerResume") == std::optional<ULONG>(1); }));
    // The worker has answered its own write under the key and waits again: the flag below is one change.
    ASSERT_TRUE(Settle([] {
        auto messages = LogMessages();
        auto written = std::find(messages.begin(), messages.end(), "RegSetValueEx BrennickPowerResume 0");
        return std::find(written, messages.end(), "[Infomation][CStateWork::Work] Triger Reg Change Notify Event") !=
                   messages.end() &&
               messages.back() == "begin wait for event";
    }));

    // The filter's unload writes its removal flag through the kernel's view of the registry.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 1));
    ASSERT_TRUE(Settle([] { return LogCount(kDisableLine) == 1; }));
    EXPECT_EQ(1u, LogCount(kWarningLine));
    // Every later change under the key while the flag reads 1 answers again.
    host::MbnSetRadioState(u"{5C0E1A2B-0001-4D00-8000-00000000CAFE}", MBN_RADIO_OFF, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return LogCount(kDisableLine) == 2; }));
    EXPECT_EQ(0u, FilterSubkeyValue(u"BrennickCellular"));

    // While the removal is handled an arrival is only logged; the removal of the interface clears that.
    host::MbnAddInterface(u"{5C0E1A2B-0002-4D00-8000-00000000CAFE}", MBN_RADIO_ON, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return host::MbnEventsDelivered(); }));
    EXPECT_EQ(1u, LogCount("Retry TriggerMbbInterfaceMonitorEvent")); // the first interface's arrival
    host::MbnRemoveInterface(u"{5C0E1A2B-0002-4D00-8000-00000000CAFE}");
    host::MbnAddInterface(u"{5C0E1A2B-0002-4D00-8000-00000000CAFE}", MBN_RADIO_ON, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return LogCount(kCheckLine) == 2; }));
    EXPECT_EQ(2u, LogCount("Retry TriggerMbbInterfaceMonitorEvent"));

    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceControl(u"Brennick", SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host::ServiceWaitEnded(u"Brennick", 60'000));
    std::vector<std::pair<DWORD, DWORD>> states;
    for (const SERVICE_STATUS& status : host::ServiceStatusHistory(u"Brennick"))
        states.emplace_back(status.dwCurrentState, status.dwCheckPoint);
    EXPECT_TRUE(StopReportsMatch(std::vector<std::pair<DWORD, DWORD>>{{SERVICE_START_PENDING, 1},
                                                                      {SERVICE_RUNNING, 0},
                                                                      {SERVICE_STOP_PENDING, 2},
                                                                      {SERVICE_STOP_PENDING, 3},
                                                                      {SERVICE_STOPPED, 0}},
                                 states, [](const std::pair<DWORD, DWORD>& r) { return r.first; }))
        << ::testing::PrintToString(states);
    SERVICE_STATUS start = host::ServiceStatusHistory(u"Brennick").front();
    EXPECT_EQ(3000u, start.dwWaitHint);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN), start.dwControlsAccepted);

    EXPECT_TRUE(LogInOrder({
        "[Information][CServiceStart::StartWork] Service start, StartWork Enter  >> ",
        "m_runPath:C:\\Brennick\\",
        "[Infomation][CStateWork::Work] Triger Service Start Event.",
        "RegisterMbnInterfaceMonitorEvent success",
        "RegisterRadioStateCallback Success(0)",
        "[Infomation][CStateWork::CreateMbbInterfaceTimer] CreateMbbInterfaceTimer",
        "begin wait for event",
        "GetInterfaces Fail\n",
        "OnInterfaceArrival:{5C0E1A2B-0001-4D00-8000-00000000CAFE}",
        "CMbnRadioEvents::INIT softRadio(1)---hardRadio(0)\n",
        "RegSetValueEx REG_RADIO_STATE_KEY 0",
        "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMSUSPEND(4)",
        "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMRESUMEAUTOMATIC(18)",
        "[Infomation][CStateWork::PowerEventCallback] Enter PBT_APMRESUMESUSPEND(7)",
        "[Infomation][CStateWork::Work] set power resume key",
        "RegSetValueEx BrennickPowerResume 0",
        "CMbnRadioEvents::software radio:0---hardware radio:0",
        "[Infomation][SvcCtrlHandler] Receive dwCtrl(1) Cmd\n",
        "[Infomation][SvcCtrlHandler] Receive Stop Cmd\n",
        "[Infomation][CStateWork::Work] Triger Service Stop Event",
        "[Infomation][CStateWork::Work] Exit Success",
        "[Infomation][CServiceStart::StopWork] Stop work success.\r\n\r\n",
    }));
    // Each line carries the service's own process id.
    std::string log = ziptest::ReadFileText(kLogPath);
    EXPECT_EQ(std::to_string(host::ServiceProcess(u"Brennick")->id) + " ", log.substr(0, log.find(' ') + 1));
}

TEST_F(BrennickSystemTest, FirstStartOnACleanMachineInstallsTheFilterAndARestartRunsNoTool)
{
    Machine("2.1.3.0");
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));
    host::MbnAddInterface(kInterface, MBN_RADIO_ON, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([this] { return Bound(); }));
    ASSERT_TRUE(Settle([] { return host::ProgramsRunning() == 0; }));
    EXPECT_EQ((std::vector<std::string>{kInstall}), CommandLines());
    EXPECT_TRUE(FilterOpens());
    EXPECT_EQ(std::string(5000, 'D'), ziptest::ReadFileText("C:\\Program Files\\Brennick\\quenmark.sys"));
    auto version = host::RegistryGetValue(kFilterKernelKey, u"QuenmarkVersion");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(static_cast<ULONG>(REG_SZ), version->type);
    EXPECT_EQ(std::u16string(u"2.1.3.0", 8),
              std::u16string(reinterpret_cast<const char16_t*>(version->data.data()), version->data.size() / 2));
    EXPECT_EQ(0u, hosttest::RegistryDword(kFilterKernelKey, u"QuenmarkUninstall").value_or(9));
    // The key did not exist when the radio state was first read; the next radio change writes it.
    host::MbnSetRadioState(kInterface, MBN_RADIO_OFF, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return FilterSubkeyValue(u"BrennickCellular") == std::optional<ULONG>(0); }));

    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceControl(u"Brennick", SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host::ServiceWaitEnded(u"Brennick", 60'000));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));
    ASSERT_TRUE(Settle([] {
        return Logged("[Infomation][CStateWork::Work] ParseRegValueAndReturnResult indicate that need not reinstall "
                      "filter driver") == 1;
    }));
    Pass(1'000);
    EXPECT_EQ(1u, CommandLines().size());
    EXPECT_TRUE(Bound());
    EXPECT_TRUE(peers::tools::WarningRuns().empty());
}

TEST_F(BrennickSystemTest, ANewPackageVersionReinstallsTheFilterWithoutAWarning)
{
    Machine("2.1.3.0");
    Installed(u"2.0.0.0");
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));
    host::MbnAddInterface(kInterface, MBN_RADIO_ON, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return CommandLines().size() == 5 && host::ProgramsRunning() == 0; }));
    EXPECT_EQ((std::vector<std::string>{kRemove, kListing, "PnPUtil /enum-drivers",
                                        "pnputil.exe /delete-driver oem6.inf /reboot /uninstall /force", kInstall}),
              CommandLines());
    auto creations = host::ProcessCreations();
    EXPECT_EQ(5000 * kMs, creations[4].time - creations[3].time);
    // The removal's QuenmarkUninstall = 1 is read only after the reinstalled filter wrote 0.
    ASSERT_TRUE(Settle([] { return Logged("[Infomation][CStateWork::Work] Triger Reg Change Notify Event") >= 1; }));
    Pass(20'000);
    EXPECT_TRUE(Bound());
    EXPECT_TRUE(FilterOpens());
    EXPECT_EQ(5u, CommandLines().size()); // no warning program
    EXPECT_EQ(0u, Logged(kWarningLine));
    EXPECT_NE(host::PnpState::Disabled, host::PnpQueryState(kModem));
    auto store = host::DriverStore();
    ASSERT_EQ(1u, store.size());
    EXPECT_EQ("quenmark.inf", store[0].originalName);
}

TEST_F(BrennickSystemTest, RemovalBySomeoneElseWarnsTheUserAndDisablesTheModem)
{
    Machine("2.1.3.0");
    Installed(u"2.1.3.0");
    // Present before the service looks: an arrival reaching its sink after its first check would run
    // the check again and log its decision twice, and whether it does would be the scheduler's.
    AddInterfaceBeforeStart(kInterface, MBN_RADIO_ON);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));
    ASSERT_TRUE(Settle([] { return Logged("[Infomation][CStateWork::Work] ParseRegValueAndReturnResult indicate that "
                                          "need not reinstall filter driver") == 1; }));
    Pass(1'000);
    EXPECT_TRUE(CommandLines().empty());

    // Someone else removes the filter: its unload writes QuenmarkUninstall = 1.
    EXPECT_EQ(0, host::ndis::FilterUninstall(u"Quenmark"));
    EXPECT_EQ(1u, hosttest::RegistryDword(kFilterKernelKey, u"QuenmarkUninstall").value_or(9));
    ASSERT_TRUE(Settle([] { return Logged("[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0") == 1; }));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
    auto creations = host::ProcessCreations();
    ASSERT_EQ(1u, creations.size());
    EXPECT_EQ("\"C:\\Program Files\\Brennick\\Larkspen.exe\"", creations[0].commandLine);
    EXPECT_EQ(0x430u, creations[0].creationFlags);
    auto runs = peers::tools::WarningRuns();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(3u, runs[0].sessionId);
    EXPECT_EQ((std::vector<std::pair<std::u16string, std::u16string>>{{u"USERNAME", u"dana"},
                                                                      {u"USERPROFILE", u"C:\\Users\\dana"}}),
              runs[0].environment);
    // The program ended within the wait, and the disabling came after it.
    EXPECT_TRUE(LogHas("[Info][ShowUninstallWarningDiag]WaitForSingleObject WAIT_OBJECT_0 (OK) ", kLog));

    // A later change under the key, here the radio sink's write, repeats both.
    host::MbnSetRadioState(kInterface, MBN_RADIO_OFF, MBN_RADIO_OFF);
    ASSERT_TRUE(Settle([] { return Logged("[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0") == 2; }));
    EXPECT_EQ(2u, peers::tools::WarningRuns().size());
    EXPECT_EQ(0, host::SessionTokensOpen());
    EXPECT_EQ(0, host::EnvironmentBlocksLive());
    // The modem stays disabled after the service stops.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceControl(u"Brennick", SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host::ServiceWaitEnded(u"Brennick", 60'000));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
}

TEST_F(BrennickSystemTest, AReinstallWhoseInstallationFailsWarnsAndDisables)
{
    Machine("2.1.3.0");
    Installed(u"2.0.0.0");
    peers::tools::NetcfgFailNext(peers::tools::NetcfgRun::Install);
    // Present before the service looks: an arrival reaching its sink after its first check would run
    // the check again (the filter is still missing), and whether it does would be the scheduler's.
    AddInterfaceBeforeStart(kInterface, MBN_RADIO_ON);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(u"Brennick"));
    ASSERT_TRUE(Settle([] { return Logged("[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0") == 1; }));
    EXPECT_FALSE(Bound());
    EXPECT_FALSE(FilterOpens());
    EXPECT_EQ(1u, peers::tools::WarningRuns().size());
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(kModem));
    // The new version stays recorded: the next check finds the filter missing and tries again.
    EXPECT_EQ(6u, CommandLines().size());
}

// The walks of the service's start and of the filter's installation, each shared site failed at its
// first and last count (service_walk_soak_test.cpp fails every count).
TEST_F(BrennickSystemTest, AllocationFailureAtServiceStartEndsCleanly)
{
    WalkServiceStart(false);
}

TEST_F(BrennickSystemTest, AllocationFailureDuringTheFilterInstallationEndsCleanly)
{
    WalkFilterInstallation(false);
}

} // namespace
} // namespace brennicktest
