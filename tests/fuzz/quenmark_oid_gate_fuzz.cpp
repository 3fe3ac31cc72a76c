// The filter's gate over arbitrary OS requests in each working mode, and its control device over
// arbitrary IOCTL lengths: nothing is read outside the request's buffer, and every request ends.
// Every OID the gate takes completes exactly once, with the status the gate's rule gives it in that
// mode (the model below): a request the gate holds ends as the worker ends it here (STATUS_DEVICE_BUSY),
// one it passes ends with what the miniport answered (the edge's script), untouched.
//
// Input: [mode] [request type] [OID pick] [IOCTL pick] [input length] [output length] [buffer...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <host/io.h>

#include "quenmark_fuzz_rig.h"

namespace
{

struct Rig : quenmarkfuzz::Rig {
    HANDLE device = nullptr;
    ULONG64 nextId = 1;
};

using fuzzcheck::Check;
using Bytes = std::vector<UCHAR>;

Rig* Start()
{
    // What the gate forwards is accepted; its work bits are left unserved and what it holds is ended
    // below, as a worker would.
    Rig* rig = quenmarkfuzz::Start<Rig>([](peers::MiniportEdge& edge) {
        peers::MiniportEdge::Rule accepted;
        for (ULONG64 i = 0; i < ModeSwitchOidTableRows; i++)
            edge.Script(ModeSwitchOidTable[i].Oid, accepted);
    });
    Check(host::IoOpen(u"\\\\.\\KvWwanFilter", &rig->device) == STATUS_SUCCESS);
    return rig;
}

// The OIDs the gate looks at, and one it does not.
NDIS_OID PickOid(uint8_t pick)
{
    static const NDIS_OID extra[] = {OID_WWAN_DEVICE_SERVICE_COMMAND, OID_WWAN_DEVICE_CAPS_EX,
                                     OID_WWAN_DEVICE_CAPS, OID_WWAN_SYS_SLOTMAPPINGS, OID_GEN_LINK_SPEED};
    ULONG rows = ULONG(ModeSwitchOidTableRows);
    return pick < rows ? ModeSwitchOidTable[pick].Oid : extra[(pick - rows) % std::size(extra)];
}

enum class Mode { Poc, Sync, NotTarget, Restricted, Normal };

Mode SetMode(PFILTER_MODULE_CONTEXT module, uint8_t pick)
{
    const Mode mode = Mode(pick % 5);
    module->PocMode = mode == Mode::Poc;
    module->SyncInProgress = mode == Mode::Sync;
    module->ModeFlags = mode == Mode::NotTarget ? MODE_FLAG_PCIOT : MODE_FLAGS_TARGET;
    module->WorkingMode = mode == Mode::Restricted ? WORKING_MODE_RESTRICTED : WORKING_MODE_NORMAL;
    module->SlotIndex = pick & 0x10 ? 1 : 2;
    module->LockGranted = pick & 0x20 ? 1 : 0;
    return mode;
}

// Whatever the gate held is ended, as a worker would.
void Release(PFILTER_MODULE_CONTEXT module)
{
    for (auto [lock, slot] : {std::pair{&module->ParkedLock, &module->ParkedRequest},
                              std::pair{&module->CacheQueryLock, &module->ParkedCacheQuery}}) {
        PNDIS_OID_REQUEST held = FilterTakeParked(lock, slot, nullptr, FALSE);
        if (held != nullptr)
            NdisFOidRequestComplete(module->FilterHandle, held, STATUS_DEVICE_BUSY);
    }
    ClearPendingRadioState(module, OID_WWAN_RADIO_STATE);
}

// ---- The model of the gate's rule.

struct Request {
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    const Bytes& buffer;

