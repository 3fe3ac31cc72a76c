/*
 * Keeps the filter driver in step with the package shipped beside the service.
 * CheckFilterInstallation drives the sequence: it unpacks the package into m_runPath, reads the
 * unpacked INF's DriverVer, and has ParseRegValueAndReturnResult compare that with the version
 * recorded under the filter key. The outcome is one of three: install, remove and reinstall, or
 * only probe the filter's control device. Removal runs netcfg, then has pnputil list the driver
 * store into a temporary file, whose text ParaseAndDeleteFilterOemInf scans for published names to
 * delete. Every external command goes through ExecuteCmd, which runs it hidden and collects its
 * output for the log.
 */
#include "FilterInstall.h"

#include "Log.h"
#include "StateWork.h"
#include "ZipExtract.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

namespace
{

// kCommandSize bounds the netcfg and enumeration command lines, and kDeleteCommandSize bounds each
// pnputil delete. FormatCommand drops any command that would not fit.
constexpr size_t kCommandSize = 4096;
constexpr size_t kDeleteCommandSize = 512;
// kListingLineMax splits over-long listing lines. kListingPiece is the chunk size for reading the
// listing file, and kPipeReadSize is the most read from a command's pipe at once.
constexpr size_t kListingLineMax = 4095;
constexpr size_t kListingPiece = 8192;
constexpr DWORD kPipeReadSize = 4095;

// Data errors: the package is damaged, so nothing of it may be installed. Other failures (a target file
// that cannot be opened, say, left read-only by an earlier run) only cost that entry.
bool IsDataError(ZipResult result)
{
    switch (result) {
    case ZipResult::WriteFailed:
    case ZipResult::CorruptArchive:
    case ZipResult::PasswordRequired:
    case ZipResult::DeflateFailed:
        return true;
    default:
        return false;
    }
}

// Logs the failing call, the entry name (empty when the entry could not even be described), the
// result code in hex, and the text FormatZipResult gives for it.
void LogZipFailure(const char* what, const char* name, ZipResult result)
{
    char message[256] = {};
    FormatZipResult(static_cast<uint32_t>(result), message, sizeof(message));
    CLog::GetInstance()->WriteLog(2, "[Error]%s %s fail(0x%x):%s", what, name, static_cast<unsigned>(result), message);
}

// The command line `format` makes with `arguments`, or empty (logged) when it would not fit in `size`.
template <typename... Arguments>
std::string FormatCommand(size_t size, const char* format, Arguments... arguments)
{
    std::vector<char> command(size, '\0');
    int length = snprintf(command.data(), size, format, arguments...);
    // snprintf returns the length the full text needs. With size 512, a 530-character command
    // gives 530 >= 512 and is dropped rather than run cut short.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        CLog::GetInstance()->WriteLog(2, "[Error]command line too long, not run");
        return {};
    }
    return command.data();
}

// Stored with its terminating zero.
LSTATUS StoreVersion(HKEY key, const std::string& version)
{
    // For example, version "1.2.3" is written as 6 bytes.
    return RegSetValueExA(key, kFilterVersionValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                          static_cast<DWORD>(version.size() + 1));
}

} // namespace

