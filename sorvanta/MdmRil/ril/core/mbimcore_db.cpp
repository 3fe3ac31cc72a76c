/*
 * Defines the single core database and the process-wide gate. The constructor zeroes the handles
 * and clears the SAR state through Reset, and an MbimCoreGate holds the gate from its construction
 * to its destruction.
 */
#include "mbimcore_db.h"

#include "ril_trace.h"

#include <string.h>

_MbimCoreDataBase g_MbimCoreDb;

namespace {

CRITICAL_SECTION& Gate()
{
    // Initialized once on first use, even when threads race, and never deleted, so a gate taken at
    // any point in the process finds it ready.
    static CRITICAL_SECTION* gate = [] {
        static CRITICAL_SECTION section;
        Mbim_Mutex_init(&section);
        return &section;
    }();
    return *gate;
}

} // namespace

_MbimCoreDataBase::_MbimCoreDataBase()
    : msg_mbox(nullptr), io_mbox(nullptr), s_ril_init(0), exit_event(nullptr), worker{}, ctxt_lock{},
      ctxt_lock_inited(0), sleep_event(nullptr), mbim_open_done(0), sar_data{}, regulatory_mode(0), mcc_len(0),
      sar_reg_paths{}
{
    Reset(this);
}

void _MbimCoreDataBase::Reset(_MbimCoreDataBase* database)
{
    database->DeviceMode = MBIMCORE_SAR_NOT_SET;
    database->Index = MBIMCORE_SAR_NOT_SET;
    database->sar_pending = 0;
    database->regulatory_mode_set = 0;
    database->mcc[0] = '\0';
    RIL_TRACE(RIL_MASK_FLOW, "_MbimCoreDataBase::Reset : sar mode set to not inited: %d",
              database->DeviceMode);
}

MbimCoreGate::MbimCoreGate()
{
    Mbim_Mutex_lock(&Gate());
}

MbimCoreGate::~MbimCoreGate()
{
    Mbim_Mutex_unlock(&Gate());
}
