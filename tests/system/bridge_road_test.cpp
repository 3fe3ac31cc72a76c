// The whole road of a bridge command: the operating system's MBIM host, the miniport on the booted
// modem, the bridge driver below it in its host process and the real translation library loaded there.
// A host command of a bridge route goes host -> miniport -> bridge -> library -> bridge -> miniport ->
// host and is answered once, under the host's TransactionId.
#include "bridge_road.h"

#include <host/etw.h>
#include <host/host.h>
#include <host/pnp.h>
#include <wwan_guids.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "recording_library.h"

namespace systemtest
{
namespace
{

constexpr uint32_t kCidLteAttachConfig = 3;
constexpr uint32_t kStatusInvalidParameters = 21;

// The recording library's side of the bridge: what it reads through a read callback (the message, up to
// 4 KiB) and what it writes through a write callback (the message's TransactionId).
mbim::Bytes LibraryRead(recording::ReadCallback callback)
{
    mbim::Bytes buffer(0x1000);
    CIDTransportDescriptor descriptor = {{1, 1, ULONG(buffer.size()), 0}, buffer.data()};
    int length = 0;
    if (callback(0, &descriptor, &length) < 0)
        return mbim::Bytes();
    buffer.resize(std::min<size_t>(descriptor.Header.Length, buffer.size()));
    return buffer;
}

ULONG LibraryWrite(recording::WriteCallback callback, mbim::Bytes message)
{
    CIDTransportDescriptor descriptor = {{1, 1, ULONG(message.size()), 0}, message.data()};
    callback(1, &descriptor, int(message.size() + 24));
    return mbim::ReadU32(message, 8);
}

// The recording library's state, once the bridge's host process can load it from `disk`.
recording::State* RecordingState(const std::filesystem::path& disk)
{
    void* image = dlopen(disk.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return reinterpret_cast<recording::State* (*)()>(dlsym(image, "RecordingLibraryState"))();
}

TEST_F(BridgeRoad, ABridgeCommandIsAnsweredOnceByTheLibraryThroughBothDrivers)
{
    StartReady();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        sim::peers::MbimHost::Answer answer =
            host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kCidLteAttachConfig, mbim::kSet, {});
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(uint32_t(mbim::kCommandDone), answer.type);
        EXPECT_EQ(kStatusInvalidParameters, answer.mbimStatus);
    }
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// The device idles to D3 under the whole road and host commands wake it: the modem, which slept with its
// context kept, resumes fully; both its own and the library's commands are answered and nothing reports
// a crash.
TEST_F(BridgeRoad, HostCommandsWakeAnIdleDeviceAndAreAnsweredWithoutACrash)
{
    constexpr uint32_t kCidDeviceCaps = 1;
    StartReady();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Idle();
        sim::peers::MbimHost::Answer caps =
            host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), kCidDeviceCaps, mbim::kQuery, {});
        ASSERT_EQ(STATUS_SUCCESS, caps.status);
        EXPECT_EQ(0u, caps.mbimStatus);
        EXPECT_EQ(PowerDeviceD0, Power());
        Idle();
        sim::peers::MbimHost::Answer bridged =
            host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kCidLteAttachConfig, mbim::kSet, {});
        ASSERT_EQ(STATUS_SUCCESS, bridged.status);
        EXPECT_EQ(kStatusInvalidParameters, bridged.mbimStatus);
    }
    EXPECT_TRUE(host::TraceFind("report CRASH").empty());
    EXPECT_EQ(IpcModemStateReady, GetIpcContext(Device())->State);
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// A modem event raised while the device idles is not lost: it reaches the host once a host command has
// woken the device.
TEST_F(BridgeRoad, AModemEventRaisedWhileTheDeviceIdlesReachesTheHostOnceItWakes)
{
    constexpr uint32_t kCidDeviceCaps = 1;
    StartReady();
    while (host_->WaitIndication(0).has_value()) {
    }
    Idle();
    ASSERT_FALSE(Function().IndicateLteAttachConfig().empty());
    sim::peers::MbimHost::Answer caps =
        host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), kCidDeviceCaps, mbim::kQuery, {});
    ASSERT_EQ(STATUS_SUCCESS, caps.status);
    const mbim::Uuid service = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
    EXPECT_TRUE(host_->WaitIndicationWhere(
        [&](const mbim::Message& m) { return m.service == service && m.cid == kCidLteAttachConfig; },
        5 * kSecond));
    EXPECT_TRUE(host::TraceFind("report CRASH").empty());
}

