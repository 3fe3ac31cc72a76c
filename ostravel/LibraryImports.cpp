// The import stubs of the translation library: each export is called through a slot that the host's
// loader fills by name before DriverEntry runs (the image's import table, exported for the loader).
#include "LibraryImports.h"

#include <host/umdf.h>

namespace
{

// Kept in the same order as Slot below: the address for kNames[i] lands in g_slots[i], so Open (4)
// reads the slot bound for "MBIMRIL_Open".
const char* const kNames[] = {
    "MBIMRIL_Version",  "MBIMRIL_Init",           "MBIM_DriverCallbacksRegister", "MBIM_MDMVendorCallbacksRegister",
    "MBIMRIL_Open",     "MBIMRIL_Close",          "MBIMRIL_DeInit",               "MBIM_EventControlInput",
    "MDMVendor_EventControlInput",
};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

// Values 0 to 8 index g_slots directly; a new export is appended to both lists at the same
// position.
enum Slot { Version, Init, DriverRegister, VendorRegister, Open, Close, DeInit, HostInput, ModemInput };

// Each stub needs its slot filled before it is first called.
void* g_slots[kCount];

// One library: its image name, the names to look up, the slots that receive their addresses, and
// their count.
const UserDriverImportedLibrary kLibraries[] = {{u"Sorvanta.dll", kNames, g_slots, kCount}};

template <typename Function> Function Bound(Slot slot)
{
    // Each caller passes decltype of its own stub, so a stub's declaration must match the export's
    // real signature.
    return reinterpret_cast<Function>(g_slots[slot]);
}

} // namespace

// Given default visibility so it is exported by name; the 1 counts the entries of kLibraries.
extern "C" __attribute__((visibility("default"))) const UserDriverImports UserDriverImportTable = {kLibraries, 1};

extern "C" {

// Each stub forwards its arguments unchanged and returns what the bound export returns.
uint32_t MBIMRIL_Version(uint32_t min, uint32_t max)
{
    return Bound<decltype(&MBIMRIL_Version)>(Version)(min, max);
}

uint32_t MBIMRIL_Init(uint32_t modemId)
{
    return Bound<decltype(&MBIMRIL_Init)>(Init)(modemId);
}

int MBIM_DriverCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                 CIDSpareCallback spare)
{
    return Bound<decltype(&MBIM_DriverCallbacksRegister)>(DriverRegister)(executor, read, write, spare);
}

int MBIM_MDMVendorCallbacksRegister(uint32_t executor, CIDReadCallback read, CIDWriteCallback write,
                                    CIDSpareCallback spare)
{
    return Bound<decltype(&MBIM_MDMVendorCallbacksRegister)>(VendorRegister)(executor, read, write, spare);
}

uint32_t MBIMRIL_Open(uint32_t handle, uint32_t reserved1, uint32_t reserved2, void* value)
{
    return Bound<decltype(&MBIMRIL_Open)>(Open)(handle, reserved1, reserved2, value);
}

int MBIMRIL_Close(uint32_t session, int isShutdown)
{
    return Bound<decltype(&MBIMRIL_Close)>(Close)(session, isShutdown);
}

void MBIMRIL_DeInit(uint32_t modemId)
{
    Bound<decltype(&MBIMRIL_DeInit)>(DeInit)(modemId);
}

int MBIM_EventControlInput(int executor, const EventControlData* data)
{
    return Bound<decltype(&MBIM_EventControlInput)>(HostInput)(executor, data);
}

int MDMVendor_EventControlInput(int executor, const EventControlData* data)
{
    return Bound<decltype(&MDMVendor_EventControlInput)>(ModemInput)(executor, data);
}

} // extern "C"
