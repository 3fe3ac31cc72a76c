/*
 * Keeps a table of request contexts, each pairing a RIL token with the command and type the
 * library waits on, a time, and an optional private record of a stored kind.
 * mdmril_get_free_ctxt_id_gen hands out ids round-robin after the last one given, under the core
 * database's ctxt_lock. When a type and cmd are capped, it first releases the oldest matching
 * entry once the cap is reached. Answer handlers check an id with mdmril_check_ctxt_match and
 * release it with one of the free functions. Those free the private record by its kind and, on
 * failure, complete the token with a generic failure. It also forwards unsolicited responses and
 * timed callbacks to the RIL environment in gs_pRilEnv, doing nothing when it or the callback is
 * absent.
 */
#include "ril_ctxt.h"

#include "mbimcore_db.h"
#include "memutil.h"
#include "ril_trace.h"

#include <string.h>
#include <time.h>

// Entries below RIL_CTXT_FIRST_ID are never handed out or failed here.
rilreq_state_entry rilreq_state_info[RIL_CTXT_ENTRIES];
// Checked before every call through it.
const RilEnv* gs_pRilEnv = nullptr;

namespace {

// The search for a free id starts just after this one. After RIL_CTXT_ENTRIES - 1 it wraps to
// RIL_CTXT_FIRST_ID.
int s_last_ctxt_id = RIL_CTXT_FIRST_ID;

rilreq_state_entry& Entry(int id)
{
    // Only the low 8 bits of the id select the entry, so 0x105 and 5 reach the same entry.
    return rilreq_state_info[id & 0xFF];
}

// Frees what p_priv_data holds as the kind it was stored as.
void FreePrivate(rilreq_state_entry& entry)
{
    if (entry.p_priv_data == nullptr)
        return;
    // A multi-mod record owns two inner buffers, which are freed before the record itself.
    if (entry.priv_kind == RIL_PRIV_MULTI_MOD) {
        auto* priv = static_cast<multi_mod_priv*>(entry.p_priv_data);
        if (priv->caller_area != nullptr)
            MEMUTIL_FREE(priv->caller_area);
        if (priv->request_data != nullptr)
            MEMUTIL_FREE(priv->request_data);
    }
    MEMUTIL_FREE(entry.p_priv_data);
    entry.priv_kind = RIL_PRIV_NONE;
}

// The entry is released even when there is no token or no environment to complete it with.
void CompleteWithFailure(rilreq_state_entry& entry)
{
    if (entry.token != nullptr && gs_pRilEnv != nullptr && gs_pRilEnv->RequestComplete != nullptr)
        gs_pRilEnv->RequestComplete(entry.token, RIL_E_GENERIC_FAILURE, nullptr, 0);
    entry.entry_in_use = 0;
}

} // namespace

void mdmril_ctxt_table_reset(void)
{
    memset(rilreq_state_info, 0, sizeof(rilreq_state_info));
    s_last_ctxt_id = RIL_CTXT_FIRST_ID;
}

// Every in-use entry has its private record freed and its token completed with a generic failure.
void mdmril_ctxt_fail_all(void)
{
    for (int id = RIL_CTXT_FIRST_ID; id < RIL_CTXT_ENTRIES; id++)
        if (rilreq_state_info[id].entry_in_use) {
            RIL_TRACE(RIL_MASK_ERROR, "context %d still waiting for the modem (cmd %d), completed as failed",
                      id, rilreq_state_info[id].cmd);
            ril_free_context_and_return_generic_failure(id);
        }
}

// Counts in-use entries with this cmd and type in table order. When the count reaches cap, the
// oldest one seen so far is released without completing its token. For example, with cap 4 and
// matches at 10, 12, 15 and 20, the earliest time among those four goes and its index is returned.
// Otherwise it returns -1.
int mdmril_discard_ctxt_on_limitcheck(int cmd, int type, int cap)
{
    int count = 0;
    int oldest = -1;
    for (int i = RIL_CTXT_FIRST_ID; i < RIL_CTXT_ENTRIES; i++) {
        const rilreq_state_entry& entry = rilreq_state_info[i];
        if (!entry.entry_in_use || entry.type != type || entry.cmd != cmd)
            continue;
        count++;
        RIL_TRACE(RIL_MASK_FLOW, "%s: %d, cnt: %d, cmd: %d, ty:%d", __func__, i, count, cmd, type);
        if (oldest == -1 || entry.time < rilreq_state_info[oldest].time)
            oldest = i;
        if (count >= cap) {
            RIL_TRACE(RIL_MASK_WARNING, " Caution!!! too many( %d ) same req ids", count);
            ril_free_context_and_return(oldest);
            RIL_TRACE(RIL_MASK_WARNING, " WARNING! have purged index %d due to cap of %d", oldest, cap);
            return oldest;
        }
    }
    return -1;
}

