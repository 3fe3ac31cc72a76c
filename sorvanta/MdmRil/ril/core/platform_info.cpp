// The platform readers. Every key opened here is closed here (except the one handed to the caller of
// access_and_get_registry_path); a value that is not a 4-byte REG_DWORD reads as a failure.
#include "platform_info.h"

#include "ril_trace.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Reads a 4-byte REG_DWORD; a query error, another type or another size returns false and leaves
// *value untouched.
bool ReadDword(HKEY key, const char* name, uint32_t* value)
{
    DWORD type = 0, size = sizeof(*value);
    uint32_t data = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(data))
        return false;
    *value = data;
    return true;
}

// Opens Device Parameters\<subkey> of the modem instance for reading.
bool OpenDeviceParameters(const char* subkey, HKEY* key)
{
    // The resolved path is discarded; only the open key is kept, and the caller must close it.
    char path[RIL_REGISTRY_PATH_CHARS + 1] = {};
    return access_and_get_registry_path(subkey, path, sizeof(path), key, 0) == 0;
}

// Compares `text` with the values <prefix>1 .. <prefix>10 of the sub-key, over at most `limit` bytes.
// An empty or missing value matches nothing.
bool MatchAny(const char* subkey, const char* prefix, size_t limit, const char* text, size_t compare_size)
{
    if (text == nullptr || compare_size == 0)
        return false;
    HKEY key = nullptr;
    if (!OpenDeviceParameters(subkey, &key))
        return false;
    // Compares at most the smaller of compare_size and limit bytes; for firmware, with limit 30, a
    // 40-byte text is checked only on its first 30 bytes.
    size_t bound = compare_size < limit ? compare_size : limit;
    bool found = false;
    for (int n = 1; n <= 10 && !found; ++n) {
        char name[32];
        snprintf(name, sizeof(name), "%s%d", prefix, n);
        // The buffer is one byte longer than the largest limit, and the query reads at most limit
        // bytes, so the last byte stays 0 and the value is always NUL-terminated.
        char value[RIL_BIOS_INFO_BYTES + 1] = {};
        DWORD type = 0, size = static_cast<DWORD>(limit);
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            memset(value, 0, sizeof(value));
        // A failed or non-string query was zeroed above and so never matches; the loop stops at
        // the first match.
        found = value[0] != 0 && strncmp(value, text, bound) == 0;
    }
    RegCloseKey(key);
    return found;
}

} // namespace

// Reads DisableAKAP from the service's Parameters key; a missing key or value returns -1 and
// leaves *value unchanged.
int read_akap_registry(uint32_t* value)
{
    if (value == nullptr)
        return -2;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RIL_AKAP_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        RIL_TRACE(RIL_MASK_FLOW, "read_akap_registry : Registry Enum Vendor path failure");
        return -1;
    }
    uint32_t read = 0;
    bool ok = ReadDword(key, "DisableAKAP", &read);
    RegCloseKey(key);
    if (!ok) {
        RIL_TRACE(RIL_MASK_FLOW, "read_akap_registry : AKAP Count Type read failure");
        return -1;
    }
    // A value above 1 is only traced and is still handed back.
    if (read > 1)
        RIL_TRACE(RIL_MASK_FLOW, "read_akap_registry : Invalid data in Registry");
    *value = read;
    return 0;
}

