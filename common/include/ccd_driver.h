// What the device-mode client and the platform's device-mode driver agree on: the interface class, the
// four device-control codes and their records. Plain C records, shared with the driver's test peer.
#pragma once

#include <ntdef.h>

#include <stdint.h>

// The interface class is GUID_DEVINTERFACE_DEVICE_MODE.
#include "wwan_guids.h"

// Device type 0x22, METHOD_BUFFERED, FILE_ANY_ACCESS.
#define IOCTL_CCD_SET_REGULATORY_MODE 0x220004u // in: u32 mode; out: none
#define IOCTL_CCD_GET_DEVICE_MODE 0x220008u     // in: none; out: CCDDeviceModeData
#define IOCTL_CCD_GET_REG_MODE_INFO 0x22000Cu   // in: u32 type; out: CCDRegModeInfo
#define IOCTL_CCD_REGISTER_EVENT 0x220010u      // in: the 8-byte handle value of an auto-reset event

struct CCDDeviceModeData {
    uint32_t device_Mode;
    uint32_t BandTable_Index;
    uint32_t antennaTableIndex;
    uint32_t sarTableIndex;
};
static_assert(sizeof(CCDDeviceModeData) == 16, "16-byte device-mode record");

struct CCDRegModeInfo {
    uint32_t biosTableRevision;
    uint32_t numSupportedModes;
};
static_assert(sizeof(CCDRegModeInfo) == 8, "8-byte regulatory information record");
