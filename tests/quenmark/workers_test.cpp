// The three workers against a scripted modem: the synchronisation's questions, the switch for a held
// request, the confirms and the replay, and the order of one switch pass. Time is the host's virtual
// clock, so the waits of the workers are exact.
#include "filter_fixture.h"
#include "host_test.h"

#include <host/host.h>
#include <host/pool.h>
#include <wwan_guids.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

using namespace quenmarktest;

namespace
{

// Drives the filter's sync, mode-switch and confirm workers against a scripted MBIM modem, and
// checks which AT texts reach it, in what order and at which virtual-clock times. The fixture's
// Answer plays the modem: a basic-connect command is echoed back and recorded as "RADIO n"; any
// other command is turned into its AT text, recorded with the clock, answered from the answers
// map, and then followed by its after hook. Tests script answers before Attach, settle the working
// mode, then issue OIDs through the os peer or set worker bits directly. They wait with Until,
// which polls the virtual clock. Threads started by EventLater are joined in TearDown before the
// base fixture is torn down.
constexpr LONGLONG kMs = 10'000;
// Longest virtual wait of Until: 120 s, in the same 100 ns units as kMs (1 ms = 10,000 units, as
// the negative relative interval in EventLater shows).
constexpr LONGLONG kLimit = 120'000 * kMs;
// Request id of the operating system's first request in a test; a second request in the same test
// uses kOsId + 1 so that both completions can be told apart.
constexpr ULONG64 kOsId = 0x5001;

// Strips one trailing CRLF from the command's bytes, so "AT+GTPCTPOC?\r\n" is recorded as
// "AT+GTPCTPOC?". Data shorter than two bytes, or without the CRLF, is kept as it is.
std::string TextOf(const peers::MbimCommand& command)
{
    std::string text(command.data.begin(), command.data.end());
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    return text;
}

// The text's bytes exactly, with no terminator, as the payload of an answer or an event.
std::vector<UCHAR> Data(std::string_view text)
{
    return std::vector<UCHAR>(text.begin(), text.end());
}

// Wraps a result line as a modem sends it: Ok("+GTPCTH2M: 1") gives "\r\n+GTPCTH2M:
// 1\r\n\r\nOK\r\n".
std::string Ok(std::string_view body)
{
    return "\r\n" + std::string(body) + "\r\n\r\nOK\r\n";
}

class WorkersTest : public FilterTest
{
  protected:
    // The service's radio wish for the modem: on, as the key's default value.
    static void WishRadioOn()
    {
        // Creates each registry level from the parent down before writing the empty-named
        // (default) REG_DWORD value of 1. An ASSERT here returns only from this helper, so callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ULONG on = 1;
        for (std::u16string key : {std::u16string(FILTER_REGISTRY_PARENT_PATH), std::u16string(FILTER_REGISTRY_KEY_PATH),
                                   std::u16string(FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR)})
            ASSERT_TRUE(NT_SUCCESS(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data())));
        ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                                     FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR, u"",
                                                     REG_DWORD, &on, sizeof(on))));
    }

    void SetUp() override
    {
        FilterTest::SetUp();
        // Tests that start a worker by hand set workers back to false before Attach.
        workers = true;
        // Every command the filter sends to the modem peer goes through Answer.
        mbim.answer = [this](const peers::MbimCommand& command) { Answer(command); };
    }

    // The modem: an answer per AT text (a list is consumed in order, its last entry repeating; an empty
    // string is no answer), and what it does after answering.
    std::map<std::string, std::vector<std::string>> answers;
    // Hook run after a text has been answered (or left unanswered), for example to schedule the
    // modem's switch event with EventLater.
    std::map<std::string, std::function<void()>> after;
    // A modem without the AT service: every text is answered with MBIM's no-device-support status.
    bool noAtService = false;

    void Answer(const peers::MbimCommand& command)
    {
        // Basic-connect commands are answered here, whatever their content. state[1] takes only
        // the first data byte of a payload of at least 4 bytes, and is 1 otherwise; a radio-off
        // set therefore records "RADIO 0". The reply is 8 bytes with status 0.
        if (command.service == peers::MbimServiceIdOf(peers::kMbimBasicConnect)) {
            ULONG state[2] = {1, command.data.size() >= 4 ? command.data[0] : 1u};
            Record("RADIO " + std::to_string(state[1]));
            auto* bytes = reinterpret_cast<const UCHAR*>(state);
            mbim.Done(command, 0, std::vector<UCHAR>(bytes, bytes + sizeof(state)));
            return;
        }
        std::string text = TextOf(command);
        // Recorded before the noAtService check, so the single probe of a modem without the AT
        // service still shows in Texts.
        Record(text);
        if (noAtService) {
            mbim.Done(command, peers::kMbimStatusNoDeviceSupport, {});
            return;
        }
        std::string answer;
        {
            // An unscripted text is answered ERROR. An empty list leaves answer empty. With {a, b,
            // c} the answers go a, b, then c for every later ask; a single entry repeats forever.
            auto found = answers.find(text);
            if (found == answers.end())
                answer = "\r\nERROR\r\n";
            else if (!found->second.empty()) {
                answer = found->second.front();
                if (found->second.size() > 1)
                    found->second.erase(found->second.begin());
            }
        }
        // An empty answer leaves the command uncompleted, so the filter runs into its own answer
        // window; this is how "unanswered" is scripted.
        if (!answer.empty())
            mbim.Done(command, 0, Data(answer));
        // The hook runs after Done, so a scheduled event always follows the answer it belongs to.
        if (auto then = after.find(text); then != after.end())
            then->second();
    }
    void Record(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The time of each text is the host's virtual clock, which lets tests compare gaps
        // exactly.
        received_.emplace_back(text, host::ClockNow());
    }
    std::vector<std::pair<std::string, LONGLONG>> Received()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Returns a copy taken under the lock, so the caller can iterate it while more texts are
        // being recorded.
        return received_;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> guard(lock_);
        received_.clear();
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> texts;
        for (const auto& r : received_)
            texts.push_back(r.first);
        return texts;
    }
    // An unsolicited indication on the AT service, as the modem's switch report.
    void Event(std::string_view text) { mbim.Indicate(AT_SERVICE_UUID, 1, Data(text)); }
    // The modem's event `delay` after the answer, as a real modem switches.
    void EventLater(std::string text, ULONG delayMs)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The thread handle is kept under the same lock and joined in TearDown, so a late event
        // cannot reach a module that has been torn down.
        threads_.push_back(hosttest::StartThread([this, text, delayMs] {
            LARGE_INTEGER interval;
            // A negative interval is relative: delayMs virtual milliseconds from now.
            interval.QuadPart = -LONGLONG(delayMs) * kMs;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            Event(text);
        }));
    }
    void TearDown() override
    {
        // Joins happen before the base TearDown detaches the filter, because a pending thread may
        // still be about to call Event.
        for (HANDLE thread : threads_)
            hosttest::JoinThread(thread);
        FilterTest::TearDown();
    }
    static constexpr LONGLONG kStep = 10 * kMs;
    // False if done has not become true within kLimit. Polling in 10 ms steps means that measured
    // times can exceed the exact wait by up to one step.
    bool Until(const std::function<bool()>& done) { return hosttest::WaitUntil(done, kLimit, kStep); }
    bool Completed(ULONG64 id) { return os.CompletionOf(id).has_value(); }
    // A target modem that syncs into `mode` ("1" restricted, "0" normal).
    void TargetModem(const char* mode)
    {
        // The full sync sequence as a target modem answers it. Only the last question carries the
        // mode, for example "+GTPCTH2M: 1,0" for "1". Tests override single entries afterwards to
        // script repeats.
        answers["AT+GTPCTH2M=0,0,0"] = {Ok("+GTPCTH2M: 1")};
        answers["AT+GTPCTPOC?"] = {Ok("+GTPCTPOC: poc_activate_status: 0")};
        answers["AT+GTPCTH2M=0,0,1"] = {Ok("+GTPCTH2M: 2")};
        answers["AT+GTPCTH2M=0,1,0"] = {Ok("+GTPCTH2M: 1")};
        answers["AT+GTPCTH2M=0,0,2"] = {Ok(std::string("+GTPCTH2M: ") + mode + ",0")};
    }
    void Script(NDIS_OID oid, NDIS_STATUS status = NDIS_STATUS_SUCCESS)
    {
        // The miniport edge completes the OID with the given status instead of passing it further.
        peers::MiniportEdge::Rule rule;
        rule.status = status;
        edge->Script(oid, rule);
    }
    // The operating system opens a channel of group 9 on the ISD-R of the eSIM in slot 1, which the
    // miniport accepts; the request's completion status.
    NDIS_STATUS OpenIsdr(ULONG64 id)
    {
        // The eSIM slot the open is made for; the miniport accepts the open because of the Script
        // call below.
        module->SlotIndex = 1;
        Script(OID_WWAN_UICC_OPEN_CHANNEL);
        std::vector<UCHAR> isdr(ISDR_AID, ISDR_AID + sizeof(ISDR_AID));
        EXPECT_EQ(NDIS_STATUS_PENDING,
                  os.Set(OID_WWAN_UICC_OPEN_CHANNEL,
                         peers::wwanbuf::UiccOpenChannel(isdr, sizeof(ISDR_AID), 9), id));
        // An open that never completes within kLimit is reported as NDIS_STATUS_PENDING, which
        // fails the callers' equality checks.
        if (!Until([&] { return Completed(id); }))
            return NDIS_STATUS_PENDING;
        return os.CompletionOf(id)->status;
    }

  private:
    std::mutex lock_;
    std::vector<std::pair<std::string, LONGLONG>> received_; // text and time
    std::vector<HANDLE> threads_;
};

