// The SAR pair (device mode, SAR table index) kept in the registry under the modem's PCI device key:
// the device keys are found by walking the PCI enumeration branch into `l1parents`, sorted by their
// FriendlyName, and the first one's Device Parameters\SAR key holds DeviceMode and Index. Nothing in the
// system calls mbim_sar_update_dmodeindex_registry; it is offered for a caller to come.
//
// A SAR key that refuses writes stays refused: widening a device key's permissions would hand every
// user write access to it, so the permission functions only trace and fail.
#include "ril_sar.h"

#include "mbimcore_db.h"
#include "ril_trace.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// This is the branch under HKEY_LOCAL_MACHINE whose sub-keys are the PCI device keys. Its trailing
// backslash lets child names be appended directly.
constexpr char kPciBranch[] = "SYSTEM\\ControlSet001\\Enum\\PCI\\";
// Only device keys whose name contains this text are collected.
constexpr char kModemKeyMark[] = "VEN_14C3&DEV_4D75&SUBSYS_";
// This is appended to a device instance's path to reach the key that holds DeviceMode and Index.
constexpr char kSarSubPath[] = "Device Parameters\\SAR\\";
// The limit is one slot short of the array, so Add's memmove to at + 1 never passes the last
// entry; at most 63 keys are kept.
constexpr uint32_t kMaxEntries = SAR_REG_ENTRIES - 1;
// This is the start value for the stored pair, and update_sar_registry keeps it when the registry
// cannot be read.
constexpr uint32_t kUnread = 9;

