// The mobile-broadband miniport edge (see miniport_edge.h).
#include "miniport_edge.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "sim/mbim/mbim.h"

namespace peers
{
namespace
{

// TranslateConnect rejects any ConnectionId from 8 up before anything is sent.
constexpr ULONG kMbimSessions = 8; // sessions 0 to 7, one per data adapter

} // namespace

// MBIM status n (1 to 21, from busy to invalid parameters) is WWAN status 0xC0040001 + n; any other
// failure is a plain failure.
WWAN_STATUS WwanStatusOfMbim(ULONG mbimStatus)
{
    // Indexed by the MBIM status: 0 is success, and 9 (kMbimStatusNoDeviceSupport) is the tenth
    // entry, WWAN_STATUS_NO_DEVICE_SUPPORT.
    static constexpr WWAN_STATUS kTable[] = {
        WWAN_STATUS_SUCCESS,
        WWAN_STATUS_BUSY,
        WWAN_STATUS_FAILURE,
        WWAN_STATUS_SIM_NOT_INSERTED,
        WWAN_STATUS_BAD_SIM,
        WWAN_STATUS_PIN_REQUIRED,
        WWAN_STATUS_PIN_DISABLED,
        WWAN_STATUS_NOT_REGISTERED,
        WWAN_STATUS_PROVIDERS_NOT_FOUND,
        WWAN_STATUS_NO_DEVICE_SUPPORT,
        WWAN_STATUS_PROVIDER_NOT_VISIBLE,
        WWAN_STATUS_DATA_CLASS_NOT_AVAILABLE,
        WWAN_STATUS_PACKET_SVC_DETACHED,
        WWAN_STATUS_MAX_ACTIVATED_CONTEXTS,
        WWAN_STATUS_NOT_INITIALIZED,
        WWAN_STATUS_VOICE_CALL_IN_PROGRESS,
        WWAN_STATUS_CONTEXT_NOT_ACTIVATED,
        WWAN_STATUS_SERVICE_NOT_ACTIVATED,
        WWAN_STATUS_INVALID_ACCESS_STRING,
        WWAN_STATUS_INVALID_USER_NAME_PWD,
        WWAN_STATUS_RADIO_POWER_OFF,
        WWAN_STATUS_INVALID_PARAMETERS,
    };
    // Any status past the table, such as 22, becomes WWAN_STATUS_FAILURE.
    return mbimStatus < std::size(kTable) ? kTable[mbimStatus] : WWAN_STATUS_FAILURE;
}

MiniportEdge::MiniportEdge(MbimHost* host, host::ndis::Protocol* protocol, host::ndis::EdgeInfo info) : host_(host)
{
    edge_ = host::ndis::EdgeCreate(info, this, protocol);
    // Subscribed only once edge_ exists, because an answer or indication from the host ends in
    // Indicate, which uses edge_.
    if (host_ != nullptr)
        host_->Subscribe(this);
}

MiniportEdge::~MiniportEdge()
{
    // Unsubscribed before the edge is deleted, in the reverse order of the constructor.
    if (host_ != nullptr)
        host_->Unsubscribe(this);
    host::ndis::EdgeDelete(edge_);
}

void MiniportEdge::Script(NDIS_OID oid, Rule rule)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces any earlier rule for this OID; the rule holds for every later request of that OID.
    rules_[oid] = std::move(rule);
}

NDIS_STATUS MiniportEdge::OidRequest(PNDIS_OID_REQUEST request)
{
    // The Oid, buffer and length sit at the same place in the query and set views of the request,
    // so the query view reads them for either type.
    NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;
    {
        // Every request is recorded and shown to the observer before routing, including those
        // later refused.
        Received received{oid, request->RequestType, reinterpret_cast<ULONG64>(request->RequestId), {}};
        auto* data = static_cast<const UCHAR*>(request->DATA.QUERY_INFORMATION.InformationBuffer);
        if (data != nullptr)
            received.buffer.assign(data, data + request->DATA.QUERY_INFORMATION.InformationBufferLength);
        // The observer is taken as a shared pointer under the lock and called outside it, so it
        // can call back into the edge, and a SetObserver meanwhile does not destroy the function
        // being run.
        std::shared_ptr<const std::function<void(const Received&)>> observer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            observer = observer_;
            received_.push_back(received);
        }
        if (observer != nullptr)
            (*observer)(received);
    }
    bool set = request->RequestType == NdisRequestSetInformation;
    // With a host, device-service commands (query or set) and radio-state sets go to MBIM; every
    // other request, OID_WWAN_CONNECT included, goes through the scripted rules.
    if (host_ != nullptr && oid == OID_WWAN_DEVICE_SERVICE_COMMAND &&
        (set || request->RequestType == NdisRequestQueryInformation))
        return TranslateDeviceService(request);
    if (host_ != nullptr && oid == OID_WWAN_RADIO_STATE && set)
        return TranslateRadioState(request);
    return Scripted(request);
}

