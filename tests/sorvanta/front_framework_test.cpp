// The endpoint framework, the transport to the bridge, and the exported life cycle with the library
// entry.
#include "async_ril.h"
#include "front_fixture_real.h"
#include "ihvrilapi.h"
#include "mbim_core_misc.h"

#include <host/etw.h>
#include <host/sync.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace realfront;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// True when any captured trace text contains the given text as a substring, so a short text also
// matches every longer line that includes it.
bool Logged(const std::string& text)
{
    std::vector<std::string> texts = tracetest::Texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

} // namespace

using FrameworkTest = FrontTest;

// The fixture's framework has already been destroyed once when the counter is first read. Each
// later DESTROYInstance adds one to the counter. The call made when the counter equals
// IHV_DESTROY_COUNTER_WRAP sets it back to 1. A later GetInstancte builds a new framework with the
// counter at 0 and no groups.
TEST_F(FrameworkTest, DestroyCountsAfterTheFirstAndWrapsAtTenThousand)
{
    // The fixture's endpoint is dropped before the destroy, so TearDown later resets a pointer
    // that is already empty.
    endpoint.reset();
    IhvFramework::DESTROYInstance();
    EXPECT_EQ(IhvFramework::DestroyCounter(), 2u) << "the destructor's own call counts";
    EXPECT_TRUE(Logged("Already DESTroyed 2 times"));
    IhvFramework::DESTROYInstance();
    EXPECT_EQ(IhvFramework::DestroyCounter(), 3u);
    // This stops with the counter exactly at the wrap value, so the single call below is the one
    // that wraps it.
    while (IhvFramework::DestroyCounter() != IHV_DESTROY_COUNTER_WRAP)
        IhvFramework::DESTROYInstance();
    IhvFramework::DESTROYInstance();
    EXPECT_EQ(IhvFramework::DestroyCounter(), 1u);
    // TearDown calls DESTROYInstance again, and it now acts on this fresh instance.
    IhvFramework* fresh = IhvFramework::GetInstancte();
    EXPECT_EQ(IhvFramework::DestroyCounter(), 0u);
    EXPECT_TRUE(fresh->groups.empty());
}

// A lookup returns 0 and the first endpoint whose handle and type both match. It returns 1 when
// nothing matches. A second create for the same handle and type is appended to the group, but
// lookups still find the first one.
TEST_F(FrameworkTest, EndpointsAreFoundByHandleAndTypeAndAReopenKeepsTheFirst)
{
    std::shared_ptr<IhvServices> found;
    EXPECT_EQ(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, found), 0);
    EXPECT_EQ(found, endpoint);
    // Handle 3 has no group, and handle 1 has no RIL-type endpoint, so both lookups miss.
    EXPECT_EQ(framework->RetrieveServicesEndpoint(3, IHV_SERVICE_TYPE_MBIM, found), 1);
    EXPECT_EQ(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_RIL, found), 1);
    // Holding second keeps the group at two entries until the end of the test.
    std::shared_ptr<IhvServices> second = framework->CreateServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM);
    EXPECT_EQ(framework->groups[1].size(), 2u);
    EXPECT_EQ(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, found), 0);
    EXPECT_EQ(found, endpoint);
    EXPECT_EQ(framework->DeleteGroup(1), 0);
    EXPECT_EQ(framework->groups[1].size(), 2u) << "a close keeps the endpoints";
}

