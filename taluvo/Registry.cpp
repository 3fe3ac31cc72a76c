// Registry configuration of the modem driver.
#include "Registry.h"

#include "Driver.h"
#include "Trace.h"

#include <stddef.h>

namespace
{

// Opens the device's driver key with the requested access. The caller owns the returned key and
// closes it with WdfRegistryClose.
NTSTATUS OpenDriverKey(WDFDEVICE Device, ACCESS_MASK Access, WDFKEY* Key)
{
    return WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DRIVER, Access, WDF_NO_OBJECT_ATTRIBUTES, Key);
}

// Adapts a WDF registry key to the CONFIG_READ_ULONG shape, so ConfigPropertiesRead can take a
// WDFKEY as its Source.
NTSTATUS QueryKeyULong(PVOID Source, PCUNICODE_STRING Name, PULONG Value)
{
    return WdfRegistryQueryULong(static_cast<WDFKEY>(Source), Name, Value);
}

// The same adapter for a NetAdapter configuration handle, which Mbb_ReadConfiguration passes as
// Source.
NTSTATUS QueryConfigurationULong(PVOID Source, PCUNICODE_STRING Name, PULONG Value)
{
    return NetConfigurationQueryUlong(static_cast<NETCONFIGURATION>(Source),
                                      NET_CONFIGURATION_QUERY_ULONG_NO_FLAGS, Name, Value);
}

// The single row targets offset 0 of DRIVER_CONFIG_VALUES, which is its only field, RxPerfOn.
const CONFIG_PROPERTY kDriverProperties[] = {
    {RTL_CONSTANT_STRING(u"_RxPerfOn"), 0, sizeof(ULONG), 0, 0, 1},
};

// "*ModernStandyWoLMagicPacket" is spelled as the installation writes it.
const CONFIG_PROPERTY kAdapterProperties[] = {
    {RTL_CONSTANT_STRING(u"*WakeOnMagicPacket"), offsetof(NETADAPTER_INSTANCE_CONTEXT, WakeOnMagicPacket),
     sizeof(ULONG), 1, 0, 1},
    {RTL_CONSTANT_STRING(u"*ModernStandyWoLMagicPacket"),
     offsetof(NETADAPTER_INSTANCE_CONTEXT, ModernStandyWoLMagicPacket), sizeof(ULONG), 0, 0, 1},
    {RTL_CONSTANT_STRING(u"*DeviceSleepOnDisconnect"),
     offsetof(NETADAPTER_INSTANCE_CONTEXT, DeviceSleepOnDisconnect), sizeof(ULONG), 1, 0, 1},
};

// The driver-wide values the driver table fills.
struct DRIVER_CONFIG_VALUES {
    // DriverConfigProperties_Read fills this on its stack, then copies it into the global
    // RxPerfOn.
    ULONG RxPerfOn;
};

// Only a stored value of exactly 1 sets Bit in the shared DumpFlags. Any other value, including 0
// from a missing value or a failed read, clears it. A value of 2, for example, clears the bit and
// returns FALSE. The interlocked operations keep the other flag bits intact when two readers run
// together.
BOOLEAN ReadDumpConfig(WDFDEVICE Device, PCWSTR Name, LONG Bit)
{
    BOOLEAN enabled = ReadDriverKeyULong(Device, Name) == 1;
    if (enabled)
        InterlockedOr(&DumpFlags, Bit);
    else
        InterlockedAnd(&DumpFlags, ~Bit);
    return enabled;
}

// A COM function and the bit of WWANCIDBufferPortConfig that enables it whatever its own value.
struct FEATURE_ROW {
    // A bit of the WWANCIDBufferPortConfig mask. For example, a mask of 0x081 enables GNSS (0x080)
    // and AT (0x001) whatever their own values say.
    ULONG Bit;
    PCWSTR Name;
    WWAN_COM_INDEX Function;
};

