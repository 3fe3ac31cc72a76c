// Formatting and recording a typical driver trace line, in both verifier modes.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include <host/format.h>
#include <host/host.h>
#include <host/image.h>
#include <host/trace.h>
#include <wdm.h>
#include <wpp.h>

#include "host_run.h"

namespace {

// Each benchmark in both verifier modes.
#define IN_BOTH_MODES(registration)                                                                        \
    registration->ArgName("verifier")->Arg(0)->Arg(1)->Setup(benchhost::VerifierArg<0>)
#define BOTH_MODES(name) IN_BOTH_MODES(BENCHMARK(name))

constexpr const char* kLine = "%!FUNC! CCCI_FSM: port %d state %s status %!STATUS! length %Iu";

size_t FormatLine(char* out, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = host::FormatV(out, capacity, format, args, {.wpp = true, .function = "ccci_fsm_event"});
    va_end(args);
    return length;
}

void BM_FormatTraceLine(benchmark::State& state)
{
    char out[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatLine(out, sizeof(out), kLine, 7, "READY", STATUS_SUCCESS, size_t(4096)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BOTH_MODES(BM_FormatTraceLine);

// The C library on the nearest standard format, for scale.
void BM_SnprintfBaseline(benchmark::State& state)
{
    char out[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(out, sizeof(out), "%s CCCI_FSM: port %d state %s status 0x%08X length %zu",
                                          "ccci_fsm_event", 7, "READY", 0u, size_t(4096)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BOTH_MODES(BM_SnprintfBaseline);

// Traces with nobody listening: kept in the image's ring, their text made only when read.
void PortStateLine(ULONG)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 1, "CCCI_FSM: port %d state %s status %!STATUS!", 7, "READY",
                STATUS_SUCCESS);
}

// A typical driver line: three integers and a status.
void IntegersAndStatusLine(ULONG index)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 1, "queue %u index %u count %d status %!STATUS!", 3u, index, 64,
                STATUS_SUCCESS);
}

void BM_TraceEventsRecorded(benchmark::State& state, void (*line)(ULONG))
{
    host::TraceClear();
    ULONG index = 0;
    for (auto _ : state)
        line(index++);
    state.SetItemsProcessed(state.iterations());
    host::TraceClear();
}
#define RECORDED(line) IN_BOTH_MODES(BENCHMARK_CAPTURE(BM_TraceEventsRecorded, line, line))->Threads(1)->Threads(4)
RECORDED(PortStateLine);
RECORDED(IntegersAndStatusLine);

// Reading a full ring of such lines back as text (what TraceFind and TraceSnapshot pay).
void BM_TraceSnapshotFullRing(benchmark::State& state)
{
    host::TraceClear();
    for (size_t i = 0; i < host::TraceRingSize(); i++)
        IntegersAndStatusLine(ULONG(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(host::TraceSnapshot(host::ImageMain()));
    state.SetItemsProcessed(state.iterations() * host::TraceRingSize());
    host::TraceClear();
}
BENCHMARK(BM_TraceSnapshotFullRing);

// A trace whose level the session has disabled: dropped before formatting.
void BM_TraceEventsFiltered(benchmark::State& state)
{
    host::TraceSetWppFilter(TRACE_LEVEL_ERROR, MAXULONG);
    for (auto _ : state)
        TraceEvents(TRACE_LEVEL_VERBOSE, 1, "CCCI_FSM: port %d state %s", 7, "READY");
    host::TraceSetWppFilter(TRACE_LEVEL_VERBOSE, MAXULONG);
    state.SetItemsProcessed(state.iterations());
}
BOTH_MODES(BM_TraceEventsFiltered);

} // namespace
