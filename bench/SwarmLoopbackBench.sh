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
# each direction), and transmission-daemon (trd) as a leecher of both, at a
# size of their own: transmission sends in timed rounds and unchokes at its
# 10 s pulse, so 1 GiB from it takes minutes. For each leecher the engine
# seeded to, a table of every seeder to it that ran and the engine's time
# against the fastest other one.
#
#   bench/SwarmLoopbackBench.sh [SIZE [LARGE_SIZE]]   sizes as bt-loopback's -s
#                                                     (default 1G, no large run)
# Environment: ZV_BENCH_SMALL=1 (16M, no large run), ZV_PEER (the zelvo-peer
# binary, default build/release/zelvo-peer), BT_LOOPBACK (bt-loopback.sh),
# BT_TIMEOUT (seconds per try, default 900), ZV_BENCH_PAIRS (the pairs to run,
# e.g. "zvpkg:zvpkg ltt:ltt"; default every pair), ZV_BENCH_TR_SIZE (the
# transmission pairs' size, default 256M; 0 leaves them out; with
# ZV_BENCH_PAIRS they run only when named, as transmission:cmd and so on;
# ZV_BENCH_PAIRS=none runs no pair), ZV_BENCH_MANY (NxS cases, e.g.
# "200x1M 1000x1M"), ZV_BENCH_ROUNDS (rounds of each many case, default 1).
set -u -o pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PEER=${ZV_PEER:-$ROOT/build/release/zelvo-peer}
LOOP=${BT_LOOPBACK:-$ROOT/../shared/interop/bt-loopback.sh}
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
# The engine's seed announces again every second (SIGUSR1) while the leecher
# runs, whoever the leecher is, as bt-loopback's libtorrent seed does until it
# has a peer (lt_peer.py --reannounce 1): each seed then learns the new
# leecher from the tracker and may dial it. transmission never dials a
# loopback peer, so it is reached only this way; aria2 dials encrypted first,
# and a seed that dials it is taken at aria2's next tick, where its plain
# redial to a seed that refused the encrypted one comes a tick later.
seed_poke_cmd() {
    local now; now=$(date +%s)
    [ "${POKED:-0}" != "$now" ] || return 0
    POKED=$now
    kill -USR1 "$SEED_PID" 2>/dev/null || true
}
leech_start_zvpkg() {
    ZV_PEER_TRACKER=$TRACKER $TIMEV "$ZV_PEER_BIN" get "$WORK/p.zelvo" "$2" "$3" >"$WORK/leech.log" 2>&1 & LEECH_PID=$!
}
# transmission-daemon 3.00 as the leecher (trd), driven over its RPC: its
# settings in the run's work folder, RPC and peers on 127.0.0.1 only, no
# blocklist, DHT, LPD, PEX, uTP or port mapping, so that nothing leaves the
# loopback. Like transmission-cli it never dials a loopback peer: the seed
# reaches it through its announces (seed_poke_*). Done when the daemon runs
# its done script; then stopped by pid, before bt-loopback checks the bytes.
trd_rpc() { transmission-remote "127.0.0.1:$TRD_RPC" "$@"; }
leech_start_trd() {
    local d=$WORK/trd i
    mkdir -p "$d"
    TRD_RPC=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$d/settings.json" <<SETTINGS
{ "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
  "port-forwarding-enabled": false, "blocklist-enabled": false, "encryption": 0,
  "speed-limit-down-enabled": false, "speed-limit-up-enabled": false, "alt-speed-enabled": false,
  "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": $3,
  "peer-port-random-on-start": false, "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false,
  "rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": $TRD_RPC,
  "rpc-authentication-required": false, "rpc-whitelist-enabled": true, "rpc-whitelist": "127.0.0.1",
  "watch-dir-enabled": false, "incomplete-dir-enabled": false, "rename-partial-files": false,
  "download-dir": "$2", "start-added-torrents": true, "message-level": 2,
  "script-torrent-done-enabled": true, "script-torrent-done-filename": "$d/done.sh" }
SETTINGS
    printf '#!/bin/sh\ntouch "%s/DONE"\n' "$d" >"$d/done.sh"; chmod +x "$d/done.sh"
    $TIMEV transmission-daemon -f -g "$d" >"$WORK/leech.log" 2>&1 & LEECH_PID=$!
    # Its RPC answers once the session stands; the torrent is added then.
    for i in $(seq 1 600); do
        trd_rpc -l >/dev/null 2>&1 && break
        kill -0 "$LEECH_PID" 2>/dev/null || return 1
        sleep 0.05
    done
    trd_rpc -a "$1" >>"$WORK/leech.log" 2>&1
}
leech_done_trd() { [ -e "$WORK/trd/DONE" ] || ! kill -0 "$LEECH_PID" 2>/dev/null; }
leech_stop_trd() {   # the daemon itself, child of /usr/bin/time
    local c; c=$(ps -o pid= --ppid "$LEECH_PID" | tr -d ' '); [ -n "$c" ] && kill -TERM "$c" 2>/dev/null; }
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
    [ "$pair" != none ] || continue
    run "$pair" "$SIZE" "${pair%%:*}" "${pair##*:}"
