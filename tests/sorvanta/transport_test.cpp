// The front's transport and event entries over the RIL core: send while modem I/O is awake, park
// while it sleeps, and the entries that switch or post.
#include "core_fixture.h"
#include "modem_driver.h"
#include "ril_msg.h"
#include "sys_mbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using coretest::CoreTest;
using coretest::EventRecord;
using coretest::SignalIo;

using coretest::BridgeTest;
using coretest::ReadNothing;
using coretest::Spare;
using coretest::TheBridge;
using coretest::WriteToHost;
using coretest::WriteToModem;

// The modem driver wakes modem I/O only while the bridge passes its awake notice on.
class TransportTest : public BridgeTest {
protected:
    // Shared by every test here; AwakeNotices() counts the awake notices the driver has taken, and
    // the tests compare it before and after a send.
    coretest::ModemDriver modem_;
};

// Awake signals modem I/O awake before the send. WokenByTheIoctl signals it asleep but turns the
// relay on, so the send's wake attempt comes back as an awake notice. StaysAsleep signals it
// asleep with the relay off, so the message parks.
enum class Io { Awake, WokenByTheIoctl, StaysAsleep };
// Request travels toward the modem; Response and Notification travel toward the host.
enum class Send { Request, Response, Notification };

// The request carries executor 1 and transaction id 9, and the host entries carry executor 7; the
// parked-record checks below expect exactly these numbers.
int SendOne(Send send, uint8_t* message, int size)
{
    switch (send) {
    case Send::Request:
        return RIL_CIDTransportRequest(1, message, size, 9);
    case Send::Response:
        return Mbim_CIDResponseSend(7, message, size);
    case Send::Notification:
        return Mbim_CIDNotificationSend(7, message, size);
    }
    // Reached only for a value outside the enum; it matches no result an entry returns in these
    // tests.
    return -100;
}

// Runs all nine pairs of I/O state and entry, starting each from an empty bridge.
TEST_F(TransportTest, SendsWhileAwakeAndParksWhileAsleep)
{
    for (Io io : {Io::Awake, Io::WokenByTheIoctl, Io::StaysAsleep}) {
        for (Send send : {Send::Request, Send::Response, Send::Notification}) {
            SCOPED_TRACE(testing::Message() << "io " << static_cast<int>(io) << " send " << static_cast<int>(send));
            TheBridge() = coretest::Bridge();
            // The relay is off while the state is signalled and turned on only for the woken case,
            // so any awake notice counted below comes from the send.
            modem_.Relay(false);
            ASSERT_EQ(SignalIo(io == Io::Awake ? EventKindModemIoAwake : EventKindModemIoAsleep), 0);
            modem_.Relay(io == Io::WokenByTheIoctl);
            int wakesBefore = modem_.AwakeNotices();
            // 16 bytes: the first is 0x11 and the rest are zero.
            uint8_t message[16] = {0x11};

            int result = SendOne(send, message, sizeof(message));
            message[0] = 0xEE; // the caller reuses its buffer: a parked message keeps its own copy

            bool toModem = send == Send::Request;
            bool sent = io != Io::StaysAsleep;
            // Awake sends directly with no wake attempt. In both sleeping states the send tries
            // one wake; only the relay decides whether that wake takes effect.
            EXPECT_EQ(modem_.AwakeNotices() - wakesBefore, io == Io::Awake ? 0 : 1);
            EXPECT_EQ(TheBridge().toModem.size(), sent && toModem ? 1u : 0u);
            EXPECT_EQ(TheBridge().toHost.size(), sent && !toModem ? 1u : 0u);
            if (sent && !toModem) {
                EXPECT_EQ(TheBridge().toHost[0].context, 1) << "host fragments name context 1 whatever the executor";
            }
            // Sent gives 1; a parked request gives -1; a parked host message gives 1, which
            // callers count as sent.
            EXPECT_EQ(result, sent ? 1 : (toModem ? -1 : 1));

            tag_T_RIL_MSG* parked = nullptr;
            // After the switch to awake the I/O mailbox can be fetched: the fetch returns 0 when
            // nothing was parked and 1 when it hands back the parked message.
            ASSERT_EQ(SignalIo(EventKindModemIoAwake), 0);
            ASSERT_EQ(sys_mbox_fetch_IO(g_MbimCoreDb.io_mbox, &parked), sent ? 0 : 1);
            if (!sent) {
                EXPECT_EQ(parked->pending.out_type, toModem ? RIL_OUT_TO_MODEM : RIL_OUT_TO_HOST);
                // Host messages park with transaction id 0 and their own executor (7); the request
                // keeps 9 and executor 1.
                EXPECT_EQ(parked->pending.transaction_id, toModem ? 9 : 0);
                EXPECT_EQ(parked->pending.executor_id, toModem ? 1 : 7);
                EXPECT_EQ(parked->pending.out_len, 16);
                EXPECT_EQ(parked->pending.outbuf[0], 0x11);
                // The fetched message now belongs to the test, which must free it or the fixture
                // sees a leak.
                ril_msg_free(&parked);
            }
        }
    }
}

// With the core stopped the callbacks go straight into record 0, and the send goes out with no
// awake notice. StartCore restores the core for the fixture's teardown.
TEST_F(TransportTest, ACoreThatIsDownCountsAsAwake)
{
    coretest::StopCore();
    ASSERT_EQ(MBIM_MDMVendorCallbacksRegister(0, ReadNothing, WriteToModem, Spare), 0);
    uint8_t message[12] = {};
    EXPECT_EQ(RIL_CIDTransportRequest(0, message, sizeof(message), 3), 1);
    EXPECT_EQ(TheBridge().toModem.size(), 1u);
    EXPECT_EQ(modem_.AwakeNotices(), 0);
    coretest::StartCore();
}