// Three ids show the three outcomes. Id 1200 is discarded as a native notification, and 0x10000005
// from stack 1 is discarded for want of a service instance. Id 5 from stack 0 is routed and gives
// exactly one host write.
TEST_F(FrameworkTest, UnsolicitedResponsesAreRoutedOrDropped)
{
    // The endpoint is opened first. The session tests show that a closed endpoint discards
    // indications, so the routed case would otherwise write nothing.
    OpenEndpoint(1);
    std::vector<uint8_t> data = {1, 2, 3, 4};
    struct Case {
        int stack, id, uuid_index;
        size_t writes;
        const char* log;
    } cases[] = {
        {0, 1200, 22, 0, "Discarding Android native notification... id: 1200"},
        {1, 0x10000005, 22, 0, "Discarding Notification - no service instance..."},
        {0, 5, 22, 1, "MBIM notification ID: 5 from STACK: 0"},
    };
    for (const Case& c : cases) {
        // Host writes and trace are cleared for each case, so the count and the log line checked
        // belong to that case alone.
        coretest::TheBridge().toHost.clear();
        Clear();
        // The entry returns 0 whether the response is routed or dropped; only the writes and the
        // trace tell the outcomes apart.
        EXPECT_EQ(emu_RILCore_UnsolicitedResponse_toCIDFMK(c.stack, c.id, c.uuid_index, data.data(), data.size()), 0);
        EXPECT_EQ(HostWrites().size(), c.writes) << c.id;
        EXPECT_TRUE(Logged(c.log)) << c.log;
    }
    EXPECT_FALSE(Logged("RIL notification")) << "id 1200 is dropped before any lookup";
}

// Each completion is rejected with its own log line, and neither reaches the host.
TEST_F(FrameworkTest, CompletionsOfNullOrUnknownTokensAreIgnored)
{
    Complete(nullptr, 0);
    EXPECT_TRUE(Logged("Token is NULL!"));
    int stranger = 0;
    Complete(&stranger, 0); // never handed out: not followed
    EXPECT_TRUE(Logged("Something wrong happened !!!"));
    EXPECT_TRUE(HostWrites().empty());
}

// Adding the same hsimapp twice is not deduplicated: it produces two keys, and the second is one
// more than the first. Each value combines the stack's physical slot with the hsimapp; for slot 2
// and 0xABC the value is 0x02000ABC.
TEST_F(FrameworkTest, SimApplicationMaps)
{
    // The slot of stack 0 is 2 in the scripted radio table.
    framework->AddHsimapp(0xABC, 0, true);
    framework->AddHsimapp(0xABC, 0, true);
    ASSERT_EQ(framework->huiccapps.size(), 2u);
    auto first = framework->huiccapps.begin();
    EXPECT_EQ(std::next(first)->first, first->first + 1);
    EXPECT_EQ(first->second, 0x02000ABCu);
    // The first call maps 0xDEF and adds an entry. The second finds that mapping, returns 1 again
    // and adds nothing.
    EXPECT_EQ(framework->MapHsimappToHuiccapp(0xDEF, 0), 1);
    EXPECT_EQ(framework->MapHsimappToHuiccapp(0xDEF, 0), 1);
    EXPECT_EQ(framework->huiccapps.size(), 3u) << "mapped once";
    // The fixture sets numofexecutors to 1, so stack 1 has no physical slot and the mapping fails
    // with 0.
    EXPECT_EQ(framework->MapHsimappToHuiccapp(0xDEF, 1), 0) << "only stack 0 has a slot";

    // The key list puts an unknown key, 999, between two known ones.
    uint32_t keys[3] = {first->first, 999, std::next(first)->first};
    // The keys are processed in order, and FALSE is returned at the first unknown key. Keys
    // already configured stay configured, and keys after it are never reached.
    EXPECT_EQ(framework->ConfigureHuiccapps(keys, 3, 0), FALSE);
    EXPECT_EQ(framework->IsHuiccappConfigured(keys[0]), 1) << "additions before the bad element stay";
    EXPECT_EQ(framework->IsHuiccappConfigured(keys[2]), 0);
    uint32_t hsimapp = 0, huiccapp = 0;
    int32_t stack = -1;
    // These are the reverse lookups, each returning 1 when found. SetHuiccappFromSimapp gives
    // keys[0], the first of the two duplicate entries for 0xABC.
    EXPECT_EQ(framework->SetHsimappFromHuiccapp(keys[0], &hsimapp), 1);
    EXPECT_EQ(hsimapp, 0xABCu);
    EXPECT_EQ(framework->SetHuiccappFromSimapp(0, 0xABC, &huiccapp), 1);
    EXPECT_EQ(huiccapp, keys[0]);
    EXPECT_EQ(framework->SetStackFromHuiccapp(keys[0], &stack), 1);
    EXPECT_EQ(stack, 0);
    // Removing a key also clears its configured state.
    framework->RemoveHuiccapp(keys[0]);
    EXPECT_EQ(framework->IsHuiccappConfigured(keys[0]), 0);
}

