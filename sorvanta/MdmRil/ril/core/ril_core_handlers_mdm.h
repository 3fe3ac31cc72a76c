// What the RIL core calls of the modem feature handlers: the SAR service's start and stop, the modem
// reply routing, the SAR event handler, the request handlers of the request switch and the per-slot
// SIM state. Every request handler completes its token itself.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

typedef void (*ril_request_handler)(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                    uint64_t dlen, void* token);

void ril_request_DEVICE_CAPS_handler(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                     uint64_t dlen, void* token);
void ril_request_DEVICE_SERVICES_handler(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                         uint64_t dlen, void* token);
void ril_request_MS_LTE_ATTACH_CONFIG_handler_for_mbim_mdm(int simid, int ReqID, int uuid_index,
                                                           uint8_t is_set, void* data, uint64_t dlen,
                                                           void* token);
void ril_request_VERSION_handler(int simid, int ReqID, int uuid_index, uint8_t is_set, void* data,
                                 uint64_t dlen, void* token);
void ril_request_mbim_sar_external_handler_for_mbim_mdm(int simid, int ReqID, int uuid_index, uint8_t is_set,
                                                        void* data, uint64_t dlen, void* token);
void ril_request_mbim_DEVICEMODE_handler_for_mbim_mdm(int simid, int ReqID, int uuid_index, uint8_t is_set,
                                                      void* data, uint64_t dlen, void* token);
void ril_request_mbim_RVAD_BASE_STATIONS_INFO_handler(int simid, int ReqID, int uuid_index, uint8_t is_set,
                                                      void* data, uint64_t dlen, void* token);

// The SAR service: started by the core's start, stopped first by its stop.
void mbim_sar_init(void);
void mbim_sar_destroy(void);
// SAR data posted by the device-mode side, on the worker.
void Handle_Input_SAR_SERVICES_Internal_Cid_Handler(int executor_id, int length, void* data,
                                                    uint8_t cmd_type);

// Modem reply routing: one MBIM message from the modem (or a host message also sent to the modem), on
// the worker. `length` is the bridge element's length; the buffer is only borrowed. Route 1: a modem
// answer or indication for the library (its TransactionId names the context); route 2: a copy of
// traffic between host and modem; route 0: nothing.
void MBIMMdm_rspcb_handler(int executor_id, uint8_t* buffer, int length, int transaction_id, int route);
// A host MBIM CLOSE that also went to the modem.
void MBIMMdm_closemsg_route(int executor_id, uint8_t* buffer, int length, int route);
// The mailbox callbacks; each releases the message copy its mdm_cb_param holds.
void ril_mbim_mdm_rsp_nonpthru_cb_handler(int simid, int context_id, void* param, void* reserved);
void ril_mbim_mdm_ind_nonpthru_cb_handler(int simid, void* param, void* reserved);
void ril_mbim_mdm_rspind_intd_cb_handler(int simid, void* param, void* reserved);
// Completes a base-stations request from the modem's COMMAND_DONE of `length` bytes at `message`: its
// information buffer, or its Status as the MBIM status (2 without a message). The routing completes
// base stations through the generic rule; this is offered beside it.
void mbim_handle_ms_base_stations_mdm_cidrsp_external(const uint8_t* message, uint32_t length, int context_id);

// Trace accounts of a modem message ({size, message} record).
struct mdm_cb_param;
void trace_cid_msg_details(int executor, const mdm_cb_param* record);
void trace_cmd_msg_details(int executor, const mdm_cb_param* record);
void trace_cmd_done_details(int executor, const mdm_cb_param* record);
void trace_ind_status_details(int executor, const mdm_cb_param* record);

// What the reply routing hands the SAR and regulatory handling.
void mbim_sar_process_opendone_msg_rcvd(uint8_t open_done);
void mbim_handle_sar_mdm_cidrsp_internal(uint8_t* message, uint8_t* info, uint32_t length, int context_id);
void mbim_handle_sar_mdm_cidrsp_external(uint8_t* message, uint32_t length, int context_id);
void sar_do_regulatorymode_checkandhandle(const char* plmn);
void sar_process_nw(const uint8_t* info, uint32_t length);
void sar_process_sm(uint32_t state, uint32_t slot);

#define RIL_SIM_SLOTS 2
#define RIL_ICCID_BYTES 42
#define RIL_HOME_PLMN_BYTES 7
#define RIL_FIRMWARE_INFO_BYTES 31

// Service UUIDs in GUID form; messages carry them in MBIM byte order.
DEFINE_GUID(MBIM_UUID_BASIC_CONNECT, 0xA289CC33, 0xBCBB, 0x8B4F, 0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF);
DEFINE_GUID(MBIM_UUID_MS_BASIC_CONNECT_EXT, 0x3D01DCC5, 0xFEF5, 0x4D05, 0x0D, 0x3A, 0xBE, 0xF7, 0x05, 0x8E, 0x9A, 0xAF);
DEFINE_GUID(MBIM_UUID_AUTH, 0x1D2B5FF7, 0x0AA1, 0x48B2, 0xAA, 0x52, 0x50, 0xF1, 0x57, 0x67, 0x17, 0x4E);

