// The MBIM control path and the bridge link on a device bound to MbbCx, with the bridge double below it
// and a stub MBIM port: where host commands and modem messages go, the bridge inputs they become, the
// local COM-function services, the gates, the pull's handling, the transaction-id shift and the
// delivered-id record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <host/alloc_sites.h>
#include <host/host.h>
#include <host/mbb.h>
#include <host/pool.h>
#include <wwan_bridge.h>
#include <wwan_guids.h>

#include "Device.h"
#include "IpcContext.h"
#include "MbimControl.h"
#include "ModemEventActions.h"
#include "device_fixture.h"
#include "doubles/mbim_peers.h"
#include "doubles/modem_event_actions.h"
#include "sim/mbim/mbim.h"
#include "sim/peers/bridge_double.h"

namespace
{

namespace mbim = sim::mbim;
using taluvotest::DeviceTest;

// The bridge double completes writes with this status in the bridge-refused case.
constexpr NTSTATUS kRefused = (NTSTATUS)0xC000000DL;
// This is the completion status expected when the allocation for a message's copy is made to fail.
constexpr NTSTATUS kNoMemory = (NTSTATUS)0xC000009AL;
constexpr ULONG kTestTag = 0x74736574u; // 'test'

// This converts a GUID into the UUID form that the mbim builders write on the wire.
mbim::Uuid Wire(const GUID& g)
{
    return mbim::Uuid::FromGuid(g);
}

// The information buffer defaults to 8 zero bytes.
mbim::Bytes Command(ULONG tid, const GUID& service, ULONG cid, ULONG type, mbim::Bytes info = mbim::Bytes(8, 0))
{
    return mbim::BuildCommand(tid, Wire(service), cid, type, info);
}

// This builds an 8-byte information buffer with the mask at offset 0 and the value at offset 4, as
// the COM plug and persist cases send.
mbim::Bytes Payload(ULONG mask, ULONG value)
{
    mbim::Bytes info(8, 0);
    mbim::WriteU32(info, 0, mask);
    mbim::WriteU32(info, 4, value);
    return info;
}

// A bridge input holds one write seen by the bridge double: its IOCTL code and its whole input
// buffer.
struct BridgeInput {
    ULONG code;
    mbim::Bytes bytes;
};

// What the stub port and the bridge double saw; filled on the senders' threads.
struct Seen {
    // The lock guards all four members. Bridge() and Modem() return copies taken under it.
    std::mutex lock;
    std::vector<mbim::Bytes> modem;
    std::vector<BridgeInput> bridge;
    std::vector<mbim::Bytes> host;
    // When set, StubPortWrite refuses the write and records nothing.
    bool failWrites = false;
};
// This pointer is global because StubPortWrite is installed as a plain function pointer. SetUp
// points it at seen_, and TearDown clears it.
Seen* g_seen;

// The stub records the whole request buffer as one modem message and marks the request successful.
// A refused write leaves the request as it was.
NTSTATUS StubPortWrite(PPORT_REQUEST Request)
{
    std::lock_guard<std::mutex> guard(g_seen->lock);
    if (g_seen->failWrites)
        return STATUS_UNSUCCESSFUL;
    auto* bytes = static_cast<const UCHAR*>(Request->Buffer);
    g_seen->modem.emplace_back(bytes, bytes + Request->Length);
    Request->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

class MbimControlTest : public DeviceTest
{
  protected:
    // The device is bound to MbbCx and has the bridge double as a lower filter. As a result, the
    // device's default I/O target, used as IhvTarget, reaches the double.
    bool WithMbbCx() const override { return true; }
    std::vector<std::u16string> LowerFilters() const override { return {BRIDGE_DOUBLE_SERVICE}; }

    void SetUp() override
    {
        g_seen = &seen_;
        g_bridge = &bridge_;
        doubles::Peers() = doubles::MbimPeers{};
        // Each bridge write of either code is recorded and completed with bridgeStatus_. That
        // status is read when the write arrives, so a case can change it between sends.
        for (ULONG code : {IOCTL_IHV_WRITE_CID_REQUEST, IOCTL_IHV_WRITE_VENDOR_MESSAGE})
            bridge_.Handle(code, [this, code](const sim::peers::BridgeRequest& request) {
                auto* bytes = static_cast<const UCHAR*>(request.input);
                std::lock_guard<std::mutex> guard(seen_.lock);
                seen_.bridge.push_back({code, mbim::Bytes(bytes, bytes + request.inputLength)});
                return sim::peers::BridgeAction{sim::peers::BridgeAction::Complete, bridgeStatus_};
            });
        DeviceTest::SetUp();
        ipc_ = AddIpcContext();
        // Ready state and a finished cold boot let sends pass both gates. Other tests undo one of
        // them to show the gate.
        ipc_->State = IpcModemStateReady;
        ipc_->ColdBootCompleted = IPC_COLD_BOOT_DONE;
        ASSERT_EQ(STATUS_SUCCESS, WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Context()->MbimPortLock));
        ASSERT_EQ(STATUS_SUCCESS, CidTableInit(Context()));
        Context()->IhvTarget = WdfDeviceGetIoTarget(Device());
        port_.FunctionType = IPC_FN_MBIM;
        port_.Device = Device();
        port_.Ops.PostWrite = StubPortWrite;
        // The stub port is listed as the MBIM function and marked connected, so writes to the
        // modem go to StubPortWrite.
        IpcInsertEntryDevice(&port_, &ipc_->SioFunctions, IPC_FN_KIND_SIO);
        port_.State = IPC_FN_STATE_CONNECTED;
        host::MbbHostSide side;
        // Fragments delivered to the host side are collected under the same lock as the other
        // records.
        side.received = [this](std::span<const UCHAR> fragment) {
            std::lock_guard<std::mutex> guard(seen_.lock);
            seen_.host.emplace_back(fragment.begin(), fragment.end());
        };
        ASSERT_EQ(STATUS_SUCCESS, host::MbbConnect(Device(), side));
        // A receive capacity of 2048 bytes is enough for every message here. The short-buffer test
        // lowers it to 64.
        host::MbbSetReceiveCapacity(Device(), 2048);
    }

    void TearDown() override
    {
        // Teardown disconnects the host side and unlists the port before the device goes away,
        // which reverses the order used in SetUp.
        host::MbbDisconnect(Device());
        IpcRemoveEntryDevice(&port_);
        DeviceTest::TearDown();
        g_seen = nullptr;
    }

    NTSTATUS Send(const mbim::Bytes& message, KIRQL irql = PASSIVE_LEVEL)
    {
        NTSTATUS completed = STATUS_PENDING;
        // The completion is stored through a captured reference. If it has not run when MbbSend
        // returns, Send reports STATUS_PENDING.
        EXPECT_EQ(STATUS_SUCCESS, host::MbbSend(Device(), message, irql, [&](NTSTATUS s) { completed = s; }));
        return completed;
    }

    // Waits on the host clock until the host side holds `count` fragments.
    std::vector<mbim::Bytes> HostAfter(size_t count)
    {
        // The wait is at most 1000 steps of 1 ms, since -10000 is a relative delay in 100 ns
        // units. It then quiesces and returns every fragment, so extra deliveries beyond count
        // also show up.
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard<std::mutex> guard(seen_.lock);
                if (seen_.host.size() >= count)
                    break;
            }
            LARGE_INTEGER step;
            step.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        host::Quiesce();
        std::lock_guard<std::mutex> guard(seen_.lock);
        return seen_.host;
    }

