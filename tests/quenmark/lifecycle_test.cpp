// Registration, attach with its undo, restart and pause, power events, pre-detach at removal and detach.
#include "filter_fixture.h"
#include "host_test.h"

#include <host/host.h>
#include <host/io.h>
#include <host/loader.h>
#include <host/pool.h>
#include <host/sync.h>
#include <windows.h>

using namespace quenmarktest;

namespace
{

// Base for the request ids the OS peer issues; tests add small offsets to it so each request in a
// test, or in each case of a loop, has its own id (e.g. kOsId + 1 for the second query).
constexpr ULONG64 kOsId = 0x1001;

class LifecycleTest : public FilterTest
{
};

TEST_F(LifecycleTest, AttachAcceptsOnlyEthernetWanAndWirelessWanAndLeavesNothingBehindOtherwise)
{
    // Set before the loop, so every Attach below runs with it on; the worker checks further down
    // depend on it.
    workers = true;
    const struct {
        NDIS_MEDIUM medium;
        NDIS_STATUS expected;
    } cases[] = {
        {NdisMedium802_3, NDIS_STATUS_SUCCESS}, {NdisMediumWan, NDIS_STATUS_SUCCESS},
        {NdisMediumWirelessWan, NDIS_STATUS_SUCCESS}, {NdisMedium802_5, NDIS_STATUS_INVALID_PARAMETER},
        {NdisMediumNative802_11, NDIS_STATUS_INVALID_PARAMETER}, {NdisMediumIP, NDIS_STATUS_INVALID_PARAMETER},
    };
    // Each medium gets its own attach; edge is reset at the end of every pass, so the next case
    // starts with nothing bound and the allocation count back at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.medium);
        EXPECT_EQ(c.expected, Attach(c.medium));
        bool attached = c.expected == NDIS_STATUS_SUCCESS;
        // The fixture's module pointer is set only by a successful attach, so a rejected medium
        // must leave it null.
        EXPECT_EQ(attached, module != nullptr);
        if (attached) {
            // After a successful attach all three worker threads report Running as 1.
            for (const WORKER_THREAD* worker : {&module->SyncWorker, &module->SwitchWorker, &module->ConfirmWorker})
                EXPECT_EQ(1, worker->Running);
        }
        // An accepted module stays Paused until a restart; a rejected medium leaves no binding at
        // all (None).
        EXPECT_EQ(attached ? host::ndis::ModuleState::Paused : host::ndis::ModuleState::None,
                  host::ndis::BindState(edge->Edge()));
        edge.reset();
        // Whether the attach succeeded or not, tearing the edge down leaves FilterAllocations at
        // zero.
        EXPECT_EQ(0u, FilterAllocations());
    }
}

TEST_F(LifecycleTest, AnAttachedModuleIsPausedRestrictedPublishedTwoAndWaitsForTheFirstWwanOid)
{
    workers = true;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    EXPECT_EQ(ULONG(FILTER_STATE_PAUSED), module->State);
    EXPECT_EQ(ULONG(WORKING_MODE_RESTRICTED), module->WorkingMode);
    EXPECT_EQ(2u, module->PublishedMode);
    EXPECT_EQ(ULONG(MODE_FLAGS_TARGET), module->ModeFlags);
    EXPECT_EQ(1, module->SyncInProgress);
    EXPECT_EQ(ISDR_CHANNEL_NONE, module->IsdrChannel);
    EXPECT_EQ(2u, module->SlotIndex);
    EXPECT_EQ(ULONG64(OID_CACHE_ENTRIES), module->OidCacheCount);
    // Advancing by zero runs work already due without moving the clock; afterwards the only
    // pending sync bit is the query bit, and no command has gone to the modem yet.
    host::ClockAdvance(0);
    EXPECT_EQ(LONG(SYNC_EVT_QUERY_PCIOT), module->SyncBits);
    EXPECT_TRUE(mbim.Commands().empty()); // nothing is asked of the modem yet

    // A non-WWAN OID passes; the first WWAN OID is held and releases the sync.
    peers::MiniportEdge::Rule rule;
    // The scripted responder answers link speed with 4 bytes, so this non-WWAN query goes down to
    // the edge and completes there, even though the sync is in progress.
    rule.bytes = 4;
    edge->Script(OID_GEN_LINK_SPEED, rule);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_GEN_LINK_SPEED, 8, kOsId));
    ASSERT_TRUE(os.CompletionOf(kOsId));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.CompletionOf(kOsId)->status);
    // A WWAN OID is not passed down while the sync runs: it is held in ParkedRequest, and holding
    // it lets the sync send its first AT command, while the held request itself stays uncompleted.
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId + 1));
    EXPECT_EQ(os.Request(kOsId + 1), module->ParkedRequest);
    host::ClockAdvance(0);
    std::vector<peers::MbimCommand> commands = mbim.Commands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(std::string("AT+GTPCTH2M=0,0,0\r\n"), std::string(commands[0].data.begin(), commands[0].data.end()));
    EXPECT_FALSE(os.CompletionOf(kOsId + 1));
}

