// The DPMAIF instance on the probed modem (its engine stepped by the test): creation and teardown with
// the interrupt registry and the power entities, start and stop on the modem's states, the exception
// raised once, the downlink interrupt gating, and suspend and resume.
#include "pcie_rig.h"

#include "tx_completions.h"

#include <host/host.h>
#include <host/image.h>
#include <host/pool.h>
#include <host/trace.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "CurrentDevice.h"
#include "IpcContext.h"
#include "ccmni.h"
#include "dpmaif.h"
#include "mhccif.h"
#include "pcie_pm.h"
#include "sim/modem/mac.h"

namespace taluvotest
{
namespace
{

using namespace sim::modem;

constexpr ULONG kDpmaifSources = 1u << 24 | 1u << 29; // sources 0 and 5
constexpr ULONG kThreadTag = host::PoolTag("KATh");

// Counts the live pool blocks of the main image that carry the DPMAIF tag. ExpectNothingLeft
// requires zero, so any record, ring or buffer kept under that tag after teardown or a failed
// creation shows up here.
size_t LiveDpmaifBlocks()
{
    size_t n = 0;
    for (const host::PoolAllocation& a : host::PoolLiveAllocations(host::ImageMain()))
        n += a.tag == DPMAIF_POOL_TAG;
    return n;
}

class DpmaifHifTest : public PcieRig
{
  protected:
    // Step execution means the engine moves only when a test drives it. The control block and the
    // device record are linked both ways before any instance exists. The IPC context is allocated
    // only when the current device has none, so a context kept from an earlier test is reused.
    void SetUp() override
    {
        PcieRig::SetUp();
        ModemConfig config;
        config.execution = sim::pci::ExecutionMode::Step;
        ASSERT_EQ(STATUS_SUCCESS, Start(config));
        ctl_.dev = Dev();
        ctl_.capabilities = CCMNI_CAPABILITIES;
        Dev()->ccmni = &ctl_;
        // The idle path finds the device record through the current device's IPC context.
        WDFDEVICE device = IpcGetCurrentDevice(NULL);
        if (GetIpcContext(device) == nullptr) {
            ASSERT_EQ(STATUS_SUCCESS, AllocateIpcContext(device));
        }
        GetIpcContext(device)->PciDevice = Pdev();
    }
    // The idle path is cut off first by clearing PciDevice. An instance a test left behind is then
    // exited, and only after that are the buffers that Send allocated freed.
    void TearDown() override
    {
        GetIpcContext(IpcGetCurrentDevice(NULL))->PciDevice = nullptr;
        if (ctl_.dpmaif != nullptr)
            dpmaif_hif_exit(0, &ctl_);
        // Teardown ends the push threads through the driver-wide flag.
        const UCHAR run = 0;
        // Passing 0 sets the driver-wide flag back to run, so that the next creation's push
        // threads do not see a termination left over from this exit.
        IpcShouldTerminateThreads(&run);
        Dev()->ccmni = nullptr;
        for (struct sk_buff* skb : owned_)
            kfree_skb(skb, 0);
        PcieRig::TearDown();
    }

    // A failed init is recorded as a test failure, but the test goes on with whatever pointer init
    // left in ctl_, which callers then assert on themselves.
    struct dpmaif_hif* Create()
    {
        EXPECT_EQ(0, dpmaif_hif_init(0, &ctl_));
        return ctl_.dpmaif;
    }

    // Both DPMAIF bits must be set for unmasked and both clear for masked. A half-applied change
    // satisfies neither, so asserting either one catches it.
    bool SourcesUnmasked() { return (Mac(mac::kMsixEnabled) & kDpmaifSources) == kDpmaifSources; }
    bool SourcesMasked() { return (Mac(mac::kMsixEnabled) & kDpmaifSources) == 0; }
    DpmaifEngine& Engine() { return Modem().Dpmaif(); }

    // The registered power entity of key 3, or none.
    struct mdm_pci_pm_entity* Entity()
    {
        // The list is circular with its head as sentinel, so an empty list returns null without
        // entering the loop.
        for (LIST_ENTRY* e = Dev()->pm_entities.Flink; e != &Dev()->pm_entities; e = e->Flink) {
            auto* entity = CONTAINING_RECORD(e, struct mdm_pci_pm_entity, link);
            if (entity->key == PM_KEY_DPMAIF)
                return entity;
        }
        return nullptr;
    }

