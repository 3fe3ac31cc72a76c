// The user-mode driver host: the kernel-side stand-in device of a user-mode driver, the driver host
// process behind it with its threads, the hand-over of requests and of PnP and power transitions, and the
// loading of the driver image with its imports (see host/umdf.h).
//
// A request whose sender does nothing but wait for it runs on the sender's own thread, put into the host
// process for the call: handing it to a host thread and back would cost two thread switches and leave
// the sender exactly where it is now. Everything else goes to the host's threads, which come from one
// pool shared by every host: a host takes them as its work needs them (up to kHostThreads) and gives
// them back when it goes, so a device add makes no thread and its removal ends none.
#include <host/umdf.h>

#include <host/executive.h>
#include <host/loader.h>
#include <host/node_cache.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/utf.h>

#include <errhandlingapi.h>
#include <libloaderapi.h>

#include "kernel/executive_internal.h"
#include "kernel/iomgr.h"
#include "wdf/fxio.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace host::umdf
{
namespace
{

constexpr ULONG kHostThreads = 4;

// A request the host holds: the sender's, and the host's own copy of it that the driver sees (buffers
// cross the process boundary by copy).
struct Relay {
    io::Irp* original = nullptr;
    io::Irp copy;
    std::atomic<bool> finished{false};
    // The relay's reference to itself while its copy is with the driver: the copy's completion keeps a
    // plain pointer, small enough for the routine's own storage (no heap block per request), and takes
    // this reference over.
    std::shared_ptr<Relay> inFlight;
};

class Host;

std::mutex g_hostsLock;
std::map<std::u16string, Host*> g_hosts; // by upper-cased instance id

thread_local Host* t_host = nullptr; // the host whose thread this is, or whose request it runs

// False once the thread's thread-locals are being destroyed (its end, or for the main thread the
// process's exit): the framework's own may be gone by then, so its requests go to the host's threads.
// Made at the thread's first request, it goes before everything the thread made earlier, such as the
// objects whose destructors send the last requests.
// The flag lives apart from the object whose destructor sets it: a store into an object that its own
// destructor ends is dead to the compiler, which drops it, and reading the object afterwards is no read.
thread_local bool t_ending = false;
struct ThreadEnd {
    ~ThreadEnd() { t_ending = true; }
};
thread_local ThreadEnd t_end;

bool ThreadLive()
{
    (void)&t_end; // registers its destructor at the thread's first request
    return !t_ending;
}

// A thread of the hosts' pool: it serves one host at a time, as a thread of that host's process, and
// waits in the pool between hosts. Its waits are the executive's idle waits: a thread with nothing to do
// is no party to a hang.
struct Spare {
    exec::ThreadRecord* record = nullptr;
    Host* host = nullptr; // the host it is given to (dispatcher lock)
    bool woken = false;   // a wake not taken yet (dispatcher lock)
};

std::mutex g_sparesLock;
std::vector<Spare*>& Spares() // waiting for a host
{
    static auto* spares = new std::vector<Spare*>; // its threads outlive static teardown
    return *spares;
}

// Waits for the next wake; returns the host the spare serves then.
Host* SpareWait(Spare* spare)
{
    exec::Lock lock(exec::X().lock);
    while (!spare->woken)
        exec::IdleWait(lock, *spare->record);
    spare->woken = false;
    return spare->host;
}

void SpareWake(Spare* spare, Host* host)
{
    exec::Lock lock(exec::X().lock);
    spare->host = host;
    spare->woken = true;
    exec::WakeIdle(spare->record);
}

void SpareMain(Spare* spare);

// Gives `host` a thread: one waiting in the pool, or a new one.
void Enlist(Host* host)
{
    Spare* spare = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_sparesLock);
        if (!Spares().empty()) {
            spare = Spares().back();
            Spares().pop_back();
        }
    }
    if (spare == nullptr) {
        spare = new Spare;
        // Registered from here on, so the clock cannot move before the new thread runs the work.
        spare->record = exec::RecordCreate(true);
        std::thread(SpareMain, spare).detach();
    }
    SpareWake(spare, host);
}

// Back to the pool, for the next host that needs a thread.
void Retire(Spare* spare)
{
    std::lock_guard<std::mutex> guard(g_sparesLock);
    Spares().push_back(spare);
}

// Held shared while an observer runs, so that replacing it waits for the calls under way.
std::shared_mutex g_observerLock;
std::function<void(const RelayedRequest&)> g_observer;

void Observe(const RelayedRequest& request)
{
    std::shared_lock<std::shared_mutex> guard(g_observerLock);
    if (g_observer)
        g_observer(request);
}

