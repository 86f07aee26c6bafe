#!/usr/bin/python3
"""Reference announce client for the announce benchmark: keeps IN_FLIGHT
announces under way against one tracker for SECONDS and prints
"RATE <announces per second>".

Usage: announce_blaster.py udp PORT SECONDS IN_FLIGHT
       announce_blaster.py http URL SECONDS IN_FLIGHT
UDP sends a fixed "UDPA" request from a fresh socket per announce, as the
engine does; HTTP opens one connection per announce (HTTP/1.0, as the
engine does) and reads the reply to the close.
"""
import asyncio
import os
import socket
import sys
import time
import urllib.parse

MODE, TARGET, SECONDS, IN_FLIGHT = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
HASH = bytes(range(20))
PEER = b"-PY0001-" + b"x" * 12


def udp_request(seq):
    return (b"UDPA\x02" + seq.to_bytes(4, "big") + b"\0\0\0\x06" + HASH + PEER + b"\x7f\0\0\x01" +
            b"\x1a\xe1" + bytes(24) + bytes(12))


class Once(asyncio.DatagramProtocol):
    def __init__(self, done):
        self.done = done

    def datagram_received(self, data, addr):
        if not self.done.done():
            self.done.set_result(True)

    def error_received(self, exc):
        if not self.done.done():
            self.done.set_result(False)


async def udp_one(loop, port, seq):
    done = loop.create_future()
    transport, _ = await loop.create_datagram_endpoint(lambda: Once(done), remote_addr=("127.0.0.1", port))
    try:
        transport.sendto(udp_request(seq))
        return await asyncio.wait_for(done, 10)
    finally:
        transport.close()


async def http_one(url):
    u = urllib.parse.urlsplit(url)
    reader, writer = await asyncio.open_connection(u.hostname, u.port)
    try:
        q = "info_hash=" + urllib.parse.quote_from_bytes(HASH) + "&peer_id=" + urllib.parse.quote_from_bytes(PEER)
        q += "&compact=1&port=%d&uploaded=0&downloaded=0&left=0" % (1024 + os.getpid() % 60000)
        writer.write(("GET %s?%s HTTP/1.0\r\nHost: %s\r\n\r\n" % (u.path, q, u.netloc)).encode())
        body = await asyncio.wait_for(reader.read(), 10)
        return body.startswith(b"HTTP/1.") and b"interval" in body
    finally:
        writer.close()


async def main():
    loop = asyncio.get_running_loop()
    end = time.monotonic() + SECONDS
    count = 0
    seq = 0

    async def worker():
        nonlocal count, seq
        while time.monotonic() < end:
            seq += 1
            try:
                ok = await (udp_one(loop, int(TARGET), seq) if MODE == "udp" else http_one(TARGET))
            except (OSError, asyncio.TimeoutError):
                ok = False
            if ok:
                count += 1

    start = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
    print("RATE %.1f" % (count / (time.monotonic() - start)), flush=True)


asyncio.run(main())