    // Nothing of an instance is left: no pool, no hooks into the device record, no thread.
    void ExpectNothingLeft()
    {
        // Each leftover is checked with EXPECT rather than ASSERT, so one run reports all of them.
        // The thread check passes a zero wait, so every thread must already have ended.
        EXPECT_EQ(nullptr, ctl_.dpmaif);
        EXPECT_EQ(0u, LiveDpmaifBlocks());
        for (u32 source : {MDM_IRQ_SRC_DPMAIF0, MDM_IRQ_SRC_DPMAIF1}) {
            EXPECT_EQ(nullptr, Dev()->irq_cb[source]) << source;
            EXPECT_EQ(nullptr, Dev()->irq_cb_arg[source]) << source;
        }
        EXPECT_TRUE(SourcesMasked());
        EXPECT_EQ(nullptr, Entity());
        EXPECT_TRUE(win_wait_threads_ended(0));
    }

    // A chain of `count` packets of `size` bytes behind their ccmni header, sent on queue q.
    int Send(struct dpmaif_hif* hif, u8 q, u32 count, u32 size)
    {
        // Each buffer holds DPMAIF_TX_HEADER_SIZE plus size bytes, filled with the packet's index.
        // The tail pointer appends through chain_next to keep send order. For example, Send(hif,
        // 0, 2, 100) builds two 100-byte packets, filled with 0 and 1, and announces 2 in the
        // request.
        struct sk_buff* first = nullptr;
        struct sk_buff** tail = &first;
        for (u32 i = 0; i < count; i++) {
            struct sk_buff* skb = alloc_skb(size + DPMAIF_TX_HEADER_SIZE, 0);
            memset(skb_put(skb, size + DPMAIF_TX_HEADER_SIZE), (int)i, size + DPMAIF_TX_HEADER_SIZE);
            owned_.push_back(skb);
            *tail = skb;
            tail = &skb->chain_next;
        }
        struct ccmni_tx_request request = {};
        request.packets = count;
        return dpmaif_tx_send_skb(0, hif, q, first, 0, &request);
    }

