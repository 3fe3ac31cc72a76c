// The filter's road to the modem: the simulated modem booted, the miniport's device started, the
// operating system's MBIM host open on it, the mobile-broadband edge created over that host, and the
// filter attached above the edge by the binding engine.
#include "quenmark_road.h"

namespace systemtest
{
namespace
{

class QuenmarkSystemTest : public QuenmarkRoad
{
};

TEST_F(QuenmarkSystemTest, AnAtCommandReachesTheModemAndItsAnswerComesBackToTheFilterAlone)
{
    Assemble();
    const std::string_view text = "AT+GTPCTH2M=0,0,0\r\n";
    std::vector<UCHAR> command = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, text);
    size_t modemBefore = Firmware().MbimMessages().size();
    NdisResetEvent(&module_->SyncResponseEvent);
    ULONG processed = 0;
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED,
              FilterSendInternalOidRequest(module_, NdisRequestSetInformation, OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           command.data(), ULONG(command.size()), 0, 0, &processed, kAtRequestId));

    // The modem's MBIM function got it as a COMMAND with the service in MBIM byte order and the text.
    std::optional<mbim::Message> reached;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::vector<UCHAR>> messages = Firmware().MbimMessages();
            for (size_t i = modemBefore; i < messages.size(); i++)
                if (std::optional<mbim::Message> m = mbim::Parse(messages[i]);
                    m && m->type == mbim::kCommand && m->service == mbim::Uuid::FromGuid(AT_SERVICE_UUID))
                    reached = m;
            return reached.has_value();
        },
        kSecond));
    const UCHAR wireService[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xCA, 0x4B, 0x11,
                                 0xA4, 0xE2, 0xF2, 0xFC, 0x87, 0xF9, 0x44, 0x88};
    EXPECT_EQ(0, memcmp(wireService, reached->service.bytes.data(), sizeof(wireService)));
    EXPECT_EQ(1u, reached->cid);
    EXPECT_EQ(ULONG(mbim::kSet), reached->commandType);
    EXPECT_EQ(std::string(text), std::string(reached->information.begin(), reached->information.end()));

    // The modem, a target, answers 1: the filter takes the answer (the operating system never sees it),
    // marks the modem a target and wakes the sync's sender.
    ASSERT_TRUE(WaitFor([&] { return KeReadStateEvent(&module_->SyncResponseEvent.Event) != 0; }, kSecond));
    EXPECT_EQ(ULONG(MODE_FLAGS_TARGET), module_->ModeFlags);
    EXPECT_FALSE(SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kAtRequestId));
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=0,0,0"}, AtReceived());
    // The edge's ids were mapped onto the host's sequence and back: nothing went astray.
    EXPECT_EQ(0u, host_->Query().unknownAnswers);
}

