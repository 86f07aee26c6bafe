#!/usr/bin/env bash
# The engine as seeder beside libtorrent and aria2 as seeders, to the same
# leechers, in one run over 127.0.0.1 (bench/interop/bt-loopback.sh: a
# private tracker, random data, sha1 check). Prints each RESULT line, then
# the engine's figures as ratios of the other seeder's to the same leecher:
# wall time, seeder CPU seconds and seeder peak RSS (below 1: the engine
# needs less).
#   bench/SeedLoopbackBench.sh [BUILD_DIR]     (default build/release)
# ZV_BENCH_SMALL=1 runs 16 MiB instead of 1 GiB; ZV_BENCH_SIZE overrides.
set -u -o pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
peer=$build/zelvo-peer
[ -x "$peer" ] || { echo "no $peer: build the tree first" >&2; exit 2; }
size=${ZV_BENCH_SIZE:-1G}
[ "${ZV_BENCH_SMALL:-0}" = 1 ] && size=16M
loop=$top/bench/interop/bt-loopback.sh
export BT_SEED_CMD="$peer seed %TORRENT% %DIR% %PORT%"

declare -A res
run() {   # seeder leecher
    local line
    line=$("$loop" -q -s "$size" -S "$1" -L "$2" | grep '^RESULT') || { echo "FAILED: $1 -> $2" >&2; return 1; }
    echo "$line"
    res[$1.$2]=$line
}
field() { sed -E "s/.* $2=([^ ]+).*/\1/" <<<"${res[$1]}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

rc=0
for pair in "cmd lt" "lt lt" "cmd aria2" "aria2 aria2"; do
    # shellcheck disable=SC2086
    run $pair || rc=1
done
[ "$rc" = 0 ] || exit 1
for leecher in lt aria2; do
    other=$leecher.$leecher
    ours=cmd.$leecher
    echo "RATIO engine/$leecher as seeder to $leecher ($size):" \
        "elapsed $(ratio "$(field "$ours" elapsed_s)" "$(field "$other" elapsed_s)")" \
        "seed_cpu $(ratio "$(field "$ours" seed_cpu_s)" "$(field "$other" seed_cpu_s)")" \
        "seed_rss $(ratio "$(field "$ours" seed_maxrss_kb)" "$(field "$other" seed_maxrss_kb)")"
done
