// The installation of the virtual COM port driver, as its package's INF states it: a Ports-class match
// entry for every COM child hardware id the miniport plugs except the GNSS child's, which the miniport
// serves itself (it never pushes that child's data up), each naming the driver as the child's user-mode
// function driver. The PnP manager, playing the ports class installer, names each port when it is added.
#pragma once

#include <ntdef.h>

#include <span>
#include <string_view>

namespace sim::install
{

inline constexpr std::u16string_view kVandrelService = u"Vandrel";

struct ComPortMatch {
    std::u16string_view hardwareId;
    std::u16string_view deviceText; // the port's friendly name is this and " (COMn)"
};

// The match entries, one per hardware id.
std::span<const ComPortMatch> VandrelComPorts();

// Registers the driver's image as the service and writes the match entries.
NTSTATUS InstallVandrel();

} // namespace sim::install