bool unzipWwanFilterFlzFile(const std::string& runPath)
{
    CLog::GetInstance()->WriteLog(2, "[Info]unzipWwanFilterFlzFile enter");
    std::string package = runPath + kFilterPackage;
    // Mode 0 only tests that the package exists. Without it nothing is unpacked, and false tells
    // the caller to stop.
    if (_access(package.c_str(), 0) != 0) {
        CLog::GetInstance()->WriteLog(2, "_access fail:%d", GetLastError());
        return false;
    }
    ZipHandle* zip = OpenZipFile(package.c_str(), nullptr);
    ZipEntryInfo info{};
    bool result = true;
    // The `index` field returned for index -1 is used as the entry count. If that query fails, the
    // count stays 0, the loop is skipped and false is returned.
    ZipResult listed = GetZipItem(zip, -1, &info);
    if (listed != ZipResult::Success) {
        CLog::GetInstance()->WriteLog(2, "[Error]GetZipItem fail.");
        result = false;
    }
    int count = result ? info.index : 0;
    for (int index = 0; index < count; index++) {
        ZipEntryInfo entry{};
        ZipResult described = GetZipItem(zip, index, &entry);
        if (described != ZipResult::Success) {
            LogZipFailure("GetZipItem", "", described);
            // Only data errors clear the result. Other failures are logged, and the remaining
            // entries are still extracted.
            result = result && !IsDataError(described);
            continue;
        }
        // A cut path would name another file: such an entry is skipped, never shortened.
        char target[MAX_PATH] = {};
        // `runPath` carries its trailing backslash, so the entry name is appended directly.
        int length = snprintf(target, sizeof(target), "%s%s", runPath.c_str(), entry.name);
        if (length < 0 || length >= MAX_PATH) {
            CLog::GetInstance()->WriteLog(2, "[Error]unzip target path too long, skipped:%s", entry.name);
            continue;
        }
        ZipResult extracted = UnzipItemToFile(zip, index, target);
        if (extracted != ZipResult::Success) {
            LogZipFailure("UnzipItemToFile", entry.name, extracted);
            result = result && !IsDataError(extracted);
        }
    }
    CloseZipFile(zip);
    CLog::GetInstance()->WriteLog(2, "[Info]unzipFlzPackage Done:%d", result ? 1 : 0);
    return result;
}

int ParseWwanFilterInfFile(const char* path, std::string& version)
{
    FILE* file = nullptr;
    // Binary mode keeps the size from ftell equal to the bytes fread returns, so the single-block
    // read below matches it.
    if (fopen_s(&file, path, "rb") != 0 || file == nullptr) {
        CLog::GetInstance()->WriteLog(2, "fopen_s FAIL(%d)", GetLastError());
        return -1;
    }
    int result = -1;
    char* text = nullptr;
    long size = -1;
    if (fseek(file, 0, SEEK_END) != 0) {
        CLog::GetInstance()->WriteLog(2, "fseek FAIL(%d)", GetLastError());
    } else if ((size = ftell(file)) < 0) {
        CLog::GetInstance()->WriteLog(2, "ftell FAIL(%d)", GetLastError());
        fseek(file, 0, SEEK_SET);
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        CLog::GetInstance()->WriteLog(2, "fseek FAIL(%d)", GetLastError());
    } else if ((text = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1))) == nullptr) {
        CLog::GetInstance()->WriteLog(2, "malloc FAIL(%d)", GetLastError());
    } else {
        size_t pieces = fread(text, static_cast<size_t>(size), 1, file);
        const char* driverVer = nullptr;
        const char* comma = nullptr;
        // An empty file legitimately reads zero blocks; it then fails only because it has no
        // DriverVer.
        if (size != 0 && pieces != 1) {
            CLog::GetInstance()->WriteLog(2, "fread %ld-%llu FAIL(%d)", size, static_cast<unsigned long long>(pieces),
                                          GetLastError());
        } else if ((driverVer = strstr(text, "DriverVer")) == nullptr) {
            CLog::GetInstance()->WriteLog(2, "strstr FAIL(%d)", GetLastError());
        } else if ((comma = strchr(driverVer, ',')) == nullptr) {
            CLog::GetInstance()->WriteLog(2, "strchr FAIL(%d)", GetLastError());
        } else {
            // The version ends with its line (either line end) or with the file.
            size_t length = strcspn(comma + 1, "\r\n");
            if (length > kFilterVersionMax) {
                CLog::GetInstance()->WriteLog(2, "DriverVer too long(%llu)", static_cast<unsigned long long>(length));
            } else {
                try {
                    // The version is appended, not assigned; CheckFilterInstallation passes an
                    // empty string.
                    version.append(comma + 1, length);
                    result = 0;
                } catch (const std::bad_alloc&) {
                    CLog::GetInstance()->WriteLog(2, "malloc FAIL(%d)", ERROR_NOT_ENOUGH_MEMORY);
                }
            }
        }
    }
    free(text);
    fclose(file);
    return result;
}