    // A modem message as the port leaves it on the modem list, then handled.
    void FromModem(const mbim::Bytes& message)
    {
        WDFMEMORY memory;
        PVOID buffer;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device();
        ASSERT_EQ(STATUS_SUCCESS,
                  WdfMemoryCreate(&attributes, NonPagedPoolNx, kTestTag, MBIM_BRIDGE_BUFFER_SIZE, &memory, &buffer));
        PVOID entryBuffer;
        WDFMEMORY entryMemory;
        // The entry's memory is parented to the message buffer, so WDF deletes both together when
        // the buffer is deleted.
        attributes.ParentObject = memory;
        ASSERT_EQ(STATUS_SUCCESS, WdfMemoryCreate(&attributes, NonPagedPoolNx, kTestTag, sizeof(MBIM_MESSAGE_ENTRY),
                                                  &entryMemory, &entryBuffer));
        memcpy(buffer, message.data(), message.size());
        auto* entry = static_cast<PMBIM_MESSAGE_ENTRY>(entryBuffer);
        entry->Buffer = buffer;
        entry->Length = message.size();
        entry->Memory = memory;
        ExInterlockedInsertTailList(&ipc_->ModemMessages, &entry->Link, &ipc_->ModemMessageLock);
        // The message is queued under the list lock and then handled at once on the test's thread.
        MbimCpReadComplete(&ipc_->ModemMessages, &ipc_->ModemMessageLock, Device());
    }

    std::vector<BridgeInput> Bridge()
    {
        std::lock_guard<std::mutex> guard(seen_.lock);
        return seen_.bridge;
    }
    std::vector<mbim::Bytes> Modem()
    {
        std::lock_guard<std::mutex> guard(seen_.lock);
        return seen_.modem;
    }

    // A bridge input must be exactly the header {route, subType, length, 0}, the message, 8 zero bytes.
    static void ExpectFramed(const BridgeInput& input, ULONG code, ULONG route, ULONG subType,
                             const mbim::Bytes& message)
    {
        EXPECT_EQ(code, input.code);
        // For example, a 20-byte message must give a 44-byte input: a 16-byte header, the message
        // and 8 trailing zeros. The header holds four ULONGs with the length in the third.
        ASSERT_EQ(message.size() + 24, input.bytes.size());
        EXPECT_EQ(route, mbim::ReadU32(input.bytes, 0));
        EXPECT_EQ(subType, mbim::ReadU32(input.bytes, 4));
        EXPECT_EQ(message.size(), mbim::ReadU32(input.bytes, 8));
        EXPECT_EQ(0u, mbim::ReadU32(input.bytes, 12));
        EXPECT_TRUE(std::equal(message.begin(), message.end(), input.bytes.begin() + 16));
        EXPECT_EQ(mbim::Bytes(8, 0), mbim::Bytes(input.bytes.end() - 8, input.bytes.end()));
    }

    sim::peers::BridgeDouble bridge_;
    Seen seen_;
    // This is static so that CidThreadTest's static helpers can reach the fixture's bridge double.
    static inline sim::peers::BridgeDouble* g_bridge = nullptr;
    NTSTATUS bridgeStatus_ = STATUS_SUCCESS;
    PIPC_CONTEXT ipc_ = nullptr;
    // The port is zero-initialised. SetUp fills in only the function type, device, write operation
    // and state.
    IPC_PORT_FUNCTION port_{};
};

