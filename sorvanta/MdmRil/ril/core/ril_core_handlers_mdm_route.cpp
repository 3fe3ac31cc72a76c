// Every modem message that reaches the library, and the host's CLOSE: the answers to the library's own
// commands complete their requests, indications meant for the library alone are handled, and copies
// of traffic between host and modem are looked at for what the library must know (session, firmware,
// subscriber, home provider, registration, extension release, SIM slots).
//
// Each message is read within min(its copy's size, its MessageLength); a message shorter than its
// header is dropped with a trace, and every offset/size pair is checked in 64 bits against the usable
// information length before anything is read through it.
#include "ril_core_handlers_mdm.h"

#include "async_ril.h"
#include "device_services_info.h"
#include "mbimcore_db.h"
#include "ril_sar.h"
#include "memutil.h"
#include "ril_ctxt.h"
#include "ril_msg.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"
#include "wwan_guids.h"

#include <string.h>

namespace {

constexpr uint32_t kMbimFunctionError = 0x80000004;
constexpr uint32_t kDoneHeader = 16; // OPEN_DONE and CLOSE_DONE: the header and Status
// Offset of Status in OPEN_DONE and CLOSE_DONE, just after the 12-byte MBIM message header of
// MessageType, MessageLength and TransactionId.
constexpr uint32_t kMbimDoneStatus = 12;
// Offset of InformationBufferLength in an INDICATE_STATUS. The indication has no Status word, so
// this field sits 4 bytes earlier than in a COMMAND_DONE, and its header ends at 44 rather than
// 48.
constexpr uint32_t kIndicationInformationLength = 40;

// Where the snoops find their strings and fields in the information buffer.
constexpr uint32_t kFirmwareInfoPair = 48;
// HOME_PROVIDER's information buffer starts with the ProviderId offset/size pair.
constexpr uint32_t kProviderIdPair = 0;
// In REGISTER_STATE, five words come before the ProviderId pair: NwError, RegisterState,
// RegisterMode, AvailableDataClasses and CurrentCellularClass. That gives 5 × 4 = 20.
constexpr uint32_t kRegisterProviderIdPair = 20;

// These are the Basic Connect CIDs for RADIO_STATE and REGISTER_STATE. They are compared only
// after the service GUID has matched, because the same numbers mean other things in other
// services.
constexpr uint32_t kCidRadioState = 3;
constexpr uint32_t kCidRegisterState = 9;

// One modem message, as far as it may be read.
struct Message {
    // Points into a record's copy. A Message neither owns nor frees it.
    const uint8_t* bytes;
    uint32_t bound; // min(copy size, MessageLength)
    // Holds MessageType, or 0 when the copy is too short to hold it. The dispatcher treats 0 as
    // nothing to do.
    uint32_t type;

