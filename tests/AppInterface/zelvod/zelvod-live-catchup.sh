#!/usr/bin/env bash
# A live viewer of a signed-in zelvod that stops reading for longer than the
# stream's window: ffmpeg plays the stream over zelvod's RTMP server, is
# stopped (SIGSTOP) until the stream has published and let go of every piece
# zelvod had sent or queued for it, and is let go on (SIGCONT). zelvod then
# plays on from the oldest piece still live, saying so in its log, and
# ffmpeg gets frames of pieces published after the stop; the stream does
# not end.
#   zelvod-live-catchup.sh path/to/zelvod path/to/zelvo-peer
zelvod=$1; peer=$2
for tool in ffmpeg ss; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
. "$(dirname "$0")/zelvod-swarm-setup.sh"
data=$(cd "$(dirname "$0")/../../data" && pwd)

# The stream: pieces of 50 ms of an FLV of some 8 Mbit/s (its 4 s repeated,
# the timestamps running on), kept for 5 s; expiry lets pieces go every 256
# pieces (12.8 s). Its package, as the service hands it out, is any file
# marked a live stream's.
piece_ms=50
expiry_ms=5000
ffmpeg -v error -y -f lavfi -i "testsrc=size=640x360:rate=25,noise=alls=60:allf=t" -f lavfi -i sine=frequency=440 \
    -t 4 -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p -b:v 8M -maxrate 8M -bufsize 2M -c:a aac -b:a 32k \
    -f flv "$dir/stream.flv"
