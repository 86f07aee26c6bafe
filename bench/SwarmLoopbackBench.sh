#!/usr/bin/env bash
# The swarm benchmark, every pair in one run of bt-loopback.sh on 127.0.0.1:
# engine -> engine (an encrypted package from our packager), engine <-
# libtorrent, libtorrent <- engine, engine <- aria2, aria2 <- engine, beside
# libtorrent -> libtorrent (high-performance settings on both sides) and
# aria2 -> aria2. Each RESULT line is bt-loopback's (wall time from the
# leecher's start, leecher and seeder CPU seconds and peak RSS); a table and
# the ratios against the yardsticks follow. With a second size, engine ->
# engine runs again at that size and its time is set against the first
# run's scaled by the sizes; libtorrent -> libtorrent (tuned) runs at that
# size too, so that the machine's own share of a larger transfer's cost (the
# page cache, writeback) shows beside the engine's. Then transmission-cli in
# both directions, against the engine and against libtorrent (the yardstick of
# each direction), at a size of their own: transmission sends in timed rounds
# and unchokes at its 10 s pulse, so 1 GiB from it takes minutes.
#
#   bench/SwarmLoopbackBench.sh [SIZE [LARGE_SIZE]]   sizes as bt-loopback's -s
#                                                     (default 1G, no large run)
# Environment: ZV_BENCH_SMALL=1 (16M, no large run), ZV_PEER (the zelvo-peer
# binary, default build/release/zelvo-peer), BT_LOOPBACK (bt-loopback.sh),
# BT_TIMEOUT (seconds per try, default 900), ZV_BENCH_PAIRS (the pairs to run,
# e.g. "zvpkg:zvpkg ltt:ltt"; default every pair), ZV_BENCH_TR_SIZE (the
# transmission pairs' size, default 256M; 0 leaves them out; with
# ZV_BENCH_PAIRS they run only when named, as transmission:cmd and so on).
set -u -o pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PEER=${ZV_PEER:-$ROOT/build/release/zelvo-peer}
LOOP=${BT_LOOPBACK:-/work/shared/interop/bt-loopback.sh}
SIZE=${1:-1G}
LARGE=${2:-}
TR_SIZE=${ZV_BENCH_TR_SIZE:-256M}
if [ -n "${ZV_BENCH_SMALL:-}" ]; then SIZE=16M; LARGE=; TR_SIZE=16M; fi
[ -z "${ZV_BENCH_PAIRS:-}" ] || TR_SIZE=0
[ -x "$PEER" ] || { echo "no zelvo-peer at $PEER" >&2; exit 2; }
[ -x "$LOOP" ] || { echo "no bt-loopback.sh at $LOOP" >&2; exit 2; }

PLUGIN=$(mktemp /tmp/zv-swarmbench.XXXXXX.sh)
trap 'rm -f "$PLUGIN"' EXIT
cat >"$PLUGIN" <<'PLUG'
# libtorrent with lt.high_performance_seed() on both sides.
seed_start_ltt() { /usr/bin/python3 "$LTPY" seed "$1" "$2" "$3" --tuned --reannounce 1 >"$WORK/seed.log" 2>&1 & SEED_PID=$!; }
leech_start_ltt() { $TIMEV /usr/bin/python3 "$LTPY" leech "$1" "$2" "$3" --tuned --timeout "$TIMEOUT" >"$WORK/leech.log" 2>&1 & LEECH_PID=$!; }
# The engine on both sides of an encrypted package of the same file: the
# seeder packages it, and the tracker's whitelist takes the package's hash
# (opentracker reloads it on SIGHUP; it is the run's first process), which
# the readiness check then scrapes.
seed_start_zvpkg() {
    ZV_PEER_TRACKER=$TRACKER "$ZV_PEER_BIN" package "$2/$BT_NAME" "$WORK/p.zelvo" >"$WORK/package.out" || return 1
    IH=$(sed -n 's/^package //p' "$WORK/package.out")
    echo "$IH" >>"$WORK/ot/whitelist.txt"
    kill -HUP "${PIDS[0]}"
    ZV_PEER_TRACKER=$TRACKER "$ZV_PEER_BIN" seed "$WORK/p.zelvo" "$2" "$3" >"$WORK/seed.log" 2>&1 & SEED_PID=$!
}
# transmission never dials a loopback peer: the engine's seed announces again
# every second (SIGUSR1) while the leecher runs, as lt_peer.py's --reannounce
# does until it has a peer; the tracker's answer then names transmission.
seed_poke_cmd() {
    [ "$LEECHER" = transmission ] || return 0
    local now; now=$(date +%s)
    [ "${POKED:-0}" != "$now" ] || return 0
    POKED=$now
    kill -USR1 "$SEED_PID" 2>/dev/null || true
}
leech_start_zvpkg() {
    ZV_PEER_TRACKER=$TRACKER $TIMEV "$ZV_PEER_BIN" get "$WORK/p.zelvo" "$2" "$3" >"$WORK/leech.log" 2>&1 & LEECH_PID=$!
}
PLUG
export ZV_PEER_BIN=$PEER
export BT_TIMEOUT=${BT_TIMEOUT:-900}
export BT_SEED_CMD="$PEER seed %TORRENT% %DIR% %PORT%"
export BT_LEECH_CMD="$PEER get %TORRENT% %DIR% %PORT%"