// CIDs the handlers send or look at.
enum : uint32_t {
    MBIM_CID_DEVICE_CAPS = 1,
    MBIM_CID_SUBSCRIBER_READY_STATUS = 2,
    MBIM_CID_HOME_PROVIDER = 6,
    MBIM_CID_DEVICE_SERVICES = 16,
    MBIM_CID_MS_LTE_ATTACH_CONFIG = 3,
    MBIM_CID_MS_SLOT_INFO_STATUS = 8,
    MBIM_CID_MS_BASE_STATIONS_INFO = 11,
    MBIM_CID_MS_VERSION = 15,
    MBIM_CID_OEM_ESIM = 1,
    MBIM_CID_OEM_MULTISIM = 2,
    MBIM_CID_OEM_DEVICEMODE = 3,
};

// MBIM statuses the handlers answer with.
#define MBIM_STATUS_FAILURE 2u
#define MBIM_STATUS_INVALID_PARAMETERS 21u

// The highest MBIM extension release the library lets the host and the modem agree on.
#define MBIM_MAX_EXTENDED_VERSION 0x0300

// Completes a host request through the front's environment table.
void ril_complete_request(void* token, int error, const void* data, size_t length);
// A failure the host sees as MBIM `status`.
void ril_complete_with_status(void* token, uint32_t status);

// ---- modem-side state ----------------------------------------------------------------------------

struct sim_slot_state {
    uint32_t slot_state;
    uint8_t iccid[RIL_ICCID_BYTES]; // UTF-16 as the modem sent it: a 21-unit ICCID fills it with no NUL
};

struct MbimVersion {
    uint8_t major;
    uint8_t minor;
};

extern sim_slot_state sim_slot_info[RIL_SIM_SLOTS];
extern char home_plmn[RIL_HOME_PLMN_BYTES];
extern char mdm_firmware_info[RIL_FIRMWARE_INFO_BYTES];
extern uint32_t akap_disable_action;
// Whether DisableAKAP was read since the library was loaded.
extern uint8_t akap_read_done;
extern MbimVersion osMbimExtReleaseVersion;

uint8_t getMbimExtNegotiatedCidVersion(void);
void setMbimExtNegotiatedCidVersion(MbimVersion version);
MbimVersion Bcd2MbimVersion(uint16_t bcd);
// Forgets the modem at library load: slots, ICCIDs, home PLMN, firmware, DisableAKAP, the negotiated
// release and the settings last sent.
void ril_mdm_state_reset(void);
// Clears the slot states at each core start; what else the modem reported outlives a restart.
void ril_mdm_slot_states_reset(void);
void ril_init_sys_data(void);
void ril_mdm_rsp_handle_mbim_basic_ext_cid_version(const uint8_t* info, uint32_t length);
void ril_mdm_handle_subscriber_ready_status_rsp_indcb(int slot, const uint8_t* info, uint32_t length);
void ril_initiate_akap_cids(void);
void Send_OpenDone_Evt(int simid);
void Send_Mbim_CloseStarted_Evt(int simid);
void Send_Mbim_CloseDone_Evt(int simid);
void ril_mdm_send_multisim_cid(int executor, const uint32_t value[2]);
void ril_mdm_send_esim_cid(int executor, const uint32_t value[2]);
void ril_initiate_esim_multisim_cids(int executor);
// The low byte of each UTF-16 unit of `bytes` bytes at `utf16` into `out`, cleared first, at most
// out_size - 1 characters, always NUL-terminated (the home PLMN and firmware string snoops).
void ril_narrow_utf16(char* out, size_t out_size, const uint8_t* utf16, uint64_t bytes);

// ---- command builders ----------------------------------------------------------------------------

// Fills the 48-byte COMMAND header at `message` (TotalFragments 1, CurrentFragment 0).
void mbim_fill_command_header(uint8_t* message, uint32_t information_length, uint32_t transaction_id,
                              const GUID& service, uint32_t cid, uint32_t command_type);
uint8_t* mbim_fill_lte_attach_config_command_header(uint32_t information_length, int context_id, uint8_t is_set);
// 0 sent or parked, 2 refused by the transport, 29 no context or no memory.
int mbim_send_cid_internal_request(int executor, void* token, const GUID& service, uint32_t cid, int cmd,
                                   uint8_t is_set, const void* payload, uint32_t payload_length, uint8_t keep_copy,
                                   const void* priv, uint32_t priv_length);

// ---- reply rewriting -----------------------------------------------------------------------------

// Each completes the token of `context_id` with the rewritten answer; `usable` is the information
// length the reply routing computed for the COMMAND_DONE at `message`.
void mbim_Device_Services_handle_mdm_response(const uint8_t* message, uint32_t usable, int context_id);
void mbim_Version_handle_mdm_response(uint8_t* message, uint32_t usable, int context_id);
void mbim_DEVICE_CAPS_handle_mdm_response(uint8_t* message, uint32_t usable, int context_id);
