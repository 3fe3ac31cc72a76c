// Resets of the modem device through the PCI bus, its S0-idle and Sx-wake policies, the wake callbacks
// of the power policy and the network adapter, and the friendly name that shows it as a 4G or 5G modem.
#include "ResetIdle.h"

#include "CurrentDevice.h"
#include "Device.h"
#include "IpcContext.h"
#include "IpcPcie.h"
#include "ModemEventActions.h"
#include "QueueCallback.h"
#include "Registry.h"
#include "Trace.h"
#include "TraceDump.h"

namespace
{

// PLDR's answer while another reset is under way.
constexpr NTSTATUS kResetInProgress = (NTSTATUS)0xC0000476L;
// The modem whose DRM must be switched off before its function is reset.
constexpr USHORT kModemVendorId = 0x14C3;

// Registry names and the buffers they are read into.
constexpr ULONG kNameBytes = 512;
constexpr ULONG kNameCopyBytes = 510;
constexpr ULONG kPathChars = 320;
#define CLASS_KEY_PREFIX u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
#define ENUM_KEY_PREFIX u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\"

// A reset is in progress while this device asked for one, or while the current device waits for its
// function-level reset.
BOOLEAN ResetInProgress(PMBB_DEVICE_CONTEXT Context)
{
    ULONG state = ReadULongAcquire(&Context->DeviceState);
    return MBB_DEVICE_STATE_IS_RESETTING(state) || Mbb_IsResetPending();
}

// The modem with vendor id 0x14C3 gets doorbell 14 and 200 ms before its function is reset.
void DisableModemDrmBeforeReset(PMBB_DEVICE_CONTEXT Context)
{
    PIPC_CONTEXT ipc = GetIpcContext(Context->Device);
    PIPC_PCI_DEVICE pdev = ipc != NULL ? ipc->PciDevice : NULL;
    USHORT vendor = 0;
    ULONG read = 0;
    if (pdev != NULL && pdev->BusInterface.GetBusData != NULL)
        read = pdev->BusInterface.GetBusData(pdev->BusInterface.Context, PCI_WHICHSPACE_CONFIG, &vendor, 0,
                                             sizeof(vendor));
    if (read == sizeof(vendor) && vendor == kModemVendorId) {
        IpcDisableModemDRM(pdev);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "vendor id: %u bytes, 0x%x", read, vendor);
}

// The framework's idle settings are handed over at passive level only; this carries a call from above.
typedef struct _IDLE_SETTINGS_REQUEST {
    WDFDEVICE Device;
    ULONG IdleTimeoutMs;
} IDLE_SETTINGS_REQUEST;

void AssignS0IdleAtPassive(PVOID Argument)
{
    const IDLE_SETTINGS_REQUEST* request = static_cast<const IDLE_SETTINGS_REQUEST*>(Argument);
    AssignSettings_S0Idle(request->Device, request->IdleTimeoutMs);
}

void FillIdleSettings(PMBB_DEVICE_CONTEXT Context, ULONG IdleTimeoutMs)
{
    PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings = &Context->IdleSettings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(settings, IdleCanWakeFromS0);
    settings->DxState = PowerDeviceMaximum;
    settings->IdleTimeout = IdleTimeoutMs;
    settings->UserControlOfIdleSettings = IdleAllowUserControl;
    settings->Enabled =
        ReadULongAcquire(&Context->DeviceState) == MBB_DEVICE_STATE_READY ? WdfTrue : WdfUseDefault;
    settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    settings->IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    settings->ExcludeD3Cold = WdfUseDefault;
}

// The characters of a registry string up to its first NUL, within its data.
UNICODE_STRING RegistryText(PKEY_VALUE_PARTIAL_INFORMATION Info)
{
    const WCHAR* text = reinterpret_cast<const WCHAR*>(Info->Data);
    ULONG chars = 0;
    while (chars < Info->DataLength / sizeof(WCHAR) && text[chars] != 0)
        chars++;
    UNICODE_STRING string;
    string.Buffer = const_cast<PWCH>(text);
    string.Length = (USHORT)(chars * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

// Opens Prefix followed by Name as a kernel handle, names compared without case.
NTSTATUS OpenKeyUnder(PCWSTR Prefix, PCUNICODE_STRING Name, ACCESS_MASK Access, PHANDLE Key)
{
    WCHAR buffer[kPathChars];
    UNICODE_STRING path;
    path.Buffer = buffer;
    path.Length = 0;
    path.MaximumLength = sizeof(buffer);
    NTSTATUS status = RtlAppendUnicodeToString(&path, Prefix);
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeStringToString(&path, Name);
    if (!NT_SUCCESS(status))
        return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(Key, Access, &attributes);
}

// Steps 6 to 9 of the switch: the device's Enum key gets the new name unless it has it already, and
// Plug and Play hears that the device's state changed.
NTSTATUS WriteEnumFriendlyName(WDFDEVICE Device, HANDLE ClassKey, PCUNICODE_STRING NewName)
{
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"DeviceInstanceID");
    PKEY_VALUE_PARTIAL_INFORMATION instance = NULL;
    NTSTATUS status = QueryRegistryValuePartial(ClassKey, &valueName, &instance);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "DeviceInstanceID: %!STATUS!", status);
        return status;
    }
    if (instance->Type != REG_SZ && instance->Type != REG_EXPAND_SZ && instance->Type != REG_MULTI_SZ)
        status = STATUS_INVALID_PARAMETER;
    else if (instance->DataLength > kNameBytes)
        status = STATUS_BUFFER_OVERFLOW;
    HANDLE enumKey = NULL;
    if (NT_SUCCESS(status)) {
        UNICODE_STRING id = RegistryText(instance);
        // Read and compared before it is written: opened for both.
        status = OpenKeyUnder(ENUM_KEY_PREFIX, &id, KEY_QUERY_VALUE | KEY_SET_VALUE, &enumKey);
    }
    ExFreePoolWithTag(instance, MBB_REGISTRY_TAG);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "device instance key: %!STATUS!", status);
        return status;
    }

    valueName = RTL_CONSTANT_STRING(u"FriendlyName");
    PKEY_VALUE_PARTIAL_INFORMATION current = NULL;
    NTSTATUS read = QueryRegistryValuePartial(enumKey, &valueName, &current);
    BOOLEAN same = FALSE;
    if (NT_SUCCESS(read)) {
        UNICODE_STRING text = RegistryText(current);
        same = current->DataLength <= kNameBytes && RtlEqualUnicodeString(&text, NewName, TRUE);
        ExFreePoolWithTag(current, MBB_REGISTRY_TAG);
    }
    if (!same) {
        status =
            ZwSetValueKey(enumKey, &valueName, 0, REG_SZ, NewName->Buffer, NewName->Length + sizeof(WCHAR));
        TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_DEVICE,
                    "FriendlyName %wZ: %!STATUS!", NewName, status);
    }
    ZwClose(enumKey);
    IoInvalidateDeviceState(WdfDeviceWdmGetPhysicalDevice(Device));
    return status;
}

