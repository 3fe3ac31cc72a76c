// The bridge double below a plain function driver: the default answers, scripted statuses and delays
// on the host clock, requests held until their sender cancels or purges, a refused start, and the order
// of its records.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <wdf.h>
#include <wwan_bridge.h>

#include "host_test.h"
#include "plain_device.h"
#include "sim/peers/bridge_double.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using sim::peers::BridgeAction;
using sim::peers::BridgeDouble;
using sim::peers::BridgeIoctlEvent;
using sim::peers::BridgeRequest;

constexpr std::u16string_view kHardwareId = u"TEST\\BRIDGED";
constexpr std::u16string_view kInstance = u"TEST\\BRIDGED\\0";
constexpr LONGLONG kMs = 10000;

WDFDEVICE& g_top = plaindevice::g_added;
constexpr auto TopEntry = plaindevice::Entry;

class BridgeDoubleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_top = nullptr;
        host::DriverRegisterBuiltin(u"BridgeTop", TopEntry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kHardwareId, u"BridgeTop", {BRIDGE_DOUBLE_SERVICE}));
    }
    void TearDown() override
    {
        if (host::PnpQueryState(kInstance) != host::PnpState::Removed && host::PnpQueryState(kInstance) !=
                                                                             host::PnpState::Failed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
        EXPECT_EQ(0u, bridge_.Held());
    }
    static NTSTATUS Plug() { return host::PnpAddDevice({std::u16string(kInstance), {std::u16string(kHardwareId)}, {}}); }

    // Sends `code` down from the function driver and waits at most `timeout` for it.
    static NTSTATUS Send(ULONG code, LONGLONG timeout = 1000 * kMs, void* output = nullptr, ULONG outputLength = 0,
                         ULONG_PTR* returned = nullptr)
    {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -timeout);
        ULONG input = 0x5A5A5A5A;
        WDF_MEMORY_DESCRIPTOR in;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, &input, sizeof(input));
        WDF_MEMORY_DESCRIPTOR out;
        if (output != nullptr)
            WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, outputLength);
        ULONG_PTR bytes = 0;
        NTSTATUS status = WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(g_top), nullptr, code, &in,
                                                           output != nullptr ? &out : nullptr, &options, &bytes);
        if (returned != nullptr)
            *returned = bytes;
        return status;
    }

    BridgeDouble bridge_;
};

// Awake and sleep are answered at once; anything else (the pull first) is held until the sender gives
// up, and the records show each request and each cancellation in order.
TEST_F(BridgeDoubleTest, AnswersThePowerNoticesAndHoldsEveryOtherCodeUntilCancelled)
{
    ASSERT_EQ(STATUS_SUCCESS, Plug());
    ASSERT_NE(nullptr, g_top);
    bridge_.ClearEvents();
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_IHV_MODEM_AWAKE));
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_IHV_MODEM_SLEEP));
    for (ULONG code : {IOCTL_IHV_READ_MESSAGE, 0x222444u}) {
        NTSTATUS status = Send(code, 50 * kMs);
        EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_IO_TIMEOUT) << std::hex << status;
    }
    EXPECT_EQ((std::vector<std::string>{"ioctl 220CA4", "ioctl 220CA8", "ioctl 220C94", "cancel 220C94",
                                        "ioctl 222444", "cancel 222444"}),
              bridge_.Events());
}

