// The filter's working modes on the live machine: the modem starts restricted, so an OS connect is held
// by the filter until its end-user event has switched the modem to the normal mode; the mode change
// reaches user mode through the filter's control device on the way.
#include "scenario_filter.h"

#include <host/host.h>
#include <host/io.h>
#include <ndiswwan.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "miniport_edge.h"
#include "os_peer.h"
#include "scenario.h"
#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/peers/mbim_host.h"

namespace sim::machine
{
namespace
{

namespace mbim = sim::mbim;

constexpr LONGLONG kMillisecond = 10'000;
// The filter's control device: wait for the next change of its published mode.
constexpr ULONG kWaitModeChange =
    CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// What the control device reads in each working mode.
constexpr ULONG kRestricted = 2;
constexpr ULONG kNormal = 4;
constexpr ULONG64 kConnectRequest = 0x5EED0100;
constexpr ULONG64 kDisconnectRequest = 0x5EED0101;
constexpr char kEndUserEvent[] = "AT+GTPCTH2M=2,1,1";
constexpr char kSwitchedEvent[] = "+GTPCTH2M: 1,2,0";
constexpr char kControlName[] = "\\\\.\\KvWwanFilter";
constexpr char kRestrictConfirm[] = "AT+GTPCTH2M=1,1,1";

ScenarioResult Failure(std::string step, std::string why, std::vector<std::string> notes)
{
    return {false, std::move(step), std::move(why), std::move(notes)};
}

// A user-mode client's wait for the next mode change, pended in the filter on a thread of its own; the
// wait is cancelled if the scenario ends before it completes.
class ModeWaiter
{
  public:
    bool Start()
    {
        if (host::IoOpen(kFilterControlDevice, &device_) != STATUS_SUCCESS)
            return false;
        HANDLE thread = nullptr;
        if (!NT_SUCCESS(
                PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this)))
            return false;
        ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr);
        ZwClose(thread);
        return true;
    }
    ~ModeWaiter()
    {
        if (thread_ != nullptr) {
            if (!done_)
                host::IoCancelRequests(device_);
            KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread_);
        }
        if (device_ != nullptr)
            host::IoClose(device_);
    }
    bool Done() const { return done_; }
    NTSTATUS Status() const { return status_; }
    ULONG Mode() const { return mode_; }

  private:
    static void Run(PVOID context)
    {
        auto* self = static_cast<ModeWaiter*>(context);
        self->status_ = host::IoDeviceControl(self->device_, kWaitModeChange, nullptr, 0, &self->mode_,
                                              sizeof(self->mode_), nullptr);
        self->done_ = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    HANDLE device_ = nullptr;
    PVOID thread_ = nullptr;
    std::atomic<bool> done_{false};
    NTSTATUS status_ = STATUS_PENDING;
    ULONG mode_ = 0;
};

