// The library's feature handling end to end: the host's commands through the bridge double, the real
// front and RIL core, the handlers' own commands answered by the simulated modem's MBIM function (the
// responder of the modem's MBIM channel, called directly), and its answers announced back as the bridge
// does: answers to the library's commands as modem messages for the library (kind 6), answers and
// indications the host also gets as copies (kind 7). Which road a command takes is the miniport's
// routing: here each test says it, with and without the version downgrade setting.
#include "apn_file.h"
#include "async_ril.h"
#include "bridge_double.h"
#include "device_services_list.h"
#include "ihvframework.h"
#include "ihvrilapi.h"
#include "mbim_wire.h"
#include "mbimcore_db.h"
#include "memutil.h"
#include "ril_core_handlers_mdm.h"
#include "ril_ctxt.h"
#include "trace_capture.h"

#include "sim/mbim/mbim.h"
#include "sim/modem/mbim_function.h"
#include "wwan_guids.h"

#include <host/host.h>
#include <host/registry.h>
#include <host/trace.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using devsrv::Build;
using devsrv::Get;
using devsrv::Put;
using sim::modem::MbimFunction;

constexpr uint32_t kMaxTransfer = 0x1000;
constexpr uint32_t kQuery = 0, kSet = 1;
constexpr uint32_t kOpenDone = 0x80000001, kCloseDone = 0x80000002;
const std::u16string kAkapKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters";

sim::mbim::Uuid Wire(const GUID& service)
{
    return sim::mbim::Uuid::FromGuid(service);
}

void Settle()
{
    host::ClockAdvance(0);
}

// The SIM the modem function reports in SUBSCRIBER_READY_STATUS.
constexpr char16_t kModemIccid[] = u"89001012345678901234";

