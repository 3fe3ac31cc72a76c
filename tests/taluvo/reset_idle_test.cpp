// The modem device's resets through the bus's reset interface (guards, refusal, completion), the DRM
// doorbell before a reset of the modem, the S0-idle and Sx wake settings, and the friendly-name switch.
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>

#include <optional>
#include <string>
#include <vector>

#include <wwan_guids.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "DeviceIoctl.h"
#include "IpcContext.h"
#include "ModemEventActions.h"
#include "ModemEvents.h"
#include "Registry.h"
#include "ResetIdle.h"
#include "device_fixture.h"
#include "pcie_rig.h"
#include "reset_bus.h"

namespace
{

using taluvotest::DeviceTest;

// The status both resets return when another reset already holds the device, as the first test's
// rows expect.
constexpr NTSTATUS kResetInProgress = (NTSTATUS)0xC0000476L;
// One millisecond in host clock units, so 200 * kMs is the 200 ms delay the DRM test measures.
constexpr LONGLONG kMs = 10000;

using taluvotest::FakeReenumerate;
using taluvotest::PrepareResets;

// The single fake bus shared by every test here. PrepareResets assigns a fresh value into this
// same object, so the reference stays valid across tests.
taluvotest::FakeResetBus& g_bus = taluvotest::ResetBus();

class ResetTest : public DeviceTest
{
  protected:
    // PrepareResets needs the device context from the base SetUp, since the reset lock is parented
    // to its device. Fresh then puts the device in the state each case starts from.
    void SetUp() override
    {
        DeviceTest::SetUp();
        PrepareResets(Context());
        Fresh();
    }
    // Restores a ready, power-idle device with no reset pending, an unsignalled completion event,
    // an empty request log and a bus that answers pending. It leaves reenumerations, dereferences,
    // last and completeInline as they were.
    static void Fresh()
    {
        g_bus.requests.clear();
        g_bus.times.clear();
        g_bus.answer = STATUS_PENDING;
        Context()->DeviceState = MBB_DEVICE_STATE_READY;
        Context()->ResetPending = FALSE;
        Context()->IsPowerPolicyIdle = TRUE;
        KeClearEvent(&Context()->ResetCompleteEvent);
    }
};

TEST_F(ResetTest, OneResetAtATime)
{
    // Each row starts one reset and then another. A second function-level reset returns success
    // and a second platform-level one returns kResetInProgress, whatever came first. In every row
    // only the first request reaches the bus.
    enum Kind { F, P };
    struct Case {
        Kind first, second;
        NTSTATUS secondStatus;
        std::vector<DEVICE_RESET_TYPE> requests;
    };
    const Case cases[] = {
        {F, F, STATUS_SUCCESS, {FunctionLevelDeviceReset}},
        {F, P, kResetInProgress, {FunctionLevelDeviceReset}},
        {P, P, kResetInProgress, {PlatformLevelDeviceReset}},
        {P, F, STATUS_SUCCESS, {PlatformLevelDeviceReset}},
    };
    auto run = [](Kind kind) { return kind == F ? FLDR(Context(), FALSE) : PLDR(Context()); };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        Fresh();
        EXPECT_TRUE(NT_SUCCESS(run(c.first)));
        // The first reset moves the device to a state that depends on its kind. Only a
        // function-level reset sets ResetPending, and both take the device out of power-policy
        // idle.
        EXPECT_EQ(c.first == F ? 9u : 7u, Context()->DeviceState);
        EXPECT_EQ(c.first == F, Context()->ResetPending != FALSE);
        EXPECT_FALSE(Context()->IsPowerPolicyIdle);
        EXPECT_EQ(c.secondStatus, run(c.second));
        EXPECT_EQ(c.requests, g_bus.requests);
    }

    // A function-level reset pending on the current device blocks both, whatever its state says.
    Fresh();
    Context()->ResetPending = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, FLDR(Context(), TRUE)) << "returns at once";
    EXPECT_EQ(kResetInProgress, PLDR(Context()));
    EXPECT_TRUE(g_bus.requests.empty());
}

