// The filter's vendor AT commands over the AT device service: sending them, matching the modem's answers
// by RequestId, parsing and dispatching them, and the modem's own change events.
#include "filter.h"

// Each row ties a RequestId to its answer handler, the name used in traces and the command text
// AtRequest sends when it is given none. A nullptr handler makes AtDispatchResponse only trace the
// answer. FindRequest returns the first row with a matching id, so a repeated id would leave the
// later row unreachable.
const AT_REQUEST_ENTRY AtRequestTable[AT_REQUEST_ROWS] = {
    {FILTER_QUERY_PCIOT_REQUEST_ID, AtHandleQueryPciotResponse, "FILTER_QUERY_PCIOT_REQUEST_ID", "AT+GTPCTH2M=0,0,0\r\n"},
    {FILTER_QUERY_SERVICE_MODE_REQUEST_ID, AtHandleQueryServiceModeResponse, "FILTER_QUERY_SERVICE_MODE_REQUEST_ID",
     "AT+GTPCTH2M=0,0,1\r\n"},
    {FILTER_QUERY_WORKING_MODE_REQUEST_ID, AtHandleQueryWorkingModeResponse, "FILTER_QUERY_WORKING_MODE_REQUEST_ID",
     "AT+GTPCTH2M=0,0,2\r\n"},
    {FILTER_SET_READY_REQUEST_ID, AtHandleSetReadyResponse, "FILTER_SET_READY_REQUEST_ID", "AT+GTPCTH2M=0,1,0\r\n"},
    {FILTER_ENABLE_CONFIRM_REQUEST_ID, nullptr, "FILTER_ENABLE_CONFIRM_REQUEST_ID", "AT+GTPCTH2M=1,1,1\r\n"},
    {FILTER_DISABLE_CONFIRM_REQUEST_ID, nullptr, "FILTER_DISABLE_CONFIRM_REQUEST_ID", "AT+GTPCTH2M=1,1,0\r\n"},
    {FILTER_ENDUSER_EVT_REQUEST_ID, nullptr, "FILTER_ENDUSER_EVT_REQUEST_ID", "AT+GTPCTH2M=2,1,1\r\n"},
    {FILTER_UNINSTALL_EVT_REQUEST_ID, nullptr, "FILTER_UNINSTALL_EVT_REQUEST_ID", "AT+GTPCTH2M=2,1,2\r\n"},
    {FILTER_RADIO_OFF_EVT_REQUEST_ID, nullptr, "FILTER_RADIO_OFF_EVT_REQUEST_ID", "AT+GTPCTH2M=2,1,3\r\n"},
    {FILTER_RADIO_ON_EVT_REQUEST_ID, nullptr, "FILTER_RADIO_ON_EVT_REQUEST_ID", "AT+GTPCTH2M=2,1,4\r\n"},
    {FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID, AtHandleTryAcquireLockResponse, "FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID",
     "AT+GTPCTH2M=2,1,5\r\n"},
    {FILTER_RELEASE_LOCK_EVT_REQUEST_ID, nullptr, "FILTER_RELEASE_LOCK_EVT_REQUEST_ID", "AT+GTPCTH2M=2,1,6\r\n"},
    {FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID, AtHandleQueryDpdDeactiveFlagResponse,
     "FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID", "AT+GTPCTPOC?\r\n"},
    {FILTER_ENDUSER_EVENT_NOTIFY_REQUEST_ID, nullptr, "FILTER_ENDUSER_EVENT_NOTIFY_REQUEST_ID", "AT+GTPCTH2M=2,1,7\r\n"},
};

// Rows are matched on an event's first two numbers (A and B) in AtDispatchUnsolicited, and the
// third column is not read there. The event's third number C is left to the handler, e.g. " 1,2,1"
// gives A=1, B=2, C=1 and reaches AtOnUnsolicitedModeChange with C=1.
const AT_UNSOLICITED_ENTRY AtUnsolicitedTable[AT_UNSOLICITED_ROWS] = {
    {0, 2, 0, AtOnUnsolicitedQuery},
    {1, 2, 0, AtOnUnsolicitedModeChange},
    {2, 2, 0, AtOnUnsolicitedLockRelease},
};

