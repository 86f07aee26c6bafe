# A small HTTP tracker for the seeding tests: every announce of an info hash
# is answered with the compact list of the other peers announced for it
# (address as seen, port as given); "stopped" removes the peer. Prints its
# port once listening, then one line per announce. With --peers every announce
# is answered with the given peers alone. With --dial the tracker, before it
# answers the first announce of each port, dials that port with a handshake for
# the announced hash and prints "dial port P handshake" (a handshake of the same
# hash came back), "dial port P closed" (EOF or reset) or "dial port P silent".
# Usage: python3 tracker.py [--peers HOST:PORT[,HOST:PORT...]] [--dial]
import http.server
import socket
import struct
import sys
import urllib.parse

swarms = {}   # info hash -> {(ip, port): left}
fixed = None  # [(ip, port)] from --peers
if len(sys.argv) > 2 and sys.argv[1] == '--peers':
    fixed = [(a.rsplit(':', 1)[0], int(a.rsplit(':', 1)[1])) for a in sys.argv[2].split(',')]
dial = '--dial' in sys.argv
dialled = set()


def dial_back(ip, port, ih):
    # What a peer that dials the moment it hears of a seed finds.
    s = socket.create_connection((ip, port), timeout=10)
    verdict = 'closed'
    try:
        s.sendall(b'\x13BitTorrent protocol' + bytes(8) + ih + b'-TR3000-dialbackpeer')
        got = b''
        while len(got) < 48:
            chunk = s.recv(48 - len(got))
            if not chunk:
                break
            got += chunk
        if len(got) == 48:
            verdict = 'handshake' if got[28:48] == ih else 'other'
    except socket.timeout:
        verdict = 'silent'
    except OSError:
        verdict = 'closed'
    finally:
        s.close()
    print('dial port %d %s' % (port, verdict), flush=True)


def bencode(v):
    if isinstance(v, int):
        return b'i%de' % v
    if isinstance(v, bytes):
        return b'%d:%s' % (len(v), v)
    if isinstance(v, dict):
        return b'd' + b''.join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b'e'
    raise TypeError(v)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith('/announce'):
            self.send_error(404)
            return
        q = urllib.parse.parse_qs(url.query, encoding='latin-1')
        try:
            ih = q['info_hash'][0].encode('latin-1')
            port = int(q['port'][0])
            left = int(q.get('left', ['1'])[0])
        except (KeyError, ValueError):
            self.reply({b'failure reason': b'bad announce'})
            return
        event = q.get('event', [''])[0]
        me = (self.client_address[0], port)
        if dial and event != 'stopped' and port not in dialled:
            dialled.add(port)
            dial_back(self.client_address[0], port, ih)
        swarm = swarms.setdefault(ih, {})
        if event == 'stopped':
            swarm.pop(me, None)
        else:
            swarm[me] = left
        named = fixed if fixed is not None else [a for a in swarm if a != me]
        peers = b''.join(socket.inet_aton(ip) + struct.pack('>H', p) for (ip, p) in named)
        print('announce %s port %d left %d event %s' % (ih.hex(), port, left, event or '-'), flush=True)
        self.reply({b'interval': 30, b'complete': sum(1 for v in swarm.values() if v == 0),
                    b'incomplete': sum(1 for v in swarm.values() if v != 0), b'peers': peers})

    def reply(self, d):
        body = bencode(d)
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
