// What the service's tests share: the service's process and files, the filter key in both registry
// views, the log's messages and the host time that lets the service's threads settle.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <winsvc.h>

#include <host/files.h>
#include <host/mbn.h>
#include <host/process.h>
#include <host/programs.h>
#include <host/registry.h>
#include <host/sessions.h>
#include <host/setup.h>
#include <host_test.h>

#include "system_tools.h"
#include "zip_fixture.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace brennicktest {

inline constexpr char16_t kImagePath[] = u"C:\\Brennick\\Brennick.exe";
inline constexpr const char* kLogPath = "C:\\Brennick\\Brennick.log";
// The filter key as the kernel (the filter) names it.
inline constexpr char16_t kFilterKernelKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick";
inline constexpr LONGLONG kMs = 10'000; // host time units per millisecond

// The log's messages in order, without their "pid MM-DD hh:mm:ss:mmm : " prefixes; each message's own
// line ends stay in it.
inline std::vector<std::string> LogMessages(const char* path = kLogPath)
{
    static const std::regex prefix(R"(^\d+ \d\d-\d\d \d\d:\d\d:\d\d:\d\d\d : )");
    std::string text = ziptest::ReadFileText(path);
    std::vector<std::string> messages;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 2;
        std::smatch match;
        if (std::regex_search(line, match, prefix))
            messages.push_back(match.suffix());
        else if (!messages.empty()) // a line end inside the message
            messages.back() += "\n" + line;
    }
    return messages;
}

inline size_t LogCount(const std::string& message, const char* path = kLogPath)
{
    auto messages = LogMessages(path);
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// The first line of each routine the worker runs: the installation check, the warning launcher and the
// device disabling (over a machine without the modem's devices, or with all of them disabled).
inline const std::string kCheckLine = "[Info]unzipWwanFilterFlzFile enter";
inline const std::string kWarningLine = "[ShowUninstallWarningDiag]GetActiveConsoleSessionId ,sessionID:1";
inline const std::string kDisableLine = "[Infomation][CStateWork::DisableTaluvoDriver] cmdDisable 0";

// Those routines' lines in the order they were logged.
inline std::vector<std::string> RoutineSequence(const char* path = kLogPath)
{
    std::vector<std::string> sequence;
    for (const std::string& message : LogMessages(path))
        if (message == kCheckLine || message == kWarningLine || message == kDisableLine)
            sequence.push_back(message);
    return sequence;
}

inline bool LogHas(const std::string& message, const char* path = kLogPath) { return LogCount(message, path) > 0; }

// The default value of a subkey of the filter key.
inline std::optional<ULONG> FilterSubkeyValue(const char16_t* subkey)
{
    return hosttest::RegistryDword(std::u16string(kFilterKernelKey) + u"\\" + subkey, u"");
}

// Host time passes until `done` holds (at most `limit` ms of it), looked at every `stepMs`.
inline bool Settle(const std::function<bool()>& done, LONGLONG limitMs = 60'000, LONGLONG stepMs = 10)
{
    return hosttest::WaitUntil(done, limitMs * kMs, stepMs * kMs);
}

// Lets `ms` of host time pass.
inline void Pass(LONGLONG ms)
{
    hosttest::WaitUntil([] { return false; }, ms * kMs, 10 * kMs);
}

// An interface present before the service looks: its arrival is delivered (to no sink yet) first, so
// that it cannot reach a sink advised later.
inline void AddInterfaceBeforeStart(std::u16string_view id, MBN_RADIO software)
{
    host::MbnAddInterface(id, software, MBN_RADIO_OFF);
    EXPECT_TRUE(Settle([] { return host::MbnEventsDelivered(); }));
}

// A sandbox with the service's directory and the filter key, the calling thread in the service's
// process.
class ServiceFiles : public testing::Test
{
  protected:
    // Each case starts with nothing an earlier one left in the registry, the programs and their record,
    // the system tools, the sessions or the setup API's scripts; its log is new with the sandbox.
    void SetUp() override
    {
        host::RegistryClear();
        host::ProgramsReset();
        peers::tools::ToolsReset();
        host::SessionsReset();
        host::SetupReset();
        process_ = host::ProcessCreate(kImagePath);
        host::SetCurrentProcess(process_);
        CreateDirectoryA("C:\\Brennick", nullptr);
        host::RegistryCreateKey(kFilterKernelKey);
    }
    void TearDown() override
    {
        Settle([] { return host::MbnEventsDelivered(); });
        host::SetCurrentProcess(nullptr);
    }

    host::FilesTemporarySandbox sandbox_;
    std::shared_ptr<host::Process> process_;
};

// A stop's status reports as the service may leave them. The control handler repeats its stop-pending
// report after it sets the stop event, and the service drops that repeat when its main thread has
// reported the stop first: which comes first is the scheduler's. `expected` is the handler-first order;
// the other order is the same without the repeat.
template <typename Report, typename StateOf>
bool StopReportsMatch(const std::vector<Report>& expected, const std::vector<Report>& actual, StateOf stateOf)
{
    if (actual == expected)
        return true;
    for (size_t i = 1; i + 1 < expected.size(); i++) {
        if (stateOf(expected[i - 1]) != SERVICE_STOP_PENDING || stateOf(expected[i]) != SERVICE_STOP_PENDING ||
            stateOf(expected[i + 1]) != SERVICE_STOPPED)
            continue;
        std::vector<Report> stopFirst = expected;
        stopFirst.erase(stopFirst.begin() + static_cast<std::ptrdiff_t>(i));
        return actual == stopFirst;
    }
    return false;
}

} // namespace brennicktest
