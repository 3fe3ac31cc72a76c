// The user-mode driver host: a user-mode lower filter (drivers/umdffilter.cpp, importing from
// drivers/umdflib.cpp) below a plain function driver. Requests reach it on threads of its own host
// process and come back with their output; cancels, PnP order, pass-down without a queue, the imports'
// load and release, the process ending, and which thread runs what.
#include <gtest/gtest.h>

#include <host/files.h>
#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/umdf.h>

#include "bridge_top.h"
#include "host_test.h"
#include "plain_device.h"
#include "umdffilter.h"

#include <dlfcn.h>

#include <filesystem>
#include <set>
#include <thread>

namespace
{

constexpr std::u16string_view kHardwareId = u"TEST\\UMDFHOST";
constexpr std::u16string_view kInstance = u"TEST\\UMDFHOST\\0";
constexpr ULONG kBusAnswer = 0x0B05;

class UmdfHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host::FilesResolved placed;
        ASSERT_EQ(ULONG(ERROR_SUCCESS),
                  host::FilesResolve(std::u16string(host::umdf::kDriverDirectory) + u"\\UmdfLib.dll", &placed));
        std::filesystem::create_directories(placed.disk.parent_path());
        std::filesystem::copy_file(WWAN_UMDFLIB_IMAGE, placed.disk);
        libraryDisk_ = placed.disk;
        std::string image = WWAN_UMDFFILTER_IMAGE;
        ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" UMDF_FILTER_SERVICE,
                                                          u"ImagePath", std::u16string(image.begin(), image.end())));
        void* filter = dlopen(WWAN_UMDFFILTER_IMAGE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        state_ = reinterpret_cast<UmdfFilterShared* (*)()>(dlsym(filter, "UmdfFilterState"))();
        host::DriverRegisterBuiltin(u"UmdfTop", plaindevice::Entry);
        ASSERT_EQ(STATUS_SUCCESS, host::umdf::InstallLowerFilter(kHardwareId, u"UmdfTop", UMDF_FILTER_SERVICE));
    }
    void TearDown() override
    {
        if (added_ && host::PnpQueryState(kInstance) != host::PnpState::Removed) {
            EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
        }
        host::Quiesce();
    }

    NTSTATUS Add()
    {
        added_ = true;
        host::PnpBusDevice bus{std::u16string(kInstance), {std::u16string(kHardwareId)}, {}};
        bus.deviceControl = [](ULONG, void* buffer, size_t, size_t output, ULONG_PTR* information) {
            if (output >= sizeof(ULONG)) {
                memcpy(buffer, &kBusAnswer, sizeof(ULONG));
                *information = sizeof(ULONG);
            }
            return STATUS_SUCCESS;
        };
        return host::PnpAddDevice(bus);
    }
    static WDFIOTARGET Target() { return WdfDeviceGetIoTarget(plaindevice::g_added); }
    static NTSTATUS Ask(ULONG code, std::vector<DWORD>* output,
                        PWDF_REQUEST_SEND_OPTIONS options = nullptr)
    {
        output->assign(2, 0);
        WDF_MEMORY_DESCRIPTOR out;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output->data(), ULONG(output->size() * sizeof(DWORD)));
        ULONG_PTR information = 0;
        NTSTATUS status =
            WdfIoTargetSendIoctlSynchronously(Target(), nullptr, code, nullptr, &out, options, &information);
        output->resize(information / sizeof(DWORD));
        return status;
    }
    void LibraryCounts(int* attached, int* detached, bool* start)
    {
        void* library = dlopen(libraryDisk_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        reinterpret_cast<void (*)(int*, int*, bool*)>(dlsym(library, "UmdfLibCounts"))(attached, detached, start);
    }

    host::FilesTemporarySandbox sandbox_;
    std::filesystem::path libraryDisk_;
    UmdfFilterShared* state_ = nullptr;
    bool added_ = false;
};

TEST_F(UmdfHost, ARequestReachesTheDriverInItsHostProcessAndItsOutputComesBack)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    std::shared_ptr<host::Process> process = host::umdf::HostProcessOf(kInstance);
    ASSERT_NE(nullptr, process);
    EXPECT_NE(host::CurrentProcess().id, process->id);
    EXPECT_EQ(std::u16string(host::umdf::kHostImagePath), process->imagePath);
    std::vector<DWORD> output;
    ASSERT_EQ(STATUS_SUCCESS, Ask(UMDF_FILTER_IOCTL_ANSWER, &output));
    EXPECT_EQ((std::vector<DWORD>{process->id, 42}), output);
    // The imported library was attached in the host process as at its start, and is detached when the
    // driver goes.
    int attached, detached;
    bool start;
    LibraryCounts(&attached, &detached, &start);
    EXPECT_EQ(1, attached);
    EXPECT_TRUE(start);
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    LibraryCounts(&attached, &detached, &start);
    EXPECT_EQ(1, detached);
    EXPECT_EQ(nullptr, host::umdf::HostProcessOf(kInstance));
}

