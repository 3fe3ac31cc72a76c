/*
 * Builds what the PnP manager receives for a simulated function. Its hardware ids are formatted
 * from the configuration and its resource lists are taken from the function. Two callbacks route
 * back to the function: device power changes become function power states, and interface queries
 * go to QueryInterface. The function's reenumerate hook is pointed at the host PnP manager, keyed
 * by the instance id.
 */
#include "sim/pci/pnp.h"

#include <host/utf.h>

#include <cstdio>

#include "sim/pci/bus.h"
#include "sim/pci/interfaces.h"

namespace sim::pci {

std::vector<std::u16string> HardwareIds(const FunctionConfig& config)
{
    char base[64];
    snprintf(base, sizeof(base), "PCI\\VEN_%04X&DEV_%04X", config.vendorId, config.deviceId);
    char subsys[32];
    // Subsystem id comes first, then subsystem vendor id: subsystemId 0x1234 with vendor 0xABCD
    // gives "&SUBSYS_1234ABCD".
    snprintf(subsys, sizeof(subsys), "&SUBSYS_%04X%04X", config.subsystemId, config.subsystemVendorId);
    char revision[16];
    snprintf(revision, sizeof(revision), "&REV_%02X", config.revisionId);
    std::string full = std::string(base) + subsys;
    // Most specific id first, ending with vendor and device alone.
    return {host::utf::ToUtf16(full + revision), host::utf::ToUtf16(full), host::utf::ToUtf16(base)};
}

host::PnpBusDevice PnpDevice(Function& function, std::u16string instanceId)
{
    host::PnpBusDevice device;
    device.instanceId = std::move(instanceId);
    device.hardwareIds = HardwareIds(function.Config());
    device.rawResources = function.RawResources();
    device.translatedResources = function.TranslatedResources();
    // The callbacks keep a raw pointer, so they rely on the Function outliving the device record;
    // Unplug leaves it allocated.
    Function* f = &function;
    // Any state other than D0 is D3hot while the system is working and D3cold for every other
    // system state.
    device.powerChanged = [f](DEVICE_POWER_STATE state, SYSTEM_POWER_STATE system) {
        if (state == PowerDeviceD0)
            f->SetPowerState(PowerState::D0);
        else
            f->SetPowerState(system == PowerSystemWorking ? PowerState::D3Hot : PowerState::D3Cold);
    };
    device.queryInterface = [f](const GUID& guid, USHORT size, USHORT version, PINTERFACE interface) {
        return QueryInterface(*f, guid, size, version, interface);
    };
    // The hook takes its own copy of the id because the device record is returned by value.
    // resetDone stays empty.
    std::u16string id = device.instanceId;
    PnpHooks hooks;
    // A platform-level reset asks for re-enumeration itself. A function-level reset leaves the device
    // where it is, as the bus driver does: its driver asks for re-enumeration when it wants it.
    hooks.reenumerate = [id](Function&) { host::PnpRequestReenumeration(id); };
    function.SetPnpHooks(std::move(hooks));
    return device;
}

} // namespace sim::pci
