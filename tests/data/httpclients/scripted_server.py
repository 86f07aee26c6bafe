#!/usr/bin/env python3
"""An HTTP server that follows a script, for the HTTP client tests.

Usage: scripted_server.py ADDRESS SCRIPT LOG

Listens on ADDRESS port 0 and prints the port on its first line. SCRIPT is a
JSON list with one entry per connection, taken in order; each entry is a list
of steps:
  {"expect": n}   read until n more complete requests have arrived, then wait
                  a moment and note how many more came unasked
  {"send": text}  send the text (code points 0-255 are the bytes)
  {"sendfile": [path, n]}  send n bytes of the file
  {"hold": true}  wait until the client closes
  {"close": true} close the connection
After the last connection it exits. LOG gets, for each expect step, a line
"EXPECT conn=i got=n extra=k" and one line "REQ head" per request, the head's
line ends written as "|".
"""
import json
import socket
import sys
import time

SETTLE_SECONDS = 0.15


def split_requests(buf):
    """Complete requests at the front of buf, and what is left."""
    out = []
    while True:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return out, buf
        head = buf[:end + 4]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(buf) < end + 4 + length:
            return out, buf
        out.append(head.decode("latin-1"))
        buf = buf[end + 4 + length:]


def main():
    address, script_path, log_path = sys.argv[1:4]
    with open(script_path) as f:
        script = json.load(f)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((address, 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)
    log = open(log_path, "w")
    for index, steps in enumerate(script):
        conn, _ = lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            for step in steps:
                if "expect" in step:
                    got, buf = split_requests(buf)
                    while len(got) < step["expect"]:
                        data = conn.recv(65536)
                        if not data:
                            break
                        buf += data
                        more, buf = split_requests(buf)
                        got += more
                    extra = got[step["expect"]:]
                    got = got[:step["expect"]]
                    conn.settimeout(SETTLE_SECONDS)
                    try:
                        while True:
                            data = conn.recv(65536)
                            if not data:
                                break
                            buf += data
                    except socket.timeout:
                        pass
                    conn.settimeout(None)
                    more, buf = split_requests(buf)
                    extra += more
                    # Requests that came unasked are answered by later steps.
                    buf = "".join(extra).encode("latin-1") + buf
                    log.write("EXPECT conn=%d got=%d extra=%d\n" % (index, len(got), len(extra)))
                    for head in got:
                        log.write("REQ " + head.replace("\r\n", "|") + "\n")
                    log.flush()
                elif "send" in step:
                    conn.sendall(step["send"].encode("latin-1"))
                elif "sendfile" in step:
                    path, n = step["sendfile"]
                    with open(path, "rb") as f:
                        conn.sendall(f.read(n))
                elif "hold" in step:
                    while conn.recv(65536):
                        pass
                elif "close" in step:
                    break
        except (ConnectionError, OSError):
            pass
        conn.close()
    log.close()


if __name__ == "__main__":
    main()