TEST_F(MbimControlTest, HostCommandsGoToTheModemTheBridgeOrBoth)
{
    struct Case {
        const char* what;
        const GUID& service;
        ULONG cid;
        bool failWrites;
        bool failCopy; // no memory for the bridge's copy
        NTSTATUS bridgeStatus;
        NTSTATUS completion;
        bool toModem;
        int bridgeRoute; // -1: nothing to the bridge
    };
    const Case cases[] = {
        {"CONNECT: modem, then a copy", MBIM_BASIC_CONNECT_SERVICE, 12, false, false, STATUS_SUCCESS,
         STATUS_SUCCESS, true, 2},
        {"CONNECT refused by the port: no copy", MBIM_BASIC_CONNECT_SERVICE, 12, true, false, STATUS_SUCCESS,
         STATUS_UNSUCCESSFUL, false, -1},
        {"CONNECT without its copy: goes nowhere", MBIM_BASIC_CONNECT_SERVICE, 12, false, true,
         STATUS_SUCCESS, kNoMemory, false, -1},
        {"SAR: bridge only", MBIM_REVAD_5G_TOOLS_SERVICE, 4, false, false, STATUS_SUCCESS, STATUS_SUCCESS,
         false, 1},
        {"SAR refused by the bridge", MBIM_REVAD_5G_TOOLS_SERVICE, 4, false, false, kRefused,
         STATUS_UNSUCCESSFUL, false, 1},
        {"SAR without its copy: goes nowhere", MBIM_REVAD_5G_TOOLS_SERVICE, 4, false, true, STATUS_SUCCESS,
         kNoMemory, false, -1},
        {"unlisted CID: modem only", MBIM_BASIC_CONNECT_SERVICE, 7, false, false, STATUS_SUCCESS,
         STATUS_SUCCESS, true, -1},
    };
    // Ids rise with each case, including the ones that fail, and HighestHostTid must end at the
    // last id sent (7).
    ULONG tid = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_.modem.clear();
        seen_.bridge.clear();
        seen_.failWrites = c.failWrites;
        bridgeStatus_ = c.bridgeStatus;
        // The next single allocation under the host-copy tag fails. The tag is cleared right after
        // the send so that later cases allocate normally.
        if (c.failCopy)
            host::PoolFailTag(MBIM_HOST_COPY_TAG, 1);
        mbim::Bytes message = Command(tid++, c.service, c.cid, mbim::kSet);
        EXPECT_EQ(c.completion, Send(message));
        host::PoolFailTagClear(MBIM_HOST_COPY_TAG);
        ASSERT_EQ(c.toModem ? 1u : 0u, Modem().size());
        if (c.toModem) {
            EXPECT_EQ(message, Modem()[0]);
        }
        ASSERT_EQ(c.bridgeRoute < 0 ? 0u : 1u, Bridge().size());
        if (c.bridgeRoute >= 0) {
            // Host commands reach the bridge with subType 1, whichever route they take.
            ExpectFramed(Bridge()[0], IOCTL_IHV_WRITE_CID_REQUEST, ULONG(c.bridgeRoute), 1, message);
        }
    }
    EXPECT_EQ(tid - 1, Context()->HighestHostTid);
}

// A send above passive level is completed by its work item, or, when none can be had, at once with the
// failure: never left uncompleted, nor counted as still in progress.
TEST_F(MbimControlTest, ADispatchLevelSendIsCompletedByItsWorkItemOrFailsWithoutOne)
{
    mbim::Bytes message = Command(3, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery);
    // The first send's allocation sites are recorded so that the second send can fail the same
    // work-item allocation.
    host::AllocSitesRecord();
    EXPECT_EQ(STATUS_SUCCESS, Send(message, DISPATCH_LEVEL));
    std::vector<host::AllocSite> sites = host::AllocSitesStop();
    ASSERT_EQ(1u, Modem().size());
    EXPECT_EQ(message, Modem()[0]);

    auto workItem = std::find_if(sites.begin(), sites.end(), [](const host::AllocSite& site) {
        return std::string(site.what) == "WDFWORKITEM";
    });
    ASSERT_NE(sites.end(), workItem);
    // Only the recorded work-item site fails. The second send must complete at once with
    // STATUS_INSUFFICIENT_RESOURCES and leave SendsInProgress at 0.
    host::AllocSitesFail(*workItem);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              Send(Command(4, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery), DISPATCH_LEVEL));
    EXPECT_TRUE(host::AllocSiteInjected());
    host::AllocSitesStop();
    EXPECT_EQ(1u, Modem().size());
    EXPECT_EQ(0, Context()->SendsInProgress);
}

TEST_F(MbimControlTest, NothingReachesTheModemOutsideTheReadyState)
{
    // In the crash state both a query and a SET are refused, and neither the modem nor the bridge
    // sees anything.
    ipc_->State = IpcModemStateCrash;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(Command(1, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery)));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(Command(2, MBIM_BASIC_CONNECT_SERVICE, 12, mbim::kSet)));
    EXPECT_TRUE(Modem().empty());
    EXPECT_TRUE(Bridge().empty());
}

