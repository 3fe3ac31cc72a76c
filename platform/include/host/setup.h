// Host controls of the setup API: how the class installer answers a device's property change, a failing
// class lookup, the calls made (in order) and the device information sets still alive.
#pragma once

#include <windef.h>

#include <string>
#include <string_view>
#include <vector>

namespace host
{

enum class PropertyChangeOutcome {
    Changed,      // the state change takes effect at once
    NeedsRestart, // it takes effect, and the device's install parameters ask for a restart (DI_NEEDRESTART)
    Fails,        // the class installer fails with ERROR_NOT_DISABLEABLE; nothing changes
};
void SetupScriptPropertyChange(std::u16string_view instanceId, PropertyChangeOutcome outcome);
// SetupDiClassGuidsFromNameExA fails with `error` until it is set back to 0.
void SetupFailClassLookup(DWORD error);
// Forgets the scripts, the failure and the call record.
void SetupReset();
// The SetupDi and CM entry points called since the last reset, by name, in order.
std::vector<std::string> SetupCalls();
long SetupDeviceInfoListsLive();
// Configuration and resource-record handles (CM_Get_First_Log_Conf_Ex, CM_Get_Next_Res_Des_Ex) not freed.
long SetupConfigHandlesLive();

} // namespace host
