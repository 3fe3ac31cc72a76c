/*
 * Hands out one static ccci_md record for index 0 while exists is set. HIF flag requests and
 * handshake aborts are logged into the same ModemObject.
 */
#include "modem_object.h"

#include <mutex>

namespace
{

// Guards only the hs_aborts counter.
std::mutex g_lock;

struct ccci_md* Record()
{
    return doubles::Modem().exists ? &doubles::Modem().record : nullptr;
}

} // namespace

doubles::ModemObject& doubles::Modem()
{
    static ModemObject modem;
    return modem;
}

extern "C" struct ccci_md* __wrap_ccci_md_get(u32 index)
{
    // Any index other than 0 always gets null.
    return index == 0 ? Record() : nullptr;
}

extern "C" void __wrap_ccci_md_hif_flags(u32, u32 flags, void*, u32 length)
{
    doubles::Modem().hif_flags.push_back({flags, length});
}

extern "C" void __wrap_md_hs_abort(struct ccci_md*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++doubles::Modem().hs_aborts;
}
