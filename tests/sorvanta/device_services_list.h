// Modem answers for the tests of the feature handlers: DEVICE_SERVICES information buffers built from
// {service, CIDs} with the UUIDs in MBIM byte order as the modem sends them, and the COMMAND_DONE around
// an information buffer.
#pragma once

#include "IhvServices/mbim_byteorder.h"

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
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

// A COMMAND_DONE of `service` and `cid` carrying `info`, one fragment unless said otherwise.
inline std::vector<uint8_t> CommandDone(const std::vector<uint8_t>& info, uint32_t transaction_id = 0,
                                        const GUID& service = GUID{}, uint32_t cid = 0, uint32_t status = 0,
                                        uint32_t total_fragments = 1)
{
    std::vector<uint8_t> message(48 + info.size());
    Put(message, 0, 0x80000003);
    Put(message, 4, static_cast<uint32_t>(message.size()));
    Put(message, 8, transaction_id);
    Put(message, 12, total_fragments);
    mbim_uuid_to_wire(service, message.data() + 20);
    Put(message, 36, cid);
    Put(message, 40, status);
    Put(message, 44, static_cast<uint32_t>(info.size()));
    std::copy(info.begin(), info.end(), message.begin() + 48);
    return message;
}

// An INDICATE_STATUS of `service` and `cid` carrying `info`.
inline std::vector<uint8_t> Indication(const GUID& service, uint32_t cid, const std::vector<uint8_t>& info)
{
    std::vector<uint8_t> message(44 + info.size());
    Put(message, 0, 0x80000007);
    Put(message, 4, static_cast<uint32_t>(message.size()));
    Put(message, 12, 1);
    mbim_uuid_to_wire(service, message.data() + 20);
    Put(message, 36, cid);
    Put(message, 40, static_cast<uint32_t>(info.size()));
    std::copy(info.begin(), info.end(), message.begin() + 44);
    return message;
}

// OPEN_DONE or CLOSE_DONE with its Status.
inline std::vector<uint8_t> Done(uint32_t type, uint32_t status = 0)
{
    std::vector<uint8_t> message(16);
    Put(message, 0, type);
    Put(message, 4, 16);
    Put(message, 12, status);
    return message;
}

// UTF-16 text with an {offset, size} pair at `pair` in an information buffer of `length` bytes.
inline std::vector<uint8_t> WithString(size_t length, size_t pair, const std::u16string& text, size_t at)
{
    std::vector<uint8_t> info(std::max(length, at + 2 * text.size()));
    Put(info, pair, static_cast<uint32_t>(at));
    Put(info, pair + 4, static_cast<uint32_t>(2 * text.size()));
    memcpy(info.data() + at, text.data(), 2 * text.size());
    return info;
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
