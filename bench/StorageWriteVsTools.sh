#!/usr/bin/env bash
# The storage's durable write path beside the plain tools doing the same
# work on the same number of bytes in one run: StorageBench's
# BM_StorageWrite/1 (blocks in, pieces hashed, decrypted, written, flushed
# and recorded) against `openssl dgst -sha1` of a file plus
# `dd conv=fsync` copying it. Prints both times and engine speed / tools speed.
#
#   bench/StorageWriteVsTools.sh [BYTES]     (default 1 GiB; ZV_BENCH_SMALL=1: 4 MiB)
# Environment: ZV_STORAGE_BENCH (default build/release/ZelvoBench, which holds
# StorageBench's benchmarks).
set -u -o pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=${ZV_STORAGE_BENCH:-$ROOT/build/release/ZelvoBench}
BYTES=${1:-1073741824}
[ -n "${ZV_BENCH_SMALL:-}" ] && BYTES=4194304
[ -x "$BENCH" ] || { echo "no ZelvoBench at $BENCH" >&2; exit 2; }
WORK=$(mktemp -d /tmp/zv-storagebench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
openssl enc -aes-128-ctr -nosalt -pass pass:zvbench -pbkdf2 </dev/zero 2>/dev/null | head -c "$BYTES" >"$WORK/src"
sync
t0=$(now)
openssl dgst -sha1 "$WORK/src" >/dev/null
dd if="$WORK/src" of="$WORK/dst" bs=1M conv=fsync status=none
t1=$(now)
rm -f "$WORK/dst"
TOOLS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')

OUT=$(ZV_BENCH_BYTES=$BYTES "$BENCH" --benchmark_filter='BM_StorageWrite/1/' --benchmark_repetitions=1 \
      --benchmark_format=csv 2>/dev/null | grep 'BM_StorageWrite/1/')
# csv: name,iterations,real_time,cpu_time,time_unit,...
ENGINE=$(awk -F, '{ t = $3; u = $5; gsub(/"/, "", u); if (u == "ms") t /= 1000; else if (u == "us") t /= 1e6; else if (u == "ns") t /= 1e9; printf "%.3f", t }' <<<"$OUT")
echo "RESULT bytes=$BYTES engine_s=$ENGINE tools_s=$TOOLS" \
     "ratio=$(awk -v e="$ENGINE" -v t="$TOOLS" 'BEGIN { if (e > 0) printf "%.2f", t / e; else print "n/a" }')"