// The bridge's host process ending fails the miniport's pull; the miniport has its function reset, and
// the stack comes back with a new host process on which the road works again.
TEST_F(BridgeRoad, TheBridgesHostProcessEndingResetsTheFunctionAndTheRoadComesBack)
{
    StartReady();
    std::shared_ptr<host::Process> first = host::umdf::HostProcessOf(kModemInstance);
    ASSERT_EQ(STATUS_SUCCESS, host::umdf::HostProcessEnd(kModemInstance));
    ASSERT_TRUE(WaitFor(
        [&first] {
            std::shared_ptr<host::Process> now = host::umdf::HostProcessOf(kModemInstance);
            return now != nullptr && now != first && Device() != nullptr &&
                   GetIpcContext(Device())->State == IpcModemStateReady && Mbb()->CidThread != nullptr;
        },
        30 * kSecond));
    Attach();
    sim::peers::MbimHost::Answer answer =
        host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE), kCidLteAttachConfig, mbim::kSet, {});
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(kStatusInvalidParameters, answer.mbimStatus);
}

// The leg through the modem: a library that forwards the host's DEVICE_SERVICES query to the modem
// under its own id and answers the host with the modem's reply. The request leaves the bridge with the
// bridge's id, the modem answers that id, the miniport routes the answer to the bridge (above every host
// id) and the bridge gives it back to the library under the library's own id.
TEST_F(BridgeRoad, ALibraryRequestCrossesTheModemUnderTheBridgesIdAndComesBackUnderItsOwn)
{
    constexpr ULONG kLibraryId = 0x77;
    library_ = WWAN_RECORDING_LIBRARY_IMAGE;
    recording::State* state = nullptr;
    struct Seen {
        std::mutex lock;
        ULONG hostId = 0;
        std::optional<ULONG> bridgeId;
        ULONG answeredId = 0;
    } seen;
    // The library reads what it is told of as it is told, from the host's OPEN on.
    auto serve = [&](recording::State& state) {
        std::lock_guard<std::mutex> guard(state.lock);
        state.onEvent = [&seen, library = &state](const recording::Event& event) {
            if (event.Kind() == EventKindHostCommand) {
                mbim::Bytes command = LibraryRead(library->readHost);
                if (mbim::ReadU32(command, 0) != mbim::kCommand)
                    return;
                std::lock_guard<std::mutex> hold(seen.lock);
                seen.hostId = mbim::ReadU32(command, 8);
                mbim::WriteU32(command, 8, kLibraryId);
                seen.bridgeId = LibraryWrite(library->writeModem, command);
            } else if (event.Kind() == EventKindModemMessage) {
                mbim::Bytes reply = LibraryRead(library->readModem);
                std::lock_guard<std::mutex> hold(seen.lock);
                seen.answeredId = mbim::ReadU32(reply, 8);
                mbim::WriteU32(reply, 8, seen.hostId);
                LibraryWrite(library->writeHost, reply);
            } else if (event.Kind() == EventKindHostCommandAlsoToModem || event.Kind() == EventKindModemMessageCopy) {
                LibraryRead(event.Kind() == EventKindHostCommandAlsoToModem ? library->readHost
                                                                            : library->readModem);
            }
        };
    };
    placed_ = [&state, &serve](const std::filesystem::path& disk) {
        state = RecordingState(disk);
        serve(*state);
    };
    StartReady();
    recording::State& library = *state;
    constexpr uint32_t kCidDeviceServices = 16;
    sim::peers::MbimHost::Answer answer =
        host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE), kCidDeviceServices, mbim::kQuery, {});
    {
        std::lock_guard<std::mutex> guard(library.lock);
        library.onEvent = nullptr;
    }
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(0u, answer.mbimStatus);
    EXPECT_FALSE(answer.information.empty());
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(0xFFFFFFFEu, seen.bridgeId);
    EXPECT_EQ(kLibraryId, seen.answeredId);
    bool modemSawTheBridgesId = false;
    for (const mbim::Bytes& message : Firmware().MbimMessages())
        modemSawTheBridgesId = modemSawTheBridgesId || mbim::ReadU32(message, 8) == 0xFFFFFFFEu;
    EXPECT_TRUE(modemSawTheBridgesId);
}

