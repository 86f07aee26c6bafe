#!/usr/bin/env bash
# Installs what is missing, builds three trees of CMakePresets.json and runs
# every check, one summary line a step at the end:
#   0    the engine areas' include directions, log lines' objects, tests' tools
#   1-3  asan (clang, AddressSanitizer + UndefinedBehaviorSanitizer): build,
#        its suite, then every libFuzzer target for ZV_FUZZ_SECONDS (3) each,
#        from its corpus in fuzz/corpus (grown by scripts/fuzz-corpus.sh)
#   4-5  tsan (clang, ThreadSanitizer): build, the tests labelled threaded
#   6-8  release (g++, optimised, warnings fail): build, the whole suite,
#        every benchmark once at minimal size
#   9    every engine header compiled alone (build preset tsan-headers)
#   10   the processes the tests left behind
# The builds run one after another at low priority (ZV_BUILD_NICE, 10), the
# optimised tree first; each tree's checks start once it is built, beside the
# next builds. A test that skips fails the run unless .ci/allowed-skips names
# it. ZV_JOBS: build jobs (default: the processors); ZV_TEST_JOBS: tests at once.
# One part by hand, as a step runs it:
#   cmake --preset asan && cmake --build --preset asan && ctest --preset asan
#   ctest --preset release -L unit    (or system threaded desktop interop natlab)
# Why the trees are built as they are, and what the steps cost: the section
# "The test run" of bench/README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
# Everything from here on runs where a name looked up through the system's
# resolver is seen and fails the run: no test, fuzz target or benchmark may
# send anything beyond loopback and its own namespaces.
[ -n "${ZV_LOOKUPS_WATCHED:-}" ] || ZV_LOOKUPS_WATCHED=1 exec "$top/scripts/no-name-lookups.sh" "$0" "$@"

jobs=${ZV_JOBS:-$(nproc)}
# Tests at once in each suite: two per processor and four more, since most
# of them wait on sockets, timers and real peers (the optimised suite needs
# about one processor second in six of its tests' time), and on a small
# machine the few long transfers would otherwise hold most of the places.
# The NAT lab tests, which fail beside each other, take turns (a ctest
# resource lock, cmake/ZVTestSchedule.cmake).
test_jobs=${ZV_TEST_JOBS:-$((2 * jobs + 4))}
fuzz_seconds=${ZV_FUZZ_SECONDS:-3}
# The builds' niceness, so that tests get the processors first; on a machine
# others load as well, ZV_BUILD_NICE=0 keeps the builds from starving.
build_nice=${ZV_BUILD_NICE:-10}
# The suites take the sanitizers' options from their test presets; the fuzz
# targets, run directly, take the same from here.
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
rm -rf "$logs/steps" "$logs"/built-* "$logs"/out-* "$logs"/status-* "$logs"/times-* "$logs"/done-* \
    "$logs"/judged-* "$ZV_TEST_LEFTOVERS"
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

# A build's summary line also gives the processor time it took (its
# compilers' user and system time), the figure that decides how long the
# run takes on a machine with few processors.
# The compilers and the linker ask for transparent huge pages for what they
# allocate (glibc 2.35 and later; older ones ignore the setting): where the
# kernel gives huge pages only to who asks ("madvise"), clang spent much of
# its system time on page faults (bench/README.md, "The test run").
build_tunables=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
build() {   # number, name, build preset, configure preset (none: the tree is configured)
    begin "$1" "$2"
    local preset=$3 configure_preset=${4:-} cpu
    cpu=$(
        if [ -n "$configure_preset" ]; then
            cmake --preset "$configure_preset" >/dev/null || exit 1
        fi
        GLIBC_TUNABLES=$build_tunables nice -n "$build_nice" cmake --build --preset "$preset" -j "$jobs" >&2 || exit 1
        # (times in a pipe would time the pipe's own process.)
        times >"$logs/times-$step_number"
        sed -n 2p "$logs/times-$step_number" |
            awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
    ) || { end 0 1; return 1; }
    end 1 0 "${cpu} CPU-s"
}

