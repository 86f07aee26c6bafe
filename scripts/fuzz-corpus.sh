#!/usr/bin/env bash
# Grows the fuzz targets' corpora in fuzz/corpus: each target of the asan tree
# (built by `cmake --preset asan && cmake --build --preset asan`) fuzzes for
# SECONDS from its corpus, then libFuzzer's merge adds to the corpus the new
# inputs that reach what it did not (the inputs there, written by hand or
# found before, all stay).
# CI's short run of each target starts from these corpora, so what a longer
# run here found is checked again on every run. A target that fails stops
# the script with its input under build/fuzz-corpus/ (the corpus is left as
# it was).
#   scripts/fuzz-corpus.sh [SECONDS [TARGET...]]   default 60 s, every target
# ZV_JOBS: targets at once (default: the processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=()
if [ $# -gt 0 ]; then
    for name in "$@"; do targets+=("build/asan/$name"); done
else
    for f in build/asan/*Fuzz; do [ -x "$f" ] && targets+=("$f"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-corpus: no fuzz target in build/asan" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
work=$top/build/fuzz-corpus
mkdir -p "$work"

grow() {   # target
    local f=$1 name flags="" seed
    name=$(basename "$f")
    seed=fuzz/corpus/$name
    mkdir -p "$seed"
    [ -f "fuzz/$name.flags" ] && flags=$(sed -e 's/#.*//' "fuzz/$name.flags" | tr '\n' ' ')
    rm -rf "$work/$name.new"
    mkdir -p "$work/$name.new"
    # shellcheck disable=SC2086
    if ! "$f" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/$name-" $flags \
        "$work/$name.new" "$seed" >"$work/$name.log" 2>&1; then
        echo "-- $name: FAILED (build/fuzz-corpus/$name.log)"
        return 1
    fi
    local before
    before=$(find "$seed" -type f | wc -l)
    # shellcheck disable=SC2086
    "$f" -merge=1 $flags "$seed" "$work/$name.new" >"$work/$name.merge.log" 2>&1 || {
        echo "-- $name: merge failed (build/fuzz-corpus/$name.merge.log)"
        return 1
    }
    echo "-- $name: $before -> $(find "$seed" -type f | wc -l) inputs"
    rm -rf "$work/$name.new"
}
export -f grow
export seconds work
printf '%s\n' "${targets[@]}" | xargs -P "${ZV_JOBS:-$(nproc)}" -I{} bash -c 'grow {}'