// An answer longer than the host's control transfer: the library fragments it at the size the host's
// OPEN gave, and each fragment crosses the bridge and the miniport on its own, joined again by the host.
TEST_F(BridgeRoad, ALongLibraryAnswerCrossesInFragmentsOfTheHostsSize)
{
    library_ = WWAN_RECORDING_LIBRARY_IMAGE;
    mbim::Bytes information(6000);
    for (size_t i = 0; i < information.size(); i++)
        information[i] = UCHAR(i * 13 + i / 256);
    struct Seen {
        std::mutex lock;
        uint32_t maxTransfer = 0;
        size_t fragments = 0;
    } seen;
    recording::State* state = nullptr;
    placed_ = [&](const std::filesystem::path& disk) {
        state = RecordingState(disk);
        std::lock_guard<std::mutex> guard(state->lock);
        state->onEvent = [&seen, &information, library = state](const recording::Event& event) {
            if (event.Kind() == EventKindHostCommandAlsoToModem) {
                mbim::Bytes copy = LibraryRead(library->readHost);
                std::lock_guard<std::mutex> hold(seen.lock);
                if (mbim::ReadU32(copy, 0) == mbim::kOpen)
                    seen.maxTransfer = mbim::ReadU32(copy, mbim::kOpenMaxControlTransfer);
            } else if (event.Kind() == EventKindHostCommand) {
                mbim::Bytes command = LibraryRead(library->readHost);
                if (mbim::ReadU32(command, 0) != mbim::kCommand)
                    return;
                mbim::Bytes whole = mbim::BuildCommandDone(
                    mbim::ReadU32(command, 8), mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE),
                    kCidLteAttachConfig, 0, information);
                std::vector<mbim::Bytes> fragments;
                {
                    std::lock_guard<std::mutex> hold(seen.lock);
                    fragments = mbim::Fragment(whole, seen.maxTransfer);
                    seen.fragments = fragments.size();
                }
                for (const mbim::Bytes& fragment : fragments)
                    LibraryWrite(library->writeHost, fragment);
            } else if (event.Kind() == EventKindModemMessage || event.Kind() == EventKindModemMessageCopy) {
                LibraryRead(library->readModem);
            }
        };
    };
    StartReady();
    ASSERT_NE(nullptr, state);
    sim::peers::MbimHost::Answer answer = host_->Command(mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE),
                                                         kCidLteAttachConfig, mbim::kSet, {});
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->onEvent = nullptr;
    }
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(0u, answer.mbimStatus);
    EXPECT_EQ(information, answer.information);
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_NE(0u, seen.maxTransfer);
    EXPECT_GE(seen.fragments, 2u);
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// The class extension holds the device in D0 only while a command is being sent: the device can idle
// while the library still owes its answer. An answer the library gives then is pulled at once and
// brings the device back to reach the host, once and intact.
TEST_F(BridgeRoad, AnAnswerGivenWhileTheDeviceIdlesWakesItAndReachesTheHost)
{
    library_ = WWAN_RECORDING_LIBRARY_IMAGE;
    struct Held {
        std::mutex lock;
        std::optional<mbim::Bytes> command;
    } held;
    recording::State* state = nullptr;
    placed_ = [&](const std::filesystem::path& disk) {
        state = RecordingState(disk);
        std::lock_guard<std::mutex> guard(state->lock);
        state->onEvent = [&held, library = state](const recording::Event& event) {
            if (event.Kind() == EventKindHostCommand) {
                mbim::Bytes command = LibraryRead(library->readHost);
                std::lock_guard<std::mutex> hold(held.lock);
                if (mbim::ReadU32(command, 0) == mbim::kCommand)
                    held.command = command;
            } else if (event.Kind() == EventKindHostCommandAlsoToModem) {
                LibraryRead(library->readHost);
            } else if (event.Kind() == EventKindModemMessage || event.Kind() == EventKindModemMessageCopy) {
                LibraryRead(library->readModem);
            }
        };
    };
    StartReady();
    ASSERT_NE(nullptr, state);
    const mbim::Uuid service = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
    std::shared_ptr<sim::peers::MbimHost::Pending> pending =
        host_->Begin(service, kCidLteAttachConfig, mbim::kSet, {});
    ASSERT_TRUE(WaitFor(
        [&held] {
            std::lock_guard<std::mutex> hold(held.lock);
            return held.command.has_value();
        },
        5 * kSecond));
    Idle();
    const mbim::Bytes information(16, 0x5A);
    LibraryWrite(state->writeHost, mbim::BuildCommandDone(mbim::ReadU32(*held.command, 8), service,
                                                          kCidLteAttachConfig, 0, information));
    sim::peers::MbimHost::Answer answer = host_->Wait(pending);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->onEvent = nullptr;
    }
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(0u, answer.mbimStatus);
    EXPECT_EQ(information, answer.information);
    EXPECT_EQ(PowerDeviceD0, Power());
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// The device idles with a bridge command in flight, the real library reading it only once modem I/O
// sleeps: the library finds modem I/O asleep with its answer and asks the miniport to wake the modem
// (parking the answer while it still sleeps), and the answer leaves only after the device's D0 entry has
// told the bridge, and through it the library, that modem I/O is awake. The recording library sits in
// front of the real one to hold back the command's record.
TEST_F(BridgeRoad, AnAnswerGivenWhileModemIoSleepsWaitsForTheAwakeNotice)
{
    library_ = WWAN_RECORDING_LIBRARY_IMAGE;
    recording::State* state = nullptr;
    placed_ = [&state](const std::filesystem::path& disk) {
        EXPECT_FALSE(
            sim::install::PlaceBridgeLibrary(WWAN_SORVANTA_IMAGE, recording::kForwardedLibrary).empty());
        state = RecordingState(disk);
        std::lock_guard<std::mutex> guard(state->lock);
        state->forwardTo = sim::install::BridgeLibraryPath(recording::kForwardedLibrary);
    };
    host::EtwEnableProvider(kLibraryTraceProvider, TRACE_LEVEL_VERBOSE);
    StartReady();
    ASSERT_NE(nullptr, state);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->keepHostRecords = true;
    }
    const mbim::Uuid service = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
    std::shared_ptr<sim::peers::MbimHost::Pending> pending =
        host_->Begin(service, kCidLteAttachConfig, mbim::kSet, {});
    ASSERT_TRUE(WaitFor(
        [state] {
            std::lock_guard<std::mutex> guard(state->lock);
            return !state->kept.empty();
        },
        5 * kSecond));
    Idle();
    const ULONG64 idled = host::TraceSnapshot().back().sequence;
    ASSERT_TRUE(host::umdf::RunInHost(kModemInstance, [disk = libraryDisk_] {
        void* image = dlopen(disk.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        reinterpret_cast<decltype(&RecordingLibraryPassOnKept)>(dlsym(image, "RecordingLibraryPassOnKept"))();
    }));
    sim::peers::MbimHost::Answer answer = host_->Wait(pending);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(kStatusInvalidParameters, answer.mbimStatus);
    EXPECT_EQ(PowerDeviceD0, Power());
    // In order after the idle: the library found modem I/O asleep with its answer, heard it wake, and
    // only then sent the answer.
    auto first = [idled](std::string_view text, ULONG64 after) {
        for (const host::TraceLine& line : host::TraceFind(text))
            if (line.sequence > std::max(idled, after))
                return line.sequence;
        return ULONG64(0);
    };
    ULONG64 asleep = first("Mbim_CIDResponseSend : Caution! Io asleep", 0);
    ASSERT_NE(0u, asleep);
    ULONG64 awoke = first("IO event! Awoke", asleep);
    ASSERT_NE(0u, awoke);
    EXPECT_NE(0u, first("Mbim_CIDResponseSend--  ______________<<   res value: 1", awoke));
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

// Removal purges the miniport's target while the bridge holds its pull: the bridge's cancel routine
// completes it once with STATUS_CANCELLED (the verifier reports a second completion), and the miniport's
// pull thread ends without reading it as the bridge gone.
TEST_F(BridgeRoad, RemovalWithThePullHeldCancelsItOnceAndEndsThePullThread)
{
    StartReady();
    ASSERT_TRUE(WaitFor(
        [] { return ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&Mbb()->PendingPull)) != nullptr; },
        5 * kSecond));
    host_.reset();
    host::TraceClear();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    EXPECT_EQ(1u, host::TraceFind("CID processing thread ends").size());
    EXPECT_TRUE(host::TraceFind("function-level reset").empty());
}

