// The bridge's queues between the miniport's IOCTLs and the library's callbacks: the event records, the
// held pull and its completion, the reads' bound, the refusals, concurrency and the host process ending.
#include "ostravel_rig.h"

#include <host/umdf.h>
#include <processthreadsapi.h>
#include <synchapi.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>

namespace
{

using namespace ostraveltest;
using bridgetop::Framed;
using bridgetop::Pull;

Bytes Message(size_t size, ULONG tid = 0x10, ULONG type = 3)
{
    Bytes message(size, 0x5A);
    ULONG header[3] = {type, ULONG(size), tid};
    memcpy(message.data(), header, std::min(size, sizeof(header)));
    return message;
}

class Queues : public ::testing::Test
{
  protected:
    void Start()
    {
        ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
        ASSERT_TRUE(rig_.Opened());
    }
    recording::State& Library() { return rig_.Library(); }
    static void Purge()
    {
        WdfIoTargetPurge(Rig::Target(), WdfIoTargetPurgeIoAndWait);
        ASSERT_EQ(STATUS_SUCCESS, WdfIoTargetStart(Rig::Target()));
    }
    // Cancels a held request and waits for its completion to have run.
    static void Cancel(const Pull& pull)
    {
        Purge();
        ASSERT_TRUE(bridgetop::Completed(pull));
        EXPECT_EQ(1, pull.completions);
    }

    Rig rig_;
};

TEST_F(Queues, EveryWriteIsAnnouncedByAByteExactRecordOfItsKindOnItsExecutor)
{
    Start();
    struct Case {
        ULONG code;
        ULONG route;
        bool modemSide;
        UCHAR kind;
    };
    const Case cases[] = {{IOCTL_IHV_WRITE_CID_REQUEST, 1, false, 4},
                          {IOCTL_IHV_WRITE_CID_REQUEST, 2, false, 5},
                          {IOCTL_IHV_WRITE_VENDOR_MESSAGE, 0, true, 6},
                          {IOCTL_IHV_WRITE_VENDOR_MESSAGE, 2, true, 7}};
    UCHAR sequence[2] = {0, 0};
    size_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // A 52-byte message in a 76-byte input, on executor 3.
        ASSERT_EQ(STATUS_SUCCESS, Rig::Write(c.code, Framed(c.route, Message(52), 3)));
        const recording::Event record = rig_.Events(++records).back();
        UCHAR count = ++sequence[c.modemSide]; // each queue holds one more, each side counts its records
        Bytes expected(260, 0);
        Bytes head = {7, 0, 0, 0, c.kind, 5, count, 0x00, 0x4C, count, count};
        std::copy(head.begin(), head.end(), expected.begin());
        EXPECT_EQ(expected, record.bytes);
        EXPECT_EQ(c.modemSide, record.modemSide);
        EXPECT_EQ(3, record.executor);
    }
}

// Host commands queued before the first open returns are counted and told once it has, each with the
// record it was queued with, ahead of the next one: the library's one read per record takes them all.
TEST_F(Queues, HostCommandsBeforeTheFirstOpenReturnsAreToldInOrderOnceItHas)
{
    Library().holdOpen = true;
    ASSERT_EQ(STATUS_SUCCESS, rig_.Add());
    ASSERT_TRUE(WaitFor([this] { return Library().Calls().size() == 4; }));
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, Message(20, 1))));
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Message(20, 2))));
    EXPECT_TRUE(Library().Events().empty());
    {
        std::lock_guard<std::mutex> guard(Library().lock);
        Library().holdOpen = false;
    }
    ASSERT_TRUE(rig_.Opened());
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Message(20, 3))));
    std::vector<recording::Event> events = rig_.Events(3);
    ASSERT_EQ(3u, events.size());
    for (UCHAR i = 0; i < 3; i++) {
        SCOPED_TRACE(int(i));
        EXPECT_EQ(i == 0 ? EventKindHostCommandAlsoToModem : EventKindHostCommand, events[i].Kind());
        EXPECT_EQ(i + 1, events[i].bytes[6]); // the count when it was queued
        EXPECT_EQ(i + 1, events[i].bytes[9]); // its own sequence
    }
    for (ULONG tid : {1u, 2u, 3u}) {
        std::optional<Bytes> read = rig_.Read(false);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(tid, *reinterpret_cast<const ULONG*>(read->data() + 24));
    }
}

