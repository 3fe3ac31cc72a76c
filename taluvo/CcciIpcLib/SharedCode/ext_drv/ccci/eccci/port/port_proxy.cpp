// The port layer: the per-modem proxy with its active table and lookups, receive dispatch by channel and
// by queue with sequence checks, the numbered sends, message and control frames, the modem's port
// enumeration, and table switches.
#include "ccci_port.h"

#include <ntstrsafe.h>
#include <string.h>

#include "ccci_bm.h"
#include "ccci_fsm.h"
#include "ccci_hif.h"
#include "ccci_md.h"
#include "CurrentDevice.h"

namespace
{

// Each modem index has at most one proxy here: ccci_port_proxy_create fills the slot and
// ccci_port_proxy_destroy clears it, and ccci_port_get_proxy bounds-checks the index before
// reading it.
struct ccci_port_proxy* g_proxies[CCCI_PORT_MAX_MD];

// Runs `body` for each port of the proxy's active table, in table order.
template <typename Body>
void for_each_port(struct ccci_port_proxy* proxy, Body body)
{
    // Visits ports[0] to ports[port_count-1] of whichever table the proxy holds now; a proxy with
    // no loaded table has a count of 0 and visits nothing.
    for (s32 i = 0; i < proxy->port_count; i++)
        body(&proxy->ports[i]);
}

struct ccci_port_proxy* proxy_or_trace(u32 md, const char* what)
{
    // Same lookup as ccci_port_get_proxy, plus an error trace naming the caller's operation, so a
    // missing proxy shows where it was hit.
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md);
    if (proxy == NULL)
        ccci_err(CCCI_PORT_TAG_TEXT, "%s: modem %u has no port proxy", what, md);
    return proxy;
}

void port_objects_release(struct ccci_port* port)
{
    // Release does nothing for a port whose objects were never made or were already released, so
    // destroy can call it on every port of both tables.
    if (!port->objects_ready)
        return;
    // Frames still waiting for the reader are freed before their queue is released.
    for (struct sk_buff* skb = skb_dequeue(&port->rx_queue); skb != NULL; skb = skb_dequeue(&port->rx_queue))
        bm_free_skb(skb, CCCI_PORT_TAG);
    skb_queue_head_release(&port->rx_queue);
    if (port->enable_lock != NULL)
        WdfObjectDelete(port->enable_lock);
    port->enable_lock = NULL;
    if (port->tx_lock != NULL)
        WdfObjectDelete(port->tx_lock);
    port->tx_lock = NULL;
    port->objects_ready = 0;
    // Clearing the proxy link also makes the open-flag calls skip this port until init_port links
    // it again.
    port->proxy = NULL;
}

