// The device-mode client against the device-mode driver peer in the emulated host: the driver found
// at start or on arrival, mode changes signalled by the driver, removal, read and registration
// failures, the callbacks' registration, regulatory modes, and shutdowns that never leave a caller
// waiting.
#include "devicemode/ccd_client.h"

#include "sim/peers/device_mode_peer.h"

#include <host/host.h>
#include <host/sync.h>

#include "host_test.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Found by argument lookup from the assertions (the record is a global type).
static bool operator==(const CCDDeviceModeData& a, const CCDDeviceModeData& b)
{
    // Compares the whole record byte by byte, so every field must match; the tests build each
    // record with braces.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

namespace {

using sim::peers::DeviceModePeer;

// Holds what the client's callbacks deliver; they may run on the client's own thread, so every
// access takes the lock.
struct Seen {
    std::mutex lock;
    std::vector<std::string> prints;
    std::vector<uint32_t> states;
    std::vector<CCDDeviceModeData> reports;
};

// A function-local static, built on first use and shared by all tests; SetUp clears it.
Seen& Records()
{
    static Seen seen;
    return seen;
}

void Print(const char* text)
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().prints.emplace_back(text);
}

void State(uint32_t state)
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().states.push_back(state);
}

// Keeps a copy of the record the client passes, so later checks do not depend on the client's
// buffer.
void Report(CCDDeviceModeData* data)
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().reports.push_back(*data);
}

// Advances the emulated host clock by zero; tests call it after each action before reading state.
void Settle()
{
    host::ClockAdvance(0);
}

class DeviceModeClient : public ::testing::Test {
protected:
    void SetUp() override { Forget(); }
    void TearDown() override
    {
        // Every test ends with a shutdown that must return 1, even when the test has already shut
        // down.
        EXPECT_EQ(1, CCDShutdown());
        Settle();
    }

    static void Forget()
    {
        std::lock_guard<std::mutex> guard(Records().lock);
        Records().prints.clear();
        Records().states.clear();
        Records().reports.clear();
    }
    static std::vector<uint32_t> States()
    {
        std::lock_guard<std::mutex> guard(Records().lock);
        return Records().states;
    }
    static std::vector<CCDDeviceModeData> Reports()
    {
        std::lock_guard<std::mutex> guard(Records().lock);
        return Records().reports;
    }
    static size_t Printed(const std::string& needle)
    {
        std::lock_guard<std::mutex> guard(Records().lock);
        // Counts the printed lines that contain the needle; an empty needle counts every line.
        return std::count_if(Records().prints.begin(), Records().prints.end(),
                             [&](const std::string& text) { return text.find(needle) != std::string::npos; });
    }
    static void Start(int level = 5)
    {
        // 99 is no valid state, so the check below also shows that CCDInitialize wrote the out
        // value.
        uint32_t state = 99;
        ASSERT_EQ(1, CCDInitialize(Print, level, State, &state));
        // Started, or already on from there: the worker may have taken its Init message meanwhile.
        EXPECT_TRUE(state == CCD_STATE_STARTED || state == CCD_STATE_NOT_READY || state == CCD_STATE_READY ||
                    state == CCD_STATE_INIT_FAILED)
            << state;
        Settle();
    }
};

TEST_F(DeviceModeClient, WithoutADriverItWaitsNotReadyAndAnswersWithZeroData)
{
    Start();
    // With no driver present, the only state reported is NOT_READY.
    EXPECT_EQ((std::vector<uint32_t>{CCD_STATE_NOT_READY}), States());
    EXPECT_EQ(CCD_STATE_NOT_READY, CCDGetState());
    CCDDeviceModeData data = {1, 1, 1, 1};
    // The call succeeds and overwrites {1,1,1,1} with all-zero data.
    EXPECT_EQ(1, CCDGetDeviceMode(&data));
    EXPECT_EQ(CCDDeviceModeData{}, data);
    EXPECT_EQ(-1, CCDSetRegulatoryMode(2));
    // A null output is refused outright.
    EXPECT_EQ(-1, CCDGetDeviceMode(nullptr));
}