TEST_F(QuenmarkSystemTest, TheFirstSyncAsksTheModemInOrderWhileTheFirstWwanOidWaits)
{
    Assemble();
    // Before the sync, user mode reads the restricted mode published at attach.
    {
        HANDLE control = OpenControl();
        ASSERT_NE(INVALID_HANDLE_VALUE, control);
        ULONG mode = 0;
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(control, IOCTL_FILTER_GET_WORKING_MODE, nullptr, 0, &mode, sizeof(mode),
                                    &returned, nullptr));
        EXPECT_EQ(sizeof(mode), returned);
        EXPECT_EQ(ULONG(WORKING_MODE_RESTRICTED), mode);
        CloseHandle(control);
    }
    // A modem that is ready at the third request, reports one more poll of changing, and is in its
    // normal mode: the held query is then served as it is.
    ModemState([](sim::modem::AtInterpreter::VendorState& state) {
        state.readyAfter = 2;
        state.changingPolls = 1;
        state.workingMode = 0;
    });
    peers::MiniportEdge::Rule caps;
    caps.bytes = 16;
    edge_->Script(OID_WWAN_DEVICE_CAPS, caps);
    Waiter changed;
    StartWait(&changed);
    host::ClockAdvance(kSecond);
    EXPECT_TRUE(AtReceived().empty()); // nothing before the operating system's first WWAN OID
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(kOsId).has_value(); }, 30 * kSecond));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(kOsId)->status);
    EXPECT_EQ(16u, os_.CompletionOf(kOsId)->bytesWritten);
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=0,0,0", "AT+GTPCTPOC?", "AT+GTPCTH2M=0,0,1", "AT+GTPCTH2M=0,1,0",
                                        "AT+GTPCTH2M=0,1,0", "AT+GTPCTH2M=0,1,0", "AT+GTPCTH2M=0,0,2",
                                        "AT+GTPCTH2M=0,0,2"}),
              AtReceived());
    EXPECT_EQ(0, module_->SyncInProgress);
    // The sync's normal mode reached user mode.
    EndWait(&changed);
    ExpectMode(changed, 4);

    // A wait still pended when the module detaches ends with the device not ready.
    Waiter detached;
    StartWait(&detached);
    os_.Remove();
    EndWait(&detached);
    EXPECT_FALSE(detached.ok);
    EXPECT_EQ(DWORD(ERROR_NOT_READY), detached.error);
}

TEST_F(QuenmarkSystemTest, AModemThatIsNotATargetEndsTheFirstSyncAtOnceAndNothingIsGated)
{
    Assemble();
    ModemState([](sim::modem::AtInterpreter::VendorState& state) { state.pciot = 0; });
    peers::MiniportEdge::Rule accepted;
    edge_->Script(OID_WWAN_DEVICE_CAPS, accepted);
    edge_->Script(OID_WWAN_PIN, accepted);
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Query(OID_WWAN_DEVICE_CAPS, 64, kOsId));
    ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(kOsId).has_value(); }, 10 * kSecond));
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=0,0,0"}, AtReceived());
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module_->WorkingMode);
    // A PIN set, gated in the restricted mode, goes straight on.
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), kOsId + 1));
    ASSERT_TRUE(os_.CompletionOf(kOsId + 1));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(kOsId + 1)->status);
    EXPECT_EQ(1u, AtReceived().size());
}

TEST_F(QuenmarkSystemTest, SwitchForAHeldPinSetAndAConnectThatFindsNoSwitch)
{
    Assemble();
    SettleRestricted();
    peers::MiniportEdge::Rule accepted;
    edge_->Script(OID_WWAN_PIN, accepted);
    Waiter changed;
    StartWait(&changed);

    // The PIN set needs the normal mode: held, the end-user event reaches the modem through the miniport,
    // the modem switches and says so, the filter confirms, and the request goes on 2 s later.
    LONGLONG start = host::ClockNow();
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), kOsId));
    ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(kOsId).has_value(); }, 30 * kSecond));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(kOsId)->status);
    EXPECT_GE(host::ClockNow() - start, Milliseconds(2000));
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=1,1,0"}), AtReceived());
    EXPECT_EQ(ULONG(WORKING_MODE_NORMAL), module_->WorkingMode);
    EndWait(&changed);
    ExpectMode(changed, 4);

    // Restricted again, with a modem that does not switch: a connect gets its answer and a failed
    // context state after the 12 s wait.
    ModemState([](sim::modem::AtInterpreter::VendorState& state) {
        state.workingMode = 1;
        state.switchOnEvent = false;
    });
    FilterSetWorkingMode(module_, WORKING_MODE_RESTRICTED);
    size_t before = AtReceived().size();
    start = host::ClockNow();
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_CONNECT, peers::wwanbuf::Connect(3), kOsId + 1));
    std::optional<peers::OsPeer::Indication> failed;
    ASSERT_TRUE(WaitFor([&] { return (failed = SeenWithId(NDIS_STATUS_WWAN_CONTEXT_STATE, kOsId + 1)).has_value(); },
                        30 * kSecond));
    EXPECT_GE(host::ClockNow() - start, Milliseconds(12000));
    ASSERT_TRUE(os_.CompletionOf(kOsId + 1));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os_.CompletionOf(kOsId + 1)->status);
    NDIS_WWAN_CONTEXT_STATE state;
    ASSERT_EQ(sizeof(state), failed->buffer.size());
    memcpy(&state, failed->buffer.data(), sizeof(state));
    EXPECT_EQ(0xC0040003u, state.uStatus);
    EXPECT_EQ(3u, state.ContextState.ConnectionId);
    EXPECT_EQ(std::vector<std::string>{"AT+GTPCTH2M=2,1,1"}, AtReceived(before));
    // The module goes with its edge, not with the driver.
    os_.Remove();
}

