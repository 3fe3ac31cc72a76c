/*
 * Implements the entry points the bridge driver calls in this library: version negotiation, modem
 * context handles, registration of driver and vendor callback triples, session open and close, the
 * input path for MBIM control messages, and the library's attach and detach. One shared state ties
 * them together: a framework pointer, a negotiated flag and a 32-bit bitmap of handles in use. The
 * handle, session and I/O entries refuse work unless the framework exists and a version was
 * agreed. Their order is attach, MBIMRIL_Version, MBIMRIL_Init, MBIMRIL_Open, then MBIM_IOControl
 * traffic, MBIMRIL_Close and MBIMRIL_DeInit.
 */
#include "ihvrilapi.h"

#include "async_ril.h"
#include "ihv_log.h"
#include "ihvframework.h"
#include "mbimservices.h"
#include "ril_core_handlers_mdm.h"
#include "ril_etw.h"

#include <libloaderapi.h>
#include <stdlib.h>
#include <winsvc.h>
#include <winver.h>

#include <string.h>

#include <memory>
#include <new>

// There is one record per executor, indexed by executor number. The two register functions fill
// its driver and vendor slots, and the answer path reads WriteCidResponse from the record of the
// request's executor.
CallbackRecord g_CallbackRecord[RIL_EXECUTORS];

namespace {

// This is the only instance of the state, and g_pRilApiState points at it. Framework is set on
// attach and cleared by detach or by MBIM_IOControl_Cleanup; after that, every guarded entry
// refuses.
RilApiState s_rilApiState;
// Holds the module handle of the first call seen. The thread notifications compare against it, and
// the process detach clears it.
HMODULE s_module = nullptr;
// Holds the CRT invalid-parameter handler that was in place before attach; it is put back on
// process detach.
_invalid_parameter_handler s_previousHandler = nullptr;

// Handles, executors and session values come from outside: a bit outside the bitmap reads as clear.
bool BitSet(uint32_t bit)
{
    return bit < 32 && (s_rilApiState.ModemBitmap & (1u << bit)) != 0;
}

void SetBit(uint32_t bit)
{
    if (bit < 32)
        s_rilApiState.ModemBitmap |= 1u << bit;
}

void ClearBit(uint32_t bit)
{
    if (bit < 32)
        s_rilApiState.ModemBitmap &= ~(1u << bit);
}

// True only when InitializeFramework obtained a framework and the last MBIMRIL_Version call
// succeeded. A failed negotiation resets the flag, so it turns the guarded entries off again.
bool Guarded()
{
    return s_rilApiState.Framework != nullptr && s_rilApiState.VersionNegotiated == 1;
}

void LogGuard(uint32_t modemId)
{
    IHV_LOG_ERROR("ERROR: g_pRilApiState->Framework(0x%01d), g_pRilApiState->VersionNegotiated(%d), modemId(0x%x)\n",
                  s_rilApiState.Framework != nullptr ? 1 : 0, static_cast<int>(s_rilApiState.VersionNegotiated), modemId);
}

// Low 32 bits of the state's address, used as an offset between handles and session values. For
// example, if those bits were 0x00401000, handle 1 becomes session 0x00401001, and MBIMRIL_Close
// subtracts the same offset to get 1 back. The unsigned arithmetic wraps, so the round trip holds
// for any address.
uint32_t StateAddress()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s_rilApiState));
}

// Stores one callback triple into the chosen three slots of an executor's record; the member
// pointers decide whether the driver or the vendor slots are written. All three callbacks must be
// non-null, and nothing is written when one is missing or the executor has no record. Returns 0 or
// MBIMRIL_NULL_CALLBACK. `received` is a format that takes the executor and the three addresses;
// `refused` is logged as it is.
int RegisterTriple(CIDReadCallback CallbackRecord::*read_slot, CIDWriteCallback CallbackRecord::*write_slot,
                   CIDSpareCallback CallbackRecord::*spare_slot, uint32_t executor, CIDReadCallback read,
                   CIDWriteCallback write, CIDSpareCallback spare, const char* received, const char* refused)
{
    if (read == nullptr || write == nullptr || spare == nullptr) {
        IHV_LOG_ERROR("%s", refused);
        return MBIMRIL_NULL_CALLBACK;
    }
    // Two records only: another executor is refused without a write.
    if (executor >= RIL_EXECUTORS) {
        IHV_LOG_ERROR("ERROR: no callback record for executor %u\n", executor);
        return MBIMRIL_NULL_CALLBACK;
    }
    CallbackRecord& record = g_CallbackRecord[executor];
    record.*read_slot = read;
    record.*write_slot = write;
    record.*spare_slot = spare;
    IHV_LOG_INFO(received, static_cast<int>(executor), static_cast<unsigned>(reinterpret_cast<uintptr_t>(read)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(write)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(spare)));
    return 0;
}

