#include "booted_modem.h"

#include "host_run.h"
#include <wdm.h>

namespace benchhost
{
namespace
{

constexpr LONGLONG kLimit = 300000000; // 30 s, in 100 ns units
constexpr LONGLONG kStep = 100000;     // 10 ms

} // namespace

BootedModem::BootedModem()
{
    SetUp();
    Require(Start() == STATUS_SUCCESS, "the driver did not start on the modem");
}

BootedModem::~BootedModem()
{
    Stop();
    Require(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(), "the teardown failed");
}

bool BootedModem::WaitReal(const std::function<bool()>& done)
{
    LARGE_INTEGER step;
    step.QuadPart = -kStep;
    for (LONGLONG waited = 0; waited < kLimit; waited += kStep) {
        if (done())
            return true;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return done();
}

} // namespace benchhost
