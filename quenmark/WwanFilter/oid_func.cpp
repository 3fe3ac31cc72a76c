// The OID path through the module (forward, completion, cancel, the filter's own synchronous requests)
// and the working-mode gate that decides, per request, to forward, hold, refuse or answer it.
#include "filter.h"

// The one radio-state record the driver keeps at file scope, not per module. SavePendingRadioState
// stores a copy of a held set and arms it. ReplayRadioStateSet, reached through
// ReplayPendingRadioState, takes the copy and returns the record to idle. ClearPendingRadioState
// drops it. Save and Clear act only for the record's own OID.
PENDING_RADIO_STATE_RECORD PENDING_RADIO_STATE = {OID_WWAN_RADIO_STATE, PENDING_RADIO_STATE_IDLE,
                                                  ReplayRadioStateSet, nullptr};

// ---------------------------------------------------------------------------------------------
// Request helpers.
NDIS_OID OidRequestOid(PNDIS_OID_REQUEST Request)
{
    return Request->DATA.QUERY_INFORMATION.Oid; // at the same place in the three forms
}

// A method request counts as a set. The restricted-mode gate therefore passes a non-switch method
// untouched, and OidHandleSlotMappings may release the lock on one.
BOOLEAN OidRequestIsSet(PNDIS_OID_REQUEST Request)
{
    return Request->RequestType == NdisRequestSetInformation || Request->RequestType == NdisRequestMethod;
}

// Length must not be null; it always receives a value. For a method request the input length is
// reported, not the output length. Any type other than set or method is read through the query
// layout.
PUCHAR OidRequestBuffer(PNDIS_OID_REQUEST Request, PULONG Length)
{
    switch (Request->RequestType) {
    case NdisRequestSetInformation:
        *Length = Request->DATA.SET_INFORMATION.InformationBufferLength;
        return static_cast<PUCHAR>(Request->DATA.SET_INFORMATION.InformationBuffer);
    case NdisRequestMethod:
        *Length = Request->DATA.METHOD_INFORMATION.InputBufferLength;
        return static_cast<PUCHAR>(Request->DATA.METHOD_INFORMATION.InformationBuffer);
    default:
        *Length = Request->DATA.QUERY_INFORMATION.InformationBufferLength;
        return static_cast<PUCHAR>(Request->DATA.QUERY_INFORMATION.InformationBuffer);
    }
}