int mdmril_get_free_ctxt_id_gen(void* token, int type, int cmd, int cap)
{
    Mbim_Mutex_lock(&g_MbimCoreDb.ctxt_lock);
    // Default-type and uncapped requests skip the cap. mdmril_get_free_ctxt_id asks for the
    // default type, so its cap of 4 is not applied.
    if (type != RIL_CTXT_TYPE_DEFAULT && cmd != RIL_CTXT_CMD_UNCAPPED)
        mdmril_discard_ctxt_on_limitcheck(cmd, type, cap);
    int candidate = s_last_ctxt_id;
    int id = -1;
    // Each usable entry is tried once, so a full table gives -1.
    for (int tries = 0; tries < RIL_CTXT_ENTRIES - RIL_CTXT_FIRST_ID; tries++) {
        candidate = candidate + 1 > RIL_CTXT_ENTRIES - 1 ? RIL_CTXT_FIRST_ID : candidate + 1;
        if (rilreq_state_info[candidate].entry_in_use) {
            RIL_TRACE(RIL_MASK_WARNING, "%s: WARNING!!! rilreq_state_info[%d].entry_in_use = TRUE", __func__, candidate);
            continue;
        }
        id = candidate;
        break;
    }
    if (id != -1) {
        rilreq_state_entry& entry = rilreq_state_info[id];
        if (entry.p_priv_data != nullptr) {
            // Only a generic-failure completion leaves a record behind; it is freed, not dropped.
            RIL_TRACE(RIL_MASK_WARNING, "%s: WARNING!!! rilreq_state_info[%d].p_priv_data != NULL", __func__, id);
            FreePrivate(entry);
        }
        entry.token = token;
        entry.p_priv_data = nullptr;
        entry.priv_kind = RIL_PRIV_NONE;
        entry.entry_in_use = 1;
        entry.type = type;
        entry.cmd = cmd;
        // Seconds since the epoch, compared by mdmril_discard_ctxt_on_limitcheck to find the
        // oldest entry.
        entry.time = static_cast<int64_t>(time(nullptr));
        entry.context_id = id;
        s_last_ctxt_id = id;
        RIL_TRACE(RIL_MASK_FLOW, "%s: RIL new context_id new applied: %d, cap: %d, cmd: %d, ty:%d", __func__, id, cap,
                  cmd, type);
    }
    Mbim_Mutex_unlock(&g_MbimCoreDb.ctxt_lock);
    return id;
}

int mdmril_get_free_ctxt_id(void* token)
{
    return mdmril_get_free_ctxt_id_gen(token, RIL_CTXT_TYPE_DEFAULT, MBIM_MDM_NON_PASSTHROUGH_DEFAULT, 4);
}

// Releases the entry without completing its token. The private record is freed only when the entry
// was in use.
void ril_free_context_and_return(int id)
{
    rilreq_state_entry& entry = Entry(id);
    RIL_TRACE(RIL_MASK_FLOW, "ctxt_id = %d, entry valid?: %s", id & 0xFF, entry.entry_in_use ? "ok" : "! INVALID !");
    if (entry.entry_in_use)
        FreePrivate(entry);
    entry.entry_in_use = 0;
}

void ril_free_context_and_return_generic_failure(int id)
{
    rilreq_state_entry& entry = Entry(id);
    FreePrivate(entry);
    CompleteWithFailure(entry);
}

// Completes the token and releases the entry but leaves the private record in place.
void mdmril_return_generic_failure(int id)
{
    CompleteWithFailure(Entry(id));
}

