// The setup API's driver side: INF files read as SetupAPI reads them (and refused as it refuses them),
// driver nodes and their ranks, the selected driver's file queue, the driver store, device creation and
// driver updates through the emulated newdev.dll.
#include <gtest/gtest.h>

#include <algorithm>

#include <newdev.h>
#include <setupapi.h>
#include <windows.h>

#include <host/driver_store.h>
#include <host/files.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/setup.h>

#include "plain_device.h"

#include <string>
#include <vector>

namespace
{

// Carries a comment, decorated and undecorated model sections, a quoted description with doubled
// quotes, a continued CopyFiles line and %-substitutions from [Strings], which the driver tests
// read back.
constexpr char kInf[] = "; A test driver package\r\n"
                        "[Version]\r\n"
                        "Signature=\"$WINDOWS NT$\"\r\n"
                        "Class=Net\r\n"
                        "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
                        "Provider=%Vendor%\r\n"
                        "DriverVer=11/27/2025,2.1.3.0\r\n"
                        "CatalogFile=test.cat\r\n"
                        "\r\n"
                        "[Manufacturer]\r\n"
                        "%Vendor%=Models,NTx86,NTamd64\r\n"
                        "[Models.NTamd64]\r\n"
                        "%Desc%=Install, TEST\\DEV_1, TEST\\COMPAT ; the device\r\n"
                        "\"Second \"\"quoted\"\" device\" = Install2, TEST\\OTHER, TEST\\DEV_1\r\n"
                        "[Models.NTx86]\r\n"
                        "%Desc%=WrongPlatform, TEST\\DEV_1\r\n"
                        "[Models]\r\n"
                        "%Desc%=Undecorated, TEST\\DEV_1\r\n"
                        "[Install.NTamd64]\r\n"
                        "CopyFiles=Driver.Copy, \\\r\n"
                        "          Inf.Copy\r\n"
                        "[Install.NTamd64.Services]\r\n"
                        "AddService=PlainTest,0x00000002,Service\r\n"
                        "[Install2]\r\n"
                        "CopyFiles=@single.sys\r\n"
                        "[DestinationDirs]\r\n"
                        "DefaultDestDir=12\r\n"
                        "Inf.Copy=17\r\n"
                        "[Driver.Copy]\r\n"
                        "test.sys\r\n"
                        "helper.dll,,,2\r\n"
                        "[Inf.Copy]\r\n"
                        "test.inf\r\n"
                        "[Strings]\r\n"
                        "Vendor=\"Test Vendor\"\r\n"
                        "Desc=\"Test Device\"\r\n";

const std::u16string kDevice = u"TEST\\DEV_1\\0";

void WriteText(const char* path, const std::string& text)
{
    // CREATE_ALWAYS truncates, so rewriting a file with shorter text leaves none of the old bytes
    // behind.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
}

// A value of the device's driver key through the Win32 registry.
std::string DriverValue(const char* name)
{
    // Drops the native root prefix so that the rest of the key is relative to HKEY_LOCAL_MACHINE.
    std::u16string key = host::PnpDriverKey(kDevice).substr(std::u16string_view(u"\\Registry\\Machine\\").size());
    // Returned as it stands if the call leaves the buffer untouched.
    char value[LINE_LEN] = "<none>";
    DWORD size = sizeof(value);
    // Narrows each char16_t of the key to a char, so only keys made of ASCII characters come
    // through intact.
    RegGetValueA(HKEY_LOCAL_MACHINE, std::string(key.begin(), key.end()).c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size);
    return value;
}

NTSTATUS VetoRemoval(WDFDEVICE)
{
    // Vetoes every query-remove, so the device's stack cannot be stopped.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VetoAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    // The INIT macro prepares the structure before the one callback is set; it has to be attached
    // before WdfDeviceCreate consumes DeviceInit.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceQueryRemove = VetoRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    WDFDEVICE device;
    return WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

// A driver whose devices refuse to be removed while they run.
NTSTATUS VetoEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, VetoAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

class SetupDriver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Clears the registry, setup, driver store and state left by any earlier test.
        host::RegistryClear();
        host::SetupReset();
        host::DriverStoreReset();
        // The INF's AddService line names PlainTest, so installing from it can start the device
        // with this driver.
        host::DriverRegisterBuiltin(u"PlainTest", plaindevice::Entry);
        CreateDirectoryA("C:\\Pkg", nullptr);
        WriteText("C:\\Pkg\\test.inf", kInf);
    }
    void TearDown() override
    {
        // Removing every device first lets the check below see whether any device information list
        // was left open; each test that opens `devices_` has to call CloseDevices.
        for (const host::PnpDeviceView& device : host::PnpDevices())
            host::PnpSurpriseRemoveDevice(device.instanceId);
        EXPECT_EQ(0, host::SetupDeviceInfoListsLive());
        host::DriverStoreReset();
        host::RegistryClear();
    }

