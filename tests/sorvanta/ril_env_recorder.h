// A recording environment for the RIL core's own tests: the table of completion, unsolicited and
// timed-callback entries that RIL_init takes, keeping what the core reports so that a test can complete
// tokens of its own making (the front's entries would drop a token that is not one of its requests).
#pragma once

#include "mbim_front.h"

#include <mutex>
#include <vector>

namespace coretest {

struct CompleteCall {
    void* token;
    int error;
    std::vector<uint8_t> response;
};

struct UnsolicitedCall {
    int stack;
    int notification_id;
    int uuid_index;
    std::vector<uint8_t> data;
};

struct EnvRecords {
    std::mutex lock;
    std::vector<CompleteCall> completions;
    std::vector<UnsolicitedCall> unsolicited;
};

inline EnvRecords& Records()
{
    static EnvRecords records;
    return records;
}

inline std::vector<uint8_t> CopyOf(const void* data, size_t length)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
}

inline void RecordCompletion(void* token, int error, const void* response, size_t length)
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().completions.push_back({token, error, CopyOf(response, length)});
}

inline int RecordUnsolicited(int stack, int id, int uuid_index, const void* data, size_t length)
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().unsolicited.push_back({stack, id, uuid_index, CopyOf(data, length)});
    return 0;
}

inline void IgnoreTimedCallback(RIL_TimedCallback, void*, const ril_timeval*)
{
}

inline const RilEnv* RecordingEnv()
{
    static const RilEnv env = {RecordCompletion, RecordUnsolicited, IgnoreTimedCallback};
    return &env;
}

inline std::vector<CompleteCall> Completions()
{
    std::lock_guard<std::mutex> guard(Records().lock);
    return Records().completions;
}

inline std::vector<UnsolicitedCall> Unsolicited()
{
    std::lock_guard<std::mutex> guard(Records().lock);
    return Records().unsolicited;
}

inline void ForgetRecords()
{
    std::lock_guard<std::mutex> guard(Records().lock);
    Records().completions.clear();
    Records().unsolicited.clear();
}

} // namespace coretest
