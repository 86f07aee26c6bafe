#!/usr/bin/env bash
# zelvod signed in to the tests' stand-in service at the debug log level,
# end to end on 127.0.0.1: a session (its ids), a zone joined through /rest/joinZone (its key), a restart that
# keeps the zone, a transfer started from a package URL (the service's
# download token and a tracker URL with a passkey), the zone left, and a
# logout by SIGTERM (SessionEnd). /rest/inZone follows the zone through the
# join, the restart and the leave. Every request the service received is a
# well-formed SOAP 1.1 envelope (the stand-in parses each one) whose
# session values decode back exactly. Then the log, zelvod's output and
# every file of the data folder are searched for each secret the service
# handed out and for the password: none may be found in clear.
#   zelvod-service-secrets.sh path/to/zelvod path/to/zelvo-peer
set -euo pipefail
zelvod=$1; peer=$2
for tool in curl jq openssl /usr/bin/python3 grep; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
dir=$(mktemp -d)
free() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
zpid=""
cleanup() {
    [ -z "$zpid" ] || kill "$zpid" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}" $zpid; do wait "$p" 2>/dev/null || true; done
    if [ -n "${ZV_KEEP:-}" ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
waitfor() { # file pattern [tries of 0.1 s]
    for _ in $(seq 1 "${3:-200}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1"; tail -5 "$1" 2>/dev/null || true; return 1
}
fail=0

# The secrets, each with markup and non-ASCII around a part that is unique
# enough to be searched for (the stand-in's JSON carries them as written;
# the answers carry them escaped).
sid_plain='SID-SECRET-5ab2e9'
hdr_plain='HDR-SECRET-71c04d'
zonekey='ZONEKEY-SECRET-3f8e1a'
token='DLTOKEN-SECRET-c6d2b7'
passkey='PASSKEY-SECRET-9e41f0'
ticket='TICKET-SECRET-0b7d55'
password='PASSWORD-SECRET-d3a6c8'
# In the answers: "SID-SECRET-5ab2e9&<é>" and "HDR-SECRET-71c04d'\"".
sid_xml="$sid_plain&amp;&lt;\\u00e9&gt;"
hdr_xml="$hdr_plain&apos;&quot;"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
/usr/bin/python3 "$(dirname "$0")/../../data/services/service.py" "$dir/cert.pem" "$dir/key.pem" "$dir/service.jsonl" \
    >"$dir/service.out" 2>&1 &
pids+=($!)
waitfor "$dir/service.out" "HTTPS "
sport=$(awk '$1=="HTTP" {print $2}' "$dir/service.out")
tlsport=$(awk '$1=="HTTPS" {print $2}' "$dir/service.out")
svc="http://127.0.0.1:$sport"
svcs="https://127.0.0.1:$tlsport"
control() { curl -s -m 10 -X POST --data-binary "$1" "$svc/control" | grep -q ok || { echo "control failed: $1"; exit 1; }; }

# A package whose tracker nobody answers: the transfer starts, announces
# with the service's passkey URL and finds no peer, which is all it needs.
mkdir -p "$dir/src" "$dir/web"
head -c 200000 /dev/urandom >"$dir/src/file.bin"
deadport=$(free)
ZV_PEER_TRACKER="http://127.0.0.1:$deadport/announce" "$peer" package "$dir/src/file.bin" "$dir/web/pkg.zelvo" \
    >"$dir/package.out"
hash=$(awk '$1=="package" {print $2}' "$dir/package.out")
[ ${#hash} = 40 ] || { echo "no package hash: $(cat "$dir/package.out")"; exit 1; }
id64="000000000000000000000000$(echo "$hash" | tr a-f A-F)"
(cd "$dir/web" && exec /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1) >"$dir/web.log" 2>&1 &
pids+=($!)
waitfor "$dir/web.log" "Serving HTTP"
wport=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$dir/web.log" | head -1)

items=""
for n in SessionStart SessionEnd SessionKeepAlive JoinZone LeaveZone DStart ReqToken DComplete DInProgress DCancel; do
    items="$items<item xmlns=''><name>$n</name><address>$svcs/services/$n</address></item>"
done
control "{\"path\": \"/services/FindServices\", \"result\": \"FindServicesResult\", \"inner\": \"<Services>$items</Services>\"}"
control "{\"path\": \"/services/SessionStart\", \"result\": \"SessionStartResult\", \"session\": \"$hdr_xml\", \"whole\": true, \"inner\": \"<sessionId>$sid_xml</sessionId><userProfile><emails><item xmlns=''>u@example.com</item></emails><fullName>U Ser</fullName><userId>1</userId><userName>user</userName></userProfile>\"}"
zone_answer() { # result-element inner
    printf '{"path": "/services/%s", "whole": true, "body": "<?xml version=%s?><soapenv:Envelope xmlns:soapenv=%s xmlns=%s><soapenv:Header><Message id=%s/><ZoneAuth authUrl=%s/></soapenv:Header><soapenv:Body><%sResult>%s</%sResult></soapenv:Body></soapenv:Envelope>"}' \
        "$1" "'1.0'" "'http://schemas.xmlsoap.org/soap/envelope/'" "'http://127.0.0.1/services/0.8.0'" "'{id}'" \
        "'https://127.0.0.1:9/auth?ticket=$ticket'" "$1" "$2" "$1"
}
control "$(zone_answer JoinZone "<zoneId>9</zoneId><zoneKey>$zonekey&amp;&lt;x&gt;</zoneKey>")"
control "$(zone_answer LeaveZone "<zoneId>9</zoneId>")"
control "{\"path\": \"/services/DStart\", \"whole\": true, \"result\": \"DStartResult\", \"inner\": \"<torrentId>$id64</torrentId><tracker>http://127.0.0.1:$deadport/announce?passkey=$passkey</tracker><token>$token&amp;t</token>\"}"

zport=$(free)
printf 'user\n%s\n' "$password" >"$dir/login"
base="http://127.0.0.1:$zport"
start_zelvod() {
    "$zelvod" --data "$dir/data" --port "$zport" --fetch-loopback --service "$svcs/services/FindServices" \
        --service-namespace "http://127.0.0.1/services/0.8.0" --service-ca "$dir/cert.pem" --login-file "$dir/login" \
        --log-level debug >>"$dir/zelvod.out" 2>>"$dir/zelvod.err" &
    zpid=$!
    for _ in $(seq 1 300); do
        [ "$(curl -s -m 2 "$base/rest/loginStatus" | jq -r .loginStatus 2>/dev/null)" = LoggedIn ] && return 0
        kill -0 "$zpid" 2>/dev/null || break
        sleep 0.1
    done
    echo "zelvod did not sign in"; tail -20 "$dir/data/zelvo.log" 2>/dev/null || true; exit 1
}
stop_zelvod() {
    kill -TERM "$zpid"
    local rc=0; wait "$zpid" || rc=$?
    zpid=""
    [ "$rc" = 0 ] || { echo "FAIL zelvod exit $rc"; tail -5 "$dir/zelvod.err"; fail=1; }
}
inzone() { curl -s -m 5 "$base/rest/inZone?zoneId=9" | jq -r .inZone; }
requests() { # path: how many requests of it the service logged
    grep -c "\"path\": \"/services/$1\"" "$dir/service.jsonl" 2>/dev/null || true
}

start_zelvod
[ "$(inzone)" = no ] || { echo "FAIL in zone 9 before joining"; fail=1; }
got=$(curl -s -m 10 "$base/rest/joinZone?token=zt&zoneId=9")
[ "$(echo "$got" | jq -r .status.statusId)" = 200 ] || { echo "FAIL join: $got"; fail=1; }
[ "$(inzone)" = yes ] || { echo "FAIL not in zone 9 after the join"; fail=1; }

stop_zelvod
[ "$(requests SessionEnd)" -ge 1 ] || { echo "FAIL no SessionEnd at the stop"; fail=1; }
start_zelvod
[ "$(inzone)" = yes ] || { echo "FAIL zone 9 not restored after the restart"; fail=1; }

got=$(curl -s -m 10 "$base/rest/transfer.start?packageUrl=http://127.0.0.1:$wport/pkg.zelvo")
[ "$(echo "$got" | jq -r .torrentId)" = "$id64" ] || { echo "FAIL transfer start: $got"; fail=1; }
for _ in $(seq 1 100); do [ "$(requests DStart)" -ge 1 ] && break; sleep 0.1; done
[ "$(requests DStart)" -ge 1 ] || { echo "FAIL no DStart"; fail=1; }
# The engine has the passkey URL once it announces to it (nobody answers):
# the log must show that connection, without the URL's query.
# (At the debug level the log may have moved on to its second file.)
announced=0
for _ in $(seq 1 100); do
    # grep reads the files itself: under pipefail, a grep -q that stops at
    # its match would fail the pipe through cat's broken pipe.
    grep -sqF "Connecting to url http://127.0.0.1:$deadport/announce?[" "$dir/data/zelvo.prev.log" \
        "$dir/data/zelvo.log" && { announced=1; break; }
    sleep 0.1
done
[ $announced = 1 ] || { echo "FAIL no announce to the service's tracker"; fail=1; }

# Cancelled while it runs: its notice (DCancel) reaches the service, for
# that transfer and before the session ends.
got=$(curl -s -m 10 "$base/rest/transfer.cancel?torrentId=$id64")
for _ in $(seq 1 100); do [ "$(requests DCancel)" -ge 1 ] && break; sleep 0.1; done
[ "$(requests DCancel)" -ge 1 ] || { echo "FAIL no DCancel after the cancel: $got"; fail=1; }

# Leaving needs a validated caller.
curl -s "$base/rest/getToken" >"$dir/tok"
file=$(jq -r .filePath "$dir/tok"); net=$(jq -r .netToken "$dir/tok")
jq -r .diskToken "$dir/tok" | tr -d '\n' >"$file"
[ "$(curl -s "$base/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = true ] || { echo "FAIL validate"; fail=1; }
got=$(curl -s -m 10 "$base/rest/leaveZone?token=zt&zoneId=9&netToken=$net")
[ "$(echo "$got" | jq -r .status.statusId)" = 200 ] || { echo "FAIL leave: $got"; fail=1; }
[ "$(inzone)" = no ] || { echo "FAIL still in zone 9 after the leave"; fail=1; }
stop_zelvod

# Every request well-formed and in the SOAP 1.1 envelope; the session ids
# the service handed out come back decoded exactly.
/usr/bin/python3 - "$dir/service.jsonl" "$sid_plain" "$hdr_plain" <<'PY' || fail=1
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
sid, hdr = sys.argv[2] + "&<\u00e9>", sys.argv[3] + "'\""
bad = [(l["path"], l["checks"], l.get("xmlError")) for l in lines if l["path"].startswith("/services/") and l["checks"]]
if bad:
    print("FAIL malformed or incomplete requests:", bad); sys.exit(1)
after = [l for l in lines if l["path"] not in ("/services/FindServices", "/services/SessionStart")]
wrong = [(l["path"], l["session"]) for l in after if l["session"] != hdr]
if wrong:
    print("FAIL header session not carried back exactly:", wrong); sys.exit(1)
ends = [l for l in lines if l["path"] == "/services/SessionEnd"]
if not ends or any(l["fields"].get("sessionId") != sid for l in ends):
    print("FAIL SessionEnd's sessionId:", [l["fields"].get("sessionId") for l in ends]); sys.exit(1)
paths = [l["path"] for l in lines]
starts = [l for l in lines if l["path"] == "/services/DStart"]
cancels = [l for l in lines if l["path"] == "/services/DCancel"]
if len(cancels) != 1 or not starts or cancels[0]["fields"].get("torrentId") != starts[0]["fields"].get("torrentId"):
    print("FAIL DCancel:", [l["fields"] for l in cancels]); sys.exit(1)
if paths.index("/services/DCancel") > max(i for i, p in enumerate(paths) if p == "/services/SessionEnd"):
    print("FAIL DCancel after the last SessionEnd:", paths); sys.exit(1)
joins = [l for l in lines if l["path"] == "/services/JoinZone"]
if len(joins) != 1 or joins[0]["fields"].get("zoneId") != "9":
    print("FAIL JoinZone:", [l["fields"] for l in joins]); sys.exit(1)
PY

# No secret in clear in what zelvod wrote: the log (at the debug level),
# its output, and every file of its data folder (compressed ones read
# inflated). The state file's format keeps some on purpose: a held zone's
# key (so that a restart keeps the zone), the started session's id (so that
# a crashed run's session is ended) and a transfer's token and tracker (so
# that a restored transfer announces again without a new start); those
# places of the state file are left out, and only those.
grep -sq "data was" "$dir/data/zelvo.prev.log" "$dir/data/zelvo.log" ||
    { echo "FAIL the log is not at the debug level"; fail=1; }
/usr/bin/python3 - "$dir" "$sid_plain" "$hdr_plain" "$zonekey" "$token" "$passkey" "$ticket" "$password" <<'PY' || fail=1
import gzip, os, re, sys
top, secrets = sys.argv[1], sys.argv[2:]
files = [os.path.join(top, n) for n in ("zelvod.out", "zelvod.err")]
for root, _, names in os.walk(os.path.join(top, "data")):
    files += [os.path.join(root, n) for n in names]
kept = re.compile(rb'<Zone id="-?\d+" key="[^"]*"/>|<StartedSessionId>[^<]*</StartedSessionId>|'
                  rb'<Token>[^<]*</Token>|<Tracker>[^<]*</Tracker>')
bad = []
for f in files:
    if not os.path.isfile(f) or os.path.islink(f):
        continue
    data = open(f, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if os.path.basename(f).startswith("zelvo.save"):
        data = kept.sub(b"", data)
    for s in secrets:
        i = data.find(s.encode())
        if i >= 0:
            bad.append((f, s, data[max(0, i - 120):i + 60].decode("utf-8", "replace")))
for f, s, around in bad:
    print("FAIL %s in clear in %s: ...%s..." % (s, f, around))
sys.exit(1 if bad else 0)
PY
[ $fail = 0 ] && echo "zone followed through join, restart and leave; no secret in the log or the data folder"
exit $fail
