// Host controls of the process token's privileges and of machine shutdown, for tests: the process token
// holds the privileges of an administrator's service (SeShutdownPrivilege among them), all disabled at
// first; a test may take one away. Shutdown requests are recorded, never carried out.
#pragma once

#include <windef.h>

#include <string>
#include <vector>

namespace host
{

struct ShutdownRequest {
    std::string machine; // empty: the local machine
    std::string message; // empty when none was given
    DWORD timeout = 0;
    bool forceAppsClosed = false;
    bool reboot = false;
    DWORD reason = 0;
    bool granted = false; // whether it was accepted (the privilege was enabled)
};
// Every InitiateSystemShutdownExA call, in order.
std::vector<ShutdownRequest> ShutdownRequests();

struct PrivilegeAdjustment {
    std::string privilege; // its name
    bool enabled = false;
};
// Every privilege that AdjustTokenPrivileges changed or was asked for, in order.
std::vector<PrivilegeAdjustment> PrivilegeAdjustments();
bool PrivilegeEnabled(const std::string& privilege);
// The token no longer holds the privilege (adjusting it then gives ERROR_NOT_ALL_ASSIGNED).
void PrivilegeRemove(const std::string& privilege);
// Back to a fresh process token, forgetting the records.
void SecurityReset();

} // namespace host
