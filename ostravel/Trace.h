// The bridge driver's trace flags.
#pragma once

// Declares the driver's WPP trace provider and its three flag bits, which TraceEvents calls name
// to choose a trace area.
#define WPP_CONTROL_GUIDS                                                                                  \
    WPP_DEFINE_CONTROL_GUID(OstravelTraceGuid, (8c1e0a8e, 4b57, 4d0e, 9b61, 2f4c6d1a5e73),                 \
                            WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_QUEUE) WPP_DEFINE_BIT(TRACE_CALLBACK))

#include <wpp.h>
