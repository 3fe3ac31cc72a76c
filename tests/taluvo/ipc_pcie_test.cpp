// The PCI device record built against the simulated modem and its root port, the failures of the
// build, the link-power settings as registers before and after, the bounded capability walks and the
// SMBIOS walk.
#include <gtest/gtest.h>

#include <host/dma.h>
#include <host/smbios.h>
#include <host/trace.h>

#include <wdmguid.h>

#include <functional>
#include <vector>

#include "IpcContext.h"
#include "IpcPcie.h"
#include "device_fixture.h"
#include "sim/modem/modem.h"
#include "sim/pci/pnp.h"

namespace
{

// The same pool tag is passed to pci_register_driver, PcieCreateDevice and PcieDeleteDevice, so
// the record is created and deleted under one tag.
constexpr ULONG kTag = 0x6D544B50; // 'PKTm'
// The tests locate the modem's and the root port's PCI Express capability by this ID. LinkCtl sits
// at +0x10 from it and DevCtl2 at +0x28.
constexpr UCHAR kCapPciExpress = 0x10;
// These are the extended capability IDs for the AER, LTR and L1SS headers. The record stores each
// header plus a fixed step: L1SS Ctl1 at +8, L1SS Ctl2 at +12, the LTR latency register at +4, and
// AER at +0.
constexpr USHORT kExtAer = 0x01, kExtLtr = 0x18, kExtL1ss = 0x1E;

// The single ID entry names vendor 0x14C3 and device 0x4D75, which match the simulated function.
// The first information-failure case rewrites the device ID to 0x4D70, so that the lookup finds no
// match.
const struct pci_device_id kIds[] = {{0x14C3, 0x4D75, 0xFFFFFFFF, 0xFFFFFFFF, 0x0D4000, 0xFFFFFFFF, 0}};

// Faults the bus shows the driver: interfaces it refuses and configuration reads that come back short.
struct Faults {
    // When set, the query for the standard bus interface is refused with STATUS_NOT_SUPPORTED
    // before it reaches the simulated function.
    bool noBus = false;
    // When set, the query for the root-port interface is refused in the same way, so no root-port
    // reference is ever taken.
    bool noRoot = false;
    // When set, each modem configuration read made through the wrapped bus interface reports one
    // byte fewer than was moved.
    bool shortModemRead = false;
    // When set, each root-port configuration read made through the wrapped interface reports one
    // byte fewer than was moved.
    bool shortRootRead = false;
};
// These settings are global because the read wrappers are plain function pointers and cannot
// capture state. BusDevice resets them for every device, and a test may set them afterwards.
Faults g_faults;
// This holds the simulated function's own GetBusData, saved when the bus interface is handed out
// so that ShortGetBusData can forward to it.
PGET_SET_DEVICE_DATA g_getBusData;
// This holds the simulated root port's own ReadConfigSpace, saved the same way for ShortReadRoot.
PPCI_EXPRESS_ROOT_PORT_READ_CONFIG_SPACE g_readRoot;

// The wrapper forwards the read, then trims the reported count when shortModemRead is set. For
// example, a 4-byte read is reported as 3. A count of 0 is returned unchanged, so the count never
// wraps below zero.
ULONG ShortGetBusData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length)
{
    ULONG moved = g_getBusData(context, space, buffer, offset, length);
    return g_faults.shortModemRead && moved > 0 ? moved - 1 : moved;
}

// This is the root-port counterpart of ShortGetBusData. It forwards the read and reports one byte
// less while shortRootRead is set, and it passes 0 through unchanged.
ULONG ShortReadRoot(PVOID context, PVOID buffer, ULONG offset, ULONG length)
{
    ULONG moved = g_readRoot(context, buffer, offset, length);
    return g_faults.shortRootRead && moved > 0 ? moved - 1 : moved;
}

// The fixture puts a simulated modem board behind the device and wraps its interface queries so
// that faults can be injected. It attaches an IPC_CONTEXT in SetUp, and in TearDown it checks that
// every interface reference taken from the function was released.
class IpcPcie : public taluvotest::DeviceTest
{
  protected:
    // With the default configuration the board uses MSI-X messages, while IpcPcieLine passes a
    // level-triggered configuration.
    explicit IpcPcie(const sim::modem::ModemConfig& config = {}) : board_(config) {}

