// STAND-IN, to be replaced: the SAR, device-mode and regulatory handling that the RIL core and the
// reply routing call, until their own sources land. Each request handler completes its request as not
// supported (RIL error 6); the other entries only trace what they were given (the buffers stay their
// callers'). Delete each function here in the change that brings its real one.
#include "ril_core_handlers_mdm.h"

#include "ril_ctxt.h"
#include "ril_trace.h"

namespace {

void NotServed(const char* handler, int ReqID, int uuid_index, void* token)
{
    RIL_TRACE(RIL_MASK_WARNING, "%s: stand-in, request %d of uuid index %d not served", handler, ReqID,
              uuid_index);
    if (gs_pRilEnv != nullptr && gs_pRilEnv->RequestComplete != nullptr)
        gs_pRilEnv->RequestComplete(token, RIL_E_REQUEST_NOT_SUPPORTED, nullptr, 0);
}

} // namespace

#define RIL_STANDIN_REQUEST_HANDLER(name)                                                                    \
    void name(int, int ReqID, int uuid_index, uint8_t, void*, uint64_t, void* token)                         \
    {                                                                                                        \
        NotServed(#name, ReqID, uuid_index, token);                                                          \
    }

RIL_STANDIN_REQUEST_HANDLER(ril_request_mbim_sar_external_handler_for_mbim_mdm)
RIL_STANDIN_REQUEST_HANDLER(ril_request_mbim_DEVICEMODE_handler_for_mbim_mdm)

void mbim_sar_init(void)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in", __func__);
}

void mbim_sar_destroy(void)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in", __func__);
}

void Handle_Input_SAR_SERVICES_Internal_Cid_Handler(int executor_id, int length, void*, uint8_t cmd_type)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, executor %d, len %d, cmd %d", __func__, executor_id, length,
              cmd_type);
}

void mbim_sar_process_opendone_msg_rcvd(uint8_t open_done)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, open done %d", __func__, open_done);
}

void mbim_handle_sar_mdm_cidrsp_internal(uint8_t*, uint8_t*, uint32_t length, int context_id)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, len %u, ctx %d", __func__, length, context_id);
}

void mbim_handle_sar_mdm_cidrsp_external(uint8_t*, uint32_t length, int context_id)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, len %u, ctx %d", __func__, length, context_id);
}

void sar_do_regulatorymode_checkandhandle(const char* plmn)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, plmn %s", __func__, plmn);
}

void sar_process_nw(const uint8_t*, uint32_t length)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, len %u", __func__, length);
}

void sar_process_sm(uint32_t state, uint32_t slot)
{
    RIL_TRACE(RIL_MASK_FLOW, "%s: stand-in, state %u, slot %u", __func__, state, slot);
}

void mdm_platform_hook_release(void) {}

void mdm_platform_hook_close(void) {}
