// A tiny mobile-broadband driver for the class extension's tests. It binds to the class extensions as
// the modem driver does (network-adapter device-init configuration first, then the mobile-broadband one;
// MBIM parameters set at prepare-hardware) and answers MBIM itself: OPEN and CLOSE, every COMMAND with
// a COMMAND_DONE echoing its payload (fragmented at the OPEN's MaxControlTransfer), CONNECT and
// IP_CONFIGURATION of basic connect, and the scripted answers of the test service. Its adapters loop
// transmitted packets back. One device at a time.
#include <host/mbb.h>
#include <mbbcx.h>
#include <wdf.h>

#include "fxtest.h"
#include "mbbtest.h"
#include "netloop.h"

#include <deque>

namespace
{

// Output goes to the debugger as "cb <callback> <arguments>", the names the tests match against.
#define TRACE(...) DbgPrint(__VA_ARGS__)

using namespace sim::mbim;

// Each field is a DWORD that DeviceAdd reads from the Parameters key, 0 when absent. A nonzero
// value switches a behaviour on. failSends is a count that each failed send lowers by one.
struct Settings {
    ULONG skipMbb = 0;
    ULONG maxFragment = 0;
    ULONG idleMs = 0;
    ULONG holdReceives = 0;
    ULONG overrun = 0;
    ULONG failSends = 0;
    ULONG skipAdapterInit = 0;
};
// Shared by every callback and reread on each DeviceAdd, which is why only one device is served at
// a time.
Settings g_settings;

// The device's MBIM function. Sends arrive at PASSIVE_LEVEL or DISPATCH_LEVEL, so a spin lock.
KSPIN_LOCK g_lock;
// Joins the fragments handed to SendMbimFragment into whole messages. DeviceAdd resets it.
Reassembler g_joiner;
// Answer fragments in order: Answer appends them, and each ReceiveMbimFragment takes one from the
// front.
std::deque<Bytes> g_responses;
// Set by the last OPEN. It stays 0 until then, and Answer then fragments at 4096.
size_t g_maxControlTransfer = 0;
// Only traced, so the tests can see whether a send or receive arrived while the device was in D0.
bool g_inD0 = false;

// Queues the fragments of an answer, one response notice each; `between`, when given, goes after the
// first fragment, as a message of another source can.
void Answer(WDFDEVICE device, const Bytes& message, const Bytes* between = nullptr)
{
    std::vector<Bytes> fragments = Fragment(message, g_maxControlTransfer != 0 ? g_maxControlTransfer : 4096);
    // Inserted at index 1, so it lands after the first fragment. With a one-fragment answer that
    // is simply after it.
    if (between != nullptr)
        fragments.insert(fragments.begin() + 1, *between);
    for (Bytes& fragment : fragments) {
        KIRQL irql;
        // The lock is released before the notice because ReceiveMbimFragment takes the same lock.
        // Each notice stands for exactly one queued fragment.
        KeAcquireSpinLock(&g_lock, &irql);
        g_responses.push_back(std::move(fragment));
        KeReleaseSpinLock(&g_lock, irql);
        MbbDeviceResponseAvailable(device);
    }
}

// A CONNECT payload that does not parse is answered with failure, session 0, deactivated and IP
// type 0. Only an activate command reports the session as activated.
Bytes ConnectAnswer(const Message& m)
{
    std::optional<ConnectSet> set = ParseConnectSetInfo(m.information);
    ConnectInfo info;
    info.sessionId = set ? set->sessionId : 0;
    info.activationState = set && set->activationCommand == kActivationActivate ? kActivationStateActivated
                                                                                 : kActivationStateDeactivated;
    info.ipType = set ? set->ipType : 0;
    info.contextType = kContextTypeInternet;
    return BuildCommandDone(m.transactionId, m.service, m.cid, set ? kStatusSuccess : kStatusFailure,
                            BuildConnectInfo(info));
}

// Only OPEN, CLOSE and COMMAND get answers; any other message type is dropped silently.
void Handle(WDFDEVICE device, const Message& m)
{
    switch (m.type) {
    case kOpen:
        TRACE("cb Open %u %u", m.transactionId, m.maxControlTransfer);
        // Stored before answering, so the OPEN_DONE itself is already fragmented at the new size.
        g_maxControlTransfer = m.maxControlTransfer;
        Answer(device, BuildOpenDone(m.transactionId, kStatusSuccess));
        return;
    case kClose:
        Answer(device, BuildCloseDone(m.transactionId, kStatusSuccess));
        return;
    case kCommand:
        TRACE("cb Command %u %u", m.transactionId, m.cid);
        break;
    default:
        return;
    }
    if (m.service == kBasicConnect && m.cid == kCidConnect && m.commandType == kSet) {
        Answer(device, ConnectAnswer(m));
        return;
    }
    if (m.service == kBasicConnect && m.cid == kCidIpConfiguration && m.commandType == kQuery) {
        std::optional<IpConfiguration> query = ParseIpConfigurationInfo(m.information);
        // An IP_CONFIGURATION query whose payload does not parse gets a failure with an empty
        // payload.
        Answer(device, query ? BuildCommandDone(m.transactionId, m.service, m.cid, kStatusSuccess,
                                                BuildIpConfigurationInfo(MbbTestIpConfiguration(query->sessionId)))
                             : BuildCommandDone(m.transactionId, m.service, m.cid, kStatusFailure, {}));
        return;
    }
    // The default answer: success, carrying the command's own information back.
    Bytes echo = BuildCommandDone(m.transactionId, m.service, m.cid, kStatusSuccess, m.information);
    if (!(m.service == kMbbTestService)) {
        Answer(device, echo);
        return;
    }
    // The test service's commands follow the scripts the tests expect.
    switch (m.cid) {
    case kMbbTestIndicate:
        Answer(device, echo);
        // The echo comes first, then an indication carrying the same payload.
        Answer(device, BuildIndicateStatus(kMbbTestService, m.cid, m.information));
        break;
    case kMbbTestStray:
        // A COMMAND_DONE for a transaction 100 above the real one (7 becomes 107) precedes the
        // real echo, so it matches no pending command.
        Answer(device, BuildCommandDone(m.transactionId + 100, m.service, m.cid, kStatusSuccess, {}));
        Answer(device, echo);
        break;
    case kMbbTestSilent:
        // No answer at all, so the command is left waiting.
        break;
    case kMbbTestRefuse:
        // A FUNCTION_ERROR is sent in place of any COMMAND_DONE.
        Answer(device, BuildFunctionError(m.transactionId, kErrorUnknown));
        break;
    case kMbbTestInterleave: {
        const Bytes indication = BuildIndicateStatus(kMbbTestService, m.cid, {});
        // The indication is sent between the echo's first fragment and its remaining fragments.
        Answer(device, echo, &indication);
        break;
    }
    case kMbbTestDeactivate: {
        Answer(device, echo);
        ConnectInfo info;
        // Deactivates the session whose id is the first 32-bit value of the payload, reported as a
        // basic-connect CONNECT indication after the echo.
        info.sessionId = ReadU32(m.information, 0);
        info.activationState = kActivationStateDeactivated;
        info.contextType = kContextTypeInternet;
        Answer(device, BuildIndicateStatus(kBasicConnect, kCidConnect, BuildConnectInfo(info)));
        break;
    }
    default:
        Answer(device, echo);
    }
}

void SendMbimFragment(WDFDEVICE Device, MBBREQUEST Fragment)
{
    size_t size = 0;
    auto* bytes = static_cast<const uint8_t*>(MbbRequestGetBuffer(Fragment, &size));
    TRACE("cb Send irql=%u d0=%d size=%u", unsigned(KeGetCurrentIrql()), int(g_inD0), unsigned(size));
    // While the count is nonzero, the fragment fails without reaching the reassembler, so a partly
    // joined message is left as it was.
    if (g_settings.failSends != 0) {
        --g_settings.failSends;
        MbbRequestComplete(Fragment, STATUS_UNSUCCESSFUL);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_lock, &irql);
    Reassembler::Result r = g_joiner.Feed(View(bytes, size));
    KeReleaseSpinLock(&g_lock, irql);
    std::optional<Message> message;
    if (r.message)
        message = Parse(*r.message);
    // A fragment that does not yet complete a message succeeds. Failure comes only from a
    // reassembler error or a complete message that does not parse.
    NTSTATUS status = r.error.empty() && (!r.message || message) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    MbbRequestComplete(Fragment, status);
    // Handled only after the fragment is completed, so its answers are queued after the send
    // finishes.
    if (message)
        Handle(Device, *message);
}

void ReceiveMbimFragment(WDFDEVICE, MBBREQUEST Fragment)
{
    TRACE("cb Receive d0=%d", int(g_inD0));
    // The request is left uncompleted, holding the receive until something else ends it.
    if (g_settings.holdReceives != 0)
        return;
    Bytes next;
    KIRQL irql;
    KeAcquireSpinLock(&g_lock, &irql);
    bool any = !g_responses.empty();
    if (any) {
        next = std::move(g_responses.front());
        g_responses.pop_front();
    }
    KeReleaseSpinLock(&g_lock, irql);
    if (!any) {
        // No queued answer: the request fails with no bytes.
        MbbRequestCompleteWithInformation(Fragment, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    size_t capacity = 0;
    auto* buffer = static_cast<uint8_t*>(MbbRequestGetBuffer(Fragment, &capacity));
    // The oversized fragment has already been taken off the queue and is lost. With overrun set, a
    // 300-byte fragment against a 256-byte buffer completes with success and information 300, with
    // nothing copied.
    if (next.size() > capacity) {
        TRACE("cb ReceiveTooLarge %u %u", unsigned(next.size()), unsigned(capacity));
        MbbRequestCompleteWithInformation(Fragment, g_settings.overrun ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                                          g_settings.overrun ? next.size() : 0);
        return;
    }
    memcpy(buffer, next.data(), next.size());
    MbbRequestCompleteWithInformation(Fragment, STATUS_SUCCESS, next.size());
}

void SendSessionData(WDFDEVICE, DSS_SESSION_ID SessionId, WDFMEMORY Data)
{
    size_t size = 0;
    WdfMemoryGetBuffer(Data, &size);
    TRACE("cb SessionData %u %u", unsigned(SessionId), unsigned(size));
    // The session data is only traced by id and size, then completed with success.
    MbbDeviceSendDeviceServiceSessionDataComplete(Data, STATUS_SUCCESS);
}

// One queue pair looping transmitted packets back.
NTSTATUS CreateAdapter(WDFDEVICE, NETADAPTER_INIT* AdapterInit)
{
    NTSTATUS status = NetLoopConfigureAdapterInit(AdapterInit);
    NETADAPTER adapter = nullptr;
    if (NT_SUCCESS(status))
        status = NetAdapterCreate(AdapterInit, WDF_NO_OBJECT_ATTRIBUTES, &adapter);
    // skipAdapterInit leaves the adapter created but never initialized for mobile broadband.
    if (NT_SUCCESS(status) && g_settings.skipAdapterInit == 0)
        status = MbbAdapterInitialize(adapter);
    // Session id 0 is traced when no adapter was created.
    TRACE("cb CreateAdapter %u %x", adapter != nullptr ? unsigned(MbbAdapterGetSessionId(adapter)) : 0u,
          unsigned(status));
    // Loopback starts only when every earlier step succeeded; otherwise that first failure is
    // returned.
    return NT_SUCCESS(status) ? NetLoopStartAdapter(adapter) : status;
}

NTSTATUS PrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST)
{
    // Without the mobile-broadband binding there are no MBIM parameters to set.
    if (g_settings.skipMbb != 0)
        return STATUS_SUCCESS;
    MBB_DEVICE_MBIM_PARAMETERS parameters = {sizeof(parameters), 0, 0,
                                             g_settings.maxFragment != 0 ? g_settings.maxFragment : 2048};
    NTSTATUS status = MbbDeviceSetMbimParameters(Device, &parameters);
    MBB_DEVICE_WAKE_CAPABILITIES wake;
    MBB_DEVICE_WAKE_CAPABILITIES_INIT(&wake);
    wake.PacketState = wake.RegisterState = wake.SmsReceive = wake.UiccChange = wake.UssdReceive = TRUE;
    NTSTATUS wakeStatus = MbbDeviceSetWakeCapabilities(Device, &wake);
    TRACE("cb PrepareHardware %x %x", unsigned(status), unsigned(wakeStatus));
    // Both statuses are only traced. Returning success keeps a failure here from failing device
    // start, so the tests read the outcome from the trace.
    return STATUS_SUCCESS;
}

NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE PreviousState)
{
    g_inD0 = true;
    TRACE("cb D0Entry %d", int(PreviousState));
    return STATUS_SUCCESS;
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE TargetState)
{
    g_inD0 = false;
    TRACE("cb D0Exit %d", int(TargetState));
    return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    const FxTestSetting settings[] = {
        {MBBTEST_SKIP_MBB, &g_settings.skipMbb},         {MBBTEST_FRAGMENT, &g_settings.maxFragment},
        {MBBTEST_IDLE_MS, &g_settings.idleMs},           {MBBTEST_HOLD_RECEIVES, &g_settings.holdReceives},
        {MBBTEST_OVERRUN, &g_settings.overrun},          {MBBTEST_FAIL_SENDS, &g_settings.failSends},
        {MBBTEST_SKIP_ADAPTER_INIT, &g_settings.skipAdapterInit},
    };
    FxTestReadSettings(Driver, settings);
    // The lock, reassembler, response queue and transfer size are reset before the device exists,
    // so no callback can see the previous device's state.
    KeInitializeSpinLock(&g_lock);
    g_joiner.Reset();
    g_responses.clear();
    g_maxControlTransfer = 0;

    // The network-adapter side's configuration comes first.
    NTSTATUS status = NetDeviceInitConfig(DeviceInit);
    if (!NT_SUCCESS(status))
        return status;
    // skipMbb leaves a plain network-adapter device with no mobile-broadband configuration.
    if (g_settings.skipMbb == 0) {
        status = MbbDeviceInitConfig(DeviceInit);
        if (!NT_SUCCESS(status))
            return status;
    }
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = PrepareHardware;
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0Exit = D0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status))
        return status;
    if (g_settings.idleMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        // The idle timeout is in milliseconds, and the device cannot wake itself from S0.
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idle.IdleTimeout = g_settings.idleMs;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (g_settings.skipMbb != 0)
        return STATUS_SUCCESS;
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, SendMbimFragment, ReceiveMbimFragment, SendSessionData, CreateAdapter);
    // Callbacks are bound only here, after the device exists; none of them run when skipMbb is
    // set.
    return MbbDeviceInitialize(device, &config);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // No unload callback is registered.
    return FxTestDriverEntry(DriverObject, RegistryPath, DeviceAdd, nullptr);
}
