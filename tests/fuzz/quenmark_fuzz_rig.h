// The filter as the Quenmark fuzz targets drive it: loaded, attached above a miniport edge with the
// scripted OS service on top, and its three workers stopped, so that one input is one pass through the
// code under test (the work bits it raises are left unserved).
#pragma once

#include <memory>

#include <host/host.h>
#include <host/loader.h>
#include <host/trace.h>
#include <wpp.h>

#include "filter.h"
#include "fuzz_check.h"
#include "miniport_edge.h"
#include "os_peer.h"

namespace quenmarkfuzz
{

struct Rig {
    peers::FakeMbimHost mbim;
    peers::OsPeer os;
    std::unique_ptr<peers::MiniportEdge> edge;
    PFILTER_MODULE_CONTEXT module = nullptr;
};

// `script` runs on the edge before the binding engine attaches the filter.
template <typename R = Rig, typename Script> R* Start(Script script)
{
    host::Start(host::Config{});
    // No target reads the filter's trace lines: those below warnings are dropped before they are
    // formatted, and the recorder keeps few, so that a full ring soon stops allocating.
    host::TraceSetWppFilter(TRACE_LEVEL_WARNING, ~0u);
    host::TraceSetRingSize(64);
    host::DriverRegisterBuiltin(u"Quenmark", DriverEntry);
    PDRIVER_OBJECT driver = nullptr;
    fuzzcheck::Check(host::DriverLoad(u"Quenmark", &driver) == STATUS_SUCCESS);
    auto* rig = new R;
    rig->edge = std::make_unique<peers::MiniportEdge>(&rig->mbim, &rig->os);
    rig->os.Attach(rig->edge->Edge());
    script(*rig->edge);
    fuzzcheck::Check(host::ndis::BindAttach(rig->edge->Edge(), u"Quenmark") == NDIS_STATUS_SUCCESS);
    rig->module = CurrentModule;
    ModeSyncThreadStop(rig->module);
    ModeSwitchThreadStop(rig->module);
    ConfirmThreadStop(rig->module);
    return rig;
}

template <typename R = Rig> R* Start()
{
    return Start<R>([](peers::MiniportEdge&) {});
}

// Forgets what the peers recorded of an input once its checks are done: the next input's checks need none
// of it, and a run that kept it would grow without end.
inline void EndInput(Rig& rig)
{
    rig.edge->TakeRequests();
    rig.edge->TakeCancels();
    rig.edge->ForgetUnanswered();
    rig.mbim.TakeCommands();
    rig.os.TakeIndications();
    rig.os.TakeCompletions();
}

} // namespace quenmarkfuzz
