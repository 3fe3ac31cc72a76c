// A library image in place of the translation library below the bridge: it exports the nine names the
// bridge imports, records every call, every event record (byte-exact) and the callbacks the bridge
// registered, and answers as the test scripts it, or passes every call on to another library (the real
// one) and answers with its answers. The test reaches its state through one more export,
// RecordingLibraryState. Every call, its DllMain's included, runs on the caller's thread.
#pragma once

#include <windows.h>
#include <wwan_bridge.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recording
{

using ReadCallback = int (*)(int context, CIDTransportDescriptor* descriptor, int* length);
using WriteCallback = BYTE (*)(int context, CIDTransportDescriptor* descriptor, int length);
using SpareCallback = void (*)(void);

// The file name under which a test places the library the calls go on to, beside the recording one.
inline constexpr std::u16string_view kForwardedLibrary = u"SorvantaForwarded.dll";

struct Event {
    bool modemSide;  // MDMVendor_EventControlInput, else MBIM_EventControlInput
    int executor;
    std::vector<UCHAR> bytes; // the whole 260-byte record
    UCHAR Kind() const { return bytes[4]; }
};

struct Attach {
    DWORD reason;
    bool reserved; // non-null reserved argument
    DWORD process;
};

struct State {
    std::mutex lock;
    std::condition_variable changed; // notified on every call
    std::vector<std::string> calls;  // "Version 1 1", "Init 0", "RegisterDriver 0", "RegisterVendor 0",
                                     // "Open 1", "Close 4294967295 0", "DeInit 0"
    std::vector<ULONGLONG> callTimes; // host milliseconds of each call
    std::vector<Event> events;
    std::vector<Attach> attaches;
    ReadCallback readHost = nullptr, readModem = nullptr;
    WriteCallback writeHost = nullptr, writeModem = nullptr;
    SpareCallback spareHost = nullptr, spareModem = nullptr;
    HANDLE openEvent = nullptr; // the event the last MBIMRIL_Open was given

    // Scripts.
    uint32_t initResult = 1;
    std::deque<uint32_t> openResults; // then 0x51 for every further open
    int eventResult = 0;
    bool holdOpen = false; // MBIMRIL_Open waits until the test clears it
    // Set before the first call: every call, once recorded (and an open once released), goes on to the
    // library at this Windows path, loaded into the caller's process, and returns its answer.
    std::u16string forwardTo;
    // Forwarding: host-command records (kinds 4 and 5) are kept here, not passed on, until the test has
    // RecordingLibraryPassOnKept run in the bridge's host process.
    bool keepHostRecords = false;
    std::vector<std::pair<int, EventControlData>> kept; // executor, record
    // Runs inside each event record the library is given, after it was recorded (outside the lock).
    std::function<void(const Event&)> onEvent;

    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        callTimes.clear();
        events.clear();
        holdOpen = false;
        openResults.clear();
        initResult = 1;
        eventResult = 0;
        onEvent = nullptr;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    std::vector<UCHAR> Kinds()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<UCHAR> kinds;
        for (const Event& e : events)
            kinds.push_back(e.Kind());
        return kinds;
    }
};

} // namespace recording

extern "C" recording::State* RecordingLibraryState(void);
// Passes the kept host-command records on to the forwarded library, oldest first, and keeps no more.
extern "C" void RecordingLibraryPassOnKept(void);
