// The simulator's view of the service's log: the filter's installation step by step with the time the
// log itself gives each step, one line per step (the DriverVer query's two lines apart), a final line
// for each way the installation ends; and the file followed line by line as it is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service_log.h"

namespace
{

struct Logged {
    const char* line; // as the service writes it
    std::optional<std::string> event;
};

void Expect(ServiceLogEvents& events, const std::vector<Logged>& lines)
{
    for (const Logged& logged : lines)
        EXPECT_EQ(logged.event, events.Event(logged.line)) << logged.line;
}

TEST(ServiceLogEvents, TheFilterInstallationShowsEachStepWithItsOwnTimeAndEndsWithAFinalLine)
{
    ServiceLogEvents events;
    // The first installation: nothing recorded yet, the filter installed.
    Expect(events,
           {
               {"77 05-06 10:00:00:100 : OnInterfaceArrival: {6A0C}", "mobile-broadband interface arrived"},
               {"77 05-06 10:00:00:120 : [Info]unzipWwanFilterFlzFile enter",
                "filter install: extracting the package, 0.000 s"},
               {"77 05-06 10:00:00:164 : [Info]unzipFlzPackage Done:1",
                "filter install: package extracted, 0.044 s"},
               {"77 05-06 10:00:00:170 : RegQueryValueExA 2",
                "filter install: reading the recorded DriverVer, 0.050 s"},
               {"77 05-06 10:00:00:171 : QuenmarkVersion is not exits, create new and write value",
                "filter install: no DriverVer recorded yet, 0.051 s"},
               {"77 05-06 10:00:00:171 : RegSetValueEx 0", std::nullopt},
               {"77 05-06 10:00:00:172 : [Infomation][CStateWork::Work] Start Only Install Filter Driver",
                std::nullopt},
               {"77 05-06 10:00:01:302 : [Infomation][CStateWork::InstallFilterOperation] installCmd(netcfg "
                "-v -l x -c s -i kv_wwanfilter)-res:done",
                "filter install: installed, 1.182 s"},
               {"", std::nullopt},
           });
    // A check after a re-plug: the versions equal and the filter present, across midnight.
    Expect(events, {
                       {"77 05-06 23:59:59:990 : [Info]unzipWwanFilterFlzFile enter",
                        "filter install: extracting the package, 0.000 s"},
                       {"77 05-07 00:00:00:010 : RegQueryValueExA 0",
                        "filter install: reading the recorded DriverVer, 0.020 s"},
                       {"77 05-07 00:00:00:011 : RegQueryValueExA 2.1.3.0-8-7",
                        "filter install: DriverVer compared with the recorded 2.1.3.0, 0.021 s"},
                       {"77 05-07 00:00:00:012 : [Infomation][CStateWork::Work] ParseRegValueAndReturnResult "
                        "indicate that need not reinstall filter driver",
                        "filter install: DriverVer the same as recorded, 0.022 s"},
                       {"77 05-07 00:00:00:015 : [Infomation][CStateWork::Work] close filter handle:1c",
                        "filter install: versions equal, filter present, 0.025 s"},
                   });
    // A newer package: the old filter goes, the new one comes. A removal on its own is no installation.
    Expect(events,
           {
               {"77 05-07 08:00:00:000 : [Info]unzipWwanFilterFlzFile enter",
                "filter install: extracting the package, 0.000 s"},
               {"77 05-07 08:00:00:100 : memcpy_s is not equal, sync new ver info",
                "filter install: DriverVer differs, recorded, 0.100 s"},
               {"77 05-07 08:00:00:200 : [Infomation][CStateWork::UninstallFilterOperation] "
                "removeCmd(netcfg -v -u kv_wwanfilter)-res:",
                "filter install: previous filter removed, 0.200 s"},
               {"77 05-07 08:00:03:200 : [Infomation][CStateWork::InstallFilterOperation] installCmd(x)-res:",
                "filter install: installed, 3.200 s"},
               {"77 05-07 09:00:00:000 : [Infomation][CStateWork::UninstallFilterOperation] "
                "removeCmd(netcfg -v -u kv_wwanfilter)-res:",
                "filter removed"},
               {"77 05-07 09:00:00:000 : [Infomation][CStateWork::Work] unzipWwanFilterFlzFile Fail",
                "filter install: failed: the package did not extract"},
           });
}

// Lines reach the view whole, each once, as the file grows; a file started anew is read from its start.
TEST(FileTail, HandsOnEachWholeLineOnceAndFollowsTheFileStartedAnew)
{
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("wwansim_tail_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / "Brennick.log";
    std::vector<std::string> lines;
    {
        FileTail tail(file, [&lines](const std::string& line) { lines.push_back(line); });
        tail.ReadNew(); // no file yet
        std::ofstream(file, std::ios::app) << "one\r\ntw";
        tail.ReadNew();
        EXPECT_EQ(std::vector<std::string>{"one"}, lines);
        std::ofstream(file, std::ios::app) << "o\n";
        tail.ReadNew();
        tail.ReadNew();
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), lines);

        // Rotated: moved away and started anew, longer than what was read of the old one.
        std::filesystem::rename(file, directory / "BrennickBackup.log");
        std::ofstream(file) << "three, a longer line\n";
        tail.ReadNew();
        EXPECT_EQ((std::vector<std::string>{"one", "two", "three, a longer line"}), lines);

        // Followed on its own thread: what was written before the stop is read by then.
        ASSERT_TRUE(tail.Start());
        std::ofstream(file, std::ios::app) << "four\n";
        tail.Stop();
        EXPECT_EQ("four", lines.back());
    }
    EXPECT_EQ(4u, lines.size());
    std::filesystem::remove_all(directory);
}

} // namespace
