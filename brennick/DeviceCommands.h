// Device commands over the setup API: devices chosen by class, instance id or hardware/compatible id
// pattern, and changed (enabled, disabled) through their class installer. The service runs only
// "disable", with the modem's hardware ids; the commands print to a stream nobody reads while the service
// runs (tests capture it).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <stdio.h>

#include <vector>

// Results of a command.
constexpr int kDeviceCommandOk = 0;
constexpr int kDeviceCommandRestart = 1;
constexpr int kDeviceCommandFailed = 2;
constexpr int kDeviceCommandUsage = 3;

// Where the commands print; null means the standard output (and, for the usage notes, the standard error).
extern FILE* g_deviceCommandOutput;
extern FILE* g_deviceCommandErrors;
FILE* DeviceCommandOutput();
FILE* DeviceCommandErrors();
// Whether a command's machine name names another machine (null or empty: this one).
inline bool RemoteMachine(LPCSTR machine)
{
    return machine != nullptr && machine[0] != '\0';
}

using DeviceCommandHandler = int (*)(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);

struct DeviceCommand {
    LPCSTR word;
    DeviceCommandHandler handler;
    DWORD shortHelp; // message ids
    DWORD longHelp;
};
// Ended by a row of zeros.
extern const DeviceCommand DeviceCommandTable[];

// The table's handlers, by family.
int cmdDisable(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdEnable(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdHelp(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
// Device listing (DeviceListing.cpp).
int cmdClasses(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdFind(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdFindAll(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdHwIds(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdListClass(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdResources(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdStack(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdStatus(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
// Hardware-id edits (HardwareIds.cpp).
int cmdSetHwid(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
// Machine commands (MachineCommands.cpp).
int cmdReboot(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdRescan(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdRestart(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdRemove(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
// Driver and driver-store commands (DriverCommands.cpp).
int cmdDriverFiles(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdDriverNodes(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdUpdate(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdUpdateNI(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdInstall(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
// "update" with the INF path apart: the arguments are the hardware id alone.
int cmdUpdateWithInf(LPCSTR program, LPCSTR machine, DWORD flags, LPCSTR inf, int argc, char* argv[]);
// The full path of a file argument and its file part; false when it has none or is MAX_PATH or longer.
bool FullPathOf(LPCSTR path, char (&full)[MAX_PATH], LPSTR* name);
int cmdDPAdd(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdDPDelete(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdDPEnum(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);

// One argument of a device-selecting command. "@" before it matches instance ids instead of hardware and
// compatible ids; a "'" after that makes the rest literal (a "*" in it is no wildcard).
struct IdEntry {
    LPCSTR String;    // the text to match
    LPCSTR Wild;      // its first "*", or null
    BOOL InstanceId;
};
IdEntry GetIdType(LPCSTR argument);
// Case-insensitive glob match of `id` against the pattern; "*" matches any run of characters.
BOOL MatchIdPattern(LPCSTR id, const IdEntry& pattern);
// The multi-sz form: any id of the list matches. `size` bounds the walk (a list without its double
// terminator ends there); a null list never matches.
BOOL MatchIdListPattern(LPCSTR list, size_t size, const IdEntry& pattern);

// Per-device routine: 0 goes on, anything else ends the walk and becomes its result.
using DeviceCallback = int (*)(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD index, LPVOID context);
int EnumerateMatchingDevices(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[],
                             DeviceCallback callback, LPVOID context);

// What "disable" and "enable" change and count.
struct GenericContext {
    int count;        // devices changed
    int failed;       // devices that matched but could not be changed
    DWORD control;    // DICS_ENABLE, DICS_DISABLE or DICS_PROPCHANGE
    BOOL reboot;      // a changed device needs a restart
    char strSuccess[80];
    char strReboot[80];
    char strFail[80];
};
int ChangeDeviceState(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD index, LPVOID context);

// The device's line: "%-60s: %s\n" with its instance id ("?" when unreadable) and the text, or the id alone.
void DumpDeviceWithInfo(HDEVINFO devices, PSP_DEVINFO_DATA device, LPCSTR text);
// A multi-sz property read whole, ending inside its buffer even without its double terminator; empty when
// unreadable.
std::vector<char> DeviceStrings(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property);
// The instance id of a device of the list ("?" when it cannot be read).
void DeviceId(HDEVINFO devices, PSP_DEVINFO_DATA device, char (&id)[200]);

// An entry point of a system library, loaded for the call (FreeLibrary `*module` when done); null, with the
// library let go and the last error of the failed step, when either cannot be had.
FARPROC LoadEntry(LPCSTR library, LPCSTR name, HMODULE* module);
template <class F>
F LoadEntry(LPCSTR library, LPCSTR name, HMODULE* module)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(LoadEntry(library, name, module)));
}

// Prints message `id` of the executable's message table with its arguments (nothing when it has none).
void PrintMessageById(FILE* stream, DWORD id, ...);

// The state change of "disable", "enable" and "restart" over the matching devices with its summary
// (`msgRestart` or `msgDone` with the count, 60403 when none changed); `texts` are the device lines' texts
// for a change, a change that needs a restart and a failure.
int ChangeStateCommand(LPCSTR machine, DWORD flags, int argc, char* argv[], DWORD control, LPCSTR texts[3],
                       DWORD msgRestart, DWORD msgDone);
// The configuration manager's handle of the list's machine (null for the local one).
bool DeviceMachine(HDEVINFO devices, HMACHINE* machine);

// Device listing helpers (DeviceListing.cpp).
// A text property into `text` (`size` bytes, always terminated); false when unreadable.
bool DeviceText(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, char* text, DWORD size);
// The device's line with its friendly name, or its description when it has none (the id alone without
// either).
void DumpDeviceName(HDEVINFO devices, PSP_DEVINFO_DATA device);
// Each matching device (as EnumerateMatchingDevices chooses them) handed to `routine`, then the summary:
// 60403 (local) or 60402 (named machine) when none matched, else 60405 or 60404 with their number.
int ListMatchingDevices(LPCSTR machine, DWORD flags, int argc, char* argv[], DeviceCallback routine);

// Machine commands without a table row (MachineCommands.cpp).
// Enables SeShutdownPrivilege and asks for the local machine's restart at once (planned, hardware,
// installation); FALSE when the restart is refused.
BOOL RestartMachine();
// Looks through the present devices for one whose description is a known location sensor of a modem
// module: prints "Class:%s\r\nDesc:%s\r\n\r\n" for the first one; 1 when it has no problem code, else 0.
int ProbeLocationSensor();
// The usage notes on the standard error: the program's usage (60000), a command's usage (60001) and a
// command's failure (60002), each with the program name and the command word.
void PrintUsage(LPCSTR program, LPCSTR word);
void PrintCommandUsage(LPCSTR program, LPCSTR word);
void PrintCommandFailure(LPCSTR program, LPCSTR word);
