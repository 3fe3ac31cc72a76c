// The COM port's data paths and register model: the miniport's pushes into the receive ring (served
// reads first, stored whole or dropped), reads that return what is there, writes passed to the child
// with their result, and the serial device controls an application uses.
#include <gtest/gtest.h>

#include <windows.h>
#include <ntddser.h>
#include <wdf.h>
#include <wwan_com.h>

#include "host_test.h"
#include "plain_device.h"
#include "vandrel_rig.h"

#include <vector>

namespace
{

using vandreltest::Child;

// A push of exactly this many bytes is dropped, and kRing - 1 is the most the ring keeps, as the
// first test shows.
constexpr size_t kRing = 0x300000; // no size value installed: 3 MiB

// Each test calls Start with a hardware id first. TearDown undoes Start in reverse order: the
// miniport's open, then the application handle, then the child last, because both opens are on its
// port.
class DataPath : public ::testing::Test
{
  protected:
    void Start(std::u16string hardwareId)
    {
        child_ = std::make_unique<Child>(std::move(hardwareId));
        ASSERT_EQ(STATUS_SUCCESS, child_->Add());
        // Share mode 0 asks for the port alone. The char16_t literal is cast to LPCWSTR, which
        // works because both are 16-bit units here.
        port_ = CreateFileW(reinterpret_cast<LPCWSTR>(u"\\\\.\\COM3"), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port_);
        miniport_ = std::make_unique<vandreltest::Miniport>();
        ASSERT_TRUE(miniport_->Opened());
    }
    void TearDown() override
    {
        miniport_.reset();
        if (port_ != INVALID_HANDLE_VALUE)
            CloseHandle(port_);
        child_.reset();
    }

    // Bytes enter the ring through the miniport's kernel-mode open, not through the application
    // handle.
    NTSTATUS Push(const std::vector<UCHAR>& bytes) { return miniport_->Push(bytes); }
    // The read is synchronous. The vector is cut to the count ReadFile reports, so an empty result
    // means the read returned at once with nothing.
    std::vector<UCHAR> Read(size_t length)
    {
        std::vector<UCHAR> bytes(length);
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(port_, bytes.data(), DWORD(length), &read, nullptr));
        bytes.resize(read);
        return bytes;
    }
    // AmountInInQueue is the number of bytes stored in the ring. The driver must fill the whole
    // SERIAL_STATUS record.
    ULONG InQueue()
    {
        SERIAL_STATUS status{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(port_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status),
                                    &returned, nullptr));
        EXPECT_EQ(sizeof(status), returned);
        return status.AmountInInQueue;
    }
    // Byte i is seed + 7*i, truncated to 8 bits. For example, seed 1 gives 1, 8, 15, and so on; at
    // i = 37 the value is 260, which wraps to 4. Because 7 and 256 share no factor, each run of
    // 256 bytes holds every value once. Different seeds keep separate pushes apart.
    static std::vector<UCHAR> Pattern(size_t length, UCHAR seed)
    {
        std::vector<UCHAR> bytes(length);
        for (size_t i = 0; i < length; i++)
            bytes[i] = UCHAR(seed + i * 7);
        return bytes;
    }

    std::unique_ptr<Child> child_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<vandreltest::Miniport> miniport_;
};

