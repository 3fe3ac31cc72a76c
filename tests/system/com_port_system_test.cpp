// Applications on the modem's COM ports, end to end: the driver's own image on the booted modem plugs
// its COM children, the COM port driver in its user-mode host serves each as a port named by the ports
// class installer, and an application finds the port in the serial-device map and talks to the modem
// through the Win32 file calls. The GNSS child has no port: an application reads it through the
// port driver's peer.
#include "com_rig.h"

#include "host_test.h"

#include "ComBus.h"
#include "pty_client.h"
#include "sim/peers/com_pty.h"

#include <windows.h>

#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>
#include <host/trace.h>
#include <host/umdf.h>
#include <host/utf.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace systemtest
{
namespace
{

namespace mbim = sim::mbim;

constexpr LONGLONG kSecond = kComSecond;

std::vector<std::pair<std::u16string, std::u16string>> SerialComm()
{
    return sim::peers::SerialDeviceMap();
}

// The map's entry that names `port`, or none.
std::u16string DeviceListing(const std::u16string& port)
{
    for (auto& [device, name] : SerialComm())
        if (name == port)
            return device;
    return {};
}

HANDLE Open(const std::u16string& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE OpenPort(const std::u16string& port)
{
    return Open(u"\\\\.\\" + port);
}

bool Write(HANDLE handle, const std::string& text)
{
    DWORD written = 0;
    return WriteFile(handle, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
}

// An application's ReadFile, on a thread of its own: it may wait in the driver.
struct AppRead {
    AppRead(HANDLE handle, size_t length) : buffer(length)
    {
        thread = hosttest::StartThread([this, handle] {
            DWORD read = 0;
            BOOL result = ReadFile(handle, buffer.data(), DWORD(buffer.size()), &read, nullptr);
            error = result ? ERROR_SUCCESS : GetLastError();
            buffer.resize(read);
            done = true;
        });
    }
    ~AppRead() { hosttest::JoinThread(thread); }
    AppRead(const AppRead&) = delete;
    AppRead& operator=(const AppRead&) = delete;

    std::vector<char> buffer;
    DWORD error = ERROR_SUCCESS;
    std::atomic<bool> done{false};
    HANDLE thread = nullptr;
};

// Reads until the stream holds `size` bytes, in as many reads as it comes; stops early when a read
// fails, or when nothing comes for a while (that read is then cancelled).
std::string ReadStream(HANDLE handle, size_t size)
{
    std::string stream;
    while (stream.size() < size) {
        AppRead read(handle, 512);
        if (!SystemRig::WaitFor([&] { return read.done.load(); }, 5 * kSecond)) {
            ADD_FAILURE() << "no data after " << stream.size() << " bytes";
            host::IoCancelRequests(handle);
            break;
        }
        if (read.error != ERROR_SUCCESS)
            break;
        stream.append(read.buffer.begin(), read.buffer.end());
    }
    return stream;
}

// "AT\r" written to the AT port comes back echoed and answered OK, in as many reads as it comes.
void ExpectAtAnswered(HANDLE port)
{
    const std::string expected = "AT\r\r\nOK\r\n";
    ASSERT_TRUE(Write(port, "AT\r"));
    EXPECT_EQ(expected, ReadStream(port, expected.size()));
}

// Whether `sentence` ("$...*HH") carries the checksum of its text: the XOR of the bytes between '$'
// and '*', in two upper-case hex digits.
bool ChecksumValid(const std::string& sentence)
{
    size_t star = sentence.find('*');
    if (sentence.empty() || sentence[0] != '$' || star == std::string::npos || star + 3 != sentence.size())
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; i++)
        sum ^= static_cast<unsigned char>(sentence[i]);
    char expected[3];
    snprintf(expected, sizeof(expected), "%02X", sum);
    return sentence.compare(star + 1, 2, expected) == 0;
}

// Whole sentences from the first byte, each ended by CR LF; a GGA and an RMC for each fix.
void ExpectSentences(const std::string& stream)
{
    ASSERT_EQ(0u, stream.find("$GPGGA,")) << stream;
    size_t sentences = 0;
    for (size_t at = 0, end; (end = stream.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string sentence = stream.substr(at, end - at);
        EXPECT_TRUE(ChecksumValid(sentence)) << sentence;
        EXPECT_TRUE(sentence.rfind("$GPGGA,", 0) == 0 || sentence.rfind("$GPRMC,", 0) == 0) << sentence;
        sentences++;
    }
    EXPECT_GE(sentences, 4u);
}

class ComPortSystemTest : public ComRig
{
  protected:
    ComPortSystemTest() { taluvoImage_ = host::utf::ToUtf16(WWAN_TALUVO_IMAGE); }

    // The modem up with the COM functions of `features` and the MBIM host attached, and the child of
    // `hardwareId` started.
    void StartWith(std::initializer_list<const char16_t*> features, const std::u16string& hardwareId)
    {
        Enable(features);
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_TRUE(WaitFor([] { return !host::TraceFind("report MDM_READY").empty(); }, 20 * kSecond));
        ASSERT_NO_FATAL_FAILURE(AttachHost());
        ASSERT_TRUE(WaitFor([&] { return Started(hardwareId); }, 10 * kSecond));
    }

    // The AT port's name as the application finds it: the one port the serial-device map lists (with
    // only the AT function on), under the child's device name; the name the installer gave the child.
    std::u16string AtPort()
    {
        auto ports = SerialComm();
        EXPECT_EQ(1u, ports.size());
        if (ports.empty())
            return {};
        EXPECT_EQ(0u, ports[0].first.rfind(u"\\Device\\", 0));
        EXPECT_EQ(PortName(kAt), ports[0].second);
        return ports[0].second;
    }

    HANDLE OpenAt()
    {
        HANDLE port = OpenPort(AtPort());
        EXPECT_NE(INVALID_HANDLE_VALUE, port);
        if (port == INVALID_HANDLE_VALUE)
            return port;
        // 115200 8N1, as a terminal program sets it; the data path does not depend on the settings.
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        EXPECT_TRUE(GetCommState(port, &dcb)) << GetLastError();
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        EXPECT_TRUE(SetCommState(port, &dcb)) << GetLastError();
        return port;
    }

    // An application waits in a read on the AT port while `remove` takes the port away: the map no
    // longer lists it, and the read ends without data.
    void RemovalEndsAWaitingRead(const std::function<void()>& remove)
    {
        ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
        const std::u16string name = AtPort();
        HANDLE port = OpenAt();
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        {
            AppRead waiting(port, 64);
            remove();
            EXPECT_TRUE(WaitFor([&] { return DeviceListing(name).empty(); }, 10 * kSecond));
            EXPECT_TRUE(WaitFor([&] { return waiting.done.load(); }, 10 * kSecond));
            if (!waiting.done)
                host::IoCancelRequests(port);
            EXPECT_TRUE(waiting.buffer.empty());
            EXPECT_NE(DWORD(ERROR_SUCCESS), waiting.error);
        }
        CloseHandle(port);
    }
};

TEST_F(ComPortSystemTest, EveryChildButTheGnssOneIsANamedPortOfTheUserModeDriver)
{
    // The installation covers the miniport's child table, less the GNSS child.
    std::vector<std::u16string> installed;
    for (const sim::install::ComPortMatch& match : sim::install::VandrelComPorts())
        installed.emplace_back(match.hardwareId);
    std::vector<std::u16string> children;
    for (const WWAN_COM_FUNCTION& function : WwanComFunctions)
        if (function.ChildId != WWAN_CHILD_ID_GNSS)
            children.emplace_back(function.HardwareId);
    std::sort(installed.begin(), installed.end());
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, installed);

    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT", u"WWANFeatureGNSS", u"WWANFeatureMDLOG", u"WWANFeatureSAPLOG",
                                       u"WWANFeatureADB", u"WWANFeatureMETASAP", u"WWANFeatureNPT",
                                       u"WWANFeatureTESTGNSS", u"WWANFeatureMETAMD", u"WWANFeatureNMEA"},
                                      kAt));
    // Every child a feature value plugs (the flash and dump children come only with those boot paths).
    std::vector<std::u16string> plugged;
    for (const WWAN_COM_FUNCTION& function : WwanComFunctions)
        if (function.EnableBit != 0 && !function.AlwaysOn)
            plugged.emplace_back(function.HardwareId);
    ASSERT_TRUE(WaitFor([&] { return std::all_of(plugged.begin(), plugged.end(), Started); }, 10 * kSecond));
    std::vector<std::u16string> listed;
    for (auto& [device, name] : SerialComm())
        listed.push_back(name);
    EXPECT_EQ(plugged.size() - 1, listed.size());
    for (const std::u16string& id : plugged) {
        SCOPED_TRACE(host::utf::ToUtf8(id));
        const std::u16string instance = Children(id)[0].instanceId;
        if (id == kGnss) {
            EXPECT_EQ(u"", PortName(id));
            EXPECT_EQ(nullptr, host::umdf::HostProcessOf(instance));
            continue;
        }
        // Named by the installer, served in the driver's host, listed under the child's device name.
        const std::u16string port = PortName(id);
        EXPECT_EQ(0u, port.rfind(u"COM", 0));
        EXPECT_NE(nullptr, host::umdf::HostProcessOf(instance));
        EXPECT_EQ(0u, DeviceListing(port).rfind(u"\\Device\\", 0));
        auto friendly = host::RegistryGetValue(std::u16string(host::kEnumKey) + u"\\" + instance, u"FriendlyName");
        ASSERT_TRUE(friendly.has_value());
        EXPECT_NE(std::u16string::npos,
                  std::u16string(reinterpret_cast<const char16_t*>(friendly->data.data()), friendly->data.size() / 2)
                      .find(u" (" + port + u")"));
    }
    // The modem's orderly removal takes every port out of the map.
    host_.reset();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    host::Quiesce();
    for (auto& [device, name] : SerialComm())
        ADD_FAILURE() << "left: " << host::utf::ToUtf8(name);
}