TEST_F(QuenmarkSystemTest, SwitchAskedByTheServiceThroughTheRegistry)
{
    Assemble();
    SettleRestricted();
    // The modem takes a moment to switch, so that an OS request can come meanwhile.
    ModemState([](sim::modem::AtInterpreter::VendorState& state) { state.switchDelay = Milliseconds(500); });
    peers::MiniportEdge::Rule accepted;
    edge_->Script(OID_WWAN_PIN, accepted);
    Waiter changed;
    StartWait(&changed);

    // As the service asks for the radio off: the subkey's default value, from user mode.
    HANDLE writer = hosttest::StartThread([] {
        DWORD off = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_LOCAL_MACHINE,
                                                 "SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick\\BrennickCellular",
                                                 nullptr, REG_DWORD, &off, sizeof(off)));
    });
    hosttest::JoinThread(writer);
    ASSERT_TRUE(WaitFor([&] { return InterlockedAdd(&module_->RadioRegistryBusy, 0) == 1; }, kSecond));
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_PIN, std::vector<UCHAR>(64), kOsId));
    EXPECT_FALSE(os_.CompletionOf(kOsId));
    ASSERT_TRUE(WaitFor([&] { return os_.CompletionOf(kOsId).has_value(); }, 30 * kSecond));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_.CompletionOf(kOsId)->status);
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,1", "AT+GTPCTH2M=1,1,0", "AT+GTPCTH2M=2,1,3"}), AtReceived());
    EXPECT_TRUE(ModemGotRadioSet(0));
    EndWait(&changed);
    ExpectMode(changed, 4);
}

TEST_F(QuenmarkSystemTest, TheModemsEsimEventsArePublishedAndRemovalWaitsForTheModemsSwitch)
{
    Assemble();
    SettleRestricted();
    // The modem's own events, each right after its answer to one of the filter's notices: "1,2,1" after
    // the end user's event notice (back to the restricted mode for the eSIM) is published as 1, "2,2,0"
    // after the lock's release ends it: 2.
    ModemState([](sim::modem::AtInterpreter::VendorState& state) {
        state.afterNotice = sim::modem::AtInterpreter::AfterNotice::Restrict;
    });
    Waiter esim;
    StartWait(&esim);
    FilterSignalSwitch(module_, SWITCH_EVT_ENDUSER_NOTIFY);
    EndWait(&esim);
    ExpectMode(esim, 1);
    Waiter released;
    StartWait(&released);
    FilterSignalSwitch(module_, SWITCH_EVT_RELEASE_LOCK);
    EndWait(&released);
    ExpectMode(released, 2);
    EXPECT_EQ((std::vector<std::string>{"AT+GTPCTH2M=2,1,7", "AT+GTPCTH2M=1,1,1", "AT+GTPCTH2M=2,1,6"}), AtReceived());

    // Removal: the modem hears of it, switches to its normal mode, and the detach then ends.
    size_t before = AtReceived().size();
    EXPECT_EQ(0, host::DriverUnload(kFilterService));
    std::vector<std::string> sent = AtReceived(before);
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), "AT+GTPCTH2M=2,1,2"));
    EXPECT_EQ(1u, hosttest::RegistryDword(FILTER_REGISTRY_KEY_PATH, FILTER_VALUE_UNINSTALL).value_or(9));
    EXPECT_EQ(0u, Firmware().At().State().workingMode);
}