namespace
{

// The answer prefix has no trailing space, because AtParseDecimal skips the space that follows it.
// The event prefix keeps the space, so an event is only taken when the space is there.
constexpr char kAnswerPrefix[] = "+GTPCTH2M:";
constexpr char kEventPrefix[] = "+GTPCTH2M: ";
constexpr char kPocPrefix[] = "poc_activate_status:";

// A linear scan returning nullptr for an id not in the table; callers turn that into
// "UNKNOW_REQUEST" or an ignored answer.
const AT_REQUEST_ENTRY* FindRequest(ULONG64 RequestId)
{
    for (const AT_REQUEST_ENTRY& row : AtRequestTable)
        if (row.RequestId == RequestId)
            return &row;
    return nullptr;
}

// The number after "+GTPCTH2M:", or from the start of a text without it.
ULONG AnswerNumber(const char* Text, ULONG Length, PULONG After)
{
    ULONG at = 0;
    // AtFindText writes After only on a match, so without the prefix the number is parsed from
    // offset 0.
    if (!AtFindText(Text, Length, kAnswerPrefix, &at))
        at = 0;
    if (After != nullptr)
        *After = at;
    // The parse skips spaces and stops at the first other non-digit, so "+GTPCTH2M: 1,0" yields 1
    // with After just past the colon. A text with no digit yields 0, which the handlers cannot
    // tell from a real 0.
    return AtParseDecimal(Text + at, Length - at);
}

// Stands in for rows without a handler: it logs the leading number and returns FALSE, so such an
// answer never counts as final in OidHandleAtResponse.
BOOLEAN TraceOnly(PFILTER_MODULE_CONTEXT, ULONG64 RequestId, const char* Text, ULONG Length)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "%s answered %lu", AtGetRequestName(RequestId),
                AnswerNumber(Text, Length, nullptr));
    return FALSE;
}

} // namespace

// Searches Length bytes of Text for a NUL-terminated Needle, so Text itself need not be
// terminated. On the first hit After gets the offset just past it, e.g. "x,12" with "," gives 2.
// An empty Needle matches at 0, and a Length shorter than the Needle never matches.
BOOLEAN AtFindText(const char* Text, ULONG Length, const char* Needle, PULONG After)
{
    ULONG n = ULONG(strlen(Needle));
    for (ULONG at = 0; at + n <= Length; at++)
        if (memcmp(Text + at, Needle, n) == 0) {
            if (After != nullptr)
                *After = at + n;
            return TRUE;
        }
    return FALSE;
}

// Spaces are skipped anywhere, so " 4 2,7" gives 42, and the first other non-digit ends the
// number. An empty text or one starting with another character gives 0.
ULONG AtParseDecimal(const char* Text, ULONG Length)
{
    ULONG value = 0;
    for (ULONG i = 0; i < Length; i++) {
        char c = Text[i];
        if (c == ' ')
            continue;
        if (c < '0' || c > '9')
            break;
        value = value * 10 + ULONG(c - '0');
    }
    return value;
}

const char* AtGetRequestName(ULONG64 RequestId)
{
    const AT_REQUEST_ENTRY* row = FindRequest(RequestId);
    return row != nullptr ? row->Name : "UNKNOW_REQUEST";
}