    // A device on the bus without a driver, in a set of its own.
    void AddDevice()
    {
        host::PnpBusDevice device;
        device.instanceId = kDevice;
        device.hardwareIds = {u"TEST\\DEV_1", u"TEST\\DEV"};
        device.compatibleIds = {u"TEST\\COMPAT"};
        // No driver is installed for these ids yet, so the bus adds the device and reports
        // STATUS_NOT_FOUND.
        ASSERT_EQ(STATUS_NOT_FOUND, host::PnpAddDevice(device));
        devices_ = SetupDiCreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, devices_);
        device_.cbSize = sizeof(device_);
        // `device_` joins the freshly created list by its instance id.
        ASSERT_TRUE(SetupDiOpenDeviceInfoA(devices_, "TEST\\DEV_1\\0", nullptr, 0, &device_));
    }
    void CloseDevices()
    {
        if (devices_ != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(devices_);
        devices_ = INVALID_HANDLE_VALUE;
    }
    // The device's list comes from the one INF.
    void SingleInf(const char* path)
    {
        SP_DEVINSTALL_PARAMS_A params{};
        params.cbSize = sizeof(params);
        ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(devices_, &device_, &params));
        // With this flag a build reads only the INF named in DriverPath instead of searching the
        // store.
        params.Flags |= DI_ENUMSINGLEINF;
        snprintf(params.DriverPath, sizeof(params.DriverPath), "%s", path);
        ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(devices_, &device_, &params));
    }
    std::vector<SP_DRVINFO_DATA_A> Drivers(DWORD type)
    {
        std::vector<SP_DRVINFO_DATA_A> drivers;
        SP_DRVINFO_DATA_A driver{};
        driver.cbSize = sizeof(driver);
        // Stops at the first index the enumeration refuses; the check below makes sure it stopped
        // because the list ended and not on another error.
        for (DWORD i = 0; SetupDiEnumDriverInfoA(devices_, &device_, type, i, &driver); i++)
            drivers.push_back(driver);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
        return drivers;
    }
    BOOL Update(const char* hardwareId, BOOL* reboot)
    {
        // Each call loads newdev.dll and frees it again, so nothing stays loaded between updates.
        HMODULE newdev = LoadLibraryA("newdev.dll");
        EXPECT_NE(nullptr, newdev);
        auto update = reinterpret_cast<decltype(&UpdateDriverForPlugAndPlayDevicesA)>(
            reinterpret_cast<void*>(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesA")));
        EXPECT_NE(nullptr, update);
        // Short-circuits to FALSE if the export is missing; INSTALLFLAG_FORCE asks for the INF's
        // driver even where one is already installed.
        BOOL result = update != nullptr && update(nullptr, hardwareId, "C:\\Pkg\\test.inf", INSTALLFLAG_FORCE, reboot);
        FreeLibrary(newdev);
        return result;
    }

    host::FilesTemporarySandbox sandbox_;
    HDEVINFO devices_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
};

struct InfCase {
    const char* name;
    std::string text;
    // With a nonzero error the read must fail with it, and className is not consulted.
    DWORD error; // 0: read, with this class
    const char* className;
};

// Lets gtest print a case by its name in test names and failure messages.
void PrintTo(const InfCase& infCase, std::ostream* out)
{
    *out << infCase.name;
}

class InfText : public SetupDriver, public testing::WithParamInterface<InfCase>
{
};

// Reads the class of an INF holding the case's text at `path`, as the case says it reads.
void ExpectRead(const InfCase& infCase, const char* path)
{
    SCOPED_TRACE(infCase.name);
    WriteText(path, infCase.text);
    GUID guid{};
    char name[MAX_CLASS_NAME_LEN] = {};
    DWORD required = 0;
    // `required` counts the terminating NUL: "Net" gives 4.
    BOOL read = SetupDiGetINFClassA(path, &guid, name, sizeof(name), &required);
    if (infCase.error != 0) {
        EXPECT_FALSE(read);
        EXPECT_EQ(infCase.error, GetLastError());
        return;
    }
    ASSERT_TRUE(read) << std::hex << GetLastError();
    EXPECT_STREQ(infCase.className, name);
    EXPECT_EQ(strlen(name) + 1, required);
    EXPECT_EQ(0x4d36e972u, guid.Data1); // the Net class, named or by GUID
}

TEST_P(InfText, IsReadOrRefusedAsSetupReadsIt)
{
    ExpectRead(GetParam(), "C:\\Pkg\\case.inf");
}

const std::string kNet = "[Version]\nClass=Net\n";

const InfCase kInfCases[] = {
    InfCase{"Plain", kNet, 0, "Net"},
    InfCase{"Substituted", "[Version]\r\nClass = %c% ; note\r\n[Strings]\r\nc=\"Net\"\r\n", 0, "Net"},
    InfCase{"Continued", "[Version]\nClass=\\\nNet\n", 0, "Net"},
    InfCase{"GuidAlone", "[Version]\nClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\n", 0, "Net"},
    InfCase{"Utf16", std::string("\xFF\xFE[\0V\0e\0r\0s\0i\0o\0n\0]\0\n\0C\0l\0a\0s\0s\0=\0N\0e\0t\0\n\0", 42), 0,
            "Net"},
    InfCase{"EndsAtControlZ", kNet + "\x1a\x01\x02 junk", 0, "Net"},
    InfCase{"NoVersion", "[Strings]\nx=y\n", ERROR_SECTION_NOT_FOUND, ""},
    InfCase{"NoClass", "[Version]\nProvider=x\n", ERROR_LINE_NOT_FOUND, ""},
    InfCase{"LineBeforeSection", "Class=Net\n" + kNet, ERROR_EXPECTED_SECTION_NAME, ""},
    InfCase{"UnclosedSection", "[Version\nClass=Net\n", ERROR_BAD_SECTION_NAME_LINE, ""},
    InfCase{"LongSectionName", "[" + std::string(300, 'S') + "]\n" + kNet, ERROR_SECTION_NAME_TOO_LONG, ""},
    InfCase{"UnterminatedString", "[Version]\nClass=\"Net\n", ERROR_GENERAL_SYNTAX, ""},
    InfCase{"OverLongLine", kNet + "x=" + std::string(5000, 'a') + "\n", ERROR_GENERAL_SYNTAX, ""},
    InfCase{"OverLongContinuation", kNet + "x=" + std::string(3000, 'a') + "\\\n" + std::string(3000, 'b'),
            ERROR_GENERAL_SYNTAX, ""},
    InfCase{"SubstitutionPastALine", kNet + "[Strings]\nx=\"" + std::string(3000, 'x') + "\"\n[M]\ny=%x%%x%\n",
            ERROR_GENERAL_SYNTAX, ""},
    InfCase{"BinaryJunk", kNet + std::string("\0\x01\x02", 3), ERROR_GENERAL_SYNTAX, ""},
    InfCase{"NotUtf8", kNet + "x=\xC3\x28\n", ERROR_GENERAL_SYNTAX, ""},
    InfCase{"Empty", "", ERROR_SECTION_NOT_FOUND, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, InfText, testing::ValuesIn(kInfCases));

// One file rewritten with each text in turn, and again backwards: every read is of the text as it
// stands, however often the same text was read before.
TEST_F(SetupDriver, AnInfRewrittenBetweenReadsIsReadAsItNowStands)
{
    for (const InfCase& infCase : kInfCases)
        ExpectRead(infCase, "C:\\Pkg\\same.inf");
    // `i-- > 0` visits indexes size-1 down to 0, so each text follows a different predecessor than
    // in the forward pass.
    for (size_t i = std::size(kInfCases); i-- > 0;)
        ExpectRead(kInfCases[i], "C:\\Pkg\\same.inf");
}

TEST_F(SetupDriver, AMissingInfOrAShortBufferFailsAsSetupApiDoes)
{
    GUID guid{};
    // Four bytes cannot hold "Ports" and its NUL, which need 6, the value `required` reports.
    char name[4];
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetINFClassA("C:\\Pkg\\none.inf", &guid, name, sizeof(name), &required));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    WriteText("C:\\Pkg\\ports.inf", "[Version]\nClass=Ports\n");
    EXPECT_FALSE(SetupDiGetINFClassA("C:\\Pkg\\ports.inf", &guid, name, sizeof(name), &required));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(6u, required);
}

TEST_F(SetupDriver, CompatibleDriversComeFromTheModelsOfThisPlatformRankedByTheirIds)
{
    AddDevice();
    SingleInf("C:\\Pkg\\test.inf");
    // Only the [Models.NTamd64] section counts here, so the x86 and undecorated model lines add no
    // drivers.
    ASSERT_TRUE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_COMPATDRIVER));
    std::vector<SP_DRVINFO_DATA_A> drivers = Drivers(SPDIT_COMPATDRIVER);
    ASSERT_EQ(2u, drivers.size());
    EXPECT_STREQ("Test Device", drivers[0].Description);
    EXPECT_STREQ("Second \"quoted\" device", drivers[1].Description);
    EXPECT_STREQ("Test Vendor", drivers[0].MfgName);
    EXPECT_STREQ("Test Vendor", drivers[0].ProviderName);
    EXPECT_EQ(0x0002000100030000ull, drivers[0].DriverVersion);
    SYSTEMTIME day{};
    ASSERT_TRUE(FileTimeToSystemTime(&drivers[0].DriverDate, &day));
    EXPECT_EQ((std::vector<int>{2025, 11, 27}), (std::vector<int>{day.wYear, day.wMonth, day.wDay}));

    SP_DRVINSTALL_PARAMS install{};
    install.cbSize = sizeof(install);
    ASSERT_TRUE(SetupDiGetDriverInstallParamsA(devices_, &device_, &drivers[1], &install));
    EXPECT_EQ(0x2000u, install.Rank); // the INF lists the device's first hardware id as a compatible id

    // The detail's ids: the hardware id, then the compatible ids, the list double-terminated.
    DWORD required = 0;
    // Asking with no buffer fails but reports the size the full record needs.
    EXPECT_FALSE(SetupDiGetDriverInfoDetailA(devices_, &device_, &drivers[0], nullptr, 0, &required));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDriverInfoDetailA(devices_, &device_, &drivers[0], detail, required, nullptr));
    EXPECT_STREQ("Install", detail->SectionName);
    EXPECT_STREQ("C:\\Pkg\\test.inf", detail->InfFileName);
    // "TEST\DEV_1" and its NUL take 11 bytes, giving CompatIDsOffset 11; "TEST\COMPAT", its NUL
    // and the list's final NUL take 13, giving CompatIDsLength 13; 24 in all.
    EXPECT_EQ(std::string("TEST\\DEV_1\0TEST\\COMPAT\0\0", 24), std::string(detail->HardwareID, 24));
    EXPECT_EQ(11u, detail->CompatIDsOffset);
    EXPECT_EQ(13u, detail->CompatIDsLength);
    CloseDevices();
}