class Host : public io::DeviceHandler
{
  public:
    Host(std::u16string instanceId, std::u16string service)
        : instanceId_(std::move(instanceId)), service_(std::move(service))
    {
        KeInitializeEvent(&callsDone_, NotificationEvent, TRUE);
        KeInitializeEvent(&served_, NotificationEvent, FALSE);
        process_ = ProcessCreate(std::u16string(kHostImagePath));
        process_->userModeDriverHost = true;
    }

    // The threads finish the work queued and go back to the pool.
    ~Host() override
    {
        std::vector<Spare*> idle;
        bool serving;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            idle.swap(idle_);
            serving = serving_ != 0;
        }
        for (Spare* spare : idle)
            SpareWake(spare, this);
        if (serving)
            KeWaitForSingleObject(&served_, Executive, KernelMode, FALSE, nullptr);
    }

    // Serves the host on a thread of the pool until the host goes.
    void Serve(Spare* spare)
    {
        {
            AsHostThread scope(this);
            for (;;) {
                std::function<void()> item;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    if (!work_.empty()) {
                        item = std::move(work_.front());
                        work_.pop_front();
                    } else if (stopping_) {
                        break;
                    } else {
                        idle_.push_back(spare);
                    }
                }
                if (!item) {
                    SpareWait(spare);
                    continue;
                }
                // Each hand-over returns as it came, as a thread of the host would end.
                KIRQL irql;
                int locks;
                CallbackEnter("user-mode driver host thread", &irql, &locks);
                item();
                CallbackLeave("user-mode driver host thread", irql, locks);
            }
        }
        // Counted out only once back in the pool: when the host goes, every thread it had is there for
        // the next one.
        Retire(spare);
        bool last;
        {
            std::lock_guard<std::mutex> guard(lock_);
            last = --serving_ == 0;
        }
        if (last)
            KeSetEvent(&served_, IO_NO_INCREMENT, FALSE); // the host may go from here on
    }

    const std::shared_ptr<Process>& ProcessContext() const { return process_; }

    // Runs `work` on a host thread (inline on one already) and waits for it.
    void Run(const std::function<void()>& work)
    {
        if (t_host == this) {
            work();
            return;
        }
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        Post([&] {
            work();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }

    // Loads the driver and its imports and lets it add its device beside the stand-in.
    NTSTATUS Load(io::Device* standIn, PDEVICE_OBJECT pdo)
    {
        standIn_ = standIn;
        NTSTATUS status = STATUS_SUCCESS;
        Run([&] { status = LoadInHost(pdo); });
        return status;
    }

    void End()
    {
        std::map<io::Irp*, std::shared_ptr<Relay>> held;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
            held.swap(held_);
        }
        for (auto& [original, relay] : held)
            if (!relay->finished.exchange(true)) {
                io::ClearCancelRoutine(original);
                io::Complete(original, STATUS_HOST_PROCESS_GONE_HELD, 0);
            }
    }

    // io::DeviceHandler: the stand-in's side. A request its sender only waits for runs here, on the
    // sender's thread, at PASSIVE_LEVEL as the host's threads run.
    void Dispatch(io::Device*, io::Irp* irp) override
    {
        auto relay = std::make_shared<Relay>();
        relay->original = irp;
        relay->copy.Format(irp->major, irp->ioctl, irp->buffer.data(), irp->inputLength, irp->outputLength,
                           irp->offset);
        relay->copy.file = irp->file;
        relay->copy.irp.RequestorMode = irp->irp.RequestorMode; // kernel-mode senders stay kernel-mode
        // Held from here on, unless the process is gone or the sender cancelled it already; decided under
        // the lock that the process's end and a cancel take too.
        NTSTATUS refused = STATUS_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (ended_)
                refused = STATUS_HOST_PROCESS_GONE;
            else if (!io::SetCancelRoutine(irp, [this](io::Irp* cancelled) { CancelHeld(cancelled); }))
                refused = STATUS_CANCELLED;
            else
                heldNodes_.Insert(held_, irp, relay);
        }
        if (refused != STATUS_SUCCESS) {
            io::Complete(irp, refused, 0);
            return;
        }
        RelayedRequest sent;
        sent.major = irp->major;
        sent.code = irp->ioctl;
        sent.input = std::span<const UCHAR>(irp->buffer.data(), std::min(irp->inputLength, irp->buffer.size()));
        Observe(sent);
        const void* waiter = irp->waiter.load(std::memory_order_relaxed);
        if (waiter != nullptr && waiter == exec::SelfIfAny() && KeGetCurrentIrql() == PASSIVE_LEVEL &&
            ThreadLive()) {
            AsHostThread scope(this);
            Deliver(relay);
        } else {
            Post([this, relay] { Deliver(relay); });
        }
    }
    NTSTATUS PrepareHardware() override
    {
        return Relayed([this] { return hosted_->handler->PrepareHardware(); });
    }
    NTSTATUS EnterD0(DEVICE_POWER_STATE previous, bool first) override
    {
        return Relayed([&] { return hosted_->handler->EnterD0(previous, first); });
    }
    void LeaveD0(DEVICE_POWER_STATE target, bool final) override
    {
        Relayed([&] {
            hosted_->handler->LeaveD0(target, final);
            return STATUS_SUCCESS;
        });
    }
    void ReleaseHardware() override
    {
        Relayed([this] {
            hosted_->handler->ReleaseHardware();
            return STATUS_SUCCESS;
        });
    }
    NTSTATUS QueryStop() override
    {
        return Relayed([this] { return hosted_->handler->QueryStop(); });
    }
    NTSTATUS QueryRemove() override
    {
        return Relayed([this] { return hosted_->handler->QueryRemove(); });
    }
    void SurpriseRemoved() override
    {
        Relayed([this] {
            hosted_->handler->SurpriseRemoved();
            return STATUS_SUCCESS;
        });
    }
    void WakeTriggered() override
    {
        Relayed([this] {
            hosted_->handler->WakeTriggered();
            return STATUS_SUCCESS;
        });
    }
    // The framework's device goes first (its queues purged, what it holds cancelled), then the driver and
    // its libraries; a host that ended still has its device freed.
    void Removed() override
    {
        io::DeviceRundown(standIn_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            gone_ = true;
        }
        KeWaitForSingleObject(&callsDone_, Executive, KernelMode, FALSE, nullptr);
        Run([this] {
            if (hosted_ != nullptr)
                hosted_->handler->Removed();
            hosted_ = nullptr;
            Unload();
        });
        io::Device* standIn = standIn_;
        Forget(this);
        delete this;
        io::DeviceDelete(standIn);
    }

    static void Forget(Host* host)
    {
        std::lock_guard<std::mutex> guard(g_hostsLock);
        for (auto it = g_hosts.begin(); it != g_hosts.end(); ++it)
            if (it->second == host) {
                g_hosts.erase(it);
                return;
            }
    }

  private:
    // The calling thread as one of the host's, for the scope: the host's process (and with it user-mode
    // context), t_host, and a last error of its own; what the thread had comes back at the end.
    class AsHostThread
    {
      public:
        explicit AsHostThread(Host* host)
            : self_(exec::Self()), host_(t_host), process_(CurrentProcessShared()), userMode_(self_.userMode),
              lastError_(GetLastError())
        {
            t_host = host;
            SetCurrentProcess(host->process_);
        }
        ~AsHostThread()
        {
            SetCurrentProcess(std::move(process_));
            self_.userMode = userMode_;
            t_host = host_;
            SetLastError(lastError_);
        }
        AsHostThread(const AsHostThread&) = delete;
        AsHostThread& operator=(const AsHostThread&) = delete;

      private:
        exec::ThreadRecord& self_;
        Host* host_;
        std::shared_ptr<Process> process_;
        bool userMode_;
        DWORD lastError_;
    };

    // The host's copy of the request goes to the driver's device.
    void Deliver(const std::shared_ptr<Relay>& relay)
    {
        io::Device* device = EnterCall();
        if (device == nullptr) {
            Finish(relay, STATUS_NO_SUCH_DEVICE, 0, nullptr);
            return;
        }
        relay->inFlight = relay;
        Relay* sent = relay.get();
        io::Call(device, &relay->copy, [this, sent](io::Irp* done) {
            std::shared_ptr<Relay> relay = std::move(sent->inFlight);
            Finish(relay, done->irp.IoStatus.Status, done->irp.IoStatus.Information, &done->buffer);
            return false;
        });
        LeaveCall();
    }

    // Queues work for the host's threads: an idle one takes it, or the host takes another from the pool.
    void Post(std::function<void()> item)
    {
        Spare* idle = nullptr;
        bool grow = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            work_.push_back(std::move(item));
            if (!idle_.empty()) {
                idle = idle_.back();
                idle_.pop_back();
            } else if (!stopping_ && serving_ < kHostThreads) {
                serving_++;
                grow = true;
            }
        }
        if (idle != nullptr)
            SpareWake(idle, this);
        else if (grow)
            Enlist(this);
    }

    // A hand-over about to reach the driver's device: nullptr once the device is going. Its removal waits
    // until every hand-over under way has returned.
    io::Device* EnterCall()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (gone_ || hosted_ == nullptr)
            return nullptr;
        if (calls_++ == 0)
            KeClearEvent(&callsDone_);
        return hosted_;
    }
    void LeaveCall()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--calls_ == 0)
            KeSetEvent(&callsDone_, IO_NO_INCREMENT, FALSE);
    }

    bool Ended()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return ended_;
    }

    // A transition reaches the driver only while its process runs.
    template <typename Transition> NTSTATUS Relayed(Transition transition)
    {
        NTSTATUS status = STATUS_SUCCESS;
        if (hosted_ != nullptr && !Ended())
            Run([&] { status = transition(); });
        return status;
    }

    void CancelHeld(io::Irp* original)
    {
        std::shared_ptr<Relay> relay;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = held_.find(original);
            if (it == held_.end())
                return;
            relay = it->second;
        }
        Post([relay] { io::Cancel(&relay->copy); });
    }

    // The driver completed the host's copy: its result goes to the sender's request, once.
    void Finish(const std::shared_ptr<Relay>& relay, NTSTATUS status, ULONG_PTR information,
                const RecycledBytes* output)
    {
        if (relay->finished.exchange(true))
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            heldNodes_.EraseKey(held_, relay->original);
        }
        io::Irp* original = relay->original;
        RelayedRequest done;
        done.major = original->major;
        done.code = original->ioctl;
        done.completed = true;
        done.status = status;
        if (output != nullptr) {
            size_t bytes = std::min({static_cast<size_t>(information), original->outputLength, output->size(),
                                     original->buffer.size()});
            std::copy(output->begin(), output->begin() + static_cast<ptrdiff_t>(bytes), original->buffer.begin());
            done.output = std::span<const UCHAR>(original->buffer.data(), bytes);
        }
        Observe(done);
        exec::KernelSideScope kernelSide;
        io::Complete(original, status, information);
    }

    NTSTATUS LoadInHost(PDEVICE_OBJECT pdo)
    {
        std::u16string servicePath = std::u16string(kServicesKey) + u"\\" + service_;
        auto image = RegistryGetValue(servicePath, u"ImagePath");
        if (!image)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        void* handle = dlopen(utf::ToUtf8(io::RegistryText(image->data)).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return STATUS_INVALID_IMAGE_FORMAT;
        NTSTATUS status = BindImports(static_cast<const UserDriverImports*>(dlsym(handle, USER_DRIVER_IMPORTS_SYMBOL)));
        PDRIVER_OBJECT driver = nullptr;
        if (NT_SUCCESS(status))
            status = DriverLoad(service_, &driver);
        if (!NT_SUCCESS(status)) {
            FreeImports();
            return status;
        }
        loaded_ = true;
        fx::HostedPlacement placement;
        placement.standIn = standIn_;
        if (driver->DriverExtension == nullptr || driver->DriverExtension->AddDevice == nullptr) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            fx::SetHostedPlacement(&placement);
            KIRQL irql;
            int locks;
            CallbackEnter("AddDevice", &irql, &locks);
            status = driver->DriverExtension->AddDevice(driver, pdo);
            CallbackLeave("AddDevice", irql, locks);
            fx::SetHostedPlacement(nullptr);
        }
        if (NT_SUCCESS(status) && placement.created == nullptr)
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            Unload();
            return status;
        }
        hosted_ = placement.created;
        return STATUS_SUCCESS;
    }

    NTSTATUS BindImports(const UserDriverImports* table)
    {
        if (table == nullptr)
            return STATUS_SUCCESS;
        for (size_t l = 0; l < table->count; l++) {
            const UserDriverImportedLibrary& library = table->libraries[l];
            std::u16string path = std::u16string(kDriverDirectory) + u"\\" + library.library;
            HMODULE module = LibraryLoad(path.c_str(), true);
            if (module == nullptr)
                return STATUS_DLL_NOT_FOUND;
            imports_.push_back(module);
            for (size_t i = 0; i < library.count; i++) {
                FARPROC address = GetProcAddress(module, library.names[i]);
                if (address == nullptr)
                    return STATUS_ENTRYPOINT_NOT_FOUND;
                library.slots[i] = reinterpret_cast<void*>(address);
            }
        }
        return STATUS_SUCCESS;
    }

    void FreeImports()
    {
        for (auto it = imports_.rbegin(); it != imports_.rend(); ++it)
            FreeLibrary(*it);
        imports_.clear();
    }

    // The driver's unload and the image's checks, then its libraries.
    void Unload()
    {
        if (loaded_)
            DriverUnload(service_);
        loaded_ = false;
        FreeImports();
    }

    std::u16string instanceId_;
    std::u16string service_;
    std::shared_ptr<Process> process_;
    io::Device* standIn_ = nullptr;
    io::Device* hosted_ = nullptr; // the driver's device, beside the stack
    bool loaded_ = false;
    std::vector<HMODULE> imports_;

    std::mutex lock_;
    std::deque<std::function<void()>> work_;
    std::vector<Spare*> idle_; // the host's threads waiting for work
    ULONG serving_ = 0;        // threads serving the host
    KEVENT served_;            // set when the last of them leaves a host that goes
    bool stopping_ = false;
    bool ended_ = false;
    bool gone_ = false; // the driver's device is being removed: no more hand-overs
    ULONG calls_ = 0;   // hand-overs inside the driver's device
    KEVENT callsDone_;  // set while calls_ is 0
    std::map<io::Irp*, std::shared_ptr<Relay>> held_;
    NodeCache<std::map<io::Irp*, std::shared_ptr<Relay>>> heldNodes_;
};

