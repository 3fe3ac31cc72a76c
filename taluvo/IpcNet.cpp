// The binding between the MBIM data sessions and the ccmni net devices: session s is carried by link s.
// The tables change by watching CONNECT and CLOSE traffic on its way to and from the host; the transmit
// path reads them without a lock.
//
// One driver-wide spin lock serialises every change (binding, unbinding, registration), since the send
// and receive paths of the control traffic run at the same time. The transmit path takes no lock: each
// table change is one pointer store, and a transmit announces itself in a counter before it reads the
// tables, so that removal can wait until no transmit still holds a record or net device it frees.
#include "IpcNet.h"

#include "CurrentDevice.h"
#include "IpcContext.h"
#include "MbbDevice.h"
#include "ModemEvents.h"
#include "MbimControl.h"
#include "MbimRouting.h"
#include "PortFunction.h"
#include "Trace.h"
#include "ccci_port.h"
#include "dpmaif.h"

#include <wwan_guids.h>

namespace
{

// MBIM message types and CONNECT values as they appear on the wire. The 0x8000000x types are the
// ones sent to the host. In a CONNECT answer or indication, state 1 is activated and 3 is
// deactivated. In a CONNECT set command, activation command 0 asks for deactivation.
constexpr ULONG kMessageCommand = 3;
constexpr ULONG kMessageOpenDone = 0x80000001u;
constexpr ULONG kMessageCloseDone = 0x80000002u;
constexpr ULONG kMessageCommandDone = 0x80000003u;
constexpr ULONG kMessageIndicateStatus = 0x80000007u;
constexpr ULONG kCidConnect = 12;
constexpr ULONG kCommandSet = 1;
constexpr ULONG kActivationDeactivate = 0;
constexpr ULONG kStateActivated = 1;
constexpr ULONG kStateDeactivated = 3;

// Byte offsets from the start of a message. The 12-byte header and the 8-byte fragment header put
// the service UUID at 20 and the CID at 36. In a command, 40 holds the command type and the
// information buffer starts at 48 (session id 48, activation command 52). A command-done message
// has its Status at 40 and its buffer at 48, so its activation state is also read at 52. An
// indication has its buffer at 44 (session id 44, state 48).
constexpr ULONG kOffsetCurrentFragment = 16;
constexpr ULONG kOffsetService = 20;
constexpr ULONG kOffsetCid = 36;
constexpr ULONG kOffsetCommandType = 40;
constexpr ULONG kOffsetStatus = 40;
constexpr ULONG kOffsetSessionId = 48;
constexpr ULONG kOffsetActivation = 52;
constexpr ULONG kOffsetIndicatedSessionId = 44;
constexpr ULONG kOffsetIndicatedState = 48;
// Shortest messages that hold the CONNECT fields.
constexpr ULONG kCommandMinimum = 56;
// 48 plus the 4-byte state field. kCommandMinimum is likewise 52 plus 4.
constexpr ULONG kIndicationMinimum = 52;

// Polls of a removal waiting for the transmits that started before it (100-ns units).
constexpr LONGLONG kTransmitWaitStep = 500;

// Held for every binding, unbinding and registration step. WaitTransmitsOut sleeps, so both of its
// callers release this lock before they call it.
KSPIN_LOCK g_bindLock;

// Transmits in progress, in two generations: a removal moves new transmits to the other one and waits
// for the old one to empty, so steady traffic cannot hold it up.
volatile LONG g_transmitEpoch;
// Indexed by the low bit of g_transmitEpoch. A transmit increments the slot that was current when
// it started and decrements that same slot when it ends.
volatile LONG g_transmitting[2];

// Reads the 16 bytes at offset 20. The callers check the length first, and both minimums cover
// this field and the CID behind it.
bool IsBasicConnect(const UCHAR* Message)
{
    return IsEqualGUID(MbimWireUuidToGuid(Message + kOffsetService), MBIM_BASIC_CONNECT_SERVICE);
}

// Goes through memcpy because the field in the message buffer need not be aligned.
void Store32(UCHAR* At, ULONG Value)
{
    memcpy(At, &Value, sizeof(Value));
}

// Bytes of the message that may be read and written: within both its length and its buffer.
ULONG Readable(const MBIM_SESSION_RECORD& View)
{
    // A record without a buffer reports 0 readable bytes, so every length check that follows
    // rejects it.
    if (View.Buffer == NULL)
        return 0;
    return View.MessageLength < View.BufferSize ? View.MessageLength : View.BufferSize;
}

// A null Status is skipped. This is how indications and unbinds on the request side pass through
// without writing an answer.
void Refuse(PULONG Status)
{
    if (Status != NULL)
        *Status = IPC_MBIM_STATUS_NOT_ACTIVATED;
}

PIPC_SESSION_TABLE TableOf(PIPC_PORT_FUNCTION Entry)
{
    // Only a net-link entry carries a session table in Sio; any other entry, or none, gives NULL.
    if (Entry == NULL || Entry->FunctionType != IPC_FN_NET_LINK)
        return NULL;
    return static_cast<PIPC_SESSION_TABLE>(Entry->Sio);
}

void SetSlot(PIPC_LINK_RECORD* Slot, PIPC_LINK_RECORD Link)
{
    // The release store pairs with the acquire read in Slot. A transmit that sees the pointer also
    // sees the record fields written before the store.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(Slot), Link);
}

PIPC_LINK_RECORD Slot(PIPC_LINK_RECORD const* Slot)
{
    return static_cast<PIPC_LINK_RECORD>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(const_cast<PIPC_LINK_RECORD*>(Slot))));
}

