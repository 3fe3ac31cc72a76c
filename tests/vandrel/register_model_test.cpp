// What the register model's device controls report back: a setter no output at all, whatever output
// buffer the application passes, and the registers it sets read back unchanged.
#include <gtest/gtest.h>

#include "vandrel_rig.h"

#include <cstring>

namespace
{

using vandreltest::Child;
using vandreltest::Port;

TEST(RegisterModel, SettersReportNoOutputAndTheirRegistersReadBack)
{
    Child child;
    ASSERT_EQ(STATUS_SUCCESS, child.Add());
    Port port(child.PortName());
    ASSERT_EQ(STATUS_SUCCESS, port.Open());
    struct Case {
        ULONG set;
        size_t inLength;
        ULONG get; // 0: nothing reads it back
    };
    const Case cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, 4, IOCTL_SERIAL_GET_BAUD_RATE},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, IOCTL_SERIAL_GET_MODEM_CONTROL},
        {IOCTL_SERIAL_SET_WAIT_MASK, 4, IOCTL_SERIAL_GET_WAIT_MASK},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, 4, 0},
        {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},
        {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
        {IOCTL_SERIAL_PURGE, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.set);
        UCHAR in[20] = {0x02, 0x00, 0x07, 0x00}; // as a line control: one stop bit, no parity, 7 bits
        UCHAR out[20];
        memset(out, 0xEE, sizeof(out));
        host::IoRawResult result =
            host::IoDeviceControlRaw(port.Handle(), c.set, in, c.inLength, sizeof(out));
        EXPECT_EQ(STATUS_SUCCESS, result.status);
        EXPECT_EQ(0u, result.information);
        if (c.get == 0)
            continue;
        ULONG back = 0;
        ULONG_PTR returned = 0;
        EXPECT_EQ(STATUS_SUCCESS, port.Control(c.get, nullptr, 0, &back, sizeof(back), &returned));
        EXPECT_EQ(4u, returned);
        EXPECT_EQ(0x00070002u, back);
    }
}

} // namespace
