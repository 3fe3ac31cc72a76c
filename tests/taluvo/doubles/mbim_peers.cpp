/*
 * Records each WwanEnumerateInterface call and returns the status the test set.
 */
#include "mbim_peers.h"

doubles::MbimPeers& doubles::Peers()
{
    static MbimPeers peers;
    return peers;
}

extern "C" NTSTATUS __wrap_WwanEnumerateInterface(WDFDEVICE, ULONG FunctionType, BOOLEAN Plug)
{
    doubles::Peers().enumerations.emplace_back(FunctionType, Plug);
    return doubles::Peers().enumerateStatus;
}