void SetDefault(PIPC_SESSION_TABLE Table, struct net_device* NetDevice)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Table->DefaultNetDevice), NetDevice);
}

PMBIM_SESSION_RECORD DeviceRecord(WDFDEVICE Device)
{
    // Maps a null device, or a device without an MBB context, to a NULL record, so Publish and
    // PublishedEntry do nothing for it.
    PMBB_DEVICE_CONTEXT context = Device != NULL ? GetMbbDeviceContext(Device) : NULL;
    return context != NULL ? &context->SessionRecord : NULL;
}

void Publish(WDFDEVICE Device, PIPC_PORT_FUNCTION Entry)
{
    PMBIM_SESSION_RECORD record = DeviceRecord(Device);
    // IpcNetPostWrite reads NetLinkEntry without the lock, so the store is made atomic.
    if (record != NULL)
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&record->NetLinkEntry), Entry);
}

PIPC_PORT_FUNCTION PublishedEntry(WDFDEVICE Device)
{
    PMBIM_SESSION_RECORD record = DeviceRecord(Device);
    return record != NULL ? static_cast<PIPC_PORT_FUNCTION>(
                                ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&record->NetLinkEntry)))
                          : NULL;
}

LONG EnterTransmit()
{
    // Only the low bit selects the generation. The barrier after the increment keeps a transmit
    // from reading the tables before its count is visible. If a removal does not see the
    // increment, the transmit's table reads come after that removal's unpublishing store, so they
    // find the slots already cleared.
    LONG epoch = ReadAcquire(&g_transmitEpoch) & 1;
    InterlockedIncrement(&g_transmitting[epoch]);
    // The count is seen before the tables are read.
    KeMemoryBarrier();
    return epoch;
}

void LeaveTransmit(LONG Epoch)
{
    // Must be given the epoch that EnterTransmit returned; otherwise the generations' counts drift
    // apart.
    InterlockedDecrement(&g_transmitting[Epoch]);
}