// In the order they are read.
const FEATURE_ROW kFeatures[] = {
    {0x080, u"WWANFeatureGNSS", WwanComGnss},       {0x100, u"WWANFeatureTESTGNSS", WwanComTestGnss},
    {0x001, u"WWANFeatureAT", WwanComAt},           {0x008, u"WWANFeatureADB", WwanComAdb},
    {0x010, u"WWANFeatureNPT", WwanComNpt},         {0x002, u"WWANFeatureMDLOG", WwanComMdLog},
    {0x004, u"WWANFeatureSAPLOG", WwanComSapLog},   {0x200, u"WWANFeatureMETAMD", WwanComMetaMd},
    {0x020, u"WWANFeatureMETASAP", WwanComMetaSap}, {0x400, u"WWANFeatureNMEA", WwanComNmea},
};

// The shared signature of RtlQueryRegistryValues and RtlQueryRegistryValuesEx, so that either can
// be called through the pointer QueryRoutine returns.
typedef NTSTATUS QUERY_REGISTRY_VALUES(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                       PVOID Context, PVOID Environment);

// The extended routine where the system has it.
QUERY_REGISTRY_VALUES* QueryRoutine()
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"RtlQueryRegistryValuesEx");
    auto* routine = reinterpret_cast<QUERY_REGISTRY_VALUES*>(MmGetSystemRoutineAddress(&name));
    // Falls back to RtlQueryRegistryValues when the lookup by name finds no
    // RtlQueryRegistryValuesEx.
    return routine != NULL ? routine : RtlQueryRegistryValues;
}

// A direct query would copy a shorter REG_DWORD into part of the value (two bytes 01 00 reading as 1):
// only a 4-byte REG_DWORD is a status.
NTSTATUS StoreStatusValue(PWSTR, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID, PVOID EntryContext)
{
    // Returning a failure here fails the whole query, so StatusValueIsSet reports FALSE for a
    // value of any other type or length.
    if (ValueType != REG_DWORD || ValueLength != sizeof(ULONG))
        return STATUS_OBJECT_TYPE_MISMATCH;
    memcpy(EntryContext, ValueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// TRUE only for a REG_DWORD 1.
BOOLEAN StatusValueIsSet(PCWSTR KeyPath, PCWSTR Name)
{
    ULONG value = 0;
    // The second entry stays zeroed and ends the table. The REQUIRED flag makes a missing value
    // fail the query rather than skip it, and value starts at 0 so the trace shows 0 on failure.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = StoreStatusValue;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(Name);
    table[0].EntryContext = &value;
    NTSTATUS status = QueryRoutine()(RTL_REGISTRY_ABSOLUTE, KeyPath, table, NULL, NULL);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%S: %!STATUS!, %u", Name, status, value);
    return NT_SUCCESS(status) && value == 1;
}

NTSTATUS WriteStatusValue(PCWSTR KeyPath, PCWSTR Name, ULONG Value)
{
    // Writes a 4-byte REG_DWORD under the absolute key path. The result is returned after being
    // traced.
    NTSTATUS status =
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, Name, REG_DWORD, &Value, sizeof(Value));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%S := %u: %!STATUS!", Name, Value, status);
    return status;
}

} // namespace

