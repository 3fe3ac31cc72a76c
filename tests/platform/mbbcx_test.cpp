// The mobile-broadband class extension with a driver linked into the test: validation of the binding
// calls, completion exactly once from any thread, and receives on the class extension's own thread, one
// per notice, in order.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/pnp.h>
#include <mbbcx.h>

#include "host_test.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace
{

// Instance path that Add creates and that TearDown and every lookup use, so each test works with
// the one device of this hardware ID.
constexpr std::u16string_view kInstance = u"TEST\\MBBUNIT\\0";
// One millisecond in host-time units of 100 nanoseconds, so 100 * kMs is 100 ms.
constexpr LONGLONG kMs = 10000;

// What the driver does around WdfDeviceCreate in its device add, set by each test.
std::function<NTSTATUS(PWDFDEVICE_INIT)> g_beforeCreate;
std::function<NTSTATUS(WDFDEVICE)> g_afterCreate;
// Send and Receive forward to these, so each test installs its own behavior. A test must set the
// one it triggers before it fires, because calling an empty std::function throws.
std::function<void(WDFDEVICE, MBBREQUEST)> g_send;
std::function<void(WDFDEVICE, MBBREQUEST)> g_receive;

// A plain function for MBB_DEVICE_CONFIG_INIT. It cannot capture state, so the per-test lambda
// lives in g_send.
void Send(WDFDEVICE device, MBBREQUEST request)
{
    g_send(device, request);
}
void Receive(WDFDEVICE device, MBBREQUEST request)
{
    g_receive(device, request);
}
// How many times SessionData completes each buffer. At 2 the second completion is a duplicate. The
// value is global, so a test that raises it sets it back to 1.
int g_sessionDataCompletions = 1;
// Completes the buffer synchronously inside the callback, before MbbSendSessionData returns to its
// caller.
void SessionData(WDFDEVICE, DSS_SESSION_ID, WDFMEMORY data)
{
    for (int i = 0; i < g_sessionDataCompletions; ++i)
        MbbDeviceSendDeviceServiceSessionDataComplete(data, STATUS_SUCCESS);
}
// No adapter is made here; this only fills the callback slot that the config requires.
NTSTATUS CreateAdapter(WDFDEVICE, NETADAPTER_INIT*)
{
    return STATUS_NOT_SUPPORTED;
}

// Runs g_beforeCreate on the init and returns at once if it fails. Otherwise it creates the device
// and runs g_afterCreate on it, so the add's status is that of whichever step fails first.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    NTSTATUS status = g_beforeCreate(init);
    if (!NT_SUCCESS(status))
        return status;
    WDFDEVICE device;
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    return NT_SUCCESS(status) ? g_afterCreate(device) : status;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// NetDeviceInitConfig must come first: the second case calls MbbDeviceInitConfig alone and expects
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS ConfigureInit(PWDFDEVICE_INIT init)
{
    NTSTATUS status = NetDeviceInitConfig(init);
    return NT_SUCCESS(status) ? MbbDeviceInitConfig(init) : status;
}

// A config with all four callbacks set. Cases copy it and break one field to check that
// MbbDeviceInitialize validates it.
MBB_DEVICE_CONFIG Config()
{
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, Send, Receive, SessionData, CreateAdapter);
    return config;
}

NTSTATUS Bind(WDFDEVICE device)
{
    MBB_DEVICE_CONFIG config = Config();
    NTSTATUS status = MbbDeviceInitialize(device, &config);
    // A maximum fragment size of 64, the smallest value the fifth case accepts, since 63 is
    // rejected. The receive test later sees a receive capacity of 64 until it sets 200.
    MBB_DEVICE_MBIM_PARAMETERS parameters = {sizeof(parameters), 0, 0, 64};
    return NT_SUCCESS(status) ? MbbDeviceSetMbimParameters(device, &parameters) : status;
}

class MbbCxTest : public ::testing::Test
{
  protected:
    // Registers the linked-in driver and installs it for the hardware ID. It resets the hooks to
    // the default binding, so a test gets a bound device unless it replaces them.
    void SetUp() override
    {
        host::DriverRegisterBuiltin(u"MbbUnit", Entry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(u"TEST\\MBBUNIT", u"MbbUnit"));
        g_beforeCreate = ConfigureInit;
        g_afterCreate = Bind;
    }

    // Removes the device only if the test left it present, then lets pending host work finish.
    void TearDown() override
    {
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
    }

    static NTSTATUS Add() { return host::PnpAddDevice({std::u16string(kInstance), {u"TEST\\MBBUNIT"}, {}}); }
};

