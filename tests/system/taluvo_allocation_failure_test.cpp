// The Taluvo image's start under allocation failure, each allocation the driver makes failing in turn:
// every run ends in a failed start, a start without what the failed allocation was for, or a start, and
// unload then leaves nothing behind. Three paths are walked apart, each rerun starting only what its
// path needs: driver entry; device add up to D0 entry; the modem's road to ready with the ready event
// (port functions, a COM child, the CID processing thread); and the network adapter of session 0 with
// its queues, which the operating system's MBIM host has the driver create once the function is open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/pnp.h>
#include <host/pool.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/utf.h>
#include <wwan_bridge.h>

#include "alloc_walk.h"
#include "host_test.h"
#include "sim/modem/boot.h"
#include "sim/pci/pnp.h"
#include "sim/peers/bridge_double.h"
#include "sim/peers/mbim_host.h"

#include <atomic>
#include <memory>

namespace
{

using sim::modem::Milliseconds;

constexpr std::u16string_view kInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";

bool Traced(std::string_view text)
{
    PDRIVER_OBJECT driver = host::DriverFind(u"Taluvo");
    return driver != nullptr && !host::TraceFind(text, host::DriverImage(driver)).empty();
}

void SetImagePath()
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Taluvo", u"ImagePath",
                                                      host::utf::ToUtf16(WWAN_TALUVO_IMAGE)));
}

// The Taluvo image's allocations while `armed`: a walk of one stretch of a path that runs longer.
struct Stretch {
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
    hosttest::AllocWalkOptions Options() const
    {
        return {[armed = armed](host::Image* image) {
            return armed->load() && host::ImageName(image) == "Taluvo";
        }};
    }
};

// The ready event has run to its end: it gives the device its idle time-out of the ready state last.
constexpr ULONG kReadyIdleTimeoutMs = 5000;
// The COM function whose child the ready event plugs (the child stays without a driver).
constexpr char16_t kComFeature[] = u"WWANFeatureAT";

bool ReadyEventDone()
{
    return Traced("report MDM_READY") &&
           host::PnpQueryIdleSettings(kInstance).timeoutMs == kReadyIdleTimeoutMs;
}

// The modem on the bus with the driver installed over the bridge double, and the device added; removed
// again, the driver unloaded with its checks, at the end.
class Plugged
{
  public:
    Plugged() : board_(sim::modem::ModemConfig{}, sim::modem::BootScript{})
    {
        host::TraceClear();
        board_.boot.PowerOn();
        const std::vector<std::u16string> ids = sim::pci::HardwareIds(board_.board.function.Config());
        EXPECT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(ids.back(), u"Taluvo", {BRIDGE_DOUBLE_SERVICE}));
        const std::u16string enumKey = std::u16string(host::kEnumKey) + u"\\" + std::u16string(kInstance);
        EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetString(enumKey, u"Driver", kDriverKey));
        EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetDword(std::u16string(host::kClassKey) + u"\\" + kDriverKey,
                                                         kComFeature, 1));
        status = host::PnpAddDevice(sim::pci::PnpDevice(board_.board.function, std::u16string(kInstance)));
    }
    ~Plugged()
    {
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        host::Quiesce();
        EXPECT_EQ(nullptr, host::DriverFind(u"Taluvo")); // unloaded, with its leak checks passed
        board_.board.modem.Stop();
    }
    Plugged(const Plugged&) = delete;
    Plugged& operator=(const Plugged&) = delete;

    // Booted to the modem's ready report (the ready event may still run).
    bool Booted()
    {
        return NT_SUCCESS(status) &&
               hosttest::WaitUntil([] { return Traced("report MDM_READY"); }, Milliseconds(10000), Milliseconds(10));
    }
    // Ready with the CID processing thread's first pull held by the bridge, and the COM child plugged.
    bool Ready()
    {
        return NT_SUCCESS(status) &&
               hosttest::WaitUntil(
                   [this] { return ReadyEventDone() && bridge_.Held() == 1 && ComChildPlugged(); },
                   Milliseconds(10000), Milliseconds(10));
    }

    NTSTATUS status = STATUS_PENDING;

  private:
    static constexpr char16_t kDriverKey[] = u"{4d36e97d-e325-11ce-bfc1-08002be10318}\\0042";
    static bool ComChildPlugged()
    {
        for (const host::PnpDeviceView& device : host::PnpDevices())
            if (device.parentInstanceId == kInstance)
                return true;
        return false;
    }

    sim::peers::BridgeDouble bridge_;
    sim::modem::BootBoard board_;
};

