#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test, then fuzzes the JSON reader for 30 s:
# - a normal build (optimised, warnings as errors): the program, the service and the benchmarks,
#   checked by the end-to-end suites through the real windows, the front end's tests and checks,
#   the module check, the C++ format check and clang-tidy;
# - a sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, clang, warnings as errors):
#   every unit and window test program (the test programs are compiled in this build only).
# Any failure ends the run with a non-zero status.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
JOBS=$(nproc)
FUZZ_SECONDS=30
started=$SECONDS
total_passed=0

stage() { printf '\n==== %s (%ds elapsed)\n' "$1" $((SECONDS - started)); }

# Runs the tests of one build directory and adds their count to the total. A test that hangs (or leaves
# a child holding its output open) fails after the time-out instead of stalling the whole run.
run_ctest() {
    local dir=$1 jobs=$2 log=$1/ctest.log
    shift 2
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 -j"$jobs" "$@" 2>&1 | tee "$log"
    local summary passed
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    passed=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    total_passed=$((total_passed + passed))
}

stage "set-up"
./scripts/setup.sh

stage "normal build (RelWithDebInfo, warnings as errors)"
# Line tables only: enough for a stack trace, and a quarter less compile time than full debug data.
cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=ON \
    -DKELVO_SANITIZE=OFF -DKELVO_FUZZ=OFF -DKELVO_BENCH=ON -DKELVO_UNIT_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build/ci-release -j"$JOBS"
stage "tests, normal build"
# At most four end-to-end suites at once: each drives a real program, its web processes and a
# display, and more of them at once only trade waiting for time-outs.
run_ctest build/ci-release $((JOBS < 4 ? JOBS : 4))

# Test discovery runs the test programs during the build, so the options hold for both steps.
asan_defaults=detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-$asan_defaults}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage "AddressSanitizer + UndefinedBehaviorSanitizer build (clang 19)"
# clang compiles this unoptimised build in about half the time g++ takes (the test programs'
# expanded assertions and templates most of all); the program users run stays g++'s, above.
cmake -S . -B build/ci-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DKELVO_WERROR=ON \
    -DKELVO_SANITIZE=ON -DKELVO_FUZZ=OFF -DKELVO_BENCH=OFF -DKELVO_UNIT_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build build/ci-asan -j"$JOBS"
stage "tests, sanitizer build"
# The end-to-end suites drive the same program through the pages for minutes each; they run in the
# normal build only, while the sanitizer build still starts the real program in its window tests.
# The front end's tests and the module check do not depend on the build: they ran above.
# One more test than cores: many of them wait on the loopback service, a time-out or a window.
run_ctest build/ci-asan $((JOBS + 1)) -LE "e2e|ui|checks"

stage "fuzz target build (clang 19, libFuzzer)"
cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
    -DKELVO_WERROR=OFF -DKELVO_SANITIZE=OFF -DKELVO_FUZZ=ON -DKELVO_BENCH=OFF
cmake --build build/ci-fuzz -j"$JOBS" --target json_reader_fuzz
stage "fuzzing the JSON reader for ${FUZZ_SECONDS}s"
# The fuzzer grows its corpus in place: give it a fresh copy of the seeds each run.
rm -rf build/ci-fuzz/corpus build/ci-fuzz/artifacts
mkdir -p build/ci-fuzz/artifacts
cp -R core/fuzz/corpus build/ci-fuzz/corpus
fuzz_log=build/ci-fuzz/fuzz.log
if build/ci-fuzz/core/fuzz/json_reader_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict=core/fuzz/json.dict \
    -artifact_prefix="$ROOT/build/ci-fuzz/artifacts/" build/ci-fuzz/corpus >"$fuzz_log" 2>&1; then
    grep -E '^(Done|stat::)' "$fuzz_log"
else
    tail -n 80 "$fuzz_log"
    echo "fuzzing failed: inputs kept in build/ci-fuzz/artifacts/, full log in $fuzz_log" >&2
    exit 1
fi
total_passed=$((total_passed + 1))

stage "all stages passed"
elapsed=$((SECONDS - started))
echo "(the fuzz run counts as one test; $((elapsed / 60))m$((elapsed % 60))s in total)"
echo "test.sh: ${total_passed} passed, 0 failed"