int ParseRegValueAndReturnResult(const std::string& version)
{
    constexpr REGSAM kAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    HKEY key = nullptr;
    // The key is also opened with set-value and create rights, because a new version is stored
    // through this same handle.
    LSTATUS error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, kAccess, &key);
    if (error != ERROR_SUCCESS) {
        // A key that cannot be opened counts as a filter never installed. The key is created, the
        // version stored, and 1 returned whatever the creation reported.
        error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr,
                                &key, nullptr);
        CLog::GetInstance()->WriteLog(2, "RegCreateKeyEx %d", error);
        if (error == ERROR_SUCCESS) {
            CLog::GetInstance()->WriteLog(2, "RegSetValueEx %d", StoreVersion(key, version));
            RegCloseKey(key);
        }
        return 1;
    }
    // Room for the longest version with the zero it is stored with, so that whatever this check records
    // reads back; one byte more always stays zero, so the text is terminated whatever was stored.
    char stored[kFilterVersionMax + 2] = {};
    // At most 2048 bytes are read. A longer stored value makes the query fail with
    // ERROR_MORE_DATA, which falls into the failure branch and returns 0.
    DWORD size = kFilterVersionMax + 1;
    DWORD type = REG_NONE;
    error = RegQueryValueExA(key, kFilterVersionValue, nullptr, &type, reinterpret_cast<BYTE*>(stored), &size);
    CLog::GetInstance()->WriteLog(2, "RegQueryValueExA %d", error);
    int result = 0;
    // With no recorded version, this one is stored and the result asks for an install only.
    if (error == ERROR_FILE_NOT_FOUND) {
        CLog::GetInstance()->WriteLog(2, "QuenmarkVersion is not exits, create new and write value\n");
        CLog::GetInstance()->WriteLog(2, "RegSetValueEx %d", StoreVersion(key, version));
        result = 1;
    } else if (error != ERROR_SUCCESS || type != REG_SZ) {
        CLog::GetInstance()->WriteLog(2, "query QuenmarkVersion fail(%d)\n", error);
    } else {
        CLog::GetInstance()->WriteLog(2, "RegQueryValueExA %s-%lu-%llu\n", stored, size,
                                      static_cast<unsigned long long>(version.size()));
        // The comparison is exact and case-sensitive. For example, "1.0.1" against a stored "1.0"
        // records the new version and returns 2, a reinstall.
        if (version != stored) {
            CLog::GetInstance()->WriteLog(2, "memcpy_s is not equal, sync new ver info\n");
            StoreVersion(key, version);
            result = 2;
        }
    }
    RegCloseKey(key);
    return result;
}

void CStateWork::CheckFilterInstallation()
{
    // The INF parsed next comes out of the package, so unpacking has to succeed first.
    if (!unzipWwanFilterFlzFile(m_runPath)) {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] unzipWwanFilterFlzFile Fail");
        return;
    }
    std::string inf = m_runPath + kFilterInf;
    std::string version;
    if (ParseWwanFilterInfFile(inf.c_str(), version) != 0) {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] ParseWwanFilterInfFile Fail");
        return;
    }
    // Result 1 installs only. Result 2, and a control device that will not open, both reach the
    // removal, pause and install after the switch; a device that opens ends the check here.
    switch (ParseRegValueAndReturnResult(version)) {
    case 1:
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] Start Only Install Filter Driver");
        InstallFilterOperation();
        return;
    case 2:
        CLog::GetInstance()->WriteLog(
            2, "[Infomation][CStateWork::Work] Start Uninstall Filter Driver, then install filter driver");
        break;
    default: {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] ParseRegValueAndReturnResult indicate that "
                                         "need not reinstall filter driver");
        // Opening the control device is the presence test: success is taken as the filter being
        // attached, and the handle is simply closed again.
        HANDLE device =
            CreateFileA(kFilterControlDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE) {
            CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::Work] close filter handle:%x", device);
            CloseHandle(device);
            return;
        }
        CLog::GetInstance()->WriteLog(
            2, "[Infomation][CStateWork::Work] filter driver is not attached to taluvo stack, need to retry install");
        break;
    }
    }
    UninstallFilterOperation();
    // kReinstallPauseMs (5000 ms) separates the removal from the installation.
    Sleep(kReinstallPauseMs);
    InstallFilterOperation();
}

