#!/usr/bin/env bash
# Transfer starts of a running zelvod, by curl and python: a page without a
# token cannot have it fetch its own port, another loopback port or a file;
# a fetch from a server that trickles its answer ends at the fetch's
# time-out with the HTTP failure status; 1,000 live starts are each answered
# at once and leave zelvod's descriptor count where it was.
#   zelvod-starts.sh path/to/zelvod
set -euo pipefail
zelvod=$1
for tool in curl jq python3; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
dir=$(mktemp -d)
free() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
start_zelvod() { # name port args...
    local name=$1 port=$2; shift 2
    "$zelvod" --data "$dir/$name" --port "$port" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
    pids+=($!)
    eval "${name}_pid=$!"
    for _ in $(seq 1 200); do grep -q "status page" "$dir/$name.out" && return 0; sleep 0.05; done
    echo "zelvod $name did not start"; cat "$dir/$name.err"; exit 1
}
fail=0
# What a user who types `zelvod --help` reads: the options with their
# defaults, where the state lives and the status page's address.
help_rc=0
"$zelvod" --help >"$dir/help.out" 2>"$dir/help.err" || help_rc=$?
[ "$help_rc" = 0 ] || { echo "FAIL --help exited $help_rc"; fail=1; }
[ ! -s "$dir/help.err" ] || { echo "FAIL --help wrote to standard error"; fail=1; }
for want in "usage: zelvod" "--data DIR" "default ~/.zelvo" "zelvo.save" "--port PORT" "default 60513" \
            "http://127.0.0.1:PORT/" "--service URL" "--verbose" "--log-level LEVEL"; do
    grep -qF -- "$want" "$dir/help.out" || { echo "FAIL --help says nothing of '$want'"; fail=1; }
done
bad_rc=0
"$zelvod" --no-such-option >/dev/null 2>"$dir/bad.err" || bad_rc=$?
[ "$bad_rc" = 2 ] && grep -q "usage: zelvod" "$dir/bad.err" || { echo "FAIL an unknown option: $bad_rc"; fail=1; }
port=$(free)
# A port another program holds: zelvod says so and which option helps,
# instead of naming a status page that is not its own.
python3 - "$dir" "$zelvod" <<'PY' || fail=1
import socket, subprocess, sys
d, zelvod = sys.argv[1], sys.argv[2]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
held = s.getsockname()[1]
p = subprocess.run([zelvod, "--data", d + "/held", "--port", str(held)], capture_output=True, text=True, timeout=60)
if p.returncode != 1 or "status page" in p.stdout or "127.0.0.1:%d" % held not in p.stderr or "--port" not in p.stderr:
    print("FAIL a held port: exit %d, out %r, err %r" % (p.returncode, p.stdout[-200:], p.stderr[-300:])); sys.exit(1)
PY
start_zelvod plain "$port"
base="http://127.0.0.1:$port"
# The terminal gets zelvod's own lines; the engine's go to the log file.
if grep -v '^zelvod: ' "$dir/plain.out" | grep -q .; then
    echo "FAIL engine lines on the terminal:"; grep -v '^zelvod: ' "$dir/plain.out" | head -3; fail=1
fi
grep -q "Started Zelvo" "$dir/plain/zelvo.log" || { echo "FAIL the log file has no start line"; fail=1; }
enc() { python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$1"; }
refused() { # name path-with-packageUrl
    local got
    got=$(curl -s -m 20 "$base$2" | jq -r '.status.statusId' 2>/dev/null || true)
    [ "$got" = 902 ] || { echo "FAIL $1: $got"; fail=1; }
}
refused own-port   "/stream?packageUrl=$(enc "http://127.0.0.1:$port/rest/shutdown")"
refused this-port  "/downloadStream?packageUrl=$(enc "$base/rest/shutdown")"
refused localhost  "/stream?packageUrl=$(enc "http://localhost:$port/rest/version")"
refused private    "/stream?packageUrl=$(enc "http://10.1.2.3/p.zelvo")"
refused file       "/stream?packageUrl=$(enc "file:///etc/passwd")"
kill -0 "$plain_pid" || { echo "FAIL zelvod gone after the refusals"; fail=1; }

# A server that answers one byte a second for ever: the fetch gives up at
# its time-out (1.5 s here) and the page hears of the HTTP failure.
cat >"$dir/trickle.py" <<'PY'
import socket, sys, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.recv(4096); c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        while True: c.sendall(b"x"); time.sleep(1)
    except OSError: pass
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 "$dir/trickle.py" >"$dir/trickle.port" & pids+=($!)
for _ in $(seq 1 100); do [ -s "$dir/trickle.port" ] && break; sleep 0.05; done
tport=$(cat "$dir/trickle.port")
lport=$(free)
start_zelvod loop "$lport" --fetch-loopback --fetch-timeout-ms 1500
t0=$(date +%s.%N)
got=$(curl -s -m 25 "http://127.0.0.1:$lport/stream?packageUrl=$(enc "http://127.0.0.1:$tport/p.zelvo")" | jq -r '.status.statusId' || true)
t1=$(date +%s.%N)
[ "$got" = 903 ] || { echo "FAIL trickled fetch: $got"; fail=1; }
python3 -c "import sys; sys.exit(0 if $t1 - $t0 < 15 else 1)" || { echo "FAIL trickled fetch took $(python3 -c "print($t1-$t0)") s"; fail=1; }

# 1,000 live starts, 100 at a time, each on its own connection: every one is
# answered at once and the connections all close.
python3 - "$port" "$plain_pid" <<'PY' || fail=1
import socket, sys, threading
port, pid = int(sys.argv[1]), sys.argv[2]
import os
def fds(): return len(os.listdir("/proc/%s/fd" % pid))
before = fds(); bad = []
def one(i):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(20)
    s.sendall(b"GET /stream?live=1&liveTorrentId=%s&livePackageId=p%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
              % (b"%040X" % i, i, port))
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d: break
            data += d
    except socket.timeout:
        bad.append((i, "no answer")); return
    finally:
        s.close()
    if b" 200 " not in data.split(b"\r\n")[0] or b'"statusId": 200' not in data: bad.append((i, data[:120]))
for batch in range(10):
    ts = [threading.Thread(target=one, args=(batch * 100 + k,)) for k in range(100)]
    [t.start() for t in ts]; [t.join() for t in ts]
# zelvod closes its side once it has read each client's close: the last
# batch's may still be on their way out, so the count is read until it is
# back (or has stayed up for 20 s).
import time
deadline = time.monotonic() + 20
after = fds()
while after > before + 8 and time.monotonic() < deadline:
    time.sleep(0.05); after = fds()
if bad: print("FAIL live starts:", bad[:5]); sys.exit(1)
if after > before + 8: print("FAIL descriptors grew from %d to %d" % (before, after)); sys.exit(1)
PY
kill -0 "$plain_pid" || { echo "FAIL zelvod gone after the live starts"; fail=1; }
[ $fail = 0 ] && echo "all starts as expected"
exit $fail
