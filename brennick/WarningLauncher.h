// The answer to the filter's removal: the warning program in the user's session, then the modem devices
// disabled.
#pragma once

#include <windows.h>

// The warning program beside the service's executable, started by its full path so that no other program
// of that name can be found instead.
constexpr const char* kWarningProgram = "Larkspen.exe";
constexpr DWORD kWarningWaitMs = 15000;

// The modem devices disabled when the filter goes: the modem's PCI function first, then the first USB
// interface of other modem models. A deployment changes the USB rows for its own models.
constexpr const char* kModemHardwareIds[] = {
    "PCI\\VEN_14C3&DEV_4D75",
    "USB\\VID_8087&PID_0A21&MI_00",
    "USB\\VID_3A5C&PID_7101&MI_00",
    "USB\\VID_3A5C&PID_7102&MI_00",
    "USB\\VID_3A5C&PID_7103&MI_00",
    "USB\\VID_3A5C&PID_7104&MI_00",
    "USB\\VID_3A5C&PID_7105&MI_00",
    "USB\\VID_3A5C&PID_7106&MI_00",
};

// The id of the first active terminal-services session, 0 when there is none.
DWORD GetCurrentSessionID();
