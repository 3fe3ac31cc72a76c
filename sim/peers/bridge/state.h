// What the bridge double's filter driver (its own image, BridgeDouble) and its host-side object share:
// the dispatch table, the records and the requests the filter keeps, under one lock. The state lives in
// the image; the host side reaches it through the image's second export, BridgeDoubleShared.
#pragma once

#include <wdf.h>

#include "sim/peers/bridge_double.h"

#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim::peers::bridge
{

// A request the filter keeps: held until cancelled (due 0) or completed once the host clock reaches
// `due` (interrupt time, 100 ns units).
struct Kept {
    WDFDEVICE device;
    WDFREQUEST request;
    ULONG code;
    ULONGLONG due;
    NTSTATUS status;
    ULONG_PTR information;
};

struct State {
    std::mutex lock;
    std::map<ULONG, BridgeHandler> table;
    NTSTATUS startStatus = STATUS_SUCCESS;
    std::vector<std::string> events;
    std::list<Kept> kept;

    void Record(std::string event)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
    }
    // The table's entry for `code` (a copy, so it runs outside the lock); holding when there is none.
    BridgeHandler Lookup(ULONG code)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = table.find(code);
        if (it != table.end())
            return it->second;
        return [](const BridgeRequest&) { return BridgeAction{BridgeAction::Hold}; };
    }
};

// A code as the records write it: upper-case hex without a prefix.
inline std::string CodeText(ULONG code)
{
    char text[12];
    std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(code));
    return text;
}

} // namespace sim::peers::bridge

// The image's state (exported by name).
extern "C" __attribute__((visibility("default"))) sim::peers::bridge::State* BridgeDoubleShared(void);
