// The modem's MBIM function on its AT interpreter: the AT service's command 1 answered with the
// interpreter's text, its status in place of the text, silence, and the modem's own AT events as
// indications after the answer.
#include <gtest/gtest.h>

#include <wwan_guids.h>

#include "sim/mbim/mbim.h"
#include "sim/modem/at_interpreter.h"
#include "sim/modem/mbim_function.h"

namespace {

namespace mbim = sim::mbim;
using mbim::Bytes;
using sim::modem::AtInterpreter;
using sim::modem::MbimFunction;

const mbim::Uuid kAt = mbim::Uuid::FromGuid(AT_SERVICE_UUID);
const mbim::Uuid kModemEvents = mbim::Uuid::FromGuid(MODEM_EVENT_SERVICE_UUID);

std::string Text(const mbim::Message& message)
{
    return std::string(message.information.begin(), message.information.end());
}

class MbimAtServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::vector<mbim::Message> opened = Send(mbim::BuildOpen(next++, 4096));
        ASSERT_EQ(1u, opened.size());
    }
    std::vector<mbim::Message> Send(const Bytes& message)
    {
        std::vector<mbim::Message> whole;
        for (const Bytes& fragment : function.Handle(message))
            if (std::optional<mbim::Message> m = mbim::Parse(fragment))
                whole.push_back(*m);
        return whole;
    }
    std::vector<mbim::Message> At(std::string_view text, uint32_t type = mbim::kSet)
    {
        return Send(mbim::BuildCommand(next++, kAt, 1, type, Bytes(text.begin(), text.end())));
    }

    AtInterpreter at;
    MbimFunction function{{}, nullptr, &at};
    uint32_t next = 1;
};

TEST_F(MbimAtServiceTest, AnAtTextIsAnsweredByTheInterpreterAndItsEventsFollowAsIndications)
{
    std::vector<mbim::Message> answers = At("AT+GTPCTH2M=0,0,0\r\n");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(mbim::kCommandDone, answers[0].type);
    EXPECT_EQ(mbim::kStatusSuccess, answers[0].status);
    EXPECT_EQ("\r\n+GTPCTH2M: 1\r\n\r\nOK\r\n", Text(answers[0]));

    // The end-user event switches the default modem: the answer, then the modem's own event, on the AT
    // service and, when asked, on the modem event service too.
    function.SetAtEventsOnModemEventService(true);
    answers = At("AT+GTPCTH2M=2,1,1\r\n");
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ(mbim::kCommandDone, answers[0].type);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(mbim::kIndicateStatus, answers[i].type);
        EXPECT_EQ(1u, answers[i].cid);
        EXPECT_EQ("\r\n+GTPCTH2M: 1,2,0\r\n", Text(answers[i]));
    }
    EXPECT_EQ(kAt, answers[1].service);
    EXPECT_EQ(kModemEvents, answers[2].service);
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTH2M=2,1,1"}), at.Received());
}

TEST_F(MbimAtServiceTest, TheScriptedStylesReachTheHostAsTheyWouldFromTheModem)
{
    AtInterpreter::Script script;
    script.style = AtInterpreter::Style::NoDeviceSupport;
    at.SetScript("AT+GTPCTPOC?", script);
    std::vector<mbim::Message> answers = At("AT+GTPCTPOC?\r\n");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(mbim::kStatusNoDeviceSupport, answers[0].status);
    EXPECT_TRUE(answers[0].information.empty());

    script.style = AtInterpreter::Style::Silent;
    at.SetScript("AT+GTPCTH2M=0,0,1", script);
    EXPECT_TRUE(At("AT+GTPCTH2M=0,0,1\r\n").empty());

    // Only a set of command 1 is an AT text; a query of it is not served.
    answers = At("AT+CGSN\r\n", mbim::kQuery);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(mbim::kStatusNoDeviceSupport, answers[0].status);
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTPOC?", "AT+GTPCTH2M=0,0,1"}), at.Received());
}

} // namespace
