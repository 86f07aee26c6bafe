#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every check:
#   1. the GoogleTest suite in an optimised g++ build, compiled file by file
#      (the one tree where a file that misses an include fails), then every
#      benchmark once at minimal size;
#   2. the suite again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the concurrency tests (suites named *ConcurrencyTest) under ThreadSanitizer;
#   4. every libFuzzer target for a few seconds on its seed corpus.
# The AddressSanitizer and fuzz trees are clang builds with precompiled
# headers and a batched engine library: they exist to run checks, and clang
# builds them in about half the time g++ needs.
# Set ZV_FUZZ_SECONDS to change the fuzzing time per target (default 5).
# A test that skips fails the run unless its name is in .ci/allowed-skips.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"

jobs=$(nproc)
fuzz_seconds=${ZV_FUZZ_SECONDS:-5}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp}
logs=$top/build/logs
mkdir -p "$logs"
allowed_skips=$top/.ci/allowed-skips

summary=()
step_name=""
step_start=0
begin() {
    step_name=$1
    step_start=$SECONDS
    printf "\n==== [%4ds] %s\n" "$SECONDS" "$step_name"
}
end() {   # passed, failed
    local took=$((SECONDS - step_start))
    printf -- "---- %s: %dm%02ds\n" "$step_name" $((took / 60)) $((took % 60))
    summary+=("$(printf "%-58s %3dm%02ds  %s passed, %s failed" "$step_name" $((took / 60)) $((took % 60)) "$1" "$2")")
}
report() {
    printf "\n==== summary (%ds in all)\n" "$SECONDS"
    local line
    for line in "${summary[@]}"; do echo "$line"; done
}
trap report EXIT

configure() {   # dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# Runs ctest on a tree, then fails the step on any failure or on a skip
# that is not allowed.
run_suite() {   # dir, log name, extra ctest arguments...
    local dir=$1 log=$logs/$2.log; shift 2
    local rc=0
    # A test that fails is run once more: one that then passes is named in
    # the log as retried, so a flaky test shows without failing the run.
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --repeat until-pass:2 "$@" >"$log" 2>&1 || rc=$?
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -vE ' Passed +[0-9.]+ sec$' || true
    sed -n '/tests passed/,$p' "$log"
    local passed failed skipped bad=0
    passed=$(grep -cE ' Passed +[0-9.]+ sec$' "$log" || true)
    for name in $(grep -E '\*\*\*(Failed|Exception|Timeout)|Subprocess aborted|Child aborted' "$log" |
                  sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/p' | sort -u); do
        if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
            echo "retried, then passed: $name"
        fi
    done
    failed=$(sed -n '/The following tests FAILED/,$p' "$log" | grep -cE '^[[:space:]]+[0-9]+ - ' || true)
    skipped=$(grep -E ' Skipped +[0-9.]+ sec$' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' || true)
    local name
    for name in $skipped; do
        if grep -qxF "$name" "$allowed_skips" 2>/dev/null; then
            echo "allowed skip: $name"
        else
            echo "NOT ALLOWED skip: $name (add it to .ci/allowed-skips only if it cannot run in CI)"
            bad=$((bad + 1))
        fi
    done
    end "$passed" $((failed + bad))
    [ "$rc" -eq 0 ] && [ "$bad" -eq 0 ]
}

echo "allowed skips (.ci/allowed-skips):"
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/^/  /' "$allowed_skips" 2>/dev/null || true

begin "optimised build (g++, file by file)"
configure build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/release -j "$jobs" || { end 0 1; exit 1; }
end 1 0

begin "optimised tests"
run_suite build/release release --timeout 300

begin "benchmarks, once each at minimal size"
passed=0
for b in build/release/*Bench; do
    [ -x "$b" ] || continue
    echo "-- $(basename "$b")"
    if ZV_BENCH_SMALL=1 "$b" --benchmark_min_time=0.001 >"$logs/$(basename "$b").log" 2>&1; then
        passed=$((passed + 1))
    else
        tail -40 "$logs/$(basename "$b").log"
        end "$passed" 1
        exit 1
    fi
done
end "$passed" 0

# The checking trees: clang, precompiled headers, batched engine library.
checking=(-DZV_PCH=ON -DZV_UNITY=ON -DZV_WERROR=OFF)

begin "AddressSanitizer + UndefinedBehaviorSanitizer build (clang)"
CC=clang CXX=clang++ configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DZV_SANITIZE=address,undefined -DZV_BENCH=OFF "${checking[@]}"
cmake --build build/asan -j "$jobs" || { end 0 1; exit 1; }
end 1 0

begin "AddressSanitizer + UndefinedBehaviorSanitizer tests"
run_suite build/asan asan --timeout 600

begin "ThreadSanitizer build (g++)"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DZV_SANITIZE=thread -DZV_BENCH=OFF -DZV_CONCURRENCY_TESTS_ONLY=ON
cmake --build build/tsan -j "$jobs" || { end 0 1; exit 1; }
end 1 0

begin "ThreadSanitizer concurrency tests"
run_suite build/tsan tsan -R 'ConcurrencyTest' --timeout 600

begin "libFuzzer build"
CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DZV_FUZZ=ON "${checking[@]}"
cmake --build build/fuzz -j "$jobs" || { end 0 1; exit 1; }
end 1 0

# One target per core at a time; fuzz/<Name>Fuzz.flags holds a target's own
# libFuzzer flags (such as -max_len for parsers with large limits).
fuzz_one() {   # target
    local f=$1 name work flags=""
    name=$(basename "$f")
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    [ -f "fuzz/$name.flags" ] && flags=$(sed -e 's/#.*//' "fuzz/$name.flags" | tr '\n' ' ')
    # shellcheck disable=SC2086
    if "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="fuzz-artifacts/$name-" \
        $flags "$work" >"fuzz-artifacts/$name.log" 2>&1; then
        echo "-- $name: clean"
    else
        echo "-- $name: FAILED"
        tail -40 "fuzz-artifacts/$name.log"
    fi
    rm -rf "$work"
}
begin "libFuzzer targets, ${fuzz_seconds}s each"
mkdir -p fuzz-artifacts
targets=()
for f in build/fuzz/*Fuzz; do
    [ -x "$f" ] && targets+=("$f")
done
export -f fuzz_one
export fuzz_seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' | tee "$logs/fuzz.log"
fpassed=$(grep -c ': clean$' "$logs/fuzz.log" || true)
ffailed=$(grep -c ': FAILED$' "$logs/fuzz.log" || true)
end "$fpassed" "$ffailed"
[ "$ffailed" -eq 0 ] && [ "$fpassed" -eq "${#targets[@]}" ]

printf "\n==== [%4ds] all checks passed\n" "$SECONDS"
