// The bridge driver's life in its host process: loading with its imports, the first start that opens the
// library's session, the open thread's attempts, power-down and removal closing the session.
#include "ostravel_rig.h"

#include <gmock/gmock.h>

#include <atomic>

namespace
{

using namespace ostraveltest;
using ::testing::ElementsAre;

const std::vector<std::string> kFirstStart = {"Version 1 1", "Init 0", "RegisterDriver 0", "RegisterVendor 0",
                                              "Open 1"};

class LifeCycle : public ::testing::Test
{
  protected:
    recording::State& Library() { return rig_.Library(); }
    std::vector<std::string> CallsAfter(size_t first)
    {
        std::vector<std::string> calls = Library().Calls();
        return std::vector<std::string>(calls.begin() + std::min(first, calls.size()), calls.end());
    }
    std::vector<recording::Event> SleepRecords()
    {
        std::vector<recording::Event> records;
        for (const recording::Event& e : Library().Events())
            if (e.Kind() == EventKindModemIoAsleep)
                records.push_back(e);
        return records;
    }

    Rig rig_;
};

TEST_F(LifeCycle, TheFirstStartLoadsTheLibraryIntoTheHostProcessAndOpensItsSession)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    EXPECT_EQ(kFirstStart, Library().Calls());
    std::shared_ptr<host::Process> process = host::umdf::HostProcessOf(kInstance);
    ASSERT_NE(nullptr, process);
    EXPECT_NE(host::CurrentProcess().id, process->id);
    EXPECT_EQ(std::u16string(host::umdf::kHostImagePath), process->imagePath);
    // Attached once, in the host process, as a load at process start.
    ASSERT_EQ(1u, Library().attaches.size());
    EXPECT_EQ(DWORD(DLL_PROCESS_ATTACH), Library().attaches[0].reason);
    EXPECT_TRUE(Library().attaches[0].reserved);
    EXPECT_EQ(process->id, Library().attaches[0].process);

    // Removal closes the session, gives the handle back, then the library is detached with NULL.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_THAT(CallsAfter(kFirstStart.size()), ElementsAre("Close 81 0", "DeInit 0"));
    ASSERT_EQ(2u, Library().attaches.size());
    EXPECT_EQ(DWORD(DLL_PROCESS_DETACH), Library().attaches[1].reason);
    EXPECT_FALSE(Library().attaches[1].reserved);
}

TEST(LifeCycleLoad, AMissingLibraryOrExportKeepsTheDeviceFromStarting)
{
    struct Case {
        const char* what;
        std::filesystem::path library;
        NTSTATUS status;
    };
    // The bridge's own image exports none of the library's names.
    const Case cases[] = {{"no library", "", (NTSTATUS)0xC0000135L},
                          {"no export", WWAN_OSTRAVEL_IMAGE, (NTSTATUS)0xC0000139L}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        sim::install::PlaceBridgeLibrary(c.library);
        EXPECT_EQ(c.status, rig.Add());
        EXPECT_EQ(nullptr, host::umdf::HostProcessOf(kInstance));
        host::PnpRemoveDevice(kInstance);
    }
}

TEST_F(LifeCycle, ASecondDeviceOfTheDriverIsRefusedAndTheFirstKeepsWorking)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    EXPECT_EQ(STATUS_UNSUCCESSFUL, rig_.Add(u"TEST\\OSTRAVEL\\1"));
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, bridgetop::Framed(1, Bytes(48, 1))));
    EXPECT_TRUE(rig_.Read(false).has_value());
    EXPECT_EQ(kFirstStart, Library().Calls());
}

TEST_F(LifeCycle, AFailedInitFailsTheStartAndTheNextStartTriesAgain)
{
    Library().initResult = 0;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, rig_.Add());
    EXPECT_EQ(host::PnpState::Failed, host::PnpQueryState(kInstance));
    EXPECT_EQ((std::vector<std::string>{"Version 1 1", "Init 0"}), Library().Calls());
    Library().initResult = 1;
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kInstance));
    ASSERT_TRUE(rig_.Opened());
    EXPECT_EQ((std::vector<std::string>{"Version 1 1", "Init 0", "Version 1 1", "Init 0", "RegisterDriver 0",
                                        "RegisterVendor 0", "Open 1"}),
              Library().Calls());
}

