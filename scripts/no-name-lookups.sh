#!/bin/bash
# Runs a command so that any host-name lookup it (or any of its children)
# makes through the system's resolver is seen, and fails if there was one:
# tests, fuzz targets and benchmarks may reach loopback and their own
# network namespaces only, and a lookup of a name is already a packet sent
# towards the machine's name servers.
#
#   scripts/no-name-lookups.sh COMMAND [ARGS...]
#
# The command runs in a mount namespace of its own in which /etc/hosts knows
# localhost only, /etc/nsswitch.conf looks names up in that file and through
# DNS alone, and /etc/resolv.conf names one name server: a recorder on a
# loopback address of this run, which writes down every query it gets and
# answers it at once with REFUSED (so nothing waits for an answer). Network
# namespaces that a test makes carry their own resolv.conf and are not seen.
# The exit status is the command's, or 1 when it exited 0 but a name was
# looked up; the names are listed on standard error.
# Needs root (mount namespaces, port 53): util-linux's unshare and python3.
set -u

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-no-lookups.XXXXXX") || exit 2
recorder=""
cleanup() {
    if [ -n "$recorder" ]; then
        kill "$recorder" 2>/dev/null
        wait "$recorder" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The recorder picks a free loopback address of 127.0.0.0/8 (the whole range
# is on lo) so that runs beside each other do not meet, and says which.
cat >"$work/recorder.py" <<'EOF'
import os
import random
import select
import socket
import struct
import sys

log_path, ready_path = sys.argv[1], sys.argv[2]


def qname(packet):
    """The first question's name and type of a DNS message."""
    labels, i = [], 12
    while i < len(packet) and packet[i] != 0:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode('ascii', 'replace'))
        i += 1 + n
    qtype = struct.unpack('>H', packet[i + 1:i + 3])[0] if i + 3 <= len(packet) else 0
    return '.'.join(labels) or '.', qtype


def refused(packet):
    """The same id and question, flags: response, REFUSED."""
    if len(packet) < 12:
        return b''
    flags = 0x8000 | (packet[2] & 0x01) << 8 | 5
    return packet[:2] + struct.pack('>H', flags) + packet[4:6] + b'\0' * 6 + packet[12:]


for _ in range(64):
    address = '127.%d.%d.%d' % (random.randint(64, 250), random.randint(0, 255), random.randint(1, 254))
    try:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((address, 53))
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind((address, 53))
        tcp.listen(16)
        break
    except OSError:
        udp.close()
        continue
else:
    sys.exit('no loopback address with a free port 53')

log = open(log_path, 'a', buffering=1)
with open(ready_path + '.tmp', 'w') as ready:
    ready.write(address + '\n')
os.rename(ready_path + '.tmp', ready_path)

while True:
    readable, _, _ = select.select([udp, tcp], [], [])
    if udp in readable:
        packet, peer = udp.recvfrom(65535)
        log.write('%s type %d (udp)\n' % qname(packet))
        answer = refused(packet)
        if answer:
            udp.sendto(answer, peer)
    if tcp in readable:
        conn, _ = tcp.accept()
        conn.settimeout(2)
        try:
            head = conn.recv(2)
            if len(head) == 2:
                n = struct.unpack('>H', head)[0]
                packet = b''
                while len(packet) < n:
                    more = conn.recv(n - len(packet))
                    if not more:
                        break
                    packet += more
                log.write('%s type %d (tcp)\n' % qname(packet))
                answer = refused(packet)
                conn.sendall(struct.pack('>H', len(answer)) + answer)
        except OSError:
            pass
        conn.close()
EOF

: >"$work/lookups"
python3 "$work/recorder.py" "$work/lookups" "$work/address" &
recorder=$!
for _ in $(seq 1 1200); do
    [ -e "$work/address" ] && break
    kill -0 "$recorder" 2>/dev/null || { echo "$0: the lookup recorder did not start" >&2; exit 2; }
    sleep 0.05
done
[ -e "$work/address" ] || { echo "$0: the lookup recorder did not start" >&2; exit 2; }
address=$(cat "$work/address")

printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$address" >"$work/resolv.conf"
# localhost once only: a second line for it (::1) gives IPv4 lookups
# 127.0.0.1 twice.
printf '127.0.0.1\tlocalhost\n::1\tip6-localhost ip6-loopback\n' >"$work/hosts"
# The machine's own name, as Debian's /etc/hosts has it: programs look it up
# (X authority, the session bus) and must find it here, not ask a server.
printf '127.0.1.1\t%s\n' "$(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)" >>"$work/hosts"
{
    grep -vE '^[[:space:]]*hosts:' /etc/nsswitch.conf 2>/dev/null
    echo 'hosts: files dns'
} >"$work/nsswitch.conf"

rc=0
unshare --mount --propagation private -- /bin/bash -c '
    set -e
    for f in resolv.conf hosts nsswitch.conf; do
        [ -e "/etc/$f" ] || { echo "no /etc/$f to stand in for" >&2; exit 2; }
        mount --bind "$0/$f" "/etc/$f"
    done
    set +e
    exec "$@"' "$work" "$@" || rc=$?

if [ -s "$work/lookups" ]; then
    echo "$0: names were looked up through the system's resolver:" >&2
    sort "$work/lookups" | uniq -c | sort -rn | sed 's/^/  /' >&2
    [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"