namespace
{

// A buffer the gate reads: null unless the request carries at least `Needed` bytes.
const UCHAR* GateBuffer(PNDIS_OID_REQUEST Request, ULONG Needed, PULONG Length = nullptr)
{
    // The length is reported even when the buffer is refused. A handler needing 7 bytes of a
    // 6-byte request gets null and passes the request on untouched.
    ULONG length;
    const UCHAR* buffer = OidRequestBuffer(Request, &length);
    if (Length != nullptr)
        *Length = length;
    return buffer != nullptr && length >= Needed ? buffer : nullptr;
}

// Copying rather than dereferencing lets the ULONG sit at any alignment inside the request buffer.
// Callers have already checked that offset plus four bytes lies within the length GateBuffer
// accepted.
ULONG ReadUlong(const UCHAR* buffer, ULONG offset)
{
    ULONG value;
    NdisMoveMemory(&value, buffer + offset, sizeof(value));
    return value;
}

// Reads back the pointer Forward stored in the clone. Requests built by
// FilterSendInternalOidRequest are zeroed, so theirs reads null; FilterOidRequestComplete uses
// that null to route them to the internal completion.
PNDIS_OID_REQUEST SourceOf(PNDIS_OID_REQUEST Clone)
{
    PNDIS_OID_REQUEST source;
    NdisMoveMemory(&source, Clone->SourceReserved, sizeof(source));
    return source;
}

// Used when no clone could be made, so the caller sees no bytes read, written or needed next to
// the failure status.
void ZeroCounts(PNDIS_OID_REQUEST Request)
{
    switch (Request->RequestType) {
    case NdisRequestSetInformation:
        Request->DATA.SET_INFORMATION.BytesRead = 0;
        Request->DATA.SET_INFORMATION.BytesNeeded = 0;
        break;
    case NdisRequestMethod:
        Request->DATA.METHOD_INFORMATION.BytesRead = 0;
        Request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
        Request->DATA.METHOD_INFORMATION.BytesWritten = 0;
        break;
    default:
        Request->DATA.QUERY_INFORMATION.BytesWritten = 0;
        Request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
        break;
    }
}

// Only counts and, for a method, the output length go back to the caller's request; the switch
// follows the clone's type, which is the source's.
void CopyCounts(PNDIS_OID_REQUEST Source, PNDIS_OID_REQUEST Clone)
{
    switch (Clone->RequestType) {
    case NdisRequestSetInformation:
        Source->DATA.SET_INFORMATION.BytesRead = Clone->DATA.SET_INFORMATION.BytesRead;
        Source->DATA.SET_INFORMATION.BytesNeeded = Clone->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        Source->DATA.METHOD_INFORMATION.OutputBufferLength = Clone->DATA.METHOD_INFORMATION.OutputBufferLength;
        Source->DATA.METHOD_INFORMATION.BytesWritten = Clone->DATA.METHOD_INFORMATION.BytesWritten;
        Source->DATA.METHOD_INFORMATION.BytesRead = Clone->DATA.METHOD_INFORMATION.BytesRead;
        Source->DATA.METHOD_INFORMATION.BytesNeeded = Clone->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    default:
        Source->DATA.QUERY_INFORMATION.BytesWritten = Clone->DATA.QUERY_INFORMATION.BytesWritten;
        Source->DATA.QUERY_INFORMATION.BytesNeeded = Clone->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
}

// Clones the request and sends the clone to the miniport. The clone's failure is returned with the
// request's counts zeroed; otherwise the request completes through FilterOidRequestComplete.
NDIS_STATUS Forward(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // Forward has a single PendingOidRequest slot, so FILTER_CHECK in the completion expects one
    // forwarded request at a time.
    PNDIS_OID_REQUEST clone = nullptr;
    NDIS_STATUS status = NdisAllocateCloneOidRequest(Module->FilterHandle, Request, FILTER_REQUEST_TAG, &clone);
    if (status != NDIS_STATUS_SUCCESS) {
        ZeroCounts(Request);
        return status;
    }
    // The source pointer stored here is what SourceOf returns on completion and cancel.
    NdisMoveMemory(clone->SourceReserved, &Request, sizeof(Request));
    // Sharing the caller's RequestId lets NdisFCancelOidRequest in FilterCancelOidRequest name the
    // clone by the source's id.
    clone->RequestId = Request->RequestId;
    // Recorded under ModuleLock before sending, so a cancel racing with the send can already find
    // the request at the miniport.
    NdisAcquireSpinLock(&Module->ModuleLock);
    Module->PendingOidRequest = clone;
    NdisReleaseSpinLock(&Module->ModuleLock);
    status = NdisFOidRequest(Module->FilterHandle, clone);
    if (status != NDIS_STATUS_PENDING)
        FilterOidRequestComplete(Module, clone, status);
    // Once a clone exists the caller always gets PENDING. A synchronous answer from the miniport
    // was already turned into NdisFOidRequestComplete on the source through
    // FilterOidRequestComplete above.
    return NDIS_STATUS_PENDING;
}

void HoldInSlot(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // The ParkedRequest slot holds one request; a worker later takes it with FilterTakeParked.
    FilterParkRequest(&Module->ParkedLock, &Module->ParkedRequest, Request);
}

// Called with the slot's lock held.
void ParkLocked(PNDIS_OID_REQUEST* Slot, PNDIS_OID_REQUEST Request)
{
    // A second park while the slot is full trips the check rather than overwriting the held
    // request.
    FILTER_CHECK(*Slot == nullptr);
    *Slot = Request;
}

// Holds a WWAN request while a radio-registry event or a sync runs. The check and the hold are one step
// under ParkedLock, as is the worker's end of either (FilterEndHold, before it takes the slot): a request
// that saw the flag set is in the slot when the worker looks, and one that comes later sees it clear.
FILTER_HOLD HoldWhileBusy(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // The radio-registry hold wins over the sync hold when both flags are set.
    FILTER_HOLD hold = FILTER_HOLD_NONE;
    NdisAcquireSpinLock(&Module->ParkedLock);
    if (InterlockedAdd(&Module->RadioRegistryBusy, 0) == 1)
        hold = FILTER_HOLD_RADIO_REGISTRY;
    else if (ReadUCharAcquire(&Module->SyncInProgress) == 1)
        hold = FILTER_HOLD_SYNC;
    if (hold != FILTER_HOLD_NONE)
        ParkLocked(&Module->ParkedRequest, Request);
    NdisReleaseSpinLock(&Module->ParkedLock);
    return hold;
}

} // namespace

// Shared by the main slot under ParkedLock and the cache-query slot under CacheQueryLock.
void FilterParkRequest(PNDIS_SPIN_LOCK Lock, PNDIS_OID_REQUEST* Slot, PNDIS_OID_REQUEST Request)
{
    NdisAcquireSpinLock(Lock);
    ParkLocked(Slot, Request);
    NdisReleaseSpinLock(Lock);
}

// Any hold other than FILTER_HOLD_SYNC clears RadioRegistryBusy. The flag changes under ParkedLock
// so that HoldWhileBusy's check and park cannot fall between the clear and the worker's take.
void FilterEndHold(PFILTER_MODULE_CONTEXT Module, FILTER_HOLD Hold)
{
    NdisAcquireSpinLock(&Module->ParkedLock);
    if (Hold == FILTER_HOLD_SYNC)
        WriteUCharRelease(&Module->SyncInProgress, 0);
    else
        InterlockedExchange(&Module->RadioRegistryBusy, 0);
    NdisReleaseSpinLock(&Module->ParkedLock);
}

// With MatchId FALSE whatever is parked is taken. With TRUE only a request with that RequestId is
// taken. The slot is emptied only when a request is returned; an empty or mismatched slot yields
// null and stays as it was.
PNDIS_OID_REQUEST FilterTakeParked(PNDIS_SPIN_LOCK Lock, PNDIS_OID_REQUEST* Slot, PVOID RequestId, BOOLEAN MatchId)
{
    NdisAcquireSpinLock(Lock);
    PNDIS_OID_REQUEST request = *Slot;
    if (request != nullptr && MatchId && request->RequestId != RequestId)
        request = nullptr;
    if (request != nullptr)
        *Slot = nullptr;
    NdisReleaseSpinLock(Lock);
    return request;
}

// ---------------------------------------------------------------------------------------------
// The OID path.
NDIS_STATUS FilterOidRequest(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST Request)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(FilterModuleContext);
    NDIS_OID oid = OidRequestOid(Request);
    // In POC mode only the POC gate applies. A refused request is parked and the switch worker is
    // told with SWITCH_EVT_REJECT_BUSY; anything else goes straight to the miniport, skipping the
    // holds and the working-mode gate.
    if (module->PocMode == 1) {
        if (OidPocModeDecision(module, Request) == OID_GATE_REFUSE) {
            ParkRequestAsBusy(module, Request);
            return NDIS_STATUS_PENDING;
        }
        return Forward(module, Request);
    }
    if (IsWwanOid(oid)) {
        FILTER_HOLD hold = HoldWhileBusy(module, Request);
        // Held before the sync is let go: a sync that ends at once must find the request in its slot.
        if (hold == FILTER_HOLD_SYNC)
            NdisSetEvent(&module->FirstWwanOidEvent);
        if (hold != FILTER_HOLD_NONE)
            return NDIS_STATUS_PENDING;
    }
    // The working-mode gate runs only when ModeFlags equals MODE_FLAGS_TARGET exactly. In
    // restricted mode requests are intercepted; otherwise the per-OID table decides.
    if (module->ModeFlags == MODE_FLAGS_TARGET) {
        UCHAR held = ReadULongAcquire(&module->WorkingMode) == WORKING_MODE_RESTRICTED
                         ? OidInterceptRestrictedMode(module, Request)
                         : OidDispatchPerOidHandler(module, Request);
        // Both OID_GATE_HELD and OID_GATE_HELD_FOR_CACHE mean the request now sits in a slot and a
        // worker will finish it.
        if (held != OID_GATE_PASS)
            return NDIS_STATUS_PENDING;
    }
    return Forward(module, Request);
}

