// The vendor SAR service between host, modem and the platform's device-mode driver: host SAR requests
// go to the modem and back; platform reports become SAR sets (buffered until the modem's first OPEN_DONE);
// the pair the modem accepted is kept and indicated to the host; DEVICEMODE queries are answered from it.
//
// The platform's reports arrive on the device-mode client's thread; everything else runs on the RIL
// worker. The SAR lock orders the client thread's test of mbim_open_done and buffering against the
// worker taking the buffered report after setting the flag, so that a report is either buffered and
// taken, or posted, never left behind.
#include "ril_core_handlers_mdm.h"
#include "ril_sar.h"

#include "mbim_front.h"
#include "mbimcore_db.h"
#include "memutil.h"
#include "ril_ctxt.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"
#include "wwan_guids.h"

#include <string.h>

#include <atomic>

namespace {

// The SAR CID that SendSarCommand puts in every header, for internal and external requests alike.
constexpr uint32_t kSarCid = 4;
constexpr uint32_t kDeviceModeCid = MBIM_CID_OEM_DEVICEMODE;
constexpr int kOemUuidIndex = 23;
// An internal set's information is two 32-bit words: the SAR table index, then the device mode.
constexpr uint32_t kSetInfoLength = 8;
constexpr uint32_t kMemoryFailure = 29;

const mbim_sar_client_ops kRealClient = {CCDInitialize,    CCDRegisterDeviceModeCB, CCDUnRegisterCB,
                                         CCDShutdown,      CCDGetDeviceMode,        CCDSetRegulatoryMode};
// The pointer is atomic because mbim_sar_use_client may swap the table while the device-mode
// client's thread and the worker read it. Each reader loads it once per call.
std::atomic<const mbim_sar_client_ops*> g_client{&kRealClient};

// Every use goes through mbim_sar_client, so a client swapped in later is used from the next call
// on.
const mbim_sar_client_ops& Client()
{
    return mbim_sar_client();
}

CRITICAL_SECTION& SarLock()
{
    // The section is made and initialised on first use by either thread. A function-local static
    // is initialised once even under concurrent first calls, and it is never deleted.
    static CRITICAL_SECTION* lock = [] {
        static CRITICAL_SECTION section;
        Mbim_Mutex_init(&section);
        return &section;
    }();
    return *lock;
}

// The buffered report, when there is one; it is taken.
bool TakePending(CCDDeviceModeData* data)
{
    // The copy and the clear happen under the lock. A buffered report is therefore taken once,
    // even when OPEN_DONE processing and mbim_sar_send_buffered_report both run.
    Mbim_Mutex_lock(&SarLock());
    bool pending = g_MbimCoreDb.sar_pending != 0;
    if (pending) {
        *data = g_MbimCoreDb.sar_data;
        g_MbimCoreDb.sar_pending = 0;
    }
    Mbim_Mutex_unlock(&SarLock());
    return pending;
}

void SendBufferedSet(const CCDDeviceModeData& data)
{
    // Only the low byte of the index goes out. For example, sarTableIndex 0x105 is sent as 5, as
    // an internal set under executor 0.
    uint8_t index = static_cast<uint8_t>(data.sarTableIndex & 0xFF);
    RIL_TRACE(RIL_MASK_FLOW,
              "mbim_sar_process_opendone_msg_rcvd : Processing SAR buffered data Sar Data len in bytes :%zd SarTableIndex = %d",
              sizeof(data.sarTableIndex), index);
    Handle_SAR_SERVICES_Internal_cid_request(0, sizeof(data.sarTableIndex), &index, 1);
}

// Fills the header of the SAR command of context `id` in `command` (48 bytes plus `info_length`), writes
// the command code and sends it. Whether the transport took it; when not, the context is released. The
// command buffer stays the caller's.
bool SendSarCommand(uint8_t* command, int id, uint8_t is_set, const void* info, uint32_t info_length, int cmd)
{
    // The header carries the context id, so the modem's reply can be matched back to this context.
    mbim_fill_command_header(command, info_length, static_cast<uint32_t>(id), MBIM_REVAD_5G_TOOLS_SERVICE, kSarCid,
                             is_set ? 1 : 0);
    if (info_length > 0)
        memcpy(command + MBIM_COMMAND_HEADER_SIZE, info, info_length);
    // The default cmd that TakeSarContext gave the context is overwritten here, so the context
    // records which SAR path sent the command.
    rilreq_state_info[id].cmd = cmd;
    // For a set the transport gets 48 + 8 = 56 bytes; a query sends the header alone.
    if (RIL_CIDTransportRequest(0, command, static_cast<int>(MBIM_COMMAND_HEADER_SIZE + info_length), id) != 0)
        return true;
    ril_free_context_and_return(id);
    return false;
}

int TakeSarContext(void* token)
{
    // A negative id means no context was free under cap 4 for this class. Callers then release
    // what they hold and give up.
    return mdmril_get_free_ctxt_id_gen(token, RIL_CTXT_TYPE_DEFAULT, MBIM_MDM_NON_PASSTHROUGH_DEFAULT, 4);
}

} // namespace