void SpareMain(Spare* spare)
{
    exec::SetSelf(spare->record);
    for (;;)
        SpareWait(spare)->Serve(spare);
}

Host* Find(std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> guard(g_hostsLock);
    auto it = g_hosts.find(io::Upcase(instanceId));
    return it == g_hosts.end() ? nullptr : it->second;
}

// The user-mode driver the installation names for the device (as its lower filter or as its function
// driver), or empty.
std::u16string UserService(io::Node* node)
{
    for (const std::u16string& id : io::NodeHardwareIds(node))
        for (std::u16string_view name : {kUserModeLowerFilterValue, kUserModeFunctionValue}) {
            auto value = RegistryGetValue(PnpMatchKey(id), name);
            if (value && (value->type == REG_SZ || value->type == REG_EXPAND_SZ))
                return io::RegistryText(value->data);
        }
    return {};
}

NTSTATUS StandInAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject)
{
    io::Device* pdo = io::Device::From(physicalDeviceObject);
    std::u16string service = UserService(io::NodeOf(pdo));
    if (service.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string instanceId = io::NodeInstanceId(io::NodeOf(pdo));
    auto* host = new Host(instanceId, service);
    io::Device* standIn = nullptr;
    NTSTATUS status = io::DeviceCreate(driver, u"", FILE_DEVICE_UNKNOWN, 0, false, host, &standIn);
    if (!NT_SUCCESS(status)) {
        delete host;
        return status;
    }
    io::DeviceAttach(standIn, pdo);
    standIn->object.Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(g_hostsLock);
        g_hosts[io::Upcase(instanceId)] = host;
    }
    status = host->Load(standIn, physicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        Host::Forget(host);
        delete host;
        io::DeviceDelete(standIn);
    }
    return status;
}

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = StandInAddDevice;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS InstallLowerFilter(std::u16string_view hardwareId, std::u16string_view functionService,
                            std::u16string_view userService)
{
    DriverRegisterBuiltin(kStandInService, StandInEntry);
    NTSTATUS status = PnpInstallDriver(hardwareId, functionService, {std::u16string(kStandInService)});
    if (NT_SUCCESS(status))
        status = RegistrySetString(PnpMatchKey(hardwareId), kUserModeLowerFilterValue, userService);
    return status;
}

