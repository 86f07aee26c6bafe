#!/usr/bin/env python3
"""Connectivity test servers on one HTTP port, for the profile tests.

Usage: profile_server.py [address]
Prints "PORT <port>" once listening, then "REQ <path and query>" for every
request. Routes:
  /down?bytes=N&rate=R   N body bytes, paced at R bytes per second
  /up?rate=R             reads the request body at R bytes per second, then "OK"
  /ip                    "<caller address>:<caller port>"
  /fw?port=P             connects to the caller's address at P: "SUCCESS" or "FAILURE"
  /say/<text>            answers the URL-decoded text as it is
  /status/<code>         answers with that status and a short body
Any query the engine appends (such as "?port=1") is ignored where not named.
"""
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 4096


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        print("REQ " + self.path, flush=True)
        return url.path, query

    def do_GET(self):
        path, query = self.route()
        if path == "/down":
            total = int(query.get("bytes", ["0"])[0])
            rate = float(query.get("rate", ["1e12"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            start = time.monotonic()
            sent = 0
            while sent < total:
                n = min(CHUNK, total - sent)
                self.wfile.write(b"x" * n)
                self.wfile.flush()
                sent += n
                due = start + sent / rate
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        elif path == "/ip":
            host, port = self.client_address[:2]
            self.answer(200, ("%s:%d" % (host, port)).encode())
        elif path == "/fw":
            port = int(query.get("port", ["0"])[0])
            ok = False
            try:
                with socket.create_connection((self.client_address[0], port), timeout=2):
                    ok = True
            except OSError:
                pass
            self.answer(200, b"SUCCESS" if ok else b"FAILURE")
        elif path.startswith("/say/"):
            self.answer(200, urllib.parse.unquote_to_bytes(path[len("/say/"):]))
        elif path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]), b"status")
        else:
            self.answer(200, b"ok")

    def do_POST(self):
        path, query = self.route()
        length = int(self.headers.get("Content-Length", "0"))
        rate = float(query.get("rate", ["1e12"])[0])
        start = time.monotonic()
        got = 0
        while got < length:
            data = self.rfile.read(min(CHUNK, length - got))
            if not data:
                return
            got += len(data)
            wait = start + got / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        print("POSTED %d" % got, flush=True)
        self.answer(200, b"OK")


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    server = ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
