#include "scenario.h"

#include <host/image.h>
#include <host/loader.h>
#include <host/services.h>
#include <host/trace.h>
#include <winsvc.h>

#include <functional>

#include "sim/peers/mbim_host.h"

namespace sim::machine
{
namespace
{

struct Check {
    const char* step;
    std::function<bool()> holds;
    const char* why;
};

bool ImageLoaded(const std::string& name)
{
    for (host::Image* image : host::ImageList())
        if (host::ImageName(image) == name)
            return true;
    return false;
}

// All six deliverables in their places and the package up: the checks after the machine's own start.
ScenarioResult Boot(Machine& machine, LONGLONG limit)
{
    if (!machine.Running())
        machine.Start(limit);
    if (const MachineStep* failed = machine.Failed())
        return {false, failed->name, failed->why};
    const Check checks[] = {
        {"images loaded",
         [] {
             for (const char* image : {"Taluvo", "Ostravel", "Sorvanta", "Quenmark", "DeviceModePeer"})
                 if (!ImageLoaded(image))
                     return false;
             return true;
         },
         "an image of the package is not loaded"},
        {"service running",
         [] {
             std::vector<SERVICE_STATUS> history = host::ServiceStatusHistory(kBrennickService);
             return !history.empty() && history.back().dwCurrentState == SERVICE_RUNNING;
         },
         "the service is not running"},
        {"filter installed from its package", [] { return !Machine::InstalledFilterVersion().empty(); },
         "the service recorded no filter version"},
        {"filter attached", [] { return Machine::FilterWorkingMode() != 0; }, "the filter's control device is closed"},
        {"MBIM function open", [&machine] { return machine.Host() != nullptr && machine.Host()->IsOpen(); },
         "the OS side's MBIM function is closed"},
    };
    for (const Check& check : checks)
        if (!check.holds())
            return {false, check.step, check.why};
    return {true, {}, {}};
}

} // namespace

std::vector<std::string> ScenarioNames()
{
    return {"boot"};
}

ScenarioResult RunScenario(const std::string& name, Machine& machine, LONGLONG limit)
{
    if (name == "boot")
        return Boot(machine, limit);
    return {false, "start", "no scenario named '" + name + "'"};
}

std::string ScenarioLine(const std::string& name, const ScenarioResult& result)
{
    return "scenario " + name + ": " + (result.passed ? "passed" : "FAILED at " + result.step + ": " + result.why);
}

} // namespace sim::machine
