// The scripted operating-system side of mobile broadband (see os_peer.h).
#include "os_peer.h"

#include <cstring>
#include <utility>

namespace peers
{
namespace wwanbuf
{
namespace
{

// Fills a header of the default object type with the given revision and size; every builder below
// passes revision 1 and the size of its own record.
NDIS_OBJECT_HEADER Header(UCHAR revision, USHORT size)
{
    return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, revision, size};
}

// Copies the record into a vector sized sizeof(T) plus `extra`, and leaves the extra bytes zero so
// the caller can write a trailing payload right after the record.
template <typename T> std::vector<UCHAR> Bytes(const T& record, size_t extra = 0)
{
    std::vector<UCHAR> bytes(sizeof(T) + extra);
    memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

} // namespace

// Copies at most WWAN_UICC_APP_ID_MAX_LEN bytes of the id but stores `appIdLength` as given, so a
// 3-byte id with a length of 16 leaves the following 13 bytes zero from the value-initialised
// record.
std::vector<UCHAR> UiccOpenChannel(const std::vector<UCHAR>& appId, ULONG appIdLength, ULONG channelGroup)
{
    NDIS_WWAN_SET_UICC_OPEN_CHANNEL record{};
    record.Header = Header(1, sizeof(record));
    record.SetUiccOpenChannel.AppIdLength = appIdLength;
    memcpy(record.SetUiccOpenChannel.AppId, appId.data(), std::min<size_t>(appId.size(), WWAN_UICC_APP_ID_MAX_LEN));
    record.SetUiccOpenChannel.ChannelGroup = channelGroup;
    return Bytes(record);
}

std::vector<UCHAR> UiccCloseChannel(ULONG channel, ULONG channelGroup)
{
    NDIS_WWAN_SET_UICC_CLOSE_CHANNEL record{};
    record.Header = Header(1, sizeof(record));
    record.SetUiccCloseChannel.Channel = channel;
    record.SetUiccCloseChannel.ChannelGroup = channelGroup;
    return Bytes(record);
}

// CommandSize records the full command length even when the copy stops at WWAN_UICC_APDU_MAX_LEN
// bytes.
std::vector<UCHAR> UiccApdu(ULONG channel, const std::vector<UCHAR>& command)
{
    NDIS_WWAN_SET_UICC_APDU record{};
    record.Header = Header(1, sizeof(record));
    record.SetUiccApdu.Channel = channel;
    record.SetUiccApdu.CommandSize = ULONG(command.size());
    memcpy(record.SetUiccApdu.Command, command.data(), std::min<size_t>(command.size(), WWAN_UICC_APDU_MAX_LEN));
    return Bytes(record);
}

// The buffer is the record plus one ULONG: the header size counts that ULONG, the list header
// claims one element, and the slot number is written right after the record as that element.
std::vector<UCHAR> SlotMapping(ULONG slot)
{
    NDIS_WWAN_SET_DEVICE_SLOT_MAPPING_INFO record{};
    record.Header = Header(1, sizeof(record) + sizeof(ULONG));
    record.SetDeviceSlotMappingInfo.SlotMapListHeader.ElementType = 14;
    record.SetDeviceSlotMappingInfo.SlotMapListHeader.ElementCount = 1;
    std::vector<UCHAR> bytes = Bytes(record, sizeof(ULONG));
    memcpy(bytes.data() + sizeof(record), &slot, sizeof(slot));
    return bytes;
}

// The access string is copied with its terminator: sizeof(apn) is 9 char16_t, which is 18 bytes.
std::vector<UCHAR> Connect(ULONG connectionId, ULONG activationCommand)
{
    NDIS_WWAN_SET_CONTEXT_STATE record{};
    record.Header = Header(1, sizeof(record));
    record.SetContextState.ConnectionId = connectionId;
    record.SetContextState.ActivationCommand = activationCommand;
    const char16_t apn[] = u"internet";
    memcpy(record.SetContextState.AccessString, apn, sizeof(apn));
    return Bytes(record);
}

std::vector<UCHAR> SetRadioState(WWAN_RADIO action)
{
    NDIS_WWAN_SET_RADIO_STATE record{};
    record.Header = Header(1, sizeof(record));
    record.RadioAction = action;
    return Bytes(record);
}

// The text follows the fixed record without a terminator, and uDataSize gives its length; the
// header size covers only the fixed record.
std::vector<UCHAR> DeviceServiceCommand(const GUID& service, ULONG commandId, std::string_view text)
{
    NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND record{};
    record.Header = Header(1, sizeof(record));
    record.Command.DeviceServiceGuid = service;
    record.Command.CommandID = commandId;
    record.Command.uDataSize = ULONG(text.size());
    std::vector<UCHAR> bytes = Bytes(record, text.size());
    memcpy(bytes.data() + sizeof(record), text.data(), text.size());
    return bytes;
}

} // namespace wwanbuf

// The request and its buffer live together in one heap object held in sent_, so their addresses
// stay fixed while NDIS pends the request; the object is stored before the send, so Request(id)
// already finds it while the request is in flight.
NDIS_STATUS OsPeer::Send(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer, ULONG64 requestId)
{
    auto sent = std::make_unique<Sent>();
    sent->buffer = std::move(buffer);
    NDIS_OID_REQUEST& request = sent->request;
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = type;
    request.RequestId = reinterpret_cast<PVOID>(requestId);
    request.RequestHandle = RequestHandle();
    ULONG length = ULONG(sent->buffer.size());
    // An empty buffer goes down as a null pointer with a length of 0.
    PVOID data = sent->buffer.empty() ? nullptr : sent->buffer.data();
    if (type == NdisRequestMethod) {
        request.DATA.METHOD_INFORMATION.Oid = oid;
        request.DATA.METHOD_INFORMATION.InformationBuffer = data;
        request.DATA.METHOD_INFORMATION.InputBufferLength = length;
        // A method request uses the same buffer for input and output, so the answer overwrites
        // what was sent.
        request.DATA.METHOD_INFORMATION.OutputBufferLength = length;
    } else {
        // A query and a set share the QUERY_INFORMATION view for the OID, buffer and length.
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = data;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }
    PNDIS_OID_REQUEST raw = &sent->request;
    {
        std::lock_guard<std::mutex> guard(lock_);
        sent_[requestId] = std::move(sent);
    }
    NDIS_STATUS status = host::ndis::OsOidRequest(edge_, raw);
    // Only a pended request gets a later OidRequestComplete call, so any immediate answer is
    // recorded here instead.
    if (status != NDIS_STATUS_PENDING) {
        std::lock_guard<std::mutex> guard(lock_);
        completions_.push_back(Record(raw, status));
    }
    // This reports NDIS's immediate answer with completion false, after the lock is released.
    Observe({requestId, oid, status, false});
    return status;
}

void OsPeer::Cancel(ULONG64 requestId)
{
    host::ndis::OsCancelOidRequest(edge_, reinterpret_cast<PVOID>(requestId));
}

NDIS_STATUS OsPeer::SetPower(NDIS_DEVICE_POWER_STATE state)
{
    return host::ndis::BindSetPower(edge_, state);
}

void OsPeer::Remove()
{
    host::ndis::BindDetach(edge_);
}

// The Oid is read through the query view for every request type; the byte counts that are kept
// depend on the type, and the others stay 0.
OsPeer::Completion OsPeer::Record(PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    Completion completion{reinterpret_cast<ULONG64>(request->RequestId), request->DATA.QUERY_INFORMATION.Oid, status,
                          0, 0, 0};
    switch (request->RequestType) {
    case NdisRequestSetInformation:
        completion.bytesRead = request->DATA.SET_INFORMATION.BytesRead;
        completion.bytesNeeded = request->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        completion.bytesWritten = request->DATA.METHOD_INFORMATION.BytesWritten;
        completion.bytesRead = request->DATA.METHOD_INFORMATION.BytesRead;
        completion.bytesNeeded = request->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    default:
        completion.bytesWritten = request->DATA.QUERY_INFORMATION.BytesWritten;
        completion.bytesNeeded = request->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
    return completion;
}

void OsPeer::OidRequestComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    // Read before the record is kept: once it is, a taker may forget the request.
    const Event event{reinterpret_cast<ULONG64>(request->RequestId), request->DATA.QUERY_INFORMATION.Oid,
                      status, true};
    {
        std::lock_guard<std::mutex> guard(lock_);
        completions_.push_back(Record(request, status));
    }
    Observe(event);
}

// The observer is wrapped in a shared pointer so that Observe can run it outside the lock while
// another thread replaces it; an empty function stores null.
void OsPeer::SetObserver(std::function<void(const Event&)> observer)
{
    auto held = observer ? std::make_shared<const std::function<void(const Event&)>>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(held);
}

// The pointer is copied under the lock and the call is made after the lock is released, so an
// observer can call back into the peer without blocking on the non-recursive mutex.
void OsPeer::Observe(const Event& event)
{
    std::shared_ptr<const std::function<void(const Event&)>> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observer = observer_;
    }
    if (observer != nullptr)
        (*observer)(event);
}

