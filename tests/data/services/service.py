#!/usr/bin/python3
"""Stand-in for the central service, for the service client tests.

Serves HTTP and HTTPS on ephemeral 127.0.0.1 ports and prints
"HTTP <port>" and "HTTPS <port>" once both listen. Every request is logged as
one JSON line in LOG (method, path, query, headers, body, the envelope's Message id,
retry and Session id, the attempt number, and the checks that failed).

Each path keeps its own attempt counter (0 for the first request). What a
request gets is scripted through the control route:
  POST /control {"path": P, "attempt": N or "*", ...answer...}
  POST /control {"reset": true}         forgets every script and counter
  POST /control {"release": P}          lets held answers of P go
  POST /control {"account": USER, "password": PW, "subscription": {K: V},
                 "fullName": NAME}
                                        an account the service keeps, as it
              keeps a paying user's: a SessionStart signed in with USER:PW
              (HTTP Basic) opens a session for it whatever SessionStart's
              script says, its profile naming USER and its subscription
              parameters K (allowPassword, maxPackageSize, ...) in the
              answer; other credentials get the script (the guest's)
An answer holds any of:
  status      (default 200), reason
  headers     [[name, value], ...], sent after the status line
  body        text; "{id}" becomes the request's Message id, "{session}"
              its Session id, "{torrentId}" the request's <torrentId>
  fault       a fault string: the body becomes a SOAP fault envelope
  result      local name of a result element: the body becomes an
              envelope holding <result>inner</result>, inner from "inner"
  session     Session id put into the answer's header (with result/fault)
  length      Content-Length text to send instead of the real one
  nolength    true: no Content-Length header
  huge        a number of bytes: the body is that many "x" bytes
  gzip        a number of bytes: the body is a gzip member (sent with
              "Content-Encoding: gzip") that inflates to that many zeros
  file        a path: the body is that file's bytes (binary, such as a
              package file)
  hold        true: the answer waits for a release (or 30 s)
  close       true: the connection is closed without a byte of answer
  chunks      split the body in this many writes
  whole       true: the head and the body go in one write (one TLS
              record), as a server that buffers its answer sends them
  linger      seconds the connection stays open after the answer
Paths under /services/ without a script get an empty result envelope named
after the service ("<Name>Result"), with the request's Message id.

Every POST to a path under /services/ is parsed as XML with namespaces (no
DTD, no entities beyond XML's own): a request that is not well-formed XML is
logged with the check "xml" and answered with HTTP 400, never by a script.
A well-formed one must be a SOAP 1.1 envelope (Envelope, Header and Body in
the SOAP 1.1 namespace), carry "Content-Type: text/xml" and
'SOAPAction: ""' and a Message element in its header; each one missing is
named in "checks". The log line then holds the envelope's values as the
parser decoded them: "id", "retry", "timeStamp", "session", the message
element's local name as "message", and "fields", each child element of the
message (and of its emailInfo) by local name with its decoded text.

A request that carries a package file (<packageFile> with Base64, zlib-
or gzip-compressed when its <zipped> or <packageFileZipped> says "true") is logged
with the package decoded: "packageInfoHash" (SHA-1 of its bencoded "info",
40 lower-case hex digits, recomputed here), "packageName" (its name)
and "packageError" when it would not decode.

Usage: service.py CERT KEY LOG [ADDRESS]
ADDRESS is where both listen (default 127.0.0.1), such as 0.0.0.0 inside a
network namespace of the test's own.
"""
import base64
import gzip
import hashlib
import xml.etree.ElementTree as ET
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
ADDRESS = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
NS = "http://127.0.0.1/services/0.8.0"

lock = threading.Condition()
scripts = {}      # path -> {attempt or "*": answer}
attempts = {}     # path -> requests seen
released = {}     # path -> release generation
accounts = {}     # "user:password" -> the account's control command
log_file = open(LOG, "a", buffering=1)