// The path is quoted: the service usually lives below "C:\Program Files".
void CStateWork::InstallFilterOperation()
{
    // The INF path is m_runPath plus kFilterInf, the file just unpacked, and kFilterComponentId
    // names the component. If the command is too long it is not run, and the log shows an empty
    // command.
    std::string command =
        FormatCommand(kCommandSize, "netcfg -v -l \"%s%s\" -c s -i %s", m_runPath.c_str(), kFilterInf, kFilterComponentId);
    std::string output;
    if (!command.empty())
        ExecuteCmd(command.c_str(), output);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::InstallFilterOperation] installCmd(%s)-res:%s\n",
                                  command.c_str(), output.c_str());
}

void CStateWork::UninstallFilterOperation()
{
    std::string output;
    // netcfg removes the component by its id first. The published driver package is removed
    // separately afterwards through pnputil.
    std::string removal = std::string("netcfg -v -u ") + kFilterComponentId;
    ExecuteCmd(removal.c_str(), output);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::UninstallFilterOperation] removeCmd(%s)-res:%s\n",
                                  removal.c_str(), output.c_str());

    std::string directory = m_runPath;
    // The trailing backslash is dropped so that the "%s\\%s" formats below do not double it.
    if (!directory.empty() && directory.back() == '\\')
        directory.pop_back();
    output.clear();
    // The redirection needs cmd /c, because CreateProcessA does not interpret ">". Since the
    // listing goes to the file, `output` only catches what is written to the error stream.
    std::string enumerate =
        FormatCommand(kCommandSize, "cmd /c PnPUtil /enum-drivers > \"%s\\%s\"", directory.c_str(), kFilterListingFile);
    if (!enumerate.empty())
        ExecuteCmd(enumerate.c_str(), output);
    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::UninstallFilterOperation] enumCmd(%s)-res:%s\n",
                                  enumerate.c_str(), output.c_str());

    std::string listingPath = directory + "\\" + kFilterListingFile;
    std::vector<char> piece(kListingPiece + 1, '\0');
    FILE* listing = nullptr;
    // Text mode turns CRLF into LF, which lets the parser split lines on '\n' alone.
    if (fopen_s(&listing, listingPath.c_str(), "rt") == 0 && listing != nullptr) {
        output.clear();
        size_t read = 0;
        // A listing that does not fit in memory is not read at all, as one that cannot be opened.
        try {
            while ((read = fread(piece.data(), 1, kListingPiece, listing)) > 0)
                output.append(piece.data(), read);
        } catch (const std::bad_alloc&) {
            output.clear();
            CLog::GetInstance()->WriteLog(
                0, "[Error][CStateWork::UninstallFilterOperation] no memory for the listing");
        }
        fclose(listing);
    }
    // The temporary listing is deleted whether or not it could be read.
    remove(listingPath.c_str());
    if (!output.empty())
        ParaseAndDeleteFilterOemInf(output);
}

