// Firmware (UEFI) environment variables, read from the host's variable store (host/firmware.h), and
// message formatting from a module's message table. The host's images carry no message tables, so a
// message looked up in a module or in the system is never found.
#pragma once

#include <windef.h>

#include <cstdarg>

typedef HANDLE HLOCAL;

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

extern "C" {

// The variable's size in bytes, copied into pBuffer. 0 with the last error set: ERROR_ENVVAR_NOT_FOUND
// for a name and vendor GUID ("{...}", case-insensitive) the store does not hold,
// ERROR_INSUFFICIENT_BUFFER when nSize is smaller than the variable, ERROR_INVALID_PARAMETER for a null
// name or GUID.
DWORD GetFirmwareEnvironmentVariableA(LPCSTR lpName, LPCSTR lpGuid, PVOID pBuffer, DWORD nSize);

// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a module (a null one is the process's image), with
// ERROR_MR_MID_NOT_FOUND for the system; FORMAT_MESSAGE_FROM_STRING is not served (ERROR_INVALID_PARAMETER).
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
// Frees what FORMAT_MESSAGE_ALLOCATE_BUFFER allocated; null on success.
HLOCAL LocalFree(HLOCAL hMem);

} // extern "C"