def envelope(header, body):
    return ('<?xml version="1.0"?><soapenv:Envelope xmlns:soapenv="%s" xmlns="%s">'
            '<soapenv:Header>%s</soapenv:Header><soapenv:Body>%s</soapenv:Body>'
            '</soapenv:Envelope>' % (SOAP, NS, header, body))


def header_of(msg_id, session):
    h = ""
    if session:
        h += '<Session id="%s"/>' % session
    if msg_id:
        h += '<Message id="%s"/>' % msg_id
    return h


_gzip_cache = {}


def gzipped_zeros(n):
    """A gzip member that inflates to n zero bytes (small on the wire)."""
    if n not in _gzip_cache:
        _gzip_cache[n] = gzip.compress(b"\0" * n, 9)
    return _gzip_cache[n]


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def local(tag):
    return tag.rsplit("}", 1)[-1]


def parse_envelope(body, headers):
    """(checks, values) of a service request; checks holds "xml" alone when
    the body is not well-formed."""
    if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
        return ["xml"], {"xmlError": "DTD in a request"}
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        return ["xml"], {"xmlError": str(e)}
    checks = []
    values = {"id": "", "retry": -1, "timeStamp": "", "session": "", "message": "", "fields": {}}
    if root.tag != "{%s}Envelope" % SOAP:
        checks.append("Envelope")
    header = root.find("{%s}Header" % SOAP)
    body_el = root.find("{%s}Body" % SOAP)
    if header is None:
        checks.append("Header")
    if body_el is None:
        checks.append("Body")
    ctype = headers.get("Content-Type", "")
    if ctype.split(";")[0].strip().lower() != "text/xml":
        checks.append("Content-Type")
    if headers.get("SOAPAction") != '""':
        checks.append("SOAPAction")
    message = None
    if header is not None:
        for el in header:
            if local(el.tag) == "Message":
                message = el
            elif local(el.tag) == "Session":
                values["session"] = el.get("id", "")
    if message is None:
        checks.append("Message")
    else:
        values["id"] = message.get("id", "")
        values["timeStamp"] = message.get("timeStamp", "")
        try:
            values["retry"] = int(message.get("retry", "-1"))
        except ValueError:
            checks.append("retry")
    if body_el is not None and len(body_el):
        msg = body_el[0]
        values["message"] = local(msg.tag)
        values["messageNs"] = msg.tag[1:].split("}")[0] if msg.tag.startswith("{") else ""
        fields = values["fields"]
        for el in msg:
            if local(el.tag) == "emailInfo":
                for sub in el:
                    fields[local(sub.tag)] = sub.text or ""
            fields[local(el.tag)] = el.text or ""
    return checks, values


def bdecode_span(data, i):
    """End offset of the bencoded value at i, and the value (dicts keep
    their keys' values only where a caller needs them)."""
    c = data[i:i + 1]
    if c == b"i":
        j = data.index(b"e", i)
        return j + 1, int(data[i + 1:j])
    if c == b"l":
        i += 1
        out = []
        while data[i:i + 1] != b"e":
            i, v = bdecode_span(data, i)
            out.append(v)
        return i + 1, out
    if c == b"d":
        i += 1
        out = {}
        while data[i:i + 1] != b"e":
            i, k = bdecode_span(data, i)
            start = i
            i, v = bdecode_span(data, i)
            out[k] = (v, data[start:i])
        return i + 1, out
    j = data.index(b":", i)
    n = int(data[i:j])
    if n < 0 or j + 1 + n > len(data):
        raise ValueError("string past the end")
    return j + 1 + n, data[j + 1:j + 1 + n]


