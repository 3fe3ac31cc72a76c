#!/usr/bin/env bash
# Set-up, build and test entry point.
#   ./build.sh test   build and run every test (default and sanitizer builds)
#   ./build.sh run    build and run the system simulator
#   ./build.sh tsan   run the threaded tests under ThreadSanitizer
#   ./build.sh bench  build and run the benchmarks
#   ./build.sh fuzz   build the fuzz targets with libFuzzer and run each for a bounded time
#                     (FUZZ_SECONDS, FUZZ_RUNS, FUZZ_CPU; target names after it pick some)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake g++ clang ninja-build pkg-config libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev zlib1g-dev libminizip-dev libxml2-dev)
JOBS=$(nproc)

ensure_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    fi
}

build() { # preset [targets...]
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    if (($#)); then
        cmake --build --preset "$preset" -j "$JOBS" --target "$@"
    else
        cmake --build --preset "$preset" -j "$JOBS"
    fi
}

run_ctest() { # preset [ctest args...]
    local preset=$1
    shift
    ctest --test-dir "out/$preset" --output-on-failure -j "$JOBS" "$@"
}

cmd=${1:-test}
shift || true
case "$cmd" in
test)
    ensure_packages
    build default
    run_ctest default
    build asan
    # The sanitizer's own record of dynamic TLS (the images' thread-locals) guesses a block's bounds from
    # a header this C library no longer writes: when a block lands where the guess applies, the leak scan
    # at exit reads a wild range and crashes. Without that record the blocks are still scanned, as heap
    # the dynamic linker allocated.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest asan -LE soak
    ;;
run)
    ensure_packages
    build default wwansim
    ./out/default/tools/wwansim/wwansim "$@"
    ;;
tsan)
    ensure_packages
    build tsan
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:history_size=7" run_ctest tsan -LE 'soak|fuzz' "$@"
    ;;
bench)
    ensure_packages
    build default
    for b in out/default/bench/*_bench; do
        [ -x "$b" ] && "$b" "$@"
    done
    ;;
fuzz)
    # ./build.sh fuzz [target...]: every target with a seed corpus, or the ones named. Each runs for
    # FUZZ_SECONDS, for FUZZ_RUNS executions, or until the first of the two set ends it (60 s if neither is).
    # FUZZ_MERGE=1 merges what each run found back into its seed corpus (below).
    ensure_packages
    targets=()
    if (($#)); then
        for t in "$@"; do
            if [ ! -d "tests/fuzz/corpus/$t" ]; then
                echo "no seed corpus for fuzz target '$t' (tests/fuzz/corpus/$t)" >&2
                exit 2
            fi
            targets+=("$t")
        done
    else
        for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
    fi
    build fuzz "${targets[@]}"
    # No leak scan after each input: the host keeps pool blocks cached across inputs, so allocations and
    # frees never balance per input and every input would pay a scan of the whole heap. Targets check
    # their own accounting; LeakSanitizer still runs when the run ends.
    limits=(-detect_leaks=0)
    if [ -n "${FUZZ_RUNS:-}" ]; then
        limits+=(-runs="$FUZZ_RUNS")
        [ -n "${FUZZ_SECONDS:-}" ] && limits+=(-max_total_time="$FUZZ_SECONDS")
    else
        limits+=(-max_total_time="${FUZZ_SECONDS:-60}")
    fi
    # The host's sandbox of Windows files lives in TMPDIR: in memory, file-backed targets run faster.
    [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
    # FUZZ_CPU=N keeps a target's every thread on processor N: the emulated host hands work from thread to
    # thread at each request, and a hand-over to another processor costs more than the work (the device
    # stacks' targets run two to three times faster on one). Runs side by side each take their own.
    pin=()
    [ -n "${FUZZ_CPU:-}" ] && pin=(taskset -c "$FUZZ_CPU")
    # The edges a corpus covers: libFuzzer's count once it has run every input of the directory.
    edges() { # target dir
        "${pin[@]}" "out/fuzz/tests/fuzz/$1" -runs=0 -detect_leaks=0 "$2" 2>&1 |
            sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1
    }
    for t in "${targets[@]}"; do
        corpus="tests/fuzz/corpus/$t"
        work=$(mktemp -d)
        cp -r "$corpus/." "$work/"
        echo "fuzzing $t: ${limits[*]}"
        "${pin[@]}" "out/fuzz/tests/fuzz/$t" "${limits[@]}" "$work"
        # FUZZ_MERGE=1 keeps what the run found: the committed corpus and the run's work merged into a fresh
        # folder (libFuzzer keeps only inputs that add coverage, smallest first), which replaces the
        # committed one. Inputs kept unchanged keep their committed names; new ones are named by their hash.
        if [ "${FUZZ_MERGE:-0}" = 1 ]; then
            inputs_before=$(find "$corpus" -type f | wc -l)
            edges_before=$(edges "$t" "$corpus")
            merged=$(mktemp -d)
            "${pin[@]}" "out/fuzz/tests/fuzz/$t" -merge=1 -detect_leaks=0 "$merged" "$corpus" "$work" >/dev/null 2>&1
            while read -r hash name; do
                kept=$(basename "$name")
                # An input named by its hash already (a new one of an earlier merge) keeps its name as it is.
                if [ -f "$merged/$hash" ] && [ "$hash" != "$kept" ]; then
                    mv "$merged/$hash" "$merged/$kept"
                fi
            done < <(cd "$corpus" && find . -type f -exec sha1sum {} +)
            rm -rf "$corpus"
            mkdir -p "$corpus"
            cp -r "$merged/." "$corpus/"
            rm -rf "$merged"
            echo "merged $t: inputs $inputs_before -> $(find "$corpus" -type f | wc -l)," \
                 "edges $edges_before -> $(edges "$t" "$corpus")"
        fi
        rm -rf "$work"
    done
    ;;
*)
    echo "usage: $0 {test|run|tsan|bench|fuzz}" >&2
    exit 2
    ;;
esac
