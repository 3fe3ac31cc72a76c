// The routing classifiers over arbitrary messages from either side: every input is copied into a buffer
// of exactly its size, so a read past the message stops the run; each route is one the table can give.
//
// Input: byte 0 bit 0 picks the side (0 host, 1 modem), bit 1 the downgrade setting; the rest is the
// message.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Device.h"
#include "MbimRouting.h"
#include "taluvo_fuzz_device.h"

namespace
{

PMBB_DEVICE_CONTEXT MakeDevice()
{
    PMBB_DEVICE_CONTEXT modem = taluvofuzz::StartModemDevice();
    taluvofuzz::Check(CidTableInit(modem) == STATUS_SUCCESS);
    return modem;
}

bool Valid(const MBIM_ROUTE_INFO& route)
{
    return route.Route <= MBIM_ROUTE_BOTH && route.SubType <= MBIM_SUBTYPE_NONE && route.SubType2 <= MBIM_SUBTYPE_NONE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PMBB_DEVICE_CONTEXT context = MakeDevice();
    if (size < 1)
        return 0;
    context->WwanMbimVersionDowngrade = (data[0] >> 1) & 1;
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> message(new uint8_t[length ? length : 1]);
    memcpy(message.get(), data + 1, length);
    MBIM_ROUTE_INFO route;
    if (data[0] & 1)
        MbimParseRsp(length ? message.get() : NULL, ULONG(length), &route);
    else
        MbimParseReq(length ? message.get() : NULL, ULONG(length), &route, context);
    taluvofuzz::Check(Valid(route));
    return 0;
}