// A request the bus refuses brings no completion: nothing may stay marked as resetting, or every later
// reset would be refused, and a release-hardware already waiting for the completion is let go.
TEST_F(ResetTest, ARefusedOrImpossibleResetLeavesNoResetState)
{
    // The fake returns this answer before recording, so requests stays empty until the pending
    // answer below lets a request through.
    g_bus.answer = STATUS_INVALID_DEVICE_STATE;
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, FLDR(Context(), TRUE));
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_READY), Context()->DeviceState);
    EXPECT_FALSE(Context()->ResetPending);
    EXPECT_FALSE(Mbb_IsResetInProgress());
    // The event reads 1: it is signalled, though no completion will ever come for the refused
    // request.
    EXPECT_EQ(1, KeReadStateEvent(&Context()->ResetCompleteEvent));
    g_bus.answer = STATUS_PENDING;
    // A second request now succeeds, which shows the refusal left no reset state behind; the log
    // then holds only this one.
    EXPECT_EQ(STATUS_SUCCESS, FLDR(Context(), FALSE));
    EXPECT_EQ(std::vector<DEVICE_RESET_TYPE>{FunctionLevelDeviceReset}, g_bus.requests);

    // Without the bus's reset interface neither reset claims the device.
    Fresh();
    Context()->ResetInterface.DeviceReset = nullptr;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, FLDR(Context(), TRUE));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, PLDR(Context()));
    EXPECT_EQ(ULONG(MBB_DEVICE_STATE_READY), Context()->DeviceState);
    EXPECT_FALSE(Context()->ResetPending);
}

TEST_F(ResetTest, TheCompletionSetsTheStateWakesTheWaiterAndBringsTheDeviceBack)
{
    // Each row gives the status and IRQL the bus completes with, whether the re-enumerate
    // interface exists and whether the device is departing. It then gives the state, the
    // re-enumeration count and the framework restarts expected.
    struct Case {
        NTSTATUS status;
        KIRQL irql;
        bool reenumerateInterface;
        bool departing;
        ULONG state;
        int reenumerations;
        ULONG restarts;
    };
    // With the interface at passive level, the device is re-enumerated once, and a timeout leaves
    // a different state from success. At dispatch level, or without the interface, the device is
    // restarted once instead. A departing device gets neither.
    const Case cases[] = {
        {STATUS_SUCCESS, PASSIVE_LEVEL, true, false, 0, 1, 0},
        {STATUS_IO_TIMEOUT, PASSIVE_LEVEL, true, false, 4, 1, 0},
        {STATUS_SUCCESS, DISPATCH_LEVEL, true, false, 0, 0, 1},
        {STATUS_SUCCESS, PASSIVE_LEVEL, false, false, 0, 0, 1},
        // The device's own cleanup asked for it: it is not brought back.
        {STATUS_SUCCESS, PASSIVE_LEVEL, true, true, 0, 0, 0},
        {STATUS_SUCCESS, DISPATCH_LEVEL, true, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " at " << int(c.irql) << " with interface "
                                        << c.reenumerateInterface << " departing " << c.departing);
        Fresh();
        // Fresh does not clear this count, so each row zeroes it to see only its own
        // re-enumeration.
        g_bus.reenumerations = 0;
        Context()->Departing = c.departing;
        // A null pointer makes the re-enumerate interface look absent for this row.
        Context()->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf =
            c.reenumerateInterface ? FakeReenumerate : nullptr;
        // The fake answers pending and does not complete inline, so the completion is driven by
        // hand below from the recorded parameters.
        ASSERT_EQ(STATUS_SUCCESS, FLDR(Context(), FALSE));
        // The completion below is called with this recorded context, so it must be the device
        // context.
        ASSERT_EQ(Context(), g_bus.last.CompletionContext);
        ULONG entries = D0Entries();
        KIRQL previous = PASSIVE_LEVEL;
        // The completion runs at the row's IRQL. The dispatch-level rows expect a restart, not a
        // re-enumeration.
        if (c.irql != PASSIVE_LEVEL)
            KeRaiseIrql(c.irql, &previous);
        g_bus.last.DeviceResetCompletion(c.status, g_bus.last.CompletionContext);
        if (c.irql != PASSIVE_LEVEL)
            KeLowerIrql(previous);
        // Work the completion deferred must have run before the counts are read.
        host::Quiesce();
        EXPECT_EQ(c.state, Context()->DeviceState);
        EXPECT_TRUE(Context()->ResetPending) << "until the device object goes";
        EXPECT_EQ(1, KeReadStateEvent(&Context()->ResetCompleteEvent));
        EXPECT_EQ(c.reenumerations, g_bus.reenumerations);
        EXPECT_EQ(entries + c.restarts, D0Entries()) << "the framework restarts a device reported failed";
    }
    // The last rows leave Departing TRUE in the shared context, so it is cleared before the
    // fixture goes.
    Context()->Departing = FALSE;
}