NDIS_STATUS ForwardParkedRequest(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // The parked request was already pended to NDIS. If Forward fails to clone it, nothing else
    // will complete it, so it is completed here with the clone's failure.
    NDIS_STATUS status = Forward(Module, Request);
    if (status != NDIS_STATUS_PENDING)
        NdisFOidRequestComplete(Module->FilterHandle, Request, status);
    return status;
}

void FilterOidRequestComplete(NDIS_HANDLE FilterModuleContext, PNDIS_OID_REQUEST Request, NDIS_STATUS Status)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(FilterModuleContext);
    PNDIS_OID_REQUEST source = SourceOf(Request);
    // A null source marks one of the filter's own requests from FilterSendInternalOidRequest.
    if (source == nullptr) {
        FilterInternalOidRequestComplete(module, Request, Status);
        return;
    }
    NdisAcquireSpinLock(&module->ModuleLock);
    FILTER_CHECK(module->PendingOidRequest == Request);
    module->PendingOidRequest = nullptr;
    NdisReleaseSpinLock(&module->ModuleLock);

    // The counts are copied before the clone is freed, because they are read from the clone.
    CopyCounts(source, Request);
    // The tracker is dropped only when it was armed for this very request and its expected
    // indication, and the miniport's status does not announce an indication to follow.
    if (Status != NDIS_STATUS_INDICATION_REQUIRED &&
        FilterTrackerAwaits(module, reinterpret_cast<ULONG64>(source->RequestId), LookupExpectedIndication(source)))
        FilterDisarmTracker(module);
    NdisFreeCloneOidRequest(module->FilterHandle, Request);
    NdisFOidRequestComplete(module->FilterHandle, source, Status);
}