class FeatureHandlersTest : public tracetest::TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        ringSize_ = host::TraceRingSize();
        host::TraceSetRingSize(1 << 16);
        host::RegistryClear();
        baseline_ = memutil_live_blocks();
        Load();
    }
    void TearDown() override
    {
        Unload();
        memutil_inject_failure(-1);
        EXPECT_EQ(memutil_live_blocks(), baseline_) << "blocks leaked";
        host::RegistryClear();
        host::TraceSetRingSize(ringSize_);
        TraceTest::TearDown();
    }

    // The bridge loads the library, registers its callbacks and opens it; the library itself forgets
    // what the previous load's modem left.
    void Load()
    {
        DllMain(reinterpret_cast<HMODULE>(0x3000), DLL_PROCESS_ATTACH, nullptr);
        coretest::ResetAndRegisterBridge();
        pumped_ = seen_ = 0;
        ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
        ASSERT_EQ(MBIMRIL_Init(0), 1u);
        session_ = MBIMRIL_Open(1, 0, 0, nullptr);
        ASSERT_NE(session_, 0u);
        Settle();
    }
    void Unload()
    {
        EXPECT_EQ(MBIMRIL_Close(session_, 0), 1u);
        MBIMRIL_DeInit(0);
        Settle();
        EXPECT_FALSE(mdmril_worker_alive());
        DllMain(reinterpret_cast<HMODULE>(0x3000), DLL_PROCESS_DETACH, nullptr);
        memset(g_CallbackRecord, 0, sizeof(g_CallbackRecord));
    }

    // The library's commands go to the modem; every fragment it answers with comes back to the library
    // alone (its TransactionId lies above the host's), until nothing more is sent.
    void Pump()
    {
        Settle();
        while (pumped_ < coretest::TheBridge().toModem.size()) {
            const Bytes command = coretest::TheBridge().toModem[pumped_++].bytes;
            for (const Bytes& fragment : modem_.Handle(command))
                ASSERT_EQ(0, coretest::ModemMessage(fragment));
            Settle();
        }
    }

    // What the host got since the last look, one message per write.
    std::vector<Bytes> HostGot()
    {
        std::vector<Bytes> got;
        for (; seen_ < coretest::TheBridge().toHost.size(); ++seen_)
            got.push_back(coretest::TheBridge().toHost[seen_].bytes);
        return got;
    }

    static mbimwire::Answer Joined(const std::vector<Bytes>& fragments)
    {
        return mbimwire::Join(fragments, MBIM_COMMAND_HEADER_SIZE, kMaxTransfer);
    }

    // Route 1: the host's command reaches the library only; its answer comes from the library.
    mbimwire::Answer ThroughLibrary(const GUID& service, uint32_t cid, uint32_t type, const Bytes& payload = {})
    {
        EXPECT_EQ(0, coretest::HostCommand(mbimwire::Command(++hostId_, service, cid, type, payload)[0]));
        Pump();
        return Joined(HostGot());
    }

    // Route 2: the host's message goes to the modem and, as a copy, to the library; the modem's answers
    // go to the host and, as copies, to the library. The host's answer as the modem gave it.
    std::vector<Bytes> ThroughModem(const Bytes& message)
    {
        std::vector<Bytes> answers = modem_.Handle(message);
        EXPECT_EQ(0, coretest::HostCommand(message, TransportRouteBoth));
        Settle();
        for (const Bytes& fragment : answers)
            EXPECT_EQ(0, coretest::ModemMessage(fragment, TransportRouteBoth));
        Settle();
        return answers;
    }
    mbimwire::Answer ThroughModem(const GUID& service, uint32_t cid, uint32_t type, const Bytes& payload = {})
    {
        return Joined(ThroughModem(mbimwire::Command(++hostId_, service, cid, type, payload)[0]));
    }

    void Open()
    {
        std::vector<Bytes> done = ThroughModem(mbimwire::Open(++hostId_, kMaxTransfer));
        ASSERT_EQ(1u, done.size());
        ASSERT_EQ(kOpenDone, Get(done[0], 0));
        ASSERT_EQ(0u, Get(done[0], 12));
        // At the session's first OPEN_DONE the SAR service sends the modem the device-mode report it
        // buffered since the start (all zero: there is no device-mode driver here), or asks for the
        // modem's SAR index when none waits; the modem's acceptance of a set is indicated to the host.
        Pump();
        Bytes oem_service(16);
        mbim_uuid_to_wire(MBIM_REVAD_OEM_CUST_SERVICE, oem_service.data());
        for (const Bytes& message : HostGot()) {
            mbimwire::Answer indication = mbimwire::Join({message}, MBIM_INDICATION_HEADER_SIZE, kMaxTransfer);
            EXPECT_EQ("", indication.error);
            EXPECT_EQ(MBIM_INDICATE_STATUS_MSG, indication.type);
            EXPECT_EQ(MBIM_CID_OEM_DEVICEMODE, indication.cid);
            EXPECT_EQ(oem_service, Bytes(indication.service, indication.service + 16));
            EXPECT_EQ(Bytes(12, 0), indication.payload);
        }
    }
    void Close()
    {
        std::vector<Bytes> done = ThroughModem(mbimwire::Message(MBIM_CLOSE_MSG, ++hostId_));
        ASSERT_EQ(1u, done.size());
        ASSERT_EQ(kCloseDone, Get(done[0], 0));
    }

    // The commands of `cid` the modem took.
    std::vector<Bytes> ModemTook(const GUID& service, uint32_t cid)
    {
        std::vector<Bytes> took;
        for (const Bytes& command : modem_.Commands()) {
            if (IsEqualGUID(mbim_uuid_from_wire(command.data() + MBIM_DEVICE_SERVICE_ID), service) && Get(command, MBIM_CID) == cid)
                took.push_back(command);
        }
        return took;
    }

    static bool AnyContextInUse()
    {
        for (int id = 2; id < RIL_CTXT_ENTRIES; ++id)
            if (rilreq_state_info[id].entry_in_use)
                return true;
        return false;
    }

    MbimFunction modem_;
    uint32_t session_ = 0;
    uint32_t hostId_ = 0;
    size_t pumped_ = 0, seen_ = 0;
    long baseline_ = 0;
    size_t ringSize_ = 0;
};

