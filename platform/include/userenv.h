// Environment blocks of a user: the variables of the token's user (and of the caller, when inherited),
// as UTF-16 "name=value" strings ended by an empty one, for CREATE_UNICODE_ENVIRONMENT.
#pragma once

#include <windef.h>

extern "C" {

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);

} // extern "C"
