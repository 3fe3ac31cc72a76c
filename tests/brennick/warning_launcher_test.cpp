// The answer to the filter's removal: the warning program started as the user of the first active session
// and waited for a while, every handle released whatever happens, and the modem's devices disabled.
#include "StateWork.h"
#include "WarningLauncher.h"
#include "service_fixture.h"
#include "system_tools.h"

#include <host/host.h>
#include <host/pnp.h>
#include <host/programs.h>
#include <host/sessions.h>

namespace brennicktest {
namespace {

// Where the warning program is installed; its creation's command line is this path in quotes.
constexpr char16_t kWarningPath[] = u"C:\\Brennick\\Larkspen.exe";

// The console query answers 1, but the launcher takes the first WTSActive session in enumeration
// order, which is session 2. Session 5, also active, comes after it and is never enumerated.
class WarningTest : public ServiceFiles
{
  protected:
    void SetUp() override
    {
        ServiceFiles::SetUp();
        CStateWork::GetInstance();
        host::SessionsSet({{0, "Services", WTSDisconnected, u""},
                           {4, "RDP-Tcp#3", WTSDisconnected, u"alice"},
                           {2, "Console", WTSActive, u"bob"},
                           {5, "RDP-Tcp#4", WTSActive, u"carol"}},
                          1);
        host::SessionUserEnvironment(u"bob", {{u"USERPROFILE", u"C:\\Users\\bob"}, {u"TEMP", u"C:\\Users\\bob\\Temp"}});
        peers::tools::InstallWarningProgram(kWarningPath);
    }
    // Releases a program left blocked, as the endless-run test does, and waits until none runs so
    // the next test starts clean.
    void TearDown() override
    {
        peers::tools::WarningProgramRelease();
        Settle([] { return host::ProgramsRunning() == 0; });
        ServiceFiles::TearDown();
    }

