# A hostile swarm peer for the memory and slot tests: it completes the peer
# wire handshake with the seed on 127.0.0.1, then attacks.
#
#   metainfo: sends metainfo requests (5 bytes each) and never reads
#   exthandshake: sends extended handshakes, each naming fresh extensions
#   idle: holds connections that move nothing, dialling again when dropped
#   interested: dials --conns connections that say "interested" and never
#          request; holds those the seed keeps (it refuses what is past its
#          cap) and does not dial again, so a place it frees stays free
#   leech: a peer that wants data, dialling once a second until the seed
#          keeps it and serves it a block; prints "served after S"
#   knock: one connection that moves nothing, dialled once; prints
#          "handshaken" once the engine answered the handshake and "closed"
#          when the engine ends it (EOF or reset), whenever that is
#
# Prints "attacking N" once its N connections stand, "sent BYTES" once the
# bytes went out (metainfo, exthandshake), and "dropped K" whenever the seed
# has closed K of them so far (idle). Runs until killed.
# Usage: python3 hostile_peer.py MODE TORRENT PORT [--conns N] [--bytes B]
import argparse
import hashlib
import os
import socket
import struct
import sys
import time


def bdecode_end(data, i):
    """The offset just past the element that starts at i."""
    c = data[i:i + 1]
    if c == b'i':
        return data.index(b'e', i) + 1
    if c in (b'l', b'd'):
        i += 1
        while data[i:i + 1] != b'e':
            i = bdecode_end(data, i)
        return i + 1
    colon = data.index(b':', i)
    return colon + 1 + int(data[i:colon])


def info_hash(path):
    data = open(path, 'rb').read()
    i = 1
    while data[i:i + 1] != b'e':
        key_end = bdecode_end(data, i)
        key = data[data.index(b':', i) + 1:key_end]
        value_end = bdecode_end(data, key_end)
        if key == b'info':
            return hashlib.sha1(data[key_end:value_end]).digest()
        i = value_end
    raise SystemExit('no info dictionary in ' + path)


def recv_exact(sock, n):
    got = b''
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            raise ConnectionError('closed during the handshake')
        got += chunk
    return got


def connect(port, ih, small_buffer):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:
        # A reader that takes nothing: the seed's replies pile up on its side.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    reserved = bytearray(8)
    reserved[5] = 0x10
    pid = b'-HP0001-' + os.urandom(12)
    s.sendall(b'\x13BitTorrent protocol' + bytes(reserved) + ih + pid)
    head = recv_exact(s, 1)
    recv_exact(s, head[0] + 8 + 20 + 20)
    return s


def read_msg(sock):
    head = recv_exact(sock, 4)
    (n,) = struct.unpack('>I', head)
    body = recv_exact(sock, n) if n else b''
    return body


def leech_once(port, ih):
    """True when the seed kept the link, unchoked us and sent a block."""
    try:
        s = connect(port, ih, False)
        s.settimeout(10)
        s.sendall(struct.pack('>IB', 1, 2))   # interested
        while True:
            m = read_msg(s)
            if m[:1] == b'\x01':
                s.sendall(struct.pack('>IBIII', 13, 6, 0, 0, 16384))
            elif m[:1] == b'\x07':
                s.close()
                return True
    except (OSError, ConnectionError):
        return False


def extended_handshake(serial, names):
    entries = b''.join(b'%d:%s' % (len(n), n) + b'i1e' for n in
                       sorted(b'x%08d_%04d_%s' % (serial, k, b'n' * 40) for k in range(names)))
    payload = b'd1:md' + entries + b'ee'
    return struct.pack('>IBB', len(payload) + 2, 20, 0) + payload


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('mode', choices=['metainfo', 'exthandshake', 'idle', 'interested', 'leech', 'knock'])
    ap.add_argument('torrent')
    ap.add_argument('port', type=int)
    ap.add_argument('--conns', type=int, default=1)
    ap.add_argument('--bytes', type=int, default=1 << 20)
    args = ap.parse_args()
    ih = info_hash(args.torrent)

    if args.mode == 'leech':
        start = time.time()
        while True:
            if leech_once(args.port, ih):
                print('served after %.1f' % (time.time() - start), flush=True)
                return 0
            time.sleep(1)

    if args.mode == 'knock':
        try:
            s = connect(args.port, ih, False)
            print('handshaken', flush=True)
            while s.recv(65536):
                pass
        except OSError:
            pass
        print('closed', flush=True)
        while True:
            time.sleep(1)

    if args.mode == 'interested':
        conns = []
        for _ in range(args.conns):
            try:
                s = connect(args.port, ih, False)
                s.sendall(struct.pack('>IB', 1, 2))   # interested
                conns.append(s)
            except (OSError, ConnectionError):
                pass

        def alive(sock):
            sock.setblocking(False)
            try:
                while True:
                    data = sock.recv(65536)
                    if not data:
                        return False
            except BlockingIOError:
                return True
            except OSError:
                return False

        # The seed answers every handshake and then closes what is past its
        # cap; what stands a second later is held.
        time.sleep(1)
        conns = [s for s in conns if alive(s) or s.close()]
        print('attacking %d' % len(conns), flush=True)
        dropped = 0
        while True:
            kept = [s for s in conns if alive(s) or s.close()]
            if len(kept) != len(conns):
                dropped += len(conns) - len(kept)
                print('dropped %d' % dropped, flush=True)
            conns = kept
            time.sleep(0.2)

    if args.mode == 'idle':
        conns = [connect(args.port, ih, False) for _ in range(args.conns)]
        print('attacking %d' % len(conns), flush=True)
        dropped = 0
        while True:
            for k, s in enumerate(conns):
                s.setblocking(False)
                try:
                    data = s.recv(65536)
                    closed = data == b''
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    dropped += 1
                    print('dropped %d' % dropped, flush=True)
                    s.close()
                    # Back after a moment, as a squatter would (at once, the
                    # squatters would only displace each other).
                    time.sleep(2)
                    try:
                        conns[k] = connect(args.port, ih, False)
                    except OSError:
                        conns[k] = socket.socket()
            time.sleep(0.2)

    conns = [connect(args.port, ih, True) for _ in range(args.conns)]
    print('attacking %d' % len(conns), flush=True)
    if args.mode == 'metainfo':
        message = struct.pack('>IB', 1, 100) * 13107   # 64 KiB of requests
    else:
        message = b''
    sent = 0
    serial = 0
    open_conns = list(conns)
    while sent < args.bytes and open_conns:
        for s in list(open_conns):
            if args.mode == 'exthandshake':
                serial += 1
                message = extended_handshake(serial, 200)
            try:
                s.sendall(message)
                sent += len(message)
            except OSError:
                open_conns.remove(s)
            if sent >= args.bytes:
                break
    print('sent %d' % sent, flush=True)
    # Held open (and unread) until the test ends us.
    while True:
        time.sleep(1)


if __name__ == '__main__':
    sys.exit(main())