// Every transmit that may have read what was unpublished before this call has ended.
void WaitTransmitsOut()
{
    // The barrier orders the caller's unpublishing stores before the flip. After the flip, new
    // transmits count in the other slot, and the loop waits only for the old one to reach zero.
    // Each poll sleeps 500 × 100 ns = 50 µs, so this must run where the thread may wait, outside
    // any spin lock.
    KeMemoryBarrier();
    LONG old = InterlockedXor(&g_transmitEpoch, 1) & 1;
    while (ReadAcquire(&g_transmitting[old]) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -kTransmitWaitStep;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

PIPC_CONTEXT IpcOfDevice(WDFDEVICE Device)
{
    return Device != NULL ? GetIpcContext(Device) : NULL;
}

// Frees an entry already taken off the device's record once no transmit can still be using it.
void RetireEntry(PIPC_PORT_FUNCTION Entry)
{
    // The caller has already unpublished the entry and released g_bindLock; the wait must come
    // before the deactivation.
    WaitTransmitsOut();
    IpcDeactivateDevice(Entry);
}

struct net_device* FirstLinkDevice(PIPC_SESSION_TABLE Table)
{
    // Returns the net device of the lowest occupied link slot, or NULL when no link remains.
    // IpcNetRemove uses it to pick the next default.
    for (ULONG k = 0; k < IPC_LINK_SLOTS; k++)
        if (Table->Links[k] != NULL)
            return Table->Links[k]->NetDevice;
    return NULL;
}

// Unbinds every session on CLOSE_DONE, link 0 first.
void UnbindAll(PMBIM_SESSION_RECORD View, PIPC_SESSION_TABLE Table)
{
    for (ULONG k = 0; k < IPC_LINK_SLOTS; k++) {
        PIPC_LINK_RECORD link = Table->Links[k];
        // Skips unbound links, which hold 255 or any value of 42 or more. The session's own table
        // slot is passed on, so IpcNetDetachSession can check that the binding still matches.
        if (link == NULL || link->SessionId >= IPC_SESSION_SLOTS)
            continue;
        if (link->NetDevice == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "link %u bound to session %u has no net device", k,
                        link->SessionId);
            continue;
        }
        IpcNetDetachSession(View->NetLinkEntry, View, link->NetDevice, Table->Sessions[link->SessionId], NULL);
    }
}

} // namespace

ULONG IpcNetGetType(const struct net_device* NetDevice)
{
    // When the count of path-2 ports is zero, every device counts as a net link. Otherwise only
    // index < count does; for example, with 4 ports, index 4 gives 0.
    int n = ccci_count_path2_ports();
    if (n != 0 && NetDevice->index >= (u32)n)
        return 0;
    return IPC_FN_NET_LINK;
}

PIPC_PORT_FUNCTION Mbb_GetNetDeviceEntry(void)
{
    // Looks up the current device's entry in its NetLinks list. NULL is returned when there is no
    // IPC context or the list has no lock yet.
    PIPC_CONTEXT ipc = IpcOfDevice(IpcGetCurrentDevice(NULL));
    if (ipc == NULL || ipc->ListLock == NULL)
        return NULL;
    return RetrieveIpcLinkFnContext(ipc->ListLock, &ipc->NetLinks, IPC_FN_NET_LINK);
}

void IpcNetTrackEntry(WDFDEVICE Device)
{
    KIRQL irql;
    // Publishing under g_bindLock keeps this store ordered with the registration and removal that
    // also take the lock.
    KeAcquireSpinLock(&g_bindLock, &irql);
    Publish(Device, Mbb_GetNetDeviceEntry());
    KeReleaseSpinLock(&g_bindLock, irql);
}