    // Zero-initialised, so dpmaif is null until dpmaif_hif_init sets it.
    struct ccmni_ctl_block ctl_ = {};
    std::vector<struct sk_buff*> owned_;
};

TEST_F(DpmaifHifTest, CreationHooksTheSourcesAndThePowerEntityWithEverythingMasked)
{
    // Creation alone must leave both sources masked and dl_irq_enabled at 0, even with the
    // callbacks and power entity hooked. Interrupts only open with a start.
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    EXPECT_EQ(1u, hif->initialised);
    EXPECT_EQ(0u, hif->state);
    EXPECT_EQ(0u, hif->work_mode);
    EXPECT_EQ(Dev(), hif->dev);
    EXPECT_EQ(&ctl_, hif->ccmni);
    for (u8 q = 0; q < DPMAIF_RXQ_NUM; q++) {
        // Queue 0 is wired to DPMAIF0 and every other receive queue to DPMAIF1.
        const u32 source = q == 0 ? MDM_IRQ_SRC_DPMAIF0 : MDM_IRQ_SRC_DPMAIF1;
        EXPECT_EQ(&dpmaif_irq_wrapper, Dev()->irq_cb[source]);
        EXPECT_EQ(&hif->irq_rec[q], Dev()->irq_cb_arg[source]);
        EXPECT_EQ(source, hif->irq_rec[q].source);
        EXPECT_EQ(q, hif->irq_rec[q].queue);
        EXPECT_NE(nullptr, hif->rxq[q].push_thread);
    }
    EXPECT_NE(nullptr, hif->tx_push_thread);
    EXPECT_EQ(0, hif->dl_irq_enabled);
    EXPECT_TRUE(SourcesMasked());
    ASSERT_NE(nullptr, Entity());
    EXPECT_EQ(hif, Entity()->data);
    EXPECT_EQ(2u, hif->lock_user);
}

TEST_F(DpmaifHifTest, WithoutTaskletsNoReceivePushThreadIsStarted)
{
    // Adding CCMNI_CAP_NO_TASKLETS switches work_mode to 1 and starts no receive push thread.
    // Teardown of such an instance must still leave nothing.
    ctl_.capabilities = CCMNI_CAPABILITIES | CCMNI_CAP_NO_TASKLETS;
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    EXPECT_EQ(1u, hif->work_mode);
    for (const struct dpmaif_rxq& rxq : hif->rxq)
        EXPECT_EQ(nullptr, rxq.push_thread);
    dpmaif_hif_exit(0, &ctl_);
    ExpectNothingLeft();
}

TEST_F(DpmaifHifTest, LifeCycleFollowsTheModemStates)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    enum Act { kStart, kStop, kState };
    struct Case {
        Act act;
        u32 md_state;
        int result;
        u32 state;
        bool queues; // receive and transmit queues enabled
    };
    // Each case starts from the state the previous one left, so the order is part of the test. A
    // second start returns -1 and changes nothing. STOPPING keeps the host state started. A
    // repeated stop, or a repeated STOPPED, returns -1. BOOT_HS starts again and EXCEPTION stops.
    const Case cases[] = {
        {kStart, 0, 0, DPMAIF_STATE_STARTED, true},
        {kStart, 0, -1, DPMAIF_STATE_STARTED, true},
        {kState, MD_STATE_STOPPING, 0, DPMAIF_STATE_STARTED, true}, // the engine only
        {kState, MD_STATE_READY, 0, DPMAIF_STATE_STARTED, true},
        {kState, MD_STATE_STOPPED, 0, DPMAIF_STATE_STOPPED, false},
        {kStop, 0, -1, DPMAIF_STATE_STOPPED, false},
        {kState, MD_STATE_STOPPED, -1, DPMAIF_STATE_STOPPED, false},
        {kState, MD_STATE_BOOT_HS, 0, DPMAIF_STATE_STARTED, true},
        {kState, MD_STATE_EXCEPTION, 0, DPMAIF_STATE_STOPPED, false},
        {kStart, 0, 0, DPMAIF_STATE_STARTED, true},
        {kStop, 0, 0, DPMAIF_STATE_STOPPED, false},
    };
    std::vector<struct sk_buff*> lent;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        // Taken before the call, so the lending checks run only on a move into STARTED, not on
        // cases that were already started.
        const bool was_started = hif->state == DPMAIF_STATE_STARTED;
        int result = c.act == kStart  ? dpmaif_hif_start(0, hif)
                     : c.act == kStop ? dpmaif_hif_stop(0, hif)
                                      : dpmaif_hif_md_state(0, hif, c.md_state);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.state, hif->state);
        for (const struct dpmaif_rxq& rxq : hif->rxq)
            EXPECT_EQ(c.queues, rxq.enabled != 0);
        for (const struct dpmaif_txq& txq : hif->txq)
            EXPECT_EQ(c.queues, txq.enabled != 0);
        EXPECT_EQ(c.state == DPMAIF_STATE_STARTED, SourcesUnmasked());
        if (c.act == kState && c.md_state == MD_STATE_STOPPING) {
            // While the host view stays started, the engine's queue-enable bits under 0xF00 and
            // its BAT must already be off.
            EXPECT_EQ(0u, Engine().Peek(DPMAIF_QUEUE_ENABLE) & 0xF00);
            EXPECT_FALSE(Engine().BatEnabled());
        }
        if (c.state == DPMAIF_STATE_STARTED && !was_started) {
            // Every start lends the same buffers again and tells the engine of all of them.
            EXPECT_EQ(hif->bat.length - 1, hif->bat.wr_idx);
            EXPECT_EQ(hif->bat.length - 1, Engine().Bat(false).write);
            EXPECT_EQ(hif->frag_bat.length - 1, Engine().Bat(true).write);
            std::vector<struct sk_buff*> now;
            for (u32 slot = 0; slot < hif->bat.length - 1; slot++)
                now.push_back(hif->bat.shadow[slot].skb);
            // The first start records which buffers are lent. Every later start must lend the very
            // same pointers, which shows that stop keeps the buffers instead of freeing them.
            if (lent.empty())
                lent = now;
            EXPECT_EQ(lent, now);
        }
        if (c.state == DPMAIF_STATE_STOPPED) {
            // A stop rewinds both tables' write indexes to 0, so the next start refills them from
            // the beginning.
            EXPECT_EQ(0, hif->bat.wr_idx);
            EXPECT_EQ(0, hif->frag_bat.wr_idx);
        }
    }
}