// For each row, the stored value is Default unless Read exists, succeeds, and yields a value
// within [Min, Max]. With Min 0, Max 1 and Default 1, a registry 5 stores 1. A NULL Read gives
// every row its default.
void ConfigPropertiesRead(const CONFIG_PROPERTY* Table, ULONG Count, PVOID Target, CONFIG_READ_ULONG* Read,
                          PVOID Source)
{
    for (ULONG i = 0; i < Count; i++) {
        const CONFIG_PROPERTY& row = Table[i];
        ULONG value = row.Default;
        if (Read != NULL && NT_SUCCESS(Read(Source, &row.Name, &value))) {
            if (value < row.Min || value > row.Max)
                value = row.Default;
        } else {
            value = row.Default;
        }
        PUCHAR field = static_cast<PUCHAR>(Target) + row.Offset;
        // The value is narrowed to the field's Size. Sizes other than 1, 2 or 4 write nothing, but
        // the row is still traced.
        switch (row.Size) {
        case sizeof(UCHAR):
            *field = (UCHAR)value;
            break;
        case sizeof(USHORT):
            *reinterpret_cast<PUSHORT>(field) = (USHORT)value;
            break;
        case sizeof(ULONG):
            *reinterpret_cast<PULONG>(field) = value;
            break;
        default:
            break;
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%wZ = %u", &row.Name, value);
    }
}

// If the driver key cannot be opened, Read is NULL and every property takes its default. The key
// then stays NULL and is not closed.
void DriverConfigProperties_Read(PMBB_DEVICE_CONTEXT Context)
{
    DRIVER_CONFIG_VALUES values = {};
    WDFKEY key = NULL;
    NTSTATUS status = OpenDriverKey(Context->Device, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "driver key: %!STATUS!", status);
    ConfigPropertiesRead(kDriverProperties, ARRAYSIZE(kDriverProperties), &values,
                         NT_SUCCESS(status) ? QueryKeyULong : NULL, key);
    if (key != NULL)
        WdfRegistryClose(key);
    RxPerfOn = values.RxPerfOn;
}

// A failure to open the configuration returns that status and leaves Context's fields unwritten.
// Otherwise the result is success even when values are missing, since those take their defaults.
NTSTATUS Mbb_ReadConfiguration(PNETADAPTER_INSTANCE_CONTEXT Context)
{
    NETCONFIGURATION configuration;
    NTSTATUS status = NetAdapterOpenConfiguration(Context->Adapter, WDF_NO_OBJECT_ATTRIBUTES, &configuration);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "adapter configuration: %!STATUS!", status);
        return status;
    }
    ConfigPropertiesRead(kAdapterProperties, ARRAYSIZE(kAdapterProperties), Context, QueryConfigurationULong,
                         configuration);
    NetConfigurationClose(configuration);
    return STATUS_SUCCESS;
}

// Failing to open the key or to read the value both give 0, so callers cannot tell a missing value
// from a stored 0.
ULONG ReadDriverKeyULong(WDFDEVICE Device, PCWSTR Name)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    ULONG value = 0;
    WDFKEY key;
    NTSTATUS status = OpenDriverKey(Device, KEY_QUERY_VALUE, &key);
    if (NT_SUCCESS(status)) {
        status = WdfRegistryQueryULong(key, &name, &value);
        WdfRegistryClose(key);
    }
    if (!NT_SUCCESS(status))
        value = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%S = %u, %s", Name, value,
                NT_SUCCESS(status) ? "success" : "failed");
    return value;
}

NTSTATUS WriteDriverKeyULong(WDFDEVICE Device, PCWSTR Name, ULONG Value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // The current value is read first so that a missing one is never created.
    WDFKEY key;
    NTSTATUS status = OpenDriverKey(Device, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    ULONG current;
    // The value read is discarded. A failed query, such as a missing value, is returned without
    // assigning.
    status = WdfRegistryQueryULong(key, &name, &current);
    if (NT_SUCCESS(status))
        status = WdfRegistryAssignULong(key, &name, Value);
    WdfRegistryClose(key);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "%S := %u: %!STATUS!", Name, Value, status);
    return status;
}

// Sets or clears MBB_DUMP_FLAG_FULL_RAM in DumpFlags from WWANCDConfig being exactly 1.
BOOLEAN GetFullRAMDumpConfig(WDFDEVICE Device)
{
    return ReadDumpConfig(Device, u"WWANCDConfig", MBB_DUMP_FLAG_FULL_RAM);
}

BOOLEAN GetMiniDumpConfig(WDFDEVICE Device)
{
    return ReadDumpConfig(Device, u"WWANMiniConfig", MBB_DUMP_FLAG_MINI);
}

BOOLEAN GetWWANAerDisableUR(WDFDEVICE Device)
{
    return ReadDriverKeyULong(Device, u"WWANAerDisableUR") == 1;
}

