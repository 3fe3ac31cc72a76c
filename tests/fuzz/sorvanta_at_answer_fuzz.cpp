// The AT tunnel's completions into the library over arbitrary text, as the worker serves them: an answer
// completes its request once, with exactly its text or with a generic failure when it has none; an
// answer whose request was released meanwhile, and any unsolicited result, completes nothing and sends
// nothing to the host; the poster's buffer is never read after the post; and nothing is left allocated.
//
// Input: [kind] [text...]. kind bit 0: an unsolicited result; bit 1: no text; bits 2-3: the answered
// context (0 live, 1 released before the worker serves it, 2 a live one named with bits above the
// table's, 3 context 0).
#include "async_ril.h"
#include "at_tunnel.h"
#include "core_fixture.h"
#include "ril_msg.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace {

void* const kToken = reinterpret_cast<void*>(0x5A5A);

// Serves what the posts queued, as the worker does with an AT result.
void Serve()
{
    tag_T_RIL_MSG* msg = nullptr;
    while (sys_mbox_fetch(g_MbimCoreDb.msg_mbox, &msg) == 1) {
        Check(msg->msg_type == ATMSRSPCB_MSG && msg->atrspcb.cb != nullptr);
        if (msg->atrspcb.context_id == 0)
            msg->atrspcb.cb(msg->atrspcb.simid, 0, msg->atrspcb.param, nullptr);
        else
            mdmril_rspcb_handler(msg->atrspcb.cb, msg->atrspcb.simid, msg->atrspcb.param, msg->atrspcb.context_id);
        ril_msg_free(&msg);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const bool unsolicited = data[0] & 1;
    const bool noText = data[0] & 2;
    const int context = (data[0] >> 2) & 3;

    // The core's mailboxes and table are made once; each input starts from an empty table.
    static const bool started = (coretest::StartCore(), true);
    (void)started;
    coretest::ForgetRecords();
    mdmril_ctxt_table_reset();
    long before = memutil_live_blocks();
    // The poster's text lives in a block of exactly its length, gone once the post returns.
    auto text = std::make_unique<char[]>(size - 1);
    memcpy(text.get(), data + 1, size - 1);
    const uint32_t length = static_cast<uint32_t>(size - 1);
    const char* given = noText ? nullptr : text.get();

    int id = 0;
    if (context != 3) {
        id = mdmril_get_free_ctxt_id(kToken);
        Check(id > 0);
    }
    if (unsolicited) {
        Check(ATEncapsulatedNtfCb(0, given, length) == 0);
    } else {
        ATEncapsulatedRspCb(0, context == 2 ? id | 0x300 : id, given, length);
    }
    text.reset();
    if (context == 1)
        ril_free_context_and_return(id);
    Serve();

    std::vector<coretest::CompleteCall> calls = coretest::Completions();
    Check(coretest::Unsolicited().empty());
    if (unsolicited || context == 1 || context == 3) {
        Check(calls.empty());
    } else {
        Check(calls.size() == 1 && calls[0].token == kToken);
        if (noText) {
            Check(calls[0].error == RIL_E_GENERIC_FAILURE);
        } else {
            Check(calls[0].error == RIL_E_SUCCESS && calls[0].response.size() == length);
            Check(length == 0 || memcmp(calls[0].response.data(), data + 1, length) == 0);
        }
        Check(rilreq_state_info[id].entry_in_use == 0);
    }
    Check(memutil_live_blocks() == before);
    return 0;
}
