// The mode-sync worker, which learns the modem's state after attach and after a resume, and the confirm
// worker, which acknowledges the modem's own mode changes and replays a radio-state set that the filter
// answered itself while the modem was restricted.
#include "filter.h"

namespace
{

constexpr ULONG kPocFailuresBeforeLastTry = 3;

bool SyncStep(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, PBOOLEAN Immediate = nullptr)
{
    return AtRequest(Module, RequestId, nullptr, TRUE, Immediate);
}

void RetryLater(PWORKER_THREAD Worker)
{
    SleepMilliseconds(RETRY_SLEEP_MS);
    WorkerThreadWake(Worker);
}

void Raise(PFILTER_MODULE_CONTEXT Module, LONG Bit)
{
    InterlockedOr(&Module->SyncBits, Bit);
    WorkerThreadWake(&Module->SyncWorker);
}

// Clears a served bit; false when it was cleared already, by an answer that ended the sync.
bool Clear(LONG* Bits, LONG Bit)
{
    return (InterlockedAnd(Bits, ~Bit) & Bit) != 0;
}

// Waits for the operating system's first WWAN OID; false when the worker is to stop or was woken for
// something else first (the bit stays set and the next pass waits again).
bool WaitForFirstWwanOid(PFILTER_MODULE_CONTEXT Module)
{
    PVOID objects[2] = {&Module->FirstWwanOidEvent.Event, &Module->SyncWorker.WakeEvent};
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (ReadUCharAcquire(&Module->SyncWorker.StopRequested) != 0)
        return false;
    if (KeReadStateEvent(&Module->FirstWwanOidEvent.Event) == 0)
        return false;
    NdisResetEvent(&Module->FirstWwanOidEvent);
    return true;
}

void QueryPciot(PFILTER_MODULE_CONTEXT Module)
{
    if (!WaitForFirstWwanOid(Module))
        return;
    if (SyncStep(Module, FILTER_QUERY_PCIOT_REQUEST_ID)) {
        if (Clear(&Module->SyncBits, SYNC_EVT_QUERY_PCIOT) && (ReadULongAcquire(&Module->ModeFlags) & MODE_FLAG_PCIOT))
            Raise(Module, SYNC_EVT_QUERY_POC);
        return;
    }
    RetryLater(&Module->SyncWorker);
    // The retry does not wait for another OID.
    NdisSetEvent(&Module->FirstWwanOidEvent);
}

// False when the pass ends here (the last POC try).
bool QueryPoc(PFILTER_MODULE_CONTEXT Module)
{
    if (SyncStep(Module, FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID)) {
        Module->PocFailureCount = 0;
        if (!Clear(&Module->SyncBits, SYNC_EVT_QUERY_POC))
            return true;
        ULONG poc = ReadULongAcquire(&Module->PocStatus);
        if (poc == 1 || poc == 3) {
            WriteULongRelease(&Module->PocMode, 1);
            Raise(Module, SYNC_EVT_SET_READY);
        } else {
            Raise(Module, SYNC_EVT_QUERY_SERVICE_MODE);
        }
        return true;
    }
    if (++Module->PocFailureCount >= kPocFailuresBeforeLastTry) {
        // An error answer to this last try ends the sync in the normal mode; a timeout leaves the sync
        // where it is until the next wake.
        WriteUCharRelease(&Module->PocQueryExhausted, 1);
        SyncStep(Module, FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID);
        return false;
    }
    RetryLater(&Module->SyncWorker);
    return true;
}

void QueryServiceMode(PFILTER_MODULE_CONTEXT Module)
{
    if (!SyncStep(Module, FILTER_QUERY_SERVICE_MODE_REQUEST_ID)) {
        RetryLater(&Module->SyncWorker);
        return;
    }
    // Without the flag the answer already ended the sync in the normal mode.
    if (Clear(&Module->SyncBits, SYNC_EVT_QUERY_SERVICE_MODE) &&
        (ReadULongAcquire(&Module->ModeFlags) & MODE_FLAG_SERVICE_MODE))
        Raise(Module, SYNC_EVT_SET_READY);
}

void SetReady(PFILTER_MODULE_CONTEXT Module)
{
    WriteUCharRelease(&Module->ReadyFlag, 0);
    BOOLEAN immediate = FALSE;
    bool answered = SyncStep(Module, FILTER_SET_READY_REQUEST_ID, &immediate);
    if (answered && immediate)
        WriteUCharRelease(&Module->ReadyFlag, 1);
    if (answered && ReadUCharAcquire(&Module->ReadyFlag) == 1) {
        if (Clear(&Module->SyncBits, SYNC_EVT_SET_READY))
            Raise(Module, SYNC_EVT_QUERY_WORKING_MODE);
        return;
    }
    if (answered && (InterlockedAdd(&Module->SyncBits, 0) & SYNC_EVT_SET_READY) == 0)
        return; // the sync was ended meanwhile
    RetryLater(&Module->SyncWorker);
}

void QueryWorkingMode(PFILTER_MODULE_CONTEXT Module)
{
    if (!SyncStep(Module, FILTER_QUERY_WORKING_MODE_REQUEST_ID)) {
        RetryLater(&Module->SyncWorker);
        return;
    }
    if ((InterlockedAdd(&Module->SyncBits, 0) & SYNC_EVT_QUERY_WORKING_MODE) == 0)
        return; // the sync was ended meanwhile
    ULONG sub = ReadULongAcquire(&Module->WorkingSubMode);
    if (sub == 1 || sub == 2) { // still changing
        RetryLater(&Module->SyncWorker);
        return;
    }
    if (Clear(&Module->SyncBits, SYNC_EVT_QUERY_WORKING_MODE))
        FilterSignalSwitch(Module, SWITCH_EVT_SYNC_DONE);
}

} // namespace

