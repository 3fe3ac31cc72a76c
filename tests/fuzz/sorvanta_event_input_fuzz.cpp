// The bridge's event records and the elements they announce, through the library's two event exports
// and the worker's handling of what they post: each record's kind, announced length, count and
// sequence, the element's route and message bytes come from the fuzzer, so the announced length and
// the element the read callback delivers need not agree. Nothing may be read outside the element, every
// accepted record is handled once, and every copy, context and mailbox message must be released.
//
// Input: records of a flags byte (bit 0: the element goes to the modem-side queue; bit 1: route 2),
// the record's kind byte, its announced length (u16), count and sequence bytes, then the message's
// length (u16) and bytes (zeros when the input runs out).
#include "core_fixture.h"
#include "async_ril.h"
#include "ril_msg.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include "fuzz_check.h"
#include "fuzz_reader.h"

using fuzzcheck::Check;
using fuzzcheck::Reader;

namespace {

// The worker's part: every event the exports posted is handled as the worker handles it; whatever
// else was posted meanwhile (an answer for the front, a copy for a request) is released. Returns the
// events handled.
int Serve()
{
    int handled = 0;
    tag_T_RIL_MSG* msg = nullptr;
    while (sys_mbox_fetch(g_MbimCoreDb.msg_mbox, &msg) == 1) {
        if (msg->msg_type != EVT_INPUT_MSG) {
            coretest::FreePosted(msg);
            continue;
        }
        EventControlData record = msg->evt.ev_data;
        Handle_Event_Input(msg->evt.executor_id, &record);
        ril_msg_free(&msg);
        handled++;
    }
    return handled;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    long before = memutil_live_blocks();
    coretest::StartCore();
    coretest::ResetAndRegisterBridge();
    Reader in(data, size);
    while (!in.Done()) {
        uint32_t flags = in.Take(1);
        auto kind = static_cast<UCHAR>(in.Take(1));
        auto announced = static_cast<USHORT>(in.Take(2));
        auto count = static_cast<UCHAR>(in.Take(1));
        auto sequence = static_cast<UCHAR>(in.Take(1));
        std::vector<uint8_t> message = in.Fill(in.Take(2) % 0x1100);
        coretest::Bridge& bridge = coretest::TheBridge();
        std::vector<uint8_t> element(TRANSPORT_MESSAGE_OVERHEAD + message.size(), 0);
        TransportMessageHeader header = {flags & 2 ? TransportRouteBoth : TransportRouteBridge, 1,
                                         static_cast<ULONG>(message.size()), 0};
        memcpy(element.data(), &header, sizeof(header));
        if (!message.empty())
            memcpy(element.data() + sizeof(header), message.data(), message.size());
        (flags & 1 ? bridge.vendorMessages : bridge.hostRequests).push_back(std::move(element));
        EventControlData record = coretest::EventRecord(kind, announced, count, sequence);
        const int posted = (flags & 1 ? MDMVendor_EventControlInput : MBIM_EventControlInput)(0, &record);
        // A record the export took is handled once; the modem's I/O wake and sleep are signalled, not posted.
        const bool signalled =
            (flags & 1) != 0 && (record.t == EventKindModemIoAwake || record.t == EventKindModemIoAsleep);
        Check(Serve() == (posted == 0 && !signalled ? 1 : 0));
        // A malformed record leaves its element unread; the next record may read it.
        while (bridge.hostRequests.size() + bridge.vendorMessages.size() > 4) {
            if (!bridge.hostRequests.empty())
                bridge.hostRequests.pop_front();
            if (!bridge.vendorMessages.empty())
                bridge.vendorMessages.pop_front();
        }
    }
    coretest::StopCore();
    coretest::TheBridge() = coretest::Bridge{};
    Check(memutil_live_blocks() == before);
    return 0;
}
