#!/usr/bin/env bash
# A signed-in zelvod whose records are lost: the package it downloaded is
# checked again when it starts, and served.
# 1. zelvod downloads the package from the seeder (REST start, then 206).
# 2. zelvod stops; its fast-resume records are deleted and one byte of the
#    file is changed, as a disk or a backup tool might leave them.
# 3. zelvod starts again on the same folders: the transfer it restores
#    checks the file (its log counts the pieces found: all but the changed
#    one), the one piece comes again from the seeder and the file's sha256
#    is the package's again.
# 4. The seeder goes; zelvo-peer downloads the package from zelvod alone.
#   zelvod-recheck.sh path/to/zelvod path/to/zelvo-peer
set -euo pipefail
zelvod=$1; peer=$2
. "$(dirname "$0")/zelvod-swarm-setup.sh"
start_zelvod --fetch-loopback
fail=0
serve_web
status() { curl -s -m 5 "http://127.0.0.1:$zport/rest/transfer.status?torrentId=$id64" | jq -r '.status.statusId'; }
file="$dir/data/downloads/movie.bin"

# 1.
got=$(curl -s -m 30 "http://127.0.0.1:$zport/rest/transfer.start?type=download&packageUrl=$purl" | jq -r .status.statusId)
case "$got" in 202|203|206) ;; *) echo "FAIL the start answered $got"; exit 1 ;; esac
st=""
for _ in $(seq 1 600); do st=$(status); [ "$st" = 206 ] && break; sleep 0.1; done
[ "$st" = 206 ] || { echo "FAIL the download did not complete: $st"; exit 1; }
[ "$(sha256sum "$file" | cut -d' ' -f1)" = "$want" ] || { echo "FAIL the downloaded file differs"; exit 1; }

# 2. zelvod stops as a user stops it; its records go, a byte changes.
kill "$zelvod_pid"
wait "$zelvod_pid" 2>/dev/null || true
mapfile -t records < <(find "$dir/data" -type f -regextype posix-extended -regex '.*/[0-9A-F]{40}\.dat')
[ ${#records[@]} -ge 1 ] || { echo "FAIL zelvod left no fast-resume record"; exit 1; }
rm -f "${records[@]}"
/usr/bin/python3 - "$file" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(1500000)
    b = f.read(1)
    f.seek(1500000)
    f.write(bytes([b[0] ^ 0x40]))
PY
[ "$(sha256sum "$file" | cut -d' ' -f1)" != "$want" ] || { echo "FAIL the byte did not change"; exit 1; }

# 3. Started again: the file is checked, the changed piece fetched again.
mv "$dir/zelvod.err" "$dir/zelvod.first.err"
start_zelvod --fetch-loopback
found=""
for _ in $(seq 1 600); do
    found=$(grep -ho '[0-9]* of [0-9]* pieces found on disk' "$dir/data/zelvo.log" 2>/dev/null | tail -1 || true)
    [ -n "$found" ] && break
    sleep 0.1
done
[ -n "$found" ] || { echo "FAIL the restarted zelvod checked no files"; fail=1; }
read -r have _ total _ <<<"$found"
[ -n "$found" ] && [ "$have" -eq $((total - 1)) ] ||
    { echo "FAIL the check found '$found', not every piece but the changed one"; fail=1; }
ok=no
for _ in $(seq 1 600); do
    [ "$(sha256sum "$file" | cut -d' ' -f1)" = "$want" ] && [ "$(status)" = 206 ] && { ok=yes; break; }
    sleep 0.1
done
[ $ok = yes ] || { echo "FAIL the changed piece did not come again (status $(status))"; fail=1; }

# 4. Only zelvod has the package now.
kill "$seed_pid"; wait "$seed_pid" 2>/dev/null || true
mkdir -p "$dir/peer"
rc=0
timeout 120 "$peer" get "$pkg" "$dir/peer" "$(freeport)" >"$dir/peer.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { echo "FAIL the peer exited $rc: $(tail -3 "$dir/peer.out")"; fail=1; }
got=$(sha256sum "$dir/peer/movie.bin" 2>/dev/null | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || { echo "FAIL the peer's copy has sha256 $got"; fail=1; }
[ $fail = 0 ] && echo "records lost: the restarted zelvod checked the file ($found), fetched the changed piece and served the package"
exit $fail
