#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every check:
#   1. the GoogleTest suite in an optimised build, then every benchmark once at minimal size;
#   2. the suite again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the concurrency tests (suites named *ConcurrencyTest) under ThreadSanitizer;
#   4. every libFuzzer target for a few seconds on its seed corpus.
# Set ZV_FUZZ_SECONDS to change the fuzzing time per target (default 5).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"

jobs=$(nproc)
fuzz_seconds=${ZV_FUZZ_SECONDS:-5}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { printf "\n==== [%4ds] %s\n" "$SECONDS" "$*"; }

configure() {   # dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

step "optimised build and tests"
configure build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300

step "benchmarks, once each at minimal size"
for b in build/release/*Bench; do
    [ -x "$b" ] || continue
    echo "-- $(basename "$b")"
    ZV_BENCH_SMALL=1 "$b" --benchmark_min_time=0.001 >/dev/null
done

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DZV_SANITIZE=address,undefined -DZV_BENCH=OFF
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

if grep -rqE 'ConcurrencyTest' tests; then
    step "ThreadSanitizer build and concurrency tests"
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
        -DZV_SANITIZE=thread -DZV_BENCH=OFF -DZV_CONCURRENCY_TESTS_ONLY=ON
    cmake --build build/tsan -j "$jobs"
    ctest --test-dir build/tsan -j "$jobs" -R 'ConcurrencyTest' --output-on-failure --timeout 600
fi

step "libFuzzer targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=Release -DZV_FUZZ=ON -DZV_WERROR=OFF
cmake --build build/fuzz -j "$jobs"
mkdir -p fuzz-artifacts
for f in build/fuzz/*Fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    echo "-- $name"
    "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="fuzz-artifacts/$name-" \
        "$work" 2>"fuzz-artifacts/$name.log" || { tail -40 "fuzz-artifacts/$name.log"; rm -rf "$work"; exit 1; }
    rm -rf "$work"
done

step "all checks passed"