// Waits in steps of 10 ms of host time until `done` holds; false at `end` or on an interrupt.
template <typename Done> bool Until(Machine& machine, LONGLONG end, Done done)
{
    LARGE_INTEGER step;
    step.QuadPart = -10 * kMillisecond;
    while (!done()) {
        if (host::ClockNow() >= end || machine.Interrupted())
            return false;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return true;
}

std::optional<NDIS_WWAN_CONTEXT_STATE> ContextStateFor(::peers::OsPeer& os, ULONG64 requestId)
{
    for (const ::peers::OsPeer::Indication& seen : os.Indications())
        if (seen.code == NDIS_STATUS_WWAN_CONTEXT_STATE && seen.requestId == requestId &&
            seen.buffer.size() >= sizeof(NDIS_WWAN_CONTEXT_STATE)) {
            NDIS_WWAN_CONTEXT_STATE state;
            memcpy(&state, seen.buffer.data(), sizeof(state));
            return state;
        }
    return std::nullopt;
}

bool Sent(const std::vector<std::string>& lines, size_t from, const std::string& line)
{
    return std::find(lines.begin() + std::min(from, lines.size()), lines.end(), line) != lines.end();
}

std::string Hex(ULONG value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

} // namespace

ScenarioResult FilterModeScenario(Machine& machine, LONGLONG limit)
{
    const LONGLONG end = host::ClockNow() + limit;
    ScenarioResult boot = RunScenario("boot", machine, limit);
    if (!boot.passed)
        return boot;
    ScenarioResult result{true, {}, {}, {}};
    sim::modem::AtInterpreter& at = machine.Board()->firmware.At();
    // The first OS request of the boot had the filter switch the modem to its normal mode; the modem
    // goes back to the restricted one by itself and says so, and the filter confirms.
    if (Machine::FilterWorkingMode() != kRestricted) {
        const size_t atBefore = at.Received().size();
        at.Raise("1,2,1");
        if (!Until(machine, end, [&] {
                return Machine::FilterWorkingMode() == kRestricted &&
                       Sent(at.Received(), atBefore, kRestrictConfirm);
            }))
            return Failure("restricted at start",
                           std::string(kControlName) + " reads " +
                               std::to_string(Machine::FilterWorkingMode()) +
                               " after the modem's (1,2,1), not 2",
                           {});
    }
    result.notes.push_back("the modem is in its restricted mode; " + std::string(kControlName) + " reads 2");

    ModeWaiter waiter;
    if (!waiter.Start())
        return Failure("mode waiter pended", "the filter's control device did not open", result.notes);
    // The wait reaches the filter and pends there before anything changes.
    LARGE_INTEGER settle;
    settle.QuadPart = -50 * kMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    if (waiter.Done())
        return Failure("mode waiter pended",
                       "the wait ended with " + Hex(ULONG(waiter.Status())) + " before any change",
                       result.notes);

    sim::peers::MbimHost& host = *machine.Host();
    while (host.WaitIndication(0).has_value()) {
        // Only what the modem indicates from here on counts.
    }
    const size_t atBefore = at.Received().size();
    ::peers::OsPeer& os = *machine.Os();
    const NDIS_STATUS held = os.Set(OID_WWAN_CONNECT, ::peers::wwanbuf::Connect(0), kConnectRequest);
    if (held != NDIS_STATUS_PENDING)
        return Failure("connect held", "the filter answered " + Hex(ULONG(held)) + " at once", result.notes);
    result.notes.push_back("the OS's connect on session 0 is held by the filter");

    if (!Until(machine, end, [&] { return Sent(at.Received(), atBefore, kEndUserEvent); }))
        return Failure("end-user event", std::string(kEndUserEvent) + " never reached the modem",
                       result.notes);
    result.notes.push_back(std::string(kEndUserEvent) + " reached the modem");

    // The OS side's host gets a copy of every indication the filter gets.
    auto isSwitched = [](const mbim::Message& indication) {
        return std::string(indication.information.begin(), indication.information.end())
                   .find(kSwitchedEvent) != std::string::npos;
    };
    bool switched = false;
    while (!switched && host::ClockNow() < end && !machine.Interrupted())
        switched = host.WaitIndicationWhere(isSwitched, 100 * kMillisecond).has_value();
    if (!switched)
        return Failure("modem switched", "the modem never indicated (1,2,0)", result.notes);
    result.notes.push_back("the modem indicated (1,2,0): normal mode");

    if (!Until(machine, end, [&] { return waiter.Done(); }))
        return Failure("mode waiter woken", "the pended wait never completed", result.notes);
    if (waiter.Status() != STATUS_SUCCESS || waiter.Mode() != kNormal)
        return Failure("mode waiter woken",
                       "it ended with " + Hex(ULONG(waiter.Status())) + " and mode " +
                           std::to_string(waiter.Mode()),
                       result.notes);
    const ULONG after = Machine::FilterWorkingMode();
    if (after != kNormal)
        return Failure("normal mode read",
                       std::string(kControlName) + " reads " + std::to_string(after) + ", not 4",
                       result.notes);
    result.notes.push_back("the pended wait woke with 4; " + std::string(kControlName) + " reads 4");

    std::optional<NDIS_WWAN_CONTEXT_STATE> state;
    if (!Until(machine, end, [&] { return (state = ContextStateFor(os, kConnectRequest)).has_value(); }))
        return Failure("held connect served", "no context state came back for it", result.notes);
    if (state->uStatus != WWAN_STATUS_SUCCESS ||
        state->ContextState.ActivationState != mbim::kActivationStateActivated || !host.LinkUp(0))
        return Failure("held connect served",
                       "status " + Hex(state->uStatus) + ", activation state " +
                           std::to_string(state->ContextState.ActivationState),
                       result.notes);
    result.notes.push_back("the held connect reached the modem: session 0 activated");

    // In the normal mode the disconnect passes straight through.
    os.Set(OID_WWAN_CONNECT, ::peers::wwanbuf::Connect(0, mbim::kActivationDeactivate), kDisconnectRequest);
    if (!Until(machine, end, [&] { return (state = ContextStateFor(os, kDisconnectRequest)).has_value(); }) ||
        state->uStatus != WWAN_STATUS_SUCCESS ||
        state->ContextState.ActivationState != mbim::kActivationStateDeactivated)
        return Failure("disconnected", "session 0 was not deactivated", result.notes);
    result.notes.push_back("the OS's disconnect passed straight through: session 0 deactivated");
    return result;
}

} // namespace sim::machine
