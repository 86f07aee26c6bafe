#!/usr/bin/python3
"""An HTTP tracker of one live stream, for the tests of a whole program.

Usage: live_tracker.py START_MS LOG

Listens on 127.0.0.1 port 0 and prints "PORT <n>". Every GET whose path
starts with /announce is answered with the stream's timing as a live
tracker gives it: the publication of piece 0 (START_MS, milliseconds since
the epoch), no request delay, the tracker's clock (10 s ahead of the
engine's, as a live tracker's is) and no peers. LOG gets one line per
request, "<ms> <path>", flushed.
"""
import http.server
import sys
import time

START_MS = int(sys.argv[1])
LOG = open(sys.argv[2], "a")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        now = int(time.time() * 1000)
        LOG.write("%d %s\n" % (now, self.path))
        LOG.flush()
        if not self.path.startswith("/announce"):
            self.send_error(404)
            return
        body = ("d8:intervali60e5:peers0:12:requestDelayi0e15:streamStartTimei%de7:timeNowi%dee"
                % (START_MS, now + 10000)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