// A version's four 16-bit parts, most significant first.
void LogVersion(const char* form, DWORD most, DWORD least)
{
    // Splits the two DWORDs of a fixed version into four parts: 0x00020003 and 0x00040005 log as
    // 2.3.4.5.
    IHV_LOG_INFO(form, static_cast<int>(most >> 16), static_cast<int>(most & 0xFFFF), static_cast<int>(least >> 16),
                 static_cast<int>(least & 0xFFFF));
}

// The version of the executable the library is loaded into; a path that does not fit is not logged.
void LogHostExecutableVersion()
{
    char16_t path[MAX_PATH];
    // A null module asks for the host executable's path. A result equal to MAX_PATH means the path
    // was cut short, so it is treated like a failure.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        IHV_LOG_ERROR("ERROR: Error in retrieving module name\n");
        return;
    }
    LogHostFileVersion(path);
}

} // namespace

RilApiState* const g_pRilApiState = &s_rilApiState;

uint32_t MBIMRIL_SessionValue(uint32_t handle)
{
    // Offsets the handle by the state's address bits; MBIMRIL_Close subtracts the same offset to
    // recover the handle.
    return handle + StateAddress();
}

extern "C" uint32_t MBIMRIL_Version(uint32_t min, uint32_t max)
{
    IHV_LOG_INFO("%s\n", __func__);
    // Cleared first, so a refused range also turns the guarded entries off.
    s_rilApiState.VersionNegotiated = 0;
    // Picks the highest version both sides support. With MBIMRIL_VERSION 1: min 1 and max 3 give
    // 1; min 2 and max 3 give 0; min 0, or max below min, gives 0.
    if (min == 0 || max == 0 || max < min)
        return 0;
    if (max > MBIMRIL_VERSION) {
        if (min > MBIMRIL_VERSION)
            return 0;
        max = MBIMRIL_VERSION;
    }
    s_rilApiState.VersionNegotiated = 1;
    return max;
}

extern "C" uint32_t MBIMRIL_Init(uint32_t modemId)
{
    IHV_LOG_INFO("%s\n", __func__);
    if (!Guarded() || modemId >= MBIMRIL_MAX_MODEMS) {
        LogGuard(modemId);
        return 0;
    }
    // Each modem id below MBIMRIL_MAX_MODEMS gets the odd handle 2*id+1 (id 0 gives 1, id 3 gives
    // 7). This leaves the even bit above it for a second executor opened on that handle.
    uint32_t handle = 2 * modemId + 1;
    // A handle that is already marked is refused, so a second Init of the same modem returns 0
    // until DeInit clears the bit.
    if (BitSet(handle)) {
        IHV_LOG_ERROR("ERROR: g_pRilApiState->ModemBitmap(0x%x), modemHandle(0x%x)\n", s_rilApiState.ModemBitmap, handle);
        return 0;
    }
    SetBit(handle);
    IHV_LOG_INFO("IhvRil- MBIMRIL_Init modemId=%d returning modemContextHandle 0x%08x\n", static_cast<int>(modemId), handle);
    return handle;
}

extern "C" void MBIMRIL_DeInit(uint32_t modemId)
{
    IHV_LOG_INFO("%s\n", __func__);
    if (!Guarded() || modemId >= MBIMRIL_MAX_MODEMS) {
        LogGuard(modemId);
        return;
    }
    uint32_t handle = 2 * modemId + 1;
    // Clears only the handle's own bit; any executor bit set by MBIMRIL_Open stays.
    ClearBit(handle);
    IHV_LOG_INFO("IhvRil- MBIMRIL_DeInit g_pRilApiState->ModemBitmap=%d, modemHandle(0x%x)\n",
                 static_cast<int>(s_rilApiState.ModemBitmap), handle);
}

