// Device control from user mode. Requests are synchronous: the call returns once the driver completed
// the request (an OVERLAPPED, when given, receives the status and byte count as well).
#pragma once

#include <windef.h>

extern "C" {

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// Cancels the requests that other threads have waiting on hFile; each still returns once its driver
// completes it (cancelled: ERROR_OPERATION_ABORTED). FALSE with ERROR_NOT_FOUND when none waits. Requests are
// synchronous here, so none is known by its OVERLAPPED: lpOverlapped must be null (ERROR_INVALID_PARAMETER).
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

} // extern "C"
