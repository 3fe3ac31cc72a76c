/*
 * Selects devices through SetupAPI and the configuration manager, and enables or disables them
 * through their class installer. EnumerateMatchingDevices turns command arguments into an optional
 * class filter and IdEntry patterns, builds a device list and hands each matching device to a
 * callback. ChangeStateCommand drives that walk with ChangeDeviceState, which adds to a
 * GenericContext and prints one line per device through DumpDeviceWithInfo. All printing goes
 * through DeviceCommandOutput, so setting the global stream redirects it. cmdHelp walks
 * DeviceCommandTable up to its all-null row and prints texts from the executable's message table.
 */
#include "DeviceCommands.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <memory>
#include <new>
#include <vector>

// Null until a caller sets them; the accessors below then fall back to the standard streams.
FILE* g_deviceCommandOutput = nullptr;
FILE* g_deviceCommandErrors = nullptr;

FILE* DeviceCommandOutput()
{
    return g_deviceCommandOutput != nullptr ? g_deviceCommandOutput : stdout;
}

FILE* DeviceCommandErrors()
{
    return g_deviceCommandErrors != nullptr ? g_deviceCommandErrors : stderr;
}

namespace
{

// Message ids of the executable's message table.
constexpr DWORD kMsgHelpShort = 60101;
constexpr DWORD kMsgHelpIntro = 60100;
constexpr DWORD kMsgHelpUnknown = 60102;
constexpr DWORD kMsgNoneChanged = 60403;
constexpr DWORD kMsgDisableShort = 60601;
constexpr DWORD kMsgDisableLong = 60600;
constexpr DWORD kMsgDisabledRestart = 60603;
constexpr DWORD kMsgDisabled = 60604;
constexpr DWORD kMsgEnableShort = 60501;
constexpr DWORD kMsgEnableLong = 60500;
constexpr DWORD kMsgEnabledRestart = 60503;
constexpr DWORD kMsgEnabled = 60504;

constexpr DWORD kDeviceIdSize = 200;

// toupper takes an int that must be representable as unsigned char, so bytes above 127 are cast
// first rather than passed as negative values.
int Upper(char c)
{
    return toupper(static_cast<unsigned char>(c));
}

// Whether the segment `pattern` (`length` characters) stands at the start of `text`, ignoring case.
bool SegmentAt(LPCSTR text, LPCSTR pattern, size_t length)
{
    return _strnicmp(text, pattern, length) == 0;
}

} // namespace

int ChangeStateCommand(LPCSTR machine, DWORD flags, int argc, char* argv[], DWORD control, LPCSTR texts[3],
                       DWORD msgRestart, DWORD msgDone)
{
    // Remote machines are refused with the usage result before anything is enumerated.
    if (argc < 1 || RemoteMachine(machine))
        return kDeviceCommandUsage;
    GenericContext context{};
    context.control = control;
    strcpy_s(context.strSuccess, texts[0]);
    strcpy_s(context.strReboot, texts[1]);
    strcpy_s(context.strFail, texts[2]);
    // ChangeDeviceState always returns 0, so a result other than Ok here comes only from setting
    // up the walk: usage, allocation, class lookup or list creation.
    int failcode = EnumerateMatchingDevices(nullptr, machine, flags, argc, argv, ChangeDeviceState, &context);
    if (failcode != kDeviceCommandOk)
        return failcode;
    // With no changes, the failure count decides the result: two devices matched and both failed
    // gives Failed, while nothing matched gives Ok.
    if (context.count == 0) {
        PrintMessageById(DeviceCommandOutput(), kMsgNoneChanged);
        // Devices matched but none changed: the devices are still in their old state.
        return context.failed != 0 ? kDeviceCommandFailed : kDeviceCommandOk;
    }
    // The count is the message's insert; any device needing a restart turns the whole result into
    // Restart.
    PrintMessageById(DeviceCommandOutput(), context.reboot ? msgRestart : msgDone, context.count);
    return context.reboot ? kDeviceCommandRestart : kDeviceCommandOk;
}