extern "C" int MBIM_DriverCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                            CIDSpareCallback spare)
{
    IHV_LOG_INFO("%s\n", __func__);
    return RegisterTriple(&CallbackRecord::ReadCidRequest, &CallbackRecord::WriteCidResponse,
                          &CallbackRecord::DriverSpare, executor, read, write, spare,
                          "Function addresses received!, exec: %d : {  %01x   %01x   %01x}\n",
                          "Error! Null Function address received! Returning error -11\n");
}

extern "C" int MBIM_MDMVendorCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                               CIDSpareCallback spare)
{
    IHV_LOG_INFO("%s\n", __func__);
    // Applies the same checks as the driver registration, but writes the vendor slots of the
    // record.
    return RegisterTriple(&CallbackRecord::ReadVendorResponse, &CallbackRecord::WriteVendorRequest,
                          &CallbackRecord::VendorSpare, executor, read, write, spare,
                          "MDM Function addresses received!, exec: %d : {  %01x   %01x   %01x}\n",
                          "MDm Error! Null Function address received! Returning error -11\n");
}

extern "C" uint32_t MBIMRIL_Open(uint32_t handle, uint32_t, uint32_t, void* value)
{
    IHV_LOG_INFO("%s\n", __func__);
    if (!Guarded()) {
        IHV_LOG_ERROR("ERROR: g_pRilApiState->Framework(0x%01d), g_pRilApiState->VersionNegotiated(%d)\n",
                      s_rilApiState.Framework != nullptr ? 1 : 0, static_cast<int>(s_rilApiState.VersionNegotiated));
        return 0;
    }
    // The handle must come from MBIMRIL_Init and still be marked.
    if (!BitSet(handle)) {
        IHV_LOG_ERROR("ERROR: g_pRilApiState->ModemBitmap(0x%x), modemHandle(0x%x)\n", s_rilApiState.ModemBitmap, handle);
        return 0;
    }
    IhvFramework* framework = s_rilApiState.Framework;
    try {
        // The framework reports how many executors the RIL core brings up. Zero means none, and
        // the handle's group is deleted before the open fails.
        uint32_t executors = framework->InitializeRil(value);
        IHV_LOG_INFO("MBIMRIL_Open: numofexecutors: %d\n", static_cast<int>(executors));
        if (executors == 0) {
            framework->DeleteGroup(handle);
            return 0;
        }
        // Only executors with a callback record get an endpoint and a bit.
        if (executors > RIL_EXECUTORS)
            executors = RIL_EXECUTORS;
        // Executor i is served on handle+i: handle 1 with two executors marks bits 1 and 2 and
        // creates an MBIM endpoint for each. A failed endpoint deletes the groups of the endpoints
        // made before it.
        for (uint32_t i = 0; i < executors; i++) {
            SetBit(handle + i);
            if (!framework->CreateServicesEndpoint(handle + i, IHV_SERVICE_TYPE_MBIM)) {
                IHV_LOG_ERROR("ERROR: Failed to create MbimServices Endpoint for modemContextHandle = 0x%08x\n", handle + i);
                for (uint32_t created = 0; created < i; created++)
                    framework->DeleteGroup(handle + created);
                return 0;
            }
        }
    } catch (...) {
        return 0;
    }
    // MBIMRIL_Close expects this session value, not the handle.
    return MBIMRIL_SessionValue(handle);
}