def decode_package(text):
    """What the service learns from a package file carried in a message."""
    m = re.search(r"<packageFile>\s*([A-Za-z0-9+/=\s]*?)\s*</packageFile>", text)
    if not m:
        return {}
    zipped = re.search(r"<(?:zipped|packageFileZipped)>\s*true\s*<", text) is not None
    try:
        raw = base64.b64decode(re.sub(r"\s", "", m.group(1)))
        if zipped:
            # zlib or gzip framing, whichever the client chose.
            raw = zlib.decompress(raw, zlib.MAX_WBITS | 32)
        end, top = bdecode_span(raw, 0)
        if end != len(raw) or not isinstance(top, dict) or b"info" not in top:
            raise ValueError("not a package dictionary")
        info, info_raw = top[b"info"]
        # A package names itself at the top; a plain metainfo in its info.
        name = top.get(b"name", (b"", b""))[0]
        if not name and isinstance(info, dict):
            name = info.get(b"name", (b"", b""))[0]
        return {"packageInfoHash": hashlib.sha1(info_raw).hexdigest(),
                "packageName": name.decode("utf-8", "replace") if isinstance(name, bytes) else "",
                "packageZipped": zipped}
    except Exception as e:  # what a broken attachment says is logged
        return {"packageError": str(e)}


