// Driver commands: the files and driver nodes of devices, driver updates through newdev.dll, and the
// installation of a new root-enumerated device.
#include "DeviceCommands.h"

#include <newdev.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{

// Message ids for PrintMessageById.
constexpr DWORD kMsgFilesHeading = 60913;
constexpr DWORD kMsgNoFiles = 60914;
constexpr DWORD kMsgNoDriver = 60915;
constexpr DWORD kMsgNoDriverNodes = 60919;
constexpr DWORD kMsgNodeIndex = 60920; // then INF, section, description, manufacturer, provider, date,
                                       // version, rank and flags, one id each
constexpr DWORD kMsgRegistered = 61002;
constexpr DWORD kMsgUpdating = 61102;
constexpr DWORD kMsgUpdated = 61106;

// The driver key value as text; empty when it is missing or no text.
std::string DriverKeyText(HKEY key, LPCSTR name)
{
    // The buffer is zeroed and one byte longer than the size given to the query, so the text
    // always ends inside it. A value longer than MAX_PATH bytes fails the query and yields an
    // empty string.
    char value[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return std::string(value, strnlen(value, MAX_PATH));
}

bool SameNodeText(const std::string& value, LPCSTR text)
{
    // Driver node strings are compared without regard to case.
    return _stricmp(value.c_str(), text) == 0;
}

// For a system that cannot list the installed driver alone: the class driver of the device's INF whose
// manufacturer, provider, section and description are the device's.
bool FindDriverByDeviceValues(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_A params,
                              PSP_DRVINFO_DATA_A driver)
{
    HKEY key = SetupDiOpenDevRegKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE))
        return false;
    // Only InfPath is required. Any other value that is missing reads as empty, and then it
    // matches only an empty node field.
    std::string infPath = DriverKeyText(key, "InfPath");
    std::string provider = DriverKeyText(key, "ProviderName");
    std::string section = DriverKeyText(key, "InfSection");
    std::string description = DriverKeyText(key, "DriverDesc");
    RegCloseKey(key);
    char manufacturer[LINE_LEN] = {};
    if (infPath.empty() ||
        !SetupDiGetDeviceRegistryPropertyA(devices, device, SPDRP_MFG, nullptr, reinterpret_cast<PBYTE>(manufacturer),
                                           sizeof(manufacturer) - 1, nullptr))
        return false;
    char directory[MAX_PATH] = {};
    UINT length = GetWindowsDirectoryA(directory, MAX_PATH);
    // The Windows directory is joined with "\INF\" and the INF name, for example "C:\Windows" and
    // "oem3.inf" give "C:\Windows\INF\oem3.inf". A failed or truncated directory lookup is
    // rejected, and so is a joined path too long for DriverPath, which strcpy_s needs.
    std::string path = std::string(directory, length < MAX_PATH ? length : 0) + "\\INF\\" + infPath;
    if (length == 0 || length >= MAX_PATH || path.size() >= MAX_PATH)
        return false;
    // DI_ENUMSINGLEINF limits the driver list built next to this one INF. The flag stays set in
    // the device's install parameters afterwards.
    params->Flags |= DI_ENUMSINGLEINF;
    strcpy_s(params->DriverPath, path.c_str());
    if (!SetupDiSetDeviceInstallParamsA(devices, device, params) ||
        !SetupDiBuildDriverInfoList(devices, device, SPDIT_CLASSDRIVER))
        return false;
    for (DWORD index = 0; SetupDiEnumDriverInfoA(devices, device, SPDIT_CLASSDRIVER, index, driver); index++) {
        SP_DRVINFO_DETAIL_DATA_A detail{};
        detail.cbSize = sizeof(detail);
        // An insufficient-buffer error still counts, because the fixed part of the detail,
        // including SectionName, is filled even when the id list does not fit. On a match,
        // `driver` holds the matched node.
        if ((SetupDiGetDriverInfoDetailA(devices, device, driver, &detail, sizeof(detail), nullptr) ||
             GetLastError() == ERROR_INSUFFICIENT_BUFFER) &&
            SameNodeText(section, detail.SectionName) && SameNodeText(description, driver->Description) &&
            _stricmp(manufacturer, driver->MfgName) == 0 && SameNodeText(provider, driver->ProviderName))
            return true;
    }
    return false;
}