namespace
{

// A driver-store name as pnputil publishes it, "oem<digits>.inf": anything else on the line (a NUL that
// would cut the command, blanks or quotes that would add arguments to it) is not a name to delete.
bool IsPublishedName(const std::string& name)
{
    // A name must be longer than seven characters, so it holds at least one digit. For example,
    // "oem12.inf" passes while "oem.inf" and "oem1 2.inf" fail. The first three characters are not
    // checked here, because the caller's cut always starts at "oem".
    constexpr size_t kPrefix = 3; // "oem"
    constexpr size_t kSuffix = 4; // ".inf"
    if (name.size() <= kPrefix + kSuffix || name.compare(name.size() - kSuffix, kSuffix, ".inf") != 0)
        return false;
    for (size_t i = kPrefix; i < name.size() - kSuffix; i++)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

} // namespace

bool CStateWork::ParaseAndDeleteFilterOemInf(const std::string& listing)
{
    bool deleted = false;
    std::string previous;
    size_t at = 0;
    while (at < listing.size()) {
        // A line longer than the line buffer is read as several lines, as a bounded line reader does.
        size_t end = listing.find('\n', at);
        size_t length = (end == std::string::npos ? listing.size() : end) - at;
        bool whole = length <= kListingLineMax;
        std::string line = listing.substr(at, whole ? length : kListingLineMax);
        // Suppose a 5000-character line has no earlier break: it is taken as 4095 characters, then
        // 905. `at` steps over the '\n' only when the whole line was taken.
        at += whole ? length + 1 : kListingLineMax;
        // Lower-casing lets kFilterInf, "oem" and "inf" match whatever case the listing uses.
        for (char& c : line)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // The published name is taken from the line just before the one naming the filter's INF.
        // For example, "published name:     oem12.inf" gives "oem12.inf".
        if (line.find(kFilterInf) != std::string::npos) {
            size_t oem = previous.find("oem");
            size_t inf = oem == std::string::npos ? std::string::npos : previous.find("inf", oem + 3);
            if (inf != std::string::npos) {
                std::string published = previous.substr(oem, inf + 3 - oem);
                std::string command = !IsPublishedName(published) ? std::string() : FormatCommand(kDeleteCommandSize, "pnputil.exe /delete-driver %s /reboot /uninstall /force",
                                                    published.c_str());
                if (!command.empty()) {
                    std::string output;
                    ExecuteCmd(command.c_str(), output);
                    CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::ParaseAndDeleteFilterOemInf] delCmd(%s)-res:%s\n",
                                                  command.c_str(), output.c_str());
                    // `deleted` records that a delete command was run, not that it succeeded.
                    // Every matching package in the listing gets its own command.
                    deleted = true;
                }
            }
        }
        previous = std::move(line);
    }
    return deleted;
}

int CStateWork::ExecuteCmd(const char* commandLine, std::string& output)
{
    // CreateProcessA may write into its command-line argument, so it gets a writable copy that
    // includes the terminating zero.
    std::vector<char> line(commandLine, commandLine + strlen(commandLine) + 1);
    // Inheritable handles let the child take the pipe's write end as its stdout and stderr.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        CLog::GetInstance()->WriteLog(2, "CreatePipe:%d", GetLastError());
        return 0;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        CLog::GetInstance()->WriteLog(2, "[Infomation][CStateWork::ExecuteCmd] CreateProcess failed (%d).\n",
                                      GetLastError());
        CloseHandle(writeEnd);
        CloseHandle(readEnd);
        return 0;
    }
    // Our copy of the write end goes, so the pipe breaks once the program (and whatever it passed the
    // end on to) has closed its copies.
    CloseHandle(writeEnd);
    char buffer[kPipeReadSize + 1] = {};
    DWORD read = 0;
    // The output only goes to the log: without memory for more of it, the rest is read and dropped, so
    // that the program still ends.
    bool keep = true;
    // ReadFile fails once the pipe is broken, which ends the loop. Each chunk is at most
    // kPipeReadSize bytes.
    while (ReadFile(readEnd, buffer, kPipeReadSize, &read, nullptr)) {
        try {
            if (keep)
                output.append(buffer, read);
        } catch (const std::bad_alloc&) {
            keep = false;
            CLog::GetInstance()->WriteLog(
                0, "[Error][CStateWork::ExecuteCmd] no memory for the output, the rest dropped");
        }
    }
    CloseHandle(readEnd);
    // The wait comes only after the pipe is drained, so a program blocked writing to a full pipe
    // cannot stall it.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Returns 1 once the program has run to its end, and 0 when the pipe or the process could not
    // be created. The program's exit code is not checked.
    return 1;
}
