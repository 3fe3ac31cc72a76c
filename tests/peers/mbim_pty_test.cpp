// The raw MBIM control channel on a pseudo-terminal, over the OS-side host and the mobile-broadband test
// driver (which echoes what it does not script): the framing of a client's writes, the client's own
// fragment size and transaction ids on its answers, indications to every client, and the host's OPEN and
// CLOSE answers across client sessions.
#include "mbim_host_loop.h"
#include "pty_client.h"
#include "sim/peers/mbim_pty.h"

#include <algorithm>
#include <mutex>

namespace
{

using namespace sim::mbim;
using namespace mbimhostloop;
using hosttest::PtyClient;
using sim::peers::MbimPty;

constexpr uint32_t kEchoed = 99; // a basic connect CID the test driver echoes

class MbimPtyTest : public MbimHostLoop
{
  protected:
    MbimPty& Channel()
    {
        MbimHost& host = Open();
        MbimPty::Options options;
        options.report = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(linesLock_);
            lines_.push_back(line);
        };
        std::string error;
        pty_ = MbimPty::Open(host, options, &error);
        EXPECT_NE(nullptr, pty_) << error;
        return *pty_;
    }
    MbimHost& Host() { return *host_; }
    void TearDown() override
    {
        pty_.reset();
        MbimHostLoop::TearDown();
    }
    // Whether a reported line holds `text`.
    bool Reported(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(linesLock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    bool WaitDropped(ULONG64 count)
    {
        return hosttest::WaitUntil([&] { return pty_->Query().dropped >= count; }, 10 * kSecond,
                                   kSecond / 1000);
    }

    std::unique_ptr<MbimPty> pty_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

TEST_F(MbimPtyTest, WritesThatAreNoFragmentAreDroppedAndTheNextWriteIsServed)
{
    MbimPty& pty = Channel();
    EXPECT_EQ("MBIM control channel: " + pty.Path(), pty.PathLine());
    EXPECT_EQ(0u, pty.Path().rfind("/dev/pts/", 0));
    PtyClient client(pty.Path());
    ASSERT_TRUE(client.IsOpen());
    ASSERT_TRUE(client.Write(BuildOpen(7, 2048)));
    EXPECT_EQ(BuildOpenDone(7, kStatusSuccess), client.Read(10 * kSecond));
    EXPECT_TRUE(Reported("OPEN answered by the host"));

    // A length beyond the miniport's fragment goes at once; a write too short to be a fragment once
    // nothing has followed it for a while.
    Bytes tooLong = BuildCommand(8, kBasicConnect, kEchoed, kQuery, Pattern(2049 - kCommandInfo));
    ASSERT_EQ(2049u, tooLong.size());
    ASSERT_TRUE(client.Write(tooLong));
    ASSERT_TRUE(WaitDropped(1));
    EXPECT_TRUE(Reported("(MessageLength 2049): longer than"));
    ASSERT_TRUE(client.Write(Bytes{3, 0, 0, 0, 0x30}));
    ASSERT_TRUE(WaitDropped(2));
    EXPECT_TRUE(Reported("dropped 5 bytes"));

    // The next write is a fragment again, answered under the client's id.
    const Bytes payload = Pattern(2048 - kCommandInfo);
    ASSERT_TRUE(client.Write(BuildCommand(9, kBasicConnect, kEchoed, kSet, payload)));
    EXPECT_EQ(BuildCommandDone(9, kBasicConnect, kEchoed, kStatusSuccess, payload),
              client.Read(10 * kSecond));
    EXPECT_TRUE(client.Idle());
    EXPECT_EQ(2u, pty.Query().dropped);
    EXPECT_EQ(0u, Host().Query().protocolErrors);
}

TEST_F(MbimPtyTest, AnswersComeInTheClientsFragmentSizeUnderItsIdsWhileTheDeviceSeesTheHosts)
{
    MbimPty& pty = Channel();
    PtyClient client(pty.Path());
    ASSERT_TRUE(client.Write(BuildOpen(1, 64)));
    EXPECT_EQ(BuildOpenDone(1, kStatusSuccess), client.Read(10 * kSecond));
    host::TraceClear();

    // The client's id holds 0x0A and 0x0D, which a terminal not in raw mode would change.
    const uint32_t id = 0x0A0D0A0D;
    const Bytes payload = Pattern(300);
    const Bytes expected = BuildCommandDone(id, kBasicConnect, kEchoed, kStatusSuccess, payload);
    for (const Bytes& f : Fragment(BuildCommand(id, kBasicConnect, kEchoed, kSet, payload), 64))
        ASSERT_TRUE(client.Write(f));
    Reassembler joiner;
    std::optional<Bytes> whole;
    size_t fragments = 0;
    while (!whole) {
        std::optional<Bytes> up = client.Read(10 * kSecond);
        ASSERT_TRUE(up);
        ++fragments;
        EXPECT_LE(up->size(), 64u);
        EXPECT_EQ(id, ReadU32(*up, 8));
        whole = joiner.Feed(*up).message;
    }
    EXPECT_EQ(expected, *whole);
    EXPECT_GT(fragments, 1u);
    // One sequence for every client: the device saw the host's next id after its own OPEN's.
    EXPECT_EQ(std::vector<std::string>{"Command 2 99"}, Calls("Command"));

    // A later session of the client asks for more: the device's size caps it, not the earlier session's.
    ASSERT_TRUE(client.Write(BuildOpen(2, 4096)));
    EXPECT_EQ(BuildOpenDone(2, kStatusSuccess), client.Read(10 * kSecond));
    EXPECT_TRUE(Reported("(MaxControlTransfer 2048)"));
    ASSERT_TRUE(client.Write(BuildCommand(id, kBasicConnect, kEchoed, kSet, payload)));
    EXPECT_EQ(expected, client.Read(10 * kSecond));
    EXPECT_TRUE(client.Idle());
}

// A client that reads late still gets one fragment per read, as from the character device: the channel
// holds the next fragment back until the one before has been read.
TEST_F(MbimPtyTest, AClientThatReadsLateGetsOneFragmentPerRead)
{
    MbimPty& pty = Channel();
    PtyClient client(pty.Path());
    ASSERT_TRUE(client.Write(BuildOpen(1, 64)));
    EXPECT_EQ(BuildOpenDone(1, kStatusSuccess), client.ReadOnce(10 * kSecond));

    const Bytes payload = Pattern(300);
    for (const Bytes& f : Fragment(BuildCommand(6, kBasicConnect, kEchoed, kSet, payload), 64))
        ASSERT_TRUE(client.Write(f));
    // The answer's first fragment waits in the terminal; the others wait for it to be read.
    ASSERT_TRUE(
        hosttest::WaitUntil([&] { return pty.Query().fragmentsOut == 2; }, 10 * kSecond, kSecond / 1000));
    hosttest::WaitUntil([] { return false; }, kSecond / 10, kSecond / 1000);
    EXPECT_EQ(2u, pty.Query().fragmentsOut);

    Reassembler joiner;
    std::optional<Bytes> whole;
    size_t reads = 0;
    while (!whole) {
        const Bytes read = client.ReadOnce(10 * kSecond);
        ASSERT_GE(read.size(), kHeaderSize);
        ++reads;
        EXPECT_EQ(read.size(), ReadU32(read, 4)); // one whole fragment, nothing after it
        EXPECT_LE(read.size(), 64u);
        whole = joiner.Feed(read).message;
    }
    EXPECT_EQ(BuildCommandDone(6, kBasicConnect, kEchoed, kStatusSuccess, payload), *whole);
    EXPECT_GT(reads, 2u);
    EXPECT_TRUE(client.Idle());
}

TEST_F(MbimPtyTest, IndicationsReachEveryClientAndAClientsCloseLeavesTheFunctionOpen)
{
    MbimPty& pty = Channel();
    std::unique_ptr<MbimHost::RawClient> other = Host().OpenRawClient();
    PtyClient client(pty.Path());
    ASSERT_TRUE(client.Write(BuildOpen(3, 2048)));
    EXPECT_EQ(BuildOpenDone(3, kStatusSuccess), client.Read(10 * kSecond));

    ASSERT_EQ(STATUS_SUCCESS, Host().Command(kMbbTestService, kMbbTestIndicate, kSet, Pattern(16)).status);
    const Bytes indication = BuildIndicateStatus(kMbbTestService, kMbbTestIndicate, Pattern(16));
    EXPECT_TRUE(Host().WaitIndication(kSecond));
    EXPECT_EQ(indication, other->Read(kSecond));
    EXPECT_EQ(indication, client.Read(10 * kSecond));

    host::TraceClear();
    ASSERT_TRUE(client.Write(BuildClose(4)));
    EXPECT_EQ(BuildCloseDone(4, kStatusSuccess), client.Read(10 * kSecond));
    EXPECT_TRUE(Reported("CLOSE answered by the host"));
    EXPECT_TRUE(Host().IsOpen());
    EXPECT_TRUE(Calls("Close").empty());

    // An indication nobody reads, then the client goes: the channel stays up for the next client, which
    // may find the indication, whole, before its OPEN_DONE.
    ASSERT_EQ(STATUS_SUCCESS, Host().Command(kMbbTestService, kMbbTestIndicate, kSet, Pattern(16)).status);
    ASSERT_TRUE(
        hosttest::WaitUntil([&] { return pty.Query().fragmentsOut >= 4; }, 10 * kSecond, kSecond / 1000));
    client.Close();
    PtyClient next(pty.Path());
    ASSERT_TRUE(next.Write(BuildOpen(5, 2048)));
    std::optional<Bytes> first = next.Read(10 * kSecond);
    if (first == indication)
        first = next.Read(10 * kSecond);
    EXPECT_EQ(BuildOpenDone(5, kStatusSuccess), first);
    EXPECT_TRUE(next.Idle());
}

} // namespace