    host::PnpBusDevice BusDevice() override
    {
        // Each new device starts with no faults, so a test's own settings made after this point
        // are the only ones in force.
        g_faults = {};
        host::PnpBusDevice device = sim::pci::PnpDevice(board_.function, u"PCI\\VEN_14C3&DEV_4D75\\0");
        auto query = device.queryInterface;
        // The query is intercepted so that refusals happen before forwarding, which means a
        // refused interface leaves no reference on the function. On success, the read pointer in
        // the interface returned to the driver is swapped for the trimming wrapper.
        device.queryInterface = [query](const GUID& guid, USHORT size, USHORT version, PINTERFACE iface) {
            bool bus = IsEqualGUID(guid, GUID_BUS_INTERFACE_STANDARD);
            bool root = IsEqualGUID(guid, GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE);
            if ((bus && g_faults.noBus) || (root && g_faults.noRoot))
                return STATUS_NOT_SUPPORTED;
            NTSTATUS status = query(guid, size, version, iface);
            if (NT_SUCCESS(status) && bus) {
                // The iface buffer was filled by the standard bus query, so it is treated as
                // BUS_INTERFACE_STANDARD.
                auto* standard = reinterpret_cast<PBUS_INTERFACE_STANDARD>(iface);
                g_getBusData = standard->GetBusData;
                standard->GetBusData = ShortGetBusData;
            } else if (NT_SUCCESS(status) && root) {
                auto* port = reinterpret_cast<PPCI_EXPRESS_ROOT_PORT_INTERFACE>(iface);
                g_readRoot = port->ReadConfigSpace;
                port->ReadConfigSpace = ShortReadRoot;
            }
            return status;
        };
        return device;
    }

    void SetUp() override
    {
        DeviceTest::SetUp();
        WDF_OBJECT_ATTRIBUTES attributes;
        // The IPC_CONTEXT is allocated as a WDF context on the device object, so it lives as long
        // as the device.
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IPC_CONTEXT);
        PVOID context = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, WdfObjectAllocateContext(Device(), &attributes, &context));
        context_ = static_cast<IPC_CONTEXT*>(context);
        // The add reads the context, and the tests compare context_->PciDevice and
        // device->IpcContext against this pointer.
        context_->Device = Device();
        driver_.name = "mdm_bus_driver";
        driver_.id_table = kIds;
        // The probe does nothing and returns 0. The add test only checks that its pointer is
        // copied into context_->Probe.
        driver_.probe = [](IPC_PCI_DEVICE*, const struct pci_device_id*) { return 0; };
        // The trace buffer is cleared so that TraceFind counts only lines written by the current
        // test.
        host::TraceClear();
    }

    void TearDown() override
    {
        // The record is deleted before the device is torn down. The reference check afterwards
        // then shows whether the record's interfaces were all given back.
        PcieDeleteDevice(driver_.dev, kTag);
        DeviceTest::TearDown();
        EXPECT_EQ(0, board_.function.InterfaceReferences());
    }

    PIPC_PCI_DEVICE Add()
    {
        // Registration must return 0. It leaves the record it built in driver_.dev.
        EXPECT_EQ(0, pci_register_driver(&driver_, kTag));
        return driver_.dev;
    }

    // Peeks read the simulated spaces directly, bypassing the driver's interfaces and the trimming
    // wrappers, so they show the real register contents.
    ULONG Modem(ULONG offset, ULONG width) const { return board_.function.PeekConfig(offset, width); }
    ULONG Root(ULONG offset, ULONG width) const { return board_.function.Port().PeekConfig(offset, width); }

    sim::modem::Board board_;
    IPC_CONTEXT* context_ = nullptr;
    struct pci_driver driver_ = {};
};

