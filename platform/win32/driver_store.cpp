// The driver store and the SetupAPI calls over it (publishing, removal, [Version] information, signers).
#include <host/driver_store.h>

#include <setupapi.h>
#include <sysinfoapi.h>
#include <windows.h>

#include <host/pnp.h>
#include <host/registry.h>
#include <host/utf.h>

#include "inf.h"
#include "setup_internal.h"
#include "win32_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

using host::win32::CopyOut;
using host::win32::Fail;
using host::win32::Wide;

namespace host
{
namespace
{

// The fixed path that GetWindowsDirectoryA reports, whatever the host's own directories are.
constexpr char kWindowsDirectory[] = "C:\\Windows";

// Process-wide state of the store. Every field is read and written only under lock, and entries
// keep the order they were published in.
struct Store {
    std::mutex lock;
    std::vector<DriverStoreEntry> entries;
    std::vector<DriverUpdate> updates;
    // Copied into each DriverUpdate when it is recorded, so a later SetupSetNonInteractiveMode
    // call does not change earlier records.
    bool nonInteractive = false; // setup's mode
};

Store& D()
{
    // Allocated once and never deleted, so the store outlives static destruction and stays usable
    // from calls made at exit.
    static Store* store = new Store;
    return *store;
}

std::string PathOf(std::string_view publishedName)
{
    // The published name joined to the INF directory with a backslash. SetupCopyOEMInfA returns
    // this path, and SetupVerifyInfFileA expects the same directory prefix.
    return utf::ToUtf8(kInfDirectory) + "\\" + std::string(publishedName);
}

std::string FileName(std::string_view path)
{
    // Both separators count, and a path with none is its own file name: "net.inf" stays "net.inf",
    // and "D:\\drv/net.inf" gives "net.inf".
    size_t separator = path.find_last_of("\\/");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// Writes the published copy; the store keeps its entry even where the host has no file system.
void WriteCopy(std::string_view publishedName, const std::string& text)
{
    // The result is ignored because the directory may already exist; an open failure below returns
    // quietly.
    CreateDirectoryW(reinterpret_cast<LPCWSTR>(kInfDirectory), nullptr);
    // CREATE_ALWAYS replaces any earlier copy under the same published name.
    HANDLE file = CreateFileA(PathOf(publishedName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

std::string NextPublishedName(const std::vector<DriverStoreEntry>& entries)
{
    // Picks the lowest number that no entry uses, comparing with inf::SameText. With oem0.inf and
    // oem2.inf published, the result is oem1.inf.
    for (int number = 0;; number++) {
        std::string name = "oem" + std::to_string(number) + ".inf";
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const DriverStoreEntry& entry) { return inf::SameText(entry.publishedName, name); }))
            return name;
    }
}

std::string VersionValue(const inf::File& file, std::string_view key)
{
    // The values of a key in [Version], joined by inf::JoinedValue. Used for Provider, Class,
    // DriverVer and CatalogFile.
    return inf::JoinedValue(file, "Version", key);
}

// Whether a device's driver key names the published INF.
bool InUse(std::string_view publishedName)
{
    // Scans every device on each call. Devices without a driver key, or without a string InfPath
    // of at least one character, are skipped.
    for (const PnpDeviceView& device : PnpDevices()) {
        std::u16string key = PnpDriverKey(device.instanceId);
        if (key.empty())
            continue;
        std::optional<RegistryValue> value = RegistryGetValue(key, u"InfPath");
        // REG_SZ data here is UTF-16 bytes, so fewer than two bytes cannot hold a character.
        if (!value || value->type != REG_SZ || value->data.size() < 2)
            continue;
        // Halving the byte count drops an odd trailing byte: 10 bytes give five char16_t units.
        std::u16string text(value->data.size() / 2, u'\0');
        memcpy(text.data(), value->data.data(), text.size() * 2);
        // Cuts at the first NUL, which drops the stored terminator and anything after it.
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        if (inf::SameText(utf::ToUtf8(text), publishedName))
            return true;
    }
    return false;
}

} // namespace

std::vector<DriverStoreEntry> DriverStore()
{
    // Returns a copy, so callers iterate without holding the lock.
    std::lock_guard<std::mutex> guard(D().lock);
    return D().entries;
}

void DriverStoreAdd(DriverStoreEntry entry)
{
    // Builds a minimal [Version] copy from the entry's fields and writes it before taking the
    // lock. No existing entry of the same published name is looked for.
    WriteCopy(entry.publishedName, "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=" + entry.className +
                                       "\r\nProvider=" + entry.provider + "\r\nDriverVer=" + entry.driverVer + "\r\n");
    std::lock_guard<std::mutex> guard(D().lock);
    D().entries.push_back(std::move(entry));
}

DWORD DriverStorePublish(std::u16string_view infPath, std::string* publishedName)
{
    std::string text;
    std::shared_ptr<const inf::File> parsed;
    // A read or parse failure returns its error before any entry or copy exists.
    DWORD error = inf::ReadText(infPath, &text);
    if (error == ERROR_SUCCESS)
        error = inf::ParseShared(text, &parsed);
    if (error != ERROR_SUCCESS)
        return error;
    const inf::File& file = *parsed;
    std::string path = utf::ToUtf8(infPath);
    DriverStoreEntry entry;
    // The source's bare file name, used to recognise an earlier publish of the same INF.
    entry.originalName = FileName(path);
    entry.provider = VersionValue(file, "Provider");
    entry.className = VersionValue(file, "Class");
    entry.driverVer = VersionValue(file, "DriverVer");
    std::string catalog = VersionValue(file, "CatalogFile");
    // The signer is set to the provider only when the named catalog exists beside the INF as a
    // regular file. Otherwise the signer stays empty, and SetupVerifyInfFileA reports no catalog.
    if (!catalog.empty()) {
        // Keeps the source's directory with its trailing separator: D:\\drv\\net.inf with
        // CatalogFile=net.cat checks D:\\drv\\net.cat.
        std::string beside = path.substr(0, path.size() - entry.originalName.size()) + catalog;
        DWORD attributes = GetFileAttributesA(beside.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            entry.signer = entry.provider;
    }
    {
        std::lock_guard<std::mutex> guard(D().lock);
        for (const DriverStoreEntry& existing : D().entries) {
            std::string published;
            // A publish reuses an entry only if the original name matches and that entry's
            // published copy still reads back byte-identical to the new text. If that copy is
            // missing or differs, a new oemN.inf is made.
            if (inf::SameText(existing.originalName, entry.originalName) &&
                inf::ReadText(utf::ToUtf16(PathOf(existing.publishedName)), &published) == ERROR_SUCCESS &&
                published == text) {
                *publishedName = existing.publishedName;
                return ERROR_SUCCESS;
            }
        }
        // The name is chosen and the entry added under one lock, so two concurrent publishes
        // cannot take the same number.
        entry.publishedName = NextPublishedName(D().entries);
        *publishedName = entry.publishedName;
        D().entries.push_back(entry);
    }
    // The copy is written after the lock is released, when the entry is already visible through
    // DriverStore.
    WriteCopy(entry.publishedName, text);
    return ERROR_SUCCESS;
}

DWORD DriverStoreRemove(std::string_view publishedName)
{
    {
        std::lock_guard<std::mutex> guard(D().lock);
        auto& entries = D().entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const DriverStoreEntry& entry) {
            return inf::SameText(entry.publishedName, publishedName);
        });
        // Looks up by published name only.
        if (it == entries.end())
            return ERROR_NOT_AN_INSTALLED_OEM_INF;
        entries.erase(it);
    }
    // The file is deleted outside the lock; its result is ignored because the entry is already
    // gone.
    DeleteFileA(PathOf(publishedName).c_str());
    return ERROR_SUCCESS;
}

void DriverStoreReset()
{
    // Swapping empties the store under the lock, so the files can then be deleted without holding
    // it.
    std::vector<DriverStoreEntry> entries;
    {
        std::lock_guard<std::mutex> guard(D().lock);
        entries.swap(D().entries);
    }
    for (const DriverStoreEntry& entry : entries)
        DeleteFileA(PathOf(entry.publishedName).c_str());
    // Updates and the mode are cleared in a second locked step, after the files.
    std::lock_guard<std::mutex> guard(D().lock);
    D().updates.clear();
    D().nonInteractive = false;
}

std::vector<DriverUpdate> DriverUpdates()
{
    std::lock_guard<std::mutex> guard(D().lock);
    return D().updates;
}

void RecordDriverUpdate(std::string_view hardwareId, std::string_view infPath, DWORD flags)
{
    std::lock_guard<std::mutex> guard(D().lock);
    // Records the mode in force at this moment.
    D().updates.push_back({std::string(hardwareId), std::string(infPath), flags, D().nonInteractive});
}

BOOL CopyText(const std::string& text, PSTR buffer, DWORD size, PDWORD required)
{
    // The required size counts the terminating NUL, so a text of 8 characters needs 9.
    if (required != nullptr)
        *required = static_cast<DWORD>(text.size() + 1);
    // A null buffer is a size query and succeeds after the size is reported.
    if (buffer == nullptr)
        return TRUE;
    // A size of 8 for an 8-character text fails with ERROR_INSUFFICIENT_BUFFER and leaves the
    // buffer untouched, with RequiredSize already set.
    if (size <= text.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, text.c_str(), text.size() + 1);
    return TRUE;
}

} // namespace host

