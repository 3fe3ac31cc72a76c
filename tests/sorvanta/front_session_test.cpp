// A session through the exports as the bridge driver drives it: the library entry, version, handle,
// callbacks and open, then host messages through the bridge double's event records and the real RIL
// core's worker to the endpoint, and answers back at the bridge double.
#include "async_ril.h"
#include "bridge_double.h"
#include "ihvframework.h"
#include "ihvrilapi.h"
#include "mbim_wire.h"
#include "mbimcore_db.h"
#include "mbimservices.h"
#include "memutil.h"
#include "modem_driver.h"
#include "session_scenarios.h"
#include "trace_capture.h"

#include <host/host.h>
#include <host/trace.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using sessiontest::AnsweredIds;
using sessiontest::Host;
using sessiontest::OpenFromHost;
using sessiontest::Settle;

class SessionTest : public tracetest::TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        ringSize_ = host::TraceRingSize();
        host::TraceSetRingSize(1 << 16);
        baseline_ = memutil_live_blocks();
        DllMain(reinterpret_cast<HMODULE>(0x3000), DLL_PROCESS_ATTACH, nullptr);
        coretest::ResetAndRegisterBridge();
        ASSERT_EQ(MBIMRIL_Version(1, 1), 1u);
        ASSERT_EQ(MBIMRIL_Init(0), 1u);
        session_ = MBIMRIL_Open(1, 0, 0, nullptr);
        ASSERT_EQ(session_, 1u + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_pRilApiState)));
        Settle();
    }
    void TearDown() override
    {
        if (session_ != 0) {
            EXPECT_EQ(MBIMRIL_Close(session_, 0), 1);
        }
        MBIMRIL_DeInit(0);
        Settle();
        EXPECT_FALSE(mdmril_worker_alive());
        DllMain(reinterpret_cast<HMODULE>(0x3000), DLL_PROCESS_DETACH, nullptr);
        memset(g_CallbackRecord, 0, sizeof(g_CallbackRecord));
        memutil_inject_failure(-1);
        EXPECT_EQ(memutil_live_blocks(), baseline_) << "blocks leaked";
        host::TraceSetRingSize(ringSize_);
        TraceTest::TearDown();
    }

    static MbimServices* Endpoint()
    {
        std::shared_ptr<IhvServices> endpoint;
        g_pRilApiState->Framework->RetrieveServicesEndpoint(1, IHV_SERVICE_TYPE_MBIM, endpoint);
        return static_cast<MbimServices*>(endpoint.get());
    }

    uint32_t session_ = 0;
    long baseline_ = 0;
    size_t ringSize_ = 0;
};

TEST_F(SessionTest, HostOpenOpensTheEndpointAndCommandsAreAnsweredOnceAtTheBridge)
{
    OpenFromHost(0x1000);
    ASSERT_NE(Endpoint(), nullptr);
    EXPECT_EQ(Endpoint()->opened, 1u);
    EXPECT_EQ(Endpoint()->max_control_transfer, 0x1000u);
    EXPECT_TRUE(coretest::TheBridge().toHost.empty()) << "the modem answers the OPEN";
    sessiontest::CommandsAreAnsweredOnce();
    EXPECT_TRUE(Endpoint()->requests.empty());
}

TEST_F(SessionTest, AnswersWhileModemIoSleepsAreParkedAndReplayedInOrder)
{
    coretest::ModemDriver modem(ModemPeerSucceed); // the wake notification does not wake it
    OpenFromHost();
    sessiontest::AnswersParkWhileModemIoSleeps();
    EXPECT_EQ(modem.Unplug(), STATUS_SUCCESS);
}

TEST_F(SessionTest, HostCloseClosesTheEndpointAndLaterIndicationsAreDiscarded)
{
    OpenFromHost();
    Host(mbimwire::Message(MBIM_CLOSE_MSG, 2), TransportRouteBoth);
    EXPECT_EQ(Endpoint()->opened, 0u);
    EXPECT_TRUE(Endpoint()->requests.empty());
    uint8_t data[4] = {1, 2, 3, 4};
    emu_RILCore_UnsolicitedResponse_toCIDFMK(0, 4, 22, data, sizeof(data));
    EXPECT_TRUE(coretest::TheBridge().toHost.empty());
}

// A request the core refuses to take (here: it has stopped) is completed as failed, and the host gets
// that as failure status 2 rather than no answer.
TEST_F(SessionTest, ACommandTheCoreRefusesIsAnsweredWithFailure)
{
    OpenFromHost();
    ASSERT_EQ(MBIMRIL_Close(MBIMRIL_NO_SESSION, 0), 1); // only the core stops
    ASSERT_FALSE(mdmril_worker_alive());
    coretest::TheBridge().toHost.clear();
    std::vector<uint8_t> caps = mbimwire::Command(31, mbimwire::kBasicConnect, 1, 0, {})[0];
    Endpoint()->MbimIoControl(caps.data(), static_cast<uint32_t>(caps.size()));
    std::vector<mbimwire::Answer> answers = sessiontest::Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].transaction_id, 31u);
    EXPECT_EQ(answers[0].status, 2u);
    EXPECT_TRUE(Endpoint()->requests.empty());
}

TEST_F(SessionTest, ReopenAfterCloseWorks)
{
    ASSERT_EQ(MBIMRIL_Close(session_, 0), 1);
    ASSERT_EQ(MBIMRIL_Init(0), 1u);
    session_ = MBIMRIL_Open(1, 0, 0, nullptr);
    ASSERT_NE(session_, 0u);
    Settle();
    OpenFromHost();
    sessiontest::Command(9);
    EXPECT_EQ(AnsweredIds(), std::vector<uint32_t>{9});
}

TEST_F(SessionTest, BridgeThreadsPostWhileTheWorkerServes)
{
    OpenFromHost();
    sessiontest::BridgeThreadsAreServedInOrder();
}

} // namespace
