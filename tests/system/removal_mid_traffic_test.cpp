// The modem going away in the middle of traffic on the whole road (the link dropped and the device
// surprise-removed, or the modem crashed, with and without a RAM dump configured), and modem crashes
// between states (the boot handshake, an idle suspend, a function-level reset under way). Whatever a
// deliverable accepted is completed once, nothing is left behind, and the device comes back.
#include "mid_traffic.h"

#include <host/registry.h>
#include <windows.h>

#include "DeviceIoctl.h"
#include "Registry.h"

namespace systemtest
{
namespace
{

class MidTraffic : public MidTrafficRig
{
};

// The link drops under traffic with an AT write going into it and the device is surprise-removed; the
// modem plugged again and powered anew boots to ready.
TEST_F(MidTraffic, SurpriseRemovalMidTrafficLosesNothingAndRecovers)
{
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(flight));
    ASSERT_NO_FATAL_FAILURE(RemoveMidTraffic(flight));
    ExpectTrafficFlows();
}

// The modem raises an exception under traffic and the reset of the function brings it back.
TEST_F(MidTraffic, ModemCrashMidTrafficLosesNothingAndRecovers)
{
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(flight));
    ASSERT_NO_FATAL_FAILURE(CrashMidTraffic(flight));
    ExpectTrafficFlows();
}

// The same with a full RAM dump configured from the start: the driver keeps the crashed modem until the
// dump tool, having taken the dump, asks for the platform reset; the crash marked the next start for the
// dump, the modem boots normally instead, that start ends in another reset, and the package is back.
TEST_F(MidTraffic, ModemCrashWithARamDumpConfiguredLosesNothingAndRecovers)
{
    struct DumpConfigured {
        DumpConfigured()
        {
            EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", 0));
            EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetDword(ModemDriverKey(), u"WWANCDConfig", 1));
        }
        ~DumpConfigured() { host::RegistrySetDword(ModemDriverKey(), u"WWANCDConfig", 0); }
    } configured;
    InFlight flight;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(flight));
    ASSERT_TRUE(GetFullRAMDumpConfig(Device()));
    TraceWatch dump({"ready after a dump: reset"});
    ASSERT_NO_FATAL_FAILURE(CrashMidTraffic(flight, [] {
        HANDLE tool = OpenModemInterface();
        ASSERT_NE(INVALID_HANDLE_VALUE, tool);
        EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(tool, IOCTL_MBB_DUMP_PLATFORM_RESET));
        CloseHandle(tool);
    }));
    ASSERT_TRUE(WaitFor([&] { return dump.Seen(0); }, 60 * kSecond));
    EXPECT_EQ(0u, hosttest::RegistryDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
    ExpectTrafficFlows();
}

// A modem exception where the road is not under traffic but between states; the COM children, which
// keep their parent in D0, are left out so that the device can idle. Each ends with the package back
// at ready and carrying traffic, and (at the tear-down) nothing left.
class ModemCrash : public MidTrafficRig
{
  protected:
    ModemCrash() { comFunctions_ = false; }

    // The modem reports ready again after the exception, and the package comes back.
    void ExpectBackAfter(TraceWatch& ready)
    {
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
    TraceWatch ready({"report MDM_READY"});
    Boot().RaiseException();
    ExpectBackAfter(ready);
}

// During an idle suspend: the device idles to D3, the sleeping modem raises an exception, and the next
// host command wakes the device into it.
TEST_F(ModemCrash, DuringAnIdleSuspend)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    ASSERT_NO_FATAL_FAILURE(Idle());
    TraceWatch crash({"report CRASH"}), ready({"report MDM_READY"});
    Boot().RaiseException();
    // A host command wakes the device, which finds the exception.
    std::shared_ptr<sim::peers::MbimHost::Pending> caps =
        host_->Begin(kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery, {});
    ASSERT_TRUE(WaitFor([&] { return crash.Seen(0); }, 30 * kSecond));
    host_->Wait(caps);
    ExpectBackAfter(ready);
}

// While a function-level reset asked for through the device's interface is under way.
TEST_F(ModemCrash, WhileAFunctionLevelResetIsUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(StartReady());
    TraceWatch ready({"report MDM_READY"});
    HANDLE tool = OpenModemInterface();
    ASSERT_NE(INVALID_HANDLE_VALUE, tool);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), Send(tool, IOCTL_MBB_FUNCTION_RESET));
    Boot().RaiseException();
    CloseHandle(tool);
    ExpectBackAfter(ready);
}

// A host command the miniport is still writing when the device goes: the modem stopped taking frames,
// so the port refuses the write and the send keeps trying. It must fail, once, before the removal is
// over, and nothing of it may run on the device afterwards.
class SendAtRemoval : public MidTrafficRig
{
  protected:
    SendAtRemoval() { comFunctions_ = false; }
};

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
