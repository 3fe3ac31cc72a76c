// The request handlers that turn a host request into an MBIM command of the library's own: device
// capabilities, device services, the extension version, the LTE attach configuration (with the APN
// override) and the OEM base stations. Each takes a request context whose id travels as the command's
// TransactionId; the modem's answer completes the request through the reply routing. A handler
// completes the request itself only when its command cannot be sent.
#include "ril_core_handlers_mdm.h"

#include "device_services_info.h"
#include "mbim_front.h"
#include "memutil.h"
#include "ril_ctxt.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"
#include "MdmRil/ril/extension/ihvril_host_configuration.h"
#include "wwan_guids.h"

#include <string.h>

namespace {

// MBIM_MS_SET_LTE_ATTACH_CONFIG: Operation, ElementCount, then three {offset, size} pairs.
constexpr uint32_t kLteOperation = 0;
// These are byte offsets inside the set payload: Operation at 0 and ElementCount at 4; pair i lies
// at 8 + 8i, with its size 4 bytes later.
constexpr uint32_t kLteElementCount = 4;
constexpr uint32_t kLtePairs = 8;
constexpr uint32_t kLteElements = 3;
// 8 + 8 * 3 = 32 bytes, the shortest default payload the handler reads fields from.
constexpr uint32_t kLteHeader = kLtePairs + 8 * kLteElements;
// MBIM_MS_LTE_ATTACH_CONTEXT: its fixed part, and where the AccessString size lies in it.
constexpr uint32_t kLteContextFixed = 44;
// An attach context must be at least its 44 fixed bytes; the AccessString size is read 16 bytes
// in.
constexpr uint32_t kLteAccessStringSize = 16;

// Takes a free request context of the default type; a negative id means none is left.
int TakeContext(void* token)
{
    return mdmril_get_free_ctxt_id_gen(token, RIL_CTXT_TYPE_DEFAULT, MBIM_MDM_NON_PASSTHROUGH_DEFAULT, 4);
}

// Sends the command of context `id`; on refusal completes with status 2 and frees the context.
// Whether it was taken.
bool Send(int executor, uint8_t* command, void* token, int id, const char* refused)
{
    // A nonzero return means the transport took the command; the message length is read back from
    // the header just filled.
    if (RIL_CIDTransportRequest(executor, command, static_cast<int>(mbim_read_u32(command, MBIM_MESSAGE_LENGTH)), id) != 0) {
        // The token is stored only once the send succeeds, so the reply routing can complete the
        // request by context id.
        rilreq_state_info[id].token = token;
        return true;
    }
    RIL_TRACE(RIL_MASK_ERROR, "%s", refused);
    ril_complete_with_status(token, MBIM_STATUS_FAILURE);
    // The request is completed before the context is freed, and the caller must not use id after a
    // false return.
    ril_free_context_and_return(id);
    return false;
}

// The two 48-byte queries without information buffer.
void SendBasicQuery(int executor, void* token, uint32_t cid, int cmd, const char* name, const char* refused)
{
    // When no context is free, the request completes with a generic error and no status data.
    int id = TakeContext(token);
    if (id < 0) {
        RIL_TRACE(RIL_MASK_ERROR, "%s : mdmril_get_free_ctxt_id failed", name);
        ril_complete_request(token, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    // This is a header-only query with information length 0 and command type 0, so MessageLength
    // is exactly the 48-byte header.
    uint8_t command[MBIM_COMMAND_HEADER_SIZE];
    mbim_fill_command_header(command, 0, static_cast<uint32_t>(id), MBIM_UUID_BASIC_CONNECT, cid, 0);
    rilreq_state_info[id].cmd = cmd;
    Send(executor, command, token, id, refused);
}

uint32_t LteField(const uint8_t* payload, uint32_t offset)
{
    return mbim_read_u32(payload, offset);
}

// Whether element `index` of a three-element set lies inside the payload with its fixed part; an
// absent element (size 0) passes.
bool LteElementInside(const uint8_t* payload, uint64_t length, uint32_t index)
{
    // Offsets and sizes are widened to 64 bits so offset + size cannot wrap; e.g. with length 100,
    // offset 56 and size 44 passes, but size 45 does not.
    uint64_t offset = LteField(payload, kLtePairs + 8 * index);
    uint64_t size = LteField(payload, kLtePairs + 8 * index + 4);
    return size == 0 || (size >= kLteContextFixed && offset + size <= length);
}

// An element that is present and carries no access string.
bool LteApnEmpty(const uint8_t* payload, uint32_t index)
{
    uint32_t offset = LteField(payload, kLtePairs + 8 * index);
    uint32_t size = LteField(payload, kLtePairs + 8 * index + 4);
    // Reads the AccessString size at offset + 16 of the element; the handler calls
    // LteElementInside first, which ensures the 44-byte fixed part is inside.
    return size != 0 && LteField(payload, offset + kLteAccessStringSize) == 0;
}

// The override record behind an Operation DEFAULT, offsets moved by those 4 bytes; null when memory
// runs out.
uint8_t* OverridePayload(const uint8_t* record, uint32_t size)
{
    // The 64-bit sum keeps a size near UINT32_MAX from wrapping the allocation.
    uint8_t* payload = static_cast<uint8_t*>(MEMUTIL_ALLOC(size + 4ull));
    if (payload == nullptr)
        return nullptr;
    // Operation 0 goes in front and the record is placed behind it, so every field of the record
    // sits 4 bytes further on.
    mbim_write_u32(payload, kLteOperation, 0);
    memcpy(payload + 4, record, size);
    for (uint32_t i = 0; i < kLteElements; ++i) {
        uint32_t at = kLtePairs + 8 * i;
        // The three offset fields grow by 4 to follow the shift, e.g. an offset value of 36
        // becomes 40.
        mbim_write_u32(payload, at, mbim_read_u32(payload, at) + 4);
    }
    return payload;
}

#define LTE_HANDLER "ril_request_MS_LTE_ATTACH_CONFIG_handler_for_mbim_mdm"

// Sends `length` bytes of `payload` as the LTE attach command of context `id`. Whether it was sent
// (the request is completed and the context freed otherwise).
bool SendLte(int executor, void* token, int id, uint8_t is_set, const uint8_t* payload, uint32_t length)
{
    // The header carries is_set as the command type, so a query goes out as command type 0.
    uint8_t* command = mbim_fill_lte_attach_config_command_header(length, id, is_set);
    if (command == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, LTE_HANDLER " : MBIM_STATUS_MEMORY_FAILURE");
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        ril_free_context_and_return(id);
        return false;
    }
    if (length > 0)
        memcpy(command + MBIM_COMMAND_HEADER_SIZE, payload, length);
    bool sent = Send(executor, command, token, id, LTE_HANDLER " : MBIM_STATUS_FAILURE");
    // The command buffer is released here whether or not the transport took the send.
    MEMUTIL_FREE(command);
    return sent;
}

} // namespace

void ril_complete_request(void* token, int error, const void* data, size_t length)
{
    // Does nothing when the front's environment or its completion callback is absent.
    if (gs_pRilEnv != nullptr && gs_pRilEnv->RequestComplete != nullptr)
        gs_pRilEnv->RequestComplete(token, error, data, length);
}

void ril_complete_with_status(void* token, uint32_t status)
{
    // A failure completion carries the 4-byte MBIM status as data, e.g. 21 for invalid parameters.
    ril_complete_request(token, RIL_E_GENERIC_FAILURE, &status, sizeof(status));
}

void mbim_fill_command_header(uint8_t* message, uint32_t information_length, uint32_t transaction_id,
                              const GUID& service, uint32_t cid, uint32_t command_type)
{
    mbim_write_u32(message, MBIM_MESSAGE_TYPE, MBIM_COMMAND_MSG);
    // MessageLength counts the 48-byte header plus the information buffer.
    mbim_write_u32(message, MBIM_MESSAGE_LENGTH, MBIM_COMMAND_HEADER_SIZE + information_length);
    mbim_write_u32(message, MBIM_TRANSACTION_ID, transaction_id);
    mbim_write_u32(message, MBIM_TOTAL_FRAGMENTS, 1);
    mbim_write_u32(message, MBIM_CURRENT_FRAGMENT, 0);
    UUIDT::Convert_GUID_toBigE(message + MBIM_DEVICE_SERVICE_ID, sizeof(GUID), service);
    mbim_write_u32(message, MBIM_CID, cid);
    mbim_write_u32(message, MBIM_COMMAND_TYPE, command_type);
    mbim_write_u32(message, MBIM_COMMAND_INFORMATION_LENGTH, information_length);
}

uint8_t* mbim_fill_lte_attach_config_command_header(uint32_t information_length, int context_id, uint8_t is_set)
{
    // 48 is the COMMAND header size; the information_length bytes after it are left for the caller
    // to fill.
    uint8_t* command = static_cast<uint8_t*>(MEMUTIL_ALLOC(information_length + 48ull));
    if (command == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "mbim_fill_lte_attach_config_command_header--  ______________<<   Memory alloc error!");
        return nullptr;
    }
    mbim_fill_command_header(command, information_length, static_cast<uint32_t>(context_id),
                             MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_LTE_ATTACH_CONFIG, is_set);
    return command;
}