void CopyText(char* out, const char* text, uint32_t length)
{
    // The text is truncated to 255 characters and always terminated. For example, a 300-character
    // path keeps its first 255.
    uint32_t n = length < SAR_REG_TEXT - 1 ? length : SAR_REG_TEXT - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// The device keys' sub-keys, each a path ending in a backslash.
int CollectDeviceKeys(HKEY branch, const char* base, char* out, size_t slot_size, uint32_t max_count, uint32_t* count)
{
    char name[SAR_REG_TEXT];
    // `out` is max_count slots of slot_size bytes, filled in order. Enumeration stops at max_count
    // or when no sub-keys remain.
    for (DWORD index = 0; *count < max_count; ++index) {
        DWORD length = sizeof(name) - 1;
        LSTATUS status = RegEnumKeyExA(branch, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        // A sub-key that cannot be read is skipped, and the index still advances.
        if (status != ERROR_SUCCESS)
            continue;
        name[length] = '\0';
        if (strstr(name, kModemKeyMark) == nullptr)
            continue;
        // A path too long for its slot is dropped rather than stored cut.
        int written = snprintf(out + *count * slot_size, slot_size, "%s%s\\", base, name);
        if (written > 0 && static_cast<size_t>(written) < slot_size)
            ++*count;
    }
    // The result is always 0; an empty result shows only in *count.
    return 0;
}

// The SAR key of a device key's first instance, and that instance's FriendlyName.
int FindSarKey(HKEY device, const char* base, char* out, size_t slot_size, uint32_t* count, char* friendly_name,
               uint32_t* friendly_name_size)
{
    char instance[SAR_REG_TEXT];
    DWORD length = sizeof(instance) - 1;
    // Only the first instance sub-key is examined. The function returns 0 only when that
    // instance's SAR key exists and a REG_SZ FriendlyName was read.
    if (RegEnumKeyExA(device, 0, instance, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return 1;
    instance[length] = '\0';
    int written = snprintf(out, slot_size, "%s%s\\%s", base, instance, kSarSubPath);
    if (written <= 0 || static_cast<size_t>(written) >= slot_size)
        return 1;
    HKEY sar = nullptr;
    // The SAR key is opened only to prove it exists, then closed.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, out, 0, KEY_QUERY_VALUE, &sar) != ERROR_SUCCESS)
        return 1;
    RegCloseKey(sar);
    *count = 1;
    // *count is already 1 here, even when the FriendlyName that follows cannot be read and 1 is
    // returned.
    if (friendly_name == nullptr || friendly_name_size == nullptr || *friendly_name_size == 0)
        return 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(device, instance, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 1;
    DWORD type = 0;
    // One byte is held back so the terminator fits. For example, a 256-byte buffer reads at most
    // 255 bytes.
    DWORD size = *friendly_name_size - 1;
    LSTATUS status = RegQueryValueExA(key, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(friendly_name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return 1;
    // The size the registry reports can include a terminator stored with the string, and it is
    // kept as the name's length.
    friendly_name[size] = '\0';
    *friendly_name_size = size;
    return 0;
}

} // namespace

int get_enumchilds(const char* key_path, char* out, size_t slot_size, uint32_t max_count, uint32_t* count, int mode,
                   char* friendly_name, uint32_t* friendly_name_size)
{
    // Missing output arguments fail with -1 before the key is touched; otherwise *count starts at
    // 0.
    if (key_path == nullptr || out == nullptr || slot_size == 0 || count == nullptr)
        return -1;
    *count = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        RIL_TRACE(RIL_MASK_FLOW, "get_enumchilds : cannot open %s", key_path);
        return -1;
    }
    // Mode 0 lists the matching device keys under key_path. Any other mode finds the SAR key of
    // the device key at key_path.
    int result = mode == 0 ? CollectDeviceKeys(key, key_path, out, slot_size, max_count, count)
                           : FindSarKey(key, key_path, out, slot_size, count, friendly_name, friendly_name_size);
    RegCloseKey(key);
    return result;
}

void l1parents::Add(l1parents* table, const char* name, uint32_t name_len, const char* path, uint32_t path_len,
                    const char* friendly_name, uint32_t friendly_name_len)
{
    // Entries beyond 63 are dropped with a trace.
    if (table->count >= kMaxEntries) {
        RIL_TRACE(RIL_MASK_FLOW, "l1parents::Add : Maximum entries limit reached!");
        return;
    }
    uint32_t at = 0;
    // The insertion point is the first stored entry whose FriendlyName compares greater
    // (case-insensitively, over the stored length) or is longer than the new one. For example, a
    // new "Modem A" goes before a stored "Modem B" of the same length.
    for (; at < table->count; ++at) {
        const l1parents_entry& stored = table->entries[at];
        if (_strnicmp(friendly_name, stored.friendly_name, stored.friendly_name_len) < 0 ||
            friendly_name_len < stored.friendly_name_len)
            break;
    }
    // Entries from `at` on shift one place up to make room.
    memmove(&table->entries[at + 1], &table->entries[at], sizeof(l1parents_entry) * (table->count - at));
    l1parents_entry& entry = table->entries[at];
    CopyText(entry.name, name, name_len);
    // Stored lengths are capped like the copied text, so each length matches its string.
    entry.name_len = name_len < SAR_REG_TEXT - 1 ? name_len : SAR_REG_TEXT - 1;
    CopyText(entry.path, path, path_len);
    entry.path_len = path_len < SAR_REG_TEXT - 1 ? path_len : SAR_REG_TEXT - 1;
    CopyText(entry.friendly_name, friendly_name, friendly_name_len);
    entry.friendly_name_len = friendly_name_len < SAR_REG_TEXT - 1 ? friendly_name_len : SAR_REG_TEXT - 1;
    ++table->count;
}

int l1parents::get_reg_paths(l1parents* table)
{
    // A filled table is kept for the process. Later calls only trace it and never rescan, so a
    // device added afterwards is not seen.
    if (table->count > 0) {
        for (uint32_t k = 0; k < table->count; ++k)
            RIL_TRACE(RIL_MASK_FLOW, "l1parents::show : %dth  reg:  %s  %s", k, table->entries[k].name,
                      table->entries[k].friendly_name);
        return 0;
    }
    // This is a zeroed buffer of 64 slots of 256 bytes for the device key paths.
    std::vector<char> keys(static_cast<size_t>(SAR_REG_ENTRIES) * SAR_REG_TEXT, '\0');
    uint32_t found = 0;
    get_enumchilds(kPciBranch, keys.data(), SAR_REG_TEXT, SAR_REG_ENTRIES, &found, 0, nullptr, nullptr);
    for (uint32_t k = 0; k < found; ++k) {
        const char* key = keys.data() + static_cast<size_t>(k) * SAR_REG_TEXT;
        char sar[SAR_REG_TEXT] = {};
        char friendly[SAR_REG_TEXT] = {};
        uint32_t friendly_size = sizeof(friendly);
        uint32_t one = 0;
        // Each device key is asked for its first instance's SAR key and FriendlyName. Keys without
        // both are left out.
        if (get_enumchilds(key, sar, sizeof(sar), 1, &one, 1, friendly, &friendly_size) == 0)
            l1parents::Add(table, key, static_cast<uint32_t>(strlen(key)), sar, static_cast<uint32_t>(strlen(sar)),
                           friendly, friendly_size);
    }
    // The result is -1 when no device key has a SAR key, and callers then read and write nothing.
    if (table->count == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "l1parents::get_reg_paths : Err!  No key match");
        return -1;
    }
    return 0;
}

int read_value_from_regkey(HKEY key, const char* name, uint32_t* value)
{
    // Only a value of exactly 4 bytes is taken. Longer or shorter values fail with -1 and leave
    // *value untouched.
    uint8_t buffer[5] = {};
    DWORD size = sizeof(uint32_t);
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, buffer, &size) != ERROR_SUCCESS || size != sizeof(uint32_t)) {
        RIL_TRACE(RIL_MASK_FLOW, "read_value_from_regkey : %s not read", name);
        return -1;
    }
    memcpy(value, buffer, sizeof(uint32_t));
    return 0;
}

int write_value_tokey(HKEY key, const char* name, uint32_t value)
{
    const BYTE* data = reinterpret_cast<const BYTE*>(&value);
    // The value is written as a REG_DWORD of its 4 bytes. A failed write calls set_access_perms,
    // which changes nothing, and then writes once more.
    if (RegSetValueExA(key, name, 0, REG_DWORD, data, sizeof(value)) == ERROR_SUCCESS)
        return 0;
    set_access_perms(key);
    if (RegSetValueExA(key, name, 0, REG_DWORD, data, sizeof(value)) == ERROR_SUCCESS)
        return 0;
    RIL_TRACE(RIL_MASK_FLOW, "write_value_tokey : %s not written", name);
    return -1;
}

int get_sar_vals_using_paths(uint32_t* mode, uint32_t* index)
{
    // The path table lives in g_MbimCoreDb, so the scan done here serves later calls.
    l1parents* table = &g_MbimCoreDb.sar_reg_paths;
    if (l1parents::get_reg_paths(table) != 0)
        return -1;
    HKEY key = nullptr;
    // Only the first entry, which comes first in FriendlyName order, is read.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, table->entries[0].path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return -1;
    int result = read_value_from_regkey(key, "DeviceMode", mode);
    // Index is read only after DeviceMode was; the first failure is returned.
    if (result == 0)
        result = read_value_from_regkey(key, "Index", index);
    RegCloseKey(key);
    return result;
}

int update_sar_registry(uint32_t mode, uint32_t index)
{
    // A failed read leaves both values at kUnread, and the pair is then written unless both its
    // parts equal kUnread. This call also fills the path table checked next.
    uint32_t stored_mode = kUnread, stored_index = kUnread;
    get_sar_vals_using_paths(&stored_mode, &stored_index);
    l1parents* table = &g_MbimCoreDb.sar_reg_paths;
    if (table->count == 0)
        return -1;
    const l1parents_entry& entry = table->entries[0];
    HKEY key = nullptr;
    // Opening for writing is retried once after set_allow_regaccess, which changes nothing.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        set_allow_regaccess(entry.path, entry.path_len);
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
            RIL_TRACE(RIL_MASK_FLOW, "update_sar_registry : cannot open %s for writing", entry.path);
            return -1;
        }
    }
    int result = 0;
    // The values are written only when either differs. DeviceMode is written first, and Index only
    // if that worked.
    if (stored_mode != mode || stored_index != index) {
        result = write_value_tokey(key, "DeviceMode", mode);
        if (result == 0)
            result = write_value_tokey(key, "Index", index);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "update_sar_registry :  ok, SAR reg values matched, no need to update");
    }
    RegCloseKey(key);
    return result;
}

void mbim_sar_update_dmodeindex_registry(int context_id)
{
    // The pair comes from an internal set's context; a context without one writes nothing.
    const uint32_t* pair = mbim_sar_priv_pair(context_id);
    if (pair == nullptr) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_update_dmodeindex_registry : priv data null! ");
        return;
    }
    update_sar_registry(pair[0], pair[1]);
}

int set_allow_regaccess(const char* key_path, uint32_t)
{
    RIL_TRACE(RIL_MASK_FLOW, "set_allow_regaccess : permissions of MACHINE\\%s are not widened", key_path);
    return -1;
}

int EnableTokenPrevilages(void)
{
    RIL_TRACE(RIL_MASK_FLOW, "EnableTokenPrevilages : no privilege is enabled");
    return -1;
}

int set_allow_groupaccess(const char* object_name, uint32_t, int kind)
{
    RIL_TRACE(RIL_MASK_FLOW, "set_allow_groupaccess : access of kind %d to %s is not granted", kind, object_name);
    return -1;
}

int set_access_perms(HKEY)
{
    RIL_TRACE(RIL_MASK_FLOW, "set_access_perms : the key's permissions are not changed");
    return -1;
}