// A driver whose ids are shorter than the detail record's padding: the size asked for still holds the
// whole record, so a caller that allocates what it was told gets the detail.
TEST_F(SetupDriver, TheDetailsSizeHoldsTheWholeRecordEvenForAOneCharacterId)
{
    std::string inf = kInf;
    const std::string ids = "TEST\\DEV_1, TEST\\COMPAT ; the device";
    // Puts the single id "T" in place of both ids and the trailing comment, so the driver has no
    // compatible ids.
    inf.replace(inf.find(ids), ids.size(), "T");
    WriteText("C:\\Pkg\\test.inf", inf.c_str());
    AddDevice();
    SingleInf("C:\\Pkg\\test.inf");
    // The class list holds the drivers of the single INF whatever the device's ids, so the driver
    // is found by its description instead of by position.
    ASSERT_TRUE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_CLASSDRIVER));
    std::vector<SP_DRVINFO_DATA_A> drivers = Drivers(SPDIT_CLASSDRIVER);
    auto shortId = std::find_if(drivers.begin(), drivers.end(),
                                [](const SP_DRVINFO_DATA_A& d) { return std::string(d.Description) == "Test Device"; });
    ASSERT_NE(drivers.end(), shortId);
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailA(devices_, &device_, &*shortId, nullptr, 0, &required));
    ASSERT_GE(required, sizeof(SP_DRVINFO_DETAIL_DATA_A));
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDriverInfoDetailA(devices_, &device_, &*shortId, detail, required, nullptr));
    // The id, its NUL and the empty compatible list's terminator.
    EXPECT_EQ(std::string("T\0\0", 3), std::string(detail->HardwareID, 3));
    CloseDevices();
}

