// The bridge's device add and first start with each of its allocations failing in turn: the start
// fails with the failed step's status, or the device starts (its library session opened by the open
// thread, or left closed after a logged failure), and removal leaves nothing behind.
#include "ostravel_rig.h"

#include "alloc_walk.h"

#include <host/trace.h>

namespace
{

using namespace ostraveltest;

// What a run ends in.
enum class Outcome {
    Refused,      // the device is not created: the framework's status
    InitFails,    // the library's init fails, and so does the first D0 entry (0xC0000001)
    NoOpenThread, // the device starts, but without an open thread nothing opens the session (logged)
    Opens,        // the device starts and its session opens (a failed library open is tried again)
};

// The framework objects the device is made of fail its creation; the open thread's failure is logged and
// leaves the session closed; the open event's is only traced. In the library, its framework made at the
// load is what its init stands on; its allocations at the open fail an attempt that the open thread
// repeats after its pause.
hosttest::OutcomeTable<Outcome> Outcomes()
{
    using Row = hosttest::OutcomeTable<Outcome>::Row;
    return hosttest::OutcomeTable<Outcome>({
        Row{{host::AllocKind::FxObject, nullptr, "Ostravel"}, {Outcome::Refused}},
        Row{{host::AllocKind::Thread, nullptr, "Ostravel"}, {Outcome::NoOpenThread}},
        Row{{host::AllocKind::Heap, "new", "Sorvanta"}, {Outcome::InitFails, Outcome::Opens}},
        Row{{}, {Outcome::Opens}},
    });
}

// A run that started the device with `status` and saw its session `open` (or not) within the time it
// gave it.
void ExpectOutcome(hosttest::OutcomeTable<Outcome>& outcomes, const host::AllocSite* failing, NTSTATUS status,
                   bool open)
{
    const Outcome outcome = failing == nullptr || !host::AllocSiteInjected()
                                ? Outcome::Opens
                                : outcomes.For(*failing).value_or(Outcome::Refused);
    switch (outcome) {
    case Outcome::Refused:
    case Outcome::InitFails:
        EXPECT_EQ(outcome == Outcome::Refused ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL, status);
        EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
        break;
    case Outcome::NoOpenThread:
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_FALSE(open);
        EXPECT_FALSE(host::TraceFind("open thread: error").empty());
        break;
    case Outcome::Opens:
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_TRUE(open);
        break;
    }
}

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

void AddAndRemove(hosttest::OutcomeTable<Outcome>& outcomes, const host::AllocSite* failing)
{
    const size_t calls = g_rig->Library().Calls().size();
    host::TraceClear();
    const NTSTATUS status = g_rig->Add();
    const bool opened = NT_SUCCESS(status) && OpenedSince(calls);
    host::AllocSitesHold();
    ExpectOutcome(outcomes, failing, status, opened);
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    host::Quiesce();
    EXPECT_EQ(nullptr, host::DriverFind(sim::install::kOstravelService)); // unloaded, its checks passed
}

TEST(OstravelAllocationFailure, DeviceAddAndFirstStartFailCleanlyAtEverySite)
{
    Rig rig;
    g_rig = &rig;
    hosttest::OutcomeTable<Outcome> outcomes = Outcomes();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Ostravel"})},
                                      [&](const host::AllocSite* failing) { AddAndRemove(outcomes, failing); }));
    g_rig = nullptr;
}

// The same start over the real translation library, whose allocations on it (its framework at the
// load, the RIL core, the device-mode client and the endpoints at the open) fail in turn as well.
TEST(OstravelAllocationFailure, TheFirstStartOverTheLibraryFailsCleanlyAtEverySite)
{
    Rig rig(WWAN_SORVANTA_IMAGE);
    hosttest::OutcomeTable<Outcome> outcomes = Outcomes();
    EXPECT_LT(0u, hosttest::AllocWalk(
                      {hosttest::ImagesNamed({"Ostravel", "Sorvanta"})}, [&](const host::AllocSite* failing) {
                          host::TraceClear();
                          const NTSTATUS status = rig.Add();
                          const bool open =
                              NT_SUCCESS(status) &&
                              WaitFor([] { return !host::TraceFind("library open: session").empty(); }, 20'000);
                          host::AllocSitesHold();
                          ExpectOutcome(outcomes, failing, status, open);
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
