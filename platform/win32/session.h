// What process creation needs of a user token.
#pragma once

#include <windef.h>

namespace host::win32
{

// The session of a token from WTSQueryUserToken; false for any other handle.
bool TokenSession(HANDLE token, ULONG* session);

} // namespace host::win32
