// A user-mode lower filter for the user-mode driver host's tests (umdffilter.cpp): what the test sets
// before the device is added and what the driver saw, shared through the image's export UmdfFilterShared.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#define UMDF_FILTER_SERVICE u"UmdfFilter"
#define UMDF_FILTER_IOCTL_ANSWER 0x222000u // output: the host process id, then the library's answer
#define UMDF_FILTER_IOCTL_HOLD 0x222004u   // held, cancelable

struct UmdfFilterShared {
    std::mutex lock;
    bool queues = true;               // a device-control queue; without it requests pass down
    std::vector<std::string> events;  // "D0Entry", "D0Exit", "cancel"
    std::vector<DWORD> processes;     // the process of each callback, in the order of `events`
};

extern "C" UmdfFilterShared* UmdfFilterState(void);
