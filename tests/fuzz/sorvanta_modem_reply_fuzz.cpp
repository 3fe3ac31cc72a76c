// An arbitrary modem message through the reply routing: posted in both directions, and handled by each
// of its callbacks (an answer to a library command of every kind, an indication for the library, a copy
// of the session's traffic), which also runs the trace decoders. Nothing may be read outside the
// message, and every copy and context must be released.
//
// Input: one byte choosing the command the answered context was for (bits 0-2) and the extension
// release negotiated before (bits 3-4: 1 to 4, which moves the fields of SUBSCRIBER_READY_STATUS), then
// the message.
#include "core_fixture.h"
#include "ril_core_handlers_mdm.h"
#include "ril_msg.h"

#include <cstdint>
#include <vector>
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace {

mdm_cb_param Copy(const std::vector<uint8_t>& message)
{
    mdm_cb_param record = {static_cast<uint32_t>(message.size()),
                           static_cast<uint8_t*>(MEMUTIL_ALLOC(message.size() + 1))};
    if (record.buffer != nullptr && !message.empty())
        memcpy(record.buffer, message.data(), message.size());
    return record;
}

// Frees what the posts left in the message mailbox, with the message copies their records hold.
void DrainPosted()
{
    tag_T_RIL_MSG* msg = nullptr;
    while (sys_mbox_fetch(g_MbimCoreDb.msg_mbox, &msg) == 1)
        coretest::FreePosted(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    static const int kCommands[] = {MBIM_MDM_NON_PASSTHROUGH_VERSION, MBIM_MDM_NON_PASSTHROUGH_DEVICE_SERVICES,
                                    MBIM_MDM_NON_PASSTHROUGH_DEVICE_CAPS, MBIM_MDM_NON_PASSTHROUGH_LTE_ATTACH_CONFIG,
                                    MBIM_MDM_NON_PASSTHROUGH_BASE_STATIONS, MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_INTERNAL,
                                    MBIM_MDM_NON_PASSTHROUGH_SAR_SERVICES_EXTERNAL, MBIM_MDM_NON_PASSTHROUGH_ESIM};
    const int cmd = kCommands[data[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
    // An exactly sized message, so that the sanitizers see any stray access.
    std::vector<uint8_t> message(data + 1, data + size);

    long before = memutil_live_blocks();
    coretest::StartCore();
    setMbimExtNegotiatedCidVersion({static_cast<uint8_t>(1 + ((data[0] >> 3) & 3)), 0});
    int length = static_cast<int>(message.size());
    uint32_t tid = 0;
    if (message.size() >= 12)
        memcpy(&tid, message.data() + 8, sizeof(tid));
    MBIMMdm_rspcb_handler(0, message.data(), length, static_cast<int>(tid), 1);
    MBIMMdm_rspcb_handler(0, message.data(), length, static_cast<int>(tid), 2);
    MBIMMdm_closemsg_route(0, message.data(), length, 2);

    int id = mdmril_get_free_ctxt_id(reinterpret_cast<void*>(0x1234));
    Check(id > 0);
    rilreq_state_info[id].cmd = cmd;
    mdm_cb_param answer = Copy(message);
    ril_mbim_mdm_rsp_nonpthru_cb_handler(0, id, &answer, nullptr);
    Check(!rilreq_state_info[id].entry_in_use);
    mdm_cb_param indication = Copy(message);
    ril_mbim_mdm_ind_nonpthru_cb_handler(0, &indication, nullptr);
    mdm_cb_param copy = Copy(message);
    ril_mbim_mdm_rspind_intd_cb_handler(0, &copy, nullptr);

    DrainPosted();
    coretest::StopCore();
    Check(memutil_live_blocks() == before);
    return 0;
}
