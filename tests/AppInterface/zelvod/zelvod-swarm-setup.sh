# Sourced by the tests that run a signed-in zelvod against a real swarm:
# the tests' stand-in service over TLS, opentracker, and zelvo-peer seeding
# a package of 3 MB of random bytes ("movie.bin"). Before sourcing, set
# zelvod and peer (the programs) and, when the tracker must be reached from
# a namespace, trackhost (default 127.0.0.1). After it: $dir, $want (the
# file's sha256), $hash (the package's info hash, 40 digits), $id64 (its
# REST id), $pkg (the package file), $tracker, seed_pid, and the functions
# waitfor, freeport, start_zelvod and signed_in. Every process started is
# killed on exit: pids by pid, groups (setsid) by group.
set -euo pipefail
for tool in curl jq openssl opentracker sha256sum /usr/bin/python3; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
trackhost=${trackhost:-127.0.0.1}
dir=$(mktemp -d)
chmod 755 "$dir"
freeport() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
groups=()
# Commands the sourcing test set up to run last (a namespace to delete).
cleanups=(${cleanups[@]+"${cleanups[@]}"})
cleanup() {
    local rc=$?
    # A failure names no more than its last check: what zelvod said (a
    # sanitizer's report among it) shows why.
    if [ "$rc" != 0 ] && [ -s "$dir/zelvod.err" ]; then
        echo "zelvod's standard error (last 60 lines):"
        tail -60 "$dir/zelvod.err"
    fi
    for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    for c in ${cleanups[@]+"${cleanups[@]}"}; do eval "$c" 2>/dev/null || true; done
    if [ -n "${ZV_KEEP:-}" ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
waitfor() { # file pattern [tries of 0.1 s] [pid: no more waiting once it has gone]
    for _ in $(seq 1 "${3:-200}"); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
            grep -q "$2" "$1" 2>/dev/null && return 0
            echo "process $4 ended before '$2' in $1"; return 1
        fi
        sleep 0.1
    done
    echo "timed out waiting for '$2' in $1"; tail -5 "$1" 2>/dev/null || true; return 1
}

# The service stand-in, over a certificate of its own.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../data/services/service.py" "$dir/cert.pem" "$dir/key.pem" \
    "$dir/service.jsonl" >"$dir/service.out" 2>&1 &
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
chmod 755 "$dir/ot" "$dir/web"
head -c 3000000 /dev/urandom >"$dir/src/movie.bin"
want=$(sha256sum "$dir/src/movie.bin" | cut -d' ' -f1)
otport=$(freeport)
tracker="http://$trackhost:$otport/announce"
pkg="$dir/web/pkg.zelvo"
ZV_PEER_TRACKER=$tracker "$peer" package "$dir/src/movie.bin" "$pkg" >"$dir/package.out"
chmod 644 "$pkg"
hash=$(awk '$1=="package" {print $2}' "$dir/package.out")
[ ${#hash} = 40 ] || { echo "no package hash: $(cat "$dir/package.out")"; exit 1; }
echo "$hash" | tr A-F a-f >"$dir/ot/whitelist.txt"
chmod 644 "$dir/ot/whitelist.txt"
opentracker -i "$trackhost" -p "$otport" -P "$otport" -d "$dir/ot" -w /whitelist.txt >"$dir/ot.out" 2>&1 &
pids+=($!)
tracker_up=no
for _ in $(seq 1 300); do
    curl -s -m 1 "http://$trackhost:$otport/scrape" >/dev/null 2>&1 && { tracker_up=yes; break; }
    sleep 0.1
done
[ $tracker_up = yes ] || { echo "opentracker did not answer: $(tail -5 "$dir/ot.out")"; exit 1; }
# Where the tracker is, the seeder listens: it names the seeder by the
# address its announce came from.
ZV_PEER_BIND=$trackhost ZV_PEER_TRACKER=$tracker "$peer" seed "$pkg" "$dir/src" "$(freeport)" >"$dir/seed.out" 2>&1 &
seed_pid=$!
pids+=($seed_pid)
waitfor "$dir/seed.out" "^seeding "
# The seeder announces after it said so: a transfer started before the
# tracker knows it is told of no peer and asks again only much later. The
# tracker's scrape counts the seeder once it knows it.
seed_known=no
for _ in $(seq 1 600); do
    curl -s -m 2 "http://$trackhost:$otport/scrape?info_hash=$(echo "$hash" | sed 's/../%&/g')" |
        grep -aq "8:completei[1-9]" && { seed_known=yes; break; }
    sleep 0.1
done
[ $seed_known = yes ] || { echo "the tracker never knew the seeder: $(tail -5 "$dir/seed.out")"; exit 1; }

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
# A transfer resumed after a stop asks its token again.
control "{\"path\": \"/services/ReqToken\", \"attempt\": \"*\", \"result\": \"ReqTokenResult\", \"inner\": \"<torrentId>$id64</torrentId><tracker>$tracker</tracker><token>tk</token>\"}"
printf 'user\npw\n' >"$dir/login"

# The web folder served on loopback, as a web server of the user's would:
# wport is its port, purl the package's address, encoded for a query.
serve_web() {
    (cd "$dir/web" && exec /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1) >"$dir/web.log" 2>&1 &
    pids+=($!)
    waitfor "$dir/web.log" "Serving HTTP"
    wport=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$dir/web.log" | head -1)
    purl=$(jq -rn --arg u "http://127.0.0.1:$wport/pkg.zelvo" '$u|@uri')
}

# zelvod signed in to the stand-in, with what a user gives on its command
# line; zport is its local port.
# zwrap, when set, is a command zelvod runs under (a mount namespace of its
# own); it must end by exec'ing its arguments, so that the pid is zelvod's.
zwrap=(${zwrap[@]+"${zwrap[@]}"})
start_zelvod() { # extra options...
    # A port free when chosen can be taken by another test before zelvod
    # listens on it; zelvod then says so and ends, and another is chosen.
    local tries=0
    while :; do
        zport=$(freeport)
        ${zwrap[@]+"${zwrap[@]}"} "$zelvod" --data "$dir/data" --port "$zport" --service "$svcs/services/FindServices" \
            --service-namespace "http://127.0.0.1/services/0.8.0" --service-ca "$dir/cert.pem" --login-file "$dir/login" \
            "$@" >"$dir/zelvod.out" 2>"$dir/zelvod.err" &
        zelvod_pid=$!
        pids+=($zelvod_pid)
        waitfor "$dir/zelvod.out" "status page" 200 "$zelvod_pid" && break
        tries=$((tries + 1))
        if [ $tries -ge 5 ] || ! grep -q "another program holds the port" "$dir/zelvod.err"; then
            echo "zelvod did not start:"; tail -20 "$dir/zelvod.err"; exit 1
        fi
    done
    for _ in $(seq 1 200); do
        [ "$(curl -s -m 2 "http://127.0.0.1:$zport/rest/loginStatus" | jq -r .loginStatus)" = LoggedIn ] && return 0
        sleep 0.1
    done
    echo "zelvod did not sign in"; grep -i "session\|ssl\|cert\|login\|verif" "$dir/data/zelvo.log" | tail -20
    exit 1
}
