// The firmware's variable store behind GetFirmwareEnvironmentVariableA, filled by tests and the
// simulator. Names compare exactly, vendor GUIDs as text without regard to case.
#pragma once

#include <string>
#include <vector>

namespace host {

void FirmwareVariableSet(const std::string& name, const std::string& vendorGuid, std::vector<unsigned char> data);
void FirmwareVariablesClear();

} // namespace host