// Every listed operation must trace a "Name++" line first and a "Name--" line last. This includes
// failing calls: stack 1 without a slot, the unknown key 999 and null output pointers.
TEST_F(FrameworkTest, SimApplicationMapOperationsTraceEntryAndExitOnEveryPath)
{
    framework->AddHsimapp(0xABC, 0, true);
    uint32_t key = framework->huiccapps.begin()->first;
    uint32_t value = 0;
    int32_t out = 0, other = 0;
    struct Case {
        std::string name;
        std::function<void()> call;
    } cases[] = {
        {"IhvFramework::GetPhysicalSlot", [&] { framework->GetPhysicalSlot(0, &out); }},
        {"IhvFramework::GetPhysicalSlot", [&] { framework->GetPhysicalSlot(1, &out); }},
        {"IhvFramework::GetStackFromSlot", [&] { framework->GetStackFromSlot(2, &out); }},
        {"IhvFramework::AddHsimapp", [&] { framework->AddHsimapp(0x123, 1, true); }},
        {"IhvFramework::MapHsimappToHuiccapp", [&] { framework->MapHsimappToHuiccapp(0xABC, 0); }},
        {"IhvFramework::MapHuiccappToExecutor", [&] { framework->MapHuiccappToExecutor(key, 0); }},
        {"IhvFramework::RemoveHuiccapp", [&] { framework->RemoveHuiccapp(999); }},
        {"IhvFramework::ConfigureHuiccapps", [&] { framework->ConfigureHuiccapps(&key, 1, 0); }},
        {"IhvFramework::IsHuiccappConfigured", [&] { framework->IsHuiccappConfigured(key); }},
        {"IhvFramework::ConfigureExecutor", [&] { framework->ConfigureExecutor(999, 0, &out, &other); }},
        {"IhvFramework::SetExecutorFromStack", [&] { framework->SetExecutorFromStack(0, nullptr); }},
        {"IhvFramework::SetStackFromExecutor", [&] { framework->SetStackFromExecutor(0, &out); }},
        {"IhvFramework::SetHuiccappFromSimapp", [&] { framework->SetHuiccappFromSimapp(0, 0xABC, &value); }},
        {"IhvFramework::SetHsimappFromHuiccapp", [&] { framework->SetHsimappFromHuiccapp(key, &value); }},
        {"IhvFramework::SetStackFromHuiccapp", [&] { framework->SetStackFromHuiccapp(key, &out); }},
        {"SetRilNotificationExecutor", [&] { SetRilNotificationExecutor(0, nullptr); }},
    };
    for (const Case& c : cases) {
        Clear();
        c.call();
        std::vector<std::string> texts = tracetest::Texts();
        // At least two lines are needed so that the entry line and the exit line are separate
        // lines.
        ASSERT_GE(texts.size(), 2u) << c.name;
        // rfind with position 0 can only match at the start, so the check is a starts-with test.
        EXPECT_EQ(texts.front().rfind(c.name + "++", 0), 0u) << c.name << ": " << texts.front();
        EXPECT_EQ(texts.back().rfind(c.name + "--", 0), 0u) << c.name << ": " << texts.back();
    }
}