void mbim_sar_use_client(const mbim_sar_client_ops* ops)
{
    g_client.store(ops != nullptr ? ops : &kRealClient);
}

const mbim_sar_client_ops& mbim_sar_client(void)
{
    return *g_client.load();
}

// ---- life cycle ----------------------------------------------------------------------------------

void mbim_sar_init(void)
{
    uint32_t state = 0;
    // The client must answer 1 for success. On any other result the callback is not registered, so
    // no report reaches mbim_sar_tbl_callBack. Failures are only traced, with no retry.
    int result = Client().initialize(mbim_sar_log, 5, mbim_sar_driver_state, &state);
    if (result != 1) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_init--  ______________<<   MBIM SAR Init Reponse Failure = %d", result);
        return;
    }
    result = Client().register_callback(mbim_sar_tbl_callBack);
    if (result != 1)
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_init--  ______________<<   MBIM SAR Call Back Register Reponse Failure = %d",
                  result);
}

void mbim_sar_destroy(void)
{
    // The callback is unregistered before the client is shut down. Both results are only traced,
    // not acted on.
    int result = Client().unregister_callback();
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_destroy : CCDUnRegisterCB = %d", result);
    result = Client().shutdown();
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_destroy : CCDShutdown = %d", result);
}

// ---- the device-mode client's callbacks ----------------------------------------------------------

void mbim_sar_tbl_callBack(CCDDeviceModeData* data)
{
    // This runs on the device-mode client's thread. Only the buffering below touches shared state,
    // and it does so under the SAR lock.
    if (data == nullptr) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_tbl_callBack--  ______________<<   SarDeviveModInfo information pointer returned NULL");
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW,
              "mbim_sar_tbl_callBack++  ______________>>   SAR Device Mode = %d Band Table Index = %d Antena Table Index = %d  Sar Table Index = %d",
              data->device_Mode, data->BandTable_Index, data->antennaTableIndex, data->sarTableIndex);
    Mbim_Mutex_lock(&SarLock());
    // Before the modem's open, the report is kept in g_MbimCoreDb. A second report before then
    // overwrites the first, so only the latest is sent.
    bool open = g_MbimCoreDb.mbim_open_done == 1;
    if (!open) {
        g_MbimCoreDb.sar_data = *data;
        g_MbimCoreDb.sar_pending = 1;
    }
    Mbim_Mutex_unlock(&SarLock());
    if (!open) {
        RIL_TRACE(RIL_MASK_FLOW,
                  "mbim_sar_tbl_callBack--  ______________<<   SAR Data will be buffered, as request received before MBIM_OPEN ");
        return;
    }
    // The report is posted outside the lock, with the full 32-bit index. A nonzero result is only
    // traced, and the report is not kept.
    int posted = MBIM_SarEventControlInput(0, sizeof(data->sarTableIndex), &data->sarTableIndex, 1);
    if (posted != 0)
        RIL_TRACE(RIL_MASK_ERROR, "mbim_sar_tbl_callBack : SAR report of index %d not posted: %d", data->sarTableIndex,
                  posted);
}

void mbim_sar_driver_state(uint32_t state)
{
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_driver_state : SAR Driver State = %d", state);
}

void mbim_sar_log(const char* text)
{
    if (text == nullptr)
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_log : debug data is not valid from Sar lib");
    else
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_log : %s", text);
}

// ---- platform path (worker) ----------------------------------------------------------------------

