// The mode-switch worker: all the work the gate hands off. It asks the modem to leave its restricted mode
// for a held request and then forwards, refuses or answers it; answers queries from the cache; takes and
// releases the modem's ISD-R lock; and tells the modem about the end of a sync, a radio wish, a resume, a
// served request and the filter's removal.
#include "filter.h"

namespace
{

constexpr ULONG kEndUserTries = 4;
constexpr ULONG kAfterSwitchMs = 2000;
constexpr ULONG kBeforeFakeAnswerMs = 10;
constexpr ULONG kBeforeRadioRegistryMs = 20;
constexpr ULONG kGroupPin = 4;
constexpr ULONG kGroupUicc = 31;

PNDIS_OID_REQUEST TakeParked(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = FilterTakeParked(&Module->ParkedLock, &Module->ParkedRequest, nullptr, FALSE);
    if (request == nullptr)
        TraceEvents(TRACE_LEVEL_INFORMATION, 0, "no held request");
    return request;
}

void Complete(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request, NDIS_STATUS Status)
{
    NdisFOidRequestComplete(Module->FilterHandle, Request, Status);
}

ULONG RequestUlong(PNDIS_OID_REQUEST Request, ULONG Offset, ULONG Default)
{
    ULONG length = 0;
    const UCHAR* buffer = OidRequestBuffer(Request, &length);
    ULONG value = Default;
    if (buffer != nullptr && length >= Offset + sizeof(ULONG))
        NdisMoveMemory(&value, buffer + Offset, sizeof(value));
    return value;
}

// The end-user event, with the wait for the switch armed before it goes: a modem that switches at once
// may confirm the switch before the event's sender is back, and that switch must not be missed.
NDIS_STATUS SendEndUserEventForSwitch(PFILTER_MODULE_CONTEXT Module)
{
    NdisResetEvent(&Module->SwitchDoneEvent);
    WriteUCharRelease(&Module->WaitingForSwitch, 1);
    NDIS_STATUS status = ModeSwitchSendEndUserEvent(Module);
    if (status != NDIS_STATUS_INDICATION_REQUIRED)
        WriteUCharRelease(&Module->WaitingForSwitch, 0);
    return status;
}

// Waits for the modem's switch to the normal mode (signalled once the disable confirm succeeded).
bool WaitForSwitch(PFILTER_MODULE_CONTEXT Module)
{
    bool switched = NdisWaitEvent(&Module->SwitchDoneEvent, SWITCH_WAIT_MS);
    WriteUCharRelease(&Module->WaitingForSwitch, 0);
    NdisResetEvent(&Module->SwitchDoneEvent);
    return switched;
}

bool SwitchStep(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId)
{
    return AtRequest(Module, RequestId, nullptr, FALSE, nullptr);
}

// The end-user event, taken by the modem and followed by its switch.
bool EndUserEventSwitches(PFILTER_MODULE_CONTEXT Module)
{
    return SendEndUserEventForSwitch(Module) == NDIS_STATUS_INDICATION_REQUIRED && WaitForSwitch(Module);
}

NTSTATUS RegistryQueryRoutine(PWSTR, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID, PVOID EntryContext)
{
    if (ValueType != REG_DWORD || ValueLength != sizeof(ULONG) || ValueData == nullptr)
        return STATUS_UNSUCCESSFUL;
    NdisMoveMemory(EntryContext, ValueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

typedef NTSTATUS QUERY_REGISTRY_VALUES(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

} // namespace

NDIS_STATUS ModeSwitchSendEndUserEvent(PFILTER_MODULE_CONTEXT Module)
{
    static constexpr char kText[] = "AT+GTPCTH2M=2,1,1\r\n";
    NDIS_STATUS status = SendAtCommand(Module, FILTER_ENDUSER_EVT_REQUEST_ID, kText, sizeof(kText) - 1);
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "end-user event: %s", GetStatusCodeName(status));
    return status;
}

void ModeSwitchHandleParkedOid(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request == nullptr)
        return;
    NDIS_OID oid = OidRequestOid(request);
    ULONG group = LookupModeSwitchGroup(oid).Group;
    if (SendEndUserEventForSwitch(Module) != NDIS_STATUS_INDICATION_REQUIRED) {
        // Completed here, and only here: the request is the operating system's again.
        Complete(Module, request, STATUS_DEVICE_BUSY);
        return;
    }
    if (WaitForSwitch(Module)) {
        if (group == kGroupUicc || group == kGroupPin)
            SleepMilliseconds(kAfterSwitchMs);
        if (oid != OID_WWAN_UICC_OPEN_CHANNEL || OidHandleUiccOpenChannel(Module, request) == OID_GATE_PASS)
            ForwardParkedRequest(Module, request);
        return;
    }
    if (oid == OID_WWAN_CONNECT && request->RequestType == NdisRequestSetInformation) {
        ULONG connection = RequestUlong(request, offsetof(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ConnectionId), 0);
        PVOID requestId = request->RequestId;
        NDIS_HANDLE handle = request->RequestHandle;
        Complete(Module, request, NDIS_STATUS_INDICATION_REQUIRED);
        SleepMilliseconds(kBeforeFakeAnswerMs);
        IndicateFakeContextState(Module, connection, requestId, handle);
        return;
    }
    Complete(Module, request, STATUS_DEVICE_BUSY);
}

void ModeSwitchProcessParkedAfterSync(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request == nullptr)
        return;
    if (ReadULongAcquire(&Module->WorkingMode) == WORKING_MODE_RESTRICTED) {
        if (!EndUserEventSwitches(Module)) {
            Complete(Module, request, STATUS_DEVICE_BUSY);
            return;
        }
        if (LookupModeSwitchGroup(OidRequestOid(request)).Group == kGroupUicc)
            SleepMilliseconds(kAfterSwitchMs);
        ForwardParkedRequest(Module, request);
        return;
    }
    if (OidDispatchPerOidHandler(Module, request) == OID_GATE_PASS)
        ForwardParkedRequest(Module, request);
}

