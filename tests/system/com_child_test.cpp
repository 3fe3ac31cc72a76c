// The COM child bus on the booted modem: children plugged and ejected by the operating system's MBIM
// host through the driver's COM-function service, the virtual COM port driver installed on them by
// hardware id (the port driver's peer where a test needs its knobs, and reading the GNSS child), and
// bytes an application writes on a child's port going to the modem's port and its answer coming back up.
#include "com_rig.h"

#include "host_test.h"

#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/trace.h>
#include <wwan_guids.h>

#include <atomic>
#include <optional>
#include <vector>

#include "ComBus.h"
#include "MbbDevice.h"
#include "sim/mbim/mbim.h"
#include "Registry.h"
#include "sim/modem/boot.h"
#include "sim/modem/firmware.h"

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;
using sim::modem::Milliseconds;
using Bytes = std::vector<UCHAR>;

constexpr LONGLONG kSecond = kComSecond;

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class ComChild : public ComRig
{
  protected:
    // The port driver's device on the child, opened as an application opens the COM port.
    static HANDLE OpenPort(const std::u16string& hardwareId) { return OpenComChildPort(hardwareId); }

    // Everything pushed to the peer on the child, as one stream.
    std::string Pushed(const std::u16string& hardwareId)
    {
        Bytes all;
        for (auto& push : peer_->Pushes(hardwareId))
            all.insert(all.end(), push.begin(), push.end());
        return Text(all);
    }

    // Writes a line on the peer's port and waits for the stream pushed back to reach `size` bytes.
    std::string ExchangePushed(HANDLE port, const std::u16string& hardwareId, const std::string& line, size_t size)
    {
        Write(port, line);
        std::string stream;
        WaitFor([&] { return (stream = Pushed(hardwareId)).size() >= size; }, 5 * kSecond);
        return stream;
    }

    // Writes a line on the port driver's port and reads until the answer holds `size` bytes (or none
    // comes for a while).
    std::string Exchange(HANDLE port, const std::string& line, size_t size)
    {
        Write(port, line);
        return ReadStream(port, size);
    }

    static void Write(HANDLE port, const std::string& line)
    {
        ULONG_PTR written = 0;
        EXPECT_EQ(STATUS_SUCCESS, host::IoWrite(port, line.data(), line.size(), &written));
        EXPECT_EQ(line.size(), written);
    }

    static std::string ReadStream(HANDLE port, size_t size);

    void TearDown() override
    {
        ComRig::TearDown();
        host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 0);
    }

    void StartReady()
    {
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor(
            [] {
                return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady &&
                       Mbb()->CidThread != nullptr;
            },
            20 * kSecond));
        AttachHost();
    }

    // The modem ready with its GNSS child started and the peer on it reading for the application.
    void StartGnss()
    {
        Enable({u"WWANFeatureGNSS"});
        peer_->Set(kGnss, {.readerMode = true});
        StartReady();
        ASSERT_TRUE(WaitFor([] { return Started(kGnss); }, 10 * kSecond));
    }

    // What `look` sees of the GNSS child's context, under the child list's iteration (none: no child).
    template <typename Look> static auto AtGnssChild(Look look)
    {
        WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device());
        WDF_CHILD_LIST_ITERATOR iterator;
        WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrieveAddedChildren);
        WdfChildListBeginIteration(list, &iterator);
        WDFDEVICE child = WwanFindChild(list, &iterator, WWAN_CHILD_ID_GNSS);
        auto seen = look(child != nullptr ? GetChildExtension(child) : nullptr);
        WdfChildListEndIteration(list, &iterator);
        return seen;
    }

    static ULONG ParkedGnssReads()
    {
        return AtGnssChild([](PWWAN_CHILD_DEVICE_EXTENSION child) {
            ULONG queued = 0, owned = 0;
            if (child != nullptr)
                WdfIoQueueGetState(child->PendingReadQueue, &queued, &owned);
            return queued;
        });
    }

    static ULONG GnssRingUsed()
    {
        return AtGnssChild([](PWWAN_CHILD_DEVICE_EXTENSION child) {
            if (child == nullptr)
                return 0ul;
            WdfSpinLockAcquire(child->Lock);
            ULONG used = WwanCircularBufUsed(child->ReadIndex, child->WriteIndex, WWAN_COM_RING_SIZE);
            WdfSpinLockRelease(child->Lock);
            return static_cast<unsigned long>(used);
        });
    }

};