echo live >"$dir/src/live.txt"
ZV_PEER_STREAM=1 ZV_PEER_TRACKER=$tracker "$peer" package "$dir/src/live.txt" "$dir/web/live.zelvo" >"$dir/live.out"
chmod 644 "$dir/web/live.zelvo"
lhash=$(awk '$1=="package" {print $2}' "$dir/live.out" | tr a-f A-F)
[ ${#lhash} = 40 ] || { echo "no live package hash: $(cat "$dir/live.out")"; exit 1; }
lid64="000000000000000000000000$lhash"
start_ms=$(( $(date +%s%3N) - 100 * piece_ms ))
/usr/bin/python3 -u "$data/live/live_source.py" 127.0.0.2 "$dir/stream.flv" "$lhash" $piece_ms $start_ms ok \
    "$dir/source.log" >"$dir/source.out" 2>&1 &
pids+=($!)
waitfor "$dir/source.out" "^piece 199 "
source_url="http://127.0.0.2:$(head -1 "$dir/source.out")/live"
/usr/bin/python3 -u "$data/trackers/live_tracker.py" $start_ms "$dir/tracker.log" >"$dir/ltracker.out" 2>&1 &
pids+=($!)
waitfor "$dir/ltracker.out" "^PORT "
ltracker="http://127.0.0.1:$(awk '$1=="PORT" {print $2}' "$dir/ltracker.out")/announce"
# The service names the stream's start service and answers it with the
# stream's tracker, source and timing.
items="$items<item xmlns=''><name>SDStart</name><address>$svcs/services/SDStart</address></item>"
control "{\"path\": \"/services/FindServices\", \"attempt\": \"*\", \"result\": \"FindServicesResult\", \"inner\": \"<Services>$items</Services>\"}"
control "{\"path\": \"/services/SDStart\", \"attempt\": \"*\", \"result\": \"SDStartResult\", \"inner\": \"<torrentId>$lid64</torrentId><tracker>$ltracker</tracker><token>tk</token><httpUrl>$source_url</httpUrl><pieceRate>$piece_ms</pieceRate><serviceDelay>2000</serviceDelay><pieceExpiration>$expiry_ms</pieceExpiration><streamComplete>false</streamComplete>\"}"

start_zelvod --fetch-loopback
Z="http://127.0.0.1:$zport"
fail=0
serve_web
lurl=$(jq -rn --arg u "http://127.0.0.1:$wport/live.zelvo" '$u|@uri')
got=$(curl -s -m 30 "$Z/rest/transfer.start?type=stream&packageUrl=$lurl" | jq -r '.status.statusId')
[ "$got" = 202 ] || { echo "FAIL the live package's start answered $got"; exit 1; }
# The newest piece zelvod has asked its source for (empty: none yet).
fetched() { sed -n 's#.* /live/[0-9A-F]*/[0-9a-f]*/[0-9a-f]*/\([0-9]*\)\.bin .*#\1#p' "$dir/source.log" 2>/dev/null | sort -n | tail -1; }
until_fetched() { # piece: waits until zelvod has asked for it, as the stream publishes it
    for _ in $(seq 1 "$(( $1 * piece_ms / 100 + 600 ))"); do
        [ "$(fetched)" -ge "$1" ] 2>/dev/null && return 0
        kill -0 "$zelvod_pid" || { echo "FAIL zelvod ended"; exit 1; }
        sleep 0.1
    done
    echo "FAIL zelvod never asked its source for piece $1 (newest: $(fetched))"; tail -20 "$dir/data/zelvo.log"; exit 1
}
until_fetched 1

# ffmpeg as a live viewer joins (from the newest playable piece), copying
# the stream without decoding it, and reports the frames it got every 0.2 s.
# It runs in a session of its own: stopped, in the test's process group, it
# was hung up by the kernel once a process that linked that group outside
# ended (a group left orphaned with a stopped member gets SIGHUP).
tc="rtmp://127.0.0.1:$zport/app?mimeType=video/x-zelvo-live&startOffset=-0&torrentId=$lid64"
setsid ffmpeg -hide_banner -nostdin -loglevel error -rtmp_tcurl "$tc" -i "rtmp://127.0.0.1:$zport/app/clip" \
    -c copy -f null -progress "$dir/progress" -stats_period 0.2 - >"$dir/ffmpeg.out" 2>&1 &
ff=$!
pids+=($ff)
# (setsid runs ffmpeg in its own process, not a child, when it need not fork.)
for _ in $(seq 1 50); do [ "$(cat "/proc/$ff/comm" 2>/dev/null)" = ffmpeg ] && break; sleep 0.1; done
[ "$(cat "/proc/$ff/comm" 2>/dev/null)" = ffmpeg ] || { echo "FAIL ffmpeg is not process $ff"; exit 1; }
latest() { sed -n "s/^$1=\([0-9]*\)$/\1/p" "$dir/progress" 2>/dev/null | tail -1; }
until_frames() { # count: waits until ffmpeg has had that many frames
    for _ in $(seq 1 600); do
        [ "$(latest frame)" -ge "$1" ] 2>/dev/null && return 0
        kill -0 "$ff" 2>/dev/null || { echo "FAIL ffmpeg ended after $(latest frame) frames: $(tail -3 "$dir/ffmpeg.out")"; exit 1; }
        sleep 0.1
    done
    echo "FAIL ffmpeg has $(latest frame) frames, not $1"; tail -5 "$dir/data/zelvo.log"; exit 1
}
until_frames 50

# The viewer stops reading. zelvod goes on until its socket's buffers and
# ffmpeg's are full: at most what the kernel lets zelvod's send buffer grow
# to, and ffmpeg's receive buffer as it is (a stopped reader's no longer
# grows). The stream is let run until even the last of that, counted from the
# newest piece zelvod had, has left the window and its file has gone as well
# (an expiry round deletes the files one 256-piece block behind the window,
# every 256 pieces): then ffmpeg reads again.
kill -STOP "$ff"
stopped_at=$(fetched)
stopped_frames=$(latest frame)
rb=$(ss -tnm "( dport = :$zport )" | sed -n 's/.*skmem:(r[0-9]*,rb\([0-9]*\),.*/\1/p' | sort -n | tail -1)
wmax=$(awk '{print $3}' /proc/sys/net/ipv4/tcp_wmem)
bytes=$(awk '$1=="piece" {n++; b+=$4} END {print int(b / n)}' "$dir/source.out")
buffered=$(( (${rb:-0} + wmax) / (bytes * 4 / 5) + 32 ))
window=$(( expiry_ms / piece_ms ))
until_fetched $(( stopped_at + buffered + window + 3 * 256 + 20 ))
resumed_at=$(fetched)
kill -CONT "$ff"

# ffmpeg gets frames again, more than zelvod could have held for it at the
# stop (25 a second of the stream): frames of the pieces it went on from.
until_frames $(( stopped_frames + buffered * piece_ms / 40 + 100 ))
kill -0 "$ff" 2>/dev/null || { echo "FAIL ffmpeg's stream ended: $(tail -3 "$dir/ffmpeg.out")"; fail=1; }
# zelvod's log, written out as it stops, says where the viewer went on from.
kill "$zelvod_pid"
wait "$zelvod_pid" || true
line=$(grep -a "has left the stream's window: playing on from piece" "$dir/data/zelvo.log" | tail -1 | tr -d "\r" || true)
echo "stopped at piece $stopped_at (frame $stopped_frames), read again at $resumed_at (frame $(latest frame)): ${line:-no catch-up}"
if [ -z "$line" ]; then
    echo "FAIL no catch-up with the window; zelvod says:"; grep -a "Rtmp" "$dir/data/zelvo.log" | tail -5; exit 1
fi
behind=$(echo "$line" | sed -n "s/.* piece \([0-9]*\) has left the stream's window.*/\1/p")
from=$(echo "$line" | sed -n "s/.*playing on from piece \([0-9]*\)$/\1/p")
[ "$behind" -le $(( stopped_at + buffered )) ] && [ "$from" -gt $(( stopped_at + buffered )) ] &&
    [ "$from" -le "$resumed_at" ] ||
    { echo "FAIL went on from piece $behind to $from; not from below $(( stopped_at + buffered )) to at most $resumed_at"; fail=1; }
if grep -aq "storage reads keep failing" "$dir/data/zelvo.log"; then
    echo "FAIL zelvod gave the viewer up:"; grep -a "storage reads keep failing" "$dir/data/zelvo.log" | tail -2; fail=1
fi
[ $fail = 0 ] && echo "the viewer went on from the window after its stop"
exit $fail
