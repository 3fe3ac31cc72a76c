// The port driver's side of a COM child, as a peer for tests and the simulator: a framework driver image
// (ComPeer, built from sim/peers/com_peer/, service COM_PEER_SERVICE) that an installation puts on the
// children's hardware ids, and the host-side object that sets its knobs and reads what it saw. It is a
// peer, not a port driver: no serial controls and no receive ring of its own.
//
// On each child it drives, the peer registers the COM port interface (no reference string) and:
// - takes each push (IOCTL_COM_PUSH_DATA; one with an output buffer or no input is refused with
//   STATUS_INVALID_PARAMETER) and keeps its bytes, one record per push, in order; a knob
//   holds the push for some milliseconds of host time (its sender may cancel it meanwhile: the bytes
//   are then not kept) or fails it with STATUS_UNSUCCESSFUL;
// - port mode: an application's read takes the kept bytes in order (as many as it holds; none kept:
//   0 bytes at once), an application's write goes down to the child (synchronously, 100 ms) and
//   completes as the child completed it;
// - reader mode (the GNSS child): writes go down as in port mode, and reads go down too, each waiting
//   for as long as the child parks it;
// - vetoes its query-remove while the knob says so (first running what the test asks for meanwhile);
// - with `idles` set when its child arrives, lets the child idle (to D3, after the framework's default
//   timeout) while no request is in it, as the system's location driver does: a read parked down
//   holds the child in D0 until it completes. Without it the child stays in D0 while started.
// Opens of any kind succeed.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

#define COM_PEER_SERVICE u"ComPeer"

namespace sim::peers
{

struct ComPeerKnobs {
    ULONG holdMs = 0; // hold each push this long before it completes
    bool failPush = false;
    bool vetoRemove = false;
    bool readerMode = false;
    bool idles = false; // read when the child's device is added
    // Runs in the peer's query-remove, before its answer: what happens while the removal is pending.
    std::function<void()> duringQueryRemove = nullptr;
};

class ComPeer
{
  public:
    // Registers the image as the service and installs it on the hardware ids; clears what it saw.
    explicit ComPeer(const std::vector<std::u16string>& hardwareIds);
    // Knobs of the peer on the child with that hardware id (kept across its stack's restarts).
    void Set(std::u16string_view hardwareId, const ComPeerKnobs& knobs);
    // The bytes of each push the peer took on that child, in order.
    std::vector<std::vector<UCHAR>> Pushes(std::u16string_view hardwareId) const;
    // How many of the child's pushes were cancelled by their sender while held.
    ULONG Cancelled(std::u16string_view hardwareId) const;
};

} // namespace sim::peers