TEST_F(UmdfHost, PowerCallbacksRunInTheHostProcess)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemSleep(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, host::PnpSystemResume());
    std::lock_guard<std::mutex> guard(state_->lock);
    EXPECT_EQ((std::vector<std::string>{"D0Entry", "D0Exit", "D0Entry"}), state_->events);
    for (DWORD id : state_->processes)
        EXPECT_EQ(host::umdf::HostProcessOf(kInstance)->id, id);
}

TEST_F(UmdfHost, WithoutAQueueAFilterPassesTheRequestDown)
{
    state_->queues = false;
    ASSERT_EQ(STATUS_SUCCESS, Add());
    std::vector<DWORD> output;
    ASSERT_EQ(STATUS_SUCCESS, Ask(UMDF_FILTER_IOCTL_ANSWER, &output));
    EXPECT_EQ((std::vector<DWORD>{kBusAnswer}), output);
}

TEST_F(UmdfHost, CancellingTheSendersRequestRunsTheDriversCancelRoutineInTheHost)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    bridgetop::Pull held;
    ASSERT_TRUE(bridgetop::SendPull(Target(), &held, 8, UMDF_FILTER_IOCTL_HOLD));
    EXPECT_FALSE(bridgetop::Completed(held));
    WdfIoTargetPurge(Target(), WdfIoTargetPurgeIoAndWait);
    ASSERT_TRUE(bridgetop::Completed(held));
    EXPECT_EQ(STATUS_CANCELLED, held.status);
    EXPECT_EQ(1, held.completions);
    std::lock_guard<std::mutex> guard(state_->lock);
    ASSERT_EQ("cancel", state_->events.back());
    EXPECT_EQ(host::umdf::HostProcessOf(kInstance)->id, state_->processes.back());
}

TEST_F(UmdfHost, TheHostProcessEndingFailsWhatItHeldAndEveryLaterRequest)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    bridgetop::Pull held;
    ASSERT_TRUE(bridgetop::SendPull(Target(), &held, 8, UMDF_FILTER_IOCTL_HOLD));
    EXPECT_FALSE(bridgetop::Completed(held));
    ASSERT_EQ(STATUS_SUCCESS, host::umdf::HostProcessEnd(kInstance));
    ASSERT_TRUE(bridgetop::Completed(held));
    EXPECT_EQ(STATUS_HOST_PROCESS_GONE_HELD, held.status);
    std::vector<DWORD> output;
    EXPECT_EQ(STATUS_HOST_PROCESS_GONE, Ask(UMDF_FILTER_IOCTL_ANSWER, &output));
}

// A spin lock and an explicit raise: two raises above PASSIVE_LEVEL.
void RaiseTwice()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    KeRaiseIrql(APC_LEVEL, &old);
    KeLowerIrql(old);
}

DWORD WINAPI RaiseTwiceThread(LPVOID)
{
    RaiseTwice();
    return 0;
}

TEST_F(UmdfHost, RaisingIrqlInTheHostProcessIsReportedOnItsThreadsAndThoseItStarts)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    RaiseTwice(); // kernel side: allowed
    hosttest::ExpectReport raised(host::Check::UserModeIrqlRaised);
    ASSERT_TRUE(host::umdf::RunInHost(kInstance, RaiseTwice));
    EXPECT_EQ(2, raised.Count());
    ASSERT_TRUE(host::umdf::RunInHost(kInstance, [] {
        HANDLE thread = CreateThread(nullptr, 0, RaiseTwiceThread, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }));
    EXPECT_EQ(4, raised.Count());
    // The sender's completion runs kernel-side even when a host thread delivers it.
    std::vector<DWORD> output;
    ASSERT_EQ(STATUS_SUCCESS, Ask(UMDF_FILTER_IOCTL_ANSWER, &output));
    EXPECT_EQ(4, raised.Count());
    EXPECT_EQ(0, KeGetCurrentIrql());

    // A framework spin lock is a user-mode driver's too: in the host it excludes without raising.
    WDFSPINLOCK lock;
    ASSERT_EQ(STATUS_SUCCESS, WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock));
    ASSERT_TRUE(host::umdf::RunInHost(kInstance, [lock] {
        WdfSpinLockAcquire(lock);
        EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
        WdfSpinLockRelease(lock);
    }));
    EXPECT_EQ(4, raised.Count());
    WdfSpinLockAcquire(lock); // kernel side: raised as ever
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    WdfSpinLockRelease(lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    WdfObjectDelete(lock);
}