// Text is zeroed first, so a FALSE return leaves Length 0. Only device-service responses and
// events are accepted, and each picks its own header size and uDataSize offset. A null buffer or
// one shorter than that header is rejected.
BOOLEAN AtIndicationText(PNDIS_STATUS_INDICATION Indication, AT_TEXT* Text)
{
    NdisZeroMemory(Text, sizeof(*Text));
    ULONG header;
    ULONG sizeOffset;
    if (Indication->StatusCode == NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE) {
        header = sizeof(NDIS_WWAN_DEVICE_SERVICE_RESPONSE);
        sizeOffset = offsetof(NDIS_WWAN_DEVICE_SERVICE_RESPONSE, Response.uDataSize);
    } else if (Indication->StatusCode == NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT) {
        header = sizeof(NDIS_WWAN_DEVICE_SERVICE_EVENT);
        sizeOffset = offsetof(NDIS_WWAN_DEVICE_SERVICE_EVENT, DeviceServiceEvent.uDataSize);
    } else {
        return FALSE;
    }
    ULONG size = Indication->StatusBufferSize;
    auto* buffer = static_cast<const UCHAR*>(Indication->StatusBuffer);
    if (buffer == nullptr || size < header)
        return FALSE;
    ULONG declared;
    // The size field is copied out of the byte buffer at its offset rather than read through a
    // cast of it.
    NdisMoveMemory(&declared, buffer + sizeOffset, sizeof(declared));
    // A declared size can point past the buffer: only what is there is read.
    ULONG n = AT_TEXT_MAX;
    if (declared < n)
        n = declared;
    // The size check above guarantees size - header cannot wrap. n ends as the least of
    // AT_TEXT_MAX, the declared size and the bytes present, e.g. declared 300 with 200 bytes after
    // the header copies 200 when AT_TEXT_MAX is larger.
    if (size - header < n)
        n = size - header;
    NdisMoveMemory(Text->Bytes, buffer + header, n);
    Text->Length = n;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Sending.
NDIS_STATUS SendDeviceServiceCommand(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length,
                                     BOOLEAN Query)
{
    // The text goes straight after the fixed command record (command + 1), and uDataSize carries
    // its length. Header.Size counts only the fixed record. CommandID 1 is the same id
    // IsAtResponse and IsAtEvent require of answers and events.
    ULONG size = ULONG(sizeof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND)) + Length;
    auto* command = static_cast<PNDIS_WWAN_SET_DEVICE_SERVICE_COMMAND>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, size, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (command == nullptr)
        return NDIS_STATUS_RESOURCES;
    NdisZeroMemory(command, size);
    command->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    command->Header.Revision = NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND_REVISION_1;
    command->Header.Size = sizeof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND);
    command->Command.DeviceServiceGuid = AT_SERVICE_UUID;
    command->Command.CommandID = 1;
    command->Command.uDataSize = Length;
    if (Length != 0)
        NdisMoveMemory(command + 1, Text, Length);
    NDIS_STATUS status = FilterSendInternalOidRequest(
        Module, Query ? NdisRequestQueryInformation : NdisRequestSetInformation, OID_WWAN_DEVICE_SERVICE_COMMAND,
        command, size, 0, 0, nullptr, RequestId);
    // Freed on every status once the send returns, including NDIS_STATUS_INDICATION_REQUIRED,
    // after which AtRequest waits for the answer.
    NdisFreeMemory(command, 0, 0);
    return status;
}

// AT commands always go out as set requests, never as queries.
NDIS_STATUS SendAtCommand(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length)
{
    return SendDeviceServiceCommand(Module, RequestId, Text, Length, FALSE);
}

// The radio-state indication whose RequestId is one of the internal radio ids is consumed by
// OidHandleInternalRadioState and not forwarded.
NDIS_STATUS SendRadioStateSet(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, WWAN_RADIO Action)
{
    NDIS_WWAN_SET_RADIO_STATE set;
    NdisZeroMemory(&set, sizeof(set));
    set.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    set.Header.Revision = NDIS_WWAN_SET_RADIO_STATE_REVISION_1;
    set.Header.Size = sizeof(set);
    set.RadioAction = Action;
    return FilterSendInternalOidRequest(Module, NdisRequestSetInformation, OID_WWAN_RADIO_STATE, &set, sizeof(set), 0,
                                        0, nullptr, RequestId);
}

// Each id maps to the event its waiter blocks on: sync queries, enable/disable confirmations, or
// switch-worker steps. Unlisted ids return nullptr, FILTER_ENDUSER_EVT_REQUEST_ID and unknown ids
// among them, and OidHandleAtResponse then wakes nobody.
PNDIS_EVENT AtResponseEvent(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId)
{
    switch (RequestId) {
    case FILTER_QUERY_PCIOT_REQUEST_ID:
    case FILTER_QUERY_SERVICE_MODE_REQUEST_ID:
    case FILTER_QUERY_WORKING_MODE_REQUEST_ID:
    case FILTER_SET_READY_REQUEST_ID:
    case FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID:
        return &Module->SyncResponseEvent;
    case FILTER_ENABLE_CONFIRM_REQUEST_ID:
    case FILTER_DISABLE_CONFIRM_REQUEST_ID:
        return &Module->ConfirmResponseEvent;
    case FILTER_UNINSTALL_EVT_REQUEST_ID:
    case FILTER_RADIO_OFF_EVT_REQUEST_ID:
    case FILTER_RADIO_ON_EVT_REQUEST_ID:
    case FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID:
    case FILTER_RELEASE_LOCK_EVT_REQUEST_ID:
    case FILTER_ENDUSER_EVENT_NOTIFY_REQUEST_ID:
        return &Module->SwitchResponseEvent;
    default:
        return nullptr; // the end-user event wakes nobody: its sender does not wait
    }
}