using namespace host;

extern "C" {

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyOut(Wide(kWindowsDirectory), lpBuffer, uSize);
}

BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                      DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                      PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent)
{
    // Accepts only a plain-path source with no media location and no copy-style flags. A null
    // destination must come with size 0, which makes the call a size query.
    if (SourceInfFileName == nullptr || OEMSourceMediaLocation != nullptr || OEMSourceMediaType != SPOST_PATH ||
        CopyStyle != 0 || (DestinationInfFileName == nullptr && DestinationInfFileNameSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    std::string published;
    DWORD error = DriverStorePublish(Wide(SourceInfFileName), &published);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    std::string path = PathOf(published);
    if (!CopyText(path, DestinationInfFileName, DestinationInfFileNameSize, RequiredSize))
        return FALSE;
    // Points at the published name inside the returned path. With a path of 30 characters and
    // oem3.inf of 8, the component starts at offset 22.
    if (DestinationInfFileName != nullptr && DestinationInfFileNameComponent != nullptr)
        *DestinationInfFileNameComponent = DestinationInfFileName + path.size() - published.size();
    return TRUE;
}

// Windows' documented meanings: ERROR_INF_IN_USE_BY_DEVICES (0xE000023D) when devices still use the INF
// and the removal is not forced; ERROR_NOT_AN_INSTALLED_OEM_INF (0xE000023C) when the name is not a
// published INF of the store.
BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved)
{
    // SUOI_FORCEDELETE is the only flag allowed.
    if (InfFileName == nullptr || Reserved != nullptr || (Flags & ~SUOI_FORCEDELETE) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string name = InfFileName;
    bool published = false;
    // Checks a snapshot, so that InUse, which reads the registry, runs without the store's lock.
    for (const DriverStoreEntry& entry : DriverStore())
        published = published || inf::SameText(entry.publishedName, name);
    if (!published)
        return Fail(ERROR_NOT_AN_INSTALLED_OEM_INF);
    // Without the force flag, any device whose InfPath names this INF blocks removal.
    if ((Flags & SUOI_FORCEDELETE) == 0 && InUse(name))
        return Fail(ERROR_INF_IN_USE_BY_DEVICES);
    // If another thread removed the entry since the snapshot, DriverStoreRemove returns
    // ERROR_NOT_AN_INSTALLED_OEM_INF here.
    DWORD error = DriverStoreRemove(name);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL SetupGetInfInformationA(LPCVOID InfSpec, DWORD SearchControl, PSP_INF_INFORMATION ReturnBuffer,
                             DWORD ReturnBufferSize, PDWORD RequiredSize)
{
    // Accepts only an absolute INF path. A null return buffer with size 0 asks for the size.
    if (InfSpec == nullptr || SearchControl != INFINFO_INF_NAME_IS_ABSOLUTE ||
        (ReturnBuffer == nullptr && ReturnBufferSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<const inf::File> file;
    DWORD error = inf::Load(Wide(static_cast<PCSTR>(InfSpec)), &file);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    // As Windows does, the information holds a copy of [Version], so the queries neither read the file
    // again nor see it change: the count of keyed lines, then each one's key and joined value, each with
    // its length before it (a key may be empty).
    std::string data(sizeof(DWORD), '\0');
    // The first DWORD of data is reserved for the count and filled in once the loop has counted.
    DWORD count = 0;
    // Each item is its length as a DWORD followed by its bytes, with no terminator: key Class and
    // value Net add 4+5+4+3 = 16 bytes.
    auto append = [&data](std::string_view text) {
        DWORD length = static_cast<DWORD>(text.size());
        data.append(reinterpret_cast<const char*>(&length), sizeof(length));
        data.append(text);
    };
    // An INF with no [Version] section gives a count of zero, not an error.
    if (const inf::Section* version = inf::FindSection(*file, "Version"))
        for (const inf::Line& line : version->lines)
            if (line.hasKey) {
                append(line.key);
                append(inf::JoinedFields(line));
                count++;
            }
    // Stores the count in the reserved first DWORD.
    memcpy(data.data(), &count, sizeof(count));
    // One line Class=Net gives data of 4+16 = 20 bytes, so the size is the offset of VersionData
    // plus 20.
    DWORD size = static_cast<DWORD>(offsetof(SP_INF_INFORMATION, VersionData) + data.size());
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (ReturnBuffer == nullptr)
        return TRUE;
    // A buffer that is too small fails after RequiredSize has been set.
    if (ReturnBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    ReturnBuffer->InfStyle = 2; // INF_STYLE_WIN4
    // Always one INF, so SetupQueryInfVersionInformationA accepts only index 0.
    ReturnBuffer->InfCount = 1;
    memcpy(ReturnBuffer->VersionData, data.data(), data.size());
    return TRUE;
}

BOOL SetupQueryInfVersionInformationA(PSP_INF_INFORMATION InfInformation, UINT InfIndex, PCSTR Key,
                                      PSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize)
{
    if (InfInformation == nullptr || Key == nullptr || (ReturnBuffer == nullptr && ReturnBufferSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (InfIndex >= InfInformation->InfCount)
        return Fail(ERROR_INVALID_PARAMETER);
    // Walks the layout that SetupGetInfInformationA wrote: a count, then length-prefixed key and
    // value pairs.
    const BYTE* at = InfInformation->VersionData;
    auto next = [&at]() {
        DWORD length;
        // memcpy is used because the bytes need not be aligned for a DWORD.
        memcpy(&length, at, sizeof(length));
        std::string_view text(reinterpret_cast<const char*>(at + sizeof(length)), length);
        at += sizeof(length) + length;
        return text;
    };
    DWORD count;
    memcpy(&count, at, sizeof(count));
    at += sizeof(count);
    for (DWORD i = 0; i < count; i++) {
        std::string_view key = next();
        std::string_view value = next();
        if (inf::SameText(key, Key)) // the first line of the key, as the INF's own lookup takes
            return CopyText(std::string(value), ReturnBuffer, ReturnBufferSize, RequiredSize);
    }
    // No matching key, including an empty [Version], fails with ERROR_INVALID_DATA.
    return Fail(ERROR_INVALID_DATA);
}

BOOL SetupSetNonInteractiveMode(BOOL NonInteractiveFlag)
{
    std::lock_guard<std::mutex> guard(D().lock);
    // Returns the previous mode; the new one affects only updates recorded afterwards.
    bool previous = D().nonInteractive;
    D().nonInteractive = NonInteractiveFlag != FALSE;
    return previous ? TRUE : FALSE;
}

BOOL SetupVerifyInfFileA(PCSTR InfName, PVOID AltPlatformInfo, PSP_INF_SIGNER_INFO_A InfSignerInfo)
{
    if (InfName == nullptr || AltPlatformInfo != nullptr || InfSignerInfo == nullptr ||
        InfSignerInfo->cbSize != sizeof(SP_INF_SIGNER_INFO_A))
        return Fail(ERROR_INVALID_PARAMETER);
    std::string name = FileName(InfName);
    // The directory part keeps its trailing separator, so it is compared with the INF directory
    // plus a backslash.
    std::string directory = std::string(InfName).substr(0, strlen(InfName) - name.size());
    for (const DriverStoreEntry& entry : DriverStore()) {
        // Only a published INF named by its full store path, with a recorded signer, matches. A
        // signer of MAX_PATH characters or more would not fit DigitalSigner with its NUL.
        if (!inf::SameText(entry.publishedName, name) || !inf::SameText(directory, utf::ToUtf8(kInfDirectory) + "\\") ||
            entry.signer.empty() || entry.signer.size() >= MAX_PATH)
            continue;
        // The catalog file and the signer version are reported empty.
        memset(InfSignerInfo->CatalogFile, 0, sizeof(InfSignerInfo->CatalogFile));
        memset(InfSignerInfo->DigitalSignerVersion, 0, sizeof(InfSignerInfo->DigitalSignerVersion));
        memcpy(InfSignerInfo->DigitalSigner, entry.signer.c_str(), entry.signer.size() + 1);
        return TRUE;
    }
    // Also the result for a name outside the store directory, or for an entry without a signer.
    return Fail(ERROR_NO_CATALOG_FOR_OEM_INF);
}

} // extern "C"