TEST_F(DeviceModeClient, ADriverThatArrivesIsOpenedItsChangesReportedAndItsRemovalSeen)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    DeviceModePeer second(WWAN_DEVICE_MODE_PEER_IMAGE, 1);
    Start();
    ASSERT_EQ(1, CCDRegisterDeviceModeCB(Report));
    Settle();
    // Registering a callback delivers the stored, still all-zero, data once.
    EXPECT_EQ((std::vector<CCDDeviceModeData>{{}}), Reports()) << "a registration gets the stored data once";

    // The data are set before the plug, so they are what the client reads when it opens the
    // driver.
    peer.SetModeData({2, 1, 4, 0x105});
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Settle();
    EXPECT_EQ(CCD_STATE_READY, CCDGetState());
    EXPECT_TRUE(peer.HasEvent());
    EXPECT_EQ((CCDDeviceModeData{2, 1, 4, 0x105}), Reports().back()) << "read at once";

    peer.SetModeData({3, 0, 0, 7});
    Settle();
    // Changing the peer's data while it is plugged signals the client, which reads the data again
    // and reports them.
    EXPECT_EQ((CCDDeviceModeData{3, 0, 0, 7}), Reports().back()) << "the driver's signal";
    EXPECT_EQ(1, CCDSetRegulatoryMode(2));
    // The requested regulatory mode is forwarded to the driver exactly once.
    EXPECT_EQ((std::vector<uint32_t>{2}), peer.RegulatoryModes());
    CCDRegModeInfo info = {};
    EXPECT_EQ(1, CCDGetRegDeviceModeInfo(0, &info));
    EXPECT_EQ(3u, info.numSupportedModes);

    ASSERT_EQ(STATUS_SUCCESS, second.Plug());
    Settle();
    // A second arrival while Ready is logged and ignored, and no event is registered on it.
    EXPECT_EQ(1u, Printed("Ignoring Driver available msg in state Ready"));
    EXPECT_FALSE(second.HasEvent());

    size_t before = Reports().size();
    ASSERT_EQ(STATUS_SUCCESS, peer.Unplug());
    Settle();
    EXPECT_EQ(CCD_STATE_NOT_READY, CCDGetState());
    ASSERT_EQ(before + 1, Reports().size());
    EXPECT_EQ(CCDDeviceModeData{}, Reports().back()) << "removal reports all-zero data";
    // The client's registered event goes with the removal.
    EXPECT_FALSE(peer.HasEvent()) << "the driver dropped the event";
    // Once NOT_READY, requests that need the driver return -1.
    EXPECT_EQ(-1, CCDSetRegulatoryMode(1));
}

TEST_F(DeviceModeClient, AReadFailureDropsTheDriverOnlyForAnUnusableHandle)
{
    // Closing the handle runs the driver's file cleanup, which drops the registered event: an event the
    // driver still holds shows the handle was only given up.
    struct Case {
        const char* what;
        NTSTATUS status;
        uint32_t state;
        bool eventKept;
    } cases[] = {
        {"invalid handle (6): given up", STATUS_INVALID_HANDLE, CCD_STATE_NOT_READY, true},
        {"invalid handle state (1609): closed", static_cast<NTSTATUS>(0xC0070649), CCD_STATE_NOT_READY,
         false},
        {"another error", STATUS_UNSUCCESSFUL, CCD_STATE_READY, true},
    };
    // Each case plugs a fresh peer before Start, so the driver is opened at start and Ready, and
    // then makes the mode read fail with the case's status. CCDGetDeviceMode still returns 1:
    // STATUS_UNSUCCESSFUL keeps Ready and returns the stored data, while the two handle errors
    // drop to NOT_READY and return zeros.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
        peer.SetModeData({1, 0, 0, 9});
        ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
        Start();
        ASSERT_EQ(CCD_STATE_READY, CCDGetState());
        peer.FailCode(IOCTL_CCD_GET_DEVICE_MODE, c.status);
        CCDDeviceModeData data = {};
        EXPECT_EQ(1, CCDGetDeviceMode(&data));
        Settle();
        EXPECT_EQ(c.state, CCDGetState());
        // 9 is the last field of the {1, 0, 0, 9} data set above.
        EXPECT_EQ(c.state == CCD_STATE_READY ? 9u : 0u, data.sarTableIndex);
        EXPECT_EQ(c.eventKept, peer.HasEvent());
        // Each case shuts down and unplugs so the next starts from nothing; the shutdown in
        // TearDown then finds the client already stopped.
        EXPECT_EQ(1, CCDShutdown());
        Settle();
        ASSERT_EQ(STATUS_SUCCESS, peer.Unplug());
    }
}

