// Hardware-id edits of root-enumerated devices.
#include "DeviceCommands.h"

#include <cfgmgr32.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{

constexpr DWORD kMsgNoneModified = 61602;
constexpr DWORD kMsgModifiedSkipped = 61603;
constexpr DWORD kMsgModified = 61604;
constexpr DWORD kMsgNotRootEnumerated = 61605;

// Shared by every SetHwid call of one command. It holds the edits after ":=" and counts of the
// devices changed and skipped.
struct SetHwidContext {
    int editCount;
    char** edits;
    int modified;
    int skipped;
};

// Ids compare case-insensitively, so "ROOT\X" and "root\x" are the same id.
bool SameId(const std::string& a, const char* b)
{
    return _stricmp(a.c_str(), b) == 0;
}

// Takes `id` out of the list; `insertAt` follows the entries after it.
void RemoveId(std::vector<std::string>& ids, const char* id, size_t* insertAt)
{
    // Only the first match is removed; ApplyEdits never leaves two equal ids, so there is no
    // second one.
    for (size_t i = 0; i < ids.size(); i++) {
        if (!SameId(ids[i], id))
            continue;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        // When an entry before the insertion point is removed, the point moves back by one so it
        // stays after the same entries.
        if (i < *insertAt)
            (*insertAt)--;
        return;
    }
}

// The list after the edits, in order: "=" replaces the list, "+" puts the id first, "-" last, "!" removes
// it, and a bare id goes after the id inserted before it (last when none was). An id is never listed twice.
std::vector<std::string> ApplyEdits(std::vector<std::string> ids, int count, char** edits)
{
    // Worked example: ids [A,B] with edits "+C", "D", "!A". "+C" gives [C,A,B]; "D" gives
    // [C,D,A,B] because D follows C; "!A" gives [C,D,B].
    size_t insertAt = ids.size();
    bool inserted = false;
    for (int i = 0; i < count; i++) {
        const char* edit = edits[i];
        char op = edit[0];
        // An edit whose first character is not one of the four prefixes is an id in full.
        const char* id = (op == '=' || op == '+' || op == '-' || op == '!') ? edit + 1 : edit;
        if (op == '=')
            ids.clear();
        // Removing the id first is what keeps it unique: an existing id is moved rather than
        // copied.
        RemoveId(ids, id, &insertAt);
        if (op == '!')
            continue;
        if (op == '=' || op == '+')
            insertAt = 0;
        else if (op == '-' || !inserted)
            insertAt = ids.size();
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(insertAt), id);
        insertAt++;
        inserted = true;
    }
    return ids;
}

// If the machine handle or the node status cannot be obtained, the device counts as not
// root-enumerated and is skipped.
bool RootEnumerated(HDEVINFO devices, PSP_DEVINFO_DATA device)
{
    HMACHINE machine = nullptr;
    ULONG status = 0;
    ULONG problem = 0;
    return DeviceMachine(devices, &machine) &&
           CM_Get_DevNode_Status_Ex(&status, &problem, device->DevInst, 0, machine) == CR_SUCCESS &&
           (status & DN_ROOT_ENUMERATED) != 0;
}

int SetHwid(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID context)
{
    auto* edit = static_cast<SetHwidContext*>(context);
    if (!RootEnumerated(devices, device)) {
        char id[200];
        DeviceId(devices, device, id);
        PrintMessageById(DeviceCommandOutput(), kMsgNotRootEnumerated, id);
        edit->skipped++;
        return 0;
    }
    std::vector<std::string> ids;
    std::vector<char> list = DeviceStrings(devices, device, SPDRP_HARDWAREID);
    // The hardware ids arrive as zero-terminated strings ended by an empty one. An empty result is
    // read as no ids.
    for (const char* id = list.empty() ? "" : list.data(); *id != '\0'; id += strlen(id) + 1)
        ids.push_back(id);
    ids = ApplyEdits(std::move(ids), edit->editCount, edit->edits);

    std::string stored;
    std::string shown;
    for (const std::string& id : ids) {
        // For example, ids "A" and "B" become "A\0B\0" plus the final zero, 5 bytes in all, while
        // `shown` reads "A,B".
        stored += id + '\0';
        shown += (shown.empty() ? "" : ",") + id;
    }
    stored += '\0';
    // An empty list is written as no data, which deletes the property rather than storing an empty
    // list.
    BOOL set = ids.empty() ? SetupDiSetDeviceRegistryPropertyA(devices, device, SPDRP_HARDWAREID, nullptr, 0)
                           : SetupDiSetDeviceRegistryPropertyA(devices, device, SPDRP_HARDWAREID,
                                                               reinterpret_cast<const BYTE*>(stored.data()),
                                                               static_cast<DWORD>(stored.size()));
    if (!set) {
        // The device's line without its new list: nothing changed.
        DumpDeviceWithInfo(devices, device, nullptr);
        return 0;
    }
    DumpDeviceWithInfo(devices, device, shown.c_str());
    edit->modified++;
    return 0;
}

} // namespace

int cmdSetHwid(LPCSTR program, LPCSTR machine, DWORD, int argc, char* argv[])
{
    int split = 0;
    // Arguments before ":=" select devices, and those after it are the edits.
    while (split < argc && strcmp(argv[split], ":=") != 0)
        split++;
    // For example, "dev := +X" gives split 1 and one edit. A missing ":=", nothing before it, or
    // nothing after it is a usage error.
    if (split == 0 || split >= argc - 1)
        return kDeviceCommandUsage;
    SetHwidContext context{argc - split - 1, argv + split + 1, 0, 0};
    for (int i = 0; i < context.editCount; i++) {
        const char* edit = context.edits[i];
        // strchr also matches the terminating zero, so an empty edit is excluded explicitly. The
        // next check then rejects an empty argument or a prefix with no id, such as "+" alone.
        bool prefixed = strchr("=+-!", edit[0]) != nullptr && edit[0] != '\0';
        if (edit[prefixed ? 1 : 0] == '\0')
            return kDeviceCommandUsage;
    }
    // Only the first `split` arguments are passed on as the device selection, and only present
    // devices are considered.
    int result = EnumerateMatchingDevices(program, machine, DIGCF_PRESENT, split, argv, SetHwid, &context);
    if (result != kDeviceCommandOk)
        return result;
    FILE* out = DeviceCommandOutput();
    // Skipped devices are reported only when at least one device was changed.
    if (context.modified == 0)
        PrintMessageById(out, kMsgNoneModified);
    else if (context.skipped != 0)
        PrintMessageById(out, kMsgModifiedSkipped, context.modified, context.skipped);
    else
        PrintMessageById(out, kMsgModified, context.modified);
    return kDeviceCommandOk;
}