TEST_F(QuenmarkSystemTest, AnOsCommandLongerThanAFragmentArrivesWholeAndAClosedSessionRefusesAtOnce)
{
    Assemble();
    // The first sync over: the operating system's requests pass in the normal mode.
    module_->InitialSyncPending = 0;
    FilterSetWorkingMode(module_, WORKING_MODE_NORMAL);
    WriteUCharRelease(&module_->SyncInProgress, 0);
    // Three fragments of the edge's client, joined again before the modem.
    const std::string data(2 * peers::MbimHostClient::kMaxControlTransfer + 100, 'x');
    size_t modemBefore = Firmware().MbimMessages().size();
    EXPECT_EQ(NDIS_STATUS_PENDING, os_.Set(OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           peers::wwanbuf::DeviceServiceCommand(MODEM_EVENT_SERVICE_UUID, 7, data), kOsId));
    std::optional<peers::OsPeer::Indication> answer;
    ASSERT_TRUE(WaitFor(
        [&] { return (answer = SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kOsId)).has_value(); }, kSecond));
    ASSERT_TRUE(os_.CompletionOf(kOsId));
    EXPECT_EQ(NDIS_STATUS_INDICATION_REQUIRED, os_.CompletionOf(kOsId)->status);
    // The modem's records are its fragments.
    bool whole = false;
    mbim::Reassembler joiner;
    std::vector<std::vector<UCHAR>> fragments = Firmware().MbimMessages();
    for (size_t i = modemBefore; i < fragments.size(); i++)
        if (std::optional<mbim::Bytes> joined = joiner.Feed(fragments[i]).message)
            if (std::optional<mbim::Message> m = mbim::Parse(*joined); m && m->type == mbim::kCommand && m->cid == 7)
                whole = std::string(m->information.begin(), m->information.end()) == data;
    EXPECT_TRUE(whole);

    // Without an open session the command is refused at once, and nothing answers it later.
    ASSERT_EQ(STATUS_SUCCESS, host_->Close());
    std::vector<UCHAR> command = peers::wwanbuf::DeviceServiceCommand(AT_SERVICE_UUID, 1, "AT\r\n");
    ULONG processed = 0;
    EXPECT_EQ(NDIS_STATUS_FAILURE,
              FilterSendInternalOidRequest(module_, NdisRequestSetInformation, OID_WWAN_DEVICE_SERVICE_COMMAND,
                                           command.data(), ULONG(command.size()), 0, 0, &processed, kOsId + 1));
    EXPECT_FALSE(WaitFor([&] { return SeenWithId(NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, kOsId + 1).has_value(); },
                         Milliseconds(100)));
}

// Removal after the device went idle: the filter's uninstall notice wakes it, and while the modem stays
// silent the notice is sent again until an answer comes; the modem then takes its normal mode.
TEST_F(QuenmarkSystemTest, RemovalOfAnIdleDeviceRepeatsTheUninstallNoticeUntilTheModemAnswers)
{
    Assemble();
    SettleRestricted();
    Idle();
    Firmware().At().SetScript("AT+GTPCTH2M=2,1,2", {sim::modem::AtInterpreter::Style::Silent, 0, 2});
    size_t before = AtReceived().size();
    EXPECT_EQ(0, host::DriverUnload(kFilterService));
    std::vector<std::string> sent = AtReceived(before);
    EXPECT_EQ(3, std::count(sent.begin(), sent.end(), "AT+GTPCTH2M=2,1,2"));
    EXPECT_EQ(0u, Firmware().At().State().workingMode);
}

} // namespace
} // namespace systemtest
