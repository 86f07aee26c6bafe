#!/usr/bin/env python3
# A DNS server for the tests' own network namespace: answers the names given
# as name=IPv4 arguments with their address, every other name with NXDOMAIN.
# Listens on 127.0.0.1:53 (UDP), prints "ready", then "query <name> <type>"
# for each question, until it is stopped; after ten minutes it stops by
# itself, so a lost test leaves nothing.
import socket
import struct
import sys
import time

served = dict(arg.lower().split('=', 1) for arg in sys.argv[1:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 53))
print('ready', flush=True)
deadline = time.time() + 600
while time.time() < deadline:
    s.settimeout(max(0.1, deadline - time.time()))
    try:
        q, peer = s.recvfrom(4096)
    except socket.timeout:
        break
    if len(q) < 17:
        continue
    tid, flags = struct.unpack('>HH', q[:4])
    at, labels = 12, []
    while at < len(q) and q[at]:
        labels.append(q[at + 1:at + 1 + q[at]].decode('ascii', 'replace'))
        at += 1 + q[at]
    if at + 5 > len(q):
        continue
    name = '.'.join(labels).lower()
    qtype = struct.unpack('>H', q[at + 1:at + 3])[0]
    question = q[12:at + 5]
    print('query %s %d' % (name, qtype), flush=True)
    answers = b''
    rcode = 0
    if name not in served:
        rcode = 3
    elif qtype == 1:
        answers = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + socket.inet_aton(served[name])
    # A response, authoritative, recursion as asked and available.
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    head = struct.pack('>HHHHHH', tid, reply_flags, 1, 1 if answers else 0, 0, 0)
    s.sendto(head + question + answers, peer)