// The lock, queue and event of a port are made once and survive table reloads: a message thread may be
// waiting on the event, and re-initialising an event with waiters corrupts its wait list.
// False when one of them cannot be made: the port is then left without any.
bool port_objects_create(struct ccci_port* port)
{
    // A port that already holds objects keeps them, including across a table switch and back.
    if (port->objects_ready)
        return true;
    skb_queue_head_init(&port->rx_queue);
    KeInitializeEvent(&port->rx_event, NotificationEvent, FALSE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The objects are parented to the current WDF device, so the framework deletes them together
    // with that device.
    attributes.ParentObject = IpcGetCurrentDevice(NULL);
    port->enable_lock = NULL;
    NTSTATUS status = WdfSpinLockCreate(&attributes, &port->enable_lock);
    if (!NT_SUCCESS(status))
        ccci_err(CCCI_PORT_TAG_TEXT, "%s: enable lock not created: %!STATUS!", port->name, status);
    port->tx_lock = NULL;
    status = WdfWaitLockCreate(&attributes, &port->tx_lock);
    if (!NT_SUCCESS(status))
        ccci_err(CCCI_PORT_TAG_TEXT, "%s: send lock not created: %!STATUS!", port->name, status);
    // The port is marked ready before the check so that port_objects_release, which returns early
    // on unready ports, frees whatever part of the set was made.
    port->objects_ready = 1;
    // A NULL queue lock is taken to mean the receive queue was not made.
    if (port->rx_queue.lock != NULL && port->enable_lock != NULL && port->tx_lock != NULL)
        return true;
    port_objects_release(port);
    return false;
}

void set_enabled(struct ccci_port* port, u8 enabled)
{
    // A port without an enable lock gets the flag written unguarded; a port whose object creation
    // failed is in that state.
    if (port->enable_lock != NULL)
        WdfSpinLockAcquire(port->enable_lock);
    port->enabled = enabled;
    if (port->enable_lock != NULL)
        WdfSpinLockRelease(port->enable_lock);
}

void port_uninit(struct ccci_port* port)
{
    // Ports without ops, or with ops but no uninit hook, need no teardown here.
    if (port->ops != NULL && port->ops->uninit != NULL)
        port->ops->uninit(port);
}

void uninit_ports(struct ccci_port_proxy* proxy)
{
    for_each_port(proxy, port_uninit);
}

bool load_table(struct ccci_port_proxy* proxy, u8 mode)
{
    struct ccci_port* table = NULL;
    // If this fails, the proxy keeps its previous ports and count, so a refused load leaves the
    // old table in place.
    s32 count = ccci_get_port_table(proxy->md_id, &table, mode);
    if (table == NULL || count <= 0) {
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: no port table for mode %u", proxy->md_id, mode);
        return false;
    }
    proxy->ports = table;
    proxy->port_count = count;
    return true;
}

void init_port(struct ccci_port_proxy* proxy, struct ccci_port* port)
{
    // The links start out pointing at themselves; build_lookups runs only for the normal table, so
    // the links of boot ports stay that way.
    InitializeListHead(&port->hash_link);
    InitializeListHead(&port->exp_link);
    InitializeListHead(&port->queue_link);
    // The result is not checked here because callers have already made every port's objects
    // through create_port_objects, so this call only returns early.
    port_objects_create(port);
    port->tx_seq = 0;
    // -1 means nothing has been received yet, and sending restarts at number 0. These are the same
    // values ccci_port_reset_seq sets.
    port->rx_seq = -1;
    InterlockedExchange(&port->usage_cnt, 0);
    port->proxy = proxy;
    port->md_id = proxy->md_id;
    struct ccci_md* md = ccci_md_get(proxy->md_id);
    // The system and control send channels register their ports on the proxy. The control ports
    // are also registered on the modem object for the MD and SAP cores. A later table with such a
    // port overwrites the earlier registration.
    if (port->tx_ch == CCCI_SYSTEM_TX)
        proxy->sys_port = port;
    if (port->tx_ch == CCCI_CONTROL_TX) {
        proxy->ctrl_port = port;
        if (md != NULL)
            ccci_md_set_ctrl_port(md, CCCI_CORE_MD, port);
    }
    if (port->tx_ch == CCCI_SAP_CONTROL_TX && md != NULL)
        ccci_md_set_ctrl_port(md, CCCI_CORE_SAP, port);
    port->major = proxy->major;
    port->minor_base = proxy->minor_base;
    // The enabled flag starts from the table's PORT_F_ENABLED bit; a port enumeration can change
    // it later through set_enabled.
    if (port->enable_lock != NULL)
        WdfSpinLockAcquire(port->enable_lock);
    port->enabled = (port->flags & PORT_F_ENABLED) != 0;
    port->node_created = 0;
    if (port->enable_lock != NULL)
        WdfSpinLockRelease(port->enable_lock);
    // The port's own init hook runs after the common fields are set, so it can rely on proxy,
    // md_id, major and minor_base.
    if (port->ops != NULL && port->ops->init != NULL)
        port->ops->init(port);
    u32 hif = ccci_port_hif(port);
    // A raw port claims its whole receive queue for ccci_port_recv_queue_skb. When two raw ports
    // share a hif and queue, the one later in the table wins.
    if ((port->flags & PORT_F_RAW) != 0 && hif < CCCI_PORT_HIFS && port->rxq < CCCI_PORT_QUEUES)
        proxy->queue_owner[hif][port->rxq] = port;
}

// The lookups by receive channel, queue and exception queue; built for the normal table only.
void build_lookups(struct ccci_port_proxy* proxy)
{
    // All buckets and lists are emptied first, so the ports of a previous table drop out of the
    // lookups.
    for (LIST_ENTRY& bucket : proxy->rx_hash)
        InitializeListHead(&bucket);
    for (auto& lists : proxy->queue_lists)
        for (LIST_ENTRY& list : lists)
            InitializeListHead(&list);
    InitializeListHead(&proxy->exp_list);
    for_each_port(proxy, [proxy](struct ccci_port* port) {
        // Every port goes into the bucket of its receive channel masked by CCCI_PORT_HASH_MASK.
        // Channels with the same masked bits share a bucket and are told apart in
        // ccci_port_recv_skb.
        InsertTailList(&proxy->rx_hash[port->rx_ch & CCCI_PORT_HASH_MASK], &port->hash_link);
        // A port that lacks either normal queue stays only in the channel hash and joins neither
        // the queue list nor the exception list.
        if (port->txq == CCCI_NO_QUEUE || port->rxq == CCCI_NO_QUEUE)
            return;
        u32 hif = ccci_port_hif(port);
        // A hif or queue number out of range leaves the port out of the per-queue lists instead of
        // indexing past the array.
        if (hif < CCCI_PORT_HIFS && port->rxq < CCCI_PORT_QUEUES)
            InsertTailList(&proxy->queue_lists[hif][port->rxq], &port->queue_link);
        // A port joins the exception list when either of its exception queues is a valid queue
        // number.
        if (port->txq_exp < CCCI_PORT_QUEUES || port->rxq_exp < CCCI_PORT_QUEUES)
            InsertTailList(&proxy->exp_list, &port->exp_link);
    });
}

// Every port's objects before any port starts (a port's start may start its thread); when one cannot
// be made, the ports made here are released again and the table is refused.
bool create_port_objects(u32 md, struct ccci_port* ports, s32 count)
{
    // One byte per port records whether this call made that port's objects. A failure then undoes
    // only those, and ports that already had objects from earlier use keep them.
    auto* fresh = static_cast<u8*>(win_zalloc((size_t)count, 0, CCCI_PORT_TAG));
    if (fresh == NULL)
        return false;
    s32 failed = -1;
    // The loop stops at the first failure; the failing port has already released its own partial
    // set inside port_objects_create.
    for (s32 i = 0; i < count && failed < 0; i++) {
        fresh[i] = ports[i].objects_ready ? 0 : 1;
        if (!port_objects_create(&ports[i]))
            failed = i;
    }
    // Only ports before the failing one are undone. For example, with count 4 and port 2 failing,
    // ports 0 and 1 are released if this call made their objects, and port 3 was never touched.
    for (s32 i = 0; i < failed; i++)
        if (fresh[i])
            port_objects_release(&ports[i]);
    win_free(fresh, CCCI_PORT_TAG);
    if (failed >= 0)
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: port objects not made", md);
    return failed < 0;
}

// Whether the proxy may switch to the table of `mode`: it has one, and every port of it has its
// objects (made now when missing). Checked before the switch, so that a refused table leaves the proxy
// on the one it has, never on ports without their locks.
bool table_ready(struct ccci_port_proxy* proxy, u8 mode)
{
    struct ccci_port* table = NULL;
    // This is the same table query load_table makes. It runs first so that a missing table is
    // caught before anything on the proxy changes.
    s32 count = ccci_get_port_table(proxy->md_id, &table, mode);
    if (table == NULL || count <= 0) {
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: no port table for mode %u", proxy->md_id, mode);
        return false;
    }
    return create_port_objects(proxy->md_id, table, count);
}

// The proxy whose table mode changes to `mode`, the new table's ports ready and the new mode stored:
// 1 with *switching set; 0 when the mode is the one in use; -1 without a proxy or when the new table is
// refused.
int switching_proxy(u32 md, u8 mode, const char* what, struct ccci_port_proxy** switching)
{
    *switching = NULL;
    struct ccci_port_proxy* proxy = proxy_or_trace(md, what);
    if (proxy == NULL)
        return -1;
    // Switching to the mode already in use returns 0 without touching any port.
    if (proxy->table_mode == mode)
        return 0;
    if (!table_ready(proxy, mode))
        return -1;
    ccci_info(CCCI_PORT_TAG_TEXT, "%s: %u -> %u", what, proxy->table_mode, mode);
    // The mode is stored before the caller loads the table, so table_mode names the target even if
    // that later load fails.
    proxy->table_mode = mode;
    *switching = proxy;
    return 1;
}

void init_ports(struct ccci_port_proxy* proxy)
{
    for_each_port(proxy, [proxy](struct ccci_port* port) { init_port(proxy, port); });
    // Lookups are rebuilt only for the normal table. After a switch to boot they keep the entries
    // from the last normal build, and a proxy created in boot mode has none.
    if (proxy->table_mode == CCCI_TABLE_NORMAL)
        build_lookups(proxy);
}

struct ccci_port_proxy* proxy_alloc(u32 md, u8 mode)
{
    // The zeroed memory matters: zeroed list heads (Flink NULL) are how the receive and
    // queue-state paths tell that lookups were never built, and queue_owner starts empty.
    auto* proxy = static_cast<struct ccci_port_proxy*>(win_zalloc(sizeof(struct ccci_port_proxy), 0, CCCI_PORT_TAG));
    if (proxy == NULL) {
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: no memory for the port proxy", md);
        return NULL;
    }
    proxy->md_id = md;
    proxy->table_mode = mode;
    RtlStringCbPrintfA(proxy->name, sizeof(proxy->name), "CCCI_PORT%d", (int)md);
    s32 number = 0;
    alloc_chrdev_region(&number, proxy->minor_base, CCCI_PORT_MINORS, proxy->name);
    // The bits of the returned device number above bit 16 become the major, which every port of
    // this proxy copies in init_port.
    proxy->major = (u32)number >> 16;
    if (!load_table(proxy, mode)) {
        win_free(proxy, CCCI_PORT_TAG);
        return NULL;
    }
    // All objects are made before init_ports, so no port's init hook runs while another port still
    // lacks its locks.
    if (!create_port_objects(md, proxy->ports, proxy->port_count)) {
        win_free(proxy, CCCI_PORT_TAG);
        return NULL;
    }
    init_ports(proxy);
    return proxy;
}

u8 port_txq(const struct ccci_port* port)
{
    // During a modem exception, sends go to the port's exception queue; otherwise they go to its
    // normal queue. Send, write and write-room all pick their queue this way.
    return ccci_fsm_get_md_state(port->md_id) == MD_STATE_EXCEPTION ? port->txq_exp : port->txq;
}

int drop(struct sk_buff* skb, u32 channel, const char* reason)
{
    ccci_warn(CCCI_PORT_TAG_TEXT, "frame on channel 0x%X dropped: %s", channel, reason);
    // The frame is freed here, so a caller that gets CCCI_RX_DROPPED must not touch the skb again.
    bm_free_skb(skb, CCCI_PORT_TAG);
    return CCCI_RX_DROPPED;
}

bool port_matches(struct ccci_port* port, u32 channel)
{
    // A recv_match hook lets a port accept channels other than its rx_ch, but only ones in its own
    // hash bucket, because ccci_port_recv_skb searches just that bucket.
    if (port->ops != NULL && port->ops->recv_match != NULL)
        return port->ops->recv_match(port, channel);
    return port->rx_ch == channel;
}

int open_flag_bit(u32 rx_ch)
{
    // Only these four receive channels carry an open flag. Any other channel returns -1, and the
    // open-flag calls then ignore the port.
    switch (rx_ch) {
    case 14:
        return CCCI_OPEN_CH14;
    case 0x200A:
        return CCCI_OPEN_TTYC0;
    case 0x202A:
        return CCCI_OPEN_MD_LOG;
    case 0x2006:
        return CCCI_OPEN_MD_META;
    default:
        return -1;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Proxy life cycle.

struct ccci_port_proxy* ccci_port_get_proxy(u32 md)
{
    // Indexes out of range yield NULL. This includes CCCI_PORT_MAX_MD, which the receive paths use
    // for a NULL modem.
    return md < CCCI_PORT_MAX_MD ? g_proxies[md] : NULL;
}

int ccci_port_proxy_create(u32 md, u8 mode)
{
    // A proxy needs an existing modem object, since init_port registers control ports on it.
    if (md >= CCCI_PORT_MAX_MD || ccci_md_get(md) == NULL) {
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: no modem object for the port proxy", md);
        return -1;
    }
    // A second create for the same modem fails and leaves the first proxy untouched.
    if (g_proxies[md] != NULL) {
        ccci_err(CCCI_PORT_TAG_TEXT, "modem %u: port proxy exists already", md);
        return -1;
    }
    struct ccci_port_proxy* proxy = proxy_alloc(md, mode);
    if (proxy == NULL)
        return -1;
    // The proxy is published only after proxy_alloc fully succeeds, so lookups never see a
    // half-built one.
    g_proxies[md] = proxy;
    return 0;
}

int ccci_port_proxy_destroy(u32 md)
{
    struct ccci_port_proxy* proxy = proxy_or_trace(md, "destroy");
    if (proxy == NULL)
        return -1;
    // Only the active table's ports get their uninit hook here.
    uninit_ports(proxy);
    // Ports of the table left earlier keep their objects until now.
    for (struct ccci_port& port : ccci_port_table)
        port_objects_release(&port);
    // Both static tables are walked whatever the active mode is; release skips ports that never
    // had objects.
    for (struct ccci_port& port : ccci_boot_port_table)
        port_objects_release(&port);
    // The slot is cleared before the free, so ccci_port_get_proxy stops returning the proxy before
    // its memory goes.
    g_proxies[md] = NULL;
    win_free(proxy, CCCI_PORT_TAG);
    return 0;
}

int ccci_port_switch_table(u32 md, u8 mode)
{
    struct ccci_port_proxy* proxy;
    // The -1 or 0 from switching_proxy is returned unchanged. Past this point, the new table's
    // ports have their objects.
    int switching = switching_proxy(md, mode, "switch table", &proxy);
    if (switching <= 0)
        return switching;
    // The ports of the table being left get their uninit hook before the new table is loaded and
    // initialised.
    uninit_ports(proxy);
    if (load_table(proxy, mode))
        init_ports(proxy);
    return 0;
}

int ccci_port_switch_table_resume(u32 md, u8 mode)
{
    struct ccci_port_proxy* proxy;
    int switching = switching_proxy(md, mode, "switch table on resume", &proxy);
    if (switching <= 0)
        return switching;
    // Entering boot, the normal ports get no uninit, and the lookups built for them stay in place.
    if (mode == CCCI_TABLE_BOOT) {
        // The normal ports stay as they are for the return to mode 0.
        if (load_table(proxy, mode))
            init_ports(proxy);
    } else if (mode == CCCI_TABLE_NORMAL) {
        // Back to normal, the boot ports are torn down and the normal table is reloaded without
        // init_ports. The normal ports resume with the sequence numbers, enabled state, lookups
        // and registrations they had before the boot switch.
        uninit_ports(proxy);
        load_table(proxy, mode);
    }
    return 0;
}

void ccci_port_reset_seq(u32 md)
{
    struct ccci_port_proxy* proxy = proxy_or_trace(md, "reset sequence numbers");
    if (proxy == NULL)
        return;
    for_each_port(proxy, [](struct ccci_port* port) {
        // These are the same starting values init_port sets: nothing received yet, and the next
        // send is numbered 0.
        port->rx_seq = -1;
        port->tx_seq = 0;
    });
}

void ccci_port_md_state_notify(u32 md, u32 state)
{
    struct ccci_port_proxy* proxy = proxy_or_trace(md, "modem state");
    if (proxy == NULL)
        return;
    for_each_port(proxy, [state](struct ccci_port* port) {
        // Dump ports have their counters restarted when the modem enters init or stopped. Every
        // port, dump or not, is then told the state through its hook.
        if ((state == MD_STATE_INIT || state == MD_STATE_STOPPED) && (port->flags & PORT_F_DUMP) != 0) {
            WriteULongNoFence(&port->rx_count, 0);
            WriteULongNoFence(&port->drop_count, 0);
            WriteULongNoFence(&port->tx_count, 0);
        }
        if (port->ops != NULL && port->ops->md_state_notify != NULL)
            port->ops->md_state_notify(port, state);
    });
}

int ccci_port_proxy_test_flag(u32 md, u32 bit)
{
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md);
    // Bits at 32 or above read as 0 instead of shifting past the word.
    if (proxy == NULL || bit >= 32)
        return 0;
    // This read takes no fence; the open-flag calls set and clear bits with interlocked
    // operations.
    return ((u32)ReadNoFence(&proxy->open_flags) >> bit) & 1;
}

void ccci_port_set_open_flag(struct ccci_port* port)
{
    int bit = open_flag_bit(port->rx_ch);
    if (port->proxy == NULL || bit < 0)
        return;
    // The OR is atomic, so ports setting different bits at the same time do not lose each other's
    // updates.
    InterlockedOr(&port->proxy->open_flags, (LONG)(1u << bit));
}

void ccci_port_clear_open_flag(struct ccci_port* port)
{
    int bit = open_flag_bit(port->rx_ch);
    // Unlike the set call, a clear on a port without a proxy is reported.
    if (port->proxy == NULL) {
        ccci_warn(CCCI_PORT_TAG_TEXT, "%s: no proxy for its open flag", port->name);
        return;
    }
    if (bit >= 0)
        InterlockedAnd(&port->proxy->open_flags, (LONG) ~(1u << bit));
}

// ---------------------------------------------------------------------------------------------
// Lookups.

struct ccci_port* ccci_port_get_by_channel(u32 md, u32 channel)
{
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md);
    // The all-ones channel value is refused outright.
    if (proxy == NULL || channel == 0xFFFFFFFFu)
        return NULL;
    // The scan runs in table order over the active table, not the hash, so it also works in boot
    // mode. The first port whose receive or send channel equals the value wins.
    for (s32 i = 0; i < proxy->port_count; i++)
        if (proxy->ports[i].rx_ch == channel || proxy->ports[i].tx_ch == channel)
            return &proxy->ports[i];
    return NULL;
}

struct ccci_port* ccci_port_get_by_name(u32 md, const char* name)
{
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md);
    if (proxy == NULL || name == NULL)
        return NULL;
    // A port matches when the given name starts with that port's name, since only the port name's
    // length is compared: "abc1" finds a port named "abc".
    for (s32 i = 0; i < proxy->port_count; i++)
        if (strncmp(proxy->ports[i].name, name, strlen(proxy->ports[i].name)) == 0)
            return &proxy->ports[i];
    return NULL;
}