TEST_F(MbbCxTest, BindingCallsAreValidated)
{
    std::vector<NTSTATUS> seen;
    // Collects each binding call's status in order. It returns STATUS_SUCCESS whatever it saw, so
    // the add itself succeeds even when a recorded call fails, and each case can expect Add to
    // succeed.
    auto record = [&](NTSTATUS status) {
        seen.push_back(status);
        return STATUS_SUCCESS;
    };
    struct Case {
        const char* what;
        std::function<NTSTATUS(PWDFDEVICE_INIT)> before;
        std::function<NTSTATUS(WDFDEVICE)> after;
        std::vector<NTSTATUS> expected;
    };
    // Fragment size 2048. In the fourth case SetMbimParameters is still rejected, because the init
    // was never configured.
    MBB_DEVICE_MBIM_PARAMETERS parameters = {sizeof(parameters), 0, 0, 2048};
    const Case cases[] = {
        {"bound, then the next add without the network-adapter init",
         [&](PWDFDEVICE_INIT init) { return record(ConfigureInit(init)); }, [&](WDFDEVICE device) { return record(Bind(device)); },
         {STATUS_SUCCESS, STATUS_SUCCESS}},
        {"mobile-broadband init before the network-adapter one",
         [&](PWDFDEVICE_INIT init) { return record(MbbDeviceInitConfig(init)); }, [](WDFDEVICE) { return STATUS_SUCCESS; },
         {STATUS_INVALID_DEVICE_STATE}},
        {"wrong size, missing callback, then a good config and a second call", ConfigureInit,
         [&](WDFDEVICE device) {
             MBB_DEVICE_CONFIG config = Config();
             config.Size -= 1;
             record(MbbDeviceInitialize(device, &config));
             config = Config();
             config.EvtMbbDeviceReceiveMbimFragment = nullptr;
             record(MbbDeviceInitialize(device, &config));
             record(MbbDeviceInitialize(device, nullptr));
             config = Config();
             record(MbbDeviceInitialize(device, &config));
             return record(MbbDeviceInitialize(device, &config));
         },
         {STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_SUCCESS,
          STATUS_INVALID_DEVICE_STATE}},
        {"init not configured", [](PWDFDEVICE_INIT) { return STATUS_SUCCESS; },
         [&](WDFDEVICE device) {
             MBB_DEVICE_CONFIG config = Config();
             record(MbbDeviceInitialize(device, &config));
             return record(MbbDeviceSetMbimParameters(device, &parameters));
         },
         {STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE}},
        {"parameters and wake capabilities", ConfigureInit,
         [&](WDFDEVICE device) {
             MBB_DEVICE_CONFIG config = Config();
             record(MbbDeviceInitialize(device, &config));
             MBB_DEVICE_MBIM_PARAMETERS p = parameters;
             p.Size = 12;
             record(MbbDeviceSetMbimParameters(device, &p));
             p = parameters;
             p.MaximumFragmentSize = 63;
             record(MbbDeviceSetMbimParameters(device, &p));
             p.MaximumFragmentSize = 64;
             record(MbbDeviceSetMbimParameters(device, &p));
             MBB_DEVICE_WAKE_CAPABILITIES wake;
             MBB_DEVICE_WAKE_CAPABILITIES_INIT(&wake);
             wake.SmsReceive = TRUE;
             record(MbbDeviceSetWakeCapabilities(device, &wake));
             wake.Size = 4;
             return record(MbbDeviceSetWakeCapabilities(device, &wake));
         },
         {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_SUCCESS, STATUS_SUCCESS,
          STATUS_INVALID_PARAMETER}},
    };
    // Every case adds and removes the same instance, so each add sees a freshly created device.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        g_beforeCreate = c.before;
        g_afterCreate = c.after;
        EXPECT_EQ(STATUS_SUCCESS, Add());
        EXPECT_EQ(c.expected, seen);
        if (WDFDEVICE device = host::MbbFindDevice(kInstance)) {
            std::optional<host::MbbParameters> p = host::MbbQueryParameters(device);
            std::optional<host::MbbWakeCapabilities> wake = host::MbbQueryWakeCapabilities(device);
            // Checked only when both queries return a value. The stored values must be the
            // accepted 64 and SMS receive, so rejected calls changed nothing.
            if (p && wake) {
                EXPECT_EQ(64u, p->maximumFragmentSize);
                EXPECT_TRUE(wake->smsReceive);
                EXPECT_FALSE(wake->packetState);
            }
        }
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
}