    // Does no bound check. Callers read header words only after HasHeader or an explicit length
    // test has passed.
    uint32_t Word(uint32_t at) const { return mbim_read_u32(bytes, at); }
    // The service's first field and the CID, for traces of messages the handlers do not take (0 where
    // the message is too short to hold them).
    uint32_t TracedService() const { return bound >= MBIM_DEVICE_SERVICE_ID + sizeof(GUID) ? Service().Data1 : 0; }
    uint32_t TracedCid() const { return bound >= MBIM_CID + 4 ? Word(MBIM_CID) : 0; }
    GUID Service() const
    {
        GUID service{};
        // Only the bytes the message holds: a short one leaves the service zero.
        UUIDT::Convert_BigE_toGUID(&service, bytes + MBIM_DEVICE_SERVICE_ID,
                                   bound > MBIM_DEVICE_SERVICE_ID ? bound - MBIM_DEVICE_SERVICE_ID : 0);
        return service;
    }
    // The header size of a COMMAND_DONE (48) or INDICATE_STATUS (44).
    uint32_t Header() const { return type == MBIM_INDICATE_STATUS_MSG ? MBIM_INDICATION_HEADER_SIZE : MBIM_COMMAND_HEADER_SIZE; }
    // Guards every read of the fixed header, the service and the CID. Usable also relies on it,
    // because bound - Header() is unsigned; every caller checks it first.
    bool HasHeader() const { return bound >= Header(); }
    const uint8_t* Info() const { return bytes + Header(); }
    // min(InformationBufferLength, bound - header).
    uint32_t Usable() const
    {
        uint32_t declared = Word(type == MBIM_INDICATE_STATUS_MSG ? kIndicationInformationLength
                                                                  : MBIM_COMMAND_INFORMATION_LENGTH);
        uint32_t present = bound - Header();
        return declared < present ? declared : present;
    }
};

// Builds the readable view of a record's copy. A null buffer, or a copy shorter than the 12-byte
// header, gives bound 0 and type 0. Example: a 60-byte copy declaring MessageLength 52 gives bound
// 52, so the 8 trailing bytes are never read. One declaring 4000 gives bound 60.
Message Parse(const mdm_cb_param* record)
{
    Message message = {record->buffer, 0, 0};
    if (record->buffer == nullptr || record->size < MBIM_MESSAGE_HEADER_SIZE)
        return message;
    uint32_t length = mbim_read_u32(record->buffer, MBIM_MESSAGE_LENGTH);
    message.bound = record->size < length ? record->size : length;
    // If MessageLength is below 4, type stays 0 even though the copy holds the word.
    if (message.bound >= 4)
        message.type = mbim_read_u32(record->buffer, MBIM_MESSAGE_TYPE);
    return message;
}

// The pair at `at` of an information buffer of `usable` bytes, when it and what it names lie inside.
bool PairInside(const uint8_t* info, uint32_t usable, uint32_t at, uint32_t* offset, uint32_t* size)
{
    // Checked in 64 bits so that an `at` near UINT32_MAX cannot wrap past the test.
    if (static_cast<uint64_t>(at) + 8 > usable)
        return false;
    uint64_t o = mbim_read_u32(info, at), s = mbim_read_u32(info, at + 4);
    // Offset and size are widened before the sum, so o + s cannot wrap. Example: with usable 100,
    // the pair {60, 40} passes because it ends exactly at 100. The pairs {60, 41} and {100, 0}
    // fail.
    if (o >= usable || s >= usable || o + s > usable)
        return false;
    *offset = static_cast<uint32_t>(o);
    *size = static_cast<uint32_t>(s);
    return true;
}

// Leaves record->buffer unchanged after freeing, so a record must reach this only once.
void ReleaseCopy(mdm_cb_param* record)
{
    if (record != nullptr && record->buffer != nullptr)
        MEMUTIL_FREE(record->buffer);
}

// A copy of `length` bytes in a record; false (traced) when memory runs out.
bool CopyMessage(const uint8_t* buffer, int length, mdm_cb_param* record, const char* name)
{
    // A length of 0 is kept as size 0, but one byte is still allocated. An empty message therefore
    // carries a non-null buffer, which the handlers accept and free.
    record->size = static_cast<uint32_t>(length);
    record->buffer = static_cast<uint8_t*>(MEMUTIL_ALLOC(length > 0 ? static_cast<size_t>(length) : 1));
    if (record->buffer == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "%s--  ______________<<   memory error for buffer", name);
        return false;
    }
    if (length > 0)
        memcpy(record->buffer, buffer, static_cast<size_t>(length));
    return true;
}

// RADIO_STATE {hardware, software} and REGISTER_STATE {NwError, RegisterState, ...}: traced only, the
// two words when the message holds them.
void TraceRadioOrRegistration(const char* handler, const Message& message)
{
    // If usable is below 8, neither word is whole, so nothing is traced.
    const uint8_t* info = message.Info();
    uint32_t usable = message.Usable();
    if (usable < 8)
        return;
    // Any CID other than RADIO_STATE is traced as REGISTER_STATE. Callers pass only these two
    // CIDs.
    if (message.Word(MBIM_CID) == kCidRadioState)
        RIL_TRACE(RIL_MASK_FLOW, "%s : radio state hw %d, sw %d", handler, mbim_read_u32(info, 0), mbim_read_u32(info, 4));
    else
        RIL_TRACE(RIL_MASK_FLOW, "%s : register state %d", handler, mbim_read_u32(info, 4));
}