// Returns TRUE when the command completed at once, reported through Immediate, or when the answer
// arrived within AT_ANSWER_WAIT_MS. NDIS_STATUS_INDICATION_REQUIRED means the answer comes later
// as an indication and the call blocks on the event. Any other status fails without waiting.
BOOLEAN AtRequest(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, BOOLEAN ResetFirst,
                  PBOOLEAN Immediate)
{
    const AT_REQUEST_ENTRY* row = FindRequest(RequestId);
    PNDIS_EVENT event = AtResponseEvent(Module, RequestId);
    // The row supplies the default text and the trace name, and the event supplies the wait, so
    // both lookups must succeed.
    FILTER_CHECK(row != nullptr && event != nullptr);
    if (Text == nullptr)
        Text = row->Text;
    if (Immediate != nullptr)
        *Immediate = FALSE;
    // Clears a signal left by an earlier answer on the same event, which would otherwise end the
    // wait at once.
    if (ResetFirst)
        NdisResetEvent(event);
    NDIS_STATUS status = SendAtCommand(Module, RequestId, Text, ULONG(strlen(Text)));
    if (status == NDIS_STATUS_SUCCESS) {
        if (Immediate != nullptr)
            *Immediate = TRUE;
        return TRUE;
    }
    if (status != NDIS_STATUS_INDICATION_REQUIRED) {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "%s failed: %08lx", row->Name, status);
        return FALSE;
    }
    // OidHandleAtResponse runs the answer's handler before it sets the event, so after a
    // successful wait the handler's effects are already in the module.
    if (!NdisWaitEvent(event, AT_ANSWER_WAIT_MS)) {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "%s: no answer", row->Name);
        return FALSE;
    }
    // Reset after the wait, so the next request sharing this event starts unsignalled.
    NdisResetEvent(event);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Answers.
BOOLEAN AtHandleQueryPciotResponse(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length)
{
    // An answer of 1 sets the PCIOT flag and returns FALSE, so no sync-done signal follows. Any
    // other value, including 0 from an unparsed answer, clears the flag, forces normal mode and
    // returns TRUE, which ends the synchronisation in OidHandleAtResponse.
    if (AnswerNumber(Text, Length, nullptr) == 1) {
        InterlockedOr(reinterpret_cast<LONG*>(&Module->ModeFlags), MODE_FLAG_PCIOT);
        return FALSE;
    }
    InterlockedAnd(reinterpret_cast<LONG*>(&Module->ModeFlags), ~LONG(MODE_FLAG_PCIOT));
    FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
    return TRUE;
}

BOOLEAN AtHandleQueryServiceModeResponse(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length)
{
    // The same pattern as the PCIOT answer, but the value that sets the flag is 2.
    if (AnswerNumber(Text, Length, nullptr) == 2) {
        InterlockedOr(reinterpret_cast<LONG*>(&Module->ModeFlags), MODE_FLAG_SERVICE_MODE);
        return FALSE;
    }
    InterlockedAnd(reinterpret_cast<LONG*>(&Module->ModeFlags), ~LONG(MODE_FLAG_SERVICE_MODE));
    FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
    return TRUE;
}

BOOLEAN AtHandleQueryWorkingModeResponse(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length)
{
    ULONG after = 0;
    // For "+GTPCTH2M: 1,3", after points at the space, the mode is 1, so restricted is set, and
    // the comma search finds "3" as the sub-mode. Without a comma, WorkingSubMode keeps its old
    // value.
    ULONG mode = AnswerNumber(Text, Length, &after);
    if (mode == 0)
        FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
    else if (mode == 1)
        FilterSetWorkingMode(Module, WORKING_MODE_RESTRICTED);
    else // outside the protocol: the mode stays what it was
        TraceEvents(TRACE_LEVEL_WARNING, 0, "working mode %lu ignored", mode);
    ULONG comma = 0;
    if (AtFindText(Text + after, Length - after, ",", &comma))
        WriteULongRelease(&Module->WorkingSubMode, AtParseDecimal(Text + after + comma, Length - after - comma));
    return FALSE;
}

