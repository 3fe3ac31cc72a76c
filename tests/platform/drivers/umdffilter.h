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
#define UMDF_FILTER_IOCTL_WHERE 0x222008u  // output: the process and thread ids; sets the last error
#define UMDF_FILTER_LAST_ERROR 0x4D2u      // the last error WHERE leaves

struct UmdfFilterShared {
    std::mutex lock;
    bool queues = true;               // a device-control queue; without it requests pass down
    std::vector<std::string> events;  // "D0Entry", "D0Exit", "cancel"
    std::vector<DWORD> processes;     // the process of each callback, in the order of `events`
    std::vector<DWORD> threads;       // and its thread
};

extern "C" UmdfFilterShared* UmdfFilterState(void);