TEST_F(MbimControlTest, AnOpenWaitsForTheModemsColdBoot)
{
    // While the cold boot is running, the open must block. The helper thread lifts the gate after
    // 5 s with a release store, having first checked that nothing reached the modem.
    ipc_->ColdBootCompleted = IPC_COLD_BOOT_RUNNING;
    HANDLE thread;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(
                                  &thread, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                  [](PVOID ipc) {
                                      LARGE_INTEGER wait;
                                      wait.QuadPart = -5 * 10000000LL; // 5 s of host time
                                      KeDelayExecutionThread(KernelMode, FALSE, &wait);
                                      EXPECT_TRUE(g_seen->modem.empty());
                                      __atomic_store_n(&static_cast<PIPC_CONTEXT>(ipc)->ColdBootCompleted,
                                                       USHORT(IPC_COLD_BOOT_DONE), __ATOMIC_RELEASE);
                                  },
                                  ipc_));
    ULONGLONG start = KeQueryInterruptTime();
    // The open returns only after the gate lifts, so at least 5 s of interrupt time (5 × 10^7
    // units of 100 ns) has passed.
    EXPECT_EQ(STATUS_SUCCESS, Send(mbim::BuildOpen(1, 2048)));
    EXPECT_GE(KeQueryInterruptTime() - start, 5ull * 10000000);
    EXPECT_EQ(1u, Modem().size());
    PVOID object;
    // The helper thread is joined through its object before the handle is closed, so it cannot
    // outlive the fixture.
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, NULL));
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(object);
    ZwClose(thread);
}

TEST_F(MbimControlTest, ModemMessagesGoToTheHostTheBridgeOrBoth)
{
    // With the host's highest id at 0x10, the modem's id 0x12 on the AT service goes to the bridge
    // only, with subType 10. Id 0x10 goes to the host only.
    Context()->HighestHostTid = 0x10;
    struct Case {
        const char* what;
        mbim::Bytes message;
        bool toHost;
        int bridgeRoute;
        ULONG subType;
    };
    const mbim::Bytes info(4, 0);
    const Case cases[] = {
        {"an id above the host's on an unrouted service", mbim::BuildCommandDone(0x12, Wire(AT_SERVICE_UUID), 1, 0, info),
         false, 1, 10},
        {"an indication of an unrouted service", mbim::BuildIndicateStatus(Wire(AT_SERVICE_UUID), 1, info), true, -1, 0},
        {"a host answer on an unrouted service", mbim::BuildCommandDone(0x10, Wire(AT_SERVICE_UUID), 1, 0, info), true,
         -1, 0},
        {"CONNECT: host and a copy", mbim::BuildCommandDone(5, Wire(MBIM_BASIC_CONNECT_SERVICE), 12, 0, info), true, 2,
         1},
        {"SAR: bridge only", mbim::BuildCommandDone(5, Wire(MBIM_REVAD_5G_TOOLS_SERVICE), 4, 0, info), false, 1, 1},
        {"shorter than a header: dropped", mbim::Bytes(8, 0), false, -1, 0},
    };
    size_t hosts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the bridge record is cleared. The host count is cumulative, so each case checks the
        // latest fragment.
        seen_.bridge.clear();
        FromModem(c.message);
        if (c.toHost)
            hosts++;
        std::vector<mbim::Bytes> host = HostAfter(hosts);
        ASSERT_EQ(hosts, host.size());
        if (c.toHost) {
            EXPECT_EQ(c.message, host.back());
        }
        ASSERT_EQ(c.bridgeRoute < 0 ? 0u : 1u, Bridge().size());
        if (c.bridgeRoute >= 0) {
            ExpectFramed(Bridge()[0], IOCTL_IHV_WRITE_VENDOR_MESSAGE, ULONG(c.bridgeRoute), c.subType, c.message);
        }
    }
}

BOOLEAN g_openResult;
int g_opens;
// The stub counts calls and returns whatever result the test chose.
BOOLEAN StubOpen(PIPC_PORT_FUNCTION)
{
    g_opens++;
    return g_openResult;
}

// The port counts as opened only when its open worked: a failed open is tried again by the next send.
TEST_F(MbimControlTest, OnlyAnOpenThatWorkedMarksThePortOpened)
{
    port_.Ops.Open = StubOpen;
    g_opens = 0;
    g_openResult = FALSE;
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(1, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery)));
    EXPECT_EQ(0u, Context()->MbimPortOpened);
    g_openResult = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(2, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery)));
    // The third send must not open again, so two calls in all means the successful open was
    // remembered.
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(3, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery)));
    EXPECT_EQ(1u, Context()->MbimPortOpened);
    EXPECT_EQ(2, g_opens);
}