TEST_F(WorkersTest, AFullSyncAsksInOrderUntilTheModemIsReadyAndSettledThenServesTheHeldOid)
{
    // The service-mode question is answered 0 twice before the 1 it waits for, and the mode
    // question "1,2" before "0,0". That is why both are asked more than once in the expected list.
    TargetModem("0");
    answers["AT+GTPCTH2M=0,1,0"] = {Ok("+GTPCTH2M: 0"), Ok("+GTPCTH2M: 0"), Ok("+GTPCTH2M: 1")};
    answers["AT+GTPCTH2M=0,0,2"] = {Ok("+GTPCTH2M: 1,2"), Ok("+GTPCTH2M: 0,0")};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Script(OID_WWAN_DEVICE_CAPS);
    // Runs the workers at the current time without advancing it; a sync that started on attach
    // alone would show a text here.
    host::ClockAdvance(0);
    EXPECT_TRUE(Texts().empty()); // nothing before the operating system's first WWAN OID
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.CompletionOf(kOsId)->status);
    // Probe, POC status, 0,0,1 once, 0,1,0 three times (0, 0, 1), and 0,0,2 twice (1,2 then 0,0):
    // eight texts in that order.
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?", "AT+GTPCTH2M=0,0,1", "AT+GTPCTH2M=0,1,0",
                                        "AT+GTPCTH2M=0,1,0", "AT+GTPCTH2M=0,1,0", "AT+GTPCTH2M=0,0,2",
                                        "AT+GTPCTH2M=0,0,2"}),
              Texts());
    EXPECT_EQ(0, ReadUCharAcquire(&module->SyncInProgress));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
    EXPECT_EQ(0, InterlockedAdd(&module->SyncBits, 0));
}

