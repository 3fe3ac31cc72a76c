/*
 * Starts and stops the emulated host around Google Benchmark runs and, after the console's report,
 * prints each run's speed relative to a yardstick run. The host's config is kept so that a
 * verifier switch can restart it the same way. A caller's shutdown hook runs at the end and before
 * each such restart. For benchmarks that need a process of their own, each verifier mode runs in a
 * forked child, one after the other.
 */
#include "host_run.h"

#include <host/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace benchhost
{
namespace
{

// Kept by RunBenchmarks for UseVerifier, which restarts the host with this config and only the
// verifier flag changed.
host::Config g_config;
void (*g_before_shutdown)() = nullptr;

// The console's report, then a table of each run's ratio to its yardstick of the same run: the lock pair
// (BM_AtomicExchangeStore) at the same thread count, or the memcpy of the same packets (BM_Memcpy) at the
// same size. The ratio is the yardstick's items per second over the run's, so "x 2.0" means half as fast.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregate rows over repetitions and failed runs are skipped. So are runs without a
            // positive items_per_second, which would divide by zero in Finalize.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0)
                continue;
            runs_.push_back({run.benchmark_name(), run.threads, rate->second.value});
        }
    }

    void Finalize() override
    {
        std::map<int64_t, double> lockPair; // by thread count
        std::map<std::string, double> copy; // by "size:N"
        // With repetitions, a later yardstick run overwrites an earlier one, so the ratios use the
        // last repetition.
        for (const Measured& m : runs_) {
            if (IsLockPair(m.name))
                lockPair[m.threads] = m.rate;
            else if (IsCopy(m.name) && !SizeOf(m.name).empty())
                copy[SizeOf(m.name)] = m.rate;
        }
        bool header = false;
        for (const Measured& m : runs_) {
            if (IsLockPair(m.name) || IsCopy(m.name))
                continue;
            const char* yardstick = nullptr;
            double rate = 0;
            // A memcpy run of the same size is used before the lock pair at the same thread count.
            // For example, a run at 5e6 items/s beside BM_Memcpy at 1e7 for that size prints x
            // 2.00.
            if (auto found = copy.find(SizeOf(m.name)); found != copy.end() && !SizeOf(m.name).empty()) {
                yardstick = "memcpy";
                rate = found->second;
            } else if (auto pair = lockPair.find(m.threads); pair != lockPair.end()) {
                yardstick = "lock pair";
                rate = pair->second;
            }
            if (yardstick == nullptr)
                continue;
            if (!header) {
                std::printf("\nRatio to the yardstick of this run (its items/s over the benchmark's):\n");
                header = true;
            }
            std::printf("  %-70s x %6.2f  (%s)\n", m.name.c_str(), rate / m.rate, yardstick);
        }
        std::fflush(stdout);
        ConsoleReporter::Finalize();
    }

  private:
    struct Measured {
        std::string name;
        int64_t threads;
        double rate;
    };

    static bool IsLockPair(const std::string& name) { return name.find("BM_AtomicExchangeStore") != std::string::npos; }
    static bool IsCopy(const std::string& name) { return name.find("BM_Memcpy") != std::string::npos; }

    // "size:N" of a run's name, or empty.
    static std::string SizeOf(const std::string& name)
    {
        const size_t at = name.find("size:");
        if (at == std::string::npos)
            return {};
        // For "BM_Rx/size:1500/threads:1" this yields "size:1500"; with no slash after it, the
        // rest of the name.
        const size_t end = name.find('/', at);
        return name.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::vector<Measured> runs_;
};

} // namespace

int RunBenchmarks(int argc, char** argv, const host::Config& config, void (*before_shutdown)())
{
    // Initialize removes the flags it knows from argv; any that are left fail the run before the
    // host starts.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_config = config;
    g_before_shutdown = before_shutdown;
    host::Start(config);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (before_shutdown != nullptr)
        before_shutdown();
    host::Shutdown();
    benchmark::Shutdown();
    return 0;
}

void Require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::exit(1);
}

double ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

int RunEachModeInChild(int argc, char** argv, void (*register_mode)(int64_t verifier), void (*before_shutdown)())
{
    int result = 0;
    for (int verifier : {0, 1}) {
        // Flushed before fork so that text still buffered is not printed a second time by the
        // child, which inherits the buffer.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            register_mode(verifier);
            host::Config config;
            config.clock = host::ClockMode::Real;
            config.verifier = verifier != 0;
            // The child leaves through exit with the run's code, so it never continues the loop
            // into the other mode.
            std::exit(RunBenchmarks(argc, argv, config, before_shutdown));
        }
        int status = 0;
        // A failed fork, a wait that returns another pid, a child killed by a signal, or a nonzero
        // exit each set the result to 1; the other mode still runs.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result = 1;
    }
    return result;
}

void UseVerifier(bool on)
{
    if (host::VerifierEnabled() == on)
        return;
    // The shutdown hook runs here as it does at the end, so whatever it releases is also released
    // before each restart.
    if (g_before_shutdown != nullptr)
        g_before_shutdown();
    host::Shutdown();
    g_config.verifier = on;
    host::Start(g_config);
}

} // namespace benchhost
