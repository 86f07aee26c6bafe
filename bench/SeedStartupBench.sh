#!/usr/bin/env bash
# A seeder's start-up over files already on disk without records (a user
# sharing many files, or an engine whose records were lost): N files of S
# bytes, each with a .torrent of its own, seeded by one zelvo-peer with
# ZV_PEER_TIMES. Each round prints the seconds from the first transfer's
# creation until every transfer takes links, and the processor seconds of
# the engine's core thread by then. Given several zelvo-peer programs, the
# rounds alternate between them, so that none meets the machine's load
# first each time; the records start empty in every round.
#   bench/SeedStartupBench.sh [NxS [ROUNDS]] PEER [PEER...]
set -u -o pipefail
spec=${1:-1000x1M}
rounds=${2:-3}
shift 2 || { echo "usage: $0 NxS ROUNDS PEER [PEER...]" >&2; exit 2; }
[ $# -ge 1 ] || { echo "usage: $0 NxS ROUNDS PEER [PEER...]" >&2; exit 2; }
for tool in mktorrent openssl numfmt split; do
    command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
n=${spec%%x*}
size=${spec##*x}
bytes=$(numfmt --from=iec "$size")
w=$(mktemp -d "${TMPDIR:-/tmp}/zv-seedstart.XXXXXX")
mkdir -p "$w/seed" "$w/t"
openssl enc -aes-128-ctr -nosalt -pass pass:zvseedstart -pbkdf2 </dev/zero 2>/dev/null | head -c $((n * bytes)) |
    split -b "$bytes" -d -a 5 - "$w/seed/f"
# No tracker answers there: the start-up does not wait for one.
for f in "$w"/seed/f*; do
    mktorrent -l 18 -a "http://127.0.0.1:9/announce" -o "$w/t/${f##*/}.torrent" "$f" >/dev/null
    echo "$w/t/${f##*/}.torrent"
done >"$w/list"
freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0
for r in $(seq 1 "$rounds"); do
    for peer in "$@"; do
        rm -rf "$w/state" "$w/out" "$w/err"
        ZV_PEER_TIMES=1 ZV_PEER_STATE="$w/state" "$peer" seed "@$w/list" "$w/seed" "$(freeport)" >"$w/out" 2>"$w/err" &
        pid=$!
        line=
        for _ in $(seq 1 6000); do
            line=$(grep -m1 '^startup ' "$w/out" 2>/dev/null) && break
            kill -0 $pid 2>/dev/null || break
            sleep 0.05
        done
        kill $pid 2>/dev/null; wait $pid 2>/dev/null
        if [ -z "$line" ]; then
            echo "FAILED round $r $peer: $(tail -2 "$w/err")" >&2
            rc=1
            continue
        fi
        echo "ROUND $r ${spec} $peer $line"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$w"
exit $rc
