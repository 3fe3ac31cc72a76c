// Stub net devices for the session binding: each records its opens, closes and transmits and opens with
// a scripted result. Shared by the binding's unit tests and its fuzz target, with the check of the
// session table's invariant.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "IpcNet.h"
#include "PortFunction.h"
#include "dpmaif.h"
#include "skbuff.h"

namespace taluvotest
{

struct StubNetDevice {
    struct net_device dev = {};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> sent{0};
    int openResult = 0;
};

// "open N" and "close N" in the order the stubs were called, and "bad request N" for a transmit whose
// request is not a fresh one with header word 1 (transmits are only counted: they may run for long).
inline std::mutex g_stubLock;
inline std::vector<std::string> g_stubCalls;

inline StubNetDevice* StubOf(struct net_device* Dev)
{
    return static_cast<StubNetDevice*>(Dev->priv);
}

inline void RecordStubCall(const char* What, struct net_device* Dev)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%s %u", What, Dev->index);
    std::lock_guard<std::mutex> guard(g_stubLock);
    g_stubCalls.emplace_back(text);
}

inline int StubOpen(struct net_device* Dev)
{
    StubOf(Dev)->opens++;
    RecordStubCall("open", Dev);
    return StubOf(Dev)->openResult;
}

inline int StubClose(struct net_device* Dev)
{
    StubOf(Dev)->closes++;
    RecordStubCall("close", Dev);
    return 0;
}

// Takes the chain as sent: the test owns the skbs.
inline int StubXmit(struct sk_buff*, struct net_device* Dev, struct ccmni_tx_request* Request)
{
    StubOf(Dev)->sent++;
    if (Request->header_word != 1 || Request->packets != 0 || Request->returned != nullptr)
        RecordStubCall("bad request", Dev);
    return 0;
}

inline const struct net_device_ops kStubOps = {StubOpen, StubClose, StubXmit};

template <size_t N> struct StubNetDevices {
    std::array<StubNetDevice, N> stubs;

    StubNetDevices()
    {
        for (size_t i = 0; i < N; i++) {
            struct net_device& dev = stubs[i].dev;
            std::snprintf(dev.name, sizeof(dev.name), "stub%zu", i);
            dev.index = (u32)i;
            dev.priv = &stubs[i];
            dev.netdev_ops = &kStubOps;
        }
        std::lock_guard<std::mutex> guard(g_stubLock);
        g_stubCalls.clear();
    }

    struct net_device* operator[](size_t i) { return &stubs[i].dev; }

    // Registers all as net links; the first failure's result.
    int AddAll()
    {
        for (StubNetDevice& stub : stubs)
            if (int r = IpcNetAdd(&stub.dev); r != 0)
                return r;
        return 0;
    }

    void RemoveAll()
    {
        for (StubNetDevice& stub : stubs)
            if (stub.dev.link_entry != nullptr)
                IpcNetRemove(&stub.dev);
    }

    PIPC_PORT_FUNCTION Entry() { return stubs[0].dev.link_entry; }
    PIPC_SESSION_TABLE Table()
    {
        PIPC_PORT_FUNCTION entry = Entry();
        return entry != nullptr ? static_cast<PIPC_SESSION_TABLE>(entry->Sio) : nullptr;
    }

    std::vector<int> Sent()
    {
        std::vector<int> sent;
        for (StubNetDevice& stub : stubs)
            sent.push_back(stub.sent.load());
        return sent;
    }

    static std::vector<std::string> TakeCalls()
    {
        std::lock_guard<std::mutex> guard(g_stubLock);
        std::vector<std::string> calls;
        calls.swap(g_stubCalls);
        return calls;
    }
};

// A session slot holds nothing or the record of the link of the same index bound to that session;
// a link bound to a session is in that session's slot. Empty when that holds, else what breaks it.
inline std::string SessionTableFault(const IPC_SESSION_TABLE* Table)
{
    for (ULONG s = 0; s < IPC_SESSION_SLOTS; s++) {
        PIPC_LINK_RECORD link = Table->Sessions[s];
        if (link == nullptr)
            continue;
        if (s >= IPC_LINK_SLOTS || Table->Links[s] != link)
            return "session " + std::to_string(s) + " holds another link's record";
        if (link->SessionId != s)
            return "session " + std::to_string(s) + " holds a record bound to " + std::to_string(link->SessionId);
    }
    for (ULONG k = 0; k < IPC_LINK_SLOTS; k++) {
        PIPC_LINK_RECORD link = Table->Links[k];
        if (link == nullptr)
            continue;
        if (link->LinkIndex != k)
            return "link " + std::to_string(k) + " holds index " + std::to_string(link->LinkIndex);
        if (link->SessionId < IPC_SESSION_BOUND_LIMIT &&
            (link->SessionId >= IPC_SESSION_SLOTS || Table->Sessions[link->SessionId] != link))
            return "link " + std::to_string(k) + " bound to " + std::to_string(link->SessionId) + " outside its slot";
    }
    return {};
}

} // namespace taluvotest
