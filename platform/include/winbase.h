// Message formatting from a module's message table. The host's images carry no message tables, so a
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

// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a module (a null one is the process's image), with
// ERROR_MR_MID_NOT_FOUND for the system; FORMAT_MESSAGE_FROM_STRING is not served (ERROR_INVALID_PARAMETER).
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
// Frees what FORMAT_MESSAGE_ALLOCATE_BUFFER allocated; null on success.
HLOCAL LocalFree(HLOCAL hMem);

} // extern "C"
