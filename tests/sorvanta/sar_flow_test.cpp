// SAR, device mode and regulatory mode end to end at the library's level: the real RIL core with its
// handlers and the device-mode client, the device-mode driver peer in the emulated host, the recording
// environment in the front's place, and the bridge double with the simulated modem's MBIM function
// behind it (each command the library sends is answered by the function; its indications reach the
// library as copies of the modem's traffic).
#include "apn_file.h"
#include "device_services_list.h"
#include "mbimcore_db.h"
#include "ril_core_handlers_mdm.h"
#include "running_core.h"
#include "sar_client_double.h"

#include "sim/mbim/mbim.h"
#include "sim/modem/mbim_function.h"
#include "sim/peers/device_mode_peer.h"
#include "wwan_guids.h"

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <vector>

namespace {

namespace mbim = sim::mbim;
using coretest::ModemMessage;
using coretest::Settle;
using coretest::TheBridge;
using coretest::Token;
using sartest::DeviceModeIndications;
using sartest::Words;
using sim::peers::DeviceModePeer;

// These are the codes passed to devsrv::Done, which the library receives on both routes as the
// function's OPEN_DONE and CLOSE_DONE.
constexpr uint32_t kOpenDone = 0x80000001, kCloseDone = 0x80000002;
// kSar identifies the 5G tools service in parsed modem traffic, so that SarCommands can pick out
// its CID 4.
const mbim::Uuid kSar = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);

class SarFlowTest : public coretest::RunningCoreTest {
protected:
    // modem_ only queues its indication fragments through Indicated, and Pump delivers them later,
    // so none reaches the library while a command is being handled.
    SarFlowTest() : peer_(WWAN_DEVICE_MODE_PEER_IMAGE), modem_([this](const mbim::Bytes& fragment) { Indicated(fragment); }) {}

    // SetUp does not start the core, so a test can set up the peer before Start runs the core's
    // own SetUp.
    void SetUp() override
    {
        // The host has opened the modem's function; the library sees the OPEN_DONE when the test says.
        modem_.Handle(mbim::BuildOpen(1, 4096));
        // The Region line inside the XML comment is not an element, so mcc 302 has only the ISED
        // entry.
        directory_.Write("<RegionMappingTable>\n"
                         "<!-- <Region mcc=\"302\" Country=\"CA\" Regulatory=\"CE\"/> -->\n"
                         "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>\n"
                         "<Region mcc=\"310\" Country=\"US\" Regulatory=\"FCC\"/>\n"
                         "<Region mcc=\"262\" Country=\"DE\" Regulatory=\"CE\"/>\n"
                         "</RegionMappingTable>\n",
                         "RegionMappingTable.xml");
    }
    void Start()
    {
        RunningCoreTest::SetUp();
        Pump();
    }
    void TearDown() override
    {
        // table_ is still null when Start never ran, and then there is no core to stop or check
        // for leaks.
        if (table_ != nullptr)
            RunningCoreTest::TearDown();
        // sim_slot_info and home_plmn are globals that outlive the test, so they are cleared here
        // for the next one.
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
        memset(home_plmn, 0, sizeof(home_plmn));
    }

    // An indication of the modem: to the library as a copy of the modem's traffic.
    void Indicated(const mbim::Bytes& fragment)
    {
        // The modem_ callback and Pump's swap both take indicationsLock_ before touching
        // indications_.
        std::lock_guard<std::mutex> guard(indicationsLock_);
        indications_.push_back(fragment);
    }

    // Lets the library run, hands each command it sent to the modem and the modem's answers and
    // indications back, until nothing moves.
    void Pump()
    {
        // Each round forwards whatever moved since the last one; a round with no new commands and
        // no indications ends the exchange, and 20 busy rounds count as a failure.
        for (int round = 0; round < 20; ++round) {
            Settle();
            std::vector<std::vector<uint8_t>> commands;
            for (size_t i = forwarded_; i < TheBridge().toModem.size(); ++i)
                commands.push_back(TheBridge().toModem[i].bytes);
            // forwarded_ marks how much of toModem has already been handed over, so each command
            // reaches the modem only once.
            forwarded_ = TheBridge().toModem.size();
            std::vector<mbim::Bytes> indications;
            {
                std::lock_guard<std::mutex> guard(indicationsLock_);
                // The swap takes the queued indications and leaves the list empty, so indications
                // raised while this round is delivered are picked up in the next round.
                indications.swap(indications_);
            }
            if (commands.empty() && indications.empty())
                return;
            for (const std::vector<uint8_t>& command : commands) {
                // Every command is kept in sentToModem_, which is what SarCommands reads.
                sentToModem_.push_back(command);
                for (const mbim::Bytes& answer : modem_.Handle(command))
                    ASSERT_EQ(0, ModemMessage(answer));
            }
            for (const mbim::Bytes& indication : indications)
                ASSERT_EQ(0, ModemMessage(indication, TransportRouteBoth));
        }
        ADD_FAILURE() << "the exchange does not settle";
    }