void FilterCancelOidRequest(NDIS_HANDLE FilterModuleContext, PVOID RequestId)
{
    auto* module = static_cast<PFILTER_MODULE_CONTEXT>(FilterModuleContext);
    NdisAcquireSpinLock(&module->ModuleLock);
    PNDIS_OID_REQUEST clone = module->PendingOidRequest;
    // The clone's stored source is compared, since the caller cancels by its own id. ModuleLock
    // keeps the slot from changing during the look.
    bool atMiniport = clone != nullptr && SourceOf(clone)->RequestId == RequestId;
    NdisReleaseSpinLock(&module->ModuleLock);
    if (atMiniport) {
        // The clone carries the same RequestId, so the miniport can find it under that id.
        NdisFCancelOidRequest(module->FilterHandle, RequestId);
        return;
    }
    // A request not at the miniport may be held in either slot. Each found one is completed as
    // cancelled; one found nowhere is left alone.
    PNDIS_OID_REQUEST held = FilterTakeParked(&module->ParkedLock, &module->ParkedRequest, RequestId, TRUE);
    if (held != nullptr)
        NdisFOidRequestComplete(module->FilterHandle, held, STATUS_CANCELLED);
    held = FilterTakeParked(&module->CacheQueryLock, &module->ParkedCacheQuery, RequestId, TRUE);
    if (held != nullptr)
        NdisFOidRequestComplete(module->FilterHandle, held, STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------------------------
// The filter's own requests.
NDIS_STATUS FilterSendInternalOidRequest(PFILTER_MODULE_CONTEXT Module, NDIS_REQUEST_TYPE RequestType, NDIS_OID Oid,
                                         PVOID InformationBuffer, ULONG InformationBufferLength,
                                         ULONG OutputBufferLength, ULONG MethodId, PULONG BytesProcessed,
                                         ULONG64 RequestId)
{
    // The miniport works on a private copy of the caller's buffer placed right after the block,
    // and results are copied back only on success.
    if (BytesProcessed != nullptr)
        *BytesProcessed = 0;
    ULONG size = sizeof(INTERNAL_OID_REQUEST) + InformationBufferLength;
    auto* block = static_cast<PINTERNAL_OID_REQUEST>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, size, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (block == nullptr)
        return NDIS_STATUS_RESOURCES;
    // Zeroing also leaves SourceReserved null, which is how FilterOidRequestComplete recognizes
    // this request as internal.
    NdisZeroMemory(block, size);
    PUCHAR copy = reinterpret_cast<PUCHAR>(block + 1);
    if (InformationBufferLength != 0)
        NdisMoveMemory(copy, InformationBuffer, InformationBufferLength);

    PNDIS_OID_REQUEST request = &block->Request;
    request->Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request->Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    request->Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    request->RequestType = RequestType;
    request->RequestId = reinterpret_cast<PVOID>(RequestId);
    if (RequestType == NdisRequestMethod) {
        request->DATA.METHOD_INFORMATION.Oid = Oid;
        request->DATA.METHOD_INFORMATION.InformationBuffer = copy;
        request->DATA.METHOD_INFORMATION.InputBufferLength = InformationBufferLength;
        request->DATA.METHOD_INFORMATION.OutputBufferLength = OutputBufferLength;
        request->DATA.METHOD_INFORMATION.MethodId = MethodId;
    } else {
        request->DATA.QUERY_INFORMATION.Oid = Oid;
        request->DATA.QUERY_INFORMATION.InformationBuffer = copy;
        request->DATA.QUERY_INFORMATION.InformationBufferLength = InformationBufferLength;
    }
    NdisInitializeEvent(&block->CompletionEvent);
    // The sender always drops one reference at the end. The completion callback drops the other;
    // when the miniport answers synchronously no callback comes, so the sender drops both.
    block->ReferenceCount = 2; // the sender's and the completion's

    NDIS_STATUS status = NdisFOidRequest(Module->FilterHandle, request);
    bool pending = status == NDIS_STATUS_PENDING;
    bool finished = true;
    if (pending) {
        // On timeout the sender drops only its own reference. The late completion then sets the
        // event and frees the block as the last holder.
        if (NdisWaitEvent(&block->CompletionEvent, FILTER_INTERNAL_REQUEST_TIMEOUT_MS)) {
            status = block->CompletionStatus;
        } else {
            status = NDIS_STATUS_FAILURE; // the block stays for the late completion
            finished = false;
        }
    }
    if (finished && status == NDIS_STATUS_SUCCESS) {
        ULONG count;
        ULONG limit;
        switch (RequestType) {
        case NdisRequestMethod:
            count = request->DATA.METHOD_INFORMATION.BytesWritten;
            limit = OutputBufferLength;
            break;
        case NdisRequestSetInformation:
            count = request->DATA.SET_INFORMATION.BytesRead;
            limit = InformationBufferLength;
            break;
        default:
            count = request->DATA.QUERY_INFORMATION.BytesWritten;
            limit = InformationBufferLength;
            break;
        }
        // A miniport claiming more than fits is cut to the buffer size: BytesWritten 40 with a
        // 32-byte buffer reports 32.
        if (count > limit)
            count = limit;
        if (BytesProcessed != nullptr)
            *BytesProcessed = count;
        // What the miniport wrote into the block's copy goes back to the caller.
        if (RequestType != NdisRequestSetInformation && InformationBufferLength != 0)
            NdisMoveMemory(InformationBuffer, copy, InformationBufferLength);
    }
    FilterReleaseInternalOidRequest(block);
    if (!pending)
        FilterReleaseInternalOidRequest(block);
    return status;
}

// The status is stored before the event is set, so the woken sender reads the final value.
void FilterInternalOidRequestComplete(PFILTER_MODULE_CONTEXT, PNDIS_OID_REQUEST Request, NDIS_STATUS Status)
{
    auto* block = CONTAINING_RECORD(Request, INTERNAL_OID_REQUEST, Request);
    block->CompletionStatus = Status;
    NdisSetEvent(&block->CompletionEvent);
    FilterReleaseInternalOidRequest(block);
}

void FilterReleaseInternalOidRequest(PINTERNAL_OID_REQUEST Request)
{
    // Freed by whichever of the sender or the completion lets go last.
    if (InterlockedDecrement(&Request->ReferenceCount) == 0)
        NdisFreeMemory(Request, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// The gate.
ULONG ParsePocArgument(const char* Text, ULONG Length)
{
    // The prefix is searched for anywhere in the text, not only at its start; the loop bound keeps
    // memcmp inside Length. Without the prefix the result is 2, which CheckAtAllowList treats like
    // any argument above 1.
    static constexpr char kPrefix[] = "AT+GTPCTPOC=";
    constexpr ULONG prefixLength = sizeof(kPrefix) - 1;
    for (ULONG at = 0; at + prefixLength <= Length; at++)
        if (memcmp(Text + at, kPrefix, prefixLength) == 0)
            return AtParseDecimal(Text + at + prefixLength, Length - at - prefixLength);
    return 2;
}

namespace
{

bool StartsWithNoCase(const char* text, ULONG length, const char* prefix)
{
    // Only a to z are folded, so the comparison is ASCII-only. Text shorter than the prefix never
    // matches, so the text needs no terminator.
    ULONG n = static_cast<ULONG>(strlen(prefix));
    if (length < n)
        return false;
    for (ULONG i = 0; i < n; i++) {
        char a = text[i] >= 'a' && text[i] <= 'z' ? char(text[i] - 'a' + 'A') : text[i];
        char b = prefix[i] >= 'a' && prefix[i] <= 'z' ? char(prefix[i] - 'a' + 'A') : prefix[i];
        if (a != b)
            return false;
    }
    return true;
}

} // namespace

// TRUE means refuse: OidPocModeDecision turns it into OID_GATE_REFUSE. A service other than the AT
// and POC-pass services is refused as well.
BOOLEAN CheckAtAllowList(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // A command too short to name its service names none we let through.
    constexpr ULONG serviceEnd =
        FIELD_OFFSET(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND, Command.DeviceServiceGuid) + sizeof(GUID);
    ULONG length;
    const UCHAR* buffer = GateBuffer(Request, serviceEnd, &length);
    if (buffer == nullptr)
        return TRUE;
    // A command shorter than its record carries no data: for the AT service that is a refusal.
    NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND command = {};
    // Bytes of the record the request does not carry stay zero, so a short command reads as zero
    // fields.
    NdisMoveMemory(&command, buffer, length < sizeof(command) ? length : sizeof(command));
    // The text is bounded by what the buffer really holds, whatever uDataSize claims.
    ULONG n = 0;
    // For example, with 10 bytes after the record and a uDataSize of 200, the text is 10 bytes
    // long. Longer text is cut at 128, and the array keeps a terminating zero.
    if (length > sizeof(command))
        n = command.Command.uDataSize < length - sizeof(command) ? command.Command.uDataSize
                                                                 : length - sizeof(command);
    if (n > 128)
        n = 128;
    char text[129] = {};
    NdisMoveMemory(text, buffer + sizeof(command), n);

    if (IsEqualGUID(command.Command.DeviceServiceGuid, AT_SERVICE_UUID)) {
        if (n == 0)
            return TRUE;
        // The list ends at its first empty entry. Any AT text matching none of the entries is
        // refused at the end of the loop.
        for (ULONG i = 0; AtAllowList[i][0] != '\0'; i++) {
            if (!StartsWithNoCase(text, n, AtAllowList[i]))
                continue;
            // An allow-listed command that is not the POC command passes. The POC command always
            // passes too, but only an argument of 0 or 1 also clears PocMode, so later requests
            // take the normal path.
            if (!StartsWithNoCase(text, n, "AT+GTPCTPOC="))
                return FALSE;
            if (ParsePocArgument(text, n) > 1)
                return FALSE;
            Module->PocMode = 0;
            return FALSE;
        }
        return TRUE;
    }
    if (IsEqualGUID(command.Command.DeviceServiceGuid, POC_PASS_SERVICE_UUID))
        return FALSE;
    return TRUE;
}

UCHAR OidPocModeDecision(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    NDIS_OID oid = OidRequestOid(Request);
    // Every mode-switch OID except the radio-state OID is refused. IsModeSwitchOid judges the
    // whole request, not only its OID.
    if (IsModeSwitchOid(Request) && oid != OID_WWAN_RADIO_STATE)
        return OID_GATE_REFUSE;
    if (oid == OID_WWAN_DEVICE_SERVICE_COMMAND && Request->RequestType == NdisRequestSetInformation &&
        CheckAtAllowList(Module, Request))
        return OID_GATE_REFUSE;
    return OID_GATE_PASS;
}

void ParkRequestAsBusy(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    HoldInSlot(Module, Request);
    // The request must already be in the slot when the switch worker is woken to deal with it.
    FilterSignalSwitch(Module, SWITCH_EVT_REJECT_BUSY);
}

UCHAR OidInterceptRestrictedMode(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    NDIS_OID oid = OidRequestOid(Request);
    // Outside the mode-switch OIDs, sets pass. A query is held for a cache answer only when its
    // OID has an entry with data; with no entry, or an empty one, it reaches the miniport.
    if (!IsModeSwitchOid(Request)) {
        if (OidRequestIsSet(Request))
            return OID_GATE_PASS;
        POID_CACHE_ENTRY entry = OidCacheFind(Module, oid);
        if (entry == nullptr)
            return OID_GATE_PASS;
        // Only the check for data is done under CacheLock; the entry pointer is found before the
        // lock is taken.
        NdisAcquireSpinLock(&Module->CacheLock);
        bool cached = entry->Buffer != nullptr;
        NdisReleaseSpinLock(&Module->CacheLock);
        if (cached) {
            FilterParkRequest(&Module->CacheQueryLock, &Module->ParkedCacheQuery, Request);
            FilterSignalSwitch(Module, SWITCH_EVT_ANSWER_FROM_CACHE);
            return OID_GATE_HELD_FOR_CACHE;
        }
    }
    bool radioSet = oid == OID_WWAN_RADIO_STATE && Request->RequestType == NdisRequestSetInformation;
    ULONG length = 0;
    // A radio-state set must carry the full NDIS_WWAN_SET_RADIO_STATE record to be saved for
    // replay.
    const UCHAR* radio = radioSet ? GateBuffer(Request, sizeof(NDIS_WWAN_SET_RADIO_STATE), &length) : nullptr;
    if (radioSet && radio == nullptr)
        return OID_GATE_PASS; // a short radio-state set cannot be answered: the miniport judges it
    HoldInSlot(Module, Request);
    if (radioSet) {
        // The copy is stored and the record armed before the switch worker is woken. The request
        // itself is already in the slot.
        SavePendingRadioState(Module, oid, const_cast<PUCHAR>(radio), length);
        FilterSignalSwitch(Module, SWITCH_EVT_RADIO_STATE_SET);
    } else {
        FilterSignalSwitch(Module, SWITCH_EVT_PARKED_OID);
    }
    return OID_GATE_HELD;
}

void SavePendingRadioState(PFILTER_MODULE_CONTEXT Module, NDIS_OID Oid, PVOID Buffer, ULONG Length)
{
    if (Oid != PENDING_RADIO_STATE.Oid)
        return;
    // At most one record is copied into a zero-filled block. A newer set replaces and frees the
    // copy of an older one, so the latest set is what gets replayed.
    ULONG size = Length < sizeof(NDIS_WWAN_SET_RADIO_STATE) ? Length : ULONG(sizeof(NDIS_WWAN_SET_RADIO_STATE));
    auto* copy = static_cast<PNDIS_WWAN_SET_RADIO_STATE>(NdisAllocateMemoryWithTagPriority(
        Module->FilterHandle, sizeof(NDIS_WWAN_SET_RADIO_STATE), FILTER_ALLOC_TAG, NormalPoolPriority));
    if (copy != nullptr) {
        NdisZeroMemory(copy, sizeof(*copy));
        NdisMoveMemory(copy, Buffer, size);
    }
    PVOID previous = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PENDING_RADIO_STATE.Buffer), copy);
    if (previous != nullptr)
        NdisFreeMemory(previous, 0, 0);
    InterlockedExchange(&PENDING_RADIO_STATE.State, PENDING_RADIO_STATE_ARMED);
}

void ClearPendingRadioState(PFILTER_MODULE_CONTEXT, NDIS_OID Oid)
{
    if (Oid != PENDING_RADIO_STATE.Oid)
        return;
    // The state goes idle before the buffer is taken, so a replay check made after this point
    // finds the record idle.
    InterlockedExchange(&PENDING_RADIO_STATE.State, PENDING_RADIO_STATE_IDLE);
    PVOID previous = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PENDING_RADIO_STATE.Buffer), nullptr);
    if (previous != nullptr)
        NdisFreeMemory(previous, 0, 0);
}

