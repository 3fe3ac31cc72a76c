// The status path: the filter's own AT answers and events taken and served, the rest hidden, cached or
// passed on by the working mode, and what the answers and events do to the module.
#include "filter_fixture.h"

#include <wwan_guids.h>

#include <cstring>

using namespace quenmarktest;

namespace
{

// Copies a record's raw bytes and appends an optional text tail, so a test can build a fixed
// record followed by its variable data as one buffer. Because memcpy is used, the record must be
// plain data. A record of N bytes plus the tail "OK" gives N + 2 bytes.
template <typename Record> std::vector<UCHAR> Bytes(const Record& record, std::string_view tail = {})
{
    std::vector<UCHAR> bytes(sizeof(Record));
    memcpy(bytes.data(), &record, sizeof(Record));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Builds an AT-service answer with response id 1. `declared` lets a test state a data size other
// than the text actually appended. For example, AtAnswer("OK", 0, 100000) appends two bytes but
// claims 100000.
std::vector<UCHAR> AtAnswer(std::string_view text, WWAN_STATUS status = WWAN_STATUS_SUCCESS, ULONG declared = ~0u)
{
    NDIS_WWAN_DEVICE_SERVICE_RESPONSE record{};
    // The header size covers the record alone. The appended text is counted only through
    // uDataSize.
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(record)};
    record.uStatus = status;
    record.Response.DeviceServiceGuid = AT_SERVICE_UUID;
    record.Response.ResponseID = 1;
    // ~0u marks "no size given", and the text's own length is used instead. A caller therefore
    // cannot declare ~0u itself.
    record.Response.uDataSize = declared != ~0u ? declared : ULONG(text.size());
    return Bytes(record, text);
}

// The same shape as AtAnswer, for unsolicited events with event id 1. The size is always the
// text's length. The service can be chosen so the modem event service is reached through the same
// builder.
std::vector<UCHAR> AtEvent(std::string_view text, const GUID& service = AT_SERVICE_UUID)
{
    NDIS_WWAN_DEVICE_SERVICE_EVENT record{};
    record.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(record)};
    record.DeviceServiceEvent.DeviceServiceGuid = service;
    record.DeviceServiceEvent.EventID = 1;
    record.DeviceServiceEvent.uDataSize = ULONG(text.size());
    return Bytes(record, text);
}

// Attaches one module for every test but settles no mode. Each test that depends on the working
// mode calls Settle itself.
class StatusPathTest : public FilterTest
{
  protected:
    void SetUp() override
    {
        FilterTest::SetUp();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
    }
    // Reads the event's state directly instead of waiting on it, so a check never blocks. Any
    // nonzero state counts as signalled.
    bool Signalled(NDIS_EVENT& event) { return KeReadStateEvent(&event.Event) != 0; }
    // Clears the four response events so that a later Signalled check reflects only the indication
    // under test, not an earlier signal.
    void ResetEvents()
    {
        for (NDIS_EVENT* event : {&module->SyncResponseEvent, &module->SwitchResponseEvent,
                                  &module->ConfirmResponseEvent, &module->LockReleasedEvent})
            NdisResetEvent(event);
    }
    // Counts every indication the OS peer has received so far. Tests either expect zero or compare
    // before-and-after counts.
    size_t SeenByOs() { return os.Indications().size(); }
};

