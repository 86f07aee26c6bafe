#!/usr/bin/env bash
# One person sends to another across two network namespaces joined by a
# veth pair, opentracker in the sender's: a 200 MiB package locked with a
# password ("Sésame 1&<") is seeded by the engine in one namespace and
# fetched by the engine in the other, and arrives byte for byte (sha256);
# a wrong password opens nothing. Two aria2c then move the same bytes
# between the same namespaces, and the times from the leecher's start to
# its last byte stand side by side:
#   "200 MiB across two namespaces: engine 0.41 s aria2c 4.46 s ratio 0.09"
# Last, zelvod receives the package in its namespace, signed in to the
# tests' service there, its data folder on a tmpfs half full that another
# program then fills: the transfer's status tells of the refused write, and
# once room is made the transfer finishes by itself, byte for byte.
#   two-namespaces.sh path/to/zelvo-peer [MiB]     (zelvod beside it, or $ZELVOD)
set -euo pipefail
peer=$1
zelvod=${ZELVOD:-$(dirname "$peer")/zelvod}
mib=${2:-200}
for tool in ip aria2c opentracker mktorrent openssl python3 sha256sum setsid; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }

tag=i78$$
sns=${tag}s
rns=${tag}r
dir=$(mktemp -d /tmp/${tag}XXXX)
chmod 755 "$dir"
pgids=()
cleanup() {
    for g in "${pgids[@]}"; do kill -CONT -- "-$g" 2>/dev/null || true; kill -TERM -- "-$g" 2>/dev/null || true; done
    for g in "${pgids[@]}"; do
        for _ in $(seq 1 50); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$g" 2>/dev/null || true
    done
    umount "$dir/disk" 2>/dev/null || true
    ip netns del "$sns" 2>/dev/null || true
    ip netns del "$rns" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

# Each in a process group of its own, stopped with the group.
bg() { # logfile namespace command...
    local log=$1 ns=$2; shift 2
    setsid ip netns exec "$ns" "$@" >"$log" 2>&1 &
    pgids+=($!)
}
waitfor() { # what file pattern [pid]
    local what=$1 file=$2 pattern=$3 pid=${4:-}
    for _ in $(seq 1 600); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.05
    done
    echo "FAIL $what: no '$pattern'"; tail -5 "$file"; exit 1
}

ip netns add "$sns"
ip netns add "$rns"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$sns"
ip link set "${tag}b" netns "$rns"
ip -n "$sns" addr add 10.78.0.1/24 dev "${tag}a"
ip -n "$rns" addr add 10.78.0.2/24 dev "${tag}b"
for ns in "$sns" "$rns"; do ip -n "$ns" link set lo up; done
ip -n "$sns" link set "${tag}a" up
ip -n "$rns" link set "${tag}b" up
ip netns exec "$rns" python3 - <<'PY' || { echo "FAIL the namespaces do not reach each other"; exit 1; }
import socket, time
for _ in range(100):
    try:
        socket.create_connection(("10.78.0.1", 9), 0.2)
    except ConnectionRefusedError:
        raise SystemExit(0)
    except OSError:
        time.sleep(0.05)
raise SystemExit(1)
PY

# The content, the package with its password, and a torrent of the same file.
mkdir -p "$dir/src/Big" "$dir/aseed" "$dir/zget" "$dir/aget" "$dir/ot"
# (openssl ends on the pipe head closes, which is no failure here)
{ openssl enc -aes-128-ctr -nosalt -pass pass:i78 -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c $((mib << 20)) >"$dir/src/Big/big.bin"
want=$(sha256sum <"$dir/src/Big/big.bin" | cut -d' ' -f1)
tracker=http://10.78.0.1:6969/announce
export ZV_PEER_PASSWORD='Sésame 1&<'
(cd "$dir/src/Big" && ZV_PEER_TRACKER=$tracker "$peer" package big.bin "$dir/big.zelvo") >"$dir/package.out"
zhash=$(awk '/^package /{print $2}' "$dir/package.out")
[ -n "$zhash" ] || { echo "FAIL no package"; cat "$dir/package.out"; exit 1; }
cp "$dir/src/Big/big.bin" "$dir/aseed/big.bin"
mktorrent -a "$tracker" -l 18 -o "$dir/big.torrent" "$dir/aseed/big.bin" >/dev/null
ahash=$(python3 - "$dir/big.torrent" <<'PY'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
def end(i):
    c = data[i:i+1]
    if c == b"i": return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i+1] != b"e": i = end(i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])
i = data.index(b"4:info") + 6
print(hashlib.sha1(data[i:end(i)]).hexdigest())
PY
)
printf '%s\n%s\n' "$zhash" "$ahash" >"$dir/ot/whitelist.txt"
chmod 644 "$dir/ot/whitelist.txt"
bg "$dir/ot.out" "$sns" opentracker -i 10.78.0.1 -p 6969 -P 6969 -d "$dir/ot" -w /whitelist.txt
seeded() { # hash: the tracker lists a seed of it
    ip netns exec "$sns" python3 - "$1" <<'PY'
import sys, urllib.parse, urllib.request
h = bytes.fromhex(sys.argv[1])
url = "http://10.78.0.1:6969/scrape?info_hash=" + urllib.parse.quote(h, safe="")
try:
    body = urllib.request.urlopen(url, timeout=2).read()
except OSError:
    raise SystemExit(1)
raise SystemExit(0 if b"8:completei0e" not in body and b"8:completei" in body else 1)
PY
}
waitseed() { # what hash
    for _ in $(seq 1 600); do seeded "$2" && return 0; sleep 0.05; done
    echo "FAIL $1: the tracker lists no seed"; exit 1
}
fail=0
now() { date +%s.%N; }