// Completes only when the context still holds a token. Freeing the context is left to the caller.
void CompleteContext(int context_id, int error, const void* data, size_t length)
{
    void* token = rilreq_state_info[context_id].token;
    if (token != nullptr)
        ril_complete_request(token, error, data, length);
}

void ForwardLteAttachConfig(int executor, const Message& message)
{
    // Sends the information buffer unchanged, with its usable length, as an unsolicited response
    // on the given executor.
    RilCore_send_unsolicited_response(executor, MBIM_CID_MS_LTE_ATTACH_CONFIG, 18, message.Info(), message.Usable());
}

void SnoopCommandDone(int executor, const Message& message)
{
    GUID service = message.Service();
    uint32_t cid = message.Word(MBIM_CID);
    // In a COMMAND_DONE, the CommandType slot holds Status, and 0 means success.
    uint32_t status = message.Word(MBIM_COMMAND_TYPE);
    const uint8_t* info = message.Info();
    uint32_t usable = message.Usable();
    uint32_t offset = 0, size = 0;
    if (IsEqualGUID(service, MBIM_UUID_BASIC_CONNECT)) {
        if (status != 0) {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : NOT MBIM_STATUS_SUCCESS under MBIM_GUID_BASIC_CONNECT");
            return;
        }
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : MBIM_STATUS_SUCCESS");
        switch (cid) {
        case MBIM_CID_DEVICE_CAPS:
            // Whichever comes first, this DEVICE_CAPS answer or an OPEN_DONE, raises the open-done
            // event. The flag stays set until CLOSE_DONE clears it, so the event goes out once per
            // session.
            if (!g_MbimCoreDb.mbim_open_done) {
                Send_OpenDone_Evt(executor);
                g_MbimCoreDb.mbim_open_done = 1;
                mbim_sar_send_buffered_report();
            }
            // FirmwareInfo is the pair at 48, after eight words and the CustomDataClass and
            // DeviceId pairs. It is passed to ril_narrow_utf16 with the destination's size only
            // when the pair lies wholly inside the usable bytes.
            if (PairInside(info, usable, kFirmwareInfoPair, &offset, &size)) {
                ril_narrow_utf16(mdm_firmware_info, sizeof(mdm_firmware_info), info + offset, size);
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : firmware %s", mdm_firmware_info);
            }
            break;
        case MBIM_CID_SUBSCRIBER_READY_STATUS:
            ril_mdm_handle_subscriber_ready_status_rsp_indcb(executor, info, usable);
            break;
        case MBIM_CID_HOME_PROVIDER:
            if (PairInside(info, usable, kProviderIdPair, &offset, &size)) {
                ril_narrow_utf16(home_plmn, sizeof(home_plmn), info + offset, size);
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : home plmn %s", home_plmn);
                // The home PLMN that was just stored drives the regulatory-mode check. A pair
                // lying outside the buffer leaves both the stored value and the check as they
                // were.
                sar_do_regulatorymode_checkandhandle(home_plmn);
            }
            break;
        default:
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : basic connect cid %d", cid);
            break;
        }
        return;
    }
    if (IsEqualGUID(service, MBIM_UUID_MS_BASIC_CONNECT_EXT)) {
        // A failed VERSION answer, and every other extension CID, is only traced.
        if (status == 0 && cid == MBIM_CID_MS_VERSION)
            ril_mdm_rsp_handle_mbim_basic_ext_cid_version(info, usable);
        else
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : different  MBIM_GUID_BASIC_CONNECT_EXTENSIONS cid response");
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : UINTERESTED GUIDS");
}

void SnoopIndication(int executor, const Message& message)
{
    GUID service = message.Service();
    uint32_t cid = message.Word(MBIM_CID);
    const uint8_t* info = message.Info();
    uint32_t usable = message.Usable();
    if (IsEqualGUID(service, MBIM_UUID_BASIC_CONNECT)) {
        uint32_t offset = 0, size = 0;
        // The ProviderId pair must lie inside the buffer before sar_process_nw receives the whole
        // buffer. PairInside writes offset and size only on success, so the error trace shows them
        // as 0.
        if (cid == kCidRegisterState) {
            if (usable != 0 && PairInside(info, usable, kRegisterProviderIdPair, &offset, &size))
                sar_process_nw(info, usable);
            else
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : registerdata err, infolen: %d,  ofset, size= {%d, %d}",
                          usable, offset, size);
        } else if (cid == MBIM_CID_SUBSCRIBER_READY_STATUS) {
            ril_mdm_handle_subscriber_ready_status_rsp_indcb(executor, info, usable);
        } else if (cid == kCidRadioState) {
            TraceRadioOrRegistration("ril_mbim_mdm_rspind_intd_cb_handler", message);
        } else {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : UNINTERESTED CID notification");
        }
        return;
    }
    if (IsEqualGUID(service, MBIM_UUID_MS_BASIC_CONNECT_EXT)) {
        if (cid == MBIM_CID_MS_LTE_ATTACH_CONFIG) {
            ForwardLteAttachConfig(executor, message);
        } else if (cid == MBIM_CID_MS_SLOT_INFO_STATUS) {
            // SlotIndex and State together need 8 bytes.
            if (usable < 8) {
                RIL_TRACE(RIL_MASK_ERROR, "ril_mbim_mdm_rspind_intd_cb_handler : slot info of %u bytes ignored", usable);
                return;
            }
            uint32_t slot = mbim_read_u32(info, 0), state = mbim_read_u32(info, 4);
            // An index of RIL_SIM_SLOTS or more leaves sim_slot_info untouched. sar_process_sm
            // still receives that state and index.
            if (slot < RIL_SIM_SLOTS)
                sim_slot_info[slot].slot_state = state;
            sar_process_sm(state, slot);
        } else {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : UNINTERESTED CID notification");
        }
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : UNINTERESTED GUID notification");
}

} // namespace