namespace
{

// The property-change parameters must be attached to the device before DIF_PROPERTYCHANGE is
// called, because the class installer reads them from there; false when either step fails.
bool SetPropertyChange(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD change, DWORD scope)
{
    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = change;
    params.Scope = scope;
    params.HwProfile = 0; // the current profile
    return SetupDiSetClassInstallParamsA(devices, device, &params.ClassInstallHeader, sizeof(params)) &&
           SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devices, device);
}

} // namespace

// The list's machine handle is passed on to the CM_*_Ex calls so they ask the same machine the
// list was built for.
bool DeviceMachine(HDEVINFO devices, HMACHINE* machine)
{
    SP_DEVINFO_LIST_DETAIL_DATA_A detail{};
    detail.cbSize = sizeof(detail);
    if (!SetupDiGetDeviceInfoListDetailA(devices, &detail))
        return false;
    *machine = static_cast<HMACHINE>(detail.RemoteMachineHandle);
    return true;
}

// The instance id of a device of the list ("?" when it cannot be read).
void DeviceId(HDEVINFO devices, PSP_DEVINFO_DATA device, char (&id)[kDeviceIdSize])
{
    HMACHINE machine = nullptr;
    // When the list detail cannot be read, the id is not asked for at all.
    if (!DeviceMachine(devices, &machine) || CM_Get_Device_ID_ExA(device->DevInst, id, kDeviceIdSize, 0, machine) != CR_SUCCESS)
        strcpy_s(id, "?");
}

// A multi-sz property read whole into a zeroed buffer two bytes longer than the property, so that even a
// list without its double terminator ends inside the buffer; empty when unreadable.
std::vector<char> DeviceStrings(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property)
{
    // The first call is only a size probe: it must fail with ERROR_INSUFFICIENT_BUFFER and report
    // a nonzero size. A success or any other error gives the empty vector.
    DWORD size = 0;
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyA(devices, device, property, &type, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return {};
    // For example, size 10 gives 12 bytes; the second call may write only 10, so the last two
    // zeros stay and end the list.
    std::vector<char> list(size + 2, '\0');
    // A property of any type other than REG_MULTI_SZ reads as empty too.
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, &type, reinterpret_cast<PBYTE>(list.data()), size,
                                           &size) ||
        type != REG_MULTI_SZ)
        return {};
    return list;
}

// When LoadLibraryA fails, `*module` stays null and the last error is the loader's own.
FARPROC LoadEntry(LPCSTR library, LPCSTR name, HMODULE* module)
{
    *module = LoadLibraryA(library);
    if (*module == nullptr)
        return nullptr;
    FARPROC proc = GetProcAddress(*module, name);
    if (proc == nullptr) {
        DWORD error = GetLastError(); // the caller reports why the entry is missing
        FreeLibrary(*module);
        *module = nullptr;
        // FreeLibrary may overwrite the last error, so the GetProcAddress error is put back.
        SetLastError(error);
    }
    return proc;
}

void DumpDeviceWithInfo(HDEVINFO devices, PSP_DEVINFO_DATA device, LPCSTR text)
{
    char id[kDeviceIdSize] = {};
    DeviceId(devices, device, id);
    if (text != nullptr)
        fprintf(DeviceCommandOutput(), "%-60s: %s\n", id, text);
    else
        fprintf(DeviceCommandOutput(), "%s\n", id);
}

// Rows are word, handler, short help id and long help id. cmdHelp stops at the null word, so the
// terminator row must stay last. "help" has no long help, so "help help" prints the general help.
const DeviceCommand DeviceCommandTable[] = {
    {"classes", cmdClasses, 60201, 60200},
    {"disable", cmdDisable, kMsgDisableShort, kMsgDisableLong},
    {"driverfiles", cmdDriverFiles, 60411, 60410},
    {"drivernodes", cmdDriverNodes, 61401, 61400},
    {"enable", cmdEnable, kMsgEnableShort, kMsgEnableLong},
    {"find", cmdFind, 60401, 60400},
    {"findall", cmdFindAll, 60407, 60406},
    {"help", cmdHelp, kMsgHelpShort, 0},
    {"hwids", cmdHwIds, 60415, 60414},
    {"listclass", cmdListClass, 60301, 60300},
    {"reboot", cmdReboot, 60801, 60800},
    {"rescan", cmdRescan, 61301, 61300},
    {"resources", cmdResources, 60413, 60412},
    {"restart", cmdRestart, 60701, 60700},
    {"sethwid", cmdSetHwid, 61601, 61600},
    {"stack", cmdStack, 60417, 60416},
    {"status", cmdStatus, 60409, 60408},
    {"update", cmdUpdate, 61101, 61100},
    {"updateni", cmdUpdateNI, 61105, 61104},
    {"dp_add", cmdDPAdd, 61108, 61107},
    {"dp_delete", cmdDPDelete, 61110, 61109},
    {"dp_enum", cmdDPEnum, 61112, 61111},
    {"?", cmdHelp, 0, 0},
    {nullptr, nullptr, 0, 0},
};