TEST_F(DataPath, TheRingStoresWholePushesBelowItsSizeAndReturnsTheExactBytesAcrossItsEnd)
{
    Start(u"PCI\\VID_8087&PID_0B60"); // reads never wait
    // On this id an empty ring answers a read with no bytes instead of waiting.
    EXPECT_TRUE(Read(4096).empty());
    // A full ring's worth is dropped whole; one byte less is kept.
    ASSERT_EQ(STATUS_SUCCESS, Push(Pattern(kRing, 1)));
    // The push of kRing bytes still returns success even though the ring stored none of it.
    EXPECT_EQ(0u, InQueue());
    std::vector<UCHAR> most = Pattern(kRing - 1, 2);
    ASSERT_EQ(STATUS_SUCCESS, Push(most));
    EXPECT_EQ(kRing - 1, InQueue());
    ASSERT_EQ(STATUS_SUCCESS, Push({0xAA}));
    // With kRing - 1 bytes stored, a single further byte does not fit and is dropped.
    EXPECT_EQ(kRing - 1, InQueue());
    // One read of kRing bytes empties the ring, so the next push starts where this data ended.
    EXPECT_EQ(most, Read(kRing));
    // Across the ring's end.
    std::vector<UCHAR> wrapped = Pattern(5000, 3);
    ASSERT_EQ(STATUS_SUCCESS, Push(wrapped));
    // 4096 + 904 = 5000, so one read takes the whole wrapped push back in order.
    EXPECT_EQ(wrapped, Read(4096 + 904));
    // A push larger than the free space goes, earlier bytes stay.
    ASSERT_EQ(STATUS_SUCCESS, Push(Pattern(10, 4)));
    // With 10 bytes stored, kRing - 11 bytes are free. A push of kRing - 10 is one byte too many,
    // so all of it is dropped and the count stays at 10.
    ASSERT_EQ(STATUS_SUCCESS, Push(Pattern(kRing - 10, 5)));
    EXPECT_EQ(10u, InQueue());
    EXPECT_EQ(Pattern(10, 4), Read(4096));
}

TEST_F(DataPath, ReadsTakeWhatIsThereAndTheQueueCountFollowsPushesAndReads)
{
    Start(u"PCI\\VID_8087&PID_0B60");
    ASSERT_EQ(STATUS_SUCCESS, Push(Pattern(300, 1)));
    ASSERT_EQ(STATUS_SUCCESS, Push(Pattern(200, 2)));
    EXPECT_EQ(Pattern(100, 1), Read(100));
    // 300 + 200 - 100 = 400 bytes remain.
    EXPECT_EQ(400u, InQueue());
    std::vector<UCHAR> rest = Read(4096);
    // One read returns the remaining 400 bytes, across the boundary between the two pushes.
    EXPECT_EQ(400u, rest.size());
}

TEST_F(DataPath, AWaitingReadOnTheAtPortGetsThePushedBytes)
{
    Start(std::u16string(vandreltest::kAtHardwareId));
    std::vector<UCHAR> got;
    // The read runs on its own thread so this thread can push while the read waits.
    hosttest::ThreadCall reader([&] { got = Read(64); });
    EXPECT_FALSE(reader.Done()) << "the read did not wait for the push";
    std::vector<UCHAR> answer = {'O', 'K', '\r', '\n'};
    EXPECT_EQ(STATUS_SUCCESS, Push(answer));
    // Join comes before the comparison because the reader thread writes got.
    reader.Join();
    EXPECT_EQ(answer, got);
}

TEST_F(DataPath, WritesReachTheChildAsTheyAreAndEndWithItsFailureOrATimeOut)
{
    Start(std::u16string(vandreltest::kAtHardwareId));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port_, "AT\r", 3, &written, nullptr));
    EXPECT_EQ(3u, written);
    // The child receives the bytes exactly as written, with nothing added or changed.
    EXPECT_EQ("AT\r", child_->Written());
    // A write the child refuses is not reported as sent.
    child_->fail = STATUS_DEVICE_NOT_READY;
    // The child's NTSTATUS reaches the application through the usual NTSTATUS to Win32
    // translation, which gives ERROR_NOT_READY.
    EXPECT_FALSE(WriteFile(port_, "ATE0\r", 5, &written, nullptr));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    EXPECT_EQ(0u, written);
    // fail is cleared first so that only the hang decides the next write's result.
    child_->fail = STATUS_SUCCESS;
    child_->hang = true;
    EXPECT_FALSE(WriteFile(port_, "ATI\r", 4, &written, nullptr));
    // ERROR_SEM_TIMEOUT is the Win32 code for an I/O request that timed out.
    EXPECT_EQ(DWORD(ERROR_SEM_TIMEOUT), GetLastError());
    // The port goes on serving: a push after the write is stored.
    ASSERT_EQ(STATUS_SUCCESS, Push({'x'}));
    EXPECT_EQ(1u, InQueue());
}