extern "C" int MBIMRIL_Close(uint32_t session, int isShutdown)
{
    IHV_LOG_INFO("%s\n", __func__);
    // Without a guarded state nothing is released, and 0 is returned.
    if (!Guarded())
        return 0;
    IHV_LOG_INFO("isShutdown : %s\n", isShutdown == 1 ? "TRUE" : "FALSE");
    // MBIMRIL_NO_SESSION skips the handle lookup and goes straight to releasing the RIL core
    // below.
    if (session != MBIMRIL_NO_SESSION) {
        // Undoes MBIMRIL_SessionValue. A value that was never issued yields a handle whose bit is
        // clear, or a bit number past 31, which BitSet reads as clear.
        uint32_t handle = session - StateAddress();
        if (BitSet(handle)) {
            try {
                // The order is: clean up the RIL data, clear bits 1 to 4, close the core, then
                // delete the handle's endpoint group. A negative result from the deletion turns
                // the close into 0.
                RIL_Data_Cleanup();
                s_rilApiState.ModemBitmap &= ~MBIMRIL_CLOSE_BITS;
                RIL_close(isShutdown);
                if (s_rilApiState.Framework->DeleteGroup(handle) < 0) {
                    IHV_LOG_ERROR("ERROR: Failed to delete RilServices for the modemContextHandle = 0x%08x\n", handle);
                    return 0;
                }
                return 1;
            } catch (...) {
                return 0;
            }
        }
        IHV_LOG_ERROR("Check ModemBitmap & modemHandle failed\n");
        IHV_LOG_INFO("MBIM already released, only release RIL \n ");
    }
    // A session whose handle is no longer marked, or no session at all, still releases the RIL
    // core and counts as success.
    RIL_Data_Cleanup();
    RIL_close(isShutdown);
    return 1;
}

void MBIM_IOControl(int executor, const void* buffer, int length)
{
    IHV_LOG_INFO("MBIM_IOControl  : bytes in: %d\n", length);
    if (!Guarded()) {
        IHV_LOG_INFO("MBIM_IOControl g_pRilApiState->Framework\n");
        return;
    }
    // Executor n arrives on handle n+1, the numbering MBIMRIL_Open used (executor 0 on handle 1,
    // executor 1 on handle 2). A negative executor is refused before its bit is looked at.
    uint32_t handle = static_cast<uint32_t>(executor) + 1;
    if (executor < 0 || !BitSet(handle)) {
        IHV_LOG_INFO("MBIM_IOControl g_pRilApiState->ModemBitmap %d, modemHandle %d\n",
                     static_cast<int>(s_rilApiState.ModemBitmap), static_cast<int>(handle));
        return;
    }
    std::shared_ptr<IhvServices> endpoint;
    // The framework returns 0 on success and fills the shared pointer, which keeps the endpoint
    // alive through the call.
    if (s_rilApiState.Framework->RetrieveServicesEndpoint(handle, IHV_SERVICE_TYPE_MBIM, endpoint) != 0 || !endpoint) {
        IHV_LOG_ERROR("ERROR: Failed to retrieve the RilServices Endpoint for modemHandle=0x%08x\n", handle);
        return;
    }
    try {
        // Empty or null input is dropped without reaching the endpoint. Exceptions from the
        // endpoint are swallowed, so none leaves this function.
        if (buffer != nullptr && length > 0)
            static_cast<MbimServices*>(endpoint.get())->MbimIoControl(buffer, static_cast<uint32_t>(length));
    } catch (...) {
    }
}

void MBIM_IOControl_Cleanup(uint32_t handle)
{
    if (!Guarded()) {
        IHV_LOG_INFO("%s\n", __func__);
        return;
    }
    // The worker calls into the framework and holds its request lock: releasing the framework under it
    // would pull both away. Only a stopped core can be cleaned up.
    if (mdmril_worker_alive()) {
        IHV_LOG_ERROR("ERROR: %s: the RIL core still runs, nothing released\n", __func__);
        return;
    }
    try {
        std::shared_ptr<IhvServices> endpoint;
        if (s_rilApiState.Framework->RetrieveServicesEndpoint(handle, IHV_SERVICE_TYPE_MBIM, endpoint) != 0 || !endpoint) {
            IHV_LOG_ERROR("ERROR: Failed to retrieve the MbimServices Endpoint for modemHandle=0x%08x\n", handle);
            return;
        }
        // The clean-up releases the framework, and with it this endpoint's group: keep neither.
        s_rilApiState.Framework = nullptr;
        endpoint->CleanUprequests();
        endpoint.reset();
        IHV_LOG_INFO("%s\n", __func__);
    } catch (...) {
    }
}

