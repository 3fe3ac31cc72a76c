// The current device and its queries, QueueCallback's one-shot work items, and the DMA-enabler callbacks.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/pnp.h>
#include <host/trace.h>
#include <host/verifier.h>

#include <cstring>
#include <vector>

#include "CurrentDevice.h"
#include "QueueCallback.h"
#include "device_fixture.h"
#include "host_test.h"

namespace
{

using taluvotest::DeviceTest;

// The fixture's add passed this device in and so made it current; a query with nullptr only reads
// it. The loop tries states 0, 3, 7, 8 and 9, each with and without a pending reset.
TEST_F(DeviceTest, ResetInProgressFollowsTheDeviceStateAndThePendingReset)
{
    EXPECT_EQ(Device(), IpcGetCurrentDevice(nullptr));
    struct Case {
        ULONG state;
        bool inProgress; // without a pending reset
    };
    // States 7, 8 and 9 count as a reset in progress on their own, while 0 and 3 count only
    // through the pending flag. For example, state 3 with ResetPending TRUE expects TRUE, and
    // state 3 with FALSE expects FALSE.
    const Case cases[] = {{0, false}, {3, false}, {7, true}, {8, true}, {9, true}};
    for (const Case& c : cases)
        for (BOOLEAN pending : {FALSE, TRUE}) {
            // Both fields are written on every pass, so no case depends on the one before it.
            Context()->DeviceState = c.state;
            Context()->ResetPending = pending;
            EXPECT_EQ(pending, Mbb_IsResetPending());
            EXPECT_EQ(c.inProgress || pending, Mbb_IsResetInProgress() != FALSE)
                << c.state << " " << int(pending);
        }
    // The plain fixture never binds MbbCx, so this flag reads FALSE until the test sets it by
    // hand.
    EXPECT_FALSE(Mbb_IsMbbCxInitialized());
    Context()->MbbCxBound = TRUE;
    EXPECT_TRUE(Mbb_IsMbbCxInitialized());
}

TEST_F(DeviceTest, ADepartingDeviceStopsBeingCurrentAndTheQueriesAnswerNo)
{
    // Every flag is set to its yes value first, so the FALSE answers below can come only from
    // there being no current device.
    Context()->DeviceState = 9;
    Context()->ResetPending = TRUE;
    Context()->MbbCxBound = TRUE;
    // Another device going leaves this one current.
    IpcForgetCurrentDevice(reinterpret_cast<WDFDEVICE>(Context()));
    EXPECT_EQ(Device(), IpcGetCurrentDevice(nullptr));
    IpcForgetCurrentDevice(Device());
    EXPECT_EQ(nullptr, IpcGetCurrentDevice(nullptr));
    EXPECT_FALSE(Mbb_IsResetPending());
    EXPECT_FALSE(Mbb_IsResetInProgress());
    EXPECT_FALSE(Mbb_IsMbbCxInitialized());
    // A DMA enabler brought back while no device is current touches no device.
    Context()->IsPowerPolicyIdle = TRUE;
    // With no current device the enable callback still succeeds, and the idle flag it would clear
    // stays set.
    EXPECT_EQ(STATUS_SUCCESS, Mbb_EvtWdfDmaEnablerEnable(nullptr));
    EXPECT_TRUE(Context()->IsPowerPolicyIdle);
    // Makes the device current again, as its add left it, for the rest of the fixture.
    IpcGetCurrentDevice(Device());
}

// One record for each callback run; the bytes are copied at the time of the call, so a later write
// to the argument cannot change them.
struct Call {
    PVOID argument;
    KIRQL irql;
    std::vector<UCHAR> bytes; // the first bytes at the argument
    WDFWORKITEM item;         // by copy: the work item that carried it
};
std::vector<Call> g_calls;

void Record(PVOID argument)
{
    // Every argument in these tests is a 4-byte array, so reading 4 bytes stays in bounds even
    // when QueueCallback was given a larger size.
    Call call{argument, KeGetCurrentIrql(), std::vector<UCHAR>((UCHAR*)argument, (UCHAR*)argument + 4),
              nullptr};
    g_calls.push_back(call);
}

void RecordCopy(PVOID argument)
{
    Record(argument);
    // In a by-copy call the argument points into the ArgumentArea of a WORKER_ITEM_CONTEXT.
    // CONTAINING_RECORD steps back to that context, and its owning object is the work item. This
    // is only valid for by-copy calls.
    auto* context = CONTAINING_RECORD(argument, WORKER_ITEM_CONTEXT, ArgumentArea);
    g_calls.back().item = static_cast<WDFWORKITEM>(WdfObjectContextGetObject(context));
}

// Each test sees only its own calls.
class QueueCallbackTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // g_calls is global and outlives each test, so it is emptied after the base set-up.
        g_calls.clear();
    }
};