NTSTATUS InstallFunctionDriver(std::u16string_view hardwareId, std::u16string_view userService)
{
    DriverRegisterBuiltin(kStandInService, StandInEntry);
    NTSTATUS status = PnpInstallDriver(hardwareId, kStandInService);
    if (NT_SUCCESS(status))
        status = RegistrySetString(PnpMatchKey(hardwareId), kUserModeFunctionValue, userService);
    return status;
}

std::shared_ptr<Process> HostProcessOf(std::u16string_view instanceId)
{
    Host* host = Find(instanceId);
    return host == nullptr ? nullptr : host->ProcessContext();
}

bool RunInHost(std::u16string_view instanceId, const std::function<void()>& work)
{
    Host* host = Find(instanceId);
    if (host == nullptr)
        return false;
    host->Run(work);
    return true;
}

void SetRelayObserver(std::function<void(const RelayedRequest&)> observer)
{
    std::unique_lock<std::shared_mutex> guard(g_observerLock);
    g_observer = std::move(observer);
}

NTSTATUS HostProcessEnd(std::u16string_view instanceId)
{
    Host* host = Find(instanceId);
    if (host == nullptr)
        return STATUS_NOT_FOUND;
    host->End();
    return STATUS_SUCCESS;
}

} // namespace host::umdf
