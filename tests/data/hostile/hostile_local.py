# A hostile local client of the engine's local server on 127.0.0.1:
#
#   rtmp: RTMP connections that complete the handshake, raise the chunk size
#         and then leave a message of almost 1 MiB unfinished on every chunk
#         stream, never finishing one
#   stream: GET /stream requests for a transfer whose answers are never read
#   amf0: RTMP connections, one after the other, that each send one command
#         of --bytes one-byte AMF0 nulls; prints "closed K" once the server
#         has closed all K of them (EOF or reset) and "open K" if it kept one
#
# Prints "attacking N" once its N connections stand (rtmp: N handshakes
# completed; refused connections do not count) and "sent BYTES" once the
# bytes went out or the server closed every connection. Runs until killed.
# Usage: python3 hostile_local.py rtmp PORT [--conns N] [--bytes B]
#        python3 hostile_local.py stream PORT HASH [--conns N]
#        python3 hostile_local.py amf0 PORT [--conns N] [--bytes B]
import argparse
import socket
import struct
import sys
import time


def recv_exact(sock, n):
    got = b''
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            raise ConnectionError('closed')
        got += chunk
    return got


def rtmp_connection(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b'\x03' + b'\x00' * 8 + bytes(i % 256 for i in range(1528)))
    s1 = recv_exact(s, 1537)[1:]
    recv_exact(s, 1536)
    s.sendall(s1)
    # Chunks of 64 KiB from now on.
    s.sendall(b'\x02' + b'\x00' * 3 + struct.pack('>I', 4)[1:] + b'\x01' + b'\x00' * 4 + struct.pack('>I', 65536))
    return s


def rtmp_partials(length):
    """Every chunk stream's start of an invoke of `length` bytes, one byte
    short: whole chunks only, so the parser waits for one more chunk."""
    for csid in range(3, 64):
        head = bytes([csid]) + b'\x00' * 3 + struct.pack('>I', length)[1:] + b'\x14' + b'\x00' * 4
        body = b'c' * (length - 1)
        chunks = [body[i:i + 65536] for i in range(0, len(body), 65536)]
        yield head + chunks[0] + b''.join(bytes([0xC0 | csid]) + c for c in chunks[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('mode', choices=['rtmp', 'stream', 'amf0'])
    ap.add_argument('port', type=int)
    ap.add_argument('hash', nargs='?')
    ap.add_argument('--conns', type=int, default=1)
    ap.add_argument('--bytes', type=int, default=1 << 30)
    args = ap.parse_args()

    if args.mode == 'amf0':
        closed = 0
        for _ in range(args.conns):
            s = rtmp_connection(args.port)
            body = b'\x05' * args.bytes
            head = b'\x03' + b'\x00' * 3 + struct.pack('>I', len(body))[1:] + b'\x14' + b'\x00' * 4
            chunks = [body[i:i + 65536] for i in range(0, len(body), 65536)]
            s.settimeout(60)
            try:
                s.sendall(head + chunks[0] + b''.join(b'\xC3' + c for c in chunks[1:]))
                while s.recv(65536):
                    pass
                closed += 1
            except socket.timeout:
                print('open %d' % (closed + 1), flush=True)
                return 1
            except OSError:
                closed += 1
            s.close()
        print('closed %d' % closed, flush=True)
        while True:
            time.sleep(1)

    conns = []
    if args.mode == 'rtmp':
        for _ in range(args.conns):
            try:
                conns.append(rtmp_connection(args.port))
            except (OSError, ConnectionError):
                pass
    else:
        for _ in range(args.conns):
            s = socket.create_connection(('127.0.0.1', args.port), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b'GET /stream?torrentId=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % (args.hash.encode(), args.port))
            conns.append(s)
    print('attacking %d' % len(conns), flush=True)

    sent = 0
    if args.mode == 'rtmp':
        for s in conns:
            for part in rtmp_partials(15 * 65536 + 1):
                if sent >= args.bytes:
                    break
                try:
                    s.sendall(part)
                    sent += len(part)
                except OSError:
                    break   # the server closed it
    print('sent %d' % sent, flush=True)
    while True:
        time.sleep(1)


if __name__ == '__main__':
    sys.exit(main())