UCHAR OidDispatchPerOidHandler(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    NDIS_OID oid = OidRequestOid(Request);
    // The first row with a matching OID decides the request; an OID with no row passes.
    for (ULONG i = 0; i < PerOidHandlerTableRows; i++)
        if (PerOidHandlerTable[i].Oid == oid)
            return PerOidHandlerTable[i].Handler(Module, Request);
    return OID_GATE_PASS;
}

// ---------------------------------------------------------------------------------------------
// The per-OID handlers of the normal mode. Each reads the request's buffer only when the request is long
// enough to hold what it reads; a shorter one passes untouched.
namespace
{

void ReleaseIsdrLock(PFILTER_MODULE_CONTEXT Module)
{
    // The channel record is reset before the switch worker is told, so later close and
    // slot-mapping checks no longer match the old channel.
    Module->IsdrChannel = ISDR_CHANNEL_NONE;
    Module->IsdrChannelGroup = 0;
    FilterSignalSwitch(Module, SWITCH_EVT_RELEASE_LOCK);
}

} // namespace

UCHAR OidArmExpectedIndication(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // The request always passes; the tracker is armed only when an indication is expected for this
    // request.
    ULONG expected = LookupExpectedIndication(Request);
    if (expected == TRACKER_STATUS_IDLE)
        return OID_GATE_PASS;
    FilterArmTracker(Module, expected, reinterpret_cast<ULONG64>(Request->RequestId));
    return OID_GATE_PASS;
}