TEST_F(ResetTest, TheResetInterfacesAndTheLockAreLetGoOnce)
{
    // The first call dereferences both interfaces, one each, giving 2. The second call adds
    // nothing, as the cleared DeviceReset and ResetLock let it see.
    ReleaseResetResources(Context());
    ReleaseResetResources(Context());
    EXPECT_EQ(2, g_bus.dereferences);
    EXPECT_EQ(nullptr, Context()->ResetInterface.DeviceReset);
    EXPECT_EQ(nullptr, Context()->ResetLock);
}

// The device-control path: a function-level reset asked for while one is pending marks the warm reset
// and starts nothing; otherwise it waits for the reset's completion.
TEST_F(ResetTest, AFunctionResetByRequestWaitsForItsCompletionAndIsNotRepeated)
{
    // The request goes through the device's queue and a device interface opened by path, as a
    // client would send it. So a ready IPC context, the queue and the interface are set up first.
    PIPC_CONTEXT ipc = AddIpcContext();
    ipc->State = IpcModemStateReady;
    Context()->IpcInUse = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, MbbDeviceQueueInitialize(Device()));
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"GUID_DEVINTERFACE_WWAN_NETADAPTER");
    ASSERT_EQ(STATUS_SUCCESS,
              WdfDeviceCreateDeviceInterface(Device(), &GUID_DEVINTERFACE_WWAN_MODEM, &reference));
    std::vector<std::u16string> paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_MODEM);
    ASSERT_EQ(1u, paths.size());
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(paths[0], &handle));
    // Each call sends one control request with four-byte input and output buffers on the handle
    // opened above.
    auto reset = [&] {
        UCHAR input[4] = {}, output[4] = {};
        ULONG_PTR returned = 0;
        return host::IoDeviceControl(handle, 0x221804, input, sizeof(input), output, sizeof(output),
                                     &returned);
    };

    // The bus completes with success before DeviceReset returns, so the request's wait ends at
    // once. The device is then re-enumerated once and left in state 0.
    g_bus.completeInline = true;
    EXPECT_EQ(STATUS_SUCCESS, reset());
    EXPECT_EQ(1u, g_bus.requests.size());
    EXPECT_EQ(1, g_bus.reenumerations);
    EXPECT_EQ(0u, Context()->DeviceState);

    // Completion does not clear ResetPending, so this second request finds a reset pending. It
    // only marks the IPC state as warm reset.
    ipc->State = IpcModemStateReady;
    EXPECT_EQ(STATUS_SUCCESS, reset());
    EXPECT_EQ(ULONG(IpcModemStateWarmReset), ipc->State);
    EXPECT_EQ(1u, g_bus.requests.size()) << "the pending reset is not asked for again";

    host::IoClose(handle);
    IpcModemWatchdogStop(ipc);
}

class IdleSettingsTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // As device add makes it.
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device();
        ASSERT_EQ(STATUS_SUCCESS, WdfWaitLockCreate(&attributes, &Context()->IdleSettingsLock));
    }
    // The instance the host's Plug and Play gives the test device; the settings handed over are
    // looked up by it.
    static std::u16string Instance() { return u"TEST\\TALUVO\\0"; }
};

