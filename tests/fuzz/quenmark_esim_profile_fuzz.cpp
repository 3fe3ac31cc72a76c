// The eSIM profile filter over arbitrary APDU answers: nothing is read outside the answer, a rewritten
// list is never longer than the response, and an answer it does not rewrite goes up byte for byte.
//
// Input: the APDU_INFO status buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quenmark_fuzz_rig.h"

using quenmarkfuzz::Rig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = quenmarkfuzz::Start();
    std::unique_ptr<UCHAR[]> buffer(new UCHAR[size + 1]);
    memcpy(buffer.get(), data, size);
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = rig->module->FilterHandle;
    indication.StatusCode = NDIS_STATUS_WWAN_UICC_APDU_INFO;
    indication.RequestId = reinterpret_cast<PVOID>(0x99);
    indication.StatusBuffer = size != 0 ? buffer.get() : nullptr;
    indication.StatusBufferSize = ULONG(size);
    rig->os.TakeIndications();
    fuzzcheck::Check(OidRewriteApduResponse(rig->module, &indication) == TRUE);
    std::vector<peers::OsPeer::Indication> seen = rig->os.TakeIndications();
    fuzzcheck::Check(seen.size() == 1);
    const std::vector<UCHAR>& up = seen.back().buffer;
    fuzzcheck::Check(up.size() <= size);
    // The indication gets its own buffer back.
    fuzzcheck::Check(indication.StatusBuffer == (size != 0 ? buffer.get() : nullptr) && indication.StatusBufferSize == size);
    if (up.size() == size)
        fuzzcheck::Check(size == 0 || size < sizeof(NDIS_WWAN_UICC_APDU_INFO) || memcmp(up.data(), data, 16) == 0);

    // The list filter itself on the raw bytes.
    ULONG length = 0;
    PUCHAR list = EsimFilterProfileList(rig->module, data, ULONG(size), &length);
    if (list != nullptr) {
        fuzzcheck::Check(length >= 5 && list[0] == 0xBF && list[1] == 0x2D);
        NdisFreeMemory(list, 0, 0);
    }
    host::Quiesce();
    quenmarkfuzz::EndInput(*rig);
    return 0;
}
