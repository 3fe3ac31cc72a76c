// The recording library image (see recording_library.h).
#include "recording_library.h"

#include <libloaderapi.h>

#include <cstdio>
#include <cstring>

// Gives each export C linkage and default visibility, so it is found by its plain name, as the
// `#name` strings passed to GetProcAddress expect.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

recording::State& S()
{
    // Created on first use and never deleted, so it is not destroyed along with other statics;
    // function-local static initialization makes concurrent first callers agree on one instance.
    static recording::State* state = new recording::State;
    return *state;
}

// The text and its tick count are appended under one lock, so calls[i] and callTimes[i] always
// describe the same call; waiters are woken only after the lock is released.
void Call(const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        S().calls.push_back(text);
        S().callTimes.push_back(GetTickCount64());
    }
    S().changed.notify_all();
}

// For example, Text("Init", 0) gives "Init 0"; snprintf cuts anything longer than 63 characters.
std::string Text(const char* name, unsigned long a)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s %lu", name, a);
    return buffer;
}

// For example, a session of 0xFFFFFFFF and a flag of 0 give "Close 4294967295 0".
std::string Text(const char* name, unsigned long a, unsigned long b)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s %lu %lu", name, a, b);
    return buffer;
}

// Copies the whole EventControlData byte for byte, or stores no bytes when data is null; onEvent
// and eventResult are read in the same locked step that appends the event.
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
    // Runs outside the lock, so the callback may call State methods that take the lock without
    // deadlocking.
    if (onEvent)
        onEvent(event);
    return result;
}

// The library the calls go on to, loaded at the first call that asks; null when they stop here.
HMODULE ForwardedLibrary()
{
    // The lambda runs only on the first call, so forwardTo must be set before then; an empty path
    // or a failed load leaves this null for the image's lifetime, and every call then stops here.
    static HMODULE library = [] {
        std::u16string path;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            path = S().forwardTo;
        }
        return path.empty() ? nullptr : LoadLibraryW(path.c_str());
    }();
    return library;
}

// The export `name` of that library, or null.
template <typename Function> Function Forwarded(const char* name)
{
    // Null when no library is loaded or it lacks the export; decltype(&name) in FORWARD_OR gives
    // the pointer type of the same signature.
    HMODULE library = ForwardedLibrary();
    void* address = library == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(library, name));
    return reinterpret_cast<Function>(address);
}

// Calls the forwarded export of the same name with the same arguments, or answers `own`.
#define FORWARD_OR(own, name, ...)                                                                           \
    do {                                                                                                     \
        if (auto forwarded = Forwarded<decltype(&name)>(#name))                                              \
            return forwarded(__VA_ARGS__);                                                                   \
        return own;                                                                                          \
    } while (0)

} // namespace

EXPORT recording::State* RecordingLibraryState(void)
{
    return &S();
}

EXPORT uint32_t MBIMRIL_Version(uint32_t min, uint32_t max)
{
    Call(Text("Version", min, max));
    // Answers 1 only when the range starts at 1: (1,1) or (1,3) give 1, (2,3) gives 0; a forwarded
    // answer replaces this.
    FORWARD_OR(min == 1 && max >= 1 ? 1u : 0u, MBIMRIL_Version, min, max);
}

EXPORT uint32_t MBIMRIL_Init(uint32_t modemId)
{
    // Recorded before the scripted initResult (1 after Reset) is read.
    Call(Text("Init", modemId));
    uint32_t result;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        result = S().initResult;
    }
    FORWARD_OR(result, MBIMRIL_Init, modemId);
}

EXPORT int MBIM_DriverCallbacksRegister(uint32_t executor, recording::ReadCallback read, recording::WriteCallback write,
                                        recording::SpareCallback spare)
{
    {
        // Stored before the call is recorded, so a test woken by "RegisterDriver" already sees the
        // callbacks; a null callback is stored too, and the answer is then -11.
        std::lock_guard<std::mutex> guard(S().lock);
        S().readHost = read;
        S().writeHost = write;
        S().spareHost = spare;
    }
    Call(Text("RegisterDriver", executor));
    FORWARD_OR(read == nullptr || write == nullptr || spare == nullptr ? -11 : 0,
               MBIM_DriverCallbacksRegister, executor, read, write, spare);
}