// A response send goes out through the writer in g_CallbackRecord[0] and reaches the bridge double
// with context 1, route 1 and subtype 1.
TEST_F(FrameworkTest, HostSendsGoThroughRecordZeroWithTheDescriptor)
{
    std::vector<uint8_t> buffer(100, 0x42);
    EXPECT_NE(Mbim_CIDResponseSend(7, buffer.data(), 100), 0);
    ASSERT_EQ(coretest::TheBridge().toHost.size(), 1u);
    const coretest::Sent& sent = coretest::TheBridge().toHost[0];
    EXPECT_EQ(sent.context, 1);
    EXPECT_EQ(sent.route, 1u);
    EXPECT_EQ(sent.subType, 1u);
    EXPECT_EQ(sent.length, 100u);
    // The length argument is 24 more than the payload: 100 + 24 = 124.
    EXPECT_EQ(sent.lengthArgument, 124);
    EXPECT_EQ(sent.bytes, buffer);

    std::vector<uint8_t> command = coretest::MbimMessage(MBIM_COMMAND_MSG, 12, 0);
    EXPECT_NE(RIL_CIDTransportRequest(0, command.data(), 12, 77), 0);
    ASSERT_EQ(coretest::TheBridge().toModem.size(), 1u);
    // The TransactionId field of the copy that reached the modem holds 77, the value passed as the
    // last argument.
    EXPECT_EQ(mbim_read_u32(coretest::TheBridge().toModem[0].bytes.data(), MBIM_TRANSACTION_ID), 77u);
    EXPECT_EQ(RIL_CIDTransportRequest(0, command.data(), 8, 78), 0) << "no room for the TransactionId";

    // Zeroing the records removes every writer, so both sends below fail with 0.
    memset(g_CallbackRecord, 0, sizeof(g_CallbackRecord));
    EXPECT_EQ(Mbim_CIDNotificationSend(0, buffer.data(), 100), 0) << "no writer registered";
    EXPECT_EQ(RIL_CIDTransportRequest(0, command.data(), 12, 79), 0);
}

// Each entry returns -1 for a null record. With a valid record it still returns -1 here, because
// this fixture starts no RIL core.
TEST_F(FrameworkTest, EventEntriesRefuseMissingRecordsAndReportAStoppedCore)
{
    EventControlData record = coretest::EventRecord(EventKindModemMessage);
    EventControlData asleep = coretest::EventRecord(EventKindModemIoAsleep);
    EXPECT_EQ(MBIM_EventControlInput(0, nullptr), -1);
    EXPECT_EQ(MDMVendor_EventControlInput(0, nullptr), -1);
    EXPECT_EQ(MBIM_EventControlInput(0, &record), -1);
    EXPECT_EQ(MDMVendor_EventControlInput(0, &record), -1);
    EXPECT_EQ(MDMVendor_EventControlInput(1, &asleep), -1);
    EXPECT_EQ(MBIM_SarEventControlInput(0, 4, nullptr, 1), -1);
}

// Only command type 1 with null data is refused at the entry, where it logs the NULL-data line.
// Every other case is passed on to the post, which logs its -1 result.
TEST_F(FrameworkTest, SarEntryRefusesOnlyASetWithoutDataAndPostsTheRest)
{
    uint32_t index = 3;
    struct Case {
        uint8_t command_type;
        const void* data;
        int length;
        bool refused_at_entry;
    } cases[] = {
        {1, nullptr, 4, true},
        {1, &index, -1, false}, // the posting refuses a length it cannot copy
        {0, nullptr, 4, false},
        {2, nullptr, 4, false},
        {2, &index, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.command_type) << " " << c.data << " " << c.length);
        Clear();
        // Every case returns -1, so only the two log lines tell a refusal at the entry from a
        // failed post.
        EXPECT_EQ(MBIM_SarEventControlInput(0, c.length, c.data, c.command_type), -1) << "no core runs";
        EXPECT_EQ(Logged("Rcv SAR data is NULL"), c.refused_at_entry);
        EXPECT_EQ(Logged("return value from MBIMCore_post_sar_eventControlInput = -1"), !c.refused_at_entry);
    }
}

// ---- exported life cycle -------------------------------------------------------------------------

class ExportTest : public tracetest::TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        // The attach creates g_pRilApiState->Framework, as the LibraryEntry test checks, and the
        // bridge is registered after it.
        DllMain(reinterpret_cast<HMODULE>(0x1000), DLL_PROCESS_ATTACH, nullptr);
        coretest::ResetAndRegisterBridge();
    }
    void TearDown() override
    {
        // Callback records are zeroed after the detach so that the next test starts with no
        // callbacks registered.
        DllMain(reinterpret_cast<HMODULE>(0x1000), DLL_PROCESS_DETACH, nullptr);
        memset(g_CallbackRecord, 0, sizeof(g_CallbackRecord));
        TraceTest::TearDown();
    }
};

