#!/usr/bin/env python3
# The banner server of the interstitial ad's tests, on 127.0.0.1 at a port
# the system picks ("PORT n" on the first line): /banner answers a 300 x 250
# page with a package link, /pkg.zelvo a package, anything else 404. Each
# request is written to the file given as the argument as "GET <path>".
import http.server
import sys

PAGE = b"""<!DOCTYPE html><html><head><title>Zelvo ad</title></head>
<body style="margin:0;background:#2a6fdb;color:white;font:bold 20px sans-serif">
<div style="width:300px;height:250px;display:flex;align-items:center;justify-content:center">
<a id="pkg" href="/pkg.zelvo" style="color:white">Get the package</a></div></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write("GET " + self.path + "\n")
        path = self.path.split("?")[0]
        if path == "/banner":
            self.answer(200, "text/html", PAGE)
        elif path == "/pkg.zelvo":
            self.answer(200, "application/x-zelvo", b"d4:infod4:name3:adee")
        else:
            self.answer(404, "text/html", b"<html><body>not here</body></html>")

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