const char* WakeSourceTypeName(NET_WAKE_SOURCE_TYPE Type)
{
    switch (Type) {
    case NetWakeSourceTypeBitmapPattern:
        return "NetWakeSourceTypeBitmapPattern";
    case NetWakeSourceTypeMagicPacket:
        return "NetWakeSourceTypeMagicPacket";
    case NetWakeSourceTypeMediaChange:
        return "NetWakeSourceTypeMediaChange";
    case NetWakeSourceTypePacketFilterMatch:
        return "NetWakeSourceTypePacketFilterMatch";
    }
    return "unknown";
}

} // namespace

NTSTATUS FLDR(PMBB_DEVICE_CONTEXT Context, BOOLEAN Wait)
{
    // Without the bus's interface there is nothing to ask, and no state may claim a reset; a device whose
    // add failed before its reset lock existed has none either.
    if (Context->ResetInterface.DeviceReset == NULL || Context->ResetLock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "function-level reset: no device-reset interface");
        return STATUS_NOT_SUPPORTED;
    }
    WdfSpinLockAcquire(Context->ResetLock);
    if (ResetInProgress(Context)) {
        WdfSpinLockRelease(Context->ResetLock);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "function-level reset: a reset is in progress");
        return STATUS_SUCCESS;
    }
    ULONG previousState = ReadULongAcquire(&Context->DeviceState);
    WriteBooleanRelease(&Context->IsPowerPolicyIdle, FALSE);
    WriteULongRelease(&Context->DeviceState, MBB_DEVICE_STATE_FLDR_REQUESTED);
    Context->ResetPending = TRUE;
    // Set by this reset's completion or refusal, not an earlier one's.
    KeClearEvent(&Context->ResetCompleteEvent);
    WdfSpinLockRelease(Context->ResetLock);

    if (Context->IpcInUse)
        DisableModemDrmBeforeReset(Context);
    FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Size = sizeof(parameters);
    parameters.DeviceResetCompletion = FLDR_Completetion;
    parameters.CompletionContext = Context;
    NTSTATUS status = Context->ResetInterface.DeviceReset(Context->ResetInterface.Context,
                                                          FunctionLevelDeviceReset, 0, &parameters);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "function-level reset refused: %!STATUS!", status);
        // No completion will come: the flags would refuse every later reset and hold release-hardware.
        WdfSpinLockAcquire(Context->ResetLock);
        if (ReadULongAcquire(&Context->DeviceState) == MBB_DEVICE_STATE_FLDR_REQUESTED)
            WriteULongRelease(&Context->DeviceState, previousState);
        Context->ResetPending = FALSE;
        WdfSpinLockRelease(Context->ResetLock);
        // A release-hardware that saw the reset pending waits for its completion: let it go now.
        KeSetEvent(&Context->ResetCompleteEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    if (Wait)
        KeWaitForSingleObject(&Context->ResetCompleteEvent, Executive, KernelMode, FALSE, NULL);
    return STATUS_SUCCESS;
}

