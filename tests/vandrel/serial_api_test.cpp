// An application on the COM port through the serial API: finding and opening the port, its settings
// and line control, escapes, the receive count, reads that wait or not by the port's kind, and a
// waiting read cancelled.
#include <gtest/gtest.h>

#include <windows.h>

#include "host_test.h"
#include "vandrel_rig.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using vandreltest::Child;
using vandreltest::Miniport;

// On kAtHardwareId, by contrast, a read on an empty ring waits for a push.
constexpr std::u16string_view kMdLogHardwareId = u"PCI\\VID_8087&PID_0B60"; // reads never wait

// error is GetLastError only when ok is FALSE and ERROR_SUCCESS otherwise. bytes is cut to the
// count actually read.
struct ReadResult {
    BOOL ok;
    DWORD error;
    std::string bytes;
};

// TearDown closes the application handle, then the miniport's open, then the child, in reverse of
// Start.
class SerialPort : public ::testing::Test
{
  protected:
    void Start(std::u16string_view hardwareId)
    {
        child_ = std::make_unique<Child>(std::u16string(hardwareId));
        ASSERT_EQ(STATUS_SUCCESS, child_->Add());
        miniport_ = std::make_unique<Miniport>();
        ASSERT_TRUE(miniport_->Opened());
        port_ = Open();
        ASSERT_NE(INVALID_HANDLE_VALUE, port_);
    }
    // Tests that hand the handle off with std::exchange leave INVALID_HANDLE_VALUE behind, and
    // this check skips it.
    void TearDown() override
    {
        if (port_ != INVALID_HANDLE_VALUE)
            CloseHandle(port_);
        miniport_.reset();
        child_.reset();
    }

    static HANDLE Open()
    {
        // The path always names COM3 and share mode is 0, so a second open fails while one handle
        // holds the port.
        return CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    // A read on an application thread of its own, let run until it waits in the driver or ends.
    class PendingRead
    {
      public:
        PendingRead(HANDLE port, DWORD length)
            : call_([this, port, length] {
                  // The buffer starts at the requested length and is cut to the count ReadFile
                  // reports.
                  std::string bytes(length, '\0');
                  DWORD read = 0;
                  BOOL ok = ReadFile(port, bytes.data(), length, &read, nullptr);
                  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
                  bytes.resize(read);
                  result_ = ReadResult{ok, error, bytes};
              })
        {
        }
        // Waits is true while the read's thread has not finished.
        bool Waits() const { return !call_.Done(); }
        ReadResult Result()
        {
            // Joining first means result_ is fully written before it is copied out.
            call_.Join();
            return result_;
        }

      private:
        ReadResult result_{};
        hosttest::ThreadCall call_; // last: its thread fills the result
    };
    // A read that must not wait.
    ReadResult Read(DWORD length)
    {
        PendingRead read(port_, length);
        EXPECT_FALSE(read.Waits()) << "the read waits";
        // CancelIoEx ends the waiting read so that Result's join returns instead of blocking the
        // test.
        if (read.Waits())
            CancelIoEx(port_, nullptr);
        return read.Result();
    }
    DWORD InQueue()
    {
        COMSTAT stat = {};
        // errors starts at 1, so expecting 0 shows ClearCommError wrote it. cbInQue is the ring's
        // stored byte count.
        DWORD errors = 1;
        EXPECT_TRUE(ClearCommError(port_, &errors, &stat));
        EXPECT_EQ(0u, errors);
        return stat.cbInQue;
    }

    std::unique_ptr<Child> child_;
    std::unique_ptr<Miniport> miniport_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(SerialPort, AnApplicationFindsThePortInTheDeviceMapAndHoldsItAlone)
{
    Start(vandreltest::kAtHardwareId);
    // The fixture's handle is closed so the port can be reopened under the name taken from the
    // map. std::exchange leaves INVALID_HANDLE_VALUE for TearDown.
    CloseHandle(std::exchange(port_, INVALID_HANDLE_VALUE));
    HKEY map = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map));
    WCHAR name[64];
    BYTE data[64];
    DWORD nameLength = ARRAYSIZE(name), dataLength = sizeof(data), type = 0;
    // The value name is the device name and its data is the COM name.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(map, 0, name, &nameLength, nullptr, &type, data, &dataLength));
    EXPECT_EQ(0u, std::u16string(name, nameLength).rfind(u"\\Device\\", 0));
    EXPECT_EQ(DWORD(REG_SZ), type);
    std::u16string port(reinterpret_cast<const char16_t*>(data));
    EXPECT_EQ(u"COM3", port);
    // RegEnumValueW overwrote both lengths, so they are reset before the second call.
    nameLength = ARRAYSIZE(name);
    dataLength = sizeof(data);
    // No value at index 1 means the map holds exactly one entry.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueW(map, 1, name, &nameLength, nullptr, &type, data, &dataLength));
    RegCloseKey(map);