void ModeSwitchAnswerFromCache(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST query = FilterTakeParked(&Module->CacheQueryLock, &Module->ParkedCacheQuery, nullptr, FALSE);
    if (query == nullptr)
        return;
    POID_CACHE_ENTRY entry = OidCacheFind(Module, OidRequestOid(query));
    // The newest copy, taken under the lock; an entry emptied since the query was held has none.
    PVOID copy = nullptr;
    ULONG length = 0;
    NDIS_STATUS status = 0;
    if (entry != nullptr) {
        NdisAcquireSpinLock(&Module->CacheLock);
        if (entry->Buffer != nullptr) {
            copy = NdisAllocateMemoryWithTagPriority(Module->FilterHandle, entry->Length, FILTER_ALLOC_TAG,
                                                     NormalPoolPriority);
            if (copy != nullptr) {
                NdisMoveMemory(copy, entry->Buffer, entry->Length);
                length = entry->Length;
                status = NDIS_STATUS(entry->StatusCode);
            }
        }
        NdisReleaseSpinLock(&Module->CacheLock);
    }
    if (copy == nullptr) {
        Complete(Module, query, STATUS_DEVICE_BUSY);
        return;
    }
    PVOID requestId = query->RequestId;
    NDIS_HANDLE handle = query->RequestHandle;
    Complete(Module, query, NDIS_STATUS_INDICATION_REQUIRED);
    FilterIndicateAnswer(Module, status, copy, length, requestId, handle);
    NdisFreeMemory(copy, 0, 0);
}

BOOLEAN ModeSwitchSendUninstallEvent(PFILTER_MODULE_CONTEXT Module)
{
    return SwitchStep(Module, FILTER_UNINSTALL_EVT_REQUEST_ID);
}

BOOLEAN ModeSwitchApplyRadioRegistryState(PFILTER_MODULE_CONTEXT Module)
{
    ULONG value = 1;
    RTL_QUERY_REGISTRY_TABLE table[2];
    NdisZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = RegistryQueryRoutine;
    // Whole: a multi-string would be handed over string by string, and an empty one not at all, leaving
    // `value` at 1.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    // The empty name is the key's default value; a null name would hand every value of the key to the
    // routine, and an empty key would leave `value` at 1 and read as a wish for the radio on.
    table[0].Name = const_cast<PWSTR>(u"");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_NONE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
    auto* query = reinterpret_cast<QUERY_REGISTRY_VALUES*>(MmGetSystemRoutineAddress(&name));
    if (query == nullptr)
        query = RtlQueryRegistryValues;
    NTSTATUS status =
        query(RTL_REGISTRY_ABSOLUTE, FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR, table, nullptr, nullptr);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return TRUE; // no radio wish
    if (!NT_SUCCESS(status)) {
        FilterSignalSwitch(Module, SWITCH_EVT_RADIO_REGISTRY);
        return FALSE;
    }
    if (value == 0) {
        Module->RadioTarget = 1;
        SwitchStep(Module, FILTER_RADIO_OFF_EVT_REQUEST_ID);
    } else if (value == 1) {
        Module->RadioTarget = 2;
        SwitchStep(Module, FILTER_RADIO_ON_EVT_REQUEST_ID);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "radio wish %lu ignored", value);
    }
    return TRUE;
}

