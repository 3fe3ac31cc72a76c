// SAR, device mode and regulatory mode: what the RIL core's other parts and the tests reach beyond the
// entries declared in ril_core_handlers_mdm.h. The device-mode client is reached through a table of its
// entries, so that tests can stand a scripted client in its place.
#pragma once

#include "devicemode/ccd_client.h"

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

struct mbim_sar_client_ops {
    int (*initialize)(CCDPrintCallback print, int level, CCDStateCallback state_callback, uint32_t* state);
    int (*register_callback)(CCDDeviceModeCallback callback);
    int (*unregister_callback)(void);
    int (*shutdown)(void);
    int (*get_device_mode)(CCDDeviceModeData* data);
    int (*set_regulatory_mode)(uint32_t mode);
};

// The client the SAR service uses from now on; null restores the real one.
void mbim_sar_use_client(const mbim_sar_client_ops* ops);
const mbim_sar_client_ops& mbim_sar_client(void);

// ---- SAR service ---------------------------------------------------------------------------------

// The device-mode client's callbacks (its thread).
void mbim_sar_tbl_callBack(CCDDeviceModeData* data);
void mbim_sar_driver_state(uint32_t state);
void mbim_sar_log(const char* text);

// Sends an internal SAR set of the byte at `index` (is_set 1) or a query (is_set 0).
void Handle_SAR_SERVICES_Internal_cid_request(int executor_id, int length, const uint8_t* index, uint8_t is_set);
void Handle_Input_SAR_SERVICES_External_Cid_Handler(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                                     uint64_t dlen, void* token);
// Once mbim_open_done was set without an OPEN_DONE (from a DEVICE_CAPS answer): a report buffered before
// is sent now; without one nothing is sent.
void mbim_sar_send_buffered_report(void);
void mbim_sar_update_DeviceMode(int context_id);
// The {device mode, index} area of an internal set's context; null without one.
uint32_t* mbim_sar_priv_pair(int context_id);
void mbim_sar_set_DeviceModeIndex(uint32_t device_mode, uint32_t index);
void mbim_sar_get_DeviceModeIndex(uint32_t* device_mode, uint32_t* index);
void ril_mbim_unsol_RVAD_DEVICEMODE(uint32_t device_mode, uint32_t index);

// ---- regulatory mode -----------------------------------------------------------------------------

#define SAR_REGION_FILE u"RegionMappingTable.xml"
#define SAR_LINE_ITEMS 3
#define SAR_TOKEN_CHARS 19

enum sar_regulatory_mode : uint32_t {
    SAR_REGULATORY_FCC = 0,
    SAR_REGULATORY_CE = 1,
    SAR_REGULATORY_ISED = 2,
};

// One name/value item of a region line; the lengths count the terminating NUL.
struct line_tag_val {
    char name[32];
    char value[20];
    uint32_t name_len;
    uint32_t value_len;
};

bool parse_line(const char* line, size_t length, line_tag_val* items, uint32_t count);
bool mbim_sar_read_regulatory_info(const char* mcc, uint32_t mcc_length, line_tag_val* items, uint32_t count);
bool mbim_sar_set_regulatory_info(const char* mcc, uint32_t mcc_length);
bool mbim_sar_update_regulatory_info_sm(void);
int mbim_sar_set_regulatory_mode(uint32_t mode);
uint32_t get_mcc_from_providerid(char* mcc, const uint8_t* provider_id);

// ---- registry persistence ------------------------------------------------------------------------

#define SAR_REG_ENTRIES 64
#define SAR_REG_TEXT 256

struct l1parents_entry {
    char name[SAR_REG_TEXT];
    uint32_t name_len;
    char path[SAR_REG_TEXT];
    uint32_t path_len;
    char friendly_name[SAR_REG_TEXT];
    uint32_t friendly_name_len;
};

// The modem's PCI device keys that have a SAR key, sorted by FriendlyName.
struct l1parents {
    l1parents_entry entries[SAR_REG_ENTRIES];
    uint32_t count;

    static int get_reg_paths(l1parents* table);
    static void Add(l1parents* table, const char* name, uint32_t name_len, const char* path, uint32_t path_len,
                    const char* friendly_name, uint32_t friendly_name_len);
};

void mbim_sar_update_dmodeindex_registry(int context_id);
int update_sar_registry(uint32_t mode, uint32_t index);
int get_sar_vals_using_paths(uint32_t* mode, uint32_t* index);
int get_enumchilds(const char* key_path, char* out, size_t slot_size, uint32_t max_count, uint32_t* count, int mode,
                   char* friendly_name, uint32_t* friendly_name_size);
// The value's 4 bytes into *value: 0, or -1.
int read_value_from_regkey(HKEY key, const char* name, uint32_t* value);
int write_value_tokey(HKEY key, const char* name, uint32_t value);
// The permission functions: they widen nothing (a device key stays as its installer made it), trace and
// return -1.
int set_allow_regaccess(const char* key_path, uint32_t length);
int EnableTokenPrevilages(void);
int set_allow_groupaccess(const char* object_name, uint32_t length, int kind);
int set_access_perms(HKEY key);
