// Driver updates for Plug and Play devices, as "newdev.dll" exports them.
#pragma once

#include <windef.h>

typedef struct HWND__* HWND;

#define INSTALLFLAG_FORCE 0x00000001

extern "C" {

// Binds every present device with the hardware id to the INF's driver for it (the INF is published into
// the driver store) and restarts them. ERROR_FILE_NOT_FOUND for a missing INF, ERROR_NO_COMPAT_DRIVERS
// when the INF has no driver for the id, ERROR_NO_SUCH_DEVINST when no device has the id. Without
// INSTALLFLAG_FORCE a device already bound to the same INF section is left alone. *bRebootRequired is
// TRUE when a device could not be stopped to take the new driver (its new stack waits for a restart).
BOOL UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired);

} // extern "C"