// The modem's list, the host's with the package's services, CID 3 of the OEM service and, under
// DisableAKAP (read at the first OPEN_DONE), without the AUTH service's CID 2.
TEST_F(FeatureHandlersTest, DeviceServicesAreTheModemsListWithThePackagesServices)
{
    const std::vector<devsrv::Service> modem_list = {
        {MBIM_UUID_BASIC_CONNECT, {1, 2, 3}}, {MBIM_UUID_AUTH, {1, 2, 3}}, {MBIM_REVAD_OEM_CUST_SERVICE, {50}}};
    modem_.SetScript(Wire(MBIM_UUID_BASIC_CONNECT), MBIM_CID_DEVICE_SERVICES, {0, Build(modem_list)});
    const std::vector<devsrv::Service> added = {{MBIM_MODEM_VENDOR_SERVICE, {1, 2, 3, 4, 7, 8, 9}},
                                                {MBIM_COM_PLUG_SERVICE, {1}},
                                                {MBIM_COM_PERSIST_SERVICE, {1}}};
    auto expected = [&](std::vector<uint32_t> auth) {
        std::vector<devsrv::Service> list = {{MBIM_UUID_BASIC_CONNECT, {1, 2, 3}},
                                             {MBIM_UUID_AUTH, auth},
                                             {MBIM_REVAD_OEM_CUST_SERVICE, {50, 3}}};
        list.insert(list.end(), added.begin(), added.end());
        return Build(list);
    };

    struct Case {
        const char* what;
        std::optional<DWORD> disable_akap;
        std::vector<uint32_t> auth;
    } cases[] = {
        {"no setting", std::nullopt, {1, 2, 3}},
        {"DisableAKAP 0", 0, {1, 2, 3}},
        {"DisableAKAP 1", 1, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unload();
        host::RegistryClear();
        if (c.disable_akap) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", *c.disable_akap));
        }
        Load();
        Open();
        mbimwire::Answer answer = ThroughLibrary(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_SERVICES, kQuery);
        EXPECT_EQ("", answer.error);
        EXPECT_EQ(hostId_, answer.transaction_id);
        EXPECT_EQ(0u, answer.status);
        EXPECT_EQ(expected(c.auth), answer.payload);
    }

    // One query per host request, under the library's context id.
    std::vector<Bytes> took = ModemTook(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_SERVICES);
    ASSERT_EQ(3u, took.size());
    for (const Bytes& command : took) {
        EXPECT_EQ(48u, command.size());
        EXPECT_EQ(0u, Get(command, MBIM_COMMAND_TYPE));
        uint32_t tid = Get(command, MBIM_TRANSACTION_ID);
        EXPECT_TRUE(tid >= 2 && tid <= 255) << tid;
    }
    EXPECT_FALSE(AnyContextInUse());
}

// Version downgrade set: VERSION and DEVICE_CAPS are the library's, which caps and forces them. Not set:
// they go to the modem, the host gets its own answers and the library only learns from the copies.
TEST_F(FeatureHandlersTest, VersionAndCapsWithAndWithoutTheDowngrade)
{
    modem_.SetExtendedVersion(0x0400);
    modem_.SetDataClass(0x3C);
    Open();
    const Bytes host_version = {0x00, 0x01, 0x00, 0x04};

    mbimwire::Answer version = ThroughLibrary(MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_VERSION, kQuery, host_version);
    EXPECT_EQ(0u, version.status);
    EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x03}), version.payload);
    EXPECT_EQ(std::make_pair(uint16_t(0x0100), uint16_t(0x0300)), modem_.VersionReceived()) << "capped on the way";
    EXPECT_EQ(3, getMbimExtNegotiatedCidVersion());
    mbimwire::Answer caps = ThroughLibrary(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_CAPS, kQuery);
    EXPECT_EQ(0u, caps.status);
    ASSERT_GE(caps.payload.size(), 20u);
    EXPECT_EQ(0x800000FCu, Get(caps.payload, 16));
    // The modem speaks release 3 now: the ICCID comes with SUBSCRIBER_READY_STATUS's later layout.
    ThroughModem(MBIM_UUID_BASIC_CONNECT, MBIM_CID_SUBSCRIBER_READY_STATUS, kQuery);
    EXPECT_EQ(kModemIccid, std::u16string(reinterpret_cast<const char16_t*>(sim_slot_info[0].iccid)));

    version = ThroughModem(MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_VERSION, kQuery, host_version);
    EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x04}), version.payload) << "the modem's own";
    EXPECT_EQ(4, getMbimExtNegotiatedCidVersion()) << "learnt uncapped from the copy";
    caps = ThroughModem(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_CAPS, kQuery);
    ASSERT_GE(caps.payload.size(), 20u);
    EXPECT_EQ(0x3Cu, Get(caps.payload, 16));
    EXPECT_STREQ("SIMMODEM_FW 1.0.0", mdm_firmware_info);
    EXPECT_TRUE(HostGot().empty()) << "the library answers none of the copies";
    EXPECT_FALSE(AnyContextInUse());
}