// Surprise removal while the bridge's open thread waits out the pause after a failed open: the wait
// ends at once, the session is closed and the library released, with no further open.
TEST_F(BridgeRoad, SurpriseRemovalDuringTheOpenThreadsPauseEndsItAtOnce)
{
    library_ = WWAN_RECORDING_LIBRARY_IMAGE;
    recording::State* state = nullptr;
    placed_ = [&state](const std::filesystem::path& disk) {
        state = RecordingState(disk);
        state->Reset();
        std::lock_guard<std::mutex> guard(state->lock);
        state->openResults = {0};
    };
    ASSERT_EQ(STATUS_SUCCESS, Start());
    ASSERT_NE(nullptr, state);
    auto calls = [state] { return state->Calls(); };
    ASSERT_TRUE(WaitFor([&calls] { return !calls().empty() && calls().back() == "Close 4294967295 0"; }, 20 * kSecond));
    const size_t before = calls().size();
    // The miniport's own surprise removal takes host time of its own: the pause is measured in the
    // library's calls, from the failed open's close to the session's close.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
    ASSERT_TRUE(WaitFor([&calls] { return calls().back() == "DeInit 0"; }, 20 * kSecond));
    std::vector<std::string> after = calls();
    after.erase(after.begin(), after.begin() + ptrdiff_t(before));
    EXPECT_EQ((std::vector<std::string>{"Close 0 0", "DeInit 0"}), after);
    std::lock_guard<std::mutex> guard(state->lock);
    ASSERT_EQ(before + 2, state->callTimes.size());
    EXPECT_LT(state->callTimes[before] - state->callTimes[before - 1], 5000u);
}

} // namespace
} // namespace systemtest
