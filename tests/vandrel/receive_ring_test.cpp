// The receive ring's size and read mode as the installation sets them per hardware id, and reads that
// wait on an empty ring: shared by one push oldest first, switched by the miniport's codes, and
// cancelled with their handle.
#include <gtest/gtest.h>

#include <host/host.h>

#include "host_test.h"
#include "vandrel_rig.h"

#include <atomic>
#include <memory>

namespace
{

using vandreltest::Child;
using vandreltest::Pattern;
using vandreltest::Port;

constexpr size_t kMiB = 1048576;
constexpr LONGLONG kSecond = 10000000; // host time, 100 ns units

// An application thread's read that may wait in the driver; it is let run until it waits there.
class Reader
{
  public:
    Reader(Port& port, size_t length) : call_([this, &port, length] { bytes_ = port.Read(length, &status_); }) {}
    static void Settle() { host::ClockAdvance(0); }
    bool Done() const { return call_.Done(); }
    void Join() { call_.Join(); }
    const std::vector<UCHAR>& Bytes()
    {
        Join();
        return bytes_;
    }
    NTSTATUS Status()
    {
        Join();
        return status_;
    }

  private:
    std::vector<UCHAR> bytes_;
    NTSTATUS status_ = STATUS_PENDING;
    hosttest::ThreadCall call_; // last: its thread fills the members above
};

// One port on a child with its installation's defaults.
class ReceiveRing : public ::testing::Test
{
  protected:
    void Start(std::u16string hardwareId = std::u16string(vandreltest::kAtHardwareId))
    {
        child_ = std::make_unique<Child>(std::move(hardwareId));
        ASSERT_EQ(STATUS_SUCCESS, child_->Add());
        port_ = std::make_unique<Port>(child_->PortName());
        ASSERT_EQ(STATUS_SUCCESS, port_->Open());
    }
    void TearDown() override
    {
        port_.reset(); // before its device goes
        child_.reset();
    }