    std::u16string path = u"\\\\.\\" + port;
    port_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, port_);
    // While the first handle is open, a second open fails with ERROR_GEN_FAILURE.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_TRUE(CloseHandle(std::exchange(port_, INVALID_HANDLE_VALUE)));
    // After the close the port opens again. The handle stays in port_ for TearDown.
    port_ = Open();
    EXPECT_NE(INVALID_HANDLE_VALUE, port_);
}

TEST_F(SerialPort, TheStateSetIsTheStateReadAndAnImpossibleLineControlIsRefused)
{
    Start(vandreltest::kAtHardwareId);
    EXPECT_TRUE(SetupComm(port_, 4096, 4096));
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = 115200;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    DCB back = {};
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(115200u, back.BaudRate);
    EXPECT_EQ((std::vector<BYTE>{8, NOPARITY, ONESTOPBIT}),
              (std::vector<BYTE>{back.ByteSize, back.Parity, back.StopBits}));
    EXPECT_EQ(1u, back.fBinary);

    struct Line {
        BYTE byteSize, parity, stopBits;
    };
    // 9 and 4 data bits fall outside the accepted sizes. SPACEPARITY + 1 and TWOSTOPBITS + 1 are
    // one past the last parity and stop-bit values.
    const Line refused[] = {
        {8, NOPARITY, ONE5STOPBITS}, // one and a half stop bits only with 5 data bits
        {9, NOPARITY, ONESTOPBIT},        {4, NOPARITY, ONESTOPBIT},
        {8, SPACEPARITY + 1, ONESTOPBIT}, {8, NOPARITY, TWOSTOPBITS + 1},
    };
    for (const Line& line : refused) {
        SCOPED_TRACE(testing::Message()
                     << int(line.byteSize) << ' ' << int(line.parity) << ' ' << int(line.stopBits));
        // Only the line fields differ from the accepted dcb, so each refusal comes from them.
        DCB bad = dcb;
        bad.ByteSize = line.byteSize;
        bad.Parity = line.parity;
        bad.StopBits = line.stopBits;
        EXPECT_FALSE(SetCommState(port_, &bad));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    }
    // Seven data bits, even parity, two stop bits: a line the port can take.
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ((std::vector<BYTE>{7, EVENPARITY, TWOSTOPBITS}),
              (std::vector<BYTE>{back.ByteSize, back.Parity, back.StopBits}));
}

