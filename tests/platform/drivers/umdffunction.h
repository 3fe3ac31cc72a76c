// A user-mode function driver for the user-mode driver host's tests (umdffunction.cpp): it sits on a
// bus's device, passes writes down to it and tells each sender the requestor mode it saw.
#pragma once

#include <windows.h>

#define UMDF_FUNCTION_SERVICE u"UmdfFunction"
#define UMDF_FUNCTION_LINK u"\\DosDevices\\Global\\UMDFFN0"
#define UMDF_FUNCTION_IOCTL_MODE 0x222008u // output: the request's requestor mode (ULONG)

// {5A0F3C51-9B7E-4D2A-8C61-2E4B7D9A1F03}
inline constexpr GUID kUmdfFunctionInterface = {
    0x5a0f3c51, 0x9b7e, 0x4d2a, {0x8c, 0x61, 0x2e, 0x4b, 0x7d, 0x9a, 0x1f, 0x03}};
