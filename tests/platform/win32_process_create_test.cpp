// Process creation over scripted programs, terminal-services sessions and user environments, the setup
// API over the PnP manager's devices, and the message calls that find nothing.
#include <gtest/gtest.h>

#include "fxstack.h"

#include <windows.h>
#include <setupapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <host/files.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/programs.h>
#include <host/sessions.h>
#include <host/setup.h>

#include <cstring>

namespace {

class ProcessTest : public testing::Test
{
  protected:
    // Programs, creation records, sessions and setup scripts start fresh in each case.
    void SetUp() override
    {
        // Programs, sessions and setup scripts are reset here; sandbox_ is a member, so it is
        // constructed before SetUp creates directories and files.
        host::ProgramsReset();
        host::SessionsReset();
        host::SetupReset();
        // Results are ignored, so directories that already exist do not fail setup.
        for (const char* directory : {"C:\\App", "C:\\Work"})
            CreateDirectoryA(directory, nullptr);
        process_ = host::ProcessCreate(u"C:\\App\\svc.exe");
        process_->currentDirectory = u"C:\\Work";
        // Search cases depend on this process: its image directory C:\App and current directory
        // C:\Work.
        host::SetCurrentProcess(process_);
        for (const char16_t* path : {u"C:\\App\\tool.exe", u"C:\\Work\\tool.exe", u"C:\\Work\\work.exe",
                                     u"C:\\Windows\\System32\\tool.exe", u"C:\\Windows\\System32\\other.exe"}) {
            std::u16string name = path;
            // Each program prints its own path narrowed char by char, which holds for these ASCII
            // paths, and exits with 7; Search checks the code and the pipe test reads the output.
            host::ProgramInstall(path, [name](const host::ProgramRun& run) {
                host::ProgramPrint(run.standardOutput, std::string(name.begin(), name.end()));
                return DWORD{7};
            });
        }
        // An empty file not installed as a program, so running it fails with ERROR_BAD_EXE_FORMAT
        // while its path is still recorded.
        HANDLE data = CreateFileA("C:\\App\\data.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(data);
    }
    // Clears the current process so the next test does not inherit process_.
    void TearDown() override { host::SetCurrentProcess(nullptr); }

    host::FilesTemporarySandbox sandbox_;
    std::shared_ptr<host::Process> process_;
};

struct SearchCase {
    const char* commandLine;
    // The expected creation error; image is the recorded path, empty when no file was found.
    DWORD error;
    const char16_t* image;
};

class Search : public ProcessTest, public testing::WithParamInterface<SearchCase>
{
};

TEST_P(Search, FindsTheProgramTheFirstTokenNames)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::string line = GetParam().commandLine;
    // CreateProcessA needs a writable command line, hence a copy and data().
    BOOL created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    EXPECT_EQ(GetParam().error == ERROR_SUCCESS, created == TRUE);
    auto creations = host::ProcessCreations();
    // Every attempt, failed ones included, leaves exactly one creation record.
    ASSERT_EQ(1u, creations.size());
    EXPECT_EQ(GetParam().error, creations[0].error);
    EXPECT_EQ(std::u16string(GetParam().image), creations[0].image);
    if (created) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, INFINITE));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
        EXPECT_EQ(7u, code);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hThread, 0));
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // Passes once both handles are closed, and when creation failed and no handles were returned.
    EXPECT_EQ(0, host::ProcessHandlesOpen());
}

// The executable's directory comes before the current directory and then System32; ".exe" is
// appended when the name has none, a case-different name keeps its spelling in the record, and a
// quoted path bypasses the search.
INSTANTIATE_TEST_SUITE_P(
    Names, Search,
    testing::Values(SearchCase{"tool -x", ERROR_SUCCESS, u"C:\\App\\tool.exe"}, // the executable's directory first
                    SearchCase{"TOOL.EXE", ERROR_SUCCESS, u"C:\\App\\TOOL.EXE"},
                    SearchCase{"work", ERROR_SUCCESS, u"C:\\Work\\work.exe"}, // then the current directory
                    SearchCase{"other /a", ERROR_SUCCESS, u"C:\\Windows\\System32\\other.exe"},
                    SearchCase{"\"C:\\Work\\tool\" -x", ERROR_SUCCESS, u"C:\\Work\\tool.exe"},
                    SearchCase{"C:\\Nowhere\\tool.exe", ERROR_FILE_NOT_FOUND, u""},
                    SearchCase{"missing", ERROR_FILE_NOT_FOUND, u""},
                    SearchCase{"\"\"", ERROR_FILE_NOT_FOUND, u""},
                    SearchCase{"data", ERROR_BAD_EXE_FORMAT, u"C:\\App\\data.exe"}));

