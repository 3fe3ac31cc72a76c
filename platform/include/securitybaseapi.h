// Token privileges: the process's token holds the privileges of an administrator's service, each
// disabled until adjusted (see host/security.h).
#pragma once

#include <windef.h>

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED 0x00000002L
#define TOKEN_QUERY 0x0008
#define TOKEN_ADJUST_PRIVILEGES 0x0020

#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

extern "C" {

// Succeeds with ERROR_NOT_ALL_ASSIGNED when a privilege the token does not hold was asked for (the rest
// are changed); ERROR_ACCESS_DENIED without TOKEN_ADJUST_PRIVILEGES. Disabling all is not supported.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

} // extern "C"