TEST_F(Queues, AnAnswerCompletesTheHeldPullBeforeTheLibrarysWriteReturns)
{
    Start();
    Pull pull;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
    EXPECT_FALSE(bridgetop::Completed(pull));
    ASSERT_TRUE(rig_.WriteHost(Message(40)));
    ASSERT_TRUE(bridgetop::Completed(pull)); // its completion routine runs to its end
    EXPECT_EQ(STATUS_IHV_HOST_ANSWER, __atomic_load_n(&pull.status, __ATOMIC_ACQUIRE));
    EXPECT_EQ(40u + 24, pull.information);
}

// A pull the bridge cannot write into fails, and the answer waits for the next one: a success with no
// data would have the miniport act on its previous pull's bytes again.
TEST_F(Queues, APullWithoutAnOutputBufferFailsAndLeavesTheAnswerQueued)
{
    Start();
    ASSERT_TRUE(rig_.WriteHost(Message(40)));
    Pull blind;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &blind, 0));
    ASSERT_TRUE(bridgetop::Completed(blind));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, blind.status);
    EXPECT_EQ(0u, blind.information);
    Pull pull;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
    ASSERT_TRUE(bridgetop::Completed(pull));
    EXPECT_EQ(STATUS_IHV_HOST_ANSWER, pull.status);
    EXPECT_EQ(40u + 24, pull.information);
}

TEST_F(Queues, ReadsTakeWhatFitsTheLibrarysBufferAndReportTheElementSize)
{
    Start();
    recording::ReadCallback readHost = Library().readHost;
    recording::ReadCallback readModem = Library().readModem;
    for (recording::ReadCallback read : {readHost, readModem}) {
        int length = 7;
        Bytes buffer(64, 0xEE);
        CIDTransportDescriptor descriptor = {{1, 1, 64, 0}, buffer.data()};
        EXPECT_EQ(int(STATUS_UNSUCCESSFUL), read(0, &descriptor, &length));
        EXPECT_EQ(0, length);
        EXPECT_EQ(int(STATUS_UNSUCCESSFUL), read(0, nullptr, &length));
        EXPECT_EQ(int(STATUS_UNSUCCESSFUL), read(0, &descriptor, nullptr));
    }
    // A message longer than the buffer offered is not copied: the offered bytes are zeroed.
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Message(100))));
    Bytes buffer(64, 0xEE);
    CIDTransportDescriptor descriptor = {{1, 1, 64, 0}, buffer.data()};
    int length = 0;
    ASSERT_EQ(0, readHost(0, &descriptor, &length));
    EXPECT_EQ(124, length);
    EXPECT_EQ(100u, descriptor.Header.Length);
    EXPECT_EQ(Bytes(64, 0), buffer);
}

TEST_F(Queues, TheLibrarysWritesRefuseWhatTheyCannotQueue)
{
    Start();
    Bytes shortMessage = Message(11);
    struct Case {
        const char* what;
        CIDTransportDescriptor descriptor;
        int length;
    };
    const Case cases[] = {
        {"no message", {{1, 1, 40, 0}, nullptr}, 64},
        {"no room for the TransactionId", {{1, 1, 11, 0}, shortMessage.data()}, 35},
        {"no length", {{1, 1, 11, 0}, shortMessage.data()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CIDTransportDescriptor descriptor = c.descriptor;
        EXPECT_EQ(0, Library().writeModem(1, &descriptor, c.length));
    }
    EXPECT_EQ(0, Library().writeModem(1, nullptr, 40));
    EXPECT_EQ(0, Library().writeHost(1, nullptr, 40));
    // Missing IOCTL input.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, {}));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, {}));
    Pull pull;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
    EXPECT_FALSE(bridgetop::Completed(pull));
    Cancel(pull);
}

TEST_F(Queues, AnUnknownCodeIsHeldUntilItsSenderCancelsIt)
{
    Start();
    Pull other;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &other, 16, 0x220CB0));
    EXPECT_FALSE(bridgetop::Completed(other));
    Cancel(other);
    EXPECT_EQ(STATUS_CANCELLED, other.status);
}

