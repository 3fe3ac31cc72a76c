// Firmware (UEFI) environment variables, read from the host's variable store (host/firmware.h).
#pragma once

#include <windef.h>

extern "C" {

// The variable's size in bytes, copied into pBuffer. 0 with the last error set: ERROR_ENVVAR_NOT_FOUND
// for a name and vendor GUID ("{...}", case-insensitive) the store does not hold,
// ERROR_INSUFFICIENT_BUFFER when nSize is smaller than the variable, ERROR_INVALID_PARAMETER for a null
// name or GUID.
DWORD GetFirmwareEnvironmentVariableA(LPCSTR lpName, LPCSTR lpGuid, PVOID pBuffer, DWORD nSize);

} // extern "C"
