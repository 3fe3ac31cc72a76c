// The MBIM describer: one line per message with names, ids, status, route and fragments; any bytes at
// all give a line without reading past them.
#include <gtest/gtest.h>

#include "sim/mbim/describe.h"

#include <wwan_guids.h>

namespace
{

using namespace sim::mbim;

// These service UUIDs come from the platform's GUID definitions, and Describe must recognise them
// by name.
const Uuid kSar = Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
const Uuid kAt = Uuid::FromGuid(AT_SERVICE_UUID);

// Copies the characters without a terminator, so the AT text reaches the message as plain bytes.
Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(MbimDescribe, OneLinePerMessageWithItsNamesIdsStatusAndRoute)
{
    const Bytes info(8, 0);
    Bytes bigAnswer = BuildCommandDone(7, kBasicConnect, kCidDeviceServices, kStatusSuccess, Bytes(5000, 1));
    struct Case {
        Bytes message;
        // The Crossing gives the direction and, optionally, a route, a replacement transaction id
        // and a fragment count. A field left empty adds nothing to the line.
        Crossing crossing;
        const char* line;
    };
    // A moved transaction id shows both values. An unknown service prints as a braced UUID with
    // its numeric CID, and a status with no name, such as 99, is shown in hex. In AT text, CR and
    // LF escape as \r and \n, while a quote and other control bytes become \x escapes.
    const Case cases[] = {
        {BuildCommand(5, kBasicConnect, kCidDeviceCaps, kQuery, {}), {Road::HostToLibrary, 1u, {}, 0},
         "host -> library COMMAND BASIC_CONNECT/DEVICE_CAPS query tid 5 route 1"},
        {BuildCommand(0xFFFFFFFE, kSar, 4, kSet, info), {Road::LibraryToModem, 1u, 0xFFFFEC76u, 0},
         "library -> modem COMMAND REVAD_5G_TOOLS/SAR_PROFILE set tid 0xFFFFFFFE (moved to 0xFFFFEC76) route 1"},
        {BuildCommandDone(9, kBasicConnectExtensions, kCidVersion, kStatusNoDeviceSupport, info),
         {Road::ModemToHost, 2u, {}, 0},
         "modem -> host COMMAND_DONE MS_BASIC_CONNECT_EXTENSIONS/VERSION tid 9 NO_DEVICE_SUPPORT route 2"},
        {bigAnswer, {Road::ModemToHost, {}, {}, 3}, "modem -> host COMMAND_DONE BASIC_CONNECT/DEVICE_SERVICES tid 7 "
                                                    "SUCCESS, 3 fragments"},
        {BuildIndicateStatus(kAt, 1, {}), {Road::ModemToHost, {}, {}, 0},
         "modem -> host INDICATE_STATUS AT/AT_COMMAND tid 0"},
        {BuildCommand(3, Uuid::FromFields(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}), 77, kQuery, {}),
         {Road::HostToModem, 0u, {}, 0},
         "host -> modem COMMAND {00000001-0002-0003-0405-060708090A0B}/77 query tid 3 route 0"},
        {BuildOpen(1, 4096), {Road::HostToModem, {}, {}, 0}, "host -> modem OPEN tid 1 max transfer 4096"},
        {BuildOpenDone(1, 0), {Road::ModemToHost, {}, {}, 0}, "modem -> host OPEN_DONE tid 1 SUCCESS"},
        {BuildFunctionError(4, kErrorNotOpened), {Road::ModemToHost, {}, {}, 0},
         "modem -> host FUNCTION_ERROR tid 4 NOT_OPENED"},
        {BuildCloseDone(2, 99), {Road::ModemToHost, {}, {}, 0}, "modem -> host CLOSE_DONE tid 2 status 0x63"},
        // The AT service's texts are shown, escaped.
        {BuildCommand(12, kAt, 1, kSet, Text("AT+GTPCTH2M=2,1,1\r\n")), {Road::HostToModem, 0u, {}, 0},
         "host -> modem COMMAND AT/AT_COMMAND set tid 12 route 0 \"AT+GTPCTH2M=2,1,1\\r\\n\""},
        {BuildIndicateStatus(Uuid::FromGuid(MODEM_EVENT_SERVICE_UUID), 1, Text("+GTPCTH2M: 1,2,0\"\x01")),
         {Road::ModemToHost, {}, {}, 0},
         "modem -> host INDICATE_STATUS MODEM_EVENT/EVENT tid 0 \"+GTPCTH2M: 1,2,0\\x22\\x01\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(c.message, c.crossing), c.line);

    // A message in fragments is described once: its first fragment says how many; the rest are
    // continuations.
    std::vector<Bytes> fragments = Fragment(bigAnswer, 2048);
    // The 5000 bytes of information need three fragments of at most 2048 bytes.
    ASSERT_EQ(fragments.size(), 3u);
    EXPECT_FALSE(IsContinuation(fragments[0]));
    EXPECT_TRUE(IsContinuation(fragments[2]));
    EXPECT_EQ(Describe(fragments[0], {Road::ModemToHost, {}, {}, 0}),
              "modem -> host COMMAND_DONE BASIC_CONNECT/DEVICE_SERVICES tid 7 SUCCESS, 3 fragments");
    // A continuation carries no service or CID, so its line names only the type, the tid and its
    // place in the sequence.
    EXPECT_EQ(Describe(fragments[2], {Road::ModemToHost, {}, {}, 0}), "modem -> host COMMAND_DONE tid 7, fragment 2 of 3");
}

TEST(MbimDescribe, ShortAndLyingBytesStillGiveALine)
{
    Bytes command = BuildCommand(5, kSar, 4, kQuery, {});
    // An empty Crossing is described as host -> modem.
    EXPECT_EQ(Describe(Bytes{1, 2, 3}, {}), "host -> modem 3 bytes, no MBIM header");
    // Cut inside the service UUID: what is missing reads as zero.
    EXPECT_EQ(Describe(View(command).first(24), {}),
              "host -> modem COMMAND (short) {00000000-0000-0000-0000-000000000000}/0 query tid 5");
    // A header announcing more fragments than it could carry is only a count in the line.
    WriteU32(command, 12, 0xFFFFFFFF);
    // The huge total is printed as a number and is not used to read any further.
    EXPECT_EQ(Describe(command, {}), "host -> modem COMMAND REVAD_5G_TOOLS/SAR_PROFILE query tid 5, 4294967295 fragments");
    // Twelve bytes are enough for a header, and a type with no name is shown in hex.
    EXPECT_EQ(Describe(Bytes(12, 0xFF), {}), "host -> modem TYPE 0xFFFFFFFF tid 0xFFFFFFFF");
}

} // namespace