struct ccci_port* ccci_port_get_by_devt(u32 major, u32 minor)
{
    // Only the first proxy with the major is searched. If none of its ports has the minor, the
    // result is NULL even when a later proxy has the same major.
    for (struct ccci_port_proxy* proxy : g_proxies) {
        if (proxy == NULL || proxy->major != major)
            continue;
        for (s32 i = 0; i < proxy->port_count; i++)
            if (proxy->ports[i].minor == minor)
                return &proxy->ports[i];
        return NULL;
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------------
// Receive.

u16 ccci_port_check_rx_seq(u32 md, struct ccci_port* port, const struct ccci_header* header)
{
    u16 seq = header->seq & CCCI_SEQ_MASK;
    // A frame without the valid bit skips the check; its number is still returned, and the caller
    // stores it.
    if ((header->seq & CCCI_SEQ_VALID) == 0)
        return seq;
    s16 last = port->rx_seq;
    // A frame is in order when the masked difference from the last number is 1: after 5, a 6
    // passes silently while an 8 is logged. A last number of 0 lets any number through.
    if (last == 0 || ((seq - last) & CCCI_SEQ_MASK) == 1)
        return seq;
    ccci_warn(CCCI_PORT_TAG_TEXT, "channel 0x%X: sequence %u after %d (data0 0x%X, data1 0x%X)", header->channel,
              seq, last, header->data0, header->data1);
    // On a gap, the hif is asked for its SAP dump on the port's receive queue, and the number is
    // still accepted.
    ccci_md_hif_flags(md, CCCI_HIF_FLAG_DUMP_SAP, NULL, port->rxq);
    return seq;
}

int ccci_port_recv_skb(struct ccci_md* md, u8 hif_id, struct sk_buff* skb)
{
    if (skb == NULL)
        return 0;
    // A NULL modem maps to CCCI_PORT_MAX_MD, which ccci_port_get_proxy turns into NULL, so the
    // frame is dropped.
    u32 md_id = md != NULL ? ccci_md_get_id(md) : CCCI_PORT_MAX_MD;
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md_id);
    if (proxy == NULL)
        return drop(skb, 0, "no port proxy");
    // Shorter than a header: a header-stripping port would wrap the length.
    if (skb->len < CCCI_HEADER_SIZE)
        return drop(skb, 0, "shorter than the header");
    struct ccci_header header = ccci_header_read(skb);
    u32 channel = header.channel;
    if (channel > CCCI_MAX_CHANNEL)
        return drop(skb, channel, "channel out of range");
    // Frames that arrive while the modem is in init are discarded.
    if (ccci_fsm_get_md_state(md_id) == MD_STATE_INIT)
        return drop(skb, channel, "modem not started");
    LIST_ENTRY* bucket = &proxy->rx_hash[channel & CCCI_PORT_HASH_MASK];
    // A NULL Flink means build_lookups never ran for this proxy, so there is no bucket list to
    // walk.
    if (bucket->Flink == NULL)
        return drop(skb, channel, "no lookups");
    for (LIST_ENTRY* link = bucket->Flink; link != bucket; link = link->Flink) {
        struct ccci_port* port = CONTAINING_RECORD(link, struct ccci_port, hash_link);
        // Only ports on the hif the frame came from are considered; the first matching port
        // handles the frame.
        if (ccci_port_hif(port) != hif_id || !port_matches(port, channel))
            continue;
        if (port->ops == NULL || port->ops->recv_skb == NULL)
            return drop(skb, channel, "port cannot receive");
        // The number is checked before the port sees the frame, because the port may keep or free
        // the skb.
        u16 seq = ccci_port_check_rx_seq(md_id, port, &header);
        int r = port->ops->recv_skb(port, skb);
        // A busy port did not take the frame, so the stored number stays as it was. A retry of the
        // same frame is then checked against the same predecessor.
        if (r != CCCI_RX_BUSY)
            port->rx_seq = (s16)seq;
        // A non-negative result means the port now owns the skb.
        if (r >= 0)
            return r;
        if (r == CCCI_RX_BUSY) {
            ccci_dbg(CCCI_PORT_TAG_TEXT, "%s busy", port->name);
            port->rx_busy_count++;
            // On busy the skb is not freed; it stays with the caller to be offered again.
            return CCCI_RX_BUSY;
        }
        // Any other negative result frees the frame here.
        return drop(skb, channel, "refused by the port");
    }
    return drop(skb, channel, "no port");
}

int ccci_port_recv_queue_skb(struct ccci_md* md, u8 hif_id, u8 qno, struct sk_buff* skb)
{
    if (skb == NULL)
        return 0;
    u32 md_id = md != NULL ? ccci_md_get_id(md) : CCCI_PORT_MAX_MD;
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md_id);
    if (proxy == NULL)
        return drop(skb, CCCI_NO_CHANNEL, "no port proxy");
    // The queue path skips the hash, the sequence check and the modem-state check. The whole queue
    // goes to the raw port that claimed it in init_port.
    struct ccci_port* owner = hif_id < CCCI_PORT_HIFS && qno < CCCI_PORT_QUEUES ? proxy->queue_owner[hif_id][qno] : NULL;
    if (owner == NULL || owner->ops == NULL || owner->ops->recv_skb == NULL)
        return drop(skb, CCCI_NO_CHANNEL, "queue without an owner");
    int r = owner->ops->recv_skb(owner, skb);
    // Busy hands the skb back to the caller unfreed, while any other negative result drops it.
    if (r >= 0 || r == CCCI_RX_BUSY)
        return r;
    return drop(skb, CCCI_NO_CHANNEL, "refused by the queue's owner");
}