# The engine: seeded in one namespace, fetched in the other.
bg "$dir/zseed.out" "$sns" env ZV_PEER_BIND=10.78.0.1 "$peer" seed "$dir/big.zelvo" "$dir/src/Big" 7100
zseed=${pgids[-1]}
waitfor "the engine's seed" "$dir/zseed.out" "seeding $zhash"
waitseed "the engine's seed" "$zhash"
# A wrong password opens nothing and stores nothing.
rc=0
ip netns exec "$rns" env ZV_PEER_BIND=10.78.0.2 ZV_PEER_PASSWORD='Sesame 1&<' timeout 60 "$peer" get \
    "$dir/big.zelvo" "$dir/wrong" 7250 >"$dir/wrong.out" 2>&1 || rc=$?
if [ $rc = 0 ] || [ -s "$dir/wrong/big.bin" ]; then
    echo "FAIL a wrong password was taken: exit $rc"; tail -3 "$dir/wrong.out"; fail=1
fi
t0=$(now)
rc=0
ip netns exec "$rns" env ZV_PEER_BIND=10.78.0.2 timeout 240 "$peer" get "$dir/big.zelvo" "$dir/zget" 7200 \
    >"$dir/zget.out" 2>&1 || rc=$?
t1=$(now)
if [ $rc != 0 ] || ! grep -q "^done $zhash" "$dir/zget.out"; then
    echo "FAIL the engine's download: exit $rc"; tail -5 "$dir/zget.out"; fail=1
