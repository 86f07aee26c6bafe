#!/usr/bin/env python3
"""A live stream source over HTTP/1.1 (kept alive, pipelined), cut from an FLV.

Usage: live_source.py ADDRESS FLV HASH PIECE_MS START_MS MODE LOG [FAULT_PIECE]

Cuts FLV into pieces of PIECE_MS of its timeline (the file repeats, its
timestamps running on) and publishes piece i at START_MS + i * PIECE_MS
(milliseconds since the epoch) at /live/HASH/hh/hh/i.bin, hh being the
third to sixth hex digits of "%08X" % i. /live/HASH/head.bin holds the
stream's onMetaData (an AMF0 object) and the AVC sequence header; any path
before /live/ is taken as a client's tag and logged with the path. A piece is
a 25-byte header (version 1, stream offset, continuation, size, flags) and
sections of kind 1, each one RTMP message with a 10-byte compact header.
Listens on ADDRESS port 0 and prints the port on its first line, then one
line per piece "piece I OFFSET SIZE" for the first 200 pieces.
MODE is the fault, at FAULT_PIECE (or every piece where said):
  ok        correct answers
  late      pieces become available 400 ms after their moment (404 before)
  range200  200 with the whole piece for every ranged GET
  short     FAULT_PIECE's first answer is one byte short
  redirect  302 from /live/... to /moved/live/... for every piece
  version   FAULT_PIECE's first answer carries version 2
  headonly  head.bin only; every piece is 404 (a viewer's header source)
  end       FAULT_PIECE is the stream's last piece (flag bit 0 in its
            header); no piece after it is ever published (404)
LOG gets "<ms> <method> <path> <range> <status>" per request, flushed.
"""
import socket
import socketserver
import struct
import sys
import threading
import time

LOCK = threading.Lock()