TEST_F(SetupDriver, TheSelectedDriversFilesAreQueuedToTheirDestinationsWithoutCopying)
{
    AddDevice();
    SingleInf("C:\\Pkg\\test.inf");
    ASSERT_TRUE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_COMPATDRIVER));
    HSPFILEQ queue = SetupOpenFileQueue();
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(devices_, &device_, &params));
    // DI_NOVCP with a caller's FileQueue makes the class installer queue the files instead of
    // copying them.
    params.Flags |= DI_NOVCP;
    params.FileQueue = queue;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(devices_, &device_, &params));
    // No driver has been selected yet, so installing the device's files fails.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, devices_, &device_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DRIVER_SELECTED), GetLastError());

    std::vector<std::string> files;
    auto collect = [](PVOID context, UINT notification, UINT_PTR target, UINT_PTR) -> UINT {
        if (notification == SPFILENOTIFY_QUEUESCAN)
            static_cast<std::vector<std::string>*>(context)->push_back(reinterpret_cast<LPCSTR>(target));
        return 0;
    };
    std::vector<SP_DRVINFO_DATA_A> drivers = Drivers(SPDIT_COMPATDRIVER);
    // Selecting each driver in turn queues both install sections' files into the one queue.
    for (size_t i = 0; i < drivers.size(); i++) {
        ASSERT_TRUE(SetupDiSetSelectedDriverA(devices_, &device_, &drivers[i]));
        ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, devices_, &device_));
    }
    DWORD result = 1;
    ASSERT_TRUE(SetupScanFileQueueA(queue, SPQ_SCAN_USE_CALLBACK, nullptr, collect, &files, &result));
    EXPECT_EQ(0u, result);
    // In the expected paths, DefaultDestDir 12 lands in System32\drivers, Inf.Copy's 17 lands in
    // the INF directory, and the @single.sys of Install2 uses the default as well.
    EXPECT_EQ((std::vector<std::string>{"C:\\Windows\\System32\\drivers\\test.sys",
                                        "C:\\Windows\\System32\\drivers\\helper.dll", "C:\\Windows\\INF\\test.inf",
                                        "C:\\Windows\\System32\\drivers\\single.sys"}),
              files);
    // Queueing copied nothing to disk.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\Windows\\System32\\drivers\\test.sys"));
    // A callback's answer ends the scan.
    auto refuse = [](PVOID, UINT, UINT_PTR, UINT_PTR) -> UINT { return ERROR_INVALID_DATA; };
    EXPECT_FALSE(SetupScanFileQueueA(queue, SPQ_SCAN_USE_CALLBACK, nullptr, refuse, nullptr, &result));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    EXPECT_TRUE(SetupCloseFileQueue(queue));
    // The handle is no longer valid after the first close.
    EXPECT_FALSE(SetupCloseFileQueue(queue));
    CloseDevices();
}

