// An arbitrary APN override file through the reader, for a SIM that the file may select by ICCID range
// or by PLMN. The lookup may fail but must not leak, and a record must stay inside its block.
#include "MdmRil/ril/extension/ihvril_host_configuration.h"
#include "memutil.h"

#include <cstdint>
#include "fuzz_check.h"
#include "fuzz_current_directory.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::ReplaceFile("sorvanta_global_configuration.xml", data, size);
    long before = memutil_live_blocks();
    uint8_t flag = 0;
    uint32_t used = 0;
    uint8_t* record = ihvril_configuration_read_apn_configuration(u"sorvanta_global_configuration.xml",
                                                                  u"APNDB_Global", u"89012600000000000005", 42,
                                                                  "310260", 7, &flag, &used);
    if (record != nullptr) {
        Check(used >= APN_RECORD_FIRST_CONTEXT && used <= APN_RECORD_SIZE);
        MEMUTIL_FREE(record);
    }
    Check(memutil_live_blocks() == before);
    return 0;
}
