// The chip's PCI bus driver: module start, probe and remove of the one modem function, and the
// interrupt chain from the ISR through the DPC to each source's owner and the interrupt work item.
#include "pcie_device.h"

#include "IpcContext.h"
#include "IpcPcie.h"
#include "ccci_core.h"
#include "mhccif.h"
#include "pcie_mac.h"
#include "pcie_pm.h"

#define PCIE_TAG "PCIE"

namespace
{

// Both IDs give the device the sleep capability in probe, which the power paths test through bit 0
// of sleep_caps.
constexpr u32 kDeviceGeneric = 0x4D70;
constexpr u32 kDeviceModem = 0x4D75;

// Its handler is the path the DPC takes for a single or line-based interrupt, and its name is what
// the MSI-X table trace prints as the handler of every entry.
const struct mdm_irq_desc g_irq_desc = {"mdm_bus_driver", "mdm_pcie_irq", mdm_pcie_irq_handler};

// The all-zero entry ends the table.
const struct pci_device_id g_id_table[] = {
    {0x14C3, kDeviceModem, 0xFFFFFFFF, 0xFFFFFFFF, 0x0D4000, 0xFFFFFFFF, 0},
    {},
};

// The no-irq resume runs before mdm_pci_pm_resume and gates the MAC output, which
// mdm_pci_irq_restore turns back on.
const struct dev_pm_ops g_pm_ops = {mdm_pci_pm_suspend, mdm_pci_pm_resume, mdm_pci_pm_resume_noirq};

struct pci_driver g_bus_driver = {"mdm_bus_driver", nullptr, &g_pm_ops, g_id_table, mdm_pci_probe, mdm_pci_remove};

// Set only after both ccci_init and the bus registration succeeded, so module exit undoes nothing
// that init did not finish.
bool g_module_started;
// The one probed function: the ISR, DPC and mdm_pci_current reach the record only through it, so
// clearing it in probe_fail, remove or unregister makes them do nothing.
IPC_PCI_DEVICE* g_current;

// Masks a source that has pending status and hands it to its callback; one without a callback stays
// masked until its owner registers and unmasks it (unmasking it with its status still set would storm).
void dispatch_source(struct mdm_pci_dev* dev, u32 source)
{
    // The mask comes before the callback so the source cannot interrupt again while its owner
    // serves it; the owner clears status bit source+24 with mdm_pcie_irq_ack before unmasking.
    mdm_pcie_irq_mask(dev, source, true);
    ccci_dbg(PCIE_TAG, "irq source %u", source);
    if (dev->irq_cb[source] != nullptr)
        dev->irq_cb[source](dev->irq_cb_arg[source]);
    else
        ccci_warn(PCIE_TAG, "irq source %u has no callback, left masked", source);
}

// The group stays masked at the MAC until the work item has read its status and unmasks it; the
// caller queues the work item once for all groups it set.
void dispatch_group(struct mdm_pci_dev* dev, u32 source)
{
    mdm_pcie_mac_irq_mask(dev, source, true);
    mdm_irq_work_set(dev, source == MDM_IRQ_SRC_GROUP0 ? MDM_WORK_GROUP0 : MDM_WORK_GROUP1);
}

void record_low_bit(struct mdm_pci_dev* dev, u32 bit)
{
    // Status is cleared before the bit is recorded, so a new event on that bit after this point
    // raises the interrupt again rather than being lost.
    mdm_pcie_mac_irq_status_clear(dev, bit);
    WdfSpinLockAcquire(dev->irq_lock);
    dev->low_status_bits |= 1u << bit;
    WdfSpinLockRelease(dev->irq_lock);
}

void unmap_resources(struct mdm_pci_dev* dev)
{
    // Pointers are nulled so that remove after probe_fail, or a second call, unmaps nothing twice.
    for (u32 n = 0; n < MDM_MAX_BARS; n++) {
        if (dev->bar_va[n] != nullptr)
            MmUnmapIoSpace(dev->bar_va[n], dev->bar_len[n]);
        dev->bar_va[n] = nullptr;
    }
}

// Undoes a probe that did not finish: the record and every link to it go, so that a later remove
// finds nothing to do.
int probe_fail(IPC_PCI_DEVICE* pdev, struct mdm_pci_dev* dev)
{
    // A non-null pm_lock shows mdm_pci_pm_init got past its lock creation, so its timers may exist
    // and need deleting.
    if (dev->pm_lock != nullptr)
        mdm_pci_pm_deinit(dev);
    if (dev->irq_work != nullptr)
        workitem_destroy(&dev->irq_work);
    if (dev->msix_vectors != nullptr)
        win_free(dev->msix_vectors, MDM_PCI_TAG);
    unmap_resources(dev);
    // Unlinked before the free so mdm_pci_current returns null and a later mdm_pci_remove returns
    // at once.
    pdev->MdmDevice = nullptr;
    pdev->MdmDeviceLink = nullptr;
    g_current = nullptr;
    win_free(dev, MDM_PCI_TAG);
    return -1;
}

NTSTATUS map_memory(struct mdm_pci_dev* dev, u32 n, const CM_PARTIAL_RESOURCE_DESCRIPTOR* desc)
{
    // n counts memory windows in resource order, and each is a 64-bit BAR pair: n=0 is BAR 0/1
    // (the MAC registers), n=1 BAR 2/3, n=2 BAR 4/5.
    PHYSICAL_ADDRESS start = desc->u.Memory.Start;
    auto* va = static_cast<u8*>(MmMapIoSpaceEx(start, desc->u.Memory.Length, PAGE_READWRITE | PAGE_NOCACHE));
    if (va == nullptr) {
        ccci_err(PCIE_TAG, "BAR %u map failed", n * 2);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    dev->bar_va[n] = va;
    dev->bar_pa[n] = static_cast<u64>(start.QuadPart);
    dev->bar_len[n] = desc->u.Memory.Length;
    if (n == 0)
        dev->mac_base = dev->mac = va;
    else if (n == 1)
        dev->bar2_base = va;
    else
        dev->bar4_base = va;
    ccci_info(PCIE_TAG, "BAR %u/%u pa 0x%llx len 0x%x", n * 2, n * 2 + 1, start.QuadPart, desc->u.Memory.Length);
    return STATUS_SUCCESS;
}

NTSTATUS create_interrupt(struct mdm_pci_dev* dev, PCM_PARTIAL_RESOURCE_DESCRIPTOR raw,
                          PCM_PARTIAL_RESOURCE_DESCRIPTOR translated)
{
    IPC_PCI_DEVICE* pdev = dev->pdev;
    // Bounds both dev->irqs and pdev->Interrupts before this interrupt is written at index
    // irq_count.
    if (dev->irq_count >= MDM_PCI_MAX_IRQS) {
        ccci_err(PCIE_TAG, "more than %d interrupts", MDM_PCI_MAX_IRQS);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, mdm_pcie_irq_isr, mdm_pcie_irq_dpc);
    config.InterruptRaw = raw;
    config.InterruptTranslated = translated;
    WDFINTERRUPT irq = nullptr;
    NTSTATUS status = WdfInterruptCreate(pdev->IpcContext->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &irq);
    if (!NT_SUCCESS(status)) {
        ccci_err(PCIE_TAG, "interrupt %d create failed 0x%x", dev->irq_count, status);
        return status;
    }
    pdev->Interrupts[dev->irq_count] = irq;
    dev->irqs[dev->irq_count] = irq;
    dev->irq_info[dev->irq_count].vector = translated->u.Interrupt.Vector;
    // The message number is the interrupt's position among interrupt resources; the DPC uses the
    // same number to index msix_vectors.
    dev->irq_info[dev->irq_count].message = static_cast<u16>(dev->irq_count);
    dev->irq_count++;
    return STATUS_SUCCESS;
}

constexpr u32 kMsixEntrySize = 16; // address low, address high, data, vector control
constexpr u32 kMsixBirMask = 7;

// The window that a BAR indicator names: the modem's three windows are the 64-bit BARs 0/1, 2/3 and
// 4/5. The table or array must lie inside it; none otherwise.
const u8* msix_window(const struct mdm_pci_dev* dev, u32 offset_bir, u32 bytes)
{
    // The BIR is the low three bits, and the rest is the offset: 0x2004 gives BIR 4 and offset
    // 0x2000 in window 2, while an odd BIR names the upper half of a 64-bit BAR and is refused.
    const u32 bir = offset_bir & kMsixBirMask;
    const u64 offset = offset_bir & ~kMsixBirMask;
    if (bir % 2 != 0 || bir / 2 >= MDM_MAX_BARS || dev->bar_va[bir / 2] == nullptr ||
        offset + bytes > dev->bar_len[bir / 2]) {
        ccci_warn(PCIE_TAG, "msix: BAR %u offset 0x%llx (%u bytes) not in a mapped window", bir, offset, bytes);
        return nullptr;
    }
    return dev->bar_va[bir / 2] + offset;
}

// Trace only: the table entries of the device's interrupts, each with the handler it stands for, then
// the pending bits of those entries.
void mdm_pci_dump_msix_table(struct mdm_pci_dev* dev)
{
    const IPC_PCI_DEVICE* pdev = dev->pdev;
    if (pdev->MsixCapOffset == 0) {
        ccci_warn(PCIE_TAG, "msix: no capability read, no table to trace");
        return;
    }
    // The table size is held one less in bits 16 to 26 of the message control word: a field of 7
    // means 8 entries; only the entries of the device's interrupts are traced.
    const u32 table_size = ((pdev->MsixCap[0] >> 16) & 0x7FF) + 1;
    const u32 entries = static_cast<u32>(dev->irq_count) < table_size ? static_cast<u32>(dev->irq_count) : table_size;
    if (entries == 0)
        return;
    if (const u8* table = msix_window(dev, pdev->MsixCap[1], entries * kMsixEntrySize)) {
        for (u32 n = 0; n < entries; n++) {
            const u8* entry = table + n * kMsixEntrySize;
            ccci_dbg(PCIE_TAG, "msix %u: address 0x%08X%08X data 0x%08X control 0x%08X vector %u handler %s", n,
                     win_reg_read(entry, 4), win_reg_read(entry, 0), win_reg_read(entry, 8), win_reg_read(entry, 12),
                     dev->irq_info[n].vector, dev->irq_desc->irq_name);
        }
    }
    // One pending word covers 32 entries: 8 entries need 1 word and 33 need 2.
    const u32 pba_words = (entries + 31) / 32;
    if (const u8* pba = msix_window(dev, pdev->MsixCap[2], pba_words * 4)) {
        for (u32 n = 0; n < pba_words; n++)
            ccci_dbg(PCIE_TAG, "msix pending %u-%u: 0x%08X", n * 32, n * 32 + 31, win_reg_read(pba, n * 4));
    }
}

NTSTATUS mdm_pci_map_resources(struct mdm_pci_dev* dev)
{
    IPC_PCI_DEVICE* pdev = dev->pdev;
    // Counting restarts at zero because create_interrupt appends at irq_count.
    dev->irq_count = 0;
    u32 windows = 0;
    bool message = false;
    const ULONG count = WdfCmResourceListGetCount(pdev->TranslatedResources);
    // The raw and translated lists are walked in step by index; types other than interrupt and
    // memory are skipped, and a failure returns at once, leaving cleanup to probe_fail.
    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = WdfCmResourceListGetDescriptor(pdev->TranslatedResources, i);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(pdev->RawResources, i);
        if (translated == nullptr || raw == nullptr) {
            ccci_err(PCIE_TAG, "resource %u missing", i);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (translated->Type == CmResourceTypeInterrupt) {
            NTSTATUS status = create_interrupt(dev, raw, translated);
            if (!NT_SUCCESS(status))
                return status;
            // Taken from each interrupt in turn, so the mode is that of the last one; a latched
            // interrupt without the message flag counts as line-based.
            message = (translated->Flags & (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE)) ==
                      (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE);
        } else if (translated->Type == CmResourceTypeMemory) {
            if (windows >= MDM_MAX_BARS) {
                ccci_err(PCIE_TAG, "more than %d memory windows", MDM_MAX_BARS);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            NTSTATUS status = map_memory(dev, windows, translated);
            if (!NT_SUCCESS(status))
                return status;
            windows++;
        }
    }
    bool count_ok;
    // Line-based mode needs exactly one interrupt; both modes need exactly MDM_MAX_BARS windows.
    if (message) {
        mdm_pci_dump_msix_table(dev);
        count_ok = dev->irq_count >= 1 && dev->irq_count <= MDM_PCI_MAX_IRQS;
    } else {
        count_ok = dev->irq_count == 1;
    }
    if (pdev->MessageSignalled != static_cast<ULONG>(message))
        ccci_info(PCIE_TAG, "interrupt mode %u -> %u", pdev->MessageSignalled, message);
    pdev->MessageSignalled = message;
    if (!count_ok || windows != MDM_MAX_BARS) {
        ccci_err(PCIE_TAG, "resources: %d interrupts, %u windows", dev->irq_count, windows);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

void mdm_pci_irq_table_init(struct mdm_pci_dev* dev)
{
    // Cleared before mhccif_init and before ccci_md_init, which can register callbacks and
    // doorbell handlers.
    for (u32 n = 0; n < MDM_IRQ_SOURCES; n++) {
        dev->irq_cb[n] = nullptr;
        dev->irq_cb_arg[n] = nullptr;
    }
    for (u32 n = 0; n < MDM_DB_SLOTS; n++) {
        dev->db_cb[n] = nullptr;
        dev->db_cb_arg[n] = nullptr;
        dev->db_mask[n] = 0;
    }
    mhccif_init(dev);
}

bool is_power_of_two(u32 n)
{
    // n & (n-1) clears the lowest set bit: 8&7 is 0, so true; 6&5 is 4, so false; zero is excluded
    // first.
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

struct pci_driver* mdm_pcie_bus_driver(void)
{
    return &g_bus_driver;
}

struct mdm_pci_dev* mdm_pci_current(void)
{
    return g_current != nullptr ? g_current->MdmDevice : nullptr;
}

int mdm_pcie_register_bus_driver(void)
{
    return pci_register_driver(&g_bus_driver, MDM_PCI_TAG);
}

void mdm_pcie_unregister_bus_driver(void)
{
    pci_unregister_driver(&g_bus_driver, MDM_PCI_TAG);
    // The record is left for mdm_pci_remove to free; only the global link to it is dropped.
    if (g_current != nullptr) {
        ccci_info(PCIE_TAG, "current PCI device forgotten");
        g_current = nullptr;
    }
}

int mdm_pcie_module_init(void)
{
    g_module_started = false;
    // Each failure undoes the steps before it and returns that code, leaving g_module_started
    // false.
    int ret = ccci_init();
    if (ret != 0) {
        ccci_err(PCIE_TAG, "ccci_init failed %d", ret);
        ccci_uninit();
        return ret;
    }
    ret = mdm_pcie_register_bus_driver();
    if (ret != 0) {
        ccci_err(PCIE_TAG, "bus driver registration failed %d", ret);
        mdm_pcie_unregister_bus_driver();
        ccci_uninit();
        return ret;
    }
    g_module_started = true;
    return 0;
}

void mdm_pcie_module_exit(void)
{
    if (!g_module_started)
        return;
    mdm_pcie_unregister_bus_driver();
    ccci_uninit();
    g_module_started = false;
}

int mdm_pci_msix_vectors_setup(struct mdm_pci_dev* dev, u32 count)
{
    // A zero count only undoes an earlier subset setting on the MAC.
    if (count == 0) {
        if (dev->msix_subset) {
            mdm_pcie_mac_msix_vector_count_set(dev->mac, 0);
            dev->msix_subset = 0;
        }
        return 0;
    }
    // Accepted counts are powers of two from 2 through MDM_PCI_MAX_IRQS, for a device that has
    // interrupts.
    if (count == 1 || count > MDM_PCI_MAX_IRQS || !is_power_of_two(count)) {
        ccci_err(PCIE_TAG, "msix vector count %u refused", count);
        return 1;
    }
    if (dev->irq_count <= 0) {
        ccci_err(PCIE_TAG, "msix vectors without interrupts");
        return 1;
    }
    dev->msix_vectors = ccci_irq_work_alloc(count);
    if (dev->msix_vectors == nullptr) {
        ccci_err(PCIE_TAG, "msix vector records: no memory");
        return 1;
    }
    // Each record points back at the device, which mdm_pcie_msix_vector_dispatch reads through
    // vec->dev.
    for (u32 n = 0; n < count; n++)
        dev->msix_vectors[n].dev = dev;
    // The MAC is told the count only when it is below the maximum; msix_subset records this so the
    // DPC does not narrow each vector to its own bit and mdm_pci_irq_restore programs the count
    // again after a resume.
    if (count < MDM_PCI_MAX_IRQS) {
        mdm_pcie_mac_msix_vector_count_set(dev->mac, count);
        dev->msix_subset = 1;
    }
    return 0;
}

int mdm_pci_probe(IPC_PCI_DEVICE* pdev, const struct pci_device_id* id)
{
    auto* dev = static_cast<struct mdm_pci_dev*>(win_zalloc(sizeof(struct mdm_pci_dev), 0, MDM_PCI_TAG));
    if (dev == nullptr) {
        ccci_err(PCIE_TAG, "probe: no memory");
        return -1;
    }
    dev->irq_desc = &g_irq_desc;
    // The links and g_current are set before anything can fail, so that probe_fail has them all to
    // undo.
    pdev->MdmDevice = dev;
    pdev->PowerState = IPC_PCI_POWER_D0;
    dev->pdev = pdev;
    pdev->MdmDeviceLink = dev;
    g_current = pdev;
    dev->sleep_caps = (id->device == kDeviceGeneric || id->device == kDeviceModem) ? 1 : 0;

    if (!NT_SUCCESS(mdm_pci_map_resources(dev)))
        return probe_fail(pdev, dev);
    // The power-management init writes MAC registers, so it must follow the mapping of window 0.
    if (mdm_pci_pm_init(dev) != 0)
        return probe_fail(pdev, dev);
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &dev->irq_lock))) {
        ccci_err(PCIE_TAG, "probe: irq lock");
        return probe_fail(pdev, dev);
    }
    // The MAC output stays off while vectors, masks and tables are set, and goes on only once they
    // are complete.
    mdm_pcie_mac_irq_global(dev->mac, false);
    if (pdev->MessageSignalled) {
        // The MAC is told the vector count so that no status bit is left without a message.
        const u32 vectors = is_power_of_two(static_cast<u32>(dev->irq_count)) && dev->irq_count >= 2
                                ? static_cast<u32>(dev->irq_count)
                                : MDM_PCI_MAX_IRQS;
        if (dev->irq_count > 1 && mdm_pci_msix_vectors_setup(dev, vectors) != 0) {
            ccci_err(PCIE_TAG, "probe: msix vectors");
            return probe_fail(pdev, dev);
        }
        // Each source from 0 through MDM_IRQ_SRC_RGU has its status bit at source+24, the same
        // offset the vector dispatch subtracts.
        for (u32 source = 0; source < MDM_IRQ_SRC_RGU + 1; source++)
            mac_write(dev->mac, MAC_MSIX_MASK, 1u << (source + 24));
    }
    mdm_pcie_mac_atr_init(pdev);
    dev->md_reg_base = MDM_MD_REG_ADDR;
    // The modem register address is reached inside the BAR 2 window as an offset from atr_base, so
    // this step follows the ATR setup.
    dev->md_reg_va = dev->bar2_base - dev->atr_base + MDM_MD_REG_ADDR;
    mdm_pci_irq_table_init(dev);
    if (!NT_SUCCESS(workitem_init(&dev->irq_work, mdm_pcie_irq_work, dev, 0))) {
        ccci_err(PCIE_TAG, "probe: irq work");
        return probe_fail(pdev, dev);
    }
    if (ccci_md_init(dev) != 0) {
        ccci_err(PCIE_TAG, "probe: ccci_md_init failed");
        return probe_fail(pdev, dev);
    }
    if (dev->irq_count > 1) {
        mdm_pcie_irq_mask(dev, MDM_IRQ_SRC_MHCCIF, false);
    } else {
        mdm_pcie_mac_legacy_enable(dev->mac, false);
        // One message-signalled interrupt masks through the MSI-X set: the doorbells need their unmask.
        if (pdev->MessageSignalled)
            mdm_pcie_irq_mask(dev, MDM_IRQ_SRC_MHCCIF, false);
    }
    mdm_pcie_mac_irq_global(dev->mac, true);
    // Orders every setup write before probe_done reads as 1.
    KeMemoryBarrier();
    dev->probe_done = 1;
    return 0;
}

void mdm_pci_remove(IPC_PCI_DEVICE* pdev)
{
    // A probe that failed left MdmDevice null, so nothing is undone twice.
    if (pdev == nullptr || pdev->MdmDevice == nullptr)
        return;
    struct mdm_pci_dev* dev = pdev->MdmDevice;
    const KIRQL irql = KeGetCurrentIrql();
    // The removal event stays set, since it is a notification event, so every wait on it returns
    // from then on.
    KeSetEvent(&dev->ev_removal, 0, FALSE);
    // Gives the handshake's timers, which wait on the removal event, time to see it.
    if (irql == PASSIVE_LEVEL)
        msleep(20);
    // The reset source is masked before the modem layer goes, so its callback is not run during
    // teardown.
    mdm_pcie_irq_mask(dev, MDM_IRQ_SRC_RGU, true);
    ccci_md_uninit(dev);
    mdm_pci_pm_deinit(dev);
    mhccif_exit(dev);
    if (dev->msix_vectors != nullptr) {
        win_free(dev->msix_vectors, MDM_PCI_TAG);
        dev->msix_vectors = nullptr;
    }
    // The work item holds the record in its context: it is flushed and goes with it.
    if (irql == PASSIVE_LEVEL)
        workitem_destroy(&dev->irq_work);
    else
        ccci_err(PCIE_TAG, "workitem is not allowed in IRQL[%d]\n", irql);
    unmap_resources(dev);
    pdev->MdmDevice = nullptr;
    pdev->MdmDeviceLink = nullptr;
    if (g_current == pdev)
        g_current = nullptr;
    win_free(dev, MDM_PCI_TAG);
}

// ---------------------------------------------------------------------------------------------
// Interrupt-source registry.

int mdm_pcie_register_irq_callback(struct mdm_pci_dev* dev, u32 source, mdm_irq_cb cb, void* arg)
{
    if (dev == nullptr || source >= MDM_IRQ_SOURCES) {
        ccci_err(PCIE_TAG, "irq callback for source %u refused", source);
        return -1;
    }
    // No callback clears the source's: its owner is going away.
    dev->irq_cb[source] = cb;
    // The argument is dropped with the callback so a stale pointer is never passed.
    dev->irq_cb_arg[source] = cb != nullptr ? arg : nullptr;
    return 0;
}

int mdm_pcie_irq_mask(struct mdm_pci_dev* dev, u32 source, bool mask)
{
    if (dev == nullptr || source >= MDM_IRQ_SOURCES) {
        ccci_err(PCIE_TAG, "irq mask of source %u refused", source);
        return -1;
    }
    mdm_pcie_mac_irq_mask(dev, source, mask);
    // The barrier orders the mask write before whatever the caller does next, such as reading
    // status.
    KeMemoryBarrier();
    return 0;
}

int mdm_pcie_irq_ack(struct mdm_pci_dev* dev, u32 source)
{
    if (dev == nullptr || source >= MDM_IRQ_SOURCES) {
        ccci_err(PCIE_TAG, "irq ack of source %u refused", source);
        return -1;
    }
    // A source's status bit sits 24 above its number: source 2 clears bit 26.
    mdm_pcie_mac_irq_status_clear(dev, source + 24);
    KeMemoryBarrier();
    return 0;
}

int mdm_pcie_register_doorbell_handler(struct mdm_pci_dev* dev, u32 slot, u32 bits, mdm_db_cb cb, void* arg)
{
    // The doorbell source's own number cannot be a slot; a slot may be registered again, which
    // replaces its bits.
    if (dev == nullptr || slot >= MDM_DB_SLOTS || slot == MDM_IRQ_SRC_MHCCIF || bits == 0 || cb == nullptr) {
        ccci_err(PCIE_TAG, "doorbell handler slot %u bits 0x%x refused", slot, bits);
        return -1;
    }
    // Bits must be disjoint across slots: slot 1 asking 0x3 while slot 2 holds 0x2 is refused.
    for (u32 other = 0; other < MDM_DB_SLOTS; other++) {
        if (other != slot && (dev->db_mask[other] & bits) != 0) {
            ccci_err(PCIE_TAG, "doorbell slot %u bits 0x%x overlap slot %u bits 0x%x", slot, bits, other,
                     dev->db_mask[other]);
            return -1;
        }
    }
    dev->db_cb[slot] = cb;
    dev->db_mask[slot] = bits;
    dev->db_cb_arg[slot] = arg;
    return 0;
}

int mdm_pcie_register_pm_notify(struct mdm_pci_dev* dev, mdm_pm_notify_cb cb, void* arg)
{
    if (dev == nullptr || cb == nullptr) {
        ccci_err(PCIE_TAG, "pm notify refused");
        return -1;
    }
    dev->pm_notify = cb;
    dev->pm_notify_arg = arg;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Interrupt chain.

BOOLEAN mdm_pcie_irq_isr(WDFINTERRUPT Interrupt, ULONG MessageID)
{
    // A level-triggered line stays asserted until the DPC has served the MAC: gate the MAC's output
    // here so that the line drops (the DPC's handler enables it again).
    struct mdm_pci_dev* dev = mdm_pci_current();
    // Message-signalled interrupts are edge events, so their output is left on; the interrupt is
    // always claimed and the work goes to the DPC.
    if (dev != nullptr && !dev->pdev->MessageSignalled)
        mdm_pcie_mac_irq_global(dev->mac, false);
    WdfInterruptQueueDpcForIsr(Interrupt);
    ccci_dbg(PCIE_TAG, "isr message %u cpu %u", MessageID, KeGetCurrentProcessorNumber());
    return TRUE;
}

void mdm_pcie_irq_dpc(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject)
{
    (void)AssociatedObject;
    struct mdm_pci_dev* dev = mdm_pci_current();
    if (dev == nullptr)
        return;
    // A line, a single message or no vector records means everything goes through the shared
    // handler; otherwise the message number chooses the vector record, and a number past irq_count
    // is ignored.
    if (!dev->pdev->MessageSignalled || dev->irq_count == 1 || dev->msix_vectors == nullptr) {
        mdm_pcie_irq_handler(0, dev);
        return;
    }
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(Interrupt, &info);
    if (info.MessageNumber < static_cast<ULONG>(dev->irq_count))
        mdm_pcie_msix_vector_dispatch(&dev->msix_vectors[info.MessageNumber]);
}

BOOLEAN mdm_pcie_msix_vector_dispatch(struct msix_vector* vec)
{
    struct mdm_pci_dev* dev = vec->dev;
    if (dev->irq_count <= 0)
        return FALSE;
    const u32 count = static_cast<u32>(dev->irq_count);
    const u32 pending = mdm_pcie_mac_msix_pending(dev->mac);
    u32 mine = 0;
    // A vector takes every pending bit equal to its number modulo the count: vector 1 of 4 takes
    // bits 1, 5, 9 up to 29.
    for (u32 bit = vec->vector % count; bit < 32; bit += count)
        mine |= pending & (1u << bit);
    // When the MAC was not told a smaller count, each vector keeps only its own bit.
    if (!dev->msix_subset && count < MDM_PCI_MAX_IRQS)
        mine &= 1u << vec->vector;
    if (mine == 0) {
        ccci_dbg(PCIE_TAG, "vector %u: nothing pending (0x%x)", vec->vector, pending);
        return FALSE;
    }
    // The vector's table entry is masked while its bits are served and unmasked after.
    mdm_pci_mac_msix_desc_mask_irq(dev->pdev, vec->vector, true);
    bool group = false;
    for (u32 bit = 0; bit < 32; bit++) {
        if ((mine & (1u << bit)) == 0)
            continue;
        // Bits 24 to 31 are sources, 16 to 19 group 0, 20 to 23 group 1, 8 to 15 are only traced,
        // and 0 to 7 are recorded.
        if (bit >= 24) {
            dispatch_source(dev, bit - 24);
        } else if (bit >= 16) {
            mac_write(dev->mac, MAC_MSIX_MASK, 1u << bit);
            mdm_irq_work_set(dev, bit < 20 ? MDM_WORK_GROUP0 : MDM_WORK_GROUP1);
            group = true;
        } else if (bit >= 8) {
            ccci_dbg(PCIE_TAG, "status bit %u", bit);
        } else {
            record_low_bit(dev, bit);
        }
    }
    if (group)
        mdm_pcie_irq_work_queue(dev);
    mdm_pci_mac_msix_desc_mask_irq(dev->pdev, vec->vector, false);
    return TRUE;
}

BOOLEAN mdm_pcie_irq_handler(int irq, struct mdm_pci_dev* dev)
{
    (void)irq;
    // The output stays off while status is read and served, and goes back on at the end; this also
    // ends the gating that the ISR did for a level-triggered line.
    mdm_pcie_mac_irq_global(dev->mac, false);
    u32 sources = 0;
    const bool pending = mdm_pcie_mac_irq_status(dev->mac, &sources) != 0;
    if (pending) {
        // In this mode only the low byte, both set and enabled, is served, and the sources and
        // groups wait.
        if (mac_read(dev->mac, MAC_LEGACY_ONLY_LOW) != 0) {
            const u32 low = mac_read(dev->mac, MAC_LEGACY_STATUS) & mac_read(dev->mac, MAC_LEGACY_ENABLE) & 0xFF;
            for (u32 bit = 0; bit < 8; bit++)
                if (low & (1u << bit))
                    record_low_bit(dev, bit);
        } else {
            for (u32 source = 0; source < MDM_IRQ_SOURCES; source++)
                if (sources & (1u << source))
                    dispatch_source(dev, source);
            bool group = false;
            for (u32 source = MDM_IRQ_SRC_GROUP0; source <= MDM_IRQ_SRC_GROUP1; source++) {
                if (sources & (1u << source)) {
                    dispatch_group(dev, source);
                    group = true;
                }
            }
            // Queued once, after both groups have their work bits, so one run serves both.
            if (group)
                mdm_pcie_irq_work_queue(dev);
        }
    }
    KeMemoryBarrier();
    mdm_pcie_mac_irq_global(dev->mac, true);
    return pending;
}

void mdm_pcie_irq_work_queue(struct mdm_pci_dev* dev)
{
    // Only the caller that sets the queued bit first enqueues, so at most one run is pending until
    // the work item clears it.
    const LONG64 old = InterlockedOr64(&dev->irq_work_bits, 1ll << MDM_WORK_QUEUED);
    if ((old & (1ll << MDM_WORK_QUEUED)) == 0)
        WdfWorkItemEnqueue(dev->irq_work);
}

void mdm_pcie_irq_work(WDFWORKITEM WorkItem)
{
    auto* dev = static_cast<struct mdm_pci_dev*>(WdfObjectGet_WWAN_OBJ_CONTEXT(WorkItem)->data);
    if (mdm_irq_work_test(dev, MDM_WORK_DOORBELL))
        mdm_pcie_doorbell_service(dev);
    constexpr u32 kGroups[2][2] = {{MDM_WORK_GROUP0, MDM_IRQ_SRC_GROUP0}, {MDM_WORK_GROUP1, MDM_IRQ_SRC_GROUP1}};
    for (const auto& group : kGroups) {
        if (!mdm_irq_work_test(dev, group[0]))
            continue;
        // Status is read with a control argument of 0 and the call is repeated with 1 before the
        // group's work bit is cleared and the group is unmasked.
        const u32 bits = mdm_pcie_mac_group_ctrl(dev, group[1], 0);
        mdm_pcie_mac_group_ctrl(dev, group[1], 1);
        ccci_dbg(PCIE_TAG, "group %u status 0x%x", group[1], bits);
        mdm_irq_work_clear(dev, group[0]);
        mdm_pcie_mac_irq_mask(dev, group[1], false);
        KeMemoryBarrier();
    }
    KeMemoryBarrier();
    mdm_irq_work_clear(dev, MDM_WORK_QUEUED);
    // Work that the DPC asked for while this run was past its step is run again.
    constexpr LONG64 kPending = (1ll << MDM_WORK_DOORBELL) | (1ll << MDM_WORK_GROUP0) | (1ll << MDM_WORK_GROUP1);
    // For example, a DPC that sets GROUP0 after the loop passed it saw the queued bit still set
    // and did not enqueue; this check runs the work again.
    if ((ReadNoFence64(&dev->irq_work_bits) & kPending) != 0)
        mdm_pcie_irq_work_queue(dev);
}
