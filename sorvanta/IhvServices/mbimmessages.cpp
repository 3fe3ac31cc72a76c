/*
 * Turns MBIM messages into request objects and their answers back into MBIM messages. A host
 * message is checked and dispatched by its type through a row table. A command is reassembled
 * fragment by fragment into one in buffer, its handlers are chosen from the command table by
 * device service and CID, and each step's RIL error is mapped to an MBIM status. Answers and
 * indications are laid out once in an out buffer with header room in front, then sent fragment by
 * fragment with each header written in place. The order a command needs is Create, CopyInBuffer
 * until the last fragment, the request and response handlers, then SendFinalResponse.
 */
#include "mbimmessages.h"

#include "ihv_log.h"
#include "mbim_byteorder.h"
#include "mbim_front.h"
#include "mbimcorehandlers.h"
#include "mbimservices.h"

#include <stdlib.h>
#include <string.h>

// Indexed by message type. Row 0 is empty so that type n sits at index n, which SetLookupTable
// relies on when it takes the row at command_id.
const mbim_message_table_row mbim_message_table[MBIM_MESSAGE_TABLE_ROWS] = {
    {0, nullptr, nullptr},
    {MBIM_OPEN_MSG, mbim_proccess_open_msg, mbim_format_open_msg_response},
    {MBIM_CLOSE_MSG, mbim_proccess_close_msg, mbim_format_close_msg_response},
    {MBIM_COMMAND_MSG, mbim_proccess_command_msg, mbim_format_command_msg_response},
    {MBIM_HOST_ERROR_MSG, mbim_proccess_host_error_msg, mbim_format_host_error_msg_response},
};