TEST_F(DpmaifHifTest, AFailedFillRollsBackSoThatTheNextStartSucceeds)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    // Fragment buffers run out part-way through the first fill.
    host::PoolFailTag(DPMAIF_POOL_TAG, host::kFailAlways, 100);
    // The start fails with 2, and every part of it is rolled back: state, queue enables, both
    // write indexes and the interrupt mask.
    EXPECT_EQ(2, dpmaif_hif_start(0, hif));
    host::PoolFailTagClear(DPMAIF_POOL_TAG);
    EXPECT_NE(DPMAIF_STATE_STARTED, hif->state);
    for (const struct dpmaif_rxq& rxq : hif->rxq)
        EXPECT_EQ(0, rxq.enabled);
    EXPECT_EQ(0, hif->bat.wr_idx);
    EXPECT_EQ(0, hif->frag_bat.wr_idx);
    EXPECT_TRUE(SourcesMasked());

    EXPECT_EQ(0, dpmaif_hif_start(0, hif));
    EXPECT_EQ(0, dpmaif_hif_stop(0, hif));
    // Only 10 allocations under the tag succeed now, so this start can succeed only by reusing the
    // buffers kept by the stop.
    host::PoolFailTag(DPMAIF_POOL_TAG, host::kFailAlways, 10);
    EXPECT_EQ(0, dpmaif_hif_start(0, hif)) << "the stop kept every buffer for the next start";
    host::PoolFailTagClear(DPMAIF_POOL_TAG);
}

TEST_F(DpmaifHifTest, TheExceptionIsRaisedOnceUntilTheNextInstance)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    ASSERT_EQ(0, dpmaif_hif_start(0, hif));
    Modem().ClearWrites();
    DPMAIF_EXCEPTION(hif);
    // Raising the exception a second time must not ring again: exactly one doorbell write carries
    // the exception value.
    DPMAIF_EXCEPTION(hif);
    EXPECT_TRUE(dpmaif_exception_is_raised());
    size_t rings = 0;
    // ClearWrites came before the raise, so only doorbell writes of this exception pair are
    // counted. Any other doorbell traffic is ignored.
    for (const auto& w : DoorbellWrites())
        rings += w == std::make_pair(ULONG(MHCCIF_H2D_NUMBER), ULONG(DPMAIF_EXCEPTION_DOORBELL));
    EXPECT_EQ(1u, rings);
    // The runners leave the hardware alone: a packet waiting in the engine stays unread.
    Engine().Inject(0, 1, std::vector<UCHAR>(100, 7));
    Engine().Drain();
    host::Quiesce(); // the interrupt's run first: the runner is not run from two threads at once
    // The run returns 1, yet rd_idx stays 0, so the injected packet is left in the engine unread.
    EXPECT_EQ(1, dpmaif_rx_run(hif, 0, DPMAIF_RX_BUDGET, false));
    EXPECT_EQ(0, hif->rxq[0].rd_idx);

    dpmaif_hif_exit(0, &ctl_);
    // The flag goes back to run before the new instance. A fresh instance clears the raised state,
    // so it lasts only as long as one instance.
    const UCHAR run = 0;
    IpcShouldTerminateThreads(&run);
    ASSERT_NE(nullptr, Create());
    EXPECT_FALSE(dpmaif_exception_is_raised());
}