// The device's current driver, from its class driver list.
bool FindCurrentDriver(HDEVINFO devices, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_A driver)
{
    // DI_FLAGSEX_INSTALLEDDRIVER asks for a class driver list holding only the installed driver.
    // If setting it is refused, the device's registry values are matched instead. The driver list
    // stays built either way, and the caller destroys it.
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    if (!SetupDiGetDeviceInstallParamsA(devices, device, &params))
        return false;
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER;
    if (!SetupDiSetDeviceInstallParamsA(devices, device, &params))
        return FindDriverByDeviceValues(devices, device, &params, driver);
    if (!SetupDiBuildDriverInfoList(devices, device, SPDIT_CLASSDRIVER))
        return false;
    for (DWORD index = 0; SetupDiEnumDriverInfoA(devices, device, SPDIT_CLASSDRIVER, index, driver); index++) {
        SP_DRVINSTALL_PARAMS install{};
        install.cbSize = sizeof(install);
        if (SetupDiGetDriverInstallParamsA(devices, device, driver, &install) &&
            (install.Flags & DNF_INSTALLEDDRIVER) != 0)
            return true;
    }
    return false;
}

// During a scan made with SPQ_SCAN_USE_CALLBACK, each queued file arrives as
// SPFILENOTIFY_QUEUESCAN with its target path in the first parameter. Returning 0 lets the scan go
// on. Other notifications are ignored.
UINT CALLBACK CollectFile(PVOID context, UINT notification, UINT_PTR target, UINT_PTR)
{
    if (notification == SPFILENOTIFY_QUEUESCAN)
        static_cast<std::vector<std::string>*>(context)->push_back(reinterpret_cast<LPCSTR>(target));
    return 0;
}

// The targets of the selected driver's files, from the class installer's queue scanned without copying.
bool DriverFilesOf(HDEVINFO devices, PSP_DEVINFO_DATA device, std::vector<std::string>* files)
{
    HSPFILEQ queue = SetupOpenFileQueue();
    if (queue == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    bool done = false;
    if (SetupDiGetDeviceInstallParamsA(devices, device, &params)) {
        // With DI_NOVCP and our queue set, the class installer queues the selected driver's files
        // into our queue instead of committing them. The queue is only scanned and then closed, so
        // no file is copied.
        params.FileQueue = queue;
        params.Flags |= DI_NOVCP;
        DWORD result = 0;
        done = SetupDiSetDeviceInstallParamsA(devices, device, &params) &&
               SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, devices, device) &&
               SetupScanFileQueueA(queue, SPQ_SCAN_USE_CALLBACK, nullptr, CollectFile, files, &result);
        // The install parameters are restored whether or not the steps succeeded, and before the
        // queue is closed, so that the device never keeps a closed queue in its parameters.
        params.FileQueue = nullptr;
        params.Flags &= ~DI_NOVCP;
        SetupDiSetDeviceInstallParamsA(devices, device, &params);
    }
    SetupCloseFileQueue(queue);
    return done;
}

int DumpDriverFiles(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceWithInfo(devices, device, nullptr);
    SP_DRVINFO_DATA_A driver{};
    driver.cbSize = sizeof(driver);
    SP_DRVINFO_DETAIL_DATA_A detail{};
    detail.cbSize = sizeof(detail);
    std::vector<std::string> files;
    // The order matters. The current driver must be selected before DriverFilesOf, because the
    // installer queues the selected driver's files. The detail supplies only the INF and section
    // names for the heading. Any failed step prints the no-driver line.
    if (!FindCurrentDriver(devices, device, &driver) || !SetupDiSetSelectedDriverA(devices, device, &driver) ||
        (!SetupDiGetDriverInfoDetailA(devices, device, &driver, &detail, sizeof(detail), nullptr) &&
         GetLastError() != ERROR_INSUFFICIENT_BUFFER) ||
        !DriverFilesOf(devices, device, &files)) {
        PrintMessageById(DeviceCommandOutput(), kMsgNoDriver);
    } else {
        if (files.empty())
            PrintMessageById(DeviceCommandOutput(), kMsgNoFiles, detail.InfFileName, detail.SectionName);
        else
            PrintMessageById(DeviceCommandOutput(), kMsgFilesHeading, static_cast<DWORD>(files.size()), detail.InfFileName,
                             detail.SectionName);
        for (const std::string& file : files)
            fprintf(DeviceCommandOutput(), "    %s\n", file.c_str());
    }
    // Destroys the class driver list that FindCurrentDriver built, on every path.
    SetupDiDestroyDriverInfoList(devices, device, SPDIT_CLASSDRIVER);
    return 0;
}

// Formats the date as month/day/year, or "?" when the time cannot be converted.
std::string DateText(const FILETIME& date)
{
    SYSTEMTIME day{};
    char text[32] = "?";
    if (FileTimeToSystemTime(&date, &day))
        snprintf(text, sizeof(text), "%u/%u/%u", day.wMonth, day.wDay, day.wYear);
    return text;
}

std::string VersionText(DWORDLONG version)
{
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48 & 0xFFFF),
             static_cast<unsigned>(version >> 32 & 0xFFFF), static_cast<unsigned>(version >> 16 & 0xFFFF),
             static_cast<unsigned>(version & 0xFFFF));
    return text;
}

