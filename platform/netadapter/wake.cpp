// Wake sources: what the system arms on a device's adapters before the device leaves D0 for idle or
// sleep, as the adapters' wake capabilities allow and the driver's bitmap-pattern preview accepts.
#include "internal.h"

#include <host/verifier.h>

namespace netadapter
{
namespace
{

// Reports a null handle to the verifier, then still returns the cast pointer, so callers must
// handle a null result themselves.
WakeSource* SourceFrom(NETWAKESOURCE handle)
{
    if (handle == nullptr)
        host::VerifierReport(host::Check::InvalidParameter, "a NULL wake source");
    return reinterpret_cast<WakeSource*>(handle);
}

// Takes the binding lock so arming never races the list readers below, which hold the same lock.
void Add(DeviceBinding* binding, std::unique_ptr<WakeSource> source)
{
    std::lock_guard<std::mutex> guard(binding->lock);
    binding->armed.push_back(std::move(source));
}

} // namespace

void ArmWakeSources(DeviceBinding* binding)
{
    // Disarming first makes each call replace the armed list rather than append to it.
    DisarmWakeSources(binding);
    AdapterSnapshot adapters(binding);
    for (Adapter* adapter : adapters.List()) {
        WakeRequests wanted;
        {
            // The adapter lock is held only long enough to copy the wake requests; adapters not
            // started or already removed arm nothing.
            std::lock_guard<std::mutex> guard(adapter->state);
            if (!adapter->started || adapter->removed)
                continue;
            wanted = adapter->wake;
        }
        const NET_ADAPTER_WAKE_BITMAP_CAPABILITIES& bitmap = adapter->wakeBitmap;
        // Counts only patterns the preview accepted, so a rejected pattern frees its slot: with
        // MaximumPatternCount 2 and three requests where the first is rejected, the second and
        // third are both armed.
        ULONG64 patterns = 0;
        for (auto& request : wanted.patterns) {
            if (!bitmap.BitmapPattern || patterns >= bitmap.MaximumPatternCount ||
                request.pattern.size() > bitmap.MaximumPatternSize)
                continue;
            auto source = std::make_unique<WakeSource>(
                WakeSource{NetWakeSourceTypeBitmapPattern, adapter, request.id, request.pattern, request.mask});
            // The callback sees a handle to a source not yet in the armed list; if it fails, the
            // unique_ptr frees the source at the end of the iteration.
            NTSTATUS status = RunCallback(binding->device, "EvtDevicePreviewBitmapPattern",
                                          binding->policy.EvtDevicePreviewBitmapPattern, binding->device->Handle(),
                                          reinterpret_cast<NETWAKESOURCE>(source.get()));
            if (!NT_SUCCESS(status))
                continue;
            Add(binding, std::move(source));
            patterns++;
        }
        // Media change is armed if the adapter supports either connect or disconnect wake.
        if (wanted.mediaChange && (adapter->wakeMedia.MediaConnect || adapter->wakeMedia.MediaDisconnect))
            Add(binding, std::make_unique<WakeSource>(WakeSource{NetWakeSourceTypeMediaChange, adapter, 0, {}, {}}));
        if (wanted.packetFilter && adapter->wakeFilter.PacketFilterMatch)
            Add(binding,
                std::make_unique<WakeSource>(WakeSource{NetWakeSourceTypePacketFilterMatch, adapter, 0, {}, {}}));
    }
}

void DisarmWakeSources(DeviceBinding* binding)
{
    // Declared before the guard so it is destroyed after the guard, meaning the swapped-out
    // sources are freed with the binding lock released.
    std::vector<std::unique_ptr<WakeSource>> gone;
    std::lock_guard<std::mutex> guard(binding->lock);
    gone.swap(binding->armed);
}

} // namespace netadapter

using namespace netadapter;

extern "C" {

void NetDeviceGetWakeSourceList(WDFDEVICE Device, NET_WAKE_SOURCE_LIST* List)
{
    auto* device = fx::As<fx::Device>(Device, fx::Kind::Device, "NetDeviceGetWakeSourceList");
    if (List == nullptr)
        return;
    // A null device stores a null binding, which makes the count 0 and every element null.
    List->Reserved[0] = device == nullptr ? nullptr : BindingOf(device);
}

SIZE_T NetWakeSourceListGetCount(const NET_WAKE_SOURCE_LIST* List)
{
    auto* binding = List == nullptr ? nullptr : static_cast<DeviceBinding*>(List->Reserved[0]);
    if (binding == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(binding->lock);
    return binding->armed.size();
}

NETWAKESOURCE NetWakeSourceListGetElement(const NET_WAKE_SOURCE_LIST* List, SIZE_T Index)
{
    auto* binding = List == nullptr ? nullptr : static_cast<DeviceBinding*>(List->Reserved[0]);
    if (binding == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(binding->lock);
    // Out-of-range indexes yield nullptr; a returned handle stays valid only until the next arm or
    // disarm destroys the armed sources.
    return Index < binding->armed.size() ? reinterpret_cast<NETWAKESOURCE>(binding->armed[Index].get()) : nullptr;
}

NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE WakeSource)
{
    auto* source = SourceFrom(WakeSource);
    // A null handle yields type 0.
    return source == nullptr ? NET_WAKE_SOURCE_TYPE(0) : source->type;
}

void NetWakeSourceGetBitmapParameters(NETWAKESOURCE WakeSource, NET_WAKE_SOURCE_BITMAP_PARAMETERS* Parameters)
{
    auto* source = SourceFrom(WakeSource);
    // For any other source type the parameters are left untouched.
    if (source == nullptr || Parameters == nullptr || source->type != NetWakeSourceTypeBitmapPattern)
        return;
    Parameters->Id = source->id;
    // These point into the source's own buffers and live only as long as the source stays armed.
    Parameters->Pattern = source->pattern.data();
    Parameters->PatternSize = source->pattern.size();
    Parameters->Mask = source->mask.data();
    Parameters->MaskSize = source->mask.size();
}

} // extern "C"