int MDMMipcloopback_InputControl(int executor, const uint8_t* buffer, int read_count)
{
    static int s_responseIndex = 0;
    IHV_LOG_INFO("MDMMipcloopback_InputControl: exec: %d : buf,rd= {  %01x   %01x }, rsp index= %d\n", executor,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<unsigned>(read_count),
                 s_responseIndex);
    // Up to the first eight input bytes are copied for the log, and bytes past a shorter input
    // stay zero: a 3-byte input logs three values and five zeros. The function returns 0 on every
    // path.
    uint8_t first[8] = {};
    if (buffer != nullptr && read_count > 0)
        memcpy(first, buffer, read_count < 8 ? static_cast<size_t>(read_count) : sizeof(first));
    IHV_LOG_INFO("rsp buf few bytes: %1X %1X %1X %1X %1X %1X %1X %1X  \n", first[0], first[1], first[2], first[3],
                 first[4], first[5], first[6], first[7]);
    return 0;
}

BOOL MDMMipcloopback_OutputRequest(int executor, int a, int b)
{
    IHV_LOG_INFO("MDMMipcloopback_InputControl: exec: %d : {  %01x   %01d}\n", executor, static_cast<unsigned>(a), b);
    IHV_LOG_INFO("triggering rsp Event\n");
    // A fixed event record is passed to MDMVendor_EventControlInput with a first argument of 0,
    // whatever `executor` was. The result is TRUE on every path.
    EventControlData record = {};
    record.evsize = 5;
    record.t = 1;
    record.l = 3;
    record.v[0] = 0x6F;
    MDMVendor_EventControlInput(0, &record);
    return TRUE;
}

void InitializeFramework(void)
{
    IHV_LOG_INFO("%s++\n", __func__);
    // The state is reset before the framework is obtained, so a reload starts with no handles and
    // no agreed version.
    s_rilApiState.VersionNegotiated = 0;
    s_rilApiState.ModemBitmap = 0;
    try {
        // A throwing factory leaves Framework null, which keeps every guarded entry refusing.
        s_rilApiState.Framework = IhvFramework::GetInstancte();
    } catch (...) {
        s_rilApiState.Framework = nullptr;
    }
    IHV_LOG_INFO("%s--\n", __func__);
}

void DeinitializeFramework(void)
{
    IHV_LOG_INFO("%s++\n", __func__);
    RIL_TRACE(RIL_MASK_FUNC, "%s++\n", __func__);
    // Bits 1 to 4 are cleared as in a close; any other bits stay.
    if (s_rilApiState.ModemBitmap != 0)
        s_rilApiState.ModemBitmap &= ~MBIMRIL_CLOSE_BITS;
    // The worker may still run (opened and released without a close): it must stop before the
    // framework it calls into goes. Stopping a stopped core does nothing.
    RIL_Data_Cleanup();
    RIL_close(0);
    // Nulled before the instance is destroyed, so no guarded entry reaches a released framework.
    s_rilApiState.Framework = nullptr;
    IhvFramework::DESTROYInstance();
    IHV_LOG_INFO("%s--\n", __func__);
    RIL_TRACE(RIL_MASK_FUNC, "%s--\n", __func__);
}

void DeleteIHVRILService(void)
{
    // Results are only logged, and each handle that was opened is closed on every path. The
    // service itself is opened with DELETE access alone, the right DeleteService needs.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        IHV_LOG_ERROR("%s: OpenSCManager failed (%d)\n", __func__, static_cast<int>(GetLastError()));
        return;
    }
    SC_HANDLE service = OpenServiceW(manager, u"Revad(R) Legacy WWAN Service", DELETE);
    if (service == nullptr) {
        IHV_LOG_ERROR("%s: OpenService failed (%d)\n", __func__, static_cast<int>(GetLastError()));
        CloseServiceHandle(manager);
        return;
    }
    if (DeleteService(service))
        IHV_LOG_INFO("%s: Service deleted successfully\n", __func__);
    else
        IHV_LOG_ERROR("%s:DeleteService failed (%d)\n", __func__, static_cast<int>(GetLastError()));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