EXPORT int MBIM_MDMVendorCallbacksRegister(uint32_t executor, recording::ReadCallback read,
                                           recording::WriteCallback write, recording::SpareCallback spare)
{
    {
        // The vendor registration fills the modem-side slots, with the same ordering and the same
        // -11 rule as the driver registration.
        std::lock_guard<std::mutex> guard(S().lock);
        S().readModem = read;
        S().writeModem = write;
        S().spareModem = spare;
    }
    Call(Text("RegisterVendor", executor));
    FORWARD_OR(read == nullptr || write == nullptr || spare == nullptr ? -11 : 0,
               MBIM_MDMVendorCallbacksRegister, executor, read, write, spare);
}

EXPORT uint32_t MBIMRIL_Open(uint32_t handle, uint32_t reserved1, uint32_t reserved2, void* value)
{
    // Answered when openResults is empty, for example after the scripted values have all been
    // used.
    uint32_t result = 0x51;
    {
        std::unique_lock<std::mutex> guard(S().lock);
        // Held with host time standing: the test releases it from a thread the clock knows.
        while (S().holdOpen) {
            // The lock is released while sleeping, so the test can take it to clear holdOpen.
            guard.unlock();
            Sleep(1);
            guard.lock();
        }
        S().openEvent = value;
        if (!S().openResults.empty()) {
            // A scripted result is consumed even when a forwarded answer later replaces it.
            result = S().openResults.front();
            S().openResults.pop_front();
        }
    }
    if (auto forwarded = Forwarded<decltype(&MBIMRIL_Open)>("MBIMRIL_Open"))
        result = forwarded(handle, reserved1, reserved2, value);
    // Recorded only after the hold and the forward have returned, so "Open" appears once the open
    // has actually finished.
    Call(Text("Open", handle));
    return result;
}

EXPORT int MBIMRIL_Close(uint32_t session, int isShutdown)
{
    Call(Text("Close", session, static_cast<unsigned long>(isShutdown)));
    FORWARD_OR(1, MBIMRIL_Close, session, isShutdown);
}

EXPORT void MBIMRIL_DeInit(uint32_t modemId)
{
    Call(Text("DeInit", modemId));
    // DeInit returns nothing, so it forwards by hand instead of with FORWARD_OR.
    if (auto forwarded = Forwarded<decltype(&MBIMRIL_DeInit)>("MBIMRIL_DeInit"))
        forwarded(modemId);
}

EXPORT int MBIM_EventControlInput(int executor, const EventControlData* data)
{
    int result = Record(false, executor, data);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Every non-null host-side record is held while keepHostRecords is set and is not passed
        // on; the caller gets the scripted result, and a null record still goes on to the forward.
        if (S().keepHostRecords && data != nullptr) {
            S().kept.emplace_back(executor, *data);
            return result;
        }
    }
    FORWARD_OR(result, MBIM_EventControlInput, executor, data);
}

EXPORT void RecordingLibraryPassOnKept(void)
{
    std::vector<std::pair<int, EventControlData>> kept;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Taking the list and clearing the flag in one locked step means later records are
        // forwarded directly and are not kept; without a forwarded library the kept records are
        // dropped.
        kept.swap(S().kept);
        S().keepHostRecords = false;
    }
    if (auto forwarded = Forwarded<decltype(&MBIM_EventControlInput)>("MBIM_EventControlInput"))
        for (const auto& [executor, record] : kept)
            forwarded(executor, &record);
}

EXPORT int MDMVendor_EventControlInput(int executor, const EventControlData* data)
{
    // Modem-side records are never kept; they are recorded and then passed straight on.
    int result = Record(true, executor, data);
    FORWARD_OR(result, MDMVendor_EventControlInput, executor, data);
}

extern "C" BOOL DllMain(HMODULE, DWORD reason, LPVOID reserved)
{
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Logs each notification's reason, whether reserved was non-null and the process id;
        // returning TRUE means loading never fails here.
        S().attaches.push_back({reason, reserved != nullptr, GetCurrentProcessId()});
    }
    return TRUE;
}