UCHAR OidHandleUiccOpenChannel(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // Only slot index 1 is gated. The open is held only when its application id fits within
    // ISDR_AID and its bytes equal ISDR_AID; any other open passes.
    if (Module->SlotIndex != 1)
        return OID_GATE_PASS;
    const UCHAR* buffer = GateBuffer(Request, sizeof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL));
    if (buffer == nullptr)
        return OID_GATE_PASS;
    ULONG appIdLength = ReadUlong(buffer, offsetof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL, SetUiccOpenChannel.AppIdLength));
    const UCHAR* appId = buffer + offsetof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL, SetUiccOpenChannel.AppId);
    if (appIdLength > sizeof(ISDR_AID) || !NdisEqualMemory(appId, ISDR_AID, sizeof(ISDR_AID)))
        return OID_GATE_PASS;
    HoldInSlot(Module, Request);
    FilterSignalSwitch(Module, SWITCH_EVT_ACQUIRE_LOCK);
    return OID_GATE_HELD;
}

UCHAR OidHandleUiccCloseChannel(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // Only the bytes before SelectP2Arg are needed, which cover Channel and ChannelGroup. The lock
    // is released only when it is granted and both values match the recorded ISDR channel.
    const UCHAR* buffer = GateBuffer(Request, offsetof(NDIS_WWAN_SET_UICC_CLOSE_CHANNEL, SetUiccCloseChannel.SelectP2Arg));
    if (buffer == nullptr)
        return OID_GATE_PASS;
    ULONG channel = ReadUlong(buffer, offsetof(NDIS_WWAN_SET_UICC_CLOSE_CHANNEL, SetUiccCloseChannel.Channel));
    ULONG group = ReadUlong(buffer, offsetof(NDIS_WWAN_SET_UICC_CLOSE_CHANNEL, SetUiccCloseChannel.ChannelGroup));
    if (Module->LockGranted == 1 && channel == Module->IsdrChannel && group == Module->IsdrChannelGroup)
        ReleaseIsdrLock(Module);
    return OidArmExpectedIndication(Module, Request);
}

