// Device commands over the setup API: devices chosen by class, instance id or hardware/compatible id
// pattern, and changed (enabled, disabled) through their class installer. The service runs only
// "disable", with the modem's hardware ids; the commands print to a stream nobody reads while the service
// runs (tests capture it).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <stdio.h>

// Results of a command.
constexpr int kDeviceCommandOk = 0;
constexpr int kDeviceCommandRestart = 1;
constexpr int kDeviceCommandFailed = 2;
constexpr int kDeviceCommandUsage = 3;

// Where the commands print; null means the standard output.
extern FILE* g_deviceCommandOutput;

using DeviceCommandHandler = int (*)(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);

struct DeviceCommand {
    LPCSTR word;
    DeviceCommandHandler handler;
    DWORD shortHelp; // message ids
    DWORD longHelp;
};
// Ended by a row of zeros.
extern const DeviceCommand DeviceCommandTable[];

int cmdDisable(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdEnable(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);
int cmdHelp(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[]);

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

// Prints message `id` of the executable's message table with its arguments (nothing when it has none).
void PrintMessageById(FILE* stream, DWORD id, ...);