int IpcNetAdd(struct net_device* NetDevice)
{
    // Negative errno-style results: -22 for a bad argument, -12 for no memory or for a link that
    // cannot be registered.
    if (NetDevice == NULL)
        return -22;
    if (IpcNetGetType(NetDevice) != IPC_FN_NET_LINK) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "%s is not a net link", NetDevice->name);
        return -22;
    }
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    PIPC_CONTEXT ipc = IpcOfDevice(device);
    if (ipc == NULL || ipc->ListLock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "%s: no IPC context to register with", NetDevice->name);
        return -12;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_bindLock, &irql);
    // One entry and one session table are shared by every link of a device. The first add creates
    // them, and its net device becomes the default for sessions without a binding.
    PIPC_PORT_FUNCTION entry = RetrieveIpcLinkFnContext(ipc->ListLock, &ipc->NetLinks, IPC_FN_NET_LINK);
    bool made = false;
    if (entry == NULL) {
        entry = static_cast<PIPC_PORT_FUNCTION>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(IPC_PORT_FUNCTION), IPC_NET_LINK_TAG));
        auto* table = entry != NULL ? static_cast<PIPC_SESSION_TABLE>(ExAllocatePool2(
                                          POOL_FLAG_NON_PAGED, sizeof(IPC_SESSION_TABLE), IPC_SESSION_TABLE_TAG))
                                    : NULL;
        if (table == NULL) {
            KeReleaseSpinLock(&g_bindLock, irql);
            if (entry != NULL)
                ExFreePoolWithTag(entry, IPC_NET_LINK_TAG);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "%s: no memory for the net-link entry", NetDevice->name);
            return -12;
        }
        entry->FunctionType = IPC_FN_NET_LINK;
        entry->Device = device;
        table->DefaultNetDevice = NetDevice;
        entry->Sio = table;
        // The entry is inserted and published before any link exists, so a transmit can find the
        // table while all its slots are still NULL.
        IpcInsertEntryDevice(entry, &ipc->NetLinks, IPC_FN_KIND_NET_LINK);
        Publish(device, entry);
        made = true;
    }
    PIPC_SESSION_TABLE table = TableOf(entry);
    PIPC_LINK_RECORD link = NULL;
    // A link index of 21 or more, or a slot already taken, leaves link NULL. That takes the same
    // -12 path as a failed allocation.
    if (NetDevice->index < IPC_LINK_SLOTS && table->Links[NetDevice->index] == NULL)
        link = static_cast<PIPC_LINK_RECORD>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(IPC_LINK_RECORD), IPC_LINK_RECORD_TAG));
    if (link == NULL) {
        // A failed add leaves nothing behind: an entry made for it goes, one shared with others stays.
        if (made)
            Publish(device, NULL);
        // The lock is released before RetireEntry, because its wait sleeps.
        KeReleaseSpinLock(&g_bindLock, irql);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "%s: link %u not registered", NetDevice->name, NetDevice->index);
        if (made)
            RetireEntry(entry);
        return -12;
    }
    // All fields, and the net device's back pointers, are set before the release store below
    // publishes the record to transmits.
    link->SessionId = IPC_SESSION_NONE;
    link->LinkIndex = (UCHAR)NetDevice->index;
    link->NetDevice = NetDevice;
    NetDevice->link_entry = entry;
    NetDevice->link_record = link;
    SetSlot(&table->Links[NetDevice->index], link);
    KeReleaseSpinLock(&g_bindLock, irql);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "%s registered as link %u", NetDevice->name, NetDevice->index);
    return 0;
}

void IpcNetRemove(struct net_device* NetDevice)
{
    PIPC_PORT_FUNCTION entry = NetDevice != NULL ? NetDevice->link_entry : NULL;
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "remove: %s is not registered",
                    NetDevice != NULL ? NetDevice->name : "no net device");
        return;
    }
    PIPC_LINK_RECORD link = NetDevice->link_record;
    bool last = true;
    KIRQL irql;
    KeAcquireSpinLock(&g_bindLock, &irql);
    PIPC_SESSION_TABLE table = TableOf(entry);
    if (table != NULL && link != NULL) {
        // A bound session is detached first, which closes the net device and clears its Sessions
        // slot. The link slot is cleared only if it still holds this record.
        if (link->SessionId < IPC_SESSION_BOUND_LIMIT && link->SessionId < IPC_SESSION_SLOTS &&
            table->Sessions[link->SessionId] != NULL) {
            PIPC_LINK_RECORD bound = table->Sessions[link->SessionId];
            IpcNetDetachSession(entry, NULL, bound->NetDevice, bound, NULL);
        }
        if (table->Links[link->LinkIndex] == link)
            SetSlot(&table->Links[link->LinkIndex], NULL);
        // If the removed device was the default, sessions without a binding move to the lowest
        // remaining link. They get NULL when none remains.
        if (table->DefaultNetDevice == NetDevice)
            SetDefault(table, FirstLinkDevice(table));
        // With a NULL table or link, last stays true, so the entry is unpublished and deactivated.
        last = IpcNetCountLinks(table) == 0;
    }
    if (last && PublishedEntry(entry->Device) == entry)
        Publish(entry->Device, NULL);
    KeReleaseSpinLock(&g_bindLock, irql);
    // Nothing reaches the record or the net device any more once the transmits that did have ended.
    WaitTransmitsOut();
    // By this point, no transmit that read the old slots is still running. The record can be
    // freed, and the entry deactivated when this was the last link.
    NetDevice->link_record = NULL;
    if (link != NULL)
        ExFreePoolWithTag(link, IPC_LINK_RECORD_TAG);
    if (last)
        IpcDeactivateDevice(entry);
    NetDevice->link_entry = NULL;
}

