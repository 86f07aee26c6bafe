#!/usr/bin/env bash
# zelvod's REST answers (/rest/version and /rest/transfer.status) under wrk,
# 16 connections, beside nginx serving the very same bytes as static files,
# in one run. nginx runs twice: with keep-alive (the yardstick: zelvod keeps
# the connections too), and with keep-alive off, for scale.
#   bench/ZelvodRestBench.sh path/to/zelvod [seconds]
set -euo pipefail
zelvod=$1; secs=${2:-5}
for tool in wrk nginx curl python3; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
dir=$(mktemp -d)
free() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
zport=$(free)
"$zelvod" --data "$dir/data" --port "$zport" >"$dir/zout" 2>/dev/null &
zpid=$!
npid=""
cleanup() { kill $zpid 2>/dev/null || true; [ -n "$npid" ] && kill $npid 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 1 200); do grep -q "status page" "$dir/zout" && break; sleep 0.05; done
id=$(printf '0%.0s' {1..64})
mkdir -p "$dir/root"
curl -s "http://127.0.0.1:$zport/rest/version" >"$dir/root/version"
curl -s "http://127.0.0.1:$zport/rest/transfer.status?torrentId=$id" >"$dir/root/status"
start_nginx() { # keepalive_timeout
    nport=$(free)
    cat >"$dir/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_timeout $1; keepalive_requests 1000000;
  client_body_temp_path $dir/b; proxy_temp_path $dir/p; fastcgi_temp_path $dir/f; uwsgi_temp_path $dir/u; scgi_temp_path $dir/s;
  server { listen 127.0.0.1:$nport; root $dir/root; default_type text/javascript; } }
CONF
    nginx -q -p "$dir" -c "$dir/nginx.conf" & npid=$!
    for _ in $(seq 1 200); do [ -s "$dir/nginx.pid" ] && break; sleep 0.05; done
}
run() { # label url
    wrk -t4 -c16 -d"${secs}s" --latency "$2" >"$dir/wrk" 2>&1
    rps=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk")
    p99=$(awk '$1=="99%" {print $2}' "$dir/wrk")
    errs=$( (grep -o "Non-2xx.*\|Socket errors.*" "$dir/wrk" || true) | tr "\n" " ")
    printf '%-34s %10s req/s  p99 %8s  %s\n' "$1" "$rps" "$p99" "$errs"
    echo "$rps" >"$dir/last"
}
for route in version status; do
    zurl="http://127.0.0.1:$zport/rest/version"
    [ $route = status ] && zurl="http://127.0.0.1:$zport/rest/transfer.status?torrentId=$id"
    run "zelvod $route" "$zurl"; z=$(cat "$dir/last")
    start_nginx 75s; run "nginx keep-alive $route" "http://127.0.0.1:$nport/$route"; n=$(cat "$dir/last"); kill $npid; wait $npid 2>/dev/null || true; rm -f "$dir/nginx.pid"
    start_nginx 0; run "nginx no keep-alive $route" "http://127.0.0.1:$nport/$route"; n0=$(cat "$dir/last"); kill $npid; wait $npid 2>/dev/null || true; rm -f "$dir/nginx.pid"; npid=""
    python3 -c "print('ratio $route: %.2f of nginx keep-alive, %.2f of nginx without' % ($z/$n, $z/$n0))"
done
