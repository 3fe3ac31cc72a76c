// An arbitrary DEVICE_SERVICES information buffer through the validation, the record's operations on
// their own, and the rebuild the host receives. Nothing may be read or written outside the buffers; a
// list that validates must come back as a list that validates, 148 bytes longer at most.
//
// Input: one byte of flags (bit 0: DisableAKAP), one byte of extra room for the record, then the list.
#include "device_services_info.h"
#include "ril_env_recorder.h"
#include "ril_core_handlers_mdm.h"
#include "ril_ctxt.h"

#include "wwan_guids.h"

#include <cstdint>
#include <vector>
#include "fuzz_check.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const uint8_t flags = data[0], extra = data[1];
    // An exactly sized copy, so that the sanitizers see any stray access.
    std::vector<uint8_t> info(data + 2, data + size);
    const uint32_t length = static_cast<uint32_t>(info.size());

    const GUID services[] = {MBIM_UUID_BASIC_CONNECT, MBIM_UUID_AUTH, MBIM_REVAD_OEM_CUST_SERVICE};
    for (const GUID& service : services)
        DeviceServicesInfo::FindUuidServiceDetails(info.data(), length, service, nullptr, nullptr, nullptr, nullptr);
    {
        DeviceServicesInfo record;
        record.SetDeviceSrvHeader(info.data(), length, length + extra);
        record.AddServiceToHeader(extra % 9);
        record.SetDeviceSrvElemsToDataBuffer(info.data(), length);
        const uint32_t cids[] = {1, 2, 3};
        record.AddUuidServiceToDataBuffer(MBIM_COM_PLUG_SERVICE, sizeof(GUID), cids, 3);
        record.AddCIDtoService(MBIM_REVAD_OEM_CUST_SERVICE, 3);
        record.DelCIDtoService(MBIM_UUID_AUTH, 2);
        Check(record.getInfoBufLength() <= static_cast<uint64_t>(length) + extra);
    }

    coretest::ForgetRecords();
    gs_pRilEnv = coretest::RecordingEnv();
    akap_disable_action = flags & 1;
    std::vector<uint8_t> message(48 + info.size());
    std::copy(info.begin(), info.end(), message.begin() + 48);
    mbim_Device_Services_handle_mdm_response(message.data(), length, 3);
    std::vector<coretest::CompleteCall> calls = coretest::Completions();
    Check(calls.size() == 1);
    if (calls[0].error == 0 && DeviceServicesInfo::IsWellFormedList(info.data(), length)) {
        const std::vector<uint8_t>& answer = calls[0].response;
        Check(DeviceServicesInfo::IsWellFormedList(answer.data(), static_cast<uint32_t>(answer.size())));
        Check(answer.size() <= info.size() + 148);
    }
    gs_pRilEnv = nullptr;
    return 0;
}