TEST_F(MbbCxTest, ARequestCompletesOnceFromAnyThreadAndASecondCompletionIsReported)
{
    // Keeps the request after Send returns, so it can be completed later from another thread.
    MBBREQUEST kept = nullptr;
    std::vector<UCHAR> seen;
    g_send = [&](WDFDEVICE, MBBREQUEST request) {
        size_t size = 0;
        auto* bytes = static_cast<UCHAR*>(MbbRequestGetBuffer(request, &size));
        seen.assign(bytes, bytes + size);
        kept = request;
    };
    ASSERT_EQ(STATUS_SUCCESS, Add());
    WDFDEVICE device = host::MbbFindDevice(kInstance);
    ASSERT_NE(nullptr, device);

    std::vector<NTSTATUS> done;
    const std::vector<UCHAR> fragment = {1, 2, 3, 4, 5};
    ASSERT_EQ(STATUS_SUCCESS, host::MbbSend(device, fragment, PASSIVE_LEVEL, [&](NTSTATUS s) { done.push_back(s); }));
    EXPECT_EQ(fragment, seen);
    EXPECT_TRUE(done.empty()); // still the driver's after its callback returned

    // Completes from a thread other than the sender's. After the join, done must hold exactly that
    // one status.
    HANDLE other = hosttest::StartThread([&] { MbbRequestComplete(kept, STATUS_UNSUCCESSFUL); });
    hosttest::JoinThread(other);
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_UNSUCCESSFUL}, done);
    {
        // Within this scope the host must report RequestCompletedTwice, and the second completion
        // must not reach done.
        hosttest::ExpectReport twice(host::Check::RequestCompletedTwice);
        MbbRequestCompleteWithInformation(kept, STATUS_SUCCESS, 0);
    }
    EXPECT_EQ(1u, done.size());
    // One send is counted even though the request was completed twice.
    EXPECT_EQ(1u, host::MbbQueryCounters(device).sends);

    // Session data, completed twice inside its callback.
    done.clear();
    g_sessionDataCompletions = 2;
    {
        hosttest::ExpectReport twice(host::Check::RequestCompletedTwice);
        // SessionData completes twice inside the call. Only the first completion's STATUS_SUCCESS
        // reaches done, and the second is reported.
        ASSERT_EQ(STATUS_SUCCESS,
                  host::MbbSendSessionData(device, 7, fragment, [&](NTSTATUS s) { done.push_back(s); }));
    }
    g_sessionDataCompletions = 1;
    EXPECT_EQ(std::vector<NTSTATUS>{STATUS_SUCCESS}, done);
}

