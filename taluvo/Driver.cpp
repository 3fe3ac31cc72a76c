// DriverEntry: the framework driver with its context, and the driver-wide values.
#include "Driver.h"

#include "Trace.h"

// Creates the framework driver and keeps the driver-wide values: the published driver context, the
// device count and the dump flags. DriverEntry starts tracing first, so the banner and processor
// lines reach the log. It then creates the driver with a DRIVER_CONTEXT_MBB context and makes that
// context reachable through g_DriverContextMbb. The context's cleanup callback clears the pointer
// again.
PDRIVER_CONTEXT_MBB g_DriverContextMbb;
ULONG RxPerfOn;
// Read with acquire semantics by IsAnyDumpConfigEnabled; any non-zero value counts as enabled.
volatile LONG DumpFlags;

namespace
{

// Shown in the load banner.
constexpr const char* kDriverVersion = "2.200.358.0";

void TraceBanner()
{
    // A failed query leaves the record zeroed: the banner shows zeros rather than stopping the load.
    RTL_OSVERSIONINFOEXW os;
    RtlZeroMemory(&os, sizeof(os));
    os.dwOSVersionInfoSize = sizeof(os);
    RtlGetVersion((PRTL_OSVERSIONINFOW)&os);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER,
                "driver version %s, built %s %s; system %u.%u build %u, platform %u, service pack %u.%u, "
                "suite mask 0x%x, product type %u",
                kDriverVersion, __DATE__, __TIME__, os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber,
                os.dwPlatformId, os.wServicePackMajor, os.wServicePackMinor, os.wSuiteMask, os.wProductType);
}

// The group-aware counts are traced beside the legacy ones, so a machine with more than one
// processor group shows where the two disagree.
void TraceProcessors()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor groups: active %u, maximum %u",
                KeQueryActiveGroupCount(), KeQueryMaximumGroupCount());
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processors in all groups: active %u, maximum %u",
                KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS),
                KeQueryMaximumProcessorCountEx(ALL_PROCESSOR_GROUPS));
    KAFFINITY active = 0;
    ULONG legacyActive = KeQueryActiveProcessorCount(&active);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER,
                "processors (legacy): active %u, maximum %u, mask 0x%I64x", legacyActive,
                KeQueryMaximumProcessorCount(), (ULONG64)active);
}

} // namespace

BOOLEAN IsAnyDumpConfigEnabled(void)
{
    return ReadAcquire(&DumpFlags) != 0;
}

ULONG MbbDeviceCountAdd(PDRIVER_CONTEXT_MBB Context)
{
    return (ULONG)InterlockedIncrement(&Context->DeviceCount);
}

// Counts down without ever going below zero, and returns the new count. With a count of 1 the
// exchange stores 0 and returns 0. With 0 the loop does not run and nothing is written. If another
// thread changes the count between the read and the exchange, `seen` differs and the loop retries
// with that fresh value.
ULONG MbbDeviceCountRelease(PDRIVER_CONTEXT_MBB Context)
{
    LONG count = ReadAcquire(&Context->DeviceCount);
    while (count != 0) {
        LONG seen = InterlockedCompareExchange(&Context->DeviceCount, count - 1, count);
        if (seen == count)
            return (ULONG)(count - 1);
        count = seen;
    }
    return 0;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceBanner();
    TraceProcessors();

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DRIVER_CONTEXT_MBB);
    attributes.EvtCleanupCallback = Mbb_EvtDriverContextCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, Mbb_EvtDeviceAdd);
    config.EvtDriverUnload = Mbb_EvtDriverUnload;
    WDFDRIVER driver;
    // On failure tracing is ended here, because a driver whose creation failed gets no unload
    // callback.
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed: %!STATUS!", status);
        WPP_CLEANUP(DriverObject);
        return status;
    }
    PDRIVER_CONTEXT_MBB context = GetDriverContextMbb(driver);
    context->Driver = driver;
    // Published only after Driver is filled in, so a reader of the global never sees a context
    // without its driver handle.
    g_DriverContextMbb = context;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver created");
    return STATUS_SUCCESS;
}

void Mbb_EvtDriverUnload(WDFDRIVER Driver)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "unload");
    WPP_CLEANUP(WdfDriverWdmGetDriverObject(Driver));
}

void Mbb_EvtDriverContextCleanup(WDFOBJECT Object)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver context cleanup");
    // A later load starts from a clean driver.
    if (g_DriverContextMbb == GetDriverContextMbb(Object))
        g_DriverContextMbb = NULL;
}