TEST_F(ExportTest, VersionNegotiation)
{
    struct Case {
        uint32_t min, max, result;
    } cases[] = {{1, 1, 1}, {1, 5, 1}, {2, 5, 0}, {0, 1, 0}, {2, 1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(MBIMRIL_Version(c.min, c.max), c.result) << c.min << "," << c.max;
        // DeInit after every case frees handle 1, so the next case's Init is not refused as
        // already claimed.
        EXPECT_EQ(MBIMRIL_Init(0) != 0, c.result == 1) << "a failed negotiation disables the guarded exports";
        MBIMRIL_DeInit(0);
    }
}

// Modem id 0 gets handle 1 and id 3 gets handle 7. A second claim for id 0, and any claim for id
// 4, return 0.
TEST_F(ExportTest, HandlesAreClaimedOnceAndReleasedByModemId)
{
    ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
    EXPECT_EQ(MBIMRIL_Init(0), 1u);
    EXPECT_EQ(MBIMRIL_Init(0), 0u);
    EXPECT_EQ(MBIMRIL_Init(3), 7u);
    EXPECT_EQ(MBIMRIL_Init(4), 0u);
    MBIMRIL_DeInit(0);
    // Only bit 7, the bit of the handle for modem id 3, is left in ModemBitmap.
    EXPECT_EQ(g_pRilApiState->ModemBitmap, 1u << 7);
    MBIMRIL_DeInit(3);
    EXPECT_EQ(g_pRilApiState->ModemBitmap, 0u);
}

// A null read or write callback, or executor 2, gives -11. The test compares the record array byte
// for byte to show that a refusal writes nothing.
TEST_F(ExportTest, RegistrationRefusesNullPointersAndForeignExecutorsWithoutWriting)
{
    CallbackRecord before[RIL_EXECUTORS];
    memcpy(before, g_CallbackRecord, sizeof(before));
    EXPECT_EQ(MBIM_DriverCallbacksRegister(0, nullptr, coretest::WriteToHost, coretest::Spare), -11);
    EXPECT_EQ(MBIM_MDMVendorCallbacksRegister(0, coretest::ReadVendorMessage, nullptr, coretest::Spare), -11);
    EXPECT_EQ(MBIM_DriverCallbacksRegister(2, coretest::ReadHostRequest, coretest::WriteToHost, coretest::Spare), -11);
    EXPECT_EQ(memcmp(before, g_CallbackRecord, sizeof(before)), 0);
    EXPECT_EQ(MBIM_DriverCallbacksRegister(1, coretest::ReadNothing, coretest::WriteToHost, coretest::Spare), 0);
    EXPECT_EQ(g_CallbackRecord[1].ReadCidRequest, coretest::ReadNothing);
}

TEST_F(ExportTest, OpenAndCloseStartAndStopTheCore)
{
    ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    uint32_t session = MBIMRIL_Open(1, 0, 0, nullptr);
    // The session is the handle, 1, plus the low 32 bits of the g_pRilApiState address.
    EXPECT_EQ(session, 1u + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_pRilApiState)));
    EXPECT_NE(g_pRilApiState->ModemBitmap & 2u, 0u);
    EXPECT_EQ(MBIMRIL_Close(session, 0), 1);
    // After the close, MBIMRIL_CLOSE_BITS are clear, so the next Open fails until Init claims the
    // handle again.
    EXPECT_EQ(g_pRilApiState->ModemBitmap & MBIMRIL_CLOSE_BITS, 0u);
    EXPECT_EQ(MBIMRIL_Open(1, 0, 0, nullptr), 0u) << "the handle must be claimed again";

    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    session = MBIMRIL_Open(1, 0, 0, nullptr);
    ASSERT_NE(session, 0u);
    // A session value that matches nothing still returns 1, because the core is stopped anyway. So
    // does MBIMRIL_NO_SESSION.
    EXPECT_EQ(MBIMRIL_Close(session + 40, 0), 1) << "an unknown session only stops the core";
    EXPECT_TRUE(Logged("Check ModemBitmap & modemHandle failed"));
    EXPECT_EQ(MBIMRIL_Close(MBIMRIL_NO_SESSION, 0), 1);
    MBIMRIL_DeInit(0);
}