int DumpDriverNodes(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceWithInfo(devices, device, nullptr);
    FILE* out = DeviceCommandOutput();
    SP_DRVINFO_DATA_A driver{};
    driver.cbSize = sizeof(driver);
    // index counts the nodes printed. It stays 0 when the compatible list cannot be built or is
    // empty, and that triggers the no-nodes line.
    DWORD index = 0;
    if (SetupDiBuildDriverInfoList(devices, device, SPDIT_COMPATDRIVER)) {
        for (; SetupDiEnumDriverInfoA(devices, device, SPDIT_COMPATDRIVER, index, &driver); index++) {
            SP_DRVINFO_DETAIL_DATA_A detail{};
            detail.cbSize = sizeof(detail);
            SP_DRVINSTALL_PARAMS install{};
            install.cbSize = sizeof(install);
            // A detail failure other than insufficient buffer blanks the INF and section fields,
            // and the node is still printed.
            if (!SetupDiGetDriverInfoDetailA(devices, device, &driver, &detail, sizeof(detail), nullptr) &&
                GetLastError() != ERROR_INSUFFICIENT_BUFFER)
                detail.InfFileName[0] = detail.SectionName[0] = '\0';
            // The result is ignored. If the call fails, Rank and Flags print as the zeros from the
            // initializer.
            SetupDiGetDriverInstallParamsA(devices, device, &driver, &install);
            PrintMessageById(out, kMsgNodeIndex, index);
            PrintMessageById(out, kMsgNodeIndex + 1, detail.InfFileName);
            PrintMessageById(out, kMsgNodeIndex + 2, detail.SectionName);
            PrintMessageById(out, kMsgNodeIndex + 3, driver.Description);
            PrintMessageById(out, kMsgNodeIndex + 4, driver.MfgName);
            PrintMessageById(out, kMsgNodeIndex + 5, driver.ProviderName);
            PrintMessageById(out, kMsgNodeIndex + 6, DateText(driver.DriverDate).c_str());
            PrintMessageById(out, kMsgNodeIndex + 7, VersionText(driver.DriverVersion).c_str());
            PrintMessageById(out, kMsgNodeIndex + 8, install.Rank);
            PrintMessageById(out, kMsgNodeIndex + 9, install.Flags);
        }
        SetupDiDestroyDriverInfoList(devices, device, SPDIT_COMPATDRIVER);
    }
    if (index == 0)
        PrintMessageById(out, kMsgNoDriverNodes);
    return 0;
}

using UpdateDriverRoutine = decltype(&UpdateDriverForPlugAndPlayDevicesA);
using NonInteractiveRoutine = decltype(&SetupSetNonInteractiveMode);

// Updates every device with the hardware id to the INF's driver (forced), non-interactively on request.
int UpdateDriver(LPCSTR machine, LPCSTR inf, LPCSTR hardwareId, bool nonInteractive)
{
    // Works only on the local machine. The INF is resolved to a full path and must exist.
    // newdev.dll is loaded at run time. The non-interactive setter is loaded only when requested,
    // and on the failure path newdev is freed before returning.
    if (RemoteMachine(machine) || inf == nullptr || hardwareId == nullptr)
        return kDeviceCommandUsage;
    char path[MAX_PATH];
    LPSTR name = nullptr;
    if (!FullPathOf(inf, path, &name) || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)
        return kDeviceCommandFailed;
    PrintMessageById(DeviceCommandOutput(), kMsgUpdating, hardwareId, path);
    HMODULE newdev = nullptr;
    auto update = LoadEntry<UpdateDriverRoutine>("newdev.dll", "UpdateDriverForPlugAndPlayDevicesA", &newdev);
    if (update == nullptr)
        return kDeviceCommandFailed;
    HMODULE setupapi = nullptr;
    NonInteractiveRoutine setMode = nullptr;
    if (nonInteractive) {
        setMode = LoadEntry<NonInteractiveRoutine>("setupapi.dll", "SetupSetNonInteractiveMode", &setupapi);
        if (setMode == nullptr) {
            FreeLibrary(newdev);
            return kDeviceCommandFailed;
        }
    }
    // The setter returns the previous mode, which is put back right after the update.
    BOOL previous = setMode != nullptr ? setMode(TRUE) : FALSE;
    BOOL reboot = FALSE;
    // The update runs with no parent window and INSTALLFLAG_FORCE. A reported reboot turns success
    // into kDeviceCommandRestart.
    BOOL updated = update(nullptr, hardwareId, path, INSTALLFLAG_FORCE, &reboot);
    if (setMode != nullptr) {
        setMode(previous);
        FreeLibrary(setupapi);
    }
    FreeLibrary(newdev);
    if (!updated)
        return kDeviceCommandFailed;
    PrintMessageById(DeviceCommandOutput(), kMsgUpdated);
    return reboot ? kDeviceCommandRestart : kDeviceCommandOk;
}

