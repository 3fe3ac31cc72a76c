// The bridge's device add and first start with each of its allocations failing in turn: the start
// fails, or the device starts (its library session opened by the open thread, or left closed after a
// logged failure), and removal leaves nothing behind.
#include "ostravel_rig.h"

#include "alloc_walk.h"

#include <host/trace.h>

namespace
{

using namespace ostraveltest;

// One rig for the whole walk: the bridge's host process keeps the library it imported mapped.
Rig* g_rig = nullptr;

bool OpenedSince(size_t calls)
{
    return WaitFor([calls] {
        std::vector<std::string> now = g_rig->Library().Calls();
        for (size_t i = calls; i < now.size(); i++)
            if (now[i].rfind("Open", 0) == 0)
                return true;
        return false;
    });
}

void AddAndRemove(const host::AllocSite* failing)
{
    const size_t calls = g_rig->Library().Calls().size();
    const NTSTATUS status = g_rig->Add();
    const bool opened = NT_SUCCESS(status) && OpenedSince(calls);
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_TRUE(opened);
    } else if (!NT_SUCCESS(status)) {
        EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
    }
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    host::Quiesce();
    EXPECT_EQ(nullptr, host::DriverFind(sim::install::kOstravelService)); // unloaded, its checks passed
}

TEST(OstravelAllocationFailure, DeviceAddAndFirstStartFailCleanlyAtEverySite)
{
    Rig rig;
    g_rig = &rig;
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Ostravel"})}, AddAndRemove));
    g_rig = nullptr;
}

// The same start over the real translation library, whose allocations on it (its framework at the
// load, the RIL core, the device-mode client and the endpoints at the open) fail in turn as well: a
// failed version or init fails the first start; a failed open is tried again by the open thread after
// its pause, and the session opens (unless the bridge's own open thread is what failed, which it logs).
TEST(OstravelAllocationFailure, TheFirstStartOverTheLibraryFailsCleanlyAtEverySite)
{
    Rig rig(WWAN_SORVANTA_IMAGE);
    auto traced = [](const char* line) { return !host::TraceFind(line).empty(); };
    EXPECT_LT(0u, hosttest::AllocWalk(
                      {hosttest::ImagesNamed({"Ostravel", "Sorvanta"})}, [&](const host::AllocSite* failing) {
                          host::TraceClear();
                          const NTSTATUS status = rig.Add();
                          const bool open = NT_SUCCESS(status) &&
                                            WaitFor([&] { return traced("library open: session"); }, 20'000);
                          host::AllocSitesHold();
                          if (failing == nullptr || !host::AllocSiteInjected()) {
                              EXPECT_EQ(STATUS_SUCCESS, status);
                              EXPECT_TRUE(open);
                          } else if (NT_SUCCESS(status)) {
                              EXPECT_TRUE(open || traced("open thread: error"))
                                  << "a session neither opened nor its failure logged";
                          } else {
                              EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
                          }
                          EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
                          host::Quiesce();
                          EXPECT_EQ(nullptr,
                                    host::DriverFind(
                                        sim::install::kOstravelService)); // unloaded, its checks passed
                      }));
}

// A modem message the library writes takes an entry in the bridge's id map: without memory for the
// entry the write is refused as when no id is free, and nothing stays locked: the next write goes through.
TEST(OstravelAllocationFailure, AModemWriteWithoutMemoryForItsBridgeIdIsRefused)
{
    Rig rig;
    ASSERT_EQ(STATUS_SUCCESS, rig.Add());
    ASSERT_TRUE(rig.Opened());
    auto message = [](ULONG tid) {
        Bytes bytes(48, 0);
        const ULONG header[3] = {3, 48, tid};
        memcpy(bytes.data(), header, sizeof(header));
        return bytes;
    };
    const host::AllocSiteFilter bridge = hosttest::ImagesNamed({"Ostravel"});
    host::AllocSitesRecord(bridge);
    ASSERT_TRUE(rig.WriteModem(message(1)).has_value());
    std::vector<host::AllocSite> heap;
    for (const host::AllocSite& site : host::AllocSitesStop())
        if (site.kind == host::AllocKind::Heap)
            heap.push_back(site);
    ASSERT_FALSE(heap.empty());
    ULONG tid = 2;
    for (const host::AllocSite& site : heap) {
        SCOPED_TRACE(host::AllocSiteText(site));
        host::AllocSitesFail(site, bridge);
        EXPECT_FALSE(rig.WriteModem(message(tid++)).has_value());
        EXPECT_TRUE(host::AllocSiteInjected());
        host::AllocSitesStop();
        EXPECT_TRUE(rig.WriteModem(message(tid++)).has_value()) << "the next write";
    }
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
}

// A host command queued while the library's session is not open keeps its record until it can be told;
// the room for that record is made before the command is taken. Without memory for it the write is
// refused and nothing is queued; the next write and every record are as if it had never come.
TEST(OstravelAllocationFailure, AHostCommandWithoutRoomToKeepItsRecordIsRefused)
{
    Rig rig;
    rig.Library().holdOpen = true;
    ASSERT_EQ(STATUS_SUCCESS, rig.Add());
    ASSERT_TRUE(WaitFor([&] { return rig.Library().Calls().size() == 4; }));
    auto write = [](ULONG tid) {
        Bytes bytes(48, 0);
        const ULONG header[3] = {3, 48, tid};
        memcpy(bytes.data(), header, sizeof(header));
        return Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, bridgetop::Framed(1, bytes));
    };
    const host::AllocSiteFilter bridge = hosttest::ImagesNamed({"Ostravel"});
    host::AllocSitesRecord(bridge);
    ASSERT_EQ(STATUS_SUCCESS, write(1));
    std::vector<host::AllocSite> heap;
    for (const host::AllocSite& site : host::AllocSitesStop())
        if (site.kind == host::AllocKind::Heap)
            heap.push_back(site);
    ASSERT_EQ(1u, heap.size()) << "the room for untold records";
    // The room made by the first write lasts until the seventeenth.
    ULONG tid = 2;
    for (; tid <= 16; tid++)
        ASSERT_EQ(STATUS_SUCCESS, write(tid));
    host::AllocSitesFail(heap[0], bridge);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, write(tid));
    EXPECT_TRUE(host::AllocSiteInjected());
    host::AllocSitesStop();
    ASSERT_EQ(STATUS_SUCCESS, write(tid));
    {
        std::lock_guard<std::mutex> guard(rig.Library().lock);
        rig.Library().holdOpen = false;
    }
    ASSERT_TRUE(rig.Opened());
    EXPECT_EQ(17u, rig.Events(17).size());
    for (ULONG expected = 1; expected <= 17; expected++) {
        std::optional<Bytes> read = rig.Read(false);
        ASSERT_TRUE(read.has_value()) << expected;
        EXPECT_EQ(expected, *reinterpret_cast<const ULONG*>(read->data() + 24));
    }
    EXPECT_FALSE(rig.Read(false).has_value());
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
}

} // namespace
