// String resources, ANSI character stepping and the desktop window. The host's images carry no string
// tables; the ANSI code page as these calls see it is single-byte, so every character is one byte.
#pragma once

#include <windef.h>

typedef struct HWND__* HWND;

extern "C" {

// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND: no image has a string table (the buffer gets an empty string).
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
// The next character: one byte on, but never past the terminator.
LPSTR CharNextA(LPCSTR lpsz);
// The host has one desktop, whose window handle never changes.
HWND GetDesktopWindow(void);

} // extern "C"