std::string ComChild::ReadStream(HANDLE port, size_t size)
{
    std::string stream;
    while (stream.size() < size) {
        PortRead read(port, 4096);
        if (!WaitFor([&] { return read.status != STATUS_PENDING; }, 5 * kSecond)) {
            host::IoCancelRequests(port);
            break;
        }
        if (read.status != STATUS_SUCCESS)
            break;
        stream += read.Text();
    }
    return stream;
}

TEST_F(ComChild, TheMbimServicePlugsAndEjectsAChildWhosePortCarriesBytesBothWays)
{
    StartReady();
    ASSERT_EQ(std::optional<ULONG>(0), ComService(mbim::kQuery, 0x004, 0));
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 1).has_value());
    ASSERT_TRUE(WaitFor([] { return Started(kSapLog); }, 10 * kSecond));
    EXPECT_EQ(u"04", Children(kSapLog)[0].instanceId.substr(Children(kSapLog)[0].instanceId.size() - 2));
    EXPECT_EQ(std::optional<ULONG>(1), ComService(mbim::kQuery, 0x004, 0));
    // A second plug of the present child makes no second device.
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 1).has_value());
    host::Quiesce();
    EXPECT_EQ(1u, Children(kSapLog).size());

    // An application's bytes go down the child to the modem's port, which echoes them: pushed back up
    // to the port driver, and read from its port in order.
    auto paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
    ASSERT_EQ(1u, paths.size());
    HANDLE port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(paths[0], &port));
    const std::string text = "sap log line";
    Write(port, text);
    EXPECT_TRUE(Mbb()->Functions[WwanComSapLog].PortOpened);
    EXPECT_EQ(text, ReadStream(port, text.size()));
    host::IoClose(port);

    // Ejected: the child goes with the port driver above it, its port function closed and its flag cleared.
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 0).has_value());
    EXPECT_TRUE(WaitFor([] { return Children(kSapLog).empty(); }, 10 * kSecond));
    EXPECT_FALSE(Mbb()->Functions[WwanComSapLog].PortOpened);
    EXPECT_FALSE(Mbb()->Functions[WwanComSapLog].Enabled);
    EXPECT_EQ(std::optional<ULONG>(0), ComService(mbim::kQuery, 0x004, 0));
}

TEST_F(ComChild, TheAtRoadAnswersCommandsInOrderThroughThePortDriver)
{
    Enable({u"WWANFeatureAT", u"WWANFeatureNMEA"});
    StartReady();
    ASSERT_TRUE(WaitFor([] { return Started(kAt) && Started(kNmea); }, 10 * kSecond));
    EXPECT_EQ(u"01", Children(kAt)[0].instanceId.substr(Children(kAt)[0].instanceId.size() - 2));
    HANDLE port = OpenPort(kAt);
    // Each answer comes once, whole, after its echo.
    const std::pair<std::string, std::string> exchanges[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"ATI\r", "ATI\r\r\nWWAN Sim Modem 5G\r\n\r\nOK\r\n"},
        {"AT+NOPE\r", "AT+NOPE\r\r\nERROR\r\n"},
    };
    for (auto& [command, answer] : exchanges)
        EXPECT_EQ(answer, Exchange(port, command, answer.size()));
    host::IoClose(port);
}