TEST_F(ComPortSystemTest, AtCommandIsEchoedAndAnsweredOkThroughTheComPort)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    HANDLE port = OpenAt();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    ASSERT_TRUE(Write(port, "AT\r"));
    const std::string expected = "AT\r\r\nOK\r\n";
    EXPECT_EQ(expected, ReadStream(port, expected.size()));

    // One application at a time (the miniport's own open, made for the first answer while the
    // application held the port, does not count): a second open fails while the first handle is open.
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(AtPort()));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_TRUE(CloseHandle(port));
    port = OpenPort(AtPort());
    EXPECT_NE(INVALID_HANDLE_VALUE, port);
    CloseHandle(port);
}

TEST_F(ComPortSystemTest, AnswersPushedRightAfterWritesAreAllServedInOrder)
{
    // Each write holds the port driver's serialisation while it goes down, and a push that comes
    // meanwhile waits behind it. Commands back to back, nothing read between them: every push is taken
    // and every answer reaches the application, in order.
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    HANDLE port = OpenAt();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    const std::vector<std::string> commands = {"AT\r", "ATI\r", "AT+NOPE\r", "AT\r", "ATI\r", "AT\r"};
    const std::vector<std::string> answers = {"\r\nOK\r\n", "\r\nWWAN Sim Modem 5G\r\n\r\nOK\r\n", "\r\nERROR\r\n",
                                              "\r\nOK\r\n", "\r\nWWAN Sim Modem 5G\r\n\r\nOK\r\n", "\r\nOK\r\n"};
    std::string expected;
    for (size_t i = 0; i < commands.size(); i++) {
        ASSERT_TRUE(Write(port, commands[i]));
        expected += commands[i] + answers[i];
    }
    EXPECT_EQ(expected, ReadStream(port, expected.size()));
    CloseHandle(port);
    std::vector<host::TraceLine> pushes = host::TraceFind("child 1: ");
    EXPECT_FALSE(pushes.empty());
    for (const host::TraceLine& push : pushes)
        EXPECT_NE(std::string::npos, push.text.find("pushed: 0x00000000")) << push.text;
}

