#!/usr/bin/env bash
# Web pages against a running zelvod as a user's browser runs them: headless
# Chromium with its web security on, zelvod with the options a user gives
# (--site names the web site, here the pages served from 127.0.0.2; nothing
# lets pages fetch from loopback). zelvod signs in to the tests' stand-in
# service, which hands it opentracker; zelvo-peer seeds the package.
#
# The site's own page (http://127.0.0.2:P) holds a token a local program
# validated: it starts the package by JSONP, polls its status to "complete",
# reads its absolute file names and a key, and is refused the bytes of the
# stream and any answer outside JSONP (no CORS); the stream's bytes are the
# file's. A page of another origin (http://127.0.0.3:Q) with the same token,
# one without it and one that withholds its Referer are refused on every
# route that changes state or reads what the token guards, and the transfer
# is still there afterwards. Last the site's page shuts zelvod down and it
# exits 0. The verdicts are the answers the pages reported.
#   zelvod-stream-browser.sh path/to/zelvod path/to/zelvo-peer
# Chromium runs without its sandbox only when the tests run as root.
set -euo pipefail
zelvod=$1; peer=$2
browser=$(command -v chromium-headless-shell || true)
[ -n "$browser" ] || { echo "missing chromium-headless-shell"; exit 1; }
. "$(dirname "$0")/zelvod-swarm-setup.sh"
start_zelvod --site 127.0.0.2
Z="http://127.0.0.1:$zport"

# A local program's token: the disk token written where zelvod said.
curl -s "$Z/rest/getToken" >"$dir/tok"
net=$(jq -r .netToken "$dir/tok")
printf '%s' "$(jq -r .diskToken "$dir/tok")" >"$(jq -r .filePath "$dir/tok")"
[ "$(curl -s "$Z/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = true ] ||
    { echo "FAIL the token did not validate"; exit 1; }