// An interface path longer than the client's device path is not kept, so it does not stand in the
// way of the next arrival.
TEST_F(DeviceModeClient, AnArrivalWhosePathDoesNotFitIsDroppedAndTheNextIsTaken)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    // 240 UTF-16 characters of 'L' make up the interface path of the arrival that must be dropped.
    DeviceModePeer longPath(WWAN_DEVICE_MODE_PEER_IMAGE, 1, std::u16string(240, u'L'));
    Start();
    ASSERT_EQ(STATUS_SUCCESS, longPath.Plug());
    Settle();
    EXPECT_EQ(1u, Printed("not usable"));
    EXPECT_EQ(CCD_STATE_NOT_READY, CCDGetState());
    // The dropped arrival gets no event, and the client stays NOT_READY, ready for the next
    // arrival.
    EXPECT_FALSE(longPath.HasEvent());

    peer.SetModeData({1, 0, 0, 6});
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Settle();
    EXPECT_EQ(CCD_STATE_READY, CCDGetState());
    EXPECT_TRUE(peer.HasEvent());
    CCDDeviceModeData data = {};
    EXPECT_EQ(1, CCDGetDeviceMode(&data));
    EXPECT_EQ((CCDDeviceModeData{1, 0, 0, 6}), data);
}

// A driver's successful answer shorter than its record carries no data: the stored mode data stand and
// the regulatory information is refused, rather than zeros filling the missing fields.
TEST_F(DeviceModeClient, AShortAnswerIsNoData)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    peer.SetModeData({1, 2, 3, 4});
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Start();
    ASSERT_EQ(CCD_STATE_READY, CCDGetState());
    // 0, 4 and 15 bytes are all shorter than the 16-byte answer that succeeds further down.
    for (size_t length : {size_t(0), size_t(4), size_t(15)}) {
        SCOPED_TRACE(length);
        peer.AnswerWith(IOCTL_CCD_GET_DEVICE_MODE, STATUS_SUCCESS, std::vector<UCHAR>(length, 0x77));
        CCDDeviceModeData data = {};
        EXPECT_EQ(1, CCDGetDeviceMode(&data));
        EXPECT_EQ((CCDDeviceModeData{1, 2, 3, 4}), data);
        // length % 8 gives 0, 4 and 7 bytes for the regulatory answer.
        peer.AnswerWith(IOCTL_CCD_GET_REG_MODE_INFO, STATUS_SUCCESS, std::vector<UCHAR>(length % 8, 0x77));
        // Non-zero starting values show that a refused call leaves the output untouched.
        CCDRegModeInfo info = {5, 6};
        EXPECT_EQ(-1, CCDGetRegDeviceModeInfo(0, &info));
        EXPECT_EQ(5u, info.biosTableRevision);
        EXPECT_EQ(6u, info.numSupportedModes);
    }
    // Short answers change neither the data nor the state.
    EXPECT_EQ(CCD_STATE_READY, CCDGetState());
    // Four little-endian 32-bit fields, read in order as 9, 8, 7 and 6.
    const std::vector<UCHAR> whole = {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 6, 0, 0, 0};
    peer.AnswerWith(IOCTL_CCD_GET_DEVICE_MODE, STATUS_SUCCESS, whole);
    CCDDeviceModeData data = {};
    EXPECT_EQ(1, CCDGetDeviceMode(&data));
    EXPECT_EQ((CCDDeviceModeData{9, 8, 7, 6}), data);
    EXPECT_EQ(1, CCDShutdown());
    Settle();
}

TEST_F(DeviceModeClient, ARefusedEventRegistrationIsInitFailedThenNotReady)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    peer.FailCode(IOCTL_CCD_REGISTER_EVENT, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Start();
    // The refused registration shows up as INIT_FAILED between two NOT_READY reports.
    EXPECT_EQ((std::vector<uint32_t>{CCD_STATE_NOT_READY, CCD_STATE_INIT_FAILED, CCD_STATE_NOT_READY}), States());
}