void Handle_Input_SAR_SERVICES_Internal_Cid_Handler(int executor_id, int length, void* data, uint8_t cmd_type)
{
    // Only the low byte of cmd_type reaches the request as its set flag.
    Handle_SAR_SERVICES_Internal_cid_request(executor_id, length, static_cast<const uint8_t*>(data), cmd_type & 0xFF);
}

// The steps run in order: command buffer, then context, then payload, and each failure releases
// what is already held. A set with index 7 and platform mode 2 sends {7, 2} and keeps the pair {2,
// 7} as the context's private area. A query (is_set 0) sends no payload and keeps no pair.
void Handle_SAR_SERVICES_Internal_cid_request(int, int length, const uint8_t* index, uint8_t is_set)
{
    RIL_TRACE(RIL_MASK_FLOW, "Handle_SAR_SERVICES_Internal_cid_request++  ______________>>   len %d, set %d", length,
              is_set);
    uint8_t* command = static_cast<uint8_t*>(MEMUTIL_ALLOC(MBIM_COMMAND_HEADER_SIZE + kSetInfoLength));
    if (command == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "Handle_SAR_SERVICES_Internal_cid_request--  ______________<<   memory allocation failed");
        return;
    }
    int id = TakeSarContext(nullptr);
    if (id < 0) {
        MEMUTIL_FREE(command);
        RIL_TRACE(RIL_MASK_FLOW, "Handle_SAR_SERVICES_Internal_cid_request--  ______________<<   mdmril_get_free_ctxt_id failed");
        return;
    }
    uint32_t info[2] = {};
    uint32_t info_length = 0;
    // A set without an index byte releases the context and sends nothing.
    if (is_set) {
        if (index == nullptr) {
            MEMUTIL_FREE(command);
            ril_free_context_and_return(id);
            return;
        }
        info[0] = *index;
        info_length = kSetInfoLength;
        void* area = nullptr;
        // If the private area cannot be made, the set still goes out as {index, 0} but without a
        // pair. Its reply is then handled like a query's.
        if (mdmril_create_multi_mod_priv(id, 0, kSetInfoLength, &area) != 0 || area == nullptr) {
            RIL_TRACE(RIL_MASK_ERROR, "Handle_SAR_SERVICES_Internal_cid_request : Error! memory allocation failed! : %d", id);
        } else {
            // This area is the multi_mod_priv's caller_area, which mbim_sar_priv_pair returns when
            // the reply arrives.
            auto* pair = static_cast<uint32_t*>(area);
            pair[1] = *index;
            CCDDeviceModeData mode = {};
            // If the platform cannot report a mode, mode 0 is both sent and stored.
            if (Client().get_device_mode(&mode) == 1) {
                pair[0] = mode.device_Mode;
            } else {
                pair[0] = 0;
                RIL_TRACE(RIL_MASK_FLOW,
                          "Handle_SAR_SERVICES_Internal_cid_request : CCDGetDeviceMode return failure hence setting default sar table index as 0:%d",
                          0);
            }
            info[0] = pair[1];
            info[1] = pair[0];
        }
    }
    // On a transport failure SendSarCommand has already released the context, so only the buffer
    // is left to free.
    if (!SendSarCommand(command, id, is_set, info, info_length, MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_INTERNAL))
        RIL_TRACE(RIL_MASK_ERROR, "Handle_SAR_SERVICES_Internal_cid_request : Transport error");
    // The buffer is freed on every path past allocation; the transport does not keep it.
    MEMUTIL_FREE(command);
}

void mbim_sar_process_opendone_msg_rcvd(uint8_t open_done)
{
    // A zero flag is ignored; only a real OPEN_DONE sends anything.
    if (open_done == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_process_opendone_msg_rcvd--  ______________<<   NOT open done, so returning");
        return;
    }
    CCDDeviceModeData data = {};
    // A buffered platform report takes precedence: it is sent as a set, and no query follows.
    if (TakePending(&data)) {
        SendBufferedSet(data);
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW,
              "mbim_sar_process_opendone_msg_rcvd : Triggering Sar Query to handle default condition or there is no sar data buffered");
    // Without a buffered report, a query asks the modem for its current index.
    // mbim_handle_sar_mdm_cidrsp_internal then sends the platform's index if the two differ.
    Handle_SAR_SERVICES_Internal_cid_request(0, 0, nullptr, 0);
}