// The expectations show the parse rules. Blanks are skipped, so "1 0" gives 10. Parsing stops at
// the first other character: "12a" gives 12 and " 7,3" gives 7. An empty text, or one starting
// with a letter, gives 0.
TEST_F(StatusPathTest, AtParseDecimalSkipsBlanksAndStopsAtTheFirstOtherCharacter)
{
    const struct {
        const char* text;
        ULONG expected;
    } cases[] = {{"1 0", 10}, {"12a", 12}, {"", 0}, {" 7,3", 7}, {"x9", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, AtParseDecimal(c.text, ULONG(strlen(c.text)))) << c.text;
}

// Each case feeds one AT answer carrying one of the filter's query ids. The table pins down how OK
// is recognised: "ok" counts, "Ok" does not, and an OK beyond the first 128 bytes is not seen. A
// failure status other than "no device support" leaves the sender asleep.
TEST_F(StatusPathTest, AnswersSetTheModuleAndWakeTheirSenderOnlyWhenTheyHoldOk)
{
    const struct {
        const char* name;
        ULONG64 id;
        WWAN_STATUS status;
        std::string text;
        ULONG flags;      // ModeFlags after
        ULONG mode;       // WorkingMode after
        ULONG subMode;    // WorkingSubMode after
        bool woken;       // the sender's response event
        bool syncEnded;   // SWITCH_EVT_SYNC_DONE raised
    } cases[] = {
        {"PCIOT 1", FILTER_QUERY_PCIOT_REQUEST_ID, 0, "\r\n+GTPCTH2M: 1\r\n\r\nOK\r\n", 3, 2, WORKING_SUBMODE_NONE, true, false},
        {"PCIOT 0", FILTER_QUERY_PCIOT_REQUEST_ID, 0, "\r\n+GTPCTH2M: 0\r\n\r\nOK\r\n", 2, 4, WORKING_SUBMODE_NONE, true, true},
        {"PCIOT error keeps the flag", FILTER_QUERY_PCIOT_REQUEST_ID, 0, "\r\nERROR\r\n", 3, 4, WORKING_SUBMODE_NONE, true, true},
        {"service mode 5", FILTER_QUERY_SERVICE_MODE_REQUEST_ID, 0, "+GTPCTH2M: 5\r\nOK", 1, 4, WORKING_SUBMODE_NONE, true, true},
        {"working mode 1,2", FILTER_QUERY_WORKING_MODE_REQUEST_ID, 0, "\r\n+GTPCTH2M: 1,2\r\n\r\nOK\r\n", 3, 2, 2, true, false},
        {"working mode in lower-case ok", FILTER_QUERY_WORKING_MODE_REQUEST_ID, 0, "+GTPCTH2M: 0,0\r\nok\r\n", 3, 4, 0, true, false},
        {"Ok is an error", FILTER_QUERY_WORKING_MODE_REQUEST_ID, 0, "+GTPCTH2M: 0,0\r\nOk\r\n", 3, 2, WORKING_SUBMODE_NONE, false, false},
        {"working mode 7 keeps the mode", FILTER_QUERY_WORKING_MODE_REQUEST_ID, 0, "+GTPCTH2M: 7\r\nOK", 3, 2, WORKING_SUBMODE_NONE, true, false},
        {"no device support", FILTER_QUERY_SERVICE_MODE_REQUEST_ID, WWAN_STATUS_NO_DEVICE_SUPPORT, "", 3, 4, WORKING_SUBMODE_NONE, true, true},
        {"another failure", FILTER_QUERY_SERVICE_MODE_REQUEST_ID, WWAN_STATUS_FAILURE, "OK", 3, 2, WORKING_SUBMODE_NONE, false, false},
        {"OK cut off after 128 bytes", FILTER_QUERY_WORKING_MODE_REQUEST_ID, 0, "+GTPCTH2M: 0" + std::string(120, ' ') + "OK", 3, 2, WORKING_SUBMODE_NONE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-attaches at the start of each pass and resets the edge at its end, so every case
        // starts from the state Attach leaves rather than the previous case's.
        Attach();
        ResetEvents();
        edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer(c.text, c.status), c.id);
        EXPECT_EQ(c.flags, module->ModeFlags);
        EXPECT_EQ(c.mode, module->WorkingMode);
        // PublishedMode is expected to follow WorkingMode in every case of this table.
        EXPECT_EQ(c.mode, module->PublishedMode);
        EXPECT_EQ(c.subMode, module->WorkingSubMode);
        EXPECT_EQ(c.woken, Signalled(module->SyncResponseEvent));
        EXPECT_EQ(c.syncEnded, (module->SwitchBits & SWITCH_EVT_SYNC_DONE) != 0);
        // InitialSyncPending is expected to be 0 exactly when SWITCH_EVT_SYNC_DONE was raised, and
        // 1 otherwise.
        EXPECT_EQ(c.syncEnded ? 0 : 1, module->InitialSyncPending);
        EXPECT_EQ(0u, SeenByOs()); // the filter's own answers never go up
        edge.reset();
    }
}

TEST_F(StatusPathTest, TheOtherAnswersSetTheirFieldsAndWakeTheirWorker)
{
    ResetEvents();
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\n+GTPCTH2M: 1\r\n\r\nOK\r\n"),
                   FILTER_SET_READY_REQUEST_ID);
    EXPECT_EQ(1, module->ReadyFlag);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE,
                   AtAnswer("\r\n+GTPCTPOC: poc_activate_status: 3\r\n\r\nOK\r\n"),
                   FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID);
    EXPECT_EQ(3u, module->PocStatus);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\nOK\r\n"), FILTER_TRY_ACQUIRE_LOCK_EVT_REQUEST_ID);
    EXPECT_EQ(1, module->LockGranted);
    EXPECT_TRUE(Signalled(module->SwitchResponseEvent));
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\nOK\r\n"), FILTER_DISABLE_CONFIRM_REQUEST_ID);
    EXPECT_TRUE(Signalled(module->ConfirmResponseEvent));

    // An error answer to anything but the PCIOT query wakes nobody; with the POC query exhausted it ends
    // the POC step in the normal mode.
    ResetEvents();
    // Setting only SYNC_EVT_QUERY_POC puts the module in the POC query step. The first error, with
    // PocQueryExhausted at 0, leaves the restricted mode. The second error, with it set to 1,
    // clears it, returns to the normal mode, drops the POC bit and raises sync-done.
    module->SyncBits = SYNC_EVT_QUERY_POC;
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\nERROR\r\n"),
                   FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID);
    EXPECT_FALSE(Signalled(module->SyncResponseEvent));
    EXPECT_EQ(ULONG(WORKING_MODE_RESTRICTED), module->WorkingMode);
    module->PocQueryExhausted = 1;
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\nERROR\r\n"),
                   FILTER_QUERY_DPD_DEACTIVE_FLAG_REQUEST_ID);
    EXPECT_EQ(0, module->PocQueryExhausted);
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module->WorkingMode);
    EXPECT_EQ(0, module->SyncBits & SYNC_EVT_QUERY_POC);
    EXPECT_NE(0, module->SwitchBits & SWITCH_EVT_SYNC_DONE);

    // The filter's own radio-state sets wake the switch or the confirm worker and go no further.
    ResetEvents();
    // A zeroed radio-state record of exact size. Only the request id decides which worker's event
    // is set.
    std::vector<UCHAR> radio(sizeof(NDIS_WWAN_RADIO_STATE));
    edge->Indicate(NDIS_STATUS_WWAN_RADIO_STATE, radio, FILTER_SWITCH_RADIO_REQUEST_ID);
    EXPECT_TRUE(Signalled(module->SwitchResponseEvent));
    EXPECT_FALSE(Signalled(module->ConfirmResponseEvent));
    edge->Indicate(NDIS_STATUS_WWAN_RADIO_STATE, radio, FILTER_REPLAY_RADIO_REQUEST_ID);
    EXPECT_TRUE(Signalled(module->ConfirmResponseEvent));
    EXPECT_EQ(0u, SeenByOs());
}

