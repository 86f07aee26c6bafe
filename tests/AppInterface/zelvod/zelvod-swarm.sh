#!/usr/bin/env bash
# A signed-in zelvod in a swarm, as a user runs it (--fetch-loopback: its
# packages are served on 127.0.0.1 here), the tracker on the host's address
# toward a network namespace of the test's own ("another machine").
# 1. A file of the user's is in the download folder under the package's
#    file name: a tokenless start answers 906 "file conflict", and after
#    every cancel a page or a local program can send (with and without
#    "delete", with and without a validated token) the file's sha256 is
#    what it was.
# 2. With the file moved away, the same start downloads the package from
#    the seeder on loopback; its sha256 is the package file's.
# 3. The seeder stops; a peer in the namespace, with an address of its own,
#    dials zelvod on the host's address of that link (zelvod's swarm
#    listens on every interface by default) and downloads the package whole
#    from it.
#   zelvod-swarm.sh path/to/zelvod path/to/zelvo-peer
set -euo pipefail
zelvod=$1; peer=$2
command -v ip >/dev/null || { echo "missing ip"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "FAIL a network namespace needs root"; exit 1; }
# The namespace and its link, named by this run's pid; deleted on exit
# however the test ends.
ns="i76-swarm-$$"
hostif="i76h$$"; nsif="i76n$$"
sub=$(( $$ % 200 + 20 ))
hostaddr="10.76.$sub.1"; peeraddr="10.76.$sub.2"
cleanups=("ip link del $hostif" "ip netns del $ns")
trap 'for c in "${cleanups[@]}"; do eval "$c" 2>/dev/null || true; done' EXIT
ip netns add "$ns"
ip link add "$hostif" type veth peer name "$nsif"
ip link set "$nsif" netns "$ns"
ip addr add "$hostaddr/24" dev "$hostif"
ip link set "$hostif" up
ip -n "$ns" addr add "$peeraddr/24" dev "$nsif"
ip -n "$ns" link set "$nsif" up
ip -n "$ns" link set lo up
trackhost=$hostaddr
. "$(dirname "$0")/zelvod-swarm-setup.sh"
start_zelvod --fetch-loopback
Z="http://127.0.0.1:$zport"
fail=0

serve_web
start() { curl -s -m 30 "$Z/rest/transfer.start?type=download&packageUrl=$purl" | jq -r '.status.statusId'; }

# 1. The user's own file where the package's would go.
mkdir -p "$dir/data/downloads"
head -c 123456 /dev/urandom >"$dir/data/downloads/movie.bin"
mine=$(sha256sum "$dir/data/downloads/movie.bin" | cut -d' ' -f1)
curl -s "$Z/rest/getToken" >"$dir/tok"
net=$(jq -r .netToken "$dir/tok")
printf '%s' "$(jq -r .diskToken "$dir/tok")" >"$(jq -r .filePath "$dir/tok")"
[ "$(curl -s "$Z/rest/validateDiskToken?netToken=$net" | jq -r .validated)" = true ] ||
    { echo "FAIL the token did not validate"; exit 1; }
# Each cancel twice: at once (the engine may not have met the file yet) and
# once the status says "file conflict".
k=0
for cancel in "delete=1" "delete=1" "delete=0" "delete=0" "" "" "delete=1&netToken=$net" "delete=1&netToken=$net" \
              "delete=0&netToken=$net"; do
    k=$((k + 1))
    got=$(start)
    case "$got" in 202|203|906) ;; *) echo "FAIL a start onto the user's file answered $got"; fail=1 ;; esac
    if [ $((k % 2)) = 0 ]; then
        for _ in $(seq 1 300); do
            got=$(curl -s "$Z/rest/transfer.status?torrentId=$id64" | jq -r '.status.statusId')
            [ "$got" = 906 ] && break
            sleep 0.1
        done
        [ "$got" = 906 ] || { echo "FAIL a transfer onto the user's file is at $got, not 906"; fail=1; }
    fi
    got=$(curl -s "$Z/rest/transfer.cancel?torrentId=$id64&$cancel" | jq -r '.status.statusId')
    now=$(sha256sum "$dir/data/downloads/movie.bin" 2>/dev/null | cut -d' ' -f1 || true)
    [ "$now" = "$mine" ] || { echo "FAIL the cancel \"$cancel\" ($got) changed the user's file: sha256 $now"; fail=1; }
    # The transfer is gone, whatever the cancel answered: a second one finds none.
    curl -s "$Z/rest/transfer.cancel?torrentId=$id64&delete=0&netToken=$net" >/dev/null
done
now=$(sha256sum "$dir/data/downloads/movie.bin" | cut -d' ' -f1)
[ "$now" = "$mine" ] || { echo "FAIL the user's file changed: sha256 $now"; fail=1; }

# 2. The user moved the file away: the start downloads.
mv "$dir/data/downloads/movie.bin" "$dir/mine.bin"
got=$(start)
case "$got" in 202|203|206) ;; *) echo "FAIL the start answered $got"; fail=1 ;; esac
st=""
for _ in $(seq 1 600); do
    st=$(curl -s "$Z/rest/transfer.status?torrentId=$id64" | jq -r '.status.statusId')
    [ "$st" = 206 ] && break
    sleep 0.1
done
[ "$st" = 206 ] || { echo "FAIL the download did not complete: $st"; tail -5 "$dir/zelvod.err"; exit 1; }
got=$(sha256sum "$dir/data/downloads/movie.bin" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "FAIL the downloaded file's sha256 is $got"; fail=1; }

# 3. The seeder goes; the peer in the namespace gets the package from zelvod.
kill "$seed_pid"; wait "$seed_pid" 2>/dev/null || true
mkdir -p "$dir/peer"
timeout 120 ip netns exec "$ns" env ZV_PEER_BIND="$peeraddr" "$peer" get "$pkg" "$dir/peer" 6881 >"$dir/peer.out" 2>&1 &
getter=$!
pids+=($getter)
rc=0
wait "$getter" || rc=$?
[ "$rc" = 0 ] || { echo "FAIL the peer on the other machine exited $rc"; tail -5 "$dir/peer.out"; fail=1; }
got=$(sha256sum "$dir/peer/movie.bin" 2>/dev/null | cut -d' ' -f1 || true)
[ "$got" = "$want" ] || { echo "FAIL the other machine's copy has sha256 $got"; fail=1; }
# Every byte from peers, none from a web source: with the seeder gone the one
# peer the tracker names that answers is zelvod.
awk '$1=="received" && $3 >= 3000000 && $5 == 0 {ok=1} END {exit !ok}' "$dir/peer.out" ||
    { echo "FAIL not every byte came from a peer: $(grep received "$dir/peer.out")"; fail=1; }
[ $fail = 0 ] && echo "the user's file kept through every cancel; a peer at $peeraddr downloaded the package from zelvod"
exit $fail