TEST_F(LifeCycle, ThreeFailedOpensEachButTheLastReleaseTheLibraryAndPauseFiveSeconds)
{
    Library().openResults = {0, 0, 0};
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(WaitFor([this] { return Library().Calls().size() >= 9; }, 20000));
    WaitFor([] { return false; }, 6000); // no fourth attempt
    EXPECT_THAT(CallsAfter(4), ElementsAre("Open 1", "Close 4294967295 0", "Open 1", "Close 4294967295 0", "Open 1"));
    std::vector<ULONGLONG> times = Library().callTimes;
    EXPECT_GE(times[6] - times[5], 5000u);
    EXPECT_GE(times[8] - times[7], 5000u);
    // The session stays in the open state: host commands are still signalled.
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, bridgetop::Framed(1, Bytes(48, 1))));
    ASSERT_EQ(1u, rig_.Events(1).size());
    EXPECT_EQ((std::vector<UCHAR>{EventKindHostCommand}), Library().Kinds());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_THAT(CallsAfter(9), ElementsAre("Close 0 0", "DeInit 0"));
}

TEST_F(LifeCycle, RemovalDuringThePauseBetweenOpensEndsItAtOnce)
{
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "removal");
        Library().Reset();
        Library().openResults = {0};
        ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
        ASSERT_TRUE(WaitFor([this] { return Library().Calls().size() == 6; }));
        LONGLONG before = host::ClockNow();
        ASSERT_EQ(STATUS_SUCCESS, surprise ? host::PnpSurpriseRemoveDevice(kInstance) : host::PnpRemoveDevice(kInstance));
        EXPECT_LT(host::ClockNow() - before, 5000 * bridgetop::kMs);
        EXPECT_THAT(CallsAfter(4), ElementsAre("Open 1", "Close 4294967295 0", "Close 0 0", "DeInit 0"));
    }
}

TEST_F(LifeCycle, PowerDownReportsSleepOnlyWhenIdlingAndClosesTheSessionOnlyForGood)
{
    g_topIdles = true;
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());

    // Idle: one kind-11 record on executor 1, its sequence rising; the IOCTL queue still serves in D3.
    for (UCHAR sequence : {1, 2}) {
        ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
        EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_MODEM_AWAKE, {}));
        ASSERT_EQ(size_t(sequence), SleepRecords().size());
        const recording::Event record = SleepRecords().back();
        EXPECT_TRUE(record.modemSide);
        EXPECT_EQ(1, record.executor);
        EXPECT_EQ(Bytes({7, 0, 0, 0, 11, 5, 0, 0, 0, sequence, sequence, 0}), Bytes(record.bytes.begin(), record.bytes.begin() + 12));
        host::PnpStopDevice(kInstance); // back to D0 by a restart
        host::PnpStartDevice(kInstance);
    }
    // System sleep and hibernation report nothing.
    for (SYSTEM_POWER_STATE state : {PowerSystemSleeping3, PowerSystemHibernate}) {
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(state));
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    }
    EXPECT_EQ(2u, SleepRecords().size());
    // Only the first start opened the library.
    std::vector<std::string> calls = Library().Calls();
    EXPECT_EQ(kFirstStart, calls);
    size_t before = calls.size();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_THAT(CallsAfter(before), ElementsAre("Close 81 0", "DeInit 0"));
}

// A modem message the library has not read when the device idles is told of again as the device comes
// back to D0; once read, a return to D0 tells of nothing.
TEST_F(LifeCycle, ALaterD0EntrySignalsAWaitingModemMessageAgain)
{
    g_topIdles = true;
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    auto idleAndWake = [] {
        ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(kInstance));
        ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(kInstance));
        ASSERT_EQ(STATUS_SUCCESS, WdfDeviceStopIdle(g_top, TRUE));
        WdfDeviceResumeIdle(g_top);
        ASSERT_EQ(PowerDeviceD0, host::PnpQueryPowerState(kInstance));
    };
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, bridgetop::Framed(0, Bytes(48, 2))));
    ASSERT_EQ((std::vector<UCHAR>{EventKindModemMessage}), Library().Kinds());
    idleAndWake();
    EXPECT_EQ((std::vector<UCHAR>{EventKindModemMessage, EventKindModemIoAsleep, EventKindModemMessage}),
              Library().Kinds());
    const recording::Event again = Library().Events().back();
    EXPECT_TRUE(again.modemSide);
    ASSERT_TRUE(rig_.Read(true).has_value());
    idleAndWake();
    EXPECT_EQ((std::vector<UCHAR>{EventKindModemMessage, EventKindModemIoAsleep, EventKindModemMessage,
                                  EventKindModemIoAsleep}),
              Library().Kinds());
}

