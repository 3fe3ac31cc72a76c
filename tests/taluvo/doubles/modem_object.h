// Stands in for the modem object that the port layer and the engines reach: ccci_md_get gives a bare
// record (no device, no operations) when the test says it exists, and the modem object's own accessors
// read it (its debug flags, handshake states, runtime-data block); the handshake records' control ports,
// the HIF status requests and handshake aborts, which would need the device and the state machine, are
// recorded instead.
// Wraps: ccci_md_get ccci_md_set_ctrl_port ccci_md_hif_flags md_hs_abort
#pragma once

#include <vector>

#include "ccci_fsm.h"
#include "ccci_md.h"
#include "ccci_md_priv.h"

namespace doubles
{

struct ModemObject {
    bool exists = true;
    struct ccci_port* ctrl_port[2] = {};
    struct HifFlags {
        u32 flags;
        u32 length;
    };
    std::vector<HifFlags> hif_flags;
    int hs_aborts = 0;
    struct ccci_md record = {};
};

// Reset by each test that uses it.
ModemObject& Modem();

} // namespace doubles