TEST_F(QueueCallbackTest, ByReferenceHandsThePointerOnOnce)
{
    UCHAR argument[4] = {1, 2, 3, 4};
    // With 1 in the fifth argument the callback receives the same address, so nothing is copied.
    ASSERT_EQ(STATUS_SUCCESS, QueueCallback(Device(), Record, argument, 8, 1, 0));
    host::Quiesce();
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(argument, g_calls[0].argument);
    EXPECT_EQ(PASSIVE_LEVEL, g_calls[0].irql);
    // A second drain adds no call, which shows the work item runs only once.
    host::Quiesce();
    EXPECT_EQ(1u, g_calls.size());
}

TEST_F(QueueCallbackTest, ByCopyKeepsItsOwnBytesAndGoesAfterItsRun)
{
    UCHAR argument[4] = {1, 2, 3, 4};
    ASSERT_EQ(STATUS_SUCCESS, QueueCallback(Device(), RecordCopy, argument, sizeof(argument), 0, 0));
    // If the callback read the caller's memory when it ran, it would see 0xEE rather than 1, 2, 3,
    // 4.
    memset(argument, 0xEE, sizeof(argument)); // before the work item runs
    host::Quiesce();
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_NE(argument, g_calls[0].argument);
    EXPECT_EQ((std::vector<UCHAR>{1, 2, 3, 4}), g_calls[0].bytes);
    // The host reports the stale handle as an invalid parameter, and this expectation absorbs that
    // report.
    hosttest::ExpectReport expect(host::Check::InvalidParameter);
    EXPECT_EQ(nullptr, WdfWorkItemGetParentObject(g_calls[0].item)); // deleted after its run
}

TEST_F(QueueCallbackTest, RaisesTheLevelForTheCallOnly)
{
    UCHAR argument[4] = {};
    // The last argument is the level the callback runs at. The check after the run shows it is
    // restored.
    ASSERT_EQ(STATUS_SUCCESS, QueueCallback(Device(), Record, argument, 8, 1, DISPATCH_LEVEL));
    host::Quiesce(); // a level left raised would be reported when the work item returns
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(DISPATCH_LEVEL, g_calls[0].irql);
}

TEST_F(QueueCallbackTest, ThatCannotMakeItsWorkItemRunsNothing)
{
    UCHAR argument[4] = {};
    // A null device fails with STATUS_INVALID_PARAMETER and queues nothing to run.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, QueueCallback(nullptr, Record, argument, 8, 1, 0));
    host::Quiesce();
    EXPECT_TRUE(g_calls.empty());
}

class DmaDeviceTest : public DeviceTest
{
  protected:
    // The only change from the base fixture: the add creates a DMA enabler with the modem's enable
    // and disable callbacks.
    bool WithDmaEnabler() const override { return true; }
};

TEST_F(DmaDeviceTest, EnablingDmaOnTheWayBackToD0ClearsTheIdleFlag)
{
    // The disable on the way to sleep leaves the flag set, and only the enable on resume clears
    // it.
    Context()->IsPowerPolicyIdle = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemSleeping3));
    EXPECT_TRUE(Context()->IsPowerPolicyIdle);
    EXPECT_FALSE(host::TraceFind("DMA enabler disable").empty());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    EXPECT_FALSE(Context()->IsPowerPolicyIdle);
    EXPECT_FALSE(host::TraceFind("DMA enabler enable").empty());
}

} // namespace