TEST_F(WorkersTest, AModemThatIsNotATargetEndsTheSyncAtOnce)
{
    // An answer of 0 to the probe marks a modem that is not a target; no further question follows.
    answers["AT+GTPCTH2M=0,0,0"] = {Ok("+GTPCTH2M: 0")};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Script(OID_WWAN_DEVICE_CAPS);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=0,0,0"}, Texts());
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
    EXPECT_EQ(ULONG(MODE_FLAG_SERVICE_MODE), ReadULongAcquire(&module->ModeFlags)); // nothing gated from now on

}

TEST_F(WorkersTest, AModemWithoutTheAtServiceIsAskedOnceAndTheSyncEndsInTheNormalMode)
{
    // Every AT command now ends with the no-device-support status; the probe is still recorded by
    // Answer.
    noAtService = true;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Script(OID_WWAN_DEVICE_CAPS);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.CompletionOf(kOsId)->status);
    // The sync's remaining steps are dropped: nothing more is asked, however long the module runs.
    host::ClockAdvance(30'000 * kMs);
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=0,0,0"}, Texts());
    EXPECT_EQ(0, InterlockedAdd(&module->SyncBits, 0));
    EXPECT_EQ(0, ReadUCharAcquire(&module->SyncInProgress));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
}

TEST_F(WorkersTest, APocModemSkipsTheServiceModeQuery)
{
    TargetModem("0");
    // A POC status of 3 drops the 0,0,1 question from the sequence; the other questions keep their
    // order.
    answers["AT+GTPCTPOC?"] = {Ok("+GTPCTPOC: poc_activate_status: 3")};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Script(OID_WWAN_DEVICE_CAPS);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId + 1));
    ASSERT_TRUE(Until([&] { return Completed(kOsId + 1); }));
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?", "AT+GTPCTH2M=0,1,0", "AT+GTPCTH2M=0,0,2"}),
              Texts());
    EXPECT_EQ(1u, ReadULongAcquire(&module->PocMode));
}

TEST_F(WorkersTest, AnUnansweredPciotQueryIsAskedAgainEveryThreeSeconds)
{
    // The probe is never answered. No Script is given for OID_WWAN_DEVICE_CAPS, and the OID stays
    // held for the whole test.
    answers["AT+GTPCTH2M=0,0,0"] = {""};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Received().size() >= 4; }));
    std::vector<std::pair<std::string, LONGLONG>> seen = Received();
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(3000 * kMs, seen[i].second - seen[i - 1].second) << i;
    EXPECT_FALSE(Completed(kOsId)); // still held
}

TEST_F(WorkersTest, APocQueryThatFailsThreeTimesIsAskedOnceMoreAndItsErrorEndsTheSyncInTheNormalMode)
{
    TargetModem("1");
    // The POC question always gets ERROR; it is asked four times in all before the sync gives up.
    answers["AT+GTPCTPOC?"] = {"\r\nERROR\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Script(OID_WWAN_DEVICE_CAPS);
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?", "AT+GTPCTPOC?", "AT+GTPCTPOC?",
                                        "AT+GTPCTPOC?"}),
              Texts());
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
    EXPECT_EQ(0, ReadUCharAcquire(&module->SyncInProgress));
}