# The two sites' servers, each on a loopback address of its own.
mkdir -p "$dir/site" "$dir/other"
cp "$pkg" "$dir/site/pkg.zelvo"
cp "$pkg" "$dir/other/pkg.zelvo"
serve() { # folder address: sets served to its port
    # Python's own HTTP server asks the resolver for its address's name when
    # it binds, and these addresses have none in the hosts file: this one
    # keeps the address as its name and asks nothing.
    (cd "$1" && exec /usr/bin/python3 -u -c '
import http.server, socketserver, sys
class Server(http.server.ThreadingHTTPServer):
    # A browser under load may open its connections in a burst.
    request_queue_size = 64
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
s = Server((sys.argv[1], 0), http.server.SimpleHTTPRequestHandler)
print("Serving HTTP on %s port %d (no name looked up)" % s.server_address[:2], flush=True)
s.serve_forever()
' "$2") >"$1.log" 2>&1 &
    pids+=($!)
    waitfor "$1.log" "Serving HTTP"
    served=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$1.log" | head -1)
}
serve "$dir/site" 127.0.0.2; siteport=$served
serve "$dir/other" 127.0.0.3; otherport=$served

# What every page has: JSONP calls that resolve with the answer (or
# "noscript" when the answer is no script, as a 404 is not), and one report
# of everything to its own server at the end.
cat >"$dir/common.js" <<JS
var Z = "$Z", W = location.origin, Q = new URLSearchParams(location.search), n = 0, res = {};
function call(path, params) {
  return new Promise(function (ok) {
    var cb = "cb" + (++n), q = "";
    window[cb] = function (r) { ok(r); };
    for (var k in params) q += "&" + k + "=" + encodeURIComponent(params[k]);
    var s = document.createElement("script");
    s.src = Z + path + "?jsonpCallback=" + cb + q;
    s.onerror = function () { ok("noscript"); };
    document.head.appendChild(s);
  });
}
function id(r) { return r && r.status ? r.status.statusId : r && r.statusId ? r.statusId : JSON.stringify(r); }
function read(url) {
  return fetch(url).then(function (r) { return r.arrayBuffer(); })
      .then(function (b) { return "read " + b.byteLength; }, function (e) { return "refused " + e.name; });
}
function report() { new Image().src = W + "/result/" + document.title + "?" + encodeURIComponent(JSON.stringify(res)); }
// A page that breaks says so at once, rather than leaving the test to wait.
window.addEventListener("error", function (e) { res.error = String(e.message); report(); });
window.addEventListener("unhandledrejection", function (e) { res.error = String(e.reason); report(); });
JS

# Each page carries its scripts: a page is one load from its site, then
# zelvod's answers and its report.
page() { # file title [head]: the page's own script from standard input
    printf '<!DOCTYPE html><html><head><title>%s</title>%s<script>%s</script></head><body><script>%s</script></body></html>\n' \
        "$2" "${3:-}" "$(cat "$dir/common.js")" "$(cat)" >"$1"
}
page "$dir/site/site.html" site <<'JS'
var net = Q.get("net"), tid = "";
function poll(k) {
  return call("/rest/transfer.status", {torrentId: tid}).then(function (r) {
    if (id(r) == 206 || k > 600) return id(r);
    return new Promise(function (ok) { setTimeout(ok, 100); }).then(function () { return poll(k + 1); });
  });
}
(async function () {
  res.keyNoToken = id(await call("/rest/getKeyValue", {key: "k"}));
  res.key = id(await call("/rest/getKeyValue", {key: "k", netToken: net}));
  res.setKey = id(await call("/rest/setKeyValue", {key: "k", value: "v", netToken: net}));
  var r = await call("/rest/transfer.start", {packageUrl: W + "/pkg.zelvo", type: "stream", netToken: net});
  res.start = id(r);
  tid = r && r.torrentId || "";
  res.torrentId = tid;
  if (tid) {
    res.status = await poll(0);
    res.files = await call("/rest/transfer.files", {torrentId: tid, names: "abs", netToken: net});
    res.info = await call("/rest/transfer.info", {torrentId: tid, netToken: net});
    res.readStream = await read(Z + "/stream/" + tid + "/movie.bin");
  }
  res.readVersion = await read(Z + "/rest/version");
  report();
})();
JS

page "$dir/site/bye.html" bye <<'JS'
(async function () {
  res.shutdown = id(await call("/rest/shutdown", {netToken: Q.get("net")}));
  report();
})();
JS

# Every route that changes state or reads what the token guards, as a page
# of another site calls it with the token (and without: "tokenless").
cat >"$dir/routes.js" <<'JS'
async function routes(net, tid) {
  var t = net ? {netToken: net} : {};
  function p(o) { var c = Object.assign({}, t); for (var k in o) c[k] = o[k]; return c; }
  res.getKey = id(await call("/rest/getKeyValue", p({key: "k"})));
  res.setKey = id(await call("/rest/setKeyValue", p({key: "k", value: "v"})));
  res.upgrade = id(await call("/rest/upgrade", p({})));
  res.subscribe = id(await call("/rest/subscription.subscribe", p({channelUrl: W + "/feed"})));
  res.unsubscribe = id(await call("/rest/subscription.unsubscribe", p({channelUrl: W + "/feed"})));
  res.leaveZone = id(await call("/rest/leaveZone", p({token: "t", zoneId: "5"})));
  res.startDest = id(await call("/rest/transfer.start", p({packageUrl: W + "/pkg.zelvo", destDir: "/tmp"})));
  res.startLoopback = id(await call("/rest/transfer.start", p({packageUrl: W + "/pkg.zelvo"})));
  res.filesAbs = id(await call("/rest/transfer.files", p({torrentId: tid, names: "abs"})));
  var info = await call("/rest/transfer.info", p({torrentId: tid}));
  res.infoGuarded = "key" in info || "httpURL" in info;
  res.infoName = info.description;
  res.cancelDelete = id(await call("/rest/transfer.cancel", p({torrentId: tid, "delete": "1"})));
  res.shutdown = id(await call("/rest/shutdown", p({})));
  res.statusAfter = id(await call("/rest/transfer.status", {torrentId: tid}));
  res.readStream = await read(Z + "/stream/" + tid + "/movie.bin");
  report();
}
JS
for kind in token tokenless noreferrer; do
    meta=""
    [ $kind = noreferrer ] && meta='<meta name="referrer" content="no-referrer">'
    { cat "$dir/routes.js"; printf 'routes(%s, Q.get("id"));\n' "$([ $kind = tokenless ] && echo '""' || echo 'Q.get("net")')"; } |
        page "$dir/other/$kind.html" $kind "$meta"
done

sandbox=""
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox"
# One browser per page, in a group of its own (its zygote, renderer and GPU
# helpers with it), stopped once the page reported; the report, URL-decoded.
visit() { # url log name
    : >"$dir/$3.report"
    setsid "$browser" $sandbox --disable-gpu --disable-background-networking --disable-component-update \
        --disable-sync --no-first-run --user-data-dir="$dir/chrome-$3" "$1" >"$dir/chrome-$3.out" 2>&1 &
    local g=$!
    pids+=($g)
    groups+=($g)
    waitfor "$2" "GET /result/$3?" 1200 || {
        echo "FAIL page $3 reported nothing; its browser said:"; tail -20 "$dir/chrome-$3.out"
        tail -20 "$dir/zelvod.err"; exit 1
    }
    kill -- -"$g" 2>/dev/null || true
    wait "$g" 2>/dev/null || true
    grep -o "GET /result/$3?[^ ]*" "$2" | tail -1 | sed "s/^GET \/result\/$3?//" |
        /usr/bin/python3 -c 'import sys,urllib.parse;print(urllib.parse.unquote(sys.stdin.read().strip()))' >"$dir/$3.report"
}
fail=0
expect() { # report jq-test what
    jq -e "$2" "$dir/$1.report" >/dev/null || { echo "FAIL $1: $3: $(cat "$dir/$1.report")"; fail=1; }
}

visit "http://127.0.0.2:$siteport/site.html?net=$net" "$dir/site.log" site
expect site '.keyNoToken == 902' "a key without the token"
expect site '.key == 200 and .setKey == 200' "the site's own page accepted"
expect site '.torrentId | length == 64' "no transfer started"
expect site '.status == 206' "the transfer did not complete"
expect site '(.files | length) == 1 and (.files[0] | startswith("/")) and (.files[0] | endswith("/movie.bin"))' \
    "absolute names for the site's page"
expect site '.info.description != null' "transfer info"
expect site '(.readStream | startswith("refused")) and (.readVersion | startswith("refused"))' \
    "a page of another origin than zelvod's reads no answer outside JSONP"
tid=$(jq -r .torrentId "$dir/site.report")
got=$(curl -s -m 30 "$Z/stream/$tid/movie.bin" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "FAIL the stream's bytes are not the file's: $got"; fail=1; }

refused='.getKey == 902 and .setKey == 902 and .upgrade == 902 and .subscribe == 902 and .unsubscribe == 902
         and .leaveZone == 902 and .startDest == 902 and .startLoopback == 902 and .filesAbs == 902
         and .cancelDelete == 902 and .shutdown == 902'
for kind in token tokenless noreferrer; do
    visit "http://127.0.0.3:$otherport/$kind.html?net=$net&id=$tid" "$dir/other.log" "$kind"
    expect $kind "$refused" "another site's page was not refused everywhere"
    expect $kind '.infoGuarded == false and .infoName != null' "info without what the token guards"
    expect $kind '.statusAfter == 206 and (.readStream | startswith("refused"))' "the transfer after the refusals"
done
[ "$(curl -s "$Z/rest/subscription.status?channelUrl=$(jq -rn --arg u "http://127.0.0.3:$otherport/feed" '$u|@uri')" |
     jq -r .status.statusId)" = 602 ] || { echo "FAIL a foreign page subscribed"; fail=1; }
kill -0 "$zelvod_pid" || { echo "FAIL zelvod gone after the foreign pages"; fail=1; }

visit "http://127.0.0.2:$siteport/bye.html?net=$net" "$dir/site.log" bye
expect bye '.shutdown == 200' "the site's own page's shutdown"
rc=0
for _ in $(seq 1 100); do kill -0 "$zelvod_pid" 2>/dev/null || break; sleep 0.1; done
wait "$zelvod_pid" || rc=$?
[ "$rc" = 0 ] || { echo "FAIL zelvod exited $rc after the shutdown"; fail=1; }
[ $fail = 0 ] && echo "pages as a browser runs them: the site's accepted, every other refused; the stream's sha256 $want"
exit $fail