// Scripted answers: a status at once, a status after a delay on the host clock (within the sender's
// limit it arrives; beyond it the sender cancels first), and a handler that writes output.
TEST_F(BridgeDoubleTest, ScriptedAnswersCompleteWithTheirStatusAfterTheirDelay)
{
    ASSERT_EQ(STATUS_SUCCESS, Plug());
    struct Case {
        NTSTATUS status;
        LONGLONG delay;
        LONGLONG timeout;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {STATUS_UNSUCCESSFUL, 0, 1000 * kMs, STATUS_UNSUCCESSFUL},
        {STATUS_SUCCESS, 300 * kMs, 1000 * kMs, STATUS_SUCCESS},
        {STATUS_DEVICE_BUSY, 300 * kMs, 1000 * kMs, STATUS_DEVICE_BUSY},
        {STATUS_SUCCESS, 3000 * kMs, 1000 * kMs, STATUS_CANCELLED},
    };
    for (const Case& c : cases) {
        bridge_.Answer(IOCTL_IHV_MODEM_AWAKE, c.status, c.delay);
        LARGE_INTEGER before;
        KeQuerySystemTime(&before);
        NTSTATUS status = Send(IOCTL_IHV_MODEM_AWAKE, c.timeout);
        LARGE_INTEGER after;
        KeQuerySystemTime(&after);
        if (c.expected == STATUS_CANCELLED) {
            EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_IO_TIMEOUT) << std::hex << status;
            EXPECT_GE(after.QuadPart - before.QuadPart, c.timeout);
        } else {
            EXPECT_EQ(c.expected, status);
            EXPECT_GE(after.QuadPart - before.QuadPart, c.delay);
            EXPECT_LT(after.QuadPart - before.QuadPart, c.timeout);
        }
    }

    bridge_.Handle(0x220C9C, [](const BridgeRequest& request) {
        if (request.inputLength == sizeof(ULONG) && request.outputLength >= sizeof(ULONG))
            std::memcpy(request.output, request.input, sizeof(ULONG));
        return BridgeAction{BridgeAction::Complete, STATUS_SUCCESS, 0, sizeof(ULONG)};
    });
    ULONG echoed = 0;
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_SUCCESS, Send(0x220C9C, 1000 * kMs, &echoed, sizeof(echoed), &returned));
    EXPECT_EQ(sizeof(ULONG), returned);
    EXPECT_EQ(0x5A5A5A5Au, echoed);
}

// A held pull is given back by the sender's purge, and one still held when the stack goes is completed
// as cancelled.
TEST_F(BridgeDoubleTest, HeldRequestsEndWithThePurgeOrWithTheDevice)
{
    ASSERT_EQ(STATUS_SUCCESS, Plug());
    struct Sent {
        NTSTATUS status = STATUS_PENDING;
    };
    auto sendAsync = [](Sent* sent) {
        WDFREQUEST request;
        ASSERT_EQ(STATUS_SUCCESS, WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfDeviceGetIoTarget(g_top), &request));
        ASSERT_EQ(STATUS_SUCCESS, WdfIoTargetFormatRequestForIoctl(WdfDeviceGetIoTarget(g_top), request,
                                                                   IOCTL_IHV_READ_MESSAGE, nullptr, nullptr,
                                                                   nullptr, nullptr));
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST done, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
                static_cast<Sent*>(context)->status = params->IoStatus.Status;
                WdfObjectDelete(done);
            },
            sent);
        ASSERT_TRUE(WdfRequestSend(request, WdfDeviceGetIoTarget(g_top), WDF_NO_SEND_OPTIONS));
    };
    Sent purged;
    sendAsync(&purged);
    EXPECT_EQ(1u, bridge_.Held());
    WdfIoTargetPurge(WdfDeviceGetIoTarget(g_top), WdfIoTargetPurgeIoAndWait);
    EXPECT_EQ(STATUS_CANCELLED, purged.status);
    EXPECT_EQ(0u, bridge_.Held());
    WdfIoTargetStart(WdfDeviceGetIoTarget(g_top));

    bridge_.Answer(IOCTL_IHV_MODEM_SLEEP, STATUS_SUCCESS, 60000 * kMs);
    Sent removed;
    sendAsync(&removed);
    EXPECT_EQ(1u, bridge_.Held());
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_EQ(STATUS_CANCELLED, removed.status);
}

// A scripted start failure keeps the stack from starting; the filter's own power transitions frame
// the requests sent while the stack was up.
TEST_F(BridgeDoubleTest, RefusedStartAndPowerRecords)
{
    bridge_.FailStart(STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, Plug());
    EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
    if (host::PnpQueryState(kInstance) != host::PnpState::Removed) {
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }

    bridge_.FailStart(STATUS_SUCCESS);
    bridge_.ClearEvents();
    ASSERT_EQ(STATUS_SUCCESS, Plug());
    EXPECT_EQ(STATUS_SUCCESS, Send(IOCTL_IHV_MODEM_AWAKE));
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_EQ((std::vector<std::string>{"D0Entry", BridgeIoctlEvent(IOCTL_IHV_MODEM_AWAKE), "D0Exit"}),
              bridge_.Events());
}

} // namespace