// The full dump (queue -1): the receive histories, the receive queues and tables, then the transmit
// histories and queues; of a history only the records written (a tick) are traced, with their first four
// data words.
TEST_F(DpmaifHifTest, TheFullDumpTracesTheHistoriesBesideTheirQueues)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    ASSERT_EQ(0, dpmaif_hif_start(0, hif));
    std::vector<UCHAR> packet(100);
    for (size_t i = 0; i < packet.size(); i++)
        packet[i] = (UCHAR)(i + 1);
    Engine().Inject(0, 1, packet);
    Engine().Drain();
    host::Quiesce(); // as above
    dpmaif_rx_run(hif, 0, DPMAIF_RX_BUDGET, false);
    // The run writes the first record of queue 0's history. A nonzero tick is what marks a record
    // as written.
    const struct dpmaif_history_record& received = hif->rx_history[0].records[0];
    ASSERT_NE(0, received.tick);
    // Nothing on the transmit side writes its history: a record put there is dumped as the receive ones.
    struct dpmaif_history_record& sent = hif->tx_history[2].records[5];
    // These fixed words make the expected dump line below exact.
    const u32 words[4] = {0xA3A2A1A0, 0xB3B2B1B0, 0xC3C2C1C0, 0xD3D2D1D0};
    for (u32 w = 0; w < 4; w++)
        sent.data[w] = (LONG)words[w];
    sent.tick = 77;

    host::TraceClear();
    EXPECT_EQ(0, dpmaif_dump_all(hif, 0, -1));
    // Captures the item name of each "DATA: " line. The lookaheads require ": enabled" or ": ring"
    // after a queue or table name but keep them out of the capture. For example, "DATA: rxq 1:
    // enabled ..." gives "rxq 1".
    const std::regex item("^DATA: ([rt]xq [0-9]+ history( [0-9]+)?|[rt]xq [0-9]+(?=: enabled)|(fragment )?BAT(?=: ring))");
    std::vector<std::string> order;
    for (const host::TraceLine& line : host::TraceMatch(item)) {
        std::smatch m;
        std::regex_search(line.text, m, item);
        order.push_back(m[1]);
    }
    // "rxq 1 history" has no numbered line because nothing was written to it. "txq 2 history 5"
    // comes straight after its own header.
    EXPECT_EQ((std::vector<std::string>{"rxq 0 history", "rxq 0 history 0", "rxq 1 history", "rxq 0", "rxq 1", "BAT",
                                        "fragment BAT", "txq 0 history", "txq 1 history", "txq 2 history",
                                        "txq 2 history 5", "txq 3 history", "txq 4 history", "txq 0", "txq 1",
                                        "txq 2", "txq 3", "txq 4"}),
              order);
    char line[160];
    // The data words are cast to u32 so that %08X prints negative LONG values as eight hex digits.
    snprintf(line, sizeof(line), "DATA: rxq 0 history 0: tick %llu %08X %08X %08X %08X",
             (unsigned long long)received.tick, (u32)received.data[0], (u32)received.data[1], (u32)received.data[2],
             (u32)received.data[3]);
    EXPECT_EQ(1u, host::TraceFind(line).size()) << line;
    EXPECT_EQ(1u, host::TraceFind("DATA: txq 2 history 5: tick 77 A3A2A1A0 B3B2B1B0 C3C2C1C0 D3D2D1D0").size());
    // One written record leaves the history header's next index at 1.
    EXPECT_EQ(1u, host::TraceFind("DATA: rxq 0 history: next 1").size());
}

TEST_F(DpmaifHifTest, DownlinkGatingStaysBalanced)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    // Unmask twice followed by one mask ends masked, so the calls are not counted.
    dpmaif_unmask_dl_irqs(hif);
    EXPECT_TRUE(SourcesUnmasked());
    Modem().ClearWrites();
    dpmaif_mask_dl_irqs(hif);
    // The MAC write count is taken after the first mask, so a repeated mask that writes anything
    // would raise it.
    const size_t writes = MacWrites().size();
    dpmaif_mask_dl_irqs(hif);
    EXPECT_TRUE(SourcesMasked());
    EXPECT_EQ(writes, MacWrites().size()) << "the second mask changes nothing";
    dpmaif_unmask_dl_irqs(hif);
    EXPECT_TRUE(SourcesUnmasked());
    dpmaif_unmask_dl_irqs(hif);
    dpmaif_mask_dl_irqs(hif);
    EXPECT_TRUE(SourcesMasked());
}