// A core that reports no executor, or binds no sender, opens no session and leaves no endpoint.
TEST_F(ExportTest, OpenGivesNoSessionWithoutExecutorsOrASender)
{
    ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    IhvFramework* framework = g_pRilApiState->Framework;
    std::shared_ptr<IhvServices> endpoint;
    // Failing one thread creation stops the core's worker from starting, so Open returns 0. It
    // also leaves no worker and no endpoint behind.
    host::FailNextCreations(host::Creation::Thread, 1);
    EXPECT_EQ(MBIMRIL_Open(1, 0, 0, nullptr), 0u) << "the core's worker could not start";
    // A count of 0 ends the injection before the next attempt.
    host::FailNextCreations(host::Creation::Thread, 0);
    EXPECT_FALSE(mdmril_worker_alive());
    EXPECT_NE(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, endpoint), 0);

    RadioCallbacks* table = framework->s_radio_cb;
    ASSERT_NE(table, nullptr);
    auto send = table->SendRequest;
    // With SendRequest null, InitializeRil returns 0 and Open fails in the same way. The table is
    // restored before cleanup.
    table->SendRequest = nullptr;
    EXPECT_EQ(framework->InitializeRil(nullptr), 0u);
    EXPECT_EQ(MBIMRIL_Open(1, 0, 0, nullptr), 0u);
    table->SendRequest = send;
    EXPECT_NE(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, endpoint), 0);
    // RIL_close and DeInit release the core state and handle 0 that the failed opens left behind.
    RIL_close(0);
    MBIMRIL_DeInit(0);
}

TEST_F(ExportTest, MessagesReachTheEndpointOfTheirExecutorOnlyWhileItsBitIsSet)
{
    ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    std::shared_ptr<IhvServices> created = g_pRilApiState->Framework->CreateServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM);
    auto* endpoint = static_cast<MbimServices*>(created.get());
    RadioCallbacks radio = {};
    radio.SendRequest = RecordStep;
    // The test's table records each step instead of handing it to a core.
    g_pRilApiState->Framework->s_radio_cb = &radio;
    Steps().clear();
    std::vector<uint8_t> open = mbimwire::Open(1, 0x800);
    for (int executor : {1, -1, 31, 32, 1000, -2147483647 - 1})
        MBIM_IOControl(executor, open.data(), static_cast<int>(open.size()));
    EXPECT_EQ(endpoint->opened, 0u);
    MBIM_IOControl(0, open.data(), static_cast<int>(open.size()));
    EXPECT_EQ(endpoint->opened, 1u);
    // The max transfer comes from the OPEN message, which asked for 0x800.
    EXPECT_EQ(endpoint->max_control_transfer, 0x800u);
    MBIMRIL_DeInit(0);
    MBIM_IOControl(0, mbimwire::Message(MBIM_CLOSE_MSG, 2).data(), 12);
    // The CLOSE sent after DeInit is dropped, so opened stays 1.
    EXPECT_EQ(endpoint->opened, 1u) << "dropped: the handle is released";
}

TEST_F(ExportTest, CleanupReleasesTheFrameworkOnlyOnceTheCoreIsStopped)
{
    ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    uint32_t session = MBIMRIL_Open(1, 0, 0, nullptr);
    ASSERT_NE(session, 0u);
    IhvFramework* framework = g_pRilApiState->Framework;
    std::shared_ptr<IhvServices> endpoint;
    // While the core's worker runs, the cleanup only logs and keeps both the framework and the
    // endpoint.
    MBIM_IOControl_Cleanup(1);
    EXPECT_TRUE(Logged("MBIM_IOControl_Cleanup: the RIL core still runs, nothing released"));
    EXPECT_EQ(g_pRilApiState->Framework, framework);
    EXPECT_EQ(framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, endpoint), 0)
        << "the endpoint stays";
    // The reference is released so that the test holds none when the framework is freed below.
    endpoint.reset();

    ASSERT_EQ(MBIMRIL_Close(MBIMRIL_NO_SESSION, 0), 1); // the core stops, the endpoint stays
    ASSERT_FALSE(mdmril_worker_alive());
    MBIM_IOControl_Cleanup(1);
    // Once the core is stopped, the cleanup frees the framework. Init then fails, because its
    // guard needs a framework.
    EXPECT_EQ(g_pRilApiState->Framework, nullptr);
    EXPECT_EQ(MBIMRIL_Init(1), 0u) << "no framework: the guard fails";
}

