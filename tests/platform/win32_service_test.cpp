// The service control manager: a service's own process, the dispatcher's life, controls gated by the
// accepted controls, the status history and the errors of the service-side calls.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsvc.h>

#include <host/loader.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/services.h>
#include <host_test.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char16_t kName[] = u"TestSvc";

// What the test service saw and did; its main function reports START_PENDING, waits for `go`, reports
// RUNNING (accepting STOP) and stops when its handler gets STOP.
struct Seen {
    // Guards every field below, which the service's thread writes and the test body reads once the
    // service has ended.
    std::mutex lock;
    // Controls in the order the handler received them; a control the manager refused never gets
    // here, so the first test expects only INTERROGATE and STOP.
    std::vector<DWORD> controls;
    DWORD processId = 0;
    std::string modulePath;
    std::string currentDirectory;
    // The error from registering a handler under a name the dispatch table lacks, or 0 if that
    // registration succeeded.
    DWORD wrongNameError = 0;
    BOOL dispatcherResult = FALSE;
};
// Globals because the WINAPI callbacks below take no context argument; each test's SetUp makes
// fresh events.
Seen g_seen;
HANDLE g_go = nullptr;
HANDLE g_stop = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> g_handle{nullptr};

void Report(DWORD state, DWORD accepted)
{
    // The fields after the state and accepted controls are the Win32 exit code, the service exit
    // code, the checkpoint and the wait hint, all left zero.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    EXPECT_TRUE(SetServiceStatus(g_handle, &status));
}

void WINAPI Handler(DWORD control)
{
    {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        g_seen.controls.push_back(control);
    }
    // STOP is the only control that ends the service; INTERROGATE is recorded and otherwise
    // ignored.
    if (control == SERVICE_CONTROL_STOP)
        SetEvent(g_stop);
}

void WINAPI TestServiceMain(DWORD argc, LPSTR* argv)
{
    EXPECT_EQ(1u, argc);
    EXPECT_STREQ("TestSvc", argv[0]);
    {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        // Asks for a name outside the dispatch table before the real registration, so the failure
        // is captured without disturbing `g_handle`; the first test expects
        // ERROR_SERVICE_DOES_NOT_EXIST.
        g_seen.wrongNameError = RegisterServiceCtrlHandlerA("Other", Handler) == nullptr ? GetLastError() : 0;
        char text[MAX_PATH];
        // With a null module this is the process image, which the first test compares with
        // `config_.imagePath`.
        GetModuleFileNameA(nullptr, text, MAX_PATH);
        g_seen.modulePath = text;
        GetCurrentDirectoryA(MAX_PATH, text);
        g_seen.currentDirectory = text;
        g_seen.processId = GetCurrentProcessId();
    }
    // The lowercase name still finds "TestSvc", since the first test expects this registration to
    // succeed.
    g_handle = RegisterServiceCtrlHandlerA("testsvc", Handler);
    // With a failed registration the main function reports nothing and returns, which is why the
    // second test finds an empty status history.
    if (g_handle.load() == nullptr)
        return;
    Report(SERVICE_START_PENDING, 0);
    // Holding START_PENDING here gives the test a window to send controls while the service
    // accepts none.
    WaitForSingleObject(g_go, INFINITE);
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    WaitForSingleObject(g_stop, INFINITE);
    Report(SERVICE_STOPPED, 0);
}

int TestServiceEntry(int, char**)
{
    // The null entry ends the table.
    const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("TestSvc"), TestServiceMain}, {nullptr, nullptr}};
    // The tests show this returns TRUE once the service's main function has returned, whether or
    // not the service ever reported a status.
    BOOL result = StartServiceCtrlDispatcherA(table);
    std::lock_guard<std::mutex> guard(g_seen.lock);
    g_seen.dispatcherResult = result;
    // Becomes the service process's exit code, which the first test checks as 7.
    return 7;
}

class Win32Service : public testing::Test {
protected:
    void SetUp() override
    {
        // Manual-reset events that start unsignalled; once set they stay set, so a wait that
        // begins after SetEvent still returns.
        g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The image path the service process should see as its own module file name.
        config_.imagePath = u"C:\\Svc\\TestSvc.exe";
        config_.entry = TestServiceEntry;
    }
    void TearDown() override
    {
        CloseHandle(g_go);
        CloseHandle(g_stop);
    }

