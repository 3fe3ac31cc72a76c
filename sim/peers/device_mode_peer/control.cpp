// The host side of the device-mode peer: its platform device, the driver's installation and the
// scripting of the image's shared state.
#include "sim/peers/device_mode_peer.h"
#include "sim/peers/device_mode_peer/state.h"

#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/utf.h>

#include <wdm.h>

#include <dlfcn.h>

#include <utility>

namespace sim::peers
{
namespace
{

// The driver's service key, under the host's services key; the constructor writes the image path
// here before it installs the driver for the hardware id.
std::u16string ServiceKey()
{
    return std::u16string(host::kServicesKey) + u"\\" + DEVICE_MODE_PEER_SERVICE;
}

} // namespace

// Host-side view of one peer: which slot of the image's shared instances it scripts, the suffix of
// its device instance id, and the image's exported State. When the image or its export cannot be
// loaded, shared is null and every scripting call below does nothing.
struct DeviceModePeer::State {
    unsigned index;
    std::u16string name;
    device_mode_peer::State* shared;
    device_mode_peer::Instance& Mine() { return shared->instances[index]; }
};

DeviceModePeer::DeviceModePeer(const char* image, unsigned index, std::u16string name)
    : state_(std::make_unique<State>())
{
    // An index at or above DEVICE_MODE_PEER_INSTANCES becomes 0, so Mine() stays inside
    // instances[].
    state_->index = index < DEVICE_MODE_PEER_INSTANCES ? index : 0;
    // Without a name, the suffix is the index as one digit. For example, index 2 gives the
    // instance id ACPI\VDMP0001\2.
    state_->name =
        name.empty() ? std::u16string(1, static_cast<char16_t>(u'0' + state_->index)) : std::move(name);
    void* handle = dlopen(image, RTLD_NOW | RTLD_LOCAL);
    auto* shared = handle != nullptr ? reinterpret_cast<decltype(&DeviceModePeerShared)>(dlsym(handle, "DeviceModePeerShared"))
                                     : nullptr;
    // A missing image or export leaves shared null. The driver is still installed below, so the
    // device can be plugged but not scripted.
    state_->shared = shared != nullptr ? shared() : nullptr;
    host::RegistrySetString(ServiceKey(), u"ImagePath", host::utf::ToUtf16(image));
    host::PnpInstallDriver(DEVICE_MODE_PEER_HARDWARE_ID, DEVICE_MODE_PEER_SERVICE);
    // The driver's ReadIndex reads this value from the device's Device Parameters key in
    // DeviceAdd. It must therefore be written before Plug, because it is how the image's device
    // and this object agree on the same slot.
    host::RegistrySetDword(std::u16string(host::kEnumKey) + u"\\" + Instance() + u"\\Device Parameters",
                           DEVICE_MODE_PEER_INDEX_VALUE, state_->index);
    if (state_->shared != nullptr) {
        // Resets this slot under the shared lock. A new peer on a reused index then starts with
        // zeroed mode data, an empty regulatory history and every failure slot set back to
        // STATUS_SUCCESS.
        std::lock_guard<std::mutex> guard(state_->shared->lock);
        device_mode_peer::Instance& mine = state_->Mine();
        mine.data = {};
        mine.regulatory.clear();
        for (NTSTATUS& failure : mine.failures)
            failure = STATUS_SUCCESS;
    }
}

DeviceModePeer::~DeviceModePeer()
{
    // Unplug is skipped when the device is already gone, for example after an explicit Unplug.
    if (host::PnpQueryState(Instance()) != host::PnpState::Removed)
        Unplug();
}

std::u16string DeviceModePeer::Instance() const
{
    return std::u16string(DEVICE_MODE_PEER_HARDWARE_ID) + u"\\" + state_->name;
}

NTSTATUS DeviceModePeer::Plug()
{
    host::PnpBusDevice device;
    device.instanceId = Instance();
    device.hardwareIds = {DEVICE_MODE_PEER_HARDWARE_ID};
    return host::PnpAddDevice(device);
}

NTSTATUS DeviceModePeer::Unplug()
{
    return host::PnpRemoveDevice(Instance());
}

void DeviceModePeer::SetModeData(const CCDDeviceModeData& data)
{
    if (state_->shared == nullptr)
        return;
    std::lock_guard<std::mutex> guard(state_->shared->lock);
    state_->Mine().data = data;
    // The event is the KEVENT the driver referenced from the caller's handle. Signalling it under
    // the lock keeps a concurrent cleanup from dropping it during the call.
    if (state_->Mine().event != nullptr)
        KeSetEvent(static_cast<PKEVENT>(state_->Mine().event), IO_NO_INCREMENT, FALSE);
}

void DeviceModePeer::FailCode(ULONG code, NTSTATUS status)
{
    // CodeIndex maps the four peer codes to 0..3 and anything else to -1. A negative index is
    // ignored here, so other codes cannot be scripted.
    int index = device_mode_peer::CodeIndex(code);
    if (state_->shared == nullptr || index < 0)
        return;
    std::lock_guard<std::mutex> guard(state_->shared->lock);
    state_->Mine().failures[index] = status;
}

void DeviceModePeer::AnswerWith(ULONG code, NTSTATUS status, std::vector<UCHAR> bytes)
{
    int index = device_mode_peer::CodeIndex(code);
    if (state_->shared == nullptr || index < 0)
        return;
    std::lock_guard<std::mutex> guard(state_->shared->lock);
    state_->Mine().answers[index] = {true, status, std::move(bytes)};
}

std::vector<uint32_t> DeviceModePeer::RegulatoryModes() const
{
    if (state_->shared == nullptr)
        return {};
    std::lock_guard<std::mutex> guard(state_->shared->lock);
    return state_->Mine().regulatory;
}

bool DeviceModePeer::HasEvent() const
{
    if (state_->shared == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(state_->shared->lock);
    return state_->Mine().event != nullptr;
}

} // namespace sim::peers
