// The MBIM routing table: which route each message type, service, CID and fragment gets, with and
// without the version downgrade, and a device whose table could not be allocated.
#include <gtest/gtest.h>

#include <cstring>

#include <host/pool.h>
#include <wwan_guids.h>

#include "Device.h"
#include "MbimRouting.h"
#include "device_fixture.h"
#include "sim/mbim/mbim.h"

namespace
{

using taluvotest::DeviceTest;
const GUID kNone{};
namespace mbim = sim::mbim;

// Routing matches the service UUID in its wire byte layout, so services go into messages through
// this conversion rather than as raw GUID memory.
mbim::Uuid Wire(const GUID& g) { return mbim::Uuid::FromGuid(g); }

// Fragmented messages are built whole, then marked as fragment `fragment` of two.
mbim::Bytes Message(ULONG type, const GUID& service, ULONG cid, ULONG fragment)
{
    // The eight zero bytes are the information buffer carried by the command, command-done and
    // indication messages.
    const mbim::Bytes info(8, 0);
    mbim::Bytes bytes;
    switch (type) {
    case mbim::kOpen: return mbim::BuildOpen(7, 4096);
    case mbim::kClose: return mbim::BuildClose(7);
    case mbim::kHostError: return mbim::BuildHostError(7, 2);
    case mbim::kOpenDone: return mbim::BuildOpenDone(7, 0);
    case mbim::kCloseDone: return mbim::BuildCloseDone(7, 0);
    case mbim::kFunctionError: return mbim::BuildFunctionError(7, 2);
    case mbim::kCommand: bytes = mbim::BuildCommand(7, Wire(service), cid, mbim::kQuery, info); break;
    case mbim::kCommandDone: bytes = mbim::BuildCommandDone(7, Wire(service), cid, 0, info); break;
    default: bytes = mbim::BuildIndicateStatus(Wire(service), cid, info); break;
    }
    // Offset 12 holds the total number of fragments and offset 16 this fragment's number; fragment
    // 0 keeps the builder's header, so the message stays whole.
    if (fragment != 0) {
        mbim::WriteU32(bytes, 12, 2);
        mbim::WriteU32(bytes, 16, fragment);
    }
    return bytes;
}

// MBIM sets the top bit on messages from the function (command done is 0x80000003), so a clear bit
// sends the bytes to the request parser.
bool IsHostType(ULONG type) { return (type & 0x80000000u) == 0; }

MBIM_ROUTE_INFO Classify(const mbim::Bytes& bytes, PMBB_DEVICE_CONTEXT context, bool host)
{
    // 99 is a sentinel, so a field the parser never writes shows up as 99 instead of passing as an
    // expected 0.
    MBIM_ROUTE_INFO route = {99, 99, 99};
    // Requests are parsed against the device context, which carries the downgrade flag, the route
    // table and the delivered TID low mark; responses are parsed from the bytes alone.
    if (host)
        MbimParseReq(bytes.data(), ULONG(bytes.size()), &route, context);
    else
        MbimParseRsp(bytes.data(), ULONG(bytes.size()), &route);
    return route;
}

class MbimRoutingTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Every routing test needs the table built first; the test that needs a failed build uses
        // a fixture without this step.
        ASSERT_EQ(STATUS_SUCCESS, CidTableInit(Context()));
    }
};