TEST_F(WorkersTest, StoppingAWorkerThatWaitsForTheFirstWwanOidReturnsAtOnce)
{
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    host::ClockAdvance(0);
    // Taken after the workers have run, so any timed wait in the detach would move the clock.
    LONGLONG start = host::ClockNow();
    edge.reset(); // detach stops the sync worker in its wait for the first WWAN OID
    EXPECT_EQ(start, host::ClockNow());
    // The detach has freed everything the filter allocated.
    EXPECT_EQ(0u, FilterAllocations());
}

TEST_F(WorkersTest, AHeldPinSetGoesOnTwoSecondsAfterTheModemSwitched)
{
    TargetModem("1");
    answers["AT+GTPCTH2M=2,1,1"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=1,1,0"] = {"\r\nOK\r\n"};
    // The modem reports its switch 100 ms after answering the end-user event, as a real modem
    // would.
    after["AT+GTPCTH2M=2,1,1"] = [this] { EventLater("\r\n+GTPCTH2M: 1,2,0\r\n", 100); };
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    // Settle forces the module's working mode before the OID is sent.
    Settle(WORKING_MODE_RESTRICTED);
    Script(OID_WWAN_PIN);
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.CompletionOf(kOsId)->status);
    // The switch 100 ms after the event, the request 2000 ms after the switch.
    EXPECT_GE(host::ClockNow() - start, 2100 * kMs);
    EXPECT_LT(host::ClockNow() - start, 3000 * kMs);
    // The end-user event, then the normal-mode confirm; the held PIN set itself goes to the
    // miniport edge and not to the modem.
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=1,1,0"}), Texts());
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
}

TEST_F(WorkersTest, AHeldConnectWithoutASwitchGetsAFailedContextStateAfterTwelveSeconds)
{
    // No after hook: the modem answers OK but never reports a switch, so the 12 s switch wait runs
    // out.
    answers["AT+GTPCTH2M=2,1,1"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(7), kOsId));
    // The failure arrives as an indication; the request's own completion only says that an
    // indication follows.
    ASSERT_TRUE(Until([&] { return !os.Indications().empty(); }));
    EXPECT_GE(host::ClockNow() - start, 12010 * kMs);
    EXPECT_LT(host::ClockNow() - start, 13000 * kMs);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.CompletionOf(kOsId)->status);
    // The indication carries the held request's id and the connection id from the request (7), so
    // the operating system can match it to its request.
    peers::OsPeer::Indication indication = os.Indications()[0];
    EXPECT_EQ(NDIS_STATUS_WWAN_CONTEXT_STATE, indication.code);
    EXPECT_EQ(kOsId, indication.requestId);
    NDIS_WWAN_CONTEXT_STATE state;
    ASSERT_EQ(sizeof(state), indication.buffer.size());
    memcpy(&state, indication.buffer.data(), sizeof(state));
    // The status value is compared as it stands.
    EXPECT_EQ(0xC0040003u, state.uStatus);
    EXPECT_EQ(7u, state.ContextState.ConnectionId);

    // A modem that does not take the end-user event: the request ends busy, once.
    mbim.sessionOpen = false;
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(8), kOsId + 1));
    ASSERT_TRUE(Until([&] { return Completed(kOsId + 1); }));
    // 15 virtual seconds more would cover another switch window; the count proves that the request
    // was completed exactly once.
    host::ClockAdvance(15'000 * kMs);
    size_t completions = 0;
    for (const auto& completion : os.Completions())
        completions += completion.requestId == kOsId + 1;
    EXPECT_EQ(1u, completions);
    EXPECT_EQ(STATUS_DEVICE_BUSY, os.CompletionOf(kOsId + 1)->status);
}

TEST_F(WorkersTest, OnePassServesReleaseLockThenTheRadioStateThenTheLock)
{
    // The mode-switch worker is started by hand below, so that the held request and both lock bits
    // are all in place before its first pass.
    workers = false;
    answers["AT+GTPCTH2M=2,1,6"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    // The radio-state set is held for 0x080; 0x040 and 0x020 join it before the worker's first pass.
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Set(OID_WWAN_RADIO_STATE, peers::wwanbuf::SetRadioState(WwanRadioOff), kOsId));
    InterlockedOr(&module->SwitchBits, SWITCH_EVT_RELEASE_LOCK | SWITCH_EVT_ACQUIRE_LOCK);
    ASSERT_EQ(STATUS_SUCCESS, ModeSwitchThreadStart(module));
    ASSERT_TRUE(Until([&] { return !os.Indications().empty(); }));
    // Lets anything the pass left pending run at the current time before the texts are read.
    host::ClockAdvance(0);
    // The lock step found the slot empty: the radio step had taken the request.
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=2,1,6"}, Texts());
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.CompletionOf(kOsId)->status);
    EXPECT_EQ(NDIS_STATUS_WWAN_RADIO_STATE, os.Indications()[0].code);
    // The pass consumed every bit, including those of the steps that found nothing to do.
    EXPECT_EQ(0, InterlockedAdd(&module->SwitchBits, 0));
}

