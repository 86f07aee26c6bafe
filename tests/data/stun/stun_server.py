#!/usr/bin/python3
"""Scripted RFC 3489 STUN server for the STUN tester's tests.

Binds UDP on 127.0.0.1 and 127.0.0.2, each at a primary and an alternate
port (like stund -h 127.0.0.1 -a 127.0.0.2), prints "PORTS <primary>
<alternate> <relay port or 0>", then answers binding requests as the JSON object in argv[1]
says (every key optional):
  "answer":   test numbers answered (default [1, 2, 3, 10]); the test is
              byte 0 of the transaction id
  "error":    test numbers answered with a 0x0111 error answer (no mapping)
  "changed":  false leaves CHANGED-ADDRESS out
  "nat":      null (the mapping is the request's source) or an object
              {"preserve": bool, "hairpin": bool, "dependent": bool}:
              the mapping is 127.0.0.3 at the source port (preserve) or at a
              port of a socket bound there, which relays what reaches it to
              the mapping's owner when hairpin is set; dependent gives the
              answers from the other address another port
  "test1_limit": answer at most this many test-1 requests
  "remap_after": from the test-1 request after this many test-1 answers on,
              every mapped port is 1000 higher
  "then_error": test-1 requests past test1_limit get error answers
  "forge":    before every real answer, send a forged copy from the wrong
              address and one with a wrong transaction id, both carrying
              the mapping 127.0.0.9:9999
Each request is printed as "REQ <test> <server address>:<port> <source port>".
Stops by itself after 300 s.
"""
import json
import selectors
import socket
import struct
import sys
import time

CONF = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
ANSWER = set(CONF.get("answer", [1, 2, 3, 10]))
ERROR = set(CONF.get("error", []))
CHANGED = CONF.get("changed", True)
NAT = CONF.get("nat")
LIMIT1 = CONF.get("test1_limit")
REMAP = CONF.get("remap_after")
FORGE = CONF.get("forge", False)
A, B = "127.0.0.1", "127.0.0.2"


def bind_all():
    for _ in range(100):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((A, 0))
        p1 = probe.getsockname()[1]
        probe.close()
        p2 = p1 + 1 if p1 < 65535 else p1 - 1
        socks = {}
        try:
            for ip in (A, B):
                for port in (p1, p2):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    socks[(ip, port)] = s
                    s.bind((ip, port))
            return p1, p2, socks
        except OSError:
            for s in socks.values():
                s.close()
    sys.exit("no ports")


P1, P2, SOCKS = bind_all()
HAIRPIN = None
if NAT is not None and not NAT.get("preserve"):
    HAIRPIN = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    HAIRPIN.bind(("127.0.0.3", 0))
OWNER = None   # the client's primary endpoint, for the hairpin relay
answers1 = 0
REMAPPED = False


def address(kind, ip, port):
    return struct.pack(">HHBBH4s", kind, 8, 0, 1, port, socket.inet_aton(ip))


def mapping(src, on_other_address):
    ip, port = src
    if NAT is not None:
        ip = "127.0.0.3"
        port = port if NAT.get("preserve") else HAIRPIN.getsockname()[1]
        if NAT.get("dependent") and on_other_address:
            port = port + 1 if port < 65535 else port - 1
    if REMAPPED:
        port = (port + 1000) % 65536
    return ip, port


def answer(kind, tid, attrs):
    body = b"".join(attrs)
    return struct.pack(">HH", kind, len(body)) + tid + body


def handle(sock, data, src):
    global OWNER, answers1, REMAPPED
    if len(data) < 20:
        return
    tid = data[4:20]
    test = tid[0]
    here = sock.getsockname()
    print("REQ %d %s:%d %d" % (test, here[0], here[1], src[1]), flush=True)
    if test == 1 and OWNER is None:
        OWNER = src
    flags = 0
    if len(data) >= 28 and struct.unpack(">H", data[20:22])[0] == 3:
        flags = struct.unpack(">I", data[24:28])[0]
    if test not in ANSWER and test not in ERROR:
        return
    error = test in ERROR
    if test == 1 and REMAP is not None and answers1 >= REMAP:
        REMAPPED = True
    if test == 1 and LIMIT1 is not None and answers1 >= LIMIT1:
        if not CONF.get("then_error"):
            return
        error = True
    other_ip = B if here[0] == A else A
    ip = other_ip if (flags & 4) else here[0]
    port = (P2 if here[1] == P1 else P1) if (flags & 2) else here[1]
    out = SOCKS[(ip, port)]
    if error:
        reason = b"Bad Request\0"
        err = struct.pack(">HHHBB", 9, 4 + len(reason), 0, 4, 0) + reason
        msg = answer(0x0111, tid, [err])
    else:
        m_ip, m_port = mapping(src, here[0] != A)
        attrs = [address(1, m_ip, m_port), address(4, ip, port)]
        if CHANGED:
            attrs.append(address(5, other_ip, P2 if here[1] == P1 else P1))
        attrs.append(struct.pack(">HH", 0x8022, 4) + b"fix\0")
        msg = answer(0x0101, tid, attrs)
        if FORGE:
            bad = [address(1, "127.0.0.9", 9999)] + attrs[1:]
            wrong_sender = SOCKS[(other_ip, P2 if port == P1 else P1)]
            wrong_sender.sendto(answer(0x0101, tid, bad), src)
            wrong_tid = tid[:5] + bytes([tid[5] ^ 0xFF]) + tid[6:]
            out.sendto(answer(0x0101, wrong_tid, bad), src)
    if test == 1:
        answers1 += 1
    out.sendto(msg, src)


sel = selectors.DefaultSelector()
for s in SOCKS.values():
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
if HAIRPIN:
    HAIRPIN.setblocking(False)
    sel.register(HAIRPIN, selectors.EVENT_READ)
print("PORTS %d %d %d" % (P1, P2, HAIRPIN.getsockname()[1] if HAIRPIN else 0), flush=True)
deadline = time.time() + 300
while time.time() < deadline:
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        try:
            data, src = s.recvfrom(2048)
        except OSError:
            continue
        if s is HAIRPIN:
            if NAT.get("hairpin") and OWNER is not None:
                s.sendto(data, OWNER)
            continue
        handle(s, data, src)