void ModeSyncThread(PVOID Context)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(Context);
    LONG bits = InterlockedAdd(&module->SyncBits, 0);
    if (bits & SYNC_EVT_QUERY_PCIOT)
        QueryPciot(module);
    if ((bits & SYNC_EVT_QUERY_POC) && !QueryPoc(module))
        return;
    if (bits & SYNC_EVT_QUERY_SERVICE_MODE)
        QueryServiceMode(module);
    if (bits & SYNC_EVT_SET_READY)
        SetReady(module);
    if (bits & SYNC_EVT_QUERY_WORKING_MODE)
        QueryWorkingMode(module);
}

void ConfirmThread(PVOID Context)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(Context);
    LONG bits = InterlockedAdd(&module->ConfirmBits, 0);
    if (bits & CONFIRM_EVT_ENABLE) {
        const char* text = "AT+GTPCTH2M=1,1,2\r\n";
        if (InterlockedAdd(&module->TrackerArmed, 0) != 1) {
            FilterSetWorkingMode(module, WORKING_MODE_RESTRICTED);
            text = nullptr; // the table's "=1,1,1"
        }
        if (AtRequest(module, FILTER_ENABLE_CONFIRM_REQUEST_ID, text, FALSE, nullptr))
            Clear(&module->ConfirmBits, CONFIRM_EVT_ENABLE);
        else
            RetryLater(&module->ConfirmWorker);
    }
    if (bits & CONFIRM_EVT_DISABLE) {
        if (AtRequest(module, FILTER_DISABLE_CONFIRM_REQUEST_ID, nullptr, FALSE, nullptr)) {
            Clear(&module->ConfirmBits, CONFIRM_EVT_DISABLE);
            if (ReadUCharAcquire(&module->WaitingForSwitch) == 1)
                NdisSetEvent(&module->SwitchDoneEvent);
            ReplayPendingRadioState(module);
        } else {
            RetryLater(&module->ConfirmWorker);
        }
    }
}

void ReplayPendingRadioState(PFILTER_MODULE_CONTEXT Module)
{
    if (InterlockedAdd(&PENDING_RADIO_STATE.State, 0) == LONG(PENDING_RADIO_STATE_ARMED) &&
        PENDING_RADIO_STATE.Replay != nullptr)
        PENDING_RADIO_STATE.Replay(Module, &PENDING_RADIO_STATE);
}

void ReplayRadioStateSet(PFILTER_MODULE_CONTEXT Module, PPENDING_RADIO_STATE_RECORD Record)
{
    auto* copy = static_cast<PNDIS_WWAN_SET_RADIO_STATE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Record->Buffer), nullptr));
    if (copy == nullptr)
        return; // nothing saved: the record stays armed
    if (SendRadioStateSet(Module, FILTER_REPLAY_RADIO_REQUEST_ID, copy->RadioAction) == NDIS_STATUS_INDICATION_REQUIRED &&
        NdisWaitEvent(&Module->ConfirmResponseEvent, AT_ANSWER_WAIT_MS))
        NdisResetEvent(&Module->ConfirmResponseEvent);
    InterlockedExchange(&Record->State, PENDING_RADIO_STATE_IDLE);
    NdisFreeMemory(copy, 0, 0);
}

NTSTATUS ModeSyncThreadStart(PFILTER_MODULE_CONTEXT Module)
{
    return WorkerThreadCreate(&Module->SyncWorker, ModeSyncThread, Module);
}

void ModeSyncThreadStop(PFILTER_MODULE_CONTEXT Module)
{
    WorkerThreadStopChecked(&Module->SyncWorker);
}

NTSTATUS ConfirmThreadStart(PFILTER_MODULE_CONTEXT Module)
{
    return WorkerThreadCreate(&Module->ConfirmWorker, ConfirmThread, Module);
}

void ConfirmThreadStop(PFILTER_MODULE_CONTEXT Module)
{
    WorkerThreadStopChecked(&Module->ConfirmWorker);
}