TEST_F(WorkersTest, AHeldQueryIsAnsweredWithTheNewestCopyOrBusyWhenTheEntryWasEmptied)
{
    // Nothing runs on its own; the cache answer is called directly.
    workers = false;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    // Builds a radio-state indication whose bytes all equal fill, and stores it through
    // OidCacheStore; its result tells whether the store kept a copy.
    auto store = [&](UCHAR fill) {
        std::vector<UCHAR> copy(sizeof(NDIS_WWAN_RADIO_STATE), fill);
        NDIS_STATUS_INDICATION indication{};
        indication.StatusCode = NDIS_STATUS_WWAN_RADIO_STATE;
        indication.StatusBuffer = copy.data();
        indication.StatusBufferSize = ULONG(copy.size());
        return OidCacheStore(module, &indication);
    };
    ASSERT_TRUE(store(0x11));
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_RADIO_STATE, 16, kOsId));
    // A newer copy arrives while the query is held; the answer must use this one and not 0x11.
    ASSERT_TRUE(store(0x22));
    ModeSwitchAnswerFromCache(module);
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os.CompletionOf(kOsId)->status);
    ASSERT_EQ(1u, os.Indications().size());
    // 16 bytes of 0x22: the second copy, trimmed or sized to the query's 16-byte buffer.
    EXPECT_EQ(std::vector<UCHAR>(16, 0x22), os.Indications()[0].buffer);
    EXPECT_EQ(kOsId, os.Indications()[0].requestId);

    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_RADIO_STATE, 16, kOsId + 1));
    // Makes the next single pool allocation with the filter's tag fail, so the store cannot copy.
    host::PoolFailTag(FILTER_ALLOC_TAG, 1);
    EXPECT_FALSE(store(0x33)); // the failed copy empties the entry
    host::PoolFailTagClear(FILTER_ALLOC_TAG);
    ModeSwitchAnswerFromCache(module);
    EXPECT_EQ(STATUS_DEVICE_BUSY, os.CompletionOf(kOsId + 1)->status);
    // The busy answer adds no indication.
    EXPECT_EQ(1u, os.Indications().size());
}

