// Stands in for the modem object that the port layer and the engines reach: ccci_md_get gives a bare
// record (no device, no operations) when the test says it exists, and the modem object's own accessors
// read and write it (its debug flags, handshake states and control ports, runtime-data block); the HIF
// status requests and handshake aborts, which would need the operations and the state machine, are
// recorded instead.
// Wraps: ccci_md_get ccci_md_hif_flags md_hs_abort
// The modem object's own lookups (ccci_md_get inside its file) find the real object, not the test's.
#pragma once

#include <vector>

#include "ccci_fsm.h"
#include "ccci_md.h"
#include "ccci_md_priv.h"

namespace doubles
{

struct ModemObject {
    bool exists = true;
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

// The control port the port layer gave the handshake record of core `core_id` (CCCI_CORE_MD or _SAP).
inline struct ccci_port* CtrlPort(u32 core_id)
{
    return core_id == CCCI_CORE_MD ? Modem().record.md_hk.ctrl_port : Modem().record.sap_hk.ctrl_port;
}

} // namespace doubles
