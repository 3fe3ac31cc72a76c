// What a session shows at the bridge, driven through whichever library entries the bridge double calls
// (the linked front's or a loaded image's exports): host messages as event records, answers as the
// host writer's calls. The scenarios expect an open session whose endpoint the host has opened.
#pragma once

#include "bridge_double.h"
#include "host_test.h"
#include "mbim_wire.h"

#include <host/host.h>

#include <gtest/gtest.h>


namespace sessiontest {

inline void Settle()
{
    host::ClockAdvance(0);
}

inline void Host(const std::vector<uint8_t>& message, ULONG route = TransportRouteBridge)
{
    ASSERT_EQ(coretest::HostCommand(message, route), 0);
    Settle();
}

// The host's OPEN goes to the modem and, as a copy, to the library.
inline void OpenFromHost(uint32_t max_transfer = 0x1000)
{
    Host(mbimwire::Open(1, max_transfer), TransportRouteBoth);
}

inline void Command(uint32_t transaction_id, uint32_t cid = 2)
{
    Host(mbimwire::Command(transaction_id, mbimwire::kBasicConnect, cid, 0, {})[0]);
}

// The answers at the bridge, each one write of record 0's host writer: {1, 1, length, 0} with
// length + 24.
inline std::vector<mbimwire::Answer> Answers()
{
    std::vector<mbimwire::Answer> answers;
    for (const coretest::Sent& sent : coretest::TheBridge().toHost) {
        EXPECT_EQ(sent.context, 1);
        EXPECT_EQ(sent.route, 1u);
        EXPECT_EQ(sent.subType, 1u);
        EXPECT_EQ(sent.length, sent.bytes.size());
        EXPECT_EQ(sent.lengthArgument, static_cast<int>(sent.bytes.size()) + 24);
        answers.push_back(mbimwire::Join({sent.bytes}, MBIM_COMMAND_HEADER_SIZE, 0x1000));
    }
    return answers;
}

inline std::vector<uint32_t> AnsweredIds()
{
    std::vector<uint32_t> ids;
    for (const mbimwire::Answer& answer : Answers())
        ids.push_back(answer.transaction_id);
    return ids;
}

// Each command is answered once with the host's TransactionId: an unserved CID with 9, an LTE set
// without payload with 21, a device-mode query (answered by the RIL core itself) with 0;
// a command in three fragments once, after its last.
inline void CommandsAreAnsweredOnce()
{
    struct Case {
        const char* name;
        GUID service;
        uint32_t cid, type;
        uint32_t status;
    } cases[] = {
        {"listed, unserved", mbimwire::kBasicConnect, 2, 0, 9},
        {"lte set without payload", mbimwire::kBasicConnectExtensions, 3, 1, 21},
        {"served by the RIL core", mbimwire::kOemCustom, 3, 0, 0},
    };
    uint32_t tid = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::TheBridge().toHost.clear();
        Host(mbimwire::Command(++tid, c.service, c.cid, c.type, {})[0]);
        std::vector<mbimwire::Answer> answers = Answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].error, "");
        EXPECT_EQ(answers[0].type, MBIM_COMMAND_DONE);
        EXPECT_EQ(answers[0].transaction_id, tid);
        EXPECT_EQ(answers[0].status, c.status);
    }

    coretest::TheBridge().toHost.clear();
    std::vector<std::vector<uint8_t>> fragments =
        mbimwire::Command(77, mbimwire::kBasicConnect, 2, 0, std::vector<uint8_t>(70, 1), 64);
    ASSERT_EQ(fragments.size(), 3u);
    for (const std::vector<uint8_t>& fragment : fragments) {
        EXPECT_TRUE(coretest::TheBridge().toHost.empty()) << "nothing before the last fragment";
        Host(fragment);
    }
    EXPECT_EQ(AnsweredIds(), std::vector<uint32_t>{77});
}

// With modem I/O asleep and a wake notification that does not wake it, answers are parked and reach
// the bridge in order after the awake record.
inline void AnswersParkWhileModemIoSleeps()
{
    ASSERT_EQ(coretest::PowerEvent(false), 0);
    Command(5);
    Command(6);
    EXPECT_TRUE(coretest::TheBridge().toHost.empty());
    ASSERT_EQ(coretest::PowerEvent(true), 0);
    Settle();
    EXPECT_EQ(AnsweredIds(), (std::vector<uint32_t>{5, 6}));
}

// Host commands and modem-side records posted from two bridge threads while the worker serves: every
// command answered, in order.
inline void BridgeThreadsAreServedInOrder()
{
    constexpr uint32_t kCommands = 20;
    HANDLE hostSide = hosttest::StartThread([] {
        for (uint32_t i = 0; i < kCommands; i++)
            coretest::HostCommand(mbimwire::Command(100 + i, mbimwire::kBasicConnect, 2, 0, {})[0]);
    });
    HANDLE modemSide = hosttest::StartThread([] {
        for (uint32_t i = 0; i < kCommands; i++)
            coretest::PowerEvent(true);
    });
    hosttest::JoinThread(hostSide);
    hosttest::JoinThread(modemSide);
    Settle();
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < kCommands; i++)
        expected.push_back(100 + i);
    EXPECT_EQ(AnsweredIds(), expected);
}

} // namespace sessiontest