TEST_F(WorkersTest, ConfirmsFollowTheTrackerAndTheDisableConfirmReplaysTheFakedRadioStateOnce)
{
    workers = false;
    answers["AT+GTPCTH2M=1,1,2"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=1,1,0"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_NORMAL);
    // With the tracker armed, the enable confirm leaves the working mode to the modem's event.
    module->TrackerArmed = 1;
    NDIS_WWAN_SET_RADIO_STATE radio{};
    radio.RadioAction = WwanRadioOff;
    // A pending radio-off set for the disable confirm to replay; its first byte, 0, shows up as
    // "RADIO 0".
    SavePendingRadioState(module, OID_WWAN_RADIO_STATE, &radio, sizeof(radio));
    // Both confirms are due before the thread starts, so a single pass handles them.
    module->ConfirmBits = CONFIRM_EVT_ENABLE | CONFIRM_EVT_DISABLE;
    ASSERT_EQ(STATUS_SUCCESS, ConfirmThreadStart(module));
    // Done once both confirm bits are clear and the pending radio state has returned to idle,
    // which the replay does.
    ASSERT_TRUE(Until([&] {
        return InterlockedAdd(&module->ConfirmBits, 0) == 0 &&
               InterlockedAdd(&PENDING_RADIO_STATE.State, 0) == LONG(PENDING_RADIO_STATE_IDLE);
    }));
    host::ClockAdvance(0);
    // Enable confirm, disable confirm, then the replayed radio set, exactly once.
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=1,1,2", "AT+GTPCTH2M=1,1,0", "RADIO 0"}), Texts());
    // With the tracker armed the enable confirm leaves the mode to the modem's event.
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
    std::vector<peers::MiniportEdge::Received> requests = edge->Requests();
    // The replay goes to the miniport under the filter's own request id.
    EXPECT_EQ(FILTER_REPLAY_RADIO_REQUEST_ID, requests.back().requestId);
    EXPECT_EQ(0u, os.Indications().size()); // the replay's answer is the filter's own
}

TEST_F(WorkersTest, ARadioWishInTheNormalModeSendsOnlyTheRadioEvent)
{
    answers["AT+GTPCTH2M=2,1,3"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_NORMAL);
    // Missing key: nothing.
    FilterSignalSwitch(module, SWITCH_EVT_RADIO_REGISTRY);
    host::ClockAdvance(1000 * kMs);
    EXPECT_TRUE(Texts().empty());
    ULONG off = 0;
    for (std::u16string key : {std::u16string(FILTER_REGISTRY_PARENT_PATH), std::u16string(FILTER_REGISTRY_KEY_PATH),
                               std::u16string(FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR)})
        ASSERT_TRUE(NT_SUCCESS(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data())));
    // A key without its default value, whatever else it holds, is no wish either.
    ULONG on = 1;
    ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR,
                                                 u"Other", REG_DWORD, &on, sizeof(on))));
    FilterSignalSwitch(module, SWITCH_EVT_RADIO_REGISTRY);
    host::ClockAdvance(1000 * kMs);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(0u, module->RadioTarget);
    ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR,
                                                 u"", REG_DWORD, &off, sizeof(off))));
    FilterSignalSwitch(module, SWITCH_EVT_RADIO_REGISTRY);
    // Waits for the event to be sent and for the radio-registry step to finish, before counting.
    ASSERT_TRUE(Until([&] { return !Texts().empty() && InterlockedAdd(&module->RadioRegistryBusy, 0) == 0; }));
    host::ClockAdvance(1000 * kMs);
    // No end-user event and no radio-state set: only the radio-off event (once per registry event).
    for (const std::string& text : Texts())
        EXPECT_EQ("AT+GTPCTH2M=2,1,3", text);
    // Set by the off wish of the default value 0.
    EXPECT_EQ(1u, module->RadioTarget);

    // A value of the wrong type fails the read: at the end of a sync that runs the radio event once
    // more, whose own failed read is dropped; nothing is sent and nothing loops.
    size_t sent = Texts().size();
    const char16_t text[] = u"0";
    ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR,
                                                 u"", REG_SZ, const_cast<char16_t*>(text), sizeof(text))));
    // Ends a sync, which runs the radio-registry step once more.
    FilterSignalSwitch(module, SWITCH_EVT_SYNC_DONE);
    // The step's failed read must not re-signal itself; the bits stay clear even after 10 more
    // virtual seconds.
    ASSERT_TRUE(Until([&] { return InterlockedAdd(&module->SwitchBits, 0) == 0; }));
    host::ClockAdvance(10'000 * kMs);
    EXPECT_EQ(0, InterlockedAdd(&module->SwitchBits, 0));
    EXPECT_EQ(sent, Texts().size());
    // Removes the default value so it does not carry over into later registry reads.
    RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR, u"");
}

} // namespace

namespace
{

// Shared between the test and the worker's pass: count of passes so far, inPass set by the second
// pass, and release, which lets that pass end.
struct Passes {
    LONG count = 0;
    KEVENT inPass;
    KEVENT release;
};

// The second pass blocks until release, so the test can wake the worker while a pass is under way.
void CountingPass(PVOID context)
{
    auto* passes = static_cast<Passes*>(context);
    if (InterlockedIncrement(&passes->count) == 2) {
        KeSetEvent(&passes->inPass, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&passes->release, Executive, KernelMode, FALSE, nullptr);
    }
}

TEST_F(WorkersTest, AWorkerRunsOnceAtOnceAndAgainForAWakeThatCameDuringAPass)
{
    Passes passes;
    KeInitializeEvent(&passes.inPass, NotificationEvent, FALSE);
    KeInitializeEvent(&passes.release, NotificationEvent, FALSE);
    WORKER_THREAD never{};
    // Stopping a worker that was never created reports success.
    EXPECT_TRUE(WorkerThreadStop(&never)); // never created

    WORKER_THREAD worker{};
    ASSERT_EQ(STATUS_SUCCESS, WorkerThreadCreate(&worker, CountingPass, &passes));
    // The first pass runs at creation, without any wake.
    ASSERT_TRUE(Until([&] { return InterlockedAdd(&passes.count, 0) == 1; }));
    WorkerThreadWake(&worker);
    KeWaitForSingleObject(&passes.inPass, Executive, KernelMode, FALSE, nullptr);
    // The wake comes while pass two is blocked; the worker must remember it and run pass three
    // after pass two ends.
    WorkerThreadWake(&worker); // during the second pass: a third one follows
    KeSetEvent(&passes.release, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(Until([&] { return InterlockedAdd(&passes.count, 0) == 3; }));
    // A further virtual second with no wake must not bring a fourth pass.
    host::ClockAdvance(1000 * kMs);
    EXPECT_EQ(3, InterlockedAdd(&passes.count, 0));
    LONGLONG start = host::ClockNow();
    // An idle worker stops without moving the clock; a second stop of the same worker also reports
    // success.
    EXPECT_TRUE(WorkerThreadStop(&worker)); // idle: at once
    EXPECT_EQ(start, host::ClockNow());
    EXPECT_TRUE(WorkerThreadStop(&worker));
}

TEST_F(WorkersTest, AResumeSyncThatStopsEarlyServesTheHeldOid)
{
    // The service-mode question is answered 5, a value none of the scripted cases expects, and the
    // sync ends after that question.
    answers["AT+GTPCTH2M=0,0,0"] = {Ok("+GTPCTH2M: 1")};
    answers["AT+GTPCTPOC?"] = {Ok("+GTPCTPOC: poc_activate_status: 0")};
    answers["AT+GTPCTH2M=0,0,1"] = {Ok("+GTPCTH2M: 5")};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_NORMAL);
    Script(OID_WWAN_DEVICE_CAPS);
    // Back from D3 the module syncs again; the modem is no longer in its service mode.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.SetPower(NdisDeviceStateD3));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.SetPower(NdisDeviceStateD0));
    EXPECT_EQ(1, ReadUCharAcquire(&module->SyncInProgress));
    EXPECT_EQ(NDIS_STATUS_PENDING, os.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(Until([&] { return Completed(kOsId); }));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os.CompletionOf(kOsId)->status);
    EXPECT_EQ(0, ReadUCharAcquire(&module->SyncInProgress));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), ReadULongAcquire(&module->WorkingMode));
    // Only three questions: the sync stopped at the 0,0,1 answer and then served the held OID.
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?", "AT+GTPCTH2M=0,0,1"}), Texts());
}