// With FORMAT_MESSAGE_FROM_HMODULE and a null module, the text comes from the calling process's
// executable. The inserts are formatted by the message's own specifiers, so the caller's argument
// types must match them.
void PrintMessageById(FILE* stream, DWORD id, ...)
{
    va_list arguments;
    va_start(arguments, id);
    LPSTR text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id, 0,
                                  reinterpret_cast<LPSTR>(&text), 0, &arguments);
    va_end(arguments);
    if (length == 0 || text == nullptr)
        return;
    bool hadEnd = false;
    // Trailing CR and LF are stripped and replaced by a single "\n", so the stream's own line
    // ending is used. For example, "Done\r\n" is written as "Done" and then "\n".
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        text[--length] = '\0';
        hadEnd = true;
    }
    fputs(text, stream);
    if (hadEnd)
        fputs("\n", stream);
    // A buffer allocated by FormatMessage with FORMAT_MESSAGE_ALLOCATE_BUFFER is released with
    // LocalFree.
    LocalFree(text);
}

// "@" is checked before "'", so "'@x" is the literal "@x" matched against hardware ids. For
// example, "@PCI\*" gives InstanceId TRUE, String "PCI\*" and Wild pointing at its "*".
IdEntry GetIdType(LPCSTR argument)
{
    IdEntry entry{argument, nullptr, FALSE};
    if (entry.String[0] == '@') {
        entry.InstanceId = TRUE;
        entry.String = CharNextA(entry.String);
    }
    if (entry.String[0] == '\'') {
        entry.String = CharNextA(entry.String);
        return entry;
    }
    entry.Wild = strchr(entry.String, '*');
    return entry;
}

BOOL MatchIdPattern(LPCSTR id, const IdEntry& pattern)
{
    // Without a wildcard, the whole id must equal the pattern, ignoring case.
    if (pattern.Wild == nullptr)
        return _stricmp(id, pattern.String) == 0;
    // The text before the first "*" must stand at the start of the id.
    size_t prefix = static_cast<size_t>(pattern.Wild - pattern.String);
    if (!SegmentAt(id, pattern.String, prefix))
        return FALSE;
    LPCSTR text = id + prefix;
    LPCSTR segment = pattern.Wild;
    for (;;) {
        // A run of "*" counts as one, and a trailing "*" matches whatever text is left.
        while (*segment == '*')
            segment = CharNextA(segment);
        if (*segment == '\0')
            return TRUE;
        LPCSTR next = strchr(segment, '*');
        if (next == nullptr) {
            // The last segment must equal the end of the text, within what the earlier segments left.
            size_t length = strlen(segment);
            size_t rest = strlen(text);
            return length <= rest && _stricmp(text + rest - length, segment) == 0;
        }
        size_t length = static_cast<size_t>(next - segment);
        // Each middle segment is taken at its leftmost place in the rest of the text. For example,
        // "USB\*VID_*&PID_1" against "USB\ROOT&VID_12&PID_1": "USB\" matches, "VID_" is found
        // after "ROOT&", and the tail "&PID_1" ends the remaining "12&PID_1", so the result is
        // TRUE.
        for (;;) {
            if (*text == '\0')
                return FALSE;
            // Comparing the first character is a cheap filter before the full _strnicmp.
            if (Upper(*text) == Upper(*segment) && SegmentAt(text, segment, length))
                break;
            text = CharNextA(text);
        }
        text += length;
        segment = next;
    }
}