TEST_F(IpcPcie, AddBuildsTheRecordFromBothConfigurationSpaces)
{
    sim::pci::RootPort& port = board_.function.Port();
    ULONG rootAer = port.ExtendedCapabilityOffset(kExtAer);
    // rootAt108 is saved so the test can show that 0x108 is untouched, meaning the add wrote the
    // root's AER register at the walked offset rather than at a fixed one.
    ASSERT_NE(0x100u, rootAer); // the root's error mask must not land at a fixed offset
    ULONG rootAt108 = Root(0x108, 4);

    PIPC_PCI_DEVICE device = Add();
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(device, context_->PciDevice);
    EXPECT_EQ(context_, device->IpcContext);
    EXPECT_EQ(driver_.probe, context_->Probe);
    EXPECT_EQ(kIds, device->IdTable);
    EXPECT_STREQ("IPC", device->name);
    EXPECT_EQ(0x10001, device->devt);
    EXPECT_NE(nullptr, device->DmaEnabler);
    // Its adapters serve version 3 of the DMA operations; the add fetched both.
    EXPECT_EQ(3u, host::DmaAdapterVersion(
                      WdfDmaEnablerWdmGetDmaAdapter(device->DmaEnabler, WdfDmaDirectionReadFromDevice)));
    // Exactly one trace line means the adapters were fetched once during the add.
    EXPECT_EQ(1u, host::TraceFind("DMA adapters: read").size());
    EXPECT_EQ(0x14C3u, device->VendorId);
    EXPECT_EQ(0x4D75u, device->DeviceId);
    // The subsystem ID is taken from offset 0x2E of the modem's own space.
    EXPECT_EQ(Modem(0x2E, 2), device->SubsystemId);

    ULONG pcie = board_.function.CapabilityOffset(kCapPciExpress);
    EXPECT_EQ(pcie + 0x10, device->LinkCtlOffset);
    EXPECT_EQ(pcie + 0x28, device->DevCtl2Offset);
    EXPECT_EQ(board_.function.ExtendedCapabilityOffset(kExtL1ss) + 8u, device->L1ssCtl1Offset);
    EXPECT_EQ(board_.function.ExtendedCapabilityOffset(kExtL1ss) + 12u, device->L1ssCtl2Offset);
    EXPECT_EQ(board_.function.ExtendedCapabilityOffset(kExtLtr) + 4u, device->LtrLatencyOffset);
    EXPECT_EQ(board_.function.ExtendedCapabilityOffset(kExtAer), device->AerOffset);
    EXPECT_EQ(1u, device->MessageSignalled);
    EXPECT_NE(0u, device->MsixCapOffset);
    EXPECT_NE(nullptr, device->MsixTableInterface.Context);
    EXPECT_NE(0u, device->MsiCapOffset);

    EXPECT_EQ(port.CapabilityOffset(kCapPciExpress) + 0x10u, device->RootLinkCtlOffset);
    EXPECT_EQ(port.ExtendedCapabilityOffset(kExtL1ss) + 8u, device->RootL1ssCtl1Offset);
    EXPECT_EQ(3u, device->RootAspmSupport);
    EXPECT_EQ(0xFu, device->RootL1ssSupport);
    EXPECT_EQ(1u, device->RootLtrSupported);
    EXPECT_EQ(rootAer, device->RootAerOffset);
    // After the add, the root's AER register at walked offset +8 is expected to hold 0x00100000.
    EXPECT_EQ(0x00100000u, Root(rootAer + 8, 4));
    EXPECT_EQ(rootAt108, Root(0x108, 4));

    // The modem's AER registers are traced from the modem's own capability.
    board_.function.PokeConfig(device->AerOffset + 4, 4, 0x00104000);
    // The check traces the value poked at the modem's AER +4, which shows it reads at
    // device->AerOffset in the modem's space.
    PcieAerCapCheck(device);
    EXPECT_FALSE(host::TraceFind("modem AER +0x04: 0x00104000").empty());
}

// The modem on a level-triggered line instead of MSI-X messages.
class IpcPcieLine : public IpcPcie
{
  protected:
    IpcPcieLine() : IpcPcie(LineConfig()) {}

    static sim::modem::ModemConfig LineConfig()
    {
        sim::modem::ModemConfig config;
        // A line-interrupt configuration makes the simulated function offer no MSI-X messages. The
        // add must then record none and open no MSI-X table interface.
        config.interrupts = sim::pci::InterruptMode::Line;
        return config;
    }
};

TEST_F(IpcPcieLine, NoMessagesNoMsixTableInterface)
{
    PIPC_PCI_DEVICE device = Add();
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(0u, device->MessageSignalled);
    EXPECT_EQ(0u, device->MsixTable);
    EXPECT_EQ(nullptr, device->MsixTableInterface.Context);
}

// In each case, prepare (which may be null) edits the modem's space, faults is installed just
// before the read, and status is the result GetDeviceInformation must return.
struct InformationCase {
    const char* name;
    std::function<void(sim::pci::Function&)> prepare;
    Faults faults;
    NTSTATUS status;
};

