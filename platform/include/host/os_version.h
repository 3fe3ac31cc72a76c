// The version of the emulated system, as RtlGetVersion reports it. It starts as a Windows 11
// workstation (10.0.22631, no service pack, single-user terminal services); a test may set another.
#pragma once

#include <wdm.h>

namespace host {

// The record a new host reports (dwOSVersionInfoSize set for the extended record).
RTL_OSVERSIONINFOEXW OsVersionDefault();
// Replaces what RtlGetVersion reports; dwOSVersionInfoSize is not looked at. Set the default back
// when done.
void OsVersionSet(const RTL_OSVERSIONINFOEXW& version);

} // namespace host