// StatusBufferSize bytes are copied into the record, and a null StatusBuffer leaves the copy
// empty.
void OsPeer::Status(const NDIS_STATUS_INDICATION& indication)
{
    Indication seen{indication.StatusCode, reinterpret_cast<ULONG64>(indication.RequestId),
                    indication.DestinationHandle, {}};
    if (indication.StatusBuffer != nullptr)
        seen.buffer.assign(static_cast<const UCHAR*>(indication.StatusBuffer),
                           static_cast<const UCHAR*>(indication.StatusBuffer) + indication.StatusBufferSize);
    std::lock_guard<std::mutex> guard(lock_);
    indications_.push_back(std::move(seen));
}

std::vector<OsPeer::Completion> OsPeer::Completions()
{
    std::lock_guard<std::mutex> guard(lock_);
    return completions_;
}

// This returns the first completion recorded for the id, or nullopt if none is recorded or it was
// already taken.
std::optional<OsPeer::Completion> OsPeer::CompletionOf(ULONG64 requestId)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Completion& completion : completions_)
        if (completion.requestId == requestId)
            return completion;
    return std::nullopt;
}

std::vector<OsPeer::Indication> OsPeer::Indications()
{
    std::lock_guard<std::mutex> guard(lock_);
    return indications_;
}

// Each taken completion also drops its Sent entry, so Request() returns null for those ids
// afterwards; requests still pending keep their entries.
std::vector<OsPeer::Completion> OsPeer::TakeCompletions()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Completion> taken = std::exchange(completions_, {});
    for (const Completion& completion : taken)
        sent_.erase(completion.requestId);
    return taken;
}

std::vector<OsPeer::Indication> OsPeer::TakeIndications()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(indications_, {});
}

// The pointer refers to the kept Sent entry and is valid until TakeCompletions erases it.
PNDIS_OID_REQUEST OsPeer::Request(ULONG64 requestId)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = sent_.find(requestId);
    return found != sent_.end() ? &found->second->request : nullptr;
}

} // namespace peers
