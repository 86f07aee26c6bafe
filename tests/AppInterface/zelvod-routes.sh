#!/usr/bin/env bash
# The REST routes of a running zelvod, by curl: status, type and body per
# path and parameters (JSON through jq -e, XML through xmllint, JSONP run in
# node with its callback defined), a foreign Host refused, 200 concurrent
# requests each answered with its own body, and the token flow to a shutdown whose answer
# arrives and after which zelvod exits 0.
#   zelvod-routes.sh path/to/zelvod
# Under AddressSanitizer zelvod runs without the quarantine, which keeps
# freed memory that the flat-memory check would see as growth.
set -euo pipefail
zelvod=$1
for tool in curl jq xmllint node python3; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
dir=$(mktemp -d)
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0:thread_local_quarantine_size_kb=0" \
    "$zelvod" --data "$dir/data" --port "$port" >"$dir/out" 2>"$dir/err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
# Ready once it printed its address (it prints after the server listens).
for _ in $(seq 1 200); do grep -q "status page" "$dir/out" && break; kill -0 $pid || { cat "$dir/err"; exit 1; }; sleep 0.05; done
grep -q "status page http://127.0.0.1:$port/" "$dir/out"
base="http://127.0.0.1:$port"
fail=0
check() { # name expected-status expected-type url [body-check]
    local name=$1 st=$2 ty=$3 url=$4 chk=${5:-}
    local got
    got=$(curl -s -o "$dir/body" -w '%{http_code} %{content_type}' "$base$url")
    if [ "$got" != "$st $ty" ]; then echo "FAIL $name: $got"; fail=1; return; fi
    if [ -n "$chk" ] && ! eval "$chk" <"$dir/body" >/dev/null 2>&1; then echo "FAIL $name: body $(head -c 300 "$dir/body")"; fail=1; fi
}
nf='[ "$(cat)" = "ZVAppRestRequestMsg: URL not handled" ]'
check version        200 text/javascript "/rest/version" "jq -e '.version==\"2.5.1.4\" and .upgradeAvailable==false'"
check version-xml    200 text/xml        "/rest/version?format=xml" "xmllint --noout -"
check version-XML    200 text/javascript "/rest/version?format=XML" "jq -e .buildId"
check jsonp          200 text/javascript "/rest/version?jsonpCallback=cb" "node -e 'let s=require(\"fs\").readFileSync(0,\"utf8\");if(!s.startsWith(\"/**/cb(\")||!s.endsWith(\"\\n);\\n\"))process.exit(1);let v;function cb(x){v=x};eval(s);if(v.version!==\"2.5.1.4\")process.exit(1)'"
curl -s -D - -o /dev/null "$base/rest/version?jsonpCallback=cb" | grep -qi '^X-Content-Type-Options: nosniff' || { echo "FAIL nosniff"; fail=1; }
check jsonp-bad      200 text/javascript "/rest/version?jsonpCallback=alert(1)" "jq -e .version"
check login          200 text/javascript "/rest/loginStatus" "jq -e '.loginStatus==\"LoggedOut\"'"
check listTorrents   200 text/javascript "/rest/listTorrents" "jq -e '.statusId==902'"
check getNode        200 text/xml        "/rest/getNode?format=xml" "xmllint --noout -"
check keyNoToken     200 text/javascript "/rest/getKeyValue?key=k" "jq -e '.status.statusId==902'"
check keyNoKey       404 text/plain      "/rest/getKeyValue" "$nf"
check shutdownDenied 200 text/javascript "/rest/shutdown" "jq -e '.status.statusStr==\"denied\"'"
check upgradeDenied  200 text/xml        "/rest/upgrade?format=xml" "xmllint --noout -"
check offline        200 text/javascript "/rest/transfer.status?torrentId=$(printf '0%.0s' {1..64})" "jq -e '.status.statusId==905'"
check transferBare   404 text/plain      "/rest/transfer." "$nf"
check unknown        404 text/plain      "/rest/nothing" "$nf"
check badByte        404 text/plain      "/rest/validateDiskToken" "$nf"
check statusPage     200 text/html       "/"
# A page of another site naming itself as the host is refused.
got=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: evil.example:$port" "$base/rest/version")
[ "$got" = 403 ] || { echo "FAIL foreign host: $got"; fail=1; }
# 200 requests from 16 connections at once: each answer is its own request's.
# (The engine's server closes a connection after each non-stream answer,
# so requests cannot be pipelined on one connection.)
python3 - "$port" <<'PY' || fail=1
import socket, sys, threading
port = int(sys.argv[1]); bad = []
def one(i):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /rest/version?jsonpCallback=c%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (i, port))
    buf = b""
    while True:
        d = s.recv(65536)
        if not d: break
        buf += d
    if b"\r\n\r\n/**/c%d(" % i not in buf: bad.append(i)