void IpcMbimHandlePdpStateChange(PMBIM_SESSION_RECORD Record, PIPC_SESSION_TABLE Table, ULONG SessionId,
                                 ULONG LinkIndex, int Mode, PULONG Status)
{
    // Callers hold g_bindLock. Status, when given, is the Status word of the CONNECT answer that a
    // refusal overwrites.
    if (Table == NULL)
        return;
    if (Mode == IPC_PDP_ACTIVATE) {
        // The response path passes the session id as the link index too, so session s can bind
        // only to link s. Here that means s below 21, and link s must be registered.
        if (SessionId >= IPC_SESSION_SLOTS || LinkIndex >= IPC_LINK_SLOTS) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "session %u on link %u cannot be bound", SessionId, LinkIndex);
            Refuse(Status);
            return;
        }
        PIPC_LINK_RECORD link = Table->Links[LinkIndex];
        if (link == NULL || link->NetDevice == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "session %u: no net device on link %u", SessionId, LinkIndex);
            Refuse(Status);
            return;
        }
        // A SessionId below 128 means the link is already bound.
        if (link->SessionId < IPC_SESSION_BOUND_LIMIT) {
            // Reported active twice (answer and indication): bound once. A binding whose open failed is
            // opened again, so that the host is not told of a session that carries nothing.
            if (link->Opened || link->SessionId != SessionId)
                return;
            // Setting the pending fields lets IpcNetLinkOpen refuse the answer if the retry fails.
            Table->PendingRecord = Record;
            Table->PendingStatus = Status;
            IpcNetLinkOpen(link->NetDevice);
            return;
        }
        IpcNetAttachSession(Record, link->NetDevice, SessionId, Status);
        return;
    }
    // On deactivation, the first link bound to the session is unbound. A session that no link
    // carries is refused.
    if (Mode != IPC_PDP_DEACTIVATE || SessionId >= IPC_SESSION_SLOTS)
        return;
    for (ULONG k = 0; k < IPC_LINK_SLOTS; k++) {
        PIPC_LINK_RECORD link = Table->Links[k];
        if (link == NULL || link->SessionId != SessionId)
            continue;
        if (link->NetDevice == NULL) {
            Refuse(Status);
            return;
        }
        // The session's own table slot is passed, so the detach refuses if it points at another
        // record.
        IpcNetDetachSession(Record->NetLinkEntry, Record, link->NetDevice, Table->Sessions[SessionId], Status);
        return;
    }
    Refuse(Status);
}

NTSTATUS IpcNetAttachSession(PMBIM_SESSION_RECORD Record, struct net_device* NetDevice, ULONG SessionId,
                             PULONG Status)
{
    // Refusals write the Status word and still return STATUS_SUCCESS. Only the open step reports
    // failure as an NTSTATUS.
    PIPC_SESSION_TABLE table = Record != NULL ? TableOf(Record->NetLinkEntry) : NULL;
    PIPC_LINK_RECORD link = NetDevice != NULL ? NetDevice->link_record : NULL;
    // A session slot that is already in use is refused, so one session never binds twice.
    if (table == NULL || link == NULL || SessionId >= IPC_SESSION_SLOTS || table->Sessions[SessionId] != NULL) {
        Refuse(Status);
        return STATUS_SUCCESS;
    }
    // The session slot is published before the link fields change. From then on, transmits for
    // this session go to this net device instead of the default.
    SetSlot(&table->Sessions[SessionId], link);
    table->PendingRecord = Record;
    table->PendingStatus = Status;
    // Transmits read the record's net device without the lock: it is only ever stored as it was.
    if (link->NetDevice != NetDevice)
        link->NetDevice = NetDevice;
    link->SessionId = (UCHAR)SessionId;
    // Opened is cleared so that a failed open below leaves the binding in place. A later
    // activation of the same session retries the open.
    link->Opened = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "session %u bound to %s", SessionId, NetDevice->name);
    return IpcNetLinkOpen(NetDevice);
}

