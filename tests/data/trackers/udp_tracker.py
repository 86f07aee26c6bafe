#!/usr/bin/python3
"""Scripted UDP announce tracker for the announce tests and benchmark.

Listens on 127.0.0.1 (port 0), prints "PORT <n>", then answers each request
datagram by the next step of the script given as JSON in argv[1]; the last
step repeats. A step is an object with:
  "replies": list of hex strings, each sent back as one datagram (none: silence)
  "seq":     one mode for every reply, or a list of one mode per reply:
             "echo" (default) writes the request's sequence number over bytes
             5..8 of the reply; "keep" sends it as given; "wrong" writes the
             request's number plus one
Unless argv[2] is "quiet", each request is printed as "REQ <hex>" (and
"FROM <port>") before it is answered.
"""
import asyncio
import json
import sys

SCRIPT = json.loads(sys.argv[1])
QUIET = len(sys.argv) > 2 and sys.argv[2] == "quiet"


class Tracker(asyncio.DatagramProtocol):
    def __init__(self):
        self.count = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        step = SCRIPT[min(self.count, len(SCRIPT) - 1)]
        self.count += 1
        if not QUIET:
            print("REQ %s" % data.hex(), flush=True)
            print("FROM %d" % addr[1], flush=True)
        seq = data[5:9] if len(data) >= 9 else b"\0\0\0\0"
        wrong = ((int.from_bytes(seq, "big") + 1) & 0xFFFFFFFF).to_bytes(4, "big")
        replies = step.get("replies", [])
        modes = step.get("seq", "echo")
        if isinstance(modes, str):
            modes = [modes] * len(replies)
        for h, mode in zip(replies, modes):
            reply = bytearray.fromhex(h)
            if mode != "keep" and len(reply) >= 9:
                reply[5:9] = wrong if mode == "wrong" else seq
            self.transport.sendto(bytes(reply), addr)


async def main():
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(Tracker, local_addr=("127.0.0.1", 0))
    print("PORT %d" % transport.get_extra_info("sockname")[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