TEST_F(IdleSettingsTest, IdleIsEnabledOnlyWhenReadyAndAnUnchangedSettingIsNotHandedOverAgain)
{
    struct Case {
        ULONG state;
        ULONG timeout;
        WDF_TRI_STATE enabled;
        ULONG assignments; // more than before
    };
    // The rows run in order on one device. STARTED gets the long timeout with idle left to
    // default, and READY enables idle at 5000 ms. Repeating READY unchanged hands nothing over.
    // CRASH falls back to the default and is handed over, and repeating CRASH hands it over again.
    const Case cases[] = {
        {MBB_DEVICE_STATE_STARTED, 7200000, WdfUseDefault, 1},
        {MBB_DEVICE_STATE_READY, 5000, WdfTrue, 1},
        {MBB_DEVICE_STATE_READY, 5000, WdfTrue, 0},
        {MBB_DEVICE_STATE_CRASH, 7200000, WdfUseDefault, 1},
        {MBB_DEVICE_STATE_CRASH, 7200000, WdfUseDefault, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << ": " << c.timeout);
        // The host's assignment count only grows, so each row compares against the count before
        // its own call.
        ULONG before = host::PnpQueryIdleSettings(Instance()).assignments;
        Context()->DeviceState = c.state;
        AssignSettings_S0Idle(Device(), c.timeout);
        host::PnpIdleSettings applied = host::PnpQueryIdleSettings(Instance());
        EXPECT_EQ(before + c.assignments, applied.assignments);
        EXPECT_EQ(c.timeout, applied.timeoutMs);
        // The fixture's default bus device can wake from S0, so wake is asked for in every row;
        // NoWakeBusTest turns that off.
        EXPECT_TRUE(applied.canWake);
        EXPECT_EQ(c.enabled, Context()->IdleSettings.Enabled);
        EXPECT_EQ(c.timeout, Context()->IdleSettings.IdleTimeout);
        EXPECT_EQ(SystemManagedIdleTimeoutWithHint, Context()->IdleSettings.IdleTimeoutType);
    }

    // From above passive level the settings are handed over by a work item.
    ULONG before = host::PnpQueryIdleSettings(Instance()).assignments;
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    AssignSettings_S0Idle(Device(), 5000);
    KeLowerIrql(previous);
    // Only after the work item has run does the count rise by one and the timeout read 5000.
    host::Quiesce();
    EXPECT_EQ(before + 1, host::PnpQueryIdleSettings(Instance()).assignments);
    EXPECT_EQ(5000u, host::PnpQueryIdleSettings(Instance()).timeoutMs);
}

class NoWakeBusTest : public IdleSettingsTest
{
  protected:
    // The fixture builds the test device on this bus device, so the override makes the bus report
    // it cannot wake from S0.
    host::PnpBusDevice BusDevice() override
    {
        host::PnpBusDevice device = DeviceTest::BusDevice();
        device.wakeFromS0 = false;
        return device;
    }
};

TEST_F(NoWakeBusTest, ABusThatCannotWakeGetsIdleWithoutWake)
{
    Context()->DeviceState = MBB_DEVICE_STATE_READY;
    AssignSettings_S0Idle(Device(), 5000);
    host::PnpIdleSettings applied = host::PnpQueryIdleSettings(Instance());
    EXPECT_EQ(1u, applied.assignments);
    EXPECT_FALSE(applied.canWake);
    EXPECT_TRUE(applied.enabled);
    EXPECT_EQ(IdleCannotWakeFromS0, Context()->IdleSettings.IdleCaps);
}

// Wake from system sleep is the user's to switch, on until then, from the deepest state the device can
// wake from, and the device's own: not tied to its children.
TEST_F(IdleSettingsTest, SxWakeSettingsAreHeldForTheDevice)
{
    // Handing over twice gives the same settings while the count goes 1 then 2. Unlike S0 idle, Sx
    // wake settings are handed over even when unchanged.
    for (ULONG assignment = 1; assignment <= 2; assignment++) {
        AssignSettings_SxWake(Device());
        host::PnpSxWakeSettings held = host::PnpQuerySxWakeSettings(Instance());
        EXPECT_EQ(assignment, held.assignments);
        EXPECT_EQ(PowerDeviceMaximum, held.dxState);
        EXPECT_TRUE(held.userControl);
        EXPECT_TRUE(held.enabled);
        EXPECT_FALSE(held.armIfChildrenArmed);
        EXPECT_FALSE(held.indicateChildWake);
    }
}