    void OpenDone()
    {
        ASSERT_EQ(0, ModemMessage(devsrv::Done(kOpenDone), TransportRouteBoth));
        Pump();
    }

    // The SAR commands the modem received: {type, information words}.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> SarCommands() const
    {
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> found;
        for (const std::vector<uint8_t>& bytes : sentToModem_) {
            std::optional<mbim::Message> message = mbim::Parse(bytes);
            if (message && message->service == kSar && message->cid == 4)
                found.push_back({message->commandType, Words(message->information)});
        }
        return found;
    }


    // Ask forgets earlier records, so exactly one completion for token 0xC3 is expected, and it
    // sends a null pointer for an empty payload; payload_ keeps the bytes alive in the fixture
    // while Pump runs.
    coretest::CompleteCall Ask(int uuid_index, int cid, uint8_t is_set = 0, std::vector<uint8_t> payload = {})
    {
        coretest::ForgetRecords();
        payload_ = std::move(payload);
        table_->SendRequest(0, cid, uuid_index, is_set, payload_.empty() ? nullptr : payload_.data(), payload_.size(),
                            Token(0xC3));
        Pump();
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        EXPECT_EQ(1u, calls.size());
        // When no completion arrived, the count check has already failed and an empty call is
        // returned.
        return calls.empty() ? coretest::CompleteCall{} : calls[0];
    }

    std::vector<uint32_t> DeviceModeQuery()
    {
        // uuid index 23, CID 3 is the DEVICEMODE query.
        coretest::CompleteCall call = Ask(23, 3);
        EXPECT_EQ(RIL_E_SUCCESS, call.error);
        return Words(call.response);
    }

    DeviceModePeer peer_;
    sim::modem::MbimFunction modem_;
    apntest::CurrentDirectory directory_;
    std::mutex indicationsLock_;
    std::vector<mbim::Bytes> indications_;
    std::vector<std::vector<uint8_t>> sentToModem_;
    size_t forwarded_ = 0;
    std::vector<uint8_t> payload_;
};

TEST_F(SarFlowTest, APlatformReportBeforeTheOpenReachesTheModemAtTheOpenAndTheHostAfterItsAcceptance)
{
    // The peer reports mode 2 with the word 0x105, which shows up as index 5 in the SAR set {5, 2}
    // and in the host's {2, 5, 0}; before the OPEN_DONE the query still answers 0xFFFF, 0xFFFF, 0.
    peer_.SetModeData({2, 0, 0, 0x105});
    ASSERT_EQ(STATUS_SUCCESS, peer_.Plug());
    Start();
    EXPECT_TRUE(SarCommands().empty()) << "nothing before the modem's OPEN_DONE";
    EXPECT_EQ((std::vector<uint32_t>{0xFFFF, 0xFFFF, 0}), DeviceModeQuery());

    OpenDone();
    using Command = std::pair<uint32_t, std::vector<uint32_t>>;
    EXPECT_EQ((std::vector<Command>{{1, {5, 2}}}), SarCommands());
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{5, 2}), modem_.SarProfile());
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{2, 5, 0}}), DeviceModeIndications());
    EXPECT_EQ((std::vector<uint32_t>{2, 5, 0}), DeviceModeQuery());
}

