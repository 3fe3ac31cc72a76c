// Driver-store commands: publish an INF, remove a published one, list them with their [Version] values.
#include "DeviceCommands.h"

#include <string.h>

#include <string>
#include <vector>

namespace
{

constexpr DWORD kMsgBadPath = 61113;
constexpr DWORD kMsgCopyFailed = 61114;
constexpr DWORD kMsgPublished = 61115;
constexpr DWORD kMsgDeleteFailed = 61116;
constexpr DWORD kMsgInUse = 61117;
constexpr DWORD kMsgNotPublished = 61118;
constexpr DWORD kMsgDeleted = 61119;
constexpr DWORD kMsgNoPackages = 61120;
constexpr DWORD kMsgPackages = 61121;
constexpr DWORD kMsgPackage = 61122;
// Each value's message, then the one for a value that cannot be read.
constexpr DWORD kMsgProvider = 61123;
constexpr DWORD kMsgClass = 61125;
constexpr DWORD kMsgSigner = 61127;
constexpr DWORD kMsgDate = 61129;
constexpr DWORD kMsgVersion = 61131;

using UninstallRoutine = decltype(&SetupUninstallOEMInfA);

// Prints `value` with `message`, or, when the value is empty, prints the id one above with no
// argument. For example, an empty class under kMsgClass (61125) prints 61126, which is why the
// value ids are two apart.
void PrintValue(DWORD message, const std::string& value)
{
    if (value.empty())
        PrintMessageById(DeviceCommandOutput(), message + 1);
    else
        PrintMessageById(DeviceCommandOutput(), message, value.c_str());
}

// Reads `key` from the [Version] section of the first INF held in `information`. A null block, a
// missing key or a value longer than LINE_LEN all give an empty string, which PrintValue reports
// as unreadable.
std::string VersionValue(PSP_INF_INFORMATION information, LPCSTR key)
{
    char value[LINE_LEN] = {};
    if (information == nullptr ||
        !SetupQueryInfVersionInformationA(information, 0, key, value, sizeof(value), nullptr))
        return {};
    return value;
}

// The published INF's provider, class, signer, date and version.
void DumpPackage(const std::string& path)
{
    std::vector<BYTE> buffer;
    DWORD size = 0;
    PSP_INF_INFORMATION information = nullptr;
    // The first call, with no buffer, only reports the size needed, and the second fills the
    // buffer. If either call fails, `information` stays null and every [Version] value prints as
    // unreadable, but the signer is still checked.
    if (SetupGetInfInformationA(path.c_str(), INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &size) && size != 0) {
        buffer.resize(size);
        information = reinterpret_cast<PSP_INF_INFORMATION>(buffer.data());
        if (!SetupGetInfInformationA(path.c_str(), INFINFO_INF_NAME_IS_ABSOLUTE, information, size, nullptr))
            information = nullptr;
    }
    PrintValue(kMsgProvider, VersionValue(information, "Provider"));
    PrintValue(kMsgClass, VersionValue(information, "Class"));
    SP_INF_SIGNER_INFO_A signer{};
    signer.cbSize = sizeof(signer);
    // strnlen bounds the signer name to its MAX_PATH array, so a name that fills the array with no
    // terminating zero is still cut off there.
    PrintValue(kMsgSigner, SetupVerifyInfFileA(path.c_str(), nullptr, &signer)
                               ? std::string(signer.DigitalSigner, strnlen(signer.DigitalSigner, MAX_PATH))
                               : std::string());
    // DriverVer is "date,version".
    std::string driverVer = VersionValue(information, "DriverVer");
    size_t comma = driverVer.find(',');
    PrintValue(kMsgDate, driverVer.substr(0, comma));
    PrintValue(kMsgVersion, comma == std::string::npos ? std::string() : driverVer.substr(comma + 1));
}

// The INF argument of "dp_add" and "dp_delete" as a full path with its file part; a usage error or a
// bad path (61113) otherwise.
int PathArgument(LPCSTR machine, int argc, char* argv[], char (&path)[MAX_PATH], LPSTR* name)
{
    // A remote machine or a missing argument is a usage error. Only argv[0] is used and any
    // further arguments are ignored.
    if (RemoteMachine(machine) || argc < 1)
        return kDeviceCommandUsage;
    if (!FullPathOf(argv[0], path, name)) {
        PrintMessageById(DeviceCommandOutput(), kMsgBadPath, argv[0]);
        return kDeviceCommandFailed;
    }
    return kDeviceCommandOk;
}

} // namespace