# The order puts the longest checks beside the longest builds, and leaves
# busy ones for the end: the optimised suite, whose desktop test stays online
# for five minutes by design, runs beside the AddressSanitizer build; the
# fuzz targets, then the AddressSanitizer suite, while the ThreadSanitizer
# tree builds; the ThreadSanitizer tests and the headers beside that suite.
build_all() {
    build 6 "optimised build (g++)" release release &&
    touch "$logs/built-release" &&
    build 1 "AddressSanitizer + UndefinedBehaviorSanitizer build with the fuzz targets (clang)" asan asan &&
    touch "$logs/built-asan" &&
    build 4 "ThreadSanitizer build (clang)" tsan tsan &&
    touch "$logs/built-tsan" &&
    build 9 "engine headers, each compiled alone (clang)" tsan-headers &&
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

# Runs ctest on a tree into a log, then judges it.
# A test that fails is run once more: one that then passes is named in the
# log as retried, so a flaky test shows without failing the run.
run_ctest() {   # log, test preset, tests at once, extra ctest arguments...
    local log=$1 preset=$2 parallel=$3; shift 3
    ctest --preset "$preset" -j "$parallel" --repeat until-pass:2 "$@" >"$log" 2>&1
}
run_suite() {   # test preset, tests at once, extra ctest arguments...
    local preset=$1 rc=0
    run_ctest "$logs/$1.log" "$@" || rc=$?
    judge_suite "$rc" "$logs/$preset.log"
}
# Fails the step on any failure (ctest's status: rc) or on a skip that is not
# allowed, over the logs of the step's ctest runs.
judge_suite() {   # rc, logs...
    local rc=$1 one; shift
    local log=$logs/judged-$step_number.log
    for one in "$@"; do
        grep -E '^ *[0-9]+/[0-9]+ Test +#' "$one" | grep -vE ' Passed +[0-9.]+ sec$' || true
        sed -n '/tests passed/,$p' "$one"
    done
    cat "$@" >"$log"
    local passed failed skipped bad=0 retried=""
    passed=$(grep -cE ' Passed +[0-9.]+ sec$' "$log" || true)
    for name in $(grep -E '\*\*\*(Failed|Exception|Timeout)|Subprocess aborted|Child aborted' "$log" |
                  sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/p' | sort -u); do
        # What a failed run printed, where a reader of CI's output sees it:
        # the tree the run happened in is gone by then.
        echo "-- what $name printed when it failed (its last 40 lines):"
        awk -v name="$name" '
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = index($0, ": " name " ") > 0 && !/ Passed +[0-9.]+ sec$/; next }
            / tests passed, [0-9]+ tests failed out of / { show = 0 }
            show' "$log" | tail -n 40 | sed 's/^/   | /'
        if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
            echo "retried, then passed: $name"
            retried="$retried${retried:+, }$name"
        fi
    done
    failed=0
    for one in "$@"; do
        failed=$((failed + $(sed -n '/The following tests FAILED/,$p' "$one" | grep -cE '^[[:space:]]+[0-9]+ - ' || true)))
    done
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
    # libFuzzer stops only once more than its whole seconds have passed:
    # one less gives the seconds asked for.
    local limit=$((fuzz_seconds > 1 ? fuzz_seconds - 1 : 1))
    # shellcheck disable=SC2086
    if "$f" -max_total_time="$limit" -print_final_stats=0 -artifact_prefix="fuzz-artifacts/$name-" \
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
    run_suite asan "$test_jobs"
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
    run_suite tsan "$test_jobs"
}

# The NAT lab tests of the optimised tree run as a ctest of their own beside
# the rest, so that the AddressSanitizer suite, which holds them too (and two
# labs at once fail), need wait only for them, not for the whole suite.
release_suite() {
    begin 7 "optimised tests"
    local rc=0 natlab_rc=0
    run_ctest "$logs/release.log" release "$test_jobs" -LE natlab &
    local rest=$!
    run_ctest "$logs/release-natlab.log" release "$test_jobs" -L natlab || natlab_rc=$?
    touch "$logs/done-release-natlab"
    wait "$rest" || rc=$?
    judge_suite $((rc | natlab_rc)) "$logs/release.log" "$logs/release-natlab.log"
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
# and the other trees' checks. The fuzz targets come first in the
# AddressSanitizer tree, one per processor beside the low-priority build: a
# suite beside them took a fraction of their executions. The
# AddressSanitizer suite waits for the optimised tree's NAT lab tests, since
# both hold them and their lock is per ctest run.
wait_for release
in_background 7 release_suite
in_background 8 benchmarks
wait_for asan
fuzz_all || checks_failed=$((checks_failed + 1))
# (in_background sets check_7.)
# shellcheck disable=SC2154
while [ ! -e "$logs/done-release-natlab" ] && kill -0 "$check_7" 2>/dev/null; do
    sleep 2
done
in_background 2 asan_suite
wait_for tsan
in_background 5 tsan_suite
collect 7
collect 8
collect 2
collect 5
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
    if tr '\0' '\n' 2>/dev/null <"$env" | grep -qx "ZV_TEST_RUN_MARK=$ZV_TEST_RUN_MARK"; then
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