void FLDR_Completetion(NTSTATUS Status, PVOID Context)
{
    PMBB_DEVICE_CONTEXT context = static_cast<PMBB_DEVICE_CONTEXT>(Context);
    WriteULongRelease(&context->DeviceState,
                      Status != STATUS_SUCCESS ? MBB_DEVICE_STATE_CRASH : MBB_DEVICE_STATE_STARTED);
    KIRQL irql = KeGetCurrentIrql();
    PREENUMERATE_SELF reenumerate = context->ReenumerateInterface.SurpriseRemoveAndReenumerateSelf;
    if (context->Departing) {
        // Enumerated again, a device that is going away (a refused second modem, a failed add) would be
        // added, refused and reset again without end.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "reset of a departing device completed: %!STATUS!",
                    Status);
    } else if (irql == PASSIVE_LEVEL && reenumerate != NULL) {
        reenumerate(context->ReenumerateInterface.Context);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "reset completed at IRQL %u: %!STATUS!, restart", irql,
                    Status);
        WdfDeviceSetFailed(context->Device, WdfDeviceFailedAttemptRestart);
    }
    // Last: a waiter may let the device go as soon as it is set.
    KeSetEvent(&context->ResetCompleteEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS PLDR(PMBB_DEVICE_CONTEXT Context)
{
    if (Context->ResetInterface.DeviceReset == NULL || Context->ResetLock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "platform-level reset: no device-reset interface");
        return STATUS_NOT_SUPPORTED;
    }
    // Checked and set together, so that a function-level reset cannot start in between.
    WdfSpinLockAcquire(Context->ResetLock);
    BOOLEAN busy = ResetInProgress(Context);
    if (!busy) {
        WriteULongRelease(&Context->DeviceState, MBB_DEVICE_STATE_PLDR_REQUESTED);
        WriteBooleanRelease(&Context->IsPowerPolicyIdle, FALSE);
    }
    WdfSpinLockRelease(Context->ResetLock);
    if (busy)
        return kResetInProgress;
    NTSTATUS status = Context->ResetInterface.DeviceReset(Context->ResetInterface.Context,
                                                          PlatformLevelDeviceReset, 0, NULL);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "platform-level reset refused: %!STATUS!", status);
    return status;
}