int mbim_send_cid_internal_request(int executor, void* token, const GUID& service, uint32_t cid, int cmd,
                                   uint8_t is_set, const void* payload, uint32_t payload_length, uint8_t keep_copy,
                                   const void* priv, uint32_t priv_length)
{
    int id = TakeContext(token);
    // 29 means no context or no memory; nothing is completed here, and the caller answers the
    // token.
    if (id < 0)
        return 29;
    uint8_t* command = static_cast<uint8_t*>(MEMUTIL_ALLOC(payload_length + 48ull));
    if (command == nullptr) {
        ril_free_context_and_return(id);
        return 29;
    }
    mbim_fill_command_header(command, payload_length, static_cast<uint32_t>(id), service, cid, is_set ? 1 : 0);
    if (payload != nullptr && payload_length > 0)
        memcpy(command + MBIM_COMMAND_HEADER_SIZE, payload, payload_length);
    // A private copy is attached to the context only when keep_copy is set and priv has bytes; if
    // it cannot be created, both the buffer and the context are freed.
    if (keep_copy && priv != nullptr && priv_length > 0) {
        void* area = nullptr;
        if (mdmril_create_multi_mod_priv(id, 0, priv_length, &area) != 0) {
            MEMUTIL_FREE(command);
            ril_free_context_and_return(id);
            return 29;
        }
        memcpy(area, priv, priv_length);
    }
    rilreq_state_info[id].cmd = cmd;
    int result = 0;
    // When the send is taken, the token is stored for the reply routing; on refusal, the context
    // is freed and 2 is returned without completing the token.
    if (RIL_CIDTransportRequest(executor, command, static_cast<int>(payload_length + 48), id) != 0) {
        rilreq_state_info[id].token = token;
    } else {
        ril_free_context_and_return(id);
        result = 2;
    }
    MEMUTIL_FREE(command);
    return result;
}