TEST_F(MbimRoutingTest, EachMessageGetsTheRouteOfItsTypeServiceCidAndFragment)
{
    struct Case {
        ULONG type;
        const GUID& service;
        ULONG cid;
        ULONG fragment;
        ULONG downgrade;
        MBIM_ROUTE_INFO route;
    };
    // Each triple is Route, SubType, SubType2, in the order the loop compares them.
    const MBIM_ROUTE_INFO deflt = {0, 10, 10}, both = {2, 1, 10}, bridge = {1, 1, 10};
    const Case cases[] = {
        {mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 0, 0, bridge},
        {mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 5, 0, 0, deflt},
        {mbim::kCommand, MBIM_BASIC_CONNECT_SERVICE, 1, 0, 0, both},
        {mbim::kCommand, MBIM_BASIC_CONNECT_SERVICE, 1, 0, 1, bridge},
        {mbim::kCommand, MBIM_BASIC_CONNECT_SERVICE, 16, 0, 0, bridge},
        {mbim::kCommand, MBIM_BASIC_CONNECT_SERVICE, 12, 0, 1, both},
        {mbim::kCommand, MBIM_BASIC_CONNECT_SERVICE, 7, 0, 0, deflt},
        {mbim::kCommand, MBIM_BASIC_CONNECT_EXT_SERVICE, 15, 0, 0, both},
        {mbim::kCommand, MBIM_BASIC_CONNECT_EXT_SERVICE, 15, 0, 1, bridge},
        {mbim::kCommand, MBIM_BASIC_CONNECT_EXT_SERVICE, 3, 0, 0, bridge},
        {mbim::kCommand, MBIM_BASIC_CONNECT_EXT_SERVICE, 0, 0, 0, {2, 1, 0}},
        {mbim::kCommand, MBIM_UICC_LOW_LEVEL_SERVICE, 6, 0, 0, both},
        {mbim::kCommand, MBIM_HOST_SHUTDOWN_SERVICE, 1, 0, 0, both},
        {mbim::kCommand, MBIM_COM_PLUG_SERVICE, 0, 0, 0, {1, 3, 0}},
        {mbim::kCommand, MBIM_COM_PLUG_SERVICE, 1, 0, 0, {1, 3, 0}},
        {mbim::kCommand, MBIM_COM_PLUG_SERVICE, 2, 0, 0, deflt},
        {mbim::kCommand, MBIM_COM_PERSIST_SERVICE, 1, 0, 0, {1, 2, 0}},
        {mbim::kCommand, MBIM_REVAD_OEM_CUST_SERVICE, 50, 0, 0, bridge},
        {mbim::kCommand, AT_SERVICE_UUID, 1, 0, 0, deflt},
        // A continuation is routed by whatever its payload holds at the UUID and CID offsets.
        {mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 1, 0, bridge},
        {mbim::kCommandDone, MBIM_BASIC_CONNECT_SERVICE, 12, 0, 0, both},
        {mbim::kCommandDone, MBIM_BASIC_CONNECT_SERVICE, 1, 0, 1, bridge},
        {mbim::kCommandDone, MBIM_BASIC_CONNECT_SERVICE, 12, 1, 0, deflt},
        {mbim::kIndicateStatus, MBIM_BASIC_CONNECT_SERVICE, 12, 0, 0, both},
        {mbim::kIndicateStatus, MBIM_BASIC_CONNECT_SERVICE, 12, 1, 0, both},
        {mbim::kOpen, kNone, 0, 0, 0, both},
        {mbim::kClose, kNone, 0, 0, 0, both},
        {mbim::kOpenDone, kNone, 0, 0, 0, both},
        {mbim::kCloseDone, kNone, 0, 0, 0, both},
        {mbim::kHostError, kNone, 0, 0, 0, deflt},
        {mbim::kFunctionError, kNone, 0, 0, 0, deflt},
    };
    for (const Case& c : cases) {
        // The context is shared across the loop, so each case sets the flag; otherwise a case
        // would inherit the previous one's. Basic connect CID 1 gets {2,1,10} with flag 0 but
        // {1,1,10} with flag 1.
        Context()->WwanMbimVersionDowngrade = c.downgrade;
        MBIM_ROUTE_INFO got = Classify(Message(c.type, c.service, c.cid, c.fragment), Context(), IsHostType(c.type));
        // The trace names the case by its first GUID field only, which is enough to tell the
        // listed services apart.
        SCOPED_TRACE(testing::Message() << std::hex << "type 0x" << c.type << " service 0x" << c.service.Data1
                                        << std::dec << " cid " << c.cid << " fragment " << c.fragment
                                        << " downgrade " << c.downgrade);
        EXPECT_EQ(c.route.Route, got.Route);
        EXPECT_EQ(c.route.SubType, got.SubType);
        EXPECT_EQ(c.route.SubType2, got.SubType2);
    }
}

