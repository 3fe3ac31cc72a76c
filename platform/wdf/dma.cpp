// Framework DMA: enablers in the device's D0 sequence, and common buffers, which the host's DMA
// registry makes visible to the device until they are deleted. Logical addresses are host addresses.
#include "fxio.h"

#include <host/dma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// What the framework hands out as an enabler's adapter: the version of the system's DMA operations
// behind it. It lives inside its enabler.
struct _DMA_ADAPTER {
    // Each enabler's constructor sets this from the configured override, or from the default when
    // the override is 0. host::DmaAdapterVersion reads it back and gives 0 for a null adapter.
    ULONG version = 0;
};

namespace fx
{

namespace
{

// Without an override the framework asks the system for version 2 of the DMA operations.
constexpr ULONG kDefaultWdmDmaVersion = 2;
// WdfDmaEnablerCreate refuses an override above this, so an enabler's version is always between 1
// and this value.
constexpr ULONG kHighestWdmDmaVersion = 3;

// Only these two profiles get a separate write adapter from WdfDmaEnablerWdmGetDmaAdapter.
bool DuplexProfile(WDF_DMA_PROFILE profile)
{
    return profile == WdfDmaProfileScatterGatherDuplex || profile == WdfDmaProfileScatterGather64Duplex;
}

} // namespace

struct DmaEnabler : Object {
    DmaEnabler(Device* device, const WDF_DMA_ENABLER_CONFIG& config)
        : Object(Kind::DmaEnabler), device(device), config(config)
    {
        // Both adapters carry the same version. For example, an override of 0 gives 2 and an
        // override of 3 gives 3.
        ULONG version =
            config.WdmDmaVersionOverride != 0 ? config.WdmDmaVersionOverride : kDefaultWdmDmaVersion;
        adapters[0].version = version;
        adapters[1].version = version;
    }
    WDFDMAENABLER Handle() { return reinterpret_cast<WDFDMAENABLER>(ToHandle(this)); }
    // Removing the enabler from the device's list keeps DmaEnablersEnter and DmaEnablersLeave from
    // running its callbacks after deletion. The erase-remove does nothing if the enabler is not in
    // the list.
    void Dispose() override
    {
        auto& list = device->dmaEnablers;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    // Runs one of the enabler's callbacks: an absent callback succeeds.
    bool Run(const char* what, NTSTATUS (*callback)(WDFDMAENABLER))
    {
        if (callback == nullptr)
            return true;
        NTSTATUS result;
        {
            // The scope is closed before RunDeferredDeletions runs, so deletions requested inside
            // the callback happen only after the callback has returned.
            CallbackScope scope(this, what, false);
            result = callback(Handle());
        }
        RunDeferredDeletions();
        return NT_SUCCESS(result);
    }
    // Runs the exit callbacks in the reverse of the entry order (Start, Enable, Fill). Their
    // statuses are ignored, so each one runs even if an earlier one fails.
    void Leave()
    {
        Run("EvtDmaEnablerSelfManagedIoStop", config.EvtDmaEnablerSelfManagedIoStop);
        Run("EvtDmaEnablerDisable", config.EvtDmaEnablerDisable);
        Run("EvtDmaEnablerFlush", config.EvtDmaEnablerFlush);
    }

    Device* const device;
    const WDF_DMA_ENABLER_CONFIG config;
    // Set only after all three entry callbacks succeed, so Leave runs only for enablers that fully
    // entered.
    bool entered = false;
    // [0] read from the device (and both directions unless duplex), [1] write to it when duplex.
    _DMA_ADAPTER adapters[2];
};

struct CommonBuffer : Object {
    CommonBuffer() : Object(Kind::CommonBuffer) {}
    ~CommonBuffer() override
    {
        // Unregistering before freeing means the registry never describes memory that has already
        // been released.
        if (block != nullptr) {
            host::DmaUnregister(block);
            std::free(block);
        }
    }
    void* block = nullptr;
    size_t length = 0;
};

bool DmaEnablersEnter(Device* device)
{
    // Iterates over a copy because callbacks and deferred deletions can erase enablers from
    // device->dmaEnablers through Dispose.
    std::vector<DmaEnabler*> enablers = device->dmaEnablers;
    for (size_t i = 0; i < enablers.size(); i++) {
        DmaEnabler* enabler = enablers[i];
        const WDF_DMA_ENABLER_CONFIG& config = enabler->config;
        // Short-circuiting stops at the first failure. For example, if Fill fails, Enable and
        // Start never run. The failing enabler is not marked entered, so DmaEnablersLeave unwinds
        // only the enablers that entered before it.
        if (!enabler->Run("EvtDmaEnablerFill", config.EvtDmaEnablerFill) ||
            !enabler->Run("EvtDmaEnablerEnable", config.EvtDmaEnablerEnable) ||
            !enabler->Run("EvtDmaEnablerSelfManagedIoStart", config.EvtDmaEnablerSelfManagedIoStart)) {
            DmaEnablersLeave(device);
            return false;
        }
        enabler->entered = true;
    }
    return true;
}

void DmaEnablersLeave(Device* device)
{
    std::vector<DmaEnabler*> enablers = device->dmaEnablers;
    // Leaves in reverse creation order. Clearing entered before calling Leave means a repeated
    // leave, or a leave after a partial enter, skips enablers already left.
    for (auto it = enablers.rbegin(); it != enablers.rend(); ++it)
        if ((*it)->entered) {
            (*it)->entered = false;
            (*it)->Leave();
        }
}

} // namespace fx

using namespace fx;

extern "C" {

NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG Config,
                             PWDF_OBJECT_ATTRIBUTES Attributes, WDFDMAENABLER* DmaEnablerHandle)
{
    // Clearing the output first means the caller sees nullptr on every failure path.
    if (DmaEnablerHandle != nullptr)
        *DmaEnablerHandle = nullptr;
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDmaEnablerCreate");
    if (device == nullptr || Config == nullptr || DmaEnablerHandle == nullptr ||
        Config->Size != sizeof(WDF_DMA_ENABLER_CONFIG) || Config->Profile <= WdfDmaProfileInvalid ||
        Config->Profile > WdfDmaProfileScatterGather64Duplex || Config->MaximumLength == 0 ||
        Config->WdmDmaVersionOverride > kHighestWdmDmaVersion)
        return STATUS_INVALID_PARAMETER;
    if (OtherParent(Attributes, device))
        return STATUS_INVALID_PARAMETER;
    // A failed allocation passes nullptr to Publish, which turns it into
    // STATUS_INSUFFICIENT_RESOURCES.
    auto* enabler = new (std::nothrow) fx::DmaEnabler(device, *Config);
    WDFDMAENABLER created = nullptr;
    NTSTATUS status = Publish(enabler, Attributes, device, _ReturnAddress(), &created);
    if (!NT_SUCCESS(status))
        return status;
    // The enabler is listed only after Publish succeeds. The list keeps creation order, which
    // DmaEnablersEnter follows.
    device->dmaEnablers.push_back(enabler);
    *DmaEnablerHandle = created;
    return STATUS_SUCCESS;
}

size_t WdfDmaEnablerGetMaximumLength(WDFDMAENABLER DmaEnabler)
{
    auto* enabler = As<fx::DmaEnabler>(DmaEnabler, Kind::DmaEnabler, "WdfDmaEnablerGetMaximumLength");
    return enabler == nullptr ? 0 : enabler->config.MaximumLength;
}

WDFDEVICE WdfDmaEnablerGetDevice(WDFDMAENABLER DmaEnabler)
{
    auto* enabler = As<fx::DmaEnabler>(DmaEnabler, Kind::DmaEnabler, "WdfDmaEnablerGetDevice");
    return enabler == nullptr ? nullptr : enabler->device->Handle();
}

PDMA_ADAPTER WdfDmaEnablerWdmGetDmaAdapter(WDFDMAENABLER DmaEnabler, WDF_DMA_DIRECTION DmaDirection)
{
    auto* enabler = As<fx::DmaEnabler>(DmaEnabler, Kind::DmaEnabler, "WdfDmaEnablerWdmGetDmaAdapter");
    if (enabler == nullptr ||
        (DmaDirection != WdfDmaDirectionReadFromDevice && DmaDirection != WdfDmaDirectionWriteToDevice))
        return nullptr;
    // A non-duplex profile shares adapters[0] for both directions. A duplex profile gives writes
    // to the device their own adapters[1].
    bool ownWrite = DmaDirection == WdfDmaDirectionWriteToDevice && DuplexProfile(enabler->config.Profile);
    return &enabler->adapters[ownWrite ? 1 : 0];
}

// Page-aligned, or aligned to the device's requirement when that is coarser; zeroed. Only the
// requested length is DMA-visible, so a device overrunning the buffer is reported.
NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER DmaEnabler, size_t Length, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFCOMMONBUFFER* CommonBuffer)
{
    if (CommonBuffer != nullptr)
        *CommonBuffer = nullptr;
    auto* enabler = As<fx::DmaEnabler>(DmaEnabler, Kind::DmaEnabler, "WdfCommonBufferCreate");
    if (enabler == nullptr || CommonBuffer == nullptr || Length == 0)
        return STATUS_INVALID_PARAMETER;
    // The device's alignment is a mask, so adding 1 gives the byte alignment. A mask of 0 gives 1,
    // so PAGE_SIZE wins. A mask of 0x1FFFF gives 0x20000, which wins whenever it exceeds
    // PAGE_SIZE.
    size_t alignment = std::max<size_t>(PAGE_SIZE, size_t(enabler->device->alignment) + 1);
    // aligned_alloc needs a size that is a multiple of the alignment. For example, a length of 100
    // with 4096 alignment allocates 4096 bytes.
    void* block = std::aligned_alloc(alignment, ALIGN_UP_BY(Length, alignment));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Only the requested length is zeroed. The padding is never registered with the host, so the
    // device cannot reach it.
    std::memset(block, 0, Length);
    auto* buffer = new (std::nothrow) fx::CommonBuffer;
    // On this path the object does not own the block yet, because block is still nullptr. Its
    // destructor would neither unregister nor free it, so both are released here.
    if (buffer == nullptr || !host::DmaRegister(block, Length, buffer)) {
        delete buffer;
        std::free(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // block is set only after registration succeeds, so the destructor unregisters only blocks
    // that were registered. If Publish fails, destroying the object releases the block.
    buffer->block = block;
    buffer->length = Length;
    // The enabler is the default parent.
    return Publish(buffer, Attributes, enabler, _ReturnAddress(), CommonBuffer);
}

PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER CommonBuffer)
{
    auto* buffer =
        As<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer, "WdfCommonBufferGetAlignedVirtualAddress");
    return buffer == nullptr ? nullptr : buffer->block;
}

PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER CommonBuffer)
{
    auto* buffer =
        As<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer, "WdfCommonBufferGetAlignedLogicalAddress");
    PHYSICAL_ADDRESS address;
    // The logical address is the host pointer itself. A bad handle yields 0.
    address.QuadPart =
        buffer == nullptr ? 0 : static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(buffer->block));
    return address;
}

size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER CommonBuffer)
{
    auto* buffer = As<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer, "WdfCommonBufferGetLength");
    return buffer == nullptr ? 0 : buffer->length;
}

// A value that is not a mask is silently ignored and the previous requirement stays. For example,
// 0x7 passes because 7 & 8 is 0, while 0x6 fails because 6 & 7 is 6. 0xFFFFFFFF passes because
// adding 1 wraps to 0.
void WdfDeviceSetAlignmentRequirement(WDFDEVICE Device, ULONG AlignmentRequirement)
{
    // A mask: one less than a power of two.
    if (auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceSetAlignmentRequirement"))
        if ((AlignmentRequirement & (AlignmentRequirement + 1)) == 0)
            device->alignment = AlignmentRequirement;
}

ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfDeviceGetAlignmentRequirement");
    return device == nullptr ? 0 : device->alignment;
}

} // extern "C"

namespace host
{

ULONG DmaAdapterVersion(PDMA_ADAPTER adapter) { return adapter == nullptr ? 0 : adapter->version; }

} // namespace host
