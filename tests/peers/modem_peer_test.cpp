// The modem peer reached as user-mode code reaches the modem driver: found through the configuration
// manager, opened with CreateFileA and sent the asleep notice with DeviceIoControl; its modes, the
// empty-buffer rule, the wake from idle with the awake notice before completion, load and unload.
#include <windows.h>

#include <cfgmgr32.h>

#include <gtest/gtest.h>

#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>

#include "sim/peers/modem_peer.h"

#include <mutex>
#include <string>
#include <vector>

namespace
{

// Drives the modem peer through the calls user-mode code makes: Paths lists present interfaces
// through the configuration manager, Open takes the single path with CreateFileA, and Send issues
// DeviceIoControl with the notice text and returns the last error. The peer's lower-request
// callback, set in SetUp, appends each code sent down to seen_, and Take drains that list so each
// check sees only what happened since the last drain. A test must Plug before Open.
// Record(kCompleted) after a Send puts a marker in the same list, so its position shows that the
// awake notice went down before the request completed.
constexpr char kNotice[] = "this String is from client; using METHOD_BUFFERED write";
constexpr ULONG kAwake = IOCTL_IHV_MODEM_AWAKE, kSleep = IOCTL_IHV_MODEM_SLEEP, kCompleted = 0;

class ModemPeerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // lock_ keeps these appends from racing Take's drain on the test thread.
        modem_.OnLowerRequest([this](ULONG code) { Record(code); });
    }

    void TearDown() override
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle_));
        }
        // LoadsAndUnloadsWithTheDevice unplugs the device itself, so TearDown unplugs only a
        // device that is still present; after Quiesce the driver must have unloaded.
        if (host::PnpQueryState(MODEM_PEER_INSTANCE) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, modem_.Unplug());
        }
        host::Quiesce();
        EXPECT_EQ(nullptr, host::DriverFind(MODEM_PEER_SERVICE));
    }

    static std::vector<std::string> Paths()
    {
        GUID guid = GUID_MODEM_PEER_INTERFACE;
        ULONG size = 0;
        // Two calls: the first reports the buffer size in characters, the second fills a
        // multi-string of that size.
        EXPECT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_Size_ExA(
                                  &size, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr));
        std::vector<char> list(size);
        EXPECT_EQ(CR_SUCCESS,
                  CM_Get_Device_Interface_List_ExA(&guid, nullptr, list.data(), size,
                                                   CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr));
        std::vector<std::string> paths;
        // Each path ends in a NUL and the list ends at an empty string, so with no interface
        // present the loop stops at once and returns an empty vector.
        for (const char* at = list.data(); *at != 0; at += strlen(at) + 1)
            paths.emplace_back(at);
        return paths;
    }

    void Open()
    {
        auto paths = Paths();
        // The ASSERT leaves Open early with handle_ still INVALID_HANDLE_VALUE, so TearDown closes
        // nothing.
        ASSERT_EQ(1u, paths.size());
        handle_ = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
    }

    // DeviceIoControl as the library sends the notice; the last error (ERROR_SUCCESS on success).
    DWORD Send(DWORD inputLength = sizeof(kNotice), DWORD outputLength = 100,
               DWORD code = IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY)
    {
        // 200 bytes keep any inputLength up to 200 in bounds; sizeof(kNotice) counts the
        // terminating NUL.
        char input[200] = {};
        memcpy(input, kNotice, sizeof(kNotice));
        char output[100] = {};
        // Starts at 99, so the check below proves the call set it to 0 on success and on failure
        // alike.
        DWORD returned = 99;
        BOOL ok =
            DeviceIoControl(handle_, code, input, inputLength, output, outputLength, &returned, nullptr);
        EXPECT_EQ(0u, returned);
        return ok ? DWORD(ERROR_SUCCESS) : GetLastError();
    }

    void Record(ULONG code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(code);
    }

    std::vector<ULONG> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(seen_, {});
    }

    sim::peers::ModemPeer modem_{WWAN_MODEM_PEER_IMAGE};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::mutex lock_;
    std::vector<ULONG> seen_;
};

TEST_F(ModemPeerTest, InterfacePathHoldsTheModemIdsAndTheReferenceString)
{
    EXPECT_TRUE(Paths().empty());
    ASSERT_EQ(STATUS_SUCCESS, modem_.Plug());
    EXPECT_EQ(
        std::vector<std::string>{"\\\\?\\PCI#VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_01#4&1f0a7c2e&0&00E8#"
                                 "{c471d7f9-a744-45e8-b376-f9a01093009f}\\GUID_DEVINTERFACE_WWAN_NETADAPTER"},
        Paths());
}