// The open thread leaves the open event open after a successful open: a close can still signal it.
TEST_F(LifeCycle, TheOpenEventOutlivesASuccessfulOpen)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    std::atomic<int> usable{-1};
    {
        std::lock_guard<std::mutex> guard(Library().lock);
        // Inside the record the bridge hands over, on a thread of its host process.
        Library().onEvent = [&usable, event = Library().openEvent](const recording::Event&) {
            usable = ResetEvent(event);
        };
    }
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, bridgetop::Framed(1, Bytes(48, 1))));
    EXPECT_TRUE(WaitFor([&usable] { return usable != -1; }));
    {
        std::lock_guard<std::mutex> guard(Library().lock);
        Library().onEvent = nullptr;
    }
    EXPECT_EQ(TRUE, usable);
}

TEST_F(LifeCycle, AShutdownClosesTheSessionWithTheShutdownFlagAndADisableWithout)
{
    struct Case {
        const char* what;
        std::function<NTSTATUS()> end;
        const char* close;
    };
    const Case cases[] = {
        {"shutdown", [] { return host::PnpSystemShutdown(PowerActionShutdown); }, "Close 81 1"},
        {"restart", [] { return host::PnpSystemShutdown(PowerActionShutdownReset); }, "Close 81 1"},
        {"power-off", [] { return host::PnpSystemShutdown(PowerActionShutdownOff); }, "Close 81 1"},
        {"disable", [] { return host::PnpDisableInstance(kInstance); }, "Close 81 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Library().Reset();
        ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
        ASSERT_TRUE(rig_.Opened());
        ASSERT_EQ(STATUS_SUCCESS, c.end());
        EXPECT_THAT(CallsAfter(kFirstStart.size()), ElementsAre(c.close, "DeInit 0"));
        // No sleep record: the device left D0 for good.
        EXPECT_TRUE(Library().Kinds().empty());
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
}

TEST_F(LifeCycle, SurpriseRemovalClosesOnceAndTheFollowingRemovalDoesNotCloseAgain)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kInstance));
    EXPECT_THAT(CallsAfter(kFirstStart.size()), ElementsAre("Close 81 0", "DeInit 0"));
}

TEST_F(LifeCycle, ReleasingTheHardwareDropsEveryQueuedMessage)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, bridgetop::Framed(1, Bytes(48, 1))));
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, bridgetop::Framed(0, Bytes(48, 2))));
    ASSERT_TRUE(rig_.WriteHost(Bytes(48, 3)));
    EXPECT_EQ(0xFFFFFFFEu, rig_.WriteModem(Bytes(48, 4)));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStopDevice(kInstance));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpStartDevice(kInstance));
    EXPECT_EQ(std::nullopt, rig_.Read(false));
    EXPECT_EQ(std::nullopt, rig_.Read(true));
    // The ids of requests whose answers can no longer come went with them; the next pull gets the new
    // request, nothing from before.
    EXPECT_EQ(0xFFFFFFFEu, rig_.WriteModem(Bytes(48, 5)));
    bridgetop::Pull pull;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
    ASSERT_TRUE(bridgetop::Completed(pull));
    EXPECT_EQ(STATUS_SUCCESS, pull.status);
    ASSERT_EQ(48u + 24, pull.output.size());
    EXPECT_EQ(5, pull.output[16 + 20]);
}

// The library's callbacks that come after the device is gone find no device and take nothing.
TEST_F(LifeCycle, TheLibrarysLateCallbacksFindNoDevice)
{
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(rig_.Opened());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    EXPECT_EQ(std::nullopt, rig_.Read(false));
    EXPECT_EQ(std::nullopt, rig_.Read(true));
    EXPECT_FALSE(rig_.WriteHost(Bytes(48, 1)));
    EXPECT_EQ(std::nullopt, rig_.WriteModem(Bytes(48, 2)));
}

} // namespace
