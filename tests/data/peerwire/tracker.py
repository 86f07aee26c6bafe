# A tracker that answers every announce with one compact peer.
# Usage: python3 tracker.py <peer ip> <peer port>; prints the port it serves
# on 127.0.0.1, stops after two minutes.
import http.server
import socket
import struct
import sys
import threading

peer = socket.inet_aton(sys.argv[1]) + struct.pack('>H', int(sys.argv[2]))
body = b'd8:intervali60e5:peers6:' + peer + b'e'


class Announce(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Announce)
print(server.server_address[1], flush=True)
threading.Timer(120, server.shutdown).start()
server.serve_forever()
