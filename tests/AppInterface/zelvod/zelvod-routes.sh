#!/usr/bin/env bash
# The REST routes of a running zelvod, by curl: status, type and body per
# path and parameters (JSON through jq -e, XML through xmllint, JSONP run in
# node with its callback defined), a foreign Host refused, 200 requests on 16
# kept connections each answered with its own body, 200 pipelined requests on
# one connection answered in order, and the token flow to a shutdown whose
# answer arrives and after which zelvod exits 0.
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
check inZone         200 text/xml        "/rest/inZone?zoneId=12&format=xml" "xmllint --xpath '/InZone/inZone[.=\"no\"]' -"
check inZoneBad      200 text/javascript "/rest/inZone?zoneId=%0Ax" "jq -e '.inZone==\"no\"'"
check keyNoToken     200 text/javascript "/rest/getKeyValue?key=k" "jq -e '.status.statusId==902'"
check keyNoKey       404 text/plain      "/rest/getKeyValue" "$nf"
check shutdownDenied 200 text/javascript "/rest/shutdown" "jq -e '.status.statusStr==\"denied\"'"
check upgradeDenied  200 text/xml        "/rest/upgrade?format=xml" "xmllint --noout -"
check offline        200 text/javascript "/rest/transfer.status?torrentId=$(printf '0%.0s' {1..64})" "jq -e '.status.statusId==905'"
check transferBare   404 text/plain      "/rest/transfer." "$nf"
check unknown        404 text/plain      "/rest/nothing" "$nf"
# A NUL byte after a route's name makes it no route; bytes no token holds
# (NUL, 0xFF) are an unknown token; a percent sign without its two digits is
# no request.
check badByte        404 text/plain      "/rest/validateDiskToken%00?netToken=A" "$nf"
check badByteToken   200 text/javascript "/rest/validateDiskToken?netToken=%FF%00A" "jq -e '.validated==\"false\"'"
check badPercent     400 text/plain      "/rest/valid%ZZateDiskToken?netToken=A"
check noTokenValue   404 text/plain      "/rest/validateDiskToken" "$nf"
check statusPage     200 text/html       "/"
# A page without a validated token changes no subscription and leaves no
# zone; zone requests the facade refuses (no number, no service address)
# are answered, never held; open of an unknown transfer needs no login.
ev='-H Origin:https://evil.example'
check subscribeNoToken 200 text/javascript "/rest/subscription.subscribe?channelUrl=http://127.0.0.1:9/f" "jq -e '.status.statusId==902 and .channelUrl==\"http://127.0.0.1:9/f\"'"
check unsubscribeNoTok 200 text/javascript "/rest/subscription.unsubscribe?channelUrl=x" "jq -e '.status.statusId==902'"
check subscriptionStat 200 text/xml        "/rest/subscription.status?channelUrl=x&format=xml" "xmllint --xpath '/SubscribeStatus/status/statusId[.=602]' -"
check leaveZoneNoToken 200 text/javascript "/rest/leaveZone?token=t&zoneId=5" "jq -e '.status.statusStr==\"denied\"'"
check joinZoneBadId    200 text/javascript "/rest/joinZone?token=t&zoneId=x" "jq -e '.status.statusId==705'"
check joinZoneNoAddr   200 text/javascript "/rest/joinZone?token=t&zoneId=5" "jq -e '.status.statusId==999'"
check openUnknown      200 text/javascript "/rest/transfer.open?torrentId=$(printf '0%.0s' {1..64})" "jq -e '.status.statusId==901 and .procid==0'"
got=$(curl -s $ev "$base/rest/leaveZone?token=t&zoneId=5" | jq -r .status.statusId)
[ "$got" = 902 ] || { echo "FAIL foreign page left a zone: $got"; fail=1; }
# A page of another site naming itself as the host is refused.
got=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: evil.example:$port" "$base/rest/version")
[ "$got" = 403 ] || { echo "FAIL foreign host: $got"; fail=1; }
# Answers on kept connections, read one by one by their Content-Length.
cat >"$dir/zvhttp.py" <<'PY'
import socket
def request(port, path, close=False):
    return (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
            % (path.encode(), port, b"Connection: close\r\n" if close else b""))
