// Message tables and string resources (none in the host's images), ANSI character stepping and the
// desktop window.
#include <winbase.h>
#include <winnls.h>
#include <winuser.h>

#include "win32_internal.h"

#include <cstdlib>

using host::win32::Fail;

extern "C" {

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD, DWORD, LPSTR lpBuffer, DWORD nSize, va_list*)
{
    if (lpBuffer == nullptr || ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0 && nSize == 0) ||
        (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SetLastError((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_MR_MID_NOT_FOUND);
    return 0;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    free(hMem);
    return nullptr;
}

int LoadStringA(HINSTANCE, UINT, LPSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer != nullptr && cchBufferMax > 0)
        lpBuffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
}

LPSTR CharNextA(LPCSTR lpsz)
{
    return const_cast<LPSTR>(*lpsz != '\0' ? lpsz + 1 : lpsz);
}

BOOL IsDBCSLeadByte(BYTE) { return FALSE; }

// No window is ever drawn; the handle only has to be the same on every call, as a session's desktop is.
HWND GetDesktopWindow(void)
{
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x10010));
}

} // extern "C"