void mbim_sar_send_buffered_report(void)
{
    CCDDeviceModeData data = {};
    // Unlike OPEN_DONE processing, nothing is queried when no report is buffered.
    if (TakePending(&data))
        SendBufferedSet(data);
}

// A context with a pair belongs to a set; anything else is treated as a query answer.
void mbim_handle_sar_mdm_cidrsp_internal(uint8_t*, uint8_t* info, uint32_t length, int context_id)
{
    // A query carries no private record; an answer too short to hold an index counts as none.
    if (mbim_sar_priv_pair(context_id) == nullptr && length >= sizeof(uint32_t) && info != nullptr) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_handle_sar_mdm_cidrsp_internal : Qry response rcvd");
        CCDDeviceModeData platform = {};
        // A client failure counts as platform index 0. The full 32 bits are compared: for example,
        // modem 2 and platform 5 send a set of 5, while equal values send nothing.
        if (Client().get_device_mode(&platform) != 1)
            platform.sarTableIndex = 0;
        if (mbim_read_u32(info, 0) != platform.sarTableIndex) {
            RIL_TRACE(RIL_MASK_FLOW,
                      "mbim_handle_sar_mdm_cidrsp_internal : Mbim Sar table index are different, set the new table index from SAR plugin");
            uint8_t index = static_cast<uint8_t>(platform.sarTableIndex & 0xFF);
            Handle_SAR_SERVICES_Internal_cid_request(0, sizeof(index), &index, 1);
        }
        return;
    }
    // A query answer that is too short or null also reaches this point. With no pair,
    // mbim_sar_update_DeviceMode then only traces.
    RIL_TRACE(RIL_MASK_FLOW, "mbim_handle_sar_mdm_cidrsp_internal--  ______________<<   SET CID response received, update storage..");
    mbim_sar_update_DeviceMode(context_id);
}

void mbim_sar_update_DeviceMode(int context_id)
{
    const uint32_t* pair = mbim_sar_priv_pair(context_id);
    if (pair == nullptr) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_update_DeviceMode : priv data null! ");
        return;
    }
    // The pair is indicated to the host even when it matches what is stored; in that case
    // mbim_sar_set_DeviceModeIndex only traces.
    mbim_sar_set_DeviceModeIndex(pair[0], pair[1]);
    ril_mbim_unsol_RVAD_DEVICEMODE(pair[0], pair[1]);
}

uint32_t* mbim_sar_priv_pair(int context_id)
{
    // The id is masked to 0..255, so any value indexes inside the 256-entry table. Only a
    // multi_mod record yields a pair; plain or absent records yield null.
    const rilreq_state_entry& entry = rilreq_state_info[context_id & 0xFF];
    if (entry.priv_kind != RIL_PRIV_MULTI_MOD || entry.p_priv_data == nullptr)
        return nullptr;
    return static_cast<uint32_t*>(static_cast<multi_mod_priv*>(entry.p_priv_data)->caller_area);
}

void mbim_sar_set_DeviceModeIndex(uint32_t device_mode, uint32_t index)
{
    uint32_t old_mode = g_MbimCoreDb.DeviceMode, old_index = g_MbimCoreDb.Index;
    // Both values are written together when either one changed, so DeviceMode and Index always
    // come from the same set.
    if (device_mode != old_mode || index != old_index) {
        g_MbimCoreDb.DeviceMode = device_mode;
        g_MbimCoreDb.Index = index;
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_DeviceModeIndex :  Changed! In DeviceMode: %d, idx= %d  , prev= Mode=%d, idx= %d",
                  device_mode, index, old_mode, old_index);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_DeviceModeIndex : No change, In DeviceMode: %d, idx= %d  , prev= Mode=%d, idx= %d",
                  device_mode, index, old_mode, old_index);
    }
}

void mbim_sar_get_DeviceModeIndex(uint32_t* device_mode, uint32_t* index)
{
    // Null outputs are skipped, so a caller can ask for one value alone.
    if (device_mode != nullptr)
        *device_mode = g_MbimCoreDb.DeviceMode;
    if (index != nullptr)
        *index = g_MbimCoreDb.Index;
}