class Conn:
    def __init__(self, port):
        self.port, self.s, self.buf = port, socket.create_connection(("127.0.0.1", port)), b""
    def send(self, data): self.s.sendall(data)
    def answer(self):
        """(head, body) of the next answer; None at the end of the stream."""
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(65536)
            if not d: return None
            self.buf += d
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
        while len(rest) < length:
            d = self.s.recv(65536)
            if not d: return None
            rest += d
        self.buf = rest[length:]
        return head, rest[:length]
    def get(self, path):
        self.send(request(self.port, path)); return self.answer()
PY
# 200 requests from 16 kept connections at once: each answer is its own
# request's, and every connection stays open for the next one.
python3 - "$port" "$dir" <<'PY' || fail=1
import sys, threading
sys.path.insert(0, sys.argv[2]); from zvhttp import *
port = int(sys.argv[1]); bad = []
def worker(k):
    c = Conn(port)
    for i in range(k, 200, 16):
        a = c.get("/rest/version?jsonpCallback=c%d" % i)
        if a is None or not a[1].startswith(b"/**/c%d(" % i) or b"Connection: keep-alive" not in a[0]: bad.append(i)
ts = [threading.Thread(target=worker, args=(k,)) for k in range(16)]
[t.start() for t in ts]; [t.join() for t in ts]
if bad: print("FAIL answers crossed or missing:", bad[:10]); sys.exit(1)
PY
# 200 pipelined requests in one write on one kept connection (the last one
# closes): 200 answers, in the order asked, then the end of the stream.
python3 - "$port" "$dir" <<'PY' || fail=1
import sys
sys.path.insert(0, sys.argv[2]); from zvhttp import *
port = int(sys.argv[1]); c = Conn(port)
paths = ["/rest/version?jsonpCallback=p%d" % i if i % 3 else "/rest/loginStatus?jsonpCallback=p%d" % i for i in range(200)]
c.send(b"".join(request(port, p, close=(i == 199)) for i, p in enumerate(paths)))
for i, p in enumerate(paths):
    a = c.answer()
    want = b"/**/p%d(" % i
    if a is None or not a[1].startswith(want) or ((b"loginStatus" in a[1]) != (i % 3 == 0)):
        print("FAIL pipelined answer %d: %r" % (i, a)); sys.exit(1)
if c.answer() is not None or c.s.recv(1) != b"": print("FAIL more after the last answer"); sys.exit(1)
PY
# 10,000 tokens asked for by pages that never validate them: memory stays
# flat (the unvalidated ones are capped), measured after the first 1,000.
python3 - "$port" "$pid" "$dir" <<'PY' || fail=1
import sys
sys.path.insert(0, sys.argv[3]); from zvhttp import *
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for l in open("/proc/%s/status" % pid):
        if l.startswith("VmRSS:"): return int(l.split()[1])
c = Conn(port)
def get():
    a = c.get("/rest/getToken")
    if a is None or b"diskToken" not in a[1]: print("FAIL getToken:", a); sys.exit(1)
for _ in range(1000): get()
before = rss()
for _ in range(9000): get()
after = rss()
if after - before > 2048: print("FAIL memory grew %d KiB over 9,000 tokens" % (after - before)); sys.exit(1)
PY
# Input past one request's limit: a 400 MiB request line without its end and
# 1,000 connections at once each sending a 100 KB head are refused each at
# once (400 and 431, then the end of the stream), zelvod's resident memory
# stays within 32 MiB of where it began, and /rest/version answers between
# and after them. An absolute-form target naming another host is refused
# like a foreign Host header.
python3 - "$port" "$pid" "$dir" <<'PY' || fail=1
import socket, sys, time, threading
sys.path.insert(0, sys.argv[3]); from zvhttp import *
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for l in open("/proc/%s/status" % pid):
        if l.startswith("VmRSS:"): return int(l.split()[1])