BOOLEAN AtHandleSetReadyResponse(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length)
{
    // Only 1 sets ReadyFlag, and no answer clears it here.
    if (AnswerNumber(Text, Length, nullptr) == 1)
        WriteUCharRelease(&Module->ReadyFlag, 1);
    return FALSE;
}

BOOLEAN AtHandleTryAcquireLockResponse(PFILTER_MODULE_CONTEXT Module, const char*, ULONG)
{
    // Any OK answer grants the lock, and its text is not read.
    WriteUCharRelease(&Module->LockGranted, 1);
    return FALSE;
}

BOOLEAN AtHandleQueryDpdDeactiveFlagResponse(PFILTER_MODULE_CONTEXT Module, const char* Text, ULONG Length)
{
    ULONG after = 0;
    // Written only when the prefix is present, e.g. "poc_activate_status:1" stores 1; otherwise
    // PocStatus is left as it was.
    if (AtFindText(Text, Length, kPocPrefix, &after))
        WriteULongRelease(&Module->PocStatus, AtParseDecimal(Text + after, Length - after));
    return FALSE;
}

// Returns the handler's verdict, where TRUE marks the answer as final and can end a
// synchronisation. Unknown ids and handler-less rows give FALSE.
BOOLEAN AtDispatchResponse(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, const char* Text, ULONG Length)
{
    const AT_REQUEST_ENTRY* row = FindRequest(RequestId);
    if (row == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "answer to %s %llx ignored", AtGetRequestName(RequestId), RequestId);
        return FALSE;
    }
    if (row->Handler == nullptr)
        return TraceOnly(Module, RequestId, Text, Length);
    return row->Handler(Module, Text, Length);
}

void OidHandleAtResponse(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    AT_TEXT text;
    if (!AtIndicationText(Indication, &text))
        return;
    NDIS_WWAN_DEVICE_SERVICE_RESPONSE response;
    NdisMoveMemory(&response, Indication->StatusBuffer, sizeof(response));
    auto r = reinterpret_cast<ULONG64>(Indication->RequestId);
    PNDIS_EVENT event = AtResponseEvent(Module, r);
    BOOLEAN final = FALSE;
    // "OK" or "ok" anywhere in the text counts as a good answer. Any other text is an error
    // answer, and apart from the PCIOT query its waiter is not woken and times out after
    // AT_ANSWER_WAIT_MS.
    if (response.uStatus == WWAN_STATUS_SUCCESS) {
        if (AtFindText(text.Bytes, text.Length, "OK", nullptr) || AtFindText(text.Bytes, text.Length, "ok", nullptr)) {
            final = AtDispatchResponse(Module, r, text.Bytes, text.Length);
            if (event != nullptr)
                NdisSetEvent(event);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, 0, "%s: error answer", AtGetRequestName(r));
            if (r == FILTER_QUERY_PCIOT_REQUEST_ID) {
                FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
                final = TRUE;
                NdisSetEvent(&Module->SyncResponseEvent);
            }
            // The flag is consumed once: cleared, normal mode forced and the QUERY_POC step
            // dropped from SyncBits, and the answer becomes final.
            if (ReadUCharAcquire(&Module->PocQueryExhausted) == 1) {
                WriteUCharRelease(&Module->PocQueryExhausted, 0);
                FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
                InterlockedAnd(&Module->SyncBits, ~LONG(SYNC_EVT_QUERY_POC));
                final = TRUE;
            }
        }
    } else if (response.uStatus == WWAN_STATUS_NO_DEVICE_SUPPORT) {
        FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
        final = TRUE;
        // A modem without the AT service has nothing more to tell a sync: its remaining steps are
        // dropped before the sender is woken (else it would ask for readiness every second for ever).
        if (event == &Module->SyncResponseEvent)
            InterlockedExchange(&Module->SyncBits, 0);
        if (event != nullptr)
            NdisSetEvent(event);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "%s: status %08lx", AtGetRequestName(r), response.uStatus);
    }
    if (!final)
        return;
    // The first synchronisation ends here; so does a resume's that stops early, which would otherwise
    // leave SyncInProgress set and every later WWAN OID held.
    if (ReadUCharAcquire(&Module->InitialSyncPending) == 1 || ReadUCharAcquire(&Module->SyncInProgress) == 1) {
        // Only InitialSyncPending is cleared here; SyncInProgress is left as it is.
        WriteUCharRelease(&Module->InitialSyncPending, 0);
        FilterSignalSwitch(Module, SWITCH_EVT_SYNC_DONE);
    }
}