declare -A EL LCPU SCPU LRSS SRSS
RC=0
# seeder:leecher; cmd is the engine on an ordinary .torrent.
run() {   # key size seeder leecher
    local key=$1 size=$2 s=$3 l=$4 line=
    for try in 1 2 3; do
        line=$("$LOOP" -q -s "$size" -S "$s" -L "$l" -x "$PLUGIN" | grep '^RESULT') && break
        echo "try $try of $s -> $l failed" >&2
    done
    [ -n "$line" ] || { echo "FAILED $s -> $l" >&2; RC=1; return; }
    echo "$line"
    case "$line" in *sha1=ok*) ;; *) RC=1;; esac
    val() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    EL[$key]=$(val elapsed_s); LCPU[$key]=$(val leech_cpu_s); SCPU[$key]=$(val seed_cpu_s)
    LRSS[$key]=$(val leech_maxrss_kb); SRSS[$key]=$(val seed_maxrss_kb)
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for pair in ${ZV_BENCH_PAIRS:-zvpkg:zvpkg lt:cmd cmd:lt aria2:cmd cmd:aria2 ltt:ltt aria2:aria2}; do
    run "$pair" "$SIZE" "${pair%%:*}" "${pair##*:}"
done
if [ -n "$LARGE" ]; then
    run large "$LARGE" zvpkg zvpkg
    run large:ltt "$LARGE" ltt ltt
fi
if [ "$TR_SIZE" != 0 ]; then
    for pair in transmission:cmd transmission:lt cmd:transmission lt:transmission; do
        run "$pair" "$TR_SIZE" "${pair%%:*}" "${pair##*:}"
    done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

name() {
    case $1 in
        zvpkg:zvpkg) echo "engine -> engine (encrypted package)";; lt:cmd) echo "engine <- libtorrent";;
        cmd:lt) echo "libtorrent <- engine";; aria2:cmd) echo "engine <- aria2";; cmd:aria2) echo "aria2 <- engine";;
        ltt:ltt) echo "libtorrent -> libtorrent (tuned)";; aria2:aria2) echo "aria2 -> aria2";;
        large) echo "engine -> engine (encrypted package), $LARGE";;
        large:ltt) echo "libtorrent -> libtorrent (tuned), $LARGE";;
        transmission:cmd) echo "engine <- transmission";; transmission:lt) echo "libtorrent <- transmission";;
        cmd:transmission) echo "transmission <- engine";; lt:transmission) echo "transmission <- libtorrent";;
    esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