base = rss(); peak = [base]; done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], rss()); time.sleep(0.005)
sampler = threading.Thread(target=sample); sampler.start()
def refused(first, more):
    """Sends first, then up to more MiB until the server answers; the answer's status line.
    No time-out: the verdict is what the server did (an answer, the end or a reset)."""
    s = socket.create_connection(("127.0.0.1", port))
    got = b""
    def reader():
        nonlocal got
        try:
            while True:
                d = s.recv(65536)
                if not d: return
                got += d
        except OSError: return
    r = threading.Thread(target=reader); r.start()
    try:
        s.sendall(first)
        chunk = b"a" * (1 << 20)
        for _ in range(more):
            if got: break
            s.sendall(chunk)
    except OSError: pass
    r.join(); s.close()
    return got.split(b"\r\n", 1)[0]
bad = []
line = refused(b"GET /rest/version?x=", 400)
if not line.startswith(b"HTTP/1.1 400 "): bad.append(("request line", line))
heads = [None] * 1000
def head(i):
    heads[i] = refused(b"GET /rest/version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Pad: " % port + b"p" * 100000 + b"\r\n\r\n", 0)
ts = [threading.Thread(target=head, args=(i,)) for i in range(1000)]
[t.start() for t in ts]; [t.join() for t in ts]
wrong = [h for h in heads if not (h or b"").startswith(b"HTTP/1.1 431 ")]
if wrong: bad.append(("heads", len(wrong), wrong[:3]))
done.set(); sampler.join()
if peak[0] - base > 32 * 1024: bad.append(("memory grew KiB", peak[0] - base))
t0 = time.monotonic(); a = Conn(port).get("/rest/version"); ms = (time.monotonic() - t0) * 1000
if a is None or b"2.5.1.4" not in a[1]: bad.append(("version after", a))
print("input limits: peak %d KiB above %d KiB, /rest/version after in %.1f ms" % (peak[0] - base, base, ms))
c = Conn(port)
c.send(b"GET http://evil.example/rest/version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
a = c.answer()
if a is None or not a[0].startswith(b"HTTP/1.1 403 "): bad.append(("absolute form", a))
if bad: print("FAIL", bad); sys.exit(1)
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
got=$(curl -s -o /dev/null -w '%{http_code}' "$base/nosp?netToken=$net")
[ "$got" = 403 ] || { echo "FAIL nosp before validation: $got"; fail=1; }
printf '%s' "$disk" >"$file"
[ "$(curl -s "$base/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = true ] || { echo "FAIL validate"; fail=1; }
[ ! -e "$file" ] || { echo "FAIL file kept after match"; fail=1; }
check nospToken      200 text/html       "/nosp?netToken=$net"
check keyToken       200 text/javascript "/rest/getKeyValue?key=k&netToken=$net" "jq -e '.status.statusId==200 and .value==\"\"'"
# Another site's page with a validated token changes nothing and reads no
# key (no --site here: no page may); a local program with it may.
for route in "subscription.subscribe?channelUrl=http://127.0.0.1:9/f" "subscription.unsubscribe?channelUrl=x" \
             "leaveZone?token=t&zoneId=5" "setKeyValue?key=k&value=v" "getKeyValue?key=k"; do
    got=$(curl -s -H "Origin: https://evil.example" "$base/rest/$route&netToken=$net" | jq -r .status.statusId)
    [ "$got" = 902 ] || { echo "FAIL foreign page with a token: $route: $got"; fail=1; }
done
got=$(curl -s "$base/rest/leaveZone?token=t&zoneId=5&netToken=$net" | jq -r .status.statusId)
[ "$got" = 999 ] || { echo "FAIL local leaveZone with a token (no service address): $got"; fail=1; }
got=$(curl -s -H "Origin: https://evil.example" "$base/rest/shutdown?netToken=$net" | jq -r .status.statusId)
[ "$got" = 902 ] || { echo "FAIL foreign page shut down: $got"; fail=1; }
check shutdown       200 text/javascript "/rest/shutdown?netToken=$net" "jq -e '.status.statusId==200'"
rc=0; wait "$pid" || rc=$?
[ "$rc" = 0 ] || { echo "FAIL zelvod exit $rc"; cat "$dir/err" | tail -5; fail=1; }
[ $fail = 0 ] && echo "all routes as expected"
exit $fail
