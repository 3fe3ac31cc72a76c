// The exception handshake over an arbitrary control message from the modem: the first byte picks the
// message id (4, 5, 6, 8 or another) and, above that, the handshake flags the message finds and whether
// the modem is in its exception state; the rest is the frame as the control port hands it on (CCCI
// header, control header, data), in a buffer of exactly its size so that a read past the frame is a read
// past the allocation. The buffer is always released, the flags move only as the table below allows, each
// move posts its one event, and an exception record lands in the record buffer as far as it is given.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <host/image.h>
#include <host/pool.h>

#include "IpcContext.h"
#include "ccci_fsm_priv.h"
#include "ccci_port.h"
#include "fuzz_check.h"
#include "taluvo_fuzz_device.h"

namespace
{

using fuzzcheck::Check;

struct md_fsm* Machine()
{
    static struct md_fsm* fsm = [] {
        taluvofuzz::StartDevice();
        IpcInitTerminiateThreadsEvent();
        Check(fsm_init(0) == 0);
        // The messages need the record, not its thread: an idle thread would be all the host runs.
        UCHAR terminate = 1;
        IpcShouldTerminateThreads(&terminate);
        return fsm_find(0);
    }();
    return fsm;
}

// The moves of the handshake: a message (the id of its body, and the magic it must carry, 0 for any)
// adds its flags and posts its event. Any other message leaves the handshake as it is.
struct Move {
    u32 id;
    u32 magic;
    u32 adds;
    u32 event;
};
constexpr Move kMoves[] = {
    {4, EE_MAGIC_EXCP, EE_FLAG_ACTIVE | EE_FLAG_ANNOUNCED, FSM_EVENT_EE_ANNOUNCED},
    {6, EE_MAGIC_EREC, EE_FLAG_ACTIVE | EE_FLAG_RECORD, FSM_EVENT_EE_RECORD},
    {8, 0, EE_FLAG_PASS, FSM_EVENT_EE_PASS},
};
constexpr u32 kHandshakeFlags = EE_FLAG_ACTIVE | EE_FLAG_ANNOUNCED | EE_FLAG_RECORD | EE_FLAG_PASS;
constexpr u32 kEvents = FSM_EVENT_BIT(FSM_EVENT_EE_ANNOUNCED) | FSM_EVENT_BIT(FSM_EVENT_EE_RECORD) |
                        FSM_EVENT_BIT(FSM_EVENT_EE_PASS);

u32 WordAt(const uint8_t* at)
{
    u32 value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The move a message makes, or none: only the exception messages reach the handshake, only in the
// exception state, and only with a body that holds its id, magic and record length.
const Move* MoveOf(u32 msg_id, bool exception, const uint8_t* frame, size_t length)
{
    if (msg_id != 4 && msg_id != 5 && msg_id != 6 && msg_id != 8)
        return nullptr;
    if (!exception || length < CCCI_HEADER_SIZE + EE_MSG_HEAD)
        return nullptr;
    const uint8_t* body = frame + CCCI_HEADER_SIZE;
    for (const Move& move : kMoves)
        if (move.id == WordAt(body) && (move.magic == 0 || move.magic == WordAt(body + 4)))
            return &move;
    return nullptr;
}

size_t FsmBlocks()
{
    return fuzzcheck::BlocksOfTag(host::PoolLeaks(host::ImageMain()), FSM_POOL_TAG);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    struct md_fsm* fsm = Machine();
    Check(fsm != NULL);
    static const u32 ids[] = {4, 5, 6, 8, 7};
    const u32 id = ids[data[0] % 5];
    const u32 start = data[0] / 5;
    const bool exception = (start & 0x10) == 0;
    fsm->md_state = exception ? MD_STATE_EXCEPTION : MD_STATE_READY;
    fsm->ee.flags = start & kHandshakeFlags;
    const u32 flags = fsm->ee.flags;
    const uint8_t* frame = data + 1;
    const u32 length = static_cast<u32>(size - 1);
    const Move* move = MoveOf(id, exception, frame, length);
    static uint8_t record[EE_RECORD_MAX];
    if (fsm->ee.record != NULL)
        memcpy(record, fsm->ee.record + EE_RECORD_OFFSET, sizeof(record));

    const size_t blocks = FsmBlocks();
    struct sk_buff* skb = alloc_skb(length, FSM_POOL_TAG);
    if (skb == NULL)
        return 0;
    memcpy(skb_put(skb, length), frame, length);
    Check(fsm_on_ctrl_msg(0, id, skb) == 0);

    Check(fsm->ee.flags == (flags | (move != nullptr ? move->adds : 0)));
    Check(fsm->md_state == (exception ? MD_STATE_EXCEPTION : MD_STATE_READY));
    // The move's event and nothing else; each event is taken and freed before the pool is counted.
    u32 posted = 0;
    for (struct fsm_event* event; (event = fsm_take_event(fsm, kEvents)) != NULL;) {
        Check((posted & FSM_EVENT_BIT(event->id)) == 0);
        posted |= FSM_EVENT_BIT(event->id);
        fsm_free_event(event);
    }
    Check(posted == (move != nullptr ? FSM_EVENT_BIT(move->event) : 0));
    Check(FsmBlocks() == blocks);
    // The record: what the frame holds after the message head, no more than its stated length or the
    // record's room; nothing else of the record changes.
    if (fsm->ee.record != NULL) {
        size_t copied = 0;
        if (move != nullptr && move->event == FSM_EVENT_EE_RECORD) {
            const uint8_t* body = frame + CCCI_HEADER_SIZE;
            copied =
                std::min<size_t>({WordAt(body + 8), length - CCCI_HEADER_SIZE - EE_MSG_HEAD, EE_RECORD_MAX});
            Check(memcmp(fsm->ee.record + EE_RECORD_OFFSET, body + EE_MSG_HEAD, copied) == 0);
        }
        Check(memcmp(fsm->ee.record + EE_RECORD_OFFSET + copied, record + copied, sizeof(record) - copied) ==
              0);
    }
    fsm->ee.flags = 0;
    return 0;
}