TEST_F(DataPath, TheRegisterModelsDeviceControls)
{
    Start(std::u16string(vandreltest::kAtHardwareId));
    // The lambda zeroes returned, then folds success and failure into one DWORD so each check is a
    // single comparison. DeviceIoControl takes a non-const input pointer, hence the const_cast.
    auto control = [&](ULONG code, const void* in, DWORD inLength, void* out, DWORD outLength,
                       DWORD* returned) {
        *returned = 0;
        return DeviceIoControl(port_, code, const_cast<void*>(in), inLength, out, outLength, returned,
                               nullptr)
                   ? DWORD(ERROR_SUCCESS)
                   : GetLastError();
    };
    DWORD returned;
    // SERIAL_LINE_CONTROL is three UCHARs: StopBits, Parity and WordLength, so 3 bytes is the
    // whole record. {2, 2, 7} asks for two stop bits, even parity and 7 data bits.
    SERIAL_LINE_CONTROL line = {2, 2, 7}, back = {};
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, 3, nullptr, 0, &returned));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &back, 3, &returned));
    EXPECT_EQ(3u, returned);
    EXPECT_EQ((std::vector<UCHAR>{2, 2, 7}),
              (std::vector<UCHAR>{back.StopBits, back.Parity, back.WordLength}));
    // One and a half stop bits with 8 data bits: refused, keeping the word length found valid.
    line = {1, 0, 8};
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER),
              control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, 3, nullptr, 0, &returned));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &back, 3, &returned));
    // The stop bits and parity come back as 0, not as the 2 and 2 set earlier.
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 8}),
              (std::vector<UCHAR>{back.StopBits, back.Parity, back.WordLength}));
    // A record cut short is the framework's too-small buffer, not a bad field.
    line = {0, 0, 7};
    // The input length is 2 bytes, one short of the 3-byte record.
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER),
              control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, 2, nullptr, 0, &returned));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &back, 3, &returned));
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 5}),
              (std::vector<UCHAR>{back.StopBits, back.Parity, back.WordLength}))
        << "nothing found valid: only the break bit stays";

    // All three read fields set to MAXULONG is the combination refused here.
    SERIAL_TIMEOUTS timeouts = {MAXULONG, MAXULONG, MAXULONG, 1, 2};
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER),
              control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts), nullptr, 0, &returned));
    timeouts = {1, 2, 3, 4, 5};
    EXPECT_EQ(DWORD(ERROR_SUCCESS),
              control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts), nullptr, 0, &returned));
    EXPECT_EQ(DWORD(ERROR_SUCCESS),
              control(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof(timeouts), &returned));
    EXPECT_EQ(sizeof(timeouts), returned);
    // Neither the 1 nor the 5 set above comes back, so the time-outs are accepted but not stored.
    EXPECT_EQ(0u, timeouts.ReadIntervalTimeout + timeouts.WriteTotalTimeoutConstant);

    ULONG value = 115200, readBack = 0;
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_SET_BAUD_RATE, &value, 4, nullptr, 0, &returned));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &readBack, 4, &returned));
    EXPECT_EQ(115200u, readBack);
    // An empty wait mask and the modem status still come back as 4 bytes; a wait returns no event.
    for (ULONG code : {IOCTL_SERIAL_GET_WAIT_MASK, IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_WAIT_ON_MASK}) {
        // The buffer is prefilled with all ones, so reading back 0 proves the driver wrote all 4
        // bytes.
        readBack = 0xFFFFFFFF;
        EXPECT_EQ(DWORD(ERROR_SUCCESS), control(code, nullptr, 0, &readBack, 4, &returned))
            << std::hex << code;
        EXPECT_EQ(4u, returned) << std::hex << code;
        EXPECT_EQ(0u, readBack) << std::hex << code;
    }
    // A 2-byte baud rate input is shorter than the 4-byte ULONG.
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER),
              control(IOCTL_SERIAL_SET_BAUD_RATE, &value, 2, nullptr, 0, &returned));
    // Setting a break and the two other codes are each refused as an invalid parameter.
    for (ULONG code : {ULONG(IOCTL_SERIAL_SET_BREAK_ON), ULONG(0x1B0070), ULONG(0x222000)})
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), control(code, nullptr, 0, nullptr, 0, &returned))
            << std::hex << code;
}

} // namespace