int IpcNetDetachSession(PIPC_PORT_FUNCTION Entry, PMBIM_SESSION_RECORD Record, struct net_device* NetDevice,
                        PIPC_LINK_RECORD Link, PULONG Status)
{
    PIPC_SESSION_TABLE table = TableOf(Entry);
    if (Link == NULL || NetDevice == NULL || IpcNetGetType(NetDevice) != IPC_FN_NET_LINK || table == NULL) {
        Refuse(Status);
        return 0;
    }
    ULONG session = Link->SessionId;
    // A link that is not bound is left alone without refusing. That covers a second deactivation
    // for the same session.
    if (session >= IPC_SESSION_BOUND_LIMIT || session >= IPC_SESSION_SLOTS || table->Sessions[session] == NULL)
        return 0;
    if (table->Sessions[session] != Link || Link->NetDevice != NetDevice) {
        Refuse(Status);
        return 0;
    }
    // Clearing the slot before the close matters: IpcNetLinkClose counts the remaining sessions to
    // decide whether the entry falls back to CONNECTED.
    SetSlot(&table->Sessions[session], NULL);
    Link->SessionId = IPC_SESSION_NONE;
    Link->Opened = 0;
    table->PendingStatus = Status;
    table->PendingRecord = Record;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IPC, "session %u unbound from %s", session, NetDevice->name);
    IpcNetLinkClose(NetDevice);
    // The pending fields are cleared whatever the close did, so they never outlive this call.
    table->PendingStatus = NULL;
    table->PendingRecord = NULL;
    return 0;
}

NTSTATUS IpcNetLinkOpen(struct net_device* NetDevice)
{
    PIPC_PORT_FUNCTION entry = NetDevice->link_entry;
    PIPC_SESSION_TABLE table = TableOf(entry);
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    // An entry below CONNECTED, for example before the modem is ready, fails without calling the
    // driver.
    if (entry == NULL || entry->State < IPC_FN_STATE_CONNECTED) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_IPC, "%s not opened: the modem is not ready", NetDevice->name);
    } else if (NetDevice->netdev_ops->ndo_open(NetDevice) < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "%s did not open", NetDevice->name);
        // A failed ndo_open is followed by ndo_stop to undo any part of the open that took effect.
        NetDevice->netdev_ops->ndo_stop(NetDevice);
    } else {
        entry->State = IPC_FN_STATE_OPEN;
        if (NetDevice->link_record != NULL)
            NetDevice->link_record->Opened = 1;
        result = STATUS_SUCCESS;
    }
    // Consumes the pending bind. Only a failure writes NOT_ACTIVATED into the pending answer.
    // PendingStatus is cleared in every case, so it cannot reach a later answer.
    if (table != NULL && table->PendingRecord != NULL) {
        table->PendingRecord = NULL;
        if (!NT_SUCCESS(result))
            Refuse(table->PendingStatus);
    }
    if (table != NULL)
        table->PendingStatus = NULL;
    return result;
}