// Driver entry, device add, prepare-hardware and D0 entry: what the PnP manager runs before the add
// returns.
void AddAndRemove(const host::AllocSite* failing)
{
    Plugged plugged;
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, plugged.status);
        EXPECT_TRUE(plugged.Ready());
    } else if (!NT_SUCCESS(plugged.status)) {
        // The framework's status for the driver's own objects; the core's start or the bus driver's
        // probe failing gives 0xC0000001.
        EXPECT_THAT(plugged.status,
                    testing::AnyOf(testing::Eq(STATUS_INSUFFICIENT_RESOURCES), testing::Eq(STATUS_UNSUCCESSFUL)));
        EXPECT_NE(host::PnpState::Started, host::PnpQueryState(kInstance));
    } else {
        EXPECT_EQ(host::PnpState::Started, host::PnpQueryState(kInstance));
        // The core's start does not check every allocation it makes (its queues, locks and threads): a
        // started device may never become ready. It boots as far as it can before it is removed.
        static_cast<void>(plugged.Booted());
    }
}

void LoadAndUnload(const host::AllocSite* failing)
{
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = host::DriverLoad(u"Taluvo", &driver); // a failed entry is checked for leaks
    host::AllocSitesHold();
    if (failing == nullptr || !host::AllocSiteInjected()) {
        EXPECT_EQ(STATUS_SUCCESS, status);
    } else {
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    }
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(0, host::DriverUnload(u"Taluvo"));
    }
    EXPECT_EQ(nullptr, host::DriverFind(u"Taluvo"));
}

TEST(TaluvoAllocationFailure, DriverEntryFailsCleanlyAtEverySite)
{
    SetImagePath();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Taluvo"})}, LoadAndUnload));
}

TEST(TaluvoAllocationFailure, DeviceStartFailsCleanlyAtEverySite)
{
    SetImagePath();
    EXPECT_LT(0u, hosttest::AllocWalk({hosttest::ImagesNamed({"Taluvo"})}, AddAndRemove));
}

// From the add's return to the end of the ready event: the boot handshake, the ports, the ready event's
// port functions, the COM child and the CID processing thread. A failure leaves a device without what
// the allocation was for (or a failed start), never one that cannot be removed cleanly.
TEST(TaluvoAllocationFailure, RoadToReadyAndTheReadyEventFailCleanlyAtEverySite)
{
    SetImagePath();
    Stretch stretch;
    EXPECT_LT(0u, hosttest::AllocWalk(stretch.Options(), [&stretch](const host::AllocSite* failing) {
                  stretch.armed->store(false);
                  Plugged plugged;
                  ASSERT_EQ(STATUS_SUCCESS, plugged.status);
                  stretch.armed->store(true);
                  const bool ready = plugged.Ready();
                  host::AllocSitesHold();
                  stretch.armed->store(false);
                  if (failing == nullptr || !host::AllocSiteInjected()) {
                      EXPECT_TRUE(ready);
                  }
              }));
}

