// String resources and ANSI character stepping. The host's images carry no string tables; the ANSI code
// page as these calls see it is single-byte, so every character is one byte.
#pragma once

#include <windef.h>

extern "C" {

// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND: no image has a string table (the buffer gets an empty string).
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
// The next character: one byte on, but never past the terminator.
LPSTR CharNextA(LPCSTR lpsz);

} // extern "C"