NDIS_STATUS MiniportEdge::TranslateDeviceService(PNDIS_OID_REQUEST request)
{
    ULONG length = request->DATA.SET_INFORMATION.InformationBufferLength;
    auto* buffer = static_cast<const UCHAR*>(request->DATA.SET_INFORMATION.InformationBuffer);
    NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND record;
    if (buffer == nullptr || length < sizeof(record))
        return NDIS_STATUS_INVALID_LENGTH;
    memcpy(&record, buffer, sizeof(record));
    // Cannot underflow, since the length was checked against the record. Example: a buffer of the
    // record plus 4 bytes with uDataSize 10 reports the record's size plus 10 as BytesNeeded.
    if (record.Command.uDataSize > length - sizeof(record)) {
        request->DATA.SET_INFORMATION.BytesNeeded = ULONG(sizeof(record)) + record.Command.uDataSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MbimCommand command;
    command.service = MbimServiceIdOf(record.Command.DeviceServiceGuid);
    command.cid = record.Command.CommandID;
    command.type = request->RequestType == NdisRequestSetInformation ? MbimSet : MbimQuery;
    command.data.assign(buffer + sizeof(record), buffer + sizeof(record) + record.Command.uDataSize);
    // BytesRead reports the whole buffer, even bytes beyond the payload.
    return SendTranslated(request, Translated::DeviceService, std::move(command), length);
}

NDIS_STATUS MiniportEdge::TranslateRadioState(PNDIS_OID_REQUEST request)
{
    ULONG length = request->DATA.SET_INFORMATION.InformationBufferLength;
    auto* buffer = static_cast<const UCHAR*>(request->DATA.SET_INFORMATION.InformationBuffer);
    NDIS_WWAN_SET_RADIO_STATE record;
    if (buffer == nullptr || length < sizeof(record))
        return NDIS_STATUS_INVALID_LENGTH;
    memcpy(&record, buffer, sizeof(record));
    MbimCommand command;
    command.service = MbimServiceIdOf(kMbimBasicConnect);
    command.cid = kMbimCidRadioState;
    command.type = MbimSet;
    // Read as the 32-bit word it is on the wire: the OS's bytes need not hold a value of the enumeration.
    ULONG radio;
    memcpy(&radio, buffer + offsetof(NDIS_WWAN_SET_RADIO_STATE, RadioAction), sizeof(radio));
    command.data.assign(reinterpret_cast<const UCHAR*>(&radio), reinterpret_cast<const UCHAR*>(&radio) + sizeof(radio));
    // BytesRead is the record's size, however long the buffer.
    return SendTranslated(request, Translated::RadioState, std::move(command), sizeof(record));
}

// The WWAN values of the activation command, IP type, compression and authentication are MBIM's.
NDIS_STATUS MiniportEdge::TranslateConnect(PNDIS_OID_REQUEST request)
{
    ULONG length = request->DATA.SET_INFORMATION.InformationBufferLength;
    auto* buffer = static_cast<const UCHAR*>(request->DATA.SET_INFORMATION.InformationBuffer);
    NDIS_WWAN_SET_CONTEXT_STATE record;
    if (buffer == nullptr || length < sizeof(record))
        return NDIS_STATUS_INVALID_LENGTH;
    memcpy(&record, buffer, sizeof(record));
    const WWAN_SET_CONTEXT_STATE& set = record.SetContextState;
    // Rejected before an id is taken, so a bad session sends nothing.
    if (set.ConnectionId >= kMbimSessions)
        return NDIS_STATUS_INVALID_PARAMETER;
    // Each string ends at its first NUL or at the end of its field.
    auto text = [](const WCHAR* field, size_t size) {
        // Example: a field holding "internet", a NUL and leftovers gives "internet"; a field with
        // no NUL gives all of its characters.
        return std::u16string(field, std::find(field, field + size, u'\0'));
    };
    sim::mbim::ConnectSet connect;
    connect.sessionId = set.ConnectionId;
    connect.activationCommand = set.ActivationCommand;
    connect.accessString = text(set.AccessString, std::size(set.AccessString));
    connect.userName = text(set.UserName, std::size(set.UserName));
    connect.password = text(set.Password, std::size(set.Password));
    connect.compression = set.Compression;
    connect.authProtocol = set.AuthType;
    connect.ipType = set.IPType;
    MbimCommand command;
    command.service = MbimServiceIdOf(kMbimBasicConnect);
    command.cid = sim::mbim::kCidConnect;
    command.type = MbimSet;
    command.data = sim::mbim::BuildConnectSetInfo(connect);
    // The connection id travels with the transaction, so the answer's context state names the
    // session even when the device's reply does not parse.
    return SendTranslated(request, Translated::Connect, std::move(command), sizeof(record), set.ConnectionId);
}

NDIS_STATUS MiniportEdge::SendTranslated(PNDIS_OID_REQUEST request, Translated kind, MbimCommand command, ULONG read,
                                         ULONG connectionId)
{
    // The id and its outstanding entry exist before SendCommand, because a host may answer on this
    // thread inside SendCommand (FakeMbimHost's hook can), and CommandDone would drop an answer
    // whose entry is missing.
    command.transactionId = host_->NextTransactionId();
    {
        std::lock_guard<std::mutex> guard(lock_);
        outstanding_[command.transactionId] = {kind, reinterpret_cast<ULONG64>(request->RequestId),
                                               request->RequestHandle, connectionId};
    }
    // A refused command removes its entry and fails the request at once; a taken one is answered
    // later through a status indication with the request's id and handle.
    if (!host_->SendCommand(command)) {
        std::lock_guard<std::mutex> guard(lock_);
        outstanding_.erase(command.transactionId);
        return NDIS_STATUS_FAILURE;
    }
    request->DATA.SET_INFORMATION.BytesRead = read;
    return NDIS_STATUS_INDICATION_REQUIRED;
}

namespace
{

// NDIS_WWAN_RADIO_STATE from an MBIM RADIO_STATE information buffer {HwRadioState, SwRadioState}.
std::vector<UCHAR> RadioStateRecord(WWAN_STATUS status, const std::vector<UCHAR>& data)
{
    NDIS_WWAN_RADIO_STATE record{};
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_RADIO_STATE_REVISION_1, sizeof(record)};
    record.uStatus = status;
    // A reply shorter than two 32-bit words leaves the radio state zero but still carries the
    // status.
    if (data.size() >= 2 * sizeof(ULONG))
        memcpy(&record.RadioState, data.data(), sizeof(record.RadioState));
    std::vector<UCHAR> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// NDIS_WWAN_CONTEXT_STATE from a CONNECT answer; one that does not parse keeps the request's ConnectionId
// and fails.
std::vector<UCHAR> ContextStateRecord(WWAN_STATUS status, ULONG connectionId, const std::vector<UCHAR>& data)
{
    NDIS_WWAN_CONTEXT_STATE record{};
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_CONTEXT_STATE_REVISION_2,
                     NDIS_SIZEOF_NDIS_WWAN_CONTEXT_STATE_REVISION_2};
    record.uStatus = status;
    record.ContextState.ConnectionId = connectionId;
    std::optional<sim::mbim::ConnectInfo> info = sim::mbim::ParseConnectInfo(data);
    if (info.has_value()) {
        record.ContextState.ActivationState = info->activationState;
        record.ContextState.VoiceCallState = info->voiceCallState;
        record.ContextState.IPType = info->ipType;
        MbimServiceId type;
        memcpy(type.bytes, info->contextType.bytes.data(), sizeof(type.bytes));
        // The context type arrives in wire byte order and goes back to a GUID by the same
        // conversion as the service ids.
        record.ContextState.ContextType = GuidOfMbimServiceId(type);
        record.ContextState.uNwError = info->networkError;
    } else if (status == WWAN_STATUS_SUCCESS) {
        record.uStatus = WWAN_STATUS_FAILURE;
    }
    std::vector<UCHAR> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// The device-service answer or event: the record, then the data.
template <typename T> std::vector<UCHAR> WithData(const T& record, const std::vector<UCHAR>& data)
{
    std::vector<UCHAR> bytes(sizeof(T));
    memcpy(bytes.data(), &record, sizeof(T));
    // The payload follows the record directly; callers set uDataSize to data.size().
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

} // namespace

void MiniportEdge::CommandDone(ULONG transactionId, const MbimServiceId& service, ULONG cid, ULONG status,
                               const std::vector<UCHAR>& data)
{
    Outstanding outstanding;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = outstanding_.find(transactionId);
        // Ids not outstanding are ignored: another client's on the shared sequence, an id answered
        // already, or one dropped by ForgetUnanswered. Taking the entry out under the lock answers
        // each request once.
        if (found == outstanding_.end())
            return; // another client's
        outstanding = found->second;
        outstanding_.erase(found);
    }
    WWAN_STATUS wwanStatus = WwanStatusOfMbim(status);
    if (outstanding.kind == Translated::RadioState) {
        Indicate(NDIS_STATUS_WWAN_RADIO_STATE, RadioStateRecord(wwanStatus, data), outstanding.requestId,
                 outstanding.requestHandle);
        return;
    }
    if (outstanding.kind == Translated::Connect) {
        Indicate(NDIS_STATUS_WWAN_CONTEXT_STATE, ContextStateRecord(wwanStatus, outstanding.connectionId, data),
                 outstanding.requestId, outstanding.requestHandle);
        return;
    }
    NDIS_WWAN_DEVICE_SERVICE_RESPONSE record{};
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_DEVICE_SERVICE_RESPONSE_REVISION_1, sizeof(record)};
    record.uStatus = wwanStatus;
    // The GUID and ResponseID come from the answer, not the request, so an answer carrying a
    // zeroed service id and cid 0 reports a zero GUID.
    record.Response.DeviceServiceGuid = GuidOfMbimServiceId(service);
    record.Response.ResponseID = cid;
    record.Response.uDataSize = ULONG(data.size());
    Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, WithData(record, data), outstanding.requestId,
             outstanding.requestHandle);
}

