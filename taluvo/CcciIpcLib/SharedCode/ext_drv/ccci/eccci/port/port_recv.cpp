// The receive side every port kind shares: the bounded queue with its back-pressure rule, the wake-up
// of the reader and the minidump notice.
#include "port_kinds.h"

#include "ccci_fsm.h"
#include "ccci_bm.h"

#include <string.h>

namespace
{

// Only a port without PORT_F_CHAR_NODE whose name equals this string exactly takes the minidump
// path of port_recv_skb.
const char g_minidump_port[] = "minidump_notify";

// A port without a device node that only relays the modem's minidump notice upward.
bool is_minidump_port(const struct ccci_port* port)
{
    return (port_flags(port) & PORT_F_CHAR_NODE) == 0 && strcmp(port->name, g_minidump_port) == 0;
}

} // namespace

u32 port_flags(const struct ccci_port* port)
{
    // This is a plain read with no fence. port_recv_skb therefore takes one snapshot at its start
    // and tests every flag against that snapshot.
    return ReadULongNoFence(&port->flags);
}

void port_flags_set(struct ccci_port* port, u32 bits)
{
    // The OR is atomic, so two callers setting different bits cannot lose each other's update. The
    // cast treats flags as a 32-bit LONG.
    InterlockedOr(reinterpret_cast<volatile LONG*>(&port->flags), (LONG)bits);
}

void port_flags_clear(struct ccci_port* port, u32 bits)
{
    // Clears by ANDing with the complement: clearing bits 0x4 keeps every other bit as it was.
    InterlockedAnd(reinterpret_cast<volatile LONG*>(&port->flags), (LONG)~bits);
}

void port_count(u32* counter, u32 amount)
{
    // Atomic add, so counters bumped from several receive paths at once stay exact.
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(counter), (LONG)amount);
}

u32 port_count_read(const u32* counter)
{
    return ReadULongNoFence(counter);
}

u32 port_purge_rx(struct ccci_port* port)
{
    // A queue whose lock was never created holds nothing to purge, so the call returns 0 without
    // touching the list.
    if (port->rx_queue.lock == NULL)
        return 0;
    u32 count = 0;
    WdfSpinLockAcquire(port->rx_queue.lock);
    // Drains under the queue lock, freeing each buffer; the return value is how many were freed.
    for (struct sk_buff* skb = __skb_dequeue(&port->rx_queue); skb != NULL; skb = __skb_dequeue(&port->rx_queue)) {
        bm_free_skb(skb, CCCI_PORT_TAG);
        count++;
    }
    WdfSpinLockRelease(port->rx_queue.lock);
    return count;
}

int port_recv_skb(struct ccci_port* port, struct sk_buff* skb)
{
    u32 flags = port_flags(port);
    // The minidump notice consumes the buffer and returns 0 before any header, limit or queue
    // check.
    if (is_minidump_port(port)) {
        ccci_info(CCCI_PORT_TAG_TEXT, "%s: the modem reports a minidump (%u bytes)", port->name, skb->len);
        fsm_report("MINIDUMP");
        bm_free_skb(skb, CCCI_PORT_TAG);
        return 0;
    }
    bool framed = (flags & PORT_F_RAW) == 0;
    // Only framed ports need a full header. A raw port accepts any length and its frames carry
    // CCCI_NO_CHANNEL.
    if (framed && skb->len < CCCI_HEADER_SIZE) {
        ccci_err(CCCI_PORT_TAG_TEXT, "%s: %u-byte frame is shorter than its header, dropped", port->name, skb->len);
        return CCCI_RX_DROPPED;
    }
    u16 channel = framed ? ccci_header_read(skb).channel : (u16)CCCI_NO_CHANNEL;

    WdfSpinLockAcquire(port->rx_queue.lock);
    // Back-pressure: with rx_limit 8 and 8 frames queued, the 9th sets PORT_F_RX_FULL and is not
    // freed here. Without PORT_F_RX_DROP the caller gets CCCI_RX_BUSY; with it the frame is
    // counted in drop_count.
    if (port->rx_queue.qlen >= port->rx_limit) {
        port_flags_set(port, PORT_F_RX_FULL);
        WdfSpinLockRelease(port->rx_queue.lock);
        if ((flags & PORT_F_RX_DROP) == 0)
            return CCCI_RX_BUSY;
        ccci_warn(CCCI_PORT_TAG_TEXT, "%s: queue full, frame dropped", port->name);
        port_count(&port->drop_count, 1);
        return CCCI_RX_DROPPED;
    }
    // Any frame that gets past the limit clears the full mark.
    port_flags_clear(port, PORT_F_RX_FULL);
    // The header is removed unless PORT_F_USER_HEADER is set. With that flag, a frame longer than
    // its header whose data0 is CCCI_MSG_MARK is cut down to the header alone.
    if ((flags & PORT_F_STRIP_HEADER) != 0) {
        if ((flags & PORT_F_USER_HEADER) == 0) {
            skb_pull(skb, CCCI_HEADER_SIZE);
        } else if (skb->len > CCCI_HEADER_SIZE && ccci_header_read(skb).data0 == CCCI_MSG_MARK) {
            ccci_warn(CCCI_PORT_TAG_TEXT, "%s: message frame of %u bytes cut to its header", port->name, skb->len);
            skb_trim(skb, CCCI_HEADER_SIZE);
        }
    }
    // Frames on CCCI_POLL_RX skip the queue and go to rx_handler, or are freed when there is none.
    // Either way they still count in rx_count and still wake the reader.
    if (!framed || channel != CCCI_POLL_RX)
        __skb_queue_tail(&port->rx_queue, skb);
    else if (port->rx_handler != NULL)
        port->rx_handler(port, skb);
    else
        bm_free_skb(skb, CCCI_PORT_TAG);
    port_count(&port->rx_count, 1);
    WdfSpinLockRelease(port->rx_queue.lock);

    // The event and the sio callback run after the lock is released, once for each accepted frame.
    KeSetEvent(&port->rx_event, IO_NO_INCREMENT, FALSE);
    struct sio_device* sio = port->sio;
    if (sio != NULL && sio->data_callback != NULL)
        sio->data_callback(sio);
    return 0;
}
