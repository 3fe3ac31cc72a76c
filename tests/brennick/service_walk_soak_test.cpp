// The allocation walks of the service's start and of the filter's installation with every count of every
// site failed in turn, the strings and containers that many callers share included, as far as the soak
// tests' wall-time budget goes.
#include "service_system.h"

namespace brennicktest
{
namespace
{

TEST_F(BrennickSystemTest, AllocationFailureAtEveryCountOfTheServiceStartEndsCleanly)
{
    WalkServiceStart(true);
}

TEST_F(BrennickSystemTest, AllocationFailureAtEveryCountOfTheFilterInstallationEndsCleanly)
{
    WalkFilterInstallation(true);
}

} // namespace
} // namespace brennicktest