TEST_F(MbbCxTest, EachNoticeGetsOneReceiveLaterOnTheReceiveThreadInOrder)
{
    PKTHREAD testThread = KeGetCurrentThread();
    // Counts callbacks in progress. ++active must give 1, which shows that no two receives
    // overlap.
    std::atomic<int> active{0};
    std::mutex lock;
    std::vector<std::string> receives;
    // Numbers the receives 0, 1, 2, 3 in order. Each number picks the answer and the fill byte.
    int next = 0;
    // Answers in turn: one byte, a failure, no bytes, then bytes that fill the room.
    g_receive = [&](WDFDEVICE, MBBREQUEST request) {
        EXPECT_NE(testThread, KeGetCurrentThread());
        EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
        EXPECT_EQ(1, ++active);
        size_t capacity = 0;
        auto* buffer = static_cast<UCHAR*>(MbbRequestGetBuffer(request, &capacity));
        int turn = next++;
        {
            std::lock_guard<std::mutex> guard(lock);
            receives.push_back(std::to_string(turn) + ":" + std::to_string(capacity));
        }
        --active;
        // Fills with 'a' + turn, so delivered bytes show their turn: turn 0 gives 'a' and turn 3
        // gives 'd'.
        memset(buffer, 'a' + turn, capacity);
        // Turn 0 succeeds with one byte and is delivered as {'a'}. Turn 1 fails and turn 2 returns
        // no bytes; the test expects neither to be delivered and both to count as empty receives.
        // Turn 3 succeeds with the full 200 bytes.
        switch (turn) {
        case 1:
            MbbRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, 1);
            break;
        case 2:
            MbbRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
            break;
        default:
            MbbRequestCompleteWithInformation(request, STATUS_SUCCESS, turn == 0 ? 1 : capacity);
        }
    };
    ASSERT_EQ(STATUS_SUCCESS, Add());
    WDFDEVICE device = host::MbbFindDevice(kInstance);
    ASSERT_NE(nullptr, device);
    std::vector<std::vector<UCHAR>> delivered;
    host::MbbHostSide side;
    // Called off the test thread, so it takes the lock before touching delivered.
    side.received = [&](std::span<const UCHAR> fragment) {
        std::lock_guard<std::mutex> guard(lock);
        delivered.emplace_back(fragment.begin(), fragment.end());
    };
    ASSERT_EQ(STATUS_SUCCESS, host::MbbConnect(device, side));
    // A second connect while one is active is refused with STATUS_DEVICE_BUSY.
    EXPECT_EQ(STATUS_DEVICE_BUSY, host::MbbConnect(device, side));

    // Notices are raised at DISPATCH_LEVEL, yet g_receive checks that it runs at PASSIVE_LEVEL on
    // another thread, so each receive must happen later on the class extension's thread.
    for (int i = 0; i < 3; ++i) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        MbbDeviceResponseAvailable(device);
        KeLowerIrql(irql);
    }
    ASSERT_TRUE(hosttest::WaitUntil([&] { return host::MbbQueryCounters(device).receives == 3 && next == 3; },
                                    100 * kMs, kMs));
    // The three earlier receives got a capacity of 64, as receives shows. After this call the
    // fourth receive sees "3:200".
    host::MbbSetReceiveCapacity(device, 200);
    MbbDeviceResponseAvailable(device);
    ASSERT_TRUE(hosttest::WaitUntil([&] { return host::MbbQueryCounters(device).delivered == 2; }, 100 * kMs, kMs));

    EXPECT_EQ((std::vector<std::string>{"0:64", "1:64", "2:64", "3:200"}), receives);
    ASSERT_EQ(2u, delivered.size());
    EXPECT_EQ(std::vector<UCHAR>{'a'}, delivered[0]);
    EXPECT_EQ(std::vector<UCHAR>(200, 'd'), delivered[1]);
    // Four notices gave four receives, two of them empty: turns 1 and 2.
    host::MbbCounters counters = host::MbbQueryCounters(device);
    EXPECT_EQ(4u, counters.responsesAvailable);
    EXPECT_EQ(4u, counters.receives);
    EXPECT_EQ(2u, counters.emptyReceives);
    host::MbbDisconnect(device);
}

// A send waits for D0 on the node's own signal, not in steps of host time: it goes on as the device
// is back from idle, and gives up as the device goes while it waits.
TEST_F(MbbCxTest, ASendWaitsForD0WithoutHostTimePassingAndGivesUpWhenTheDeviceGoes)
{
    // Completes each send at once, so no request is left pending when the device goes.
    g_send = [](WDFDEVICE, MBBREQUEST request) { MbbRequestComplete(request, STATUS_SUCCESS); };
    ASSERT_EQ(STATUS_SUCCESS, Add());
    WDFDEVICE device = host::MbbFindDevice(kInstance);
    ASSERT_NE(nullptr, device);
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    // IdleTimeout is in milliseconds, so advancing the clock by 100 * kMs reaches it and the
    // device must then be in D3.
    idle.IdleTimeout = 100;
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceAssignS0IdleSettings(device, &idle));
    host::ClockAdvance(100 * kMs);
    host::ClockAdvance(0);
    ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kInstance));

    const std::vector<UCHAR> fragment = {1, 2, 3};
    // The send from D3 must succeed with the host clock unchanged, so its wait for D0 ends on the
    // power-up itself.
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(STATUS_SUCCESS, host::MbbSend(device, fragment, PASSIVE_LEVEL, [](NTSTATUS) {}));
    EXPECT_EQ(start, host::ClockNow());

    // Stopped, the stack does not come back to D0 by itself.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kInstance));
    NTSTATUS status = STATUS_PENDING;
    // The device is stopped, so this send blocks. The status is still STATUS_PENDING after the
    // zero advance.
    HANDLE sender = hosttest::StartThread(
        [&] { status = host::MbbSend(device, fragment, PASSIVE_LEVEL, [](NTSTATUS) {}); });
    host::ClockAdvance(0);
    EXPECT_EQ(STATUS_PENDING, status);
    start = host::ClockNow();
    // Removal ends the blocked send with STATUS_POWER_STATE_INVALID, again with no host time
    // passing.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    hosttest::JoinThread(sender);
    EXPECT_EQ(STATUS_POWER_STATE_INVALID, status);
    EXPECT_EQ(start, host::ClockNow());
}

} // namespace