TEST_F(DpmaifHifTest, IdleMaskFindsTheInstanceThroughTheDeviceRecord)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    for (u8 q = 0; q < DPMAIF_RXQ_NUM; q++)
        dpmaif_hw_dl_done_mask(&hif->hw, q);

    // Without the ccmni record nothing is touched.
    Dev()->ccmni = nullptr;
    // With no ccmni record on the device, the idle path must leave the sources masked.
    IpcDpmaifDLQMask(FALSE);
    EXPECT_TRUE(SourcesMasked());
    Dev()->ccmni = &ctl_;

    IpcDpmaifDLQMask(FALSE);
    EXPECT_TRUE(SourcesUnmasked());
    EXPECT_EQ(0u, Engine().Peek(DPMAIF_DL_MASK_STATE) & 0x300) << "downlink done unmasked in the engine";
    EXPECT_EQ(0xF00u, Engine().Peek(DPMAIF_QUEUE_ENABLE) & 0xF00);
    IpcDpmaifDLQMask(TRUE);
    EXPECT_TRUE(SourcesMasked());
}

TEST_F(DpmaifHifTest, SuspendQuiescesAndResumeReenablesTheQueues)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    ASSERT_EQ(0, dpmaif_hif_start(0, hif));
    // The downlink is enabled before suspending so that the suspend's disabling of it can be seen.
    dpmaif_hw_dl_enable(&hif->hw);
    struct mdm_pci_pm_entity* entity = Entity();
    ASSERT_NE(nullptr, entity);

    // Suspend and suspend_late disable the queues and the engine but keep the state STARTED. A
    // suspend is not a stop.
    EXPECT_EQ(0, entity->suspend(Dev(), entity->data));
    EXPECT_EQ(0, entity->suspend_late(Dev(), entity->data));
    EXPECT_EQ(DPMAIF_STATE_STARTED, hif->state);
    for (const struct dpmaif_rxq& rxq : hif->rxq)
        EXPECT_EQ(0, rxq.enabled);
    for (const struct dpmaif_txq& txq : hif->txq)
        EXPECT_EQ(0, txq.enabled);
    EXPECT_TRUE(SourcesMasked());
    EXPECT_EQ(0u, Engine().Peek(DPMAIF_QUEUE_ENABLE) & 0xF00);
    EXPECT_FALSE(Engine().BatEnabled());

    EXPECT_EQ(0, entity->resume_early(Dev(), entity->data));
    EXPECT_EQ(0, entity->resume(Dev(), entity->data));
    for (const struct dpmaif_rxq& rxq : hif->rxq)
        EXPECT_EQ(1, rxq.enabled);
    for (const struct dpmaif_txq& txq : hif->txq)
        EXPECT_EQ(1, txq.enabled);
    IpcDpmaifDLQMask(FALSE);
    EXPECT_TRUE(SourcesUnmasked());
    EXPECT_TRUE(Engine().BatEnabled());

    // The push thread serves again: a packet reaches the engine.
    ASSERT_EQ(0, Send(hif, 0, 1, 60));
    // The engine runs in step mode, so each poll drains it until queue 0 has passed one uplink
    // packet.
    EXPECT_TRUE(WaitFor([&] {
        Engine().Drain();
        return Engine().UplinkCount(0) == 1;
    }));

    // A stop while suspended keeps the queues disabled at resume.
    EXPECT_EQ(0, entity->suspend(Dev(), entity->data));
    // A stop between suspend and resume must win: the resume leaves the receive queues disabled.
    EXPECT_EQ(0, dpmaif_hif_stop(0, hif));
    EXPECT_EQ(0, entity->resume(Dev(), entity->data));
    for (const struct dpmaif_rxq& rxq : hif->rxq)
        EXPECT_EQ(0, rxq.enabled);
}

TEST_F(DpmaifHifTest, TeardownOfANeverStartedInstanceLeavesNothing)
{
    ASSERT_NE(nullptr, Create());
    dpmaif_hif_exit(0, &ctl_);
    ExpectNothingLeft();
}