TEST_F(Queues, PowerNoticesFollowTheLibrarysAnswerAndSignalTheOldestWaitingMessageAgain)
{
    Start();
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(0, Message(20, 1), 2)));
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(0, Message(30, 2), 2)));
    Library().eventResult = -11;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Rig::Write(IOCTL_IHV_MODEM_SLEEP, {}));
    Library().eventResult = 0;
    EXPECT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_MODEM_AWAKE, {}));
    std::vector<recording::Event> events = Library().Events();
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ(Bytes({7, 0, 0, 0, 11, 5, 0, 0, 0, 0, 0, 0}), Bytes(events[2].bytes.begin(), events[2].bytes.begin() + 12));
    EXPECT_EQ(1, events[2].executor);
    // The oldest (20 bytes + 24) was signalled again and went behind the other, then the other.
    EXPECT_EQ(6, events[3].Kind());
    EXPECT_EQ(44, events[3].bytes[8]);
    EXPECT_EQ(10, events[4].Kind());
    EXPECT_EQ(54, events[5].bytes[8]);
    std::optional<Bytes> first = rig_.Read(true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(44u, first->size());
}

// A record the library refused is not lost: it goes again ahead of the next one of its side, or at the
// next power notice, so each element keeps one record and the records keep the queue's order.
TEST_F(Queues, ARefusedRecordIsToldAgainAheadOfTheNextOneOrAtAPowerNotice)
{
    Start();
    Library().eventResult = -1;
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(2, Message(20, 1))));
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_VENDOR_MESSAGE, Framed(2, Message(30, 2))));
    ASSERT_EQ(2u, rig_.Events(2).size());
    Library().eventResult = 0;
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_WRITE_CID_REQUEST, Framed(1, Message(20, 3))));
    ASSERT_EQ(STATUS_SUCCESS, Rig::Write(IOCTL_IHV_MODEM_AWAKE, {}));
    using Told = std::pair<int, int>; // kind, sequence
    std::vector<Told> host, modem;
    for (const recording::Event& event : rig_.Events(7))
        (event.modemSide ? modem : host).emplace_back(event.Kind(), event.bytes[9]);
    EXPECT_EQ((std::vector<Told>{{5, 1}, {5, 1}, {4, 2}}), host);
    // After the awake notice: the refused one, then the oldest waiting signalled again (a new sequence).
    EXPECT_EQ((std::vector<Told>{{7, 1}, {10, 0}, {7, 1}, {7, 2}}), modem);
}