    bool IsSet() const { return type == NdisRequestSetInformation || type == NdisRequestMethod; }
    bool Has(size_t bytes) const { return buffer.size() >= bytes; }
    ULONG Word(size_t offset) const
    {
        ULONG value;
        memcpy(&value, buffer.data() + offset, sizeof(value));
        return value;
    }
};

const MODE_SWITCH_OID_ENTRY* ModeSwitchRow(NDIS_OID oid)
{
    for (ULONG64 i = 0; i < ModeSwitchOidTableRows; i++)
        if (ModeSwitchOidTable[i].Oid == oid)
            return &ModeSwitchOidTable[i];
    return nullptr;
}

// A request that switches modes: its OID's row gates its kind of request.
bool Gated(const Request& r)
{
    const MODE_SWITCH_OID_ENTRY* row = ModeSwitchRow(r.oid);
    if (row == nullptr)
        return false;
    if (r.IsSet())
        return row->GateOnSet != 0;
    return (r.type == NdisRequestQueryInformation || r.type == NdisRequestQueryStatistics) &&
           row->GateOnQuery != 0;
}

bool StartsWithNoCase(const char* text, size_t length, const char* prefix)
{
    size_t n = strlen(prefix);
    return length >= n && strncasecmp(text, prefix, n) == 0;
}

// PoC mode lets through a device-service command only for the pass-through service or an AT command
// on the allow list, and no other mode-switching request but the radio state.
bool PocRefuses(const Request& r)
{
    if (Gated(r) && r.oid != OID_WWAN_RADIO_STATE)
        return true;
    if (r.oid != OID_WWAN_DEVICE_SERVICE_COMMAND || r.type != NdisRequestSetInformation)
        return false;
    constexpr size_t service = offsetof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND, Command.DeviceServiceGuid);
    constexpr size_t record = sizeof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND);
    if (!r.Has(service + sizeof(GUID)))
        return true;
    GUID guid;
    memcpy(&guid, r.buffer.data() + service, sizeof(guid));
    if (IsEqualGUID(guid, POC_PASS_SERVICE_UUID))
        return false;
    if (!IsEqualGUID(guid, AT_SERVICE_UUID))
        return true;
    // The text: what the buffer holds after the record, no more than the record says, at most 128 bytes.
    size_t text = 0;
    if (r.buffer.size() > record)
        text = std::min<size_t>({r.Word(offsetof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND, Command.uDataSize)),
                                 r.buffer.size() - record, 128});
    const char* command = reinterpret_cast<const char*>(r.buffer.data() + record);
    for (size_t i = 0; text != 0 && AtAllowList[i][0] != '\0'; i++)
        if (StartsWithNoCase(command, text, AtAllowList[i]))
            return false;
    return true;
}

// The restricted mode holds a query of an OID it caches (answered from the cache, or at the switch while
// nothing is cached) and every mode-switching request for the switch, but a radio-state set too short to
// replay.
bool RestrictedHolds(PFILTER_MODULE_CONTEXT module, const Request& r)
{
    if (!Gated(r))
        return !r.IsSet() && OidCacheFind(module, r.oid) != nullptr;
    return !(r.oid == OID_WWAN_RADIO_STATE && r.type == NdisRequestSetInformation &&
             !r.Has(sizeof(NDIS_WWAN_SET_RADIO_STATE)));
}

// The normal mode holds an ISD-R channel opening on slot 1 for the lock and every extended caps request.
bool NormalHolds(PFILTER_MODULE_CONTEXT module, const Request& r)
{
    if (r.oid == OID_WWAN_DEVICE_CAPS_EX)
        return true;
    if (r.oid != OID_WWAN_UICC_OPEN_CHANNEL || module->SlotIndex != 1 ||
        !r.Has(sizeof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL)))
        return false;
    const ULONG appIdLength =
        r.Word(offsetof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL, SetUiccOpenChannel.AppIdLength));
    const UCHAR* appId =
        r.buffer.data() + offsetof(NDIS_WWAN_SET_UICC_OPEN_CHANNEL, SetUiccOpenChannel.AppId);
    return appIdLength <= sizeof(ISDR_AID) && memcmp(appId, ISDR_AID, sizeof(ISDR_AID)) == 0;
}

