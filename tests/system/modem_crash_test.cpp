// Modem crashes between states on the whole road (the boot handshake, an idle suspend, a function-level
// reset under way), and a host command still being written when the device goes. The package comes
// back, and nothing is left behind. The modem going away under traffic runs on the whole machine
// (machine_mid_traffic_test.cpp).
#include "recovery_rig.h"

#include <windows.h>

#include "DeviceIoctl.h"

namespace systemtest
{
namespace
{

// A modem exception where the road is not under traffic but between states. Each ends with the package
// back at ready and carrying traffic, and (at the tear-down) nothing left.
class ModemCrash : public RecoveryRig
{
  protected:
    // The exception raised last is reported as a crash within `limit` of host time; the modem reports
    // ready after that, and the package comes back.
    void ExpectCrashThenBack(const TraceWatch& crash, LONGLONG limit)
    {
        ASSERT_TRUE(WaitFor([&] { return crash.Seen(0); }, limit)) << "the crash went unreported";
        TraceWatch ready({"report MDM_READY"});
        ASSERT_TRUE(WaitFor([&] { return ready.Seen(0); }, 200 * kSecond));
        ASSERT_NO_FATAL_FAILURE(ExpectTrafficFlows());
    }
};

// During the boot handshake: the modem, which has not answered the host's feature set, raises an
// exception; the one after it answers.
TEST_F(ModemCrash, DuringTheBootHandshake)
{
    sim::modem::BootScript silent;
    silent.fault = sim::modem::BootFault::Silent;
    ASSERT_EQ(STATUS_SUCCESS, Start(silent));
    // The modem rang the handshake's doorbells and waits for the host's feature set.
    ASSERT_TRUE(
        Boot().Wait([&] { return (Boot().Status() & 7) == sim::modem::boot::kStatusNormal; }, 10 * kSecond));
    Boot().SetScript({});
    TraceWatch crash({"report CRASH"});
    Boot().RaiseException();
    // Long before the silent handshake's 60 s time-out would report one.
    ExpectCrashThenBack(crash, 10 * kSecond);
}

// During an idle suspend: the device idles to D3, the sleeping modem raises an exception, and the next
// host command wakes the device into it.
TEST_F(ModemCrash, DuringAnIdleSuspend)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    ASSERT_NO_FATAL_FAILURE(Idle());
    TraceWatch crash({"report CRASH"});
    Boot().RaiseException();
    // A host command wakes the device, which finds the exception.
    std::shared_ptr<sim::peers::MbimHost::Pending> caps =
        host_->Begin(kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery, {});
    ExpectCrashThenBack(crash, 30 * kSecond);
    EXPECT_FALSE(NT_SUCCESS(host_->Wait(caps).status)) << "a command into the crash was answered";
}

// While a function-level reset asked for through the device's interface is under way.
TEST_F(ModemCrash, WhileAFunctionLevelResetIsUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    HANDLE tool = OpenModemInterface();
    ASSERT_NE(INVALID_HANDLE_VALUE, tool);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(tool, IOCTL_MBB_FUNCTION_RESET));
    TraceWatch crash({"report CRASH"});
    Boot().RaiseException();
    CloseHandle(tool);
    ExpectCrashThenBack(crash, 10 * kSecond);
}

// A host command the miniport is still writing when the device goes: the modem stopped taking frames,
// so the port refuses the write and the send keeps trying. It must fail, once, before the removal is
// over, and nothing of it may run on the device afterwards.
using SendAtRemoval = RecoveryRig;

TEST_F(SendAtRemoval, ACommandTheModemNoLongerTakesFailsBeforeTheRemovalEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    sim::modem::MbimFunction::Script keep;
    keep.silent = true;
    Function().SetScript(kBasicConnect, mbim::kCidSignalState, keep);
    // The control engine stops: its transmit ring fills and stays full.
    Modem().CldmaMd().SetGone(true);
    // Commands fill the transmit ring until one's write is refused: its send does not return.
    std::vector<std::shared_ptr<sim::peers::MbimHost::Pending>> written;
    std::shared_ptr<sim::peers::MbimHost::Pending> refused;
    std::atomic<bool> sent{false};
    HANDLE sender = nullptr;
    for (int n = 0; n < 256 && sender == nullptr; n++) {
        sent = false;
        HANDLE thread = hosttest::StartThread([&] {
            refused = host_->Begin(kBasicConnect, mbim::kCidSignalState, mbim::kQuery, {});
            sent = true;
        });
        if (WaitFor([&] { return sent.load(); }, Milliseconds(300))) {
            hosttest::JoinThread(thread);
            written.push_back(std::move(refused));
        } else {
            sender = thread;
        }
    }
    ASSERT_NE(nullptr, sender) << "every write was taken";

    ASSERT_EQ(STATUS_SUCCESS, host::PnpSurpriseRemoveDevice(kModemInstance));
    EXPECT_TRUE(sent.load()) << "the send outlived its device";
    hosttest::JoinThread(sender);
    EXPECT_FALSE(NT_SUCCESS(host_->Wait(refused).status));
    for (const auto& command : written)
        EXPECT_EQ(STATUS_DEVICE_REMOVED, host_->Wait(command).status);
    host_.reset();
    Function().ClearScripts();
}

} // namespace
} // namespace systemtest