UCHAR OidHandleUiccApdu(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    constexpr ULONG command = offsetof(NDIS_WWAN_SET_UICC_APDU, SetUiccApdu.Command);
    // CLA INS P1 P2 Lc, then the data's first two bytes: the ES10c tag.
    const UCHAR* buffer = GateBuffer(Request, command + 7);
    if (buffer == nullptr)
        return OID_GATE_PASS;
    ULONG size = ReadUlong(buffer, offsetof(NDIS_WWAN_SET_UICC_APDU, SetUiccApdu.CommandSize));
    const UCHAR* apdu = buffer + command;
    // The APDU must be longer than the five-byte header and carry more than five data bytes. The
    // data must then start with 0xBF followed by 0x31 or 0x32.
    if (size > 5 && apdu[4] > 5 && apdu[5] == 0xBF && (apdu[6] == 0x31 || apdu[6] == 0x32))
        ReleaseIsdrLock(Module);
    return OidArmExpectedIndication(Module, Request);
}

UCHAR OidHandleSlotMappings(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    constexpr ULONG firstSlot = sizeof(NDIS_WWAN_SET_DEVICE_SLOT_MAPPING_INFO);
    // The first slot's ULONG follows the fixed record. Only a set or method that maps slot 0 while
    // the lock is granted releases the lock; queries never do.
    const UCHAR* buffer = GateBuffer(Request, firstSlot + sizeof(ULONG));
    if (buffer == nullptr)
        return OID_GATE_PASS;
    if (OidRequestIsSet(Request) && ReadUlong(buffer, firstSlot) == 0 && Module->LockGranted == 1)
        ReleaseIsdrLock(Module);
    return OidArmExpectedIndication(Module, Request);
}

UCHAR OidHandleDeviceCapsEx(PFILTER_MODULE_CONTEXT Module, PNDIS_OID_REQUEST Request)
{
    // Every caps-ex request is held, whatever it carries, and left to the switch worker.
    HoldInSlot(Module, Request);
    FilterSignalSwitch(Module, SWITCH_EVT_DEVICE_CAPS_EX);
    return OID_GATE_HELD;
}

namespace
{
// These give typed views of the tracker fields for the Interlocked calls.
LONG volatile* TrackerStatusOf(PFILTER_MODULE_CONTEXT Module)
{
    return reinterpret_cast<LONG volatile*>(&Module->TrackerStatus);
}
LONG64 volatile* TrackerRequestIdOf(PFILTER_MODULE_CONTEXT Module)
{
    return reinterpret_cast<LONG64 volatile*>(&Module->TrackerRequestId);
}
} // namespace

void FilterArmTracker(PFILTER_MODULE_CONTEXT Module, ULONG Status, ULONG64 RequestId)
{
    InterlockedExchange(TrackerStatusOf(Module), LONG(Status));
    InterlockedExchange64(TrackerRequestIdOf(Module), LONG64(RequestId));
    // The armed flag is set after the status and id, and FilterDisarmTracker clears it before
    // them. A reader that checks it first therefore sees the other two already written.
    InterlockedExchange(&Module->TrackerArmed, 1);
}

