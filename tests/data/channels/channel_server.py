#!/usr/bin/env python3
# Channel documents and packages on 127.0.0.1 for the channel tests. Prints
# "PORT <n>", then "GET <path>" when a request arrives and "DONE <path>" when
# its answer is complete. Argument: the package file served for /pkg/*.
import http.server
import socketserver
import sys
import time

PACKAGE = open(sys.argv[1], 'rb').read()


def log(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def rss(port, names):
    items = ''.join('<item><guid>%s</guid><title>%s</title><description>Get it: '
                    'http://127.0.0.1:%d/%s.</description></item>' % (n, n, port, n) for n in names)
    return ('<?xml version="1.0"?><rss version="2.0"><channel><title>Loop &amp; Co</title>'
            '<link>http://127.0.0.1:%d/</link><description>d</description>%s</channel></rss>' % (port, items))


def atom(port, names):
    entries = ''.join('<entry><id>%s</id><title>%s</title><link href="http://127.0.0.1:%d/%s"/></entry>'
                      % (n, n, port, n) for n in names)
    return ('<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Atom</title>%s</feed>'
            % entries)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def send_body(self, body, ctype='application/octet-stream', status=200):
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        # A name the client must never use for the saved file.
        self.send_header('Content-Disposition', 'attachment; filename="../../evil.zelvo"')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        log('GET ' + path)
        port = self.server.server_address[1]
        if path == '/rss.xml':
            self.send_body(rss(port, ['pkg/a.zelvo', 'big.zelvo', 'missing.zelvo', 'slow.zelvo',
                                      'pkg/b.zelvo']).encode(), 'application/rss+xml')
        elif path == '/atom.xml':
            self.send_body(atom(port, ['pkg/c.zelvo', 'pkg/d.zelvo']).encode(), 'application/atom+xml')
        elif path.startswith('/pkg/'):
            self.send_body(PACKAGE)
        elif path == '/slow.zelvo':
            self.send_response(200)
            self.send_header('Content-Length', str(len(PACKAGE)))
            self.end_headers()
            step = max(1, len(PACKAGE) // 4)
            for i in range(0, len(PACKAGE), step):
                self.wfile.write(PACKAGE[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
        elif path == '/big.zelvo':
            # No length: small chunks that only together pass the limit.
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            try:
                piece = b'x' * 1000
                for _ in range(700):
                    self.wfile.write(b'%x\r\n%s\r\n' % (len(piece), piece))
                self.wfile.write(b'0\r\n\r\n')
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.send_body(b'not here', 'text/plain', 404)
        log('DONE ' + path)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(('127.0.0.1', 0), Handler)
log('PORT %d' % srv.server_address[1])
srv.serve_forever()
