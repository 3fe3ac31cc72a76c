// The filter test fixture (see filter_fixture.h).
#include "filter_fixture.h"

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pool.h>

namespace quenmarktest
{

// Counts only allocations of the main image that carry either filter tag. TearDown expects zero,
// so anything the filter leaves after unload shows up here.
size_t FilterAllocations()
{
    size_t count = 0;
    for (const host::PoolAllocation& allocation : host::PoolLiveAllocations(host::ImageMain()))
        if (allocation.tag == FILTER_ALLOC_TAG || allocation.tag == FILTER_REQUEST_TAG)
            count++;
    return count;
}

void FilterTest::SetUp()
{
    // The built-in entry is registered under kService before the load, so the loader can resolve
    // the service by name. `driver` receives the loaded driver object.
    host::DriverRegisterBuiltin(kService, DriverEntry);
    ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(kService, &driver));
}

void FilterTest::TearDown()
{
    // Deferred work is drained while the edge still exists, and the edge is destroyed before the
    // driver unloads.
    host::Quiesce();
    edge.reset();
    Unload();
    EXPECT_EQ(0u, FilterAllocations());
}

NDIS_STATUS FilterTest::Attach(NDIS_MEDIUM medium)
{
    host::ndis::EdgeInfo info;
    info.medium = medium;
    edge = std::make_unique<peers::MiniportEdge>(translate ? &mbim : nullptr, &os, info);
    os.Attach(edge->Edge());
    NDIS_STATUS status = host::ndis::BindAttach(edge->Edge(), kService);
    // CurrentModule stays null if the attach failed, so later fixture calls that dereference
    // `module` need a successful Attach.
    module = CurrentModule;
    // All three workers are stopped right after attach, before any test request, so nothing but
    // the test consumes SwitchBits.
    if (module != nullptr && !workers) {
        ModeSyncThreadStop(module);
        ModeSwitchThreadStop(module);
        ConfirmThreadStop(module);
    }
    return status;
}

void FilterTest::Settle(ULONG workingMode)
{
    // Sets the fields directly instead of running a real synchronisation, then lets the filter
    // apply and publish the mode.
    module->SyncInProgress = 0;
    module->InitialSyncPending = 0;
    module->ModeFlags = MODE_FLAGS_TARGET;
    FilterSetWorkingMode(module, workingMode);
}

void FilterTest::Unload()
{
    // Unload can run twice, from a test and again from TearDown, because it checks whether the
    // driver is still loaded.
    if (host::DriverFind(kService) != nullptr)
        host::DriverUnload(kService);
    module = nullptr;
}

} // namespace quenmarktest