TEST_F(ComPortSystemTest, NmeaSentencesAreReadWholeWithValidChecksumsFromTheGnssChild)
{
    peer_->Set(kGnss, {.readerMode = true});
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureGNSS"}, kGnss));
    std::vector<std::u16string> paths = host::IoInterfaceList(GUID_DEVINTERFACE_WWAN_COM_PORT);
    ASSERT_EQ(1u, paths.size());
    HANDLE gnss = Open(paths[0]);
    ASSERT_NE(INVALID_HANDLE_VALUE, gnss);
    // A line written first starts the modem's stream.
    ASSERT_TRUE(Write(gnss, "start\r\n"));
    std::string stream = ReadStream(gnss, 600);
    CloseHandle(gnss);

    ExpectSentences(stream);
}

TEST_F(ComPortSystemTest, EjectingTheAtChildTakesItsPortOutOfTheMapAndEndsAWaitingRead)
{
    RemovalEndsAWaitingRead([this] { ASSERT_TRUE(ComService(mbim::kSet, 0x001, 0).has_value()); });
    EXPECT_TRUE(WaitFor([] { return Children(kAt).empty(); }, 10 * kSecond));
}

TEST_F(ComPortSystemTest, RemovingTheModemTakesThePortOutOfTheMapAndEndsAWaitingRead)
{
    RemovalEndsAWaitingRead([this] {
        host_.reset();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    });
}

