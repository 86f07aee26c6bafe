#!/usr/bin/env python3
# Stands where the engine's swarm port would, to prove that the peer wire
# tests' verdicts need the engine to act: "listener" accepts links and never
# reads or answers; "ignorer" answers the handshake (extended handshake with
# the live-stream extension, a full bit field of three pieces and an unchoke)
# and then reads and drops everything. Neither ever closes a link. Prints its
# port, then runs until it is stopped, or ten minutes have passed, so a lost
# test leaves nothing.
import socket, struct, sys, threading, time

mode, infohash = sys.argv[1], bytes.fromhex(sys.argv[2])
if mode not in ('listener', 'ignorer'):
    sys.exit('unknown mode ' + mode)
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)
links = []


def ignore(c):
    try:
        got = b''
        while len(got) < 68:
            chunk = c.recv(68 - len(got))
            if not chunk:
                return
            got += chunk
        reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
        c.sendall(bytes([19]) + b'BitTorrent protocol' + reserved + infohash + b'-FK0001-000000000001')
        ext = b'd1:md14:ZV_livestream1i3eee'
        c.sendall(struct.pack('>IBB', len(ext) + 2, 20, 0) + ext)
        c.sendall(struct.pack('>IB', 2, 5) + b'\xe0')
        c.sendall(struct.pack('>IB', 1, 1))
        while c.recv(65536):
            pass
    except OSError:
        pass


deadline = time.time() + 600
while time.time() < deadline:
    srv.settimeout(max(0.1, deadline - time.time()))
    try:
        c, _ = srv.accept()
    except socket.timeout:
        break
    c.settimeout(None)
    links.append(c)  # held, so never closed
    if mode == 'ignorer':
        threading.Thread(target=ignore, args=(c,), daemon=True).start()
