#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every check:
#   - the GoogleTest suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   - the tests that start threads (a network core, an engine, disk or
#     packager workers, a thread of their own) under ThreadSanitizer;
#   - every libFuzzer target for a few seconds on its seed corpus;
#   - the suite again in an optimised g++ build (where any g++ warning fails
#     the build), then every benchmark once at minimal size.
# The AddressSanitizer and ThreadSanitizer trees are clang builds: they
# exist to run checks, and clang builds them in a fraction of the time g++
# needs. The AddressSanitizer tree compiles the tests' own code unoptimised
# and the engine at -O1; the fuzz targets link its engine, which carries
# libFuzzer's coverage, so no tree of their own is built. The
# ThreadSanitizer tree compiles everything unoptimised: its concurrency
# tests mostly wait, and took about a fifth more processor time so, where
# the optimised engine took twice as long to compile. The optimised tree
# compiles the engine and the benchmarks at -O2 and the tests' own code at
# -Og.
# Every tree compiles its engine in batches of 32 and the test files in
# batches of 32, with precompiled GoogleTest, Boost and standard headers:
# most of a test file's compile is the templates it shares with the others
# (GoogleTest, Asio, the test helpers), which a batch instantiates once. The
# service client and model reuse the engine's precompiled headers instead
# of compiling the same ones again. The benchmark files without a main of
# their own are one program, ZelvoBench, compiled in batches of 32 with the
# engine's precompiled headers (133 processor seconds as 35 programs
# compiled file by file, 34 so, at a load of about 30); those with a main of
# their own are compiled file by file. The desktop's headless tests over
# the engine (facade calls, application model, windows) are one program
# too (43 processor seconds as three programs, 31 as one, in the optimised
# tree).
# (Batches of 16 to 32: the engine, model and test programs of the g++ tree
# took 556 and 552 CPU-s before, 507 and 518 after, on a shared machine at
# a load of 14 to 28; the whole g++ tree took 726 CPU-s before and 730
# after, at loads of 18 and 28, too noisy to show it; the whole
# AddressSanitizer tree with the fuzz targets 993 before and 942 after, at
# loads of about 30 and 23.)
# So that an engine header that misses an include still fails,
# the last build step compiles each engine header alone, without
# precompiled headers and only up to the compiler's checks (-fsyntax-only;
# the ThreadSanitizer tree's zelvo_header_check target): it runs beside the
# optimised suite, which leaves most of the processors idle. A precompiled
# header of standard and Boost headers a header does not read itself would
# let it pass using std::vector or Asio without including them, so only
# headers that reach the same heavy Boost and standard headers (themselves
# or through the engine headers they include, each of which is checked
# alone too) share one of exactly those, which their plain parse reads
# before their own declarations anyway (cmake/ZVHeaderGroups.py); the rest
# parse their own. (Cold, the check took 258 processor seconds plain and
# 127 so, at a load of about 28.)
#
# The builds run one after another in the background at low priority, and
# each tree's checks start as soon as it is built, beside the next builds
# and the checks of the trees before: the tests mostly wait on sockets,
# timers and real peers, so the builds take the processor time they leave
# idle, and give it back whenever a test wants it. The fuzz targets run
# first, the benchmarks beside the optimised suite. A background step's
# output is shown when it ends, a build's when the step after it begins.
#
# Set ZV_FUZZ_SECONDS to change the fuzzing time per target (default 5), and
# ZV_BUILD_NICE the builds' niceness (default 10).
# A test that skips (or is disabled) fails the run unless its name is in
# .ci/allowed-skips.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
# Everything from here on runs where a name looked up through the system's
# resolver is seen and fails the run: no test, fuzz target or benchmark may
# send anything beyond loopback and its own namespaces.
[ -n "${ZV_LOOKUPS_WATCHED:-}" ] || ZV_LOOKUPS_WATCHED=1 exec "$top/scripts/no-name-lookups.sh" "$0" "$@"

