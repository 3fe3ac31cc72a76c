// The filter's status path over arbitrary device-service answers and events, in each working mode: the
// AT text is read only inside the indication's buffer, whatever its declared size, and nothing that the
// filter takes as its own reaches the operating system.
//
// Input: [mode] [kind] [RequestId pick] [status buffer...]
#include <cstdint>
#include <cstring>
#include <memory>

#include "quenmark_fuzz_rig.h"

namespace
{

using quenmarkfuzz::Rig;

void SetMode(PFILTER_MODULE_CONTEXT module, uint8_t mode)
{
    module->PocMode = mode % 3 == 0 ? 1 : 0;
    module->ModeFlags = mode & 0x4 ? MODE_FLAG_PCIOT : MODE_FLAGS_TARGET;
    module->WorkingMode = mode & 0x8 ? WORKING_MODE_RESTRICTED : WORKING_MODE_NORMAL;
    module->SyncInProgress = mode & 0x10 ? 1 : 0;
    module->InitialSyncPending = mode & 0x20 ? 1 : 0;
    module->PocQueryExhausted = mode & 0x40 ? 1 : 0;
    module->EsimFlag = 0;
    module->SyncBits = module->SwitchBits = module->ConfirmBits = 0;
}

ULONG64 PickId(uint8_t pick)
{
    static const ULONG64 ids[] = {0, 0x3001, FILTER_REPLAY_RADIO_REQUEST_ID, FILTER_SWITCH_RADIO_REQUEST_ID,
                                  FILTER_AT_REQUEST_ID_LAST, FILTER_AT_REQUEST_ID_LAST + 1};
    return pick < 0x10 ? FILTER_AT_REQUEST_ID_FIRST + pick : ids[pick % std::size(ids)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = quenmarkfuzz::Start();
    if (size < 3)
        return 0;
    static const NDIS_STATUS kinds[] = {NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE, NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT,
                                        NDIS_STATUS_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_READY_INFO,
                                        NDIS_STATUS_WWAN_UICC_OPEN_CHANNEL_INFO,
                                        NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO, NDIS_STATUS_WWAN_UICC_APDU_INFO};
    SetMode(rig->module, data[0]);
    NDIS_STATUS code = kinds[data[1] % std::size(kinds)];
    ULONG64 id = PickId(data[2]);
    rig->module->IsdrOpenRequestId = id;
    // An exact copy: a read past the status buffer is a read past the allocation.
    std::unique_ptr<UCHAR[]> buffer(new UCHAR[size - 3]);
    memcpy(buffer.get(), data + 3, size - 3);
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = rig->module->FilterHandle;
    indication.StatusCode = code;
    indication.RequestId = reinterpret_cast<PVOID>(id);
    indication.StatusBuffer = size > 3 ? buffer.get() : nullptr;
    indication.StatusBufferSize = ULONG(size - 3);
    rig->os.TakeIndications();
    FilterStatus(rig->module, &indication);
    const size_t passed = rig->os.TakeIndications().size();
    fuzzcheck::Check(passed <= 1);
    // An answer to one of the filter's own AT requests, once long enough to be one, is never passed up.
    bool ownAnswer = code == NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE && id >= FILTER_AT_REQUEST_ID_FIRST &&
                     id <= FILTER_AT_REQUEST_ID_LAST && size - 3 >= sizeof(NDIS_WWAN_DEVICE_SERVICE_RESPONSE) &&
                     IsEqualGUID(reinterpret_cast<const NDIS_WWAN_DEVICE_SERVICE_RESPONSE*>(buffer.get())->Response.DeviceServiceGuid,
                                 AT_SERVICE_UUID) &&
                     reinterpret_cast<const NDIS_WWAN_DEVICE_SERVICE_RESPONSE*>(buffer.get())->Response.ResponseID == 1;
    fuzzcheck::Check(!ownAnswer || passed == 0);
    fuzzcheck::Check(rig->module->WorkingMode == WORKING_MODE_RESTRICTED || rig->module->WorkingMode == WORKING_MODE_NORMAL);
    host::Quiesce();
    quenmarkfuzz::EndInput(*rig);
    return 0;
}