// A park that fails is "not sent" in both directions (not "parked", which callers count as sent).
TEST_F(TransportTest, AHostFragmentThatCannotBeParkedIsReportedNotSent)
{
    // While asleep every host send parks, so SYS_MBOX_SIZE sends fill the I/O mailbox and each
    // returns 1.
    ASSERT_EQ(SignalIo(EventKindModemIoAsleep), 0);
    uint8_t message[8] = {};
    for (int i = 0; i < SYS_MBOX_SIZE; i++)
        ASSERT_EQ(Mbim_CIDResponseSend(1, message, sizeof(message)), 1);
    // Once the mailbox is full, both host entries return 0 and so does the request, not its usual
    // -1 for a park.
    EXPECT_EQ(Mbim_CIDResponseSend(1, message, sizeof(message)), 0);
    EXPECT_EQ(Mbim_CIDNotificationSend(1, message, sizeof(message)), 0);
    uint8_t request[12] = {};
    EXPECT_EQ(RIL_CIDTransportRequest(1, request, sizeof(request), 4), 0);
}

TEST_F(TransportTest, TheCallbacksResultIsTheSendersResult)
{
    // The bridge's callbacks fail, and each entry passes that 0 through unchanged.
    TheBridge().refuse = true;
    uint8_t message[12] = {};
    EXPECT_EQ(RIL_CIDTransportRequest(1, message, sizeof(message), 4), 0);
    EXPECT_EQ(Mbim_CIDResponseSend(1, message, sizeof(message)), 0);
}

// Trace of the checks: a host-side sleep leaves I/O ready and posts one record; a modem-side sleep
// clears ready; a host-side wake leaves it cleared and posts a second record; a modem-side wake
// sets it again and posts nothing.
TEST_F(TransportTest, OnlyTheModemSideEntrySwitchesTheIoState)
{
    EventControlData sleep = EventRecord(EventKindModemIoAsleep);
    EventControlData wake = EventRecord(EventKindModemIoAwake);
    EXPECT_EQ(MBIM_EventControlInput(1, &sleep), 0);
    EXPECT_EQ(MBIMCore_check_IOReady(), 1);
    EXPECT_EQ(g_MbimCoreDb.msg_mbox->count, 1) << "the host-side entry posts kind 11";

    EXPECT_EQ(MDMVendor_EventControlInput(1, &sleep), 0);
    EXPECT_EQ(MBIMCore_check_IOReady(), 0);
    EXPECT_EQ(MBIM_EventControlInput(1, &wake), 0);
    EXPECT_EQ(MBIMCore_check_IOReady(), 0);
    EXPECT_EQ(MDMVendor_EventControlInput(1, &wake), 0);
    EXPECT_EQ(MBIMCore_check_IOReady(), 1);
    EXPECT_EQ(g_MbimCoreDb.msg_mbox->count, 2);

    // A modem-side record of any other kind is posted, bringing the count to 3.
    EventControlData modem = EventRecord(EventKindModemMessage, 40);
    EXPECT_EQ(MDMVendor_EventControlInput(0, &modem), 0);
    EXPECT_EQ(g_MbimCoreDb.msg_mbox->count, 3) << "other kinds are posted";
}

// A set with a null pointer and length 4 (modes 1 and 2) is refused with -1, and so is a negative
// length. Zero length with null in mode 0 is accepted, as is a real buffer. Only the two accepted
// calls post records.
TEST_F(TransportTest, SarEntryRefusesASetWithoutData)
{
    uint8_t data[4] = {};
    EXPECT_EQ(MBIM_SarEventControlInput(0, 4, nullptr, 1), -1);
    EXPECT_EQ(MBIM_SarEventControlInput(0, 4, nullptr, 2), -1);
    EXPECT_EQ(MBIM_SarEventControlInput(0, -4, data, 1), -1);
    EXPECT_EQ(MBIM_SarEventControlInput(0, 0, nullptr, 0), 0);
    EXPECT_EQ(MBIM_SarEventControlInput(0, 4, data, 1), 0);
    EXPECT_EQ(g_MbimCoreDb.msg_mbox->count, 2);
}

// Registered for record 1 below; any call to it fails the test, which proves that sends go through
// record 0.
BYTE NotRecordZero(int, CIDTransportDescriptor*, int)
{
    ADD_FAILURE() << "only record 0 is registered by the bridge";
    return 0;
}

// A null in any of the three slots, or index 2, returns -11 and leaves record 0 holding the
// bridge's WriteToHost and WriteToModem.
TEST_F(TransportTest, ARegistrationWithANullPointerKeepsThePreviousTriple)
{
    EXPECT_EQ(MBIM_DriverCallbacksRegister(0, ReadNothing, nullptr, Spare), -11);
    EXPECT_EQ(MBIM_MDMVendorCallbacksRegister(0, nullptr, WriteToModem, Spare), -11);
    EXPECT_EQ(MBIM_MDMVendorCallbacksRegister(0, ReadNothing, WriteToModem, nullptr), -11);
    EXPECT_EQ(MBIM_DriverCallbacksRegister(2, ReadNothing, WriteToModem, Spare), -11) << "two records only";
    EXPECT_EQ(g_CallbackRecord[0].WriteCidResponse, &WriteToHost);
    EXPECT_EQ(g_CallbackRecord[0].WriteVendorRequest, &WriteToModem);

    EXPECT_EQ(MBIM_MDMVendorCallbacksRegister(1, ReadNothing, NotRecordZero, Spare), 0);
    uint8_t message[12] = {};
    EXPECT_EQ(RIL_CIDTransportRequest(1, message, sizeof(message), 4), 1) << "record 0 sends for every executor";
    EXPECT_EQ(TheBridge().toModem.size(), 1u);
}

} // namespace