TEST_F(MbimRoutingTest, OnlyTheWireLayoutOfAUuidMatchesAndEachSideKnowsOnlyItsOwnTypes)
{
    mbim::Bytes guidLayout = Message(mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 0);
    // The service UUID sits at offset 20, after the 12-byte header and the 8-byte fragment header;
    // raw GUID memory placed there matches no rule, so the route is 0.
    std::memcpy(guidLayout.data() + 20, &MBIM_REVAD_5G_TOOLS_SERVICE, sizeof(GUID));
    EXPECT_EQ(0u, Classify(guidLayout, Context(), true).Route);
    // A host type from the modem, and a modem type from the host, match no rule.
    EXPECT_EQ(0u, Classify(Message(mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 0), Context(), false).Route);
    EXPECT_EQ(0u, Classify(Message(mbim::kOpenDone, kNone, 0, 0), Context(), true).Route);
}

TEST_F(MbimRoutingTest, MessagesTooShortForTheirRoutingFieldsGoToTheModemOnly)
{
    // The fields a command is routed by end at byte 40: one byte less and they are not read.
    for (ULONG type : {ULONG(mbim::kCommand), ULONG(mbim::kCommandDone), ULONG(mbim::kIndicateStatus)}) {
        mbim::Bytes bytes = Message(type, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 0);
        // 20 header bytes, plus a 16-byte UUID, plus a 4-byte CID, gives 40. The same offsets hold
        // for all three types.
        std::vector<UCHAR> exact(bytes.begin(), bytes.begin() + 40);
        EXPECT_EQ(1u, Classify(exact, Context(), IsHostType(type)).Route) << std::hex << type;
        std::vector<UCHAR> shorter(bytes.begin(), bytes.begin() + 39);
        EXPECT_EQ(0u, Classify(shorter, Context(), IsHostType(type)).Route) << std::hex << type;
    }
    mbim::Bytes open = mbim::BuildOpen(0x55, 4096);
    // Eleven bytes cannot hold the 12-byte header that ends with the TID, so nothing is read.
    EXPECT_EQ(0u, Classify(mbim::Bytes(open.begin(), open.begin() + 11), Context(), true).Route);
    // The low mark is untouched because the short open was never read.
    EXPECT_EQ(0u, Context()->DeliveredTidLowMark);
    EXPECT_EQ(2u, Classify(mbim::Bytes(open.begin(), open.begin() + 12), Context(), true).Route);
    // With all 12 header bytes present, the open is routed and its TID 0x55 becomes the delivered
    // low mark.
    EXPECT_EQ(0x55u, Context()->DeliveredTidLowMark);
}

// This fixture has no set-up step, so the table is not built before the test makes its allocation
// fail.
class MbimRoutingNoTableTest : public DeviceTest
{
};

TEST_F(MbimRoutingNoTableTest, ATableThatCannotBeAllocatedFailsTheInitAndRoutesNothingAway)
{
    // Every allocation under the table's tag is refused until the clear on the next line; the
    // clear comes before later steps that may allocate under the same tag.
    host::PoolFailTag(CID_TABLE_TAG, host::kFailAlways);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, CidTableInit(Context()));
    host::PoolFailTagClear(CID_TABLE_TAG);
    // The parser context still exists after the failed init; only its table is missing.
    ASSERT_NE(nullptr, GetMbbDeviceParserContext(Device()));
    EXPECT_EQ(nullptr, GetMbbDeviceParserContext(Device())->Table);
    // With no table, even a message that routes to 1 when the table is built falls back to route
    // 0, and so does a direct lookup.
    EXPECT_EQ(0u, Classify(Message(mbim::kCommand, MBIM_REVAD_5G_TOOLS_SERVICE, 4, 0), Context(), true).Route);
    EXPECT_EQ(0u, FindCID(6, 4).Route);
}

} // namespace