// Unsolicited: indicated without a request id or destination handle.
void MiniportEdge::IndicateStatus(const MbimServiceId& service, ULONG cid, const std::vector<UCHAR>& data)
{
    GUID guid = GuidOfMbimServiceId(service);
    if (IsEqualGUID(guid, kMbimBasicConnect)) {
        if (cid == kMbimCidRadioState)
            Indicate(NDIS_STATUS_WWAN_RADIO_STATE, RadioStateRecord(WWAN_STATUS_SUCCESS, data));
        return; // other basic-connect indications are not translated here
    }
    NDIS_WWAN_DEVICE_SERVICE_EVENT record{};
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_WWAN_DEVICE_SERVICE_EVENT_REVISION_1, sizeof(record)};
    record.DeviceServiceEvent.DeviceServiceGuid = guid;
    record.DeviceServiceEvent.EventID = cid;
    record.DeviceServiceEvent.uDataSize = ULONG(data.size());
    Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, WithData(record, data));
}

NDIS_STATUS MiniportEdge::Scripted(PNDIS_OID_REQUEST request)
{
    NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;
    Rule rule;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = rules_.find(oid);
        // An OID with no rule is not supported.
        if (found == rules_.end())
            return NDIS_STATUS_NOT_SUPPORTED;
        rule = found->second;
        if (rule.kind == Rule::Pend || rule.kind == Rule::Never) {
            // The request is parked by its id until CompletePending or a cancel completes it
            // through EdgeCompleteOid.
            pending_[reinterpret_cast<ULONG64>(request->RequestId)] = request;
            return NDIS_STATUS_PENDING;
        }
    }
    // An MbimConnect rule translates only a connect set with a host present; anything else under
    // that rule is not supported.
    if (rule.kind == Rule::MbimConnect)
        return host_ != nullptr && oid == OID_WWAN_CONNECT && request->RequestType == NdisRequestSetInformation
                   ? TranslateConnect(request)
                   : NDIS_STATUS_NOT_SUPPORTED;
    Answer(request, rule.bytes, rule.answer);
    // The scripted answer is already in the request; its indication is queued to a worker so that
    // it arrives after this call has returned INDICATION_REQUIRED, not inside it.
    if (rule.kind == Rule::IndicationRequired) {
        // The answer follows the completion, from a system worker.
        auto* deferred = new Deferred;
        deferred->edge = this;
        deferred->code = rule.indicationCode;
        deferred->buffer = rule.indication;
        deferred->requestId = reinterpret_cast<ULONG64>(request->RequestId);
        deferred->destination = request->RequestHandle;
        deferred->item.routine = DeliverDeferred;
        deferred->item.owner = reinterpret_cast<const void*>(&DeliverDeferred);
        host::WorkQueue(&deferred->item);
        return NDIS_STATUS_INDICATION_REQUIRED;
    }
    return rule.status;
}