TEST(LibraryEntry, AttachLogsAtErrorLevelAndDetachRestoresTheHandlerAndProvider)
{
    host::EtwReset();
    // Level 2 passes only error-level lines, so the attach line checked below must be written at
    // error level.
    host::EtwEnableProvider(SORVANTA_TRACE_PROVIDER, 2); // errors only
    _invalid_parameter_handler before = _get_invalid_parameter_handler();
    DllMain(reinterpret_cast<HMODULE>(0x2000), DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(_get_invalid_parameter_handler(), &InvalidParameterHandler);
    EXPECT_THAT(tracetest::Texts(), Contains(HasSubstr("IHVRIL DLL Attach")));
    // A null destination makes strcpy_s call the installed handler, which logs the error line.
    // strcpy_s then still returns EINVAL to its caller.
    EXPECT_EQ(strcpy_s(nullptr, 4, "x"), EINVAL) << "the runtime function returns its error after the log";
    EXPECT_THAT(tracetest::Texts(),
                Contains(HasSubstr("ERROR: Invalid parameter detected in function strcpy_s. File:  Line: 0")));
    EXPECT_NE(g_pRilApiState->Framework, nullptr);
    DllMain(reinterpret_cast<HMODULE>(0x2000), DLL_PROCESS_DETACH, nullptr);
    // The detach restores the handler found before the attach, frees the framework and unregisters
    // the provider.
    EXPECT_EQ(_get_invalid_parameter_handler(), before);
    EXPECT_EQ(g_pRilApiState->Framework, nullptr);
    EXPECT_FALSE(ril_etw_event_enabled(RIL_EVENT_ERROR)) << "the provider is unregistered";
    host::EtwReset();
}

// Thread notices and unknown reasons only log, telling this module's handle from another's.
TEST(LibraryEntry, ThreadNoticesAndUnknownReasonsOnlyLog)
{
    host::EtwReset();
    // Level 5 enables every line, so the entry and exit lines of DllMain are captured as well.
    host::EtwEnableProvider(SORVANTA_TRACE_PROVIDER, 5);
    // 0x2000 is the handle passed to the attach; any other handle is logged as a different module.
    HMODULE self = reinterpret_cast<HMODULE>(0x2000);
    HMODULE other = reinterpret_cast<HMODULE>(0x3000);
    DllMain(self, DLL_PROCESS_ATTACH, nullptr);
    struct Case {
        HMODULE module;
        DWORD reason;
        const char* line;
    } cases[] = {
        {self, DLL_THREAD_ATTACH, "new Thread attach, dll hdl: 2000  "},
        {other, DLL_THREAD_ATTACH, "new Thread attach, diff hdl= 3000  "},
        {self, DLL_THREAD_DETACH, "a Thread exiting, dll hdl 2000  "},
        {other, DLL_THREAD_DETACH, "a Thread exiting, dll hdl= 3000  "},
        {self, 7, "Unknown reason 7  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The trace is reset for each case, so each case's checks see only the lines of its own
        // DllMain call.
        host::EtwReset();
        host::EtwEnableProvider(SORVANTA_TRACE_PROVIDER, 5);
        // Thread notices and the unknown reason 7 all return TRUE and only write log lines.
        EXPECT_EQ(DllMain(c.module, c.reason, nullptr), TRUE);
        EXPECT_THAT(tracetest::Texts(), Contains(HasSubstr(c.line)));
        EXPECT_THAT(tracetest::Texts(), Contains(HasSubstr("DllMain++  Already loaded")));
        EXPECT_THAT(tracetest::Texts(), Contains(HasSubstr("DllMain-- ")));
    }
    // The detach ends the attach made above, so the framework does not outlive the test.
    DllMain(self, DLL_PROCESS_DETACH, nullptr);
    host::EtwReset();
}