TEST_F(ComPortSystemTest, UnpluggingTheModemTakesThePortOutOfTheMapAndEndsAWaitingRead)
{
    RemovalEndsAWaitingRead([this] {
        host_.reset();
        ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
    });
}

TEST_F(ComPortSystemTest, ADisabledPortComesBackUnderItsNameAndCarriesDataAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    const std::u16string name = AtPort();
    HANDLE port = OpenAt();
    ExpectAtAnswered(port);
    CloseHandle(port);

    // The miniport lets go of the port for its removal and opens it anew on the next data.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpDisable(kAt));
    EXPECT_TRUE(DeviceListing(name).empty());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpEnable(kAt));
    ASSERT_TRUE(WaitFor([] { return Started(kAt); }, 10 * kSecond));
    EXPECT_EQ(name, AtPort());
    port = OpenAt();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    ExpectAtAnswered(port);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(name));
    CloseHandle(port);
}

TEST_F(ComPortSystemTest, AnOpenPortCarriesDataAgainAfterASystemSleep)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    HANDLE port = OpenAt();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    // The modem lost its state in the sleep and boots again; the port is there all along.
    ASSERT_TRUE(WaitFor([] { return host::TraceFind("report MDM_READY").size() >= 2; }, 20 * kSecond));
    ExpectAtAnswered(port);
    CloseHandle(port);
}

// A port left unused lets its child and then the modem idle; the next write wakes them, and the modem,
// which kept its context, answers without a new boot.
TEST_F(ComPortSystemTest, APortLeftUnusedUntilTheModemIdlesAnswersTheNextCommand)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    HANDLE port = OpenAt();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    ASSERT_TRUE(WaitFor([] { return Power() == PowerDeviceD3; }, 60 * kSecond));
    ExpectAtAnswered(port);
    EXPECT_EQ(1u, host::TraceFind("report MDM_READY").size());
    EXPECT_TRUE(host::TraceFind("CRASH").empty());
    CloseHandle(port);
}

// The COM terminals' bridge over the booted modem, its lines and its AT traffic kept.
class ComTerminalTest : public ComPortSystemTest
{
  protected:
    void TearDown() override
    {
        bridge_.reset();
        ComPortSystemTest::TearDown();
    }

