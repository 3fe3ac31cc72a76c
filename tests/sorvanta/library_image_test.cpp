// The library image as the bridge driver's host process uses it: placed in the host's file system,
// loaded through the host's library loader (which runs its DllMain), its exports found by name, a
// session driven through them with the bridge double's callbacks and event records, then unloaded and
// loaded again. Everything is seen from outside: the image keeps its own copy of the front and the RIL
// core, so only what crosses its exports, the bridge callbacks and the trace provider is observable.
#include "bridge_double.h"
#include "modem_driver.h"
#include "running_core.h"
#include "session_scenarios.h"
#include "trace_capture.h"

#include "alloc_walk.h"

#include "sim/peers/device_mode_peer.h"

#include <host/files.h>
#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/trace.h>
#include <host/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

using sessiontest::AnsweredIds;
using sessiontest::Host;
using sessiontest::OpenFromHost;
using sessiontest::Settle;

constexpr char16_t kImagePath[] = u"C:\\Windows\\System32\\drivers\\UMDF\\Sorvanta.dll";
constexpr char16_t kHostPath[] = u"C:\\Windows\\System32\\FrameworkHost.exe";
constexpr char16_t kOutsideService[] = u"Revad(R) Legacy WWAN Service";

struct Exports {
    uint32_t (*Version)(uint32_t min, uint32_t max);
    uint32_t (*Init)(uint32_t modemId);
    int (*RegisterDriver)(uint32_t, CIDReadCallback, CIDWriteCallback, CIDSpareCallback);
    int (*RegisterVendor)(uint32_t, CIDReadCallback, CIDWriteCallback, CIDSpareCallback);
    uint32_t (*Open)(uint32_t handle, uint32_t, uint32_t, void* value);
    int (*HostInput)(int executor, const EventControlData* data);
    int (*ModemInput)(int executor, const EventControlData* data);
    int (*Close)(uint32_t session, int isShutdown);
    void (*DeInit)(uint32_t modemId);
};

bool Logged(const std::string& text)
{
    return coretest::CountLines(text) != 0;
}

class LibraryImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::FilesResolved placed;
        ASSERT_EQ(host::FilesResolve(kImagePath, &placed), static_cast<ULONG>(ERROR_SUCCESS));
        std::filesystem::create_directories(placed.disk.parent_path());
        std::filesystem::copy_file(WWAN_SORVANTA_IMAGE, placed.disk);
        previous_ = host::CurrentProcessShared();
        host::SetCurrentProcess(host::ProcessCreate(kHostPath));
        host::VersionSet(kHostPath, {10, 0, 22621, 1}, {10, 0, 22621, 2});
        ringSize_ = host::TraceRingSize();
        host::TraceSetRingSize(1 << 16);
        TraceAt(5);
    }
    void TearDown() override
    {
        if (module_ != nullptr)
            Unload();
        coretest::UseLibrary(nullptr);
        host::VersionRemove(kHostPath);
        host::SetCurrentProcess(previous_);
        host::TraceSetRingSize(ringSize_);
        host::EtwReset();
    }

    static void TraceAt(UCHAR level)
    {
        host::EtwReset();
        host::EtwEnableProvider(SORVANTA_TRACE_PROVIDER, level);
    }

    template <typename F>
    static void Resolve(HMODULE module, F*& slot, const char* name)
    {
        // FARPROC stands for any signature: the export's own is restored through an untyped pointer.
        slot = reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        EXPECT_NE(slot, nullptr) << name;
    }

    void Load()
    {
        module_ = LoadLibraryW(kImagePath);
        ASSERT_NE(module_, nullptr) << GetLastError();
        Resolve(module_, x_.Version, "MBIMRIL_Version");
        Resolve(module_, x_.Init, "MBIMRIL_Init");
        Resolve(module_, x_.RegisterDriver, "MBIM_DriverCallbacksRegister");
        Resolve(module_, x_.RegisterVendor, "MBIM_MDMVendorCallbacksRegister");
        Resolve(module_, x_.Open, "MBIMRIL_Open");
        Resolve(module_, x_.HostInput, "MBIM_EventControlInput");
        Resolve(module_, x_.ModemInput, "MDMVendor_EventControlInput");
        Resolve(module_, x_.Close, "MBIMRIL_Close");
        Resolve(module_, x_.DeInit, "MBIMRIL_DeInit");
        entries_ = {x_.HostInput, x_.ModemInput, x_.RegisterDriver, x_.RegisterVendor};
        coretest::UseLibrary(&entries_);
    }
    void Unload()
    {
        EXPECT_TRUE(FreeLibrary(module_));
        module_ = nullptr;
        Settle();
    }

    // Version, handle, callbacks and open, as the bridge driver does them; then the host's OPEN.
    void OpenSession()
    {
        EXPECT_EQ(x_.Version(1, 1), 1u);
        EXPECT_EQ(x_.Init(0), 1u);
        coretest::ResetAndRegisterBridge();
        session_ = x_.Open(1, 0, 0, nullptr);
        Settle();
        ASSERT_NE(session_, 0u);
        OpenFromHost();
    }
    void CloseSession()
    {
        EXPECT_EQ(x_.Close(session_, 0), 1);
        x_.DeInit(0);
    }

    // The open as the bridge makes it, from a thread of its own that ends after it; 0 when it did not
    // return within 10 s.
    uint32_t OpenOnThread()
    {
        struct Call {
            Exports* x;
            std::atomic<uint32_t> session{0};
        };
        auto* call = new Call{&x_}; // left to a thread that does not return
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID context) -> DWORD {
                auto* call = static_cast<Call*>(context);
                call->session = call->x->Open(1, 0, 0, nullptr);
                return 0;
            },
            call, 0, nullptr);
        if (thread == nullptr) {
            ADD_FAILURE() << "no thread for the open";
            return 0;
        }
        const bool returned = WaitForSingleObject(thread, 10'000) == WAIT_OBJECT_0;
        CloseHandle(thread);
        if (!returned) {
            ADD_FAILURE() << "the open did not return";
            return 0;
        }
        const uint32_t session = call->session;
        delete call;
        return session;
    }

    HMODULE module_ = nullptr;
    Exports x_ = {};
    uint32_t session_ = 0;
    coretest::LibraryEntries entries_ = {};
    std::shared_ptr<host::Process> previous_;
    size_t ringSize_ = 0;
    host::FilesTemporarySandbox sandbox_;
};

