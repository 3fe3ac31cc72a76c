// The simulator's MBIM roads: what the taps see, in the orders they can see it, gives one line per
// message with the road and the route it took.
#include <gtest/gtest.h>

#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "mbim_roads.h"

namespace
{

using namespace sim::mbim;

const Uuid kSar = Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
const Uuid kComPlug = Uuid::FromGuid(MBIM_COM_PLUG_SERVICE);

// A bridge element: its header, the message and the trailer the miniport's inputs carry.
Bytes Element(uint32_t route, const Bytes& message)
{
    Bytes element(sizeof(TransportMessageHeader), 0);
    WriteU32(element, 0, route);
    WriteU32(element, 8, uint32_t(message.size()));
    element.insert(element.end(), message.begin(), message.end());
    element.resize(element.size() + TRANSPORT_MESSAGE_TRAILER, 0);
    return element;
}

struct Roads : ::testing::Test {
    std::vector<std::string> lines;
    MbimRoads roads{[this](const std::string& line) { lines.push_back(line); }};
};

TEST_F(Roads, HostCommandsTakeTheRouteOfTheirBridgeCopyAndTheirAnswersFollowThem)
{
    const Bytes connect = BuildCommand(5, kBasicConnect, kCidConnect, kSet, {});
    roads.BridgeHandedHostCommand(Element(TransportRouteBoth, connect));
    roads.HostSent(connect, 0);
    roads.HostTook(BuildCommandDone(5, kBasicConnect, kCidConnect, 0, {}), 1);

    const Bytes caps = BuildCommand(7, kBasicConnect, kCidDeviceCaps, kQuery, {});
    roads.BridgeHandedHostCommand(Element(TransportRouteBridge, caps));
    roads.HostSent(caps, 0);
    roads.HostTook(BuildCommandDone(7, kBasicConnect, kCidDeviceCaps, 0, Bytes(3000, 0)), 2);

    // The modem answered before the send returned: the answer waits for its command's line.
    const Bytes radio = BuildCommand(6, kBasicConnect, kCidRadioState, kQuery, {});
    roads.ModemTook(radio);
    roads.HostTook(BuildCommandDone(6, kBasicConnect, kCidRadioState, 0, {}), 1);
    roads.HostSent(radio, 0);

    // The same with a route 2 command: the modem's answer and its copy to the library came before the
    // bridge's copy of the command.
    const Bytes subscriber = BuildCommand(9, kBasicConnect, kCidSubscriberReadyStatus, kQuery, {});
    roads.ModemTook(subscriber);
    roads.BridgeHandedModemMessage(Element(TransportRouteBoth, BuildCommandDone(9, kBasicConnect, kCidSubscriberReadyStatus, 0, {})));
    roads.HostTook(BuildCommandDone(9, kBasicConnect, kCidSubscriberReadyStatus, 0, {}), 1);
    roads.BridgeHandedHostCommand(Element(TransportRouteBoth, subscriber));
    roads.HostSent(subscriber, 0);

    // The COM-function services never reach the bridge: the miniport answers them.
    const Bytes plug = BuildCommand(8, kComPlug, 1, kQuery, Bytes(8, 0));
    roads.HostSent(plug, 0);
    roads.HostTook(BuildCommandDone(8, kComPlug, 1, 0, Bytes(8, 0)), 1);

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "host -> modem COMMAND BASIC_CONNECT/CONNECT set tid 5 route 2",
                         "modem -> host COMMAND_DONE BASIC_CONNECT/CONNECT tid 5 SUCCESS route 2",
                         "host -> library COMMAND BASIC_CONNECT/DEVICE_CAPS query tid 7 route 1",
                         "library -> host COMMAND_DONE BASIC_CONNECT/DEVICE_CAPS tid 7 SUCCESS route 1, 2 fragments",
                         "host -> modem COMMAND BASIC_CONNECT/RADIO_STATE query tid 6 route 0",
                         "modem -> host COMMAND_DONE BASIC_CONNECT/RADIO_STATE tid 6 SUCCESS route 0",
                         "host -> modem COMMAND BASIC_CONNECT/SUBSCRIBER_READY_STATUS query tid 9 route 2",
                         "modem -> library copy COMMAND_DONE BASIC_CONNECT/SUBSCRIBER_READY_STATUS tid 9 SUCCESS route 2",
                         "modem -> host COMMAND_DONE BASIC_CONNECT/SUBSCRIBER_READY_STATUS tid 9 SUCCESS route 2",
                         "host -> miniport COMMAND COM_FUNCTION_PLUG/1 query tid 8 route 1",
                         "miniport -> host COMMAND_DONE COM_FUNCTION_PLUG/1 tid 8 SUCCESS route 1",
                     }));
}

TEST_F(Roads, LibraryCommandsShowTheBridgeIdAndTheOneTheMiniportMovedItTo)
{
    roads.BridgePulled(Element(TransportRouteModem, BuildCommand(0xFFFFFFFE, kSar, 4, kSet, Bytes(8, 0))));
    roads.ModemTook(BuildCommand(0xFFFFFFFE - 5000, kSar, 4, kSet, Bytes(8, 0)));
    roads.BridgeHandedModemMessage(Element(TransportRouteBridge, BuildCommandDone(0xFFFFEC76, kSar, 4, 0, {})));
    roads.BridgePulled(Element(TransportRouteModem, BuildCommand(0xFFFFFFFD, kSar, 4, kQuery, {})));
    roads.ModemTook(BuildCommand(0xFFFFFFFD, kSar, 4, kQuery, {}));
    roads.BridgeHandedModemMessage(Element(TransportRouteBoth, BuildIndicateStatus(kBasicConnect, 9, {})));
    // Elements too short for their header tell nothing.
    roads.BridgePulled(Bytes(10, 0));
    roads.BridgeHandedModemMessage(Bytes(20, 0));

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "library -> modem COMMAND REVAD_5G_TOOLS/SAR_PROFILE set tid 0xFFFFFFFE (moved to 0xFFFFEC76)",
                         "modem -> library COMMAND_DONE REVAD_5G_TOOLS/SAR_PROFILE tid 0xFFFFEC76 SUCCESS route 1",
                         "library -> modem COMMAND REVAD_5G_TOOLS/SAR_PROFILE query tid 0xFFFFFFFD",
                         "modem -> library copy INDICATE_STATUS BASIC_CONNECT/REGISTER_STATE tid 0 route 2",
                     }));
}

} // namespace