// Flash and FullRamDump are enabled unconditionally. Each function in kFeatures is enabled by its
// bit in WWANCIDBufferPortConfig or by its own value being 1. A missing mask reads as 0, so the
// own values alone decide.
void ReadFeatureConfiguration(WDFDEVICE Device)
{
    PMBB_DEVICE_CONTEXT context = GetMbbDeviceContext(Device);
    context->WwanMbimVersionDowngrade = ReadDriverKeyULong(Device, u"WwanMbimVersionDowngrade");
    context->Functions[WwanComFlash].Enabled = TRUE;
    context->Functions[WwanComFullRamDump].Enabled = TRUE;
    ULONG mask = ReadDriverKeyULong(Device, u"WWANCIDBufferPortConfig");
    for (const FEATURE_ROW& row : kFeatures)
        context->Functions[row.Function].Enabled =
            (mask & row.Bit) != 0 || ReadDriverKeyULong(Device, row.Name) == 1;
    context->MbimTraceEnabled = ReadDriverKeyULong(Device, u"WWANCIDBufferTRACE") == 1;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "port config 0x%x, MBIM trace %u", mask,
                context->MbimTraceEnabled);
    // Functions are traced with 1-based numbers: index 0 is traced as function 1.
    for (ULONG i = 0; i < WWAN_COM_FUNCTION_COUNT; i++)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "function %u enabled %u", i + 1,
                    context->Functions[i].Enabled);
}

// TRUE only when FlashingStatus under the absolute flash service key is a 4-byte REG_DWORD equal
// to 1. A missing value or a value of any other type gives FALSE.
BOOLEAN IsFlashingRequested(void)
{
    return StatusValueIsSet(MBB_FLASH_SERVICE_KEY, u"FlashingStatus");
}

BOOLEAN IsRAMDumpRequested(void)
{
    return StatusValueIsSet(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus");
}

// A failed write is only traced. Callers get no status back.
void ClearFlashingStatus(void)
{
    NTSTATUS status = WriteStatusValue(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_REGISTRY, "flashing status %s",
                NT_SUCCESS(status) ? "cleared" : "failed");
}

NTSTATUS SetRAMDumpStatus(ULONG Value)
{
    return WriteStatusValue(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", Value);
}

NTSTATUS SetMiniDumpStatus(ULONG Value)
{
    return WriteStatusValue(MBB_TOOL_SERVICE_KEY, u"MiniDumpStatus", Value);
}

// Value is written only when the read data is exactly 4 bytes, and the data's registry type is not
// checked. On any failure Value is left untouched and the status is returned.
NTSTATUS ReadFlashServiceParameter(PCWSTR Name, PULONG Value)
{
    UNICODE_STRING path = RTL_CONSTANT_STRING(MBB_FLASH_PARAMETERS_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    status = QueryRegistryValuePartial(key, &name, &info);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return status;
    if (info->DataLength == sizeof(ULONG))
        memcpy(Value, info->Data, sizeof(ULONG));
    else
        status = STATUS_OBJECT_TYPE_MISMATCH;
    // Frees the buffer allocated by QueryRegistryValuePartial, with its tag.
    ExFreePoolWithTag(info, MBB_REGISTRY_TAG);
    return status;
}

// The first query, with no buffer, only learns the needed length. Any status other than
// buffer-too-small or buffer-overflow is returned as it is. *Buffer is NULL on every failure, and
// on success the caller frees it with ExFreePoolWithTag and MBB_REGISTRY_TAG.
NTSTATUS QueryRegistryValuePartial(HANDLE Key, PCUNICODE_STRING Name, PKEY_VALUE_PARTIAL_INFORMATION* Buffer)
{
    *Buffer = NULL;
    PUNICODE_STRING name = const_cast<PUNICODE_STRING>(Name);
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(Key, name, KeyValuePartialInformation, NULL, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
        return status;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, length, MBB_REGISTRY_TAG));
    if (info == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // If the value grew between the two queries, this call fails. The buffer is freed and that
    // status is returned.
    status = ZwQueryValueKey(Key, name, KeyValuePartialInformation, info, length, &length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(info, MBB_REGISTRY_TAG);
        return status;
    }
    *Buffer = info;
    return STATUS_SUCCESS;
}
