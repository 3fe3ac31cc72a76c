// The LTE attach configuration set the host's tests send on route 1: the library passes it on to the
// modem, and waits for the modem's answer.
#pragma once

#include <string>
#include <vector>

#include "sim/mbim/mbim.h"

namespace systemtest
{

// An LTE attach set of `apns.size()` contexts (Operation 0: default), each with an access string only.
inline sim::mbim::Bytes LteAttachSet(const std::vector<std::u16string>& apns)
{
    sim::mbim::InfoBuilder set(8 + 8 * apns.size());
    set.U32(4, uint32_t(apns.size()));
    for (size_t i = 0; i < apns.size(); i++) {
        sim::mbim::InfoBuilder context(44);
        context.U32(0, 1); // IPv4
        context.U32(4, uint32_t(i));
        context.String(12, apns[i]);
        set.Data(8 + 8 * i, context.Take());
    }
    return set.Take();
}

} // namespace systemtest