// Library threads and the miniport's pulls meet in the queues: each message is delivered once, in its
// producer's order, and no pull is completed twice or left holding while something waits.
TEST_F(Queues, ConcurrentProducersAndPullsLoseNothing)
{
    Start();
    constexpr ULONG kAnswers = 4500; // per host-answer producer
    constexpr ULONG kRequests = 450; // per modem-request producer: each keeps its bridge id
    struct Producer {
        Rig* rig;
        ULONG id;
        ULONG count;
        bool modem;
    };
    Producer producers[] = {{&rig_, 0, kAnswers, false}, {&rig_, 1, kAnswers, false},
                            {&rig_, 2, kRequests, true}, {&rig_, 3, kRequests, true}};
    auto produce = [](LPVOID parameter) -> DWORD {
        auto* p = static_cast<Producer*>(parameter);
        for (ULONG i = 0; i < p->count; i++) {
            Bytes message = Message(24, 0x100 + i);
            memcpy(message.data() + 12, &p->id, 4);
            memcpy(message.data() + 16, &i, 4);
            bool sent = p->modem ? p->rig->WriteModem(message).has_value() : p->rig->WriteHost(message);
            if (!sent)
                return 1;
        }
        return 0;
    };
    HANDLE threads[4];
    for (int i = 0; i < 4; i++)
        threads[i] = CreateThread(nullptr, 0, produce, &producers[i], 0, nullptr);
    ULONG next[4] = {0, 0, 0, 0};
    ULONG total = 2 * kAnswers + 2 * kRequests;
    for (ULONG received = 0; received < total; received++) {
        Pull pull;
        ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
        if (!bridgetop::Completed(pull)) {
            Cancel(pull);
            FAIL() << "nothing for the pull after " << received;
        }
        ASSERT_EQ(1, pull.completions);
        ASSERT_EQ(48u, pull.output.size());
        ULONG producer, sequence;
        memcpy(&producer, pull.output.data() + 16 + 12, 4);
        memcpy(&sequence, pull.output.data() + 16 + 16, 4);
        ASSERT_LT(producer, 4u);
        EXPECT_EQ(pull.status, producer < 2 ? STATUS_IHV_HOST_ANSWER : STATUS_SUCCESS);
        ASSERT_EQ(next[producer]++, sequence);
    }
    for (HANDLE thread : threads) {
        DWORD code = 1;
        WaitForSingleObject(thread, INFINITE);
        GetExitCodeThread(thread, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(thread);
    }
}

// The miniport purges its target while the library answers: the pull completes once, and an answer that
// did not make it into the pull waits for the next one.
TEST_F(Queues, APurgeRacingACompletionNeitherCompletesTwiceNorLosesTheAnswer)
{
    Start();
    constexpr ULONG kRounds = 1000;
    struct Answer {
        Rig* rig;
        ULONG sequence;
    };
    std::vector<ULONG> delivered;
    auto deliveredBy = [&delivered](const Pull& pull) {
        if (pull.status == STATUS_IHV_HOST_ANSWER) {
            ULONG sequence;
            memcpy(&sequence, pull.output.data() + 16 + 12, 4);
            delivered.push_back(sequence);
        }
    };
    for (ULONG i = 0; i < kRounds; i++) {
        Pull pull;
        ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
        Answer answer{&rig_, i};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* a = static_cast<Answer*>(parameter);
                Bytes message = Message(24);
                memcpy(message.data() + 12, &a->sequence, 4);
                return a->rig->WriteHost(message) ? 0 : 1;
            },
            &answer, 0, nullptr);
        Purge();
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        ASSERT_TRUE(bridgetop::Completed(pull));
        ASSERT_EQ(1, pull.completions);
        ASSERT_TRUE(pull.status == STATUS_IHV_HOST_ANSWER || pull.status == STATUS_CANCELLED)
            << std::hex << pull.status;
        deliveredBy(pull);
    }
    for (;;) {
        Pull pull;
        ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &pull));
        if (!bridgetop::Completed(pull)) {
            Cancel(pull);
            break;
        }
        deliveredBy(pull);
    }
    ASSERT_EQ(kRounds, delivered.size());
    std::sort(delivered.begin(), delivered.end());
    for (ULONG i = 0; i < kRounds; i++)
        ASSERT_EQ(i, delivered[i]);
}

TEST_F(Queues, TheHostProcessEndingFailsWhatItHeldAndEveryLaterRequest)
{
    Start();
    Pull held;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &held));
    EXPECT_FALSE(bridgetop::Completed(held));
    ASSERT_EQ(STATUS_SUCCESS, host::umdf::HostProcessEnd(kInstance));
    ASSERT_TRUE(bridgetop::Completed(held));
    EXPECT_EQ(STATUS_HOST_PROCESS_GONE_HELD, held.status);
    Pull later;
    ASSERT_TRUE(bridgetop::SendPull(Rig::Target(), &later));
    ASSERT_TRUE(bridgetop::Completed(later));
    EXPECT_EQ(STATUS_HOST_PROCESS_GONE, later.status);
    EXPECT_EQ(STATUS_HOST_PROCESS_GONE, Rig::Write(IOCTL_IHV_MODEM_AWAKE, {}));
}

} // namespace