TEST_F(SarFlowTest, AtAnOpenWithoutAReportTheModemIsAskedAndSetOnlyWhenItDiffers)
{
    struct Case {
        const char* what;
        uint32_t modem_index;
        bool set;
    } cases[] = {{"the modem holds the platform's index", 9, false}, {"the modem holds another", 3, true}};
    peer_.SetModeData({1, 0, 0, 9});
    ASSERT_EQ(STATUS_SUCCESS, peer_.Plug());
    Start();
    OpenDone(); // takes the registration's report
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index is set on modem_ directly with id 0x7000, out of the library's sight, so that
        // the modem either agrees with the platform's 9 or holds 3.
        std::vector<uint8_t> index(8, 0);
        index[0] = static_cast<uint8_t>(c.modem_index);
        modem_.Handle(mbim::BuildCommand(0x7000, kSar, 4, mbim::kSet, index));
        // A CLOSE_DONE followed by OpenDone reopens the function, and each reopen first sends a
        // query (type 0).
        ASSERT_EQ(0, ModemMessage(devsrv::Done(kCloseDone), TransportRouteBoth));
        Pump();
        size_t before = SarCommands().size();
        OpenDone();
        auto sent = SarCommands();
        ASSERT_EQ(before + (c.set ? 2 : 1), sent.size());
        EXPECT_EQ(0u, sent[before].first) << "a query";
        // Either way the modem ends holding index 9; only the differing case adds the set {9, 1}.
        EXPECT_EQ(9u, modem_.SarProfile().first);
        if (c.set) {
            EXPECT_EQ((std::vector<uint32_t>{9, 1}), sent[before + 1].second);
        }
    }
}

TEST_F(SarFlowTest, AModeChangeWhileOpenReachesModemAndHostAndARemovalSetsZero)
{
    ASSERT_EQ(STATUS_SUCCESS, peer_.Plug());
    Start();
    OpenDone();
    // Forgetting the records leaves only the indication of the change that follows.
    coretest::ForgetRecords();
    // Mode 3 with 0x107 gives the profile (7, 3) and the indication {3, 7, 0}.
    peer_.SetModeData({3, 0, 0, 0x107});
    Pump();
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{7, 3}), modem_.SarProfile());
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{3, 7, 0}}), DeviceModeIndications());

    // Removing the peer sets the profile to (0, 0) and sends an all-zero indication.
    ASSERT_EQ(STATUS_SUCCESS, peer_.Unplug());
    Pump();
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{0, 0}), modem_.SarProfile());
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), DeviceModeIndications().back());
}

TEST_F(SarFlowTest, HostSarRequestsAreAnsweredByTheModem)
{
    Start();
    OpenDone();
    // The 8 bytes are the words 6 and 1, sent as a set, so the modem holds (6, 1).
    std::vector<uint8_t> set = {6, 0, 0, 0, 1, 0, 0, 0};
    coretest::CompleteCall call = Ask(22, 4, 1, set);
    EXPECT_EQ(RIL_E_SUCCESS, call.error);
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{6, 1}), modem_.SarProfile());
    EXPECT_TRUE(DeviceModeIndications().empty()) << "a host set is not indicated";

    call = Ask(22, 4);
    EXPECT_EQ(RIL_E_SUCCESS, call.error);
    EXPECT_EQ(set, call.response) << "the modem's record unchanged";

    // With this script a set fails with RIL_E_GENERIC_FAILURE and the single word 28 as its
    // response.
    modem_.SetScript(kSar, 4, {28, {}, 0, false, 1});
    call = Ask(22, 4, 1, set);
    EXPECT_EQ(RIL_E_GENERIC_FAILURE, call.error);
    EXPECT_EQ((std::vector<uint32_t>{28}), Words(call.response));
    modem_.SetScript(kSar, 4, {0, {}, 0, false, 1});
    call = Ask(22, 4, 1, set);
    EXPECT_EQ((std::vector<uint32_t>{0}), Words(call.response)) << "the front answers it with status 2";
}

TEST_F(SarFlowTest, TheRegisteredNetworkSetsTheRegulatoryModeAndNoActiveSlotReturnsItToFcc)
{
    ASSERT_EQ(STATUS_SUCCESS, peer_.Plug());
    Start();
    OpenDone();
    // MCC 302 maps through the region table to the regulatory mode the peer records as 2; a second
    // network with the same MCC sets nothing new.
    modem_.SetNetwork(3, u"302720");
    Pump();
    EXPECT_EQ((std::vector<uint32_t>{2}), peer_.RegulatoryModes());
    modem_.SetNetwork(3, u"302610");
    Pump();
    EXPECT_EQ(1u, peer_.RegulatoryModes().size()) << "the same MCC again";

    // These two slot states leave no active slot, which returns the mode to 0; after that, the
    // same MCC 302 sets 2 again.
    modem_.SetSlotState(0, 1);
    modem_.SetSlotState(1, 3);
    Pump();
    EXPECT_EQ((std::vector<uint32_t>{2, 0}), peer_.RegulatoryModes());
    modem_.SetNetwork(3, u"302720");
    Pump();
    EXPECT_EQ((std::vector<uint32_t>{2, 0, 2}), peer_.RegulatoryModes()) << "the same MCC after the return to FCC";
}

} // namespace
