// The modem's answers that change before the host sees them: DEVICE_SERVICES gains the package's
// services and the device-mode CID and, under DisableAKAP, loses the AKAP CID; VERSION never announces
// an extension release above 3.0; DEVICE_CAPS always announces the same data classes.
#include "ril_core_handlers_mdm.h"

#include "device_services_info.h"
#include "ril_ctxt.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"
#include "wwan_guids.h"

#include <string.h>

namespace {

// The value written over DataClass in every DEVICE_CAPS answer that carries a different one.
constexpr uint32_t kDataClasses = 0x800000FC;
// DataClass is the fifth word of DEVICE_CAPS, after DeviceType, CellularClass, VoiceClass and
// SimClass.
constexpr uint32_t kDataClassOffset = 16;

// Room the rebuild needs: three pairs, three elements of 56, 32 and 32 bytes, one CID.
constexpr uint32_t kRebuildGrowth = 3 * MBIM_DEVSRV_PAIR_SIZE + 56 + 32 + 32 + 4;

// The count of 7 sizes this service's element. A 16-byte GUID plus DssPayload, MaxDssInstances and
// CidCount (12 bytes) plus 7 × 4 gives 56.
constexpr uint32_t kVendorCids[] = {1, 2, 3, 4, 7, 8, 9};
// Each of the two other added services gets this one CID, so each element is 16 + 12 + 4 = 32
// bytes.
constexpr uint32_t kComCids[] = {1};

// Both helpers mask context_id to 8 bits, matching how contexts are indexed.
void Complete(int context_id, int error, const void* data, size_t length)
{
    ril_complete_request(rilreq_state_info[context_id & 0xFF].token, error, data, length);
}

void CompleteFailure(int context_id)
{
    ril_complete_with_status(rilreq_state_info[context_id & 0xFF].token, MBIM_STATUS_FAILURE);
}

} // namespace

// Rebuilds the answer in a buffer of usable + kRebuildGrowth bytes, so the added elements and the
// one added CID fit. An unreadable list is sent on unchanged. A missing buffer fails the request.
void mbim_Device_Services_handle_mdm_response(const uint8_t* message, uint32_t usable, int context_id)
{
    if (message == nullptr) {
        CompleteFailure(context_id);
        return;
    }
    const uint8_t* info = message + MBIM_COMMAND_HEADER_SIZE;
    DeviceServicesInfo record;
    // The first test keeps usable + kRebuildGrowth from wrapping in 32 bits.
    if (usable > UINT32_MAX - kRebuildGrowth ||
        (record.SetDeviceSrvHeader(info, usable, usable + kRebuildGrowth) != 0 && record.Buffer() != nullptr)) {
        // Counts or a reference list beyond the bytes received leave nothing to rebuild on.
        RIL_TRACE(RIL_MASK_ERROR, "mbim_Device_Services_handle_mdm_response : unreadable list of %u bytes passed unchanged",
                  usable);
        Complete(context_id, RIL_E_SUCCESS, info, usable);
        return;
    }
    if (record.Buffer() == nullptr) {
        CompleteFailure(context_id);
        return;
    }
    // Every step runs; one that fails leaves the list as the steps before it made it.
    record.AddServiceToHeader(sizeof(kVendorCids) / sizeof(kVendorCids[0]));
    record.AddServiceToHeader(1);
    record.AddServiceToHeader(1);
    record.SetDeviceSrvElemsToDataBuffer(info, usable);
    record.AddUuidServiceToDataBuffer(MBIM_MODEM_VENDOR_SERVICE, sizeof(GUID), kVendorCids,
                                      sizeof(kVendorCids) / sizeof(kVendorCids[0]));
    record.AddUuidServiceToDataBuffer(MBIM_COM_PLUG_SERVICE, sizeof(GUID), kComCids, 1);
    record.AddUuidServiceToDataBuffer(MBIM_COM_PERSIST_SERVICE, sizeof(GUID), kComCids, 1);
    record.AddCIDtoService(MBIM_REVAD_OEM_CUST_SERVICE, MBIM_CID_OEM_DEVICEMODE);
    // Only the value 1 removes the CID.
    if (akap_disable_action == 1) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_Device_Services_handle_mdm_response : akap_dis %d", akap_disable_action);
        record.DelCIDtoService(MBIM_UUID_AUTH, 2);
    }
    Complete(context_id, RIL_E_SUCCESS, record.Buffer(), record.getInfoBufLength());
}

// Clamps the second 16-bit word in place, so code that reads the same buffer afterwards sees the
// clamped release. The host receives only these 4 bytes.
void mbim_Version_handle_mdm_response(uint8_t* message, uint32_t usable, int context_id)
{
    if (message == nullptr || usable < 4) {
        RIL_TRACE(RIL_MASK_ERROR, "mbim_Version_handle_mdm_response : length or cmddone header ptr invalid");
        CompleteFailure(context_id);
        return;
    }
    uint8_t* info = message + MBIM_COMMAND_HEADER_SIZE;
    uint16_t version[2];
    // memcpy takes the two words in host byte order.
    memcpy(version, info, sizeof(version));
    if (version[1] > MBIM_MAX_EXTENDED_VERSION) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_Version_handle_mdm_response : Override needed, extended version=%2x > %2x",
                  version[1], MBIM_MAX_EXTENDED_VERSION);
        version[1] = MBIM_MAX_EXTENDED_VERSION;
        memcpy(info, version, sizeof(version));
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_Version_handle_mdm_response : nochange ver is 2, extended version=%2x ( !> %2x ) , ver: %2x",
                  version[1], MBIM_MAX_EXTENDED_VERSION, version[0]);
    }
    Complete(context_id, RIL_E_SUCCESS, info, 4);
}

// Rewrites DataClass in place and passes the whole usable information buffer on. Fewer than 20
// bytes cannot hold DataClass, so such an answer fails the request.
void mbim_DEVICE_CAPS_handle_mdm_response(uint8_t* message, uint32_t usable, int context_id)
{
    if (message == nullptr || usable < kDataClassOffset + 4) {
        RIL_TRACE(RIL_MASK_ERROR, "mbim_DEVICE_CAPS_handle_mdm_response : length or cmddone header ptr invalid");
        CompleteFailure(context_id);
        return;
    }
    uint8_t* info = message + MBIM_COMMAND_HEADER_SIZE;
    uint32_t data_class = mbim_read_u32(info, kDataClassOffset);
    if (data_class != kDataClasses) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_DEVICE_CAPS_handle_mdm_response : Override needed, data_class= %2x ", data_class);
        mbim_write_u32(info, kDataClassOffset, kDataClasses);
        RIL_TRACE(RIL_MASK_FLOW, "mbim_DEVICE_CAPS_handle_mdm_response : Updated!! After Override , data_class = %2x ",
                  kDataClasses);
    } else {
        RIL_TRACE(RIL_MASK_FLOW,
                  "mbim_DEVICE_CAPS_handle_mdm_response : ok, nochange needed, data_class is as expected, data_class= %2x ",
                  data_class);
    }
    Complete(context_id, RIL_E_SUCCESS, info, usable);
}