int access_and_get_registry_path(const char* subkey, char* path, size_t path_size, HKEY* key, int update)
{
    if (subkey == nullptr || path == nullptr || path_size == 0 || key == nullptr)
        return -2;
    HKEY base = nullptr;
    DWORD instances = 0;
    // This is the modem's PCI enumeration key; if it cannot be opened, the function returns -1
    // before trying any instance.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RIL_MODEM_PCI_KEY, 0, KEY_READ, &base) != ERROR_SUCCESS) {
        RIL_TRACE(RIL_MASK_FLOW, "access_and_get_registry_path : Registry Enum drv path failure");
        return -1;
    }
    int result = -1;
    if (RegQueryInfoKeyA(base, nullptr, nullptr, nullptr, &instances, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == ERROR_SUCCESS) {
        // Stops at the first instance whose sub-key opens, so *key then holds that open key; later
        // instances are not tried.
        for (DWORD i = 0; i < instances && result != 0; ++i) {
            char instance[261] = {};
            DWORD length = sizeof(instance) - 1;
            if (RegEnumKeyExA(base, i, instance, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            std::string full = std::string(RIL_MODEM_PCI_KEY) + instance + "\\Device Parameters\\" + subkey;
            // Paths longer than RIL_REGISTRY_PATH_CHARS are skipped, not truncated.
            if (full.size() > RIL_REGISTRY_PATH_CHARS)
                continue;
            REGSAM access = update ? (KEY_QUERY_VALUE | KEY_SET_VALUE) : KEY_QUERY_VALUE;
            LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, access, key);
            if (status != ERROR_SUCCESS) {
                RIL_TRACE(RIL_MASK_FLOW, "access_and_get_registry_path : Error! %d when open attempted on key Path %s ",
                          static_cast<int>(status), full.c_str());
                continue;
            }
            // The copy is cut to path_size - 1 characters and terminated, so a path_size of 1
            // yields an empty string even on success.
            size_t copied = full.size() < path_size - 1 ? full.size() : path_size - 1;
            memcpy(path, full.c_str(), copied);
            path[copied] = 0;
            result = 0;
        }
    }
    RegCloseKey(base);
    if (result != 0)
        RIL_TRACE(RIL_MASK_FLOW, "access_and_get_registry_path--  ______________<<   Error! Registry path NOT found for  %s",
                  subkey);
    return result;
}

// A missing MultiSim sub-key returns 0 with *type cleared and *control untouched.
int read_multi_sim_multi_mode_registry(uint32_t* type, uint32_t* control, uint8_t platform_match)
{
    if (type == nullptr || control == nullptr)
        return -2;
    *type = 0;
    HKEY key = nullptr;
    if (!OpenDeviceParameters("MultiSim", &key))
        return 0;
    uint32_t value = 0;
    int result = 0;
    if (!ReadDword(key, "MultiSimControl", &value)) {
        RIL_TRACE(RIL_MASK_FLOW, "read_multi_sim_multi_mode_registry : MultiSim control read failure");
        result = -1;
    } else {
        *control = platform_match == 1 ? 0 : (value & 0xFF);
        if (*control == 0) {
            if (ReadDword(key, "MultiSimtype", &value)) {
                *type = value & 0xFF;
            } else {
                RIL_TRACE(RIL_MASK_FLOW, "read_multi_sim_multi_mode_registry : MultiSimtype path  read failure");
                result = -1;
            }
        }
        // Out-of-range values (control above 1, type above 3) are traced but returned as read,
        // with a result of 0.
        if (*control > 1 || *type > 3)
            RIL_TRACE(RIL_MASK_FLOW, "read_multi_sim_multi_mode_registry : Invalid data in Registry");
    }
    RegCloseKey(key);
    return result;
}

// A missing Esim sub-key returns 0 with *config cleared and *action untouched.
int read_esim_registry(uint32_t* action, uint32_t* config, uint8_t platform_match)
{
    if (action == nullptr || config == nullptr)
        return -2;
    *config = 0;
    HKEY key = nullptr;
    if (!OpenDeviceParameters("Esim", &key))
        return 0;
    uint32_t value = 0;
    int result = 0;
    if (!ReadDword(key, "ESimAction", &value)) {
        RIL_TRACE(RIL_MASK_FLOW, "read_esim_registry : Esim Type read failure");
        result = -1;
    } else {
        *action = platform_match == 1 ? 0 : (value & 0xFF);
        // ESimConfig is read only when the action is 0, which a platform match forces.
        if (platform_match == 1 || *action == 0) {
            if (ReadDword(key, "ESimConfig", &value)) {
                *config = value & 0xFF;
            } else {
                RIL_TRACE(RIL_MASK_FLOW, "read_esim_registry : Esim path config read failure");
                result = -1;
            }
        }
        // An action above 1 or a config above 2 is only traced.
        if (*action > 1 || *config > 2)
            RIL_TRACE(RIL_MASK_FLOW, "read_esim_registry : Invalid data in Registry");
    }
    RegCloseKey(key);
    return result;
}

// A missing DSSA sub-key returns 0 without touching *count; only the low byte of SimSlotCount is
// kept.
int read_dssa_registry(uint32_t* count)
{
    if (count == nullptr)
        return -2;
    HKEY key = nullptr;
    if (!OpenDeviceParameters("DSSA", &key))
        return 0;
    uint32_t value = 0;
    bool ok = ReadDword(key, "SimSlotCount", &value);
    RegCloseKey(key);
    if (!ok) {
        RIL_TRACE(RIL_MASK_FLOW, "read_dssa_registry : SimSlotCount Type read failure");
        return -1;
    }
    *count = value & 0xFF;
    return 0;
}

// Leaves text as it was when the System key or SystemBiosVersion cannot be read.
void get_cur_bios_info(char* text)
{
    if (text == nullptr)
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    char value[RIL_BIOS_INFO_BYTES] = {};
    DWORD size = sizeof(value);
    if (RegQueryValueExA(key, "SystemBiosVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
        ERROR_SUCCESS) {
        size_t out = 0;
        // Copies every non-NUL byte, so the strings of a multi-string run together (A, NUL, B,
        // NUL, NUL gives AB); text gets no terminator here and relies on having been zeroed.
        for (DWORD i = 0; i < size && i < sizeof(value); ++i)
            if (value[i] != 0)
                text[out++] = value[i];
    }
    RegCloseKey(key);
}

// Matches text against BIOSInfo1 to BIOSInfo10 under the BIOSInfo sub-key, over up to 100 bytes; a
// missing sub-key counts as no match.
bool bios_info_match_check(const char* text, size_t compare_size)
{
    bool found = MatchAny("BIOSInfo", "BIOSInfo", RIL_BIOS_INFO_BYTES, text, compare_size);
    if (found)
        RIL_TRACE(RIL_MASK_FLOW, "bios_info_match_check : BIOS Info match found");
    return found;
}

bool firmware_info_match_check(const char* text, size_t compare_size)
{
    bool found = MatchAny("FirmwareInfo", "FirmwareInfo", RIL_FIRMWARE_INFO_VALUE_BYTES, text, compare_size);
    if (found)
        RIL_TRACE(RIL_MASK_FLOW, "firmware_info_match_check : Firmware Info match found");
    return found;
}

int get_flag_value_from_bios(const char* name, uint32_t name_length, const char* vendor_guid,
                             uint32_t guid_length, uint8_t* value)
{
    if (name == nullptr || name_length == 0 || vendor_guid == nullptr || guid_length == 0 || value == nullptr)
        return -2;
    static const char kMultisim[] = "MultisimFlag";
    static const char kEsim[] = "EsimFlag";
    // name_length must count the terminating NUL, so MultisimFlag needs 13 and EsimFlag needs 9;
    // any other name fails with -1.
    bool known = (name_length == sizeof(kMultisim) && memcmp(name, kMultisim, sizeof(kMultisim)) == 0) ||
                 (name_length == sizeof(kEsim) && memcmp(name, kEsim, sizeof(kEsim)) == 0);
    if (!known) {
        RIL_TRACE(RIL_MASK_FLOW, "get_flag_value_from_bios : Invalid Flag name");
        return -1;
    }
    // The GUID string stops at guid_length or at its first NUL, whichever comes first.
    std::string guid(vendor_guid, strnlen(vendor_guid, guid_length));
    // Reads one byte of the UEFI variable into *value; a zero return means failure and is traced
    // with GetLastError.
    if (GetFirmwareEnvironmentVariableA(name, guid.c_str(), value, 1) == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "get_flag_value_from_bios : Error in accessing the flag %d",
                  static_cast<int>(GetLastError()));
        return -1;
    }
    return 0;
}