// The OEM service's base stations request becomes the extensions' BASE_STATIONS_INFO query with the
// host's payload, and the modem's record reaches the host unchanged.
TEST_F(FeatureHandlersTest, BaseStationsAreTheModemsRecord)
{
    Open();
    const Bytes payload = {1, 0, 0, 0, 2, 0, 0, 0};
    mbimwire::Answer answer = ThroughLibrary(MBIM_REVAD_OEM_CUST_SERVICE, 50, kQuery, payload);
    std::vector<Bytes> took = ModemTook(MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_BASE_STATIONS_INFO);
    ASSERT_EQ(1u, took.size());
    EXPECT_EQ(0u, Get(took[0], MBIM_COMMAND_TYPE));
    EXPECT_EQ(payload, Bytes(took[0].begin() + MBIM_COMMAND_HEADER_SIZE, took[0].end()));

    Bytes record = modem_.Handle(mbimwire::Command(++hostId_, MBIM_UUID_MS_BASIC_CONNECT_EXT,
                                                   MBIM_CID_MS_BASE_STATIONS_INFO, kQuery, payload)[0])[0];
    EXPECT_EQ("", answer.error);
    EXPECT_EQ(0u, answer.status);
    EXPECT_EQ(Bytes(record.begin() + MBIM_COMMAND_HEADER_SIZE, record.end()), answer.payload);
    EXPECT_FALSE(AnyContextInUse());
}

// With the SIM and the home network learnt from the session, an LTE attach set whose home APN is empty
// takes the file's contexts; a file without the SIM leaves the host's set as it was.
TEST_F(FeatureHandlersTest, TheApnFileOverridesTheHostsAttachConfiguration)
{
    apntest::CurrentDirectory directory;
    modem_.SetHomeProvider(u"310260");
    Open();
    ThroughModem(MBIM_UUID_BASIC_CONNECT, MBIM_CID_SUBSCRIBER_READY_STATUS, kQuery);
    ThroughModem(MBIM_UUID_BASIC_CONNECT, MBIM_CID_HOME_PROVIDER, kQuery);
    ASSERT_STREQ("310260", home_plmn);
    const Bytes set = apntest::LteSet(0, {"", "roam", "other"});

    struct Case {
        const char* what;
        std::string entry_attributes;
        bool overridden;
    } cases[] = {
        {"the SIM's range", "Low=\"89001012345678901230\" High=\"89001012345678901239\"", true},
        {"the home network", "Low=\"\" High=\"\" MccMnc=\"310260\"", true},
        {"neither", "Low=\"\" High=\"\" MccMnc=\"310410\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        directory.Write(apntest::Document(apntest::Entry(c.entry_attributes, "file")));
        mbimwire::Answer answer = ThroughLibrary(MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_LTE_ATTACH_CONFIG, kSet, set);
        EXPECT_EQ("", answer.error);
        EXPECT_EQ(0u, answer.status);
        Bytes stored = modem_.LteAttachConfigSet();
        if (!c.overridden) {
            EXPECT_EQ(set, stored);
            continue;
        }
        Bytes expected = apntest::OverridePayload(kModemIccid, "310260");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, stored);
    }
    EXPECT_FALSE(AnyContextInUse());
}