// The modem (vendor 0x14C3) gets doorbell 14 and 200 ms before its function is reset; another vendor,
// or a device that never took the glue, gets neither.
class DrmResetTest : public taluvotest::PcieRig
{
};

TEST_F(DrmResetTest, TheModemsDrmIsSwitchedOffBeforeItsFunctionIsReset)
{
    // The rig's device is given an IPC context pointing at the PCI device, plus the fake reset
    // interfaces, so FLDR can reach both.
    ASSERT_EQ(STATUS_SUCCESS, Start());
    WDFDEVICE device = Pdev()->IpcContext->Device;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
    PVOID allocated = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, WdfObjectAllocateContext(device, &attributes, &allocated));
    static_cast<PIPC_CONTEXT>(allocated)->PciDevice = Pdev();
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(device);
    PrepareResets(context);

    struct Case {
        USHORT vendor;
        BOOLEAN inUse;
        bool doorbell;
    };
    // Only vendor 0x14C3 with the IPC in use gets the doorbell and the delay. The same vendor not
    // in use, or another vendor in use, goes straight to the bus.
    const Case cases[] = {{0x14C3, TRUE, true}, {0x14C3, FALSE, false}, {0x1234, TRUE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << " in use " << int(c.inUse));
        // Each row writes its vendor into the function's config space and clears the previous
        // row's register writes and bus times.
        Modem().Function().PokeConfig(0, 2, c.vendor);
        Modem().ClearWrites();
        g_bus.times.clear();
        // Each FLDR sets ResetPending, so every row starts ready with it cleared.
        context->DeviceState = MBB_DEVICE_STATE_READY;
        context->ResetPending = FALSE;
        context->IpcInUse = c.inUse;
        LONGLONG start = host::ClockNow();
        ASSERT_EQ(STATUS_SUCCESS, FLDR(context, FALSE));
        ASSERT_EQ(1u, g_bus.times.size());
        using Writes = std::vector<std::pair<ULONG, ULONG>>;
        // The doorbell is two writes: bit 14 at 0x04, then 14 at 0x0C.
        const Writes drm = {{0x04, 1u << 14}, {0x0C, 14}};
        EXPECT_EQ(c.doorbell ? drm : Writes(), DoorbellWrites());
        // Measured from before FLDR to the host time the fake bus recorded the request.
        EXPECT_EQ(c.doorbell ? 200 * kMs : 0, g_bus.times[0] - start);
    }
    // The last row leaves a reset pending; it is cleared before the rig goes.
    context->ResetPending = FALSE;
}

// The friendly name: WWANFlexRat picks the class key's 4G or 5G name, which goes to the device's Enum
// key unless it is there already (in any case); Plug and Play hears of it either way.
class FriendlyNameTest : public DeviceTest
{
  protected:
    static std::u16string Instance() { return u"TEST\\TALUVO\\0"; }
    static std::u16string EnumKey() { return std::u16string(host::kEnumKey) + u"\\" + Instance(); }
    // Reads the Enum key's FriendlyName as UTF-16 and cuts it at the first NUL, since the stored
    // text carries its terminator. An absent or REG_NONE value reads as no name.
    static std::optional<std::u16string> FriendlyName()
    {
        std::optional<host::RegistryValue> value = host::RegistryGetValue(EnumKey(), u"FriendlyName");
        if (!value || value->type == REG_NONE) // REG_NONE: cleared by the test
            return std::nullopt;
        // The size is in bytes, so halving it gives the count of char16_t units.
        std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
        return text.substr(0, text.find(u'\0'));
    }
};