void MiniportEdge::DeliverDeferred(host::WorkItem* item)
{
    // Recovers the Deferred around its item; it was allocated only for this delivery and is freed
    // after it.
    auto* deferred = CONTAINING_RECORD(item, Deferred, item);
    deferred->edge->Indicate(deferred->code, deferred->buffer, deferred->requestId, deferred->destination);
    delete deferred;
}

void MiniportEdge::Answer(PNDIS_OID_REQUEST request, ULONG bytes, const std::vector<UCHAR>& answer)
{
    // Sets report bytes read, queries bytes written; either way `bytes` is reported as given, not
    // the amount copied.
    if (request->RequestType == NdisRequestSetInformation)
        request->DATA.SET_INFORMATION.BytesRead = bytes;
    else
        request->DATA.QUERY_INFORMATION.BytesWritten = bytes;
    auto* buffer = static_cast<UCHAR*>(request->DATA.QUERY_INFORMATION.InformationBuffer);
    // Truncated to the caller's buffer: a 12-byte answer into an 8-byte buffer copies 8 bytes.
    size_t length = std::min<size_t>(answer.size(), request->DATA.QUERY_INFORMATION.InformationBufferLength);
    if (buffer != nullptr && length != 0)
        memcpy(buffer, answer.data(), length);
}