TEST_F(IpcPcie, DeviceInformationFailures)
{
    const InformationCase cases[] = {
        {"device 0x4D70", [](sim::pci::Function& f) { f.PokeConfig(0x02, 2, 0x4D70); }, {}, STATUS_DEVICE_DOES_NOT_EXIST},
        {"no bus interface", nullptr, {.noBus = true}, STATUS_UNSUCCESSFUL},
        {"short modem read", nullptr, {.shortModemRead = true}, STATUS_INVALID_DEVICE_REQUEST},
        {"no root port interface", nullptr, {.noRoot = true}, STATUS_NOT_SUPPORTED},
        {"short root read", nullptr, {.shortRootRead = true}, STATUS_SUCCESS},
    };
    // The real device ID is saved so that it can be restored after each case, because the first
    // case overwrites it.
    ULONG device = Modem(0x02, 2);
    for (const InformationCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare(board_.function);
        g_faults = c.faults;
        // Each case builds a fresh record by hand instead of calling Add. Only the ID table and
        // the context are filled in before the information read.
        PIPC_PCI_DEVICE record = PcieCreateDevice(kTag);
        ASSERT_NE(nullptr, record);
        record->IdTable = kIds;
        record->IpcContext = context_;
        EXPECT_EQ(c.status, PcieGetDeviceInformation(record));
        EXPECT_EQ(0u, record->RootAspmSupport); // nothing of the root port without its space
        PcieDeleteDevice(record, kTag);
        // Restoring the ID keeps the 0x4D70 change from leaking into later cases.
        board_.function.PokeConfig(0x02, 2, device);
    }
}

TEST_F(IpcPcie, RootPortQueryFailureFailsTheAdd)
{
    // The fault is set after BusDevice has reset the faults, so only the root-port query is
    // refused.
    g_faults.noRoot = true;
    EXPECT_EQ(-1, pci_register_driver(&driver_, kTag));
    ASSERT_NE(nullptr, driver_.dev);
    // The add returns -1 but still leaves a record. That record holds no root-port context and no
    // DMA enabler.
    EXPECT_EQ(nullptr, driver_.dev->RootPortInterface.Context);
    EXPECT_EQ(nullptr, driver_.dev->DmaEnabler);
}

// A register of the modem or the root port, its value before a link-power pass, the root port's ASPM
// support, and the value the pass leaves.
struct PowerCase {
    const char* name;
    bool root;
    // Offsets are pointers to record members, so each case reads wherever the add's walk placed
    // that register.
    ULONG IPC_PCI_DEVICE::* offset;
    ULONG width;
    // This value is written into RootAspmSupport before the pass, which lets one device stand in
    // for roots with different ASPM support.
    USHORT aspmSupport;
    ULONG before;
    ULONG after;
};

TEST_F(IpcPcie, LinkPowerSettings)
{
    // The cases run in order on one device, and each case rewrites only its own register. For
    // example, with support 3, LinkCtl 0x0003 becomes 0x0143 while 0x0143 stays as it is, so the
    // pass adds the 0x0140 bits and keeps those already set.
    const PowerCase cases[] = {
        {"LinkCtl from 0", false, &IPC_PCI_DEVICE::LinkCtlOffset, 2, 2, 0x0000, 0x0142},
        {"LinkCtl kept", false, &IPC_PCI_DEVICE::LinkCtlOffset, 2, 3, 0x0143, 0x0143},
        {"LinkCtl without clock PM", false, &IPC_PCI_DEVICE::LinkCtlOffset, 2, 3, 0x0003, 0x0143},
        {"root LinkCtl", true, &IPC_PCI_DEVICE::RootLinkCtlOffset, 2, 2, 0x0001, 0x0042},
        {"L1SS Ctl1 from 0", false, &IPC_PCI_DEVICE::L1ssCtl1Offset, 4, 3, 0x00000000, 0x405E000F},
        {"L1SS Ctl1 with a threshold", false, &IPC_PCI_DEVICE::L1ssCtl1Offset, 4, 3, 0x60A00003, 0x60A0000F},
        {"L1SS Ctl1 without L1", false, &IPC_PCI_DEVICE::L1ssCtl1Offset, 4, 1, 0x00000000, 0x00000000},
        {"L1SS Ctl2 0x28", false, &IPC_PCI_DEVICE::L1ssCtl2Offset, 4, 3, 0x28, 0xB0},
        {"L1SS Ctl2 0x50", false, &IPC_PCI_DEVICE::L1ssCtl2Offset, 4, 3, 0x50, 0x50},
        {"L1SS Ctl2 from 0", false, &IPC_PCI_DEVICE::L1ssCtl2Offset, 4, 3, 0x00, 0xB0},
        {"LTR from 0", false, &IPC_PCI_DEVICE::LtrLatencyOffset, 4, 3, 0x00000000, 0x10031003},
        {"LTR kept", false, &IPC_PCI_DEVICE::LtrLatencyOffset, 4, 3, 0x10031003, 0x10031003},
        {"LTR no-snoop 0", false, &IPC_PCI_DEVICE::LtrLatencyOffset, 4, 3, 0x00000805, 0x10031003},
        {"DevCtl2", false, &IPC_PCI_DEVICE::DevCtl2Offset, 2, 3, 0x0000, 0x0400},
        {"root DevCtl2", true, &IPC_PCI_DEVICE::RootDevCtl2Offset, 2, 3, 0x0005, 0x0405},
    };
    PIPC_PCI_DEVICE device = Add();
    ASSERT_NE(nullptr, device);
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For root cases the register is in the root port's space, and for the others it is in the
        // modem's space.
        sim::pci::ConfigNode& node = c.root ? static_cast<sim::pci::ConfigNode&>(board_.function.Port())
                                            : board_.function;
        ULONG offset = device->*c.offset;
        node.PokeConfig(offset, c.width, c.before);
        device->RootAspmSupport = c.aspmSupport;
        // Both passes run in every case, in the same order, whichever register the case checks.
        IpcAspmCheckEnable(device);
        IpcLtrCheckEnable(device);
        EXPECT_EQ(c.after, node.PeekConfig(offset, c.width));
    }
}

