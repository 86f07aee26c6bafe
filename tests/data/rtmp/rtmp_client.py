#!/usr/bin/env python3
"""A small RTMP player for the server tests, written from the protocol alone.

usage: rtmp_client.py PORT TCURL STEP...

Steps run in order once connected:
  play NAME            createStream, then play NAME
  media N              wait until N media messages (audio or video) arrived
  seek MS              send seek MS, wait for NetStream.Seek.Notify
  pause / unpause      send pause true / false, wait for the notify
  closed               wait until the server closes the connection
  timeout S            wait up to S seconds for each read from now on (10 at first)
Every received status, result, error and media message is printed on its own
line as "<seconds since start> <kind> <details>"; the last line is "done" or
"failed <reason>".
"""

import socket
import struct
import sys
import time

START = time.time()


def out(*words):
    print("%.3f %s" % (time.time() - START, " ".join(str(w) for w in words)), flush=True)


# ---- AMF0 ----

def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(n):
    return b"\x00" + struct.pack(">d", n)


def amf_bool(v):
    return b"\x01" + (b"\x01" if v else b"\x00")


def amf_obj(props):
    body = b"\x03"
    for k, v in props:
        kb = k.encode()
        body += struct.pack(">H", len(kb)) + kb + v
    return body + b"\x00\x00\x09"


NULL = b"\x05"


def amf_read(b, i):
    m = b[i]
    i += 1
    if m == 0:
        return struct.unpack(">d", b[i:i + 8])[0], i + 8
    if m == 1:
        return b[i] != 0, i + 1
    if m == 2:
        n = struct.unpack(">H", b[i:i + 2])[0]
        return b[i + 2:i + 2 + n].decode(), i + 2 + n
    if m in (3, 8):
        if m == 8:
            i += 4
        d = {}
        while True:
            n = struct.unpack(">H", b[i:i + 2])[0]
            i += 2
            if n == 0 and b[i] == 9:
                return d, i + 1
            k = b[i:i + n].decode()
            d[k], i = amf_read(b, i + n)
    if m in (5, 6):
        return None, i
    raise ValueError("AMF0 marker %d" % m)


def amf_values(b):
    vals, i = [], 0
    while i < len(b):
        v, i = amf_read(b, i)
        vals.append(v)
    return vals


# ---- chunk stream ----

