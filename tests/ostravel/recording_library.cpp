// The recording library image (see recording_library.h).
#include "recording_library.h"

#include <cstdio>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

recording::State& S()
{
    static recording::State* state = new recording::State;
    return *state;
}

void Call(const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().calls.push_back(text);
        S().callTimes.push_back(GetTickCount64());
    }
    S().changed.notify_all();
}

std::string Text(const char* name, unsigned long a)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s %lu", name, a);
    return buffer;
}

std::string Text(const char* name, unsigned long a, unsigned long b)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s %lu %lu", name, a, b);
    return buffer;
}

int Record(bool modemSide, int executor, const EventControlData* data)
{
    recording::Event event{modemSide, executor, {}};
    if (data != nullptr) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(data);
        event.bytes.assign(bytes, bytes + sizeof(EventControlData));
    }
    std::function<void(const recording::Event&)> onEvent;
    int result;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().events.push_back(event);
        onEvent = S().onEvent;
        result = S().eventResult;
    }
    S().changed.notify_all();
    if (onEvent)
        onEvent(event);
    return result;
}

} // namespace

EXPORT recording::State* RecordingLibraryState(void)
{
    return &S();
}

EXPORT uint32_t MBIMRIL_Version(uint32_t min, uint32_t max)
{
    Call(Text("Version", min, max));
    return min == 1 && max >= 1 ? 1 : 0;
}

EXPORT uint32_t MBIMRIL_Init(uint32_t modemId)
{
    Call(Text("Init", modemId));
    std::lock_guard<std::mutex> guard(S().lock);
    return S().initResult;
}

EXPORT int MBIM_DriverCallbacksRegister(uint32_t executor, recording::ReadCallback read, recording::WriteCallback write,
                                        recording::SpareCallback spare)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().readHost = read;
        S().writeHost = write;
        S().spareHost = spare;
    }
    Call(Text("RegisterDriver", executor));
    return read == nullptr || write == nullptr || spare == nullptr ? -11 : 0;
}

EXPORT int MBIM_MDMVendorCallbacksRegister(uint32_t executor, recording::ReadCallback read,
                                           recording::WriteCallback write, recording::SpareCallback spare)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().readModem = read;
        S().writeModem = write;
        S().spareModem = spare;
    }
    Call(Text("RegisterVendor", executor));
    return read == nullptr || write == nullptr || spare == nullptr ? -11 : 0;
}

EXPORT uint32_t MBIMRIL_Open(uint32_t handle, uint32_t, uint32_t, void* value)
{
    uint32_t result = 0x51;
    {
        std::unique_lock<std::mutex> guard(S().lock);
        // Held with host time standing: the test releases it from a thread the clock knows.
        while (S().holdOpen) {
            guard.unlock();
            Sleep(1);
            guard.lock();
        }
        S().openEvent = value;
        if (!S().openResults.empty()) {
            result = S().openResults.front();
            S().openResults.pop_front();
        }
    }
    Call(Text("Open", handle));
    return result;
}

EXPORT int MBIMRIL_Close(uint32_t session, int isShutdown)
{
    Call(Text("Close", session, static_cast<unsigned long>(isShutdown)));
    return 1;
}

EXPORT void MBIMRIL_DeInit(uint32_t modemId)
{
    Call(Text("DeInit", modemId));
}

EXPORT int MBIM_EventControlInput(int executor, const EventControlData* data)
{
    return Record(false, executor, data);
}

EXPORT int MDMVendor_EventControlInput(int executor, const EventControlData* data)
{
    return Record(true, executor, data);
}

extern "C" BOOL DllMain(HMODULE, DWORD reason, LPVOID reserved)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().attaches.push_back({reason, reserved != nullptr, GetCurrentProcessId()});
    }
    return TRUE;
}