TEST_F(ProcessTest, APipeBreaksOnlyWhenEveryInheritedWriteEndIsClosed)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child's output goes to an inheritable write end; inheritance is enabled in the call
    // below.
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION process{};
    char line[] = "other";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, INFINITE));
    char buffer[64] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ("C:\\Windows\\System32\\other.exe", std::string(buffer, read));
    // Our own write end still holds the pipe open.
    ASSERT_TRUE(WriteFile(writeEnd, "x", 1, &read, nullptr));
    CloseHandle(writeEnd);
    // After the last write end closes, the byte still buffered is read first, and only the read
    // after it fails with ERROR_BROKEN_PIPE.
    ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_FALSE(ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(readEnd);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

TEST_F(ProcessTest, AUsersProcessRunsInTheTokensSessionWithItsEnvironment)
{
    // Session 0 has no user, session 6 is eve's active console.
    host::SessionsSet({{0, "Services", WTSDisconnected, u""}, {6, "Console", WTSActive, u"eve"}}, 6);
    host::SessionUserEnvironment(u"eve", {{u"HOME", u"C:\\Users\\eve"}});
    process_->environment[u"SERVICE_ONLY"] = u"1";
    PWTS_SESSION_INFOA sessions = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("Console", sessions[1].pWinStationName);
    WTSFreeMemory(sessions);
    HANDLE token = nullptr;
    // Session 0 has no user, so there is no token.
    EXPECT_FALSE(WTSQueryUserToken(0, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
    ASSERT_TRUE(WTSQueryUserToken(6, &token));
    LPVOID environment = nullptr;
    // bInherit is FALSE, so the block is built from eve's profile only and SERVICE_ONLY from this
    // process does not appear.
    ASSERT_TRUE(CreateEnvironmentBlock(&environment, token, FALSE));
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    char line[] = "other";
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is wide.
    ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                     environment, nullptr, &startup, &process));
    WaitForSingleObject(process.hProcess, INFINITE);
    auto creation = host::ProcessCreations().back();
    // The session comes from the token, not from this process.
    EXPECT_EQ(6u, creation.sessionId);
    EXPECT_EQ((std::vector<std::pair<std::u16string, std::u16string>>{{u"USERNAME", u"eve"}, {u"HOME", u"C:\\Users\\eve"}}),
              creation.environment);
    // The token and the block stay counted until closed and destroyed; a second destroy of the
    // same block fails.
    EXPECT_EQ(1, host::SessionTokensOpen());
    EXPECT_EQ(1, host::EnvironmentBlocksLive());
    EXPECT_TRUE(DestroyEnvironmentBlock(environment));
    EXPECT_FALSE(DestroyEnvironmentBlock(environment));
    CloseHandle(token);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_EQ(0, host::SessionTokensOpen());
    EXPECT_EQ(0, host::EnvironmentBlocksLive());
    EXPECT_EQ(0, host::ProcessHandlesOpen());
}

TEST_F(ProcessTest, SetupCallsReportSizesEndsAndTheLocalMachineOnly)
{
    host::PnpBusDevice device;
    device.instanceId = u"ROOT\\SAMPLE\\0000";
    device.hardwareIds = {u"ROOT\\SAMPLE", u"SAMPLE"};
    // Adding reports STATUS_NOT_FOUND, yet the device is still enumerated below.
    ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice(device));
    // Any named machine is refused.
    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES, nullptr,
                                                           "\\\\remote", nullptr));
    HDEVINFO set = SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr,
                                          nullptr, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    // Only one device is present, so index 1 ends the enumeration.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    DWORD size = 0;
    // Size query: no buffer, so it fails with ERROR_INSUFFICIENT_BUFFER and reports the bytes
    // needed.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<char> ids(size);
    DWORD type = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<PBYTE>(ids.data()), size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    // Multi-string: 11 + 1 + 6 + 1 + 1 terminator = 20 bytes.
    EXPECT_EQ(std::string("ROOT\\SAMPLE\0SAMPLE\0\0", 20), std::string(ids.data(), ids.size()));
    // A property that was never set fails with ERROR_INVALID_DATA.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_COMPATIBLEIDS, nullptr, nullptr, 0, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    char id[17];
    // The ID has 16 characters and needs 17 with its NUL, so a 16-character buffer is too small.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_BUFFER_SMALL), CM_Get_Device_ID_ExA(data.DevInst, id, 16, 0, nullptr));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Get_Device_ID_ExA(data.DevInst, id, 17, 0, nullptr));
    EXPECT_STREQ("ROOT\\SAMPLE\\0000", id);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(0, host::SetupDeviceInfoListsLive());

    GUID guids[1];
    // Class names match regardless of case; the count reports the GUIDs found or needed.
    EXPECT_TRUE(SetupDiClassGuidsFromNameExA("net", guids, 1, &size, nullptr, nullptr));
    EXPECT_EQ(1u, size);
    EXPECT_FALSE(SetupDiClassGuidsFromNameExA("Net", nullptr, 0, &size, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // An unknown class succeeds with a count of 0.
    EXPECT_TRUE(SetupDiClassGuidsFromNameExA("NoSuchClass", guids, 1, &size, nullptr, nullptr));
    EXPECT_EQ(0u, size);
}

TEST(Messages, TheImagesCarryNoMessagesOrStrings)
{
    LPSTR text = nullptr;
    // No message table in the calling image: it fails with ERROR_RESOURCE_TYPE_NOT_FOUND and
    // allocates nothing.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 60604, 0,
                                 reinterpret_cast<LPSTR>(&text), 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, text);
    char buffer[8] = "x";
    // The missing string returns 0 and clears the buffer that held "x".
    EXPECT_EQ(0, LoadStringA(nullptr, 3006, buffer, sizeof(buffer)));
    EXPECT_STREQ("", buffer);
    const char* end = "a";
    // CharNextA moves one byte and does not move past the terminator.
    EXPECT_EQ(end + 1, CharNextA(end));
    EXPECT_EQ(end + 1, CharNextA(end + 1));
    // 0x81 is not a lead byte, so strings are single-byte.
    EXPECT_FALSE(IsDBCSLeadByte(0x81));
}