class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.in_chunk = 128
        self.streams = {}
        self.media = 0
        self.txn = 1
        self.closed = False

    def recv(self):
        try:
            d = self.s.recv(65536)
        except socket.timeout:
            raise RuntimeError("no answer within the time-out")
        if not d:
            self.closed = True
            raise EOFError()
        self.buf += d

    def need(self, n):
        while len(self.buf) < n:
            self.recv()

    def take(self, n):
        self.need(n)
        d, self.buf = self.buf[:n], self.buf[n:]
        return d

    def handshake(self):
        self.s.sendall(b"\x03" + b"\x00" * 8 + bytes(i % 256 for i in range(1528)))
        s1 = self.take(1537)[1:]
        self.take(1536)
        self.s.sendall(s1)

    def send(self, mtype, body, csid=3, sid=0):
        head = struct.pack(">B", csid) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + bytes([mtype])
        head += struct.pack("<I", sid)
        chunks = [body[i:i + 128] for i in range(0, len(body), 128)] or [b""]
        data = head + chunks[0]
        for c in chunks[1:]:
            data += bytes([0xC0 | csid]) + c
        self.s.sendall(data)

    def invoke(self, name, *args, csid=3, sid=0):
        self.txn += 1
        self.send(20, amf_str(name) + amf_num(self.txn) + NULL + b"".join(args), csid, sid)

    def message(self):
        """The next complete message as (type, timestamp, body)."""
        while True:
            b0 = self.take(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            st = self.streams.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "data": b""})
            hl = (11, 7, 3, 0)[fmt]
            h = self.take(hl)
            if hl >= 3:
                ts = int.from_bytes(h[0:3], "big")
                if ts == 0xFFFFFF:
                    ts = struct.unpack(">I", self.take(4))[0]
                st["ts"] = ts if fmt == 0 else st["ts"] + ts
            if hl >= 7:
                st["len"] = int.from_bytes(h[3:6], "big")
                st["type"] = h[6]
            n = min(self.in_chunk, st["len"] - len(st["data"]))
            st["data"] += self.take(n)
            if len(st["data"]) == st["len"]:
                body, st["data"] = st["data"], b""
                if st["type"] == 1:
                    self.in_chunk = struct.unpack(">I", body[:4])[0]
                return st["type"], st["ts"], body

    def until(self, want):
        """Reads messages, printing them, until want(kind, details) holds."""
        while True:
            t, ts, body = self.message()
            if t in (8, 9):
                self.media += 1
                kind, details = ("video" if t == 9 else "audio"), str(ts)
            elif t == 20:
                vals = amf_values(body)
                name = vals[0]
                info = vals[3] if len(vals) > 3 and isinstance(vals[3], dict) else {}
                if name == "onStatus":
                    kind, details = "status", "%s|%s" % (info.get("code"), info.get("description"))
                elif name in ("_result", "_error"):
                    kind = name
                    details = "%s %s" % (int(vals[1]), info.get("code", vals[3] if len(vals) > 3 else ""))
                else:
                    kind, details = "invoke", name
            elif t == 18:
                vals = amf_values(body)
                kind, details = "data", vals[0]
            else:
                continue
            if kind not in ("video", "audio") or self.media % 50 == 1:
                out(kind, details)
            if want(kind, details):
                return details


def main():
    port, tc_url, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    c = Conn(port)
    try:
        c.handshake()
        c.send(20, amf_str("connect") + amf_num(1) +
               amf_obj([("app", amf_str("app")), ("tcUrl", amf_str(tc_url)), ("objectEncoding", amf_num(0))]))
        c.txn = 1
        answer = c.until(lambda k, d: k in ("_result", "_error"))
        if not answer.startswith("1 NetConnection.Connect.Success"):
            c.until(lambda k, d: False)
        i = 0
        while i < len(steps):
            step = steps[i]
            if step == "play":
                name = steps[i + 1]
                i += 1
                c.invoke("createStream")
                c.until(lambda k, d: k == "_result")
                c.invoke("play", amf_str(name), amf_num(-2000), csid=8, sid=1)
                c.until(lambda k, d: d.startswith("NetStream.Play.Start"))
            elif step == "media":
                n = int(steps[i + 1])
                i += 1
                c.until(lambda k, d: c.media >= n)
                out("media", c.media)
            elif step == "seek":
                ms = float(steps[i + 1])
                i += 1
                c.invoke("seek", amf_num(ms), csid=8, sid=1)
                c.until(lambda k, d: d.startswith("NetStream.Seek.Notify"))
                c.until(lambda k, d: d.startswith("NetStream.Play.Start"))
                first = c.until(lambda k, d: k == "video")
                out("first-video-after-seek", first)
            elif step in ("pause", "unpause"):
                c.invoke("pause", amf_bool(step == "pause"), amf_num(0), csid=8, sid=1)
                code = "NetStream.Pause.Notify" if step == "pause" else "NetStream.Unpause.Notify"
                c.until(lambda k, d: d.startswith(code))
                out("counted", c.media)
            elif step == "closed":
                c.until(lambda k, d: False)
            elif step == "timeout":
                c.s.settimeout(float(steps[i + 1]))
                i += 1
            i += 1
        out("done")
    except EOFError:
        out("closed")
        out("done" if steps and steps[-1] == "closed" else "failed closed early")
    except Exception as e:  # noqa: BLE001 - the test reads the reason
        out("failed", repr(e))


if __name__ == "__main__":
    main()
