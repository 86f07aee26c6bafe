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
"""
import json
import re
import socket
import sys
import threading
import time


def connect_back(n, host, port, conf):
    token = conf.get("token", "ZVSTUNT01").encode()
    outcome = "sent"
    try:
        with socket.create_connection((host, port), timeout=2) as s:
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
        threading.Thread(target=connect_back, args=(n, sender[0], int(m.group(1)), conf), daemon=True).start()


if __name__ == "__main__":
    main()