TEST_F(WorkersTest, AnIsdrOpenTakesTheModemsLockFirstOrEndsBusyAfterWaitingForItsRelease)
{
    // The first lock request is granted, and every later one is refused with ERROR.
    answers["AT+GTPCTH2M=2,1,5"] = {"\r\nOK\r\n", "\r\nERROR\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_NORMAL);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, OpenIsdr(kOsId));
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=2,1,5"}, Texts());
    // The grant is recorded together with the channel group (9) and the request that holds it.
    EXPECT_EQ(1, ReadUCharAcquire(&module->LockGranted));
    EXPECT_EQ(9u, module->IsdrChannelGroup);
    EXPECT_EQ(kOsId, module->IsdrOpenRequestId);

    // Refused: the request waits up to 10 s for the lock's release and ends busy.
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(STATUS_DEVICE_BUSY, OpenIsdr(kOsId + 1));
    // At least 12 s: the lock request's answer window, then the wait for a release that never
    // comes.
    EXPECT_GE(host::ClockNow() - start, 12000 * kMs); // the answer window, then the release wait
}

TEST_F(WorkersTest, AnIsdrOpenHeldInTheRestrictedModeTakesTheLockOnceTheModemSwitched)
{
    // The lock request is sent only after the switch: end-user event, normal-mode confirm, then
    // 2,1,5.
    answers["AT+GTPCTH2M=2,1,1"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=1,1,0"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=2,1,5"] = {"\r\nOK\r\n"};
    after["AT+GTPCTH2M=2,1,1"] = [this] { EventLater("\r\n+GTPCTH2M: 1,2,0\r\n", 100); };
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, OpenIsdr(kOsId));
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=1,1,0", "AT+GTPCTH2M=2,1,5"}),
              Texts());
    EXPECT_EQ(1, ReadUCharAcquire(&module->LockGranted));
    EXPECT_EQ(kOsId, module->IsdrOpenRequestId);
}

// A lock request that the miniport completes at once, with no answer to wait for, lets the open through
// without recording its channel group and request as the lock's holder.
TEST_F(WorkersTest, AnIsdrOpenWhoseLockRequestSucceedsAtOnceGoesOnWithoutRecordingTheLock)
{
    // The fixture's translate flag is off for this test only.
    translate = false;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_NORMAL);
    // The edge completes the lock request at once, so no answer from the modem is awaited.
    Script(OID_WWAN_DEVICE_SERVICE_COMMAND);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, OpenIsdr(kOsId));
    std::vector<peers::MiniportEdge::Received> requests = edge->Requests();
    // First the filter's lock request under its own id, then the open itself under the operating
    // system's id.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(ULONG(OID_WWAN_DEVICE_SERVICE_COMMAND), requests[0].oid);
    EXPECT_EQ(FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID, requests[0].requestId);
    EXPECT_EQ(kOsId, requests[1].requestId);
    // Both stay 0: the lock was not recorded.
    EXPECT_EQ(0u, module->IsdrChannelGroup);
    EXPECT_EQ(0u, module->IsdrOpenRequestId);
}