// Entry point for every modem message. Route 0 is passthrough and is left alone. Route 1 carries
// answers and indications for the library's own commands. Any other route is a copy of host
// traffic to snoop. Each queued handler receives its own copy and frees it.
void MBIMMdm_rspcb_handler(int executor_id, uint8_t* buffer, int length, int transaction_id, int route)
{
    RIL_TRACE(RIL_MASK_FUNC, "MBIMMdm_rspcb_handler++  ______________>>    executor %d, len %d, tid %d, route %d",
              executor_id, length, transaction_id, route);
    if (route == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "MBIMMdm_rspcb_handler--  ______________<<   MBIMCID_PASSTHROUGH");
        return;
    }
    // At least the MessageType word must be present, because it is read below straight from the
    // caller's buffer.
    if (buffer == nullptr || length < 4) {
        RIL_TRACE(RIL_MASK_ERROR, "MBIMMdm_rspcb_handler : message of %d bytes dropped", length);
        return;
    }
    mdm_cb_param record = {};
    if (!CopyMessage(buffer, length, &record, "MBIMMdm_rspcb_handler"))
        return;
    uint32_t type = mbim_read_u32(buffer, MBIM_MESSAGE_TYPE);
    // Stays -1 for an unknown type, so the copy is freed below.
    int posted = -1;
    if (route != 1) {
        posted = RilCore_post_mdmindcb(executor_id, ril_mbim_mdm_rspind_intd_cb_handler, &record, sizeof(record), nullptr);
    } else if (type == MBIM_COMMAND_DONE || type == kMbimFunctionError) {
        // Only the low 8 bits of the transaction ID are passed on. They index the request context
        // the answer belongs to.
        posted = RilCore_post_mdmrspcb(executor_id, transaction_id & 0xFF, ril_mbim_mdm_rsp_nonpthru_cb_handler, &record,
                                       sizeof(record), 0);
    } else if (type == MBIM_INDICATE_STATUS_MSG) {
        posted = RilCore_post_mdmindcb(executor_id, ril_mbim_mdm_ind_nonpthru_cb_handler, &record, sizeof(record), nullptr);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "MBIMMdm_rspcb_handler : unknown msg hdr type: %d", type);
    }
    // Any result other than 0 means no handler will free the copy later.
    if (posted != 0)
        ReleaseCopy(&record);
}