// ---------------------------------------------------------------------------------------------
// Events.
BOOLEAN AtParseUnsolicitedTriple(AT_TRIPLE* Triple, const char* Text, ULONG Length)
{
    NdisZeroMemory(Triple, sizeof(*Triple));
    ULONG first = 0;
    if (!AtFindText(Text, Length, ",", &first))
        return FALSE;
    ULONG second = 0;
    if (!AtFindText(Text + first, Length - first, ",", &second))
        return FALSE;
    second += first;
    Triple->A = AtParseDecimal(Text, Length);
    Triple->B = AtParseDecimal(Text + first, Length - first);
    Triple->C = AtParseDecimal(Text + second, Length - second);
    return TRUE;
}

void AtOnUnsolicitedQuery(PFILTER_MODULE_CONTEXT, const AT_TRIPLE* Triple)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "modem query event %lu", Triple->C);
}

// The bits are OR'ed in, so a disable and an enable can both be pending before the confirm worker
// runs. Values other than 0 and 1 leave the mode untouched.
void AtOnUnsolicitedModeChange(PFILTER_MODULE_CONTEXT Module, const AT_TRIPLE* Triple)
{
    if (Triple->C == 0) {
        FilterSetWorkingMode(Module, WORKING_MODE_NORMAL);
        InterlockedOr(&Module->ConfirmBits, CONFIRM_EVT_DISABLE);
        WorkerThreadWake(&Module->ConfirmWorker);
    } else if (Triple->C == 1) {
        FilterSetWorkingMode(Module, WORKING_MODE_RESTRICTED);
        InterlockedOr(&Module->ConfirmBits, CONFIRM_EVT_ENABLE);
        WorkerThreadWake(&Module->ConfirmWorker);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, 0, "mode change event %lu ignored", Triple->C);
    }
}

void AtOnUnsolicitedLockRelease(PFILTER_MODULE_CONTEXT Module, const AT_TRIPLE* Triple)
{
    // Only 0 releases a waiter on LockReleasedEvent.
    if (Triple->C == 0)
        NdisSetEvent(&Module->LockReleasedEvent);
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, 0, "lock event %lu ignored", Triple->C);
}

void AtDispatchUnsolicited(PFILTER_MODULE_CONTEXT Module, const AT_TRIPLE* Triple)
{
    // The first row matching A and B wins, and C plays no part in the choice.
    for (const AT_UNSOLICITED_ENTRY& row : AtUnsolicitedTable)
        if (row.A == Triple->A && row.B == Triple->B) {
            row.Handler(Module, Triple);
            return;
        }
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "event %lu,%lu,%lu ignored", Triple->A, Triple->B, Triple->C);
}

void OidDispatchUnsolicitedAt(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    AT_TEXT text;
    ULONG after = 0;
    // Only events carrying the prefix with its space are parsed, starting just past it.
    if (!AtIndicationText(Indication, &text) || !AtFindText(text.Bytes, text.Length, kEventPrefix, &after))
        return;
    AT_TRIPLE triple;
    if (!AtParseUnsolicitedTriple(&triple, text.Bytes + after, text.Length - after)) {
        TraceEvents(TRACE_LEVEL_WARNING, 0, "event without its three numbers ignored");
        return;
    }
    AtDispatchUnsolicited(Module, &triple);
}

void OidHandleInternalRadioState(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    auto r = reinterpret_cast<ULONG64>(Indication->RequestId);
    // Other ids set nothing, though OidProcessStatusIndication routes only these two here.
    if (r == FILTER_SWITCH_RADIO_REQUEST_ID)
        NdisSetEvent(&Module->SwitchResponseEvent);
    else if (r == FILTER_REPLAY_RADIO_REQUEST_ID)
        NdisSetEvent(&Module->ConfirmResponseEvent);
}