TEST_F(StatusPathTest, TheModemsEventsChangeTheModeAndPublishTheEsimRestriction)
{
    // Starts restricted. "1,2,0" moves to normal and sets CONFIRM_EVT_DISABLE. "1,2,1" moves back
    // to restricted with the eSIM flag and published mode 1, adding CONFIRM_EVT_ENABLE. "2,2,0"
    // releases the lock, clears the flag and publishes 2.
    Settle(WORKING_MODE_RESTRICTED);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTH2M: 1,2,0\r\n"));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module->WorkingMode);
    EXPECT_EQ(LONG(CONFIRM_EVT_DISABLE), module->ConfirmBits);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTH2M: 1,2,1\r\n"));
    EXPECT_EQ(ULONG(WORKING_MODE_RESTRICTED), module->WorkingMode);
    EXPECT_EQ(1, module->EsimFlag);
    EXPECT_EQ(1u, module->PublishedMode);
    EXPECT_EQ(LONG(CONFIRM_EVT_DISABLE | CONFIRM_EVT_ENABLE), module->ConfirmBits);
    // Reset first so that the check below shows it was this event that set the lock-released
    // signal.
    NdisResetEvent(&module->LockReleasedEvent);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTH2M: 2,2,0\r\n"),
                   0);
    EXPECT_TRUE(Signalled(module->LockReleasedEvent));
    EXPECT_EQ(0, module->EsimFlag);
    EXPECT_EQ(2u, module->PublishedMode);
    // The modem event service carries the same events.
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("+GTPCTH2M: 1,2,0", MODEM_EVENT_SERVICE_UUID));
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module->WorkingMode);
    EXPECT_EQ(0u, SeenByOs());

    // Without two commas after the prefix, or without a row, an event changes nothing (and is read no
    // further than it goes: the buffers are exact).
    for (const char* text : {"+GTPCTH2M: 1,2", "+GTPCTH2M: 1", "+GTPCTH2M: ", "+GTPCTH2M: 1,3,0", "+GTPCTH2M: 5,2,0"}) {
        SCOPED_TRACE(text);
        // Cleared on each pass so that any confirm bit this text set would show.
        module->ConfirmBits = 0;
        edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent(text));
        EXPECT_EQ(0, module->ConfirmBits);
        EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module->WorkingMode);
    }
    EXPECT_EQ(0u, SeenByOs());

    // The eSIM restriction is the carrying module's, also when no module is named for the control
    // device any more (a detach of another module cleared the name).
    PFILTER_MODULE_CONTEXT named = CurrentModule;
    // The global name is saved and restored around this block. Only EXPECT checks sit in between,
    // so the restore is always reached and later tests see the name as before.
    CurrentModule = nullptr;
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTH2M: 1,2,1\r\n"));
    EXPECT_EQ(1, module->EsimFlag);
    EXPECT_EQ(1u, module->PublishedMode);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTH2M: 2,2,0\r\n"));
    EXPECT_EQ(2u, module->PublishedMode);
    CurrentModule = named;
}

