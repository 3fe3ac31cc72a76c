/*
 * Boots the driver on the modem rig at construction and stops it at destruction, failing if
 * teardown recorded a failure. Install defers to an injected installer when one is given. WaitReal
 * polls a condition on the host clock, and a linker wrap tallies every processor stall for
 * StalledUs.
 */
#include "booted_modem.h"

#include "host_run.h"
#include <wdm.h>

#include <atomic>
#include <utility>

namespace benchhost
{
namespace
{

constexpr LONGLONG kLimit = 300000000; // 30 s, in 100 ns units
constexpr LONGLONG kStep = 100000;     // 10 ms

std::atomic<ULONG64> g_stalledUs{0};

} // namespace

BootedModem::BootedModem(InstallFn install) : install_(std::move(install))
{
    SetUp();
    Require(Start() == STATUS_SUCCESS, "the driver did not start on the modem");
}

BootedModem::~BootedModem()
{
    Stop();
    Require(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(), "the teardown failed");
}

NTSTATUS BootedModem::Install(std::u16string_view hardwareId)
{
    return install_ ? install_(hardwareId) : SystemRig::Install(hardwareId);
}

bool BootedModem::WaitReal(const std::function<bool()>& done)
{
    LARGE_INTEGER step;
    step.QuadPart = -kStep;
    // Checks every 10 ms for up to 30 s.
    for (LONGLONG waited = 0; waited < kLimit; waited += kStep) {
        if (done())
            return true;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    // One last check, so a condition met during the final delay still counts.
    return done();
}

ULONG64 StalledUs()
{
    return g_stalledUs;
}

} // namespace benchhost

extern "C" void __real_KeStallExecutionProcessor(ULONG MicroSeconds);
extern "C" void __wrap_KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // The counter is atomic since stalls may come from any thread.
    benchhost::g_stalledUs += MicroSeconds;
    __real_KeStallExecutionProcessor(MicroSeconds);
}
