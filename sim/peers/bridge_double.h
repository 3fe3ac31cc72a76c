// The bridge below the modem driver, as a double for tests and the simulator: a framework filter driver
// image (BridgeDouble, built from sim/peers/bridge/, service BRIDGE_DOUBLE_SERVICE) that the PnP manager
// places as the lower filter of the modem's stack, where the bridge sits on Windows, and the host-side
// object that scripts it and reads what it saw.
//
// Every device-control request that reaches the filter is looked up by its code in a dispatch table; a
// test's entry decides what becomes of it:
// - complete it now, or after a delay on the host clock, with a status (and output bytes);
// - hold it, cancelable, until its sender cancels it or purges its target (STATUS_CANCELLED).
// Without an entry the bridge's own contract answers (every input is a TransportMessageHeader, the
// message and 8 bytes):
// - IOCTL_IHV_READ_MESSAGE, the pull: one at a time (a second one fails with 0xC0000001), held and
//   cancelable until there is something for it; then completed with one whole element (header,
//   message, 8 bytes; information = its size): first a scripted status (no data), then an answer for
//   the host (0x40100001), then a message for the modem (success). An element larger than the output
//   is dropped and the pull fails with STATUS_BUFFER_TOO_SMALL.
// - IOCTL_IHV_WRITE_CID_REQUEST: a host command, queued for the library (event kind 4, 5 on Route 2);
//   IOCTL_IHV_WRITE_VENDOR_MESSAGE: a modem message, queued for the library (kind 6, 7 on Route 2), on
//   Route 1 with the library's id mapped back into its TransactionId (0 when unknown). Both refuse with
//   STATUS_INVALID_PARAMETER, queueing nothing, an input shorter than a header, above 0xFFFF bytes,
//   with a Length past its end, or a Route 1 vendor message shorter than 12 bytes.
// - IOCTL_IHV_MODEM_AWAKE and IOCTL_IHV_MODEM_SLEEP: kinds 10 and 11, success.
// - Any other code is held until its sender cancels it.
// A request still held or waiting for its delay when the stack stops or is removed (the filter's
// release-hardware) is completed with STATUS_CANCELLED.
//
// The library's side (what the translation library does through the bridge's callbacks) is this
// object's: reading host commands and modem messages, writing host answers and its own requests for
// the modem. Its requests leave with the bridge's ids: the counter when free, else the first free id
// below it (at most 1,000 tried); a Route 1 modem message with id m maps back through m, else through
// m + 5000 (which lowers the counter by 5000, undoing the driver's shift of ids near the host's).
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
#include <wwan_bridge.h>

#include <functional>
#include <optional>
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

    // The library's side. Elements are read whole (header, message, 8 bytes); reading a host command
    // that is an MBIM OPEN drops the answers not yet pulled (the host commands behind it stay).
    std::optional<std::vector<UCHAR>> ReadHostCommand();
    std::optional<std::vector<UCHAR>> ReadModemMessage();
    // Queues an answer for the host (completing a held pull); false for an empty message.
    bool WriteHostAnswer(const std::vector<UCHAR>& message, ULONG subType = 0);
    // Queues the library's own request for the modem under the bridge's id (completing a held pull);
    // the id it left with, none when no id was free.
    std::optional<ULONG> WriteVendorRequest(const std::vector<UCHAR>& message, ULONG subType = 0);
    // The event kinds the library was told, in order.
    std::vector<UCHAR> EventKinds() const;
    // Until OpenLibrary the library cannot be told of messages (its session is not open yet): their
    // kinds wait, and are told in the order the messages came once it opens.
    void CloseLibrary();
    void OpenLibrary();
    void SetTidCounter(ULONG counter);
    ULONG TidCounter() const;
    // IOCTL_IHV_WRITE_CID_REQUEST completes with `status` and queues nothing (success again with 0).
    void FailCidRequests(NTSTATUS status);
    // The next pull completes with `status` and no data (at once when one is held).
    void CompletePull(NTSTATUS status);
    // Queued and not yet taken: host commands, modem messages, host answers, requests for the modem.
    size_t Queued() const;

    // What the filter saw so far, in order (see above), and the requests it holds now.
    std::vector<std::string> Events() const;
    size_t Held() const;
    size_t Held(ULONG code) const;
    void ClearEvents();
};

// The text of a request in the records: "ioctl 220CA4".
std::string BridgeIoctlEvent(ULONG code);

} // namespace sim::peers
