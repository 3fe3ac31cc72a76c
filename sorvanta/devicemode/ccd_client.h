// The device-mode client: finds the platform's device-mode driver by its interface, follows its arrival
// and removal, hands it an event that it signals at every mode change, reads the mode data and reports
// it to one registered callback. One instance per process, served by its own worker thread; the API is
// plain functions, each returning 1 on success and -1 on failure unless noted.
#pragma once

#include "ccd_driver.h"

#include <stdint.h>

enum CCDState : uint32_t {
    CCD_STATE_STARTED = 0,
    CCD_STATE_READY = 1,
    CCD_STATE_NOT_READY = 2,
    CCD_STATE_NOT_INITIALIZED = 3,
    CCD_STATE_FAILED = 4,
    CCD_STATE_INIT_FAILED = 5,
    CCD_STATE_SHUTDOWN = 6,
};

typedef void (*CCDPrintCallback)(const char* text);
typedef void (*CCDStateCallback)(uint32_t state);
// The data are valid during the call only. Runs on the client's thread: it must not call the
// synchronous API (it would wait for itself).
typedef void (*CCDDeviceModeCallback)(CCDDeviceModeData* data);

// Sets the print callback and threshold (clamped to 0..6) and starts the client; the state it is in
// afterwards goes to *state when given.
int CCDInitialize(CCDPrintCallback print, int print_level, CCDStateCallback state_callback, uint32_t* state);
int CCDRegisterDeviceModeCB(CCDDeviceModeCallback callback);
int CCDUnRegisterCB(void);
// The mode data read from the driver now (or the stored data without a driver).
int CCDGetDeviceMode(CCDDeviceModeData* data);
int CCDSetRegulatoryMode(uint32_t mode);
int CCDGetRegDeviceModeInfo(uint32_t type, CCDRegModeInfo* info);
uint32_t CCDGetState(void);
// Stops the worker and destroys the instance; 1 (also when there was nothing to stop).
int CCDShutdown(void);
// 1 for a pointer, -1 for null.
int CCDCheckHandle(void* pointer);