TEST_F(ComChild, TheGnssRoadDeliversWholeSentencesInOrderFromTheRing)
{
    ASSERT_NO_FATAL_FAILURE(StartGnss());
    HANDLE port = OpenPort(kGnss);
    // The first write opens the function's port, and the modem starts its stream.
    const char start[] = "start\r\n";
    ULONG_PTR written = 0;
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, start, sizeof(start) - 1, &written));
    // No read waits meanwhile: the first fixes wait in the ring, later ones meet parked reads.
    ASSERT_TRUE(WaitFor([this] { return Firmware().Nmea().FixesSent() >= 2; }, 10 * kSecond));
    std::string stream;
    while (stream.size() < 200) {
        char buffer[512];
        ULONG_PTR read = 0;
        ASSERT_EQ(STATUS_SUCCESS, host::IoRead(port, buffer, sizeof(buffer), &read));
        stream.append(buffer, read);
    }
    host::IoClose(port);
    // Whole sentences, a GGA then an RMC for each fix, each ended by CR LF.
    ASSERT_EQ(0u, stream.find("$GPGGA,000000.00"));
    size_t rmc = stream.find("$GPRMC,000000.00");
    ASSERT_NE(std::string::npos, rmc);
    EXPECT_EQ("\r\n", stream.substr(rmc - 2, 2));
    EXPECT_NE(std::string::npos, stream.find("$GPGGA,000001.00"));
}

TEST_F(ComChild, APortDriverThatGoesAndComesBackGetsTheDataThatFollows)
{
    // The peer stands on the child: the test vetoes its removal.
    UsePeerOn({kAdb});
    Enable({u"WWANFeatureADB"});
    StartReady();
    ASSERT_TRUE(WaitFor([] { return Started(kAdb); }, 10 * kSecond));
    HANDLE port = OpenPort(kAdb);
    EXPECT_EQ("one", ExchangePushed(port, kAdb, "one", 3));
    host::IoClose(port);

    // Vetoed by the port driver: the target is closed for the query and reopened; data flows again.
    // What the modem sends while the removal is pending is dropped.
    port = OpenPort(kAdb);
    sim::peers::ComPeerKnobs veto{.vetoRemove = true};
    bool dropped = false;
    veto.duringQueryRemove = [&] {
        TraceWatch watch({"child 5: port driver being removed"});
        ULONG_PTR written = 0;
        EXPECT_EQ(STATUS_SUCCESS, host::IoWrite(port, "lost", 4, &written));
        dropped = WaitFor([&] { return watch.Seen(0); }, 5 * kSecond);
    };
    peer_->Set(kAdb, veto);
    EXPECT_NE(STATUS_SUCCESS, host::PnpDisable(kAdb));
    EXPECT_TRUE(dropped);
    peer_->Set(kAdb, {});
    host::IoClose(port);
    port = OpenPort(kAdb);
    EXPECT_EQ("onetwo", ExchangePushed(port, kAdb, "two", 6));
    host::IoClose(port);

    // Gone and back: the child restarts from D3-final and the next data opens a new target.
    peer_->Set(kAdb, {});
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisable(kAdb));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpEnable(kAdb));
    ASSERT_TRUE(WaitFor([] { return Started(kAdb); }, 10 * kSecond));
    port = OpenPort(kAdb);
    EXPECT_EQ("onetwothree", ExchangePushed(port, kAdb, "three", 11));
    host::IoClose(port);
}

TEST_F(ComChild, TheFlashChildCarriesTheDownloadHandshakeToTheBootRomRaw)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", 1));
    sim::modem::BootScript script;
    script.path = sim::modem::BootPath::BootRom;
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    // Plugged at ROM ready although the modem is not ready.
    ASSERT_TRUE(WaitFor([] { return Started(kFlash); }, 10 * kSecond));
    EXPECT_EQ(u"09", Children(kFlash)[0].instanceId.substr(Children(kFlash)[0].instanceId.size() - 2));
    HANDLE port = OpenPort(kFlash);
    const Bytes handshake(std::begin(sim::modem::boot::kDownloadHandshake),
                          std::end(sim::modem::boot::kDownloadHandshake));
    ULONG_PTR written = 0;
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, handshake.data(), handshake.size(), &written));
    EXPECT_EQ(handshake.size(), written);
    EXPECT_TRUE(WaitFor([this, &handshake] { return Boot().DownloadBytes() == handshake; }, 5 * kSecond));
    host::IoClose(port);
    // The boot ROM goes on to the normal stage.
    EXPECT_TRUE(WaitFor([] { return Mbb() != nullptr && Mbb()->DeviceState == MBB_DEVICE_STATE_READY; }, 30 * kSecond));
}