int UpdateCommand(LPCSTR machine, int argc, char* argv[], bool nonInteractive)
{
    // argv[0] is the INF and argv[1] the hardware id. Any further arguments are ignored.
    if (argc < 2)
        return kDeviceCommandUsage;
    return UpdateDriver(machine, argv[0], argv[1], nonInteractive);
}

// A new root-enumerated device of the class with the hardware id as its only one; false with the last
// error set when it cannot be made.
bool RegisterRootDevice(const GUID& classGuid, LPCSTR className, LPCSTR hardwareId)
{
    // The id with the list's double terminator.
    char ids[LINE_LEN + 4] = {};
    // The search is bounded at LINE_LEN+1, so an id longer than LINE_LEN is caught without reading
    // further. An empty id is rejected too.
    size_t length = strnlen(hardwareId, LINE_LEN + 1);
    if (length == 0 || length > LINE_LEN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The zeroed buffer supplies both terminators. For example, an 8-character id becomes 10
    // bytes: the id, a zero, and a zero. That is why length+2 is passed.
    memcpy(ids, hardwareId, length);
    HDEVINFO devices = SetupDiCreateDeviceInfoListExA(&classGuid, nullptr, nullptr, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // DICD_GENERATE_ID makes SetupDi build the instance id from the class name.
    bool registered = SetupDiCreateDeviceInfoA(devices, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device) &&
                      SetupDiSetDeviceRegistryPropertyA(devices, &device, SPDRP_HARDWAREID,
                                                        reinterpret_cast<const BYTE*>(ids),
                                                        static_cast<DWORD>(length + 2)) &&
                      SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devices, &device);
    // The error of the failing step is saved across SetupDiDestroyDeviceInfoList, so the caller
    // still reads it afterwards.
    DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(devices);
    SetLastError(error);
    return registered;
}

} // namespace

bool FullPathOf(LPCSTR path, char (&full)[MAX_PATH], LPSTR* name)
{
    *name = nullptr;
    // A relative path is resolved against the current directory. If the result does not fit,
    // GetFullPathNameA returns the size it needs, which is at least MAX_PATH. A path that ends in
    // a separator leaves no file-name part. When the call succeeds, *name points into full.
    DWORD length = GetFullPathNameA(path, MAX_PATH, full, name);
    return length != 0 && length < MAX_PATH && *name != nullptr && **name != '\0';
}

int cmdDriverFiles(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    if (RemoteMachine(machine))
        return kDeviceCommandUsage;
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, DumpDriverFiles);
}

int cmdDriverNodes(LPCSTR program, LPCSTR machine, DWORD, int argc, char* argv[])
{
    if (RemoteMachine(machine))
        return kDeviceCommandUsage;
    // Calls EnumerateMatchingDevices directly, passing the program name, so no found-count summary
    // follows.
    return EnumerateMatchingDevices(program, machine, DIGCF_PRESENT, argc, argv, DumpDriverNodes, nullptr);
}

int cmdUpdate(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return UpdateCommand(machine, argc, argv, false);
}

int cmdUpdateNI(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return UpdateCommand(machine, argc, argv, true);
}

// Here the INF arrives separately, and argv[0] is the hardware id.
int cmdUpdateWithInf(LPCSTR, LPCSTR machine, DWORD, LPCSTR inf, int argc, char* argv[])
{
    if (argc < 1)
        return kDeviceCommandUsage;
    return UpdateDriver(machine, inf, argv[0], false);
}

// argv[0] is the INF and argv[1] the hardware id, and the command works only on the local machine.
// The INF supplies the class GUID and class name. A root device is registered with that id, and
// then the driver is updated from the same INF and id.
int cmdInstall(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    if (RemoteMachine(machine) || argc < 2)
        return kDeviceCommandUsage;
    char path[MAX_PATH];
    LPSTR name = nullptr;
    if (!FullPathOf(argv[0], path, &name))
        return kDeviceCommandFailed;
    GUID classGuid{};
    char className[MAX_CLASS_NAME_LEN];
    if (!SetupDiGetINFClassA(path, &classGuid, className, sizeof(className), nullptr))
        return kDeviceCommandFailed;
    if (!RegisterRootDevice(classGuid, className, argv[1])) {
        // The last error is printed in hexadecimal.
        fprintf(DeviceCommandOutput(), "Get Last value = 0x%x\n", static_cast<unsigned>(GetLastError()));
        return kDeviceCommandFailed;
    }
    PrintMessageById(DeviceCommandOutput(), kMsgRegistered);
    return UpdateDriver(machine, path, argv[1], false);
}