// Indexed by RIL error, each row repeating its index; TranslateStatus uses a row only when that
// repeat matches. Codes 4 to 16, apart from 11, end as OPERATION_NOT_ALLOWED; code 2 ends as
// FAILURE.
const ril_to_mbim_status_row ril_to_mbim_status_table[RIL_TO_MBIM_STATUS_ROWS] = {
    {0, MBIM_STATUS_SUCCESS},
    {1, 20}, // radio not available: RADIO_POWER_OFF
    {2, MBIM_STATUS_FAILURE},
    {3, 5}, // password incorrect: PIN_REQUIRED
    {4, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {5, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {6, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {7, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {8, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {9, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {10, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {11, 3}, // SIM absent: SIM_NOT_INSERTED
    {12, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {13, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {14, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {15, MBIM_STATUS_OPERATION_NOT_ALLOWED},
    {16, MBIM_STATUS_OPERATION_NOT_ALLOWED},
};

namespace {

// The RIL error of a step that the front cannot hand on.
constexpr int32_t kRilRequestNotSupported = 6;

// Size rule of every host message.
bool HeaderSizeHolds(const uint8_t* message, uint32_t size)
{
    // A header needs 12 bytes and a MessageLength equal to the bytes received; a null message
    // fails too.
    if (message != nullptr && size >= MBIM_MESSAGE_HEADER_SIZE && size == mbim_read_u32(message, MBIM_MESSAGE_LENGTH))
        return true;
    IHV_LOG_ERROR("ERROR: (messageSize >= sizeof(MBIM_MESSAGE_HEADER)) && (messageSize == "
                  "((PMBIM_MESSAGE_HEADER)pBuffer)->MessageLength) failed, size %u",
                  size);
    return false;
}

} // namespace

// ---- host messages -------------------------------------------------------------------------------

std::shared_ptr<MbimMessageRequest> MbimMessageRequest::Create(MbimServices* services, const uint8_t* message,
                                                               uint32_t size)
{
    // Returns null for anything dropped, so the caller gets a request only for a well-formed host
    // message.
    if (!HeaderSizeHolds(message, size))
        return nullptr;
    uint32_t type = mbim_read_u32(message, MBIM_MESSAGE_TYPE);
    // Only the four host message types have handlers; anything else would be answered without a
    // header, so it gets no request at all.
    if (type < MBIM_OPEN_MSG || type > MBIM_HOST_ERROR_MSG) {
        IHV_LOG_ERROR("ERROR: MBIM message type 0x%x is not a host message, dropped", type);
        return nullptr;
    }
    // Open, close and host-error messages become a plain request whose in buffer is the size of
    // the message.
    if (type != MBIM_COMMAND_MSG)
        return std::shared_ptr<MbimMessageRequest>(new MbimMessageRequest(services, message, size));
    // A command's request is created by its first fragment, whose whole header is read below.
    if (size < MBIM_COMMAND_HEADER_SIZE || mbim_read_u32(message, MBIM_CURRENT_FRAGMENT) != 0) {
        IHV_LOG_ERROR("ERROR: MBIM command of %u bytes is not a first fragment, dropped", size);
        return nullptr;
    }
    uint32_t information = mbim_read_u32(message, MBIM_COMMAND_INFORMATION_LENGTH);
    // The declared length sizes the reassembly buffer before any payload arrives: it is capped.
    if (information > MBIM_MAX_COMMAND_INFORMATION) {
        IHV_LOG_ERROR("ERROR: MBIM command InformationBufferLength %u above %u, dropped", information,
                      MBIM_MAX_COMMAND_INFORMATION);
        return nullptr;
    }
    // With the cap in place, the in buffer is at most 65536 + 48 bytes.
    return std::shared_ptr<MbimMessageRequest>(new MbimCommandRequest(services, message, size));
}

// command_id is the message type and transaction_id the host's id, both passed to the IhvRequest
// base. The executor is the endpoint's handle minus one (handle 1 gives executor 0). Without an
// endpoint it is UINT32_MAX, which has no callback record.
MbimMessageRequest::MbimMessageRequest(MbimServices* endpoint, const uint8_t* message, uint32_t size)
    : IhvRequest(endpoint, mbim_read_u32(message, MBIM_MESSAGE_TYPE), mbim_read_u32(message, MBIM_TRANSACTION_ID)),
      status(0), message_table_row(&mbim_message_table[0]), row_count(MBIM_MESSAGE_TABLE_ROWS),
      executor(endpoint ? endpoint->modemContextHandle - 1 : UINT32_MAX)
{
    uint32_t type = GetMessageType(message);
    // A command's buffer holds the 48-byte header plus the declared payload, because its fragments
    // are gathered into it. Any other message's buffer is just the message size.
    if (type == MBIM_COMMAND_MSG)
        AllocateInBuffer(mbim_read_u32(message, MBIM_COMMAND_INFORMATION_LENGTH) + MBIM_COMMAND_HEADER_SIZE);
    else
        AllocateInBuffer(size);
    SetLookupTable();
}

MbimMessageRequest::~MbimMessageRequest() = default;

uint32_t MbimMessageRequest::GetMessageTransactionId(const uint8_t* message)
{
    return mbim_read_u32(message, MBIM_TRANSACTION_ID);
}

uint32_t MbimMessageRequest::GetMessageType(const uint8_t* message)
{
    return mbim_read_u32(message, MBIM_MESSAGE_TYPE);
}

bool MbimMessageRequest::ValidateMessageSize(const uint8_t* message, uint32_t size)
{
    return HeaderSizeHolds(message, size);
}

uint32_t MbimMessageRequest::GetCommandId()
{
    // Reads the type from the stored header once a header of at least 12 bytes is there; otherwise
    // it falls back to command_id.
    return m_pInBuffer != nullptr && m_inSize >= MBIM_MESSAGE_HEADER_SIZE ? GetMessageType(m_pInBuffer) : command_id;
}

void MbimMessageRequest::SetLookupTable()
{
    // A type past the table leaves no row, and the run methods then refuse the step.
    message_table_row = command_id < row_count ? &mbim_message_table[command_id] : nullptr;
}

int MbimMessageRequest::RefuseStep()
{
    // Marks the current step as not supported, so TranslateStatus maps it to
    // OPERATION_NOT_ALLOWED. The -1 it returns also forces a failure status.
    if (CIDRequest* step = CurrentCIDRequest())
        step->ril_error = kRilRequestNotSupported;
    return -1;
}

void MbimMessageRequest::CreateCIDRequest()
{
    // Each step carries the request's executor and a pointer back to this request.
    cid_requests.push_back(std::make_shared<CIDRequest>(static_cast<int32_t>(executor), this));
}

int MbimMessageRequest::RunOnRequest()
{
    int result;
    if (message_table_row == nullptr || message_table_row->on_request == nullptr) {
        IHV_LOG_ERROR("ERROR: MBIM Message CID=%d not supported - null %s callback!", command_id, "on_request");
        result = RefuseStep();
    } else {
        result = message_table_row->on_request(this);
    }
    FinishRequestTranslation(result);
    return result;
}

int MbimMessageRequest::RunOnResponse(const uint8_t* response, uint32_t length)
{
    int result;
    if (message_table_row == nullptr || message_table_row->on_response == nullptr) {
        IHV_LOG_ERROR("ERROR: MBIM Message CID=%d not supported - null %s callback!", command_id, "on_response");
        result = RefuseStep();
    } else {
        result = message_table_row->on_response(this, response, length);
    }
    FinishResponseTranslation(result);
    return result;
}

void MbimMessageRequest::FinishRequestTranslation(int result)
{
    IHV_LOG_INFO("Request CID=%d, TxnID=%d translated with status %d", GetCommandId(), transaction_id, result);
    // A result of -1 forces a failure status. Only 0 keeps the request open for the modem's
    // answer; every other result sets done.
    TranslateStatus(result == -1);
    if (result != 0)
        done = 1;
}

void MbimMessageRequest::FinishResponseTranslation(int result)
{
    IHV_LOG_INFO("->Response CID=%d, TxnID=%d with status %d", GetCommandId(), transaction_id, result);
    // After a response, only a result of 1 keeps the request open for more; any other result sets
    // done.
    TranslateStatus(result == -1);
    if (result != 1)
        done = 1;
}

void MbimMessageRequest::TranslateStatus(int force)
{
    // A status already set, by a handler or by an earlier translation, is kept. Success is 0 in
    // MBIM, so a request that succeeded at its first translation is translated again after the
    // response.
    if (status != 0) {
        IHV_LOG_INFO("MBIM Request CID=%d - CID translation Windows-Status: 0x%0x", GetCommandId(), status);
        return;
    }
    CIDRequest* step = CurrentCIDRequest();
    uint32_t error = step ? static_cast<uint32_t>(step->ril_error) : 0;
    IHV_LOG_INFO("MBIM Request CID=%d, TxnId=%d, stat=%d - CID translation Android-Code: 0x%0x", GetCommandId(),
                 transaction_id, status, error);
    // An error past the table, or a row out of step with its index, becomes not supported. Error
    // 11 maps to 3, while error 40 falls back to 6 and so to OPERATION_NOT_ALLOWED.
    if (error >= RIL_TO_MBIM_STATUS_ROWS || ril_to_mbim_status_table[error].ril_error != error) {
        if (step)
            step->ril_error = kRilRequestNotSupported;
        error = kRilRequestNotSupported;
    }
    status = ril_to_mbim_status_table[error].mbim_status;
    // A forced result (-1) never leaves success standing.
    if (status == MBIM_STATUS_SUCCESS && force)
        status = MBIM_STATUS_FAILURE;
}

int MbimMessageRequest::SendFinalResponse()
{
    IHV_LOG_INFO("SendFinalResponse: Attempting to send %d bytes response (cid buffer len: %d)",
                 m_outSize + static_cast<uint32_t>(TRANSPORT_MESSAGE_OVERHEAD), m_outSize);
    // Only a built answer goes out: never bytes without an MBIM header.
    if (m_pOutBuffer == nullptr || m_outSize < MBIM_MESSAGE_HEADER_SIZE) {
        IHV_LOG_ERROR("ERROR: SendFinalResponse: no answer built for CID=%d", GetCommandId());
        return 0;
    }
    // Only executors 0 and 1 have callback records, and a record may not be registered.
    CIDWriteCallback write = executor < RIL_EXECUTORS ? g_CallbackRecord[executor].WriteCidResponse : nullptr;
    if (write == nullptr) {
        IHV_LOG_ERROR("ERROR: SendFinalResponse: no host writer for executor %u", executor);
        return 0;
    }
    // The descriptor points at the out buffer rather than holding a copy. The length given to the
    // writer adds TRANSPORT_MESSAGE_OVERHEAD to the message size, and the writer's result is
    // returned.
    CIDTransportDescriptor descriptor = {};
    descriptor.Header.Route = TransportRouteBridge;
    descriptor.Header.SubType = 1;
    descriptor.Header.Length = m_outSize;
    descriptor.Buffer = m_pOutBuffer;
    return write(1, &descriptor, static_cast<int>(m_outSize + TRANSPORT_MESSAGE_OVERHEAD));
}

// ---- commands ------------------------------------------------------------------------------------

MbimCommandRequest::MbimCommandRequest(MbimServices* endpoint, const uint8_t* message, uint32_t size)
    : MbimMessageRequest(endpoint, message, size), cid(0), m_pInFragmentedOffset(0), m_pOutFragmentedOffset(0),
      in_fragments_received(0), m_outFragments(0), m_outTotalFragments(0), uuid_index(-1), cid_table_entry(nullptr)
{
    // Create has checked that the first 48 bytes are there, so the CID and device service are read
    // straight from the message; the service is turned from wire order into a GUID for the table
    // lookups.
    SetCommandCode(message);
    SetCommandLookupTable(message);
    setUUIDIndex(message);
}

MbimCommandRequest::~MbimCommandRequest() = default;

bool MbimCommandRequest::ValidateMessageSize(const uint8_t* message, uint32_t size)
{
    // Every fragment needs the 12-byte message header and the 8-byte fragment header, with
    // MessageLength equal to the bytes received.
    if (message == nullptr || size < MBIM_FRAGMENT_HEADER_SIZE || size != mbim_read_u32(message, MBIM_MESSAGE_LENGTH)) {
        IHV_LOG_ERROR("ERROR: (messageSize >= (sizeof(MBIM_MESSAGE_HEADER) + sizeof(MBIM_FRAGMENT_HEADER))) && "
                      "(messageSize == ((PMBIM_MESSAGE_HEADER)pBuffer)->MessageLength) failed, size %u",
                      size);
        return false;
    }
    // A message of another type that shares the transaction id is not a fragment of this command.
    if (mbim_read_u32(message, MBIM_MESSAGE_TYPE) != MBIM_COMMAND_MSG) {
        IHV_LOG_ERROR("ERROR: message type 0x%x is not a command fragment", mbim_read_u32(message, MBIM_MESSAGE_TYPE));
        return false;
    }
    // Only fragment 0 carries the full command header.
    if (mbim_read_u32(message, MBIM_CURRENT_FRAGMENT) == 0 && size < MBIM_COMMAND_HEADER_SIZE) {
        IHV_LOG_ERROR("ERROR: (messageSize >= sizeof(MBIM_COMMAND_HEADER)) && (messageSize == "
                      "((PMBIM_MESSAGE_HEADER)pBuffer)->MessageLength) failed, size %u",
                      size);
        return false;
    }
    return true;
}

bool MbimCommandRequest::ValidateInFragmentation(const uint8_t* fragment, uint32_t chunk)
{
    IHV_LOG_VERBOSE("%s++", __func__);
    uint32_t current = mbim_read_u32(fragment, MBIM_CURRENT_FRAGMENT);
    // Fragments must arrive numbered 0, 1, 2 and so on in order; a repeat or a gap is refused.
    if (current != in_fragments_received) {
        IHV_LOG_ERROR("MBIM command input fragment out of sequence! Current:=%d Expected:=%d", current,
                      in_fragments_received);
        return false;
    }
    // The sum is taken in 64 bits so that a large chunk cannot wrap past the bound. The payload
    // must fit the length the first header declared.
    if (m_pInBuffer == nullptr ||
        static_cast<uint64_t>(m_pInFragmentedOffset) + chunk > GetTransactionInLen()) {
        IHV_LOG_ERROR("ERROR: m_pInFragmentedOffset <= GetTransactionInLen() broken: %u + %u above %u",
                      m_pInFragmentedOffset, chunk, GetTransactionInLen());
        return false;
    }
    return true;
}

int MbimCommandRequest::CopyInBuffer(const void* data, uint32_t length)
{
    const uint8_t* fragment = static_cast<const uint8_t*>(data);
    // The state stays Collecting until the last fragment, then becomes Complete. A refused
    // fragment moves it to Refused for good.
    if (m_inState != InState::Collecting) {
        IHV_LOG_ERROR("ERROR: MBIM command TxnID=%d takes no more fragments", transaction_id);
        return -1;
    }
    // Every rule is checked before anything is copied; a refused command takes nothing more.
    if (!ValidateMessageSize(fragment, length)) {
        m_inState = InState::Refused;
        return -1;
    }
    // Payload starts after 48 bytes in fragment 0 and after 20 in the others. ValidateMessageSize
    // has made sure the fragment is at least that long, so the subtraction cannot wrap. For
    // example, a first fragment of 80 bytes brings 32 payload bytes, and a second of 88 bytes
    // brings 68 more.
    uint32_t header = mbim_read_u32(fragment, MBIM_CURRENT_FRAGMENT) == 0 ? MBIM_COMMAND_HEADER_SIZE
                                                                           : MBIM_FRAGMENT_HEADER_SIZE;
    uint32_t chunk = length - header;
    if (!ValidateInFragmentation(fragment, chunk)) {
        m_inState = InState::Refused;
        return -1;
    }
    if (in_fragments_received == 0) {
        IHV_LOG_VERBOSE("Copying input buffer to the first MBIM command fragment...");
        // The first header is kept at the start of the buffer. GetCommandId, IsSet and the
        // answer's echoed service and CID all read it from there.
        BoundedCopy(m_pInBuffer, m_inSize, fragment, MBIM_COMMAND_HEADER_SIZE);
    } else {
        IHV_LOG_VERBOSE("Copying input buffer to the %d MBIM command fragment...", in_fragments_received + 1);
    }
    BoundedCopy(GetInBuffer() + m_pInFragmentedOffset, GetTransactionInLen() - m_pInFragmentedOffset,
                fragment + header, chunk);
    m_pInFragmentedOffset += chunk;
    in_fragments_received++;
    // Completion follows the fragment's own counters, TotalFragments being equal to
    // CurrentFragment + 1. The method returns 0 when complete, 1 when more fragments are expected,
    // and -1 when refused.
    if (mbim_is_last_fragment(fragment)) {
        IHV_LOG_VERBOSE("Copied the last fragment of the MBIM command");
        m_inState = InState::Complete;
        return 0;
    }
    return 1;
}

void MbimCommandRequest::SetCommandCode(const uint8_t* message)
{
    cid = mbim_read_u32(message, MBIM_CID);
    IHV_LOG_VERBOSE("%s--  ,  cid= %d", __func__, cid);
}

void MbimCommandRequest::SetCommandLookupTable(const uint8_t* message)
{
    uint32_t command = mbim_read_u32(message, MBIM_CID);
    cid_table_entry =
        g_command_table_mgr.get_cid_table_entry(mbim_uuid_from_wire(message + MBIM_DEVICE_SERVICE_ID), command);
    IHV_LOG_VERBOSE("%s--  ,  input cid= %d", __func__, command);
}

void MbimCommandRequest::setUUIDIndex(const uint8_t* message)
{
    uuid_index = g_command_table_mgr.find_uuid_index(mbim_uuid_from_wire(message + MBIM_DEVICE_SERVICE_ID));
    IHV_LOG_VERBOSE("%s--  matched uuid index = %d", __func__, uuid_index);
}

bool MbimCommandRequest::IsSet()
{
    // CommandType 0 is a query and any other value a set. Without a stored header, the command
    // counts as a query.
    return m_pInBuffer != nullptr && m_inSize >= MBIM_COMMAND_HEADER_SIZE &&
           mbim_read_u32(m_pInBuffer, MBIM_COMMAND_TYPE) != 0;
}

cid_request_handler MbimCommandRequest::GetRequestHandler()
{
    // No command table entry means no handler. An entry without a handler for the command's kind
    // gets the generic mapping handler instead.
    if (cid_table_entry == nullptr)
        return nullptr;
    IHV_LOG_VERBOSE("MBIM REQUEST TYPE: X %01X", m_pInBuffer ? mbim_read_u32(m_pInBuffer, MBIM_COMMAND_TYPE) : 0);
    if (IsSet()) {
        if (cid_table_entry->set_handler)
            return cid_table_entry->set_handler;
        IHV_LOG_VERBOSE("Generic set handler is called");
    } else {
        if (cid_table_entry->query_handler)
            return cid_table_entry->query_handler;
        IHV_LOG_VERBOSE("Generic Query handler is called");
    }
    return mbim_cid_map_request_generic;
}

int MbimCommandRequest::CallRequestHandler()
{
    cid_request_handler handler = GetRequestHandler();
    if (handler == nullptr) {
        IHV_LOG_ERROR("ERROR: RIL Command CID=%d not supported - null on_response callback!", cid);
        return RefuseStep();
    }
    // The handler gets the service's index, the CID, 1 for a set, this request, and the
    // reassembled payload with its length.
    return handler(uuid_index, cid, IsSet() ? 1 : 0, this, GetInBuffer(), GetTransactionInLen());
}

int MbimCommandRequest::CallResponseHandler(const uint8_t* response, uint32_t length)
{
    // Requests without an entry are answered with an error before any response; should one get here,
    // it is answered as not supported.
    if (cid_table_entry == nullptr) {
        IHV_LOG_ERROR("ERROR: RIL Command CID=%d not supported - no command table entry", cid);
        return RefuseStep();
    }
    // Without a response handler, the generic transparent formatter passes the response on.
    cid_response_handler handler = cid_table_entry->response_handler ? cid_table_entry->response_handler
                                                                     : mbim_format_generic_transparent_response;
    return handler(uuid_index, cid, IsSet() ? 1 : 0, this, response, length);
}

MbimOutPlan MbimCommandRequest::OutPlan()
{
    // H is 48, M is the endpoint's largest control transfer, and P is the payload length.
    return {MBIM_COMMAND_HEADER_SIZE, mbim_max_control_transfer(GetServices()), GetTransactionOutLen()};
}

uint8_t* MbimCommandRequest::AllocateOutBuffer(uint32_t size)
{
    // The buffer is sized in 64 bits as the payload plus 48 bytes of header room. The fragment
    // counters restart, so a rebuilt answer begins again at its first fragment.
    Replace(m_pOutBuffer, m_outSize, static_cast<uint64_t>(size) + MBIM_COMMAND_HEADER_SIZE);
    IHV_LOG_VERBOSE("AllocateOutBuffer outTransactionBufferSize %d, GetOutBufferSize %d ", size, m_outSize);
    m_pOutFragmentedOffset = 0;
    m_outFragments = 0;
    SetTotalOutFragments();
    return GetOutBuffer();
}

void MbimCommandRequest::SetTotalOutFragments()
{
    // For example, with M at 4096 and a 10000-byte payload, the first fragment takes 4048 bytes.
    // The 5952 bytes left need two fragments of up to 4076, so the total is 3; an empty payload
    // gives 1.
    m_outTotalFragments = m_pOutBuffer ? mbim_out_fragment_total(OutPlan()) : 0;
    IHV_LOG_VERBOSE("SetTotalOutFragments : %d %s", m_outTotalFragments, m_outTotalFragments > 1 ? "MULTI! " : "");
}

void MbimCommandRequest::CopyOutBuffer(const void* data, uint32_t length)
{
    // Copies into the payload area after the header room, bounded by the payload length.
    BoundedCopy(GetOutBuffer(), GetTransactionOutLen(), data, length);
}

void MbimCommandRequest::PeekOutFragment(uint8_t** out, uint32_t* out_length)
{
    mbim_peek_out_fragment(GetOutBuffer(), OutPlan(), m_pOutFragmentedOffset, m_outFragments, out, out_length);
}

bool MbimCommandRequest::PrepareOutFragment(uint8_t** out, uint32_t* out_length)
{
    // The answer echoes the command's service and CID from its stored header.
    if (m_pOutBuffer == nullptr || m_pInBuffer == nullptr || m_inSize < MBIM_COMMAND_HEADER_SIZE)
        return false;
    // The status written is whatever TranslateStatus left. The service bytes are copied in wire
    // order, as they were received.
    MbimFirstHeader fields = {MBIM_COMMAND_DONE, transaction_id, {}, mbim_read_u32(m_pInBuffer, MBIM_CID), status};
    memcpy(fields.service, m_pInBuffer + MBIM_DEVICE_SERVICE_ID, sizeof(fields.service));
    // Writes the next header in place just in front of its chunk, and advances the offset and the
    // fragment count.
    return mbim_prepare_out_fragment(GetOutBuffer(), OutPlan(), fields, m_outTotalFragments, m_pOutFragmentedOffset,
                                     m_outFragments, out, out_length);
}

int MbimCommandRequest::SendFinalResponse()
{
    // An answer without payload (an error, or nothing to report) is the bare COMMAND_DONE header.
    if (m_pOutBuffer == nullptr && AllocateOutBuffer(0) == nullptr)
        return 0;
    // Sends fragments until the count reaches the total set at allocation. A send result of 0
    // stops the answer with 0, and the fragments already sent stay sent.
    while (m_outFragments < m_outTotalFragments) {
        uint8_t* fragment;
        uint32_t length;
        if (!PrepareOutFragment(&fragment, &length))
            return 0;
        if (Mbim_CIDResponseSend(1, fragment, static_cast<int>(length)) == 0)
            return 0;
    }
    IHV_LOG_INFO("response sent successfully");
    return 1;
}

// ---- indications ---------------------------------------------------------------------------------

uint32_t MbimIndicationStatus::InBufferSize(uint64_t length)
{
    // Returns the payload plus 44 header bytes, or 0 when that would not fit in 32 bits: a length
    // of UINT32_MAX - 43 already gives 0.
    return length > UINT32_MAX - MBIM_INDICATION_HEADER_SIZE ? 0
                                                             : static_cast<uint32_t>(length) + MBIM_INDICATION_HEADER_SIZE;
}

MbimIndicationStatus::MbimIndicationStatus(MbimServices* endpoint, const GUID& service, const void* data,
                                           uint64_t length, uint32_t command)
    : IhvRequest(endpoint, command, 0), m_pOutFragmentedOffset(0), m_outFragments(0), m_outTotalFragments(0),
      executor(endpoint ? endpoint->modemContextHandle - 1 : UINT32_MAX), uuid(service), cid_table_entry(nullptr),
      cid(command), uuid_index(-1)
{
    // An indication has transaction id 0 and uses the CID as its command id. Its payload is copied
    // behind 44 bytes of header room, so it can go out unchanged. A refused size leaves no in
    // buffer, and TranslateNotification then fails when there is no handler.
    IHV_LOG_VERBOSE("MbimIndicationStatus++ got called, insz= %d , cmdid= %d , guid.data1= %1x, dat2= %1x ",
                    static_cast<uint32_t>(length), command, service.Data1, service.Data2);
    uint32_t size = InBufferSize(length);
    if (size == 0) {
        IHV_LOG_ERROR("ERROR: MBIM indication of %llu bytes refused", static_cast<unsigned long long>(length));
    } else {
        AllocateInBuffer(size);
        CopyInBuffer(data, static_cast<uint32_t>(length));
    }
    SetIndicationLookupTable(service, command);
    setIndicationUUIDIndex(service);
    IHV_LOG_VERBOSE("MbimIndicationStatus-- got called");
}

MbimIndicationStatus::~MbimIndicationStatus()
{
    IHV_LOG_VERBOSE("~MbimIndicationStatus got called");
}

int MbimIndicationStatus::CopyInBuffer(const void* data, uint32_t length)
{
    // Copies into the payload area of the in buffer, bounded by its length; it returns 0 on every
    // path.
    BoundedCopy(GetInBuffer(), GetTransactionInLen(), data, length);
    return 0;
}

uint8_t* MbimIndicationStatus::AllocateOutBuffer(uint32_t size)
{
    // Uses the same layout as a command's answer, but with 44 bytes of header room.
    Replace(m_pOutBuffer, m_outSize, static_cast<uint64_t>(size) + MBIM_INDICATION_HEADER_SIZE);
    m_pOutFragmentedOffset = 0;
    m_outFragments = 0;
    CountOutFragments();
    return GetOutBuffer();
}

void MbimIndicationStatus::CopyOutBuffer(const void* data, uint32_t length)
{
    BoundedCopy(GetOutBuffer(), GetTransactionOutLen(), data, length);
}

void MbimIndicationStatus::SetIndicationLookupTable(const GUID& service, uint32_t command)
{
    cid_table_entry = g_command_table_mgr.get_cid_table_entry(service, command);
}

void MbimIndicationStatus::setIndicationUUIDIndex(const GUID& service)
{
    uuid_index = g_command_table_mgr.find_uuid_index(service);
}

cid_notification_handler MbimIndicationStatus::GetNotificationHandler()
{
    // Null when the command table has no entry, or when the entry has no notification handler.
    return cid_table_entry ? cid_table_entry->notification_handler : nullptr;
}

int MbimIndicationStatus::TranslateNotification()
{
    // A handler builds the out buffer itself; otherwise the payload passes through unchanged.
    if (cid_notification_handler handler = GetNotificationHandler())
        return handler(this);
    if (m_pInBuffer == nullptr)
        return -1;
    // The payload already lies behind the header room: the in buffer goes out as it is.
    free(m_pOutBuffer);
    m_pOutBuffer = m_pInBuffer;
    m_outSize = m_inSize;
    // Ownership of the in buffer moves to the out side, so its pointer is cleared and it cannot be
    // freed twice. The fragment counters restart for the new buffer.
    m_pInBuffer = nullptr;
    m_inSize = 0;
    m_pOutFragmentedOffset = 0;
    m_outFragments = 0;
    CountOutFragments();
    return 0;
}

MbimOutPlan MbimIndicationStatus::OutPlan()
{
    return {MBIM_INDICATION_HEADER_SIZE, mbim_max_control_transfer(GetServices()), GetTransactionOutLen()};
}

void MbimIndicationStatus::CountOutFragments()
{
    m_outTotalFragments = m_pOutBuffer ? mbim_out_fragment_total(OutPlan()) : 0;
}

void MbimIndicationStatus::PeekOutFragment(uint8_t** out, uint32_t* out_length)
{
    mbim_peek_out_fragment(GetOutBuffer(), OutPlan(), m_pOutFragmentedOffset, m_outFragments, out, out_length);
}

bool MbimIndicationStatus::PrepareOutFragment(uint8_t** out, uint32_t* out_length)
{
    if (m_pOutBuffer == nullptr)
        return false;
    // Indications carry transaction id 0 and no status; the service GUID is put back into wire
    // order.
    MbimFirstHeader fields = {MBIM_INDICATE_STATUS_MSG, 0, {}, cid, 0};
    mbim_uuid_to_wire(uuid, fields.service);
    return mbim_prepare_out_fragment(GetOutBuffer(), OutPlan(), fields, m_outTotalFragments, m_pOutFragmentedOffset,
                                     m_outFragments, out, out_length);
}

int MbimIndicationStatus::SendFinalResponse()
{
    IHV_LOG_VERBOSE("MbimIndicationStatus::SendFinalResponse");
    // Unlike a command, an indication without an out buffer sends nothing.
    if (m_pOutBuffer == nullptr)
        return 0;
    while (m_outFragments < m_outTotalFragments) {
        uint8_t* fragment;
        uint32_t length;
        // Uses the same send loop as a command, but through the notification sender; the first
        // failure stops it with 0.
        if (!PrepareOutFragment(&fragment, &length) || Mbim_CIDNotificationSend(1, fragment, static_cast<int>(length)) == 0) {
            IHV_LOG_ERROR("ERROR: MBIM Indication - unable to send fragment: %d", m_outFragments);
            IHV_LOG_INFO("MBIM HandleNotification--");
            return 0;
        }
    }
    return 1;
}