// The session as the library follows it: OPEN_DONE and CLOSE_DONE, DisableAKAP read once per load, the
// slot states from SLOT_INFO_STATUS copies, and the modem's LTE attach configuration indication passed
// to the host.
TEST_F(FeatureHandlersTest, TheSessionFeedsTheModemStateAndIndicationsReachTheHost)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 1));
    Open();
    EXPECT_EQ(1u, g_MbimCoreDb.mbim_open_done.load());
    EXPECT_EQ(1u, akap_disable_action);
    Close();
    EXPECT_EQ(0u, g_MbimCoreDb.mbim_open_done.load());
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 0));
    Open();
    EXPECT_EQ(1u, g_MbimCoreDb.mbim_open_done.load());
    EXPECT_EQ(1u, akap_disable_action) << "read once per load";
    // Without a device-mode driver the SAR service still runs: the start's all-zero report went out as
    // a set at the first session, the second session found nothing buffered and asked.
    std::vector<Bytes> sar = ModemTook(MBIM_REVAD_5G_TOOLS_SERVICE, 4);
    ASSERT_EQ(2u, sar.size());
    EXPECT_EQ(kSet, Get(sar[0], MBIM_COMMAND_TYPE));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0}), Bytes(sar[0].begin() + MBIM_COMMAND_HEADER_SIZE, sar[0].end()));
    EXPECT_EQ(kQuery, Get(sar[1], MBIM_COMMAND_TYPE));

    for (const Bytes& fragment : modem_.Indicate(Wire(MBIM_UUID_MS_BASIC_CONNECT_EXT), MBIM_CID_MS_SLOT_INFO_STATUS,
                                                 Bytes{1, 0, 0, 0, 4, 0, 0, 0}))
        ASSERT_EQ(0, coretest::ModemMessage(fragment, TransportRouteBoth));
    Settle();
    EXPECT_EQ(4u, sim_slot_info[1].slot_state);

    ThroughModem(MBIM_UUID_BASIC_CONNECT, MBIM_CID_SUBSCRIBER_READY_STATUS, kQuery);
    ThroughLibrary(MBIM_UUID_MS_BASIC_CONNECT_EXT, MBIM_CID_MS_LTE_ATTACH_CONFIG, kSet, apntest::LteSet(0, {"a", "b", "c"}));
    HostGot();
    for (const Bytes& fragment : modem_.IndicateLteAttachConfig())
        ASSERT_EQ(0, coretest::ModemMessage(fragment));
    Settle();
    std::vector<Bytes> got = HostGot();
    mbimwire::Answer indication = mbimwire::Join(got, MBIM_INDICATION_HEADER_SIZE, kMaxTransfer);
    EXPECT_EQ("", indication.error);
    EXPECT_EQ(MBIM_INDICATE_STATUS_MSG, indication.type);
    EXPECT_EQ(MBIM_CID_MS_LTE_ATTACH_CONFIG, indication.cid);
    Bytes service(16);
    mbim_uuid_to_wire(MBIM_UUID_MS_BASIC_CONNECT_EXT, service.data());
    EXPECT_EQ(service, Bytes(indication.service, indication.service + 16));
    Bytes query = modem_.Handle(mbimwire::Command(++hostId_, MBIM_UUID_MS_BASIC_CONNECT_EXT, 3, kQuery, {})[0])[0];
    EXPECT_EQ(Bytes(query.begin() + 48, query.end()), indication.payload) << "the modem's bytes";
}

// While modem I/O sleeps the library's command is parked and nothing completes; after the awake event
// it goes out and its answer completes the host's request.
TEST_F(FeatureHandlersTest, AsleepTheCommandWaitsForTheWake)
{
    Open();
    ASSERT_EQ(0, coretest::PowerEvent(false));
    Settle();
    EXPECT_EQ(0, coretest::HostCommand(mbimwire::Command(++hostId_, MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_CAPS,
                                                         kQuery, {})[0]));
    Pump();
    EXPECT_TRUE(ModemTook(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_CAPS).empty());
    EXPECT_TRUE(HostGot().empty());

    ASSERT_EQ(0, coretest::PowerEvent(true));
    Pump();
    EXPECT_EQ(1u, ModemTook(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_CAPS).size());
    mbimwire::Answer answer = Joined(HostGot());
    EXPECT_EQ("", answer.error);
    EXPECT_EQ(hostId_, answer.transaction_id);
    EXPECT_EQ(0u, answer.status);
    EXPECT_FALSE(AnyContextInUse());
}