void ril_mbim_unsol_RVAD_DEVICEMODE(uint32_t device_mode, uint32_t index)
{
    // The host receives 12 bytes on stack 0: the mode, the index and a zero word.
    const uint32_t record[3] = {device_mode, index, 0};
    RilCore_send_unsolicited_response(0, static_cast<int>(kDeviceModeCid), kOemUuidIndex, record, sizeof(record));
}

// ---- host path (worker) --------------------------------------------------------------------------

void ril_request_mbim_sar_external_handler_for_mbim_mdm(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                                        uint64_t dlen, void* token)
{
    Handle_Input_SAR_SERVICES_External_Cid_Handler(simid, ReqID, uuid_index, is_set, data, dlen, token);
}

void Handle_Input_SAR_SERVICES_External_Cid_Handler(int, int, int, uint8_t is_set, void* data, uint64_t dlen, void* token)
{
    // A set must carry data. A query sends no payload even if the host gave some.
    if (is_set && (data == nullptr || dlen == 0)) {
        RIL_TRACE(RIL_MASK_FLOW,
                  "ril_request_mbim_sar_external_handler_for_mbim_mdm--  ______________<<   Sar data received from OS Something wrong on data received");
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        return;
    }
    uint64_t info_length = is_set ? dlen : 0;
    // The check keeps header plus payload within 32 bits. For example, dlen 0xFFFFFFF0 is refused
    // as a memory failure instead of wrapping, and the later cast to uint32_t loses nothing.
    uint8_t* command = info_length <= 0xFFFFFFFFull - MBIM_COMMAND_HEADER_SIZE
                           ? static_cast<uint8_t*>(MEMUTIL_ALLOC(MBIM_COMMAND_HEADER_SIZE + info_length))
                           : nullptr;
    if (command == nullptr) {
        ril_complete_with_status(token, kMemoryFailure);
        return;
    }
    // The host's token is stored in the context, where mbim_handle_sar_mdm_cidrsp_external looks
    // it up to complete the request.
    int id = TakeSarContext(token);
    if (id < 0) {
        MEMUTIL_FREE(command);
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        return;
    }
    // On a transport failure SendSarCommand has released the context; the host's token is
    // completed with failure here.
    if (!SendSarCommand(command, id, is_set, data, static_cast<uint32_t>(info_length),
                        MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL))
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
    MEMUTIL_FREE(command);
}

void mbim_handle_sar_mdm_cidrsp_external(uint8_t* message, uint32_t length, int context_id)
{
    // The token is looked up before any check, so even a null reply completes the host's request.
    void* token = rilreq_state_info[context_id & 0xFF].token;
    if (message == nullptr) {
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        return;
    }
    // The status is read at offset MBIM_COMMAND_TYPE. A nonzero status, or an empty answer, is
    // passed back as the request's status, so status 0 with no payload completes with 0.
    uint32_t status = mbim_read_u32(message, MBIM_COMMAND_TYPE);
    if (status != 0 || length == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_handle_sar_mdm_cidrsp_external : Failure response sent with mbb_status = %d", status);
        ril_complete_with_status(token, status);
        return;
    }
    RIL_TRACE(RIL_MASK_FLOW,
              "mbim_handle_sar_mdm_cidrsp_external : Ok, SAR CID RSP for external seek is being sent to host, inf len: %d",
              length);
    // The host receives `length` bytes of the payload that follows the 48-byte header.
    ril_complete_request(token, RIL_E_SUCCESS, message + MBIM_COMMAND_HEADER_SIZE, length);
}

// ---- DEVICEMODE ----------------------------------------------------------------------------------

void ril_request_mbim_DEVICEMODE_handler_for_mbim_mdm(int, int, int, uint8_t is_set, void*, uint64_t, void* token)
{
    // Sets are refused. A query is answered from the pair last stored by
    // mbim_sar_set_DeviceModeIndex, in the same 12-byte record the indication uses.
    if (is_set) {
        ril_complete_with_status(token, MBIM_STATUS_FAILURE);
        return;
    }
    uint32_t record[3] = {0, 0, 0};
    mbim_sar_get_DeviceModeIndex(&record[0], &record[1]);
    RIL_TRACE(RIL_MASK_FLOW, "ril_request_mbim_DEVICEMODE_handler_for_mbim_mdm : DeviceMODE response being sent with mode= %d, index= %d",
              record[0], record[1]);
    ril_complete_request(token, RIL_E_SUCCESS, record, sizeof(record));
}
