// Modules: the process image and the libraries the host has attached (host/process.h registers them).
#pragma once

#include <windef.h>

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {

// NULL names the process image. A buffer too small gets the path truncated and terminated, the result
// is nSize and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// NULL names the process image; otherwise a registered library by its file name (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// Thread notifications are not delivered by the host, so this only records the wish.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

typedef INT_PTR(WINAPI* FARPROC)(void);

// Library images (host/library.h): the path names a file of the host's file system holding a shared
// object built as a library image. The first load in a process attaches it (its entry point gets
// DLL_PROCESS_ATTACH under the loader lock); later loads only count. ERROR_MOD_NOT_FOUND for a missing
// file, ERROR_BAD_EXE_FORMAT for a file the dynamic loader refuses, ERROR_DLL_INIT_FAILED when the entry
// point fails the attach.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// The ANSI form. Both also serve the system libraries the host implements itself ("newdev.dll",
// "setupapi.dll"), by file name or System32 path, without an image file.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// The same load; a file handle or any flag gives ERROR_INVALID_PARAMETER (no other search order is
// emulated).
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// The last release in a process detaches the library (DLL_PROCESS_DETACH). The mapping stays, as the
// driver loader keeps its images: the entry point re-initialises what the next attach needs.
BOOL FreeLibrary(HMODULE hLibModule);
// Exports are found by name only: an ELF image has no export ordinals, so an ordinal (a "name" below
// 0x10000) gives ERROR_PROC_NOT_FOUND, as does a name the image itself does not export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

} // extern "C"

#ifdef UNICODE
#define GetModuleFileName GetModuleFileNameW
#define GetModuleHandle GetModuleHandleW
#define LoadLibrary LoadLibraryW
#else
#define GetModuleFileName GetModuleFileNameA
#define GetModuleHandle GetModuleHandleA
#endif