void ReleaseResetResources(PMBB_DEVICE_CONTEXT Context)
{
    PINTERFACE interfaces[] = {reinterpret_cast<PINTERFACE>(&Context->ResetInterface),
                               reinterpret_cast<PINTERFACE>(&Context->ReenumerateInterface)};
    for (PINTERFACE iface : interfaces)
        if (iface->InterfaceDereference != NULL)
            iface->InterfaceDereference(iface->Context);
    RtlZeroMemory(&Context->ResetInterface, sizeof(Context->ResetInterface));
    RtlZeroMemory(&Context->ReenumerateInterface, sizeof(Context->ReenumerateInterface));
    if (Context->ResetLock != NULL) {
        WdfObjectDelete(Context->ResetLock);
        Context->ResetLock = NULL;
    }
}

void AssignSettings_S0Idle(WDFDEVICE Device, ULONG IdleTimeoutMs)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        IDLE_SETTINGS_REQUEST request = {Device, IdleTimeoutMs};
        NTSTATUS status = QueueCallback(Device, AssignS0IdleAtPassive, &request, sizeof(request), 0, 0);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "idle settings not queued: %!STATUS!", status);
        return;
    }
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    WDFWAITLOCK lock = context->IdleSettingsLock;
    if (lock == NULL) { // device add refuses a device without it
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no idle settings lock");
        return;
    }
    WdfWaitLockAcquire(lock, NULL);
    PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings = &context->IdleSettings;
    if (settings->Enabled == WdfTrue && settings->IdleTimeout == IdleTimeoutMs &&
        settings->IdleCaps == IdleCanWakeFromS0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "idle settings unchanged: %u ms", IdleTimeoutMs);
    } else {
        FillIdleSettings(context, IdleTimeoutMs);
        NTSTATUS status = WdfDeviceAssignS0IdleSettings(Device, settings);
        if (status == STATUS_POWER_STATE_INVALID) {
            // The bus cannot wake the device from idle: idle without wake.
            settings->IdleCaps = IdleCannotWakeFromS0;
            status = WdfDeviceAssignS0IdleSettings(Device, settings);
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "idle %u ms, enabled %u: %!STATUS!", IdleTimeoutMs,
                    settings->Enabled, status);
    }
    WdfWaitLockRelease(lock);
}

void AssignSettings_SxWake(WDFDEVICE Device)
{
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&settings);
    settings.DxState = PowerDeviceMaximum;
    settings.UserControlOfWakeSettings = WakeAllowUserControl;
    settings.Enabled = WdfUseDefault;
    settings.ArmForWakeIfChildrenAreArmedForWake = FALSE;
    settings.IndicateChildWakeOnParentWake = FALSE;
    NTSTATUS status = WdfDeviceAssignSxWakeSettings(Device, &settings);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "Sx wake settings: %!STATUS!", status);
}

// Registered for S0 and Sx: a system power action tells the two apart.
NTSTATUS Mbb_ArmDeviceForWake(WDFDEVICE Device)
{
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "arm for wake from %s, system power action %u",
                action == PowerActionNone ? "S0" : "Sx", action);
    NET_WAKE_SOURCE_LIST list;
    NET_WAKE_SOURCE_LIST_INIT(&list);
    NetDeviceGetWakeSourceList(Device, &list);
    SIZE_T count = NetWakeSourceListGetCount(&list);
    for (SIZE_T i = 0; i < count; i++)
        TraceWakeSource(NetWakeSourceListGetElement(&list, i), (ULONG)i, "Mbb_ArmDeviceForWake");
    return STATUS_SUCCESS;
}

void Mbb_EvtDeviceDisarmWake(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "disarm wake %p", Device);
}

void Mbb_EvtDeviceWakeTriggered(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "wake triggered %p", Device);
}