// A request its sender only waits for runs on the sender's thread, as a thread of the host process; one
// that a time-out may have to cancel meanwhile goes to a host thread. Either way the sender's own
// process, kernel-side context and last error are its own again afterwards.
TEST_F(UmdfHost, ARequestItsSenderOnlyWaitsForRunsOnTheSendersThreadAsAThreadOfTheHost)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    DWORD hostProcess = host::umdf::HostProcessOf(kInstance)->id;
    DWORD ownProcess = host::CurrentProcess().id;
    WDF_REQUEST_SEND_OPTIONS timed;
    WDF_REQUEST_SEND_OPTIONS_INIT(&timed, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    timed.Timeout = -10000000; // a second
    for (PWDF_REQUEST_SEND_OPTIONS options : {PWDF_REQUEST_SEND_OPTIONS(nullptr), &timed}) {
        SCOPED_TRACE(options == nullptr ? "waits only" : "with a time-out");
        SetLastError(ERROR_SUCCESS);
        std::vector<DWORD> output;
        ASSERT_EQ(STATUS_SUCCESS, Ask(UMDF_FILTER_IOCTL_WHERE, &output, options));
        ASSERT_EQ(2u, output.size());
        EXPECT_EQ(hostProcess, output[0]);
        EXPECT_EQ(options == nullptr, output[1] == GetCurrentThreadId());
        EXPECT_EQ(ownProcess, host::CurrentProcess().id);
        EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
        RaiseTwice(); // kernel side again: a report would fail the test
    }
}

// A request sent while its thread's thread-locals are going (an object's destructor at the thread's end)
// runs on a host thread: the framework's thread-locals on the sender's thread may be gone already.
TEST_F(UmdfHost, ARequestSentAsItsThreadEndsRunsOnAHostThread)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    static NTSTATUS lastStatus;
    static std::vector<DWORD> lastOutput;
    static DWORD sender;
    lastStatus = STATUS_PENDING;
    struct AskAtEnd {
        ~AskAtEnd() { lastStatus = Ask(UMDF_FILTER_IOCTL_WHERE, &lastOutput); }
    };
    // A thread of its own, joined only once its thread-locals are gone.
    std::thread thread([] {
        host::ClockRegisterThread();
        static thread_local AskAtEnd atEnd; // made before the thread's first request, so it goes after
        (void)&atEnd;
        sender = GetCurrentThreadId();
        std::vector<DWORD> output;
        ASSERT_EQ(STATUS_SUCCESS, Ask(UMDF_FILTER_IOCTL_WHERE, &output));
        ASSERT_EQ(2u, output.size());
        EXPECT_EQ(sender, output[1]); // while it lives, on the sender's thread
    });
    thread.join();
    ASSERT_EQ(STATUS_SUCCESS, lastStatus);
    ASSERT_EQ(2u, lastOutput.size());
    EXPECT_EQ(host::umdf::HostProcessOf(kInstance)->id, lastOutput[0]);
    EXPECT_NE(sender, lastOutput[1]);
}

// A request the driver holds completes to its waiting sender when the driver completes it later, from
// another thread: here its cancel routine, on a host thread.
TEST_F(UmdfHost, ARequestTheDriverHoldsCompletesToItsWaitingSenderLater)
{
    ASSERT_EQ(STATUS_SUCCESS, Add());
    NTSTATUS status = STATUS_PENDING;
    DWORD sender = 0;
    hosttest::ThreadCall call([&] {
        sender = GetCurrentThreadId();
        std::vector<DWORD> output;
        status = Ask(UMDF_FILTER_IOCTL_HOLD, &output);
    });
    EXPECT_FALSE(call.Done());
    WdfIoTargetPurge(Target(), WdfIoTargetPurgeIoAndWait);
    call.Join();
    EXPECT_EQ(STATUS_CANCELLED, status);
    std::lock_guard<std::mutex> guard(state_->lock);
    ASSERT_EQ("cancel", state_->events.back());
    EXPECT_EQ(host::umdf::HostProcessOf(kInstance)->id, state_->processes.back());
    EXPECT_NE(sender, state_->threads.back());
}