TEST_F(WorkersTest, ARadioWishWithAModemThatStaysRestrictedTriesFourTimesThenSendsTheRadioEvent)
{
    // The modem answers every end-user event but never switches, so each try waits out its window.
    answers["AT+GTPCTH2M=2,1,1"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=2,1,4"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    ASSERT_NO_FATAL_FAILURE(WishRadioOn());
    LONGLONG start = host::ClockNow();
    FilterSignalSwitch(module, SWITCH_EVT_RADIO_REGISTRY);
    // Done after four end-user events and the radio event, with the radio-registry step finished.
    ASSERT_TRUE(Until([&] { return Texts().size() == 5 && InterlockedAdd(&module->RadioRegistryBusy, 0) == 0; }));
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=2,1,1",
                                        "AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=2,1,4"}),
              Texts());
    // Four switch waits and the three pauses between them.
    EXPECT_GE(host::ClockNow() - start, (4 * 12000 + 3 * 2000) * kMs);
}

} // namespace

namespace
{

// Lets the test see that the pass began and when it ended.
struct LongPass {
    std::atomic<bool> started{false};
    std::atomic<LONGLONG> ended{0}; // the host time it ended at
};

void ThirtySecondPass(PVOID context)
{
    auto* pass = static_cast<LongPass*>(context);
    // Only the first pass sleeps; any later pass returns at once, so the stop waits on exactly one
    // 30 s pass.
    if (pass->started.exchange(true))
        return;
    // 30 virtual seconds, longer than the stop's 20 s warning.
    SleepMilliseconds(30'000);
    pass->ended = host::ClockNow();
}

// The stop's 20 s are a warning, not a cut-off: the module's context goes once the stop returns.
TEST_F(WorkersTest, AStopWaitsForAPassThatOutlastsItsTwentySecondWarning)
{
    LongPass pass;
    WORKER_THREAD worker{};
    ASSERT_EQ(STATUS_SUCCESS, WorkerThreadCreate(&worker, ThirtySecondPass, &pass));
    ASSERT_TRUE(Until([&] { return pass.started.load(); }));
    LONGLONG start = host::ClockNow();
    EXPECT_TRUE(WorkerThreadStop(&worker));
    ASSERT_NE(0, pass.ended.load());
    // The pass ended more than 20 s after the stop began, and before the stop returned, so the
    // stop waited it out.
    EXPECT_GT(pass.ended - start, 20'000 * kMs);
    EXPECT_LE(pass.ended.load(), host::ClockNow());
}

// A detach in the middle of the radio wish's switch tries: the try under way runs out, no further one
// starts, and the detach returns once the pass has ended.
TEST_F(WorkersTest, ADetachDuringTheSwitchTriesEndsThemAfterTheOneUnderWay)
{
    answers["AT+GTPCTH2M=2,1,1"] = {"\r\nOK\r\n"};
    answers["AT+GTPCTH2M=2,1,4"] = {"\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    ASSERT_NO_FATAL_FAILURE(WishRadioOn());
    // The radio wish starts the switch tries in the restricted mode.
    FilterSignalSwitch(module, SWITCH_EVT_RADIO_REGISTRY);
    ASSERT_TRUE(Until([&] { return Texts().size() == 1; }));
    LONGLONG tried = Received()[0].second;
    // Detaches while the first try is waiting for its switch.
    os.Remove();
    EXPECT_GE(host::ClockNow() - tried, 12'000 * kMs) << "the detach outlasted the switch wait under way";
    // The module is gone once the detach returns.
    EXPECT_EQ(nullptr, CurrentModule);
    std::vector<std::string> sent = Texts();
    // A minute more of virtual time sends nothing: no try starts after the detach.
    host::ClockAdvance(60'000 * kMs);
    EXPECT_EQ(sent, Texts()) << "nothing after the detach returned";
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), std::string("AT+GTPCTH2M=2,1,1")));
    // Releases the edge after the detach.
    edge.reset();
}

// The uninstall event is sent again a second after each unanswered try (its answer window is 2 s), and
// no more once the modem answered.
TEST_F(WorkersTest, AnUnansweredUninstallEventIsRetriedUntilTheModemAnswers)
{
    // Two tries go unanswered and the third is answered OK, which ends the retries.
    answers["AT+GTPCTH2M=2,1,2"] = {"", "", "\r\nOK\r\n"};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    Settle(WORKING_MODE_RESTRICTED);
    FilterSignalSwitch(module, SWITCH_EVT_UNINSTALL);
    ASSERT_TRUE(Until([&] { return Texts().size() == 3 && InterlockedAdd(&module->SwitchBits, 0) == 0; }));
    host::ClockAdvance(30'000 * kMs);
    std::vector<std::pair<std::string, LONGLONG>> sent = Received();
    ASSERT_EQ(3u, sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ("AT+GTPCTH2M=2,1,2", sent[i].first);
        if (i > 0) {
            // Each gap is the 2 s answer window plus the 1 s pause: 3000 ms on the virtual clock.
            EXPECT_EQ((2000 + 1000) * kMs, sent[i].second - sent[i - 1].second) << i;
        }
    }
}

} // namespace
