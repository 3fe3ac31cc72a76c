// What the library knows of the modem session (open flag aside, which lives in the core's database):
// the negotiated extension release, the ICCID and state per SIM slot, the home PLMN, the firmware
// string and the DisableAKAP switch; and the commands the library sends on its own (multi-SIM, eSIM).
// Everything here runs on the RIL worker thread.
#include "ril_core_handlers_mdm.h"

#include "async_ril.h"
#include "device_services_info.h"
#include "mbim_front.h"
#include "memutil.h"
#include "platform_info.h"
#include "ril_ctxt.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"
#include "wwan_guids.h"

#include <string.h>

// Each slot's ICCID and state. ril_mdm_state_reset clears both; ril_mdm_slot_states_reset clears
// only the state and keeps the ICCID.
sim_slot_state sim_slot_info[RIL_SIM_SLOTS];
char home_plmn[RIL_HOME_PLMN_BYTES];
// Read by ril_initiate_esim_multisim_cids, which copies at most RIL_FIRMWARE_INFO_BYTES - 1 bytes
// so its copy always ends in a zero byte.
char mdm_firmware_info[RIL_FIRMWARE_INFO_BYTES];
// Set by ril_initiate_akap_cids to the registry value, or to 0 when the registry read fails.
uint32_t akap_disable_action;
uint8_t akap_read_done;
// Only major is used here, to pick the SUBSCRIBER_READY_STATUS layout. It is {0, 0} after
// ril_mdm_state_reset and {1, 0} after ril_init_sys_data.
MbimVersion osMbimExtReleaseVersion;

namespace {

// Sent by ril_mdm_send_multisim_cid in this order. It stays zero after a reset when the registry
// read fails, and it is sent anyway.
uint32_t s_multisim[2]; // MultiSimControl, MultiSimtype
// Sent by ril_mdm_send_esim_cid in this order. It keeps its earlier value when read_esim_registry
// fails.
uint32_t s_esim[2];     // ESimAction, ESimConfig

// Where SUBSCRIBER_READY_STATUS carries its SimIccId pair, by negotiated extension release.
constexpr uint32_t kIccidPairV1 = 12;
// A record must hold the pair's two words, so a V1/V2 record needs at least 20 bytes and a V3
// record at least 24.
constexpr uint32_t kIccidPairV3 = 16;

// One OEM-service set of 8 bytes, with token 0: nothing waits for its answer.
void SendOemSetting(int executor, uint32_t cid, int cmd, const uint32_t value[2], const char* name)
{
    // The 8 bytes are the two 32-bit words written at the header size and at the header size + 4.
    constexpr uint32_t kSize = MBIM_COMMAND_HEADER_SIZE + 8;
    uint8_t* command = static_cast<uint8_t*>(MEMUTIL_ALLOC(kSize));
    if (command == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "%s--  ______________<<   memory alloc failed", name);
        return;
    }
    // No token is stored, so nothing is completed when the answer comes. The context only lets the
    // answer handler find cmd.
    int id = mdmril_get_free_ctxt_id(nullptr);
    if (id < 0) {
        RIL_TRACE(RIL_MASK_ERROR, "%s--  ______________<<   mdmril_get_free_ctxt_id is failed", name);
        MEMUTIL_FREE(command);
        return;
    }
    mbim_fill_command_header(command, 8, static_cast<uint32_t>(id), MBIM_REVAD_OEM_CUST_SERVICE, cid, 1);
    mbim_write_u32(command, MBIM_COMMAND_HEADER_SIZE, value[0]);
    mbim_write_u32(command, MBIM_COMMAND_HEADER_SIZE + 4, value[1]);
    // The answer handler can check this cmd against the id with mdmril_check_ctxt_match.
    rilreq_state_info[id].cmd = cmd;
    // A return of 0 counts as failure. The context is released so it does not hold a table entry.
    // The command buffer is freed on both paths once the call returns.
    if (RIL_CIDTransportRequest(executor, command, kSize, id) == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "%s : Request failure", name);
        ril_free_context_and_return(id);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "%s : Request success", name);
    }
    MEMUTIL_FREE(command);
}

} // namespace

// Returns only the major number. Both 1.0 and 1.5 give 1.
uint8_t getMbimExtNegotiatedCidVersion(void)
{
    return osMbimExtReleaseVersion.major;
}

void setMbimExtNegotiatedCidVersion(MbimVersion version)
{
    osMbimExtReleaseVersion = version;
    RIL_TRACE(RIL_MASK_FLOW,
              "%s++: setting neg versions osMbimExtReleaseVersion.major = %d, osMbimExtReleaseVersion.minor = %d",
              __func__, version.major, version.minor);
}

