// The host side of the COM peer: the image's registration and installation, and its shared state,
// reached through the image's export.
#include "state.h"

#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/utf.h>

#include <dlfcn.h>

#include <cstdlib>

namespace sim::peers
{
namespace
{

com::State& Shared()
{
    // The loader maps the same file; the mapping stays for the process.
    static com::State* state = [] {
        void* image = dlopen(WWAN_COM_PEER_IMAGE, RTLD_NOW | RTLD_LOCAL);
        auto* shared =
            image != nullptr ? reinterpret_cast<decltype(&ComPeerShared)>(dlsym(image, "ComPeerShared")) : nullptr;
        if (shared == nullptr)
            std::abort();
        return shared();
    }();
    return *state;
}

} // namespace

ComPeer::ComPeer(const std::vector<std::u16string>& hardwareIds)
{
    com::State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.children.clear();
    }
    std::u16string key = std::u16string(host::kServicesKey) + u"\\" + COM_PEER_SERVICE;
    host::RegistrySetString(key, u"ImagePath", host::utf::ToUtf16(WWAN_COM_PEER_IMAGE));
    for (auto& id : hardwareIds)
        host::PnpInstallDriver(id, COM_PEER_SERVICE);
}

void ComPeer::Set(std::u16string_view hardwareId, const ComPeerKnobs& knobs)
{
    com::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.children[std::u16string(hardwareId)].knobs = knobs;
}

std::vector<std::vector<UCHAR>> ComPeer::Pushes(std::u16string_view hardwareId) const
{
    com::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.children[std::u16string(hardwareId)].pushes;
}

ULONG ComPeer::Cancelled(std::u16string_view hardwareId) const
{
    com::State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.children[std::u16string(hardwareId)].cancelled;
}

} // namespace sim::peers