// A modem message whose bridge copy cannot be had is dropped whole (the pool check at tear-down sees
// a leaked entry); MIPC data reaches the bridge framed like every input, on Route 0.
TEST_F(MbimControlTest, AModemMessageWithoutItsCopyIsDroppedAndMipcDataIsFramed)
{
    // One allocation under the modem-copy tag is made to fail, so the CONNECT answer reaches
    // neither the host nor the bridge.
    host::PoolFailTag(MBIM_MODEM_COPY_TAG, 1);
    FromModem(mbim::BuildCommandDone(5, Wire(MBIM_BASIC_CONNECT_SERVICE), 12, 0, mbim::Bytes(4, 0)));
    host::PoolFailTagClear(MBIM_MODEM_COPY_TAG);
    EXPECT_TRUE(HostAfter(1).empty());
    EXPECT_TRUE(Bridge().empty());

    mbim::Bytes mipc(20, 0x3C);
    WDFMEMORY memory;
    PVOID buffer;
    ASSERT_EQ(STATUS_SUCCESS, WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, kTestTag, 64, &memory, &buffer));
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = memory;
    WDFMEMORY entryMemory;
    PVOID entryBuffer;
    ASSERT_EQ(STATUS_SUCCESS, WdfMemoryCreate(&attributes, NonPagedPoolNx, kTestTag, sizeof(MBIM_MESSAGE_ENTRY),
                                              &entryMemory, &entryBuffer));
    memcpy(buffer, mipc.data(), mipc.size());
    auto* entry = static_cast<PMBIM_MESSAGE_ENTRY>(entryBuffer);
    *entry = {buffer, {}, mipc.size(), memory};
    ExInterlockedInsertTailList(&ipc_->ModemMessages, &entry->Link, &ipc_->ModemMessageLock);
    EXPECT_EQ(STATUS_SUCCESS, MipcReadComplete(&ipc_->ModemMessages, &ipc_->ModemMessageLock, Device()));
    ASSERT_EQ(1u, Bridge().size());
    // MIPC data goes out as a vendor message on route 0 with subType 10.
    ExpectFramed(Bridge()[0], IOCTL_IHV_WRITE_VENDOR_MESSAGE, 0, 10, mipc);
}

TEST_F(MbimControlTest, ThePlugServiceIsAnsweredLocallyAheadOfWaitingAnswers)
{
    // SET: one plug per Mask bit, in the service's order, and a 48-byte answer with Status 0.
    mbim::Bytes set = Command(4, MBIM_COM_PLUG_SERVICE, 1, mbim::kSet, Payload(0x011, 1));
    EXPECT_EQ(STATUS_SUCCESS, Send(set));
    using Enumeration = std::pair<ULONG, BOOLEAN>;
    // Mask 0x011 with value 1 gives two enumerations, AT then NPT, each with TRUE.
    EXPECT_EQ((std::vector<Enumeration>{{IPC_FN_AT, TRUE}, {IPC_FN_NPT, TRUE}}), doubles::Peers().enumerations);
    std::vector<mbim::Bytes> host = HostAfter(1);
    ASSERT_EQ(1u, host.size());
    ASSERT_EQ(48u, host[0].size());
    EXPECT_EQ(mbim::kCommandDone, mbim::ReadU32(host[0], 0));
    EXPECT_EQ(48u, mbim::ReadU32(host[0], 4));
    // The answer carries the command's transaction id, 4, at offset 8.
    EXPECT_EQ(4u, mbim::ReadU32(host[0], 8));
    EXPECT_EQ(0u, mbim::ReadU32(host[0], 40));
    EXPECT_EQ(0u, mbim::ReadU32(host[0], 44));

    // An eject clears the function's enable flag; a QUERY reports the flag of the first known bit.
    Context()->Functions[WwanComNpt].Enabled = TRUE;
    Context()->Functions[WwanComGnss].Enabled = TRUE;
    // Mask 0x010 with value 0 ejects NPT only, and GNSS keeps its flag.
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(5, MBIM_COM_PLUG_SERVICE, 1, mbim::kSet, Payload(0x010, 0))));
    EXPECT_FALSE(Context()->Functions[WwanComNpt].Enabled);
    // Waiting here consumes the eject's answer, so the next count includes it.
    host = HostAfter(2);

    // A modem answer already waits (queued, not yet announced): the local answer overtakes it.
    mbim::Bytes waiting = mbim::BuildCommandDone(1, Wire(MBIM_BASIC_CONNECT_SERVICE), 7, 0, mbim::Bytes(4, 0));
    FromModem(waiting);
    host = HostAfter(3);
    // Mask 0x880 has GNSS's 0x080 as its first known bit, so the answer reports GNSS's flag and
    // echoes the mask.
    mbim::Bytes query = Command(6, MBIM_COM_PLUG_SERVICE, 0, mbim::kQuery, Payload(0x880, 0));
    EXPECT_EQ(STATUS_SUCCESS, Send(query));
    host = HostAfter(4);
    ASSERT_EQ(4u, host.size());
    EXPECT_EQ(query.size(), host[3].size());
    EXPECT_EQ(mbim::kCommandDone, mbim::ReadU32(host[3], 0));
    EXPECT_EQ(1u, mbim::ReadU32(host[3], 52)); // GNSS (0x080) is enabled
    EXPECT_EQ(0x880u, mbim::ReadU32(host[3], 48));
    // All of the plug service's traffic stayed local.
    EXPECT_TRUE(Modem().empty());
    EXPECT_TRUE(Bridge().empty());
}