TEST_F(SetupDriver, ABadInfFailsTheSingleInfListAndIsSkippedInTheStore)
{
    AddDevice();
    WriteText("C:\\Pkg\\bad.inf", "[Version]\nClass=\"Net\n");
    SingleInf("C:\\Pkg\\bad.inf");
    // In single-INF mode the bad INF's syntax error fails the whole build.
    EXPECT_FALSE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_COMPATDRIVER));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GENERAL_SYNTAX), GetLastError());
    // From the store: the good INF's drivers only.
    host::DriverStoreAdd({"oem7.inf", "bad.inf", "", "Net", "", ""});
    WriteText("C:\\Windows\\INF\\oem7.inf", "[Version]\nClass=\"Net\n");
    char published[MAX_PATH];
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\Pkg\\test.inf", nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, nullptr));
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    // The zeroed parameters clear DI_ENUMSINGLEINF and the driver path, so this build searches the
    // driver store.
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(devices_, &device_, &params));
    ASSERT_TRUE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_COMPATDRIVER));
    // Both model lines of the published good INF, and nothing from oem7.inf.
    EXPECT_EQ(2u, Drivers(SPDIT_COMPATDRIVER).size());
    CloseDevices();
}

TEST_F(SetupDriver, TheStorePublishesEachInfOnceAndRefusesToRemoveWhatIsNotItsOrInUse)
{
    char published[MAX_PATH];
    PSTR name = nullptr;
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\Pkg\\test.inf", nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, &name));
    // Published names are numbered from oem0 in publication order.
    EXPECT_STREQ("C:\\Windows\\INF\\oem0.inf", published);
    EXPECT_STREQ("oem0.inf", name);
    // Publishing the same INF again gives back its existing name instead of a new one.
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\Pkg\\test.inf", nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, &name));
    EXPECT_STREQ("oem0.inf", name);
    WriteText("C:\\Pkg\\other.inf", "[Version]\nClass=Ports\nProvider=Other\n");
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\Pkg\\other.inf", nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, &name));
    EXPECT_STREQ("oem1.inf", name);
    WIN32_FIND_DATAA found{};
    // The upper-case pattern finds the lower-case published files.
    HANDLE search = FindFirstFileA("C:\\Windows\\INF\\OEM*.INF", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    FindClose(search);
    auto store = host::DriverStore();
    ASSERT_EQ(2u, store.size());
    EXPECT_EQ("Test Vendor", store[0].provider);
    // The DriverVer text is kept exactly as the INF wrote it.
    EXPECT_EQ("11/27/2025,2.1.3.0", store[0].driverVer);
    EXPECT_EQ("", store[0].signer); // its catalog is not beside it

    EXPECT_FALSE(SetupCopyOEMInfA("C:\\Pkg\\none.inf", nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, &name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(SetupUninstallOEMInfA("oem5.inf", 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_AN_INSTALLED_OEM_INF), GetLastError());

    // A device bound to oem0.inf keeps it unless the removal is forced.
    AddDevice();
    CloseDevices();
    BOOL reboot = TRUE;
    // The update publishes to the store and binds the device to oem0.inf.
    ASSERT_TRUE(Update("TEST\\DEV_1", &reboot));
    EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INF_IN_USE_BY_DEVICES), GetLastError());
    // oem1.inf is bound to no device, so it goes without forcing.
    EXPECT_TRUE(SetupUninstallOEMInfA("oem1.inf", 0, nullptr));
    // Published names match regardless of case, and the forced removal also deletes the published
    // file.
    EXPECT_TRUE(SetupUninstallOEMInfA("OEM0.INF", SUOI_FORCEDELETE, nullptr));
    EXPECT_TRUE(host::DriverStore().empty());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\Windows\\INF\\oem0.inf"));
}

// The information is a copy of [Version]: its queries answer from it, even once the file has changed.
TEST_F(SetupDriver, VersionInformationIsACopyThatOutlivesTheFile)
{
    WriteText("C:\\Pkg\\version.inf", "[Version]\nProvider=%V%\nDriverVer=01/02/2026, 1.2.3.4\nprovider=second\n"
                                      "=empty key\n[Strings]\nV=\"A Vendor\"\n");
    DWORD size = 0;
    // A null buffer only reports the size the information needs.
    ASSERT_TRUE(SetupGetInfInformationA("C:\\Pkg\\version.inf", INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &size));
    std::vector<BYTE> buffer(size);
    auto* information = reinterpret_cast<PSP_INF_INFORMATION>(buffer.data());
    EXPECT_FALSE(SetupGetInfInformationA("C:\\Pkg\\version.inf", INFINFO_INF_NAME_IS_ABSOLUTE, information, size - 1,
                                         nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    ASSERT_TRUE(SetupGetInfInformationA("C:\\Pkg\\version.inf", INFINFO_INF_NAME_IS_ABSOLUTE, information, size,
                                        nullptr));
    // Rewrites the file after the copy was taken; the queries below must still give the old
    // values.
    WriteText("C:\\Pkg\\version.inf", "[Version]\nProvider=Changed\n");

    struct Query {
        const char* key;
        const char* value; // null: no such line
    };
    // Keys match regardless of case and the first of duplicate keys wins; the space after the
    // DriverVer comma is dropped, %V% is substituted, and an empty key finds the line that starts
    // with '='.
    for (Query query : {Query{"PROVIDER", "A Vendor"}, Query{"DriverVer", "01/02/2026,1.2.3.4"}, Query{"", "empty key"},
                        Query{"Class", nullptr}}) {
        SCOPED_TRACE(query.key);
        char value[64];
        DWORD required = 0;
        BOOL found = SetupQueryInfVersionInformationA(information, 0, query.key, value, sizeof(value), &required);
        if (query.value == nullptr) {
            EXPECT_FALSE(found);
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_STREQ(query.value, value);
        // `required` counts the NUL, so one byte less must fail.
        EXPECT_EQ(strlen(query.value) + 1, required);
        EXPECT_FALSE(SetupQueryInfVersionInformationA(information, 0, query.key, value, required - 1, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    }
}

TEST_F(SetupDriver, AnUpdateBindsEveryDeviceWithTheIdAndRecordsTheDriverInItsKeys)
{
    AddDevice();
    CloseDevices();
    BOOL reboot = TRUE;
    EXPECT_FALSE(Update("TEST\\NOBODY", &reboot));
    // No model line of the INF lists this id.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_COMPAT_DRIVERS), GetLastError());
    EXPECT_FALSE(Update("TEST\\OTHER", &reboot));
    // The INF lists this id, but no device has it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST), GetLastError());
    // Hardware ids match regardless of case.
    ASSERT_TRUE(Update("test\\dev_1", &reboot));
    // The device's stack stopped and restarted, so no restart is asked for.
    EXPECT_FALSE(reboot);
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kDevice));
    ASSERT_FALSE(host::PnpDriverKey(kDevice).empty());
    // The driver key records the published name, not the package path.
    EXPECT_EQ("oem0.inf", DriverValue("InfPath"));
    EXPECT_EQ("Install", DriverValue("InfSection"));
    EXPECT_EQ("Test Vendor", DriverValue("ProviderName"));
    EXPECT_EQ("Test Device", DriverValue("DriverDesc"));
    EXPECT_EQ("2.1.3.0", DriverValue("DriverVersion"));
    // The DriverVer date 11/27/2025 is stored with dashes.
    EXPECT_EQ("11-27-2025", DriverValue("DriverDate"));
    auto view = host::PnpDevices();
    ASSERT_EQ(1u, view.size());
    EXPECT_EQ(u"{4d36e972-e325-11ce-bfc1-08002be10318}", view[0].classGuid);

    // The class driver list with the installed-driver flag holds that driver alone.
    devices_ = SetupDiCreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(SetupDiOpenDeviceInfoA(devices_, "TEST\\DEV_1\\0", nullptr, 0, &device_));
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    // With this flag the class list holds only the device's installed driver.
    params.FlagsEx = DI_FLAGSEX_INSTALLEDDRIVER;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(devices_, &device_, &params));
    ASSERT_TRUE(SetupDiBuildDriverInfoList(devices_, &device_, SPDIT_CLASSDRIVER));
    std::vector<SP_DRVINFO_DATA_A> drivers = Drivers(SPDIT_CLASSDRIVER);
    ASSERT_EQ(1u, drivers.size());
    EXPECT_STREQ("Test Device", drivers[0].Description);
    SP_DRVINSTALL_PARAMS install{};
    install.cbSize = sizeof(install);
    ASSERT_TRUE(SetupDiGetDriverInstallParamsA(devices_, &device_, &drivers[0], &install));
    EXPECT_EQ(static_cast<DWORD>(DNF_INSTALLEDDRIVER), install.Flags);
    HKEY driverKey = SetupDiOpenDevRegKey(devices_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    ASSERT_NE(static_cast<HKEY>(INVALID_HANDLE_VALUE), driverKey);
    RegCloseKey(driverKey);
    CloseDevices();
}

TEST_F(SetupDriver, AStackThatCannotStopKeepsItsDriverAndTheUpdateAsksForARestart)
{
    host::DriverRegisterBuiltin(u"VetoTest", VetoEntry);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\DEV_1", u"VetoTest"));
    // This time a driver is installed for the id, so the add succeeds and the device starts on
    // VetoTest.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpAddDevice({kDevice, {u"TEST\\DEV_1"}, {}}));
    BOOL reboot = FALSE;
    ASSERT_TRUE(Update("TEST\\DEV_1", &reboot));
    // The query-remove veto kept the stack running, so the update can only ask for a restart.
    EXPECT_TRUE(reboot);
    EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kDevice));
    // The old driver stays loaded and the device keeps running on it, even though its driver key
    // already names the new INF.
    EXPECT_NE(nullptr, host::DriverFind(u"VetoTest"));
    EXPECT_EQ("oem0.inf", DriverValue("InfPath"));
}

TEST_F(SetupDriver, ACreatedDeviceIsAPhantomUntilRegisteredAndLeavesWithDifRemove)
{
    const GUID net = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    devices_ = SetupDiCreateDeviceInfoListExA(&net, nullptr, nullptr, nullptr);
    device_.cbSize = sizeof(device_);
    // DICD_GENERATE_ID turns the class name into an instance id under ROOT.
    ASSERT_TRUE(SetupDiCreateDeviceInfoA(devices_, "Net", &net, nullptr, nullptr, DICD_GENERATE_ID, &device_));
    // Without an id the bus cannot place it.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devices_, &device_));
    // The literal's own NUL after the explicit one makes the double-terminated list a hardware-id
    // property needs; sizeof counts both.
    const char ids[] = "TEST\\ROOTED\0";
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(devices_, &device_, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE*>(ids), sizeof(ids)));
    // Setting a property does not put the device on the bus; it stays a phantom until registered.
    EXPECT_TRUE(host::PnpDevices().empty());
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devices_, &device_));
    // Registering the same device twice fails.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devices_, &device_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS), GetLastError());
    auto view = host::PnpDevices();
    ASSERT_EQ(1u, view.size());
    EXPECT_EQ(u"ROOT\\NET\\0000", view[0].instanceId);
    EXPECT_EQ(u"{4d36e972-e325-11ce-bfc1-08002be10318}", view[0].classGuid);
    // The next one takes the next number; a phantom never registered goes with its set.
    SP_DEVINFO_DATA second{};
    second.cbSize = sizeof(second);
    // "net" in lower case joins the same ROOT\NET enumerator and takes the next number.
    ASSERT_TRUE(SetupDiCreateDeviceInfoA(devices_, "net", &net, nullptr, nullptr, DICD_GENERATE_ID, &second));
    char id[64];
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_ID_ExA(second.DevInst, id, sizeof(id), 0, nullptr));
    EXPECT_STREQ("ROOT\\NET\\0001", id);
    // Without DICD_GENERATE_ID the given id must be new, and 0000 is taken.
    EXPECT_FALSE(SetupDiCreateDeviceInfoA(devices_, "ROOT\\NET\\0000", &net, nullptr, nullptr, 0, &second));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS), GetLastError());
    // DIF_REMOVE takes the registered device off the bus.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, devices_, &device_));
    EXPECT_TRUE(host::PnpDevices().empty());
    // Destroying the set takes the never-registered phantom's Enum key with it, as the check of
    // 0001 shows.
    CloseDevices();
    EXPECT_FALSE(host::RegistryKeyExists(std::u16string(host::kEnumKey) + u"\\ROOT\\NET\\0001"));
    EXPECT_FALSE(host::RegistryKeyExists(std::u16string(host::kEnumKey) + u"\\ROOT\\NET\\0000"));
}

