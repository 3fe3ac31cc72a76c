// File version information: the fixed part of a file's version resource (host/version.h keeps one per
// file path).
#pragma once

#include <windef.h>

#define VS_FFI_SIGNATURE 0xFEEF04BDUL
#define VS_FFI_STRUCVERSION 0x00010000UL

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS; // major << 16 | minor
    DWORD dwFileVersionLS; // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" {

// The size of the file's version block, 0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a path the host keeps
// no version for (ERROR_FILE_NOT_FOUND when the file does not exist either). *lpdwHandle is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version block; ERROR_INSUFFICIENT_BUFFER (nothing copied) when dwLen is below its size.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Only the root ("\\") is kept: it answers the VS_FIXEDFILEINFO inside the block. Any other sub-block,
// or a block that GetFileVersionInfoW did not fill, is not found.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

} // extern "C"