TEST_F(MbimControlTest, ALocalServiceWithoutItsPayloadGetsNoAnswer)
{
    // Each malformed message still completes successfully, but it must get no host answer and
    // cause no enumeration.
    const mbim::Bytes cases[] = {
        Command(1, MBIM_COM_PERSIST_SERVICE, 1, mbim::kSet, mbim::Bytes(4, 0)), // InformationBufferLength 4
        Command(2, MBIM_COM_PERSIST_SERVICE, 1, 2, Payload(1, 1)),              // CommandType 2
    };
    mbim::Bytes lying = Command(3, MBIM_COM_PLUG_SERVICE, 1, mbim::kSet, mbim::Bytes(4, 0));
    mbim::WriteU32(lying, 44, 8); // claims a payload the message does not carry
    // A payload that starts well but makes the message larger than an answer can be.
    mbim::Bytes oversized = Payload(0x001, 1);
    // The payload opens with a valid mask and value but is padded to MBIM_BRIDGE_BUFFER_SIZE, so
    // the whole message exceeds that size.
    oversized.resize(MBIM_BRIDGE_BUFFER_SIZE, 0);
    for (const mbim::Bytes& message : cases)
        EXPECT_EQ(STATUS_SUCCESS, Send(message));
    EXPECT_EQ(STATUS_SUCCESS, Send(lying));
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(4, MBIM_COM_PLUG_SERVICE, 1, mbim::kSet, oversized)));
    EXPECT_EQ(STATUS_SUCCESS, Send(Command(5, MBIM_COM_PLUG_SERVICE, 1, mbim::kQuery, oversized)));
    EXPECT_TRUE(HostAfter(1).empty());
    EXPECT_TRUE(doubles::Peers().enumerations.empty());
}

TEST_F(MbimControlTest, APulledAnswerReachesTheHostAndAPulledCommandTheModemShifted)
{
    mbim::Bytes answer = mbim::BuildCommandDone(9, Wire(MBIM_BASIC_CONNECT_SERVICE), 16, 0, mbim::Bytes(0, 0));
    ASSERT_EQ(48u, answer.size());
    // A pulled element is a 16-byte header with the message length at offset 8, followed by the
    // message and 8 zero bytes.
    mbim::Bytes element(16, 0);
    mbim::WriteU32(element, 8, ULONG(answer.size()));
    element.insert(element.end(), answer.begin(), answer.end());
    element.resize(element.size() + 8, 0);
    // STATUS_IHV_HOST_ANSWER sends the element to the host, and it must also count as one
    // available response.
    EXPECT_EQ(CidPullAgain, CidProcessPull(Context(), STATUS_IHV_HOST_ANSWER, element.data(), element.size()));
    std::vector<mbim::Bytes> host = HostAfter(1);
    ASSERT_EQ(1u, host.size());
    EXPECT_EQ(answer, host[0]);
    EXPECT_EQ(1u, host::MbbQueryCounters(Device()).responsesAvailable);

    Context()->HighestHostTid = 10;
    mbim::Bytes command = Command(7, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery);
    mbim::Bytes pulled(16, 0);
    mbim::WriteU32(pulled, 8, ULONG(command.size()));
    pulled.insert(pulled.end(), command.begin(), command.end());
    EXPECT_EQ(CidPullAgain, CidProcessPull(Context(), STATUS_SUCCESS, pulled.data(), pulled.size()));
    ASSERT_EQ(1u, Modem().size());
    // With the highest host id at 10, bridge id 7 is shifted down by 5000 and wraps: 7 - 5000 =
    // 0xFFFFEC7F.
    EXPECT_EQ(0xFFFFEC7Fu, mbim::ReadU32(Modem()[0], 8));
}

TEST_F(MbimControlTest, APullIsJudgedByItsStatusAndItsElementMustLieInsideIt)
{
    mbim::Bytes command = Command(0xFFFFFFFE, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery);
    struct Case {
        const char* what;
        NTSTATUS status;
        ULONG_PTR information; // bytes returned
        ULONG length;          // the header's Length
        CID_PULL_NEXT next;
    };
    const ULONG whole = ULONG(command.size());
    // The status decides the first five cases before any length is read. The last four check the
    // header's length against the information and the pull buffer.
    const Case cases[] = {
        {"cancelled: at once", STATUS_CANCELLED, 0, 0, CidPullAgain},
        {"bridge gone", STATUS_IHV_BRIDGE_GONE, 0, 0, CidPullReset},
        {"bridge closed", STATUS_IHV_BRIDGE_CLOSED, 0, 0, CidPullReset},
        {"failure: after a pause", STATUS_UNSUCCESSFUL, 0, 0, CidPullPause},
        {"element too large for the pull", (NTSTATUS)0xC0000023L, 0, 0, CidPullPause},
        {"less than a header", STATUS_SUCCESS, 12, whole, CidPullAgain},
        {"a Length below a header", STATUS_IHV_HOST_ANSWER, 16 + 11, 11, CidPullAgain},
        {"a Length past the information", STATUS_SUCCESS, 16 + whole, whole + 1, CidPullAgain},
        {"a Length past the pull buffer", STATUS_SUCCESS, 0x9000, 0x8000 - 15, CidPullAgain},
    };
    // The 0x9000-byte buffer holds the command at offset 16, and only the length field at offset 8
    // changes between cases.
    mbim::Bytes pulled(0x9000, 0);
    std::copy(command.begin(), command.end(), pulled.begin() + 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mbim::WriteU32(pulled, 8, c.length);
        EXPECT_EQ(c.next, CidProcessPull(Context(), c.status, pulled.data(), c.information));
    }
    // None of them carried a message anywhere.
    EXPECT_TRUE(Modem().empty());
    EXPECT_TRUE(HostAfter(1).empty());
}