// The high byte is taken as major and the low byte as minor, as whole bytes. For example, 0x0200
// gives 2.0 and 0x0301 gives 3.1.
MbimVersion Bcd2MbimVersion(uint16_t bcd)
{
    MbimVersion version = {static_cast<uint8_t>(bcd >> 8), static_cast<uint8_t>(bcd & 0xFF)};
    RIL_TRACE(RIL_MASK_FLOW, "Bcd2MbimVersion : Version : %d.%d ", version.major, version.minor);
    return version;
}

void ril_mdm_state_reset(void)
{
    // The loader may keep the image mapped between loads: nothing of an earlier load may carry over.
    memset(sim_slot_info, 0, sizeof(sim_slot_info));
    memset(home_plmn, 0, sizeof(home_plmn));
    memset(mdm_firmware_info, 0, sizeof(mdm_firmware_info));
    akap_disable_action = 0;
    akap_read_done = 0;
    // With major 0, ril_mdm_handle_subscriber_ready_status_rsp_indcb reads the V3 layout until a
    // version is set.
    osMbimExtReleaseVersion = {};
    memset(s_multisim, 0, sizeof(s_multisim));
    memset(s_esim, 0, sizeof(s_esim));
}

void ril_mdm_slot_states_reset(void)
{
    for (sim_slot_state& slot : sim_slot_info)
        slot.slot_state = 0;
}

// The version used until the modem answers with its own extension release.
void ril_init_sys_data(void)
{
    setMbimExtNegotiatedCidVersion({1, 0});
}

// The buffer starts with two 16-bit values, the release and then the extension release, copied in
// host byte order. Only the extension release is kept. Fewer than 4 bytes changes nothing.
void ril_mdm_rsp_handle_mbim_basic_ext_cid_version(const uint8_t* info, uint32_t length)
{
    if (info == nullptr || length < 4) {
        RIL_TRACE(RIL_MASK_ERROR,
                  "ril_mdm_rsp_handle_mbim_basic_ext_cid_version--  ______________<<    MBIM_VERSION_INFO is null ");
        return;
    }
    uint16_t bcd[2];
    memcpy(bcd, info, sizeof(bcd));
    MbimVersion release = Bcd2MbimVersion(bcd[0]);
    RIL_TRACE(RIL_MASK_FLOW, "ril_mdm_rsp_handle_mbim_basic_ext_cid_version : mdmMbimReleaseVersion is %d.%d",
              release.major, release.minor);
    MbimVersion extension = Bcd2MbimVersion(bcd[1]);
    RIL_TRACE(RIL_MASK_FLOW, "ril_mdm_rsp_handle_mbim_basic_ext_cid_version : mdmMbimExtReleaseVersion is %d.%d",
              extension.major, extension.minor);
    setMbimExtNegotiatedCidVersion(extension);
}

// A slot outside 0 to RIL_SIM_SLOTS - 1, or an empty buffer, returns before the stored ICCID is
// touched.
void ril_mdm_handle_subscriber_ready_status_rsp_indcb(int slot, const uint8_t* info, uint32_t length)
{
    if (info == nullptr || length == 0 || slot < 0 || slot >= RIL_SIM_SLOTS) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mdm_handle_subscriber_ready_status_rsp_indcb--  ______________<<   input params error");
        return;
    }
    uint8_t* iccid = sim_slot_info[slot].iccid;
    // Every later return leaves this slot with an empty ICCID.
    memset(iccid, 0, RIL_ICCID_BYTES);
    uint8_t major = getMbimExtNegotiatedCidVersion();
    // Majors 1 and 2 use the V1 layout. Every other major, 0 included, uses the V3 layout.
    bool v1 = major == 1 || major == 2;
    uint32_t pair = v1 ? kIccidPairV1 : kIccidPairV3;
    const char* layout = v1 ? "V1" : "V3";
    RIL_TRACE(RIL_MASK_FLOW, v1 ? "ril_mdm_handle_subscriber_ready_status_rsp_indcb : MBIM_CID_SUBSCRIBER_READY_STATUS_V1/V2 response/ind received"
                                : "ril_mdm_handle_subscriber_ready_status_rsp_indcb : MBIM_CID_SUBSCRIBER_READY_STATUS_V3 response/ind received");
    if (length < pair + 8) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mdm_handle_subscriber_ready_status_rsp_indcb : %s record of %u bytes too short",
                  layout, length);
        return;
    }
    // Both words are widened to 64 bits, so offset + size at the bounds check cannot wrap.
    uint64_t offset = mbim_read_u32(info, pair);
    uint64_t size = mbim_read_u32(info, pair + 4);
    // A zero offset or zero size means the modem reports no ICCID, and the slot stays cleared.
    if (offset == 0 || size == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "ril_mdm_handle_subscriber_ready_status_rsp_indcb : MBIM_CID_SUBSCRIBER_READY_STATUS_%s response -> ICCID not available.",
                  layout);
        return;
    }
    // For example, offset 40 and size 20 in a 56-byte record gives 60 > 56, so nothing is copied.
    // A size over RIL_ICCID_BYTES is refused the same way.
    if (size > RIL_ICCID_BYTES || offset + size > length) {
        RIL_TRACE(RIL_MASK_ERROR, "ril_mdm_handle_subscriber_ready_status_rsp_indcb : ICCID {%u, %u} not taken",
                  static_cast<unsigned>(offset), static_cast<unsigned>(size));
        return;
    }
    // The bytes are copied as the modem sent them, without narrowing.
    memcpy(iccid, info + offset, size);
    print_line(iccid, static_cast<int>(size));
}