BOOL MatchIdListPattern(LPCSTR list, size_t size, const IdEntry& pattern)
{
    if (list == nullptr)
        return FALSE;
    size_t at = 0;
    // An empty string, or reaching `size`, ends the list. For DeviceStrings buffers, the two zeros
    // it appends end the walk first.
    while (at < size && list[at] != '\0') {
        size_t length = strnlen(list + at, size - at);
        if (at + length == size) // not terminated inside the list: not an id
            return FALSE;
        if (MatchIdPattern(list + at, pattern))
            return TRUE;
        at += length + 1;
    }
    return FALSE;
}

// Arguments are read in order: an optional "=Class", an optional lone "*", and then patterns. The
// first parameter is unused.
int EnumerateMatchingDevices(LPCSTR, LPCSTR machine, DWORD flags, int argc, char* argv[], DeviceCallback callback,
                             LPVOID context)
{
    if (argc < 1)
        return kDeviceCommandUsage;
    // One slot per argument, which is always enough even when the class and "*" take none.
    std::unique_ptr<IdEntry[]> patterns(new (std::nothrow) IdEntry[static_cast<size_t>(argc)]);
    if (!patterns)
        return kDeviceCommandFailed;

    int argIndex = 0;
    GUID classGuid{};
    DWORD classCount = 0;
    bool haveClass = false;
    if (argv[0][0] == '=') {
        // ERROR_INSUFFICIENT_BUFFER only means the name has more than one class; classCount still
        // reports how many exist.
        if (!SetupDiClassGuidsFromNameExA(argv[0] + 1, &classGuid, 1, &classCount, machine, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return kDeviceCommandFailed;
        // An unknown class name yields no devices and success, and the callback is never called.
        if (classCount == 0)
            return kDeviceCommandOk;
        haveClass = true;
        argIndex++;
    }
    bool all = false;
    if (argIndex < argc && strcmp(argv[argIndex], "*") == 0) {
        all = true;
        argIndex++;
    }
    int patternCount = 0;
    // A full enumeration is needed unless every pattern is a plain instance id. For example,
    // "@ROOT\X\0000" alone builds an empty list and opens that id directly, while "@ROOT\X\*"
    // forces the search.
    bool search = all || argIndex == argc;
    for (; argIndex < argc; argIndex++) {
        patterns[patternCount] = GetIdType(argv[argIndex]);
        search = search || patterns[patternCount].Wild != nullptr || !patterns[patternCount].InstanceId;
        patternCount++;
    }
    // No patterns means every device, limited to the class when one was given.
    all = all || patternCount == 0;

    const GUID* selected = haveClass ? &classGuid : nullptr;
    HDEVINFO devices =
        search ? SetupDiGetClassDevsExA(selected, nullptr, nullptr, flags | (haveClass ? 0 : DIGCF_ALLCLASSES), nullptr,
                                        machine, nullptr)
               : SetupDiCreateDeviceInfoListExA(selected, nullptr, machine, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return kDeviceCommandFailed;
    // Open failures are ignored: an instance id that does not exist is simply not in the list.
    for (int i = 0; i < patternCount; i++)
        if (patterns[i].InstanceId)
            SetupDiOpenDeviceInfoA(devices, patterns[i].String, nullptr, 0, nullptr);

    HMACHINE listMachine = nullptr;
    if (!DeviceMachine(devices, &listMachine)) {
        SetupDiDestroyDeviceInfoList(devices);
        return kDeviceCommandFailed;
    }
    int result = kDeviceCommandOk;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The walk stops at the end of the list or at the first nonzero callback result, which becomes
    // the return value.
    for (DWORD index = 0; result == kDeviceCommandOk && SetupDiEnumDeviceInfo(devices, index, &device); index++) {
        bool match = all;
        if (!match) {
            char id[kDeviceIdSize] = {};
            // An unreadable id becomes empty, so only patterns that match "" (such as "@*") can
            // select the device.
            if (CM_Get_Device_ID_ExA(device.DevInst, id, kDeviceIdSize, 0, listMachine) != CR_SUCCESS)
                id[0] = '\0';
            std::vector<char> hardwareIds = DeviceStrings(devices, &device, SPDRP_HARDWAREID);
            std::vector<char> compatibleIds = DeviceStrings(devices, &device, SPDRP_COMPATIBLEIDS);
            // Instance-id patterns test the instance id; the others test the hardware ids, then
            // the compatible ids. Any one matching pattern is enough.
            for (int i = 0; i < patternCount && !match; i++)
                match = patterns[i].InstanceId
                            ? MatchIdPattern(id, patterns[i])
                            : MatchIdListPattern(hardwareIds.empty() ? nullptr : hardwareIds.data(), hardwareIds.size(),
                                                 patterns[i]) ||
                                  MatchIdListPattern(compatibleIds.empty() ? nullptr : compatibleIds.data(),
                                                     compatibleIds.size(), patterns[i]);
        }
        if (match)
            result = callback(devices, &device, index, context);
    }
    // The list is destroyed on every path once it has been created.
    SetupDiDestroyDeviceInfoList(devices);
    return result;
}

int ChangeDeviceState(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID context)
{
    auto* state = static_cast<GenericContext*>(context);
    // Enabling first makes a global enable request whose result is ignored; every control then
    // gets the config-specific change.
    if (state->control == DICS_ENABLE)
        SetPropertyChange(devices, device, DICS_ENABLE, DICS_FLAG_GLOBAL);
    // A failed change prints the failure text and adds to `failed`, but returns 0 so the walk goes
    // on.
    if (!SetPropertyChange(devices, device, state->control, DICS_FLAG_CONFIGSPECIFIC)) {
        DumpDeviceWithInfo(devices, device, state->strFail);
        state->failed++;
        return 0;
    }
    SP_DEVINSTALL_PARAMS_A install{};
    install.cbSize = sizeof(install);
    // When the install parameters cannot be read, the device is reported as changed without a
    // restart.
    if (SetupDiGetDeviceInstallParamsA(devices, device, &install) &&
        (install.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0) {
        DumpDeviceWithInfo(devices, device, state->strReboot);
        state->reboot = TRUE;
    } else {
        DumpDeviceWithInfo(devices, device, state->strSuccess);
    }
    // Devices that need a restart are counted as changed too.
    state->count++;
    return 0;
}

int cmdDisable(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    LPCSTR texts[3] = {"Disabled", "Disabled on reboot", "Disabled Failed"};
    // Disable limits the list to present devices with DIGCF_PRESENT.
    return ChangeStateCommand(machine, DIGCF_PRESENT, argc, argv, DICS_DISABLE, texts, kMsgDisabledRestart,
                              kMsgDisabled);
}

int cmdEnable(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    LPCSTR texts[3] = {"Enable", "Enable on reboot", "Enable Failed"};
    // Enable passes no flags, so devices that are not present can be selected too.
    return ChangeStateCommand(machine, 0, argc, argv, DICS_ENABLE, texts, kMsgEnabledRestart, kMsgEnabled);
}

int cmdHelp(LPCSTR program, LPCSTR, DWORD, int argc, char* argv[])
{
    // The word is compared ignoring case; a command with a long help prints it with the program
    // name and word as inserts.
    if (argc > 0) {
        for (const DeviceCommand* row = DeviceCommandTable; row->word != nullptr; row++) {
            if (_stricmp(argv[0], row->word) != 0)
                continue;
            if (row->longHelp != 0) {
                PrintMessageById(DeviceCommandOutput(), row->longHelp, program, row->word);
                return kDeviceCommandOk;
            }
            argc = 0; // a command without a long help: the general help
            break;
        }
    }
    // A word that matches no row gets the unknown-command message; either way, the short help of
    // every row follows.
    if (argc > 0)
        PrintMessageById(DeviceCommandOutput(), kMsgHelpUnknown, argv[0]);
    else
        PrintMessageById(DeviceCommandOutput(), kMsgHelpIntro);
    for (const DeviceCommand* row = DeviceCommandTable; row->word != nullptr; row++) {
        PrintMessageById(DeviceCommandOutput(), row->shortHelp, row->word);
        fputs("\n", DeviceCommandOutput());
    }
    return kDeviceCommandOk;
}