def worker(k):
    for i in range(k, 200, 16): one(i)
ts = [threading.Thread(target=worker, args=(k,)) for k in range(16)]
[t.start() for t in ts]; [t.join() for t in ts]
if bad: print("FAIL answers crossed or missing:", bad[:10]); sys.exit(1)
PY
# 10,000 tokens asked for by pages that never validate them: memory stays
# flat (the unvalidated ones are capped), measured after the first 1,000.
python3 - "$port" "$pid" <<'PY' || fail=1
import socket, sys
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for l in open("/proc/%s/status" % pid):
        if l.startswith("VmRSS:"): return int(l.split()[1])
def get():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /rest/getToken HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    buf = b""
    while True:
        d = s.recv(65536)
        if not d: break
        buf += d
    if b"diskToken" not in buf: print("FAIL getToken:", buf[:200]); sys.exit(1)
for _ in range(1000): get()
before = rss()
for _ in range(9000): get()
after = rss()
if after - before > 2048: print("FAIL memory grew %d KiB over 9,000 tokens" % (after - before)); sys.exit(1)
PY
# The token flow: the disk token into the named file, validated, shutdown.
curl -s "$base/rest/getToken" >"$dir/tok"
file=$(jq -r .filePath "$dir/tok"); net=$(jq -r .netToken "$dir/tok"); disk=$(jq -r .diskToken "$dir/tok")
[ ! -e "$file" ] || { echo "FAIL token file exists before"; fail=1; }
printf '%s' "$disk" | tr A-F a-f >"$file"
[ "$(curl -s "$base/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = false ] || { echo "FAIL lower case"; fail=1; }
[ ! -e "$file" ] || { echo "FAIL file kept"; fail=1; }
ln -s "$dir/out" "$file"
[ "$(curl -s "$base/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = false ] || { echo "FAIL symlink"; fail=1; }
[ ! -L "$file" ] && [ -e "$dir/out" ] || { echo "FAIL symlink kept or target gone"; fail=1; }
printf '%s' "$disk" >"$file"
[ "$(curl -s "$base/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = true ] || { echo "FAIL validate"; fail=1; }
[ ! -e "$file" ] || { echo "FAIL file kept after match"; fail=1; }
check keyToken       200 text/javascript "/rest/getKeyValue?key=k&netToken=$net" "jq -e '.status.statusId==200 and .value==\"\"'"
got=$(curl -s -H "Origin: https://evil.example" "$base/rest/shutdown?netToken=$net" | jq -r .status.statusId)
[ "$got" = 902 ] || { echo "FAIL foreign page shut down: $got"; fail=1; }
check shutdown       200 text/javascript "/rest/shutdown?netToken=$net" "jq -e '.status.statusId==200'"
rc=0; wait "$pid" || rc=$?
[ "$rc" = 0 ] || { echo "FAIL zelvod exit $rc"; cat "$dir/err" | tail -5; fail=1; }
[ $fail = 0 ] && echo "all routes as expected"
exit $fail