void SetModemRadio(PFILTER_MODULE_CONTEXT Module)
{
    WWAN_RADIO action;
    if (Module->RadioTarget == 1)
        action = WwanRadioOff;
    else if (Module->RadioTarget == 2)
        action = WwanRadioOn;
    else
        return;
    if (SendRadioStateSet(Module, FILTER_SWITCH_RADIO_REQUEST_ID, action) == NDIS_STATUS_INDICATION_REQUIRED &&
        NdisWaitEvent(&Module->SwitchResponseEvent, AT_ANSWER_WAIT_MS))
        NdisResetEvent(&Module->SwitchResponseEvent);
}

void ModeSwitchSendReleaseLock(PFILTER_MODULE_CONTEXT Module)
{
    SwitchStep(Module, FILTER_RELEASE_LOCK_EVT_REQUEST_ID);
}

void ModeSwitchIndicateRadioState(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request == nullptr)
        return;
    auto action = WWAN_RADIO(RequestUlong(request, offsetof(NDIS_WWAN_SET_RADIO_STATE, RadioAction), WwanRadioOn));
    PVOID requestId = request->RequestId;
    NDIS_HANDLE handle = request->RequestHandle;
    Complete(Module, request, NDIS_STATUS_INDICATION_REQUIRED);
    SleepMilliseconds(kBeforeFakeAnswerMs);
    IndicateFakeRadioState(Module, action, requestId, handle);
}

void ModeSwitchAcquireIsdrLock(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request == nullptr)
        return;
    auto requestId = reinterpret_cast<ULONG64>(request->RequestId);
    ULONG group = RequestUlong(request, offsetof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL, SetUiccOpenChannel.ChannelGroup), 0);
    WriteUCharRelease(&Module->LockGranted, 0);
    BOOLEAN immediate = FALSE;
    bool granted = AtRequest(Module, FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID, nullptr, FALSE, &immediate);
    if (granted && !immediate) {
        granted = ReadUCharAcquire(&Module->LockGranted) == 1;
        if (granted) {
            Module->IsdrChannelGroup = group;
            Module->IsdrOpenRequestId = requestId;
        }
    }
    if (granted) {
        FilterArmTracker(Module, ULONG(NDIS_STATUS_WWAN_UICC_OPEN_CHANNEL_INFO), requestId);
        ForwardParkedRequest(Module, request);
        return;
    }
    NdisWaitEvent(&Module->LockReleasedEvent, ISDR_LOCK_WAIT_MS);
    NdisResetEvent(&Module->LockReleasedEvent);
    Complete(Module, request, STATUS_DEVICE_BUSY);
}

void ModeSwitchForwardDeviceCapsEx(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request == nullptr)
        return;
    SleepMilliseconds(kAfterSwitchMs);
    ForwardParkedRequest(Module, request);
}

void ModeSwitchSendEndUserEventNotify(PFILTER_MODULE_CONTEXT Module)
{
    SwitchStep(Module, FILTER_ENDUSER_EVENT_NOTIFY_REQUEST_ID);
}

void ModeSwitchCompleteParkedBusy(PFILTER_MODULE_CONTEXT Module)
{
    PNDIS_OID_REQUEST request = TakeParked(Module);
    if (request != nullptr)
        Complete(Module, request, STATUS_DEVICE_BUSY);
}