void ril_request_DEVICE_CAPS_handler(int simid, int, int, uint8_t, void*, uint64_t, void* token)
{
    // The device-capabilities and device-services handlers differ only in CID and command kind.
    SendBasicQuery(simid, token, MBIM_CID_DEVICE_CAPS, MBIM_MDM_NON_PASSTHROUGH_DEVICE_CAPS,
                   "ril_request_DEVICE_CAPS_handler", "ril_request_DEVICE_CAPS_handler : Device_Caps req Transport error");
}

void ril_request_DEVICE_SERVICES_handler(int simid, int, int, uint8_t, void*, uint64_t, void* token)
{
    SendBasicQuery(simid, token, MBIM_CID_DEVICE_SERVICES, MBIM_MDM_NON_PASSTHROUGH_DEVICE_SERVICES,
                   "ril_request_DEVICE_SERVICES_handler", "ril_request_DEVICE_SERVICES_handler : Transport error");
}

void ril_request_VERSION_handler(int simid, int, int, uint8_t, void* data, uint64_t dlen, void* token)
{
    int id = TakeContext(token);
    if (id < 0) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_request_VERSION_handler : mdmril_get_free_ctxt_id failed");
        ril_complete_request(token, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    // Four bytes of information buffer hold the two 16-bit version fields.
    constexpr uint32_t kInfo = 4;
    // A payload shorter than the version record fails like a missing one.
    uint8_t* command = data != nullptr && dlen >= kInfo
                           ? static_cast<uint8_t*>(MEMUTIL_ALLOC(MBIM_COMMAND_HEADER_SIZE + kInfo))
                           : nullptr;
    if (command == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_request_VERSION_handler--  ______________<<   Error!  memory alloc error!");
        ril_complete_request(token, RIL_E_GENERIC_FAILURE, nullptr, 0);
        // This failure completes with a generic error and no MBIM status, unlike the refusals that
        // go through Send.
        ril_free_context_and_return(id);
        return;
    }
    mbim_fill_command_header(command, kInfo, static_cast<uint32_t>(id), MBIM_UUID_MS_BASIC_CONNECT_EXT,
                             MBIM_CID_MS_VERSION, 0);
    uint16_t version[2];
    // The first two 16-bit words of the host payload are the MBIM release and then the extension
    // release.
    memcpy(version, data, sizeof(version));
    // The extension release is capped at MBIM_MAX_EXTENDED_VERSION: a host asking for 0x0400 is
    // sent 0x0300, while one asking for 0x0200 is sent unchanged.
    if (version[1] > MBIM_MAX_EXTENDED_VERSION) {
        RIL_TRACE(RIL_MASK_FLOW, "ril_request_VERSION_handler : Override needed, extended version= %2x > %2x", version[1],
                  MBIM_MAX_EXTENDED_VERSION);
        version[1] = MBIM_MAX_EXTENDED_VERSION;
        RIL_TRACE(RIL_MASK_FLOW, "ril_request_VERSION_handler : Updated! After Override , extended version= %2x , ver: %2x",
                  version[1], version[0]);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "ril_request_VERSION_handler : nochange extver , extended version= %2x ( !> %2x) , ver: %2x",
                  version[1], MBIM_MAX_EXTENDED_VERSION, version[0]);
    }
    memcpy(command + MBIM_COMMAND_HEADER_SIZE, version, sizeof(version));
    rilreq_state_info[id].cmd = MBIM_MDM_NON_PASSTHROUGH_VERSION;
    Send(simid, command, token, id, "ril_request_VERSION_handler : Version req Transport error");
    MEMUTIL_FREE(command);
}