TEST_F(IpcPcie, LinkPowerWithoutTheRootPortTouchesOnlyTheModem)
{
    PIPC_PCI_DEVICE device = Add();
    ASSERT_NE(nullptr, device);
    // The root-port interface is released and its context cleared, so the passes see a record that
    // never obtained it. TearDown's reference count still balances.
    device->RootPortInterface.InterfaceDereference(device->RootPortInterface.Context);
    device->RootPortInterface.Context = nullptr;
    // The root LinkCtl is zeroed so that any write to it during the pass would show.
    board_.function.Port().PokeConfig(device->RootLinkCtlOffset, 2, 0);
    board_.function.PokeConfig(device->LinkCtlOffset, 2, 0);
    IpcAspmCheckEnable(device);
    IpcLtrCheckEnable(device);
    EXPECT_EQ(0u, Root(device->RootLinkCtlOffset, 2));
    EXPECT_EQ(0x143u, Modem(device->LinkCtlOffset, 2));

    // A register the modem lacks is left alone, not written at offset 0 + n.
    device->L1ssCtl1Offset = 0;
    // The trace buffer is cleared so that both lookups see only the pass with the L1SS Ctl1 offset
    // at 0.
    host::TraceClear();
    IpcAspmCheckEnable(device);
    EXPECT_FALSE(host::TraceFind("modem has no L1SS Ctl1").empty());
    EXPECT_TRUE(host::TraceFind("modem L1SS Ctl1 0x").empty());

    // Without LTR at the root port nothing of LTR changes.
    device->RootLtrSupported = 0;
    board_.function.PokeConfig(device->LtrLatencyOffset, 4, 0);
    IpcLtrCheckEnable(device);
    EXPECT_EQ(0u, Modem(device->LtrLatencyOffset, 4));
}

// This is a zeroed configuration image of IPC_PCI_CONFIG_SIZE bytes, used for walks that need no
// device.
std::vector<UCHAR> Space()
{
    return std::vector<UCHAR>(IPC_PCI_CONFIG_SIZE, 0);
}