TEST_F(StatusPathTest, TextsAreBoundedByTheBufferAndShortRecordsPassUntouched)
{
    Settle(WORKING_MODE_NORMAL);
    // A declared size far past the buffer: only the bytes there are read (ASan sees any other read).
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("+GTPCTH2M: 1,1\r\nOK", 0, 100000),
                   FILTER_QUERY_WORKING_MODE_REQUEST_ID);
    // The answer claims 100000 bytes but carries only its own text. The sub-mode is still read as
    // 1, which shows the parse stops at the real end of the buffer.
    EXPECT_EQ(1u, module->WorkingSubMode);
    // A record shorter than its header is nobody's answer: it goes up as it came.
    std::vector<UCHAR> shortAnswer = AtAnswer("");
    // Truncated to 20 bytes, below the record's size. It is expected to go up byte for byte, even
    // though it carries the PCIOT query id.
    shortAnswer.resize(20);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, shortAnswer, FILTER_QUERY_PCIOT_REQUEST_ID);
    std::vector<UCHAR> shortEvent = AtEvent("");
    shortEvent.resize(10);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, shortEvent);
    std::vector<peers::OsPeer::Indication> seen = os.Indications();
    // Both truncated records are expected to reach the OS in order and unchanged.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(shortAnswer, seen[0].buffer);
    EXPECT_EQ(shortEvent, seen[1].buffer);
}

TEST_F(StatusPathTest, WhatGoesUpDependsOnTheModeAndOnWhetherItAnswersARequest)
{
    std::vector<UCHAR> radio(sizeof(NDIS_WWAN_RADIO_STATE), 0);
    const struct {
        const char* name;
        ULONG flags;
        ULONG mode;
        ULONG poc;
        NDIS_STATUS code;
        ULONG64 requestId;
        bool indicated;
        bool cached;
    } cases[] = {
        {"restricted, unsolicited, listed", 3, 2, 0, NDIS_STATUS_WWAN_RADIO_STATE, 0, false, false},
        {"restricted, answer, listed", 3, 2, 0, NDIS_STATUS_WWAN_RADIO_STATE, 0x77, true, true},
        {"restricted, unsolicited, not listed", 3, 2, 0, NDIS_STATUS_WWAN_PIN_INFO, 0, true, true},
        {"normal, unsolicited, listed", 3, 4, 0, NDIS_STATUS_WWAN_RADIO_STATE, 0, true, true},
        {"POC mode, unsolicited, listed", 3, 2, 1, NDIS_STATUS_WWAN_RADIO_STATE, 0, false, false},
        {"POC mode, answer, listed", 3, 2, 1, NDIS_STATUS_WWAN_RADIO_STATE, 0x77, true, false},
        {"POC mode 2, unsolicited, listed", 3, 2, 2, NDIS_STATUS_WWAN_RADIO_STATE, 0, true, false},
        {"not a target", 1, 2, 0, NDIS_STATUS_WWAN_RADIO_STATE, 0, true, false},
    };
    // Each case attaches, settles the mode, then overwrites ModeFlags and PocMode directly, so
    // those come from the table rather than from the settle. For example, restricted with flags 3
    // hides an unsolicited radio state and caches nothing, while the same state with request id
    // 0x77 goes up and is cached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attach();
        Settle(c.mode);
        module->ModeFlags = c.flags;
        module->PocMode = c.poc;
        size_t before = SeenByOs();
        edge->Indicate(c.code, radio, c.requestId);
        EXPECT_EQ(c.indicated ? 1u : 0u, SeenByOs() - before);
        // Looks up the cache entry for the OID that matches the indication code. Only radio state
        // and PIN info appear in the table.
        POID_CACHE_ENTRY entry =
            OidCacheFind(module, c.code == NDIS_STATUS_WWAN_RADIO_STATE ? OID_WWAN_RADIO_STATE : OID_WWAN_PIN);
        EXPECT_EQ(c.cached, entry->Buffer != nullptr);
        edge.reset();
    }
}

