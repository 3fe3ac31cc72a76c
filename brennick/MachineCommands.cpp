// Machine commands: restart, re-enumeration, device restart and removal, the location-sensor probe and
// the usage notes.
#include "DeviceCommands.h"

#include <cfgmgr32.h>
#include <winuser.h>

#include <string.h>

namespace
{

// Ids passed to PrintMessageById: the three usage notes go through PrintNote, and the rest are
// printed directly by the commands below.
constexpr DWORD kMsgUsage = 60000;
constexpr DWORD kMsgCommandUsage = 60001;
constexpr DWORD kMsgCommandFailure = 60002;
constexpr DWORD kMsgRestartingDevicesRestart = 60703;
constexpr DWORD kMsgRestartingDevices = 60704;
constexpr DWORD kMsgRebooting = 60802;
constexpr DWORD kMsgRescanLocal = 61302;
constexpr DWORD kMsgRescanRemote = 61303;
constexpr DWORD kMsgRescanDone = 61304;

// String resources of the device texts of "restart" and of the remove command.
constexpr UINT kStrRestarted = 3006;
// LoadTexts reads this id and the two after it, so the remove command's texts come from 3009, 3010
// and 3011.
constexpr UINT kStrRemoved = 3009;

// Size of the description and class buffers in ProbeLocationSensor; a description read into it is
// compared whole with each sensor name.
constexpr DWORD kDescriptionSize = 256;

// Location sensors of other vendors' modem modules, by their device descriptions.
const char* const kLocationSensors[] = {
    "Corvane WWAN Module GNSS Location Sensor",
    "Halvik LTE Module Location Sensor",
    "Ferrow Mobile Broadband GPS Sensor",
    "Nuvesta 5G Module Location Sensor",
};

// The three lines a command prints for a device: after a change, after a change that needs a
// restart, and after a failure. LoadStringA fills them in that order and cuts each text to 79
// characters plus the terminator.
struct DeviceTexts {
    char changed[80];
    char restart[80];
    char failed[80];
};

// Three consecutive string resources from `first`; false when any is missing.
bool LoadTexts(UINT first, DeviceTexts* texts)
{
    // The && chain stops at the first missing string, so later fields may stay unfilled. Callers
    // return kDeviceCommandFailed on false and never read them. With first = 3006, the fields come
    // from 3006, 3007 and 3008.
    return LoadStringA(nullptr, first, texts->changed, sizeof(texts->changed)) > 0 &&
           LoadStringA(nullptr, first + 1, texts->restart, sizeof(texts->restart)) > 0 &&
           LoadStringA(nullptr, first + 2, texts->failed, sizeof(texts->failed)) > 0;
}

// State that RemoveDevice carries from one matching device to the next: the texts to print, how
// many removals succeeded, and whether any of them asked for a restart or reboot.
struct RemoveContext {
    const DeviceTexts* texts;
    int count;
    BOOL reboot;
};

// Called once for each matching device. It runs DIF_REMOVE through the class installer, then reads
// the install flags to pick the device's text. It returns 0 on failure and on success alike, so a
// failure is only printed and a success is counted only in the context.
int RemoveDevice(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID context)
{
    auto* remove = static_cast<RemoveContext*>(context);
    if (!SetupDiCallClassInstaller(DIF_REMOVE, devices, device)) {
        DumpDeviceWithInfo(devices, device, remove->texts->failed);
        return 0;
    }
    SP_DEVINSTALL_PARAMS_A install{};
    install.cbSize = sizeof(install);
    // If the install parameters cannot be read, the device is treated as needing no restart and is
    // printed with the changed text.
    bool restart = SetupDiGetDeviceInstallParamsA(devices, device, &install) &&
                   (install.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
    DumpDeviceWithInfo(devices, device, restart ? remove->texts->restart : remove->texts->changed);
    // Once one device needs a restart, a later device cannot clear the flag, so cmdRemove reports
    // a restart for the whole run.
    remove->reboot = remove->reboot || restart;
    remove->count++;
    return 0;
}

// Usage and failure notes are printed to DeviceCommandErrors, not DeviceCommandOutput, with
// program and word as the message's arguments.
void PrintNote(DWORD id, LPCSTR program, LPCSTR word)
{
    PrintMessageById(DeviceCommandErrors(), id, program, word);
}

} // namespace

// Enables the shutdown privilege in the process token, then asks for a reboot of the local
// machine. If the token or the lookup fails, that step is skipped and the shutdown call is still
// made, so the result reflects only InitiateSystemShutdownExA.
BOOL RestartMachine()
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES privileges{};
        if (LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        }
        CloseHandle(token);
    }
    // Local machine, no message, zero timeout, applications not forced closed, reboot after
    // shutdown; the reason marks a planned hardware installation.
    return InitiateSystemShutdownExA(nullptr, nullptr, 0, FALSE, TRUE,
                                     SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_HARDWARE |
                                         SHTDN_REASON_MINOR_INSTALLATION);
}

