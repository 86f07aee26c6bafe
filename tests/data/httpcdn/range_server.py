#!/usr/bin/env python3
"""A kept-alive HTTP/1.1 server of one file's byte ranges, with one fault.

Usage: range_server.py ADDRESS FILE MODE LOG

Listens on ADDRESS port 0, prints the port on its first line and serves FILE
at every path. MODE is the fault:
  ok           correct 206 answers
  ignore-range 200 with the whole file for every GET
  416          416 for every GET
  short        206 one byte short (Content-Length and body)
  wrong-range  206 whose Content-Range and bytes start one byte later
  redirect     302 to /moved for any other path, then correct answers there
  head-plus    HEAD says one byte more than the file
  head-minus   HEAD says one byte less
  stall        HEAD answered, GETs never answered
LOG gets "CONN" for each connection and "<method> <path> <range>" for each
request, flushed at once.
"""
import os
import re
import socket
import socketserver
import sys
import threading

LOCK = threading.Lock()


def note(log, text):
    with LOCK:
        log.write(text + "\n")
        log.flush()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server
        note(srv.log, "CONN")
        conn = self.request
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            rng = headers.get("range", "")
            note(srv.log, "%s %s %s" % (method, path, rng))
            if not self.answer(conn, method, path, rng):
                return

    def send(self, conn, status, extra, body):
        head = "HTTP/1.1 %s\r\n%sConnection: keep-alive\r\n\r\n" % (status, extra)
        conn.sendall(head.encode("latin-1") + body)

    def answer(self, conn, method, path, rng):
        srv = self.server
        mode = srv.mode
        size = len(srv.data)
        if mode == "redirect" and path != "/moved":
            self.send(conn, "302 Found", "Location: /moved\r\nContent-Length: 0\r\n", b"")
            return True
        if method == "HEAD":
            n = size + (1 if mode == "head-plus" else -1 if mode == "head-minus" else 0)
            self.send(conn, "200 OK", "Content-Length: %d\r\n" % n, b"")
            return True
        if mode == "stall":
            while conn.recv(65536):
                pass
            return False
        if mode == "ignore-range":
            self.send(conn, "200 OK", "Content-Length: %d\r\n" % size, srv.data)
            return True
        if mode == "416":
            self.send(conn, "416 Range Not Satisfiable",
                      "Content-Range: bytes */%d\r\nContent-Length: 0\r\n" % size, b"")
            return True
        m = re.match(r"bytes=(\d+)-(\d+)$", rng)
        if not m:
            self.send(conn, "200 OK", "Content-Length: %d\r\n" % size, srv.data)
            return True
        first, last = int(m.group(1)), min(int(m.group(2)), size - 1)
        if mode == "wrong-range":
            first, last = first + 1, min(last + 1, size - 1)
        body = srv.data[first:last + 1]
        if mode == "short":
            body = body[:-1]
            last -= 1
        self.send(conn, "206 Partial Content",
                  "Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n" % (first, last, size, len(body)), body)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    address, path, mode, log_path = sys.argv[1:5]
    with open(path, "rb") as f:
        data = f.read()
    srv = Server((address, 0), Handler)
    srv.data = data
    srv.mode = mode
    srv.log = open(log_path, "w")
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