TEST_F(DpmaifHifTest, TeardownCompletesHeldAndPendingPacketsAndEndsEveryThread)
{
    struct dpmaif_hif* hif = Create();
    ASSERT_NE(nullptr, hif);
    ASSERT_EQ(0, dpmaif_hif_start(0, hif));
    // Completions are counted only from here, so earlier completions do not affect the count of 3.
    const size_t before = doubles::TxCompletions().size();
    // Written into the ring, the engine never reads it: the ring's shadow holds both packets.
    ASSERT_EQ(0, Send(hif, 0, 2, 100));
    // The two packets take four ring slots. Waiting for that shows the push thread wrote them
    // before the third send.
    ASSERT_TRUE(WaitFor([&] { return ReadNoFence(&hif->txq[0].drb_free) == DPMAIF_DRB_LENGTH - 4; }));
    ASSERT_EQ(0, Send(hif, 1, 1, 100));
    // The handles are copied before exit, because exit frees the record that holds them.
    const std::vector<HANDLE> threads = {hif->tx_push_thread, hif->rxq[0].push_thread,
                                         hif->rxq[1].push_thread};

    dpmaif_hif_exit(0, &ctl_);
    ExpectNothingLeft();
    for (HANDLE thread : threads) {
        PVOID object = nullptr;
        // Referencing must fail, which shows that exit closed each thread handle and did not only
        // end the thread.
        EXPECT_FALSE(NT_SUCCESS(
            ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr)))
            << "thread handle left open";
    }
    size_t completed = 0;
    // Counts every packet of every chain completed since `before`: the two held by queue 0's ring
    // and the one sent on queue 1.
    const std::vector<struct sk_buff*> chains = doubles::TxCompletions();
    for (size_t i = before; i < chains.size(); i++)
        for (struct sk_buff* skb = chains[i]; skb != nullptr; skb = skb->chain_next)
            completed++;
    EXPECT_EQ(3u, completed);
}

// Creation failing at each step: nothing stays registered or allocated, and a thread already started
// is waited for.
TEST_F(DpmaifHifTest, FailedCreationLeavesNothingBehind)
{
    // tag selects which allocations fail, and skip is how many under that tag succeed first.
    struct Case {
        ULONG tag;
        ULONG skip;
    };
    const Case cases[] = {
        {DPMAIF_POOL_TAG, 0}, // the record
        {DPMAIF_POOL_TAG, 1}, // the normal ring
        {kThreadTag, 0},      // the transmit push thread
        {kThreadTag, 1},      // a receive push thread, the transmit one running
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        host::PoolFailTag(c.tag, 1, c.skip);
        // After a failed init the flag goes back to run, because a push thread started before the
        // failure was ended through it.
        EXPECT_EQ(-1, dpmaif_hif_init(0, &ctl_));
        host::PoolFailTagClear(c.tag);
        ExpectNothingLeft();
        const UCHAR run = 0;
        IpcShouldTerminateThreads(&run);
    }
    // Nothing of the failures is in the way of an instance.
    ASSERT_NE(nullptr, Create());
    EXPECT_NE(nullptr, Entity());
}

TEST_F(DpmaifHifTest, RefusalsWithoutRecords)
{
    // A null block, and a block with no device, are refused with -1 and get no instance. Null
    // instances are refused or ignored by every other entry point, and nothing is left behind.
    EXPECT_EQ(-1, dpmaif_hif_init(0, nullptr));
    struct ccmni_ctl_block no_device = {};
    EXPECT_EQ(-1, dpmaif_hif_init(0, &no_device));
    EXPECT_EQ(nullptr, no_device.dpmaif);
    EXPECT_EQ(-1, dpmaif_hif_start(0, nullptr));
    EXPECT_EQ(-1, dpmaif_hif_stop(0, nullptr));
    EXPECT_EQ(-1, dpmaif_hif_md_state(0, nullptr, MD_STATE_BOOT_HS));
    dpmaif_hif_exit(0, nullptr);
    dpmaif_hif_exit(0, &no_device);
    dpmaif_mask_dl_irqs(nullptr);
    dpmaif_unmask_dl_irqs(nullptr);
    dpmaif_flow_ctrl_notify(nullptr, DPMAIF_FLOW_TX_FULL, DPMAIF_FLOW_TX, 0);
    ExpectNothingLeft();
}

} // namespace
} // namespace taluvotest
