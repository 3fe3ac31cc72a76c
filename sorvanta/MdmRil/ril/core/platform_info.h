// Readers of platform configuration for the modem feature handlers: the DisableAKAP switch, the
// multi-SIM, eSIM and dual-SIM settings under the modem instance's Device Parameters, the BIOS version
// and the BIOS and firmware identifications that select platform defaults, and two UEFI flags.
// Results: 0 success, -1 failure, -2 bad parameters.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#define RIL_AKAP_KEY "SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters"
#define RIL_MODEM_PCI_KEY "SYSTEM\\ControlSet001\\Enum\\PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_01\\"
#define RIL_REGISTRY_PATH_CHARS 400
#define RIL_BIOS_INFO_BYTES 100
#define RIL_FIRMWARE_INFO_VALUE_BYTES 30

int read_akap_registry(uint32_t* value);
// The first modem instance whose Device Parameters\<subkey> opens: its path (bounded by path_size)
// and the open key, which the caller closes.
int access_and_get_registry_path(const char* subkey, char* path, size_t path_size, HKEY* key, int update);
int read_multi_sim_multi_mode_registry(uint32_t* type, uint32_t* control, uint8_t platform_match);
int read_esim_registry(uint32_t* action, uint32_t* config, uint8_t platform_match);
int read_dssa_registry(uint32_t* count);
// `text` holds at least 101 zeroed bytes; the multi-string's strings are run together.
void get_cur_bios_info(char* text);
bool bios_info_match_check(const char* text, size_t compare_size);
bool firmware_info_match_check(const char* text, size_t compare_size);
int get_flag_value_from_bios(const char* name, uint32_t name_length, const char* vendor_guid,
                             uint32_t guid_length, uint8_t* value);