bool MiniportEdge::CompletePending(ULONG64 requestId, NDIS_STATUS status, ULONG bytes, const std::vector<UCHAR>& answer)
{
    PNDIS_OID_REQUEST request;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = pending_.find(requestId);
        // Returns false for an id that is not parked, such as one completed already, and changes
        // nothing.
        if (found == pending_.end())
            return false;
        request = found->second;
        pending_.erase(found);
    }
    // Answered and completed outside the lock, after the entry is gone.
    Answer(request, bytes, answer);
    host::ndis::EdgeCompleteOid(edge_, request, status);
    return true;
}

void MiniportEdge::CancelOidRequest(PVOID requestId)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Each cancel is recorded, even for an id that is not pending.
        cancels_.push_back(reinterpret_cast<ULONG64>(requestId));
    }
    // A parked request completes as aborted; one that is not parked is left alone.
    CompletePending(reinterpret_cast<ULONG64>(requestId), NDIS_STATUS_REQUEST_ABORTED);
}

void MiniportEdge::Indicate(NDIS_STATUS code, const std::vector<UCHAR>& buffer, ULONG64 requestId,
                            NDIS_HANDLE destination)
{
    // The indication points into this local copy, which lives until the status call returns; an
    // empty buffer is sent as null with size 0.
    std::vector<UCHAR> copy = buffer;
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.StatusCode = code;
    indication.RequestId = reinterpret_cast<PVOID>(requestId);
    indication.DestinationHandle = destination;
    indication.StatusBuffer = copy.empty() ? nullptr : copy.data();
    indication.StatusBufferSize = ULONG(copy.size());
    host::ndis::EdgeIndicateStatus(edge_, indication);
}

void MiniportEdge::SetObserver(std::function<void(const Received&)> observer)
{
    // An empty function clears the observer; a call already running keeps its own shared pointer.
    auto held = observer ? std::make_shared<const std::function<void(const Received&)>>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(held);
}

std::vector<MiniportEdge::Received> MiniportEdge::Requests()
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<MiniportEdge::Received> MiniportEdge::TakeRequests()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(received_, {});
}

std::vector<ULONG64> MiniportEdge::Cancels()
{
    std::lock_guard<std::mutex> guard(lock_);
    return cancels_;
}

std::vector<ULONG64> MiniportEdge::TakeCancels()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(cancels_, {});
}

void MiniportEdge::ForgetUnanswered()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Later answers to these transactions are ignored by CommandDone; their NDIS requests are not
    // completed here.
    outstanding_.clear();
}

size_t MiniportEdge::PendingCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Counts the requests parked by Pend or Never rules and not yet completed.
    return pending_.size();
}

} // namespace peers