fi
got=$(sha256sum <"$dir/zget/big.bin" 2>/dev/null | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || { echo "FAIL the engine's copy differs ($got)"; fail=1; }

# Two aria2c between the same namespaces, the same bytes.
A="--enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
   --file-allocation=none --summary-interval=0 --disable-ipv6=true --console-log-level=warn"
bg "$dir/aseed.out" "$sns" aria2c $A --dir="$dir/aseed" --listen-port=7300 --check-integrity=true --seed-ratio=0.0 \
    "$dir/big.torrent"
waitseed "aria2c's seed" "$ahash"
t2=$(now)
rc=0
ip netns exec "$rns" timeout 240 aria2c $A --dir="$dir/aget" --listen-port=7400 --seed-time=0 "$dir/big.torrent" \
    >"$dir/aget.out" 2>&1 || rc=$?
t3=$(now)
[ $rc = 0 ] || { echo "FAIL aria2c's download: exit $rc"; tail -5 "$dir/aget.out"; fail=1; }
got=$(sha256sum <"$dir/aget/big.bin" 2>/dev/null | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || { echo "FAIL aria2c's copy differs"; fail=1; }

# zelvod receives it in its namespace, signed in to the tests' service (on
# that namespace's loopback), its data folder on a tmpfs half full: the
# disk fills, the transfer says so, and once room is made it finishes by
# itself with every byte in place.
svcdir=$(cd "$(dirname "$0")/../data/services" && pwd)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
bg "$dir/service.out" "$rns" /usr/bin/python3 "$svcdir/service.py" "$dir/cert.pem" "$dir/key.pem" "$dir/service.jsonl"
waitfor "the service" "$dir/service.out" "HTTPS "
sport=$(awk '$1=="HTTP" {print $2}' "$dir/service.out")
tlsport=$(awk '$1=="HTTPS" {print $2}' "$dir/service.out")
svcs="https://127.0.0.1:$tlsport"
rcurl() { ip netns exec "$rns" curl -s -m 10 "$@"; }
control() {
    rcurl -X POST --data-binary "$1" "http://127.0.0.1:$sport/control" | grep -q ok || { echo "control failed: $1"; exit 1; }
}
id64="000000000000000000000000$(echo "$zhash" | tr a-f A-F)"
items=""
for n in SessionStart SessionEnd SessionKeepAlive DStart ReqToken DComplete DInProgress; do
    items="$items<item xmlns=''><name>$n</name><address>$svcs/services/$n</address></item>"
done
control "{\"path\": \"/services/FindServices\", \"attempt\": \"*\", \"result\": \"FindServicesResult\", \"inner\": \"<Services>$items</Services>\"}"
control '{"path": "/services/SessionStart", "attempt": "*", "result": "SessionStartResult", "inner": "<sessionId>s</sessionId><userProfile><emails><item xmlns=\"\">u@example.com</item></emails><fullName>U Ser</fullName><userId>1</userId><userName>user</userName></userProfile>", "session": "s"}'
for n in DStart ReqToken; do
    control "{\"path\": \"/services/$n\", \"attempt\": \"*\", \"result\": \"${n}Result\", \"inner\": \"<torrentId>$id64</torrentId><tracker>$tracker</tracker><token>tk</token>\"}"
done
control "{\"path\": \"/services/DComplete\", \"attempt\": \"*\", \"result\": \"DCompleteResult\", \"inner\": \"<torrentId>$id64</torrentId>\"}"
mkdir -p "$dir/disk" "$dir/web"
mount -t tmpfs -o size=$((mib * 2 + 64))m "${tag}disk" "$dir/disk"
head -c $((mib << 20)) /dev/zero >"$dir/disk/half"
cp "$dir/big.zelvo" "$dir/web/big.zelvo"
bg "$dir/web.out" "$rns" /usr/bin/python3 -u -m http.server 8080 --bind 127.0.0.1 --directory "$dir/web"
waitfor "the package's web server" "$dir/web.out" "Serving HTTP"
printf 'user\npw\n' >"$dir/login"
bg "$dir/zelvod.out" "$rns" "$zelvod" --data "$dir/disk/data" --port 60513 --bind 10.78.0.2 --fetch-loopback \
    --service "$svcs/services/FindServices" --service-namespace "http://127.0.0.1/services/0.8.0" \
    --service-ca "$dir/cert.pem" --login-file "$dir/login"
waitfor "zelvod" "$dir/zelvod.out" "status page"
Z=http://127.0.0.1:60513
field() { python3 -c 'import json,sys
try: d=json.load(sys.stdin)
except Exception: sys.exit(0)
for k in sys.argv[1].split("."): d = d.get(k, {}) if isinstance(d, dict) else {}
print(d if d != {} else "")' "$1"; }
for _ in $(seq 1 200); do
    [ "$(rcurl "$Z/rest/loginStatus" | field loginStatus)" = LoggedIn ] && break
    sleep 0.1
done
enc() { python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$1"; }
# The seed is held while the disk fills: no byte can arrive before it is
# full, however fast the transfer would be.
kill -STOP -- "-$zseed"
rcurl "$Z/rest/transfer.start?packageUrl=$(enc http://127.0.0.1:8080/big.zelvo)&pwd=$(enc "$ZV_PEER_PASSWORD")" \
    >"$dir/start.json"
tid=$(field torrentId <"$dir/start.json")
[ -n "$tid" ] || { echo "FAIL zelvod did not start the package: $(cat "$dir/start.json")"; exit 1; }
# Another program takes what room is left, before the first piece lands.
cat /dev/zero >"$dir/disk/rest" 2>/dev/null || true
kill -CONT -- "-$zseed"
told=""
for _ in $(seq 1 600); do
    rcurl "$Z/rest/transfer.status?torrentId=$tid" | tr -d '\n\t' >"$dir/status.json"
    state=$(field status.statusStr <"$dir/status.json")
    [ "$state" = complete ] && break
    case "$state" in ""|active|downloading|waiting|paused|transferring) ;; *) told=$state; break ;; esac
    sleep 0.05
done
echo "full disk: $(cat "$dir/status.json")"
grep -q "a write to disk failed" "$dir/status.json" ||
    { echo "FAIL zelvod's full disk was not told: $(cat "$dir/status.json")"; fail=1; }
rm -f "$dir/disk/rest"
t5=$(now)
done=""
for _ in $(seq 1 1200); do
    rcurl "$Z/rest/transfer.status?torrentId=$tid" | tr -d '\n\t' >"$dir/status.json"
    [ "$(field status.statusStr <"$dir/status.json")" = complete ] && { done=1; break; }
    sleep 0.05
done
t6=$(now)
[ -n "$done" ] || { echo "FAIL zelvod did not finish once room was made: $(cat "$dir/status.json")"; fail=1; }
got=$(sha256sum <"$dir/disk/data/managed/big.bin" 2>/dev/null | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || { echo "FAIL zelvod's copy differs ($got)"; fail=1; }
python3 -c "print('zelvod: told \"$told\", whole %.2f s after room was made' % ($t6 - $t5))"

python3 -c "e=$t1-$t0; a=$t3-$t2; print('%d MiB across two namespaces: engine %.2f s aria2c %.2f s ratio %.2f' % ($mib, e, a, e / a))"
[ $fail = 0 ] && echo "the package arrived whole, beside aria2c"
exit $fail