int cmdDPAdd(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    char path[MAX_PATH];
    LPSTR name = nullptr;
    if (int failcode = PathArgument(machine, argc, argv, path, &name); failcode != kDeviceCommandOk)
        return failcode;
    char published[MAX_PATH];
    LPSTR publishedName = nullptr;
    // SPOST_PATH records the INF's own location as the package source. `publishedName` points into
    // `published` and holds the file name the store gave the copy.
    if (!SetupCopyOEMInfA(path, nullptr, SPOST_PATH, 0, published, MAX_PATH, nullptr, &publishedName)) {
        PrintMessageById(DeviceCommandOutput(), kMsgCopyFailed, path, GetLastError());
        return kDeviceCommandFailed;
    }
    PrintMessageById(DeviceCommandOutput(), kMsgPublished, publishedName);
    return kDeviceCommandOk;
}

int cmdDPDelete(LPCSTR, LPCSTR machine, DWORD flags, int argc, char* argv[])
{
    char path[MAX_PATH];
    LPSTR name = nullptr;
    if (int failcode = PathArgument(machine, argc, argv, path, &name); failcode != kDeviceCommandOk)
        return failcode;
    HMODULE setupapi = nullptr;
    // SetupUninstallOEMInfA is resolved at run time, and the library is released right after the
    // call. Only the file part `name` reaches it, so whatever directory the argument named does
    // not matter.
    auto uninstall = LoadEntry<UninstallRoutine>("setupapi.dll", "SetupUninstallOEMInfA", &setupapi);
    if (uninstall == nullptr) {
        PrintMessageById(DeviceCommandOutput(), kMsgDeleteFailed, name, GetLastError());
        return kDeviceCommandFailed;
    }
    // Bit 1 of `flags` requests SUOI_FORCEDELETE, which removes the package even while devices
    // still use it.
    BOOL removed = uninstall(name, (flags & 1) != 0 ? SUOI_FORCEDELETE : 0, nullptr);
    // The error is read before FreeLibrary, which could otherwise replace it.
    DWORD error = GetLastError();
    FreeLibrary(setupapi);
    if (!removed) {
        if (error == ERROR_INF_IN_USE_BY_DEVICES)
            PrintMessageById(DeviceCommandOutput(), kMsgInUse, name);
        else if (error == ERROR_NOT_AN_INSTALLED_OEM_INF)
            PrintMessageById(DeviceCommandOutput(), kMsgNotPublished, name);
        else
            PrintMessageById(DeviceCommandOutput(), kMsgDeleteFailed, name, error);
        return kDeviceCommandFailed;
    }
    PrintMessageById(DeviceCommandOutput(), kMsgDeleted, name);
    return kDeviceCommandOk;
}

int cmdDPEnum(LPCSTR, LPCSTR machine, DWORD, int, char*[])
{
    if (RemoteMachine(machine)) // the store of this machine only
        return kDeviceCommandFailed;
    char directory[MAX_PATH];
    // GetWindowsDirectoryA returns the size it needs when the buffer is too small, so a result of
    // MAX_PATH or more counts as a failure, just like zero.
    UINT length = GetWindowsDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return kDeviceCommandFailed;
    std::string folder = std::string(directory, length) + "\\INF\\";
    WIN32_FIND_DATAA found{};
    // Only files matching OEM*.INF in the Windows INF folder are listed. A failed search of any
    // kind is reported as an empty store.
    HANDLE search = FindFirstFileA((folder + "OEM*.INF").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        PrintMessageById(DeviceCommandOutput(), kMsgNoPackages);
        return kDeviceCommandOk;
    }
    PrintMessageById(DeviceCommandOutput(), kMsgPackages);
    do {
        PrintMessageById(DeviceCommandOutput(), kMsgPackage, found.cFileName);
        // Each package's values are printed after its name line. The loop ends when FindNextFileA
        // fails, whether at the last match or on an error.
        DumpPackage(folder + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return kDeviceCommandOk;
}