namespace
{

void Clear(PFILTER_MODULE_CONTEXT Module, LONG Bit)
{
    InterlockedAnd(&Module->SwitchBits, ~Bit);
}

void RadioRegistryEvent(PFILTER_MODULE_CONTEXT Module)
{
    ClearPendingRadioState(Module, OID_WWAN_RADIO_STATE);
    InterlockedExchange(&Module->RadioRegistryBusy, 1); // from now on WWAN OIDs are held
    Module->RadioTarget = 0;
    bool switched = false;
    // A worker being stopped starts no further try: detach waits for the pass, which would otherwise
    // last up to four switch waits.
    for (ULONG attempt = 0; attempt < kEndUserTries && ReadULongAcquire(&Module->WorkingMode) == WORKING_MODE_RESTRICTED &&
                            ReadUCharAcquire(&Module->SwitchWorker.StopRequested) == 0;
         attempt++) {
        if (SendEndUserEventForSwitch(Module) != NDIS_STATUS_INDICATION_REQUIRED)
            continue; // not taken: the next try follows at once
        if (WaitForSwitch(Module)) {
            switched = true;
            break;
        }
        if (attempt + 1 < kEndUserTries)
            SleepMilliseconds(kAfterSwitchMs);
    }
    ModeSwitchApplyRadioRegistryState(Module);
    if (switched)
        SetModemRadio(Module);
    // The hold ends before the held request is taken: a request the gate held after a take would find
    // nobody left to serve it.
    FilterEndHold(Module, FILTER_HOLD_RADIO_REGISTRY);
    ModeSwitchProcessParkedAfterSync(Module);
    Clear(Module, SWITCH_EVT_RADIO_REGISTRY);
}

} // namespace

void ModeSwitchThread(PVOID Context)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(Context);
    LONG bits = InterlockedAdd(&module->SwitchBits, 0);
    if (bits & SWITCH_EVT_PARKED_OID) {
        Clear(module, SWITCH_EVT_PARKED_OID);
        ModeSwitchHandleParkedOid(module);
    }
    if (bits & SWITCH_EVT_ANSWER_FROM_CACHE) {
        Clear(module, SWITCH_EVT_ANSWER_FROM_CACHE);
        ModeSwitchAnswerFromCache(module);
    }
    if (bits & SWITCH_EVT_UNINSTALL) {
        if (ModeSwitchSendUninstallEvent(module)) {
            Clear(module, SWITCH_EVT_UNINSTALL);
        } else {
            SleepMilliseconds(RETRY_SLEEP_MS);
            WorkerThreadWake(&module->SwitchWorker);
        }
    }
    if (bits & SWITCH_EVT_SYNC_DONE) {
        FilterEndHold(module, FILTER_HOLD_SYNC);
        ModeSwitchProcessParkedAfterSync(module);
        Clear(module, SWITCH_EVT_SYNC_DONE);
        WriteUCharRelease(&module->InitialSyncPending, 0);
        if (ReadULongAcquire(&module->ModeFlags) == MODE_FLAGS_TARGET) {
            SleepMilliseconds(kBeforeRadioRegistryMs);
            ModeSwitchApplyRadioRegistryState(module);
        }
    }
    if (bits & SWITCH_EVT_RADIO_REGISTRY)
        RadioRegistryEvent(module);
    if (bits & SWITCH_EVT_RELEASE_LOCK) {
        WriteUCharRelease(&module->LockGranted, 0);
        ModeSwitchSendReleaseLock(module);
        Clear(module, SWITCH_EVT_RELEASE_LOCK);
    }
    if (bits & SWITCH_EVT_RADIO_STATE_SET) {
        ModeSwitchIndicateRadioState(module);
        Clear(module, SWITCH_EVT_RADIO_STATE_SET);
    }
    if (bits & SWITCH_EVT_ACQUIRE_LOCK) {
        Clear(module, SWITCH_EVT_ACQUIRE_LOCK);
        ModeSwitchAcquireIsdrLock(module);
    }
    if (bits & SWITCH_EVT_DEVICE_CAPS_EX) {
        Clear(module, SWITCH_EVT_DEVICE_CAPS_EX);
        ModeSwitchForwardDeviceCapsEx(module);
    }
    if (bits & SWITCH_EVT_ENDUSER_NOTIFY) {
        ModeSwitchSendEndUserEventNotify(module);
        Clear(module, SWITCH_EVT_ENDUSER_NOTIFY);
        InterlockedExchange(reinterpret_cast<LONG*>(&module->ApduIndicationCount), 0);
    }
    if (bits & SWITCH_EVT_REJECT_BUSY) {
        Clear(module, SWITCH_EVT_REJECT_BUSY);
        ModeSwitchCompleteParkedBusy(module);
    }
    if (bits & SWITCH_EVT_POWER_RESUME) {
        Clear(module, SWITCH_EVT_POWER_RESUME);
        ModeSwitchSendEndUserEvent(module);
    }
}

NTSTATUS ModeSwitchThreadStart(PFILTER_MODULE_CONTEXT Module)
{
    return WorkerThreadCreate(&Module->SwitchWorker, ModeSwitchThread, Module);
}

void ModeSwitchThreadStop(PFILTER_MODULE_CONTEXT Module)
{
    WorkerThreadStopChecked(&Module->SwitchWorker);
}