TEST_F(MbimControlTest, AReceiveWithNothingQueuedOrTooSmallABufferFails)
{
    host::MbbSetReceiveCapacity(Device(), 64);
    // The 100-byte information makes the indication larger than the 64-byte receive buffer, so the
    // receive counts as empty and nothing is delivered.
    FromModem(mbim::BuildIndicateStatus(Wire(AT_SERVICE_UUID), 1, mbim::Bytes(100, 7)));
    EXPECT_TRUE(HostAfter(1).empty());
    host::MbbCounters counters = host::MbbQueryCounters(Device());
    EXPECT_EQ(1u, counters.emptyReceives);
    EXPECT_EQ(0u, counters.delivered);
}

// The CID processing thread against the double's contract: answers and requests from the library reach
// the host and the modem; failing pulls are paced, a gone bridge resets the function and ends the
// thread, and release-hardware's purge and cancel join it.
class CidThreadTest : public MbimControlTest
{
  protected:
    void SetUp() override
    {
        MbimControlTest::SetUp();
        // The action counters are reset so that fldr counts only this test's resets.
        doubles::Actions() = doubles::ModemEventActions{};
        ASSERT_EQ(STATUS_SUCCESS, StartCidProcessingThread(Context()));
    }
    void TearDown() override
    {
        Stop();
        MbimControlTest::TearDown();
    }
    void Stop()
    {
        // A null thread means the test already stopped it, so TearDown's second Stop does nothing.
        if (Context()->CidThread == NULL)
            return;
        // As release-hardware does: the purge returns the blocked pull, the cancel joins the thread.
        WdfIoTargetPurge(Context()->IhvTarget, WdfIoTargetPurgeIo);
        EXPECT_EQ(STATUS_SUCCESS, CidprocessingThread_Cancel(Context()));
        // The cancel must clear CidThread once the thread has been joined.
        EXPECT_EQ(nullptr, Context()->CidThread);
    }
    static size_t Pulls()
    {
        size_t pulls = 0;
        // Each IOCTL_IHV_READ_MESSAGE event the double logged is one pull issued by the thread.
        for (const std::string& event : bridge().Events())
            pulls += event == sim::peers::BridgeIoctlEvent(IOCTL_IHV_READ_MESSAGE);
        return pulls;
    }
    static sim::peers::BridgeDouble& bridge() { return *g_bridge; }
    static void Wait(LONGLONG ms)
    {
        LARGE_INTEGER step;
        // The delay is relative and counted in 100 ns units, so -10000 * ms waits ms milliseconds.
        step.QuadPart = -10000 * ms;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
};

TEST_F(CidThreadTest, TheLibrarysAnswersAndRequestsTravelThroughThePull)
{
    mbim::Bytes answer = mbim::BuildCommandDone(2, Wire(MBIM_BASIC_CONNECT_SERVICE), 16, 0, mbim::Bytes(8, 1));
    ASSERT_TRUE(bridge_.WriteHostAnswer(answer));
    std::vector<mbim::Bytes> host = HostAfter(1);
    ASSERT_EQ(1u, host.size());
    EXPECT_EQ(answer, host[0]);

    mbim::Bytes request = Command(77, MBIM_BASIC_CONNECT_SERVICE, 7, mbim::kQuery);
    // The double hands the request to the thread under id 0xFFFFFFFE and reports that id.
    ASSERT_EQ(std::optional<ULONG>(0xFFFFFFFE), bridge_.WriteVendorRequest(request));
    for (int i = 0; i < 100 && Modem().empty(); i++)
        Wait(1);
    ASSERT_EQ(1u, Modem().size());
    EXPECT_EQ(0xFFFFFFFEu, mbim::ReadU32(Modem()[0], 8)); // far from the host's ids: unshifted
}

TEST_F(CidThreadTest, FailingPullsArePacedAndCancelledOnesRepeated)
{
    // The bridge ends the pull it holds: a cancelled one is pulled again at once, a failed one only after
    // the pause.
    for (int ms = 0; ms < 100 && bridge_.Held(IOCTL_IHV_READ_MESSAGE) == 0; ms++)
        Wait(1);
    ASSERT_EQ(1u, bridge_.Held(IOCTL_IHV_READ_MESSAGE));
    const struct {
        NTSTATUS status;
        bool repeatedAtOnce;
    } cases[] = {{STATUS_CANCELLED, true}, {STATUS_UNSUCCESSFUL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << ULONG(c.status));
        const size_t before = Pulls();
        bridge_.CompletePull(c.status);
        // Within half the pause, only a cancelled pull may have been issued again.
        for (int ms = 0; ms < CID_PULL_RETRY_PAUSE_MS / 2 && Pulls() == before; ms++)
            Wait(1);
        EXPECT_EQ(before + (c.repeatedAtOnce ? 1 : 0), Pulls());
        for (int ms = 0; ms < 2 * CID_PULL_RETRY_PAUSE_MS && Pulls() == before; ms++)
            Wait(1);
        EXPECT_EQ(before + 1, Pulls()) << "the thread pulls again";
        EXPECT_EQ(1u, bridge_.Held(IOCTL_IHV_READ_MESSAGE));
    }

    // A bridge that fails every pull.
    bridge_.Answer(IOCTL_IHV_READ_MESSAGE, STATUS_UNSUCCESSFUL);
    const size_t before = Pulls();
    bridge_.CompletePull(STATUS_UNSUCCESSFUL); // the pull held now
    Wait(1000);
    EXPECT_GE(Pulls() - before, 5u);
    EXPECT_LE(Pulls() - before, 15u); // about one per 100 ms, never a spin
    Stop();
    // Failing pulls are paced but never reset the function.
    EXPECT_EQ(0, doubles::Actions().fldr);
}

TEST_F(CidThreadTest, AGoneBridgeResetsTheFunctionAndEndsTheThread)
{
    for (int i = 0; i < 100 && Pulls() == 0; i++)
        Wait(1);
    // A gone bridge must trigger exactly one function reset, set CidThreadStop, clear PendingPull
    // and issue no further pull.
    bridge_.CompletePull(STATUS_IHV_BRIDGE_GONE);
    for (int i = 0; i < 100 && __atomic_load_n(&doubles::Actions().fldr, __ATOMIC_SEQ_CST) == 0; i++)
        Wait(1);
    EXPECT_EQ(1, doubles::Actions().fldr);
    EXPECT_TRUE(Context()->CidThreadStop);
    EXPECT_EQ(nullptr, Context()->PendingPull);
    Wait(100);
    EXPECT_EQ(1u, Pulls());
}

TEST_F(CidThreadTest, ASecondMbimSetUpKeepsTheRunningThread)
{
    for (int i = 0; i < 100 && Pulls() == 0; i++)
        Wait(1);
    // The fixture's thread is stopped so that the two SetupWwanIFDevice calls decide which thread
    // runs.
    Stop();
    const size_t before = Pulls();
    ASSERT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 3, IPC_FN_MBIM));
    HANDLE thread = Context()->CidThread;
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(STATUS_SUCCESS, SetupWwanIFDevice(Device(), 3, IPC_FN_MBIM));
    EXPECT_EQ(thread, Context()->CidThread);
    // Each thread keeps a pull of its own pending: one pull means one thread.
    for (int i = 0; i < 100 && Pulls() == before; i++)
        Wait(1);
    Wait(100);
    EXPECT_EQ(before + 1, Pulls());
}