    // Holds on every path: process handles, session tokens and environment blocks are all back to
    // 0, and the last log line is the exit.
    static void ExpectEverythingReleased()
    {
        EXPECT_EQ(0, host::ProcessHandlesOpen());
        EXPECT_EQ(0, host::SessionTokensOpen());
        EXPECT_EQ(0, host::EnvironmentBlocksLive());
        EXPECT_EQ("[Info][ShowUninstallWarningDiag] exit done.", LogMessages().back());
    }
};

// The program runs 3000 ms and the call returns after exactly that much mocked clock. The
// environment holds the session user's variables plus USERNAME, and no variable of the service's
// own.
TEST_F(WarningTest, StartsByFullPathInTheFirstActiveSessionWithTheUsersEnvironment)
{
    peers::tools::WarningProgramRunsFor(3'000);
    LONGLONG before = host::ClockNow();
    ShowUninstallWarningDiag();
    EXPECT_EQ(3'000 * kMs, host::ClockNow() - before);
    auto creations = host::ProcessCreations();
    ASSERT_EQ(1u, creations.size());
    EXPECT_EQ("\"C:\\Brennick\\Larkspen.exe\"", creations[0].commandLine);
    EXPECT_TRUE(creations[0].asUser);
    EXPECT_FALSE(creations[0].inheritHandles);
    EXPECT_EQ(0x430u, creations[0].creationFlags);
    auto runs = peers::tools::WarningRuns();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(2u, runs[0].sessionId);
    // Only the user's variables: none of the service's own.
    EXPECT_EQ((std::vector<std::pair<std::u16string, std::u16string>>{
                  {u"TEMP", u"C:\\Users\\bob\\Temp"}, {u"USERNAME", u"bob"}, {u"USERPROFILE", u"C:\\Users\\bob"}}),
              runs[0].environment);
    EXPECT_TRUE(LogHas("[ShowUninstallWarningDiag]GetActiveConsoleSessionId ,sessionID:1"));
    EXPECT_TRUE(LogHas("[GetCurrentSessionID] EnumerateSessions SessionCount=4"));
    EXPECT_TRUE(LogHas("[GetCurrentSessionID] Enum session: si.SessionId=4 , si.State=4(0=active), "
                       "pSessionInfo:si.pWinStationName=RDP-Tcp#3"));
    EXPECT_TRUE(LogHas("[GetCurrentSessionID] Get active si.SessionId=2 , si.State=0(0=active), "
                       "pSessionInfo:si.pWinStationName=Console"));
    EXPECT_FALSE(LogHas("[GetCurrentSessionID] Enum session: si.SessionId=5 , si.State=0(0=active), "
                        "pSessionInfo:si.pWinStationName=RDP-Tcp#4"));
    EXPECT_TRUE(LogHas("[Info][ShowUninstallWarningDiag]WaitForSingleObject WAIT_OBJECT_0 (OK) "));
    ExpectEverythingReleased();
}

// The wait gives up at 15000 ms and leaves the program running; every handle is still released.
TEST_F(WarningTest, AProgramThatDoesNotEndIsLeftRunningAfterFifteenSeconds)
{
    peers::tools::WarningProgramRunsFor(std::nullopt);
    LONGLONG before = host::ClockNow();
    ShowUninstallWarningDiag();
    EXPECT_EQ(15'000 * kMs, host::ClockNow() - before);
    EXPECT_TRUE(LogHas("[Error][ShowUninstallWarningDiag]WaitForSingleObject timeout = 15 s"));
    EXPECT_EQ(1, host::ProgramsRunning());
    ExpectEverythingReleased();
}

// What keeps the program from starting; the error logged.
struct StartFailure {
    const char* name;
    // Prepares the failure after the fixture's setup and before the call.
    std::function<void()> arrange;
    // Log line the failure must leave.
    std::string line;
};

void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }

class NoWarning : public WarningTest, public testing::WithParamInterface<StartFailure>
{
};

// Each failure is logged, starts no run, and still releases everything.
TEST_P(NoWarning, IsLoggedAndReleasesEverything)
{
    GetParam().arrange();
    ShowUninstallWarningDiag();
    EXPECT_TRUE(LogHas(GetParam().line));
    EXPECT_TRUE(peers::tools::WarningRuns().empty());
    ExpectEverythingReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NoWarning,
    testing::Values(
        StartFailure{"StartFails",
                     [] { host::ProgramFailNextStart(kWarningPath, ERROR_NOT_ENOUGH_MEMORY); },
                     "[Error][ShowUninstallWarningDiag]CreateProcessAsUser Error,ErrorCode=0x8"},
        // A program of that name elsewhere on the search path is never started instead.
        StartFailure{"ProgramMissingBesideTheService",
                     [] {
                         DeleteFileA("C:\\Brennick\\Larkspen.exe");
                         peers::tools::InstallWarningProgram(u"C:\\Windows\\System32\\Larkspen.exe");
                     },
                     "[Error][ShowUninstallWarningDiag]CreateProcessAsUser Error,ErrorCode=0x2"},
        StartFailure{"NoActiveSession",
                     [] { host::SessionsSet({{0, "Services", WTSDisconnected, u""}, {3, "X", WTSConnected, u"u"}}, 3); },
                     "[ShowUninstallWarningDiag]WTSQueryUserToken Error,ErrorCode=0x3F0"},
        StartFailure{"EnumerationFails",
                     [] { host::SessionsFailEnumeration(ERROR_ACCESS_DENIED); },
                     "[GetCurrentSessionID] EnumerateSessions SessionCount=0"},
        StartFailure{"ActiveSessionWithoutUser",
                     [] { host::SessionsSet({{7, "Console", WTSActive, u""}}, 7); },
                     "[ShowUninstallWarningDiag]WTSQueryUserToken Error,ErrorCode=0x3F0"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

// Session 2 is the first active one. With only a disconnected session of id 0, the result is 0
// even though the console query answers 0xFFFFFFFF.
TEST_F(WarningTest, GetCurrentSessionIdIsTheFirstActiveOne)
{
    EXPECT_EQ(2u, GetCurrentSessionID());
    host::SessionsSet({{0, "Services", WTSDisconnected, u""}}, 0xFFFFFFFF);
    EXPECT_EQ(0u, GetCurrentSessionID());
}

// Eight ids: one PCI id, then seven USB ids ending in MI_00. "cmdDisable 0" is logged even when no
// modem is present. A device listing the exact PCI id is disabled. The device whose id only starts
// with it, continuing with "01", stays NotStarted, so ids are compared whole, not by prefix.
TEST_F(WarningTest, TheModemIdsAreMatchedWholeAndInOrder)
{
    ASSERT_EQ(8u, std::size(kModemHardwareIds));
    EXPECT_STREQ("PCI\\VEN_14C3&DEV_4D75", kModemHardwareIds[0]);
    for (size_t i = 1; i < std::size(kModemHardwareIds); i++)
        EXPECT_TRUE(std::regex_match(kModemHardwareIds[i], std::regex(R"(USB\\VID_[0-9A-F]{4}&PID_[0-9A-F]{4}&MI_00)")))
            << kModemHardwareIds[i];

    // No modem present: nothing changes, and that is success.
    CStateWork::GetInstance()->DisableTaluvoDriver();
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0"));

    const std::u16string modem = u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&1&0&00E0";
    const std::u16string longer = u"PCI\\VEN_14C3&DEV_4D7501\\4&2&0&00E8";
    host::PnpBusDevice device;
    device.instanceId = modem;
    device.hardwareIds = {u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00", u"PCI\\VEN_14C3&DEV_4D75"};
    host::PnpAddDevice(device);
    device.instanceId = longer;
    device.hardwareIds = {u"PCI\\VEN_14C3&DEV_4D7501"};
    host::PnpAddDevice(device);
    CStateWork::GetInstance()->DisableTaluvoDriver();
    EXPECT_EQ(2u, LogCount("[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0"));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(modem));
    EXPECT_EQ(host::PnpState::NotStarted, host::PnpQueryState(longer));
}

} // namespace
} // namespace brennicktest
