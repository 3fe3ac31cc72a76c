/*
 * Registers the port driver's service image, then walks the COM hardware ids in order. For each id
 * it installs the driver as the function driver and writes the Ports class and description under
 * that id's PnP match key. It stops at the first failure.
 */
#include "vandrel_install.h"

#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/umdf.h>
#include <host/utf.h>

#include <string>

namespace sim::install
{
namespace
{

// No entry for "PCI\VID_8087&PID_0B5E": the GNSS child is read directly, never through a port.
constexpr ComPortMatch kPorts[] = {
    {u"PCI\\VID_8087&PID_0B62", u"WWAN COM AT Port"},
    {u"PCI\\VID_8087&PID_0B60", u"WWAN COM MD Log Port"},
    {u"PCI\\VID_8087&PID_0B5F", u"WWAN COM SAP Log Port"},
    {u"PCI\\VID_8087&PID_0B63", u"WWAN COM ADB Port"},
    {u"PCI\\VID_8087&PID_0B64", u"WWAN COM META SAP Port"},
    {u"PCI\\VID_8087&PID_0B61", u"WWAN COM Full RAM Dump Port"},
    {u"PCI\\VID_8087&PID_0B65", u"WWAN COM NPT Port"},
    {u"PCI\\VID_8087&PID_0B5D", u"WWAN COM Flash Port"},
    {u"PCI\\VID_8087&PID_0B66", u"WWAN COM NMEA Port"},
    {u"PCI\\VID_8087&PID_0B67", u"WWAN COM Test GNSS Port"},
    {u"PCI\\VID_8087&PID_0B68", u"WWAN COM META MD Port"},
};

} // namespace

std::span<const ComPortMatch> VandrelComPorts()
{
    return kPorts;
}

NTSTATUS InstallVandrel()
{
    NTSTATUS status = host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" + std::u16string(kVandrelService),
                                              u"ImagePath", host::utf::ToUtf16(WWAN_VANDREL_IMAGE));
    for (const ComPortMatch& port : kPorts) {
        // This check runs before each entry, so a failed service registration writes no entries at
        // all.
        if (!NT_SUCCESS(status))
            break;
        std::u16string key = host::PnpMatchKey(port.hardwareId);
        status = host::umdf::InstallFunctionDriver(port.hardwareId, kVandrelService);
        // Each later write runs only if the one before it succeeded.
        if (NT_SUCCESS(status))
            status = host::RegistrySetString(key, u"ClassGuid", host::kPortsClass);
        if (NT_SUCCESS(status))
            status = host::RegistrySetString(key, u"DeviceDesc", port.deviceText);
    }
    // Returns the first failing status, or the last success. For example, a failed ClassGuid write
    // on the third entry leaves the remaining eight entries unwritten and returns that status.
    return status;
}

} // namespace sim::install
