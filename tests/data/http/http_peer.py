#!/usr/bin/python3
"""Scripted HTTP peer for the HTTP client and proxy tunnel tests.

Listens on 127.0.0.1 (port 0) and prints "PORT <n>". Each connection's
request head is answered by its path (see answer()). A request starting
"CONNECT" makes it act as a proxy whose behaviour the target host selects:
  split.test:443    answers 200 in small pieces, then serves HTTPS itself
  garbage.test:443  answers bytes that are not HTTP and keeps the line open
  refuse.test:443   answers 403 and keeps the line open
  plain.test:80     answers 200 followed by a greeting, then echoes
Usage: http_peer.py CERT KEY
"""
import gzip
import socket
import ssl
import sys
import threading
import time

CERT, KEY = sys.argv[1], sys.argv[2]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
PORT = srv.getsockname()[1]
print("PORT %d" % PORT, flush=True)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            n = int(line.split(b":", 1)[1])
            while len(rest) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
    return head, rest


def response(status, body, headers=()):
    lines = ["HTTP/1.0 %s" % status] + list(headers) + ["Content-Length: %d" % len(body)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def answer(conn, head, body):
    path = head.split(b" ")[1].decode()
    if path.startswith("http://"):  # the absolute form a proxy would get
        path = "/" + path.split("/", 3)[3]
    base = "http://127.0.0.1:%d" % PORT
    if path.startswith("/echo"):
        conn.sendall(response("200 OK", head + body, ["Content-Type: text/plain"]))
    elif path == "/gzip":
        text = b"hello gzip " * 1000
        conn.sendall(response("200 OK", gzip.compress(text), ["Content-Encoding: gzip"]))
    elif path == "/badgzip":
        conn.sendall(response("200 OK", b"\x1f\x8b\x08\x00garbage-not-deflate", ["Content-Encoding: gzip"]))
    elif path.startswith("/redir/"):
        _, _, k, n = path.split("/")
        k, n = int(k), int(n)
        if k < n:
            conn.sendall(response("302 Found", b"moved", ["Location: %s/redir/%d/%d" % (base, k + 1, n)]))
        else:
            conn.sendall(response("200 OK", ("final after %d" % k).encode()))
    elif path == "/to-other-host":
        conn.sendall(response("302 Found", b"", ["Location: http://localhost:%d/echo" % PORT]))
    elif path == "/to-other-host-300":
        conn.sendall(response("300 Multiple Choices", b"", ["Location: http://localhost:%d/echo" % PORT]))
    elif path == "/to-same-host-300":
        conn.sendall(response("300 Multiple Choices", b"", ["Location: %s/echo300" % base]))
    elif path == "/relative":
        conn.sendall(response("302 Found", b"", ["Location: /echo"]))
    elif path == "/notfound":
        conn.sendall(response("404 Not Found", b"nothing here"))
    elif path == "/loc200":
        conn.sendall(response("200 OK", b"stay", ["Location: %s/echo" % base]))
    elif path == "/short":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    elif path == "/nolength":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nuntil the close")
    elif path == "/hang":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        time.sleep(30)
    elif path == "/garbage":
        conn.sendall(b"SSH-2.0-OpenSSH\r\n\r\n")
    elif path == "/splithead":
        for b in response("200 OK", b"split body"):
            conn.sendall(bytes([b]))
            time.sleep(0.001)
    elif path.startswith("/big/"):
        n = int(path.split("/")[2])
        block = bytes(range(256)) * 256
        conn.sendall(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % n).encode())
        while n > 0:
            k = min(n, len(block))
            conn.sendall(block[:k])
            n -= k
    else:
        conn.sendall(response("500 Unknown", b""))


def proxy(conn, head):
    target = head.split(b" ")[1].decode()
    host = target.rsplit(":", 1)[0]
    if host == "split.test":
        for piece in (b"HTTP/1.0 20", b"0 Connection established\r\nProxy-agent: py", b"peer\r\n", b"\r\n"):
            conn.sendall(piece)
            time.sleep(0.02)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
        tls = ctx.wrap_socket(conn, server_side=True)
        h, b = read_head(tls)
        if h:
            answer(tls, h, b)
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass
    elif host == "garbage.test":
        conn.sendall(b"SSH-2.0-OpenSSH\r\n\r\n")
        time.sleep(30)
    elif host == "refuse.test":
        conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
        time.sleep(30)
    elif host == "plain.test":
        conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\nhello from target;")
        conn.sendall(b"CONNECT was: " + head)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            conn.sendall(chunk)


def serve(conn):
    try:
        head, body = read_head(conn)
        if head.startswith(b"CONNECT "):
            proxy(conn, head)
        elif head:
            answer(conn, head, body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
