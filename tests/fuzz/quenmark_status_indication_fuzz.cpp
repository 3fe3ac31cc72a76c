// Status indications from the miniport into the filter, in sequences and in every working mode, with
// the OID cache of the restricted mode watched: in the target mode an indication is cached exactly when
// it goes up unchanged (every entry of its status then holds its bytes and nothing more); in any other
// mode the cache is left alone; at most one indication goes up per indication; and what the cache
// holds is all the filter's pool that an input leaves behind.
//
// Input: records of [status pick] [mode] [RequestId pick] [size, 2 bytes little-endian] [buffer...].
// The AT texts and the eSIM profile lists in these indications have their own targets.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <host/loader.h>
#include <host/pool.h>

#include "quenmark_fuzz_rig.h"

namespace
{

using fuzzcheck::Check;
using quenmarkfuzz::Rig;

NDIS_STATUS PickStatus(uint8_t pick, const uint8_t* raw)
{
    // The cached statuses, then hidden ones that are not cached and those the status path takes apart;
    // the highest picks take four bytes of the buffer as the status.
    static const NDIS_STATUS others[] = {NDIS_STATUS_WWAN_AUTH_RESPONSE, NDIS_STATUS_WWAN_SMS_RECEIVE,
                                         NDIS_STATUS_WWAN_USSD, NDIS_STATUS_WWAN_LOCATION_STATE_INFO,
                                         NDIS_STATUS_WWAN_UICC_APDU_INFO, NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT,
                                         NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE,
                                         NDIS_STATUS_WWAN_UICC_OPEN_CHANNEL_INFO, NDIS_STATUS_LINK_STATE};
    if (pick < OID_CACHE_ENTRIES)
        return NDIS_STATUS(OidCacheTemplate[pick].Status);
    pick -= OID_CACHE_ENTRIES;
    if (pick < std::size(others))
        return others[pick];
    NDIS_STATUS status;
    memcpy(&status, raw, sizeof(status));
    return status;
}

ULONG64 PickId(PFILTER_MODULE_CONTEXT module, uint8_t pick)
{
    const ULONG64 ids[] = {0, 0x3001, FILTER_SWITCH_RADIO_REQUEST_ID, FILTER_REPLAY_RADIO_REQUEST_ID,
                           FILTER_AT_REQUEST_ID_FIRST, module->IsdrOpenRequestId, FILTER_QUERY_WORKING_MODE_REQUEST_ID};
    return ids[pick % std::size(ids)];
}

void SetMode(PFILTER_MODULE_CONTEXT module, uint8_t mode)
{
    static const ULONG flags[] = {MODE_FLAGS_TARGET, MODE_FLAG_PCIOT, MODE_FLAG_SERVICE_MODE, 0};
    module->PocMode = mode % 3 == 0 ? 0 : mode % 3;
    module->ModeFlags = flags[(mode >> 2) & 3];
    module->WorkingMode = mode & 0x10 ? WORKING_MODE_RESTRICTED : WORKING_MODE_NORMAL;
    module->SyncInProgress = mode & 0x20 ? 1 : 0;
    module->IsdrOpenRequestId = mode & 0x40 ? 0x3001 : 0;
    module->SyncBits = module->SwitchBits = module->ConfirmBits = 0;
}

struct Held {
    PVOID buffer;
    ULONG length;
};

std::vector<Held> Snapshot(PFILTER_MODULE_CONTEXT module, NDIS_STATUS status)
{
    std::vector<Held> held;
    for (ULONG64 i = 0; i < module->OidCacheCount; i++)
        if (module->OidCache[i].StatusCode == ULONG(status))
            held.push_back({module->OidCache[i].Buffer, module->OidCache[i].Length});
    return held;
}

SIZE_T FilterPool()
{
    SIZE_T bytes = 0;
    for (const host::PoolLeak& leak : host::PoolLeaks(host::DriverImage(FilterDriverObject)))
        if (leak.tag == FILTER_ALLOC_TAG)
            bytes += leak.bytes;
    return bytes;
}

void Indicate(Rig* rig, NDIS_STATUS status, ULONG64 id, const uint8_t* bytes, size_t size)
{
    PFILTER_MODULE_CONTEXT module = rig->module;
    bool target = module->PocMode == 0 && module->ModeFlags == MODE_FLAGS_TARGET;
    std::vector<Held> before = Snapshot(module, status);
    // An exact copy, so a read past the status buffer is a read past the allocation.
    std::unique_ptr<UCHAR[]> buffer(new UCHAR[size]);
    memcpy(buffer.get(), bytes, size);
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = module->FilterHandle;
    indication.StatusCode = status;
    indication.RequestId = reinterpret_cast<PVOID>(id);
    indication.StatusBuffer = size != 0 ? buffer.get() : nullptr;
    indication.StatusBufferSize = ULONG(size);
    FilterStatus(module, &indication);

    std::vector<peers::OsPeer::Indication> up = rig->os.TakeIndications();
    Check(up.size() <= 1);
    // Rewritten lists only ever shrink.
    Check(up.empty() || up[0].buffer.size() <= size || up[0].code != status);
    bool unchanged = !up.empty() && up[0].code == status && up[0].buffer.size() == size &&
                     (size == 0 || memcmp(up[0].buffer.data(), bytes, size) == 0);
    std::vector<Held> after = Snapshot(module, status);
    Check(after.size() == before.size());
    for (size_t i = 0; i < after.size(); i++) {
        if (target && unchanged) {
            Check(after[i].length == size);
            Check(size == 0 ? after[i].buffer == nullptr : memcmp(after[i].buffer, bytes, size) == 0);
        } else {
            Check(after[i].buffer == before[i].buffer && after[i].length == before[i].length);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = quenmarkfuzz::Start();
    static const SIZE_T emptyCache = FilterPool();
    size_t at = 0;
    while (size - at >= 5) {
        const uint8_t* record = data + at;
        size_t length = std::min<size_t>(record[3] | size_t(record[4]) << 8, size - at - 5);
        const uint8_t* bytes = record + 5;
        at += 5 + length;
        SetMode(rig->module, record[1]);
        uint8_t raw[4] = {};
        memcpy(raw, bytes, std::min<size_t>(length, sizeof(raw)));
        Indicate(rig, PickStatus(record[0], raw), PickId(rig->module, record[2]), bytes, length);
    }
    host::Quiesce();
    quenmarkfuzz::EndInput(*rig);
    // Emptied, the cache leaves the filter's pool as it found it.
    OidCacheDestroy(rig->module);
    Check(OidCacheCreate(rig->module) == NDIS_STATUS_SUCCESS);
    Check(FilterPool() == emptyCache);
    rig->module->ApduIndicationCount = 0;
    return 0;
}