TEST_F(ComChild, TheDumpChildAnswersAWriteWithTheDumpBytes)
{
    sim::modem::BootScript script;
    script.path = sim::modem::BootPath::Dump;
    script.dump = Bytes{'D', 'U', 'M', 'P', 0, 1, 2, 3};
    ASSERT_EQ(STATUS_SUCCESS, Start(script));
    ASSERT_TRUE(WaitFor([] { return Started(kDump); }, 10 * kSecond));
    EXPECT_EQ(u"07", Children(kDump)[0].instanceId.substr(Children(kDump)[0].instanceId.size() - 2));
    HANDLE port = OpenPort(kDump);
    std::string expected(script.dump.begin(), script.dump.end());
    EXPECT_EQ(expected, Exchange(port, "dump?", expected.size()));
    host::IoClose(port);
}

TEST_F(ComChild, APushThePortDriverHoldsIsGivenUpAfter100MsAndTheNextOneIsDelivered)
{
    // The peer stands on the child: the test holds its pushes.
    UsePeerOn({kAdb});
    Enable({u"WWANFeatureADB"});
    StartReady();
    ASSERT_TRUE(WaitFor([] { return Started(kAdb); }, 10 * kSecond));
    HANDLE port = OpenPort(kAdb);
    peer_->Set(kAdb, {.holdMs = 200});
    LONGLONG written = host::ClockNow();
    ULONG_PTR count = 0;
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, "lost", 4, &count));
    // One push, no retry, given up after 100 ms: long before the peer would have taken it. The driver
    // traces the push once its completion has run, which may come after the peer's cancel routine.
    std::vector<host::TraceLine> pushes;
    auto pushed = [&pushes, written] {
        pushes.clear();
        for (auto& line : host::TraceFind("child 5: 4 bytes pushed"))
            if (line.time >= written)
                pushes.push_back(line);
        return !pushes.empty();
    };
    ASSERT_TRUE(WaitFor([&] { return peer_->Cancelled(kAdb) == 1 && pushed(); }, 5 * kSecond));
    ASSERT_EQ(1u, pushes.size());
    EXPECT_EQ(std::string::npos, pushes[0].text.find("0x00000000"));
    EXPECT_GE(pushes[0].time - written, Milliseconds(100));
    EXPECT_LT(pushes[0].time - written, Milliseconds(200));

    // The held bytes are lost, even once the hold has passed; the next push arrives alone.
    peer_->Set(kAdb, {});
    EXPECT_EQ("next", ExchangePushed(port, kAdb, "next", 4));
    WaitFor([] { return false; }, Milliseconds(300));
    EXPECT_EQ("next", Pushed(kAdb));
    EXPECT_EQ(1u, peer_->Cancelled(kAdb));
    host::IoClose(port);
}

TEST_F(ComChild, APortWakingFromIdleBringsTheModemBackBeforeItsChild)
{
    Enable({u"WWANFeatureAT"});
    StartReady();
    ASSERT_TRUE(WaitFor([] { return Started(kAt); }, 10 * kSecond));
    HANDLE port = OpenPort(kAt);
    // The port driver's idle takes its child out of D0, which lets the modem idle too.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(Children(kAt)[0].instanceId));
    host_.reset();
    ASSERT_TRUE(WaitFor([] { return host::PnpIdleNow(kModemInstance) == STATUS_SUCCESS; }, 5 * kSecond));
    ASSERT_TRUE(WaitFor([] { return !host::TraceFind("D0 exit to 4").empty(); }, 5 * kSecond));

    // An application's write wakes the port: its child may enter D0 only once the modem has.
    ASSERT_TRUE(host::TraceFind("child 1 D0 from 4").empty());
    Write(port, "AT\r");
    ASSERT_TRUE(WaitFor([] { return !host::TraceFind("child 1 D0 from 4").empty(); }, 5 * kSecond));
    auto modem = host::TraceFind("D0 entry from 4");
    ASSERT_FALSE(modem.empty());
    EXPECT_LT(modem[0].sequence, host::TraceFind("child 1 D0 from 4")[0].sequence);
    host::IoClose(port);
}