TEST(MbimTransactionIds, BridgeIdsNearTheHostsAreShiftedDown)
{
    struct Case {
        ULONG highest;
        ULONG tid;
        ULONG sent;
    };
    // Ids within 1500 of the host's highest are lowered by 5000, and ids further away pass
    // unchanged. For example, with a highest of 10000, 11500 becomes 6500 and 8500 becomes 3500,
    // while 11501 and 8499 stay.
    const Case cases[] = {
        {10, 7, 0xFFFFEC7F},   {10000, 11500, 6500}, {10000, 11501, 11501},
        {10000, 8500, 3500},   {10000, 8499, 8499},  {0, 0xFFFFFFFE, 0xFFFFFFFE},
        {6000, 6000, 1000},    // past about 5000 a shifted id falls below the host's own
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.sent, MbimShiftBridgeTid(c.tid, c.highest)) << c.highest << " " << c.tid;
}

TEST(MbimTransactionIds, TheDeliveredIdRecordKeepsTheGapsAndTheLowMark)
{
    struct Case {
        const char* what;
        ULONG last, low;
        std::vector<ULONG> delivered;
        std::vector<ULONG> missing; // slots in use afterwards, in slot order
        ULONG lastAfter, lowAfter;
    };
    // In the gap-filled-late case, with last 4, delivering 5 and then 8 records 6 and 7 as
    // missing. Delivering 6 then clears that slot, which leaves {7} and a low mark of 7.
    const Case cases[] = {
        {"in order", 4, 4, {5, 6}, {}, 6, 6},
        {"a gap filled late", 4, 4, {5, 8, 6}, {7}, 8, 7},
        {"the last again", 4, 4, {5, 5}, {}, 5, 5},
        {"an old id not missing", 4, 4, {5, 8, 2}, {6, 7}, 8, 6},
        {"an old id with nothing missing", 9, 3, {2}, {}, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MBB_DEVICE_CONTEXT context{};
        context.DeliveredTidLast = c.last;
        context.DeliveredTidLowMark = c.low;
        for (ULONG tid : c.delivered)
            MbimRecordDeliveredTid(&context, tid);
        std::vector<ULONG> missing;
        // Zero marks a free slot, so only ids still missing are collected.
        for (ULONG slot : context.MissingTids)
            if (slot != 0)
                missing.push_back(slot);
        EXPECT_EQ(c.missing, missing);
        EXPECT_EQ(c.lastAfter, context.DeliveredTidLast);
        EXPECT_EQ(c.lowAfter, context.DeliveredTidLowMark);
    }
    // A gap wider than the slots fills them and stops.
    MBB_DEVICE_CONTEXT context{};
    // From 0 to 0x7FFFFFFF the missing ids run 1, 2 and upward until every slot is full.
    // DeliveredTidLast still moves to the new id.
    MbimRecordDeliveredTid(&context, 0x7FFFFFFF);
    EXPECT_EQ(1u, context.MissingTids[0]);
    EXPECT_EQ(ULONG(MBB_MISSING_TID_SLOTS), context.MissingTids[MBB_MISSING_TID_SLOTS - 1]);
    EXPECT_EQ(0x7FFFFFFFu, context.DeliveredTidLast);
}

} // namespace