// Answers the library cannot use fail the host's request with status 2 and free the context; a list
// whose reference list it cannot read reaches the host as the modem sent it, one whose elements it
// cannot copy gets the steps that can run.
TEST_F(FeatureHandlersTest, BrokenAnswersFailTheRequestOrPassUnchanged)
{
    using Kind = MbimFunction::Breakage::Kind;
    Open();
    const Bytes list = Build({{MBIM_UUID_BASIC_CONNECT, {1}}});
    Bytes hostile = list;
    Put(hostile, 0, 0x20000000);
    Bytes pair_outside = list;
    Put(pair_outside, 12, 400);
    // Only the pairs are added: no element can be copied, and the new ones would lie behind it.
    Bytes pairs_only(40);
    const uint32_t header[] = {4, 16, 40, 400, 440, 56, 496, 32, 528, 32};
    for (size_t i = 0; i < std::size(header); ++i)
        Put(pairs_only, 4 * i, header[i]);
    struct Case {
        const char* what;
        std::optional<MbimFunction::Breakage> breakage;
        MbimFunction::Script script;
        uint32_t status;
        Bytes payload;
    } cases[] = {
        {"a function error", MbimFunction::Breakage{Kind::FunctionError, 2, {}, 1}, {}, 2, {}},
        {"several fragments", MbimFunction::Breakage{Kind::Fragments, 64, list, 1}, {}, 2, {}},
        {"a cut header", MbimFunction::Breakage{Kind::ShortHeader, 0, list, 1}, {}, 2, {}},
        {"a failure status", std::nullopt, {28, {}}, 2, {}},
        {"DeviceServicesCount 0x20000000", std::nullopt, {0, hostile}, 0, hostile},
        {"a pair outside the list", std::nullopt, {0, pair_outside}, 0, pairs_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modem_.ClearScripts();
        if (c.breakage)
            modem_.SetBreakage(Wire(MBIM_UUID_BASIC_CONNECT), MBIM_CID_DEVICE_SERVICES, *c.breakage);
        else
            modem_.SetScript(Wire(MBIM_UUID_BASIC_CONNECT), MBIM_CID_DEVICE_SERVICES, c.script);
        mbimwire::Answer answer = ThroughLibrary(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_SERVICES, kQuery);
        EXPECT_EQ("", answer.error);
        EXPECT_EQ(hostId_, answer.transaction_id);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.payload, answer.payload);
        EXPECT_FALSE(AnyContextInUse());
    }
}

// A command the modem never answers holds its context until the library closes: the close answers the
// host's request with status 2 and frees the context with its record.
TEST_F(FeatureHandlersTest, ACommandTheModemNeverAnswersFailsAtTheClose)
{
    Open();
    MbimFunction::Script silent;
    silent.silent = true;
    modem_.SetScript(Wire(MBIM_UUID_BASIC_CONNECT), MBIM_CID_DEVICE_SERVICES, silent);
    EXPECT_EQ(0, coretest::HostCommand(mbimwire::Command(++hostId_, MBIM_UUID_BASIC_CONNECT,
                                                         MBIM_CID_DEVICE_SERVICES, kQuery, {})[0]));
    Pump();
    EXPECT_TRUE(HostGot().empty());
    ASSERT_EQ(1u, ModemTook(MBIM_UUID_BASIC_CONNECT, MBIM_CID_DEVICE_SERVICES).size());
    ASSERT_TRUE(AnyContextInUse());

    EXPECT_EQ(MBIMRIL_Close(session_, 0), 1u);
    mbimwire::Answer answer = Joined(HostGot());
    EXPECT_EQ("", answer.error);
    EXPECT_EQ(hostId_, answer.transaction_id);
    EXPECT_EQ(2u, answer.status);
    EXPECT_FALSE(AnyContextInUse());
    size_t traced = 0;
    for (const std::string& line : tracetest::Texts())
        traced += line.find("still waiting for the modem (cmd 4), completed as failed") != std::string::npos;
    EXPECT_EQ(1u, traced);
}

} // namespace
