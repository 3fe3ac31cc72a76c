// What crosses between the miniport and the virtual COM port driver on each COM child device: the push
// of the bytes a modem port received (input = exactly those bytes, no header; no output) and the two
// codes that switch the port driver's holding of reads (the miniport never sends them). The interface
// the port driver registers on a child is GUID_DEVINTERFACE_WWAN_COM_PORT (wwan_guids.h).
#pragma once

#include "wwan_bridge.h"

constexpr ULONG IOCTL_COM_PUSH_DATA = WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x28, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_COM_PEND_READS_ON =
    WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x403, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);
constexpr ULONG IOCTL_COM_PEND_READS_OFF =
    WwanControlCode(WWAN_DEVICE_UNKNOWN, 0x404, WWAN_METHOD_BUFFERED, WWAN_ANY_ACCESS);

static_assert(IOCTL_COM_PUSH_DATA == 0x2200A0 && IOCTL_COM_PEND_READS_ON == 0x22100C &&
                  IOCTL_COM_PEND_READS_OFF == 0x221010,
              "COM port codes");
