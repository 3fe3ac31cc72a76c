// Modem answers for the tests of the feature handlers: DEVICE_SERVICES information buffers built from
// {service, CIDs} with the UUIDs in MBIM byte order as the modem sends them, and the COMMAND_DONE around
// an information buffer.
#pragma once

#include "IhvServices/mbim_byteorder.h"

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace devsrv {

struct Service {
    GUID uuid;
    std::vector<uint32_t> cids;
    uint32_t dss_payload = 0;
    uint32_t max_instances = 0;
};

inline void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    memcpy(bytes.data() + at, &value, sizeof(value));
}

inline uint32_t Get(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value;
    memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

// A COMMAND_DONE carrying `info` (the header fields the handlers read).
inline std::vector<uint8_t> CommandDone(const std::vector<uint8_t>& info)
{
    std::vector<uint8_t> message(48 + info.size());
    Put(message, 0, 0x80000003);
    Put(message, 4, static_cast<uint32_t>(message.size()));
    Put(message, 44, static_cast<uint32_t>(info.size()));
    std::copy(info.begin(), info.end(), message.begin() + 48);
    return message;
}

// The list as the modem lays it out: the pairs, then the elements back to back.
inline std::vector<uint8_t> Build(const std::vector<Service>& services, uint32_t max_dss_sessions = 16)
{
    std::vector<uint8_t> bytes(8 + 8 * services.size());
    Put(bytes, 0, static_cast<uint32_t>(services.size()));
    Put(bytes, 4, max_dss_sessions);
    for (size_t i = 0; i < services.size(); ++i) {
        const Service& service = services[i];
        size_t at = bytes.size();
        size_t size = 28 + 4 * service.cids.size();
        bytes.resize(at + size);
        Put(bytes, 8 + 8 * i, static_cast<uint32_t>(at));
        Put(bytes, 12 + 8 * i, static_cast<uint32_t>(size));
        mbim_uuid_to_wire(service.uuid, bytes.data() + at);
        Put(bytes, at + 16, service.dss_payload);
        Put(bytes, at + 20, service.max_instances);
        Put(bytes, at + 24, static_cast<uint32_t>(service.cids.size()));
        for (size_t k = 0; k < service.cids.size(); ++k)
            Put(bytes, at + 28 + 4 * k, service.cids[k]);
    }
    return bytes;
}

} // namespace devsrv