done
if [ -n "$LARGE" ]; then
    run large "$LARGE" zvpkg zvpkg
    run large:ltt "$LARGE" ltt ltt
fi
if [ "$TR_SIZE" != 0 ]; then
    for pair in transmission:cmd transmission:lt cmd:transmission lt:transmission cmd:trd lt:trd; do
        run "$pair" "$TR_SIZE" "${pair%%:*}" "${pair##*:}"
    done
fi

# ---- many transfers between two processes ----
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
MANY_ROWS=()
# One round: kind (engine|lt), count, size. Appends a table row.
many_round() {
    local kind=$1 n=$2 size=$3 w tport sport lport ok
    w=$(mktemp -d "${TMPDIR:-/tmp}/zv-many.XXXXXX")
    mkdir -p "$w/seed" "$w/leech" "$w/t" "$w/ot"
    local bytes; bytes=$(numfmt --from=iec "$size")
    openssl enc -aes-128-ctr -nosalt -pass pass:zvmany -pbkdf2 </dev/zero 2>/dev/null | head -c $((n * bytes)) |
        split -b "$bytes" -d -a 5 - "$w/seed/f"
    tport=$(freeport)
    for f in "$w"/seed/f*; do
        mktorrent -l 18 -a "http://127.0.0.1:$tport/announce" -o "$w/t/${f##*/}.torrent" "$f" >/dev/null
        echo "$w/t/${f##*/}.torrent"
    done >"$w/list"
    /usr/bin/python3 -c 'import sys, libtorrent as lt
for p in open(sys.argv[1]):
    print(str(lt.torrent_info(p.strip()).info_hash()))' "$w/list" >"$w/ot/whitelist.txt"
    opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$w/ot" -w /whitelist.txt >"$w/ot.log" 2>&1 &
    local tpid=$!
    sport=$(freeport); lport=$(freeport)
    local seedcmd leechcmd
    if [ "$kind" = engine ]; then
        # The engines' records in the work directory: the tool would otherwise
        # remove its own temporary ones (a thousand records) inside the timing,
        # which an engine that stops does not do.
        seedcmd=(env ZV_PEER_STATE="$w/seed-state" "$PEER" seed "@$w/list" "$w/seed" "$sport")
        leechcmd=(env ZV_PEER_STATE="$w/leech-state" "$PEER" get "@$w/list" "$w/leech" "$lport")
    else
        seedcmd=(/usr/bin/python3 "$ROOT/bench/lt_many.py" seed "$w/list" "$w/seed" "$sport")
        leechcmd=(/usr/bin/python3 "$ROOT/bench/lt_many.py" leech "$w/list" "$w/leech" "$lport" --timeout "$BT_TIMEOUT")
    fi
    "${seedcmd[@]}" >"$w/seed.log" 2>&1 &
    local spid=$!
    # Serving once it says so (the engine checks every file first).
    local i
    for i in $(seq 1 6000); do grep -q '^seeding' "$w/seed.log" && break; kill -0 $spid 2>/dev/null || break; sleep 0.1; done
    local t0 t1 rc
    t0=$(date +%s.%N)
    /usr/bin/time -f '%U %S %M' -o "$w/leech.time" timeout "$BT_TIMEOUT" "${leechcmd[@]}" >"$w/leech.log" 2>&1
    rc=$?
    t1=$(date +%s.%N)
    local srss; srss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' /proc/$spid/status 2>/dev/null)
    kill $spid $tpid 2>/dev/null; wait $spid $tpid 2>/dev/null
    ok=no
    [ $rc = 0 ] && (cd "$w/seed" && sha1sum f*) | (cd "$w/leech" && sha1sum -c --quiet >/dev/null 2>&1) && ok=yes
    [ $ok = yes ] || { RC=1; echo "many $kind ${n}x$size failed (rc $rc):" >&2; tail -5 "$w/leech.log" >&2; }
    # time writes "Command exited with non-zero status N" first on a failure.
    local u s m; read -r u s m < <(tail -1 "$w/leech.time") || true
    MANY_ROWS+=("| ${n}x$size | $kind | $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') |"\
" $(awk -v u="${u:-0}" -v s="${s:-0}" 'BEGIN { printf "%.2f", u + s }') | $(mib "${m:-0}") | $(mib "${srss:-0}") | $ok |")
    echo "MANY ${n}x$size $kind rc=$rc ok=$ok $(tail -1 "$w/leech.log")"
    rm -rf "$w"
}
if [ -n "${ZV_BENCH_MANY:-}" ]; then
    for spec in $ZV_BENCH_MANY; do
        for r in $(seq 1 "${ZV_BENCH_ROUNDS:-1}"); do
            # Alternating, so that neither side always meets the machine's load first.
            if [ $((r % 2)) = 1 ]; then many_round engine "${spec%%x*}" "${spec##*x}"; many_round lt "${spec%%x*}" "${spec##*x}"
            else many_round lt "${spec%%x*}" "${spec##*x}"; many_round engine "${spec%%x*}" "${spec##*x}"; fi
        done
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
        cmd:trd) echo "transmission-daemon <- engine";; lt:trd) echo "transmission-daemon <- libtorrent";;
        ltt:trd) echo "transmission-daemon <- libtorrent (tuned)";; lt:aria2) echo "aria2 <- libtorrent";;
        ltt:aria2) echo "aria2 <- libtorrent (tuned)";; transmission:aria2) echo "aria2 <- transmission";;
    esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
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
# Each leecher that the engine seeded to, beside every other seeder to it
# that ran: the engine's time against the fastest of those.
for client in aria2 transmission trd; do
    [ -n "${EL[cmd:$client]:-}" ] || continue
    best=
    for key in "${!EL[@]}"; do
        [ "${key##*:}" = "$client" ] && [ "${key%%:*}" != cmd ] && [ "${key%%:*}" != zvpkg ] || continue
        [ -n "$best" ] && awk -v a="${EL[$key]}" -v b="${EL[$best]}" 'BEGIN { exit !(a >= b) }' || best=$key
    done
    echo
    echo "| seeders -> $client | wall s | leecher CPU s | seeder CPU s | leecher RSS MiB | seeder RSS MiB |"
    echo "|---|---|---|---|---|---|"
    for key in $(printf '%s\n' "${!EL[@]}" | grep ":$client\$" | sort); do
        echo "| $(name "$key") | ${EL[$key]} | ${LCPU[$key]} | ${SCPU[$key]} | $(mib "${LRSS[$key]}") | $(mib "${SRSS[$key]}") |"
    done
    echo
    if [ -n "$best" ]; then
        echo "RATIO $client<-engine / $client<-fastest other ($best): time $(ratio "${EL[cmd:$client]}" "${EL[$best]}")"
    else
        echo "RATIO $client<-engine: no other seeder to it ran"
    fi
done
if [ ${#MANY_ROWS[@]} -gt 0 ]; then
    echo
    echo "| transfers x size | side | wall s | leecher CPU s | leecher RSS MiB | seeder RSS MiB | every byte |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${MANY_ROWS[@]}"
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