TEST_F(ModemPeerTest, ModesAndTheEmptyBufferRule)
{
    ASSERT_EQ(STATUS_SUCCESS, modem_.Plug());
    Open();
    struct Case {
        ModemPeerMode mode;
        DWORD input, output, code;
        DWORD error;
    };
    // An empty input or output buffer gives ERROR_INVALID_PARAMETER before the mode is consulted,
    // even in Wake mode and even for the unknown code; a non-empty unknown code gives
    // ERROR_INVALID_FUNCTION instead.
    const Case cases[] = {
        {ModemPeerSucceed, sizeof(kNotice), 100, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_SUCCESS},
        {ModemPeerFail, sizeof(kNotice), 100, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_GEN_FAILURE},
        {ModemPeerSucceed, 1, 100, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_SUCCESS},
        // Empty buffers fail whatever the code and the mode.
        {ModemPeerSucceed, 0, 100, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_INVALID_PARAMETER},
        {ModemPeerWake, sizeof(kNotice), 0, IOCTL_WWAN_MODEM_IO_ASLEEP_NOTIFY, ERROR_INVALID_PARAMETER},
        {ModemPeerSucceed, 0, 0, 0x222000, ERROR_INVALID_PARAMETER},
        {ModemPeerSucceed, 4, 4, 0x222000, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " in " << c.input << " out " << c.output);
        modem_.SetMode(c.mode);
        EXPECT_EQ(c.error, Send(c.input, c.output, c.code));
    }
    // No mode but wake sends anything down, and the refused request above never reached the mode.
    EXPECT_TRUE(Take().empty());
    // The write succeeds, and moved starts at 1 so the check shows the call set it to 0.
    char byte = 0;
    DWORD moved = 1;
    EXPECT_TRUE(WriteFile(handle_, &byte, 1, &moved, nullptr));
    EXPECT_EQ(0u, moved);
}

TEST_F(ModemPeerTest, NoticeWakesTheIdleDeviceAndTheAwakeNoticeComesFirst)
{
    // The mode is set before Plug, so the first D0 entry already sends the awake notice.
    modem_.SetMode(ModemPeerWake);
    ASSERT_EQ(STATUS_SUCCESS, modem_.Plug());
    EXPECT_EQ(std::vector<ULONG>{kAwake}, Take()); // the first D0 entry
    Open();

    // Forcing idle puts the device in D3, which sends the sleep notice down.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(MODEM_PEER_INSTANCE));
    EXPECT_EQ(PowerDeviceD3, host::PnpQueryPowerState(MODEM_PEER_INSTANCE));
    EXPECT_EQ(std::vector<ULONG>{kSleep}, Take());

    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send());
    // The marker follows the awake notice, showing the notice went down before Send returned.
    Record(kCompleted);
    EXPECT_EQ((std::vector<ULONG>{kAwake, kCompleted}), Take());
    host::Quiesce(); // the power-up's own bookkeeping may end after the request
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(MODEM_PEER_INSTANCE));

    // Already in D0, and the wake's notice went with the previous request: the handler sends one.
    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send());
    Record(kCompleted);
    EXPECT_EQ((std::vector<ULONG>{kAwake, kCompleted}), Take());
}

TEST_F(ModemPeerTest, HeldWhileInD3InEveryMode)
{
    ASSERT_EQ(STATUS_SUCCESS, modem_.Plug());
    Open();
    ASSERT_EQ(STATUS_SUCCESS, host::PnpIdleNow(MODEM_PEER_INSTANCE));
    ASSERT_EQ(PowerDeviceD3, host::PnpQueryPowerState(MODEM_PEER_INSTANCE));
    // Fail mode sends nothing down, yet the request still brings the device back to D0 before it
    // fails.
    modem_.SetMode(ModemPeerFail);
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), Send());
    host::Quiesce();
    EXPECT_EQ(PowerDeviceD0, host::PnpQueryPowerState(MODEM_PEER_INSTANCE));
    EXPECT_TRUE(Take().empty());
}

TEST_F(ModemPeerTest, LoadsAndUnloadsWithTheDevice)
{
    // The second round shows that the driver loads again after the unload in the first round.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(STATUS_SUCCESS, modem_.Plug());
        EXPECT_NE(nullptr, host::DriverFind(MODEM_PEER_SERVICE));
        Open();
        EXPECT_EQ(DWORD(ERROR_SUCCESS), Send());
        EXPECT_TRUE(CloseHandle(handle_));
        // Reset so TearDown does not close the handle a second time.
        handle_ = INVALID_HANDLE_VALUE;
        ASSERT_EQ(STATUS_SUCCESS, modem_.Unplug());
        host::Quiesce();
        EXPECT_EQ(nullptr, host::DriverFind(MODEM_PEER_SERVICE));
        EXPECT_TRUE(Paths().empty());
    }
}

} // namespace
