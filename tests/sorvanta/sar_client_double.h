// A scripted device-mode client in place of the real one, for the tests of the SAR and regulatory
// handling: it records what the handlers ask of it and answers as the test sets.
#pragma once

#include "ril_sar.h"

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

} // namespace sartest