def read_flv(path):
    data = open(path, 'rb').read()
    pos = struct.unpack('>I', data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        kind = data[pos] & 0x1f
        size = int.from_bytes(data[pos + 1:pos + 4], 'big')
        ts = int.from_bytes(data[pos + 4:pos + 7], 'big') | (data[pos + 7] << 24)
        body = data[pos + 11:pos + 11 + size]
        if len(body) < size:
            break
        tags.append((kind, ts, body))
        pos += 11 + size + 4
    return tags


def section(kind, ts, body):
    csid = {8: 4, 9: 6, 18: 5}.get(kind, 5)
    frame = bytes([csid]) + struct.pack('>IBI', ts & 0xffffffff, kind, 1) + body
    return struct.pack('>HI', 1, len(frame)) + frame


def header(version, offset, size, flags=0):
    return struct.pack('>BQQII', version, offset, 0, size, flags)


class Stream:
    def __init__(self, flv, piece_ms):
        tags = read_flv(flv)
        self.head_tags = []
        self.media = []
        for kind, ts, body in tags:
            if kind == 18:
                # onMetaData's value as an AMF0 object (ffmpeg writes an
                # ECMA array: marker 8 and a 32-bit count).
                name_end = 3 + int.from_bytes(body[1:3], 'big')
                if body[name_end:name_end + 1] == b'\x08':
                    body = body[:name_end] + b'\x03' + body[name_end + 5:]
                self.head_tags.append((kind, 0, body))
            elif kind == 9 and len(body) > 1 and body[0] & 0x0f == 7 and body[1] == 0:
                self.head_tags.append((kind, 0, body))
            elif kind == 8 and len(body) > 1 and body[1] == 0:
                self.head_tags.append((kind, 0, body))
            else:
                self.media.append((kind, ts, body))
        self.period = (self.media[-1][1] + 40) if self.media else 1000
        # (The end-of-sequence tag shares the last frame's time.)
        video = sorted(set(t for k, t, _ in self.media if k == 9))
        audio = sorted(set(t for k, t, _ in self.media if k == 8))
        if len(video) >= 2:
            # A seamless repeat: the next round's first frame comes one frame
            # step after this round's last, so a player sees every frame at
            # the same pace across the seam; audio that would still sound
            # when the next round starts is left out.
            step = video[-1] - video[-2]
            self.period = video[-1] + step - video[0]
            astep = audio[-1] - audio[-2] if len(audio) >= 2 else 0
            start = (audio[0] if audio else 0) + self.period
            self.media = [m for m in self.media if m[0] != 8 or m[1] + astep <= start]
        self.piece_ms = piece_ms
        self.pieces = []
        self.offset = 0
        self.round = 0
        self.cursor = 0
        secs = b''.join(section(k, t, b) for k, t, b in self.head_tags)
        self.head = header(1, 0, 25 + len(secs)) + secs

    def piece(self, i):
        while len(self.pieces) <= i:
            self.cut()
        return self.pieces[i]

    def cut(self):
        n = len(self.pieces)
        end = (n + 1) * self.piece_ms
        secs = []
        while True:
            kind, ts, body = self.media[self.cursor]
            at = ts + self.round * self.period
            if at >= end and secs:
                break
            secs.append(section(kind, at, body))
            self.cursor += 1
            if self.cursor == len(self.media):
                self.cursor = 0
                self.round += 1
        body = b''.join(secs)
        size = 25 + len(body)
        self.pieces.append((self.offset, header(1, self.offset, size) + body))
        self.offset += size


def note(log, text):
    with LOCK:
        log.write(text + '\n')
        log.flush()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server
        conn = self.request
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b''
        while True:
            while b'\r\n\r\n' not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, _, buf = buf.partition(b'\r\n\r\n')
            lines = head.decode('latin-1').split('\r\n')
            method, path, version = lines[0].split(' ', 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(':')
                headers[name.strip().lower()] = value.strip()
            arrived = int(time.time() * 1000)
            status, extra, body = self.answer(path, headers.get('range', ''))
            note(srv.log, '%d %s %s %s %d' % (arrived, method, path,
                                                headers.get('range', '-') or '-', status))
            reason = {200: 'OK', 206: 'Partial Content', 302: 'Found', 404: 'Not Found',
                      416: 'Range Not Satisfiable'}[status]
            out = 'HTTP/1.1 %d %s\r\n' % (status, reason)
            for k, v in extra:
                out += '%s: %s\r\n' % (k, v)
            out += 'Content-Length: %d\r\n\r\n' % len(body)
            conn.sendall(out.encode('latin-1') + body)
            # HTTP/1.0 clients (and those that ask) read to the end.
            if version.strip() == 'HTTP/1.0' or headers.get('connection', '').lower() == 'close':
                return

    def answer(self, path, rng):
        srv = self.server
        mode = srv.mode
        prefix = '/live/' + srv.hash + '/'
        moved = path.startswith('/moved/')
        # Whatever comes before /live/ only tells its clients apart.
        at = path.find('/live/')
        if at > 0:
            path = path[at:]
        if not moved and mode == 'redirect' and path.startswith(prefix):
            return 302, [('Location', '/moved' + path)], b''
        if path == prefix + 'head.bin':
            return 200, [], srv.stream.head
        if mode == 'headonly' or not path.startswith(prefix) or not path.endswith('.bin'):
            return 404, [], b''
        parts = path[len(prefix):-4].split('/')
        try:
            i = int(parts[2])
        except (IndexError, ValueError):
            return 404, [], b''
        h = '%08X' % i
        if parts[0] != h[2:4] or parts[1] != h[4:6]:
            return 404, [], b''
        if mode == 'end' and i > srv.fault:
            return 404, [], b''
        available = srv.start + i * srv.piece_ms + (400 if mode == 'late' else 0)
        if time.time() * 1000 < available - 20:
            return 404, [], b''
        with LOCK:
            _, data = srv.stream.piece(i)
            first = i == srv.fault and i not in srv.faulted
            if first:
                srv.faulted.add(i)
        if mode == 'end' and i == srv.fault:
            data = data[:21] + struct.pack('>I', 1) + data[25:]
        if first and mode == 'version':
            data = b'\x02' + data[1:]
        if first and mode == 'short':
            return 200, [], data[:-1]
        if rng and mode != 'range200':
            spec = rng.split('=', 1)[1]
            a, b = spec.split('-')
            a, b = int(a), min(int(b), len(data) - 1)
            if a > b:
                return 416, [], b''
            return 206, [('Content-Range', 'bytes %d-%d/%d' % (a, b, len(data)))], data[a:b + 1]
        return 200, [], data


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    address, flv, hsh, piece_ms, start, mode, log = sys.argv[1:8]
    fault = int(sys.argv[8]) if len(sys.argv) > 8 else -1
    srv = Server((address, 0), Handler)
    srv.stream = Stream(flv, int(piece_ms))
    srv.hash = hsh
    srv.piece_ms = int(piece_ms)
    srv.start = int(start)
    srv.mode = mode
    srv.fault = fault
    srv.faulted = set()
    srv.log = open(log, 'a')
    print(srv.server_address[1])
    for i in range(200):
        offset, data = srv.stream.piece(i)
        print('piece %d %d %d' % (i, offset, len(data)))
    sys.stdout.flush()
    srv.serve_forever()


if __name__ == '__main__':
    main()