    // Starts the bridge once the AT port is there; its name.
    std::string StartBridge(LONGLONG closeWhenQuiet = 0)
    {
        port_ = host::utf::ToUtf8(AtPort());
        sim::peers::ComPty::Options options;
        options.closeWhenQuiet = closeWhenQuiet;
        options.report = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        };
        options.traffic = [this](const std::string& label, bool toDevice, std::string_view bytes) {
            std::lock_guard<std::mutex> guard(lock_);
            if (label == port_ + " (AT)")
                (toDevice ? atSent_ : atGot_).append(bytes);
        };
        std::string error;
        bridge_ = sim::peers::ComPty::Start(options, &error);
        EXPECT_NE(nullptr, bridge_) << error;
        return port_;
    }

    bool Reported(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Host time passes until the bridge holds the AT port open (or closed), opened `opens` times in all.
    bool WaitAtOpen(ULONG opens, bool open = true)
    {
        return WaitFor(
            [&] {
                for (const sim::peers::ComPty::Channel& channel : bridge_->Channels())
                    if (channel.port == port_)
                        return channel.open == open && channel.opens == opens;
                return false;
            },
            10 * kSecond);
    }

    // "AT" typed on the AT port's terminal is echoed and answered there, and nothing more comes.
    void ExpectAtAnswered(hosttest::PtyTerminal& at)
    {
        const std::string answer = "AT\r\r\nOK\r\n";
        ASSERT_TRUE(at.Write("AT\r"));
        EXPECT_EQ(answer, at.Read(answer.size(), 10 * kSecond));
        EXPECT_EQ("", at.Read(1, kSecond / 10));
    }

    std::unique_ptr<sim::peers::ComPty> bridge_;
    std::string port_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::string atSent_, atGot_; // what the view is shown of the AT port's traffic
};

// A terminal program on the ports' pseudo-terminals: the AT port answers through its terminal as through
// the port, the GNSS child's sentences come through its own, a port plugged later gets one too, and the
// AT port's terminal serves again once its child was ejected and plugged back (what was typed while it
// was gone is not sent later).
TEST_F(ComTerminalTest, TheAtPortTheGnssChildAndALaterPortServeTerminalsAcrossAnEjection)
{
    peer_->Set(kGnss, {.readerMode = true});
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT", u"WWANFeatureGNSS"}, kAt));
    ASSERT_TRUE(WaitFor([] { return Started(kGnss); }, 10 * kSecond));
    const std::string port = StartBridge();
    ASSERT_NE(nullptr, bridge_);
    const std::string atPath = bridge_->PathOf(port), gnssPath = bridge_->PathOf("GNSS");
    ASSERT_EQ(0u, atPath.rfind("/dev/pts/", 0));
    ASSERT_EQ(0u, gnssPath.rfind("/dev/pts/", 0));
    EXPECT_EQ((std::vector<std::string>{port + " (AT): " + atPath, "GNSS: " + gnssPath}), bridge_->PathLines());
    EXPECT_TRUE(Reported(port + " (AT): " + atPath));
    ASSERT_TRUE(WaitAtOpen(1));

    hosttest::PtyTerminal at(atPath);
    ASSERT_TRUE(at.IsOpen());
    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));
    {
        std::lock_guard<std::mutex> guard(lock_);
        EXPECT_EQ("AT\r", atSent_);
        EXPECT_EQ("AT\r\r\nOK\r\n", atGot_);
    }
    // The bridge holds the port as the one application it serves.
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(host::utf::ToUtf16(port)));

    {
        hosttest::PtyTerminal gnss(gnssPath);
        ASSERT_TRUE(gnss.IsOpen());
        ASSERT_TRUE(gnss.Write("start\r\n"));
        ExpectSentences(gnss.Read(600, 10 * kSecond));
    }

    // A port plugged later gets a terminal of its own, named by its function; its modem port echoes.
    ASSERT_TRUE(ComService(mbim::kSet, 0x004, 1).has_value());
    ASSERT_TRUE(WaitFor([] { return Started(kSapLog); }, 10 * kSecond));
    const std::string sapPort = host::utf::ToUtf8(PortName(kSapLog));
    ASSERT_TRUE(WaitFor([&] { return !bridge_->PathOf(sapPort).empty(); }, 10 * kSecond));
    EXPECT_TRUE(Reported(sapPort + " (SAP Log): " + bridge_->PathOf(sapPort)));
    {
        hosttest::PtyTerminal sap(bridge_->PathOf(sapPort));
        ASSERT_TRUE(sap.Write("sap log line"));
        EXPECT_EQ("sap log line", sap.Read(12, 10 * kSecond));
    }

    ASSERT_TRUE(ComService(mbim::kSet, 0x001, 0).has_value());
    ASSERT_TRUE(WaitFor([&] { return Children(kAt).empty(); }, 10 * kSecond));
    ASSERT_TRUE(WaitFor([&] { return Reported(port + " (AT): a read failed"); }, 10 * kSecond));
    ASSERT_TRUE(at.Write("ATI\r"));
    ASSERT_TRUE(WaitFor([&] { return Reported(port + " (AT): the port is gone: "); }, 10 * kSecond));

    ASSERT_TRUE(ComService(mbim::kSet, 0x001, 1).has_value());
    ASSERT_TRUE(WaitAtOpen(2));
    EXPECT_TRUE(Reported(port + " (AT): the port is back"));
    EXPECT_EQ(atPath, bridge_->PathOf(port));
    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));
    bridge_.reset();
    // Let go: an application opens the port again.
    HANDLE handle = OpenPort(host::utf::ToUtf16(port));
    EXPECT_NE(INVALID_HANDLE_VALUE, handle);
    CloseHandle(handle);
}

