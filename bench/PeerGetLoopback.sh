#!/usr/bin/env bash
# zelvo-peer get as a leecher on 127.0.0.1, in one run beside other clients
# leeching the same way: engine <- libtorrent, engine <- aria2 and
# engine <- engine, with libtorrent <- libtorrent (high-performance settings)
# and aria2 <- aria2 as the yardsticks. Each line comes from bt-loopback.sh
# (wall time from the leecher's start, leecher CPU seconds and peak RSS); the
# ratios at the end compare wall time and leecher CPU against the yardstick.
#
#   bench/PeerGetLoopback.sh [SIZE]      SIZE as bt-loopback's -s (default 1G)
# Environment: ZV_BENCH_SMALL=1 (16M), ZV_PEER (the zelvo-peer binary,
# default build/release/zelvo-peer), BT_LOOPBACK (bt-loopback.sh), BT_TIMEOUT
# (seconds per try, default 300).
set -u -o pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PEER=${ZV_PEER:-$ROOT/build/release/zelvo-peer}
LOOP=${BT_LOOPBACK:-$ROOT/../shared/interop/bt-loopback.sh}
SIZE=${1:-1G}
[ -n "${ZV_BENCH_SMALL:-}" ] && SIZE=16M
[ -x "$PEER" ] || { echo "no zelvo-peer at $PEER" >&2; exit 2; }
[ -x "$LOOP" ] || { echo "no bt-loopback.sh at $LOOP" >&2; exit 2; }

PLUGIN=$(mktemp /tmp/zv-getbench.XXXXXX.sh)
trap 'rm -f "$PLUGIN"' EXIT
# libtorrent with lt.high_performance_seed() on both sides.
cat >"$PLUGIN" <<'PLUG'
seed_start_ltt() { /usr/bin/python3 "$LTPY" seed "$1" "$2" "$3" --tuned --reannounce 1 >"$WORK/seed.log" 2>&1 & SEED_PID=$!; }
leech_start_ltt() { $TIMEV /usr/bin/python3 "$LTPY" leech "$1" "$2" "$3" --tuned --timeout "$TIMEOUT" >"$WORK/leech.log" 2>&1 & LEECH_PID=$!; }
PLUG
export BT_TIMEOUT=${BT_TIMEOUT:-300}
export BT_SEED_CMD="$PEER seed %TORRENT% %DIR% %PORT%"
export BT_LEECH_CMD="$PEER get %TORRENT% %DIR% %PORT%"

declare -A EL CPU RSS
RC=0
for pair in lt:cmd aria2:cmd cmd:cmd ltt:ltt aria2:aria2; do
    s=${pair%%:*}; l=${pair##*:}
    # Each try makes new random data, so a new info hash. The engine's HTTP
    # announce leaves "$_!'()*,-." unescaped in it, and opentracker answers
    # 400 to some of those: such a try runs into BT_TIMEOUT and is made again.
    line=
    for try in 1 2 3 4; do
        line=$("$LOOP" -q -s "$SIZE" -S "$s" -L "$l" -x "$PLUGIN" | grep '^RESULT') && break
        echo "try $try of $s -> $l failed" >&2
    done
    [ -n "$line" ] || { echo "FAILED $s -> $l" >&2; RC=1; continue; }
    echo "$line"
    case "$line" in *sha1=ok*) ;; *) RC=1;; esac
    val() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    EL[$pair]=$(val elapsed_s); CPU[$pair]=$(val leech_cpu_s); RSS[$pair]=$(val leech_maxrss_kb)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "RATIO engine<-engine / lt<-lt(tuned): time $(ratio "${EL[cmd:cmd]:-0}" "${EL[ltt:ltt]:-0}")" \
     "leech_cpu $(ratio "${CPU[cmd:cmd]:-0}" "${CPU[ltt:ltt]:-0}") leech_rss $(ratio "${RSS[cmd:cmd]:-0}" "${RSS[ltt:ltt]:-0}")"
echo "RATIO engine<-aria2 / aria2<-aria2: time $(ratio "${EL[aria2:cmd]:-0}" "${EL[aria2:aria2]:-0}")" \
     "leech_cpu $(ratio "${CPU[aria2:cmd]:-0}" "${CPU[aria2:aria2]:-0}") leech_rss $(ratio "${RSS[aria2:cmd]:-0}" "${RSS[aria2:aria2]:-0}")"
echo "RATIO engine<-lt / lt<-lt(tuned): time $(ratio "${EL[lt:cmd]:-0}" "${EL[ltt:ltt]:-0}")" \
     "leech_cpu $(ratio "${CPU[lt:cmd]:-0}" "${CPU[ltt:ltt]:-0}") leech_rss $(ratio "${RSS[lt:cmd]:-0}" "${RSS[ltt:ltt]:-0}")"
exit $RC