jobs=$(nproc)
# Tests at once in each suite: two per processor and four more, since most
# of them wait on sockets, timers and real peers (the optimised suite needs
# about one processor second in six of its tests' time), and on a small
# machine the few long transfers would otherwise hold most of the places.
# The NAT lab tests, which fail beside each other, take turns (a ctest
# resource lock, cmake/ZVTestSchedule.cmake).
test_jobs=$((2 * jobs + 4))
fuzz_seconds=${ZV_FUZZ_SECONDS:-5}
# The builds' niceness, so that tests get the processors first; on a machine
# others load as well, ZV_BUILD_NICE=0 keeps the builds from starving.
build_nice=${ZV_BUILD_NICE:-10}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The sanitizers name a report's frames with llvm-symbolizer (package llvm):
# the thread checker's suppressions match those names, and without them
# every suppressed report would fire as a race.
symbolizer=$(command -v llvm-symbolizer || true)
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp}
if [ -n "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer
    export TSAN_OPTIONS="$TSAN_OPTIONS:external_symbolizer_path=$symbolizer"
fi
# Every process the run starts carries this mark, so that the run can tell
# at its end what it left behind; each test runs under tests/ZVTestReaper.cpp,
# which stops what its test left and names it in this file.
export ZV_TEST_RUN_MARK="zvtest-run-$$-$RANDOM"
export ZV_TEST_LEFTOVERS=$top/build/logs/leftovers.txt
logs=$top/build/logs
rm -rf "$logs/steps" "$logs"/built-* "$logs"/out-* "$logs"/status-* "$logs"/times-* "$ZV_TEST_LEFTOVERS"
mkdir -p "$logs/steps"
allowed_skips=$top/.ci/allowed-skips

# Each step writes its summary line to $logs/steps/<number>, so that steps
# run in the background report as well; the summary lists them in order.
step_name=""
step_number=""
step_start=0
begin() {   # number, name
    step_number=$1
    step_name=$2
    step_start=$SECONDS
    printf "\n==== [%4ds] %s\n" "$SECONDS" "$step_name"
}
end() {   # passed, failed, note
    local took=$((SECONDS - step_start)) note=${3:+, $3}
    printf -- "---- [%4ds] %s: %dm%02ds%s\n" "$SECONDS" "$step_name" $((took / 60)) $((took % 60)) "$note"
    printf "%-58s %3dm%02ds  %s passed, %s failed%s\n" "$step_name" $((took / 60)) $((took % 60)) "$1" "$2" \
        "$note" >"$logs/steps/$(printf %02d "$step_number")"
}

background=""
checks=""
report() {
    # A run that stops early stops the build and the checks still going on
    # behind it.
    local pid
    for pid in $background $checks; do
        kill -- -"$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    printf "\n==== summary (%ds in all)\n" "$SECONDS"
    cat "$logs"/steps/* 2>/dev/null || true
}
trap report EXIT
# Background jobs get process groups of their own, so report() can stop a
# build with its compilers.
set -m

configure() {   # dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# A build's summary line also gives the processor time it took (its
# compilers' user and system time), the figure that decides how long the
# run takes on a machine with few processors.
build() {   # number, name, dir, configure arguments...
    local dir=$3
    begin "$1" "$2"; shift 3
    timed_build "$dir" "" "$@"
}

# The same for one target of a tree already configured.
build_target() {   # number, name, dir, target
    begin "$1" "$2"
    timed_build "$3" "$4"
}

timed_build() {   # dir, target (empty: all, after configuring), configure arguments...
    local dir=$1 target=$2 cpu
    shift 2
    cpu=$(
        if [ -z "$target" ]; then
            configure "$dir" "$@" && nice -n "$build_nice" cmake --build "$dir" -j "$jobs" >&2 || exit 1
        else
            nice -n "$build_nice" cmake --build "$dir" -j "$jobs" --target "$target" >&2 || exit 1
        fi
        # (times in a pipe would time the pipe's own process.)
        times >"$logs/times-$step_number"
        sed -n 2p "$logs/times-$step_number" |
            awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
    ) || { end 0 1; return 1; }
    end 1 0 "${cpu} CPU-s"
}

test_batch=(-DZV_TEST_PCH=ON -DZV_TEST_UNITY_BATCH=32 -DZV_UNITY_BATCH=32)

# The order puts the longest checks beside the longest builds: the
# AddressSanitizer suite and the fuzz targets run while the ThreadSanitizer
# tree builds, the ThreadSanitizer tests while the optimised tree builds, and
# the headers compile beside the optimised suite.
build_all() {
    CC=clang CXX=clang++ build 1 "AddressSanitizer + UndefinedBehaviorSanitizer build with the fuzz targets (clang)" build/asan \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
        -DZV_SANITIZE=address,undefined -DZV_FUZZ=ON -DZV_BENCH=OFF -DZV_WERROR=OFF -DZV_PCH=ON -DZV_UNITY=ON \
        "${test_batch[@]}" -DZV_TEST_FLAGS=-O0 \
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld &&
    touch "$logs/built-asan" &&
    CC=clang CXX=clang++ build 4 "ThreadSanitizer build (clang)" build/tsan \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" \
        -DZV_SANITIZE=thread -DZV_BENCH=OFF -DZV_THREADED_TESTS_ONLY=ON -DZV_WERROR=OFF -DZV_PCH=ON -DZV_UNITY=ON \
        "${test_batch[@]}" -DZV_TEST_FLAGS=-O0 -DZV_HEADER_CHECK=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld &&
    touch "$logs/built-tsan" &&
    build 6 "optimised build (g++)" build/release \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZV_UNITY=ON -DZV_PCH=ON \
        "${test_batch[@]}" -DZV_BENCH_UNITY_BATCH=32 -DZV_TEST_FLAGS=-Og -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld &&
    touch "$logs/built-release" &&
    build_target 9 "engine headers, each compiled alone (clang)" build/tsan zelvo_header_check &&
    touch "$logs/built-headers"
}

# Waits until the background builds have built a tree and shows their
# output so far; stops the run when they failed first.
shown=0
wait_for() {   # tree
    while [ ! -e "$logs/built-$1" ] && kill -0 "$background" 2>/dev/null; do
        sleep 2
    done
    local lines
    lines=$(wc -l <"$logs/builds.log")
    sed -n "$((shown + 1)),${lines}p" "$logs/builds.log"
    shown=$lines
    if [ ! -e "$logs/built-$1" ]; then
        sleep 1
        sed -n "$((shown + 1)),\$p" "$logs/builds.log"
        exit 1
    fi
}

# Runs ctest on a tree, then fails the step on any failure or on a skip
# that is not allowed.
run_suite() {   # dir, log name, tests at once, extra ctest arguments...
    local dir=$1 log=$logs/$2.log parallel=$3; shift 3
    local rc=0
    # A test that fails is run once more: one that then passes is named in
    # the log as retried, so a flaky test shows without failing the run.
    ctest --test-dir "$dir" -j "$parallel" --output-on-failure --repeat until-pass:2 "$@" >"$log" 2>&1 || rc=$?
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -vE ' Passed +[0-9.]+ sec$' || true
    sed -n '/tests passed/,$p' "$log"
    local passed failed skipped bad=0 retried=""
    passed=$(grep -cE ' Passed +[0-9.]+ sec$' "$log" || true)
    for name in $(grep -E '\*\*\*(Failed|Exception|Timeout)|Subprocess aborted|Child aborted' "$log" |
                  sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/p' | sort -u); do
        if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
            echo "retried, then passed: $name"
            retried="$retried${retried:+, }$name"
        fi
    done
    failed=$(sed -n '/The following tests FAILED/,$p' "$log" | grep -cE '^[[:space:]]+[0-9]+ - ' || true)
    # A disabled test never runs either, so it counts as a skip.
    skipped=$(grep -E '(Skipped|Not Run \(Disabled\)) +[0-9.]+ sec$' "$log" |
              sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' || true)
    local name
    for name in $skipped; do
        if grep -qxF "$name" "$allowed_skips" 2>/dev/null; then
            echo "allowed skip: $name"
        else
            echo "NOT ALLOWED skip: $name (add it to .ci/allowed-skips only if it cannot run in CI)"
            bad=$((bad + 1))
        fi
    done
    # A sanitizer that cannot name frames cannot match a suppression by
    # name: its reports are not races of ours, and say so.
    local unsymbolized=""
    if grep -qE 'external symbolizer|Failed to use and restart external symbolizer' "$log"; then
        unsymbolized="unsymbolized: the sanitizer could not run llvm-symbolizer, so no suppression matched"
        echo "$unsymbolized"
        bad=$((bad + 1))
    fi
    # The summary names them too: a test that passes only on its retry is
    # what a reader of the run most needs to see.
    end "$passed" $((failed + bad)) "${unsymbolized:-${retried:+passed only on retry: $retried}}"
    [ "$rc" -eq 0 ] && [ "$bad" -eq 0 ]
}

# fuzz/<Name>Fuzz.flags holds a target's own libFuzzer flags (such as
# -max_len for parsers with large limits).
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

# A check that runs in the background: its output goes to its own log and
# is shown when it ends, its status to $logs/status-<number>.
in_background() {   # number, command...
    local number=$1; shift
    (
        if "$@" >"$logs/out-$number.log" 2>&1; then
            echo 0 >"$logs/status-$number"
        else
            echo 1 >"$logs/status-$number"
        fi
    ) &
    eval "check_$number=$!"
    checks="$checks $!"
}
# Waits for a background check and shows its output; the run fails at the
# end when the check failed.
checks_failed=0
collect() {   # number
    local pid
    eval "pid=\${check_$1:-}"
    [ -n "$pid" ] || return 0
    wait "$pid" 2>/dev/null || true
    eval "check_$1="
    cat "$logs/out-$1.log"
    [ "$(cat "$logs/status-$1" 2>/dev/null)" = 0 ] || checks_failed=$((checks_failed + 1))
}

asan_suite() {
    begin 2 "AddressSanitizer + UndefinedBehaviorSanitizer tests"
    run_suite build/asan asan "$test_jobs" -LE paced --timeout 600
}

fuzz_all() {
    begin 3 "libFuzzer targets, ${fuzz_seconds}s each"
    mkdir -p fuzz-artifacts
    local targets=() f
    for f in build/asan/*Fuzz; do
        [ -x "$f" ] && targets+=("$f")
    done
    export -f fuzz_one
    export fuzz_seconds
    printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' | tee "$logs/fuzz.log"
    local fpassed ffailed
    fpassed=$(grep -c ': clean$' "$logs/fuzz.log" || true)
    ffailed=$(grep -c ': FAILED$' "$logs/fuzz.log" || true)
    end "$fpassed" "$ffailed"
    [ "$ffailed" -eq 0 ] && [ "$fpassed" -eq "${#targets[@]}" ] && [ "$fpassed" -ne 0 ]
}

# The tree holds only the test files whose tests start threads. The NAT lab
# tests stay out: the AddressSanitizer suite runs them at the same time, and
# two labs at once fail.
tsan_suite() {
    begin 5 "ThreadSanitizer tests (those that start threads)"
    run_suite build/tsan tsan "$test_jobs" -LE "natlab|paced" --timeout 600
}

release_suite() {
    begin 7 "optimised tests"
    run_suite build/release release "$test_jobs" --timeout 300
}

# A benchmark that stops with SkipWithError still exits 0 (libbenchmark
# 1.7), so its "ERROR OCCURRED" line fails the step as an exit status does;
# every benchmark runs, and the summary names those that failed. Most of
# them are one program, ZelvoBench: a failure there is named by its error
# lines, and a program that stops on its own (a crash, an exit status) runs
# each of its benchmarks alone again to find the one that did.
bench_one() {   # program, extra arguments...
    local b=$1; shift
    ZV_BENCH_SMALL=1 "$b" --benchmark_min_time=0.001 "$@"
}
failing_benchmarks() {   # program, log, its exit status
    local b=$1 log=$2 rc=$3 names="" name pattern
    names=$(awk '/ERROR OCCURRED/ { print $1 }' "$log" | sort -u | tr '\n' ' ')
    if [ "$rc" -ne 0 ]; then
        for name in $("$b" --benchmark_list_tests 2>/dev/null); do
            pattern="^$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
            bench_one "$b" --benchmark_filter="$pattern" >/dev/null 2>&1 || names="$names$name "
        done
    fi
    names=${names% }
    echo "${names:-$(basename "$b")}" | sed "s/ /, /g; s/^/$(basename "$b"): /"
}
benchmarks() {
    begin 8 "benchmarks, once each at minimal size"
    local passed=0 failed=0 errors="" b log rc
    for b in build/release/*Bench; do
        [ -x "$b" ] || continue
        echo "-- $(basename "$b")"
        log=$logs/$(basename "$b").log
        rc=0
        bench_one "$b" >"$log" 2>&1 || rc=$?
        if [ "$rc" -eq 0 ] && ! grep -q 'ERROR OCCURRED' "$log"; then
            passed=$((passed + 1))
        else
            grep 'ERROR OCCURRED' "$log" || true
            tail -40 "$log"
            failed=$((failed + 1))
            errors="$errors${errors:+; }$(failing_benchmarks "$b" "$log" "$rc")"
        fi
    done
    end "$passed" "$failed" "${errors:+benchmark errors: $errors}"
    [ "$failed" -eq 0 ]
}

echo "allowed skips (.ci/allowed-skips):"
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/^/  /' "$allowed_skips" 2>/dev/null || true

# Which engine area may include which (libZelvo/areas.txt): seconds, so it
# runs first and its area graph heads the log.
# Beside it, and as quick: the log lines of the engine's member functions
# name their objects.
begin 0 "engine areas' include directions, log lines' objects, the tests' tools"
step0_passed=0
step0_failed=0
# check-tools.py: every program a test, fixture or script calls comes from a
# package of scripts/packages.d, so that a machine with nothing installed by
# hand runs what this one runs.
for check in check-areas.py check-log-objects.py check-tools.py; do
    if python3 "$top/scripts/$check"; then
        step0_passed=$((step0_passed + 1))
    else
        step0_failed=$((step0_failed + 1))
        checks_failed=$((checks_failed + 1))
    fi
done
end $step0_passed $step0_failed

build_all >"$logs/builds.log" 2>&1 &
background=$!

# Each tree's checks start once it is built and run beside the next builds
# and the other trees' checks. The fuzz targets come first, one per
# processor beside the low-priority build alone: beside a suite they got a
# fraction of the executions. The optimised suite waits for the
# AddressSanitizer suite, since both hold the NAT lab tests, whose lock is
# per ctest run.
wait_for asan
fuzz_all || checks_failed=$((checks_failed + 1))
in_background 2 asan_suite
wait_for tsan
in_background 5 tsan_suite
wait_for release
collect 2
in_background 8 benchmarks
release_suite || checks_failed=$((checks_failed + 1))
collect 5
collect 8
wait_for headers

wait "$background"
background=""

# Nothing the run started may outlive it: what the tests' reaper had to stop
# after its test ended, and anything still running with the run's mark.
begin 10 "processes the tests left behind"
left_behind=0
if [ -s "$ZV_TEST_LEFTOVERS" ]; then
    echo "stopped by the reaper after their tests ended:"
    sed 's/^/  /' "$ZV_TEST_LEFTOVERS"
    left_behind=$(wc -l <"$ZV_TEST_LEFTOVERS")
fi
survivors=""
for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
    if tr '\0' '\n' <"$env" 2>/dev/null | grep -qx "ZV_TEST_RUN_MARK=$ZV_TEST_RUN_MARK"; then
        # This shell's own children (the pipeline reading this) end with it.
        [ "$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null)" = $$ ] && continue
        survivors="$survivors $(cat "/proc/$pid/comm" 2>/dev/null) ($pid)"
        kill -9 "$pid" 2>/dev/null || true
    fi
done
if [ -n "$survivors" ]; then
    echo "still running after the tests (now stopped):$survivors"
    left_behind=$((left_behind + 1))
fi
if [ "$left_behind" -eq 0 ]; then
    end 1 0
else
    end 0 "$left_behind"
    checks_failed=$((checks_failed + 1))
fi

[ "$checks_failed" -eq 0 ] || exit 1
printf "\n==== [%4ds] all checks passed\n" "$SECONDS"
