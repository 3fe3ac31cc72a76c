// A scripted device-mode client in place of the real one, for the tests of the SAR and regulatory
// handling: it records what the handlers ask of it and answers as the test sets. Also the records the
// SAR tests read.
#pragma once

#include "ril_env_recorder.h"
#include "ril_sar.h"

#include <string.h>

#include <mutex>
#include <vector>

namespace sartest {

struct ClientDouble {
    std::mutex lock;
    int initResult = 1;
    int registerResult = 1;
    CCDDeviceModeCallback callback = nullptr;
    CCDDeviceModeData data{};
    int getResult = 1;
    int setResult = 1;
    std::vector<uint32_t> regulatory; // every mode asked for, given or refused
};

inline ClientDouble& Client()
{
    static ClientDouble client;
    return client;
}

inline int Initialize(CCDPrintCallback, int, CCDStateCallback, uint32_t* state)
{
    if (state != nullptr)
        *state = CCD_STATE_NOT_READY;
    return Client().initResult;
}

inline int Register(CCDDeviceModeCallback callback)
{
    std::lock_guard<std::mutex> guard(Client().lock);
    Client().callback = callback;
    return Client().registerResult;
}

inline int Unregister()
{
    std::lock_guard<std::mutex> guard(Client().lock);
    Client().callback = nullptr;
    return 1;
}

inline int Shutdown()
{
    return 1;
}

inline int GetDeviceMode(CCDDeviceModeData* data)
{
    std::lock_guard<std::mutex> guard(Client().lock);
    *data = Client().data;
    return Client().getResult;
}

inline int SetRegulatoryMode(uint32_t mode)
{
    std::lock_guard<std::mutex> guard(Client().lock);
    Client().regulatory.push_back(mode);
    return Client().setResult;
}

inline const mbim_sar_client_ops kClientDouble = {Initialize, Register, Unregister, Shutdown, GetDeviceMode, SetRegulatoryMode};

// Installs the double (reset) for the life of the object.
class UseClientDouble {
public:
    UseClientDouble()
    {
        ClientDouble& client = Client();
        std::lock_guard<std::mutex> guard(client.lock);
        client.initResult = client.registerResult = client.getResult = client.setResult = 1;
        client.callback = nullptr;
        client.data = {};
        client.regulatory.clear();
        mbim_sar_use_client(&kClientDouble);
    }
    ~UseClientDouble() { mbim_sar_use_client(nullptr); }
    UseClientDouble(const UseClientDouble&) = delete;
    UseClientDouble& operator=(const UseClientDouble&) = delete;
};

inline std::vector<uint32_t> RegulatoryCalls()
{
    std::lock_guard<std::mutex> guard(Client().lock);
    return Client().regulatory;
}

// 32-bit words of a record, and back.
inline std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty())
        memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

inline std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    if (!bytes.empty())
        memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The DEVICEMODE indications the host was sent (CID 3 of the OEM service, uuid index 23).
inline std::vector<std::vector<uint32_t>> DeviceModeIndications()
{
    std::vector<std::vector<uint32_t>> records;
    for (const coretest::UnsolicitedCall& call : coretest::Unsolicited())
        if (call.notification_id == 3 && call.uuid_index == 23)
            records.push_back(Words(call.data));
    return records;
}

} // namespace sartest