void ril_request_MS_LTE_ATTACH_CONFIG_handler_for_mbim_mdm(int simid, int, int, uint8_t is_set, void* data,
                                                           uint64_t dlen, void* token)
{
    int id = TakeContext(token);
    if (id < 0) {
        RIL_TRACE(RIL_MASK_ERROR, LTE_HANDLER " : mdmril_get_free_ctxt_id is failed");
        ril_complete_request(token, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    // The command kind is recorded before every path, including the query and rejection paths.
    rilreq_state_info[id].cmd = MBIM_MDM_NON_PASSTHROUGH_LTE_ATTACH_CONFIG;
    const uint8_t* payload = static_cast<const uint8_t*>(data);
    // A set payload longer than UINT32_MAX is clamped; a query or a null payload sends no
    // information buffer.
    uint32_t length = is_set && payload != nullptr ? static_cast<uint32_t>(dlen < UINT32_MAX ? dlen : UINT32_MAX) : 0;
    if (!is_set) {
        RIL_TRACE(RIL_MASK_FLOW, "%s: Query data has to go modem directly", LTE_HANDLER);
        SendLte(simid, token, id, is_set, payload, 0);
        return;
    }
    // Any non-default Operation is forwarded untouched; a payload under 4 bytes falls through to
    // the checks below and fails them.
    if (length >= 4 && LteField(payload, kLteOperation) != 0) {
        SendLte(simid, token, id, is_set, payload, length);
        return;
    }
    // The default operation: every field the handler reads must lie inside the payload.
    if (length < kLteHeader || LteField(payload, kLteElementCount) != kLteElements ||
        !LteElementInside(payload, length, 0) || !LteElementInside(payload, length, 1)) {
        RIL_TRACE(RIL_MASK_ERROR, "%s-- : invalid params.", LTE_HANDLER);
        ril_complete_with_status(token, MBIM_STATUS_INVALID_PARAMETERS);
        ril_free_context_and_return(id);
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW, "%s: valid params.", LTE_HANDLER);
    // Only the home element (0) and the roaming element (1) are examined; element 2 is neither
    // checked nor rewritten.
    bool home_empty = LteApnEmpty(payload, 0);
    if (home_empty)
        RIL_TRACE(RIL_MASK_FLOW, "%s:OS Trying to SET the NULL APN Home Configuration or delete the existing APN configuration",
                  LTE_HANDLER);
    bool roam_empty = LteApnEmpty(payload, 1);
    if (roam_empty)
        RIL_TRACE(RIL_MASK_FLOW, "%s:OS Trying to SET the NULL APN Roam Configuration or delete the existing APN configuration.",
                  LTE_HANDLER);

    // The reader gets its own NUL-terminated copy of the slot's ICCID, which may fill the slot.
    WCHAR iccid[RIL_ICCID_BYTES / 2 + 1] = {};
    // A simid outside 0..1 leaves the ICCID empty, so the host payload goes to the modem
    // unchanged.
    if (simid >= 0 && simid < RIL_SIM_SLOTS)
        memcpy(iccid, sim_slot_info[simid].iccid, RIL_ICCID_BYTES);
    if (iccid[0] == 0 || home_plmn[0] == 0) {
        RIL_TRACE(RIL_MASK_FLOW, LTE_HANDLER " : Warning!! iccid or plmn is empty, hence sending OS config to Modem as it is");
        SendLte(simid, token, id, is_set, payload, length);
        return;
    }
    uint8_t override_flag = 0;
    uint32_t record_length = 0;
    uint8_t* record = ihvril_configuration_read_apn_configuration(
        u"sorvanta_global_configuration.xml", u"APNDB_Global", iccid, RIL_ICCID_BYTES, home_plmn,
        RIL_HOME_PLMN_BYTES, &override_flag, &record_length);
    // The host payload is kept when no record exists, or when both APNs are set and the record
    // does not demand an override; otherwise the record replaces it.
    if (record == nullptr || (!home_empty && !roam_empty && !override_flag)) {
        if (record != nullptr)
            MEMUTIL_FREE(record);
        SendLte(simid, token, id, is_set, payload, length);
        return;
    }
    // The record is freed as soon as it is copied; the replacement is 4 bytes longer because of
    // the Operation field.
    uint8_t* replaced = OverridePayload(record, record_length);
    MEMUTIL_FREE(record);
    if (replaced == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, LTE_HANDLER " : Memory failed");
        ril_complete_request(token, RIL_E_GENERIC_FAILURE, nullptr, 0);
        ril_free_context_and_return(id);
        return;
    }
    // On a failed send, SendLte has already completed the token and freed the context; only the
    // buffer remains to release.
    if (SendLte(simid, token, id, is_set, replaced, record_length + 4))
        RIL_TRACE(RIL_MASK_FLOW, LTE_HANDLER "--  ______________<<   REQUEST SUCCESS");
    MEMUTIL_FREE(replaced);
}

void ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler(int simid, int, int, uint8_t, void* data, uint64_t dlen,
                                                      void* token)
{
    // A length at or above UINT32_MAX - 48 becomes 0, so payload_length + 48 cannot wrap; such a
    // request goes out as a header-only query.
    uint32_t length = static_cast<uint32_t>(dlen < UINT32_MAX - 48 ? dlen : 0);
    int result = mbim_send_cid_internal_request(simid, token, MBIM_UUID_MS_BASIC_CONNECT_EXT,
                                                MBIM_CID_MS_BASE_STATIONS_INFO, MBIM_MDM_NON_PASSTHROUGH_BASE_STATIONS,
                                                0, data, length, 0, nullptr, 0);
    // The helper never completes the token, so both 2 and 29 are answered here with MBIM status 2.
    if (result != 0) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler : ext base_stations req Transport error %d",
                  result);
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
    }
}
