// The modem failing under traffic, on the live machine: an exception (the driver's reset path brings
// it back) and the link dropping (the PnP manager surprise-removes it until it is plugged again). Either
// way every stack above the device comes down, the OS side lets go of it, and the package comes back on
// the new device and carries traffic again.
#include <host/host.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/umdf.h>
#include <wdm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scenario_steps.h"
#include "trace_watch.h"
#include "sim/peers/mbim_host.h"

namespace sim::machine
{
namespace
{

// Packets sent before the modem goes, and how many must have come back on each session first: the
// rest are still in the queues and the modem's loopback when it goes.
constexpr uint32_t kPacketsInFlight = 200;
constexpr uint64_t kBackFirst = 20;
// Sent into a dead link: the queues hold them until the device goes.
constexpr uint32_t kPacketsIntoDeadLink = 16;

constexpr char16_t kSerialComm[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char kRemovalLogged[] = "OnInterfaceRemoval:";
constexpr char kArrivalLogged[] = "OnInterfaceArrival:";

struct Wait {
    const char* step;
    std::function<bool()> holds;
    const char* why;
};

// Each wait in turn, all before host time `end`; the first that does not come true fails the scenario.
ScenarioResult WaitEach(Machine& machine, const std::vector<Wait>& waits, LONGLONG end,
                        const std::vector<std::string>& notes)
{
    for (const Wait& wait : waits)
        if (!WaitUntil(machine, wait.holds, end))
            return Failure(wait.step, wait.why, notes);
    return {true, {}, {}, notes};
}

// The driver's reports from the mark on (traffic can write more lines than the trace ring keeps).
enum Report { kCrash, kWarmReset, kReady, kLibraryOpen };

// Where the OS side stood before the modem went, to tell its letting go and its return.
struct OsMark {
    ULONG attachments;
    size_t removals;
    size_t arrivals;
    std::shared_ptr<TraceWatch> reports;
    bool Seen(Report report) const { return reports->Seen(report); }
};

OsMark MarkOsSide(const Machine& machine)
{
    return {machine.OsAttachments(), Machine::ServiceLogged(kRemovalLogged), Machine::ServiceLogged(kArrivalLogged),
            std::make_shared<TraceWatch>(std::vector<std::string>{"report CRASH", "report WARM_RESET",
                                                                  "report MDM_READY", "library open: session"})};
}

// The device gone, as the OS side must see it: the Mobile Broadband API's interface removed (and the
// service told), the filter detached with the miniport edge.
std::vector<Wait> LetGo(Machine& machine, const OsMark& mark)
{
    return {
        {"interface removed", [&machine] { return !machine.InterfaceShown(); },
         "the Mobile Broadband API still shows the modem's interface"},
        {"service saw the interface go", [mark] { return Machine::ServiceLogged(kRemovalLogged) > mark.removals; },
         "the service's log has no interface removal"},
        {"filter detached", [] { return Machine::FilterWorkingMode() == 0; },
         "the filter's control device still answers"},
    };
}

// The new device at ready, the bridge's library open on it, the OS side attached again with a new
// interface (the service told) and the filter bound and in step with the modem.
std::vector<Wait> BackAtReady(Machine& machine, const OsMark& mark)
{
    return {
        {"MDM_READY again", [mark] { return mark.Seen(kReady); },
         "the modem never reported ready on the new device"},
        {"library reopened", [mark] { return mark.Seen(kLibraryOpen); },
         "the bridge did not open the library on the new device"},
        {"MBIM function reopened",
         [&machine, mark] {
             return machine.OsAttachments() > mark.attachments && machine.InterfaceShown() && machine.Host()->IsOpen();
         },
         "the OS side did not attach to the new device"},
        {"service saw the interface arrive",
         [mark] { return Machine::ServiceLogged(kArrivalLogged) > mark.arrivals; },
         "the service's log has no interface arrival"},
        {"filter attached again", [] { return Machine::FilterWorkingMode() != 0; },
         "the filter's control device does not answer"},
    };
}

// Sessions connected again on the new device, packets each way all back once, intact and in order;
// then disconnected.
ScenarioResult TrafficAgain(Machine& machine, LONGLONG end, std::vector<std::string> notes)
{
    ScenarioResult result = ConnectSessions(machine);
    if (!result.passed) {
        result.notes = std::move(notes);
        return result;
    }
    {
        Traffic traffic(machine);
        result = traffic.Send(kPacketsPerSession);
        if (result.passed)
            traffic.WaitBack(end);
        result.notes = std::move(notes);
        result = traffic.Check(result);
    }
    return DisconnectSessions(machine, result);
}

// Both sessions looping packets, some of them back already: what is under way when the modem goes.
ScenarioResult TrafficOn(Machine& machine, Traffic& traffic, LONGLONG end)
{
    ScenarioResult result = traffic.Send(kPacketsInFlight);
    if (!result.passed)
        return result;
    if (!WaitUntil(
            machine, [&traffic] { return traffic.Received(0) >= kBackFirst && traffic.Received(1) >= kBackFirst; },
            end))
        return Failure("traffic on", "no packets came back through the modem");
    return result;
}

std::string InFlightNote(const Traffic& traffic, uint32_t sent, const char* event)
{
    return std::string(event) + " with " + std::to_string(traffic.Received(0)) + " and " +
           std::to_string(traffic.Received(1)) + " of " + std::to_string(sent) + " packets back on sessions 0 and 1";
}

std::string Elapsed(const char* what, LONGLONG since)
{
    return std::string(what) + " after " + std::to_string((host::ClockNow() - since) / 10'000) + " ms";
}

} // namespace

// The modem raises an exception under traffic: the driver reports the crash and its reset path takes
// the device off the bus and enumerates it again; the modem boots to ready, the bridge reopens the
// library, the OS side reopens the function and reconnects, and packets flow again.
ScenarioResult Crash(Machine& machine, LONGLONG limit)
{
    const LONGLONG end = host::ClockNow() + limit;
    ScenarioResult result = BootAndConnect(machine, limit);
    if (!result.passed)
        return result;
    const OsMark mark = MarkOsSide(machine);
    std::vector<std::string> notes;
    {
        Traffic traffic(machine);
        result = TrafficOn(machine, traffic, end);
        if (!result.passed)
            return result;
        notes.push_back(InFlightNote(traffic, kPacketsInFlight, "exception raised"));
        machine.Board()->boot.RaiseException();
        result = WaitEach(machine,
                          {{"CRASH", [mark] { return mark.Seen(kCrash); },
                            "the driver did not report the modem's crash"}},
                          end, notes);
        if (!result.passed)
            return result;
    }
    const LONGLONG crashed = host::ClockNow();
    result = WaitEach(machine, LetGo(machine, mark), end, notes);
    if (result.passed)
        result = WaitEach(machine, BackAtReady(machine, mark), end, notes);
    if (!result.passed)
        return result;
    notes.push_back(Elapsed("reset, re-enumerated and ready again", crashed));
    return TrafficAgain(machine, end, std::move(notes));
}

// The modem leaves the bus under traffic: the link drops (its registers read all ones, its DMA stops),
// packets still go into the queues, the driver finds the link dead, and the PnP manager surprise-removes
// the device. Every stack comes down: the miniport and its children with their ports, the bridge with
// the library, the filter; the service sees the interface go. Plugged again, the modem reaches ready
// and carries traffic.
ScenarioResult SurpriseRemoval(Machine& machine, LONGLONG limit)
{
    const LONGLONG end = host::ClockNow() + limit;
    ScenarioResult result = BootAndConnect(machine, limit);
    if (!result.passed)
        return result;
    const OsMark mark = MarkOsSide(machine);
    const size_t ports = host::RegistryValueNames(kSerialComm).size();
    std::vector<std::string> notes;
    {
        Traffic traffic(machine);
        result = TrafficOn(machine, traffic, end);
        if (!result.passed)
            return result;
        machine.Board()->board.modem.SetLinkDown(true);
        result = traffic.Send(kPacketsIntoDeadLink);
        if (!result.passed)
            return result;
        notes.push_back(InFlightNote(traffic, kPacketsInFlight + kPacketsIntoDeadLink, "link down"));
        const NTSTATUS removed = host::PnpSurpriseRemoveDevice(kModemInstance);
        if (removed != STATUS_SUCCESS)
            return Failure("surprise removal", "the PnP manager's removal gave " + std::to_string(removed), notes);
    }
    std::vector<Wait> down = {
        {"modem device removed", [] { return host::PnpQueryState(kModemInstance) == host::PnpState::Removed; },
         "the device is still on the bus"},
        {"miniport unloaded", [] { return host::DriverFind(kTaluvoService) == nullptr; },
         "the modem's driver is still loaded"},
        {"bridge gone", [] { return host::umdf::HostProcessOf(kModemInstance) == nullptr; },
         "the bridge's host process still runs"},
        {"ports gone", [] { return host::RegistryValueNames(kSerialComm).empty(); },
         "a COM port is still in SERIALCOMM"},
    };
    for (Wait& wait : LetGo(machine, mark))
        down.push_back(std::move(wait));
    result = WaitEach(machine, down, end, notes);
    if (!result.passed)
        return result;

    const LONGLONG plugged = host::ClockNow();
    const NTSTATUS added = machine.Replug();
    if (added != STATUS_SUCCESS)
        return Failure("plugged again", "the device add gave " + std::to_string(added), notes);
    std::vector<Wait> back = BackAtReady(machine, mark);
    back.push_back({"ports back", [ports] { return host::RegistryValueNames(kSerialComm).size() == ports; },
                    "the COM ports did not come back"});
    result = WaitEach(machine, back, end, notes);
    if (!result.passed)
        return result;
    notes.push_back(Elapsed("plugged again and ready", plugged));
    return TrafficAgain(machine, end, std::move(notes));
}

} // namespace sim::machine