MAIN_KEYS="zvpkg:zvpkg lt:cmd cmd:lt aria2:cmd cmd:aria2 ltt:ltt aria2:aria2 large large:ltt"
any=
for key in $MAIN_KEYS; do [ -z "${EL[$key]:-}" ] || any=1; done
[ -z "$any" ] || { echo
echo "| $SIZE, seeder -> leecher | wall s | leecher CPU s | seeder CPU s | leecher RSS MiB | seeder RSS MiB | time / lt->lt | time / aria2->aria2 |"
echo "|---|---|---|---|---|---|---|---|"; }
for key in $MAIN_KEYS; do
    [ -n "${EL[$key]:-}" ] || continue
    # The yardsticks moved the first size only.
    vs_lt=n/a; vs_aria2=n/a
    if [ "${key%%:*}" != large ]; then
        vs_lt=$(ratio "${EL[$key]}" "${EL[ltt:ltt]:-0}"); vs_aria2=$(ratio "${EL[$key]}" "${EL[aria2:aria2]:-0}")
    fi
    echo "| $(name "$key") | ${EL[$key]} | ${LCPU[$key]} | ${SCPU[$key]} | $(mib "${LRSS[$key]}") | $(mib "${SRSS[$key]}") |" \
         "$vs_lt | $vs_aria2 |"
done
if [ -n "${EL[transmission:cmd]:-}${EL[cmd:transmission]:-}" ]; then
    [ "$TR_SIZE" != 0 ] || TR_SIZE=$SIZE
    echo
    echo "| $TR_SIZE, with transmission | wall s | leecher CPU s | seeder CPU s | leecher RSS MiB | seeder RSS MiB | time / libtorrent's |"
    echo "|---|---|---|---|---|---|---|"
    for key in transmission:cmd transmission:lt cmd:transmission lt:transmission; do
        [ -n "${EL[$key]:-}" ] || continue
        case $key in transmission:*) yard=transmission:lt;; *) yard=lt:transmission;; esac
        echo "| $(name "$key") | ${EL[$key]} | ${LCPU[$key]} | ${SCPU[$key]} | $(mib "${LRSS[$key]}") |" \
             "$(mib "${SRSS[$key]}") | $(ratio "${EL[$key]}" "${EL[$yard]:-0}") |"
    done
    echo
    echo "RATIO engine<-transmission / lt<-transmission: time" \
         "$(ratio "${EL[transmission:cmd]:-0}" "${EL[transmission:lt]:-0}")"
    echo "RATIO transmission<-engine / transmission<-lt: time" \
         "$(ratio "${EL[cmd:transmission]:-0}" "${EL[lt:transmission]:-0}")"
fi
echo
echo "RATIO engine->engine / lt->lt(tuned): time $(ratio "${EL[zvpkg:zvpkg]:-0}" "${EL[ltt:ltt]:-0}")" \
     "leech_cpu $(ratio "${LCPU[zvpkg:zvpkg]:-0}" "${LCPU[ltt:ltt]:-0}")"
if [ -n "$LARGE" ] && [ -n "${EL[large]:-}" ]; then
    scale=$(awk -v a="$(numfmt --from=iec "$LARGE")" -v b="$(numfmt --from=iec "$SIZE")" 'BEGIN { print a / b }')
    scaled() { awk -v t="$1" -v s="$scale" 'BEGIN { print t * s }'; }
    echo "RATIO engine->engine $LARGE / ($scale x $SIZE): time" \
         "$(ratio "${EL[large]}" "$(scaled "${EL[zvpkg:zvpkg]:-0}")")" \
         "leech_cpu $(ratio "${LCPU[large]}" "$(scaled "${LCPU[zvpkg:zvpkg]:-0}")")" \
         "leech_rss $(ratio "${LRSS[large]}" "${LRSS[zvpkg:zvpkg]:-0}") seed_rss $(ratio "${SRSS[large]}" "${SRSS[zvpkg:zvpkg]:-0}")"
    if [ -n "${EL[large:ltt]:-}" ]; then
        echo "RATIO lt->lt(tuned) $LARGE / ($scale x $SIZE): time" \
             "$(ratio "${EL[large:ltt]}" "$(scaled "${EL[ltt:ltt]:-0}")")" \
             "leech_cpu $(ratio "${LCPU[large:ltt]}" "$(scaled "${LCPU[ltt:ltt]:-0}")")"
    fi
fi
exit $RC