TEST_F(DeviceModeClient, CallbacksAreRegisteredAndUnregistered)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Start();
    // A null callback is refused at once, before any message reaches the worker.
    EXPECT_EQ(-1, CCDRegisterDeviceModeCB(nullptr));
    Settle();
    EXPECT_EQ(0u, Printed("got message Set_Mode_Callback")) << "nothing posted";
    ASSERT_EQ(1, CCDRegisterDeviceModeCB(Report));
    Settle();
    // The registration delivers the stored data once.
    EXPECT_EQ(1u, Reports().size());
    ASSERT_EQ(1, CCDUnRegisterCB());
    peer.SetModeData({1, 1, 1, 1});
    Settle();
    // A driver change after unregistering produces no report.
    EXPECT_EQ(1u, Reports().size()) << "no report after unregistering";
}

TEST_F(DeviceModeClient, AStartThatCannotMakeItsEventOrThreadFailsAndCanBeTriedAgain)
{
    for (host::Creation kind : {host::Creation::Event, host::Creation::Thread}) {
        Forget();
        // Makes the next creation of the given kind fail, so CCDInitialize returns -1 and leaves
        // the state FAILED.
        host::FailNextCreations(kind, 1);
        uint32_t state = 99;
        EXPECT_EQ(-1, CCDInitialize(Print, 5, State, &state));
        EXPECT_EQ(CCD_STATE_FAILED, CCDGetState());
        EXPECT_TRUE(States().empty()) << "the state callback is kept only by a start that succeeds";
        EXPECT_EQ(-1, CCDRegisterDeviceModeCB(Report)) << "no messages in state 4";
        // A later ordinary start succeeds and ends NOT_READY, since no driver is plugged in this
        // test.
        Start();
        EXPECT_EQ(CCD_STATE_NOT_READY, CCDGetState());
        EXPECT_EQ(1, CCDShutdown());
    }
}

TEST_F(DeviceModeClient, ShutdownTwiceAndStartAgain)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    Start();
    EXPECT_EQ(1, CCDShutdown());
    // A second shutdown also returns 1 and leaves the client NOT_INITIALIZED.
    EXPECT_EQ(1, CCDShutdown());
    EXPECT_EQ(CCD_STATE_NOT_INITIALIZED, CCDGetState());
    EXPECT_EQ(-1, CCDSetRegulatoryMode(1)) << "not initialised";
    Start();
    // A restart with the driver still plugged goes straight back to Ready.
    EXPECT_EQ(CCD_STATE_READY, CCDGetState());
}

TEST_F(DeviceModeClient, ThePrintLevelIsClamped)
{
    struct Case {
        int level;
        bool debug, anything;
    } cases[] = {{9, true, true}, {-1, false, false}, {4, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Forget();
        Start(c.level);
        CCDGetState();
        EXPECT_EQ(c.debug, Printed("[DEBUG]:") > 0);
        // The empty needle matches any printed line.
        EXPECT_EQ(c.anything, Printed("") > 0);
        EXPECT_EQ(1, CCDShutdown());
    }
}

// Synchronous calls from other threads while the client is shut down (once, or by two threads at once)
// all return: the ones the worker did not serve get -1.
TEST_F(DeviceModeClient, NoCallerIsLeftWaitingByAShutdown)
{
    DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE);
    ASSERT_EQ(STATUS_SUCCESS, peer.Plug());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Start(0);
        std::atomic<bool> stop{false};
        std::vector<HANDLE> callers;
        for (int n = 0; n < 2; ++n) {
            // Two callers keep making synchronous calls, one reading the mode and one setting a
            // regulatory mode. Each call must return 1 or -1 rather than block.
            callers.push_back(hosttest::StartThread([&, n] {
                while (!stop.load()) {
                    CCDDeviceModeData data = {};
                    int result = n == 0 ? CCDGetDeviceMode(&data) : CCDSetRegulatoryMode(1);
                    EXPECT_TRUE(result == 1 || result == -1);
                }
            }));
        }
        // Two shutdowns race, one on its own thread and one here, and both must return 1.
        HANDLE other = hosttest::StartThread([] { EXPECT_EQ(1, CCDShutdown()); });
        EXPECT_EQ(1, CCDShutdown());
        hosttest::JoinThread(other);
        // The callers are stopped only after both shutdowns have returned, so their calls run
        // through the shutdown and into the stopped state.
        stop = true;
        for (HANDLE caller : callers)
            hosttest::JoinThread(caller);
        // Twenty rounds vary how the callers and the shutdowns interleave.
        EXPECT_EQ(CCD_STATE_NOT_INITIALIZED, CCDGetState());
    }
}

} // namespace