def account_answer(account, attempt):
    """The SessionStart answer of a kept account: a session of its own, the
    profile and the subscription parameters the service holds for it."""
    name = account["account"]
    sub = "".join("<%s>%s</%s>" % (k, xml_escape(str(v)), k)
                  for k, v in sorted(account.get("subscription", {}).items()))
    inner = ("<sessionId>acct%d</sessionId><userProfile><emails><item xmlns=''>%s</item></emails>"
             "<fullName>%s</fullName><userName>%s</userName></userProfile>"
             "<subscription>%s</subscription><NodeIsVerified>true</NodeIsVerified>"
             % (attempt, xml_escape(name), xml_escape(account.get("fullName", name)), xml_escape(name), sub))
    return {"result": "SessionStartResult", "inner": inner, "session": "acct%d" % attempt}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = b""
        while len(body) < n:
            chunk = self.rfile.read(n - len(body))
            if not chunk:
                break
            body += chunk
        if self.path == "/control":
            self.control(json.loads(body.decode()))
            return
        self.serve(body)

    def answer(self, status, reason, out, headers):
        try:
            self.wfile.write(("HTTP/1.0 %d %s\r\n" % (status, reason)).encode())
            for k, v in headers.items():
                self.wfile.write(("%s: %s\r\n" % (k, v)).encode())
            self.wfile.write(("Content-Length: %d\r\n\r\n" % len(out)).encode())
            self.wfile.write(out)
        except OSError:
            pass

    def control(self, cmd):
        with lock:
            if cmd.get("reset"):
                scripts.clear()
                attempts.clear()
            elif "account" in cmd:
                accounts["%s:%s" % (cmd["account"], cmd.get("password", ""))] = cmd
            elif "release" in cmd:
                released[cmd["release"]] = released.get(cmd["release"], 0) + 1
                lock.notify_all()
            else:
                scripts.setdefault(cmd["path"], {})[str(cmd.get("attempt", "*"))] = cmd
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def serve(self, body):
        path = self.path.split("?")[0]
        text = body.decode("utf-8", "replace")
        m = re.search(r'<Message retry="(\d+)" timeStamp="(\d+)" id="([^"]*)"/>', text)
        s = re.search(r'<Session id="([^"]*)"/>', text)
        msg_id = m.group(3) if m else ""
        session = s.group(1) if s else ""
        auth = self.headers.get("Authorization", "")
        user = ""
        if auth.startswith("Basic "):
            try:
                user = base64.b64decode(auth[6:]).decode("utf-8", "replace")
            except Exception:
                user = "<bad base64>"
        with lock:
            attempt = attempts.get(path, 0)
            attempts[path] = attempt + 1
            script = scripts.get(path, {})
            answer = script.get(str(attempt), script.get("*"))
            generation = released.get(path, 0)
            account = accounts.get(user) if path == "/services/SessionStart" else None
        if account is not None:
            answer = account_answer(account, attempt)
        checks = []
        parsed = {}
        if self.command == "POST" and path.startswith("/services/"):
            checks, parsed = parse_envelope(body, self.headers)
        entry = {
            "method": self.command, "path": path, "attempt": attempt,
            "query": self.path.split("?", 1)[1] if "?" in self.path else "",
            "headers": [[k, v] for k, v in self.headers.items()],
            "auth": user, "id": msg_id, "retry": int(m.group(1)) if m else -1,
            "timeStamp": m.group(2) if m else "", "session": session,
            "contentType": self.headers.get("Content-Type", ""),
            "bodyLength": len(body), "body": text if len(body) < 65536 else text[:65536],
            "checks": checks,
        }
        entry.update(parsed)
        entry.update(decode_package(text))
        log_file.write(json.dumps(entry) + "\n")
        if "xml" in checks:
            # What a strict server does with a malformed request.
            self.answer(400, "Bad Request", b"malformed request: " + parsed["xmlError"].encode(), {})
            return
        msg_id = parsed.get("id", msg_id)
        session = parsed.get("session", session)
        if answer is None:
            if path.startswith("/services/"):
                name = path[len("/services/"):]
                answer = {"result": name + "Result"}
            else:
                answer = {"status": 404, "body": "no such path"}
        if answer.get("hold"):
            with lock:
                lock.wait_for(lambda: released.get(path, 0) > generation, timeout=30)
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        out = answer.get("body", "")
        if "fault" in answer:
            out = envelope(header_of(msg_id, answer.get("session", "")),
                           '<soapenv:Fault><faultcode>soapenv:Server</faultcode>'
                           '<faultstring>%s</faultstring></soapenv:Fault>' % answer["fault"])
        elif "result" in answer:
            out = envelope(header_of(answer.get("id", msg_id), answer.get("session", "")),
                           "<%s>%s</%s>" % (answer["result"], answer.get("inner", ""), answer["result"]))
        t = re.search(r"<torrentId>([^<]*)</torrentId>", text)
        # Values the parser decoded go back escaped.
        out = out.replace("{id}", xml_escape(msg_id)).replace("{session}", xml_escape(session))
        out = out.replace("{torrentId}", t.group(1) if t else "").encode()
        if "huge" in answer:
            out = b"x" * int(answer["huge"])
        if "file" in answer:
            with open(answer["file"], "rb") as f:
                out = f.read()
        if "gzip" in answer:
            out = gzipped_zeros(int(answer["gzip"]))
            answer = dict(answer)
            answer["headers"] = list(answer.get("headers", [])) + [["Content-Encoding", "gzip"]]
        status = int(answer.get("status", 200))
        try:
            head = ("HTTP/1.0 %d %s\r\n" % (status, answer.get("reason", "Scripted"))).encode()
            for k, v in answer.get("headers", []):
                head += ("%s: %s\r\n" % (k, v)).encode()
            if not answer.get("nolength"):
                head += ("Content-Length: %s\r\n" % answer.get("length", str(len(out)))).encode()
            head += b"Content-Type: text/xml\r\n\r\n"
            if answer.get("whole"):
                self.wfile.write(head + out)
                self.wfile.flush()
                return
            self.wfile.write(head)
            pieces = int(answer.get("chunks", 1))
            step = max(1, len(out) // pieces)
            for i in range(0, len(out), step):
                self.wfile.write(out[i:i + step])
                self.wfile.flush()
            if answer.get("linger"):
                # The answer is complete, the line stays open a while.
                time.sleep(float(answer["linger"]))
        except OSError:
            pass


def main():
    plain = ThreadingHTTPServer((ADDRESS, 0), Handler)
    secure = ThreadingHTTPServer((ADDRESS, 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    for srv in (plain, secure):
        srv.daemon_threads = True
        srv.request_queue_size = 128
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("HTTP %d" % plain.server_address[1], flush=True)
    print("HTTPS %d" % secure.server_address[1], flush=True)
    # A test that dies without stopping us (killed on a time-out) leaves us
    # to the init process: then we go too.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