TEST_F(StatusPathTest, TheOperatingSystemsOwnAtAnswersPassAndPocTextsPassBeforeAnySuppression)
{
    // In the restricted mode with PocMode 1, three indications are sent: an answer with an id that
    // is not the filter's, a POC event, and a POC answer with id 0. All three are expected to
    // reach the OS.
    Settle(WORKING_MODE_RESTRICTED);
    module->PocMode = 1;
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, AtAnswer("\r\n860000000000000\r\n\r\nOK\r\n"), 0x3001);
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT, AtEvent("\r\n+GTPCTPOC: poc_activate_status: 1\r\n"));
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE,
                   AtAnswer("\r\n+GTPCTPOC: poc_activate_status: 2\r\n\r\nOK\r\n"), 0);
    EXPECT_EQ(3u, SeenByOs());
    EXPECT_EQ(0u, module->PocStatus); // not the filter's: nothing read
}

TEST_F(StatusPathTest, AnswersInTheNormalModeFollowTheReadyStateTheIsdrChannelTheSlotsAndTheTracker)
{
    Settle(WORKING_MODE_NORMAL);
    // One PIN_INFO fills the three PIN entries.
    std::vector<UCHAR> pin(24, 0x5A);
    // One 24-byte indication is expected to give each of the three PIN cache entries a length of
    // 24.
    edge->Indicate(NDIS_STATUS_WWAN_PIN_INFO, pin);
    for (NDIS_OID oid : {OID_WWAN_PIN, OID_WWAN_PIN_EX, OID_WWAN_PIN_EX2})
        EXPECT_EQ(pin.size(), OidCacheFind(module, oid)->Length);

    // An unsolicited ready state "initialized" without a subscriber is dropped and not cached.
    NDIS_WWAN_READY_INFO ready{};
    ready.ReadyInfo.ReadyState = WwanReadyStateInitialized;
    edge->Indicate(NDIS_STATUS_WWAN_READY_INFO, Bytes(ready));
    EXPECT_EQ(nullptr, OidCacheFind(module, OID_WWAN_READY_INFO)->Buffer);
    // Giving the subscriber id a first character is enough for the same "initialized" record to be
    // cached.
    ready.ReadyInfo.SubscriberId[0] = u'2';
    edge->Indicate(NDIS_STATUS_WWAN_READY_INFO, Bytes(ready));
    EXPECT_NE(nullptr, OidCacheFind(module, OID_WWAN_READY_INFO)->Buffer);

    // The ISD-R open's answer gives the channel; a failed one releases the lock.
    module->IsdrOpenRequestId = 0x55;
    NDIS_WWAN_UICC_OPEN_CHANNEL_INFO open{};
    open.uStatus = WWAN_STATUS_FAILURE;
    open.UiccOpenChannelInfo.Channel = 3;
    // Cleared so that the equality check below proves no other switch bit was raised.
    module->SwitchBits = 0;
    edge->Indicate(NDIS_STATUS_WWAN_UICC_OPEN_CHANNEL_INFO, Bytes(open), 0x55);
    EXPECT_EQ(3u, module->IsdrChannel);
    EXPECT_EQ(0u, module->IsdrOpenRequestId);
    EXPECT_EQ(LONG(SWITCH_EVT_RELEASE_LOCK), module->SwitchBits);

    // A slot map of one executor sets the slot; a list of another type does not; a short one is not read.
    NDIS_WWAN_DEVICE_SLOT_MAPPING_INFO map{};
    map.DeviceSlotMappingInfo.SlotMapListHeader = {14, 1};
    const ULONG slot = 1;
    // The list header is followed by a one-ULONG tail holding slot 1.
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO,
                   Bytes(map, std::string_view(reinterpret_cast<const char*>(&slot), sizeof(slot))), 0x56);
    EXPECT_EQ(1u, module->SlotIndex);
    map.DeviceSlotMappingInfo.SlotMapListHeader = {13, 1};
    const ULONG other = 0;
    // The tail holds 0 here, so if this list were read, SlotIndex would drop to 0. Its staying at
    // 1 shows the list is ignored.
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO,
                   Bytes(map, std::string_view(reinterpret_cast<const char*>(&other), sizeof(other))), 0x57);
    map.DeviceSlotMappingInfo.SlotMapListHeader = {14, 1};
    // No tail at all, so the list entry must not be read. SlotIndex is expected to stay 1.
    edge->Indicate(NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO, Bytes(map), 0x58);
    EXPECT_EQ(1u, module->SlotIndex);

    // The tracker: another status notifies at once; APDU answers only from the 13th.
    auto arm = [&](NDIS_STATUS status, ULONG64 id) {
        module->TrackerStatus = ULONG(status);
        module->TrackerRequestId = id;
        module->TrackerArmed = 1;
        module->SwitchBits = 0;
    };
    arm(NDIS_STATUS_WWAN_UICC_CLOSE_CHANNEL_INFO, 0x60);
    edge->Indicate(NDIS_STATUS_WWAN_UICC_CLOSE_CHANNEL_INFO, std::vector<UCHAR>(12), 0x60);
    EXPECT_EQ(0, module->TrackerArmed);
    EXPECT_EQ(LONG(SWITCH_EVT_ENDUSER_NOTIFY), module->SwitchBits);
    // Each pass re-arms the tracker with a new id. Answers 1 through 12 are expected to raise
    // nothing and the 13th to notify, so the count is expected to carry across re-arming.
    for (ULONG n = 1; n <= 13; n++) {
        arm(NDIS_STATUS_WWAN_UICC_APDU_INFO, 0x100 + n);
        edge->Indicate(NDIS_STATUS_WWAN_UICC_APDU_INFO, std::vector<UCHAR>(16), 0x100 + n);
        EXPECT_EQ(n == 13 ? LONG(SWITCH_EVT_ENDUSER_NOTIFY) : 0, module->SwitchBits) << n;
    }
}

} // namespace