TEST_F(ComChild, HibernationAnswersTheOldestParkedGnssReadAndLeavesTheNextParked)
{
    ASSERT_NO_FATAL_FAILURE(StartGnss());
    // Nothing written: the modem sends no sentence, so the reads park on the child, in order.
    HANDLE port = OpenPort(kGnss);
    auto first = std::make_unique<PortRead>(port, 64);
    ASSERT_TRUE(WaitFor([] { return ParkedGnssReads() == 1; }, 5 * kSecond));
    auto second = std::make_unique<PortRead>(port, 64);
    ASSERT_TRUE(WaitFor([] { return ParkedGnssReads() == 2; }, 5 * kSecond));

    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemHibernate));
    ASSERT_TRUE(WaitFor([&] { return first->status != STATUS_PENDING; }, 5 * kSecond));
    EXPECT_EQ(STATUS_SUCCESS, first->status.load());
    EXPECT_EQ("OK\r\n", first->Text());
    EXPECT_EQ(STATUS_PENDING, second->status.load());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    EXPECT_EQ(1u, ParkedGnssReads());

    // The application gives up its read before it closes the port.
    host::IoCancelRequests(port);
    second.reset();
    first.reset();
    host::IoClose(port);
}

TEST_F(ComChild, ABurstBeyondTheGnssRingKeepsWholeFixesOnly)
{
    ASSERT_NO_FATAL_FAILURE(StartGnss());
    HANDLE port = OpenPort(kGnss);
    ULONG_PTR count = 0;
    ASSERT_EQ(STATUS_SUCCESS, host::IoWrite(port, "start\r\n", 7, &count));
    ASSERT_TRUE(WaitFor([this] { return Firmware().Nmea().Running(); }, 5 * kSecond));

    // No read waits: more fixes than the ring holds. Once the ring has no room for another fix, the
    // stream stops and what it holds is read out.
    TraceWatch full({"GNSS ring full"});
    const size_t fix = sim::modem::NmeaStream::Fix(0).size();
    Firmware().Nmea().Burst(static_cast<ULONG>(WWAN_COM_RING_SIZE / fix + 100));
    ASSERT_TRUE(WaitFor([&] { return full.Seen(0); }, 10 * kSecond));
    Firmware().Nmea().SetEnabled(false);
    host::Quiesce();
    const ULONG held = GnssRingUsed();
    EXPECT_LT(held, static_cast<ULONG>(WWAN_COM_RING_SIZE));
    EXPECT_GT(held, static_cast<ULONG>(WWAN_COM_RING_SIZE - 2 * fix));
    std::string stream;
    while (stream.size() < held) {
        PortRead read(port, 0x10000);
        ASSERT_TRUE(WaitFor([&] { return read.status != STATUS_PENDING; }, 5 * kSecond));
        ASSERT_EQ(STATUS_SUCCESS, read.status.load());
        stream += read.Text();
    }
    host::IoClose(port);

    // Fix after fix, each whole, their times rising: a dropped block leaves no part of itself behind.
    size_t at = 0;
    ULONG64 utc = 0;
    size_t fixes = 0;
    while (at < stream.size()) {
        while (utc < 100000 * sim::modem::NmeaStream::kDefaultPeriod &&
               sim::modem::NmeaStream::Fix(utc) != stream.substr(at, fix))
            utc += sim::modem::NmeaStream::kDefaultPeriod;
        ASSERT_EQ(sim::modem::NmeaStream::Fix(utc), stream.substr(at, fix)) << "at byte " << at;
        at += fix;
        utc += sim::modem::NmeaStream::kDefaultPeriod;
        fixes++;
    }
    EXPECT_EQ(held / fix, fixes);
}

} // namespace
} // namespace systemtest