TEST_F(SetupDriver, TheSystemLibrariesAreServedByNameAndExportOnlyWhatTheyHave)
{
    HMODULE setupapi = LoadLibraryA("SetupAPI.dll");
    ASSERT_NE(nullptr, setupapi);
    // The full System32 path resolves to the module already loaded by name.
    EXPECT_EQ(setupapi, LoadLibraryA("C:\\Windows\\System32\\setupapi.dll"));
    auto setMode = reinterpret_cast<decltype(&SetupSetNonInteractiveMode)>(
        reinterpret_cast<void*>(GetProcAddress(setupapi, "SetupSetNonInteractiveMode")));
    ASSERT_NE(nullptr, setMode);
    // Each call returns the previous mode: FALSE before the first set, TRUE after it.
    EXPECT_FALSE(setMode(TRUE));
    EXPECT_TRUE(setMode(FALSE));
    // That function belongs to newdev.dll, so setupapi.dll does not export it.
    EXPECT_EQ(nullptr, GetProcAddress(setupapi, "UpdateDriverForPlugAndPlayDevicesA"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    // Two loads were made, so two frees both succeed.
    EXPECT_TRUE(FreeLibrary(setupapi));
    EXPECT_TRUE(FreeLibrary(setupapi));
    EXPECT_EQ(nullptr, LoadLibraryA("nosuch.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

} // namespace