// The modem reset as the miniport answers a warm reset: the whole device goes and comes back, and the
// AT port's terminal, kept meanwhile, serves the rebooted modem.
TEST_F(ComTerminalTest, TheAtPortsTerminalServesAgainAfterTheModemIsReset)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    const std::string port = StartBridge();
    ASSERT_NE(nullptr, bridge_);
    ASSERT_TRUE(WaitAtOpen(1));
    hosttest::PtyTerminal at(bridge_->PathOf(port));
    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));

    Boot().RaiseReset(2);
    ASSERT_TRUE(WaitFor([] { return !host::TraceFind("report WARM_RESET").empty(); }, 5 * kSecond));
    host_.reset();
    ASSERT_EQ(STATUS_SUCCESS, Replug());
    ASSERT_TRUE(WaitFor([] { return host::TraceFind("report MDM_READY").size() >= 2; }, 30 * kSecond));
    ASSERT_NO_FATAL_FAILURE(AttachHost());
    ASSERT_TRUE(WaitFor([] { return Started(kAt); }, 10 * kSecond));
    ASSERT_TRUE(WaitAtOpen(2));
    EXPECT_EQ(port, host::utf::ToUtf8(AtPort()));
    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));
}

// A bridge that lets quiet ports go: the AT port is opened only once its terminal writes, closed again
// after the quiet time (an application can then open it), and opened again by the next command.
TEST_F(ComTerminalTest, AQuietTerminalLetsItsPortGoUntilItWritesAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartWith({u"WWANFeatureAT"}, kAt));
    const std::string port = StartBridge(2 * kSecond);
    ASSERT_NE(nullptr, bridge_);
    hosttest::PtyTerminal at(bridge_->PathOf(port));
    ASSERT_TRUE(at.IsOpen());
    EXPECT_FALSE(WaitAtOpen(1));

    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));
    ASSERT_TRUE(WaitAtOpen(1, false));
    HANDLE handle = OpenPort(host::utf::ToUtf16(port));
    EXPECT_NE(INVALID_HANDLE_VALUE, handle);
    CloseHandle(handle);

    ASSERT_NO_FATAL_FAILURE(ExpectAtAnswered(at));
    EXPECT_TRUE(WaitAtOpen(2, false));
    EXPECT_FALSE(Reported("the port is back"));
}

} // namespace
} // namespace systemtest