BOOLEAN FilterTrackerAwaits(PFILTER_MODULE_CONTEXT Module, ULONG64 RequestId, ULONG Status)
{
    // CompareExchange64 with 0 and 0 is used as an atomic 64-bit read. All three must match for
    // the tracker to await this request.
    return InterlockedAdd(&Module->TrackerArmed, 0) == 1 &&
           ULONG64(InterlockedCompareExchange64(TrackerRequestIdOf(Module), 0, 0)) == RequestId &&
           ULONG(InterlockedAdd(TrackerStatusOf(Module), 0)) == Status;
}

void FilterDisarmTracker(PFILTER_MODULE_CONTEXT Module)
{
    InterlockedExchange(&Module->TrackerArmed, 0);
    InterlockedExchange64(TrackerRequestIdOf(Module), 0);
    InterlockedExchange(TrackerStatusOf(Module), LONG(TRACKER_STATUS_IDLE));
}

// ---------------------------------------------------------------------------------------------
// Publication of the working mode.
void FilterPublishWorkingMode(PFILTER_MODULE_CONTEXT Module, ULONG Mode)
{
    NdisAcquireSpinLock(&Module->PublishLock);
    // When EsimFlag is 1, restricted mode is published as PUBLISHED_MODE_ESIM. A repeated call
    // with the same published value completes no mode IRPs, and they are completed outside the
    // lock.
    ULONG value = Module->EsimFlag == 1 && Mode == WORKING_MODE_RESTRICTED ? PUBLISHED_MODE_ESIM : Mode;
    bool changed = value != Module->PublishedMode;
    Module->PublishedMode = value;
    NdisReleaseSpinLock(&Module->PublishLock);
    if (changed)
        FilterCompleteModeIrps(Module, value, STATUS_SUCCESS);
}

void FilterSetWorkingMode(PFILTER_MODULE_CONTEXT Module, ULONG Mode)
{
    // Publication comes first, so FilterOidRequest treats requests as restricted only after the
    // new mode has been published.
    FilterPublishWorkingMode(Module, Mode);
    NdisAcquireSpinLock(&Module->PublishLock);
    WriteULongRelease(&Module->WorkingMode, Mode);
    NdisReleaseSpinLock(&Module->PublishLock);
}

// ---------------------------------------------------------------------------------------------
// The fabricated answers.
void FilterIndicateAnswer(PFILTER_MODULE_CONTEXT Module, NDIS_STATUS StatusCode, PVOID Buffer, ULONG Size,
                          PVOID RequestId, NDIS_HANDLE RequestHandle)
{
    // DestinationHandle and RequestId tie the indication to one caller's request, so it serves as
    // that request's answer rather than an unsolicited event.
    NDIS_STATUS_INDICATION indication;
    NdisZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Module->FilterHandle;
    indication.PortNumber = 0;
    indication.Flags = 0;
    indication.StatusCode = StatusCode;
    indication.DestinationHandle = RequestHandle;
    indication.RequestId = RequestId;
    indication.StatusBuffer = Buffer;
    indication.StatusBufferSize = Size;
    NdisFIndicateStatus(Module->FilterHandle, &indication);
}

void IndicateFakeContextState(PFILTER_MODULE_CONTEXT Module, ULONG ConnectionId, PVOID RequestId,
                              NDIS_HANDLE RequestHandle)
{
    // Only the status, failure, and the connection id are set; every other field stays zero.
    NDIS_WWAN_CONTEXT_STATE state;
    NdisZeroMemory(&state, sizeof(state));
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_CONTEXT_STATE_REVISION_2;
    state.Header.Size = NDIS_SIZEOF_NDIS_WWAN_CONTEXT_STATE_REVISION_2;
    state.uStatus = WWAN_STATUS_FAILURE;
    state.ContextState.ConnectionId = ConnectionId;
    FilterIndicateAnswer(Module, NDIS_STATUS_WWAN_CONTEXT_STATE, &state, sizeof(state), RequestId, RequestHandle);
}

void IndicateFakeRadioState(PFILTER_MODULE_CONTEXT Module, WWAN_RADIO RadioAction, PVOID RequestId,
                            NDIS_HANDLE RequestHandle)
{
    // The hardware state defaults to on, and the software state echoes the requested action. A
    // full cached radio-state answer supplies the real hardware state, read under CacheLock.
    NDIS_WWAN_RADIO_STATE state;
    NdisZeroMemory(&state, sizeof(state));
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_RADIO_STATE_REVISION_1;
    state.Header.Size = sizeof(state);
    state.uStatus = WWAN_STATUS_SUCCESS;
    state.RadioState.HwRadioState = WwanRadioOn;
    state.RadioState.SwRadioState = RadioAction;
    POID_CACHE_ENTRY entry = OidCacheFind(Module, OID_WWAN_RADIO_STATE);
    if (entry != nullptr) {
        NdisAcquireSpinLock(&Module->CacheLock);
        if (entry->Buffer != nullptr && entry->Length >= sizeof(NDIS_WWAN_RADIO_STATE))
            state.RadioState.HwRadioState =
                static_cast<const NDIS_WWAN_RADIO_STATE*>(entry->Buffer)->RadioState.HwRadioState;
        NdisReleaseSpinLock(&Module->CacheLock);
    }
    FilterIndicateAnswer(Module, NDIS_STATUS_WWAN_RADIO_STATE, &state, sizeof(state), RequestId, RequestHandle);
}