void ccci_port_queue_state_notify(u32 md, u8 hif_id, u8 qno, int dir, u32 state)
{
    struct ccci_port_proxy* proxy = ccci_port_get_proxy(md);
    // An exp_list with a NULL Flink means lookups were never built, so there is nothing to notify.
    if (proxy == NULL || hif_id >= CCCI_PORT_HIFS || qno >= CCCI_PORT_QUEUES || proxy->exp_list.Flink == NULL)
        return;
    bool exception = ccci_fsm_get_md_state(md) == MD_STATE_EXCEPTION;
    // During an exception, every port on the exception list is walked regardless of hif.
    // Otherwise, only the list for this hif and queue is walked.
    LIST_ENTRY* list = exception ? &proxy->exp_list : &proxy->queue_lists[hif_id][qno];
    for (LIST_ENTRY* link = list->Flink; link != list; link = link->Flink) {
        struct ccci_port* port = exception ? CONTAINING_RECORD(link, struct ccci_port, exp_link)
                                           : CONTAINING_RECORD(link, struct ccci_port, queue_link);
        bool picked;
        // A dir of 1 matches send queues and any other value matches receive queues. Outside an
        // exception, a send also matches the low four bits of txq_exp.
        if (exception)
            picked = (dir == 1 ? port->txq_exp : port->rxq_exp) == qno;
        else if (dir == 1)
            picked = port->txq == qno || (port->txq_exp & 0xF) == qno;
        else
            picked = port->rxq == qno;
        if (picked && port->ops != NULL && port->ops->queue_state_notify != NULL)
            port->ops->queue_state_notify(port, dir, qno, state);
    }
}

