// What the bridge imports from the translation library image: its nine exports, bound by name when the
// host loads the driver (see LibraryImports.cpp).
#pragma once

#include "ril_api.h"

extern "C" {
uint32_t MBIMRIL_Version(uint32_t min, uint32_t max);
uint32_t MBIMRIL_Init(uint32_t modemId);
int MBIM_DriverCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                 CIDSpareCallback spare);
int MBIM_MDMVendorCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                    CIDSpareCallback spare);
uint32_t MBIMRIL_Open(uint32_t handle, uint32_t reserved1, uint32_t reserved2, void* value);
int MBIMRIL_Close(uint32_t session, int isShutdown);
void MBIMRIL_DeInit(uint32_t modemId);
int MBIM_EventControlInput(int executor, const EventControlData* data);
int MDMVendor_EventControlInput(int executor, const EventControlData* data);
}

// Given to MBIMRIL_Close in place of a session value: only the library's RIL side is released.
#define OSTRAVEL_NO_SESSION 0xFFFFFFFFu
