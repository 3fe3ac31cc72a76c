// The bridge below the modem driver, as a double for tests and the simulator: a framework filter driver
// image (BridgeDouble, built from sim/peers/bridge/, service BRIDGE_DOUBLE_SERVICE) that the PnP manager
// places as the lower filter of the modem's stack, where the bridge sits on Windows, and the host-side
// object that scripts it and reads what it saw.
//
// Every device-control request that reaches the filter is looked up by its code in a dispatch table;
// the entry decides what becomes of it:
// - complete it now, or after a delay on the host clock, with a status (and output bytes);
// - hold it, cancelable, until its sender cancels it or purges its target (STATUS_CANCELLED).
// By default IOCTL_IHV_MODEM_AWAKE and IOCTL_IHV_MODEM_SLEEP complete at once with success and every
// other code (the pull IOCTL_IHV_READ_MESSAGE among them) is held. A request still held or waiting for
// its delay when the stack stops or is removed (the filter's release-hardware) is completed with
// STATUS_CANCELLED.
//
// The filter records, in order, its own power transitions and the requests it saw, as text:
//   "D0Entry"      the stack powers up (the filter enters D0 before the driver above it),
//   "D0Exit"       the stack powered down (after the driver above it left D0),
//   "ioctl 220CA4" a request arrived (its code in hex),
//   "cancel 220C94" a held or delayed request was cancelled by its sender.
// So "ioctl 220CA4" after "D0Entry" is the driver's awake notice inside its D0 entry, and
// "ioctl 220CA8" before "D0Exit" its sleep notice inside its D0 exit.
//
// One set of scripts and records serves the process (it lives in the image); a new BridgeDouble resets
// them. A test installs it like this:
//   sim::peers::BridgeDouble bridge;                       // registers the driver, default table
//   host::PnpInstallDriver(hardwareId, u"Taluvo", {BRIDGE_DOUBLE_SERVICE});
//   bridge.Answer(IOCTL_IHV_MODEM_AWAKE, STATUS_UNSUCCESSFUL, sim::modem::Milliseconds(300));
#pragma once

#include <ntdef.h>

#include <functional>
#include <string>
#include <vector>

#define BRIDGE_DOUBLE_SERVICE u"BridgeDouble"

namespace sim::peers
{

// A request as the filter sees it; `output` receives what the answer returns.
struct BridgeRequest {
    ULONG code = 0;
    const void* input = nullptr;
    size_t inputLength = 0;
    void* output = nullptr;
    size_t outputLength = 0;
};

// What becomes of a request.
struct BridgeAction {
    enum Kind { Complete, Hold } kind = Hold;
    NTSTATUS status = 0;        // Complete: the status
    LONGLONG delay = 0;         // Complete: host time (100 ns units) before it completes
    ULONG_PTR information = 0;  // Complete: output bytes written by the handler
};

// A dispatch-table entry. It runs on the sender's thread, may fill `output`, and must not block.
using BridgeHandler = std::function<BridgeAction(const BridgeRequest& request)>;

class BridgeDouble
{
  public:
    // Registers the image as the service and resets the table and the records.
    BridgeDouble();
    ~BridgeDouble() = default;
    BridgeDouble(const BridgeDouble&) = delete;
    BridgeDouble& operator=(const BridgeDouble&) = delete;

    // Replaces the table's entry for `code`.
    void Handle(ULONG code, BridgeHandler handler);
    // Completes `code` with `status`, after `delay` of host time.
    void Answer(ULONG code, NTSTATUS status, LONGLONG delay = 0);
    // Holds `code` until it is cancelled.
    void Hold(ULONG code);
    // The filter's prepare-hardware fails with `status` (success again with STATUS_SUCCESS), so the
    // stack does not start.
    void FailStart(NTSTATUS status);

    // What the filter saw so far, in order (see above), and the requests it holds now.
    std::vector<std::string> Events() const;
    size_t Held() const;
    void ClearEvents();
};

// The text of a request in the records: "ioctl 220CA4".
std::string BridgeIoctlEvent(ULONG code);

} // namespace sim::peers