TEST_F(LibraryImage, ExportsTheNineEntriesByNameAndNothingElse)
{
    Load();
    for (const char* internal : {"DllMain", "MBIM_IOControl", "MBIM_SarEventControlInput", "RIL_init", "CreateEventA"}) {
        EXPECT_EQ(GetProcAddress(module_, internal), nullptr) << internal;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    for (uintptr_t ordinal = 1; ordinal <= 9; ordinal++)
        EXPECT_EQ(GetProcAddress(module_, reinterpret_cast<LPCSTR>(ordinal)), nullptr) << "no ordinals in ELF";
    EXPECT_EQ(GetModuleHandleW(u"Sorvanta.dll"), module_);
    // What the attach wrote came from the image (not the copy of the front linked into the test).
    std::vector<host::EtwEvent> events = host::EtwEvents(&SORVANTA_TRACE_PROVIDER);
    ASSERT_FALSE(events.empty());
    for (const host::EtwEvent& event : events)
        EXPECT_EQ(host::ImageName(event.image), "Sorvanta");
}

TEST_F(LibraryImage, AttachRemovesTheOutsideServiceAndLogsTheHostVersion)
{
    const std::u16string serviceKey = std::u16string(host::kServicesKey) + u"\\" + kOutsideService;
    struct Case {
        const char* name;
        UCHAR level;
        bool servicePresent, versionKnown;
        std::vector<std::string> logged, absent;
    } cases[] = {
        {"all levels, service and version present", 5, true, true,
         {"DeleteIHVRILService: Service deleted successfully", "File Version: 10.0.22621.1",
          "Product Version: 10.0.22621.2", "IHVRIL DLL Attach"},
         {"OpenService failed", "DeleteService failed", "ERROR: Error in"}},
        {"errors only, nothing to find", 2, false, false,
         {"DeleteIHVRILService: OpenService failed (1060)", "ERROR: Error in GetFileVersionInfoSize: 2",
          "IHVRIL DLL Attach"},
         {"DLL_PROCESS_ATTACH", "DllMain++"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceAt(c.level);
        if (c.servicePresent) {
            ASSERT_EQ(host::RegistryCreateKey(serviceKey), STATUS_SUCCESS);
        }
        if (!c.versionKnown)
            host::VersionRemove(kHostPath);
        Load();
        for (const std::string& text : c.logged)
            EXPECT_TRUE(Logged(text)) << text;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(Logged(text)) << text;
        EXPECT_FALSE(host::RegistryKeyExists(serviceKey));
        Unload();
        // The framework's teardown is logged by the front and again by the RIL core's trace gate.
        EXPECT_EQ(coretest::CountLines("DeinitializeFramework--"), c.level >= 5 ? 2u : 0u);
    }
}

TEST_F(LibraryImage, ASessionRunsThroughTheExports)
{
    Load();
    OpenSession();
    EXPECT_TRUE(coretest::TheBridge().toHost.empty()) << "the modem answers the OPEN";
    sessiontest::CommandsAreAnsweredOnce();

    // After the host's CLOSE a command for the core is released unanswered.
    Host(coretest::MbimMessage(MBIM_CLOSE_MSG, 12, 2), TransportRouteBoth);
    coretest::TheBridge().toHost.clear();
    sessiontest::Command(90, 1);
    EXPECT_TRUE(coretest::TheBridge().toHost.empty());

    EXPECT_EQ(x_.Close(session_ + 40, 0), 1) << "an unknown session only stops the core";
    EXPECT_TRUE(Logged("Check ModemBitmap & modemHandle failed"));
    CloseSession();
    EXPECT_FALSE(Logged("ERROR: Failed to delete RilServices"));
    Settle();
    EXPECT_EQ(coretest::HostCommand(coretest::MbimMessage(3, 48, 91)), -1) << "the core is stopped";
}

TEST_F(LibraryImage, AnswersWhileModemIoSleepsAreParkedAndReplayedInOrder)
{
    Load();
    coretest::ModemDriver modem(ModemPeerSucceed); // the wake notification does not wake it
    OpenSession();
    sessiontest::AnswersParkWhileModemIoSleeps();
    CloseSession();
    EXPECT_EQ(modem.Unplug(), STATUS_SUCCESS);
}

// An unload without a close stops the running core; the next load starts from a fresh state (no
// handle claimed, no version), and a session works again.
TEST_F(LibraryImage, UnloadStopsTheCoreAndASecondLoadStartsOver)
{
    Load();
    OpenSession();
    Unload();
    EXPECT_TRUE(Logged("IHVRIL DLL Detach, freelib called or loadfailed"));

    Load();
    EXPECT_EQ(coretest::HostCommand(coretest::MbimMessage(3, 48, 3)), -1) << "no core runs";
    EXPECT_EQ(x_.Init(0), 0u) << "no version negotiated yet";
    OpenSession(); // the handle is free again
    sessiontest::Command(4);
    EXPECT_EQ(AnsweredIds(), std::vector<uint32_t>{4});
    CloseSession();
}

TEST_F(LibraryImage, BridgeThreadsDriveTheImageWhileItsWorkerServes)
{
    Load();
    OpenSession();
    sessiontest::BridgeThreadsAreServedInOrder();
    CloseSession();
}

// The library's start as the bridge makes it (load, version, handle, callbacks, an open from the
// bridge's open thread), with the device-mode driver present, with each of its allocations failing in
// turn: a step returns its failure, or the session it reports open answers a command; after a failed
// open the bridge's next one opens; close, de-init and unload take everything back, and the next clean
// start works.
TEST_F(LibraryImage, AllocationFailureInTheOpenPathEndsCleanly)
{
    sim::peers::DeviceModePeer deviceMode(WWAN_DEVICE_MODE_PEER_IMAGE);
    ASSERT_EQ(STATUS_SUCCESS, deviceMode.Plug());
    const size_t sites =
        hosttest::AllocWalk({hosttest::ImagesNamed({"Sorvanta"})}, [this](const host::AllocSite* failing) {
            Load();
            const uint32_t version = x_.Version(1, 1);
            const uint32_t handle = x_.Init(0);
            coretest::ResetAndRegisterBridge();
            uint32_t session = handle != 0 ? OpenOnThread() : 0;
            Settle();
            host::AllocSitesHold();
            if (failing == nullptr || !host::AllocSiteInjected()) {
                EXPECT_EQ(version, 1u);
                EXPECT_EQ(handle, 1u);
                EXPECT_NE(session, 0u);
            } else if (handle != 0 && session == 0) {
                // The bridge releases the RIL side and opens again.
                EXPECT_EQ(x_.Close(0, 0), 1);
                session = OpenOnThread();
                EXPECT_NE(session, 0u) << "the open after a failed one";
            }
            if (session != 0) {
                OpenFromHost();
                coretest::TheBridge().toHost.clear();
                sessiontest::Command(4);
                EXPECT_EQ(AnsweredIds(), std::vector<uint32_t>{4}) << "a session reported open serves";
            }
            x_.Close(session, 0);
            x_.DeInit(0);
            Unload();
        });
    EXPECT_LT(0u, sites);
}

} // namespace