// A property change with the driver pair on the device: the instance's stack goes and comes back.
class SetupStackTest : public fxtest::StackTest
{
  protected:
    // Opens the first instance by a lowercase ID and applies a property change scoped to the
    // current profile; && skips the installer when setting the parameters fails, and the set is
    // destroyed either way.
    static BOOL Change(DWORD stateChange)
    {
        HDEVINFO set = SetupDiCreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        EXPECT_TRUE(SetupDiOpenDeviceInfoA(set, "test\\fxdev\\0", nullptr, 0, &data));
        SP_PROPCHANGE_PARAMS params{};
        params.ClassInstallHeader = {sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE};
        params.StateChange = stateChange;
        params.Scope = DICS_FLAG_CONFIGSPECIFIC;
        BOOL changed = SetupDiSetClassInstallParamsA(set, &data, &params.ClassInstallHeader, sizeof(params)) &&
                       SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data);
        SetupDiDestroyDeviceInfoList(set);
        return changed;
    }
};

TEST_F(SetupStackTest, DisablingRemovesTheInstancesStackAndEnablingStartsItAgain)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    Take();
    ASSERT_TRUE(Change(DICS_DISABLE));
    EXPECT_EQ(host::PnpState::Disabled, host::PnpQueryState(fxtest::kInstance));
    // Disabling unloads the function driver along with the stack.
    EXPECT_EQ(nullptr, host::DriverFind(u"FxFunc"));
    // Disabling an already disabled instance still succeeds.
    EXPECT_TRUE(Change(DICS_DISABLE)); // still present, and disabled again
    // Clears the log so the enable's calls start it: the lower driver's DeviceAdd comes first.
    Take();
    ASSERT_TRUE(Change(DICS_ENABLE));
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(fxtest::kInstance));
    EXPECT_EQ("FxLower:DeviceAdd", Take().front());
}

} // namespace
