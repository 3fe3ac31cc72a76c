// Host-side control of the network-adapter class extension, for tests and the simulator: the system's
// end of each adapter's data path (packets sent, packets received and the driver's receive buffers the
// system keeps), the wake sources the system arms, and injected failures of the driver-facing calls.
#pragma once

#include <netadaptercx.h>

#include <functional>
#include <string_view>
#include <vector>

namespace host::net
{

// The adapters of the device instance's stack, in creation order (removed ones left out).
std::vector<NETADAPTER> Adapters(std::u16string_view instanceId);

bool Started(NETADAPTER adapter);
// Whether both packet queues exist and run (they exist only while the device is in D0).
bool DataPathRunning(NETADAPTER adapter);
void RemoveAdapter(NETADAPTER adapter);
void SetLinkState(NETADAPTER adapter, bool up);
bool LinkUp(NETADAPTER adapter);

// One packet to the driver's transmit queue (see netcx::Transmit): a device idling in D3 comes back to
// D0 first. STATUS_INVALID_DEVICE_STATE for an adapter not started or removed, STATUS_INVALID_PARAMETER
// for an empty frame or one above the adapter's MaximumFrameSize, STATUS_IO_TIMEOUT when the queue
// found no room for 30 s of host time (the driver keeps every packet).
NTSTATUS Transmit(NETADAPTER adapter, const void* data, size_t length);
// A received packet, whole, with the layout the driver gave it in the ring.
using ReceiveSink = std::function<void(const UCHAR* data, size_t length, const NET_PACKET_LAYOUT& layout)>;
// Where received packets go, on the receive queue's thread.
void SetReceiveSink(NETADAPTER adapter, ReceiveSink sink);

// While holding, the driver's receive buffers stay with the system after delivery until released, in
// any order; otherwise each goes back to the driver right after its packet was delivered. Buffers go
// back on the class extension's thread (EvtAdapterReturnRxBuffer), never inside the release call.
void HoldReceiveBuffers(NETADAPTER adapter, bool hold);
size_t HeldReceiveBufferCount(NETADAPTER adapter);
// The driver's buffer of the held entry `index` (in delivery order), or nullptr.
const void* HeldReceiveBuffer(NETADAPTER adapter, size_t index);
void ReleaseReceiveBuffer(NETADAPTER adapter, size_t index);

struct Counters {
    ULONG64 sent;      // transmit packets the driver gave back
    ULONG64 received;  // packets delivered to the sink
    ULONG64 dropped;   // transmit packets left unposted when the data path went down
    ULONG64 creations; // times the data path was created
    ULONG64 unarmedNotifies; // notify calls while the queue did not ask for them (both queues, current path)
    ULONG64 advances;        // EvtAdvance calls (both queues, every data path)
    ULONG64 notifies;        // notify calls, asked for or not (both queues, every data path)
};
Counters Statistics(NETADAPTER adapter);
// Where each adapter's last counters go as it is deleted (removed, or with its device), its data path
// down and every receive buffer back with the driver: the accounting of a removal outlives the adapter.
// Called on the deleting thread; nullptr: nowhere.
void SetGoneSink(std::function<void(NETADAPTER, const Counters&)> sink);

// Step mode, for measurements without thread hand-overs: the data paths created while it is on run
// no queue threads. Nothing advances by itself then: Step runs the adapter's pending work on the
// calling thread (at PASSIVE_LEVEL) until it is idle: receive buffers due back to the driver, and for
// each queue a notification or new work since it last enabled notifications, then advances until it
// enables them again. The contract is the threads' (callbacks at PASSIVE_LEVEL, one at a time per
// queue, the same checks); a teardown drains both queues on its own thread. Transmit on a full ring
// fails with STATUS_DEVICE_BUSY instead of waiting. True from Step when a driver callback ran.
void SetStepMode(bool on);
bool Step(NETADAPTER adapter);

// Wake requests of the system, armed on the device before it leaves D0 for idle or sleep when the
// adapter's wake capabilities allow them; a bitmap pattern is offered to the driver's
// EvtDevicePreviewBitmapPattern first.
void AddWakeBitmapPattern(NETADAPTER adapter, ULONG id, std::vector<UCHAR> pattern, std::vector<UCHAR> mask);
void SetWakeOnMediaChange(NETADAPTER adapter, bool enabled);
void SetWakeOnPacketFilterMatch(NETADAPTER adapter, bool enabled);

// The driver-facing calls a test can make fail: the next call of the kind (from any thread) returns
// `status` and does nothing else.
enum class Call {
    DeviceInitConfig,
    DeviceInitSetPowerPolicyEventCallbacks,
    SetLinkLayerCapabilities,
    SetLinkLayerMtuSize,
    SetDataPathCapabilities,
    WakeSetBitmapCapabilities,
    WakeSetMediaChangeCapabilities,
    WakeSetPacketFilterCapabilities,
    AdapterStart,
    TxQueueCreate,
    RxQueueCreate,
};
void FailNext(Call call, NTSTATUS status);

} // namespace host::net
