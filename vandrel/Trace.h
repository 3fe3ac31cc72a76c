// The COM port driver's trace flags.
#pragma once

// Defines one WPP control GUID with three flag bits; each trace call names one, as the
// dropped-push warning names TRACE_QUEUE.
#define WPP_CONTROL_GUIDS                                                                                    \
    WPP_DEFINE_CONTROL_GUID(VandrelTraceGuid, (3d6b2f4e, 8a1c, 4e57, 9c20, 5b7e1d3a4f86),                    \
                            WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_DEVICE)                        \
                                WPP_DEFINE_BIT(TRACE_QUEUE))

#include <wpp.h>
