// The capability walks over an arbitrary configuration space: every walk ends, and what it finds is a
// dword-aligned header of the asked id inside the space.
#include <cstdint>
#include <cstring>

#include "IpcPcie.h"
#include "fuzz_check.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One space for the run (ASan guards a global as it guards a heap block); past the input it is zero.
    static UCHAR config[IPC_PCI_CONFIG_SIZE];
    const size_t taken = size < sizeof(config) ? size : sizeof(config);
    memcpy(config, data, taken);
    memset(config + taken, 0, sizeof(config) - taken);
    UCHAR pointer = config[0x34];
    for (unsigned id = 0; id < 256; id++) {
        UCHAR at = PcieConfigLookupCapabilityID(config, pointer, static_cast<UCHAR>(id));
        Check(at == 0 || ((at & 3) == 0 && config[at] == id));
    }
    const USHORT extended[] = {0x01, 0x18, 0x1E, static_cast<USHORT>(config[0x100] | config[0x101] << 8)};
    for (USHORT id : extended) {
        USHORT at = PcieConfigLookupExtendedCapabilityID(config, id);
        Check(at == 0 || ((at & 3) == 0 && at + 4u <= IPC_PCI_CONFIG_SIZE &&
                          (config[at] | config[at + 1] << 8) == id));
    }
    return 0;
}