// ---------------------------------------------------------------------------------------------
// Send.

int ccci_port_send_skb(struct ccci_port* port, struct sk_buff* skb, int from_pool, int blocking)
{
    // A port has several senders (its writer, both control threads answering enumerations on the MD
    // control channel, the handshake): each frame must get its own number, used up only once sent.
    if (port->tx_lock != NULL)
        WdfWaitLockAcquire(port->tx_lock, NULL);
    // The queue and the number are both chosen under the lock. The number advances only after a
    // successful send, so a failed frame's number is reused by the next frame, and the skb then
    // still belongs to the caller.
    u8 queue = port_txq(port);
    ccci_header_set_seq(skb, port->tx_seq);
    // The hif is named by a one-bit mask built from hif_path.
    int r = ccci_hif_send_skb((u8)port->md_id, 1u << port->hif_path, queue, skb, from_pool, blocking);
    if (r == 0)
        port->tx_seq++;
    if (port->tx_lock != NULL)
        WdfWaitLockRelease(port->tx_lock);
    if (r != 0)
        ccci_err(CCCI_PORT_TAG_TEXT, "%s: send on queue %u failed: %d", port->name, queue, r);
    return r;
}

int ccci_port_write_skb(struct ccci_port* port, struct sk_buff* skb, int blocking)
{
    u32 md_state = ccci_fsm_get_md_state(port->md_id);
    // While the state machine is starting, writes skip the modem-state gate entirely.
    if (fsm_get_state(port->md_id) != FSM_STATE_STARTING) {
        switch (md_state) {
        case MD_STATE_INIT:
        case MD_STATE_BOOT_HS:
        case MD_STATE_CORE_HS:
        case MD_STATE_STOPPING:
        case MD_STATE_STOPPED:
            ccci_warn(CCCI_PORT_TAG_TEXT, "%s: no writes in modem state %u", port->name, md_state);
            return -19;
        // During an exception, only the modem log and meta send channels may write; every other
        // port gets -16.
        case MD_STATE_EXCEPTION:
            if (port->tx_ch != CCCI_MD_LOG_TX && port->tx_ch != CCCI_MD_META_TX) {
                ccci_warn(CCCI_PORT_TAG_TEXT, "%s: no writes during an exception", port->name);
                return -16;
            }
            break;
        default:
            break;
        }
    }
    u8 queue = port_txq(port);
    // Unlike ccci_port_send_skb, this path stamps no sequence number and takes no send lock. On
    // success, tx_count grows by one.
    int r = ccci_hif_send_skb((u8)port->md_id, 1u << port->hif_path, queue, skb, port->from_pool, blocking);
    if (r == 0) {
        port_count(&port->tx_count, 1);
        return 0;
    }
    ccci_err(CCCI_PORT_TAG_TEXT, "%s: write on channel 0x%X failed in modem state %u: %d", port->name, port->tx_ch,
             md_state, r);
    return r;
}