    // Host time passes until the service's last report is `state`.
    static bool ReachState(DWORD state)
    {
        return hosttest::WaitUntil(
            [&] {
                auto history = host::ServiceStatusHistory(kName);
                return !history.empty() && history.back().dwCurrentState == state;
            },
            10'000'000, 10'000);
    }

    host::ServiceConfig config_;
};

TEST_F(Win32Service, RunsInAProcessOfItsOwnUntilItStops)
{
    host::ServiceRegister(kName, config_);
    // Registration alone must have written the service's Type value under the services key.
    auto type = host::RegistryGetValue(std::u16string(host::kServicesKey) + u"\\TestSvc", u"Type");
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(kName));
    // A second start while the first process is alive is refused.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), host::ServiceStart(kName));
    ASSERT_TRUE(ReachState(SERVICE_START_PENDING));

    // Nothing but INTERROGATE gets through while the service accepts nothing.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), host::ServiceControl(kName, SERVICE_CONTROL_STOP));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceControl(kName, SERVICE_CONTROL_INTERROGATE));
    // 77 is no defined control, so it fails as invalid rather than as not accepted.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), host::ServiceControl(kName, 77));
    SetEvent(g_go);
    ASSERT_TRUE(ReachState(SERVICE_RUNNING));
    // Once RUNNING only STOP is accepted, so SHUTDOWN is still refused.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
              host::ServiceControl(kName, SERVICE_CONTROL_SHUTDOWN));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceControl(kName, SERVICE_CONTROL_STOP));

    int exitCode = 0;
    ASSERT_TRUE(host::ServiceWaitEnded(kName, 10'000, &exitCode));
    EXPECT_EQ(7, exitCode);
    // With the process gone, even INTERROGATE fails.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), host::ServiceControl(kName, SERVICE_CONTROL_INTERROGATE));
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& status : host::ServiceStatusHistory(kName))
        states.push_back(status.dwCurrentState);
    EXPECT_EQ((std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}), states);

    std::lock_guard<std::mutex> guard(g_seen.lock);
    EXPECT_EQ((std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}), g_seen.controls);
    EXPECT_TRUE(g_seen.dispatcherResult);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), g_seen.wrongNameError);
    EXPECT_EQ("C:\\Svc\\TestSvc.exe", g_seen.modulePath);
    EXPECT_EQ("C:\\Windows\\System32", g_seen.currentDirectory);
    EXPECT_EQ(host::ServiceProcess(kName)->id, g_seen.processId);
    // The service ran in a process other than the test's own.
    EXPECT_NE(GetCurrentProcessId(), g_seen.processId);
    EXPECT_EQ(0u, host::ServiceProcess(kName)->sessionId);
}

TEST_F(Win32Service, AFailedHandlerRegistrationEndsTheDispatcherWithTheMainFunction)
{
    // Makes the service's handler registration fail with this error.
    config_.handlerRegistrationError = ERROR_NOT_ENOUGH_MEMORY;
    host::ServiceRegister(kName, config_);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(kName));
    ASSERT_TRUE(host::ServiceWaitEnded(kName, 10'000));
    // The main function returned before any SetServiceStatus call.
    EXPECT_TRUE(host::ServiceStatusHistory(kName).empty());
    std::lock_guard<std::mutex> guard(g_seen.lock);
    EXPECT_TRUE(g_seen.dispatcherResult);
}

TEST_F(Win32Service, OnlyAProcessStartedAsTheServiceDispatches)
{
    // The test process was not started as a service, so each service-side call fails with its own
    // error.
    const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("TestSvc"), TestServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), GetLastError());
    EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("TestSvc", Handler));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    SERVICE_STATUS status{};
    // A handle that no registration returned, so it is refused.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), host::ServiceStart(u"Missing"));
    config_.entry = nullptr;
    config_.library = "/nonexistent/service.so";
    host::ServiceRegister(kName, config_);
    // A library path that cannot be loaded fails the start as a bad image.
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_FORMAT), host::ServiceStart(kName));
}

// Every start maps the executable afresh, so no process sees an earlier one's globals, whatever room
// the temporary directory has left.
TEST_F(Win32Service, EveryStartOfAnExecutableBeginsWithItsGlobalsFresh)
{
    const char* saved = getenv("TMPDIR");
    // Copies the value now, because the setenv below can invalidate the pointer getenv returned.
    const std::string tmpdir = saved != nullptr ? saved : "";
    setenv("TMPDIR", "/nonexistent/tmp", 1);
    config_.entry = nullptr;
    config_.library = WWAN_STARTCOUNT_IMAGE;
    host::ServiceRegister(kName, config_);
    // Each of the three starts must exit with 1; a later start that saw an earlier start's globals
    // would exit with something else.
    for (int start = 0; start < 3; start++) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), host::ServiceStart(kName));
        int exitCode = 0;
        ASSERT_TRUE(host::ServiceWaitEnded(kName, 10'000, &exitCode));
        EXPECT_EQ(1, exitCode) << "start " << start;
    }
    if (saved != nullptr)
        setenv("TMPDIR", tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