NTSTATUS IpcNetLinkClose(struct net_device* NetDevice)
{
    PIPC_PORT_FUNCTION entry = NetDevice->link_entry;
    PIPC_SESSION_TABLE table = TableOf(entry);
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    if (entry == NULL || entry->State != IPC_FN_STATE_OPEN) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IPC, "%s: no link open", NetDevice->name);
    } else if (NetDevice->netdev_ops->ndo_stop(NetDevice) < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_IPC, "%s did not close", NetDevice->name);
    } else if (table != NULL) {
        // The entry stays OPEN while any other session is still bound. For example, with sessions
        // 0 and 1 bound, closing 1 leaves one slot filled and the state unchanged.
        if (IpcNetCountSessions(table) == 0)
            entry->State = IPC_FN_STATE_CONNECTED;
        result = STATUS_SUCCESS;
    }
    PIPC_CONTEXT ipc = entry != NULL ? IpcOfDevice(entry->Device) : NULL;
    // The pending record is consumed only while the MBIM function is open, as tracked from
    // OPEN_DONE and CLOSE_DONE.
    if (table != NULL && ipc != NULL && ipc->MbimOpen && table->PendingRecord != NULL) {
        table->PendingRecord = NULL;
        if (!NT_SUCCESS(result))
            Refuse(table->PendingStatus);
    }
    return result;
}

int IpcNetCountLinks(const IPC_SESSION_TABLE* Table)
{
    int n = 0;
    // Counts filled slots. With every slot NULL the result is 0, which IpcNetRemove takes as its
    // last link.
    for (PIPC_LINK_RECORD link : Table->Links)
        n += link != NULL;
    return n;
}

int IpcNetCountSessions(const IPC_SESSION_TABLE* Table)
{
    int n = 0;
    for (PIPC_LINK_RECORD link : Table->Sessions)
        n += link != NULL;
    return n;
}

void IpcLookupMbimRequest(WDFDEVICE Device, PMBIM_SESSION_RECORD Record)
{
    if (Record == NULL)
        return;
    // Works on a copy of the record, so replacing NetLinkEntry below leaves the caller's record as
    // it was.
    MBIM_SESSION_RECORD view = *Record;
    const UCHAR* message = view.Buffer;
    // Only a basic-connect CONNECT set command with activation command 0 is acted on. Every other
    // host message passes through untouched.
    if (Readable(view) < kCommandMinimum || MbimLoad32(message) != kMessageCommand || !IsBasicConnect(message) ||
        MbimLoad32(message + kOffsetCid) != kCidConnect || MbimLoad32(message + kOffsetCommandType) != kCommandSet ||
        MbimLoad32(message + kOffsetActivation) != kActivationDeactivate)
        return;
    // The host gives the session up now: its link closes before the modem answers.
    KIRQL irql;
    KeAcquireSpinLock(&g_bindLock, &irql);
    view.NetLinkEntry = PublishedEntry(Device);
    // The link index 0 is ignored on deactivation. NULL Status means nothing in the outgoing
    // command is rewritten.
    IpcMbimHandlePdpStateChange(&view, TableOf(view.NetLinkEntry), MbimLoad32(message + kOffsetSessionId), 0,
                                IPC_PDP_DEACTIVATE, NULL);
    KeReleaseSpinLock(&g_bindLock, irql);
}

