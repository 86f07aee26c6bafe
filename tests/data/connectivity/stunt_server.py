#!/usr/bin/env python3
"""A STUNT check server: takes check requests over UDP and connects back.

Usage: stunt_server.py '<json>' [address]
Prints "PORT <port>" once listening (UDP; the same number as the TCP service
would have), then for every request "REQ <n> <hex of the datagram>" and, for
each connection back, "BACK <n> <port> <outcome>". The configuration says:
  "answer": request numbers (from 1) to connect back to; default all
  "token":  the token to send (default "ZVSTUNT01")
  "split":  send the token as 4 bytes, a pause, then the rest
  "hold":   keep the connection open this many seconds after the token
            (default 0: close at once)
  "delay":  wait this many seconds before connecting back, as a server
            across a network answers (default 0)
A request with bindSamePort 1 is answered from the port its hole was opened
to (the requested port on this host's address), as a NAT that filters by
port wants; when that port cannot be bound here (the client listens on it
on this same host) the answer comes from any port.
"""
import json
import re
import socket
import sys
import threading
import time


def open_back(address, host, port, same_port):
    if same_port:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
        except OSError:
            s.close()
        else:
            s.settimeout(2)
            try:
                s.connect((host, port))
            except OSError:
                s.close()
                raise
            return s
    return socket.create_connection((host, port), timeout=2)


def connect_back(n, address, host, port, same_port, conf):
    token = conf.get("token", "ZVSTUNT01").encode()
    time.sleep(conf.get("delay", 0))
    outcome = "sent"
    try:
        with open_back(address, host, port, same_port) as s:
            if conf.get("split"):
                s.sendall(token[:4])
                time.sleep(0.2)
                s.sendall(token[4:])
            else:
                s.sendall(token)
            time.sleep(conf.get("hold", 0))
    except OSError as e:
        outcome = "error:" + type(e).__name__
    print("BACK %d %d %s" % (n, port, outcome), flush=True)


def main():
    conf = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 0))
    print("PORT %d" % udp.getsockname()[1], flush=True)
    answer = conf.get("answer")
    n = 0
    while True:
        data, sender = udp.recvfrom(2048)
        n += 1
        print("REQ %d %s" % (n, data.hex()), flush=True)
        m = re.search(rb"4:porti(\d+)e", data)
        if not m or (answer is not None and n not in answer):
            continue
        same_port = re.search(rb"12:bindSamePorti1e", data) is not None
        threading.Thread(target=connect_back, args=(n, address, sender[0], int(m.group(1)), same_port, conf),
                         daemon=True).start()


if __name__ == "__main__":
    main()
