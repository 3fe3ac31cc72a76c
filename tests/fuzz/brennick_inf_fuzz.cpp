// INF files as the setup API and the driver-store commands read them: the input is an INF whose class
// and [Version] values are read, whose driver nodes are built for a device on the bus with their details
// in buffers of exactly the size asked for, whose selected drivers' files are queued and scanned, and
// which the store commands publish, list and remove. Nothing may crash, read past a buffer, hand out
// text without its terminator, fail with an error SetupAPI does not give for INF text, or leave a
// device information list, a file queue or a store entry behind.
#include "DeviceCommands.h"

#include <host/driver_store.h>
#include <host/files.h>
#include <host/host.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/setup.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_check.h"
#include "fuzz_service_files.h"

using fuzzcheck::Check;

namespace
{

constexpr char kInf[] = "C:\\Fuzz\\fuzz.inf";

bool InfError(DWORD error)
{
    for (DWORD known : {static_cast<DWORD>(ERROR_SECTION_NOT_FOUND), static_cast<DWORD>(ERROR_LINE_NOT_FOUND),
                        static_cast<DWORD>(ERROR_GENERAL_SYNTAX), static_cast<DWORD>(ERROR_EXPECTED_SECTION_NAME),
                        static_cast<DWORD>(ERROR_BAD_SECTION_NAME_LINE), static_cast<DWORD>(ERROR_SECTION_NAME_TOO_LONG),
                        static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)})
        if (error == known)
            return true;
    return false;
}

template <size_t N>
void CheckTerminated(const CHAR (&field)[N])
{
    Check(memchr(field, '\0', N) != nullptr);
}

void ReadVersion()
{
    DWORD size = 0;
    if (!SetupGetInfInformationA(kInf, INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &size)) {
        Check(InfError(GetLastError()));
        return;
    }
    std::vector<BYTE> buffer(size);
    auto* information = reinterpret_cast<PSP_INF_INFORMATION>(buffer.data());
    Check(SetupGetInfInformationA(kInf, INFINFO_INF_NAME_IS_ABSOLUTE, information, size, nullptr));
    for (const char* key : {"Provider", "Class", "DriverVer", "CatalogFile"}) {
        DWORD required = 0;
        if (!SetupQueryInfVersionInformationA(information, 0, key, nullptr, 0, &required))
            continue;
        std::vector<char> value(required);
        Check(SetupQueryInfVersionInformationA(information, 0, key, value.data(), required, nullptr));
        Check(strlen(value.data()) + 1 == required);
    }
}

UINT CALLBACK CheckTarget(PVOID, UINT notification, UINT_PTR target, UINT_PTR)
{
    Check(notification == SPFILENOTIFY_QUEUESCAN && strlen(reinterpret_cast<LPCSTR>(target)) < 4096);
    return 0;
}

void BuildDrivers(DWORD type)
{
    HDEVINFO devices = SetupDiCreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    Check(SetupDiOpenDeviceInfoA(devices, "FUZZ\\DEV\\0", nullptr, 0, &device));
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    Check(SetupDiGetDeviceInstallParamsA(devices, &device, &params));
    params.Flags |= DI_ENUMSINGLEINF;
    strcpy_s(params.DriverPath, kInf);
    Check(SetupDiSetDeviceInstallParamsA(devices, &device, &params));
    if (!SetupDiBuildDriverInfoList(devices, &device, type)) {
        Check(InfError(GetLastError()));
        SetupDiDestroyDeviceInfoList(devices);
        return;
    }
    HSPFILEQ queue = SetupOpenFileQueue();
    params.Flags |= DI_NOVCP;
    params.FileQueue = queue;
    Check(SetupDiSetDeviceInstallParamsA(devices, &device, &params));
    SP_DRVINFO_DATA_A driver{};
    driver.cbSize = sizeof(driver);
    // Every node is built and checked by the list's build; the details and the file queue of a ninth reach
    // nothing the first eight do not, and an INF of many models would spend the input on them.
    for (DWORD index = 0; index < 8 && SetupDiEnumDriverInfoA(devices, &device, type, index, &driver); index++) {
        CheckTerminated(driver.Description);
        CheckTerminated(driver.MfgName);
        CheckTerminated(driver.ProviderName);
        DWORD required = 0;
        Check(!SetupDiGetDriverInfoDetailA(devices, &device, &driver, nullptr, 0, &required));
        Check(required >= sizeof(SP_DRVINFO_DETAIL_DATA_A));
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
        Check(SetupDiGetDriverInfoDetailA(devices, &device, &driver, detail, required, nullptr));
        CheckTerminated(detail->SectionName);
        size_t ids = required - offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID);
        Check(ids >= 2 && detail->HardwareID[ids - 1] == '\0' && detail->HardwareID[ids - 2] == '\0');
        Check(detail->CompatIDsOffset + detail->CompatIDsLength <= ids);
        Check(SetupDiSetSelectedDriverA(devices, &device, &driver));
        if (!SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, devices, &device))
            Check(InfError(GetLastError()) || GetLastError() == ERROR_INVALID_DATA);
    }
    DWORD result = 0;
    Check(SetupScanFileQueueA(queue, SPQ_SCAN_USE_CALLBACK, nullptr, CheckTarget, nullptr, &result));
    Check(SetupCloseFileQueue(queue));
    SetupDiDestroyDeviceInfoList(devices);
}

int Run(DeviceCommandHandler handler, std::vector<const char*> arguments, DWORD flags = 0)
{
    int result = handler("fuzz", nullptr, flags, static_cast<int>(arguments.size()), const_cast<char**>(arguments.data()));
    Check(result >= 0 && result <= 3);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzcheck::ServiceFiles();
    host::PnpBusDevice device;
    device.instanceId = u"FUZZ\\DEV\\0";
    device.hardwareIds = {u"FUZZ\\DEV"};
    device.compatibleIds = {u"FUZZ\\COMPAT"};
    host::PnpAddDevice(device);
    g_deviceCommandOutput = fopen("C:\\Fuzz\\out.txt", "wb");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HANDLE file = CreateFileA(kInf, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    Check(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    Check(WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size);
    CloseHandle(file);

    GUID guid{};
    char name[MAX_CLASS_NAME_LEN];
    DWORD required = 0;
    if (SetupDiGetINFClassA(kInf, &guid, name, sizeof(name), &required))
        Check(strlen(name) + 1 == required && required <= sizeof(name));
    else
        Check(InfError(GetLastError()));
    ReadVersion();
    BuildDrivers(SPDIT_COMPATDRIVER);
    BuildDrivers(SPDIT_CLASSDRIVER);

    // Published, listed with its [Version] values and its drivers, and removed again.
    if (Run(cmdDPAdd, {kInf}) == 0) {
        Run(cmdDPEnum, {});
        Run(cmdDriverNodes, {"FUZZ\\DEV"});
        Check(Run(cmdDPDelete, {"oem0.inf"}, 1) == 0);
    }
    Check(host::DriverStore().empty());
    Check(host::SetupDeviceInfoListsLive() == 0);
    host::SetupReset(); // the call record would grow over the run
    return 0;
}