void IpcLookupMbimResponse(WDFDEVICE Device, PMBIM_SESSION_RECORD Record)
{
    if (Record == NULL)
        return;
    MBIM_SESSION_RECORD view = *Record;
    UCHAR* message = view.Buffer;
    const ULONG size = Readable(view);
    // Fewer than 4 readable bytes cannot hold even the message type.
    if (size < sizeof(ULONG))
        return;
    const ULONG type = MbimLoad32(message);
    PIPC_CONTEXT ipc = IpcOfDevice(Device);
    KIRQL irql;
    switch (type) {
    case kMessageOpenDone:
    case kMessageCloseDone:
        // The open state is updated under the lock because IpcNetLinkClose reads it during
        // unbinds. MbimOpenDoneSeen is set only on OPEN_DONE and is never cleared here.
        KeAcquireSpinLock(&g_bindLock, &irql);
        if (ipc != NULL) {
            if (type == kMessageOpenDone)
                ipc->MbimOpenDoneSeen = 1;
            ipc->MbimOpen = type == kMessageOpenDone;
        }
        // CLOSE_DONE ends every session, so all bindings are dropped.
        if (type == kMessageCloseDone) {
            view.NetLinkEntry = PublishedEntry(Device);
            if (PIPC_SESSION_TABLE table = TableOf(view.NetLinkEntry))
                UnbindAll(&view, table);
        }
        KeReleaseSpinLock(&g_bindLock, irql);
        return;
    case kMessageIndicateStatus:
    case kMessageCommandDone:
        break;
    default:
        return;
    }
    const bool done = type == kMessageCommandDone;
    if (size < (done ? kCommandMinimum : kIndicationMinimum) || !IsBasicConnect(message) ||
        MbimLoad32(message + kOffsetCid) != kCidConnect)
        return;
    // A command-done split over fragments is acted on only in its first fragment (number 0), which
    // holds the information buffer's start.
    if (done && MbimLoad32(message + kOffsetCurrentFragment) != 0)
        return;
    const ULONG sessionAt = done ? kOffsetSessionId : kOffsetIndicatedSessionId;
    // Only the low 16 bits are taken as the session id. The masked value is written back, so the
    // host sees the same id; for example, 0x00010002 becomes 2.
    const ULONG session = MbimLoad32(message + sessionAt) & 0xFFFFu;
    Store32(message + sessionAt, session);
    const ULONG state = MbimLoad32(message + (done ? kOffsetActivation : kOffsetIndicatedState));
    int mode;
    // A deactivated state in a command-done is ignored, because the request side has already
    // unbound the session. A failed command-done changes nothing.
    if (state == kStateActivated)
        mode = IPC_PDP_ACTIVATE;
    else if (state == kStateDeactivated && !done)
        mode = IPC_PDP_DEACTIVATE;
    else
        return;
    if (done && MbimLoad32(message + kOffsetStatus) != 0)
        return;
    ULONG status = 0;
    KeAcquireSpinLock(&g_bindLock, &irql);
    view.NetLinkEntry = PublishedEntry(Device);
    // Only a command-done carries a Status word to rewrite, so indications pass NULL.
    IpcMbimHandlePdpStateChange(&view, TableOf(view.NetLinkEntry), session, session, mode, done ? &status : NULL);
    KeReleaseSpinLock(&g_bindLock, irql);
    // A refused bind reaches the host as a CONNECT answer that failed.
    if (status != 0)
        Store32(message + kOffsetStatus, status);
}

NTSTATUS IpcNetPostWrite(struct sk_buff* Skb, PMBIM_SESSION_RECORD Record, ULONG SessionId, ULONG HeaderWord)
{
    if (Skb == NULL)
        return STATUS_UNSUCCESSFUL;
    // The count is entered before the entry and tables are read, and left only after the driver's
    // transmit returns. This way a removal cannot free the record or net device while this call
    // uses them.
    LONG epoch = EnterTransmit();
    struct net_device* netDevice = NULL;
    auto* entry = Record != NULL ? static_cast<PIPC_PORT_FUNCTION>(
                                       ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&Record->NetLinkEntry)))
                                 : NULL;
    PIPC_SESSION_TABLE table = TableOf(entry);
    if (table != NULL && SessionId < IPC_SESSION_SLOTS) {
        PIPC_LINK_RECORD link = Slot(&table->Sessions[SessionId]);
        // A session without a binding falls back to the table's default net device. An unknown
        // entry, or a session id of 42 or more, leaves no net device.
        netDevice = link != NULL ? link->NetDevice
                                 : static_cast<struct net_device*>(ReadPointerAcquire(
                                       reinterpret_cast<PVOID volatile*>(&table->DefaultNetDevice)));
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (netDevice == NULL) {
        // A packet with no net device is handed to WwanTx_IndicateCompletions and reported as
        // unsuccessful.
        WwanTx_IndicateCompletions(Skb);
    } else {
        struct ccmni_tx_request request = {};
        // The header word is passed to the ccmni driver in the request; the driver owns Skb from
        // the call onward.
        request.header_word = HeaderWord;
        if (netDevice->netdev_ops->ndo_start_xmit(Skb, netDevice, &request) == 0)
            status = STATUS_SUCCESS;
    }
    LeaveTransmit(epoch);
    return status;
}