void MBIMMdm_closemsg_route(int executor_id, uint8_t* buffer, int length, int route)
{
    RIL_TRACE(RIL_MASK_FUNC, "MBIMMdm_closemsg_route++  ______________>>    executor %d, len %d, route %d", executor_id,
              length, route);
    // A length of 0 is let through. The handler then sees an empty message (bound 0, type 0) and
    // only traces and frees it.
    if (route == 0 || buffer == nullptr || length < 0)
        return;
    mdm_cb_param record = {};
    if (!CopyMessage(buffer, length, &record, "MBIMMdm_closemsg_route"))
        return;
    RIL_TRACE(RIL_MASK_FLOW, "MBIMMdm_closemsg_route : INTERESTED CLOSE msg");
    // Called directly rather than queued, so the copy is freed before this function returns.
    ril_mbim_mdm_rspind_intd_cb_handler(executor_id, &record, nullptr);
}

void ril_mbim_mdm_rsp_nonpthru_cb_handler(int simid, int context_id, void* param, void*)
{
    (void)simid;
    auto* record = static_cast<mdm_cb_param*>(param);
    // Contexts are indexed by the low 8 bits, and 0 is taken to mean no request.
    context_id &= 0xFF;
    if (context_id == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler++  ______________>>    : context_id is 0 the response whould be ignored");
        ReleaseCopy(record);
        return;
    }
    if (record == nullptr || record->buffer == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mbim_mdm_rsp_nonpthru_cb_handler--  ______________<<   Memory Failure ");
        return;
    }
    // An answer for a context no longer in use is dropped. Nothing is completed, and the context
    // is not freed again.
    if (!rilreq_state_info[context_id].entry_in_use) {
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler--  ______________<<   ctx %1x not valid! ", context_id);
        ReleaseCopy(record);
        return;
    }
    Message message = Parse(record);
    int cmd = rilreq_state_info[context_id].cmd;
    // The order matters. Short-circuiting means the fragment count is read only once the header is
    // known to be present.
    if (message.type == kMbimFunctionError || !message.HasHeader() ||
        message.Word(MBIM_TOTAL_FRAGMENTS) > 1) {
        // No answer to work with (a function error, a cut message, or a fragment of an answer the
        // library does not reassemble): the request fails rather than waiting for ever.
        RIL_TRACE(RIL_MASK_ERROR, "ril_mbim_mdm_rsp_nonpthru_cb_handler : unusable answer, type %x, %u bytes",
                  message.type, message.bound);
        CompleteContext(context_id, RIL_E_GENERIC_FAILURE, nullptr, 0);
    } else {
        GUID service = message.Service();
        uint32_t status = message.Word(MBIM_COMMAND_TYPE);
        uint32_t usable = message.Usable();
        // The handlers below receive the whole copy and may rewrite it in place.
        uint8_t* writable = record->buffer;
        if (IsEqualGUID(service, MBIM_REVAD_OEM_CUST_SERVICE)) {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : response of cid = %d", message.Word(MBIM_CID));
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : status %d", status);
        } else if (IsEqualGUID(service, MBIM_UUID_MS_BASIC_CONNECT_EXT)) {
            if (status != 0) {
                RIL_TRACE(RIL_MASK_FLOW, cmd == MBIM_MDM_NON_PASSTHROUGH_VERSION
                                             ? "ril_mbim_mdm_rsp_nonpthru_cb_handler--  ______________<<   Version response rcvd is failure"
                                             : "ril_mbim_mdm_rsp_nonpthru_cb_handler : Request failure");
                CompleteContext(context_id, RIL_E_GENERIC_FAILURE, nullptr, 0);
            } else if (cmd == MBIM_MDM_NON_PASSTHROUGH_VERSION) {
                // Runs before the library reads the version from the same buffer. Because the
                // buffer was rewritten in place, the library records the clamped extended release.
                mbim_Version_handle_mdm_response(writable, usable, context_id);
                ril_mdm_rsp_handle_mbim_basic_ext_cid_version(message.Info(), usable);
            } else {
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : Request success");
                CompleteContext(context_id, RIL_E_SUCCESS, message.Info(), usable);
            }
        } else if (cmd == MBIM_MDM_NON_PASSTHROUGH_DEVICE_SERVICES || cmd == MBIM_MDM_NON_PASSTHROUGH_DEVICE_CAPS) {
            bool services = cmd == MBIM_MDM_NON_PASSTHROUGH_DEVICE_SERVICES;
            if (status != 0) {
                RIL_TRACE(RIL_MASK_FLOW, services ? "ril_mbim_mdm_rsp_nonpthru_cb_handler--  ______________<<   Device_Services Request failure"
                                                  : "ril_mbim_mdm_rsp_nonpthru_cb_handler--  ______________<<   Device_caps Request failure");
                CompleteContext(context_id, RIL_E_GENERIC_FAILURE, nullptr, 0);
            } else if (services) {
                mbim_Device_Services_handle_mdm_response(writable, usable, context_id);
            } else {
                mbim_DEVICE_CAPS_handle_mdm_response(writable, usable, context_id);
            }
        } else if (IsEqualGUID(service, MBIM_REVAD_5G_TOOLS_SERVICE)) {
            if (cmd == MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_INTERNAL) {
                // The internal SAR handler receives both the message and its information buffer. A
                // failed status is only traced.
                if (status == 0)
                    mbim_handle_sar_mdm_cidrsp_internal(writable, writable + MBIM_COMMAND_HEADER_SIZE, usable, context_id);
                else
                    RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : MBIM_CID_RVAD_TOOLS_SAR_PROFILE response failure");
            } else if (cmd == MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL) {
                mbim_handle_sar_mdm_cidrsp_external(writable, usable, context_id);
            } else {
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : MBIM_CID_RVAD_TOOLS_SAR_PROFILE : Invalid Command response received");
            }
        } else {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rsp_nonpthru_cb_handler : Unexpected NonPassthrough response!");
        }
    }
    // The copy is freed before the context. Everything that used the context's token has already
    // run by this point.
    ReleaseCopy(record);
    ril_free_context_and_return(context_id);
}

