// Stands in for what the MBIM control path calls in the COM child bus: each plug or eject is recorded and
// answered with a status a test may change.
// Wraps: WwanEnumerateInterface
// The bus's own set-up (SetupWwanIFDevice, same file) plugs for real: only the control path's plugs show.
#pragma once

#include "MbimControl.h"

#include <utility>
#include <vector>

namespace doubles
{

struct MbimPeers {
    std::vector<std::pair<ULONG, BOOLEAN>> enumerations; // function type, plug
    NTSTATUS enumerateStatus = STATUS_SUCCESS;
};

MbimPeers& Peers();

} // namespace doubles
