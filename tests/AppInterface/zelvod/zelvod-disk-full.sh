#!/usr/bin/env bash
# A signed-in zelvod whose download folder fills up during a download: its
# folder is an 8 MB tmpfs in a mount namespace of zelvod's own, the seeder
# sends 3 MB at 600 kB/s, and once bytes arrived the test fills the
# folder. REST status answers 208 "error" with the error's text and the
# status page (/data) says why beside the transfer; with room again the
# transfer goes on by itself to "complete" with the file's sha256, and the
# status page's error is gone.
#   zelvod-disk-full.sh path/to/zelvod path/to/zelvo-peer
set -euo pipefail
zelvod=$1; peer=$2
for tool in unshare nsenter mount; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "FAIL a mount namespace needs root"; exit 1; }
zwrap=(unshare -m --propagation private sh -c 'mkdir -p "$0" && mount -t tmpfs -o size=8m tmpfs "$0" && exec "$@"')
. "$(dirname "$0")/zelvod-swarm-setup.sh"
zwrap+=("$dir/data/downloads")
# A seeder slow enough that the disk fills while the download runs.
kill "$seed_pid"; wait "$seed_pid" 2>/dev/null || true
ZV_PEER_UPLOAD_CAP=600000 ZV_PEER_LOOPBACK_INTERNET=1 ZV_PEER_TRACKER=$tracker "$peer" seed "$pkg" "$dir/src" \
    "$(freeport)" >"$dir/seed2.out" 2>&1 &
pids+=($!)
waitfor "$dir/seed2.out" "^seeding "
start_zelvod --fetch-loopback
Z="http://127.0.0.1:$zport"
fail=0
serve_web
status() { curl -s "$Z/rest/transfer.status?torrentId=$id64"; }
dataerror() { curl -s "$Z/data" | jq -r --arg h "${hash^^}" '.state.torrents[] | select(.infohash == $h) | .error // ""'; }
got=$(curl -s -m 30 "$Z/rest/transfer.start?type=download&packageUrl=$purl" | jq -r .status.statusId)
case "$got" in 202|203) ;; *) echo "FAIL the start answered $got"; exit 1 ;; esac
for _ in $(seq 1 300); do [ "$(status | jq -r .bytesDownloaded)" -gt 0 ] 2>/dev/null && break; sleep 0.1; done
[ "$(status | jq -r .bytesDownloaded)" -gt 0 ] || { echo "FAIL no bytes arrived: $(status)"; exit 1; }
[ "$(status | jq -r .bytesDownloaded)" -lt 3000000 ] || { echo "FAIL the download ended before the disk filled"; exit 1; }
# The disk fills (head stops where the tmpfs has no more room). nsenter
# takes zelvod's root too (-r): entering a mount namespace puts a process
# at that namespace's root, which is not ours when the tests run chrooted.
nsenter -t "$zelvod_pid" -m -r sh -c "head -c 16000000 /dev/zero >'$dir/data/downloads/filler'" 2>/dev/null || true
nsenter -t "$zelvod_pid" -m -r test -s "$dir/data/downloads/filler" ||
    { echo "FAIL nothing was written into zelvod's download folder"; exit 1; }
st=""
for _ in $(seq 1 300); do st=$(status | jq -r .status.statusId); [ "$st" = 208 ] && break; sleep 0.1; done
[ "$st" = 208 ] || { echo "FAIL a full disk left the transfer at $st: $(status)"; fail=1; }
got=$(status | jq -r '.status.errorStr // ""')
[ "$got" = "Transfer stopped: a write to disk failed (is the disk full?)" ] || { echo "FAIL the error text: '$got'"; fail=1; }
got=$(dataerror)
[ "$got" = "a write to disk failed (is the disk full?): the transfer is suspended" ] ||
    { echo "FAIL the status page's error: '$got'"; fail=1; }
# Room again: the transfer goes on by itself.
nsenter -t "$zelvod_pid" -m -r rm -f "$dir/data/downloads/filler"
for _ in $(seq 1 600); do st=$(status | jq -r .status.statusId); [ "$st" = 206 ] && break; sleep 0.1; done
[ "$st" = 206 ] || { echo "FAIL with room again the transfer is at $st: $(status)"; fail=1; }
got=$(nsenter -t "$zelvod_pid" -m -r sha256sum "$dir/data/downloads/movie.bin" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "FAIL the file's sha256 is $got"; fail=1; }
[ -z "$(dataerror)" ] || { echo "FAIL the status page still shows '$(dataerror)'"; fail=1; }
[ $fail = 0 ] && echo "a full disk: status 208 with its text, the status page says why; with room again complete"
exit $fail