// Handles indications meant for the library alone, with simid used as the executor. Messages of
// another type, or shorter than the 44-byte indication header, are traced with their service's
// first field and CID and are dropped.
void ril_mbim_mdm_ind_nonpthru_cb_handler(int simid, void* param, void*)
{
    auto* record = static_cast<mdm_cb_param*>(param);
    if (record == nullptr)
        return;
    Message message = Parse(record);
    if (message.type != MBIM_INDICATE_STATUS_MSG || !message.HasHeader()) {
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_ind_nonpthru_cb_handler : Ignore not expected input, msgtype: %d, uid:%08x cid: %d",
                  message.type, message.TracedService(), message.TracedCid());
    } else {
        GUID service = message.Service();
        uint32_t cid = message.Word(MBIM_CID);
        if (IsEqualGUID(service, MBIM_UUID_BASIC_CONNECT)) {
            if (cid == MBIM_CID_SUBSCRIBER_READY_STATUS)
                ril_mdm_handle_subscriber_ready_status_rsp_indcb(simid, message.Info(), message.Usable());
            else if (cid == kCidRadioState || cid == kCidRegisterState)
                TraceRadioOrRegistration("ril_mbim_mdm_ind_nonpthru_cb_handler", message);
            else
                RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_ind_nonpthru_cb_handler : UNINTERESTED CID notification");
        } else if (IsEqualGUID(service, MBIM_UUID_MS_BASIC_CONNECT_EXT) && cid == MBIM_CID_MS_LTE_ATTACH_CONFIG) {
            ForwardLteAttachConfig(simid, message);
        } else {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_ind_nonpthru_cb_handler : UNINTERESTED GUID notification");
        }
        // The detail trace runs only for messages that passed the checks, and before the copy is
        // freed.
        trace_cid_msg_details(simid, record);
    }
    ReleaseCopy(record);
}