namespace
{

TEST_F(StatusPathTest, TheFiltersCommandAndRadioSetAreBuiltByteForByte)
{
    const std::string text = "AT+GTPCTH2M=0,0,0\r\n";
    // The AT command is expected to leave the synchronous path with
    // NDIS_STATUS_INDICATION_REQUIRED while the miniport records the request.
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED,
              SendAtCommand(module, FILTER_QUERY_PCIOT_REQUEST_ID, text.data(), ULONG(text.size())));
    // The fixed part is 4 + 16 + 4 + 4 = 28 bytes, as the group comments divide it, and the third
    // header byte holds that 28. The length field holds 19, the count of characters in
    // "AT+GTPCTH2M=0,0,0\r\n".
    std::vector<UCHAR> expected = {0x80, 1, 28, 0,                                     // header
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xCA, 0xAB, 0x11, 0x4B,     // the AT service
                                   0xA4, 0xE2, 0xF2, 0xFC, 0x87, 0xF9, 0x44, 0x88,
                                   1, 0, 0, 0,                                          // command 1
                                   19, 0, 0, 0};                                        // the text's length
    // The text follows the fixed part directly, giving 28 + 19 = 47 bytes in all.
    expected.insert(expected.end(), text.begin(), text.end());
    std::vector<peers::MiniportEdge::Received> requests = edge->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(OID_WWAN_DEVICE_SERVICE_COMMAND, requests[0].oid);
    EXPECT_EQ(NdisRequestSetInformation, requests[0].type);
    EXPECT_EQ(FILTER_QUERY_PCIOT_REQUEST_ID, requests[0].requestId);
    EXPECT_EQ(expected, requests[0].buffer);

    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, SendRadioStateSet(module, FILTER_SWITCH_RADIO_REQUEST_ID, WwanRadioOff));
    requests = edge->Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(OID_WWAN_RADIO_STATE, requests[1].oid);
    EXPECT_EQ(FILTER_SWITCH_RADIO_REQUEST_ID, requests[1].requestId);
    // An 8-byte buffer whose third header byte again equals the buffer's length.
    EXPECT_EQ((std::vector<UCHAR>{0x80, 1, 8, 0, 0, 0, 0, 0}), requests[1].buffer);
}

} // namespace
