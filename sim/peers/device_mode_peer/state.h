// What the device-mode peer's image and its host-side control share, through the image's export.
#pragma once

#include <ntdef.h>

#include "sim/peers/device_mode_peer.h"

#include <mutex>
#include <vector>

namespace device_mode_peer
{

// The IOCTL codes in order: set regulatory mode, get device mode, get regulatory information, register
// the event.
inline constexpr ULONG kCodes[] = {IOCTL_CCD_SET_REGULATORY_MODE, IOCTL_CCD_GET_DEVICE_MODE, IOCTL_CCD_GET_REG_MODE_INFO,
                                   IOCTL_CCD_REGISTER_EVENT};

// An answer given instead of the record: its bytes, cut to the caller's buffer, with its status.
struct Answer {
    bool scripted = false;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<UCHAR> bytes;
};

struct Instance {
    CCDDeviceModeData data{};
    NTSTATUS failures[4] = {};
    Answer answers[4];
    std::vector<uint32_t> regulatory;
    PVOID event = nullptr; // a referenced KEVENT
    PVOID owner = nullptr; // the file that registered it
};

struct State {
    std::mutex lock;
    Instance instances[DEVICE_MODE_PEER_INSTANCES];
};

inline int CodeIndex(ULONG code)
{
    for (int i = 0; i < 4; ++i)
        if (kCodes[i] == code)
            return i;
    return -1;
}

} // namespace device_mode_peer

extern "C" device_mode_peer::State* DeviceModePeerShared();
