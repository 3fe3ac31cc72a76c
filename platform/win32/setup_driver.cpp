// The class installer's driver side: driver nodes read from INF files, the selected driver's files queued
// without copying, and device creation (a phantom until DIF_REGISTERDEVICE places it on the bus) and
// removal.
//
// Where Windows leaves room, this host chooses:
// - A compatible driver's rank is 0x0000 + n for a match of the INF's hardware id with the device's n-th
//   hardware id, 0x1000 + n with its n-th compatible id, each 0x2000 higher when the INF lists the id as
//   a compatible id; the best match of a models line counts.
// - Driver lists live per device; the INFs are the driver store's (a bad one is skipped, as the store
//   only holds INFs that were read once), or the one INF of DI_ENUMSINGLEINF (whose errors are the call's).
// - File queues only collect target paths: DIF_INSTALLDEVICEFILES is served with DI_NOVCP and a queue.
#include "setup_internal.h"

#include <host/driver_store.h>
#include <host/registry.h>
#include <host/utf.h>

#include <windows.h>

#include "inf.h"
#include "kernel/iomgr.h"
#include "win32_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using host::win32::Fail;
using host::win32::Wide;

namespace host
{

// Appends the instance id to kEnumKey exactly as given, without upcasing, so ids that differ only
// in case give different key paths.
std::u16string InstanceKeyOf(std::u16string_view instanceId)
{
    return std::u16string(kEnumKey) + u"\\" + std::u16string(instanceId);
}

// Reads the value's bytes as UTF-16 and splits them at each NUL. REG_SZ and REG_EXPAND_SZ give at
// most their first string, and REG_EXPAND_SZ is not expanded. For example, REG_MULTI_SZ "A\0B\0\0"
// gives {"A", "B"}. A missing value, a value of another type, or an empty value gives an empty
// vector.
std::vector<std::string> RegistryStrings(std::u16string_view keyPath, std::u16string_view valueName)
{
    std::optional<RegistryValue> value = RegistryGetValue(keyPath, valueName);
    std::vector<std::string> strings;
    if (!value || (value->type != REG_SZ && value->type != REG_MULTI_SZ && value->type != REG_EXPAND_SZ))
        return strings;
    // Two bytes make one character, so an odd trailing byte is dropped: 7 bytes give 3 characters.
    std::u16string text(value->data.size() / 2, u'\0');
    memcpy(text.data(), value->data.data(), text.size() * 2);
    size_t at = 0;
    // The walk stops at the first empty string, so "A\0\0B\0" yields only "A".
    while (at < text.size() && text[at] != u'\0') {
        size_t end = text.find(u'\0', at);
        // Text with no closing NUL runs to the end of the data.
        if (end == std::u16string::npos)
            end = text.size();
        strings.push_back(utf::ToUtf8(text.substr(at, end - at)));
        if (value->type != REG_MULTI_SZ)
            break;
        at = end + 1;
    }
    return strings;
}

// Returns the first string, or an empty string when there is none. An empty value and a missing
// value therefore look the same to callers.
std::string RegistryText(std::u16string_view keyPath, std::u16string_view valueName)
{
    std::vector<std::string> strings = RegistryStrings(keyPath, valueName);
    return strings.empty() ? std::string() : strings[0];
}

// Provider and DriverVer are read once per INF and shared by every node the INF yields. The
// Manufacturer lines lead to models sections, and each models line that has a section name and at
// least one id becomes a node. Nodes are appended in Manufacturer-line order, then models-line
// order.
void AppendDriverNodes(const std::string& infPath, const inf::File& file, const std::vector<std::string>* hardwareIds,
                       const std::vector<std::string>* compatibleIds, std::vector<DriverNode>* nodes)
{
    std::string provider;
    // The result is not checked, so an INF without a Provider still yields nodes.
    inf::Value(file, "Version", "Provider", &provider);
    std::string driverVer = inf::JoinedValue(file, "Version", "DriverVer");
    ULONGLONG date = 0;
    ULONGLONG version = 0;
    // The parse result is not checked; date and version start at 0 and keep whatever DriverVer
    // leaves in them.
    inf::DriverVer(driverVer, &date, &version);
    const inf::Section* manufacturers = inf::FindSection(file, "Manufacturer");
    // An INF without a Manufacturer section contributes no nodes.
    if (manufacturers == nullptr)
        return;
    // Each models section once, however many manufacturer lines name it: the nodes stay bounded by the
    // INF's lines.
    std::set<const inf::Section*> seen;
    for (const inf::Line& manufacturer : manufacturers->lines) {
        std::string modelsName = inf::ModelsSection(file, manufacturer);
        const inf::Section* models = modelsName.empty() ? nullptr : inf::FindSection(file, modelsName);
        // Skips a line whose models section is unnamed, missing, or already walked for an earlier
        // manufacturer line.
        if (models == nullptr || !seen.insert(models).second)
            continue;
        for (const inf::Line& model : models->lines) {
            // Field 0 is the install section and the fields after it are ids, so a line needs at
            // least two fields to name any id.
            if (model.fields.size() < 2 || model.fields[0].empty())
                continue;
            DriverNode node;
            node.infPath = infPath;
            node.section = model.fields[0];
            node.description = model.key;
            // A keyed manufacturer line ("name=models,...") is named by its key; an unkeyed one by
            // its first field.
            node.manufacturer = manufacturer.hasKey ? manufacturer.key : manufacturer.fields[0];
            node.provider = provider;
            node.date = date;
            node.version = version;
            // The first id is the INF's hardware id; the rest are the INF's compatible ids, and
            // position 0 is what the ranking treats specially.
            node.ids.assign(model.fields.begin() + 1, model.fields.end());
            // Only compatible lists pass device ids. There, nodes are ranked and unmatched ones
            // dropped; class lists keep every node with rank 0.
            if (hardwareIds != nullptr) {
                // 0xFFFFFFFF marks "no match yet", and each match lowers it. For example, with
                // device hardware ids {X, Y}, compatible ids {Z}, and a models line "sec,Y,Z": Y
                // at INF position 0 matches hardware index 1, giving 0x0001. Z at position 1
                // matches compatible index 0, giving 0x2000+0x1000+0 = 0x3000. The rank is 0x0001.
                DWORD best = 0xFFFFFFFF;
                for (size_t position = 0; position < node.ids.size(); position++) {
                    DWORD base = position == 0 ? 0 : 0x2000;
                    for (size_t i = 0; i < hardwareIds->size(); i++)
                        if (inf::SameText((*hardwareIds)[i], node.ids[position]))
                            best = std::min(best, base + static_cast<DWORD>(std::min<size_t>(i, 0xFFF)));
                    for (size_t i = 0; compatibleIds != nullptr && i < compatibleIds->size(); i++)
                        if (inf::SameText((*compatibleIds)[i], node.ids[position]))
                            best = std::min(best, base + 0x1000 + static_cast<DWORD>(std::min<size_t>(i, 0xFFF)));
                }
                // A line matching none of the device's ids yields no node.
                if (best == 0xFFFFFFFF)
                    continue;
                node.rank = best;
            }
            nodes->push_back(std::move(node));
        }
    }
}

namespace
{

// The object an HSPFILEQ points at: destination paths only, with no sources and no copying.
struct FileQueue {
    std::vector<std::string> targets;
};

// Every queue handed out is recorded in `live` under `lock`, and handles are checked against this
// set before each use. A closed or foreign pointer is therefore rejected rather than dereferenced.
struct Queues {
    std::mutex lock;
    std::set<FileQueue*> live;
};

Queues& Q()
{
    // Allocated once and never destroyed, so the table stays valid until the process ends,
    // including during static destruction.
    static Queues* queues = new Queues;
    return *queues;
}

// The list of a driver type, or null (ERROR_INVALID_PARAMETER set).
std::vector<DriverNode>* ListOf(Member* member, DWORD type)
{
    // Indexing by type - 1 relies on SPDIT_CLASSDRIVER being 1 and SPDIT_COMPATDRIVER being 2. Any
    // other type, SPDIT_NODRIVER included, is refused before indexing.
    if (type != SPDIT_CLASSDRIVER && type != SPDIT_COMPATDRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &member->drivers[type - 1];
}

// The node a driver information structure names (its Reserved field holds index + 1), or null.
DriverNode* NodeOf(Member* member, PSP_DRVINFO_DATA_A data)
{
    // Only a structure of exactly the ANSI size is accepted.
    if (data == nullptr || data->cbSize != sizeof(SP_DRVINFO_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    std::vector<DriverNode>* list = ListOf(member, data->DriverType);
    if (list == nullptr)
        return nullptr;
    // Reserved 0 means the structure was never filled by the enumeration. An index past the end
    // means the list shrank or was destroyed since. A rebuilt list keeps only the index, so the
    // same Reserved may then name a different node.
    if (data->Reserved == 0 || data->Reserved > list->size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &(*list)[data->Reserved - 1];
}

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void CopyField(CHAR (&field)[N], const std::string& text)
{
    // Keeps N-1 characters at most: with N = 4, "abcdef" becomes "abc" plus the terminator.
    size_t length = std::min(text.size(), N - 1);
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

FILETIME FileTime(ULONGLONG value)
{
    FILETIME time;
    // A FILETIME is the 64-bit value split into its low and high 32 bits.
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

// The driver store's INFs, or the single INF of DI_ENUMSINGLEINF.
DWORD DriverInfs(const Member& member, std::vector<std::pair<std::string, std::shared_ptr<const inf::File>>>* infs)
{
    // With DI_ENUMSINGLEINF only the member's DriverPath is read, and its load error fails the
    // caller.
    if ((member.installFlags & DI_ENUMSINGLEINF) != 0) {
        if (member.driverPath.empty())
            return ERROR_INVALID_PARAMETER;
        std::shared_ptr<const inf::File> file;
        DWORD error = inf::Load(Wide(member.driverPath.c_str()), &file);
        if (error != ERROR_SUCCESS)
            return error;
        infs->emplace_back(member.driverPath, std::move(file));
        return ERROR_SUCCESS;
    }
    // Otherwise every driver store entry is loaded from kInfDirectory under its published name.
    // INFs that fail to load are skipped, so an empty store yields success with no INFs.
    for (const DriverStoreEntry& entry : DriverStore()) {
        std::string path = utf::ToUtf8(kInfDirectory) + "\\" + entry.publishedName;
        std::shared_ptr<const inf::File> file;
        if (inf::Load(Wide(path.c_str()), &file) == ERROR_SUCCESS)
            infs->emplace_back(path, std::move(file));
    }
    return ERROR_SUCCESS;
}

bool InfOfClass(const inf::File& file, const GUID& classGuid)
{
    static const GUID none{};
    std::string text;
    GUID guid{};
    // A class GUID equal to the value-initialised GUID, or an INF without a Version ClassGuid,
    // accepts the INF. A ClassGuid that does not parse rejects it.
    if (memcmp(&classGuid, &none, sizeof(GUID)) == 0 || inf::Value(file, "Version", "ClassGuid", &text) != ERROR_SUCCESS)
        return true;
    return ParseGuid(utf::ToUtf16(text), &guid) && memcmp(&guid, &classGuid, sizeof(GUID)) == 0;
}

// The driver the device is bound to, as its driver key records it.
bool IsInstalledDriver(const Member& member, const DriverNode& node)
{
    // A device with no driver key has no installed driver.
    std::u16string key = PnpDriverKey(member.instanceId);
    if (key.empty())
        return false;
    std::string infPath = RegistryText(key, u"InfPath");
    // The registry's InfPath holds only a file name, so the directory is cut from the node's full
    // path: "C:\Windows\INF\x.inf" becomes "x.inf".
    size_t separator = node.infPath.find_last_of('\\');
    std::string infName = separator == std::string::npos ? node.infPath : node.infPath.substr(separator + 1);
    return !infPath.empty() && inf::SameText(infPath, infName) &&
           inf::SameText(RegistryText(key, u"InfSection"), node.section) &&
           inf::SameText(RegistryText(key, u"DriverDesc"), node.description);
}

// A DestinationDirs entry ("dirid[,subdir]") as a directory; empty for a dirid this host does not place
// (the install then fails with ERROR_INVALID_DATA).
std::string Directory(const inf::Line& line, const std::string& infPath)
{
    static const std::pair<int, const char*> kDirIds[] = {
        {10, "C:\\Windows"},
        {11, "C:\\Windows\\System32"},
        {12, "C:\\Windows\\System32\\drivers"},
        {13, "C:\\Windows\\System32\\DriverStore\\FileRepository"},
        {17, "C:\\Windows\\INF"},
        {24, "C:"},
    };
    // A line without fields yields an empty directory, which the caller turns into
    // ERROR_INVALID_DATA.
    if (line.fields.empty())
        return {};
    const std::string& id = line.fields[0];
    std::string directory;
    if (id == "1" || id == "01")
        directory = infPath.substr(0, infPath.find_last_of('\\'));
    for (const auto& [number, path] : kDirIds)
        if (id == std::to_string(number))
            directory = path;
    // The subdirectory is joined only to a known dirid: "12,sub" gives
    // "C:\Windows\System32\drivers\sub", while "99,sub" stays empty.
    if (!directory.empty() && line.fields.size() > 1 && !line.fields[1].empty())
        directory += "\\" + line.fields[1];
    return directory;
}

// The targets of the selected driver's CopyFiles.
DWORD QueueDriverFiles(const DriverNode& node, FileQueue* queue)
{
    std::shared_ptr<const inf::File> loaded;
    DWORD error = inf::Load(Wide(node.infPath.c_str()), &loaded);
    const inf::File& file = *loaded;
    if (error != ERROR_SUCCESS)
        return error;
    const inf::Section* install = inf::InstallSection(file, node.section);
    if (install == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    const inf::Section* destinations = inf::FindSection(file, "DestinationDirs");
    // Looks for the section's own DestinationDirs line, then the DefaultDestDir line. Without
    // either, or without a DestinationDirs section at all, the files go to dirid 12.
    auto directoryFor = [&](std::string_view section) {
        const inf::Line* line = nullptr;
        if (destinations != nullptr) {
            line = inf::FindLine(*destinations, section);
            if (line == nullptr)
                line = inf::FindLine(*destinations, "DefaultDestDir");
        }
        static const inf::Line kDrivers{true, "DefaultDestDir", {"12"}};
        return Directory(line != nullptr ? *line : kDrivers, node.infPath);
    };
    for (const inf::Line& line : install->lines) {
        // Only CopyFiles directives, matched case-insensitively, are read; other directives of the
        // install section add nothing.
        if (!line.hasKey || !inf::SameText(line.key, "CopyFiles"))
            continue;
        for (const std::string& entry : line.fields) {
            if (entry.empty())
                continue;
            std::vector<std::string> names;
            std::string directory;
            // A "@name" entry names one file directly, placed by DefaultDestDir.
            if (entry[0] == '@') {
                names.push_back(entry.substr(1));
                directory = directoryFor("DefaultDestDir");
            } else {
                const inf::Section* files = inf::FindSection(file, entry);
                // One missing copy section fails the whole call.
                if (files == nullptr)
                    return ERROR_SECTION_NOT_FOUND;
                for (const inf::Line& fileLine : files->lines)
                    if (!fileLine.fields.empty() && !fileLine.fields[0].empty())
                        names.push_back(fileLine.hasKey ? fileLine.key : fileLine.fields[0]);
                directory = directoryFor(entry);
            }
            if (directory.empty())
                return ERROR_INVALID_DATA;
            for (const std::string& name : names)
                queue->targets.push_back(directory + "\\" + name);
        }
    }
    return ERROR_SUCCESS;
}

bool LiveQueue(PVOID handle)
{
    std::lock_guard<std::mutex> guard(Q().lock);
    // Null is never live, since only pointers made by SetupOpenFileQueue are inserted.
    return Q().live.count(static_cast<FileQueue*>(handle)) != 0;
}

BOOL RegisterDevice(Member* member)
{
    // Only a phantom can be registered; a device already on the bus reports that it exists.
    if (!member->phantom)
        return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    std::u16string key = InstanceKeyOf(member->instanceId);
    PnpBusDevice device;
    device.instanceId = member->instanceId;
    // The ids come from the instance key, where properties set on the phantom were stored; they
    // are converted back to UTF-16 for the bus.
    for (const std::string& id : RegistryStrings(key, u"HardwareID"))
        device.hardwareIds.push_back(utf::ToUtf16(id));
    for (const std::string& id : RegistryStrings(key, u"CompatibleIDs"))
        device.compatibleIds.push_back(utf::ToUtf16(id));
    // The host's bus places a device by its hardware ids: a device without any cannot be registered.
    if (device.hardwareIds.empty())
        return Fail(ERROR_INVALID_DATA);
    NTSTATUS status = PnpAddDevice(device);
    if (status == STATUS_OBJECT_NAME_COLLISION)
        return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    // Any other outcome leaves the device on the bus: registered, with or without a started driver.
    member->phantom = false;
    return TRUE;
}

BOOL RemoveDevice(Member* member)
{
    // The driver key is read first, because the steps below remove the device and its instance
    // key.
    std::u16string driverKey = PnpDriverKey(member->instanceId);
    if (!member->phantom) {
        NTSTATUS status = PnpRemoveDevice(member->instanceId);
        // If the bus refuses, nothing has been deleted yet. A device unknown to the bus maps to
        // ERROR_NO_SUCH_DEVINST; anything else maps to ERROR_CANT_REMOVE_DEVINST.
        if (!NT_SUCCESS(status))
            return Fail(status == STATUS_NO_SUCH_DEVICE ? ERROR_NO_SUCH_DEVINST : ERROR_CANT_REMOVE_DEVINST);
    }
    RegistryDeleteTree(InstanceKeyOf(member->instanceId));
    if (!driverKey.empty())
        RegistryDeleteTree(driverKey);
    // A removed phantom is no longer one, so ForgetPhantoms does not delete its key again, and a
    // later DIF_REGISTERDEVICE reports ERROR_DEVINST_ALREADY_EXISTS.
    member->phantom = false;
    return TRUE;
}

// The entry points' start: the call recorded, and the member the caller names (null with the error set).
Member* Entered(const char* name, HDEVINFO handle, PSP_DEVINFO_DATA data)
{
    Called(name);
    return MemberOf(handle, data);
}

// The device's driver list of a type for the list calls; null with the error set. Only per-device lists
// are kept.
std::vector<DriverNode>* ListEntered(const char* name, HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD type,
                                     Member** member)
{
    Called(name);
    if (data == nullptr) {
        // Without device data, a bad handle reports ERROR_INVALID_HANDLE and a good one
        // ERROR_INVALID_PARAMETER, since no set-wide list exists.
        SetLastError(SetOf(handle) == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *member = MemberOf(handle, data);
    return *member != nullptr ? ListOf(*member, type) : nullptr;
}

} // namespace

void ForgetPhantoms(const DeviceInfoSet& set)
{
    // Members registered or removed through DIF calls keep their instance keys, or have none left
    // to delete.
    for (const Member& member : set.members)
        if (member.phantom)
            RegistryDeleteTree(InstanceKeyOf(member.instanceId));
}

BOOL CallDriverInstaller(DI_FUNCTION function, HDEVINFO handle, PSP_DEVINFO_DATA data)
{
    Member* member = MemberOf(handle, data);
    if (member == nullptr)
        return FALSE;
    switch (function) {
    // Functions other than these three fail with ERROR_INVALID_PARAMETER.
    case DIF_REGISTERDEVICE:
        return RegisterDevice(member);
    case DIF_REMOVE:
        return RemoveDevice(member);
    case DIF_INSTALLDEVICEFILES: {
        if (!member->selected)
            return Fail(ERROR_NO_DRIVER_SELECTED);
        // Files are only ever collected, so the caller must ask for DI_NOVCP and supply, through
        // SetupDiSetDeviceInstallParamsA, a queue that is still open.
        if ((member->installFlags & DI_NOVCP) == 0 || !LiveQueue(member->fileQueue))
            return Fail(ERROR_INVALID_PARAMETER);
        // Collecting into a local queue and merging only on success means a failing INF adds
        // nothing to the caller's queue.
        FileQueue collected;
        DWORD error = QueueDriverFiles(member->selectedDriver, &collected);
        if (error != ERROR_SUCCESS)
            return Fail(error);
        auto* queue = static_cast<FileQueue*>(member->fileQueue);
        queue->targets.insert(queue->targets.end(), collected.targets.begin(), collected.targets.end());
        return TRUE;
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

} // namespace host

using namespace host;

extern "C" {

// Reads Class and ClassGuid from the INF's Version section and completes a missing half from
// kClasses. A Class with neither its own GUID nor a known one succeeds with a value-initialised
// GUID.
BOOL SetupDiGetINFClassA(PCSTR InfName, LPGUID ClassGuid, PSTR ClassName, DWORD ClassNameSize, PDWORD RequiredSize)
{
    Called("SetupDiGetINFClassA");
    if (InfName == nullptr || ClassGuid == nullptr || (ClassName == nullptr && ClassNameSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<const inf::File> loaded;
    DWORD error = inf::Load(Wide(InfName), &loaded);
    const inf::File& file = *loaded;
    if (error != ERROR_SUCCESS)
        return Fail(error);
    std::string name;
    std::string guidText;
    DWORD nameError = inf::Value(file, "Version", "Class", &name);
    DWORD guidError = inf::Value(file, "Version", "ClassGuid", &guidText);
    GUID guid{};
    bool haveGuid = guidError == ERROR_SUCCESS && ParseGuid(utf::ToUtf16(guidText), &guid);
    // A class named without its GUID takes the machine's GUID of that name; a GUID alone, its name.
    for (const ClassRow& row : kClasses) {
        // Once a GUID is found, later rows are ignored, so the first matching row wins.
        if (!haveGuid && nameError == ERROR_SUCCESS && inf::SameText(row.name, name)) {
            guid = row.guid;
            haveGuid = true;
        }
    }
    if (nameError != ERROR_SUCCESS && haveGuid) {
        const ClassRow* row = ClassOf(guid);
        if (row != nullptr) {
            name = row->name;
            nameError = ERROR_SUCCESS;
        }
    }
    if (nameError != ERROR_SUCCESS)
        return Fail(guidError == ERROR_SUCCESS ? nameError : guidError);
    *ClassGuid = haveGuid ? guid : GUID{};
    return CopyText(name, ClassName, ClassNameSize, RequiredSize);
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceName, const GUID* ClassGuid, PCSTR DeviceDescription,
                              HWND, DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData)
{
    Called("SetupDiCreateDeviceInfoA");
    host::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    // DICD_GENERATE_ID is the only flag accepted.
    if (DeviceName == nullptr || DeviceName[0] == '\0' || ClassGuid == nullptr ||
        (CreationFlags & ~DICD_GENERATE_ID) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!InClass(*set, *ClassGuid))
        return Fail(ERROR_CLASS_MISMATCH);
    std::u16string name = Wide(DeviceName);
    std::u16string instanceId;
    if ((CreationFlags & DICD_GENERATE_ID) != 0) {
        // A generated id puts the name between "ROOT\" and a number, so the name may hold no
        // backslash.
        if (name.find(u'\\') != std::u16string::npos || name.size() > 200)
            return Fail(ERROR_INVALID_DEVINST_NAME);
        // Tries ROOT\<upcased name>\0000 up to \9999 and takes the first one without an instance
        // key. If "mydev" already has 0000, the result is ROOT\MYDEV\0001. All 10000 taken fails.
        for (unsigned number = 0; instanceId.empty() && number <= 9999; number++) {
            char suffix[8];
            // "\" plus four digits plus the terminator is six bytes, which fits suffix for any
            // number up to 9999.
            snprintf(suffix, sizeof(suffix), "\\%04u", number);
            std::u16string candidate = u"ROOT\\" + io::Upcase(name) + utf::ToUtf16(suffix);
            if (!RegistryKeyExists(InstanceKeyOf(candidate)))
                instanceId = candidate;
        }
        if (instanceId.empty())
            return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    } else {
        if (name.size() > 200)
            return Fail(ERROR_INVALID_DEVINST_NAME);
        if (RegistryKeyExists(InstanceKeyOf(name)))
            return Fail(ERROR_DEVINST_ALREADY_EXISTS);
        // A given name is used exactly as passed, without upcasing.
        instanceId = name;
    }
    std::u16string key = InstanceKeyOf(instanceId);
    // Writing ClassGUID creates the instance key, which from then on marks the id as taken.
    NTSTATUS status = RegistrySetString(key, u"ClassGUID", GuidText(*ClassGuid));
    if (!NT_SUCCESS(status))
        return Fail(ERROR_INVALID_DEVINST_NAME);
    if (DeviceDescription != nullptr)
        RegistrySetString(key, u"DeviceDesc", Wide(DeviceDescription));
    Member member;
    member.instanceId = instanceId;
    member.devInst = DevInstOf(instanceId);
    member.classGuid = *ClassGuid;
    member.phantom = true;
    // push_back may reallocate `members`, making any Member pointer taken earlier from this set
    // invalid.
    set->members.push_back(member);
    if (DeviceInfoData != nullptr)
        Fill(set->members.back(), DeviceInfoData);
    return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    Member* member = Entered("SetupDiSetDeviceInstallParamsA", DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // DriverPath must end within MAX_PATH characters: a length of MAX_PATH means no terminator was
    // found.
    size_t length = strnlen(DeviceInstallParams->DriverPath, MAX_PATH);
    if (length == MAX_PATH)
        return Fail(ERROR_INVALID_PARAMETER);
    // Only Flags, FlagsEx, FileQueue and DriverPath are kept; the structure's other fields are
    // ignored.
    member->installFlags = DeviceInstallParams->Flags;
    member->installFlagsEx = DeviceInstallParams->FlagsEx;
    // The queue handle is stored unchecked and only tested against the live queues when
    // DIF_INSTALLDEVICEFILES runs.
    member->fileQueue = DeviceInstallParams->FileQueue;
    member->driverPath.assign(DeviceInstallParams->DriverPath, length);
    return TRUE;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType)
{
    Member* member = nullptr;
    std::vector<DriverNode>* list =
        ListEntered("SetupDiBuildDriverInfoList", DeviceInfoSet, DeviceInfoData, DriverType, &member);
    // Rebuilding replaces the whole list, so Reserved indexes handed out before may name other
    // nodes afterwards.
    if (list == nullptr)
        return FALSE;
    std::vector<std::pair<std::string, std::shared_ptr<const inf::File>>> infs;
    DWORD error = DriverInfs(*member, &infs);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    std::vector<DriverNode> nodes;
    if (DriverType == SPDIT_COMPATDRIVER) {
        std::u16string key = InstanceKeyOf(member->instanceId);
        std::vector<std::string> hardwareIds = RegistryStrings(key, u"HardwareID");
        std::vector<std::string> compatibleIds = RegistryStrings(key, u"CompatibleIDs");
        for (const auto& [path, file] : infs)
            AppendDriverNodes(path, *file, &hardwareIds, &compatibleIds, &nodes);
        // The stable sort keeps INFs of equal rank in driver store order and INF line order.
        std::stable_sort(nodes.begin(), nodes.end(),
                         [](const DriverNode& a, const DriverNode& b) { return a.rank < b.rank; });
    } else {
        // Class lists take every models line of INFs whose class matches, unranked.
        for (const auto& [path, file] : infs)
            if (InfOfClass(*file, member->classGuid))
                AppendDriverNodes(path, *file, nullptr, nullptr, &nodes);
    }
    // DI_FLAGSEX_INSTALLEDDRIVER trims class lists only; compatible lists keep every match and
    // only gain the flag.
    bool installedOnly = DriverType == SPDIT_CLASSDRIVER && (member->installFlagsEx & DI_FLAGSEX_INSTALLEDDRIVER) != 0;
    std::vector<DriverNode> kept;
    for (DriverNode& node : nodes) {
        if (IsInstalledDriver(*member, node))
            node.flags |= DNF_INSTALLEDDRIVER;
        if (!installedOnly || (node.flags & DNF_INSTALLEDDRIVER) != 0)
            kept.push_back(std::move(node));
    }
    *list = std::move(kept);
    return TRUE;
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                            DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData)
{
    Member* member = nullptr;
    std::vector<DriverNode>* list = ListEntered("SetupDiEnumDriverInfoA", DeviceInfoSet, DeviceInfoData, DriverType, &member);
    if (list == nullptr)
        return FALSE;
    if (DriverInfoData == nullptr || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // ERROR_NO_MORE_ITEMS at the end of the list is the usual way for callers to stop enumerating.
    if (MemberIndex >= list->size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const DriverNode& node = (*list)[MemberIndex];
    DriverInfoData->DriverType = DriverType;
    // Reserved stores index + 1, so 0 can mark a structure that was never filled; NodeOf maps it
    // back.
    DriverInfoData->Reserved = MemberIndex + 1;
    CopyField(DriverInfoData->Description, node.description);
    CopyField(DriverInfoData->MfgName, node.manufacturer);
    CopyField(DriverInfoData->ProviderName, node.provider);
    DriverInfoData->DriverDate = FileTime(node.date);
    DriverInfoData->DriverVersion = node.version;
    return TRUE;
}

BOOL SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData,
                                 DWORD DriverInfoDetailDataSize, PDWORD RequiredSize)
{
    Member* member = Entered("SetupDiGetDriverInfoDetailA", DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    const DriverNode* node = NodeOf(member, DriverInfoData);
    if (node == nullptr)
        return FALSE;
    // The ids: the hardware id, then each compatible id, each terminated, then the list's terminator.
    std::string ids;
    // The hardware id and compatible ids form one multi-string. For example, {"A", "BB"} gives
    // "A\0BB\0\0", 6 bytes; no ids give "\0\0".
    for (const std::string& id : node->ids)
        ids += id + '\0';
    if (node->ids.empty())
        ids += '\0';
    ids += '\0';
    // Never less than the record itself: short ids end inside its padding, and a caller allocates what
    // it is told and passes the record's size in cbSize.
    size_t fixed = offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID);
    DWORD needed = static_cast<DWORD>(std::max(fixed + ids.size(), sizeof(SP_DRVINFO_DETAIL_DATA_A)));
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    // A null buffer is only a size query, and a nonzero size with a null buffer is refused.
    if (DriverInfoDetailData == nullptr) {
        if (DriverInfoDetailDataSize != 0)
            return Fail(ERROR_INVALID_PARAMETER);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_A) ||
        DriverInfoDetailDataSize < sizeof(SP_DRVINFO_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    DriverInfoDetailData->InfDate = FileTime(node->date);
    DriverInfoDetailData->Reserved = 0;
    CopyField(DriverInfoDetailData->SectionName, node->section);
    CopyField(DriverInfoDetailData->InfFileName, node->infPath);
    CopyField(DriverInfoDetailData->DrvDescription, node->description);
    // The compatible ids start right after the hardware id and its terminator. In the example
    // above, the offset is 2 and the length is 6 - 2 = 4 ("BB\0\0"). With one id or none, both are
    // 0.
    DWORD first = node->ids.empty() ? 1 : static_cast<DWORD>(node->ids[0].size() + 1);
    DriverInfoDetailData->CompatIDsOffset = node->ids.size() > 1 ? first : 0;
    DriverInfoDetailData->CompatIDsLength = node->ids.size() > 1 ? static_cast<DWORD>(ids.size()) - first : 0;
    // A buffer that is too small still receives every fixed field and an empty HardwareID before
    // the call reports ERROR_INSUFFICIENT_BUFFER.
    if (DriverInfoDetailDataSize < needed) {
        DriverInfoDetailData->HardwareID[0] = '\0';
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(DriverInfoDetailData->HardwareID, ids.data(), ids.size());
    return TRUE;
}

BOOL SetupDiGetDriverInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams)
{
    Member* member = Entered("SetupDiGetDriverInstallParamsA", DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    const DriverNode* node = NodeOf(member, DriverInfoData);
    if (node == nullptr)
        return FALSE;
    if (DriverInstallParams == nullptr || DriverInstallParams->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Nodes of class lists report rank 0, since only compatible lists are ranked.
    DriverInstallParams->Rank = node->rank;
    DriverInstallParams->Flags = node->flags;
    DriverInstallParams->PrivateData = 0;
    DriverInstallParams->Reserved = 0;
    return TRUE;
}

BOOL SetupDiSetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData)
{
    Member* member = Entered("SetupDiSetSelectedDriverA", DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    if (DriverInfoData == nullptr) {
        // A null driver structure clears the selection rather than failing.
        member->selected = false;
        return TRUE;
    }
    const DriverNode* node = NodeOf(member, DriverInfoData);
    if (node == nullptr)
        return FALSE;
    // The node is copied, so destroying or rebuilding the lists later leaves the selected driver,
    // and DIF_INSTALLDEVICEFILES, unaffected.
    member->selectedDriver = *node;
    member->selected = true;
    return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType)
{
    if (DeviceInfoData == nullptr) // no set-wide lists are kept
        return SetOf(DeviceInfoSet) != nullptr ? TRUE : FALSE;
    Member* member = nullptr;
    std::vector<DriverNode>* list =
        ListEntered("SetupDiDestroyDriverInfoList", DeviceInfoSet, DeviceInfoData, DriverType, &member);
    if (list == nullptr)
        return FALSE;
    // Only this type's list is emptied; the other type's list and the selected driver stay.
    list->clear();
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired)
{
    HKEY invalid = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    Member* member = Entered("SetupDiOpenDevRegKey", DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return invalid;
    // Only the driver key (DIREG_DRV) of the global scope and hardware profile 0 can be opened;
    // the key is never created here.
    if (Scope != DICS_FLAG_GLOBAL || HwProfile != 0 || KeyType != DIREG_DRV) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return invalid;
    }
    constexpr std::u16string_view kMachine = u"\\Registry\\Machine\\";
    std::u16string key = PnpDriverKey(member->instanceId);
    if (key.size() <= kMachine.size() || !RegistryKeyExists(key)) {
        SetLastError(ERROR_KEY_DOES_NOT_EXIST);
        return invalid;
    }
    HKEY opened = nullptr;
    // The driver key's native path is made relative to HKEY_LOCAL_MACHINE by cutting the
    // "\Registry\Machine\" prefix. "\Registry\Machine\SYSTEM\x" becomes "SYSTEM\x".
    std::u16string below = key.substr(kMachine.size());
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(below.c_str()), 0, samDesired, &opened);
    if (status != ERROR_SUCCESS) {
        // Failures return INVALID_HANDLE_VALUE as the key, with the registry's status as the last
        // error.
        SetLastError(static_cast<DWORD>(status));
        return invalid;
    }
    return opened;
}

HSPFILEQ SetupOpenFileQueue(void)
{
    Called("SetupOpenFileQueue");
    // The handle is the queue's own address, recorded as live before it is returned.
    auto* queue = new FileQueue;
    std::lock_guard<std::mutex> guard(Q().lock);
    Q().live.insert(queue);
    return queue;
}

BOOL SetupCloseFileQueue(HSPFILEQ QueueHandle)
{
    Called("SetupCloseFileQueue");
    auto* queue = static_cast<FileQueue*>(QueueHandle);
    {
        std::lock_guard<std::mutex> guard(Q().lock);
        // A handle already closed or never opened is not in the set and is refused. Removing it
        // under the lock before deleting it stops other calls from reaching it once it is freed.
        if (Q().live.erase(queue) == 0)
            return Fail(ERROR_INVALID_HANDLE);
    }
    delete queue;
    return TRUE;
}

BOOL SetupScanFileQueueA(HSPFILEQ FileQueue, DWORD Flags, HWND, PSP_FILE_CALLBACK_A CallbackRoutine,
                         PVOID CallbackContext, PDWORD Result)
{
    Called("SetupScanFileQueueA");
    if (!LiveQueue(FileQueue))
        return Fail(ERROR_INVALID_HANDLE);
    // Only callback scanning is offered.
    if (Flags != SPQ_SCAN_USE_CALLBACK || CallbackRoutine == nullptr || Result == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *Result = 0;
    // A copy: the callback may close or fill queues.
    std::vector<std::string> targets = static_cast<host::FileQueue*>(FileQueue)->targets;
    for (const std::string& target : targets) {
        // Each target goes to the callback as Param1 with SPFILENOTIFY_QUEUESCAN. The first
        // nonzero answer stops the scan and becomes the last error, and *Result stays 0.
        UINT answer = CallbackRoutine(CallbackContext, SPFILENOTIFY_QUEUESCAN, reinterpret_cast<UINT_PTR>(target.c_str()), 0);
        if (answer != 0)
            return Fail(answer);
    }
    return TRUE;
}

} // extern "C"
