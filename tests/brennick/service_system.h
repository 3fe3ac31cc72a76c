// The service as the system runs it, for its system tests and its allocation walks: its image started by
// the service control manager in a process of its own, on a machine with the modem, the system tools,
// the warning program and a mobile-broadband miniport edge.
#pragma once

#include "ZipWriter.h"
#include "alloc_walk.h"
#include "miniport_edge.h"
#include "os_peer.h"
#include "service_fixture.h"
#include "system_tools.h"

#include <host/driver_store.h>
#include <host/loader.h>
#include <host/ndis.h>
#include <host/pnp.h>
#include <host/programs.h>
#include <host/services.h>
#include <host/sessions.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brennicktest
{

class BrennickSystemTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        CreateDirectoryA("C:\\Brennick", nullptr);
        // The filter's load wrote its removal flag as 0.
        host::RegistrySetDword(kFilterKernelKey, u"QuenmarkUninstall", 0);
        host::ServiceConfig config;
        config.imagePath = kImagePath;
        config.library = BRENNICK_IMAGE;
        host::ServiceRegister(u"Brennick", config);
    }
    void TearDown() override
    {
        if (host::ServiceProcess(u"Brennick") != nullptr) {
            host::ServiceControl(u"Brennick", SERVICE_CONTROL_STOP);
            EXPECT_TRUE(host::ServiceWaitEnded(u"Brennick", 60'000));
        }
        peers::tools::WarningProgramRelease();
        if (host::DriverFind(u"Quenmark") != nullptr) {
            EXPECT_EQ(0, host::ndis::FilterUninstall(u"Quenmark"));
        }
        edge_.reset();
        Settle([] { return host::ProgramsRunning() == 0 && host::MbnEventsDelivered(); });
    }

    // The machine the package lands on: the service below "C:\Program Files" with its package (DriverVer
    // `version`), the system tools and the warning program, the modem on the bus, a mobile-broadband
    // miniport edge, and a user logged on to a remote session while the console's user is disconnected.
    void Machine(const std::string& version)
    {
        CreateDirectoryA("C:\\Program Files", nullptr);
        CreateDirectoryA(kDirectory, nullptr);
        host::ServiceConfig config;
        config.imagePath = u"C:\\Program Files\\Brennick\\Brennick.exe";
        config.library = BRENNICK_IMAGE;
        host::ServiceRegister(u"Brennick", config);
        host::RegistryDeleteTree(kFilterKernelKey);
        std::string image = QUENMARK_IMAGE;
        host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Quenmark", u"ImagePath",
                                std::u16string(image.begin(), image.end()));
        peers::tools::InstallSystemTools();
        peers::tools::InstallWarningProgram(u"C:\\Program Files\\Brennick\\Larkspen.exe");
        peers::tools::WarningProgramRunsFor(2'000);
        host::SessionsSet({{0, "Services", WTSDisconnected, u""},
                           {1, "Console", WTSDisconnected, u"carl"},
                           {3, "RDP-Tcp#0", WTSActive, u"dana"}},
                          1);
        host::SessionUserEnvironment(u"dana", {{u"USERPROFILE", u"C:\\Users\\dana"}});

        std::string inf = "[Version]\r\nClass=Net\r\nDriverVer = 11/27/2025," + version + "\r\n[Strings]\r\n";
        ZipHandle* zip = CreateZipFile("C:\\Program Files\\Brennick\\QuenmarkFlz.flz", nullptr);
        ASSERT_EQ(ZipResult::Success,
                  AddMemoryToZip(zip, "quenmark.inf", inf.data(), static_cast<DWORD>(inf.size())));
        std::string driver(5000, 'D');
        ASSERT_EQ(ZipResult::Success,
                  AddMemoryToZip(zip, "quenmark.sys", driver.data(), static_cast<DWORD>(driver.size())));
        ASSERT_EQ(ZipResult::Success, AddMemoryToZip(zip, "quenmark.cat", "cat", 3));
        ASSERT_EQ(ZipResult::Success, CloseZipWriter(zip));

        host::PnpBusDevice modem;
        modem.instanceId = kModem;
        modem.hardwareIds = {u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00",
                             u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3", u"PCI\\VEN_14C3&DEV_4D75&CC_0D4000",
                             u"PCI\\VEN_14C3&DEV_4D75"};
        modem.compatibleIds = {u"PCI\\VEN_14C3&CC_0D4000", u"PCI\\CC_0D40"};
        host::PnpAddDevice(modem);
        edge_ = std::make_unique<peers::MiniportEdge>(&mbim_, &os_);
        os_.Attach(edge_->Edge());
    }

    // The filter as an earlier installation of `version` left it: bound, in the driver store, recorded.
    void Installed(const std::u16string& version)
    {
        ASSERT_EQ(STATUS_SUCCESS, host::ndis::FilterInstall(u"Quenmark"));
        host::DriverStoreAdd({"oem6.inf", "quenmark.inf"});
        host::RegistrySetString(kFilterKernelKey, u"QuenmarkVersion", version);
    }

    static std::vector<std::string> CommandLines()
    {
        std::vector<std::string> lines;
        for (const host::ProcessCreation& creation : host::ProcessCreations())
            lines.push_back(creation.commandLine);
        return lines;
    }
    bool Bound() const { return host::ndis::BindState(edge_->Edge()) != host::ndis::ModuleState::None; }
    static bool FilterOpens()
    {
        HANDLE device = CreateFileA("\\\\.\\KvWwanFilter", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(device);
        return true;
    }
    static size_t Logged(const std::string& line) { return LogCount(line, kLog); }
    // The lines a walk over the service's start waits for: the worker's decision on the filter, and the
    // failures it logs ("[Error]...", "[Fail]...", "malloc FAIL(8)", "ParseWwanFilterInfFile Fail", ...).
    // Looked for often, so by plain search over the log's text.
    static size_t LinesWithAny(std::initializer_list<const char*> parts)
    {
        const std::string text = ziptest::ReadFileText(kLog);
        size_t count = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.find("\r\n", at), text.size());
            const std::string_view line(text.data() + at, end - at);
            count += std::any_of(parts.begin(), parts.end(),
                                 [&](const char* part) { return line.find(part) != std::string_view::npos; });
            at = end + 2;
        }
        return count;
    }
    static size_t Decisions()
    {
        return LinesWithAny({"[Infomation][CStateWork::Work] ParseRegValueAndReturnResult indicate",
                             "[Infomation][CStateWork::Work] Start Only Install",
                             "[Infomation][CStateWork::Work] Start Uninstall"});
    }
    static size_t Failures() { return LinesWithAny({"[Error]", "Fail", "FAIL"}); }
    // Stops the service unless it ended; no program of its stays behind.
    static void StopService()
    {
        if (!host::ServiceWaitEnded(u"Brennick", 0))
            host::ServiceControl(u"Brennick", SERVICE_CONTROL_STOP);
        EXPECT_TRUE(host::ServiceWaitEnded(u"Brennick", 60'000));
        EXPECT_TRUE(Settle([] { return host::ProgramsRunning() == 0; }));
    }

    // The walks below: a run's end is looked for every 100 ms of host time. A walk of every count also
    // fails the log's own allocations, which lose the line being written (the end looked for, perhaps), so
    // there a run need only leave a service that stops.
    static constexpr LONGLONG kWalkStepMs = 100;

    // The service's own sites; a walk of every count is a soak, held to the soak tests' wall-time budget.
    static hosttest::AllocWalkOptions WalkOptions(bool everyCount)
    {
        hosttest::AllocWalkOptions options{hosttest::ImagesNamed({"Brennick"}), everyCount};
        if (everyCount)
            options.budget = std::chrono::seconds(150);
        return options;
    }

    // What a walk's failing run ends in.
    enum class Outcome {
        Ends,           // no stop event: the service reports itself stopped at once
        NoWorker,       // the worker's events: "InitWork Fail." logged, the service runs without it
        NoWorkerThread, // the worker's thread: its failure logged, the service runs without it
        Proceeds,       // the path goes on to its end (a key left unwatched, a value not written)
        ProceedsOrLogs, // the path goes on, or the step that ran out of memory logs its failure
    };
    // The service's stop event is the first event it makes, the worker's five follow; registry keys the
    // start cannot open only leave it less watched; the memory of a step is that step's failure.
    static hosttest::OutcomeTable<Outcome> WalkOutcomes()
    {
        using Row = hosttest::OutcomeTable<Outcome>::Row;
        return hosttest::OutcomeTable<Outcome>({
            Row{{host::AllocKind::Handle, "CreateEventA"}, {Outcome::Ends, Outcome::NoWorker}},
            Row{{host::AllocKind::Thread}, {Outcome::NoWorkerThread}},
            Row{{host::AllocKind::Handle}, {Outcome::Proceeds}},
            Row{{}, {Outcome::ProceedsOrLogs}},
        });
    }
    // Checks a failing run's end: `proceeded` tells whether the path reached its end.
    static void ExpectOutcome(Outcome outcome, bool proceeded)
    {
        const bool ended = host::ServiceWaitEnded(u"Brennick", 0);
        switch (outcome) {
        case Outcome::Ends:
            EXPECT_TRUE(ended);
            EXPECT_FALSE(proceeded);
            break;
        case Outcome::NoWorker:
        case Outcome::NoWorkerThread:
            EXPECT_EQ(1u, Logged(outcome == Outcome::NoWorker ? "[Error][CServiceStart::StartWork] InitWork Fail."
                                                               : "[Fail][CStateWork::StartThread] CreateThread Fail(8)."));
            EXPECT_FALSE(ended);
            EXPECT_FALSE(proceeded);
            break;
        case Outcome::Proceeds:
            EXPECT_TRUE(proceeded);
            break;
        case Outcome::ProceedsOrLogs:
            EXPECT_TRUE(proceeded || Failures() > 0) << "a failure neither logged nor passed";
            break;
        }
    }

    // The service's start with each of its allocations and handle-making calls failing in turn, over a
    // machine whose filter is installed already: the start ends as the table above has it for the failed
    // call; the stop then ends the service.
    void WalkServiceStart(bool everyCount)
    {
        Machine("2.1.3.0");
        Installed(u"2.1.3.0");
        AddInterfaceBeforeStart(kInterface, MBN_RADIO_ON);
        // The worker's decision on the filter ends the path (with the key unreadable, it installs afresh).
        hosttest::OutcomeTable<Outcome> outcomes = WalkOutcomes();
        auto run = [&](const host::AllocSite* failing) {
            DeleteFileA(kLog); // each run reads only its own lines
            const DWORD started = host::ServiceStart(u"Brennick");
            auto ended = [] {
                return Decisions() > 0 || Failures() > 0 || host::ServiceWaitEnded(u"Brennick", 0);
            };
            if (started == ERROR_SUCCESS)
                Settle(ended, 10'000, kWalkStepMs);
            host::AllocSitesHold();
            if (failing == nullptr || !host::AllocSiteInjected()) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), started);
                EXPECT_EQ(1u, Decisions());
            } else if (!everyCount) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), started);
                ExpectOutcome(outcomes.For(*failing).value_or(Outcome::ProceedsOrLogs), Decisions() > 0);
            }
            StopService();
        };
        EXPECT_LT(0u, hosttest::AllocWalk(WalkOptions(everyCount), run));
    }

    // The filter's reinstallation at the service's start (package extracted, INF read, the old filter
    // removed, the driver store listed by pnputil and its old package deleted, the new one installed) with
    // each of its allocations and handle-making calls failing in turn: the installation completes, or a
    // failure is logged (an old filter removed and no new one installed is then answered as any removal
    // is, with the warning and the modem disabled), or the start ends as the table above has it; the
    // machine is then set back.
    void WalkFilterInstallation(bool everyCount)
    {
        Machine("2.1.3.0");
        AddInterfaceBeforeStart(kInterface, MBN_RADIO_ON);
        const std::vector<std::string> reinstallation = {
            kRemove, kListing, "PnPUtil /enum-drivers",
            "pnputil.exe /delete-driver oem6.inf /reboot /uninstall /force", kInstall};
        hosttest::OutcomeTable<Outcome> outcomes = WalkOutcomes();
        auto run = [&](const host::AllocSite* failing) {
            Installed(u"2.0.0.0");
            DeleteFileA(kLog); // each run reads only its own lines
            const size_t before = CommandLines().size();
            auto ran = [before] {
                const std::vector<std::string> lines = CommandLines();
                return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end());
            };
            auto installed = [&] {
                const std::vector<std::string> lines = ran();
                return std::find(lines.begin(), lines.end(), kInstall) != lines.end() &&
                       host::ProgramsRunning() == 0;
            };
            const DWORD started = host::ServiceStart(u"Brennick");
            auto ended = [&] {
                return installed() || Failures() > 0 || host::ServiceWaitEnded(u"Brennick", 0);
            };
            if (started == ERROR_SUCCESS)
                Settle(ended, 60'000, kWalkStepMs);
            host::AllocSitesHold();
            if (failing == nullptr || !host::AllocSiteInjected()) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), started);
                EXPECT_TRUE(installed());
                EXPECT_EQ(reinstallation, ran());
                EXPECT_TRUE(Bound());
            } else if (!everyCount) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), started);
                ExpectOutcome(outcomes.For(*failing).value_or(Outcome::ProceedsOrLogs), installed());
            }
            StopService();
            // Back to the old filter, installed and recorded, and to a modem that a removal did not disable.
            if (host::DriverFind(u"Quenmark") != nullptr) {
                EXPECT_EQ(0, host::ndis::FilterUninstall(u"Quenmark"));
            }
            peers::tools::ToolsReset();
            peers::tools::WarningProgramRunsFor(2'000);
            if (host::PnpQueryState(kModem) == host::PnpState::Disabled) {
                EXPECT_EQ(STATUS_SUCCESS, host::PnpEnableInstance(kModem));
            }
        };
        EXPECT_LT(0u, hosttest::AllocWalk(WalkOptions(everyCount), run));
    }

    static constexpr const char* kDirectory = "C:\\Program Files\\Brennick";
    static constexpr const char* kLog = "C:\\Program Files\\Brennick\\Brennick.log";
    static constexpr const char16_t* kInterface = u"{5C0E1A2B-0003-4D00-8000-00000000CAFE}";
    const std::u16string kModem = u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&2B7C5D9E&0&00E0";
    const std::string kInstall =
        "netcfg -v -l \"C:\\Program Files\\Brennick\\quenmark.inf\" -c s -i WwanFilterHardwareId";
    const std::string kRemove = "netcfg -v -u WwanFilterHardwareId";
    const std::string kListing =
        "cmd /c PnPUtil /enum-drivers > \"C:\\Program Files\\Brennick\\enum_inf.tmp\"";

    host::FilesTemporarySandbox sandbox_;
    peers::FakeMbimHost mbim_;
    peers::OsPeer os_;
    std::unique_ptr<peers::MiniportEdge> edge_;
};

} // namespace brennicktest