    std::unique_ptr<Child> child_;
    std::unique_ptr<Port> port_;
};

TEST(ReceiveRingSize, ItsSizeAndEmptyReadsFollowTheHardwareIdAndItsSizeValue)
{
    struct Case {
        const char16_t* hardwareId;
        const char16_t* sizeValue; // nullptr: none installed
        ULONG mib;
        size_t size;
        bool waits;
    };
    const Case cases[] = {
        {u"PCI\\VID_8087&PID_0B60", u"ModemTraceSize", 128, 128 * kMiB, false},
        {u"PCI\\VID_8087&PID_0B60", u"ModemTraceSize", 129, 3 * kMiB, false},
        {u"PCI\\VID_8087&PID_0B60", nullptr, 0, 3 * kMiB, false},
        {u"PCI\\VID_8087&PID_0B61", u"FullRAMDumpSize", 24, 24 * kMiB, true},
        {u"PCI\\VID_8087&PID_0B62", u"DefaultLogSize", 1, 1 * kMiB, true},
        {u"PCI\\VID_8087&PID_0B64", u"DefaultLogSize", 6, 6 * kMiB, false},
        // Another id's size value is not this one's.
        {u"PCI\\VID_8087&PID_0B68", u"ModemTraceSize", 2, 3 * kMiB, false},
        {u"PCI\\VID_8087&PID_0B68", u"DefaultLogSize", 7, 3 * kMiB, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        Child child(c.hardwareId, true, u"WWAN\\COMCHILD\\" + std::u16string(1, char16_t(u'A' + n++)));
        if (c.sizeValue != nullptr)
            child.SetDriverValue(c.sizeValue, c.mib);
        ASSERT_EQ(STATUS_SUCCESS, child.Add());
        Port port(child.PortName());
        ASSERT_EQ(STATUS_SUCCESS, port.Open());
        // One byte short of the size is kept, one more byte is not: the ring has exactly that size.
        std::vector<UCHAR> most = Pattern(c.size - 1, n);
        ASSERT_EQ(STATUS_SUCCESS, port.Push(most));
        EXPECT_EQ(c.size - 1, port.InQueue());
        ASSERT_EQ(STATUS_SUCCESS, port.Push({0x5A}));
        EXPECT_EQ(c.size - 1, port.InQueue());
        EXPECT_TRUE(port.Read(c.size) == most);
        most = {};
        if (c.waits) {
            Reader reader(port, 16);
            EXPECT_FALSE(reader.Done());
            ASSERT_EQ(STATUS_SUCCESS, port.Push({'O', 'K'}));
            EXPECT_EQ((std::vector<UCHAR>{'O', 'K'}), reader.Bytes());
        } else {
            NTSTATUS status = STATUS_PENDING;
            EXPECT_TRUE(port.Read(16, &status).empty());
            EXPECT_EQ(STATUS_SUCCESS, status);
        }
    }
}

TEST_F(ReceiveRing, APushServesWaitingReadsOldestFirstAndKeepsNothingOfWhatTheyTook)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Port& port = *port_;
    Reader first(port, 60);
    Reader second(port, 60);
    ASSERT_FALSE(first.Done() || second.Done());
    std::vector<UCHAR> pushed = Pattern(100);
    ASSERT_EQ(STATUS_SUCCESS, port.Push(pushed));
    EXPECT_EQ(std::vector<UCHAR>(pushed.begin(), pushed.begin() + 60), first.Bytes());
    EXPECT_EQ(std::vector<UCHAR>(pushed.begin() + 60, pushed.end()), second.Bytes());
    EXPECT_EQ(0u, port.InQueue());
    // A short read takes what there is at once.
    ASSERT_EQ(STATUS_SUCCESS, port.Push(Pattern(10, 7)));
    EXPECT_EQ(Pattern(10, 7), port.Read(4096));
}

TEST_F(ReceiveRing, TheMiniportsCodesSwitchWhetherNewReadsWaitButNeverReleaseWaitingOnes)
{
    ASSERT_NO_FATAL_FAILURE(Start(u"PCI\\VID_8087&PID_0B60")); // reads return at once
    Port& port = *port_;
    ULONG_PTR returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, port.Control(IOCTL_COM_PEND_READS_ON, nullptr, 0, nullptr, 0, &returned));
    Reader waiting(port, 32);
    EXPECT_FALSE(waiting.Done());
    ASSERT_EQ(STATUS_SUCCESS, port.Control(IOCTL_COM_PEND_READS_OFF, nullptr, 0, nullptr, 0, &returned));
    Reader::Settle();
    EXPECT_FALSE(waiting.Done());
    // Only new reads return at once again.
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(port.Read(32, &status).empty());
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_FALSE(waiting.Done());
    ASSERT_EQ(STATUS_SUCCESS, port.Push(Pattern(5)));
    EXPECT_EQ(Pattern(5), waiting.Bytes());
    EXPECT_EQ(0u, port.InQueue());
}

TEST_F(ReceiveRing, ClosingTheHandleCancelsItsWaitingReadWhichThenTakesNoData)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Port& port = *port_;
    Reader reader(port, 64);
    ASSERT_FALSE(reader.Done());
    port.Close();
    bool ended = hosttest::WaitUntil([&] { return reader.Done(); }, 10 * kSecond, kSecond / 1000);
    if (!ended)
        port.Push(Pattern(1)); // lets the forgotten read go, so the test ends
    ASSERT_TRUE(ended);
    EXPECT_EQ(STATUS_CANCELLED, reader.Status());
    EXPECT_TRUE(reader.Bytes().empty());
    // The cancelled read is gone from the port: the next push is kept for the next application.
    HANDLE again = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host::IoOpen(u"\\\\.\\" + child_->PortName(), &again));
    ASSERT_EQ(STATUS_SUCCESS, port.Push(Pattern(3)));
    std::vector<UCHAR> bytes(16);
    ULONG_PTR read = 0;
    EXPECT_EQ(STATUS_SUCCESS, host::IoRead(again, bytes.data(), bytes.size(), &read));
    bytes.resize(read);
    EXPECT_EQ(Pattern(3), bytes);
    host::IoClose(again);
}

} // namespace