// Runs queued for snooped routes and directly for CLOSE. Every path with a non-null buffer ends by
// tracing details and freeing the copy.
void ril_mbim_mdm_rspind_intd_cb_handler(int simid, void* param, void*)
{
    auto* record = static_cast<mdm_cb_param*>(param);
    if (record == nullptr || record->buffer == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mbim_mdm_rspind_intd_cb_handler--  ______________<<   Caution! DataBuffer empty");
        return;
    }
    Message message = Parse(record);
    // The bytes a type needs before its fields are read: 16 for OPEN_DONE and CLOSE_DONE, the full
    // header for COMMAND_DONE and INDICATE_STATUS, and nothing for others such as CLOSE_MSG.
    // Example: a 14-byte OPEN_DONE is under 16 and is dropped.
    uint32_t needed = message.type == MBIM_OPEN_DONE || message.type == MBIM_CLOSE_DONE ? kDoneHeader
                      : message.type == MBIM_COMMAND_DONE || message.type == MBIM_INDICATE_STATUS_MSG
                          ? message.Header()
                          : 0;
    if (message.bound < needed) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mbim_mdm_rspind_intd_cb_handler : msgtype %x of %u bytes is shorter than its header, dropped",
                  message.type, message.bound);
        // Type 0 falls into the empty case, so the detail trace and the free still run.
        message.type = 0;
    }
    switch (message.type) {
    case 0:
        break;
    case MBIM_CLOSE_MSG:
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : CID: Rx  MBIM_CID_CLOSE_MSG started!");
        Send_Mbim_CloseStarted_Evt(simid);
        break;
    case MBIM_OPEN_DONE:
        if (message.Word(kMbimDoneStatus) != 0) {
            RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : CID Rsp: OPEN Done Failure MBIM_CID_OPEN_MSG_DONE");
            break;
        }
        // Runs on every successful OPEN_DONE, unlike the open-done event below, which is guarded
        // by the flag.
        ril_init_sys_data();
        if (!g_MbimCoreDb.mbim_open_done) {
            Send_OpenDone_Evt(simid);
            g_MbimCoreDb.mbim_open_done = 1;
            mbim_sar_process_opendone_msg_rcvd(1);
        }
        // Nothing here clears akap_read_done, so this path starts the AKAP CIDs at most once.
        if (!akap_read_done) {
            akap_read_done = 1;
            ril_initiate_akap_cids();
        }
        break;
    case MBIM_CLOSE_DONE:
        // Cleared so that the next OPEN_DONE or DEVICE_CAPS answer raises the open-done event
        // again.
        g_MbimCoreDb.mbim_open_done = 0;
        Send_Mbim_CloseDone_Evt(simid);
        break;
    case MBIM_COMMAND_DONE:
        SnoopCommandDone(simid, message);
        break;
    case MBIM_INDICATE_STATUS_MSG:
        SnoopIndication(simid, message);
        break;
    default:
        RIL_TRACE(RIL_MASK_FLOW, "ril_mbim_mdm_rspind_intd_cb_handler : Ignore not expected input, msgtype: %d, uid:%08x cid: %d",
                  message.type, message.TracedService(), message.TracedCid());
        break;
    }
    trace_cid_msg_details(simid, record);
    ReleaseCopy(record);
}

// The caller keeps ownership of the answer. The record wraps the caller's bytes without copying
// them, and nothing here frees them. A nonzero status is passed on unchanged, and a success with
// no usable bytes becomes MBIM_STATUS_FAILURE.
void mbim_handle_ms_base_stations_mdm_cidrsp_external(const uint8_t* message, uint32_t length, int context_id)
{
    // The token is taken first so that the invalid-input path can also complete the request.
    void* token = rilreq_state_info[context_id & 0xFF].token;
    if (message == nullptr || length < MBIM_COMMAND_HEADER_SIZE) {
        RIL_TRACE(RIL_MASK_ERROR,
                  "mbim_handle_ms_base_stations_mdm_cidrsp_external : Failure response sent as invalid pointer received as mdm response with mbb_status = %d",
                  MBIM_STATUS_FAILURE);
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        return;
    }
    mdm_cb_param record = {length, const_cast<uint8_t*>(message)};
    Message reply = Parse(&record);
    uint32_t status = reply.Word(MBIM_COMMAND_TYPE);
    // If MessageLength is below the header size, HasHeader fails, and usable 0 completes the
    // request with failure.
    uint32_t usable = reply.HasHeader() ? reply.Usable() : 0;
    if (status != 0 || usable == 0)
        ril_complete_with_status(token, status != 0 ? status : MBIM_STATUS_FAILURE);
    else
        ril_complete_request(token, RIL_E_SUCCESS, reply.Info(), usable);
}
