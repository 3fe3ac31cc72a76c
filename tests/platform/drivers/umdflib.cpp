// A library image that a user-mode test driver imports: one export, and its entry point counting the
// attaches and detaches of each process.
#include <windows.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
int g_attached = 0;
int g_detached = 0;
bool g_startAttach = false;
}

EXPORT int UmdfLibAnswer(void)
{
    return 42;
}

// {attaches, detaches, whether the last attach was a load at process start}
EXPORT void UmdfLibCounts(int* attached, int* detached, bool* start)
{
    *attached = g_attached;
    *detached = g_detached;
    *start = g_startAttach;
}

extern "C" BOOL DllMain(HMODULE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_attached++;
        g_startAttach = reserved != nullptr;
    } else if (reason == DLL_PROCESS_DETACH) {
        g_detached++;
    }
    return TRUE;
}