// The host's threads outlive their host process and serve the next one, as threads of the new process:
// however many hosts come and go one after another, no more threads than one host may have ever serve
// them (threads made and ended with each host would show a new one every time).
TEST_F(UmdfHost, AHostThreadServesTheNextHostProcessInsteadOfEnding)
{
    constexpr int kHosts = 8;
    std::set<DWORD> processes, threads;
    for (int add = 0; add < kHosts; add++) {
        ASSERT_EQ(STATUS_SUCCESS, Add());
        DWORD process = 0, thread = 0;
        ASSERT_TRUE(host::umdf::RunInHost(kInstance, [&] {
            process = GetCurrentProcessId();
            thread = GetCurrentThreadId();
        }));
        EXPECT_EQ(host::umdf::HostProcessOf(kInstance)->id, process);
        processes.insert(process);
        threads.insert(thread);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kInstance));
    }
    EXPECT_EQ(size_t(kHosts), processes.size());
    EXPECT_LE(threads.size(), size_t(4)); // a host's most threads
}

TEST_F(UmdfHost, AMissingLibraryOrExportKeepsTheStackFromStarting)
{
    std::filesystem::remove(libraryDisk_);
    EXPECT_EQ(STATUS_DLL_NOT_FOUND, Add());
    EXPECT_EQ(nullptr, host::umdf::HostProcessOf(kInstance));
    host::PnpRemoveDevice(kInstance);
    // A library without the export: the filter's own image exports nothing of the kind.
    std::filesystem::copy_file(WWAN_UMDFFILTER_IMAGE, libraryDisk_);
    EXPECT_EQ(STATUS_ENTRYPOINT_NOT_FOUND, Add());
}

TEST(LibraryLoader, LoadsAreCountedPerProcessAndLookUpsByNameOnly)
{
    host::FilesTemporarySandbox sandbox;
    host::FilesResolved placed;
    ASSERT_EQ(ULONG(ERROR_SUCCESS), host::FilesResolve(u"C:\\Windows\\System32\\UmdfLib.dll", &placed));
    std::filesystem::copy_file(WWAN_UMDFLIB_IMAGE, placed.disk);
    HMODULE first = LoadLibraryExW(u"C:\\Windows\\System32\\UmdfLib.dll", nullptr, 0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, LoadLibraryW(u"C:\\Windows\\System32\\UmdfLib.dll"));
    EXPECT_EQ(nullptr, LoadLibraryExW(u"C:\\Windows\\System32\\UmdfLib.dll", nullptr, 0x8));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_NE(nullptr, GetProcAddress(first, "UmdfLibAnswer"));
    EXPECT_EQ(nullptr, GetProcAddress(first, "DllMain"));
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());
    int attached, detached;
    bool start;
    auto counts = reinterpret_cast<void (*)(int*, int*, bool*)>(
        reinterpret_cast<void*>(GetProcAddress(first, "UmdfLibCounts")));
    EXPECT_TRUE(FreeLibrary(first));
    counts(&attached, &detached, &start);
    EXPECT_EQ(1, attached);
    EXPECT_EQ(0, detached) << "one load still holds it";
    EXPECT_FALSE(start);
    EXPECT_TRUE(FreeLibrary(first));
    counts(&attached, &detached, &start);
    EXPECT_EQ(1, detached);
}

// Another file placed under the same Windows path later (a new sandbox, as a new installation) is the
// image a later load maps, not the one mapped before.
TEST(LibraryLoader, AnImagePlacedAnewUnderTheSamePathIsLoadedFromItsNewFile)
{
    const char16_t* path = u"C:\\Windows\\System32\\UmdfLib.dll";
    for (const char* image : {WWAN_UMDFLIB_IMAGE, WWAN_UMDFFILTER_IMAGE}) {
        SCOPED_TRACE(image);
        host::FilesTemporarySandbox sandbox;
        host::FilesResolved placed;
        ASSERT_EQ(ULONG(ERROR_SUCCESS), host::FilesResolve(path, &placed));
        std::filesystem::copy_file(image, placed.disk);
        HMODULE module = LoadLibraryW(path);
        ASSERT_NE(nullptr, module);
        // Only the library image exports the name; the filter's image does not.
        EXPECT_EQ(image == std::string(WWAN_UMDFLIB_IMAGE),
                  GetProcAddress(module, "UmdfLibAnswer") != nullptr);
        EXPECT_TRUE(FreeLibrary(module));
    }
}

} // namespace