TEST_F(LifecycleTest, EachFailingAttachStepIsUndone)
{
    // Each case arms one injected failure for a different attach step and expects Attach to return
    // exactly the status that failure produces, e.g. STATUS_NO_MEMORY for the confirm worker, so
    // the failure is passed through unchanged.
    const struct {
        const char* step;
        std::function<void()> arm;
        NDIS_STATUS expected;
    } cases[] = {
        {"context", [] { host::PoolFailTag(FILTER_ALLOC_TAG, 1); }, NDIS_STATUS_RESOURCES},
        {"cache", [] { host::PoolFailTag(FILTER_ALLOC_TAG, 1, 1); }, NDIS_STATUS_RESOURCES},
        {"sync worker", [] { host::FailNextSystemThreads(1, STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"switch worker", [] { host::FailNextSystemThreads(1, STATUS_UNSUCCESSFUL, 1); }, STATUS_UNSUCCESSFUL},
        {"confirm worker", [] { host::FailNextSystemThreads(1, STATUS_NO_MEMORY, 2); }, STATUS_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        c.arm();
        EXPECT_EQ(c.expected, Attach());
        // Injection is cleared right after the attach, so neither the teardown nor the next case
        // is affected by a leftover failure.
        host::PoolFailTagClear(FILTER_ALLOC_TAG);
        host::FailNextSystemThreads(0, STATUS_SUCCESS);
        // After a failed step the module pointer must be null and no tagged allocation may remain,
        // so every step already done was undone.
        EXPECT_EQ(nullptr, module);
        EXPECT_EQ(0u, FilterAllocations());
        edge.reset();
    }
    // The registry callback was registered and dropped again: a later module gets its own.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    // A nonzero cookie shows the registry callback registers again for a new module after the
    // failed attempts.
    EXPECT_NE(0, module->RegistryCookie.QuadPart);
}

TEST_F(LifecycleTest, RestartRunsThePausedModuleAndPauseStopsIt)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    // Restart moves the paused module to running, both in its own State and in the binding; pause
    // brings it back.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host::ndis::BindRestart(edge->Edge()));
    EXPECT_EQ(ULONG(FILTER_STATE_RUNNING), module->State);
    EXPECT_EQ(host::ndis::ModuleState::Running, host::ndis::BindState(edge->Edge()));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, host::ndis::BindPause(edge->Edge()));
    EXPECT_EQ(ULONG(FILTER_STATE_PAUSED), module->State);
    // FilterSetOptions rejects a null driver handle and accepts the registered one.
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, FilterSetOptions(nullptr, driver));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, FilterSetOptions(FilterDriverHandle, driver));
}

TEST_F(LifecycleTest, PowerEventsFollowTheResyncRules)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    // The very first event never resyncs, even D0 after nothing.
    Settle(WORKING_MODE_NORMAL);
    module->SyncBits = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.SetPower(NdisDeviceStateD0));
    EXPECT_EQ(0, module->SyncInProgress);
    // The first event only clears FirstPowerEvent; it starts no sync even though it is D0.
    EXPECT_EQ(0, module->FirstPowerEvent);

    // D3 publishes the restricted mode; D0 after it resyncs.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.SetPower(NdisDeviceStateD3));
    EXPECT_EQ(ULONG(WORKING_MODE_RESTRICTED), module->WorkingMode);
    EXPECT_EQ(2u, module->PublishedMode);
    EXPECT_EQ(0, module->SyncInProgress);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.SetPower(NdisDeviceStateD0));
    EXPECT_EQ(1, module->SyncInProgress);
    EXPECT_EQ(LONG(SYNC_EVT_QUERY_PCIOT), module->SyncBits);

    // D0 after D2 while a sync runs, or with the modem not a target, does not start another one.
    const struct {
        UCHAR syncing;
        ULONG flags;
    } cases[] = {{1, MODE_FLAGS_TARGET}, {0, MODE_FLAG_PCIOT}};
    for (const auto& c : cases) {
        module->SyncBits = 0;
        module->SyncInProgress = c.syncing;
        module->ModeFlags = c.flags;
        os.SetPower(NdisDeviceStateD2);
        os.SetPower(NdisDeviceStateD0);
        EXPECT_EQ(0, module->SyncBits);
        // Even without a resync, LastPowerState still records the last D0.
        EXPECT_EQ(ULONG(NdisDeviceStateD0), module->LastPowerState);
    }
}

