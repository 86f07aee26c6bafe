#!/usr/bin/env bash
# A running zelvod's sockets are all close-on-exec, so that no program it
# starts keeps its ports after it ends: its status port's listener, the swarm
# listener and a connection it accepted (a half-sent request held open), as
# the kernel lists them in /proc/PID/fdinfo.
#   zelvod-close-on-exec.sh path/to/zelvod
set -euo pipefail
zelvod=$1
command -v python3 >/dev/null || { echo "missing python3"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$zelvod" "$dir" <<'PY'
import fcntl, os, random, signal, socket, subprocess, sys, time
zelvod, d = sys.argv[1], sys.argv[2]

# The tests' port scheme: a block of ports below the ephemeral range, held
# through its lock file for as long as this script runs.
FIRST, PER_BLOCK, LOCKS = 10000, 200, "/tmp/zvtest-ports"
def port_blocks():
    low = 32768
    try: low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError): pass
    n = (low - FIRST) // PER_BLOCK if low > FIRST + PER_BLOCK else 1
    start = random.randrange(n)
    os.makedirs(LOCKS, mode=0o1777, exist_ok=True)
    for i in range(n):
        first = FIRST + ((start + i) % n) * PER_BLOCK
        f = open("%s/%d" % (LOCKS, first), "a+")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close(); continue
        yield f, first
def bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try: s.bind(("127.0.0.1", port))
        except OSError: return False
        finally: s.close()
    return True
def candidate_ports():
    for lock, first in port_blocks():
        for p in range(first, first + PER_BLOCK):
            if bindable(p): yield p

def fail(msg):
    print("FAIL " + msg)
    for name in ("out", "err"):
        try: print(name + ":", open(os.path.join(d, name)).read()[-800:])
        except OSError: pass
    sys.exit(1)

# Started with a user's options only. Another test may take the port between
# the check above and zelvod's bind: zelvod then says so and exits, and the
# next port is tried.
proc = None
ports = candidate_ports()   # kept: its block's lock lasts as long as it does
for attempt, port in enumerate(ports):
    if attempt == 20: fail("no port after 20 tries")
    out, err = open(os.path.join(d, "out"), "w"), open(os.path.join(d, "err"), "w")
    proc = subprocess.Popen([zelvod, "--data", os.path.join(d, "data"), "--port", str(port)], stdout=out, stderr=err)
    deadline = time.monotonic() + 30
    while proc.poll() is None and "status page" not in open(os.path.join(d, "out")).read():
        if time.monotonic() > deadline: proc.kill(); proc.wait(); fail("zelvod did not start")
        time.sleep(0.05)
    if proc.poll() is None: break
    if "another program holds the port" not in open(os.path.join(d, "err")).read():
        fail("zelvod exited %d" % proc.returncode)
    proc = None
if proc is None: fail("no free port")
pid = proc.pid

def tcp_entries():
    # (local port, remote port, state, inode) of the namespace's IPv4 TCP sockets.
    rows = []
    for line in open("/proc/%d/net/tcp" % pid).read().splitlines()[1:]:
        f = line.split()
        rows.append((int(f[1].split(":")[1], 16), int(f[2].split(":")[1], 16), f[3], int(f[9])))
    return rows
def socket_fds():
    # zelvod's socket descriptors: {fd: inode}
    fds = {}
    for n in os.listdir("/proc/%d/fd" % pid):
        try: link = os.readlink("/proc/%d/fd/%s" % (pid, n))
        except OSError: continue
        if link.startswith("socket:["): fds[int(n)] = int(link[8:-1])
    return fds

try:
    # A request that never ends: zelvod has accepted it and keeps it open.
    held = socket.create_connection(("127.0.0.1", port))
    held.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
    mine = held.getsockname()[1]
    # A connection still waiting at the listener has no inode yet, nor a
    # descriptor in zelvod: wait for both.
    accepted = None
    deadline = time.monotonic() + 20
    while accepted is None:
        for local, remote, state, inode in tcp_entries():
            if local == port and remote == mine and state == "01" and inode and inode in socket_fds().values():
                accepted = inode
        if accepted is None:
            if proc.poll() is not None: fail("zelvod ended")
            if time.monotonic() > deadline: fail("zelvod never took the held connection")
            time.sleep(0.02)
    listening = [i for l, r, s, i in tcp_entries() if l == port and s == "0A"]
    fds = socket_fds()
    if not listening or listening[0] not in fds.values(): fail("status port's listener not among zelvod's descriptors")
    bad = []
    for fd, inode in sorted(fds.items()):
        flags = None
        for line in open("/proc/%d/fdinfo/%d" % (pid, fd)):
            if line.startswith("flags:"): flags = int(line.split()[1], 8)
        what = "accepted" if inode == accepted else "status listener" if inode == listening[0] else "socket"
        if flags is None or not flags & 0o2000000: bad.append("%d (%s, inode %d, flags %s)" % (fd, what, inode, oct(flags or 0)))
    if bad: fail("socket descriptors without close-on-exec: " + ", ".join(bad))
    print("all %d socket descriptors of zelvod close-on-exec, the accepted one among them" % len(fds))
    held.close()
finally:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try: proc.wait(timeout=30)
        except subprocess.TimeoutExpired: proc.kill(); proc.wait()
PY
