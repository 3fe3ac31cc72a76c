// The system clock as Win32 reads it: UTC from the host clock, local time through the host's time zone,
// and tick counts.
#pragma once

#include <windef.h>

extern "C" {
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
}

extern "C" {
// "C:\Windows": the length without the terminator, or the size needed with it when the buffer is too small.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
}