NTSTATUS EvtDevicePreviewBitmapPattern(WDFDEVICE, NETWAKESOURCE WakeSource)
{
    TraceWakeSource(WakeSource, 0, "EvtDevicePreviewBitmapPattern");
    return STATUS_SUCCESS;
}

void TraceWakeSource(NETWAKESOURCE WakeSource, ULONG Index, const char* Caller)
{
    NET_WAKE_SOURCE_TYPE type = NetWakeSourceGetType(WakeSource);
    if (type != NetWakeSourceTypeBitmapPattern) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s: wake source %u %s", Caller, Index,
                    WakeSourceTypeName(type));
        return;
    }
    NET_WAKE_SOURCE_BITMAP_PARAMETERS bitmap;
    NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&bitmap);
    NetWakeSourceGetBitmapParameters(WakeSource, &bitmap);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE,
                "%s: wake source %u %s id %u, pattern %Iu bytes, mask %Iu bytes", Caller, Index,
                WakeSourceTypeName(type), bitmap.Id, bitmap.PatternSize, bitmap.MaskSize);
    TraceHexDump("pattern", bitmap.Pattern, (ULONG)bitmap.PatternSize, 0, 0);
    TraceHexDump("mask", bitmap.Mask, (ULONG)bitmap.MaskSize, 0, 0);
}

NTSTATUS GetDeviceProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY Property, ULONG BufferLength,
                           PVOID Buffer)
{
    ULONG result = 0;
    return WdfDeviceQueryProperty(Device, Property, BufferLength, Buffer, &result);
}

NTSTATUS SwitchFriendlyName(WDFDEVICE Device, PMBB_DEVICE_CONTEXT Context)
{
    UNREFERENCED_PARAMETER(Context);
    ULONG flex = 0;
    NTSTATUS status = ReadFlashServiceParameter(u"WWANFlexRat", &flex);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WWANFlexRat: %!STATUS!", status);
        return status;
    }
    WCHAR driverKey[kNameBytes / sizeof(WCHAR)] = {};
    status =
        GetDeviceProperty(Device, DevicePropertyDriverKeyName, sizeof(driverKey) - sizeof(WCHAR), driverKey);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "driver key name: %!STATUS!", status);
    if (driverKey[0] == 0)
        return status;
    UNICODE_STRING driverKeyName;
    RtlInitUnicodeString(&driverKeyName, driverKey);
    HANDLE classKey = NULL;
    status = OpenKeyUnder(CLASS_KEY_PREFIX, &driverKeyName, KEY_QUERY_VALUE | KEY_SET_VALUE, &classKey);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "class key %wZ: %!STATUS!", &driverKeyName, status);
        return status;
    }
    UNICODE_STRING selected;
    if (flex == 1) {
        RtlInitUnicodeString(&selected, u"WWAN4GFriendlyName");
    } else if (flex == 2) {
        RtlInitUnicodeString(&selected, u"WWAN5GFriendlyName");
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "WWANFlexRat %u selects no name", flex);
        ZwClose(classKey);
        return STATUS_UNSUCCESSFUL;
    }
    PKEY_VALUE_PARTIAL_INFORMATION value = NULL;
    status = QueryRegistryValuePartial(classKey, &selected, &value);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%wZ: %!STATUS!", &selected, status);
        ZwClose(classKey);
        return status;
    }
    WCHAR name[kNameBytes / sizeof(WCHAR)] = {};
    if (value->Type == REG_SZ)
        RtlCopyMemory(name, value->Data,
                      value->DataLength < kNameCopyBytes ? value->DataLength : kNameCopyBytes);
    ExFreePoolWithTag(value, MBB_REGISTRY_TAG);
    UNICODE_STRING newName;
    RtlInitUnicodeString(&newName, name);
    // A name of another type (or an empty one) would blank the device's name.
    if (newName.Length == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%wZ holds no name", &selected);
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        status = WriteEnumFriendlyName(Device, classKey, &newName);
    }
    ZwClose(classKey);
    return status;
}