void ril_initiate_akap_cids(void)
{
    uint32_t value = 0;
    // A failed read gives 0 rather than whatever the reader left in value.
    akap_disable_action = read_akap_registry(&value) == 0 ? value : 0;
    RIL_TRACE(RIL_MASK_FLOW, "ril_initiate_akap_cids : akap_disable_action %d", akap_disable_action);
}

// These three only trace. No event is posted.
void Send_OpenDone_Evt(int simid)
{
    RIL_TRACE(RIL_MASK_FLOW, "Send_OpenDone_Evt++  ______________>>   sim id: %d ", simid);
}

void Send_Mbim_CloseStarted_Evt(int simid)
{
    (void)simid;
    RIL_TRACE(RIL_MASK_FLOW, "Send_Mbim_CloseStarted_Evt--  ______________<<   After call to post CLOSE begin! ");
}

void Send_Mbim_CloseDone_Evt(int simid)
{
    (void)simid;
    RIL_TRACE(RIL_MASK_FLOW, "Send_Mbim_CloseDone_Evt--  ______________<<   After call to post ** CLOSE DONE!! evt to  q");
}

void ril_mdm_send_multisim_cid(int executor, const uint32_t value[2])
{
    SendOemSetting(executor, MBIM_CID_OEM_MULTISIM, MBIM_MDM_NON_PASSTHROUGH_MULTISIM, value, "ril_mdm_send_multisim_cid");
}

void ril_mdm_send_esim_cid(int executor, const uint32_t value[2])
{
    SendOemSetting(executor, MBIM_CID_OEM_ESIM, MBIM_MDM_NON_PASSTHROUGH_ESIM, value, "ril_mdm_send_esim_cid");
}

// Both registry reads use match, which is set when either the BIOS or the firmware string passes
// its check. The DSSA slot count is only traced. Multi-SIM is sent before eSIM, each with the
// values last stored.
void ril_initiate_esim_multisim_cids(int executor)
{
    char firmware[RIL_FIRMWARE_INFO_BYTES] = {};
    memcpy(firmware, mdm_firmware_info, RIL_FIRMWARE_INFO_BYTES - 1);
    // The extra byte keeps the BIOS string terminated whatever get_cur_bios_info writes in
    // RIL_BIOS_INFO_BYTES.
    char bios[RIL_BIOS_INFO_BYTES + 1] = {};
    get_cur_bios_info(bios);
    uint8_t match = bios_info_match_check(bios, sizeof(bios)) || firmware_info_match_check(firmware, sizeof(firmware));
    // Locals start at 0: a reader that finds no sub-key reports success without writing them.
    uint32_t action = 0, config = 0;
    if (read_esim_registry(&action, &config, match) == 0) {
        s_esim[0] = action;
        s_esim[1] = config;
        RIL_TRACE(RIL_MASK_FLOW, "ril_initiate_esim_multisim_cids :  esim_support.config %d,esim_support.status %d",
                  config, action);
    }
    uint32_t slots = 0;
    if (read_dssa_registry(&slots) == 0)
        RIL_TRACE(RIL_MASK_FLOW, "ril_initiate_esim_multisim_cids :  dssa_sim_slot_count %d", slots);
    uint32_t type = 0, control = 0;
    if (read_multi_sim_multi_mode_registry(&type, &control, match) == 0) {
        s_multisim[0] = control;
        s_multisim[1] = type;
        RIL_TRACE(RIL_MASK_FLOW, "ril_initiate_esim_multisim_cids :  multisim_support.control %d, multisim_support.type %d",
                  control, type);
    }
    // Sent even when both reads failed, then with zeros after a reset.
    ril_mdm_send_multisim_cid(executor, s_multisim);
    ril_mdm_send_esim_cid(executor, s_esim);
}

// Keeps the first byte of each 2-byte unit, the low byte for little-endian text. out is always
// zeroed first and stays terminated. For example, 7 bytes are 3 units; with out_size 3 only 2
// characters fit.
void ril_narrow_utf16(char* out, size_t out_size, const uint8_t* utf16, uint64_t bytes)
{
    if (out == nullptr || out_size == 0)
        return;
    memset(out, 0, out_size);
    if (utf16 == nullptr)
        return;
    uint64_t units = bytes / 2;
    for (uint64_t i = 0; i < units && i + 1 < out_size; ++i)
        out[i] = static_cast<char>(utf16[2 * i]);
}
