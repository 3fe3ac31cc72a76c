// The host side of the bridge double: the image's registration as a service and its shared state,
// reached through the image's export.
#include "state.h"

#include <host/loader.h>
#include <host/registry.h>
#include <host/utf.h>
#include <wwan_bridge.h>

#include <dlfcn.h>

#include <cstdlib>

namespace sim::peers
{
namespace
{

bridge::State& Shared()
{
    // The loader maps the same file; the mapping stays for the process.
    static bridge::State* state = [] {
        void* image = dlopen(WWAN_BRIDGE_DOUBLE_IMAGE, RTLD_NOW | RTLD_LOCAL);
        auto* shared = image != nullptr ? reinterpret_cast<decltype(&BridgeDoubleShared)>(
                                              dlsym(image, "BridgeDoubleShared"))
                                        : nullptr;
        if (shared == nullptr)
            std::abort();
        return shared();
    }();
    return *state;
}

} // namespace

std::string BridgeIoctlEvent(ULONG code)
{
    return "ioctl " + bridge::CodeText(code);
}

BridgeDouble::BridgeDouble()
{
    bridge::State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.table.clear();
        BridgeAction done{BridgeAction::Complete, STATUS_SUCCESS, 0, 0};
        state.table[IOCTL_IHV_MODEM_AWAKE] = [done](const BridgeRequest&) { return done; };
        state.table[IOCTL_IHV_MODEM_SLEEP] = [done](const BridgeRequest&) { return done; };
        state.startStatus = STATUS_SUCCESS;
        state.events.clear();
    }
    std::u16string key = std::u16string(host::kServicesKey) + u"\\" + BRIDGE_DOUBLE_SERVICE;
    host::RegistrySetString(key, u"ImagePath", host::utf::ToUtf16(WWAN_BRIDGE_DOUBLE_IMAGE));
}

void BridgeDouble::Handle(ULONG code, BridgeHandler handler)
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.table[code] = std::move(handler);
}

void BridgeDouble::Answer(ULONG code, NTSTATUS status, LONGLONG delay)
{
    BridgeAction action{BridgeAction::Complete, status, delay, 0};
    Handle(code, [action](const BridgeRequest&) { return action; });
}

void BridgeDouble::Hold(ULONG code)
{
    Handle(code, [](const BridgeRequest&) { return BridgeAction{BridgeAction::Hold}; });
}

void BridgeDouble::FailStart(NTSTATUS status)
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.startStatus = status;
}

std::vector<std::string> BridgeDouble::Events() const
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.events;
}

size_t BridgeDouble::Held() const
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.kept.size();
}

void BridgeDouble::ClearEvents()
{
    bridge::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.events.clear();
}

} // namespace sim::peers
