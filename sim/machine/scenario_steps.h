// What the scenarios share: their failure, the package's boot checks, the data sessions and the packets
// looped through them. For the scenario files only; the simulator and the tests run whole scenarios.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"

namespace sim::machine
{

ScenarioResult Failure(std::string step, std::string why, std::vector<std::string> notes = {});

// All six deliverables in their places and the package up (the machine is started when it is not
// running yet).
ScenarioResult Boot(Machine& machine, LONGLONG limit);

// Whether `done` came true before host time `end` (polled; gives up when the machine is interrupted).
bool WaitUntil(Machine& machine, const std::function<bool()>& done, LONGLONG end);

// The packets a scenario sends on each session.
inline constexpr uint32_t kPacketsPerSession = 2000;

// Radio on and sessions 0 and 1 connected, with the modem looping their packets back.
ScenarioResult ConnectSessions(Machine& machine);
// The package up as `boot` checks it, then the sessions connected.
ScenarioResult BootAndConnect(Machine& machine, LONGLONG limit);
// Both sessions deactivated; `result` stays when it had failed already.
ScenarioResult DisconnectSessions(Machine& machine, ScenarioResult result);

// Packets on sessions 0 and 1 through the adapters' queues and the modem's loopback, each one that comes
// back checked against the one sent under its number. Receives from construction to destruction.
class Traffic
{
  public:
    explicit Traffic(Machine& machine);
    ~Traffic();
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // `count` more packets on each session; a failed transmit fails the step.
    ScenarioResult Send(uint32_t count);
    // Whether every packet sent came back before host time `end`.
    bool WaitBack(LONGLONG end);
    // The packets back on each session.
    uint64_t Received(uint32_t session) const;
    // A note per session, and a failure unless every packet sent came back once, intact and in order
    // (`result` stays when it had failed already).
    ScenarioResult Check(ScenarioResult result) const;

    struct State;

  private:
    Machine& machine_;
    std::shared_ptr<State> state_;
};

// The scenarios of the modem failing (scenario_faults.cpp).
ScenarioResult Crash(Machine& machine, LONGLONG limit);
ScenarioResult SurpriseRemoval(Machine& machine, LONGLONG limit);

} // namespace sim::machine
