// The modem going away in the middle of traffic on the whole road: two data sessions looping packets
// through the modem, an MBIM command waiting for the modem on each route (the miniport's own, and the
// bridge's with the library waiting for the modem's answer), an application's read waiting on the AT
// port and one parked on the GNSS child. Either the link drops and the PnP manager surprise-removes the
// device, or the modem crashes and the driver has the function reset. Whatever a deliverable accepted
// is completed once, nothing is left behind, and the device comes back and carries traffic.
#include "mid_traffic.h"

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

} // namespace
} // namespace systemtest
