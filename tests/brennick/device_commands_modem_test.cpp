// "stack" and "resources" on the machine the package lands on: the simulated modem as the PCI bus
// assigned it, the package's function driver on it with the bridge below it. The bridge is a user-mode
// driver: the device's lower filter is the kernel stand-in its framework host runs it through.
#include "DeviceCommands.h"

#include <gtest/gtest.h>

#include <host/files.h>
#include <host/pnp.h>
#include <host/umdf.h>
#include <host/utf.h>
#include <wdm.h>

#include "sim/machine/machine.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr LONGLONG kSecond = 10'000'000;

// The lines "resources" owes the device: each memory window and interrupt of the bus's assignment.
std::string AssignedLines(const std::vector<UCHAR>& image)
{
    const size_t header = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
    CM_RESOURCE_LIST list;
    memcpy(&list, image.data(), header);
    std::string lines;
    for (ULONG i = 0; i < list.List[0].PartialResourceList.Count; i++) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d;
        memcpy(&d, image.data() + header + i * sizeof(d), sizeof(d));
        char line[64];
        if (d.Type == CmResourceTypeMemory)
            snprintf(line, sizeof(line), "    MEM : %08llx-%08llx\n",
                     static_cast<unsigned long long>(d.u.Memory.Start.QuadPart),
                     static_cast<unsigned long long>(d.u.Memory.Start.QuadPart + d.u.Memory.Length - 1));
        else if (d.Type == CmResourceTypeInterrupt)
            snprintf(line, sizeof(line), "    IRQ : %u\n", d.u.Interrupt.Vector);
        else
            continue;
        lines += line;
    }
    return lines;
}

TEST(ModemMachine, StackAndResourcesShowTheInstalledDriversAndTheBusAssignment)
{
    host::FilesTemporarySandbox sandbox;
    sim::machine::Machine machine;
    ASSERT_TRUE(machine.Start(120 * kSecond)) << machine.Failed()->name << ": " << machine.Failed()->why;
    const std::string assigned = AssignedLines(host::PnpBusResources(sim::machine::kModemInstance));
    ASSERT_NE(std::string::npos, assigned.find("MEM : ")) << assigned;
    ASSERT_NE(std::string::npos, assigned.find("IRQ : ")) << assigned;

    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    g_deviceCommandOutput = out;
    const char* modem[] = {"PCI\\VEN_14C3&DEV_4D75"};
    EXPECT_EQ(0, cmdStack(nullptr, nullptr, 0, 1, const_cast<char**>(modem)));
    fflush(out);
    const std::string stack(text, size);
    EXPECT_EQ(0, cmdResources(nullptr, nullptr, 0, 1, const_cast<char**>(modem)));
    g_deviceCommandOutput = nullptr;
    fclose(out);
    const std::string resources = std::string(text, size).substr(stack.size());
    free(text);
    machine.Stop();

    char line[256];
    snprintf(line, sizeof(line), "%-60s: %s\n", host::utf::ToUtf8(sim::machine::kModemInstance).c_str(),
             "Cellular Modem (5G)");
    // The function driver, then the bridge's stand-in among the device's lower filters.
    const size_t service = stack.find("    Taluvo\n");
    ASSERT_EQ(0u, stack.find(line)) << stack;
    ASSERT_NE(std::string::npos, service) << stack;
    EXPECT_NE(std::string::npos,
              stack.find("    " + host::utf::ToUtf8(host::umdf::kStandInService) + "\n", service))
        << stack;
    EXPECT_EQ(line + assigned, resources);
}

} // namespace