TEST_F(FriendlyNameTest, TheFlexRatPicksTheNameWrittenToTheDevice)
{
    // The driver key of the instance, where the 4G and 5G names and DeviceInstanceID are written
    // for each row.
    const std::u16string driverKey = host::PnpDriverKey(Instance());
    ASSERT_FALSE(driverKey.empty());
    enum Id { Plain, Dword, Long };
    enum Name { String, NotString };
    struct Case {
        std::optional<ULONG> flex;
        std::optional<std::u16string> before;
        Id instance;
        Name name;
        NTSTATUS status;
        std::optional<std::u16string> after;
        ULONG invalidations;
    };
    const std::u16string g4 = u"Modem 4G", g5 = u"Modem 5G";
    // WWANFlexRat 1 picks the 4G name and 2 the 5G name. A value of 3, or no value, fails with
    // nothing written. "MODEM 4g" matches "Modem 4G" ignoring case, so it is kept, yet Plug and
    // Play is still told once. A DWORD or overlong DeviceInstanceID, or a 4G name that is not a
    // string, fails with nothing written or invalidated.
    const Case cases[] = {
        {1, std::nullopt, Plain, String, STATUS_SUCCESS, g4, 1},
        {2, u"Old name", Plain, String, STATUS_SUCCESS, g5, 1},
        {1, u"MODEM 4g", Plain, String, STATUS_SUCCESS, u"MODEM 4g", 1},
        {3, std::nullopt, Plain, String, STATUS_UNSUCCESSFUL, std::nullopt, 0},
        {std::nullopt, std::nullopt, Plain, String, STATUS_OBJECT_NAME_NOT_FOUND, std::nullopt, 0},
        {1, std::nullopt, Dword, String, STATUS_INVALID_PARAMETER, std::nullopt, 0},
        {1, std::nullopt, Long, String, STATUS_BUFFER_OVERFLOW, std::nullopt, 0},
        {1, u"Kept", Plain, NotString, STATUS_OBJECT_TYPE_MISMATCH, u"Kept", 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        // Without this, a row with no flex value would inherit the previous row's WWANFlexRat.
        host::RegistryDeleteTree(MBB_FLASH_PARAMETERS_KEY);
        if (c.flex) {
            ASSERT_EQ(STATUS_SUCCESS,
                      host::RegistrySetDword(MBB_FLASH_PARAMETERS_KEY, u"WWANFlexRat", *c.flex));
        }
        if (c.name == String) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(driverKey, u"WWAN4GFriendlyName", g4));
        } else {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(driverKey, u"WWAN4GFriendlyName", 4));
        }
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(driverKey, u"WWAN5GFriendlyName", g5));
        if (c.instance == Plain) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(driverKey, u"DeviceInstanceID", Instance()));
        } else if (c.instance == Dword) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(driverKey, u"DeviceInstanceID", 1));
        } else {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(driverKey, u"DeviceInstanceID",
                                                              Instance() + std::u16string(300, u'x')));
        }
        if (c.before) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(EnumKey(), u"FriendlyName", *c.before));
        } else {
            // REG_NONE stands for no name, which FriendlyName reads as nullopt.
            host::RegistrySetValue(EnumKey(), u"FriendlyName", REG_NONE, nullptr, 0);
        }
        // Invalidations accumulate across rows, so each row compares with the count just before
        // its switch.
        ULONG invalidations = host::PnpDeviceStateInvalidations(Instance());

        EXPECT_EQ(c.status, SwitchFriendlyName(Device(), Context()));
        EXPECT_EQ(c.after, FriendlyName());
        EXPECT_EQ(invalidations + c.invalidations, host::PnpDeviceStateInvalidations(Instance()));
    }
}

TEST_F(FriendlyNameTest, ThePnpManagerRecordsTheInstanceInTheDriverKey)
{
    // Checks the instance the host's Plug and Play manager records in the driver key: a REG_SZ
    // whose text, cut at the NUL, is the instance.
    std::optional<host::RegistryValue> value =
        host::RegistryGetValue(host::PnpDriverKey(Instance()), u"DeviceInstanceID");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(ULONG(REG_SZ), value->type);
    std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
    EXPECT_EQ(Instance(), text.substr(0, text.find(u'\0')));
}

} // namespace