// Session 0's adapter and its queues, created when the operating system's MBIM host opens the function
// of a ready device: a failure leaves the OPEN answered and the session without a data path (the host
// counts the adapter it could not have), and the device is removed cleanly. The allocations on the way
// that are not the adapter's end as their own step does: the library's copy of the OPEN is only the
// library's loss, and the modem's answer that cannot be kept is dropped, so that the host's OPEN times
// out.
// How the host's OPEN ends (a set of them where a site can be either).
enum Opened : unsigned {
    None = 0,
    Running = 1,    // answered, and the session has its data path
    AnswerLost = 2, // the modem's answer could not be kept: the host's OPEN times out
    NoAdapter = 4,  // answered, no adapter (the host counts it)
    NoQueues = 8,   // answered, an adapter without its queues
};

// The library's copy of the OPEN is only the library's loss; the modem's answer is kept in an entry and
// read by a work item; the adapter and its configuration come first, then its queues with their pools
// and locks. The copy's buffer and the answer's entry are framework memory both.
hosttest::OutcomeTable<unsigned> AdapterOutcomes()
{
    using Row = hosttest::OutcomeTable<unsigned>::Row;
    using host::AllocKind;
    return hosttest::OutcomeTable<unsigned>({
        Row{{AllocKind::Pool, nullptr, nullptr, host::PoolTag("qrhW")}, {Opened::Running}},
        Row{{AllocKind::FxObject, "WDFREQUEST"}, {Opened::Running}},
        Row{{AllocKind::FxObject, "WDFMEMORY"}, {Opened::Running | Opened::AnswerLost}},
        Row{{AllocKind::Pool, nullptr, nullptr, host::PoolTag("isiW")}, {Opened::AnswerLost}},
        Row{{AllocKind::Pool, nullptr, nullptr, host::PoolTag("crmW")}, {Opened::AnswerLost}},
        Row{{AllocKind::FxObject, "WDFWORKITEM"}, {Opened::AnswerLost}},
        Row{{AllocKind::FxObject, "NETADAPTER"}, {Opened::NoAdapter}},
        Row{{AllocKind::FxObject, "NETCONFIGURATION"}, {Opened::NoAdapter}},
        Row{{}, {Opened::NoQueues}},
    });
}

TEST(TaluvoAllocationFailure, AdapterAndQueueCreationFailCleanlyAtEverySite)
{
    SetImagePath();
    Stretch stretch;
    hosttest::OutcomeTable<unsigned> outcomes = AdapterOutcomes();
    EXPECT_LT(0u, hosttest::AllocWalk(stretch.Options(), [&](const host::AllocSite* failing) {
                  stretch.armed->store(false);
                  Plugged plugged;
                  ASSERT_TRUE(plugged.Ready());
                  sim::peers::MbimHost mbimHost{std::u16string(kInstance)};
                  stretch.armed->store(true);
                  const NTSTATUS attached = mbimHost.Attach();
                  const bool running = hosttest::WaitUntil(
                      [] {
                          NETADAPTER adapter = host::MbbFindAdapter(host::MbbFindDevice(kInstance), 0);
                          return adapter != nullptr && host::net::DataPathRunning(adapter);
                      },
                      Milliseconds(5000), Milliseconds(10));
                  host::AllocSitesHold();
                  stretch.armed->store(false);
                  const ULONG64 adapterFailures = mbimHost.Query().adapterFailures;
                  const Opened seen = adapterFailures > (running ? 0u : 1u)  ? Opened::None
                                      : attached == STATUS_IO_TIMEOUT        ? (running ? Opened::None : Opened::AnswerLost)
                                      : attached != STATUS_SUCCESS           ? Opened::None
                                      : running                              ? Opened::Running
                                      : adapterFailures == 1                 ? Opened::NoAdapter
                                                                             : Opened::NoQueues;
                  const unsigned allowed = failing == nullptr || !host::AllocSiteInjected()
                                               ? Opened::Running
                                               : outcomes.For(*failing).value_or(Opened::NoQueues);
                  EXPECT_NE(0u, allowed & seen) << "OPEN status 0x" << std::hex << ULONG(attached)
                                                << (running ? ", with" : ", without") << " a data path, "
                                                << adapterFailures << " adapter failures";
                  mbimHost.Detach();
              }));
}

} // namespace