TEST(IpcPcieWalk, CapabilityListsEndOnLoopsAndBrokenHeaders)
{
    std::vector<UCHAR> c = Space();
    c[0x40] = 0x01; // a capability pointing at itself, then one before it
    c[0x41] = 0x40;
    // The capability at 0x40 has next pointer 0x40, so a walk for the absent ID 0x10 must end with
    // 0 instead of repeating.
    EXPECT_EQ(0, PcieConfigLookupCapabilityID(c.data(), 0x40, 0x10));
    EXPECT_EQ(0x40, PcieConfigLookupCapabilityID(c.data(), 0x43, 0x01)); // pointers are dword aligned
    c[0x41] = 0x50;
    c[0x50] = 0x10;
    c[0x51] = 0x40;
    // The chain is now 0x40 to 0x50 and back to 0x40. ID 0x10 is found at 0x50, while the absent
    // ID 0x05 still ends with 0.
    EXPECT_EQ(0x50, PcieConfigLookupCapabilityID(c.data(), 0x40, 0x10));
    EXPECT_EQ(0, PcieConfigLookupCapabilityID(c.data(), 0x40, 0x05));
    c[0x50] = c[0x51] = 0xFF;
    // All-ones bytes at 0x50 must end the walk, not send it past the image.
    EXPECT_EQ(0, PcieConfigLookupCapabilityID(c.data(), 0x40, 0x10));

    // Extended: a loop back to 0x100, an unaligned pointer near the end, an absent header.
    auto header = [&](ULONG at, ULONG value) { memcpy(&c[at], &value, 4); };
    // The header at 0x100 names its own offset as next.
    header(0x100, 0x001 | 0x100u << 20);
    EXPECT_EQ(0, PcieConfigLookupExtendedCapabilityID(c.data(), 0x18));
    EXPECT_EQ(0x100, PcieConfigLookupExtendedCapabilityID(c.data(), 0x01));
    header(0x100, 0x001 | 0xFFFu << 20);
    // The 0x100 header now points to 0xFFF. The walk is expected to find ID 0x18 at 0xFFC, so the
    // pointer is aligned down and never reads past the image's last dword.
    header(0xFFC, 0x18 | 0x000u << 20);
    EXPECT_EQ(0xFFC, PcieConfigLookupExtendedCapabilityID(c.data(), 0x18));
    EXPECT_EQ(0, PcieConfigLookupExtendedCapabilityID(c.data(), 0x1E));
    // An all-ones header at 0x100 is expected to give 0 even for the ID the previous header held.
    header(0x100, 0xFFFFFFFF);
    EXPECT_EQ(0, PcieConfigLookupExtendedCapabilityID(c.data(), 0x01));
}

class IpcSmbios : public ::testing::Test
{
  protected:
    void SetUp() override { host::TraceClear(); }
    // The tables are cleared after every test so that no later test sees them.
    void TearDown() override { host::SmbiosClear(); }
};

TEST_F(IpcSmbios, SystemInformationIsTraced)
{
    host::SmbiosTableBuilder tables;
    // A type 0 structure comes before the system information, so the walk must pass over it to
    // reach the manufacturer and product strings.
    tables.Add(0, {0, 1, 2, 3}, {"bios vendor", "bios version"}).AddSystemInformation("Maker", "Model 7");
    host::SmbiosSetTables({.table = tables.Build()});
    IpcSmbiosCheck();
    EXPECT_EQ(1u, host::TraceFind("SMBIOS manufacturer \"Maker\" product \"Model 7\"").size());
    EXPECT_TRUE(host::TraceFind("SMBIOS end of table").empty());
}

TEST_F(IpcSmbios, WalkEndsAtTheEndOfTable)
{
    host::SmbiosTableBuilder tables;
    // The only structure is of type 3, so the walk reaches the end without finding system
    // information.
    tables.Add(3, {0, 0, 0, 0}, {"chassis"});
    host::SmbiosSetTables({.table = tables.Build()});
    IpcSmbiosCheck();
    EXPECT_EQ(1u, host::TraceFind("SMBIOS end of table").size());
    EXPECT_TRUE(host::TraceFind("SMBIOS manufacturer").empty());

    host::SmbiosClear();
    IpcSmbiosCheck(); // no data block: traced, nothing else
    EXPECT_FALSE(host::TraceFind("SMBIOS block not opened").empty());
}

TEST_F(IpcSmbios, MalformedTablesStayInside)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> table;
        const char* trace;
    };
    const Case cases[] = {
        // Type 1 whose strings never end: the names are cut at the table's end.
        {"open strings", {1, 6, 0, 0, 1, 2, 'A', 'c', 0, 'Z'}, "SMBIOS manufacturer \"Ac\" product \"\""},
        // String numbers past the set.
        {"missing strings", {1, 6, 0, 0, 3, 9, 'A', 0, 0, 0}, "SMBIOS manufacturer \"\" product \"\""},
        {"past the end", {2, 40, 0, 0, 0, 0}, "runs past the end"},
        {"short formatted area", {1, 2, 0, 0, 0, 0}, "runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::TraceClear();
        // The walk is given the exact vector size, so every case shows that its traces come from
        // bytes inside that size. Each case expects its trace line exactly once.
        IpcSmbiosWalk(c.table.data(), static_cast<ULONG>(c.table.size()));
        EXPECT_EQ(1u, host::TraceFind(c.trace).size());
    }
}

} // namespace