void LogHostFileVersion(const char16_t* path)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        IHV_LOG_ERROR("ERROR: Error in GetFileVersionInfoSize: %d\n", static_cast<int>(GetLastError()));
        return;
    }
    // Runs in the attach, where nothing may throw: without memory for the block the version goes unlogged.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
    if (block == nullptr) {
        IHV_LOG_ERROR("ERROR: No memory for the version information (%d bytes)\n", static_cast<int>(size));
        return;
    }
    if (!GetFileVersionInfoW(path, handle, size, block.get())) {
        IHV_LOG_ERROR("ERROR: Error in GetFileVersionInfo: %d\n", static_cast<int>(GetLastError()));
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block "\\" holds the VS_FIXEDFILEINFO. A value shorter than that structure is
    // refused before its fields are read.
    if (!VerQueryValueW(block.get(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || fixed == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        IHV_LOG_ERROR("ERROR: Error in VerQueryValue: %d\n", static_cast<int>(GetLastError()));
        return;
    }
    LogVersion("File Version: %d.%d.%d.%d\n", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    LogVersion("Product Version: %d.%d.%d.%d\n", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
}

void InvalidParameterHandler(const char16_t* expression, const char16_t* function, const char16_t* file,
                             unsigned int line, uintptr_t)
{
    // Logs the CRT's report and returns; a null argument is logged as an empty string.
    IHV_LOG_ERROR("ERROR: Invalid parameter detected in function %S. File: %S Line: %d\n", function ? function : u"",
                  file ? file : u"", static_cast<int>(line));
    IHV_LOG_ERROR("ERROR: Expression: %S\n", expression ? expression : u"");
}

extern "C" BOOL DllMain(HMODULE module, DWORD reason, LPVOID reserved)
{
    // s_module remembers the first handle seen, so later calls log whether they come for the same
    // module.
    if (s_module == nullptr) {
        s_module = module;
        IHV_LOG_INFO("DllMain++  , first time load, hd=%01llX \n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module)));
    } else {
        IHV_LOG_INFO("DllMain++  Already loaded , hd=%01llx reas= %d\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module)), static_cast<int>(reason));
    }
    unsigned long long self = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module));
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // In attach, tracing is registered first so every later step can log. Next come the
        // invalid-parameter handler, the modem state reset and the framework; the legacy service
        // is removed and the versions are logged last.
        ril_etw_register();
        s_previousHandler = _set_invalid_parameter_handler(InvalidParameterHandler);
        ril_mdm_state_reset();
        InitializeFramework();
        IHV_LOG_INFO("IhvRil - DLL_PROCESS_ATTACH\n");
        DeleteIHVRILService();
        LogHostExecutableVersion();
        ril_trace_write(RIL_EVENT_ERROR, false, "IHVRIL DLL Attach");
        break;
    case DLL_PROCESS_DETACH:
        // Detach undoes attach in reverse: the framework and RIL core go first, then the saved
        // handler is restored. Tracing is unregistered last, so the teardown still logs.
        DeinitializeFramework();
        _set_invalid_parameter_handler(s_previousHandler);
        s_previousHandler = nullptr;
        // A non-null reserved on detach means the process is ending; null means the library was
        // freed or its load failed.
        IHV_LOG_INFO(reserved != nullptr ? "IHVRIL DLL Detach, caller process terminating\n"
                                         : "IHVRIL DLL Detach, freelib called or loadfailed\n");
        ril_etw_unregister();
        s_module = nullptr;
        break;
    case DLL_THREAD_ATTACH:
        if (module == s_module)
            IHV_LOG_INFO("new Thread attach, dll hdl: %01llx  \n", self);
        else
            IHV_LOG_INFO("new Thread attach, diff hdl= %01llx  \n", self);
        break;
    case DLL_THREAD_DETACH:
        if (module == s_module)
            IHV_LOG_INFO("a Thread exiting, dll hdl %01llx  \n", self);
        else
            IHV_LOG_INFO("a Thread exiting, dll hdl= %01llx  \n", self);
        break;
    default:
        IHV_LOG_INFO("Unknown reason %d  \n", static_cast<int>(reason));
        break;
    }
    IHV_LOG_INFO("DllMain-- \n");
    // Returns TRUE on every path, so the load never fails from here.
    return TRUE;
}