bool GateHolds(PFILTER_MODULE_CONTEXT module, Mode mode, const Request& r)
{
    switch (mode) {
    case Mode::Poc:
        return PocRefuses(r);
    case Mode::Sync:
        if (IsWwanOid(r.oid))
            return true;
        return NormalHolds(module, r);
    case Mode::NotTarget:
        return false;
    case Mode::Restricted:
        return RestrictedHolds(module, r);
    case Mode::Normal:
        return NormalHolds(module, r);
    }
    return false;
}

// What the miniport edge answers: the device-service command and the radio-state set go to the device
// (answered later by indication) when whole, every other OID as scripted (accepted) or not supported.
NDIS_STATUS EdgeAnswer(const Request& r)
{
    constexpr size_t record = sizeof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND);
    if (r.oid == OID_WWAN_DEVICE_SERVICE_COMMAND &&
        (r.type == NdisRequestSetInformation || r.type == NdisRequestQueryInformation)) {
        if (!r.Has(record) || r.Word(offsetof(NDIS_WWAN_SET_DEVICE_SERVICE_COMMAND, Command.uDataSize)) >
                                  r.buffer.size() - record)
            return NDIS_STATUS_INVALID_LENGTH;
        return NDIS_STATUS_INDICATION_REQUIRED;
    }
    if (r.oid == OID_WWAN_RADIO_STATE && r.type == NdisRequestSetInformation)
        return r.Has(sizeof(NDIS_WWAN_SET_RADIO_STATE)) ? NDIS_STATUS_INDICATION_REQUIRED
                                                        : NDIS_STATUS_INVALID_LENGTH;
    return ModeSwitchRow(r.oid) != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = Start();
    if (size < 6)
        return 0;
    static const NDIS_REQUEST_TYPE types[] = {NdisRequestQueryInformation, NdisRequestSetInformation,
                                              NdisRequestQueryStatistics, NdisRequestMethod};
    const Mode mode = SetMode(rig->module, data[0]);
    NDIS_REQUEST_TYPE type = types[data[1] % std::size(types)];
    NDIS_OID oid = PickOid(data[2]);
    // An exact copy, so a read past the request's buffer is a read past the allocation.
    Bytes buffer(data + 6, data + size);
    const Request request{type, oid, buffer};
    const NDIS_STATUS expected =
        GateHolds(rig->module, mode, request) ? NDIS_STATUS(STATUS_DEVICE_BUSY) : EdgeAnswer(request);
    const ULONG64 id = rig->nextId++;
    Check(rig->os.Send(type, oid, buffer, id) == NDIS_STATUS_PENDING);
    Release(rig->module);

    static const ULONG codes[] = {IOCTL_FILTER_RESTART_INSTANCE, IOCTL_FILTER_ENUM_INSTANCES,
                                  IOCTL_FILTER_GET_WORKING_MODE, IOCTL_FILTER_WAIT_MODE_CHANGE, 0x170010};
    ULONG code = codes[data[3] % std::size(codes)];
    size_t inputLength = std::min<size_t>(data[4], buffer.size());
    size_t outputLength = data[5];
    // A wait with room for the mode would wait for a change: it is sent with too little room instead.
    if (code == IOCTL_FILTER_WAIT_MODE_CHANGE)
        outputLength %= sizeof(ULONG);
    const host::IoRawResult ended =
        host::IoDeviceControlRaw(rig->device, code, buffer.data(), inputLength, outputLength);
    // An error may carry the size it needed; anything else returns no more than the room it had.
    Check(ended.status != STATUS_PENDING && (NT_ERROR(ended.status) || ended.information <= outputLength));
    host::Quiesce();
    // The request ended once, with the rule's status; what the peer kept of it goes, or a long run grows
    // without bound.
    size_t completions = 0;
    for (const peers::OsPeer::Completion& completion : rig->os.TakeCompletions()) {
        Check(completion.requestId == id);
        Check(completion.status == expected);
        completions++;
    }
    Check(completions == 1);
    quenmarkfuzz::EndInput(*rig);
    return 0;
}
