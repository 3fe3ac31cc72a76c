// The bridge driver in a test stack: a plain function driver (the modem driver's place) over the bridge,
// which the user-mode driver host runs in its own process with a library image placed where the bridge
// imports it from: the recording library (recording_library.h) or the real translation library.
#pragma once

#include "bridge_top.h"
#include "sim/install/ostravel_install.h"
#include "recording_library.h"

#include <host/files.h>
#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/umdf.h>

#include <wdf.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostraveltest
{

using bridgetop::Bytes;

constexpr std::u16string_view kTopService = u"OstravelTestTop";
constexpr std::u16string_view kHardwareId = u"TEST\\OSTRAVEL";
constexpr std::u16string_view kInstance = u"TEST\\OSTRAVEL\\0";
constexpr ULONG kCapacity = 0xFFFF; // what a reading library offers

// The function driver above the bridge: a device with nothing but its default I/O target, idling when
// asked (an idle time-out with no wake).
inline WDFDEVICE g_top = nullptr;
inline bool g_topIdles = false;

inline NTSTATUS TopDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_top);
    if (NT_SUCCESS(status) && g_topIdles) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idle.IdleTimeout = 60000;
        status = WdfDeviceAssignS0IdleSettings(g_top, &idle);
    }
    return status;
}

inline NTSTATUS TopEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TopDeviceAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Host time passes (1 ms steps) until `done` holds, for at most `ms` of it.
inline bool WaitFor(const std::function<bool()>& done, int ms = 2000)
{
    for (int i = 0; i < ms; i++) {
        if (done())
            return true;
        LARGE_INTEGER step;
        step.QuadPart = -bridgetop::kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return done();
}

class Rig
{
  public:
    // Places `library` as the library the bridge imports and registers the bridge's service.
    explicit Rig(const std::filesystem::path& library = WWAN_RECORDING_LIBRARY_IMAGE)
    {
        g_top = nullptr;
        libraryDisk_ = sim::install::PlaceBridgeLibrary(library);
        EXPECT_FALSE(libraryDisk_.empty());
        EXPECT_EQ(STATUS_SUCCESS, sim::install::RegisterOstravel(WWAN_OSTRAVEL_IMAGE));
        host::DriverRegisterBuiltin(kTopService, TopEntry);
    }
    ~Rig()
    {
        if (added_ && host::PnpQueryState(kInstance) != host::PnpState::Removed)
            host::PnpRemoveDevice(kInstance);
        host::Quiesce();
        g_topIdles = false;
    }

    static NTSTATUS Install(std::u16string_view hardwareId, std::u16string_view topService)
    {
        return host::umdf::InstallLowerFilter(hardwareId, topService, sim::install::kOstravelService);
    }
    NTSTATUS Add(std::u16string_view instance = kInstance)
    {
        EXPECT_EQ(STATUS_SUCCESS, Install(kHardwareId, kTopService));
        added_ = true;
        return host::PnpAddDevice({std::u16string(instance), {std::u16string(kHardwareId)}, {}});
    }

    // The recording library's state (mapped by the dynamic loader once, whoever loads it first).
    recording::State& Library()
    {
        void* handle = dlopen(libraryDisk_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto state = reinterpret_cast<recording::State* (*)()>(dlsym(handle, "RecordingLibraryState"));
        return *state();
    }
    // The library was told that its session is open and has seen the result come back.
    bool Opened()
    {
        bool opened = WaitFor([this] {
            for (const std::string& call : Library().Calls())
                if (call.rfind("Open", 0) == 0)
                    return true;
            return false;
        });
        WaitFor([] { return false; }, 1); // the open thread finishes its attempt
        return opened;
    }

    // A host command is announced after its write completed: the records the library has got, once it
    // has at least `count`.
    std::vector<recording::Event> Events(size_t count)
    {
        WaitFor([this, count] { return Library().Events().size() >= count; });
        return Library().Events();
    }

    static WDFIOTARGET Target() { return WdfDeviceGetIoTarget(g_top); }
    static NTSTATUS Write(ULONG code, const Bytes& input) { return bridgetop::Write(Target(), code, input); }

    // The library's side, through the callbacks the bridge registered.
    std::optional<Bytes> Read(bool modem, ULONG capacity = kCapacity)
    {
        recording::ReadCallback read = modem ? Library().readModem : Library().readHost;
        Bytes buffer(capacity);
        CIDTransportDescriptor descriptor = {{TransportRouteBridge, 1, capacity, 0}, buffer.data()};
        int length = 0;
        if (read(0, &descriptor, &length) < 0)
            return std::nullopt;
        size_t copied = std::min<size_t>(descriptor.Header.Length, capacity);
        Bytes element(std::max(sizeof(TransportMessageHeader) + copied, size_t(length)), 0);
        memcpy(element.data(), &descriptor.Header, sizeof(TransportMessageHeader));
        if (copied != 0)
            memcpy(element.data() + sizeof(TransportMessageHeader), buffer.data(), copied);
        return element;
    }
    bool WriteHost(const Bytes& message)
    {
        Bytes copy = message;
        CIDTransportDescriptor descriptor = {{TransportRouteBridge, 1, ULONG(copy.size()), 0}, copy.data()};
        return Library().writeHost(1, &descriptor, int(copy.size() + 24)) != 0;
    }
    // The bridge id the library's buffer carries afterwards; none when refused.
    std::optional<ULONG> WriteModem(const Bytes& message, ULONG subType = 1)
    {
        Bytes copy = message;
        CIDTransportDescriptor descriptor = {{TransportRouteBridge, subType, ULONG(copy.size()), 0}, copy.data()};
        if (Library().writeModem(1, &descriptor, int(copy.size() + 24)) == 0)
            return std::nullopt;
        ULONG id;
        memcpy(&id, copy.data() + 8, sizeof(id));
        return id;
    }

  private:
    host::FilesTemporarySandbox sandbox_;
    std::filesystem::path libraryDisk_;
    bool added_ = false;
};

} // namespace ostraveltest
