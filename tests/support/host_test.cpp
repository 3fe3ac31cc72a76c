/*
 * Counts expected verifier reports and helps tests drive the emulated host. Live ExpectReport
 * scopes and the installed report handler share one mutex-guarded Expectations table: a report
 * whose check has a live scope is counted, and any other report fails the test. ThreadCall runs a
 * body on a Win32 thread, and WaitUntil advances host time in steps.
 */
#include "host_test.h"

#include <gtest/gtest.h>
#include <host/host.h>
#include <host/registry.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace hosttest {
namespace {

struct Expectations {
    std::mutex lock;
    std::map<host::Check, int> scopes; // check -> live scopes expecting it
    // Reports counted since the first live scope for the check opened.
    std::map<host::Check, int> seen;
};

Expectations& State()
{
    static Expectations* state = new Expectations;
    return *state;
}

} // namespace

ExpectReport::ExpectReport(host::Check check) : check_(check)
{
    Expectations& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only the first of overlapping scopes resets the count, so nested scopes share it and an
    // inner one also sees reports counted before it opened.
    if (state.scopes[check]++ == 0)
        state.seen[check] = 0;
}

ExpectReport::~ExpectReport()
{
    int seen;
    {
        Expectations& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        // The count is read under the lock, but the failure is added after the lock is released.
        seen = state.seen[check_];
        state.scopes[check_]--;
    }
    if (seen == 0)
        ADD_FAILURE() << "expected a verifier report " << host::CheckName(check_) << ", none came";
}

int ExpectReport::Count() const
{
    Expectations& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.seen[check_];
}

HANDLE StartThread(std::function<void()> body)
{
    auto* owned = new std::function<void()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            // The thread owns the body from here and deletes it when the body returns.
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(context));
            (*run)();
            return 0;
        },
        owned, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    // Creation failed, so the thread routine never runs and the body stays owned here.
    if (thread == nullptr)
        delete owned;
    return thread;
}

void JoinThread(HANDLE thread)
{
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

ThreadCall::ThreadCall(std::function<void()> body)
{
    // The lambda captures this, which is why the destructor joins before the object goes away.
    thread_ = StartThread([this, body = std::move(body)] {
        body();
        done_ = true;
    });
    // A zero advance lets the new thread run until it blocks in a host wait or ends.
    host::ClockAdvance(0);
}

ThreadCall::~ThreadCall() { Join(); }

void ThreadCall::Join()
{
    if (thread_ != nullptr)
        JoinThread(thread_);
    thread_ = nullptr;
}

void InstallReportHandler()
{
    host::VerifierSetHandler([](const host::Report& report) {
        {
            Expectations& state = State();
            std::lock_guard<std::mutex> guard(state.lock);
            if (state.scopes[report.check] > 0) {
                state.seen[report.check]++;
                return;
            }
        }
        ADD_FAILURE() << "verifier: " << host::CheckName(report.check) << ": " << report.message;
    });
}

bool WaitUntil(const std::function<bool()>& done, LONGLONG limit, LONGLONG step)
{
    // With limit 30 and step 10, done is checked at host times 0, 10, 20, 30 and 40. The step must
    // be positive for the loop to end.
    for (LONGLONG spent = 0; spent <= limit; spent += step) {
        if (done())
            return true;
        host::ClockAdvance(step);
    }
    return done();
}

std::optional<ULONG> RegistryDword(std::u16string_view key, std::u16string_view name)
{
    std::optional<host::RegistryValue> value = host::RegistryGetValue(key, name);
    // Missing values, non-DWORD types and sizes other than four bytes give no result.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG result;
    memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

} // namespace hosttest
