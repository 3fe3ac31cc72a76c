/*
 * Fakes the bus's reset and re-enumerate interfaces. One static FakeResetBus records each reset's
 * type and host time, the last function-level parameters, re-enumerations and dereferences. It
 * answers each reset with the status the test set. PrepareResets wipes that record and installs
 * the fakes in a device context before a test resets.
 */
#include "reset_bus.h"

#include <gtest/gtest.h>

#include <host/host.h>

namespace taluvotest
{
namespace
{

NTSTATUS FakeDeviceReset(PVOID, DEVICE_RESET_TYPE type, ULONG, PVOID parameters)
{
    FakeResetBus& bus = ResetBus();
    // A failing answer returns before anything is recorded, so a refused request leaves requests,
    // times and last unchanged.
    if (!NT_SUCCESS(bus.answer))
        return bus.answer;
    bus.requests.push_back(type);
    bus.times.push_back(host::ClockNow());
    if (parameters != nullptr)
        bus.last = *static_cast<PFUNCTION_LEVEL_DEVICE_RESET_PARAMETERS>(parameters);
    // Inline completion calls the driver's completion with success and its own context before
    // DeviceReset returns, as a bus finishing at once would.
    if (bus.completeInline && parameters != nullptr)
        bus.last.DeviceResetCompletion(STATUS_SUCCESS, bus.last.CompletionContext);
    return bus.answer;
}

void FakeDereference(PVOID)
{
    ResetBus().dereferences++;
}

} // namespace

FakeResetBus& ResetBus()
{
    static FakeResetBus bus;
    return bus;
}

void FakeReenumerate(PVOID)
{
    ResetBus().reenumerations++;
}

void PrepareResets(PMBB_DEVICE_CONTEXT Context)
{
    ResetBus() = {};
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    ASSERT_EQ(STATUS_SUCCESS, WdfSpinLockCreate(&attributes, &Context->ResetLock));
    KeInitializeEvent(&Context->ResetCompleteEvent, NotificationEvent, FALSE);
    Context->ResetInterface = {};
    Context->ResetInterface.DeviceReset = FakeDeviceReset;
    Context->ResetInterface.InterfaceDereference = FakeDereference;
    Context->ReenumerateInterface = {};
    Context->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf = FakeReenumerate;
    Context->ReenumerateInterface.InterfaceDereference = FakeDereference;
}

} // namespace taluvotest