// A default type matches any stored type. It returns 0 on a match and -1 otherwise. The fields are
// read under the lock and traced after it.
int mdmril_check_ctxt_match(int id, int cmd, int type)
{
    Mbim_Mutex_lock(&g_MbimCoreDb.ctxt_lock);
    const rilreq_state_entry& entry = Entry(id);
    bool match = entry.entry_in_use && entry.cmd == cmd && (type == RIL_CTXT_TYPE_DEFAULT || type == entry.type);
    int storedCmd = entry.cmd;
    int storedType = entry.type;
    Mbim_Mutex_unlock(&g_MbimCoreDb.ctxt_lock);
    if (match)
        return 0;
    RIL_TRACE(RIL_MASK_ERROR, " Error! context mismatch!! in: %d, cmd id:<%3d, stored: %3d > type: <%d, %d >", id, cmd,
              storedCmd, type, storedType);
    return -1;
}

// Replaces any earlier record. When size > 0, a caller area of size bytes is allocated and given
// back through caller_area. A failed allocation returns -1 and stores nothing new.
int mdmril_create_multi_mod_priv(int id, int value, long size, void** caller_area)
{
    rilreq_state_entry& entry = Entry(id);
    FreePrivate(entry);
    auto* priv = static_cast<multi_mod_priv*>(MEMUTIL_ALLOC(sizeof(multi_mod_priv)));
    if (priv == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "%s: allocate request data (%u bytes) failed", __func__,
                  static_cast<unsigned>(sizeof(multi_mod_priv)));
        return -1;
    }
    RIL_TRACE(RIL_MASK_FLOW, "mdmril_create_multi_mod_priv : allocated multimode ptr= %1p", priv);
    priv->value = value;
    if (size > 0) {
        priv->caller_area = MEMUTIL_ALLOC(static_cast<size_t>(size));
        if (priv->caller_area == nullptr) {
            RIL_TRACE(RIL_MASK_ERROR, "%s: allocate caller data (%ld bytes) failed", __func__, static_cast<LONG>(size));
            MEMUTIL_FREE(priv);
            return -1;
        }
        RIL_TRACE(RIL_MASK_FLOW, "mdmril_create_multi_mod_priv : allocated caller Priv ptr= %1p of size (%ld bytes)",
                  priv->caller_area, static_cast<LONG>(size));
    }
    entry.p_priv_data = priv;
    entry.priv_kind = RIL_PRIV_MULTI_MOD;
    if (caller_area != nullptr)
        *caller_area = priv->caller_area;
    return 0;
}

// A size of 0 or less allocates nothing. It only hands back the record already held.
int mdmril_create_priv_area(int id, long size, void** area)
{
    rilreq_state_entry& entry = Entry(id);
    if (size > 0) {
        FreePrivate(entry);
        entry.p_priv_data = MEMUTIL_ALLOC(static_cast<size_t>(size));
        if (entry.p_priv_data == nullptr) {
            RIL_TRACE(RIL_MASK_ERROR, "%s: allocate caller data (%ld bytes) failed", __func__, static_cast<LONG>(size));
            return -1;
        }
        entry.priv_kind = RIL_PRIV_PLAIN;
    }
    if (area != nullptr)
        *area = entry.p_priv_data;
    return 0;
}

// Returns -1 when there is no environment or handler. Otherwise it returns what the handler
// returns.
int RilCore_send_unsolicited_response(int stack, int notification_id, int uuid_index, const void* data,
                                      size_t length)
{
    if (gs_pRilEnv == nullptr || gs_pRilEnv->UnsolicitedResponse == nullptr)
        return -1;
    return gs_pRilEnv->UnsolicitedResponse(stack, notification_id, uuid_index, data, length);
}

// With no environment, the callback is never scheduled and never runs.
void RilCore_request_timed_callback(RIL_TimedCallback callback, void* argument, long seconds, long microseconds)
{
    ril_timeval time = {static_cast<LONG>(seconds), static_cast<LONG>(microseconds)};
    RIL_TRACE(RIL_MASK_FLOW, "Calling gs_pRilEnv->RequestTimedCallback() sec=[%ld]usec=[%ld]", time.tv_sec,
              time.tv_usec);
    if (gs_pRilEnv != nullptr && gs_pRilEnv->RequestTimedCallback != nullptr)
        gs_pRilEnv->RequestTimedCallback(callback, argument, &time);
}

void RilCore_send_unsolicited_noop(int, int)
{
}