TEST_F(LifecycleTest, RemovalTellsTheModemAndWaitsForTheNormalModeAtMostThirtyPolls)
{
    // The modem never answers here: the uninstall event is retried while the detach polls each second.
    const struct {
        const char* name;
        ULONG modeAtPoll; // the poll that first sees the normal mode (0: never)
        LONGLONG polls;
    } cases[] = {{"already normal", 1, 1}, {"after five polls", 5, 5}, {"never", 0, 30}};
    workers = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends by unloading the driver, so the next case loads it again before
        // attaching.
        if (driver == nullptr) {
            ASSERT_EQ(STATUS_SUCCESS, host::DriverLoad(kService, &driver));
        }
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
        // A request held by the synchronisation is cancelled first.
        ULONG64 id = kOsId + ULONG64(c.polls);
        EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(1), id));
        // The context is kept in a local for the helper thread, which writes the mode while the
        // unload is running.
        PFILTER_MODULE_CONTEXT removed = module;
        HANDLE switcher = nullptr;
        LONGLONG start = host::ClockNow();
        // With modeAtPoll 1 the mode is already normal before the unload starts, so the first poll
        // ends the wait.
        if (c.modeAtPoll == 1)
            WriteULongRelease(&removed->WorkingMode, WORKING_MODE_NORMAL);
        else if (c.modeAtPoll != 0)
            switcher = hosttest::StartThread([&c, removed] {
                Sleep(c.modeAtPoll * 1000 - 500);
                WriteULongRelease(&removed->WorkingMode, WORKING_MODE_NORMAL);
            });
        EXPECT_EQ(0, host::DriverUnload(kService));
        driver = nullptr;
        if (switcher != nullptr)
            hosttest::JoinThread(switcher);
        // The detach waited for the polls, and then for the passes in progress of the sync and switch
        // workers, stopped one after the other (each at most an answer window and a retry's sleep).
        LONGLONG waited = host::ClockNow() - start;
        // One poll is 10,000,000 clock units (one second): the wait is at least polls seconds and
        // at most six more, e.g. 30 to 36 s for "never".
        EXPECT_GE(waited, c.polls * 10'000'000);
        EXPECT_LE(waited, (c.polls + 6) * 10'000'000);
        ASSERT_TRUE(os.CompletionOf(id));
        EXPECT_EQ(STATUS_CANCELLED, os.CompletionOf(id)->status);
        // value_or(9) makes a missing registry value fail the check instead of passing it.
        EXPECT_EQ(1u, hosttest::RegistryDword(FILTER_REGISTRY_KEY_PATH, FILTER_VALUE_UNINSTALL).value_or(9));
        size_t uninstalls = 0;
        for (const peers::MbimCommand& command : mbim.Commands())
            uninstalls += std::string(command.data.begin(), command.data.end()) == "AT+GTPCTH2M=2,1,2\r\n";
        EXPECT_GE(uninstalls, 1u);
        edge.reset();
    }
}

TEST_F(LifecycleTest, APlainDetachCancelsWhatTheModuleStillHolds)
{
    // Two cases: a request held for an answer from the OID cache, and one held for the switch.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "held for an answer from the cache" : "held for the switch");
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
        Settle(WORKING_MODE_RESTRICTED);
        ULONG64 id = kOsId + (cached ? 1 : 0);
        if (cached) {
            NDIS_WWAN_RADIO_STATE radio{};
            NDIS_STATUS_INDICATION indication{};
            indication.StatusCode = NDIS_STATUS_WWAN_RADIO_STATE;
            indication.StatusBuffer = &radio;
            indication.StatusBufferSize = sizeof(radio);
            // With a radio-state entry stored in the cache, the radio-state query in the
            // restricted mode is held in ParkedCacheQuery rather than completed at once.
            ASSERT_TRUE(OidCacheStore(module, &indication));
            EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_RADIO_STATE, sizeof(radio), id));
            EXPECT_NE(nullptr, module->ParkedCacheQuery);
        } else {
            EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), id));
            EXPECT_NE(nullptr, module->ParkedRequest);
        }
        os.Remove(); // the emulation reports a module that detaches still holding an OS request
        EXPECT_EQ(host::ndis::ModuleState::None, host::ndis::BindState(edge->Edge()));
        ASSERT_TRUE(os.CompletionOf(id));
        EXPECT_EQ(STATUS_CANCELLED, os.CompletionOf(id)->status);
        // Detach also clears CurrentModule.
        EXPECT_EQ(nullptr, CurrentModule);
        edge.reset();
    }
}

TEST_F(LifecycleTest, TheDataPathPassThroughsCountWhatIsOutstanding)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    // A chain of three lists: the sent chain counts 3, and completing the chain from lists[1]
    // takes back 2, leaving 1 outstanding.
    NET_BUFFER_LIST lists[3] = {};
    lists[0].Next = &lists[1];
    lists[1].Next = &lists[2];
    FilterSendNetBufferLists(module, lists, 0, 0);
    FilterSendNetBufferListsComplete(module, &lists[1], 0);
    EXPECT_EQ(1, module->OutstandingSends);
    KIRQL old;
    // IRQL is raised to DISPATCH_LEVEL to match the dispatch-level flags passed to the receive and
    // return handlers.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    FilterReceiveNetBufferLists(module, lists, 0, 3, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    EXPECT_EQ(3, module->OutstandingRcvs);
    // Returning the whole three-list chain brings OutstandingRcvs from 3 back to 0.
    FilterReturnNetBufferLists(module, lists, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(0, module->OutstandingRcvs);
    // The edge counts calls, not lists: each chain passes through once in each direction.
    host::ndis::DataPathCounts counts = host::ndis::EdgeDataPath(edge->Edge());
    EXPECT_EQ(1u, counts.sends);
    EXPECT_EQ(1u, counts.sendCompletes);
    EXPECT_EQ(1u, counts.receives);
    EXPECT_EQ(1u, counts.returns);
}

} // namespace