// Scans every present device of every class for the first whose description equals a
// kLocationSensors entry, prints its class and description, and returns 1 only if its device node
// shows no problem. It returns 0 when the list cannot be built, when no listed sensor is present,
// or when the match's status cannot be read or shows a problem.
int ProbeLocationSensor()
{
    HDEVINFO devices = SetupDiGetClassDevsExA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES,
                                              nullptr, nullptr, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return 0;
    int result = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); index++) {
        char description[kDescriptionSize];
        // A device without a readable description cannot match and is skipped.
        if (!DeviceText(devices, &device, SPDRP_DEVICEDESC, description, sizeof(description)))
            continue;
        bool known = false;
        // Whole-string, case-sensitive comparison: a name with extra text or different case does
        // not count.
        for (const char* sensor : kLocationSensors)
            known = known || strcmp(description, sensor) == 0;
        if (!known)
            continue;
        char className[kDescriptionSize];
        // A missing class name is printed as "?" so the buffer is never printed unset.
        if (!DeviceText(devices, &device, SPDRP_CLASS, className, sizeof(className)))
            strcpy_s(className, "?");
        fprintf(DeviceCommandOutput(), "Class:%s\r\nDesc:%s\r\n\r\n", className, description);
        ULONG status = 0;
        ULONG problem = 0;
        result = CM_Get_DevNode_Status_Ex(&status, &problem, device.DevInst, 0, nullptr) == CR_SUCCESS &&
                         (status & DN_HAS_PROBLEM) == 0
                     ? 1
                     : 0;
        // The scan ends at the first match, so a second listed sensor is never printed or checked.
        break;
    }
    SetupDiDestroyDeviceInfoList(devices);
    return result;
}

void PrintUsage(LPCSTR program, LPCSTR word)
{
    PrintNote(kMsgUsage, program, word);
}

void PrintCommandUsage(LPCSTR program, LPCSTR word)
{
    PrintNote(kMsgCommandUsage, program, word);
}

void PrintCommandFailure(LPCSTR program, LPCSTR word)
{
    PrintNote(kMsgCommandFailure, program, word);
}

// Reboots only the local machine: a name that RemoteMachine reports as remote gets the usage
// result before anything is printed.
int cmdReboot(LPCSTR, LPCSTR machine, DWORD, int, char*[])
{
    if (RemoteMachine(machine))
        return kDeviceCommandUsage;
    PrintMessageById(DeviceCommandOutput(), kMsgRebooting);
    return RestartMachine() ? kDeviceCommandOk : kDeviceCommandFailed;
}

// Re-enumerates from the root device node, locally with a null machine handle or remotely through
// a Configuration Manager connection. After a connection is made, it is closed on every path. The
// done message and kDeviceCommandOk come only after a successful re-enumeration.
int cmdRescan(LPCSTR, LPCSTR machine, DWORD, int, char*[])
{
    bool remote = RemoteMachine(machine);
    HMACHINE handle = nullptr;
    if (remote && CM_Connect_MachineA(machine, &handle) != CR_SUCCESS)
        return kDeviceCommandFailed;
    int result = kDeviceCommandFailed;
    DEVINST root = 0;
    if (CM_Locate_DevNode_ExA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL, handle) == CR_SUCCESS) {
        PrintMessageById(DeviceCommandOutput(), remote ? kMsgRescanRemote : kMsgRescanLocal, machine);
        if (CM_Reenumerate_DevNode_Ex(root, 0, handle) == CR_SUCCESS) {
            PrintMessageById(DeviceCommandOutput(), kMsgRescanDone);
            result = kDeviceCommandOk;
        }
    }
    if (remote)
        CM_Disconnect_Machine(handle);
    return result;
}

// Passes DICS_PROPCHANGE for present devices, the three loaded texts in the order changed,
// restart, failed, and the two progress message ids.
int cmdRestart(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    DeviceTexts texts;
    if (!LoadTexts(kStrRestarted, &texts))
        return kDeviceCommandFailed;
    LPCSTR lines[3] = {texts.changed, texts.restart, texts.failed};
    return ChangeStateCommand(machine, DIGCF_PRESENT, argc, argv, DICS_PROPCHANGE, lines,
                              kMsgRestartingDevicesRestart, kMsgRestartingDevices);
}

// Needs at least one device argument and the local machine. An enumeration result other than
// kDeviceCommandOk is returned as it is. Otherwise the result is kDeviceCommandRestart if any
// removed device asked for a restart, and kDeviceCommandOk if none did, including when every
// removal failed.
int cmdRemove(LPCSTR program, LPCSTR machine, DWORD, int argc, char* argv[])
{
    DeviceTexts texts;
    if (!LoadTexts(kStrRemoved, &texts))
        return kDeviceCommandFailed;
    if (argc < 1 || RemoteMachine(machine))
        return kDeviceCommandUsage;
    RemoveContext context{&texts, 0, FALSE};
    int result =
        EnumerateMatchingDevices(program, machine, DIGCF_PRESENT, argc, argv, RemoveDevice, &context);
    if (result != kDeviceCommandOk)
        return result;
    return context.reboot ? kDeviceCommandRestart : kDeviceCommandOk;
}