TEST_F(SerialPort, EscapesEventsAndTimeoutsAsThePortKeepsThem)
{
    Start(vandreltest::kAtHardwareId);
    // The port has no break to send.
    for (DWORD function : {SETXOFF, SETXON, SETRTS, CLRRTS, SETDTR, CLRDTR, RESETDEV, SETBREAK, CLRBREAK}) {
        SCOPED_TRACE(function);
        // Only the two break functions are expected to fail.
        bool isBreak = function == SETBREAK || function == CLRBREAK;
        EXPECT_EQ(!isBreak, bool(EscapeCommFunction(port_, function)));
        if (isBreak) {
            EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
        }
    }
    // The mask is kept, but no event ever comes: a wait returns at once with none.
    DWORD mask = 0;
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    ASSERT_TRUE(GetCommMask(port_, &mask));
    EXPECT_EQ(DWORD(EV_RXCHAR), mask);
    // The mask is prefilled with all ones, so 0 shows WaitCommEvent wrote an empty event.
    mask = 0xFFFFFFFF;
    EXPECT_TRUE(WaitCommEvent(port_, &mask, nullptr));
    EXPECT_EQ(0u, mask);
    DWORD modem = 0xFFFFFFFF;
    EXPECT_TRUE(GetCommModemStatus(port_, &modem));
    EXPECT_EQ(0u, modem);
    // Time-outs are taken but not kept (reads ignore them); the read triple all MAXULONG is refused.
    COMMTIMEOUTS timeouts = {MAXULONG, 0, 0, 0, 0};
    // ReadIntervalTimeout alone at MAXULONG is accepted.
    EXPECT_TRUE(SetCommTimeouts(port_, &timeouts));
    timeouts = {7, 7, 7, 7, 7};
    ASSERT_TRUE(GetCommTimeouts(port_, &timeouts));
    EXPECT_EQ((std::vector<DWORD>(5, 0)),
              (std::vector<DWORD>{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                                  timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                                  timeouts.WriteTotalTimeoutConstant}));
    timeouts = {MAXULONG, MAXULONG, MAXULONG, 0, 0};
    // With all three read fields at MAXULONG, the call is refused.
    EXPECT_FALSE(SetCommTimeouts(port_, &timeouts));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SerialPort, TheReceiveCountFollowsPushesAndReadsAndAPurgeLeavesIt)
{
    Start(kMdLogHardwareId);
    EXPECT_EQ(0u, InQueue());
    ASSERT_EQ(STATUS_SUCCESS, miniport_->Push(std::string(300, 'a')));
    ASSERT_EQ(STATUS_SUCCESS, miniport_->Push(std::string(200, 'b')));
    // 300 + 200 = 500 bytes are stored.
    EXPECT_EQ(500u, InQueue());
    EXPECT_EQ(std::string(100, 'a'), Read(100).bytes);
    EXPECT_EQ(400u, InQueue());
    EXPECT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR));
    // The purge succeeds yet the count stays at 400: stored bytes are not cleared.
    EXPECT_EQ(400u, InQueue());
    // The remaining 200 'a' bytes come before the 200 'b' bytes, in push order, in one read.
    EXPECT_EQ(std::string(200, 'a') + std::string(200, 'b'), Read(4096).bytes);
}

TEST_F(SerialPort, AnEmptyMdLogPortAnswersAReadAtOnceWithNothing)
{
    Start(kMdLogHardwareId);
    // Read also checks that the read did not wait.
    ReadResult read = Read(64);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ("", read.bytes);
}

TEST_F(SerialPort, AReadOnTheEmptyAtPortWaitsForAPushOrItsCancel)
{
    Start(vandreltest::kAtHardwareId);
    ReadResult read;
    {
        PendingRead waiting(port_, 64);
        EXPECT_TRUE(waiting.Waits()) << "the read did not wait for the push";
        const NTSTATUS pushed = miniport_->Push("OK\r\n");
        EXPECT_EQ(STATUS_SUCCESS, pushed);
        // If the push failed, the read is cancelled so Result does not block forever.
        if (pushed != STATUS_SUCCESS)
            CancelIoEx(port_, nullptr);
        read = waiting.Result();
    }
    EXPECT_TRUE(read.ok);
    EXPECT_EQ("OK\r\n", read.bytes);

    // Nothing waits yet: nothing to cancel. Then the read waits until it is cancelled.
    EXPECT_FALSE(CancelIoEx(port_, nullptr));
    // With no I/O pending, CancelIoEx reports ERROR_NOT_FOUND.
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());
    {
        PendingRead waiting(port_, 64);
        EXPECT_TRUE(waiting.Waits()) << "the read ended without a push";
        if (!CancelIoEx(port_, nullptr)) {
            ADD_FAILURE() << "no read to cancel: " << GetLastError();
            // A push lets a read that could not be cancelled end, so the test does not hang.
            miniport_->Push("x"); // let a waiting read end
        }
        read = waiting.Result();
    }
    EXPECT_FALSE(read.ok);
    // A cancelled read fails with ERROR_OPERATION_ABORTED and returns no bytes.
    EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), read.error);

    // The port goes on serving.
    ASSERT_EQ(STATUS_SUCCESS, miniport_->Push("AT\r"));
    // On the AT port a read finds the pushed bytes and returns them without waiting.
    EXPECT_EQ("AT\r", Read(64).bytes);
}

} // namespace
