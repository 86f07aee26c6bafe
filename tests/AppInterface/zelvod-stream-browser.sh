#!/usr/bin/env bash
# A web page streams a package through zelvod, end to end on 127.0.0.1:
# headless Chromium loads a page from a python http.server; the page starts
# the package by JSONP ("/rest/transfer.start" with its package URL on that
# server), polls "/stream" of the transfer until it answers 206 and reports
# the SHA-256 of the bytes it read back to the server. zelvod signs in to the
# tests' stand-in service, which hands it opentracker; zelvo-peer seeds the
# package. The verdict is the digest the page reported against the file's.
#   zelvod-stream-browser.sh path/to/zelvod path/to/zelvo-peer
# Chromium runs without its sandbox when the tests run as root.
set -euo pipefail
zelvod=$1; peer=$2
for tool in chromium-headless-shell curl jq openssl opentracker sha256sum /usr/bin/python3; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
dir=$(mktemp -d)
chmod 755 "$dir"
free() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
groups=()
cleanup() {
    # The browser's helpers (zygote, renderer, GPU) are its group's.
    for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "${ZV_KEEP:-}" ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
waitfor() { # file pattern [tries of 0.1 s]
    for _ in $(seq 1 "${3:-200}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1"; tail -5 "$1" 2>/dev/null || true; return 1
}

# The service stand-in, over a certificate of its own.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
/usr/bin/python3 "$(dirname "$0")/../data/services/service.py" "$dir/cert.pem" "$dir/key.pem" "$dir/service.jsonl" \
    >"$dir/service.out" 2>&1 &
pids+=($!)
waitfor "$dir/service.out" "HTTPS "
sport=$(awk '$1=="HTTP" {print $2}' "$dir/service.out")
tlsport=$(awk '$1=="HTTPS" {print $2}' "$dir/service.out")
svc="http://127.0.0.1:$sport"
# The credentials go over TLS only.
svcs="https://127.0.0.1:$tlsport"
control() { curl -s -m 10 -X POST --data-binary "$1" "$svc/control" | grep -q ok || { echo "control failed: $1"; exit 1; }; }

# The package: 3 MB of random bytes in one file, announced to opentracker.
mkdir -p "$dir/src" "$dir/web" "$dir/ot"
chmod 755 "$dir/ot"
head -c 3000000 /dev/urandom >"$dir/src/movie.bin"
want=$(sha256sum "$dir/src/movie.bin" | cut -d' ' -f1)
otport=$(free)
tracker="http://127.0.0.1:$otport/announce"
ZV_PEER_TRACKER=$tracker "$peer" package "$dir/src/movie.bin" "$dir/web/pkg.zelvo" >"$dir/package.out"
hash=$(awk '$1=="package" {print $2}' "$dir/package.out")
[ ${#hash} = 40 ] || { echo "no package hash: $(cat "$dir/package.out")"; exit 1; }
echo "$hash" | tr A-F a-f >"$dir/ot/whitelist.txt"
chmod 644 "$dir/ot/whitelist.txt"
opentracker -i 127.0.0.1 -p "$otport" -P "$otport" -d "$dir/ot" -w /whitelist.txt >"$dir/ot.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -s -m 1 "http://127.0.0.1:$otport/scrape" >/dev/null 2>&1 && break; sleep 0.1; done
ZV_PEER_TRACKER=$tracker "$peer" seed "$dir/web/pkg.zelvo" "$dir/src" "$(free)" >"$dir/seed.out" 2>&1 &
pids+=($!)
waitfor "$dir/seed.out" "^seeding "

# What the service answers: its addresses, a session, and for the download
# start the tracker and a token.
id64="000000000000000000000000$(echo "$hash" | tr a-f A-F)"
items=""
for n in SessionStart SessionEnd SessionKeepAlive DStart ReqToken DComplete DInProgress; do
    items="$items<item xmlns=''><name>$n</name><address>$svcs/services/$n</address></item>"
done
control "{\"path\": \"/services/FindServices\", \"attempt\": \"*\", \"result\": \"FindServicesResult\", \"inner\": \"<Services>$items</Services>\"}"
control '{"path": "/services/SessionStart", "attempt": "*", "result": "SessionStartResult", "inner": "<sessionId>s</sessionId><userProfile><emails><item xmlns=\"\">u@example.com</item></emails><fullName>U Ser</fullName><userId>1</userId><userName>user</userName></userProfile>", "session": "s"}'
control "{\"path\": \"/services/DStart\", \"attempt\": \"*\", \"result\": \"DStartResult\", \"inner\": \"<torrentId>$id64</torrentId><tracker>$tracker</tracker><token>tk</token>\"}"

zport=$(free)
printf 'user\npw\n' >"$dir/login"
"$zelvod" --data "$dir/data" --port "$zport" --fetch-loopback --service "$svcs/services/FindServices" \
    --service-namespace "http://127.0.0.1/services/0.8.0" --service-ca "$dir/cert.pem" --login-file "$dir/login" \
    >"$dir/zelvod.out" 2>"$dir/zelvod.err" &
pids+=($!)
waitfor "$dir/zelvod.out" "status page"
for _ in $(seq 1 200); do
    [ "$(curl -s -m 2 "http://127.0.0.1:$zport/rest/loginStatus" | jq -r .loginStatus)" = LoggedIn ] && break
    sleep 0.1
done
[ "$(curl -s -m 2 "http://127.0.0.1:$zport/rest/loginStatus" | jq -r .loginStatus)" = LoggedIn ] ||
    { echo "zelvod did not sign in"; grep -i "session\|ssl\|cert\|login\|verif" "$dir/data/zelvo.log" | tail -20; exit 1; }

# The page and its server (on a port of the system's choosing, read back).
(cd "$dir/web" && exec /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1) >"$dir/web.log" 2>&1 &
pids+=($!)
waitfor "$dir/web.log" "Serving HTTP"
wport=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$dir/web.log" | head -1)
cat >"$dir/web/page.html" <<HTML
<!DOCTYPE html><html><head><title>stream</title></head><body><script>
var Z = "http://127.0.0.1:$zport", W = location.origin;
function report(t) { new Image().src = W + "/result?" + t; }
function poll(id, n) {
  var again = function (why) { if (n < 900) setTimeout(function () { poll(id, n + 1); }, 200); else report("error=" + why); };
  fetch(Z + "/stream/" + id + "/movie.bin", {headers: {Range: "bytes=0-"}}).then(function (r) {
    if (r.status != 206) { again("status" + r.status); return null; }
    return r.arrayBuffer();
  }).then(function (b) {
    if (!b) return;
    return crypto.subtle.digest("SHA-256", b).then(function (d) {
      var hex = Array.prototype.map.call(new Uint8Array(d), function (x) { return (x < 16 ? "0" : "") + x.toString(16); }).join("");
      report("sha=" + hex + "&bytes=" + b.byteLength);
    });
  }).catch(function (e) { again(encodeURIComponent(String(e))); });
}
function started(r) {
  if (!r || !r.torrentId) { report("error=" + encodeURIComponent(JSON.stringify(r))); return; }
  poll(r.torrentId, 0);
}
var s = document.createElement("script");
s.src = Z + "/rest/transfer.start?jsonpCallback=started&packageUrl=" + encodeURIComponent(W + "/pkg.zelvo");
document.head.appendChild(s);
</script></body></html>
HTML
sandbox=""
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox"
setsid chromium-headless-shell $sandbox --disable-gpu --disable-web-security --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$dir/chrome" \
    --no-first-run "http://127.0.0.1:$wport/page.html" >"$dir/chrome.out" 2>&1 &
pids+=($!)
groups+=($!)
waitfor "$dir/web.log" "GET /result?" 1200 || { tail -20 "$dir/zelvod.err"; exit 1; }
line=$(grep -o "GET /result?[^ ]*" "$dir/web.log" | head -1)
got=$(echo "$line" | sed -n 's/.*sha=\([0-9a-f]*\).*/\1/p')
if [ "$got" != "$want" ]; then
    echo "FAIL the page read other bytes: $line (want sha $want)"
    exit 1
fi
echo "the page read the package's file whole: sha256 $got"