int ccci_port_send_msg_to_md(struct ccci_port_proxy* proxy, u32 channel, u32 id, u32 arg, int blocking)
{
    if (proxy == NULL) {
        ccci_err(CCCI_PORT_TAG_TEXT, "message 0x%X to channel 0x%X: no port proxy", id, channel);
        return CCCI_ERR_NO_PROXY;
    }
    // The port is found in the active table by a matching receive or send channel; no such port
    // gives CCCI_ERR_SEND before anything is allocated.
    struct ccci_port* port = ccci_port_get_by_channel(proxy->md_id, channel);
    if (port == NULL)
        return CCCI_ERR_SEND;
    struct sk_buff* skb = bm_alloc_skb(SKB_16, port->from_pool, blocking, CCCI_PORT_TAG);
    if (skb == NULL)
        return CCCI_ERR_NO_BUFFER;
    // Control channels carry a control header after the common one, holding id, arg and a zero
    // data length, with the common length set to CCCI_CTRL_FRAME_SIZE. Other channels put id and
    // arg straight into the common header.
    if (channel == CCCI_CONTROL_TX || channel == CCCI_SAP_CONTROL_TX) {
        ccci_header_put(skb, CCCI_MSG_MARK, CCCI_CTRL_FRAME_SIZE, channel, 0);
        auto* ctrl = reinterpret_cast<struct ccci_ctrl_header*>(skb_put(skb, sizeof(struct ccci_ctrl_header)));
        ctrl->id = id;
        ctrl->arg = arg;
        ctrl->data_len = 0;
    } else {
        ccci_header_put(skb, CCCI_MSG_MARK, id, channel, arg);
    }
    // The frame goes through ccci_port_send_skb so that it is numbered under the port's send lock.
    if (ccci_port_send_skb(port, skb, port->from_pool, blocking) == 0)
        return 0;
    ccci_err(CCCI_PORT_TAG_TEXT, "message 0x%X to channel 0x%X not sent", id, channel);
    // On failure the buffer is freed here, and the caller sees only the error code.
    bm_free_skb(skb, CCCI_PORT_TAG);
    return CCCI_ERR_SEND;
}

