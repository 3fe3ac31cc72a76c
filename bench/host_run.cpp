#include "host_run.h"

#include <host/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

namespace benchhost
{
namespace
{

host::Config g_config;
void (*g_before_shutdown)() = nullptr;

} // namespace

int RunBenchmarks(int argc, char** argv, const host::Config& config, void (*before_shutdown)())
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_config = config;
    g_before_shutdown = before_shutdown;
    host::Start(config);
    benchmark::RunSpecifiedBenchmarks();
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
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            register_mode(verifier);
            host::Config config;
            config.clock = host::ClockMode::Real;
            config.verifier = verifier != 0;
            std::exit(RunBenchmarks(argc, argv, config, before_shutdown));
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result = 1;
    }
    return result;
}

void UseVerifier(bool on)
{
    if (host::VerifierEnabled() == on)
        return;
    if (g_before_shutdown != nullptr)
        g_before_shutdown();
    host::Shutdown();
    g_config.verifier = on;
    host::Start(g_config);
}

} // namespace benchhost