int ccci_send_msg_to_md(u32 md, u32 channel, u32 id, u32 arg, int blocking)
{
    return ccci_port_send_msg_to_md(ccci_port_get_proxy(md), channel, id, arg, blocking);
}

int ccci_port_send_msg(struct ccci_port* port, u32 id, u32 arg, int blocking)
{
    // The message goes out on the port's own send channel through its proxy; a port without a
    // proxy gets CCCI_ERR_NO_PROXY.
    return ccci_port_send_msg_to_md(port->proxy, port->tx_ch, id, arg, blocking);
}

int ccci_port_write_room(struct ccci_port* port)
{
    // This reports room on the same queue a send would use right now, which is the exception queue
    // during an exception.
    return ccci_hif_write_room((u8)port->md_id, port->hif_path, port_txq(port));
}

// ---------------------------------------------------------------------------------------------
// Port enumeration.

int ccci_port_enum(u32 md, const void* message, u32 length)
{
    struct ccci_port_enum_head head = {};
    if (message == NULL || length < sizeof(head)) {
        ccci_err(CCCI_PORT_TAG_TEXT, "port enumeration of %u bytes", length);
        return -1;
    }
    // The head is copied rather than cast, so the message needs no particular alignment.
    memcpy(&head, message, sizeof(head));
    ccci_info(CCCI_PORT_TAG_TEXT, "port enumeration: head 0x%X, %u entries, tail 0x%X", head.head, head.count,
              head.tail);
    // Both patterns must match before the version is looked at.
    if (head.head != CCCI_ENUM_HEAD || head.tail != CCCI_ENUM_TAIL) {
        ccci_err(CCCI_PORT_TAG_TEXT, "port enumeration: bad patterns");
        return -1;
    }
    if (head.version != 0) {
        ccci_err(CCCI_PORT_TAG_TEXT, "port enumeration: version %u", head.version);
        return -2;
    }
    // Each entry takes 4 bytes after the head: three entries need sizeof(head) + 12 bytes.
    if (sizeof(head) + 4u * head.count > length) {
        ccci_err(CCCI_PORT_TAG_TEXT, "port enumeration: %u entries in %u bytes", head.count, length);
        return -1;
    }
    // Readiness is sampled once for the whole message.
    bool ready = ccci_fsm_get_md_state(md) == MD_STATE_READY;
    const u8* entries = static_cast<const u8*>(message) + sizeof(head);
    for (u32 i = 0; i < head.count; i++) {
        u32 entry;
        memcpy(&entry, entries + 4 * i, sizeof(entry));
        // The channel is the entry's bits under CCCI_SEQ_MASK, and the enable request is its
        // CCCI_ENUM_ENABLE bit. Unknown channels are skipped with a warning and do not fail the
        // message.
        u32 channel = entry & CCCI_SEQ_MASK;
        bool enable = (entry & CCCI_ENUM_ENABLE) != 0;
        struct ccci_port* port = ccci_port_get_by_channel(md, channel);
        if (port == NULL) {
            ccci_warn(CCCI_PORT_TAG_TEXT, "port enumeration: no port for channel 0x%X", channel);
            continue;
        }
        // Before the modem is ready, only the enabled flag is recorded, under the port's enable
        // lock.
        if (!ready) {
            set_enabled(port, enable); // applied when the modem becomes ready
            continue;
        }
        // Once ready, the port's enable or disable hook runs directly. A port without the matching
        // hook is left as it is, and its enabled flag is not touched here.
        int (*apply)(struct ccci_port*) = port->ops == NULL ? NULL
                                          : enable          ? port->ops->enable_channel
                                                            : port->ops->disable_channel;
        if (apply != NULL)
            apply(port);
    }
    return 0;
}
